/*
 * Opens one file of the server for local editing, given a user, a path and a token. The work is a
 * chain of asynchronous steps: check the request, let the server confirm the token, find the
 * synced folder, list the file's parent, sync just this file if needed, lock it where the server
 * supports that, and open it. A step hands over to the next or ends in showError. Signals may
 * still arrive after the end, so _finished is tested along the way, and the connections to the
 * engine and account are kept in members to be cut when a step is over.
 */
#include "socketapi/editlocallyjob.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountmanager.h"
#include "base/guiclock.h"
#include "base/userprompt.h"
#include "davnamespaces.h"
#include "engine/syncengine.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/lscoljob.h"
#include "networkjobs/simpleapijob.h"
#include "socketapi/editlocallyui.h"
#include "socketapi/guiutility.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrl>

#include <limits>

namespace TBK {

Q_LOGGING_CATEGORY(lcEditLocallyJob, "pellaris.gui.editlocallyjob", QtInfoMsg)

namespace {
QString lockText(int minutes)
{
    return EditLocallyJob::tr(
        "Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.")
        .arg(minutes);
}

// A transfer of the file that did not end with its bytes in place.
bool isFailedItem(const SyncFileItem &item)
{
    switch (item._status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
        return true;
    default:
        return false;
    }
}

// Cuts just the stored connections and leaves others between the same objects alone. The list is
// emptied as well, so a second call does nothing, and an empty list can mean that no such step is
// under way.
void disconnectAll(std::vector<QMetaObject::Connection> &connections)
{
    for (const auto &connection : connections) {
        QObject::disconnect(connection);
    }
    connections.clear();
}
} // namespace

EditLocallyJob::EditLocallyJob(const QString &userId, const QString &relPath, const QString &token, QObject *parent)
    : QObject(parent)
    , _userId(userId)
    , _relPath(relPath)
    , _token(token)
{
    // Raised where the job must not end inside the caller's stack (the open step).
    connect(this, &EditLocallyJob::callShowError, this, &EditLocallyJob::showError, Qt::QueuedConnection);
}

EditLocallyJob::~EditLocallyJob() = default;

QString EditLocallyJob::withLeadingSlash(const QString &s)
{
    // Calling it twice changes nothing: "a/b" becomes "/a/b", and "/a/b" stays as it is.
    return s.startsWith(QLatin1Char('/')) ? s : QLatin1Char('/') + s;
}

void EditLocallyJob::startSetup()
{
    if (_token.isEmpty() || _relPath.isEmpty() || _userId.isEmpty()) {
        // The token stays out of the log, whatever it is.
        qCWarning(lcEditLocallyJob) << "Could not start setup."
                                    << "token empty:" << _token.isEmpty() << "relPath:" << _relPath << "userId"
                                    << _userId;
        return;
    }
    // No name before the server has confirmed the token.
    EditLocallyUi::showLoadingDialog(QString());

    static const QRegularExpression tokenForm(QStringLiteral("^[a-zA-Z0-9]{128}$"));
    // Tested here first, so that a malformed token is refused without a request to the server.
    if (!tokenForm.match(_token).hasMatch()) {
        qCWarning(lcEditLocallyJob) << "Edit locally request is missing a valid token, will not open file.";
        showError(tr("Invalid token received."), tr("Please try again."));
        return;
    }
    const QString withSlash = withLeadingSlash(_relPath);
    // cleanPath drops doubled slashes, "." components and a trailing slash, so "a//b", "a/./b" and
    // "a/b/" differ from their cleaned form and are refused. The separate search for ".." does not
    // depend on how cleanPath treats one at the root. Later steps cut and compare the path as text
    // and need this single spelling.
    if (withSlash != QDir::cleanPath(withSlash) || _relPath.contains(QLatin1Char('\\')) ||
        withSlash.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        qCWarning(lcEditLocallyJob) << "Provided relPath was:" << _relPath << "which is not canonical.";
        showError(tr("Invalid file path was provided."), tr("Please try again."));
        return;
    }
    auto *manager = AccountManager::instance();
    // A missing manager gives a null state, so it ends in the same error as an unknown user.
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
    if (!_accountState || !_accountState->account() || _relPath.isEmpty() || _token.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "Could not start token check."
                                    << "accountState:" << bool(_accountState) << "relPath:" << _relPath
                                    << "token empty:" << _token.isEmpty();
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to verify the request to edit locally."));
        return;
    }
    // Both values are encoded before use: a slash inside the path becomes %2F, and the leading one
    // is added afterwards, so "a/b" enters the query as "/a%2Fb". The encoded bytes are plain
    // ASCII, so the conversion from Latin-1 loses nothing.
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
    // Remembered because proceedWithSetup tests it again before any local work starts. No other
    // status than 200 counts as acceptance.
    _tokenAccepted = statusCode == 200;
    if (!_tokenAccepted) {
        showError(tr("Could not validate the request to open a file from server."), tr("Please try again."));
        return;
    }
    findAfolderAndConstructPaths();
}

// Returns the first synced folder of the user whose remote path holds the file and whose selective
// sync does not leave it out, or null. The user is compared in the form that includes host and
// port, so equal names on two servers stay apart.
Folder *EditLocallyJob::folderForRelativePath(const QString &relPath, const QString &userId)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan || relPath.isEmpty()) {
        return nullptr;
    }
    const QString path = withLeadingSlash(relPath);
    // A path without a slash names something directly in the account's root, which only a folder
    // that syncs "/" can hold.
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
        // Brings the path into the form of the selective sync entries, relative to the folder:
        // "/Docs/a/b.txt" in the folder "/Docs/" becomes "a/b.txt".
        const QString inFolder = path.mid(remote.size());
        // Both sides end with a slash for the comparison, so the entry "a/" excludes "a/b.txt" but
        // not "ab/c.txt".
        const bool isExcluded = std::any_of(excluded.cbegin(), excluded.cend(), [&](const QString &entry) {
            return !entry.isEmpty() &&
                Utility::trailingSlashPath(inFolder).startsWith(Utility::trailingSlashPath(entry));
        });
        // An excluded match does not end the search, since another folder of the same account may
        // still sync this place.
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
    // The folder's path without its first slash is compared with _relPath: for "/Docs/" the prefix
    // is "Docs/", and "Docs/a/b.txt" becomes "a/b.txt". An empty result means that the file is not
    // in this folder, and callers treat it as a failure.
    return _relPath.startsWith(prefix) ? _relPath.mid(prefix.size()) : QString();
}

