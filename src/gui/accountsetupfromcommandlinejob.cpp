/*
 * Sets an account up in a chain of asynchronous steps, each started by the success of the one
 * before: local checks, the user record, a PROPFIND that tests the credentials and may move the
 * base URL, a check of the server folder, the keychain, the settings and last the sync folder.
 * Without a local path the two folder steps are skipped. Once the account is registered, a failure
 * goes through failAndRemoveAccount(), which takes it out again. Success and failure both end in
 * printAccountSetupFromCommandLineStatusAndExit(), where `_done` lets only the first outcome
 * count.
 */
#include "accountsetupfromcommandlinejob.h"

#include "account/abstractsslerrorhandler.h"
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "accounts/davredirect.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/webflowcredentials.h"
#include "engine/syncrootcheck.h"
#include "filesystembase.h"
#include "folders/folderdefinition.h"
#include "folders/folderman.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/propfindjob.h"
#include "utility.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSettings>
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
    // With the scheme unchanged the ports must match as written: port(-1) gives -1 where none is
    // named, so 443 and no port differ even for https. The step from http to https ignores ports,
    // since the two schemes use different ones, 8080 and 8443 for example. The way from https to
    // http is refused.
    if (from.scheme() == to.scheme())
        return from.port(-1) == to.port(-1);
    return from.scheme() == QLatin1String("http") && to.scheme() == QLatin1String("https");
}

// Offscreen or minimal: a window shown there is seen by no one.
bool hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return !platform.isEmpty() && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

/// Refuses every certificate the system does not trust, without asking, and keeps what
/// the refused one was, for the error the set-up ends with.
class RefuseUntrustedCertificates : public AbstractSslErrorHandler
{
public:
    // The text is shared with the job, so it stays readable whichever of the two goes first.
    explicit RefuseUntrustedCertificates(std::shared_ptr<QString> refused)
        : _refused(std::move(refused))
    { }

    bool handleErrors(
        QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *, AccountPtr) override
    {
        QSslCertificate certificate = conf.peerCertificate();
        QStringList reasons;
        for (const auto &error : errors) {
            if (certificate.isNull())
                certificate = error.certificate();
            if (!reasons.contains(error.errorString()))
                reasons << error.errorString();
        }
        const QString fingerprint =
            Utility::formatFingerprint(certificate.digest(QCryptographicHash::Sha256).toHex(), true);
        *_refused = QStringLiteral("The server's certificate is not trusted (%1). Its SHA-256 fingerprint is %2. "
                                   "Without a display it cannot be approved here: add it to the system's trusted "
                                   "certificates, or run the set-up on a display and approve it there.")
                        .arg(reasons.join(QStringLiteral("; ")), fingerprint);
        // False rejects the connection. The request then fails, and fetchUserName() appends the
        // text stored above to its message.
        return false;
    }

private:
    std::shared_ptr<QString> _refused;
};
} // namespace

// An empty local path stays empty, because later steps read that as "no sync folder"; made
// absolute it would become the current directory. Started in /srv/data, "docs/../sync" becomes
// "/srv/data/sync".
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
    , _refusedCertificate(std::make_shared<QString>())
{
    // One timer bounds the write and the read-back together: storeAppPassword() starts it and a
    // matching read-back stops it.
    _keychainTimer.setSingleShot(true);
    _keychainTimer.setInterval(keychainTimeoutMs);
    connect(&_keychainTimer, &QTimer::timeout, this,
        [this] { keychainFailed(tr("The keychain did not answer within %1 seconds.").arg(keychainTimeoutMs / 1000)); });
}

void AccountSetupFromCommandLineJob::handleAccountSetupFromCommandLine()
{
    // The key names user and host without port or path: "anna" on port 8443 of a host is looked up
    // as "anna@" plus the host name.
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
    if (!hasDisplay()) {
        // The certificate dialog would wait for ever on a screen no one sees.
        _account->setSslErrorHandler(new RefuseUntrustedCertificates(_refusedCertificate));
    }
    // Credentials, URL and, without a display, the certificate handler have to be in place before
    // fetchUserName() sends the first request through `_account`.
    _account->setCredentials(credentials);
    _account->setUrl(_serverUrl);

    fetchUserName();
}

