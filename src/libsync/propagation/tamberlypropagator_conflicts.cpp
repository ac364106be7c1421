// Conflict copies and the local disk-space check.

#include "propagation/tamberlypropagator.h"

#include "propagation/propagaterootdirectory.h"
#include "propagation/propagatorcompositejob.h"

#include "account/capabilities.h"
#include "config/filesystem.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <functional>

namespace TBK {

using namespace DOdadEnums;

Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

namespace {
// Copies of one file made in the same second would get one name. The rename never replaces,
// so a name that is taken (by an earlier copy, or by whatever a program just made) is
// passed over for the copy's next number. `pathOf(copy)` is the full path of a candidate;
// the number of the copy made, or 0 with `error` set.
int renameToFreeName(const QString &from, const std::function<QString(int)> &pathOf, QString *error)
{
    constexpr int mostCopiesInOneSecond = 100;
    for (int copy = 1; copy <= mostCopiesInOneSecond; ++copy) {
        if (FileSystem::rename(from, pathOf(copy), error))
            return copy;
        if (errno != EEXIST)
            return 0;
    }
    return 0;
}
} // namespace

TamberlyPropagator::DiskSpaceResult TamberlyPropagator::diskSpaceCheck() const
{
    const qint64 freeBytes = Utility::freeDiskSpace(_localDir);
    if (freeBytes < 0) {
        // Unknown free space never blocks a download.
        return DiskSpaceEnough;
    }
    if (freeBytes < criticalFreeSpaceLimit()) {
        return DiskSpaceCriticallyLow;
    }
    if (freeBytes - (_rootJob ? _rootJob->committedDiskSpace() : 0) < freeSpaceLimit()) {
        return DiskSpaceLow;
    }
    return DiskSpaceEnough;
}

bool TamberlyPropagator::createConflict(
    const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error, const QString &localFile)
{
    const QString fn = fullLocalPath(localFile.isEmpty() ? item->_file : localFile);
    const auto conflictModTime = FileSystem::getModTime(fn);
    if (conflictModTime <= 0) {
        *error = tr("Impossible to get modification time for file in conflict %1").arg(fn);
        return false;
    }

    const bool uploadConflicts = account()->capabilities().uploadConflictFiles();
    const QString conflictUserName = uploadConflicts ? account()->davDisplayName() : QString();
    const auto conflictName = [&](int copy) {
        return Utility::makeConflictFileName(
            item->_file, Utility::qDateTimeFromTime_t(conflictModTime), conflictUserName, copy);
    };

    emit touchedFile(fn);
    QString renameError;
    const int copy = renameToFreeName(
        fn,
        [&](int copy) {
            const QString path = fullLocalPath(conflictName(copy));
            emit touchedFile(path);
            return path;
        },
        &renameError);
    if (copy == 0) {
        if (FileSystem::isFileLocked(fn)) {
            emit seenLockedFile(fn);
        }
        *error = renameError;
        return false;
    }
    const QString conflictFileName = conflictName(copy);
    const QString conflictFilePath = fullLocalPath(conflictFileName);
    qCInfo(lcPropagator) << "Created conflict file" << fn << "->" << conflictFileName;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.basePath = item->_file.toUtf8();
    SyncJournalFileRecord baseRecord;
    if (_journal->getFileRecord(item->_originalFile, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _journal->setConflictRecord(conflictRecord);

    // A folder set aside takes its files along: their records no longer stand for anything
    // at their old paths. Kept, they would make a file the user later puts back there look
    // like the synced one, and a removal on the server would remove it here.
    if (QFileInfo(conflictFilePath).isDir() && !_journal->deleteFileRecord(item->_file, true)) {
        *error = tr("Could not remove the records below %1 from the local database").arg(item->_file);
        return false;
    }

    // The conflict copy goes to the server in this run when the server wants it.
    if (uploadConflicts && composite && !QFileInfo(conflictFilePath).isDir()) {
        auto conflictItem = SyncFileItemPtr::create();
        conflictItem->_file = conflictFileName;
        conflictItem->_type = ItemTypeFile;
        conflictItem->_direction = SyncFileItem::Up;
        conflictItem->_instruction = DODAD_INSTRUCTION_NEW;
        conflictItem->_modtime = conflictModTime;
        conflictItem->_size = item->_previousSize;
        emit newItem(conflictItem);
        composite->appendTask(conflictItem);
    }

    _needsAnotherSync = true;
    return true;
}

std::optional<QString> TamberlyPropagator::createCaseClashConflict(
    const SyncFileItemPtr &item, const QString &temporaryDownloadedFile)
{
    QString filename;
    if (item->_type == ItemTypeFile) {
        filename = fullLocalPath(item->_file);
    } else if (item->_type == ItemTypeVirtualFileDownload) {
        filename = fullLocalPath(item->_file + syncOptions()._vfs->fileSuffix());
    }

    auto conflictModTime = filename.isEmpty() ? 0 : FileSystem::getModTime(filename);
    if (conflictModTime <= 0) {
        // On a case-sensitive file system the clashing name need not exist in exactly this
        // spelling; the downloaded file's time names the copy then.
        conflictModTime = FileSystem::getModTime(temporaryDownloadedFile);
    }
    if (conflictModTime <= 0) {
        return tr("Impossible to get modification time for file in conflict %1").arg(filename);
    }

    const auto conflictName = [&](int copy) {
        return Utility::makeCaseClashConflictFileName(item->_file, Utility::qDateTimeFromTime_t(conflictModTime), copy);
    };

    emit touchedFile(filename);
    QString renameError;
    const int copy = renameToFreeName(
        temporaryDownloadedFile,
        [&](int copy) {
            const QString path = fullLocalPath(conflictName(copy));
            emit touchedFile(path);
            qCInfo(lcPropagator) << "rename from" << temporaryDownloadedFile << "to" << path;
            return path;
        },
        &renameError);
    if (copy == 0) {
        if (FileSystem::isFileLocked(filename)) {
            emit seenLockedFile(filename);
        }
        return renameError;
    }
    const auto conflictFileName = conflictName(copy);
    const auto conflictFilePath = fullLocalPath(conflictFileName);
    FileSystem::setFileHidden(conflictFilePath, false);
    qCInfo(lcPropagator) << "Created case clash conflict file" << filename << "->" << conflictFilePath;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.basePath = (item->_renameTarget.isEmpty() ? item->_file : item->_renameTarget).toUtf8();
    SyncJournalFileRecord baseRecord;
    if (_journal->getFileRecord(item->_originalFile, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _journal->setCaseConflictRecord(conflictRecord);
    account()->reportClientStatus(ClientStatusReportingStatus::DownloadError_ConflictCaseClash);

    _needsAnotherSync = true;
    return {};
}

} // namespace TBK
