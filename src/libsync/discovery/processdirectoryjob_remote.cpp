// Server-side analysis of one name: what the server asks for (new, changed, type
// change, metadata, hydration, rename on the server).

#include "discovery/discoveryphase.h"
#include "discovery/processdirectoryjob.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "account/servercase.h"
#include "config/filesystem.h"
#include "networkjobs/requestetagjob.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"
#include "vio/dodadviolocal.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcDisco)

using namespace DOdadEnums;

namespace {
constexpr qint64 e2eTagSize = 16;

// A direct download link is followed only to the account's own server over HTTP(S);
// anything else could send the user's credentials or cookies elsewhere.
bool isAcceptableDirectDownloadUrl(const QString &url, const QUrl &accountUrl)
{
    const QUrl u(url);
    return u.isValid() && (u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https")) &&
        u.host().compare(accountUrl.host(), Qt::CaseInsensitive) == 0;
}

// Taking or releasing a lock leaves a file's ETag alone, so a lock the journal does not
// know yet shows only here. Two unlocked states are equal whatever their leftover fields.
bool lockStateDiffers(const SyncJournalFileLockInfo &recorded, const RemoteInfo &serverEntry)
{
    const bool serverLocked = serverEntry.locked == SyncFileItem::LockedItem;
    if (recorded._locked != serverLocked)
        return true;
    return serverLocked &&
        (recorded._lockOwnerId != serverEntry.lockOwnerId ||
            recorded._lockOwnerDisplayName != serverEntry.lockOwnerDisplayName ||
            recorded._lockOwnerType != qint64(serverEntry.lockOwnerType) ||
            recorded._lockOwnerEditor != serverEntry.lockEditorApp || recorded._lockTime != serverEntry.lockTime ||
            recorded._lockTimeout != serverEntry.lockTimeout);
}
} // namespace

void ProcessDirectoryJob::processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    item->_checksumHeader = serverEntry.checksumHeader;
    item->_fileId = serverEntry.fileId;
    item->_remotePerm = serverEntry.remotePerm;
    item->_isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::PermShared) || serverEntry.sharedByMe;
    item->_sharedByMe = serverEntry.sharedByMe;
    item->_lastShareStateFetched = QDateTime::currentMSecsSinceEpoch();
    item->_type = serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
    item->_etag = serverEntry.etag;
    if (!serverEntry.directDownloadUrl.isEmpty()) {
        if (isAcceptableDirectDownloadUrl(serverEntry.directDownloadUrl, _discovery->_account->url())) {
            item->_directDownloadUrl = serverEntry.directDownloadUrl;
            item->_directDownloadCookies = serverEntry.directDownloadCookies;
        } else {
            qCWarning(lcDisco) << "Ignoring the direct download link of" << item->_file
                               << ": it does not point to the account's server";
        }
    }
    item->_e2eEncryptionStatus = serverEntry.isE2eEncrypted ? EncryptionStatusEnums::ItemEncryptionStatus::Encrypted
                                                            : EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    if (serverEntry.isE2eEncrypted) {
        item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
            _discovery->_account->capabilities().clientSideEncryptionVersion());
    }
    if (!serverEntry.e2eMangledName.isEmpty()) {
        item->_encryptedFileName =
            Utility::fullRemotePathToRemoteSyncRootRelative(serverEntry.e2eMangledName, _discovery->_remoteRoot);
    } else {
        item->_encryptedFileName.clear();
    }
    item->_locked = serverEntry.locked;
    item->_lockOwnerDisplayName = serverEntry.lockOwnerDisplayName;
    item->_lockOwnerId = serverEntry.lockOwnerId;
    item->_lockOwnerType = serverEntry.lockOwnerType;
    item->_lockEditorApp = serverEntry.lockEditorApp;
    item->_lockTime = serverEntry.lockTime;
    item->_lockTimeout = serverEntry.lockTimeout;
    qCDebug(lcDisco) << "item lock for:" << item->_file << item->_locked << item->_lockOwnerDisplayName
                     << item->_lockOwnerId << item->_lockOwnerType << item->_lockEditorApp << item->_lockTime
                     << item->_lockTimeout;

    // Entries with missing data are never acted upon.
    QStringList missingData;
    if (serverEntry.size == -1)
        missingData.append(QCoreApplication::translate("TBK::ProcessDirectoryJob", "size"));
    if (serverEntry.remotePerm.isNull())
        missingData.append(QCoreApplication::translate("TBK::ProcessDirectoryJob", "permission"));
    if (serverEntry.etag.isEmpty())
        missingData.append(QStringLiteral("ETag"));
    if (serverEntry.fileId.isEmpty())
        missingData.append(QCoreApplication::translate("TBK::ProcessDirectoryJob", "file id"));
    if (!missingData.isEmpty()) {
        item->_instruction = DODAD_INSTRUCTION_ERROR;
        _childIgnored = true;
        item->_errorString = QCoreApplication::translate("TBK::ProcessDirectoryJob", "Server reported no %1")
                                 .arg(missingData.join(QStringLiteral(", ")));
        emitItem(item);
        return;
    }

    // Locks with an expiry get a run scheduled for when they end.
    if (serverEntry.locked == SyncFileItem::LockedItem && serverEntry.lockTimeout > 0) {
        const qint64 expiry = serverEntry.lockTime + serverEntry.lockTimeout;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 delay = std::max<qint64>(5, expiry - now + 1);
        qCDebug(lcDisco) << "File:" << path._journalPath << "is locked."
                         << "Lock expires in:" << delay << "seconds."
                         << "A sync run will be scheduled for around that time.";
        _discovery->_anotherSyncNeeded = true;
        _discovery->_scheduledSyncDelays.insert(path._journalPath, delay);
    } else if (serverEntry.locked == SyncFileItem::UnlockedItem && dbEntry._lockInfo._locked) {
        qCInfo(lcDisco) << "File:" << path._journalPath << "is unlocked and a scheduled sync is no longer needed."
                        << "Will remove scheduled sync if there is one.";
        _discovery->_unscheduledSyncPaths.push_back(path._journalPath);
    }

    if (!dbEntry.isValid()) {
        // New on the server.
        item->_instruction = DODAD_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = serverEntry.size;

        if (!_discovery->_noCaseClashRecordsInJournal) {
            const auto conflictRecord = _discovery->_journal->caseConflictRecordByBasePath(item->_file);
            if (conflictRecord.isValid() &&
                QString::fromUtf8(conflictRecord.path).contains(QStringLiteral("(case clash from"))) {
                qCInfo(lcDisco) << "should ignore" << item->_file << "has already a case clash conflict record"
                                << conflictRecord.path;
                item->_instruction = DODAD_INSTRUCTION_IGNORE;
                return;
            }
        }

        if (localEntry.isValid()) {
            // Both sides have the name without a record: the local analysis decides.
            postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
            return;
        }

        if (_discovery->_movedUpIds.contains(serverEntry.fileId)) {
            // Another computer gave it a name the journal does not know (the case of its
            // folder, say), and a move from here takes it away in this run.
            qCInfo(lcDisco) << "The server's" << path._targetPath << "is moved from here in this run, not downloaded";
            item->_instruction = DODAD_INSTRUCTION_NONE;
            return;
        }
        _discovery->_comingDown.insert(serverEntry.fileId, item);

        // Server-side rename detection by file id.
        bool done = false;
        bool async = false;
        auto renameCandidateProcessing = [&](const SyncJournalFileRecord &base) {
            if (done)
                return;
            if (!base.isValid())
                return;
            if (base._type == ItemTypeVirtualFileDownload) {
                item->_type = ItemTypeVirtualFileDownload;
                done = true;
                return;
            }
            if (base._type == ItemTypeVirtualFileDehydration) {
                done = true;
                return;
            }
            if (base.isDirectory() != item->isDirectory()) {
                qCInfo(lcDisco, "file types different, not a rename");
                done = true;
                return;
            }
            if (!serverEntry.isDirectory && base._etag != serverEntry.etag) {
                qCInfo(lcDisco, "file etag different, not a rename");
                done = true;
                return;
            }
            const QString originalPath = base.path();
            if (_discovery->isRenameSource(originalPath)) {
                qCInfo(lcDisco, "folder already has a rename entry, skipping");
                return;
            }
            if (_discovery->isInWalkedRemovedFolder(originalPath)) {
                // Its removal here is out already: the server's item comes down as new.
                qCInfo(lcDisco) << "The removal of" << originalPath << "is decided, not a rename";
                done = true;
                return;
            }
            if (!base._e2eMangledName.isEmpty()) {
                qCWarning(lcDisco) << "Encrypted file can not rename";
                done = true;
                return;
            }
            const QString originalPathAdjusted = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
            // A change of letter case only: on a server that ignores case the old name is
            // not there any more for a change made here, so the rename reaches the local item
            // even when it has changes of its own. They follow it: its record keeps what was
            // synced, so the next run sends them under the new name.
            const bool caseOnly = _discovery->_serverCase->sameItem(originalPath, path._targetPath);
            // The local file as discovery saw it: the rename moves it only while it still is.
            LocalInfo source;
            if (base.isDirectory()) {
                const QFileInfo fi(_discovery->_localRoot + originalPathAdjusted);
                if (!fi.isDir()) {
                    qCInfo(lcDisco) << "Local directory does not exist anymore." << originalPathAdjusted;
                    return;
                }
            } else {
                dodad_file_stat_s buf;
                if (dodad_vio_local_stat(_discovery->_localRoot + originalPathAdjusted, &buf) != 0) {
                    qCInfo(lcDisco) << "Local file does not exist anymore." << originalPathAdjusted;
                    return;
                }
                if (buf.type == ItemTypeDirectory) {
                    qCInfo(lcDisco) << "A folder stands at the file's name, not a rename." << originalPath;
                    return;
                }
                // The source must still be the file the journal knows, or its local changes
                // would be lost by moving it. A moved change time alone, with no checksum to
                // compare with, still lets the file move: it is kept either way.
                source.modtime = buf.modtime;
                source.size = buf.size;
                source.inode = buf.inode;
                source.changeTime = buf.changeTime;
                if (compareWithRecord(item, base, source, RemoteInfo(), _discovery->_localRoot + originalPathAdjusted,
                        false) == RecordMatch::Changed) {
                    if (!caseOnly) {
                        qCInfo(lcDisco) << "File has changed locally, not a rename." << originalPath;
                        return;
                    }
                    qCInfo(lcDisco) << "File has changed locally; its change follows the change of case"
                                    << originalPath;
                    _discovery->_anotherSyncNeeded = true;
                }
            }

            if (base.isVirtualFile())
                item->_type = ItemTypeVirtualFile;

            auto postProcessRename = [this, item, base, originalPath, source](PathTuple &path) {
                const auto adjustedOriginalPath = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
                _discovery->_remoteRenames.insert(originalPath, path._targetPath);
                item->_modtime = base._modtime;
                // A file is moved only while it is the one discovery saw (another file may take
                // its name before the rename runs: one of this run's downloads, or the user's).
                item->_inode = base.isDirectory() ? base._inode : source.inode;
                // The local rename moves the change time: the next run reads the file once.
                item->_changeTime = base._changeTime;
                item->_instruction = DODAD_INSTRUCTION_RENAME;
                item->_direction = SyncFileItem::Down;
                item->_renameTarget = path._targetPath;
                item->_file = adjustedOriginalPath;
                item->_originalFile = originalPath;
                path._journalPath = originalPath;
                path._localPath = adjustedOriginalPath;
                qCInfo(lcDisco) << "Rename detected (down) " << item->_file << " -> " << item->_renameTarget;
            };

            if (_discovery->findAndCancelDeletedJob(originalPath).first) {
                postProcessRename(path);
                done = true;
                return;
            }

            // The source must be gone on the server for this to be a move.
            _pendingChecks++;
            auto job = new RequestEtagJob(_discovery->_account, _discovery->_remoteRoot + originalPath, this);
            connect(job, &RequestEtagJob::finishedWithResult, this, [=](const HttpResult<QByteArray> &etag) mutable {
                _pendingChecks--;
                QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
                // On a server that ignores case the old spelling finds the item itself.
                const bool sourceIsTheItem = caseOnly && etag && *etag == serverEntry.etag;
                if ((etag && !sourceIsTheItem) || (!etag && etag.error().code != 404) ||
                    _discovery->isRenameSource(originalPath) || _discovery->isInWalkedRemovedFolder(originalPath)) {
                    // The source still exists (or its state is unknown): download as new.
                    postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
                    return;
                }
                _discovery->findAndCancelDeletedJob(originalPath);
                postProcessRename(path);
                // Moved here on the server: a change below this folder, which a removal of
                // the folder decided here must not take along.
                _childChanged = true;
                processFileFinalize(item, path, item->isDirectory(),
                    item->_instruction == DODAD_INSTRUCTION_RENAME ? NormalQuery : ParentDontExist, _serverQueryMode);
            });
            job->start();
            done = true;
            async = true;
        };

        if (!_discovery->_journal->getFileRecordsByFileId(serverEntry.fileId, renameCandidateProcessing)) {
            dbError();
            return;
        }
        if (async)
            return;
        if (item->_instruction == DODAD_INSTRUCTION_NEW) {
            postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
            return;
        }
        processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
        return;
    }

    // The name is known.
    qint64 sizeOnServer = serverEntry.size;
    bool metaDataSizeNeedsUpdateForE2EeFilePlaceholder = false;
    if (dbEntry.isVirtualFile() && !dbEntry._e2eMangledName.isEmpty() && serverEntry.size >= e2eTagSize) {
        sizeOnServer = serverEntry.size - e2eTagSize;
        metaDataSizeNeedsUpdateForE2EeFilePlaceholder = dbEntry._fileSize == serverEntry.size;
    }
    if (serverEntry.isDirectory)
        _discovery->checkExistingFolderSize(path._serverPath);

    if (serverEntry.isDirectory != dbEntry.isDirectory()) {
        item->_instruction = DODAD_INSTRUCTION_TYPE_CHANGE;
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = sizeOnServer;
    } else if ((dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload) &&
        (localEntry.isValid() || _localQueryMode == ParentNotChanged)) {
        item->_direction = SyncFileItem::Down;
        item->_instruction = DODAD_INSTRUCTION_SYNC;
        item->_type = ItemTypeVirtualFileDownload;
    } else if (dbEntry._etag != serverEntry.etag) {
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = sizeOnServer;
        if (serverEntry.isDirectory) {
            if (!dbEntry.isDirectory())
                qFatal("ENFORCE: \"%s\" in file %s, line %d", "dbEntry.isDirectory()", __FILE__, __LINE__);
            item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
        } else if (!localEntry.isValid() && _localQueryMode != ParentNotChanged) {
            // Removed locally, changed on the server: downloaded again, nothing lost.
            item->_instruction = DODAD_INSTRUCTION_NEW;
        } else {
            item->_instruction = DODAD_INSTRUCTION_SYNC;
            qCDebug(lcDisco) << "DODAD_INSTRUCTION_SYNC: File" << item->_file
                             << "if (dbEntry._etag != serverEntry.etag)"
                             << "dbEntry._etag:" << dbEntry._etag << "serverEntry.etag:" << serverEntry.etag
                             << "serverEntry.isDirectory:" << serverEntry.isDirectory
                             << "dbEntry.isDirectory:" << dbEntry.isDirectory();
        }
    } else if (serverEntry.isDirectory && serverEntry.isE2eEncrypted && !dbEntry.isE2eEncrypted()) {
        // Encrypted elsewhere since (only an empty folder can be, so its ETag stays): the
        // folder is listed, its metadata read, and it is recorded as encrypted before
        // anything of this run goes into it.
        item->_direction = SyncFileItem::Down;
        item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
    } else if (dbEntry._modtime != serverEntry.modtime && localEntry.size == serverEntry.size &&
        dbEntry._fileSize == serverEntry.size) {
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = sizeOnServer;
        item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
    } else if (dbEntry._remotePerm.isNull() && !serverEntry.remotePerm.isNull() &&
        serverEntry.remotePerm.hasPermission(RemotePermissions::PermWrite) && dbEntry._fileId == serverEntry.fileId &&
        !metaDataSizeNeedsUpdateForE2EeFilePlaceholder) {
        // A record from an upload whose answer named no permissions: the listing gives them.
        // Nothing on disk changes (the file stays writable), so the record is completed
        // here instead of settling every uploaded file again in the next run.
        SyncJournalFileRecord rec = dbEntry;
        rec._remotePerm = serverEntry.remotePerm;
        rec._isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::PermShared) || serverEntry.sharedByMe;
        rec._sharedByMe = serverEntry.sharedByMe;
        const auto result = _discovery->_journal->setFileRecord(rec);
        if (!result)
            qCWarning(lcDisco) << "Could not record the permissions of" << rec._path << result.error();
        processFileAnalyzeLocalInfo(
            item, path, localEntry, serverEntry, rec, encryptedFolderMigrationQueryMode(rec, serverEntry));
        return;
    } else if (dbEntry._remotePerm != serverEntry.remotePerm || dbEntry._fileId != serverEntry.fileId ||
        metaDataSizeNeedsUpdateForE2EeFilePlaceholder ||
        // Lock properties are asked for only with the capability: otherwise the listing
        // says nothing about locks, and the recorded state stays.
        (!serverEntry.isDirectory && _discovery->_account->capabilities().filesLockAvailable() &&
            lockStateDiffers(dbEntry._lockInfo, serverEntry))) {
        if (metaDataSizeNeedsUpdateForE2EeFilePlaceholder) {
            qCDebug(lcDisco) << "Migrating the E2EE VFS placeholder " << dbEntry.path()
                             << " from older version. The old size is " << item->_size << ". The new size is "
                             << sizeOnServer;
            item->_size = sizeOnServer;
        }
        item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
        item->_direction = SyncFileItem::Down;
    } else {
        // Nothing changed on the server.
        processFileAnalyzeLocalInfo(
            item, path, localEntry, serverEntry, dbEntry, encryptedFolderMigrationQueryMode(dbEntry, serverEntry));
        return;
    }
    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
}

