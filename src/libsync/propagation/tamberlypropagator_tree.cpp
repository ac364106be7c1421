// Turning the run's sorted item vector into the job tree.

#include "propagation/encrypted/removeunlistedcopiesjob.h"
#include "propagation/encrypted/updatee2eefoldermetadatajob.h"
#include "propagation/tamberlypropagator.h"
#include "syncjournaldb.h"
#include "utility.h"

#include "propagation/propagatedirectory.h"
#include "propagation/propagateitemjob.h"
#include "propagation/propagaterootdirectory.h"

#include <QLoggingCategory>
#include <QRegularExpression>

namespace TBK {

using namespace DOdadEnums;

Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

void TamberlyPropagator::start(SyncFileItemVector &&items)
{
    _abortRequested = false;

    // Partial sync: keep the matching items and every folder above them.
    const auto regex = _syncOptions.fileRegex();
    if (regex.isValid()) {
        QSet<QStringRef> names;
        for (auto &i : items) {
            if (regex.match(i->_file).hasMatch()) {
                int index = -1;
                QStringRef ref;
                do {
                    ref = i->_file.midRef(0, index);
                    names.insert(ref);
                    index = ref.lastIndexOf(QLatin1Char('/'));
                } while (index > 0);
            }
        }
        items.erase(std::remove_if(items.begin(), items.end(),
                        [&names](const SyncFileItemPtr &i) { return !names.contains(QStringRef(&i->_file)); }),
            items.end());
    }

    adjustDeletedFoldersWithNewChildren(items);
    keepRemovedFoldersWithServerChanges(items);
    resetDelayedUploadTasks();

    _rootJob = std::make_unique<PropagateRootDirectory>(this);

    QVector<QPair<QString /* path */, PropagateDirectory *>> directories;
    directories.push_back(qMakePair(QString(), _rootJob.get()));
    QVector<PropagatorJob *> directoriesToRemove;
    QString removedDirectory;
    QString maybeConflictDirectory;

    for (const auto &item : qAsConst(items)) {
        if (item->_instruction == DODAD_INSTRUCTION_RENAME ||
            (!item->_originalFile.isEmpty() && item->_originalFile != item->destination())) {
            // A folder removal waits for every move out of it: until the move is done, what
            // it moves is still inside. Items come in the order of their new names, so a move
            // may come before the removal of the folder it leaves.
            _moves.append(item);
        }
        if (!removedDirectory.isEmpty() && item->_file.startsWith(removedDirectory)) {
            // The removal of the parent covers this item.
            auto *delDirJob = directoriesToRemove.isEmpty()
                ? nullptr
                : qobject_cast<PropagateDirectory *>(directoriesToRemove.first());

            const auto isNewDirectory = item->isDirectory() &&
                (item->_instruction == DODAD_INSTRUCTION_NEW || item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE);

            if (item->_instruction == DODAD_INSTRUCTION_REMOVE || isNewDirectory) {
                if (delDirJob) {
                    delDirJob->increaseAffectedCount();
                }
                continue;
            } else if (item->_instruction == DODAD_INSTRUCTION_IGNORE) {
                // Not carried out, but an error found on the way (a folder that cannot be
                // read, an item held back after an earlier failure) keeps the folder.
                noteOutcome(*item);
                continue;
            } else if (item->_instruction == DODAD_INSTRUCTION_RENAME) {
                // A move out of the removed folder is placed by its destination.
            } else {
                qCWarning(lcPropagator) << "WARNING:  Job within a removed directory?  This should not happen!"
                                        << item->_file << item->_instruction;
            }
        }

        if (!maybeConflictDirectory.isEmpty()) {
            if (item->destination().startsWith(maybeConflictDirectory)) {
                qCInfo(lcPropagator) << "Skipping job inside CONFLICT directory" << item->_file << item->_instruction;
                item->_instruction = DODAD_INSTRUCTION_NONE;
                continue;
            }
            maybeConflictDirectory.clear();
        }

        while (!item->destination().startsWith(directories.last().first)) {
            directories.pop_back();
        }

        if (item->isDirectory()) {
            startDirectoryPropagation(item, directories, directoriesToRemove, removedDirectory, items);
        } else if (!directories.last().second->item()->_isFileDropDetected) {
            startFilePropagation(item, directories, directoriesToRemove, removedDirectory, maybeConflictDirectory);
        }
    }

    for (auto *it : qAsConst(directoriesToRemove)) {
        _rootJob->appendDirDeletionJob(it);
    }

    connect(_rootJob.get(), &PropagatorJob::finished, this, &TamberlyPropagator::emitFinished);
    _nextJobQueued = false;
    scheduleNextJob();
}

void TamberlyPropagator::startDirectoryPropagation(const SyncFileItemPtr &item,
    QVector<QPair<QString, PropagateDirectory *>> &directories, QVector<PropagatorJob *> &directoriesToRemove,
    QString &removedDirectory, const SyncFileItemVector &items)
{
    auto *directoryPropagationJob = new PropagateDirectory(this, item);

    if (item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE && item->_direction == SyncFileItem::Up) {
        // A local folder replaces a remote file: its contents follow in the next run.
        const QString prefix = item->destination() + QLatin1Char('/');
        for (const auto &dirItem : items) {
            if (dirItem->destination().startsWith(prefix)) {
                dirItem->_instruction = DODAD_INSTRUCTION_NONE;
                _needsAnotherSync = true;
            }
        }
    }

    if (item->_instruction == DODAD_INSTRUCTION_REMOVE) {
        // Removals run last, deepest first.
        directoriesToRemove.prepend(directoryPropagationJob);
        _deferredItems.insert(item.data());
        removedDirectory = item->_file + QLatin1Char('/');

        keepFoldersAboveUnrecorded(directories, item);
    } else {
        directories.last().second->appendJob(directoryPropagationJob);
    }
    directories.push_back(qMakePair(item->destination() + QLatin1Char('/'), directoryPropagationJob));

    if (item->_isFileDropDetected) {
        // Files dropped by others join the folder's file list first; its files follow next run.
        directoryPropagationJob->appendJob(new UpdateE2eeFolderMetadataJob(this, item, item->_file));
        item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
        _needsAnotherSync = true;
    } else if (item->_isEncryptedMetadataNeedUpdate) {
        processE2eeMetadataMigration(item, directories);
    }
    // Copies of its files that the folder still holds (their first removal failed) go
    // while the folder stays where it was; a folder that goes takes them along.
    if (!item->_unlistedCopiesToRemove.isEmpty() && item->_instruction != DODAD_INSTRUCTION_REMOVE &&
        item->_instruction != DODAD_INSTRUCTION_TYPE_CHANGE && item->_instruction != DODAD_INSTRUCTION_RENAME) {
        directoryPropagationJob->appendJob(new RemoveUnlistedCopiesJob(this, item));
    }
}

void TamberlyPropagator::processE2eeMetadataMigration(
    const SyncFileItemPtr &item, QVector<QPair<QString, PropagateDirectory *>> &directories)
{
    const QString encryptedPath = item->_encryptedFileName.isEmpty() ? item->_file : item->_encryptedFileName;
    if (item->_e2eEncryptionServerCapability < EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0) {
        directories.last().second->appendJob(new UpdateE2eeFolderMetadataJob(this, item, encryptedPath));
        item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
        return;
    }
    // The whole tree migrates with its top folder, under one lock.
    const QString topName = item->_file.section(QLatin1Char('/'), 0, 0);
    SyncFileItemPtr topItem = item;
    for (const auto &dir : qAsConst(directories)) {
        if (dir.first == topName + QLatin1Char('/') && dir.second->item()) {
            topItem = dir.second->item();
            break;
        }
    }
    auto existing = _migrationJobs.value(topName);
    if (existing) {
        if (topItem != item)
            existing->addSubJobItem(encryptedPath, item);
    } else {
        auto *job = new UpdateMigratedE2eeMetadataJob(this, topItem,
            Utility::trailingSlashPath(Utility::noLeadingSlashPath(remotePath())) + topName, remotePath());
        if (topItem != item)
            job->addSubJobItem(encryptedPath, item);
        _migrationJobs.insert(topName, job);
        directories.last().second->appendJob(job);
    }
    item->_instruction = DODAD_INSTRUCTION_UPDATE_METADATA;
}

void TamberlyPropagator::startFilePropagation(const SyncFileItemPtr &item,
    QVector<QPair<QString, PropagateDirectory *>> &directories, QVector<PropagatorJob *> &directoriesToRemove,
    QString &removedDirectory, QString &maybeConflictDirectory)
{
    if (item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE) {
        // A local folder stands where a file comes: the file waits until the end.
        if (auto *job = createJob(item)) {
            directoriesToRemove.prepend(job);
            _deferredItems.insert(item.data());
        }
        removedDirectory = item->_file + QLatin1Char('/');
        keepFoldersAboveUnrecorded(directories, item);
    } else {
        directories.last().second->appendTask(item);
    }

    if (item->_instruction == DODAD_INSTRUCTION_CONFLICT) {
        // The contents of a conflicting directory are left alone.
        maybeConflictDirectory = item->_file + QLatin1Char('/');
    }
}

void TamberlyPropagator::keepFoldersAboveUnrecorded(
    QVector<QPair<QString, PropagateDirectory *>> &directories, const SyncFileItemPtr &deferred)
{
    // A deferred removal or type change runs after everything else, and not at all when
    // something below it fails or the run is aborted. The folders above it finish first:
    // were their new ETags recorded, the next runs would take them as synced and never look
    // at the change again. Their metadata is updated by the next run instead.
    bool aboveIsRecorded = false;
    for (auto &dir : directories) {
        const auto instruction = dir.second->item()->_instruction;
        if (instruction == DODAD_INSTRUCTION_UPDATE_METADATA) {
            dir.second->item()->_instruction = DODAD_INSTRUCTION_NONE;
        } else if (instruction == DODAD_INSTRUCTION_RENAME || instruction == DODAD_INSTRUCTION_NEW) {
            aboveIsRecorded = true;
        }
    }
    // A folder moved or made in this run must be recorded all the same, and the ETag its
    // move brings back already covers the server's change: its record gets an invalid
    // ETag instead, so that the next run lists it again.
    const QString destination = deferred->destination();
    const int slash = destination.lastIndexOf(QLatin1Char('/'));
    if (aboveIsRecorded && slash > 0) {
        _journal->schedulePathForRemoteDiscovery(destination.left(slash));
    }
}

void TamberlyPropagator::keepRemovedFoldersWithServerChanges(SyncFileItemVector &items)
{
    // A folder removed locally goes on the server with everything in it. When the server
    // changed something inside since, that content would be lost: the folder is created
    // again locally instead, and only its unchanged entries are removed on the server.
    QHash<QString, SyncFileItemPtr> removedFolders;
    for (const auto &item : qAsConst(items)) {
        if (item->isDirectory() && item->_instruction == DODAD_INSTRUCTION_REMOVE &&
            item->_direction == SyncFileItem::Up) {
            removedFolders.insert(item->_file, item);
        }
    }
    if (removedFolders.isEmpty()) {
        return;
    }
    for (const auto &item : qAsConst(items)) {
        const bool serverContent = item->_direction == SyncFileItem::Down &&
            (item->_instruction == DODAD_INSTRUCTION_NEW || item->_instruction == DODAD_INSTRUCTION_SYNC ||
                item->_instruction == DODAD_INSTRUCTION_CONFLICT ||
                item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE);
        if (!serverContent) {
            continue;
        }
        const QString path = item->destination();
        for (int slash = path.indexOf(QLatin1Char('/')); slash > 0; slash = path.indexOf(QLatin1Char('/'), slash + 1)) {
            const auto folder = removedFolders.value(path.left(slash));
            if (folder && folder->_instruction == DODAD_INSTRUCTION_REMOVE) {
                qCWarning(lcPropagator) << "The removed folder" << folder->_file << "holds" << path
                                        << "changed on the server; the folder is kept";
                folder->_instruction = DODAD_INSTRUCTION_NEW;
                folder->_direction = SyncFileItem::Down;
                _needsAnotherSync = true;
            }
        }
    }
}

void TamberlyPropagator::adjustDeletedFoldersWithNewChildren(SyncFileItemVector &items)
{
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const auto &item = *it;
        if (!item->isDirectory() || item->_instruction != DODAD_INSTRUCTION_NEW ||
            item->_direction != SyncFileItem::Up || item->_file == QLatin1String("/")) {
            continue;
        }
        const auto parts = item->_file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.isEmpty() || parts.first().isEmpty()) {
            continue;
        }
        const auto topLevel = parts.first();
        auto topIt = std::find_if(it, items.rend(), [&](const SyncFileItemPtr &i) { return i->_file == topLevel; });
        if (topIt == items.rend()) {
            continue;
        }
        // Forwards from the top-level folder up to this item.
        auto fwd = topIt.base() - 1;
        for (; fwd != items.end(); ++fwd) {
            const auto &candidate = *fwd;
            if (candidate->_file == item->_file && candidate != *topIt) {
                break;
            }
            if (candidate->isDirectory() && candidate->_instruction == DODAD_INSTRUCTION_REMOVE &&
                candidate->_direction == SyncFileItem::Down &&
                item->_file.startsWith(candidate->_file + QLatin1Char('/'))) {
                qCWarning(lcPropagator)
                    << "WARNING: New directory to upload " << item->_file << "is in the removed directories tree "
                    << candidate->_file
                    << " This should not happen! But, we are going to reupload the entire folder structure.";
                candidate->_instruction = DODAD_INSTRUCTION_NEW;
                candidate->_direction = SyncFileItem::Up;
            }
            if (candidate->_file == item->_file) {
                break;
            }
        }
    }
}

} // namespace TBK
