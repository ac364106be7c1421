/*
 * Makes a folder from the server on the local disk and records it in the journal. It first deals
 * with a file or link in the way, then refuses a name that clashes by case, opens a read-only
 * parent for the time of the creation, makes the folder and sets its permissions. The journal
 * record comes last, so that a failed creation leaves none.
 */
#include "propagation/propagatelocalmkdir.h"

#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <filesystem>

namespace TBK {

using namespace DOdadEnums;

Q_LOGGING_CATEGORY(lcPropagateLocalMkdir, "pellaris.sync.propagator.localmkdir", QtInfoMsg)

PropagateLocalMkdir::PropagateLocalMkdir(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

void PropagateLocalMkdir::start()
{
    if (propagator()->_abortRequested) {
        return;
    }
    startLocalMkdir();
}

void PropagateLocalMkdir::startLocalMkdir()
{
    const QDir newDir(propagator()->fullLocalPath(_item->_file));
    const QString newDirStr = QDir::toNativeSeparators(newDir.path());

    const QFileInfo existing(newDirStr);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well. A
    // link to a folder also counts as an obstacle, while a real folder passes and is reused.
    if ((existing.exists() || existing.isSymLink()) && (!existing.isDir() || existing.isSymLink())) {
        // A file (or a link) stands where the folder goes.
        if (_replaceExistingFile && existing.isFile() && !existing.isSymLink() &&
            !FileSystem::verifyFileUnchanged(newDirStr, _item->_previousSize, _item->_previousModtime)) {
            // The user changed the file after discovery decided to replace it.
            propagator()->_needsAnotherSync = true;
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::Generic);
            return;
        }
        // When neither branch applies, the obstacle stays, and the check around mkpath() further
        // down ends the job with an error.
        if (_replaceExistingFile) {
            QString removeError;
            emit propagator()->touchedFile(newDirStr);
            if (!FileSystem::remove(newDirStr, &removeError)) {
                done(SyncFileItem::NormalError, tr("could not delete file %1, error: %2").arg(newDirStr, removeError),
                    ErrorCategory::Generic);
                return;
            }
        } else if (_item->_instruction == DODAD_INSTRUCTION_CONFLICT) {
            QString error;
            if (!propagator()->createConflict(_item, associatedComposite(), &error)) {
                done(SyncFileItem::SoftError, error, ErrorCategory::Generic);
                return;
            }
        }
    }

    // On such a file system, making Docs where docs exists would silently end up in docs and mix
    // the contents of two server folders.
    if (Utility::fsCasePreserving() && propagator()->localFileNameClash(_item->_file)) {
        qCWarning(lcPropagateLocalMkdir) << "New folder to create locally already exists with different case:"
                                         << _item->_file;
        done(SyncFileItem::FileNameClash,
            tr("Folder %1 cannot be created because of a local file or folder name clash!").arg(newDirStr),
            ErrorCategory::Generic);
        return;
    }

    const QString parentPath = QFileInfo(newDirStr).absolutePath();
    // A read-only parent would refuse the new entry. The flag records that the parent was changed
    // here, so one that was writable before is not made read-only afterwards. An exception is just
    // logged: if the parent really blocks the creation, mkpath() fails and ends the job.
    bool parentMadeWritable = false;
    try {
        if (FileSystem::isFolderReadOnly(std::filesystem::path(parentPath.toStdString()))) {
            FileSystem::setFolderPermissions(parentPath, FileSystem::FolderPermissions::ReadWrite);
            emit propagator()->touchedFile(parentPath);
            parentMadeWritable = true;
        }
    } catch (const std::exception &e) {
        qCWarning(lcPropagateLocalMkdir) << "exception when checking parent folder access rights" << e.what()
                                         << parentPath;
    }

    emit propagator()->touchedFile(newDirStr);
    // A link standing for the folder would lead the folder's contents out of the sync.
    if (QFileInfo(newDirStr).isSymLink() || !FileSystem::mkpath(newDirStr) || !QFileInfo(newDirStr).isDir()) {
        done(SyncFileItem::NormalError, tr("Could not create folder %1").arg(newDirStr), ErrorCategory::Generic);
        return;
    }

    // One of the four rights is enough to keep the folder writable, for instance PermAddFile
    // alone. A null set says nothing about rights and changes nothing.
    if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::PermRename) &&
        !_item->_remotePerm.hasPermission(RemotePermissions::PermMove) &&
        !_item->_remotePerm.hasPermission(RemotePermissions::PermAddFile) &&
        !_item->_remotePerm.hasPermission(RemotePermissions::PermAddSubdirs)) {
        FileSystem::setFolderPermissions(newDirStr, FileSystem::FolderPermissions::ReadOnly);
    }

    if (parentMadeWritable) {
        FileSystem::setFolderPermissions(parentPath, FileSystem::FolderPermissions::ReadOnly);
        emit propagator()->touchedFile(parentPath);
    }

    // The record's etag is invalid until the folder's contents are done, so that an
    // interrupted run lists the folder again.
    SyncFileItem newItem = *_item;
    // Changed on a copy, so that _item keeps the ETag it came with.
    newItem._etag = "_invalid_";
    if (!updateMetadataOrEnd(newItem)) {
        return;
    }
    propagator()->_journal->commit(QStringLiteral("localMkdir"));

    // A folder that replaced a conflicting item is reported as Conflict although it was made in
    // full; done() does not blacklist that status.
    const auto resultStatus =
        _item->_instruction == DODAD_INSTRUCTION_CONFLICT ? SyncFileItem::Conflict : SyncFileItem::Success;
    done(resultStatus, QString(), ErrorCategory::None);
}

} // namespace TBK
