// Local-side analysis of one name: local creation, change, removal, type change,
// metadata updates, virtual-file requests, and local moves found through the inode.

#include "discovery/discoveryphase.h"
#include "discovery/processdirectoryjob.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "checksums.h"
#include "computechecksum.h"
#include "config/filesystem.h"
#include "davnamespaces.h"
#include "networkjobs/lscoljob.h"
#include "networkjobs/requestetagjob.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <memory>
#include <optional>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcDisco)

using namespace DOdadEnums;

namespace {
bool isUsableLocalTime(qint64 t)
{
    return t >= 1 && t <= 4294967294LL;
}
} // namespace

bool ProcessDirectoryJob::localContentIsSynced(const SyncFileItemPtr &item, const SyncJournalFileRecord &dbEntry,
    const RemoteInfo &serverEntry, const QString &fullPath)
{
    const auto type = parseChecksumHeaderType(dbEntry._checksumHeader);
    if (!type.isEmpty()) {
        const auto checksum = ComputeChecksum::computeNowOnFile(fullPath, type);
        if (!checksum.isEmpty())
            return makeChecksumHeader(type, checksum) == dbEntry._checksumHeader;
    }
    // A record without a checksum (an older journal's): the server's tells. Size, time and
    // inode do not, since an edit in place keeps all three.
    const auto serverType = serverEntry.isValid() ? parseChecksumHeaderType(serverEntry.checksumHeader) : QByteArray();
    if (!serverType.isEmpty()) {
        const auto checksum = ComputeChecksum::computeNowOnFile(fullPath, serverType);
        if (!checksum.isEmpty() && makeChecksumHeader(serverType, checksum) == serverEntry.checksumHeader) {
            // Checked once more just before the content is dropped.
            item->_checksumHeader = serverEntry.checksumHeader;
            return true;
        }
    }
    return false;
}

namespace {
// Whether the file's time is not older than the moment its record was written: an edit in
// that second keeps size and time, so only the content tells. A file whose time lies ahead
// (set so by a program, or by a clock that was ahead) would stay so until its time passes;
// for it the change time tells instead: one that has not moved since a second before the
// record was written shows that nothing wrote the file since then.
bool isRacilyClean(const SyncJournalFileRecord &dbEntry, qint64 changeTime)
{
    // A record of an older journal has no time: nothing tells, and it is not read.
    if (dbEntry._writtenAt <= 0 || dbEntry._modtime < dbEntry._writtenAt)
        return false;
    constexpr qint64 nanoseconds = 1000000000LL;
    const bool quietSinceBeforeRecord = dbEntry._changeTime > 0 && changeTime == dbEntry._changeTime &&
        dbEntry._changeTime / nanoseconds + 1 < dbEntry._writtenAt;
    return !quietSinceBeforeRecord;
}

// Whether the file was written, renamed or had its times or mode changed since its record
// was made: a program can set size and time back, never the change time.
bool changeTimeMoved(const SyncJournalFileRecord &dbEntry, qint64 changeTime)
{
    // A record without a change time (an older journal's, a folder's) tells nothing.
    return dbEntry._changeTime != 0 && changeTime != dbEntry._changeTime;
}
} // namespace

ProcessDirectoryJob::RecordMatch ProcessDirectoryJob::compareWithRecord(const SyncFileItemPtr &item,
    const SyncJournalFileRecord &dbEntry, const LocalInfo &local, const RemoteInfo &serverEntry,
    const QString &fullPath, bool changeTimeAloneCounts)
{
    if (dbEntry._modtime != local.modtime || dbEntry._fileSize != local.size)
        return RecordMatch::Changed;
    if (dbEntry.isVirtualFile())
        return RecordMatch::Unchanged; // a placeholder has no content of its own to compare
    // Size and whole-second time cannot tell two files apart: another inode at this name
    // (files swapped or chained by renames, a save through a new file) may hold other bytes
    // of the same size and second, and so may a file written in the second its record was
    // made ("racily clean") or one written in place by a program that set the old time back
    // (its change time moved). Their content is compared with the record's before they count
    // as unchanged; no other file is read.
    // The engine's own work on a file (a time set, a rename, a hydration) moves the change
    // time too: where the record has no checksum to compare with, that alone does not count,
    // unless the file is about to be replaced or removed.
    const bool changedSinceRecord =
        changeTimeMoved(dbEntry, local.changeTime) && (!dbEntry._checksumHeader.isEmpty() || changeTimeAloneCounts);
    if (dbEntry._inode == local.inode && !isRacilyClean(dbEntry, local.changeTime) && !changedSinceRecord)
        return RecordMatch::Unchanged;
    if (!localContentIsSynced(item, dbEntry, serverEntry, fullPath)) {
        qCInfo(lcDisco) << "Same size and time as recorded, but other content:" << fullPath;
        return RecordMatch::Changed;
    }
    // Read once: written anew (with the time of this run and the change time the file has
    // now), the record settles what made the file doubtful, unless it would be just as
    // doubtful again (a file written in this very second).
    SyncJournalFileRecord anew = dbEntry;
    anew._writtenAt = _discovery->_journal->runStartTime();
    anew._changeTime = local.changeTime;
    const bool settles = changedSinceRecord || dbEntry._inode != local.inode || !isRacilyClean(anew, local.changeTime);
    return settles ? RecordMatch::UnchangedRecordAnew : RecordMatch::Unchanged;
}

bool ProcessDirectoryJob::computeLocalChecksum(
    const QByteArray &header, const QString &path, const SyncFileItemPtr &item)
{
    const auto type = parseChecksumHeaderType(header);
    if (!type.isEmpty()) {
        // Computed synchronously: only for rename candidates and mail files of equal size.
        const auto checksum = ComputeChecksum::computeNowOnFile(path, type);
        if (!checksum.isEmpty()) {
            item->_checksumHeader = makeChecksumHeader(type, checksum);
            return true;
        }
    }
    return false;
}

