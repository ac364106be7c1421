#include "propagation/propagatelocalrename.h"

#include "propagation/propagatedownload.h"
#include "propagation/propagateremotemove.h"
#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaEnum>

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagateLocalRename, "pellaris.sync.propagator.localrename", QtInfoMsg)

namespace {
// Makes a read-only folder writable for a change; false when nothing was changed.
bool makeWritable(TamberlyPropagator *propagator, const QString &folder)
{
    try {
        if (FileSystem::isFolderReadOnly(std::filesystem::path(folder.toStdString()))) {
            FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadWrite);
            emit propagator->touchedFile(folder);
            return true;
        }
    } catch (const std::exception &e) {
        qCWarning(lcPropagateLocalRename)
            << "exception when checking parent folder access rights" << e.what() << folder;
    }
    return false;
}

void restoreReadOnly(TamberlyPropagator *propagator, const QString &folder)
{
    FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadOnly);
    emit propagator->touchedFile(folder);
}

// What a file was when it was copied: the original is removed only while it still is.
struct FileState
{
    bool valid = false;
    struct stat st
    {
    };
};

FileState fileState(const QString &path)
{
    FileState state;
    state.valid = ::lstat(QFile::encodeName(path).constData(), &state.st) == 0;
    return state;
}

bool sameFile(const FileState &a, const FileState &b)
{
    return a.valid && b.valid && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino &&
        a.st.st_size == b.st.st_size && a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec &&
        a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec && a.st.st_ctim.tv_sec == b.st.st_ctim.tv_sec &&
        a.st.st_ctim.tv_nsec == b.st.st_ctim.tv_nsec;
}

/// Moves a file or a folder tree to a place on another file system, where a rename
/// cannot go: everything is copied first (each file through a hidden temporary file
/// renamed into place, with its time and permissions), and only then are the originals
/// removed, each only while it is still what was copied. A failed copy removes the
/// copies made and leaves the originals alone. An original that changed meanwhile
/// (or cannot be removed) stays where it was: @p leftBehind tells, and the next run
/// takes it as a new file there.
class CrossDeviceMove
{
public:
    bool run(const QString &from, const QString &to, QString *error, bool *leftBehind)
    {
        if (!copy(from, to, error)) {
            rollBack();
            return false;
        }
        for (const auto &copied : qAsConst(_copiedFiles)) {
            QString removeError;
            if (!sameFile(fileState(copied.first), copied.second) || !FileSystem::remove(copied.first, &removeError)) {
                qCWarning(lcPropagateLocalRename)
                    << "kept" << copied.first << "after copying it to the other device" << removeError;
                *leftBehind = true;
            }
        }
        // Deepest folders first; a folder that is not empty now keeps what is in it.
        for (auto it = _copiedFolders.crbegin(); it != _copiedFolders.crend(); ++it) {
            if (FileSystem::checkOperation(FileSystem::Operation::Remove, *it) != 0 ||
                ::rmdir(QFile::encodeName(*it).constData()) != 0) {
                *leftBehind = true;
            }
        }
        return true;
    }

private:
    bool copy(const QString &from, const QString &to, QString *error)
    {
        const auto state = fileState(from);
        if (!state.valid) {
            *error = qt_error_string(errno);
            return false;
        }
        if (fileState(to).valid) {
            *error = qt_error_string(EEXIST);
            return false;
        }
        if (S_ISDIR(state.st.st_mode)) {
            if (!FileSystem::mkpath(to, error)) {
                return false;
            }
            _created.append(to);
            _copiedFolders.append(from);
            const auto entries =
                QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
            for (const auto &entry : entries) {
                if (!copy(from + QLatin1Char('/') + entry, to + QLatin1Char('/') + entry, error)) {
                    return false;
                }
            }
            return true;
        }
        if (S_ISREG(state.st.st_mode)) {
            if (!copyFile(from, to, state, error)) {
                return false;
            }
            _created.append(to);
            _copiedFiles.append({from, state});
            return true;
        }
        // Links and special files are not the client's to copy: they stay where they are.
        return true;
    }

