#include "accountsetupfromcommandlinejob.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/theme.h"
#include "creds/webflowcredentials.h"
#include "filesystembase.h"
#include "folders/folderdefinition.h"
#include "folders/folderman.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/propfindjob.h"
#include "utility.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QUuid>
#include <qt5keychain/keychain.h>

#include <cstdio>

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineJob, "pellaris.gui.accountsetupcommandlinejob", QtInfoMsg)

namespace TBK {

namespace {
// A server that keeps moving the DAV path is misconfigured; each move costs a request.
constexpr int maxDavRedirects = 5;

// The credentials go only where the user pointed the program: a redirect may move the
// base path, or lift plain http to https on the same host, but never change the host.
bool sameServer(const QUrl &from, const QUrl &to)
{
    if (from.host().compare(to.host(), Qt::CaseInsensitive) != 0)
        return false;
    if (from.scheme() == to.scheme())
        return from.port(-1) == to.port(-1);
    return from.scheme() == QLatin1String("http") && to.scheme() == QLatin1String("https");
}
} // namespace

AccountSetupFromCommandLineJob::AccountSetupFromCommandLineJob(const QString &appPassword, const QString &userId,
    const QUrl &serverUrl, const QString &localDirPath, bool isVfsEnabled, const QString &remoteDirPath,
    QObject *parent)
    : QObject(parent)
    , _appPassword(appPassword)
    , _userId(userId)
    , _serverUrl(serverUrl)
    // A relative path would name another folder at the next start, from another folder.
    , _localDirPath(
          localDirPath.isEmpty() ? QString() : QDir::cleanPath(QDir::current().absoluteFilePath(localDirPath)))
    , _isVfsEnabled(isVfsEnabled)
    , _remoteDirPath(remoteDirPath)
{ }

QUrl AccountSetupFromCommandLineJob::baseUrlOfDavRedirect(const QUrl &target, const QString &davPath)
{
    // davPath starts with "/" itself ("/remote.php/dav/files/<user>/"); the target's path
    // must end with it, with or without the final "/".
    QString expected = davPath;
    if (!expected.startsWith(QLatin1Char('/')))
        expected.prepend(QLatin1Char('/'));
    QString path = target.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    if (!expected.endsWith(QLatin1Char('/')))
        expected += QLatin1Char('/');
    if (!path.endsWith(expected))
        return QUrl();
    QUrl base = target;
    base.setPath(path.left(path.size() - expected.size()));
    base.setQuery(QString());
    base.setFragment(QString());
    return base;
}

void AccountSetupFromCommandLineJob::handleAccountSetupFromCommandLine()
{
    const QString key = QStringLiteral("%1@%2").arg(_userId, _serverUrl.host());
    if (AccountManager::instance()->accountFromUserId(key)) {
        printAccountSetupFromCommandLineStatusAndExit(QStringLiteral("Account %1 already exists!").arg(_userId), true);
        return;
    }

    if (!_localDirPath.isEmpty()) {
        const QString nativePath = QDir::toNativeSeparators(_localDirPath);
        QDir dir(_localDirPath);
        if (dir.exists() && !dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).isEmpty()) {
            printAccountSetupFromCommandLineStatusAndExit(
                QStringLiteral("Local folder %1 already exists and is non-empty!").arg(nativePath), true);
            return;
        }
        qCInfo(lcAccountSetupCommandLineJob) << "Creating folder" << _localDirPath;
        if (!dir.exists() && !QDir().mkpath(_localDirPath)) {
            printAccountSetupFromCommandLineStatusAndExit(
                QStringLiteral("Folder creation failed. Could not create local folder %1").arg(nativePath), true);
            return;
        }
        // Inside or around another synced folder, two folders would sync the same files.
        if (auto *folderMan = FolderMan::instance()) {
            const auto validity = folderMan->checkPathValidityForNewFolder(_localDirPath, _serverUrl);
            if (validity.first != FolderMan::PathValid) {
                printAccountSetupFromCommandLineStatusAndExit(
                    QStringLiteral("Local folder %1 cannot be synced: %2").arg(nativePath, validity.second), true);
                return;
            }
        }
        FileSystem::setFolderMinimumPermissions(_localDirPath);
        Utility::setupFavLink(_localDirPath);
    }