void ProcessDirectoryJob::processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry,
    QueryMode recurseQueryServer)
{
    const bool noServerEntry = (_serverQueryMode != ParentNotChanged && !serverEntry.isValid()) ||
        (_serverQueryMode == ParentNotChanged && !dbEntry.isValid());
    if (noServerEntry)
        recurseQueryServer = ParentDontExist;

    bool serverModified = item->_instruction == DODAD_INSTRUCTION_NEW || item->_instruction == DODAD_INSTRUCTION_SYNC ||
        item->_instruction == DODAD_INSTRUCTION_RENAME || item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE;

    qCDebug(lcDisco) << "File" << item->_file << "- servermodified:" << serverModified
                     << "noServerEntry:" << noServerEntry;

    // A local placeholder takes server changes as a metadata update.
    if (serverModified && item->_instruction != DODAD_INSTRUCTION_TYPE_CHANGE &&
        item->_type != ItemTypeVirtualFileDownload &&
        (localEntry.isVirtualFile || (_localQueryMode == ParentNotChanged && dbEntry.isVirtualFile()))) {
        item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
        serverModified = false;
        item->_type = ItemTypeVirtualFile;
    }
    if (dbEntry.isVirtualFile() && (!localEntry.isValid() || localEntry.isVirtualFile) &&
        item->_type != ItemTypeVirtualFileDownload && item->_instruction != DODAD_INSTRUCTION_TYPE_CHANGE) {
        item->_type = ItemTypeVirtualFile;
    }
    _childChanged |= serverModified;

    auto finalize = [&] { processFileFinalizeStep(item, localEntry, serverEntry, path, dbEntry, recurseQueryServer); };

    if (!localEntry.isValid()) {
        if (_localQueryMode == ParentNotChanged && dbEntry.isValid()) {
            if (noServerEntry) {
                qCInfo(lcDisco) << "File" << item->_file << "is not anymore on server. Going to delete it locally.";
                item->_instruction = DODAD_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration) {
                item->_instruction = DODAD_INSTRUCTION_SYNC;
                item->_direction = SyncFileItem::Down;
                item->_type = ItemTypeVirtualFileDehydration;
            }
        } else if (noServerEntry) {
            // Only the journal knows the name: the stale record goes once the walk is done,
            // nothing to sync.
            qCInfo(lcDisco) << "Stale DB entry";
            _discovery->_staleRecords.append(path._journalPath);
            return;
        } else if (dbEntry._type == ItemTypeVirtualFile && isVfsWithSuffix()) {
            // The placeholder was removed locally: it is made again.
            item->_direction = SyncFileItem::Down;
            item->_instruction = DODAD_INSTRUCTION_NEW;
            item->_type = ItemTypeVirtualFile;
        } else if (!serverModified && !dbEntry._ignoredChildrenRemote) {
            // Removed locally, unchanged on the server: removed on the server too.
            item->_instruction = DODAD_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Up;
        }
        finalize();
        return;
    }

    item->_inode = localEntry.inode;
    item->_changeTime = localEntry.changeTime;

    if (refuseEncryptedFolderAtTakenName(item, path, localEntry, serverEntry, dbEntry, serverModified))
        return;

    // A placeholder is exactly the one space the client writes. Anything else in a file of
    // that name is the user's: it is kept under a plain name and uploaded, never deleted,
    // hydrated over or taken for a placeholder.
    if (isVfsWithSuffix() && localEntry.isVirtualFile && !localEntry.isDirectory &&
        !_discovery->_options._vfs->isDehydratedPlaceholder(_discovery->_localRoot + path._localPath)) {
        qCWarning(lcDisco) << "Placeholder with content of its own, keeping it:" << path._localPath;
        item->_instruction = DODAD_INSTRUCTION_CONFLICT;
        item->_direction = SyncFileItem::Up;
        item->_type = ItemTypeVirtualFile;
        item->_size = localEntry.size;
        item->_modtime = localEntry.modtime;
        item->_previousSize = localEntry.size;
        item->_previousModtime = localEntry.modtime;
        item->_checksumHeader.clear();
        _childChanged = true;
        finalize();
        return;
    }

    if (dbEntry.isValid()) {
        const bool typeChange = localEntry.isDirectory != dbEntry.isDirectory();
        bool unchangedLocally =
            (dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size) || localEntry.isDirectory;
        const bool dehydrationAsked =
            dbEntry._type == ItemTypeVirtualFileDehydration || localEntry.type == ItemTypeVirtualFileDehydration;
        const bool cfApi = _discovery->_options._vfs->mode() == Vfs::WindowsCfApi;
        // Suffix mode: the user gave a placeholder its plain name back, asking for the content.
        const bool placeholderGivenBack = isVfsWithSuffix() && dbEntry.isVirtualFile() &&
            dbEntry._inode == localEntry.inode && dbEntry._modtime == localEntry.modtime && localEntry.size == 1;
        if (unchangedLocally && !typeChange && !localEntry.isDirectory && dehydrationAsked && !noServerEntry &&
            !localContentIsSynced(item, dbEntry, serverEntry, _discovery->_localRoot + path._localPath)) {
            // Size and time survived an edit, or nothing tells that the content is the synced
            // one: it is uploaded (which records its checksum) before it may be dropped.
            qCInfo(lcDisco) << "File to dehydrate may have been edited in place, uploading it first:" << item->_file;
            unchangedLocally = false;
            item->_type = ItemTypeFile;
        }
        // Unchanged in size and time, the file is still the one its record knows only where
        // nothing else tells otherwise; a file read to tell is recorded anew where that spares
        // reading it again.
        bool recordAnew = false;
        if (unchangedLocally && !typeChange && !localEntry.isDirectory && !localEntry.isVirtualFile &&
            !dbEntry.isVirtualFile() && !dehydrationAsked) {
            const auto match = compareWithRecord(item, dbEntry, localEntry, serverEntry,
                _discovery->_localRoot + path._localPath, serverModified || noServerEntry);
            unchangedLocally = match != RecordMatch::Changed;
            recordAnew = match == RecordMatch::UnchangedRecordAnew;
        }

        if (!typeChange && localEntry.isVirtualFile) {
            if (noServerEntry) {
                item->_instruction = DODAD_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (!dbEntry.isVirtualFile() && isVfsWithSuffix()) {
                if (dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size) {
                    // The user renamed the file to its placeholder name: dehydrate it.
                    qCInfo(lcDisco) << "Base file was renamed to virtual file:" << item->_file;
                    item->_direction = SyncFileItem::Down;
                    item->_instruction = DODAD_INSTRUCTION_SYNC;
                    item->_type = ItemTypeVirtualFileDehydration;
                    addVirtualFileSuffix(item->_file);
                    item->_renameTarget = item->_file;
                } else {
                    qCInfo(lcDisco) << "Virtual file with non-virtual db entry, ignoring:" << item->_file;
                    item->_instruction = DODAD_INSTRUCTION_IGNORE;
                }
            }
        } else if (!typeChange && !localEntry.isDirectory && dbEntry.isVirtualFile() && !noServerEntry &&
            !placeholderGivenBack && (isVfsWithSuffix() || (cfApi && localEntry.isMetadataMissing)) &&
            serverEntry.isDirectory) {
            // The same, where the server has made the file a folder meanwhile: nothing tells
            // that the file is the server's old one, so it is kept aside before the folder comes.
            qCInfo(lcDisco) << "File in the place of a placeholder, the server has a folder there:" << item->_file;
            processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        } else if (!typeChange && !localEntry.isDirectory && dbEntry.isVirtualFile() && !noServerEntry &&
            !placeholderGivenBack && (isVfsWithSuffix() || (cfApi && localEntry.isMetadataMissing))) {
            // A file the journal knows only as a placeholder: in suffix mode one at the plain
            // name (a hydration stopped between its rename and the placeholder's removal, or
            // a file saved there), in Cloud Files mode one without placeholder state (a
            // hydration that could not finish, a lost store). Its content was never checked,
            // and the size and time the record took from the server tell nothing: it is
            // compared with the server's content, settled when equal, kept aside when not.
            qCInfo(lcDisco) << "File in the place of a placeholder, comparing it with the server's:" << item->_file;
            item->_instruction = DODAD_INSTRUCTION_CONFLICT;
            item->_direction = SyncFileItem::None;
            item->_type = ItemTypeVirtualFileDownload;
            item->_previousSize = localEntry.size;
            item->_previousModtime = localEntry.modtime;
            _childChanged = true;
        } else if (!typeChange && unchangedLocally) {
            if (noServerEntry) {
                item->_instruction = DODAD_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration ||
                localEntry.type == ItemTypeVirtualFileDehydration) {
                item->_direction = SyncFileItem::Down;
                item->_instruction = DODAD_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
            } else if (!serverModified &&
                (dbEntry._inode != localEntry.inode || recordAnew ||
                    (localEntry.isMetadataMissing && item->_type == ItemTypeFile &&
                        !FileSystem::isLnkFile(item->_file)) ||
                    _discovery->_options._vfs->needsMetadataUpdate(*item))) {
                item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
                item->_direction = SyncFileItem::Down;
            }
        } else if (!typeChange && placeholderGivenBack) {
            // A placeholder given back its plain name asks for a download.
            item->_direction = SyncFileItem::Down;
            if (noServerEntry) {
                item->_instruction = DODAD_INSTRUCTION_REMOVE;
                item->_type = ItemTypeFile;
            } else {
                item->_instruction = DODAD_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDownload;
                item->_previousSize = 1;
            }
        } else if (serverModified || (isVfsWithSuffix() && dbEntry.isVirtualFile())) {
            // Changed on both sides: never overwrite one side with the other.
            processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        } else if (typeChange) {
            // With nothing left on the server under the name, there is nothing to replace:
            // a removal conditional on the old version would only be refused, run after run.
            // The old item's records (a folder's with everything below it) are gone with it.
            if (noServerEntry) {
                qCInfo(lcDisco) << "Type change of" << item->_file << "while the server removed the old item";
                if (!_discovery->_journal->deleteFileRecord(path._journalPath, true)) {
                    dbError();
                    return;
                }
                // Nothing of the old item's applies to the new one.
                item->_etag.clear();
                item->_fileId.clear();
                item->_remotePerm = RemotePermissions();
            }
            item->_instruction = noServerEntry ? DODAD_INSTRUCTION_NEW : DODAD_INSTRUCTION_TYPE_CHANGE;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            _childChanged = true;
        } else if (dbEntry._modtime <= 0 || isUsableLocalTime(localEntry.modtime) ||
            dbEntry._fileSize != localEntry.size) {
            item->_instruction = noServerEntry ? DODAD_INSTRUCTION_NEW : DODAD_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            _childChanged = true;
            qCDebug(lcDisco) << "Local file was changed: File" << item->_file
                             << "item->_instruction:" << item->_instruction << "noServerEntry:" << noServerEntry
                             << "item->_direction:" << item->_direction << "item->_size:" << item->_size
                             << "item->_modtime:" << item->_modtime;

            // A mail file whose time changed but whose content did not is not uploaded.
            if (path._journalPath.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive) &&
                dbEntry._fileSize == localEntry.size && !dbEntry._checksumHeader.isEmpty()) {
                if (computeLocalChecksum(dbEntry._checksumHeader, _discovery->_localRoot + path._localPath, item) &&
                    item->_checksumHeader == dbEntry._checksumHeader) {
                    qCInfo(lcDisco) << "NOTE: Checksums are identical, file did not actually change: "
                                    << path._localPath;
                    item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
                }
            }
        } else {
            // The local time is unusable but the content size is unchanged: keep the
            // journal's time rather than uploading.
            item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
            item->_size = localEntry.size > 0 ? localEntry.size : dbEntry._fileSize;
            item->_modtime = dbEntry._modtime;
            item->_previousModtime = dbEntry._modtime;
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            _childChanged = true;
            qCDebug(lcDisco) << "DODAD_INSTRUCTION_SYNC: File" << item->_file
                             << "if (dbEntry._modtime > 0 && localEntry.modtime <= 0)"
                             << "dbEntry._modtime:" << dbEntry._modtime << "localEntry.modtime:" << localEntry.modtime;
        }
        finalize();
        return;
    }

    // New locally, or moved here.
    if (localEntry.isVirtualFile && !noServerEntry) {
        if (item->_instruction != DODAD_INSTRUCTION_UPDATE_METADATA)
            qCCritical(lcDisco, "ASSERT: \"%s\" in file %s, line %d",
                "item->_instruction == DODAD_INSTRUCTION_UPDATE_METADATA", __FILE__, __LINE__);
        if (item->_type != ItemTypeVirtualFile)
            qCCritical(lcDisco, "ASSERT: \"%s\" in file %s, line %d", "item->_type == ItemTypeVirtualFile", __FILE__,
                __LINE__);
        finalize();
        return;
    }

    if (serverModified) {
        processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        finalize();
        return;
    }

    item->_instruction = DODAD_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Up;
    item->_checksumHeader.clear();
    item->_size = localEntry.size;
    item->_modtime = localEntry.modtime;
    item->_type = localEntry.isDirectory ? ItemTypeDirectory
        : localEntry.isVirtualFile       ? ItemTypeVirtualFile
                                         : ItemTypeFile;
    if (_insideEncryptedTree && !item->isEncrypted()) {
        // A new item of an encrypted folder is uploaded encrypted (and never in a bulk request).
        item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
        item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
            _discovery->_account->capabilities().clientSideEncryptionVersion());
    }
    if (const auto unlisted = _unlistedCopiesToReplace.constFind(item->_file);
        unlisted != _unlistedCopiesToReplace.cend()) {
        item->_unlistedCopyPath = unlisted->first;
        item->_unlistedCopyEtag = unlisted->second;
    }
    item->_parentListedEmpty = mayBeEncryptedMeanwhile(*item);
    _childChanged = true;

    {
        const auto conflictRecord = _discovery->_journal->caseConflictRecordByBasePath(item->_file);
        if (conflictRecord.isValid() &&
            QString::fromUtf8(conflictRecord.path).contains(QStringLiteral("(case clash from"))) {
            qCInfo(lcDisco) << "should ignore" << item->_file << "has already a case clash conflict record"
                            << conflictRecord.path;
            item->_instruction = DODAD_INSTRUCTION_IGNORE;
            return;
        }
    }

    // Was it moved here? The journal record with the same inode is the candidate source.
    SyncJournalFileRecord base;
    if (!_discovery->_journal->getFileRecordByInode(localEntry.inode, &base)) {
        dbError();
        return;
    }

    const auto originalPath = base.path();

    // The move test: only the same file (same inode, type, size and time, gone from its
    // old place, same content where a checksum is known) counts as moved.
    auto moveCheck = [&]() -> bool {
        if (!base.isValid()) {
            qCInfo(lcDisco) << "Not a move, no item in db with inode" << localEntry.inode;
            return false;
        }
        if (base.isDirectory() != item->isDirectory()) {
            qCInfo(lcDisco) << "Not a move, types don't match" << base._type << item->_type << localEntry.type;
            return false;
        }
        if (!localEntry.isDirectory && !base.isVirtualFile() &&
            (base._modtime != localEntry.modtime || base._fileSize != localEntry.size)) {
            qCInfo(lcDisco) << "Not a move, mtime or size differs, "
                            << "modtime:" << base._modtime << localEntry.modtime << ", "
                            << "size:" << base._fileSize << localEntry.size;
            return false;
        }
        // The old name must be gone; a change of letter case only is still a move on a
        // file system that preserves case. Below a folder renamed here in this run, the old
        // name is in the folder's new place: a file there is the recorded one, edited, and
        // this one is new; taken for both, the two would race for one server item.
        const QString originalHere = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
        if (FileSystem::fileExists(_discovery->_localRoot + originalHere) &&
            !(Utility::fsCasePreserving() && originalHere.compare(path._localPath, Qt::CaseInsensitive) == 0 &&
                originalHere != path._localPath)) {
            qCInfo(lcDisco) << "Not a move, base file still exists at" << originalHere;
            return false;
        }
        if (!base._checksumHeader.isEmpty() && item->_type == ItemTypeFile && base._type == ItemTypeFile) {
            if (computeLocalChecksum(base._checksumHeader, _discovery->_localRoot + path._localPath, item)) {
                qCInfo(lcDisco) << "checking checksum of potential rename " << path._journalPath
                                << item->_checksumHeader << base._checksumHeader;
                if (item->_checksumHeader != base._checksumHeader) {
                    qCInfo(lcDisco) << "Not a move, checksums differ";
                    return false;
                }
            }
        }
        if (_discovery->isRenameSource(originalPath)) {
            qCInfo(lcDisco) << "Not a move, base path already renamed";
            return false;
        }
        if (_discovery->comesDownOtherwise(base._fileId)) {
            qCInfo(lcDisco) << "Not a move, the server's" << originalPath << "comes down under another name";
            return false;
        }
        if (_discovery->isInWalkedRemovedFolder(originalPath)) {
            // Its removal on the server is out already: the item goes up as new.
            qCInfo(lcDisco) << "Not a move, the removal of" << originalPath << "is decided";
            return false;
        }
        return true;
    };
    const bool isMove = moveCheck();
    // A checksum computed for the test belongs to no upload.
    if (!isMove)
        item->_checksumHeader.clear();

    // The top folder of an encrypted tree, moved to a place outside any encrypted folder,
    // is moved on the server as it is: it keeps its id, its metadata and its encrypted
    // children. Made anew, it would be created in the clear while its old, encrypted copy
    // was removed.
    const bool isEncryptedTopFolderMove = isMove && localEntry.isDirectory && base.isDirectory() &&
        base._e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted &&
        base._e2eMangledName.isEmpty() && !_insideEncryptedTree && isOutsideEncryptedTree(originalPath);
    const bool isE2eEncryptedMove = isMove && !isEncryptedTopFolderMove &&
        (base._e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted ||
            _insideEncryptedTree);
    if (isE2eEncryptedMove && holdsPlaceholder(base, localEntry, path._localPath)) {
        // Made anew, it would go up as the bytes it holds here, and its server copy would go.
        moveBackPlaceholder(item, path._localPath, originalPath);
        return;
    }

    if (!isMove || isE2eEncryptedMove) {
        // Made anew, an item takes the encryption of where it lands: one from inside an
        // encrypted tree (it has a random server name) put into a plain folder is plain, its
        // contents too, at every depth; its encrypted original is removed.
        const bool landsEncrypted = _insideEncryptedTree || base._e2eMangledName.isEmpty();
        if (base._e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted &&
            landsEncrypted) {
            item->_e2eEncryptionStatus =
                EncryptionStatusEnums::itemEncryptionStatusFromJournal(base._e2eEncryptionStatus);
            item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
                _discovery->_account->capabilities().clientSideEncryptionVersion());
        }
        newLocalPlaceholderRules(item, path, localEntry);
        finalize();
        return;
    }

    // Move permissions.
    const auto destPerms = !_folderPermissions.isNull() ? _folderPermissions
        : _dirItem                                      ? _dirItem->_remotePerm
                                                        : _folderPermissions;
    const auto filePerms = base._remotePerm;
    const bool isSameDirectory = originalPath.startsWith(_currentFolder._journalPath) &&
        originalPath.lastIndexOf(QLatin1Char('/')) == _currentFolder._journalPath.size();
    const bool destinationNewOK = destPerms.isNull() ||
        destPerms.hasPermission(
            item->isDirectory() ? RemotePermissions::PermAddSubdirs : RemotePermissions::PermAddFile);
    const bool destinationOK = isSameDirectory || destinationNewOK;
    const bool sourceOK = filePerms.isNull() ||
        filePerms.hasPermission(isSameDirectory ? RemotePermissions::PermRename : RemotePermissions::PermMove);
    const bool isExternalStorage = filePerms.hasPermission(RemotePermissions::PermMounted);
    const bool serverHasMountRootProperty = _discovery->_account->serverHasMountRootProperty();

    auto postProcessLocalNew = [&] { newLocalPlaceholderRules(item, path, localEntry); };

    auto postProcessRename = [this, item, base, originalPath](PathTuple &path) {
        const auto adjustedOriginalPath = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Down);
        _discovery->_localRenames.insert(originalPath, path._targetPath);
        if (!base._fileId.isEmpty()) {
            _discovery->_movedUpIds.insert(base._fileId);
            // The server lists the source under a name the journal does not know (another
            // computer changed the case of its folder, say): the move takes it, not a download.
            if (const auto download = _discovery->comesDownOtherwise(base._fileId)
                    ? SyncFileItemPtr()
                    : _discovery->_comingDown.take(base._fileId)) {
                qCInfo(lcDisco) << "The server's" << download->_file << "goes with the move from here, not downloaded";
                download->_instruction = DODAD_INSTRUCTION_NONE;
            }
        }
        item->_renameTarget = path._targetPath;
        path._serverPath = adjustedOriginalPath;
        item->_file = adjustedOriginalPath;
        path._journalPath = originalPath;
        item->_originalFile = originalPath;
        item->_modtime = base._modtime;
        item->_inode = base._inode;
        item->_instruction = DODAD_INSTRUCTION_RENAME;
        item->_direction = SyncFileItem::Up;
        item->_fileId = base._fileId;
        item->_remotePerm = base._remotePerm;
        item->_isShared = base._isShared;
        item->_sharedByMe = base._sharedByMe;
        item->_lastShareStateFetched = base._lastShareStateFetchedTimestamp;
        item->_etag = base._etag;
        item->_type = base._type;
        // A moved encrypted folder stays encrypted in the journal.
        if (base._e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted) {
            item->_e2eEncryptionStatus =
                EncryptionStatusEnums::itemEncryptionStatusFromJournal(base._e2eEncryptionStatus);
            item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
                _discovery->_account->capabilities().clientSideEncryptionVersion());
        }
        if (item->_type == ItemTypeVirtualFileDownload) {
            item->_type = ItemTypeVirtualFile;
        } else if (item->_type == ItemTypeVirtualFileDehydration) {
            item->_type = ItemTypeFile;
            qCInfo(lcDisco) << "Changing item type from virtual to normal file" << item->_file;
        }
        // Moved into this folder, the item is a write into it as an upload is.
        item->_parentListedEmpty = mayBeEncryptedMeanwhile(*item);
        qCInfo(lcDisco) << "Rename detected (up) " << item->_file << " -> " << item->_renameTarget;
    };

    if (sourceOK && destinationOK && !(serverHasMountRootProperty && isExternalStorage)) {
        // A folder's ETag changes with anything below it, so only its file id tells whether
        // the server's item at the old name is still the recorded one. Another item there
        // (another computer's new folder or file) is no source to move.
        const QByteArray seenId = _discovery->deletedItemFileId(originalPath);
        if (!seenId.isEmpty() && !base._fileId.isEmpty() && seenId != base._fileId) {
            qCInfo(lcDisco) << "Not a move, another item stands at" << originalPath << "on the server";
            if (isEncryptedTopFolderMove) {
                refuseEncryptedFolderMove(item, originalPath);
                return;
            }
            postProcessLocalNew();
            finalize();
            return;
        }
        const auto [found, oldEtag] = _discovery->findAndCancelDeletedJob(originalPath);
        if (found) {
            if (refuseMoveOntoServerCaseTwin(item, path._targetPath, base, originalPath))
                return;
            recurseQueryServer = oldEtag == base._etag ? ParentNotChanged : NormalQuery;
            postProcessRename(path);
            // The move is conditional on the source's ETag as discovery saw it.
            if (!oldEtag.isEmpty())
                item->_etag = oldEtag;
            finalize();
            return;
        }

        // The server must confirm that the source is unchanged there.
        _pendingChecks++;
        QString serverOriginalPath =
            _discovery->_remoteRoot + _discovery->adjustRenamedPath(originalPath, SyncFileItem::Down);
        if (base.isVirtualFile() && isVfsWithSuffix())
            chopVirtualFileSuffix(serverOriginalPath);
        auto decide = [=](const HttpResult<QByteArray> &etag) mutable {
            if (etag && (*etag == base._etag || item->isDirectory()) && !_discovery->isRenameSource(originalPath) &&
                !_discovery->comesDownOtherwise(base._fileId) && !_discovery->isInWalkedRemovedFolder(originalPath) &&
                (!isAnyParentBeingRestored(originalPath) || isSameDirectory)) {
                if (refuseMoveOntoServerCaseTwin(item, path._targetPath, base, originalPath)) {
                    _pendingChecks--;
                    QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
                    return;
                }
                _discovery->findAndCancelDeletedJob(originalPath);
                postProcessRename(path);
                item->_etag = *etag;
                recurseQueryServer = *etag == base._etag ? ParentNotChanged : NormalQuery;
            } else if (isEncryptedTopFolderMove) {
                refuseEncryptedFolderMove(item, originalPath);
                _pendingChecks--;
                QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
                return;
            } else {
                qCInfo(lcDisco) << "Can't rename because the etag has changed or the directory is gone or we are "
                                   "restoring one of the file's parents."
                                << originalPath;
                newLocalPlaceholderRules(item, path, localEntry);
            }
            processFileFinalize(item, path, item->isDirectory(), NormalQuery, recurseQueryServer);
            _pendingChecks--;
            QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
        };
        if (item->isDirectory() && !base._fileId.isEmpty()) {
            // A folder is asked for its ETag and its file id at once: any ETag will do (its
            // contents may have changed), but it must be the recorded folder, under the very
            // name recorded. A server that ignores case finds the folder by its old letters
            // after another computer changed them: moved from there, the folder's contents
            // would be listed by a name the server no longer gives them, refused, and every
            // run would stop there; or, unlisted, taken by the server's new name as well.
            auto job = new LsColJob(_discovery->_account, serverOriginalPath);
            job->setParent(this);
            job->setEntryOnly();
            job->setProperties({QByteArrayLiteral("getetag"), QByteArray(DavNamespaces::server) + ":id"});
            QString expected =
                Utility::concatUrlPath(_discovery->_account->davUrl(), serverOriginalPath).path(QUrl::FullyDecoded);
            while (expected.endsWith(QLatin1Char('/')))
                expected.chop(1);
            auto entry = std::make_shared<std::optional<QMap<QString, QString>>>();
            connect(job, &LsColJob::directoryListingIterated, this,
                [expected, entry](const QString &name, const QMap<QString, QString> &properties) {
                    if (name == expected && !*entry)
                        *entry = properties;
                });
            connect(job, &LsColJob::finishedWithoutError, this, [=]() mutable {
                const QByteArray etag =
                    *entry ? parseEtag((*entry)->value(QStringLiteral("getetag")).toUtf8().constData()) : QByteArray();
                if (etag.isEmpty() || (*entry)->value(QStringLiteral("id")).toUtf8() != base._fileId) {
                    qCInfo(lcDisco) << "Not a move, another item stands at" << originalPath << "on the server";
                    decide(HttpError {412, QStringLiteral("Another item stands at the old name")});
                    return;
                }
                decide(etag);
            });
            connect(job, &LsColJob::finishedWithError, this, [=](QNetworkReply *reply) mutable {
                // Also a listing that names the folder otherwise (in other letters) than asked.
                qCInfo(lcDisco) << "Not a move, the server does not have" << originalPath
                                << "by that name:" << job->errorString();
                decide(HttpError {reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0,
                    reply ? reply->errorString() : QString()});
            });
            job->start();
            return;
        }
        auto job = new RequestEtagJob(_discovery->_account, serverOriginalPath, this);
        connect(job, &RequestEtagJob::finishedWithResult, this, decide);
        job->start();
        return;
    }

    qCInfo(lcDisco) << "Move without permission to rename base file, "
                    << "source:" << sourceOK << ", target:" << destinationOK << ", targetNew:" << destinationNewOK
                    << ", isExternalStorage:" << isExternalStorage
                    << ", serverHasMountRootProperty:" << serverHasMountRootProperty
                    << ", base._remotePerm:" << base._remotePerm.toString() << ", base.path():" << base.path();
    if (isEncryptedTopFolderMove) {
        refuseEncryptedFolderMove(item, originalPath);
        return;
    }
    postProcessLocalNew();
    finalize();

    if (destinationNewOK && !isExternalStorage)
        return;

    keepMoveSourceOnServer(originalPath);
}

