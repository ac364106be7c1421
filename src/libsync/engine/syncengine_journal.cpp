// Journal maintenance around a run: side tables kept in step with the run's items.

#include "engine/syncengine.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "config/filesystem.h"
#include "networkjobs/deletejob.h"
#include "platform/openfileprocesses.h"
#include "propagation/propagatedownload.h"
#include "propagation/propagateuploadfileng.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sys/stat.h>

#include <utility>

namespace TBK {

// Keeps the journal's side tables in step with a run: transfer records, error blacklist entries,
// conflict and case clash records. The stale clean-ups collect the paths the run's items still
// need, let the journal drop the other rows, and for transfers also remove what those rows pointed
// to, on disk or on the server. The download rows that remain then tell
// deleteLeftoverTemporaryFiles which parts are still in use. Removals on the server are
// asynchronous, and a refused run can wait for those listed in _transferRemovals. Two further
// methods prepare discovery and rewrite items after a server restore.
Q_DECLARE_LOGGING_CATEGORY(lcEngine)

using namespace DOdadEnums;

namespace {
// Decides whose transfer record outlives the clean-up: a plain file going in the given direction
// whose content is to be transferred, now or once its blacklist time is over. An item ignored for
// another reason loses its record.
bool isTransferCandidate(const SyncFileItemPtr &item, SyncFileItem::Direction direction)
{
    if (item->_direction != direction || item->_type != ItemTypeFile)
        return false;
    // Skipped only while its last error's ignore time lasts, the transfer goes on afterwards
    // from where it was cut: dropped as stale, its part and the chunks sent would be lost.
    if (item->_instruction == DODAD_INSTRUCTION_IGNORE)
        return item->_status == SyncFileItem::BlacklistedError && item->_hasBlacklistEntry;
    return item->_instruction == DODAD_INSTRUCTION_NEW || item->_instruction == DODAD_INSTRUCTION_CONFLICT ||
        item->_instruction == DODAD_INSTRUCTION_SYNC || item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE;
}

/// Exactly the form createDownloadTmpFileName() gives: a hidden name, ".~" and a lower-case
/// hexadecimal number without leading zeros.
bool hasOwnTemporaryFileName(const QString &relativePath)
{
    if (!isDownloadTmpFileName(relativePath))
        return false;
    // The last ".~" counts, as the file's own name may contain one. ".a.txt.~1f" gives "1f" and
    // ".a.txt.~0" gives "0", both accepted; ".a.txt.~01f" is refused for its leading zero.
    const QString digits = relativePath.mid(relativePath.lastIndexOf(QLatin1String(".~")) + 2);
    return digits == QLatin1String("0") || !digits.startsWith(QLatin1Char('0'));
}
} // namespace

// Schedules the parent folder of each recorded case clash, so that discovery asks the server about
// it again. The set keeps a folder with several clashes from being scheduled more than once.
void SyncEngine::processCaseClashConflictsBeforeDiscovery()
{
    QSet<QByteArray> parents;
    const auto paths = _journal->caseClashConflictRecordPaths();
    for (const auto &path : paths) {
        const int slash = path.lastIndexOf('/');
        // "a/b/c.txt" schedules "a/b"; a clash directly in the root has no parent path to
        // schedule.
        if (slash < 0)
            continue;
        parents.insert(path.left(slash));
    }
    for (const auto &folder : qAsConst(parents))
        _journal->schedulePathForRemoteDiscovery(folder);
}

void SyncEngine::restoreOldFiles(SyncFileItemVector &syncItems)
{
    // The server was restored from a backup: nothing newer on this side may be lost.
    for (const auto &syncItem : qAsConst(syncItems)) {
        // Uploads already keep the local side, and removals through selective sync are wanted, so
        // both stay as they are.
        if (syncItem->_direction != SyncFileItem::Down || syncItem->_isSelectiveSync)
            continue;
        switch (syncItem->_instruction) {
        case DODAD_INSTRUCTION_SYNC:
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << syncItem->_file;
            // As a plain download the older server version would replace the local file; as a
            // conflict the local version is kept too.
            syncItem->_instruction = DODAD_INSTRUCTION_CONFLICT;
            break;
        case DODAD_INSTRUCTION_REMOVE:
            // A placeholder holds no content that could be uploaded, so its removal stands. Other
            // items are turned round into a new upload.
            if (syncItem->_type != ItemTypeVirtualFile && syncItem->_type != ItemTypeVirtualFileDownload) {
                qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << syncItem->_file;
                syncItem->_instruction = DODAD_INSTRUCTION_NEW;
                syncItem->_direction = SyncFileItem::Up;
            }
            break;
        default:
            break;
        }
    }
}

void SyncEngine::deleteStaleDownloadInfos(const SyncFileItemVector &syncItems)
{
    QSet<QString> downloadFilePaths;
    for (const auto &it : syncItems) {
        if (isTransferCandidate(it, SyncFileItem::Down))
            downloadFilePaths.insert(it->_file);
    }
    // The rows are gone once this returns, so the returned list is the last place that names these
    // temporary files.
    const auto deletedInfos = _journal->getAndDeleteStaleDownloadInfos(downloadFilePaths);
    for (const auto &deletedInfo : deletedInfos) {
        // Temporary file names come from the journal: only plain names below the
        // sync root are ever removed.
        const QString tmpName = deletedInfo._tmpfile;
        if (tmpName.isEmpty() || tmpName.contains(QLatin1String("..")) || tmpName.startsWith(QLatin1Char('/')))
            continue;
        // The propagator may not exist yet at this point; the engine then maps the path itself.
        const QString tmppath = _propagator ? _propagator->fullLocalPath(tmpName) : fullLocalPath(tmpName);
        qCInfo(lcEngine) << "Deleting stale temporary file: " << tmppath;
        FileSystem::remove(tmppath);
    }
}

void SyncEngine::deleteLeftoverTemporaryFiles(const QStringList &candidates)
{
    // Leaves before the journal and the list of open files are read, which a run without
    // candidates does not need.
    if (candidates.isEmpty())
        return;
    // A file a download of this run goes on with is named by its record; without the
    // records nothing can be told apart, so nothing is removed.
    QSet<QString> resumed;
    if (!_journal->downloadInfoTemporaryFiles(&resumed)) {
        qCWarning(lcEngine) << "Could not read the download records: no leftover temporary file is removed";
        return;
    }
    // Links in the root's own path are resolved here, so that it compares equal with the resolved
    // parents below. It is empty when the folder does not exist, and then every candidate is
    // skipped.
    const QString root = QFileInfo(_localPath).canonicalFilePath();
    // A process writing into one (a second client on the folder) still owns it.
    const auto heldOpen = Platform::openFileIdentities();
    for (const QString &relative : candidates) {
        if (resumed.contains(relative) || !Utility::isContainedRelativePath(relative) ||
            !hasOwnTemporaryFileName(relative))
            continue;
        const QString path = fullLocalPath(relative);
        // A regular file reached through no link: never a link's target, never anything
        // outside the folder.
        struct stat sb;
        if (root.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &sb) != 0 || !S_ISREG(sb.st_mode))
            continue;
        const QFileInfo info(path);
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        // With root "/data/sync" and "a/.b.~1f" the parent must resolve to "/data/sync/a"; if "a"
        // is a link to "/tmp" it resolves to "/tmp" and the file stays. For a name directly in the
        // root path() gives ".", so the root itself is expected.
        const QString relativeParent = QFileInfo(relative).path();
        if (parent != (relativeParent == QLatin1String(".") ? root : root + QLatin1Char('/') + relativeParent))
            continue;
        // Compared by device and inode from the lstat above, so a file opened under another path
        // is recognised as well.
        if (heldOpen.contains({quint64(sb.st_dev), quint64(sb.st_ino)})) {
            qCInfo(lcEngine) << "Keeping a temporary file that a process holds open:" << path;
            continue;
        }
        qCInfo(lcEngine) << "Removing a leftover temporary file:" << path;
        QString error;
        if (!FileSystem::remove(path, &error))
            qCWarning(lcEngine) << "Could not remove the leftover temporary file" << path << error;
    }
}