void AccountSetupFromCommandLineJob::fetchUserName()
{
    auto *job = new JsonApiJob(_account, QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        // The job has no parent, so it is released here. Deletion waits for the event loop,
        // because job->reply() is still needed below.
        job->deleteLater();
        // 100 is the success code of OCS version 1, 997 its code for a failed login. A refused
        // certificate is tested first, as it also shows up as a network error, whose general text
        // would hide the fingerprint.
        if (statusCode != 100) {
            QString reason;
            if (!_refusedCertificate->isEmpty())
                reason = QLatin1Char(' ') + *_refusedCertificate;
            else if (statusCode == 401 || statusCode == 997)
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

// Asks for one property of the root folder and never looks at its value: what counts is whether
// the server accepts the credentials at this URL. The failure slot calls this method again after a
// redirect has changed the URL, so the new address is tested as well.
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
    // sender() names the emitting job only while a signal is being delivered, so a direct call
    // ends in the error below.
    auto *job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Cannot check for authed redirects. This slot should be invoked from PropfindJob!"), true);
        return;
    }
    if (!reply)
        reply = job->reply();

    QString errorMsg;
    // A redirect is looked for first, because Qt does not report one as an error when redirects
    // are not followed. The last branch then takes a reply that has neither a redirect nor an
    // error, or no reply at all.
    QUrl redirectUrl = reply ? reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl() : QUrl();
    if (!redirectUrl.isEmpty()) {
        // The target may be only a path, such as "/cloud/remote.php/dav/"; it is resolved against
        // the URL of the request.
        if (redirectUrl.isRelative())
            redirectUrl = reply->url().resolved(redirectUrl);
        qCInfo(lcAccountSetupCommandLineJob) << "Authed request was redirected to" << redirectUrl.toString();
        const QUrl base = baseUrlOfDavRedirect(redirectUrl, _account->davPath());
        // All three must hold: the target yields a base URL, it lies on the same server, and the
        // count is below 5. The count is kept across the repeated requests, so two addresses that
        // point at each other cannot keep the set-up going for ever.
        if (!base.isEmpty() && sameServer(_account->url(), base) && _davRedirects < maxDavRedirects) {
            ++_davRedirects;
            qCInfo(lcAccountSetupCommandLineJob) << "Setting account url to" << base.toString();
            // keychainKey() contains this URL, so redirects have to be settled before the password
            // is stored.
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
    // With a local folder this method runs twice. The first call goes off to checkRemoteFolder(),
    // which sets `_remoteFolderChecked` and calls back; without the flag the check would start
    // again and again.
    if (!_localDirPath.isEmpty() && !_remoteFolderChecked) {
        checkRemoteFolder();
        return;
    }
    // Registered, not yet written: the settings learn of the account only once its app
    // password is safe in the keychain.
    _accountState = AccountManager::instance()->addAccount(_account);
    storeAppPassword();
}

void AccountSetupFromCommandLineJob::checkRemoteFolder()
{
    // setupLocalSyncFolder() must build the target path in the same way, or a folder other than
    // the one checked here would be synced. An empty option means the root, "/".
    const QString remote =
        FolderDefinition::prepareTargetPath(_remoteDirPath.isEmpty() ? QStringLiteral("/") : _remoteDirPath);
    SyncRootCheck::ask(_account, remote, SyncRootCheck::Scope::RootAndFoldersAbove, this,
        [this](const SyncRootCheck::Verdict &verdict, const QString &error) {
            // The verdict comes before the error, so a refusal is reported even when an error came
            // with it. The account is not registered yet, hence no removal on either path.
            if (!verdict.maySync()) {
                qCWarning(lcAccountSetupCommandLineJob)
                    << "Refusing the server folder" << verdict.root << "as a sync root:" << verdict.reason();
                printAccountSetupFromCommandLineStatusAndExit(
                    failedWith(verdict.reason() + QLatin1Char(' ') +
                        tr("Choose another server folder with --remotedirpath; nothing was set up.")),
                    true);
                return;
            }
            if (!error.isEmpty()) {
                printAccountSetupFromCommandLineStatusAndExit(failedWith(error), true);
                return;
            }
            _remoteFolderChecked = true;
            accountSetupFromCommandLinePropfindHandleSuccess();
        });
}

// Write, read-back and deletion have to share this key. It is built from `_account`, which the job
// still holds after the account has been removed from the manager.
QString AccountSetupFromCommandLineJob::keychainKey() const
{
    return AbstractCredentials::keychainKey(_account->url().toString(), _userId, _account->id());
}

void AccountSetupFromCommandLineJob::storeAppPassword()
{
    // A locked keyring asks for its password in a prompt that may never be answered (no
    // one at a display, no display at all): the whole exchange has a bound.
    _keychainTimer.start();
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setAutoDelete(true);
    // Off, so that a missing keychain ends in an error instead of a password stored in plain text.
    job->setInsecureFallback(false);
    job->setKey(keychainKey());
    job->setTextData(_appPassword);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *finished) {
        if (finished->error() != QKeychain::NoError) {
            keychainFailed(finished->errorString());
            return;
        }
        readBackAppPassword();
    });
    job->start();
}

// A write without an error is not yet taken as proof: the settings are saved only after the same
// text has come back.
void AccountSetupFromCommandLineJob::readBackAppPassword()
{
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(keychainKey());
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *finished) {
        const auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
        if (read->error() != QKeychain::NoError) {
            keychainFailed(read->errorString());
            return;
        }
        if (read->textData() != _appPassword) {
            keychainFailed(tr("The app password read back from the keychain differs from the one stored."));
            return;
        }
        _keychainTimer.stop();
        // A later write of the same password that fails must not count it as lost.
        if (auto *credentials = qobject_cast<HttpCredentials *>(_account->credentials()))
            credentials->setPasswordInKeychain();
        saveAccount();
    });
    job->start();
}

