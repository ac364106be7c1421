#include "socketapi/editlocallyjob.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountmanager.h"
#include "dialogs/userprompt.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/simpleapijob.h"
#include "socketapi/guiutility.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrl>

namespace TBK {

Q_LOGGING_CATEGORY(lcEditLocallyJob, "pellaris.gui.editlocallyjob", QtInfoMsg)

namespace {
QString withLeadingSlash(const QString &s)
{
    return s.startsWith(QLatin1Char('/')) ? s : QLatin1Char('/') + s;
}

QString tr(const char *text)
{
    return EditLocallyJob::tr(text);
}
} // namespace

EditLocallyJob::EditLocallyJob(const QString &userId, const QString &relPath, const QString &token, QObject *parent)
    : QObject(parent)
    , _userId(userId)
    , _relPath(relPath)
    , _token(token)
{ }

void EditLocallyJob::startSetup()
{
    if (_token.isEmpty() || _relPath.isEmpty() || _userId.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "Could not start setup."
                                    << "relPath:" << _relPath << "userId" << _userId;
        return;
    }
    static const QRegularExpression tokenForm(QStringLiteral("^[a-zA-Z0-9]{128}$"));
    if (!tokenForm.match(_token).hasMatch()) {
        // The token itself stays out of the log.
        qCWarning(lcEditLocallyJob) << "Edit locally request is missing a valid token, will not open file.";
        showError(tr("Invalid token received."), tr("Please try again."));
        return;
    }
    const QString withSlash = withLeadingSlash(_relPath);
    if (withSlash != QDir::cleanPath(withSlash) || _relPath.contains(QLatin1Char('\\')) ||
        withSlash.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        qCWarning(lcEditLocallyJob) << "Provided relPath was:" << _relPath << "which is not canonical.";
        showError(tr("Invalid file path was provided."), tr("Please try again."));
        return;
    }
    auto *manager = AccountManager::instance();
    _accountState = manager ? manager->accountFromUserId(_userId) : AccountStatePtr();
    if (!_accountState || !_accountState->account()) {
        qCWarning(lcEditLocallyJob) << "Could not find an account " << _userId << " to edit file " << _relPath
                                    << " locally.";
        showError(tr("Could not find an account for local editing."), tr("Please try again."));
        return;
    }
    startTokenRemoteCheck();
}

void EditLocallyJob::startTokenRemoteCheck()
{
    const QByteArray unreserved = "-._~";
    const QString token = QString::fromLatin1(QUrl::toPercentEncoding(_token, unreserved));
    const QString path = QString::fromLatin1(QUrl::toPercentEncoding(_relPath, unreserved));
    auto *job = new SimpleApiJob(
        _accountState->account(), QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/%1").arg(token));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("path"), withLeadingSlash(path));
    job->addQueryParams(query);
    job->setVerb(SimpleApiJob::Verb::Post);
    connect(job, &SimpleApiJob::resultReceived, this, &EditLocallyJob::remoteTokenCheckResultReceived);
    job->start();
}

void EditLocallyJob::remoteTokenCheckResultReceived(int statusCode)
{
    qCInfo(lcEditLocallyJob) << "token check result" << statusCode;
    _tokenAccepted = statusCode == 200;
    if (!_tokenAccepted) {
        showError(tr("Could not validate the request to open a file from server."), tr("Please try again."));
        return;
    }
    findAfolderAndConstructPaths();
}

Folder *EditLocallyJob::folderForRelativePath(const QString &relPath, const QString &userId)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan || relPath.isEmpty()) {
        return nullptr;
    }
    const QString path = withLeadingSlash(relPath);
    const bool atAccountRoot = !relPath.contains(QLatin1Char('/'));
    for (auto *folder : folderMan->map()) {
        if (!folder->accountState() || !folder->accountState()->account() ||
            folder->accountState()->account()->userIdAtHostWithPort() != userId) {
            continue;
        }
        const QString remote = folder->remotePathTrailingSlash();
        if (atAccountRoot) {
            if (remote == QLatin1String("/")) {
                return folder;
            }
            continue;
        }
        // Whole components: a folder syncing "/Doc" never serves "Documents/...".
        if (remote != QLatin1String("/") && !path.startsWith(remote)) {
            continue;
        }
        bool ok = false;
        const auto excluded = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        const QString inFolder = path.mid(remote.size());
        const bool isExcluded = std::any_of(excluded.cbegin(), excluded.cend(), [&](const QString &entry) {
            return !entry.isEmpty() &&
                Utility::trailingSlashPath(inFolder).startsWith(Utility::trailingSlashPath(entry));
        });
        if (!isExcluded) {
            return folder;
        }
    }
    return nullptr;
}

