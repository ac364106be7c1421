/*
 * Runs the root jobs of a discovery one at a time and keeps the lists of removals, renames and
 * selective-sync choices that they consult. While the main tree is walked, removed folders queue
 * up and a move found later can still take them back. As each root job ends, the next queued one
 * starts; once the queue is empty, stale journal records are dropped and finished() goes out. The
 * journal and the vfs of the options are used without a null check, so they must be set before the
 * first job. Folder size questions may be answered later, from a network reply.
 */
#include "discovery/discoveryphase.h"

#include "account/account.h"
#include "config/configfile.h"
#include "davnamespaces.h"
#include "discovery/processdirectoryjob.h"
#include "networkjobs/propfindjob.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcDiscovery, "pellaris.sync.discovery", QtInfoMsg)

DiscoveryPhase::DiscoveryPhase(QObject *parent)
    : QObject(parent)
{ }

DiscoveryPhase::~DiscoveryPhase()
{
    // Jobs leave this map before they are started or cancelled, so those still in it never ran and
    // are deleted here.
    qDeleteAll(_queuedDeletedDirectories);
}

void DiscoveryPhase::setSelectiveSyncBlockList(const QStringList &list)
{
    _selectiveSyncBlockList = list;
    std::sort(_selectiveSyncBlockList.begin(), _selectiveSyncBlockList.end());
}

void DiscoveryPhase::setSelectiveSyncAllowList(const QStringList &list)
{
    _selectiveSyncAllowList = list;
    // checkNewRemoteFolder inserts into this list by binary search, which needs it sorted.
    std::sort(_selectiveSyncAllowList.begin(), _selectiveSyncAllowList.end());
}

bool DiscoveryPhase::isBlockedBySelectiveSync(const QString &path) const
{
    return !_selectiveSyncBlockList.isEmpty() &&
        SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncBlockList, path);
}

void DiscoveryPhase::startJob(ProcessDirectoryJob *job)
{
    if (_currentRootJob) {
        qFatal("ENFORCE: \"%s\" in file %s, line %d", "!_currentRootJob", __FILE__, __LINE__);
    }
    // This runs again for each queued job; without the unique connection slotItemDiscovered would
    // be called once more per item with every job started.
    connect(this, &DiscoveryPhase::itemDiscovered, this, &DiscoveryPhase::slotItemDiscovered, Qt::UniqueConnection);
    connect(job, &ProcessDirectoryJob::finished, this, &DiscoveryPhase::rootJobFinished);
    // Set before start(), so that scheduleMoreJobs already finds the job if it is called while the
    // job starts.
    _currentRootJob = job;
    job->start();
}

void DiscoveryPhase::rootJobFinished()
{
    // sender() is only set when this runs from the job's finished signal, so it must not be called
    // directly.
    auto job = qobject_cast<ProcessDirectoryJob *>(sender());
    if (job != _currentRootJob.data()) {
        qFatal("ENFORCE: \"%s\" in file %s, line %d", "_currentRootJob == sender()", __FILE__, __LINE__);
    }
    // Cleared before startJob below, which aborts the program while a root job is still set.
    _currentRootJob = nullptr;
    if (job->_walksRemovedFolder)
        _walkedRemovedFolders.insert(job->_currentFolder._journalPath);
    // The folder's own item goes out only now, after the walk of its contents has ended.
    if (job->_dirItem)
        emit itemDiscovered(job->_dirItem);
    job->deleteLater();

    if (_queuedDeletedDirectories.isEmpty()) {
        dropStaleRecords();
        emit finished();
    } else {
        // The map is ordered by path, so "a" runs before "a/b". The job is taken out before it
        // starts; otherwise findAndCancelDeletedJob could delete it while it runs.
        auto next = _queuedDeletedDirectories.first();
        _queuedDeletedDirectories.erase(_queuedDeletedDirectories.begin());
        startJob(next);
    }
}

void DiscoveryPhase::dropStaleRecords()
{
    // The list is emptied before the loop. The first failure ends the loop, and the paths after it
    // keep their records.
    for (const QString &path : std::exchange(_staleRecords, {})) {
        if (!_journal->deleteFileRecord(path, true)) {
            qCWarning(lcDiscovery) << "Failed to delete a file record from the local DB" << path;
            emit fatalError(QCoreApplication::translate(
                                "TBK::ProcessDirectoryJob", "Error while deleting file record %1 from the database")
                                .arg(path),
                ErrorCategory::Generic);
            return;
        }
    }
}

void DiscoveryPhase::scheduleMoreJobs()
{
    // At least one job is allowed, or an option of 0 would stall the walk. With a limit of 6 and 4
    // active listings, the root job may start 2 more.
    const int limit = std::max(1, _options._parallelNetworkJobs);
    if (_currentRootJob && _activeListingJobs < limit)
        _currentRootJob->processSubJobs(limit - _activeListingJobs);
}

