/*
 * Carries the shared life of a one-item job: starting it once, keeping plain writes out of
 * encrypted folders, and ending it. scheduleSelfOrChild() moves _state from NotYetStarted to
 * Running and calls the subclass's start(); done() moves it to Finished, settles status and
 * blacklist, and tells the propagator. A plain write into a folder listed empty goes through
 * askParentStillPlainThen(), notePlainWrite(), the write itself and askParentAfterPlainWrite(), in
 * that order. Jobs of a run share the journal, _needsAnotherSync and _syncRootSeenEncrypted
 * through the propagator, so a finding of one job can stop others.
 */
#include "propagation/propagateitemjob.h"

#include "propagation/encryptionracewatch.h"
#include "propagation/errorblacklist.h"
#include "propagation/tamberlypropagator.h"

#include "asserts.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QLoggingCategory>
#include <QMetaObject>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagator, "pellaris.sync.propagator", QtInfoMsg)

PropagateItemJob::PropagateItemJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
{
    // Everything that touches an encrypted folder runs one request after another.
    _parallelism = (_item->isEncrypted() || inEncryptedFolder()) ? WaitForFinished : FullParallelism;
}

// The propagator can be gone before its jobs, hence the check. removeAll() is used because a job
// may be listed several times, and a remaining entry would point to a destroyed job.
PropagateItemJob::~PropagateItemJob()
{
    if (auto p = propagator()) {
        p->_activeJobList.removeAll(this);
    }
}

// The constructor calls this to choose the parallelism, so a missing propagator, account or
// journal has to give false rather than crash. Without the encryption capability the journal is
// not asked at all.
bool PropagateItemJob::inEncryptedFolder()
{
    auto p = propagator();
    if (!p || !p->account() || !p->account()->capabilities().clientSideEncryptionAvailable() || !p->_journal) {
        return false;
    }
    SyncJournalFileRecord rec;
    return p->_journal->findEncryptedAncestorForRecord(_item->_file, &rec) && rec.isValid() && rec.isE2eEncrypted();
}

// Looks at the sync root first, then at the journal's encrypted ancestor, then at the item's own
// mark; the first hit decides the text. Unlike inEncryptedFolder() it does not consult the
// account's capabilities, so a server that stops announcing encryption does not open the way for
// plain writes.
QString PropagateItemJob::refusalAsPlainInEncryptedTree(const QString &parentPath)
{
    auto p = propagator();
    if (const QString refusal = p->syncRootEncryptedRefusal(_item->_file); !refusal.isEmpty()) {
        qCWarning(lcPropagator) << "Not sending" << _item->_file << "in the clear: the sync root was encrypted";
        return refusal;
    }
    // An item discovery found inside an encrypted folder (listed so by the server, known so
    // to the journal or not) is never sent in the clear, whatever its parent's record says.
    QString encryptedFolder;
    SyncJournalFileRecord encryptedAncestor;
    if (p->_journal->findEncryptedAncestorForRecord(_item->_file, &encryptedAncestor) && encryptedAncestor.isValid() &&
        encryptedAncestor.isE2eEncrypted()) {
        encryptedFolder = encryptedAncestor.path();
    } else if (_item->isEncrypted()) {
        // The journal knows no encrypted ancestor here, so the parent is the best folder to name
        // in the message.
        encryptedFolder = parentPath;
    } else {
        return QString();
    }
    qCWarning(lcPropagator) << "Not sending" << _item->_file << "in the clear: it is inside the encrypted folder"
                            << encryptedFolder;
    // Two things are needed for a retry: the parent must be listed afresh, and another run must be
    // asked for to do it.
    p->_journal->schedulePathForRemoteDiscovery(parentPath);
    p->_needsAnotherSync = true;
    return tr("%1 is inside the end-to-end encrypted folder %2 and is never sent in the clear; the folder is read "
              "again first")
        .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(encryptedFolder));
}

// For a move from a/x to b/x this gives b/x. The journal notes on plain writes are keyed by this
// path, so it must not change between notePlainWrite() and askParentAfterPlainWrite(), or the note
// would not be found for deletion.
QString PropagateItemJob::writtenPath() const
{
    return _item->_instruction == DODAD_INSTRUCTION_RENAME ? _item->_renameTarget : _item->_file;
}