// The timer, a failed write and a failed or differing read-back all lead here; the `_done` check
// ignores those that come after the end. The message adds a full stop only where the reason has
// none: "Access denied" becomes "Access denied." so that the next sentence does not run into it.
void AccountSetupFromCommandLineJob::keychainFailed(const QString &reason)
{
    if (_done)
        return;
    _keychainTimer.stop();
    qCWarning(lcAccountSetupCommandLineJob) << "The app password could not be stored in the keychain:" << reason;
    failAndRemoveAccount(Keychain::Untouched,
        failedWith(tr("The app password could not be stored in the keychain: %1 The keyring may be locked, "
                      "or no Secret Service may be running: unlock it (log in to the desktop, or start "
                      "gnome-keyring-daemon with --unlock) and run the set-up again.")
                       .arg(reason.endsWith(QLatin1Char('.')) ? reason : reason + QLatin1Char('.'))));
}

void AccountSetupFromCommandLineJob::saveAccount()
{
    // An answer of the keychain can arrive after the timer has already ended the set-up; it must
    // not save an account that was given up.
    if (_done)
        return;
    // The account state can disappear while the keychain is working. The password is stored by
    // now, so it has to be deleted with the rest.
    if (!_accountState) {
        failAndRemoveAccount(
            Keychain::HoldsPassword, failedWith(tr("The account was removed while it was being set up.")));
        return;
    }
    // The password is in the keychain already: only the settings are written here.
    AccountManager::instance()->save(false);
    if (!checkSettingsWritten())
        return;
    if (!_localDirPath.isEmpty()) {
        setupLocalSyncFolder(_accountState);
        return;
    }
    qCInfo(lcAccountSetupCommandLineJob) << "Set up a new account without a folder.";
    printAccountSetupFromCommandLineStatusAndExit(
        QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()), false);
}

// Runs after the account is saved and again after the folder is added. False means that
// failAndRemoveAccount() has already been called, so a caller has nothing left to do but return.
bool AccountSetupFromCommandLineJob::checkSettingsWritten()
{
    // Every settings object of the file shares what is still unwritten: a sync that
    // fails now names a write that failed before.
    auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    settings->sync();
    if (settings->status() == QSettings::NoError)
        return true;
    const QString file = settings->fileName();
    const QFileInfo folder(QFileInfo(file).absolutePath());
    QString reason;
    // The tests go from the most specific cause to the least: a missing folder is not writable
    // either, so asked later it would be taken for a question of permissions.
    if (!folder.isDir()) {
        reason = tr("its folder does not exist");
    } else if (Utility::freeDiskSpace(folder.absoluteFilePath()) == 0) {
        reason = tr("the disk is full");
    } else if (!folder.isWritable() || (QFileInfo::exists(file) && !QFileInfo(file).isWritable())) {
        reason = tr("it may not be written");
    } else {
        reason = tr("the write failed (the disk may be full or the file system read-only)");
    }
    failAndRemoveAccount(Keychain::HoldsPassword,
        failedWith(tr("The settings could not be written to %1: %2.").arg(QDir::toNativeSeparators(file), reason)));
    return false;
}