bool ProcessDirectoryJob::refuseMoveOntoServerCaseTwin(const SyncFileItemPtr &item, const QString &targetPath,
    const SyncJournalFileRecord &base, const QString &originalPath)
{
    // A server that ignores case holds one item for names that differ only in case: moved
    // onto the name of another item there, the item would be refused (or, taken for a new
    // one, kept aside while its source was removed). It stays where the server has it.
    bool twinGoneHere = false;
    const QString twin = serverCaseTwinOf(targetPath, base._fileId, &twinGoneHere);
    if (twin.isEmpty())
        return false;
    qCWarning(lcDisco) << "Not moving" << originalPath << "to" << targetPath << "beside the server's" << twin;
    // Removed here, the other item leaves the server in this run: the move goes in the next.
    if (twinGoneHere)
        _discovery->_anotherSyncNeeded = true;
    item->_instruction = DODAD_INSTRUCTION_ERROR;
    item->_status = SyncFileItem::NormalError;
    item->_errorString = QCoreApplication::translate("TBK::ProcessDirectoryJob",
        "The server cannot hold \"%1\" beside \"%2\": it does not tell apart names that differ only in case. "
        "\"%3\" was not moved there and stays on the server as it is")
                             .arg(targetPath, twin, originalPath);
    _childIgnored = true;
    emitItem(item);
    if (base.isDirectory()) {
        holdMoveSource(originalPath);
    } else {
        // The source's record keeps its ETag: made invalid, the next run would take the
        // server's copy for a change there and bring it back beside the moved file. A change
        // another computer made there comes down all the same.
        _discovery->_heldMoveSources.insert(originalPath);
        _discovery->findAndCancelDeletedJob(originalPath);
    }
    return true;
}