QString EditLocallyJob::relativePathInFolder() const
{
    if (!_folderForFile) {
        return QString();
    }
    const QString remote = _folderForFile->remotePathTrailingSlash();
    if (remote == QLatin1String("/")) {
        return _relPath;
    }
    // Cut only after checking that the folder's path really begins it.
    const QString prefix = remote.mid(1);
    return _relPath.startsWith(prefix) ? _relPath.mid(prefix.size()) : QString();
}

void EditLocallyJob::findAfolderAndConstructPaths()
{
    _folderForFile = folderForRelativePath(_relPath, _userId);
    _relativePathToRemoteRoot = relativePathInFolder();
    if (!_folderForFile || _relativePathToRemoteRoot.isEmpty()) {
        showError(
            tr("Could not find a file for local editing. Make sure it is not excluded via selective sync."), _relPath);
        return;
    }
    _fileName = _relPath.section(QLatin1Char('/'), -1);
    _localFilePath = _folderForFile->path() + _relativePathToRemoteRoot;
    startEditLocally();
}

void EditLocallyJob::startEditLocally()
{
    if (_fileName.isEmpty() || _localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not start to edit locally."
                                    << "fileName:" << _fileName << "localFilePath:" << _localFilePath;
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }
    if (!_folderForFile->isBusy()) {
        startSyncBeforeOpening();
        return;
    }
    // Wait for the running sync: the next one brings the file.
    _folderSyncFinishedConnection = connect(_folderForFile, &Folder::syncFinished, this, [this] {
        disconnect(_folderSyncFinishedConnection);
        startSyncBeforeOpening();
    });
}

void EditLocallyJob::startSyncBeforeOpening()
{
    auto *folderMan = FolderMan::instance();
    if (!_folderForFile || !folderMan) {
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    // The file's directory is read again on the server and locally, so the run brings
    // exactly what the server has now.
    _folderForFile->journalDb().schedulePathForRemoteDiscovery(_relativePathToRemoteRoot);
    _folderForFile->schedulePathForLocalDiscovery(_relativePathToRemoteRoot);
    _folderSyncFinishedConnection = connect(_folderForFile, &Folder::syncFinished, this, [this] {
        disconnect(_folderSyncFinishedConnection);
        processLocalItem();
    });
    folderMan->forceSyncForFolder(_folderForFile);
}

void EditLocallyJob::processLocalItem()
{
    if (!_folderForFile) {
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }
    SyncJournalFileRecord record;
    if (!_folderForFile->journalDb().getFileRecord(_relativePathToRemoteRoot, &record) || !record.isValid()) {
        showError(tr("Could not find a file for local editing. Make sure its path is valid and it is synced locally."),
            _relPath);
        return;
    }
    const auto account = _accountState->account();
    if (record.isDirectory() || !account->capabilities().filesLockAvailable()) {
        openFile();
        return;
    }
    lockFile();
}

void EditLocallyJob::lockFile()
{
    const auto account = _accountState->account();
    if (account->fileLockStatus(&_folderForFile->journalDb(), _relativePathToRemoteRoot) == SyncFileItem::LockedItem) {
        qCInfo(lcEditLocallyJob) << "File already locked:" << _relPath;
        openFile();
        return;
    }
    const auto done = [this] {
        for (const auto &connection : _lockConnections) {
            disconnect(connection);
        }
        _lockConnections.clear();
        openFile();
    };
    _lockConnections.push_back(connect(account.data(), &Account::lockFileSuccess, this, [this, done] {
        qCDebug(lcEditLocallyJob) << "File lock succeeded" << _relPath;
        done();
    }));
    _lockConnections.push_back(
        connect(account.data(), &Account::lockFileError, this, [this, done](const QString &message) {
            // Not locked is no reason not to open: the user is told, the file opens.
            qCWarning(lcEditLocallyJob) << "File lock failed, showing notification" << _relPath << message;
            done();
        }));
    account->setLockFileState(_relPath, _folderForFile->remotePathTrailingSlash(), _folderForFile->path(),
        &_folderForFile->journalDb(), SyncFileItem::LockedItem, SyncFileItem::TokenLock);
}

void EditLocallyJob::openFile()
{
    if (_localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not edit locally. Invalid local file path.";
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }
    // The file must still be one of the folder's: a link put in its place is not followed out.
    const QString canonical = QFileInfo(_localFilePath).canonicalFilePath();
    if (canonical.isEmpty() || !QString(canonical + QLatin1Char('/')).startsWith(_folderForFile->path())) {
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }
    if (!Utility::openLocalFileWithoutRunning(canonical)) {
        showError(tr("Could not open %1").arg(_fileName), tr("Please try again."));
        return;
    }
    _finished = true;
    emit finished();
}

void EditLocallyJob::showError(const QString &message, const QString &informativeText)
{
    if (_finished) {
        return;
    }
    _finished = true;
    UserPrompt::tell(UserPrompt::Kind::Warning, message, informativeText.toHtmlEscaped());
    emit error(message, informativeText);
}

} // namespace TBK
