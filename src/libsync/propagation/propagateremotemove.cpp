#include "propagation/propagateremotemove.h"

#include "propagation/getfilejob.h"
#include "propagation/movejob.h"
#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "davnamespaces.h"
#include "networkjobs/propfindjob.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>

namespace TBK {

using namespace DOdadEnums;

Q_LOGGING_CATEGORY(lcPropagateRemoteMove, "pellaris.sync.propagator.remotemove", QtInfoMsg)

PropagateRemoteMove::PropagateRemoteMove(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

void PropagateRemoteMove::start()
{
    if (propagator()->_abortRequested) {
        return;
    }
    if (endOnceSyncRootFoundEncrypted())
        return;

    const QString origin = propagator()->adjustRenamedPath(_item->_file);
    qCInfo(lcPropagateRemoteMove) << origin << _item->_renameTarget;

    if (origin == _item->_renameTarget) {
        // The parent folder was already moved on the server.
        finalize();
        return;
    }

    QString remoteSource = propagator()->fullRemotePath(origin);
    QString remoteDestination = propagator()->fullRemotePath(_item->_renameTarget);

    const auto &vfs = propagator()->syncOptions()._vfs;
    if (vfs->mode() == Vfs::WithSuffix && !_item->isDirectory()) {
        // The server never sees the suffix of placeholder files.
        const auto suffix = vfs->fileSuffix();
        if (remoteSource.endsWith(suffix)) {
            remoteSource.chop(suffix.size());
        }
        if (remoteDestination.endsWith(suffix)) {
            remoteDestination.chop(suffix.size());
        }
        const QString target = _item->_renameTarget;
        QString alternative = target;
        if (_item->_type == ItemTypeFile) {
            alternative = target + suffix;
        } else if (_item->_type == ItemTypeVirtualFile && target.endsWith(suffix)) {
            alternative = target.left(target.size() - suffix.size());
        }
        if (!FileSystem::fileExists(propagator()->fullLocalPath(target)) &&
            FileSystem::fileExists(propagator()->fullLocalPath(alternative))) {
            QString error;
            if (!FileSystem::uncheckedRenameReplace(
                    propagator()->fullLocalPath(alternative), propagator()->fullLocalPath(target), &error)) {
                done(SyncFileItem::NormalError,
                    tr("Could not rename %1 to %2, error: %3").arg(alternative, target, error), ErrorCategory::Generic);
                return;
            }
            qCInfo(lcPropagateRemoteMove) << "Suffix vfs required local rename of" << alternative << "to" << target;
        }
    }

    _remoteSource = remoteSource;
    _remoteDestination = remoteDestination;
    qCDebug(lcPropagateRemoteMove) << remoteSource << remoteDestination;
    if (_item->_parentListedEmpty) {
        // Moved into a folder the server listed empty, the item lands there in the clear as an
        // upload would: looked at before it goes, noted, and looked at again once it landed.
        askParentStillPlainThen(
            destinationFolder(), [this] { return state() != Finished; },
            [this] {
                if (propagator()->_abortRequested)
                    return;
                notePlainWrite(destinationFolder());
                startMove(_remoteSource, _remoteDestination, _item->_etag, [this] { slotMoveJobFinished(); });
            },
            [this](SyncFileItem::Status status, const QString &error, ErrorCategory category) {
                done(status, error, category);
            });
        return;
    }
    startMove(remoteSource, remoteDestination, _item->_etag, [this] { slotMoveJobFinished(); });
}

QString PropagateRemoteMove::destinationFolder() const
{
    const int slash = _item->_renameTarget.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? _item->_renameTarget.left(slash) : QString();
}

void PropagateRemoteMove::startMove(
    const QString &source, const QString &destination, const QByteArray &ifMatch, std::function<void()> then)
{
    const QString davDestination =
        QDir::cleanPath(propagator()->account()->davUrl().path(QUrl::FullyDecoded) + destination);
    _job = new MoveJob(propagator()->account(), source, davDestination, this);
    // Discovery saw nothing at the destination; whatever another client put there since
    // stays, and the next run sees both. A change of letter case only is no exception:
    // a server that tells such names apart holds two items.
    _job->setOverwriteDestination(false);
    // A move changes its source too: only the item discovery saw there goes. Whatever
    // another client put at the old name meanwhile (a new version, a folder in place of
    // the file) stays, the server answers 412, and the next run decides again.
    _job->setIfMatch(ifMatch);
    connect(_job.data(), &MoveJob::finishedSignal, this, std::move(then));
    addToActiveJobList();
    _job->start();
}

bool PropagateRemoteMove::moveSucceeded(QString *error, SyncFileItem::Status *status)
{
    removeFromActiveJobList();
    if (!_job || !_job->reply()) {
        *status = SyncFileItem::NormalError;
        *error = tr("The move request ended without a reply");
        return false;
    }
    const QNetworkReply::NetworkError err = _job->reply()->error();
    _item->_httpErrorCode = _job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_responseTimeStamp = _job->reply()->rawHeader("Date");
    _item->_requestId = _job->requestId();
    if (err != QNetworkReply::NoError) {
        *status = statusFromNetworkError(err, _item->_httpErrorCode, &propagator()->_needsAnotherSync);
        *error = _job->errorString();
        return false;
    }
    if (_item->_httpErrorCode != 201) {
        *status = SyncFileItem::NormalError;
        *error = tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                     .arg(_item->_httpErrorCode)
                     .arg(_job->reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        return false;
    }
    return true;
}

void PropagateRemoteMove::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply()) {
        _job->reply()->abort();
    }
    if (_propfindJob && _propfindJob->reply()) {
        _propfindJob->reply()->abort();
    }
    if (abortType == AbortType::Asynchronous) {
        emit abortFinished();
    }
}

void PropagateRemoteMove::slotMoveJobFinished()
{
    QString error;
    SyncFileItem::Status status = SyncFileItem::NoStatus;
    if (moveSucceeded(&error, &status)) {
        if (_item->_parentListedEmpty) {
            addToActiveJobList();
            askParentAfterPlainWrite(
                destinationFolder(), [this] { return state() != Finished; },
                [this](Landing landing, const QString &askError) {
                    removeFromActiveJobList();
                    // The item is at its new name on the server whatever the answer: it is
                    // recorded there, and a folder found encrypted stores it encrypted in the
                    // next run, or names it.
                    if (landing != Landing::InPlainFolder) {
                        _landingError = landing == Landing::InEncryptedFolder
                            ? landedInEncryptedFolderText(destinationFolder())
                            : askError;
                        _landingCategory =
                            landing == Landing::InEncryptedFolder ? ErrorCategory::Generic : ErrorCategory::Network;
                    }
                    finalize();
                });
            return;
        }
        finalize();
        return;
    }
    const QString origin = propagator()->adjustRenamedPath(_item->_file);
    if (_item->_httpErrorCode == 412 && origin != _item->_renameTarget &&
        origin.compare(_item->_renameTarget, Qt::CaseInsensitive) == 0) {
        // A change of case only, and something stands at the new name: another item on a
        // server that tells the names apart, or the item itself on one that does not.
        checkCaseOnlyDestination(error);
        return;
    }
    if (_item->_httpErrorCode == 412) {
        // The source changed on the server after discovery (or something now stands at
        // the destination): nothing moved. The next run lists both places again and decides.
        propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
        propagator()->_journal->schedulePathForRemoteDiscovery(_item->_renameTarget);
        propagator()->_needsAnotherSync = true;
    }
    // The local name stays: the journal still knows the old one, so the next run sees
    // the rename again and retries the move. Renaming the user's file back would undo
    // what the user did.
    qCWarning(lcPropagateRemoteMove) << "Could not MOVE file" << propagator()->fullLocalPath(_item->_originalFile)
                                     << " to" << propagator()->fullLocalPath(_item->_renameTarget)
                                     << " with error:" << error;
    done(status, error, ErrorCategory::Generic);
}

void PropagateRemoteMove::checkCaseOnlyDestination(const QString &refusal)
{
    auto *job = new PropfindJob(propagator()->account(), _remoteDestination, this);
    _propfindJob = job;
    job->setProperties({QByteArray(DavNamespaces::server) + ":id"});
    connect(job, &PropfindJob::result, this, [this, refusal](const QVariantMap &values) {
        removeFromActiveJobList();
        const QByteArray id = values.value(QStringLiteral("id")).toByteArray();
        if (_item->_fileId.isEmpty() || id != _item->_fileId) {
            qCInfo(lcPropagateRemoteMove) << "Another item stands at" << _remoteDestination << id << "; keeping it";
            done(SyncFileItem::SoftError, refusal, ErrorCategory::Generic);
            return;
        }
        renameThroughTemporaryName();
    });
    connect(job, &PropfindJob::finishedWithError, this, [this, refusal](QNetworkReply *) {
        removeFromActiveJobList();
        done(SyncFileItem::SoftError, refusal, ErrorCategory::Generic);
    });
    addToActiveJobList();
    job->start();
}

void PropagateRemoteMove::renameThroughTemporaryName()
{
    // The server ignores case: the new name is the item itself. A MOVE allowed to replace
    // its destination could remove that first, so the item goes to a name nobody uses and
    // from there to its new name, neither step replacing anything. The temporary name is
    // one that every client leaves alone (a hidden name ending in "~").
    const int slash = _remoteDestination.lastIndexOf(QLatin1Char('/'));
    const QString temporary = _remoteDestination.left(slash + 1) +
        intermediateName(_remoteDestination.mid(slash + 1), quint32(Utility::rand()));
    qCInfo(lcPropagateRemoteMove) << "The server ignores case: renaming" << _remoteSource << "through" << temporary;
    startMove(_remoteSource, temporary, _item->_etag, [this, temporary] {
        QString error;
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        if (!moveSucceeded(&error, &status)) {
            if (_item->_httpErrorCode == 404) {
                // Gone from its old name: on a server that tells the names apart, another
                // client made the same rename. The next run sees what is there.
                status = SyncFileItem::SoftError;
                propagator()->_needsAnotherSync = true;
            }
            done(status, error, ErrorCategory::Generic);
            return;
        }
        startMove(temporary, _remoteDestination, QByteArray(), [this, temporary] {
            QString error;
            SyncFileItem::Status status = SyncFileItem::NoStatus;
            if (moveSucceeded(&error, &status)) {
                finalize();
                return;
            }
            // Back to the old name, where the journal and the next run expect it.
            startMove(temporary, _remoteSource, QByteArray(), [this, temporary, status, error] {
                QString backError;
                SyncFileItem::Status backStatus = SyncFileItem::NoStatus;
                if (!moveSucceeded(&backError, &backStatus)) {
                    qCWarning(lcPropagateRemoteMove)
                        << "Could not move" << temporary << "back to" << _remoteSource << ":" << backError;
                }
                done(status, error, ErrorCategory::Generic);
            });
        });
    });
}

void PropagateRemoteMove::finalize()
{
    const auto readRecord = [this](const QString &path, SyncJournalFileRecord *record) {
        if (propagator()->_journal->getFileRecord(path, record)) {
            return true;
        }
        qCWarning(lcPropagateRemoteMove) << "could not get file from local DB" << path;
        done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(path), ErrorCategory::Generic);
        return false;
    };
    // Where a folder above moved first, its move carried this item's record along, to the
    // adjusted name. Written again from the item, a folder's record would take the server's
    // new ETag before its contents are done: a file another computer added there that this
    // run failed to fetch would never be listed again, and a later removal of the folder
    // here would take it from the server.
    QString recordedPath = _item->_originalFile;
    SyncJournalFileRecord oldRecord;
    if (!readRecord(recordedPath, &oldRecord)) {
        return;
    }
    if (const QString origin = propagator()->adjustRenamedPath(_item->_file);
        !oldRecord.isValid() && origin != recordedPath) {
        SyncJournalFileRecord carried;
        if (!readRecord(origin, &carried)) {
            return;
        }
        if (carried.isValid()) {
            recordedPath = origin;
            oldRecord = carried;
        }
    }
    auto &vfs = propagator()->syncOptions()._vfs;
    const auto pinState = vfs->pinState(_item->_originalFile);

