/*
 * Deletes leftover server copies of an encrypted folder's files, one after another, while holding
 * the folder's lock. The work is a chain of asynchronous answers: start() fetches the folder's
 * metadata, metadataFetched() sorts the copies into those due now and those that stay, the
 * metadata upload takes the lock, and removeNext() works through the list until unlockThenEnd()
 * and end() close the job. Problems don't stop the chain at once but collect in _errors, which
 * decides the item's final status. _kept records separately that some copy remains, so that the
 * folder is looked at again in the next run.
 */
#include "propagation/encrypted/removeunlistedcopiesjob.h"

#include "config/filesystem.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/foldermetadata.h"
#include "networkjobs/deletejob.h"
#include "propagation/tamberlypropagator.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSet>

#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcRemoveUnlistedCopies, "pellaris.sync.propagator.removeunlistedcopies", QtInfoMsg)

namespace {
// Gives an empty string for an item directly in the sync root: "a/b.txt" gives "a", while "b.txt"
// (no slash, -1) and "/b.txt" (slash at 0) both give "".
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? path.left(slash) : QString();
}
} // namespace

// The folder has a local and a server path, which differ once its name is encrypted. Without an
// encrypted name the local path serves as both.
RemoveUnlistedCopiesJob::RemoveUnlistedCopiesJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : RemoveUnlistedCopiesJob(propagator, item, item->_file,
          item->_encryptedFileName.isEmpty() ? item->_file : item->_encryptedFileName, item->_unlistedCopiesToRemove)
{ }

RemoveUnlistedCopiesJob::RemoveUnlistedCopiesJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item,
    const QString &folder, const QString &folderServerPath, const QVector<UnlistedCopyRecord> &copies)
    : E2eeMetadataPropagatorJob(propagator)
    , _item(item)
    , _folder(folder)
    , _folderServerPath(folderServerPath)
    , _copies(copies)
{ }

RemoveUnlistedCopiesJob *RemoveUnlistedCopiesJob::forRemovedFile(
    TamberlyPropagator *propagator, const SyncFileItemPtr &item)
{
    // The folder's two paths come from different fields, since the copy's server path need not
    // match the file's local one. The single record holds the copy's server path, its ETag and the
    // local file it belongs to.
    auto *job = new RemoveUnlistedCopiesJob(propagator, item, parentOf(item->_file), parentOf(item->_unlistedCopyPath),
        {UnlistedCopyRecord {item->_unlistedCopyPath, item->_unlistedCopyEtag, item->_file}});
    job->_ofRemovedFile = true;
    return job;
}

// Defined here, where the handler's type is complete: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
RemoveUnlistedCopiesJob::~RemoveUnlistedCopiesJob() = default;

QString RemoveUnlistedCopiesJob::settleRemoval(
    SyncJournalDb *journal, const UnlistedCopyRecord &copy, DeleteJob *job, bool *retry)
{
    const int httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    *retry = false;
    // Qt reports a 404 as an error, so it is tested by its status. A request that got no HTTP
    // answer has status 0 and falls through to the retry at the end.
    if (job->reply()->error() == QNetworkReply::NoError || httpStatus == 404) {
        qCInfo(lcRemoveUnlistedCopies) << "Removed the unlisted copy" << copy.path << "of" << copy.file;
        journal->deleteUnlistedCopy(copy.path);
        return QString();
    }
    if (httpStatus == 412) {
        // Another version, theirs to keep; or gone already (the condition fails on a missing
        // file too), also by an earlier removal of this client's whose answer was lost. Either
        // way nothing of this client's is left to remove; which of the two it was, the answer
        // does not tell.
        journal->deleteUnlistedCopy(copy.path);
        // The text is reported although retry stays false: the item ends with an error, but the
        // journal has nothing left to try again.
        return tr("An earlier copy of %1 on the server was changed or removed since this client put it there: this "
                  "sync did not remove it, and a changed copy is someone else's to keep")
            .arg(QDir::toNativeSeparators(copy.file));
    }
    qCWarning(lcRemoveUnlistedCopies) << "Could not remove the unlisted copy" << copy.path << httpStatus;
    *retry = true;
    return tr("An earlier copy of %1 that the server holds could not be removed; it is tried again in the next sync: "
              "%2")
        .arg(QDir::toNativeSeparators(copy.file), job->errorStringParsingBody());
}

