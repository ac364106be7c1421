// Conflicts and the last step of the per-name analysis: recursion, unusable times,
// busy editors, the permission check, and emitting the item or its child job.

#include "discovery/discoveryphase.h"
#include "discovery/processdirectoryjob.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "config/filesystem.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcDisco)

using namespace DOdadEnums;

namespace {
bool isUsableModtime(qint64 t)
{
    return t >= 1 && t <= 4294967294LL;
}
} // namespace

void ProcessDirectoryJob::processFileConflict(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    item->_previousSize = localEntry.size;
    item->_previousModtime = localEntry.modtime;

    if (serverEntry.isDirectory && localEntry.isDirectory) {
        // Folders of the same path count as equal.
        item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
        return;
    }

    if (serverEntry.isDirectory) {
        // A folder on the server, a file here: they never count as equal (sizes and times of
        // the two say nothing). The file is kept as a conflict copy and the folder comes.
        item->_instruction = DODAD_INSTRUCTION_CONFLICT;
        item->_direction = SyncFileItem::None;
        item->_type = ItemTypeDirectory;
        return;
    }

    if (dbEntry.isVirtualFile() || localEntry.isVirtualFile)
        item->_type = ItemTypeVirtualFileDownload;

    if (serverEntry.checksumHeader.isEmpty()) {
        const bool isConflict = serverEntry.size != localEntry.size || serverEntry.modtime != localEntry.modtime;
        item->_instruction = isConflict ? DODAD_INSTRUCTION_CONFLICT : DODAD_INSTRUCTION_UPDATE_METADATA;
        item->_direction = isConflict ? SyncFileItem::None : SyncFileItem::Down;
        qCDebug(lcDisco) << "DODAD_INSTRUCTION_CONFLICT: File" << item->_file
                         << "if (serverEntry.checksumHeader.isEmpty())";
        qCDebug(lcDisco) << "DODAD_INSTRUCTION_CONFLICT: serverEntry.size:" << serverEntry.size
                         << "localEntry.size:" << localEntry.size << "serverEntry.modtime:" << serverEntry.modtime
                         << "localEntry.modtime:" << localEntry.modtime;
        return;
    }

    qCDebug(lcDisco) << "DODAD_INSTRUCTION_CONFLICT: File" << item->_file
                     << "if (!serverEntry.checksumHeader.isEmpty())";
    const auto up = _discovery->_journal->getUploadInfo(path._journalPath);
    if (up._valid && up._contentChecksum == serverEntry.checksumHeader) {
        // An upload finished on the server but its result was never recorded. The local file
        // is what went up only while it is that very version: size and time alone survive an
        // edit in place, and a record that does not name the version proves nothing.
        quint64 inode = 0;
        qint64 changeTime = 0;
        const bool unchanged = up._modtime == localEntry.modtime && up._size == localEntry.size && up._inode != 0 &&
            up._inode == localEntry.inode &&
            FileSystem::getInodeAndChangeTime(_discovery->_localRoot + path._localPath, &inode, &changeTime) &&
            inode == up._inode && changeTime == up._ctime;
        item->_instruction = unchanged ? DODAD_INSTRUCTION_NONE : DODAD_INSTRUCTION_SYNC;
        item->_direction = SyncFileItem::Up;
        if (!unchanged) {
            // What goes up is the local file: nothing of the server's copy describes it (its
            // checksum would label the new content).
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
        }
        qCDebug(lcDisco) << "DODAD_INSTRUCTION_SYNC: File" << item->_file
                         << "if (up._valid && up._contentChecksum == serverEntry.checksumHeader)";
        qCDebug(lcDisco) << "DODAD_INSTRUCTION_SYNC: up._valid:" << up._valid
                         << "up._contentChecksum:" << up._contentChecksum
                         << "serverEntry.checksumHeader:" << serverEntry.checksumHeader;

        SyncJournalFileRecord rec;
        if (_discovery->_journal->getFileRecord(path._journalPath, &rec)) {
            // The server's size and time are stored, never the local ones.
            rec._path = path._journalPath.toUtf8();
            rec._etag = serverEntry.etag;
            rec._fileId = serverEntry.fileId;
            rec._modtime = serverEntry.modtime;
            rec._type = item->_type;
            rec._fileSize = serverEntry.size;
            rec._remotePerm = serverEntry.remotePerm;
            rec._isShared =
                serverEntry.remotePerm.hasPermission(RemotePermissions::PermShared) || serverEntry.sharedByMe;
            rec._sharedByMe = serverEntry.sharedByMe;
            rec._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
            rec._checksumHeader = serverEntry.checksumHeader;
            const auto result = _discovery->_journal->setFileRecord(rec);
            if (!result)
                qCWarning(lcDisco) << "Error when setting the file record to the database" << rec._path
                                   << result.error();
        }
        return;
    }

    qCDebug(lcDisco) << "DODAD_INSTRUCTION_SYNC: File" << item->_file
                     << "if (!up._valid && up._contentChecksum != serverEntry.checksumHeader)"
                     << "up._valid:" << up._valid << "up._contentChecksum:" << up._contentChecksum
                     << "serverEntry.checksumHeader:" << serverEntry.checksumHeader;
    // The download compares the content and keeps the local version as a conflict copy
    // when it differs.
    item->_instruction = DODAD_INSTRUCTION_CONFLICT;
    item->_direction = SyncFileItem::None;
}