void PropagateItemJob::askParentStillPlainThen(
    const QString &parentPath, std::function<bool()> stillWanted, std::function<void()> proceed, EndJob end)
{
    // The folder was empty on the server at discovery, and an empty folder is what another
    // computer may encrypt: sent in the clear into it, the item would stay readable on the
    // server for good, and a plain name in an encrypted folder breaks its metadata. (A
    // folder encrypted after this question is asked about again once the item landed.)
    propagator()->_encryptionRace->ask(parentPath, false, this,
        [this, parentPath, stillWanted, proceed, end](EncryptionRaceWatch::State state, const QString &error) {
            // The answer can arrive after the job ended. This check comes before any shared flag
            // is set or callback is run, because ending the job again would trip the ENFORCE in
            // done().
            if (!stillWanted())
                return;
            if (state == EncryptionRaceWatch::State::Plain) {
                proceed();
                return;
            }
            auto p = propagator();
            // Set for both remaining states, encrypted and unknown: in neither was the item sent,
            // so it is still to be dealt with.
            p->_needsAnotherSync = true;
            if (state == EncryptionRaceWatch::State::Unknown) {
                end(SyncFileItem::SoftError,
                    tr("The folder of %1 could not be looked at before it was sent: %2")
                        .arg(QDir::toNativeSeparators(writtenPath()), error),
                    ErrorCategory::Network);
                return;
            }
            if (parentPath.isEmpty()) {
                // The sync root itself: nothing of this run goes in the clear any more, and the
                // next run refuses the folder.
                qCWarning(lcPropagator) << "Not sending" << writtenPath()
                                        << "in the clear: the sync root was encrypted since discovery";
                // endOnceSyncRootFoundEncrypted() reads this flag, so moves and removals that
                // check it later in the run end as well.
                p->_syncRootSeenEncrypted = true;
                end(SyncFileItem::NormalError, p->syncRootEncryptedRefusal(writtenPath()), ErrorCategory::Generic);
                return;
            }
            qCWarning(lcPropagator) << "Not sending" << writtenPath() << "in the clear: its folder" << parentPath
                                    << "was encrypted since discovery";
            p->_journal->schedulePathForRemoteDiscovery(parentPath);
            // A soft error, unlike the root case above: the rest of the sync goes on and this item
            // has a way up in the next run.
            end(SyncFileItem::SoftError,
                tr("The folder %1 was end-to-end encrypted on the server meanwhile: %2 is not sent in the clear, it "
                   "goes up encrypted in the next sync")
                    .arg(QDir::toNativeSeparators(parentPath), QDir::toNativeSeparators(writtenPath())),
                ErrorCategory::Generic);
        });
}

// On true the job has already ended through done(), so the caller must return without sending
// anything or calling done() again.
bool PropagateItemJob::endOnceSyncRootFoundEncrypted()
{
    auto p = propagator();
    if (!p->_syncRootSeenEncrypted)
        return false;
    qCWarning(lcPropagator) << "Not changing" << _item->_file << "on the server: the sync root was encrypted";
    done(SyncFileItem::NormalError,
        tr("The server folder %1 was end-to-end encrypted during this sync: %2 was left as it is on the server, and "
           "the folder is no longer synced")
            .arg(Utility::noTrailingSlashPath(p->remotePath()), QDir::toNativeSeparators(_item->_file)),
        ErrorCategory::Generic);
    return true;
}

namespace {
// Setting and deleting a note both take the kind from here. If the two differed, the note of a
// write that landed well would stay in the journal.
SyncJournalDb::NoteKind plainWriteNote(const QString &parentPath)
{
    return parentPath.isEmpty() ? SyncJournalDb::NoteKind::PlainWriteIntoRoot
                                : SyncJournalDb::NoteKind::PlainWriteBelowRoot;
}
} // namespace

// The commit has to come before the request is sent: a note still in an open transaction would be
// lost if the process were killed while the write is on its way.
void PropagateItemJob::notePlainWrite(const QString &parentPath)
{
    auto p = propagator();
    p->_journal->setNote(plainWriteNote(parentPath), writtenPath());
    p->_journal->commit(QStringLiteral("plain write into a folder listed empty"));
}