QString EditLocallyJob::parentPathInFolder() const
{
    if (_relativePathToRemoteRoot.isEmpty()) {
        return QString();
    }
    // "a/b.txt" gives "a", while "b.txt" gives "/". That "/" is the job's mark for the folder's
    // own root and is compared literally in many steps.
    auto parts = _relativePathToRemoteRoot.split(QLatin1Char('/'));
    if (parts.size() < 2) {
        return QStringLiteral("/");
    }
    parts.removeLast();
    return parts.join(QLatin1Char('/'));
}

bool EditLocallyJob::hasUsableParentItem() const
{
    // The folder's root is never listed and so has no item; there the "/" mark is enough. Anywhere
    // else the listing must have delivered the parent.
    return (_fileParentItem && !_fileParentItem->_file.isEmpty()) || _parentPathInFolder == QLatin1String("/");
}

void EditLocallyJob::findAfolderAndConstructPaths()
{
    _folderForFile = folderForRelativePath(_relPath, _userId);
    if (_folderForFile) {
        _relativePathToRemoteRoot = relativePathInFolder();
        if (_relativePathToRemoteRoot.isEmpty()) {
            qCWarning(lcEditLocallyJob) << "_relativePathToRemoteRoot is empty for" << _relPath;
        }
    }
    if (!_folderForFile || _relativePathToRemoteRoot.isEmpty()) {
        showError(
            tr("Could not find a file for local editing. Make sure it is not excluded via selective sync."), _relPath);
        return;
    }
    _parentPathInFolder = parentPathInFolder();
    // The root needs no listing, so setup goes on directly. In the other case proceedWithSetup is
    // called when the listing has finished.
    if (_parentPathInFolder == QLatin1String("/")) {
        proceedWithSetup();
        return;
    }
    fetchRemoteFileParentInfo();
}