QStringList ProcessDirectoryJob::queryEditorsKeepingFileBusy(const SyncFileItemPtr &item, const PathTuple &path) const
{
    QStringList matchingEditorsKeepingFileBusy;
    if (item->isDirectory() || item->_direction != SyncFileItem::Up)
        return matchingEditorsKeepingFileBusy;
    if (!path._localPath.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        return matchingEditorsKeepingFileBusy;

    const auto editorsKeepingFileBusy =
        Utility::queryProcessInfosKeepingFileOpen(_discovery->_localRoot + path._localPath);
    for (const auto &detectedEditor : editorsKeepingFileBusy) {
        if (detectedEditor.executableName.startsWith(QStringLiteral("PowerPDF"), Qt::CaseInsensitive))
            matchingEditorsKeepingFileBusy.push_back(detectedEditor.executableName);
    }
    if (!matchingEditorsKeepingFileBusy.isEmpty())
        matchingEditorsKeepingFileBusy.push_back(QStringLiteral("PowerPDF.exe"));
    return matchingEditorsKeepingFileBusy;
}

void ProcessDirectoryJob::processFileFinalizeStep(const SyncFileItemPtr &item, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const PathTuple &path, const SyncJournalFileRecord &dbEntry,
    QueryMode recurseQueryServer)
{
    bool recurse = item->isDirectory() || localEntry.isDirectory || serverEntry.isDirectory;
    // A local folder against a server file does not descend.
    if (item->_instruction == DODAD_INSTRUCTION_CONFLICT && !item->isDirectory())
        recurse = false;
    if (_localQueryMode != NormalQuery && _serverQueryMode != NormalQuery)
        recurse = false;

    if ((item->_direction == SyncFileItem::Down || item->_instruction == DODAD_INSTRUCTION_NEW ||
            item->_instruction == DODAD_INSTRUCTION_CONFLICT || item->_instruction == DODAD_INSTRUCTION_SYNC) &&
        !isUsableModtime(item->_modtime)) {
        item->_instruction = DODAD_INSTRUCTION_ERROR;
        item->_errorString =
            QCoreApplication::translate("TBK::ProcessDirectoryJob", "Cannot sync due to invalid modification time");
        item->_status = SyncFileItem::NormalError;
    }

    if (item->_type != ItemTypeVirtualFile) {
        const auto editors = queryEditorsKeepingFileBusy(item, path);
        if (!editors.isEmpty()) {
            item->_instruction = DODAD_INSTRUCTION_ERROR;
            qCInfo(lcDisco) << "Failed, because it is open in the editor." << item->_file << "direction"
                            << item->_direction << editors;
            item->_errorString = QCoreApplication::translate(
                "TBK::ProcessDirectoryJob", "Could not upload file, because it is open in \"%1\".")
                                     .arg(editors.join(QStringLiteral(", ")));
            item->_status = SyncFileItem::SoftError;
            _discovery->_anotherSyncNeeded = true;
            _discovery->_scheduledSyncDelays.insert(path._journalPath, 60);
        }
    }

    if (dbEntry.isValid() && item->isDirectory()) {
        // The journal's status, except that a folder the server lists as encrypted never
        // becomes a plain one because the journal knew it as plain: what goes into it from
        // now on is encrypted. (Known as encrypted and listed as plain is refused before.)
        const bool listedEncrypted = serverEntry.isValid() && serverEntry.isDirectory && serverEntry.isE2eEncrypted;
        if (dbEntry.isE2eEncrypted() || !listedEncrypted) {
            item->_e2eEncryptionStatus =
                EncryptionStatusEnums::itemEncryptionStatusFromJournal(dbEntry._e2eEncryptionStatus);
        }
        if (item->isEncrypted()) {
            item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
                _discovery->_account->capabilities().clientSideEncryptionVersion());
        }
    }

    QueryMode recurseQueryLocal = _localQueryMode == ParentNotChanged                ? ParentNotChanged
        : (localEntry.isDirectory || item->_instruction == DODAD_INSTRUCTION_RENAME) ? NormalQuery
                                                                                     : ParentDontExist;
    processFileFinalize(item, path, recurse, recurseQueryLocal, recurseQueryServer);
}