bool ProcessDirectoryJob::refuseEncryptedFolderAtTakenName(const SyncFileItemPtr &item, const PathTuple &path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry,
    bool serverModified)
{
    // Only a name that is taken matters: a free one is a move (done on the server, or
    // refused). Inside an encrypted folder everything is encrypted for the same users.
    if (!localEntry.isDirectory || _insideEncryptedTree)
        return false;
    const bool takenOnServer = !dbEntry.isValid() && serverModified && serverEntry.isValid();
    const bool takenInJournal = dbEntry.isValid() && dbEntry._inode != localEntry.inode;
    if (!takenOnServer && !takenInJournal)
        return false;
    SyncJournalFileRecord base;
    if (!_discovery->_journal->getFileRecordByInode(localEntry.inode, &base) || !base.isValid() ||
        !base.isDirectory() || base.path() == path._journalPath)
        return false;
    const bool baseEncrypted =
        base._e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted ||
        !isOutsideEncryptedTree(base.path());
    if (!baseEncrypted ||
        FileSystem::fileExists(_discovery->_localRoot + _discovery->adjustRenamedPath(base.path(), SyncFileItem::Up)))
        return false;
    // The server has the folder itself at that name (the move went through, or another
    // computer made the same one): nothing is merged.
    if (serverEntry.isValid() && !base._fileId.isEmpty() && serverEntry.fileId == base._fileId)
        return false;
    // The encrypted folder was renamed locally to a name the server (or the journal) has
    // for another folder: merged into a plain one its contents would go up in the clear,
    // into another encrypted one they would be readable by that folder's users.
    refuseEncryptedFolderMove(item, base.path(),
        QCoreApplication::translate("TBK::ProcessDirectoryJob",
            "The end-to-end encrypted folder \"%1\" cannot take the name \"%2\": the server has another folder of "
            "that name. Nothing of it was sent there and the folder stays where it was on the server; give it "
            "another name")
            .arg(base.path(), path._targetPath));
    return true;
}