QString AccountSetupFromCommandLineJob::failedWith(const QString &error) const
{
    return QStringLiteral("Account %1 setup from command line failed with error: %2")
        .arg(_account->displayName(), error);
}

void AccountSetupFromCommandLineJob::failAndRemoveAccount(Keychain keychain, const QString &status)
{
    // The account (its folder with it) goes again: what the next start finds is what was
    // there before.
    if (_accountState)
        AccountManager::instance()->deleteAccountKeepingAppPassword(_accountState);
    _accountState.clear();
    if (keychain == Keychain::Untouched) {
        printAccountSetupFromCommandLineStatusAndExit(status, true);
        return;
    }
    // The keychain took the app password: it leaves the keychain before the program ends,
    // within the same bound.
    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(keychainKey());
    // Both the end of the deletion and the timeout call this, and `_done` drops the second.
    // `status` is captured by value, as the reference is gone by then. The outcome of the deletion
    // is not asked for: the message stays the one that led here.
    const auto finish = [this, status] { printAccountSetupFromCommandLineStatusAndExit(status, true); };
    connect(job, &QKeychain::Job::finished, this, finish);
    QTimer::singleShot(keychainTimeoutMs, this, finish);
    job->start();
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

    if (!folderMan) {
        // A missing folder manager takes the same way as a folder that could not be created, so
        // the account and its stored password go again.
        localSyncFolderAdded(nullptr, definition);
        return;
    }
    // A program started only to set the account up must not begin a sync it ends in the
    // middle of; a running instance goes on syncing its other folders.
    if (_mode == Mode::EndProgram)
        folderMan->setSyncEnabled(false);
    FolderMan::addFolder(accountState, definition, this,
        [this, definition](Folder *folder) { localSyncFolderAdded(folder, definition); });
}

void AccountSetupFromCommandLineJob::localSyncFolderAdded(Folder *folder, const FolderDefinition &definition)
{
    if (!folder) {
        failAndRemoveAccount(Keychain::HoldsPassword,
            QStringLiteral("Account %1 setup from command line failed, due to folder creation failure.")
                .arg(_account->displayName()));
        return;
    }
    // Pin state and selective-sync list are stored before the folder is scheduled below, so the
    // first sync already finds them.
    if (definition.virtualFilesMode != Vfs::Off)
        folder->setRootPinState(PinState::OnlineOnly);
    folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("/")});
    if (!checkSettingsWritten())
        return;
    qCInfo(lcAccountSetupCommandLineJob)
        << QStringLiteral("Folder %1 setup from command line success.").arg(_localDirPath);
    auto *folderMan = FolderMan::instance();
    // Only a running instance starts to sync; otherwise the sync that setupLocalSyncFolder()
    // turned off stays off until the program ends.
    if (_mode == Mode::KeepRunning && folderMan) {
        folderMan->scheduleFolder(folder);
        // Ready to sync: the account wizard, open meanwhile, stops no sync of it.
        folderMan->setSyncEnabled(true);
    }
    printAccountSetupFromCommandLineStatusAndExit(
        QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()), false);
}

void AccountSetupFromCommandLineJob::printAccountSetupFromCommandLineStatusAndExit(
    const QString &status, bool isFailure)
{
    if (_done)
        return;
    // Set before the signal goes out, so a slot that leads back here is ignored.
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
    // A failure in the local checks can get here before the event loop runs, where exit() and
    // quit() have no effect. The zero timer delays them until it does. The exit code is 1 on
    // failure and 0 on success.
    QTimer::singleShot(0, this, [this, isFailure] {
        deleteLater();
        if (isFailure)
            QCoreApplication::exit(1);
        else
            QCoreApplication::quit();
    });
}

} // namespace TBK