// Settles the note made by notePlainWrite(): a plain folder removes it, while an encrypted or
// unknown one keeps it. It also stays when stillWanted says no, which leaves the question open for
// a later run.
void PropagateItemJob::askParentAfterPlainWrite(
    const QString &parentPath, std::function<bool()> stillWanted, std::function<void(Landing, const QString &)> answer)
{
    propagator()->_encryptionRace->ask(parentPath, true, this,
        [this, parentPath, stillWanted, answer](EncryptionRaceWatch::State state, const QString &error) {
            if (!stillWanted())
                return;
            auto p = propagator();
            switch (state) {
            case EncryptionRaceWatch::State::Plain:
                // The folder holds the item now and can no longer be encrypted.
                p->_journal->deleteNote(plainWriteNote(parentPath), writtenPath());
                p->_journal->commit(QStringLiteral("plain write into a plain folder landed"));
                answer(Landing::InPlainFolder, QString());
                return;
            case EncryptionRaceWatch::State::Encrypted:
                qCWarning(lcPropagator) << writtenPath() << "landed in the clear in" << parentPath
                                        << "after it was end-to-end encrypted on the server";
                p->_needsAnotherSync = true;
                // The root needs no scheduling, as it is listed anyway; the path is collected on
                // the propagator instead. Below the root, the parent is marked for a fresh
                // listing.
                if (parentPath.isEmpty()) {
                    p->_syncRootSeenEncrypted = true;
                    p->_plainCopiesInEncryptedRoot.append(writtenPath());
                } else
                    p->_journal->schedulePathForRemoteDiscovery(parentPath);
                answer(Landing::InEncryptedFolder, QString());
                return;
            case EncryptionRaceWatch::State::Unknown:
                // Its note stays: the next run tells whether the folder is encrypted.
                p->_needsAnotherSync = true;
                answer(Landing::Unknown,
                    tr("The folder of %1 could not be looked at after it was sent: %2")
                        .arg(QDir::toNativeSeparators(writtenPath()), error));
                return;
            }
        });
}

QString PropagateItemJob::landedInEncryptedFolderText(const QString &parentPath) const
{
    // Both values go into a single arg() call below, which replaces the markers in one pass. With
    // chained calls, a file named a%2b would have its own %2 replaced by the second value.
    const QString file = QDir::toNativeSeparators(writtenPath());
    if (parentPath.isEmpty()) {
        const QString root = Utility::noTrailingSlashPath(propagator()->remotePath());
        return (_item->isDirectory()
                ? tr("The folder %1 was made in the clear and is stored unencrypted on the server: the server "
                     "folder %2 was end-to-end encrypted during this sync, while %1 was on its way, and the "
                     "folder is no longer synced")
                : tr("%1 was sent in the clear and is stored unencrypted on the server: the server folder %2 was "
                     "end-to-end encrypted during this sync, while %1 was on its way, and the folder is no longer "
                     "synced"))
            .arg(file, root);
    }
    return tr("The folder %1 was end-to-end encrypted on the server while %2 was on its way: %2 is stored there in "
              "the clear")
        .arg(QDir::toNativeSeparators(parentPath), file);
}

// The item is a parameter so that a caller can write a changed copy of _item, as
// PropagateLocalMkdir does with its ETag. After false the job has ended and the caller must just
// return.
bool PropagateItemJob::updateMetadataOrEnd(const SyncFileItem &item, Vfs::UpdateMetadataTypes updateType)
{
    const auto result = propagator()->updateMetadata(item, updateType);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()), ErrorCategory::Generic);
        return false;
    }
    // The call itself succeeded here, but the file is held by someone else. That may pass, so it
    // is a soft error and does not end the run as the fatal one above does.
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(item._file), ErrorCategory::Generic);
        return false;
    }
    return true;
}

// Duplicates are not filtered: a job that adds itself twice has two entries and needs two calls of
// removeFromActiveJobList() to leave the list.
void PropagateItemJob::addToActiveJobList()
{
    propagator()->_activeJobList.append(this);
}

void PropagateItemJob::removeFromActiveJobList()
{
    propagator()->_activeJobList.removeOne(this);
}