    static bool copyFile(const QString &from, const QString &to, const FileState &state, QString *error)
    {
        QFile source(from);
        if (!source.open(QIODevice::ReadOnly)) {
            *error = source.errorString();
            return false;
        }
        const QFileInfo target(to);
        const QString tmpPath = target.absolutePath() + QLatin1Char('/') +
            QFileInfo(createDownloadTmpFileName(target.fileName())).fileName();
        QFile tmp(tmpPath);
        if (!tmp.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            *error = tmp.errorString();
            return false;
        }
        tmp.setPermissions(source.permissions());
        bool ok = true;
        qint64 copied = 0;
        while (ok && copied < state.st.st_size) {
            const QByteArray block = source.read(1024 * 1024);
            if (block.isEmpty()) {
                // The file ended early or could not be read: it is not copied whole.
                *error = source.error() != QFileDevice::NoError
                    ? source.errorString()
                    : PropagateLocalRename::tr("The file changed while it was copied");
                ok = false;
                break;
            }
            ok = FileSystem::writeAll(tmp, block, error);
            copied += block.size();
        }
        tmp.close();
        if (ok && tmp.error() != QFileDevice::NoError) {
            *error = tmp.errorString();
            ok = false;
        }
        if (ok && !sameFile(fileState(from), state)) {
            // A copy torn by a change would be taken for the version the server has.
            *error = PropagateLocalRename::tr("The file changed while it was copied");
            ok = false;
        }
        ok = ok && FileSystem::syncFileData(tmpPath, error) && FileSystem::setModTime(tmpPath, state.st.st_mtime) &&
            FileSystem::rename(tmpPath, to, error);
        if (!ok) {
            FileSystem::remove(tmpPath);
        }
        return ok;
    }

    void rollBack()
    {
        for (auto it = _created.crbegin(); it != _created.crend(); ++it) {
            if (QFileInfo(*it).isDir()) {
                ::rmdir(QFile::encodeName(*it).constData()); // only while empty: nothing but copies is removed
            } else {
                FileSystem::remove(*it);
            }
        }
    }

    QStringList _created; // in the order they were made
    QVector<QPair<QString, FileState>> _copiedFiles;
    QStringList _copiedFolders; // outermost first
};
} // namespace

PropagateLocalRename::PropagateLocalRename(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
    qCDebug(lcPropagateLocalRename) << _item->_file << _item->_renameTarget << _item->_originalFile;
}