    const auto targetFile = propagator()->fullLocalPath(_item->_renameTarget);
    // Without a record of the source (a hidden intermediate copy finished on the server),
    // nothing tells that a local file at the new name is the item moved: recorded, a file
    // of the user's own there would count as synced with it, and be sent over it. The
    // next run compares the two instead.
    const bool targetExists = FileSystem::fileExists(targetFile) && (oldRecord.isValid() || _item->isDirectory());
    // Carried to the new name already: the record (and those below) stay as they are.
    const bool recordInPlace = oldRecord.isValid() && recordedPath == _item->_renameTarget;

    if (targetExists && !recordInPlace) {
        if (!propagator()->_journal->deleteFileRecord(recordedPath)) {
            qCWarning(lcPropagateRemoteMove) << "could not delete file from local DB" << recordedPath;
            done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(recordedPath),
                ErrorCategory::Generic);
            return;
        }
        if (!vfs->setPinState(_item->_originalFile, PinState::Inherited)) {
            qCWarning(lcPropagateRemoteMove) << "Could not set pin state of" << _item->_originalFile << "to inherited";
        }
    }

    // Server names inside an encrypted folder start with the plain name of its top folder:
    // where that folder was moved, they moved along (the folder's record is written again
    // from this item once its children are done).
    if (!_item->_encryptedFileName.isEmpty())
        _item->_encryptedFileName = propagator()->adjustRenamedPath(_item->_encryptedFileName);
    SyncFileItem newItem(*_item);
    newItem._type = _item->_type;
    if (oldRecord.isValid()) {
        // The item carries the ETag the move was conditional on; a folder's record keeps
        // its old one until its contents are done, so an interrupted run lists it again.
        newItem._etag = oldRecord._etag;
        newItem._checksumHeader = oldRecord._checksumHeader;
        if (newItem._size != oldRecord._fileSize) {
            qCWarning(lcPropagateRemoteMove)
                << "File sizes differ on server vs sync journal: " << newItem._size << oldRecord._fileSize;
            newItem._size = oldRecord._fileSize;
        }
    }

    if (targetExists) {
        if (_item->isDirectory() && !recordInPlace) {
            if (const auto moved = propagator()->moveRecordsBelow(recordedPath, _item->_renameTarget); !moved) {
                done(moved.error().status, moved.error().text, ErrorCategory::Generic);
                return;
            }
        }
        if (!recordInPlace) {
            if (!updateMetadataOrEnd(newItem)) {
                return;
            }
            if (pinState && *pinState != PinState::Inherited && !vfs->setPinState(newItem._renameTarget, *pinState)) {
                done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::Generic);
                return;
            }
        }
        if (_item->isDirectory()) {
            propagator()->_renamedFolders.insert(_item->_file, _item->_renameTarget);
            if (!adjustSelectiveSync(propagator()->_journal, _item->_file, _item->_renameTarget)) {
                done(SyncFileItem::FatalError, tr("Error writing metadata to the database"), ErrorCategory::Generic);
                return;
            }
        }
    }

    propagator()->_journal->commit(QStringLiteral("Remote Rename"));
    if (!_landingError.isEmpty()) {
        done(SyncFileItem::SoftError, _landingError, _landingCategory);
        return;
    }
    done(SyncFileItem::Success, QString(), ErrorCategory::None);
}