// True means this call started the job or ended it on the spot; false means it had been started
// before and there is nothing to schedule here.
bool PropagateItemJob::scheduleSelfOrChild()
{
    if (_state != NotYetStarted) {
        return false;
    }
    qCInfo(lcPropagator) << "Starting" << _item->_instruction << "propagation of" << _item->destination() << "by"
                         << this;
    // Set before anything else runs, because done() may be reached within this call. Setting it
    // afterwards would turn Finished back into Running.
    _state = Running;
    // A failed item below this one holds it back, since carrying it out could affect what has not
    // been synced yet. The job ends without start() and still counts as scheduled.
    if (const QString failed = propagator()->failureBelowDeferred(*_item); !failed.isEmpty()) {
        qCInfo(lcPropagator) << "Not carrying out" << _item->_instruction << "of" << _item->_file << ":" << failed
                             << "below it failed";
        done(SyncFileItem::SoftError,
            tr("%1 stays as it is until %2 can be synced")
                .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(failed)),
            ErrorCategory::Generic);
        return true;
    }
    QMetaObject::invokeMethod(this, "start"); // direct call on this thread
    return true;
}

// Gets the status as passed to done(), before a restoration or an abort rewrites it. Name problems
// are judged first, without the HTTP code. After that the code decides: a download with 503
// reports DownloadError_ServerError, an upload with 503 UploadError_ServerError.
void PropagateItemJob::reportClientStatus(SyncFileItem::Status status) const
{
    const auto account = propagator()->account();
    if (!account) {
        return;
    }
    const auto report = [&](ClientStatusReportingStatus s) { account->reportClientStatus(s); };
    if (status == SyncFileItem::FileNameClash) {
        if (_item->_direction != SyncFileItem::Up) {
            report(ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters);
        }
        return;
    }
    if (status == SyncFileItem::FileNameInvalid) {
        report(ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters);
        return;
    }
    const int code = _item->_httpErrorCode;
    // With these codes nothing is reported, even if the job ended in an error, because the failure
    // did not come from an HTTP error answer.
    if (code == 0 || code == 200 || code == 201 || code == 204) {
        return;
    }
    if (_item->_direction != SyncFileItem::Up) {
        report(ClientStatusReportingStatus::DownloadError_ServerError);
        return;
    }
    // A 415 alone is not enough: the exception name must contain UnsupportedMediaType and the
    // message must mention a virus in whatever case. Otherwise the upload falls through to the
    // general server error.
    if ((code == 400 || code == 415) && !_item->_errorExceptionName.isEmpty() &&
        !_item->_errorExceptionMessage.isEmpty() &&
        _item->_errorExceptionName.contains(QStringLiteral("UnsupportedMediaType")) &&
        _item->_errorExceptionMessage.contains(QStringLiteral("virus"), Qt::CaseInsensitive)) {
        report(ClientStatusReportingStatus::UploadError_VirusDetected);
        return;
    }
    report(ClientStatusReportingStatus::UploadError_ServerError);
}

// The two outcomes also differ in done(): a soft error updates the blacklist, while FileNameClash
// takes the default branch and leaves it untouched.
void PropagateItemJob::doneAfterCaseClashConflict(const std::optional<QString> &failure)
{
    if (failure) {
        done(SyncFileItem::SoftError, *failure, ErrorCategory::Generic);
        return;
    }
    done(SyncFileItem::FileNameClash,
        tr("File %1 downloaded but it resulted in a local file name clash!")
            .arg(QDir::toNativeSeparators(_item->_file)),
        ErrorCategory::Generic);
}

