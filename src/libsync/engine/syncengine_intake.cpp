// Discovered item intake: which items are settled at once and which join the run.

#include "engine/syncengine.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "config/filesystem.h"
#include "discovery/discoveryphase.h"
#include "engine/syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDateTime>
#include <QLoggingCategory>

namespace TBK {

// Sorts what discovery reports into items settled on the spot and items queued for propagation.
// slotItemDiscovered is the way in: unchanged items end there, file metadata updates are settled
// at once through the journal and the attributes of the local file, and the rest pass
// checkErrorBlacklisting and are appended to _syncItems. On the way the flags _hasNoneFiles,
// _hasRemoveFile, _needsUpdate and _syncItemsSorted are gathered as shared state of the run.
Q_DECLARE_LOGGING_CATEGORY(lcEngine)

using namespace DOdadEnums;

// Returns true when the item was turned into an ignored one. An entry holds an item back only
// while its ignore time lasts and the item is still what failed: uploads are compared by mtime and
// rename target, downloads by etag. With neither direction set, time alone decides.
bool SyncEngine::checkErrorBlacklisting(SyncFileItem &item)
{
    if (!_journal) {
        qCCritical(lcEngine) << "Journal is undefined!";
        return false;
    }

    const auto entry = _journal->errorBlacklistEntry(item._file);
    // Set for a valid entry even when it has expired or no longer matches, because
    // deleteStaleErrorBlacklistEntries collects its paths by this flag.
    item._hasBlacklistEntry = false;
    if (!entry.isValid())
        return false;
    item._hasBlacklistEntry = true;

    const qint64 now = Utility::qDateTimeToTime_t(QDateTime::currentDateTimeUtc());
    // With a last try at 1000 and an ignore duration of 60, the item is held back at 1059 with 1
    // second left, and tried again from 1060 on.
    if (now >= entry._lastTryTime + entry._ignoreDuration) {
        qCInfo(lcEngine) << "blacklist entry for " << item._file << " has expired!";
        return false;
    }

    if (item._direction == SyncFileItem::Up) {
        // Without an mtime on both sides nothing shows that this is the version that failed, so
        // the item is tried again.
        if (item._modtime == 0 || entry._lastTryModtime == 0)
            return false;
        if (item._modtime != entry._lastTryModtime) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed mtime!";
            return false;
        }
        if (item._renameTarget != entry._renameTarget) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but rename target changed from" << entry._renameTarget;
            return false;
        }
    } else if (item._direction == SyncFileItem::Down) {
        if (item._etag.isEmpty() || entry._lastTryEtag.isEmpty()) {
            qCInfo(lcEngine) << item._file << "one ETag is empty, no blacklisting";
            return false;
        }
        if (item._etag != entry._lastTryEtag) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed etag!";
            return false;
        }
    }

    const qint64 waitSeconds = entry._lastTryTime + entry._ignoreDuration - now;
    qCInfo(lcEngine) << "Item is on blacklist: " << entry._file << "retries:" << entry._retryCount << "for another"
                     << waitSeconds << "s";

    // IGNORE together with BlacklistedError and the flag above is what isTransferCandidate looks
    // for to keep a partly done transfer. Changing one of them here would drop its record as
    // stale.
    item._instruction = DODAD_INSTRUCTION_IGNORE;
    item._status = SyncFileItem::BlacklistedError;
    item._errorString = tr("%1 (skipped due to earlier error, trying again in %2)")
                            .arg(entry._errorString, Utility::durationToDescriptiveString1(waitSeconds * 1000));
    if (entry._errorCategory == SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage)
        slotInsufficientRemoteStorage();
    return true;
}