// The upload side of deleteStaleDownloadInfos. The server's answers are not awaited or looked at
// here, unlike in deleteUnfinishedTransfers; the engine is the parent of the jobs.
void SyncEngine::deleteStaleUploadInfos(const SyncFileItemVector &syncItems)
{
    QSet<QString> uploadFilePaths;
    for (const auto &it : syncItems) {
        if (isTransferCandidate(it, SyncFileItem::Up))
            uploadFilePaths.insert(it->_file);
    }
    const auto ids = _journal->deleteStaleUploadInfos(uploadFilePaths);
    // The rows are dropped for every server, but only with this kind of chunking is there a
    // transfer to delete remotely.
    if (!_account->capabilities().chunkingNg())
        return;
    for (const uint transferId : ids) {
        if (transferId == 0)
            continue;
        auto job = new DeleteJob(_account, PropagateUploadFileNG::transferUrl(_account, transferId), this);
        job->start();
    }
}

// A note stays in the journal until the server confirms the removal, so a failed or interrupted
// one can be tried again.
void SyncEngine::deleteUnfinishedTransfers(const QStringList &ids)
{
    using Note = SyncJournalDb::NoteKind;
    for (const QString &id : ids) {
        bool ok = false;
        const uint transferId = id.toUInt(&ok);
        // "4711" is requested from the server; "abc", "-5" and "0" name no usable transfer, so
        // their notes are forgotten at once.
        if (!ok || transferId == 0) {
            _journal->deleteNote(Note::UnfinishedTransfer, id);
            continue;
        }
        qCInfo(lcEngine) << "Removing the unfinished transfer" << transferId << "from the server";
        auto *job = new DeleteJob(_account, PropagateUploadFileNG::transferUrl(_account, transferId), this);
        // Listed before the start, so that the handler finds the job and a waiting run sees it as
        // pending.
        _transferRemovals.append(job);
        connect(job, &DeleteJob::finishedSignal, this, [this, job, id] {
            if (PropagateUploadFileNG::transferRemoved(job))
                _journal->deleteNote(Note::UnfinishedTransfer, id);
            else
                qCWarning(lcEngine) << "The unfinished transfer" << id
                                    << "is still on the server:" << job->errorString();
            _transferRemovals.removeAll(job);
            // Jobs destroyed without an answer leave null pointers, which would otherwise keep the
            // list from ever becoming empty.
            _transferRemovals.removeAll(nullptr);
            // The flag is only read and cleared once the list is empty, so it survives earlier
            // answers, and the last one ends the refused run exactly once.
            if (_transferRemovals.isEmpty() && std::exchange(_finishOnceTransfersRemoved, false))
                finalize(false);
        });
        job->start();
    }
}