void PropagateItemJob::done(SyncFileItem::Status statusArg, const QString &errorString, ErrorCategory category)
{
    // A job ends once; a second report would reach the engine and the blacklist twice.
    ENFORCE(_state != Finished);
    _state = Finished;

    _item->_status = statusArg;
    reportClientStatus(statusArg);

    // A restoration that worked is renamed to Restoration, which still clears the blacklist below.
    // One that failed appends its reason, so the text already on the item is kept, for example "X;
    // Restoration Failed: Y".
    if (_item->_isRestoration) {
        if (_item->_status == SyncFileItem::Success || _item->_status == SyncFileItem::Conflict) {
            _item->_status = SyncFileItem::Restoration;
        } else {
            _item->_errorString += tr("; Restoration Failed: %1").arg(errorString);
        }
    } else if (_item->_errorString.isEmpty()) {
        // The first error recorded for the item wins.
        _item->_errorString = errorString;
    }

    if (propagator()->_abortRequested &&
        (_item->_status == SyncFileItem::NormalError || _item->_status == SyncFileItem::FatalError)) {
        // An aborted job did not really fail; no ignore time for it.
        _item->_status = SyncFileItem::SoftError;
    }

    // Runs after the rewrites above, so the blacklist sees the final status: a NormalError during
    // an abort arrives here as SoftError.
    switch (_item->_status) {
    case SyncFileItem::SoftError:
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::DetailError:
        blacklistUpdate(propagator()->_journal, *_item);
        break;
    case SyncFileItem::Success:
    case SyncFileItem::Restoration:
        if (_item->_hasBlacklistEntry) {
            propagator()->_journal->wipeErrorBlacklistEntry(_item->_file);
            // The item may have been blacklisted under its name from before a rename, so that
            // entry is cleared too.
            if (_item->_originalFile != _item->_file) {
                propagator()->_journal->wipeErrorBlacklistEntry(_item->_originalFile);
            }
        }
        break;
    default:
        break;
    }

    if (_item->hasErrorStatus()) {
        qCWarning(lcPropagator) << "Could not complete propagation of" << _item->destination() << "by" << this
                                << "with status" << _item->_status << "and error:" << _item->_errorString;
    } else {
        qCInfo(lcPropagator) << "Completed propagation of" << _item->destination() << "by" << this << "with status"
                             << _item->_status;
    }

    // Kept as locals because slots of itemCompleted receive the shared item and could change it,
    // and so that nothing after finishJob() has to read this job's members.
    const auto finalStatus = _item->_status;
    auto p = propagator();
    if (_item->_instruction == DODAD_INSTRUCTION_RENAME && _item->_direction == SyncFileItem::Down &&
        finalStatus != SyncFileItem::Success) {
        // A move from the server that was not made here leaves its source where it was: the
        // folder the server moved it out of keeps no ETag from this run (it is written by its
        // own directory, which knows nothing of the move), or the next run would take the
        // source's record for the server's item and never retry the move. (The sync root is
        // listed by every run.)
        const QString source = _item->_originalFile;
        // For a source a/b.txt the folder a is scheduled. For b.txt lastIndexOf() gives -1 and
        // nothing is.
        if (const int slash = source.lastIndexOf(QLatin1Char('/')); slash > 0)
            p->_journal->schedulePathForRemoteDiscovery(source.left(slash));
    }
    emit p->itemCompleted(_item, category);
    finishJob(finalStatus);

    // Comes last, so that this job's own result is reported before the others are stopped.
    if (finalStatus == SyncFileItem::FatalError) {
        // A fatal error ends the whole run.
        p->abort();
    }
}

// Ends the job that started the restoration. Even a restoration that worked gives a soft error,
// because the change that made it necessary was not carried out. The restoring item's text moves
// into this job's message and is cleared there; without a restore job the message is empty.
void PropagateItemJob::slotRestoreJobFinished(SyncFileItem::Status status)
{
    QString msg;
    if (_restoreJob) {
        msg = _restoreJob->_item->_isRestoration ? _restoreJob->_item->_errorString : QString();
        _restoreJob->_item->_isRestoration = true;
        _restoreJob->_item->_errorString.clear();
    }

    if (status == SyncFileItem::Success || status == SyncFileItem::Conflict || status == SyncFileItem::Restoration) {
        done(SyncFileItem::SoftError, msg, ErrorCategory::Generic);
    } else {
        done(status, tr("A file or folder was removed from a read only share, but restoring failed: %1").arg(msg),
            ErrorCategory::Generic);
    }
}

// Asks the journal instead of assuming that the rename took place. With folder a renamed to b,
// _file is b/x and _originalFile a/x: b/x is returned once a valid record exists there, a/x until
// then.
QString PropagateItemJob::journalPath() const
{
    if (_item->_file != _item->_originalFile) {
        SyncJournalFileRecord record;
        if (propagator()->_journal->getFileRecord(_item->_file, &record) && record.isValid()) {
            return _item->_file;
        }
    }
    return _item->_originalFile;
}

} // namespace TBK