namespace {
// "." before the name, ".~", eight hexadecimal digits and "~" after it.
constexpr int intermediateAddedBytes = 12;
} // namespace

QString PropagateRemoteMove::intermediateName(const QString &newName, quint32 tag)
{
    return QLatin1Char('.') + Utility::insertBeforeExtension(newName, QString(), intermediateAddedBytes) +
        QStringLiteral(".~%1~").arg(tag, 8, 16, QLatin1Char('0'));
}

QString PropagateRemoteMove::intendedName(const QString &intermediate, const QString &oldName)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.(.+)\\.~[0-9a-f]{8}~$"));
    const auto match = pattern.match(intermediate);
    if (!match.hasMatch())
        return {};
    const QString written = match.captured(1);
    int cut = 0;
    const QString fitted = Utility::insertBeforeExtension(oldName, QString(), intermediateAddedBytes, &cut);
    if (fitted.compare(written, Qt::CaseInsensitive) != 0)
        return {};
    return written.left(cut) + oldName.mid(cut, oldName.size() - fitted.size()) + written.mid(cut);
}

bool PropagateRemoteMove::keepRecordedInode(SyncJournalDb *journal, const QString &path, quint64 inode)
{
    // Only the path changes: the record keeps its inode. The file now at the new path may
    // be another one (files of one size and second swapped or renamed in a chain before
    // the folder moved); with that file's inode the record would vouch for content it
    // never saw, and the next run would take the file as synced, or remove it.
    SyncJournalFileRecord record;
    if (!journal->getFileRecord(path, &record) || !record.isValid() || record._inode == inode)
        return true;
    record._inode = inode;
    return bool(journal->setFileRecord(record));
}

bool PropagateRemoteMove::adjustSelectiveSync(SyncJournalDb *journal, const QString &from_, const QString &to_)
{
    bool ok = false;
    // Only the list of folders not to sync is adjusted; the others are rebuilt by discovery.
    QStringList list = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok) {
        return false;
    }
    ASSERT(!from_.endsWith(QLatin1String("/")));
    ASSERT(!to_.endsWith(QLatin1String("/")));
    const QString from = from_ + QLatin1String("/");
    const QString to = to_ + QLatin1String("/");

    bool changed = false;
    for (auto &s : list) {
        if (s.startsWith(from)) {
            s = to + s.mid(from.size());
            changed = true;
        }
    }
    if (changed) {
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, list);
    }
    return true;
}

} // namespace TBK
