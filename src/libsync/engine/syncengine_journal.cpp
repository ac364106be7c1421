// Journal maintenance around a run: side tables kept in step with the run's items.

#include "engine/syncengine.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "config/filesystem.h"
#include "networkjobs/deletejob.h"
#include "syncjournaldb.h"

#include <QLoggingCategory>
#include <QUrlQuery>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

using namespace DOdadEnums;

namespace {
bool isTransferCandidate(const SyncFileItemPtr &item, SyncFileItem::Direction direction)
{
    return item->_direction == direction && item->_type == ItemTypeFile &&
        (item->_instruction == DODAD_INSTRUCTION_NEW || item->_instruction == DODAD_INSTRUCTION_CONFLICT ||
            item->_instruction == DODAD_INSTRUCTION_SYNC || item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE);
}
} // namespace

void SyncEngine::processCaseClashConflictsBeforeDiscovery()
{
    QSet<QByteArray> parents;
    const auto paths = _journal->caseClashConflictRecordPaths();
    for (const auto &path : paths) {
        const int slash = path.lastIndexOf('/');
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
        if (syncItem->_direction != SyncFileItem::Down || syncItem->_isSelectiveSync)
            continue;
        switch (syncItem->_instruction) {
        case DODAD_INSTRUCTION_SYNC:
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << syncItem->_file;
            syncItem->_instruction = DODAD_INSTRUCTION_CONFLICT;
            break;
        case DODAD_INSTRUCTION_REMOVE:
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
    const auto deletedInfos = _journal->getAndDeleteStaleDownloadInfos(downloadFilePaths);
    for (const auto &deletedInfo : deletedInfos) {
        // Temporary file names come from the journal: only plain names below the
        // sync root are ever removed.
        const QString tmpName = deletedInfo._tmpfile;
        if (tmpName.isEmpty() || tmpName.contains(QLatin1String("..")) || tmpName.startsWith(QLatin1Char('/')))
            continue;
        const QString tmppath = _propagator ? _propagator->fullLocalPath(tmpName) : fullLocalPath(tmpName);
        qCInfo(lcEngine) << "Deleting stale temporary file: " << tmppath;
        FileSystem::remove(tmppath);
    }
}

void SyncEngine::deleteStaleUploadInfos(const SyncFileItemVector &syncItems)
{
    QSet<QString> uploadFilePaths;
    for (const auto &it : syncItems) {
        if (isTransferCandidate(it, SyncFileItem::Up))
            uploadFilePaths.insert(it->_file);
    }
    const auto ids = _journal->deleteStaleUploadInfos(uploadFilePaths);
    if (!_account->capabilities().chunkingNg())
        return;
    for (const uint transferId : ids) {
        if (transferId == 0)
            continue;
        const QUrl url = Utility::concatUrlPath(_account->url(),
            QStringLiteral("remote.php/dav/uploads/") + _account->davUser() + QLatin1Char('/') +
                QString::number(transferId),
            QUrlQuery());
        auto job = new DeleteJob(_account, url, this);
        job->start();
    }
}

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
        if (conflictRecordPaths.contains(bapath))
            continue;
        ConflictRecord record;
        record.path = bapath;
        record.basePath = Utility::conflictFileBaseNameFromPattern(bapath);
        SyncJournalFileRecord baseRecord;
        if (_journal->getFileRecord(record.basePath, &baseRecord) && baseRecord.isValid())
            record.baseFileId = baseRecord._fileId;
        _journal->setConflictRecord(record);
    }
}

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