void PropagateLocalRename::start()
{
    if (propagator()->_abortRequested) {
        return;
    }
    if (_item->_isRestoration) {
        moveBack();
        return;
    }
    if (_item->_instruction == DOdadEnums::DODAD_INSTRUCTION_CONFLICT) {
        meetServerCaseTwin();
        return;
    }

    const auto fileAlreadyMoved = !QFileInfo::exists(propagator()->fullLocalPath(_item->_originalFile));
    const auto previousNameInDb = propagator()->adjustRenamedPath(_item->_file);
    const auto existingFile = propagator()->fullLocalPath(previousNameInDb);
    const auto targetFile = propagator()->fullLocalPath(_item->_renameTarget);
    const bool alreadyMoved = fileAlreadyMoved && QFileInfo::exists(existingFile);

    auto pinState = PinState::Unspecified;
    if (!alreadyMoved) {
        if (const auto pin = propagator()->syncOptions()._vfs->pinState(previousNameInDb)) {
            pinState = *pin;
        }
    }

    qCDebug(lcPropagateLocalRename) << _item->_file << _item->_renameTarget << _item->_originalFile << previousNameInDb
                                    << (alreadyMoved ? "original file has already moved"
                                                     : "original file is still there");

    // Whether the file this job moves is the one its record was made with, as far as its
    // inode tells: a copy across file systems gives the moved file another inode.
    quint64 inodeBeforeMove = 0;
    const bool inodeKnownBeforeMove =
        !_item->isDirectory() && !alreadyMoved && FileSystem::getInode(existingFile, &inodeBeforeMove);

    if (_item->_file != _item->_renameTarget && !_item->isDirectory() && _item->_inode != 0) {
        // Another file may have taken the name since discovery (one of this run's downloads,
        // a program saving through a new file): moved, it would be recorded as the server's.
        quint64 inode = 0;
        if (FileSystem::getInode(existingFile, &inode) && inode != _item->_inode) {
            qCInfo(lcPropagateLocalRename) << "Not moving" << existingFile << ": another file took its place";
            propagator()->_needsAnotherSync = true;
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::Generic);
            return;
        }
    }

    if (_item->_file != _item->_renameTarget) {
        propagator()->reportProgress(*_item, 0);
        qCDebug(lcPropagateLocalRename) << "MOVE " << existingFile << " => " << targetFile;

        if (QString::compare(_item->_file, _item->_renameTarget, Qt::CaseInsensitive) != 0 &&
            propagator()->localFileNameClash(_item->_renameTarget)) {
            qCInfo(lcPropagateLocalRename) << "renaming a case clashed item" << _item->_file << _item->_renameTarget;
            if (_item->isDirectory()) {
                done(SyncFileItem::FileNameClash,
                    tr("Folder %1 cannot be renamed because of a local file or folder name clash!").arg(_item->_file),
                    ErrorCategory::Generic);
                return;
            }
            doneAfterCaseClashConflict(propagator()->createCaseClashConflict(_item, existingFile));
            return;
        }

        const QString targetParent = QFileInfo(targetFile).absolutePath();
        const QString sourceParent = QFileInfo(existingFile).absolutePath();
        const bool targetParentWritable = makeWritable(propagator(), targetParent);
        const bool sourceParentWritable = sourceParent != targetParent && makeWritable(propagator(), sourceParent);

        emit propagator()->touchedFile(existingFile);
        emit propagator()->touchedFile(targetFile);
        QString renameError;
        // Never replaces what stands at the target.
        bool renamed = FileSystem::rename(existingFile, targetFile, &renameError);
        if (!renamed && errno == EXDEV) {
            // The two places are on different file systems (a mount point inside the
            // folder): copied and removed instead, or the rename would fail for ever.
            qCInfo(lcPropagateLocalRename) << "cross-device move of" << existingFile << "to" << targetFile;
            bool leftBehind = false;
            QString copyError;
            renamed = CrossDeviceMove().run(existingFile, targetFile, &copyError, &leftBehind);
            if (!renamed) {
                renameError = tr("%1 could not be moved to %2, on another file system (cross-device move): %3")
                                  .arg(_item->_file, _item->_renameTarget, copyError);
            }
            if (leftBehind) {
                propagator()->_needsAnotherSync = true;
            }
        }

        if (targetParentWritable) {
            restoreReadOnly(propagator(), targetParent);
        }
        if (sourceParentWritable) {
            restoreReadOnly(propagator(), sourceParent);
        }
        if (!renamed) {
            done(SyncFileItem::NormalError, renameError, ErrorCategory::Generic);
            return;
        }
    }

    // The record lies where an earlier move of this run put it, or else under the recorded
    // name: an item renamed here in case only is found under its new name, which has none
    // (a folder's records below it would stay behind, and its changes here never go up).
    SyncJournalFileRecord oldRecord;
    QStringList recordedPaths {alreadyMoved ? previousNameInDb : _item->_originalFile};
    recordedPaths.append(propagator()->adjustRenamedPath(_item->_originalFile));
    recordedPaths.removeDuplicates();
    for (const auto &path : qAsConst(recordedPaths)) {
        if (!propagator()->_journal->getFileRecord(path, &oldRecord)) {
            qCWarning(lcPropagateLocalRename) << "could not get file from local DB" << path;
            done(
                SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(path), ErrorCategory::Generic);
            return;
        }
        // Under another name, only this item's own record.
        if (oldRecord.isValid() && path != recordedPaths.constFirst() && oldRecord._fileId != _item->_fileId) {
            oldRecord = SyncJournalFileRecord();
        }
        if (oldRecord.isValid()) {
            break;
        }
    }

    if (alreadyMoved && !deleteOldDbRecord(previousNameInDb)) {
        return;
    }
    if (!deleteOldDbRecord(_item->_originalFile)) {
        qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << _item->_originalFile;
        return;
    }
    if (oldRecord.isValid() && !deleteOldDbRecord(oldRecord.path())) {
        return;
    }

    auto &vfs = propagator()->syncOptions()._vfs;
    if (!vfs->setPinState(_item->_renameTarget, pinState)) {
        qCWarning(lcPropagateLocalRename)
            << "Could not set pin state of" << _item->_renameTarget << "to old value" << pinState;
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::Generic);
        return;
    }

    const auto oldFile = _item->_file;

    if (!_item->isDirectory()) {
        SyncFileItem newItem(*_item);
        if (oldRecord.isValid()) {
            newItem._checksumHeader = oldRecord._checksumHeader;
        }
        if (!updateMetadataOrEnd(newItem)) {
            return;
        }
        // A file that was not the recorded one keeps the record's inode. A change of case
        // carries local changes along; another file of one size and second swapped in at
        // the old name is told apart only by its inode, and with its own the next run
        // would take it as synced and never send it.
        if (oldRecord.isValid() && inodeKnownBeforeMove && inodeBeforeMove != oldRecord._inode &&
            !PropagateRemoteMove::keepRecordedInode(propagator()->_journal, newItem.destination(), oldRecord._inode)) {
            done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(newItem.destination()),
                ErrorCategory::Generic);
            return;
        }
    } else {
        // The records lie below the recorded name, which a folder renamed here in case only
        // no longer has. They move as they are, each with its own inode and times: written
        // anew from what is on disk now, they would vouch for files nobody looked at.
        const QString recordedFolder = oldRecord.isValid() ? oldRecord.path() : recordedPaths.constLast();
        if (const auto moved = propagator()->moveRecordsBelow(recordedFolder, _item->_renameTarget); !moved) {
            done(moved.error().status, moved.error().text, ErrorCategory::Generic);
            return;
        }
        propagator()->_renamedFolders.insert(oldFile, _item->_renameTarget);
        if (!PropagateRemoteMove::adjustSelectiveSync(propagator()->_journal, oldFile, _item->_renameTarget)) {
            done(SyncFileItem::FatalError, tr("Failed to rename file"), ErrorCategory::Generic);
            return;
        }
    }

    if (pinState != PinState::Inherited && !vfs->setPinState(_item->_renameTarget, pinState)) {
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::Generic);
        return;
    }

    propagator()->_journal->commit(QStringLiteral("localRename"));
    done(SyncFileItem::Success, QString(), ErrorCategory::None);
}