    auto *credentials = new WebFlowCredentials(_userId, _appPassword);
    _account = AccountManager::createAccount();
    _account->setCredentials(credentials);
    _account->setUrl(_serverUrl);

    fetchUserName();
}

void AccountSetupFromCommandLineJob::fetchUserName()
{
    auto *job = new JsonApiJob(_account, QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        job->deleteLater();
        if (statusCode != 100) {
            QString reason;
            if (statusCode == 401 || statusCode == 997)
                reason = QStringLiteral(" The server refused the user id or the app password.");
            else if (job->reply() && job->reply()->error() != QNetworkReply::NoError)
                reason = QLatin1Char(' ') + job->reply()->errorString();
            printAccountSetupFromCommandLineStatusAndExit(QStringLiteral("Could not fetch username.") + reason, true);
            return;
        }
        const auto data =
            json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        _account->setDavUser(data.value(QStringLiteral("id")).toString());
        _account->setDavDisplayName(data.value(QStringLiteral("display-name")).toString());
        checkLastModifiedWithPropfind();
    });
    job->start();
}

void AccountSetupFromCommandLineJob::checkLastModifiedWithPropfind()
{
    auto *job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // A redirect is judged below: it may tell where the server really is.
    job->setFollowRedirects(false);
    job->setProperties({QByteArrayLiteral("getlastmodified")});
    connect(job, &PropfindJob::result, this,
        &AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleSuccess);
    connect(job, &PropfindJob::finishedWithError, this,
        &AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleFailure);
    job->start();
}

void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleFailure(QNetworkReply *reply)
{
    auto *job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Cannot check for authed redirects. This slot should be invoked from PropfindJob!"), true);
        return;
    }
    if (!reply)
        reply = job->reply();

    QString errorMsg;
    QUrl redirectUrl = reply ? reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl() : QUrl();
    if (!redirectUrl.isEmpty()) {
        if (redirectUrl.isRelative())
            redirectUrl = reply->url().resolved(redirectUrl);
        qCInfo(lcAccountSetupCommandLineJob) << "Authed request was redirected to" << redirectUrl.toString();
        const QUrl base = baseUrlOfDavRedirect(redirectUrl, _account->davPath());
        if (!base.isEmpty() && sameServer(_account->url(), base) && _davRedirects < maxDavRedirects) {
            ++_davRedirects;
            qCInfo(lcAccountSetupCommandLineJob) << "Setting account url to" << base.toString();
            _account->setUrl(base);
            checkLastModifiedWithPropfind();
            return;
        }
        errorMsg = tr("The authenticated request to the server was redirected to \"%1\". The URL is bad, the server is "
                      "misconfigured.")
                       .arg(Utility::escape(redirectUrl.toString()));
    } else if (reply && reply->error() == QNetworkReply::ContentNotFoundError) {
        // A server that has no such folder yet still took the credentials.
        accountSetupFromCommandLinePropfindHandleSuccess();
        return;
    } else if (reply && reply->error() != QNetworkReply::NoError) {
        auto *credentials = _account->credentials();
        if (credentials && credentials->stillValid(reply)) {
            errorMsg = job->errorStringParsingBody();
        } else {
            errorMsg = tr("The server did not accept the user id or the app password. Check both and try again.");
        }
    } else {
        errorMsg = tr("There was an invalid response to an authenticated WebDAV request");
    }
    printAccountSetupFromCommandLineStatusAndExit(
        QStringLiteral("Account %1 setup from command line failed with error: %2.")
            .arg(_account->displayName(), errorMsg),
        true);
}

void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleSuccess()
{
    auto *accountManager = AccountManager::instance();
    auto *accountState = accountManager->addAccount(_account);
    accountManager->save(true);

    if (!_localDirPath.isEmpty()) {
        setupLocalSyncFolder(accountState);
        return;
    }
    qCInfo(lcAccountSetupCommandLineJob) << "Set up a new account without a folder.";
    verifyStoredPassword(
        accountState, QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()));
}