void RemoveUnlistedCopiesJob::start()
{
    if (_ofRemovedFile && !recordCopyOfRemovedFile()) {
        propagator()->_needsAnotherSync = true;
        _item->_status = SyncFileItem::SoftError;
        _item->_errorString = tr("Local file changed during sync.");
        finishJob(SyncFileItem::SoftError);
        return;
    }
    SyncJournalFileRecord topFolder;
    // A failed journal read is treated like a missing record. _handler is still null on this path,
    // which unlockThenEnd() allows for.
    if (!propagator()->_journal->getRootE2eFolderRecord(_folderServerPath, &topFolder) || !topFolder.isValid()) {
        keepAll(tr("the folder is not known as encrypted here"));
        return;
    }
    _handler = std::make_unique<EncryptedFolderMetadataHandler>(propagator()->account(),
        propagator()->fullRemotePath(_folderServerPath), propagator()->remotePath(), propagator()->_journal,
        topFolder.path());
    connect(_handler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &RemoveUnlistedCopiesJob::metadataFetched);
    _handler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

bool RemoveUnlistedCopiesJob::recordCopyOfRemovedFile()
{
    // Just before anything is removed: a file put back meanwhile is the user's again, and
    // the next run decides anew.
    if (FileSystem::fileExists(propagator()->fullLocalPath(_item->_file)))
        return false;
    auto *journal = propagator()->_journal;
    // These writes and the deletion of the file's record belong to the one commit below, so an
    // interruption can't leave the journal without both. The missing file record is also what lets
    // metadataFetched() see the file as removed by the user.
    for (const auto &copy : qAsConst(_copies))
        journal->setUnlistedCopy(copy);
    journal->deleteFileRecord(_item->_file);
    // A copy that stays is looked for again in the next run, whatever the folder's ETag.
    journal->schedulePathForRemoteDiscovery(_folder);
    journal->commit(QStringLiteral("Unlisted copy of a removed file"));
    return true;
}

void RemoveUnlistedCopiesJob::metadataFetched(int statusCode, const QString &message)
{
    // Answered again when the lock that the metadata's upload takes is refused.
    if (statusCode != 200) {
        keepAll(message);
        return;
    }
    if (std::exchange(_metadataSeen, true))
        return;
    const auto metadata = _handler->folderMetadata();
    QSet<QString> listedFiles;
    QSet<QString> listedNames;
    // Without valid metadata both sets stay empty, so no copy counts as listed and only those of
    // files the user removed can become due.
    if (metadata && metadata->isValid()) {
        for (const auto &file : metadata->files()) {
            listedFiles.insert(file.originalFilename);
            listedNames.insert(file.encryptedFilename);
        }
    }
    for (const auto &copy : qAsConst(_copies)) {
        // Only the last path component is compared with the metadata's names: "a/b/x1" gives "x1".
        // Without a slash, lastIndexOf() returns -1 and mid(0) keeps the whole string.
        const QString copyName = copy.path.mid(copy.path.lastIndexOf(QLatin1Char('/')) + 1);
        const QString fileName = copy.file.mid(copy.file.lastIndexOf(QLatin1Char('/')) + 1);
        if (listedNames.contains(copyName)) {
            // Listed, it is a file of the folder now: not a copy to remove.
            qCWarning(lcRemoveUnlistedCopies) << "The folder's metadata lists" << copy.path << "; not removing it";
            propagator()->_journal->deleteUnlistedCopy(copy.path);
            continue;
        }
        SyncJournalFileRecord record;
        // All three conditions must hold: the journal could be read, it has no record of the file,
        // and no local file exists. A failed read therefore counts as "not removed" and the copy
        // stays.
        const bool removedByUser = propagator()->_journal->getFileRecord(copy.file, &record) && !record.isValid() &&
            !FileSystem::fileExists(propagator()->fullLocalPath(copy.file));
        if (listedFiles.contains(fileName) || removedByUser) {
            _toRemove.append(copy);
        } else {
            qCInfo(lcRemoveUnlistedCopies)
                << "Not removing" << copy.path << "yet: the folder does not list" << copy.file;
            _kept = true;
        }
    }
    // Nothing is due, so the lock is not taken and there is nothing to release.
    if (_toRemove.isEmpty()) {
        end();
        return;
    }
    // Taking the lock stores the metadata again, as it is.
    connect(_handler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this, [this](int code, const QString &) {
        if (code != 200 || !_handler->isFolderLocked()) {
            keepAll(tr("the folder could not be locked"));
            return;
        }
        removeNext();
    });
    // KeepLock leaves the folder locked after the upload, because the deletions that follow send
    // the lock's token.
    _handler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void RemoveUnlistedCopiesJob::keepAll(const QString &reason)
{
    _kept = true;
    _errors << tr("Copies that the encrypted folder %1 holds of its files were not removed: %2")
                   .arg(QDir::toNativeSeparators(_folder), reason);
    unlockThenEnd();
}

// Sends one deletion and calls itself again from the answer; the copy leaves the list before its
// request starts, so the chain ends. With two copies where the first answers 500, the error is
// noted and _kept set, the second is still sent, and then the folder is unlocked.
void RemoveUnlistedCopiesJob::removeNext()
{
    if (_toRemove.isEmpty()) {
        unlockThenEnd();
        return;
    }
    const auto copy = _toRemove.takeFirst();
    auto *job = new DeleteJob(propagator()->account(), propagator()->fullRemotePath(copy.path), this);
    job->setFolderToken(_handler->folderToken());
    job->setIfMatch(copy.etag);
    connect(job, &DeleteJob::finishedSignal, this, [this, job, copy] {
        bool retry = false;
        const QString error = settleRemoval(propagator()->_journal, copy, job, &retry);
        // Once set, the flag must survive later successes, or the folder would not be scheduled
        // for the copy that failed.
        _kept = _kept || retry;
        if (!error.isEmpty())
            _errors << error;
        removeNext();
    });
    job->start();
}

void RemoveUnlistedCopiesJob::unlockThenEnd()
{
    // Also reached from keepAll() before any handler or lock exists. The signal is connected
    // before the unlock starts so that its answer can't be missed.
    if (!_handler || !_handler->isFolderLocked() || _handler->isUnlockRunning()) {
        end();
        return;
    }
    connect(_handler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        [this](const QByteArray &, int httpStatus) {
            // A failed unlock adds an error but leaves _kept alone, since the removals themselves
            // are already settled.
            if (httpStatus != 200)
                _errors << tr("Failed to unlock encrypted folder %1.").arg(QDir::toNativeSeparators(_folder));
            end();
        });
    _handler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

void RemoveUnlistedCopiesJob::end()
{
    // A late or repeated signal can lead here again; the job must finish only once.
    if (state() == Finished)
        return;
    // A copy that stays is looked for again in the next run, whatever the folder's ETag.
    if (_kept)
        propagator()->_journal->schedulePathForRemoteDiscovery(_folder);
    // Makes the journal changes of settleRemoval() and metadataFetched() durable before the job
    // reports its result.
    propagator()->_journal->commit(QStringLiteral("Unlisted copies"));
    if (_errors.isEmpty()) {
        finishJob(SyncFileItem::Success);
        return;
    }
    _item->_status = SyncFileItem::NormalError;
    _item->_errorString = _errors.join(QLatin1Char('\n'));
    finishJob(SyncFileItem::NormalError);
}

} // namespace TBK