void PropagateLocalRename::moveBack()
{
    // The journal's records stay as they are: they are the item's, at the name it goes back to.
    const QString from = propagator()->fullLocalPath(_item->_file);
    const QString to = propagator()->fullLocalPath(_item->_renameTarget);
    const auto fail = [this](const QString &reason) {
        _item->_isRestoration = false;
        _item->_errorString.clear();
        done(SyncFileItem::SoftError,
            tr("\"%1\" could not be moved back to \"%2\", where the server keeps it: %3")
                .arg(_item->_file, _item->_renameTarget, reason),
            ErrorCategory::Generic);
    };
    quint64 inode = 0;
    if (!FileSystem::getInode(from, &inode) || inode != _item->_inode) {
        fail(tr("it changed since it was found"));
        return;
    }
    QString error;
    // Its old folder may have gone here, which then stays on the server for it.
    // Never through a link: the item stays inside the synced folder.
    QString below = propagator()->localPath();
    const QStringList folders = _item->_renameTarget.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i + 1 < folders.size(); ++i) {
        below = QDir::cleanPath(below + QLatin1Char('/') + folders.at(i));
        const QFileInfo info(below);
        if (info.isSymLink() || (info.exists() && !info.isDir())) {
            fail(tr("\"%1\" is no folder").arg(QDir::toNativeSeparators(below)));
            return;
        }
        if (!info.exists() && !FileSystem::mkpath(below, &error)) {
            fail(error);
            return;
        }
    }
    emit propagator()->touchedFile(from);
    emit propagator()->touchedFile(to);
    // Never replaces what stands at the old name.
    if (!FileSystem::rename(from, to, &error)) {
        fail(error);
        return;
    }
    qCInfo(lcPropagateLocalRename) << "Moved back" << from << "to" << to;
    done(SyncFileItem::Success, QString(), ErrorCategory::None);
}

void PropagateLocalRename::meetServerCaseTwin()
{
    // The file has no record, and gets none: what stands at the server's name afterwards is
    // compared with the server's file by the next run, as for any name created on both sides.
    // Where discovery found the name held here (`_originalFile`, its record), the file goes
    // aside at once: a placeholder holds a name without a file of that name on the disk.
    const QString file = propagator()->adjustRenamedPath(_item->_file);
    const QString from = propagator()->fullLocalPath(file);
    const QString to = propagator()->fullLocalPath(_item->_renameTarget);
    quint64 inode = 0;
    if (!FileSystem::getInode(from, &inode) || inode != _item->_inode) {
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::Generic);
        return;
    }
    emit propagator()->touchedFile(from);
    emit propagator()->touchedFile(to);
    QString error;
    const bool nameHeld = _item->_originalFile == _item->_renameTarget;
    // Never replaces what stands at the name.
    if (!nameHeld && FileSystem::rename(from, to, &error)) {
        qCInfo(lcPropagateLocalRename) << "Moved" << from << "to the server's name" << to;
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::Success, QString(), ErrorCategory::None);
        return;
    }
    if (!nameHeld && errno != EEXIST) {
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError, error, ErrorCategory::Generic);
        return;
    }
    // Something holds the name here: this file is kept as the conflict copy of its file.
    auto base = SyncFileItemPtr::create(*_item);
    base->_file = _item->_renameTarget;
    base->_originalFile = _item->_renameTarget;
    base->_renameTarget.clear();
    SyncJournalFileRecord record;
    base->_previousModtime =
        propagator()->_journal->getFileRecord(base->_file, &record) && record.isValid() ? record._modtime : 0;
    if (!propagator()->createConflict(base, associatedComposite(), &error, file)) {
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError, error, ErrorCategory::Generic);
        return;
    }
    done(SyncFileItem::Conflict, QString(), ErrorCategory::None);
}

bool PropagateLocalRename::deleteOldDbRecord(const QString &fileName)
{
    SyncJournalFileRecord oldRecord;
    if (!propagator()->_journal->getFileRecord(fileName, &oldRecord)) {
        qCWarning(lcPropagateLocalRename) << "could not get file from local DB" << fileName;
        done(
            SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(fileName), ErrorCategory::Generic);
        return false;
    }
    if (!propagator()->_journal->deleteFileRecord(fileName)) {
        qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << fileName;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(fileName),
            ErrorCategory::Generic);
        return false;
    }
    return true;
}

} // namespace TBK