// Keeps the entries of items that checkErrorBlacklisting flagged, expired ones included, so a
// retry that fails again still finds its earlier count.
void SyncEngine::deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems)
{
    QSet<QString> blacklistFilePaths;
    for (const auto &it : syncItems) {
        if (it->_hasBlacklistEntry)
            blacklistFilePaths.insert(it->_file);
    }
    if (!_journal->deleteStaleErrorBlacklistEntries(blacklistFilePaths))
        qCWarning(lcEngine) << "Could not delete StaleErrorBlacklistEntries from DB";
}

// Works in two passes: records whose file is gone are dropped, then conflict files seen in this
// run get a record if they have none.
void SyncEngine::conflictRecordMaintenance()
{
    const auto conflictRecordPaths = _journal->conflictRecordPaths();
    for (const auto &path : conflictRecordPaths) {
        const auto fsPath = fullLocalPath(QString::fromUtf8(path));
        if (!QFileInfo::exists(fsPath))
            _journal->deleteConflictRecord(path);
    }
    for (const auto &path : qAsConst(_seenConflictFiles)) {
        if (!Utility::isConflictFile(path)) {
            qCCritical(
                lcEngine, "ASSERT: \"%s\" in file %s, line %d", "Utility::isConflictFile(path)", __FILE__, __LINE__);
            continue;
        }
        const auto bapath = path.toUtf8();
        // The list was read before the first pass, so a record just dropped for a missing file is
        // not created again here.
        if (conflictRecordPaths.contains(bapath))
            continue;
        ConflictRecord record;
        record.path = bapath;
        record.basePath = Utility::conflictFileBaseNameFromPattern(bapath);
        SyncJournalFileRecord baseRecord;
        // The file id is filled in only if the base file is in the journal; the record is stored
        // either way.
        if (_journal->getFileRecord(record.basePath, &baseRecord) && baseRecord.isValid())
            record.baseFileId = baseRecord._fileId;
        _journal->setConflictRecord(record);
    }
}

// Only removes records whose file no longer exists; unlike conflictRecordMaintenance it adds none.
void SyncEngine::caseClashConflictRecordMaintenance()
{
    const auto conflictRecordPaths = _journal->caseClashConflictRecordPaths();
    for (const auto &path : conflictRecordPaths) {
        const auto fsPath = fullLocalPath(QString::fromUtf8(path));
        if (!QFileInfo::exists(fsPath))
            _journal->deleteCaseClashConflictByPathRecord(QString::fromUtf8(path));
    }
}

} // namespace TBK