void EditLocallyJob::fetchRemoteFileParentInfo()
{
    if (_parentPathInFolder == QLatin1String("/") || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    const QString path = QDir::cleanPath(_folderForFile->remotePathTrailingSlash() + _parentPathInFolder);
    auto *job = new LsColJob(_accountState->account(), path);
    const QByteArray server(DavNamespaces::server);
    // The item made from these properties is compared with the journal in parentNeedsSync and then
    // given to the discovery as the directory to look into.
    job->setProperties({QByteArrayLiteral("resourcetype"), QByteArrayLiteral("getlastmodified"),
        QByteArrayLiteral("getetag"), server + ":size", server + ":id", server + ":permissions", server + ":checksums",
        QByteArray(DavNamespaces::serverExtra) + ":is-mount-root"});
    connect(job, &LsColJob::directoryListingIterated, this, &EditLocallyJob::slotDirectoryListingIterated);
    // This also fires when the parent was not among the entries; proceedWithSetup then refuses
    // through hasUsableParentItem.
    connect(job, &LsColJob::finishedWithoutError, this, &EditLocallyJob::proceedWithSetup);
    connect(job, &LsColJob::finishedWithError, this, &EditLocallyJob::slotLsColJobFinishedWithError);
    job->start();
}

void EditLocallyJob::slotDirectoryListingIterated(const QString &name, const QMap<QString, QString> &properties)
{
    if (_parentPathInFolder == QLatin1String("/") || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    if (!qobject_cast<LsColJob *>(sender())) {
        qCWarning(lcEditLocallyJob) << "Must call slotDirectoryListingIterated from a signal.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    // One match is enough, and entries that arrive after an error are ignored.
    if (_parentListed || _finished) {
        return;
    }
    // The listed name is the whole decoded path below the server's root; the parent is
    // the entry that is exactly its path, compared by whole components (a child that
    // happens to end with the parent's name is not it).
    const QString davRoot = _accountState->account()->davPathRoot();
    if (!name.startsWith(davRoot)) {
        return;
    }
    // Traced for the folder "/Docs/" and the parent "a": an entry with "/Docs/a/" below the
    // server's root loses its outer slashes to become "Docs/a", then the prefix "Docs/", and the
    // remaining "a" equals _parentPathInFolder.
    QString path = name.mid(davRoot.size());
    while (path.startsWith(QLatin1Char('/'))) {
        path.remove(0, 1);
    }
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const QString remotePrefix = Utility::noLeadingSlashPath(_folderForFile->remotePathTrailingSlash());
    if (remotePrefix != QLatin1String("/")) {
        if (!path.startsWith(remotePrefix)) {
            return;
        }
        path = path.mid(remotePrefix.size());
    }
    if (path != _parentPathInFolder) {
        return;
    }
    // Set before the type is known, so a file found under the parent's name ends the search as
    // well; _fileParentItem then stays null and setup stops later.
    _parentListed = true;
    const auto algorithm = _accountState->account()->serverHasMountRootProperty()
        ? RemotePermissions::MountedPermissionAlgorithm::AdjustByMountRoot
        : RemotePermissions::MountedPermissionAlgorithm::LettersOnly;
    auto item = SyncFileItem::fromProperties(path, properties, algorithm);
    // Only a folder can be the parent: a file listed under that name is no usable parent.
    if (item->_type == DOdadEnums::ItemTypeDirectory) {
        _fileParentItem = item;
    } else {
        qCWarning(lcEditLocallyJob) << "The parent of" << _relPath << "is listed as a file";
    }
}

void EditLocallyJob::slotLsColJobFinishedWithError(QNetworkReply *reply)
{
    // The reply may be null, so each value read from it has a fallback.
    const QString contentType = reply ? reply->header(QNetworkRequest::ContentTypeHeader).toString() : QString();
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const auto networkError = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    QString errorText = reply ? reply->errorString() : tr("No reply");
    if (const auto *job = qobject_cast<LsColJob *>(sender()); job && !job->listingError().isEmpty()) {
        errorText = job->listingError();
    }
    qCWarning(lcEditLocallyJob) << "LSCOL job error" << errorText << status << networkError;
    const bool isXml = contentType.contains(QLatin1String("application/xml; charset=utf-8")) ||
        contentType.contains(QLatin1String("application/xml; charset=\"utf-8\"")) ||
        contentType.contains(QLatin1String("text/xml; charset=utf-8")) ||
        contentType.contains(QLatin1String("text/xml; charset=\"utf-8\""));
    // The request itself succeeded, yet something other than a listing came back. This reason goes
    // to the log only; the user sees the general message below.
    if (networkError == QNetworkReply::NoError && !isXml) {
        errorText = QStringLiteral("Server error: PROPFIND reply is not XML formatted!");
    }
    qCWarning(lcEditLocallyJob) << "Could not proceed with setup as file PROPFIND job has failed." << status
                                << errorText;
    showError(tr("Could not find a remote file info for local editing. Make sure its path is valid."), _relPath);
}

void EditLocallyJob::proceedWithSetup()
{
    if (_finished) {
        return;
    }
    if (!_tokenAccepted) {
        qCWarning(lcEditLocallyJob) << "Could not proceed with setup as token is not verified.";
        showError(tr("Could not validate the request to open a file from server."), tr("Please try again."));
        return;
    }
    _fileName = _relPath.section(QLatin1Char('/'), -1);
    // Again: the folder may have gone while the server answered.
    _folderForFile = folderForRelativePath(_relPath, _userId);
    // A different relative path means that another folder now answers for the file. The parent's
    // path and item were worked out for the earlier one and would not fit it.
    if (!_folderForFile || relativePathInFolder() != _relativePathToRemoteRoot) {
        showError(
            tr("Could not find a file for local editing. Make sure it is not excluded via selective sync."), _relPath);
        return;
    }
    if (!hasUsableParentItem()) {
        showError(tr("Could not find a file for local editing. Make sure its path is valid and it is synced locally."),
            _relPath);
        return;
    }
    // Plain concatenation, which relies on the folder's path() ending with a slash.
    _localFilePath = _folderForFile->path() + _relativePathToRemoteRoot;
    EditLocallyUi::closeLoadingDialog();
    startEditLocally();
}

void EditLocallyJob::startEditLocally()
{
    if (_fileName.isEmpty() || _localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not start to edit locally."
                                    << "fileName:" << _fileName << "localFilePath:" << _localFilePath
                                    << "folderForFile:" << _folderForFile.data();
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }
    // The first dialog had no name; the token has been accepted by now, so the file may be named.
    EditLocallyUi::showLoadingDialog(_fileName);
    if (!_folderForFile->isBusy()) {
        startSyncBeforeOpening();
        return;
    }
    // The running sync is stopped (its error result hidden), the single-item run goes
    // first, and the folder is synced again once the file is open.
    _folderSyncFinishedConnection = connect(_folderForFile, &Folder::syncFinished, this, [this] {
        // A follow-up run may have started before this end reached us: wait for it too.
        if (_folderForFile && _folderForFile->isBusy()) {
            return;
        }
        // Cut before the next step, which starts a run of its own on the same folder: the end of
        // that run would otherwise come back here and start the step again.
        disconnect(_folderSyncFinishedConnection);
        _folderSyncFinishedConnection = {};
        startSyncBeforeOpening();
    });
    // The connection above is made before the sync is stopped, so its end cannot be missed.
    _folderForFile->setSilenceErrorsUntilNextSync(true);
    _folderForFile->slotTerminateSync();
    _restartFolderSyncAfterOpen = true;
}

// Removes the parent's entry from the journal's error blacklist, so that an earlier failure does
// not hold it back in the coming run. True means that the run may start, not that there was an
// entry; for a file in the folder's root there is no item and nothing to remove.
bool EditLocallyJob::eraseBlacklistRecordForItem()
{
    if (!_folderForFile || !hasUsableParentItem()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile or _fileParentItem is invalid!";
        return false;
    }
    if (!_fileParentItem) {
        return true;
    }
    // The journal is left alone while a sync works with it.
    if (_folderForFile->isBusy()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile is syncing";
        return false;
    }
    auto &journal = _folderForFile->journalDb();
    if (journal.errorBlacklistEntry(_fileParentItem->_file).isValid()) {
        journal.wipeErrorBlacklistEntry(_fileParentItem->_file);
    }
    return true;
}

// Tells whether the file needs a run before it is opened. On the way it writes direction and
// instruction into the parent's item, which the discovery then receives, so it must be called
// before the run is set up. The answer is false only when the parent's ETag matches the journal
// and the file itself has a valid record there.
bool EditLocallyJob::parentNeedsSync()
{
    if (_parentPathInFolder == QLatin1String("/")) {
        return true;
    }
    if (!_fileParentItem || _fileParentItem->_file.isEmpty()) {
        return true;
    }
    auto &journal = _folderForFile->journalDb();
    SyncJournalFileRecord parentRecord;
    // The journal does not know the parent yet, so it is treated as new and to be fetched from the
    // server.
    if (!journal.getFileRecord(_fileParentItem->_file, &parentRecord) || !parentRecord.isValid()) {
        _fileParentItem->_direction = SyncFileItem::Down;
        _fileParentItem->_instruction = DOdadEnums::DODAD_INSTRUCTION_NEW;
        return true;
    }
    // A changed ETag alone says that something below the folder changed: its time on the
    // server need not move with it, and the file to edit may be what changed.
    if (parentRecord._etag != _fileParentItem->_etag) {
        // The older side is brought up to date: a journal time of 100 against 200 on the server
        // gives Down, 300 against 200 gives Up. Equal times count as Down.
        _fileParentItem->_direction =
            parentRecord._modtime <= _fileParentItem->_modtime ? SyncFileItem::Down : SyncFileItem::Up;
        _fileParentItem->_instruction = DOdadEnums::DODAD_INSTRUCTION_UPDATE_METADATA;
        return true;
    }
    _fileParentItem->_direction = SyncFileItem::Down;
    _fileParentItem->_instruction = DOdadEnums::DODAD_INSTRUCTION_UPDATE_METADATA;
    SyncJournalFileRecord fileRecord;
    // Even below an unchanged parent the file may be missing from the journal, and then it still
    // has to be fetched.
    return !(journal.getFileRecord(_relativePathToRemoteRoot, &fileRecord) && fileRecord.isValid());
}

void EditLocallyJob::startSyncBeforeOpening()
{
    if (_finished) {
        return;
    }
    if (!eraseBlacklistRecordForItem()) {
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    // Nothing to fetch, so the lock and open steps follow at once without a run.
    if (!parentNeedsSync()) {
        processLocalItem();
        return;
    }
    auto *folderMan = FolderMan::instance();
    auto &engine = _folderForFile->syncEngine();
    _syncConnections.push_back(
        connect(&engine, &SyncEngine::itemDiscovered, this, &EditLocallyJob::slotItemDiscovered));
    // Narrows the next run to this one file in its parent directory, so the user does not wait for
    // the whole folder. The options belong to the engine and must be set before the run is
    // started.
    SyncEngine::SingleItemDiscoveryOptions options;
    options.discoveryDirectory = _parentPathInFolder;
    options.filePath = _relativePathToRemoteRoot;
    options.discoveryDirectoryItem = _fileParentItem;
    engine.setSingleItemDiscoveryOptions(options);
    // Installed before the run is requested, so that even a run that ends at once is noticed.
    watchRunEnd();
    folderMan->forceSyncForFolder(_folderForFile);
}

// Serves both runs, the one before opening and the one after locking, and tells them apart by
// whether _lockConnections holds anything. An earlier watch is cut first, so at most one is in
// place.
void EditLocallyJob::watchRunEnd()
{
    // A run that ends without having reported the file (gone from the server, the run
    // failed before it) would leave the user with a loading dialog that never closes.
    disconnect(_runEndConnection);
    _runEndConnection = connect(_folderForFile, &Folder::syncFinished, this, [this] {
        disconnect(_runEndConnection);
        if (_finished) {
            return;
        }
        if (!_lockConnections.empty()) {
            // The lock was taken; only the run that would show it ended without it.
            qCWarning(lcEditLocallyJob) << "The run after locking did not report" << _relPath << "as locked";
            disconnectFolderSignals();
            openFile();
            return;
        }
        qCWarning(lcEditLocallyJob) << "The run ended without reporting" << _relPath;
        disconnectSyncSignals();
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to synchronise the file to edit locally."));
    });
}

void EditLocallyJob::disconnectSyncSignals()
{
    disconnectAll(_syncConnections);
}

void EditLocallyJob::slotItemDiscovered(const SyncFileItemPtr &item)
{
    if (!item || item->isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        disconnectSyncSignals();
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    if (item->_file != _relativePathToRemoteRoot) {
        return;
    }
    // Discovery has done its part; from here the job waits for the same file's completion instead.
    disconnectSyncSignals();
    // Nothing has to be transferred for this file, so the job goes on now instead of waiting for a
    // completion.
    if (item->_instruction == DOdadEnums::DODAD_INSTRUCTION_NONE) {
        slotItemCompleted(item);
        return;
    }
    _syncConnections.push_back(connect(&_folderForFile->syncEngine(), &SyncEngine::itemCompleted, this,
        [this](const SyncFileItemPtr &completed) { slotItemCompleted(completed); }));
}

void EditLocallyJob::slotItemCompleted(const SyncFileItemPtr &item)
{
    if (!item || item->isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        return;
    }
    if (item->_file != _relativePathToRemoteRoot) {
        return;
    }
    disconnectSyncSignals();
    // The run goes on after this file. Left in place, the watch would take its end for a run that
    // never reported the file and show an error.
    disconnect(_runEndConnection);
    if (isFailedItem(*item)) {
        // The local copy is not the server's: opening it would edit a stale or partial file.
        qCWarning(lcEditLocallyJob) << "The file to edit could not be synced:" << _relPath << item->_errorString;
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    processLocalItem();
}

void EditLocallyJob::processLocalItem()
{
    if (_finished || !_folderForFile) {
        return;
    }
    SyncJournalFileRecord record;
    _folderForFile->journalDb().getFileRecord(_relativePathToRemoteRoot, &record);
    // The lock is an extra: a directory, or a server without file locks, goes straight to opening.
    if (record.isDirectory() || !_accountState->account()->capabilities().filesLockAvailable()) {
        openFile();
        return;
    }
    lockFile();
}

int EditLocallyJob::lockMinutesRemaining(qint64 lockTime, qint64 lockTimeout)
{
    // Both come from the server: bounded before they are added, so no sum overflows.
    constexpr qint64 bound = qint64(1) << 40;
    const qint64 now = GuiClock::currentDateTimeUtc().toSecsSinceEpoch();
    // The lock's start plus its length gives its end, and the current time is taken off: a lock
    // taken 60 s ago for 1800 s leaves 1740 s, which is 29 minutes.
    const qint64 seconds = qBound<qint64>(-bound, lockTime, bound) + qBound<qint64>(-bound, lockTimeout, bound) - now;
    // Expired locks give 0, and the division rounds down, so 59 s also give 0. The limit to int is
    // needed even after the bounding above: two values of 2^40 still make about 36 billion
    // minutes.
    return seconds <= 0 ? 0 : int(qMin<qint64>(seconds / 60, std::numeric_limits<int>::max()));
}

// No request was sent in this case and no item is at hand, so the remaining time comes from the
// lock stored in the file's journal record.
void EditLocallyJob::fileAlreadyLocked()
{
    SyncJournalFileRecord record;
    _folderForFile->journalDb().getFileRecord(_relativePathToRemoteRoot, &record);
    const int minutes = lockMinutesRemaining(record._lockInfo._lockTime, record._lockInfo._lockTimeout);
    fileLockProcedureComplete(tr("File %1 already locked.").arg(_fileName), lockText(minutes), true);
}

// Every way out of the lock step leads to openFile: a lock that already exists, a fresh one once a
// run shows it, and a refused one after a warning. For a fresh lock the account's success signal
// starts a second run of this one file, and the item from that run supplies the times for the
// message.
void EditLocallyJob::lockFile()
{
    const auto account = _accountState->account();
    if (account->fileLockStatus(&_folderForFile->journalDb(), _relativePathToRemoteRoot) == SyncFileItem::LockedItem) {
        qCInfo(lcEditLocallyJob) << "File already locked:" << _relPath;
        fileAlreadyLocked();
        return;
    }
    auto &engine = _folderForFile->syncEngine();
    const auto lockShown = [this](const SyncFileItemPtr &item) {
        if (item && item->_file == _relativePathToRemoteRoot && item->_locked == SyncFileItem::LockedItem) {
            fileLockSuccess(item);
        }
    };
    // The same check listens to both signals, since the lock may show up when the file is
    // discovered or when it is completed. fileLockSuccess cuts both, so the second does not open
    // the file again. The connections are made before the request goes out, so that its answer is
    // not missed.
    _lockConnections.push_back(connect(&engine, &SyncEngine::itemCompleted, this, lockShown));
    _lockConnections.push_back(connect(&engine, &SyncEngine::itemDiscovered, this, lockShown));
    _lockConnections.push_back(connect(account.data(), &Account::lockFileSuccess, this, [this] {
        if (_finished || !_folderForFile) {
            return;
        }
        // The following single-item run brings the lock into the file's item.
        SyncEngine::SingleItemDiscoveryOptions options;
        options.discoveryDirectory = _parentPathInFolder;
        options.filePath = _relativePathToRemoteRoot;
        options.discoveryDirectoryItem = _fileParentItem;
        _folderForFile->syncEngine().setSingleItemDiscoveryOptions(options);
        watchRunEnd();
        FolderMan::instance()->forceSyncForFolder(_folderForFile);
    }));
    _lockConnections.push_back(connect(account.data(), &Account::lockFileError, this, &EditLocallyJob::fileLockError));
    // The account's lock request takes the path below the account's root with its "/".
    account->setLockFileState(withLeadingSlash(_relPath), _folderForFile->remotePathTrailingSlash(),
        _folderForFile->path(), &_folderForFile->journalDb(), SyncFileItem::LockedItem, SyncFileItem::TokenLock);
}

void EditLocallyJob::fileLockSuccess(const SyncFileItemPtr &item)
{
    qCDebug(lcEditLocallyJob) << "File lock succeeded, showing notification" << _relPath;
    // The run that reported the lock has yet to end; the file is opened here, so that end needs no
    // handling.
    disconnect(_runEndConnection);
    EditLocallyUi::showMessage(tr("File %1 now locked.").arg(_fileName),
        lockText(lockMinutesRemaining(item->_lockTime, item->_lockTimeout)), QSystemTrayIcon::Information);
    disconnectFolderSignals();
    openFile();
}

// A refused lock does not stop the editing: the user is warned and the file is opened without it.
void EditLocallyJob::fileLockError(const QString &errorMessage)
{
    qCWarning(lcEditLocallyJob) << "File lock failed, showing notification" << _relPath << errorMessage;
    EditLocallyUi::showMessage(
        tr("File %1 could not be locked.").arg(_fileName), errorMessage, QSystemTrayIcon::Warning);
    disconnectFolderSignals();
    openFile();
}

void EditLocallyJob::fileLockProcedureComplete(
    const QString &notificationTitle, const QString &notificationMessage, bool success)
{
    EditLocallyUi::showMessage(
        notificationTitle, notificationMessage, success ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
    disconnectFolderSignals();
    openFile();
}

void EditLocallyJob::disconnectFolderSignals()
{
    disconnectAll(_lockConnections);
}

void EditLocallyJob::openFile()
{
    if (_finished) {
        return;
    }
    if (_localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not edit locally. Invalid local file path.";
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }
    // The file must still be one of the folder's: a link put in its place is not followed out.
    // Both sides canonical: a folder below a linked home still holds its own files.
    const QString canonical = QFileInfo(_localFilePath).canonicalFilePath();
    const QString folderCanonical = QFileInfo(_folderForFile->path()).canonicalFilePath();
    // canonicalFilePath returns an empty text for a file that does not exist, so a file that never
    // arrived counts as outside. The added slash keeps "/home/u/sync2/x" from passing as part of
    // "/home/u/sync".
    const bool inside = !canonical.isEmpty() && !folderCanonical.isEmpty() &&
        canonical.startsWith(Utility::trailingSlashPath(folderCanonical));
    // Never run: programs, scripts and launchers are shown in the file manager instead.
    const bool opened = inside && Utility::openLocalFileWithoutRunning(canonical);

    EditLocallyUi::closeLoadingDialog();
    // Done before the outcome is looked at, so that a folder whose sync was stopped for this file
    // is synced again even when the opening failed.
    if (_restartFolderSyncAfterOpen) {
        // Through the folder manager, which keeps one run at a time.
        if (auto *folderMan = FolderMan::instance()) {
            folderMan->scheduleFolder(_folderForFile);
        }
    }
    if (!inside) {
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }
    if (!opened) {
        // Queued, like the hand-back of an open request: the error is the job's last act.
        _finished = true;
        // The signal is connected as queued, so showError runs from the event loop after this
        // method has returned. Its sender() is then the job itself, which lets it past the
        // _finished test.
        emit callShowError(tr("Could not open %1").arg(_fileName), tr("Please try again."));
        return;
    }
    // Set before the signal, so that callbacks arriving from now on find the job ended.
    _finished = true;
    emit finished();
}

void EditLocallyJob::showError(const QString &message, const QString &informativeText)
{
    // A raised callShowError already marked the job finished; nothing else may end it twice.
    const bool raised = sender() == this;
    if (_finished && !raised) {
        return;
    }
    _finished = true;
    // All connections are cut before anything is shown, so that a late signal of the engine,
    // folder or account cannot revive the job while the user reads the message.
    disconnectSyncSignals();
    disconnectFolderSignals();
    disconnect(_runEndConnection);
    disconnect(_folderSyncFinishedConnection);
    EditLocallyUi::closeLoadingDialog();
    showErrorNotification(message, informativeText);
    showErrorMessageBox(message, informativeText);
    emit error(message, informativeText);
}

// Reaches the activity list only when some folder syncs the root of the account. Without one, or
// when the account was never found, the message box is what the user sees.
void EditLocallyJob::showErrorNotification(const QString &message, const QString &informativeText)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan || !_accountState || !_accountState->account()) {
        return;
    }
    const auto account = _accountState->account();
    for (auto *folder : folderMan->map()) {
        // A folder that syncs the account's root shows the error in the activity list.
        if (folder->accountState() && folder->accountState()->account() == account &&
            folder->remotePathTrailingSlash() == QLatin1String("/")) {
            // Qt signals are public functions, so the engine's signal can be emitted from here,
            // and its listeners receive the error as if the engine had raised it.
            emit folder->syncEngine().addErrorToGui(
                SyncFileItem::SoftError, message, informativeText, ErrorCategory::Generic);
            return;
        }
    }
}

void EditLocallyJob::showErrorMessageBox(const QString &message, const QString &informativeText)
{
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Warning;
    request.text = message;
    request.informativeText = informativeText;
    UserPrompt::show(request);
}

} // namespace TBK