// In the switch, a return leaves the item out of _syncItems, while a break sends it on to the
// blacklist check and into the run.
void SyncEngine::slotItemDiscovered(const SyncFileItemPtr &item)
{
    // Emitted first, so directly connected receivers get the item before the steps below can
    // rewrite its instruction and status.
    emit itemDiscovered(item);

    // Collected before the switch, as unchanged conflict files return early and
    // conflictRecordMaintenance still needs their paths.
    if (Utility::isConflictFile(item->_file))
        _seenConflictFiles.insert(item->_file);

    switch (item->_instruction) {
    case DODAD_INSTRUCTION_NONE:
        _hasNoneFiles = true;
        _syncFileStatusTracker->slotCheckAndRemoveSilentlyExcluded(item->_file);
        if (_account->capabilities().uploadConflictFiles() && Utility::isConflictFile(item->_file)) {
            item->_errorString = tr("Unresolved conflict.");
            item->_instruction = DODAD_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::Conflict;
        }
        return;
    case DODAD_INSTRUCTION_UPDATE_METADATA:
        // Only files are settled here; a directory joins the run like other changes.
        if (!item->isDirectory()) {
            if (item->_direction == SyncFileItem::Down)
                settleMetadataFromServer(item);
            else
                updateLocalMetadataOfItem(item);
            return;
        }
        break;
    case DODAD_INSTRUCTION_REMOVE:
        if (!item->_isSelectiveSync)
            _hasRemoveFile = true;
        break;
    case DODAD_INSTRUCTION_RENAME:
        _hasNoneFiles = true;
        break;
    case DODAD_INSTRUCTION_SYNC:
    case DODAD_INSTRUCTION_TYPE_CHANGE:
        if (item->_direction == SyncFileItem::Up)
            _hasNoneFiles = true;
        break;
    default:
        break;
    }

    // The result is not needed: a blacklisted item is queued too, as IGNORE, so the later
    // clean-ups that walk the items still find its path.
    checkErrorBlacklisting(*item);
    _needsUpdate = true;

    // Items arrive nearly in order; appending and sorting once after discovery keeps
    // intake linear for large trees.
    if (!_syncItems.isEmpty() && _syncItemsSorted && !(*_syncItems.constLast() < *item))
        _syncItemsSorted = false;
    _syncItems.append(item);

    // Comes after the blacklist check, so the totals are taken from the instruction the item
    // finally has.
    _progressInfo->adjustTotalsForFile(*item);
    // A folder without an etag is reported as found locally, one with an etag as found on the
    // server.
    if (item->isDirectory())
        slotFolderDiscovered(item->_etag.isEmpty(), item->_file);
}

// Changes the journal only. A failed update is logged and does not stop the run.
void SyncEngine::updateLocalMetadataOfItem(const SyncFileItemPtr &item)
{
    if (!_journal->updateLocalMetadata(item->_file, item->_modtime, item->_size, item->_inode, item->lockInfo()))
        qCWarning(lcEngine) << "Could not update local metadata for file" << item->_file;
    _hasNoneFiles = true;
}