ProcessDirectoryJob::QueryMode ProcessDirectoryJob::encryptedFolderMigrationQueryMode(
    const SyncJournalFileRecord &dbEntry, const RemoteInfo &serverEntry)
{
    if (_discovery->_options._vfs && _discovery->_options._vfs->mode() != Vfs::Off && dbEntry.isDirectory() &&
        dbEntry.isE2eEncrypted()) {
        qint64 localFolderSize = 0;
        const auto listFilesCallback = [&localFolderSize](const SyncJournalFileRecord &record) {
            if (record.isFile())
                localFolderSize += record._fileSize + e2eTagSize;
            else if (record.isVirtualFile())
                localFolderSize += record._fileSize;
        };
        const bool listOk = _discovery->_journal->listFilesInPath(dbEntry._path, listFilesCallback);
        if (listOk && localFolderSize != 0 && localFolderSize == serverEntry.sizeOfFolder) {
            qCInfo(lcDisco) << "Migration of E2EE folder " << dbEntry.path()
                            << " from older version to the one, supporting the implicit VFS hydration.";
            return NormalQuery;
        }
    }
    return ParentNotChanged;
}

void ProcessDirectoryJob::postProcessServerNew(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    if (item->isDirectory()) {
        _pendingChecks++;
        _discovery->checkNewRemoteFolder(path._serverPath, serverEntry.remotePerm, [=](bool result) {
            --_pendingChecks;
            if (!result)
                processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
            QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
        });
        return;
    }
    const auto &vfs = _discovery->_options._vfs;
    if (!localEntry.isValid() && item->_type == ItemTypeFile && vfs->mode() != Vfs::Off &&
        !FileSystem::isLnkFile(item->_file) && _folderPinState != PinState::AlwaysLocal &&
        !FileSystem::isExcludeFile(item->_file)) {
        item->_type = ItemTypeVirtualFile;
        if (isVfsWithSuffix())
            addVirtualFileSuffix(path._journalPath);
    }
    if (vfs->mode() != Vfs::Off && !item->_encryptedFileName.isEmpty())
        item->_size = serverEntry.size - e2eTagSize;
    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
}

} // namespace TBK