void AccountSetupFromCommandLineJob::setupLocalSyncFolder(AccountState *accountState)
{
    auto *folderMan = FolderMan::instance();
    FolderDefinition definition;
    definition.localPath = _localDirPath;
    definition.targetPath =
        FolderDefinition::prepareTargetPath(_remoteDirPath.isEmpty() ? QStringLiteral("/") : _remoteDirPath);
    definition.virtualFilesMode = _isVfsEnabled ? bestAvailableVfsMode() : Vfs::Off;
    definition.ignoreHiddenFiles = folderMan ? folderMan->ignoreHiddenFiles() : false;
    definition.alias = QString::number(folderMan ? folderMan->map().size() : 0);
    // No file manager here shows folders in a navigation pane of its own: no id.

    Folder *folder = nullptr;
    if (folderMan) {
        // A program started only to set the account up must not begin a sync it ends
        // in the middle of; a running instance goes on syncing its other folders.
        if (_mode == Mode::EndProgram)
            folderMan->setSyncEnabled(false);
        folder = folderMan->addFolder(accountState, definition);
    }

    if (!folder) {
        AccountManager::instance()->deleteAccountKeepingAppPassword(accountState);
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Account %1 setup from command line failed, due to folder creation failure.")
                .arg(_account->displayName()),
            true);
        return;
    }
    if (definition.virtualFilesMode != Vfs::Off)
        folder->setRootPinState(PinState::OnlineOnly);
    folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("/")});
    qCInfo(lcAccountSetupCommandLineJob)
        << QStringLiteral("Folder %1 setup from command line success.").arg(_localDirPath);
    if (_mode == Mode::KeepRunning)
        folderMan->scheduleFolder(folder);
    verifyStoredPassword(
        accountState, QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()));
}

void AccountSetupFromCommandLineJob::verifyStoredPassword(AccountState *accountState, const QString &successStatus)
{
    // Saving the account hands the app password to the keychain without waiting for it;
    // a program that ended now could lose it. Reading it back (the keychain answers in
    // order) shows it is there before success is said.
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(AbstractCredentials::keychainKey(_account->url().toString(), _userId, _account->id()));
    QPointer<AccountState> state(accountState);
    connect(job, &QKeychain::Job::finished, this, [this, state, successStatus](QKeychain::Job *finished) {
        const auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
        if (read->error() == QKeychain::NoError && read->textData() == _appPassword) {
            printAccountSetupFromCommandLineStatusAndExit(successStatus, false);
            return;
        }
        qCWarning(lcAccountSetupCommandLineJob)
            << "The app password did not read back from the keychain:" << read->errorString();
        if (state)
            AccountManager::instance()->deleteAccountKeepingAppPassword(state);
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Account %1 setup from command line failed with error: %2.")
                .arg(_account->displayName(), tr("The app password could not be stored in the keychain")),
            true);
    });
    job->start();
}

void AccountSetupFromCommandLineJob::printAccountSetupFromCommandLineStatusAndExit(
    const QString &status, bool isFailure)
{
    if (_done)
        return;
    _done = true;
    if (isFailure) {
        qCWarning(lcAccountSetupCommandLineJob).noquote() << status;
    } else {
        qCInfo(lcAccountSetupCommandLineJob).noquote() << status;
    }
    emit finished(isFailure, status);

    if (_mode == Mode::KeepRunning) {
        deleteLater();
        return;
    }
    // A deployment script reads the outcome from the terminal, not only from the log.
    const QByteArray line = status.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), isFailure ? stderr : stdout);
    std::fflush(isFailure ? stderr : stdout);
    QTimer::singleShot(0, this, [this, isFailure] {
        deleteLater();
        if (isFailure)
            QCoreApplication::exit(1);
        else
            QCoreApplication::quit();
    });
}

} // namespace TBK