// Brings the local file, then the journal, in line with the server's metadata without a transfer.
// Each way out emits itemCompleted once, and the item never reaches _syncItems.
void SyncEngine::settleMetadataFromServer(const SyncFileItemPtr &item)
{
    const QString filePath = _localPath + item->_file;
    bool modified = false;

    auto fail = [this, &item](const QString &message) {
        item->_status = SyncFileItem::NormalError;
        item->_instruction = DODAD_INSTRUCTION_ERROR;
        item->_errorString = message;
        emit itemCompleted(item, ErrorCategory::Generic);
    };

    SyncJournalFileRecord prev;
    // False for an unknown path and for a journal error alike; both are then handled as a first
    // record.
    const bool havePrev = _journal->getFileRecord(item->_file, &prev) && prev.isValid();
    if (havePrev &&
        prev._remotePerm.hasPermission(RemotePermissions::PermWrite) !=
            item->_remotePerm.hasPermission(RemotePermissions::PermWrite)) {
        // Missing permissions count as writable: only a known set without the write permission
        // makes the file read-only.
        const bool isReadOnly =
            !item->_remotePerm.isNull() && !item->_remotePerm.hasPermission(RemotePermissions::PermWrite);
        modified = FileSystem::setFileReadOnlyWeak(filePath, isReadOnly);
    }
    // Without an earlier record the size is compared with 0, so a first record of 10 bytes counts
    // as modified and one of 0 bytes does not.
    if (item->_size != (havePrev ? prev._fileSize : 0))
        modified = true;

    auto rec = item->toSyncJournalFileRecordWithInode(filePath);
    // A placeholder takes the server's new content as a metadata update: the recorded
    // checksum then is that of bytes the server no longer has, and once hydrated the file
    // would count as changed here. It stays only while the version is the same.
    const bool sameContent = item->_type != ItemTypeVirtualFile || (havePrev && prev._etag == item->_etag);
    // Only fills a gap; a checksum the item brought stays. For a placeholder whose etag went from
    // "a" to "b" the header remains empty.
    if (rec._checksumHeader.isEmpty() && sameContent)
        rec._checksumHeader = prev._checksumHeader;
    rec._ignoredChildrenRemote |= prev._ignoredChildrenRemote;

    const auto &vfs = _syncOptions._vfs;
    if (item->_type == ItemTypeFile && vfs->mode() != Vfs::Off) {
        const auto result = vfs->convertToPlaceholder(filePath, *item, QString(), Vfs::DatabaseMetadata);
        if (!result) {
            fail(tr("Could not update file: %1").arg(result.error()));
            return;
        }
        modified = true;
    }

    if (item->_type == ItemTypeVirtualFile) {
        // The account's own user lock is the one lock that does not count: a lock of another type
        // makes the placeholder read-only even with the same owner id.
        const bool lockedByOther = item->_locked == SyncFileItem::LockedItem &&
            (item->_lockOwnerType != SyncFileItem::UserLock || item->_lockOwnerId != _account->davUser());
        if (lockedByOther) {
            qCDebug(lcEngine) << filePath << "file is locked: making it read only";
            FileSystem::setFileReadOnly(filePath, true);
        } else {
            // Worked out on each unlocked update, not just when the permission changed, since an
            // earlier lock may have made the file read-only while the permission stayed the same.
            const bool readOnly =
                !item->_remotePerm.isNull() && !item->_remotePerm.hasPermission(RemotePermissions::PermWrite);
            qCDebug(lcEngine) << filePath << "file is not locked: making it" << (readOnly ? "read only" : "read write");
            FileSystem::setFileReadOnlyWeak(filePath, readOnly);
        }
    }

    // Real files and unmodified placeholders go to the second branch, which writes the mtime only
    // if it differs from the recorded one.
    if (modified && item->_type == ItemTypeVirtualFile) {
        const auto result = vfs->updateMetadata(filePath, item->_modtime, item->_size, item->_fileId);
        if (!result) {
            fail(tr("Could not update virtual file metadata: %1").arg(result.error()));
            return;
        }
    } else if (item->_modtime != prev._modtime) {
        if (!FileSystem::setModTime(filePath, item->_modtime)) {
            item->_instruction = DODAD_INSTRUCTION_ERROR;
            item->_errorString = tr("Could not update file metadata: %1").arg(filePath);
            emit itemCompleted(item, ErrorCategory::Generic);
            return;
        }
    }

    // Written last: had an earlier step failed, the old record would still stand and the
    // difference could be found again.
    const auto result = _journal->setFileRecord(rec);
    if (!result) {
        item->_status = SyncFileItem::NormalError;
        item->_instruction = DODAD_INSTRUCTION_ERROR;
        item->_errorString = tr("Could not set file record to local DB: %1").arg(rec.path());
        qCWarning(lcEngine) << "Could not set file record to local DB" << rec.path();
    }
    emit itemCompleted(item, ErrorCategory::None);
    _hasNoneFiles = true;
}

} // namespace TBK
