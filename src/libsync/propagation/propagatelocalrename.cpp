#include "propagation/propagatelocalrename.h"

#include "propagation/propagateremotemove.h"
#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaEnum>

#include <filesystem>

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
            qCWarning(lcPropagateLocalRename) << "exception when checking parent folder access rights" << e.what()
                                              << folder;
        }
        return false;
    }

    void restoreReadOnly(TamberlyPropagator *propagator, const QString &folder)
    {
        FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadOnly);
        emit propagator->touchedFile(folder);
    }
}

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

    qCDebug(lcPropagateLocalRename) << _item->_file << _item->_renameTarget << _item->_originalFile
                                    << previousNameInDb
                                    << (alreadyMoved ? "original file has already moved" : "original file is still there");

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
        const bool renamed = FileSystem::rename(existingFile, targetFile, &renameError);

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

    SyncJournalFileRecord oldRecord;
    if (!propagator()->_journal->getFileRecord(alreadyMoved ? previousNameInDb : _item->_originalFile, &oldRecord)) {
        qCWarning(lcPropagateLocalRename) << "could not get file from local DB" << _item->_originalFile;
        done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(_item->_originalFile),
            ErrorCategory::Generic);
        return;
    }

    if (alreadyMoved && !deleteOldDbRecord(previousNameInDb)) {
        return;
    }
    if (!deleteOldDbRecord(_item->_originalFile)) {
        qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << _item->_originalFile;
        return;
    }

    auto &vfs = propagator()->syncOptions()._vfs;
    if (!vfs->setPinState(_item->_renameTarget, pinState)) {
        qCWarning(lcPropagateLocalRename) << "Could not set pin state of" << _item->_renameTarget << "to old value"
                                          << pinState;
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
    } else {
        // Collected first: the journal is not changed while it is being walked.
        // Only the paths are kept: a record handed to the callback lives as long as the call.
        QStringList below;
        const auto dbQueryResult = propagator()->_journal->getFilesBelowPath(
            oldFile.toUtf8(), [&below](const SyncJournalFileRecord &record) { below.append(record.path()); });
        if (!dbQueryResult) {
            done(SyncFileItem::FatalError, tr("Failed to propagate directory rename in hierarchy"),
                ErrorCategory::Generic);
            return;
        }
        for (const auto &oldFileNameString : qAsConst(below)) {
            // Whole path components only: "a" holds "a/x" but not "ab".
            if (oldFileNameString != oldFile && !oldFileNameString.startsWith(oldFile + QLatin1Char('/'))) {
                continue;
            }
            const QString newFileNameString = _item->_renameTarget + oldFileNameString.mid(oldFile.size());
            if (oldFileNameString == newFileNameString) {
                continue;
            }
            SyncJournalFileRecord oldRecordBelow;
            if (!propagator()->_journal->getFileRecord(oldFileNameString, &oldRecordBelow)) {
                qCWarning(lcPropagateLocalRename) << "could not get file from local DB" << oldFileNameString;
                done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(oldFileNameString),
                    ErrorCategory::Generic);
                return;
            }
            if (!propagator()->_journal->deleteFileRecord(oldFileNameString)) {
                qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << oldFileNameString;
                done(SyncFileItem::NormalError,
                    tr("Could not delete file record %1 from local DB").arg(oldFileNameString), ErrorCategory::Generic);
                return;
            }
            auto newItem = SyncFileItem::fromSyncJournalFileRecord(oldRecordBelow);
            newItem->_file = newFileNameString;
            const auto result = propagator()->updateMetadata(*newItem);
            if (!result) {
                done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
                    ErrorCategory::Generic);
                return;
            }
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

bool PropagateLocalRename::deleteOldDbRecord(const QString &fileName)
{
    SyncJournalFileRecord oldRecord;
    if (!propagator()->_journal->getFileRecord(fileName, &oldRecord)) {
        qCWarning(lcPropagateLocalRename) << "could not get file from local DB" << fileName;
        done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(fileName),
            ErrorCategory::Generic);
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