void ProcessDirectoryJob::processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse,
    QueryMode recurseQueryLocal, QueryMode recurseQueryServer)
{
    if (isVfsWithSuffix()) {
        if (item->_type == ItemTypeVirtualFile) {
            addVirtualFileSuffix(path._targetPath);
            if (item->_instruction == DODAD_INSTRUCTION_RENAME)
                addVirtualFileSuffix(item->_renameTarget);
            else
                addVirtualFileSuffix(item->_file);
        }
        if (item->_type == ItemTypeVirtualFileDehydration && item->_instruction == DODAD_INSTRUCTION_SYNC &&
            item->_renameTarget.isEmpty()) {
            item->_renameTarget = item->_file;
            addVirtualFileSuffix(item->_renameTarget);
        }
    }

    if (item->_type == ItemTypeFile &&
        !_discovery->_options._vfs->isPlaceHolderInSync(_discovery->_localRoot + path._localPath)) {
        item->_instruction = DODAD_INSTRUCTION_UPDATE_VFS_METADATA;
    }

    if (path._journalPath != path._targetPath &&
        (item->_instruction == DODAD_INSTRUCTION_NONE || item->_instruction == DODAD_INSTRUCTION_UPDATE_METADATA)) {
        // Below a moved folder: the item moves with its parent.
        if (!_dirItem) {
            // At the root only the suffix of a placeholder can make the paths differ; the
            // item then stays where it is and nothing is moved.
            qCInfo(lcDisco) << "Paths differ at the root without a moved parent, leaving" << item->_file << "in place";
        } else {
            if (_dirItem->_instruction != DODAD_INSTRUCTION_RENAME)
                qCCritical(lcDisco, "ASSERT: \"%s\" in file %s, line %d",
                    "_dirItem && _dirItem->_instruction == DODAD_INSTRUCTION_RENAME", __FILE__, __LINE__);
            _discovery->_localRenames[path._journalPath] = path._targetPath;
            item->_instruction = DODAD_INSTRUCTION_RENAME;
            item->_renameTarget = path._targetPath;
            item->_direction = _dirItem->_direction;
        }
    }

    const auto instruction = item->_instruction;
    if (instruction == DODAD_INSTRUCTION_NONE || instruction == DODAD_INSTRUCTION_IGNORE ||
        instruction == DODAD_INSTRUCTION_UPDATE_METADATA) {
        qCDebug(lcDisco).noquote()
            << QStringLiteral("%1 %2 %3 %4").arg(item->_file).arg(instruction).arg(item->_direction).arg(item->_type);
    } else {
        qCInfo(lcDisco).noquote()
            << QStringLiteral("%1 %2 %3 %4").arg(item->_file).arg(instruction).arg(item->_direction).arg(item->_type);
    }

    if (item->isDirectory() && item->_instruction == DODAD_INSTRUCTION_SYNC)
        item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;

    const bool removed = item->_instruction == DODAD_INSTRUCTION_REMOVE;
    // Below a folder the user replaced by a file, everything is removed here: the folder is
    // walked like a removed one, so that what moved out of it is known first and a change
    // the server made at any depth below it reaches the folder's own decision.
    const bool replacedByFile = item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE &&
        item->_direction == SyncFileItem::Up && !item->isDirectory();
    // The mirror: below a folder the server replaced by a file, the server has removed
    // everything. The folder is walked in the main tree (its file comes from the server),
    // but the removed folders below it are its own sub-jobs, so that a local change at any
    // depth reaches the folder's decision and makes it a conflict rather than leaving an
    // upload into a folder the server no longer has.
    const bool replacedOnServer = item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE &&
        item->_direction == SyncFileItem::Down && !item->isDirectory();
    if (checkPermissions(item)) {
        if (item->_isRestoration && item->isDirectory())
            recurse = true;
    } else {
        recurse = false;
    }
    if (recurse) {
        auto job = new ProcessDirectoryJob(path, item, recurseQueryLocal, recurseQueryServer, _lastSyncTime, this);
        job->_insideEncryptedTree = _insideEncryptedTree || item->isEncrypted();
        if ((removed || replacedByFile) && !_walksRemovedFolder) {
            // A removed folder waits until the main tree is done: a rename found later
            // takes the removal back.
            job->setParent(_discovery);
            _discovery->enqueueDeletedDirectoryJob(path._journalPath, job);
        } else {
            // Inside a removed folder (the main tree is done by now), a removed folder is
            // walked as a sub-job: what it finds decides its parent's removal as well.
            if (removed || replacedByFile) {
                job->_walksRemovedFolder = true;
                _discovery->noteDirectoryBeingRestored(path._journalPath, item);
            } else if (replacedOnServer) {
                job->_walksRemovedFolder = true;
            }
            connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
            _queuedSubJobs.push_back(job);
        }
    } else {
        if (removed || (item->_type == ItemTypeVirtualFile && item->_instruction == DODAD_INSTRUCTION_NEW))
            _discovery->_deletedItems[path._journalPath] = item;
        emitItem(item);
    }
}

} // namespace TBK