void ProcessDirectoryJob::refuseEncryptedFolderMove(
    const SyncFileItemPtr &item, const QString &originalPath, const QString &reason)
{
    // Made anew, the folder would be created in the clear and the files in it uploaded
    // unencrypted. Neither side changes, and nothing below the new name is looked at,
    // until the move can be done.
    qCWarning(lcDisco) << "The encrypted folder" << originalPath << "cannot be moved on the server to" << item->_file;
    item->_instruction = DODAD_INSTRUCTION_ERROR;
    item->_status = SyncFileItem::NormalError;
    item->_errorString = !reason.isEmpty() ? reason
                                           : QCoreApplication::translate("TBK::ProcessDirectoryJob",
                                                 "The end-to-end encrypted folder \"%1\" could not be moved on the "
                                                 "server; it was neither made anew nor removed there")
                                                 .arg(originalPath);
    _childIgnored = true;
    emitItem(item);
    // Restored locally, the old folder would take the journal's records, and the new one
    // would then look like a plain folder the user made: it stays missing instead.
    holdMoveSource(originalPath);
}

void ProcessDirectoryJob::keepMoveSourceOnServer(const QString &originalPath)
{
    // The source cannot go on the server: make sure its removal is never carried out.
    if (_discovery->findAndCancelDeletedJob(originalPath).first) {
        qCInfo(lcDisco) << "Undid remove instruction on source" << originalPath;
        if (!_discovery->_journal->deleteFileRecord(originalPath, true))
            qCWarning(lcDisco) << "Failed to delete a file record from the local DB" << originalPath;
        _discovery->_journal->schedulePathForRemoteDiscovery(originalPath);
        _discovery->_anotherSyncNeeded = true;
    } else {
        qCInfo(lcDisco) << "Preventing future remove on source" << originalPath;
        _discovery->_protectedFromDeletion[originalPath + QLatin1Char('/')] = true;
    }
}

