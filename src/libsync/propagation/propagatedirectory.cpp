/*
 * Propagates one directory in two stages: first the directory's own job, then the composite
 * holding the jobs of its contents. scheduleSelfOrChild() is the gate between them: it starts the
 * own job, hands out nothing while that runs, and then passes calls on to the composite.
 * slotFirstJobFinished() either asks the propagator for more work or ends the directory with the
 * failed status. When the composite reports, slotSubJobsFinished() settles journal records, folder
 * time and permissions before finishing. The stages share _item, whose status and error text
 * describe a failure.
 */
#include "propagation/propagatedirectory.h"

#include "propagation/propagateitemjob.h"
#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "syncjournaldb.h"

#include <QFileInfo>
#include <QLoggingCategory>

#include <filesystem>
#include <sys/stat.h>

namespace TBK {

using namespace DOdadEnums;

Q_DECLARE_LOGGING_CATEGORY(lcDirectory)
Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

PropagateDirectory::PropagateDirectory(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
    , _subJobs(std::make_unique<PropagatorCompositeJob>(propagator))
{
    // createJob() may give null; then the directory has no first stage and the contents can start
    // at once. The methods below test _firstJob for this, and also because it becomes null again
    // once the job has finished.
    _firstJob = propagator->createJob(item);
    if (_firstJob) {
        connect(_firstJob, &PropagatorJob::finished, this, &PropagateDirectory::slotFirstJobFinished);
        _firstJob->setAssociatedComposite(_subJobs.get());
    }
    connect(_subJobs.get(), &PropagatorJob::finished, this, &PropagateDirectory::slotSubJobsFinished);
}

PropagateDirectory::~PropagateDirectory() = default;

// Counts on the item of the directory's own job, so a call changes nothing when there is no such
// job or when it has already finished and been forgotten.
void PropagateDirectory::increaseAffectedCount()
{
    if (_firstJob) {
        _firstJob->item()->_affectedItems++;
    }
}

PropagatorJob::JobParallelism PropagateDirectory::parallelism() const
{
    // A directory may be parallel only when both its job and its contents may.
    if ((_firstJob && _firstJob->parallelism() != FullParallelism) || _subJobs->parallelism() != FullParallelism) {
        return WaitForFinished;
    }
    return FullParallelism;
}

bool PropagateDirectory::scheduleSelfOrChild()
{
    if (_state == Finished) {
        return false;
    }
    // Running starts with the first call and covers both stages; the own job keeps a state of its
    // own, which the next two tests read.
    if (_state == NotYetStarted) {
        _state = Running;
    }
    if (_firstJob && _firstJob->state() == NotYetStarted) {
        return _firstJob->scheduleSelfOrChild();
    }
    if (_firstJob && _firstJob->state() == Running) {
        // The contents wait until the directory's own job has finished.
        return false;
    }
    // Reached once there is no own job left to wait for. The flag is set before the attempt, so
    // the folder's record is tried a single time however often the scheduler calls.
    if (!_contentsStarted) {
        _contentsStarted = true;
        if (!recordEncryptedFolderBeforeContents()) {
            qCWarning(lcDirectory) << "The contents of" << _item->destination()
                                   << "are not propagated:" << _item->_errorString;
            // The contents are stopped before the directory reports its failure: without the
            // parent's record their jobs would not know that they have to encrypt.
            abort(AbortType::Synchronous);
            finishJob(SyncFileItem::FatalError);
            return false;
        }
    }
    return _subJobs->scheduleSelfOrChild();
}

// Writes a provisional record from a copy of the item. True also covers the cases where nothing
// had to be written; on false the item already carries status and error text for the caller.
bool PropagateDirectory::recordEncryptedFolderBeforeContents()
{
    if (!_item->isDirectory() || !_item->isEncrypted() ||
        _item->_e2eEncryptionStatusRemote == EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted) {
        return true;
    }
    const auto instruction = _item->_instruction;
    if (instruction == DODAD_INSTRUCTION_REMOVE || instruction == DODAD_INSTRUCTION_IGNORE ||
        instruction == DODAD_INSTRUCTION_ERROR) {
        return true;
    }
    const QString path = _item->destination();
    SyncJournalFileRecord record;
    // False here is a failed read of the database. A path the journal does not know comes back as
    // success with an invalid record, and goes on to the write below.
    if (!propagator()->_journal->getFileRecord(path, &record)) {
        _item->_status = SyncFileItem::FatalError;
        _item->_errorString = tr("could not get file %1 from local DB").arg(path);
        return false;
    }
    // An encrypted record that already exists stays as it is; writing over it would replace its
    // etag with the provisional one.
    if (record.isValid() && record.isE2eEncrypted()) {
        return true;
    }
    // Until the folder's contents are done, its etag is not the server's: an interrupted
    // run lists the folder again.
    SyncFileItem provisional = *_item;
    // Set on the copy alone: _item keeps the real etag, which slotSubJobsFinished() records once
    // the contents are done.
    provisional._etag = "_invalid_";
    const auto result = propagator()->_journal->setFileRecord(
        provisional.toSyncJournalFileRecordWithInode(propagator()->fullLocalPath(path)));
    if (!result) {
        _item->_status = SyncFileItem::FatalError;
        _item->_errorString = tr("Error writing metadata to the database: %1").arg(result.error());
        return false;
    }
    qCInfo(lcDirectory) << "Recorded the encrypted folder" << path << "before its contents";
    return true;
}

void PropagateDirectory::abort(PropagatorJob::AbortType abortType)
{
    if (_firstJob) {
        // Its abort is quick and synchronous whatever was asked.
        _firstJob->abort(AbortType::Synchronous);
    }
    if (abortType == AbortType::Asynchronous) {
        // Connected before the composite is told to abort, since it may emit during that call. The
        // unique connection keeps a second abort from passing the signal on twice.
        connect(
            _subJobs.get(), &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished, Qt::UniqueConnection);
    }
    _subJobs->abort(abortType);
}

void PropagateDirectory::slotFirstJobFinished(SyncFileItem::Status status)
{
    // The first job deletes itself later; forget it now.
    _firstJob = nullptr;

    // These three results leave a usable directory behind. With another one, say SoftError, the
    // contents are aborted and the directory itself finishes with SoftError.
    if (status != SyncFileItem::Success && status != SyncFileItem::Restoration && status != SyncFileItem::Conflict) {
        // A directory that has already finished must not report a second time.
        if (_state != Finished) {
            // The contents of a directory that could not be set up are not propagated.
            abort(AbortType::Synchronous);
            qCInfo(lcPropagator) << "PropagateDirectory::slotFirstJobFinished"
                                 << "emit finished" << status;
            finishJob(status);
        }
        return;
    }
    // Nothing of the contents is started here. The next scheduling round reaches
    // scheduleSelfOrChild() with _firstJob null and goes through to the composite.
    propagator()->scheduleNextJob();
}

void PropagateDirectory::applyFolderPermissions()
{
    const auto &perms = _item->_remotePerm;
    // Without permissions from the server the local ones are left alone.
    if (perms.isNull()) {
        return;
    }
    const bool canAddFile = perms.hasPermission(RemotePermissions::PermAddFile);
    const bool canRename = perms.hasPermission(RemotePermissions::PermRename);
    const bool canMove = perms.hasPermission(RemotePermissions::PermMove);
    const bool canAddSubDirectories = perms.hasPermission(RemotePermissions::PermAddSubdirs);

    // After a move the folder may stand at the old or the new name, so both are looked up; names
    // that are empty, absent or equal add nothing.
    QStringList paths;
    const auto addIfExists = [&](const QString &rel) {
        const auto full = propagator()->fullLocalPath(rel);
        if (!rel.isEmpty() && QFileInfo::exists(full) && !paths.contains(full)) {
            paths.append(full);
        }
    };
    addIfExists(_item->_file);
    addIfExists(_item->_renameTarget);

    const auto logPermissions = [](const char *what, const QString &path) {
        struct stat st
        {
        };
        // lstat describes a link itself, not its target. The mask drops the file type bits, so
        // mode 040755 is logged as 755.
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
            qCDebug(lcDirectory) << what << path << QString::number(st.st_mode & 07777, 8);
        }
    };

    if (!canAddFile && !canRename && !canMove && !canAddSubDirectories) {
        for (const auto &path : paths) {
            logPermissions("old permissions", path);
            if (!FileSystem::setFolderPermissions(path, FileSystem::FolderPermissions::ReadOnly)) {
                _item->_status = SyncFileItem::NormalError;
                _item->_errorString = tr("The folder %1 cannot be made read-only: %2").arg(_item->_file, path);
            }
            logPermissions("new permissions", path);
        }
    } else if (canAddFile || !(canRename && canMove) || !canAddSubDirectories) {
        for (const auto &path : paths) {
            logPermissions("old permissions", path);
            if (!FileSystem::setFolderPermissions(path, FileSystem::FolderPermissions::ReadWrite)) {
                _item->_status = SyncFileItem::NormalError;
                _item->_errorString = tr("The folder %1 cannot be made read-only: %2").arg(path, path);
            }
            logPermissions("new permissions", path);
        }
    }
}

// With an empty item, failed contents or a folder moved back, this passes the status on and writes
// nothing. A provisional record then stays, and its etag makes the next run list the folder again.
void PropagateDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    // A folder moved back to where the journal has it keeps its records as they are.
    const bool movedBack = _item->_instruction == DODAD_INSTRUCTION_RENAME && _item->_isRestoration;
    if (!_item->isEmpty() && status == SyncFileItem::Success && !movedBack) {
        if (_subJobs->anyCaseClashChild()) {
            _item->_isAnyCaseClashChild = true;
        }
        if (_subJobs->anyInvalidCharChild()) {
            _item->_isAnyInvalidCharChild = true;
        }

        // The flag takes the records below the old name along. With equal names nothing may be
        // deleted, as that would remove the records of the contents just propagated.
        if (_item->_instruction == DODAD_INSTRUCTION_RENAME && _item->_originalFile != _item->_renameTarget) {
            if (!propagator()->_journal->deleteFileRecord(_item->_originalFile, true)) {
                qCWarning(lcDirectory) << "could not delete file from local DB" << _item->_originalFile;
                _item->_status = SyncFileItem::FatalError;
                _item->_errorString = tr("could not delete file %1 from local DB").arg(_item->_originalFile);
                qCInfo(lcPropagator) << "PropagateDirectory::slotSubJobsFinished"
                                     << "emit finished" << SyncFileItem::FatalError;
                finishJob(SyncFileItem::FatalError);
                return;
            }
        }

        if (_item->_instruction == DODAD_INSTRUCTION_NEW && _item->_direction == SyncFileItem::Down) {
            if (_item->_modtime <= 0) {
                // The local status changes together with the item's, because it is what keeps the
                // record from being written below and what finishJob() reports.
                status = _item->_status = SyncFileItem::NormalError;
                _item->_errorString = tr("Error updating metadata due to invalid modification time");
                qCWarning(lcDirectory) << "Error writing to the database for file" << _item->_file;
            } else {
                // Creating the contents changed the folder's time; give it the server's.
                qCDebug(lcPropagator) << "setModTime" << propagator()->fullLocalPath(_item->destination())
                                      << _item->_modtime;
                FileSystem::setModTime(propagator()->fullLocalPath(_item->destination()), _item->_modtime);
            }
        }

        if (_item->_instruction == DODAD_INSTRUCTION_RENAME || _item->_instruction == DODAD_INSTRUCTION_NEW ||
            _item->_instruction == DODAD_INSTRUCTION_UPDATE_METADATA) {
            // Permissions come after the contents: a folder made read-only earlier could not have
            // taken its new files.
            applyFolderPermissions();

            // A directory with a rejected child keeps its old record, so that the next
            // run visits it again. A folder moved on the server only, where this computer
            // has none at either name, gets no record: the next run finds it as it is.
            if (!_item->_isAnyCaseClashChild && !_item->_isAnyInvalidCharChild && status == SyncFileItem::Success &&
                FileSystem::fileExists(propagator()->fullLocalPath(_item->destination()))) {
                const auto result = TamberlyPropagator::staticUpdateMetadata(*_item, propagator()->localPath(),
                    propagator()->syncOptions()._vfs.data(), propagator()->_journal, Vfs::AllMetadata);
                if (!result) {
                    status = _item->_status = SyncFileItem::FatalError;
                    _item->_errorString = tr("Error updating metadata: %1").arg(result.error());
                    qCWarning(lcDirectory)
                        << "Error writing to the database for file" << _item->_file << "with" << result.error();
                } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
                    _item->_status = SyncFileItem::SoftError;
                    _item->_errorString = tr("File is currently in use");
                }
            }
        }
    }
    qCInfo(lcPropagator) << "PropagateDirectory::slotSubJobsFinished"
                         << "emit finished" << status << _item->_file;
    finishJob(status);
}

} // namespace TBK