void DiscoveryPhase::enqueueDeletedDirectoryJob(const QString &path, ProcessDirectoryJob *job)
{
    // A second job for the same path replaces the first; queueing the same job twice must not
    // delete it.
    if (auto old = _queuedDeletedDirectories.value(path); old && old != job)
        old->deleteLater();
    _queuedDeletedDirectories[path] = job;
    job->_walksRemovedFolder = true;
    noteDirectoryBeingRestored(path, job->_dirItem);
}

void DiscoveryPhase::noteDirectoryBeingRestored(const QString &path, const SyncFileItemPtr &item)
{
    if (item && item->_isRestoration && item->_direction == SyncFileItem::Down &&
        item->_instruction == DOdadEnums::DODAD_INSTRUCTION_NEW) {
        _directoriesBeingRestored.push_back(path);
    }
}

// Looks in both the removal items and the queued jobs, since a path may be in either. If it is in
// both, the queued job's ETag wins, even when empty, so the result can be true with an empty ETag.
QPair<bool, QByteArray> DiscoveryPhase::findAndCancelDeletedJob(const QString &journalPath)
{
    using namespace DOdadEnums;
    bool result = false;
    QByteArray oldEtag;
    auto it = _deletedItems.find(journalPath);
    if (it != _deletedItems.end()) {
        const auto &item = *it;
        const auto instruction = item->_instruction;
        // An ignored placeholder keeps its instruction; only its ETag is handed back.
        if (instruction == DODAD_INSTRUCTION_IGNORE && item->_type == ItemTypeVirtualFile) {
            oldEtag = item->_etag;
        } else {
            // Besides a removal, a virtual file or a restoration marked as new may be taken back.
            // Another instruction is reported as a fatal error, but the item is still neutralised
            // below.
            const bool consistent = instruction == DODAD_INSTRUCTION_REMOVE ||
                (item->_type == ItemTypeVirtualFile && instruction == DODAD_INSTRUCTION_NEW) ||
                (item->_isRestoration && instruction == DODAD_INSTRUCTION_NEW);
            if (!consistent) {
                qCWarning(lcDiscovery) << "ENFORCE(FAILING)" << journalPath;
                qCWarning(lcDiscovery) << "instruction == DODAD_INSTRUCTION_REMOVE"
                                       << (instruction == DODAD_INSTRUCTION_REMOVE);
                qCWarning(lcDiscovery) << "instruction" << instruction << "(*it)->_type" << item->_type
                                       << "(*it)->_isRestoration " << item->_isRestoration;
                emit addErrorToGui(SyncFileItem::FatalError,
                    QCoreApplication::translate("TBK::DiscoveryPhase", "Error while canceling deletion of a file"),
                    journalPath, ErrorCategory::Generic);
                emit fatalError(
                    QCoreApplication::translate("TBK::DiscoveryPhase", "Error while canceling deletion of %1")
                        .arg(journalPath),
                    ErrorCategory::Generic);
            }
            // Changed in the item itself, so that whoever else holds the pointer sees that nothing
            // is to be done.
            item->_instruction = DODAD_INSTRUCTION_NONE;
            oldEtag = item->_etag;
        }
        _deletedItems.erase(it);
        result = true;
    }
    if (auto job = _queuedDeletedDirectories.take(journalPath)) {
        oldEtag = job->_dirItem ? job->_dirItem->_etag : QByteArray();
        if (job->_dirItem && job->_dirItem->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE) {
            // The folder moved away and a file took its name: the file is new once the
            // move is done, in the next run.
            qCInfo(lcDiscovery) << "The folder" << journalPath << "was moved; the file of its name goes next run";
            _anotherSyncNeeded = true;
        }
        delete job;
        result = true;
    }
    return {result, oldEtag};
}

bool DiscoveryPhase::isInWalkedRemovedFolder(const QString &journalPath) const
{
    if (_walkedRemovedFolders.isEmpty())
        return false;
    // Goes up by whole segments: "a/b/c", "a/b", "a", then empty, which ends the loop. "a/bc" is
    // thus not taken for something below "a/b".
    for (QString path = journalPath; !path.isEmpty(); path = path.section(QLatin1Char('/'), 0, -2)) {
        if (_walkedRemovedFolders.contains(path))
            return true;
    }
    return false;
}

QByteArray DiscoveryPhase::deletedItemFileId(const QString &journalPath) const
{
    if (const auto item = _deletedItems.value(journalPath))
        return item->_fileId;
    if (const auto job = _queuedDeletedDirectories.value(journalPath); job && job->_dirItem)
        return job->_dirItem->_fileId;
    return {};
}