bool ProcessDirectoryJob::holdsPlaceholder(
    const SyncJournalFileRecord &base, const LocalInfo &localEntry, const QString &localPath)
{
    const auto &vfs = _discovery->_options._vfs;
    if (!localEntry.isDirectory) {
        // The journal's word counts as much as the file system's: a placeholder whose state
        // was lost on the way still holds none of its file's bytes.
        return base.isVirtualFile() || localEntry.isVirtualFile ||
            (vfs->mode() != Vfs::Off && vfs->isDehydratedPlaceholder(_discovery->_localRoot + localPath));
    }
    if (vfs->mode() == Vfs::WindowsCfApi)
        return true;
    const auto files = _discovery->_journal->hasHydratedOrDehydratedFiles(base.path().toUtf8());
    return !files || files->hasDehydrated;
}

void ProcessDirectoryJob::moveBackPlaceholder(
    const SyncFileItemPtr &item, const QString &localPath, const QString &originalPath)
{
    // The names are those on the disk, with the suffix of a suffix placeholder.
    item->_file = localPath;
    qCInfo(lcDisco) << "Moving back" << item->_file << "to" << originalPath
                    << ": a placeholder that the server cannot move would go up empty";
    item->_instruction = DODAD_INSTRUCTION_RENAME;
    item->_direction = SyncFileItem::Down;
    item->_isRestoration = true;
    item->_originalFile = originalPath;
    item->_renameTarget = originalPath;
    item->_errorString = QCoreApplication::translate("TBK::ProcessDirectoryJob",
        "\"%1\" was moved back to \"%2\": moved into, out of or within an end-to-end encrypted folder, it "
        "would be uploaded anew, and it is not (completely) on this computer. Choose \"Make always available "
        "locally\" for it first, then move it again.")
                             .arg(item->_file, originalPath);
    emitItem(item);
    // The server and the journal keep it at its old name, where it goes back.
    holdMoveSource(originalPath);
}

void ProcessDirectoryJob::holdMoveSource(const QString &originalPath)
{
    _discovery->_heldMoveSources.insert(originalPath);
    _discovery->findAndCancelDeletedJob(originalPath);
    // Whatever the server has at the source (changed there by another computer meanwhile)
    // is not taken in this run: the source and the folders above it are listed again next
    // time, or their new ETags would hide that change for good.
    _discovery->_journal->schedulePathForRemoteDiscovery(originalPath);
}

bool ProcessDirectoryJob::isOutsideEncryptedTree(const QString &journalPath) const
{
    // Not knowing a folder above counts as inside: the caller then takes the careful way.
    for (QString parent = journalPath.section(QLatin1Char('/'), 0, -2); !parent.isEmpty();
         parent = parent.section(QLatin1Char('/'), 0, -2)) {
        SyncJournalFileRecord record;
        if (!_discovery->_journal->getFileRecord(parent, &record) || !record.isValid() ||
            record._e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted ||
            !record._e2eMangledName.isEmpty())
            return false;
    }
    return true;
}

void ProcessDirectoryJob::newLocalPlaceholderRules(
    const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry)
{
    const auto &vfs = _discovery->_options._vfs;
    if (vfs->mode() == Vfs::Off)
        return;
    if (!((localEntry.isVirtualFile && !localEntry.isDirectory) ||
            (localEntry.isDirectory && vfs->mode() == Vfs::WindowsCfApi)))
        return;
    if (item->_instruction != DODAD_INSTRUCTION_NEW) {
        qCWarning(lcDisco) << "Trying to wipe a virtual item" << path._localPath << " with item->_instruction"
                           << item->_instruction;
        return;
    }
    const QString fullPath = _discovery->_localRoot + path._localPath;
    const bool isFilePlaceHolder = !localEntry.isDirectory && vfs->isDehydratedPlaceholder(fullPath);

    Vfs::AvailabilityResult availability = Vfs::AvailabilityError::NoSuchItem;
    Optional<PinState> pinState;
    if (localEntry.isDirectory) {
        availability = vfs->availability(path._localPath, Vfs::AvailabilityRecursivity::RecursiveAvailability);
        pinState = vfs->pinState(path._localPath);
    } else {
        pinState = PinState::Unspecified;
    }

    if (!isFilePlaceHolder && !availability && !pinState)
        return;

    const bool isOnlineOnlyFolder = (availability && *availability == VfsItemAvailability::OnlineOnly) ||
        (!availability && pinState && *pinState == PinState::OnlineOnly);

    if (isFilePlaceHolder && vfs->mode() == Vfs::WithSuffix) {
        // Only a placeholder the journal knows is the client's: a file of the user's that
        // merely looks like one (a space, a name with the suffix) stays as it is.
        qCWarning(lcDisco) << "Placeholder file without db entry, keeping it:" << path._localPath;
        item->_instruction = DODAD_INSTRUCTION_IGNORE;
        item->_errorString =
            QCoreApplication::translate("TBK::ProcessDirectoryJob", "File has extension reserved for virtual files.");
        _childIgnored = true;
        return;
    }
    if (isFilePlaceHolder && !isOnlineOnlyFolder) {
        qCInfo(lcDisco) << "Wiping virtual file without db entry for" << path._localPath;
        emit _discovery->addErrorToGui(SyncFileItem::SoftError,
            QCoreApplication::translate(
                "TBK::ProcessDirectoryJob", "Conflict when uploading a file. It's going to get removed!"),
            path._localPath, ErrorCategory::Generic);
        item->_instruction = DODAD_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        _childChanged = false;
        return;
    }
    if (!isFilePlaceHolder && !isOnlineOnlyFolder) {
        if (localEntry.isDirectory && availability) {
            qCInfo(lcDisco) << "Virtual directory without db entry for" << path._localPath
                            << "but it contains hydrated file(s), so let's keep it and reupload.";
        } else {
            qCWarning(lcDisco) << "Virtual file without db entry for" << path._localPath << "but looks odd, keeping";
            item->_instruction = DODAD_INSTRUCTION_IGNORE;
        }
        return;
    }
    qCInfo(lcDisco) << "Wiping virtual folder without db entry for" << path._localPath;
    emit _discovery->addErrorToGui(SyncFileItem::SoftError,
        QCoreApplication::translate(
            "TBK::ProcessDirectoryJob", "Conflict when uploading a folder. It's going to get cleared!"),
        path._localPath, ErrorCategory::Generic);
    item->_instruction = DODAD_INSTRUCTION_REMOVE;
    item->_direction = SyncFileItem::Down;
    _childChanged = false;
}

} // namespace TBK