QString adjustRenamedPath(const QMap<QString, QString> &renamedFolders, const QString &path)
{
    int slashPos = path.size();
    // Tries the deepest ancestor first and never the path itself: with "A/x" renamed to "B/y",
    // "A/x/f" becomes "B/y/f". One replacement is made, so the map's values must be complete new
    // paths. A slash at 0 has to end the loop, as searching from -1 would start again at the end.
    while ((slashPos = path.lastIndexOf(QLatin1Char('/'), slashPos - 1)) > 0) {
        const auto it = renamedFolders.constFind(path.left(slashPos));
        if (it != renamedFolders.constEnd())
            return *it + path.mid(slashPos);
    }
    return path;
}

QString DiscoveryPhase::adjustRenamedPath(const QString &path, SyncFileItem::Direction direction) const
{
    return TBK::adjustRenamedPath(direction == SyncFileItem::Down ? _remoteRenames : _localRenames, path);
}

// The callback may run before this returns or only after a network reply, so callers must cope
// with both.
void DiscoveryPhase::checkNewRemoteFolder(
    const QString &path, RemotePermissions remotePerm, std::function<void(bool)> callback)
{
    if (_options._confirmExternalStorage && _options._vfs->mode() == Vfs::Off &&
        remotePerm.hasPermission(RemotePermissions::PermMounted)) {
        // Exact match only: a mount below an allowed folder still needs its own answer.
        if (_selectiveSyncAllowList.contains(path + QLatin1Char('/'))) {
            callback(false);
            return;
        }
        emit newBigFolder(path, true);
        callback(true);
        return;
    }
    if (SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncAllowList, path)) {
        callback(false);
        return;
    }
    checkFolderSizeLimit(path, [this, path, callback](bool bigFolder) {
        if (bigFolder) {
            emit newBigFolder(path, false);
            callback(true);
            return;
        }
        const QString withSlash = path + QLatin1Char('/');
        // Inserted in sorted place: "B/" goes between "A/" and "C/". This is also reached at once
        // when no size limit applies.
        const auto pos = std::lower_bound(_selectiveSyncAllowList.begin(), _selectiveSyncAllowList.end(), withSlash);
        _selectiveSyncAllowList.insert(pos, withSlash);
        callback(false);
    });
}

void DiscoveryPhase::checkExistingFolderSize(const QString &path)
{
    // A limit below 1 turns the check off.
    if (_options._newBigFolderSizeLimit < 1 || _options._vfs->mode() != Vfs::Off)
        return;
    if (!ConfigFile().notifyExistingFoldersOverLimit())
        return;
    // A folder that either list already covers has had its answer.
    if (SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncAllowList, path) ||
        SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncBlockList, path))
        return;
    checkFolderSizeLimit(path, [this, path](bool bigFolder) {
        if (bigFolder)
            emit existingFolderNowBig(path);
    });
}

void DiscoveryPhase::checkFolderSizeLimit(const QString &path, std::function<void(bool)> callback)
{
    const qint64 limit = _options._newBigFolderSizeLimit;
    if (limit <= 0 || _options._vfs->mode() != Vfs::Off) {
        callback(false);
        return;
    }
    auto propfindJob = new PropfindJob(_account, _remoteRoot + path, this);
    propfindJob->setProperties({QByteArrayLiteral("resourcetype"), QByteArray(DavNamespaces::server) + ":size"});
    // A failed query counts as not big, so a new folder is then synced rather than held back.
    connect(propfindJob, &PropfindJob::finishedWithError, this, [callback] { callback(false); });
    connect(propfindJob, &PropfindJob::result, this, [path, limit, callback](const QVariantMap &values) {
        bool ok = false;
        // The property is requested with its namespace but looked up by its bare name. A missing
        // or unreadable size becomes 0, which is below the limit, as that is positive here.
        qint64 size = values.value(QStringLiteral("size")).toLongLong(&ok);
        if (!ok)
            size = 0;
        qCDebug(lcDiscovery) << "Folder size check complete for" << path << "result:" << size << "limit:" << limit;
        // A folder exactly at the limit already counts as big.
        callback(size >= limit);
    });
    propfindJob->start();
}

void DiscoveryPhase::slotItemDiscovered(const SyncFileItemPtr &item)
{
    // Both flags are only ever raised here, so one matching item marks the whole run.
    if (item->_instruction == DOdadEnums::DODAD_INSTRUCTION_ERROR && item->_direction == SyncFileItem::Up)
        _hasUploadErrorItems = true;
    if (item->_instruction == DOdadEnums::DODAD_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Down)
        _hasDownloadRemovedItems = true;
}

} // namespace TBK
