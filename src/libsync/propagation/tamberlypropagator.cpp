#include "propagation/tamberlypropagator.h"

#include "propagation/encryptionracewatch.h"
#include "propagation/propagatedirectory.h"
#include "propagation/propagatedownload.h"
#include "propagation/propagatefilledplaceholderjob.h"
#include "propagation/propagateignorejob.h"
#include "propagation/propagatelocalmkdir.h"
#include "propagation/propagatelocalremove.h"
#include "propagation/propagatelocalrename.h"
#include "propagation/propagateremotedelete.h"
#include "propagation/propagateremotemkdir.h"
#include "propagation/propagateremotemove.h"
#include "propagation/propagaterootdirectory.h"
#include "propagation/propagateuploadfileng.h"
#include "propagation/propagateuploadfilev1.h"
#include "propagation/propagatevfsupdatemetadatajob.h"

#include "account/capabilities.h"
#include "account/servercase.h"
#include "config/filesystem.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <dirent.h>

namespace TBK {

using namespace DOdadEnums;

Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

TamberlyPropagator::TamberlyPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder,
    SyncJournalDb *journal, QSet<QString> &bulkUploadBlackList)
    : _journal(journal)
    , _bandwidthManager(this)
    , _account(std::move(account))
    , _localDir(Utility::trailingSlashPath(localDir))
    , _remoteFolder(Utility::trailingSlashPath(remoteFolder))
    , _bulkUploadBlackList(&bulkUploadBlackList)
{
    qRegisterMetaType<PropagatorJob::AbortType>("PropagatorJob::AbortType");
    qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
    qRegisterMetaType<SyncFileItem::Status>("TBK::SyncFileItem::Status");
    qRegisterMetaType<SyncFileItemPtr>("TBK::SyncFileItemPtr");
    qRegisterMetaType<ErrorCategory>("TBK::ErrorCategory");
    qRegisterMetaType<TBK::PropagatorJob::AbortType>("TBK::PropagatorJob::AbortType");
    // Connected first: a failure is known before anyone else hears of the item.
    connect(this, &AbstractPropagator::itemCompleted, this,
        [this](const SyncFileItemPtr &item, ErrorCategory) { noteOutcome(*item); });
    _encryptionRace = new EncryptionRaceWatch(_account, _remoteFolder, this);
}

namespace {
// What a deferred folder change may rely on: the item was carried out, or its conflict
// copy or restoration was.
bool wentWell(SyncFileItem::Status status)
{
    return status == SyncFileItem::Success || status == SyncFileItem::Conflict || status == SyncFileItem::Restoration;
}
} // namespace

void TamberlyPropagator::noteOutcome(const SyncFileItem &item)
{
    if (item._status == SyncFileItem::NoStatus || item._status == SyncFileItem::FileIgnored || wentWell(item._status)) {
        return;
    }
    for (const QString &path : {item._file, item._originalFile, item._renameTarget}) {
        if (!path.isEmpty())
            _failedPaths.insert(path);
    }
}

QString TamberlyPropagator::failureBelowDeferred(const SyncFileItem &item) const
{
    if (!_deferredItems.contains(&item))
        return QString();
    for (const QString &folder : {item._file, item.destination()}) {
        const QString prefix = folder + QLatin1Char('/');
        for (const QString &failed : _failedPaths) {
            if (failed.startsWith(prefix))
                return failed;
        }
        // A move out that never ran (the folder it goes to could not be made, or it was held
        // back) left its contents in the folder just as a failed one does; so did a download
        // of what the folder holds on the server to a place outside it.
        for (const auto &move : _moves) {
            if (wentWell(move->_status))
                continue;
            if (move->_instruction == DODAD_INSTRUCTION_RENAME && move->_file.startsWith(prefix))
                return move->_file;
            if (move->_originalFile.startsWith(prefix) && !move->destination().startsWith(prefix))
                return move->_originalFile;
        }
    }
    return QString();
}

std::chrono::milliseconds TamberlyPropagator::minimumFileAgeForUpload(2000);

namespace {
// Engines carry their items out with this propagator once the library is loaded;
// tests that look at discovery alone clear the factory.
const bool installedOnLoad = [] {
    TamberlyPropagator::installAsDefault();
    return true;
}();
} // namespace

void TamberlyPropagator::installAsDefault()
{
    Q_UNUSED(installedOnLoad)
    AbstractPropagator::setDefaultFactory(&TamberlyPropagator::create);
}

QSharedPointer<AbstractPropagator> TamberlyPropagator::create(const PropagatorParams &params)
{
    QSharedPointer<TamberlyPropagator> propagator;
    if (params.bulkUploadBlackList) {
        propagator = QSharedPointer<TamberlyPropagator>::create(
            params.account, params.localPath, params.remotePath, params.journal, *params.bulkUploadBlackList);
    } else {
        QSet<QString> none;
        propagator = QSharedPointer<TamberlyPropagator>::create(
            params.account, params.localPath, params.remotePath, params.journal, none);
        propagator->_bulkUploadBlackList = &propagator->_ownBulkUploadBlackList;
    }
    propagator->_discoveryStartMSecs = params.discoveryStartMSecs;
    propagator->_serverCase = params.serverCase;
    return propagator;
}

void TamberlyPropagator::setNetworkLimits(int upload, int download)
{
    _uploadLimit = upload;
    _downloadLimit = download;
}

TamberlyPropagator::~TamberlyPropagator()
{
    // Jobs reach back into this object when they go, so they go while it is whole.
    _rootJob.reset();
    QList<QPointer<PropagatorJob>> jobs;
    for (auto *job : findChildren<PropagatorJob *>(QString(), Qt::FindDirectChildrenOnly)) {
        jobs.append(job);
    }
    for (const auto &job : jobs) {
        delete job.data();
    }
}

void TamberlyPropagator::setSyncOptions(const SyncOptions &syncOptions)
{
    _syncOptions = syncOptions;
    _chunkSize = syncOptions._initialChunkSize;
}

QString TamberlyPropagator::fulllRemotePathToPathInSyncJournalDb(const QString &fullRemotePath) const
{
    QString result = _remoteFolder == QLatin1String("/") ? fullRemotePath : fullRemotePath.mid(_remoteFolder.size());
    if (result.startsWith(QLatin1Char('/'))) {
        result.remove(0, 1);
    }
    return result;
}

QString TamberlyPropagator::adjustRenamedPath(const QString &original) const
{
    int slashPos = original.size();
    while ((slashPos = original.lastIndexOf(QLatin1Char('/'), slashPos - 1)) > 0) {
        const auto it = _renamedFolders.constFind(original.left(slashPos));
        if (it != _renamedFolders.constEnd()) {
            return *it + original.mid(slashPos);
        }
    }
    return original;
}

bool TamberlyPropagator::isSafeLocalPath(const QString &relativePath) const
{
    if (relativePath.isEmpty()) {
        return true;
    }
    if (relativePath.startsWith(QLatin1Char('/')) || relativePath.contains(QChar(0))) {
        return false;
    }
    const auto parts = relativePath.split(QLatin1Char('/'));
    QString current = _localDir;
    for (int i = 0; i < parts.size(); ++i) {
        const auto &part = parts.at(i);
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            return false;
        }
        current += part;
        // The last element itself may be a link (removing it removes only the link).
        if (i + 1 < parts.size()) {
            if (QFileInfo(current).isSymLink()) {
                return false;
            }
            current += QLatin1Char('/');
        }
    }
    return true;
}

PropagateItemJob *TamberlyPropagator::createJob(const SyncFileItemPtr &item)
{
    // An item that is only reported touches nothing and keeps the reason discovery gave
    // (a name that cannot be used, an encoding that is not valid).
    if (item->_instruction == DODAD_INSTRUCTION_IGNORE || item->_instruction == DODAD_INSTRUCTION_ERROR) {
        return new PropagateIgnoreJob(this, item);
    }
    // Names come from the server and the journal: none of them may lead out of the folder.
    if (!isSafeLocalPath(item->_file) || !isSafeLocalPath(item->_renameTarget) ||
        !isSafeLocalPath(item->_originalFile)) {
        qCWarning(lcPropagator) << "refusing an item whose path leads out of the sync folder" << item->_file
                                << item->_renameTarget;
        item->_instruction = DODAD_INSTRUCTION_ERROR;
        item->_status = SyncFileItem::NormalError;
        item->_errorString = tr("The path %1 leads out of the sync folder").arg(item->destination());
        return new PropagateIgnoreJob(this, item);
    }
    // A partial download of this client is never sent to the server.
    if (item->_direction == SyncFileItem::Up && !item->isDirectory() && isDownloadTmpFileName(item->_file)) {
        item->_instruction = DODAD_INSTRUCTION_IGNORE;
        item->_status = SyncFileItem::FileIgnored;
        return new PropagateIgnoreJob(this, item);
    }
    // A suffix placeholder the user wrote into: its content is kept under a plain name.
    if (item->_instruction == DODAD_INSTRUCTION_CONFLICT && item->_direction == SyncFileItem::Up &&
        item->_type == ItemTypeVirtualFile) {
        return new PropagateFilledPlaceholderJob(this, item);
    }
    // A file new here whose name the server has in another case only: it goes to that name,
    // or aside as the conflict copy of the file holding it here.
    if (item->_instruction == DODAD_INSTRUCTION_CONFLICT && item->_direction == SyncFileItem::Down &&
        item->_type == ItemTypeFile && !item->_renameTarget.isEmpty()) {
        return new PropagateLocalRename(this, item);
    }
    const bool deleteExisting = item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE;
    switch (item->_instruction) {
    case DODAD_INSTRUCTION_REMOVE:
        if (item->_direction == SyncFileItem::Down) {
            return new PropagateLocalRemove(this, item);
        }
        return new PropagateRemoteDelete(this, item);
    case DODAD_INSTRUCTION_NEW:
    case DODAD_INSTRUCTION_TYPE_CHANGE:
    case DODAD_INSTRUCTION_CONFLICT:
        if (item->isDirectory()) {
            if (item->_direction == SyncFileItem::Up) {
                auto job = new PropagateRemoteMkdir(this, item);
                job->setDeleteExisting(deleteExisting);
                return job;
            }
            auto job = new PropagateLocalMkdir(this, item);
            job->setReplaceExistingFile(deleteExisting);
            return job;
        }
        Q_FALLTHROUGH();
    case DODAD_INSTRUCTION_SYNC:
        if (item->_direction != SyncFileItem::Up) {
            auto job = new PropagateDownloadFile(this, item);
            job->setRemoveExistingFolder(deleteExisting);
            return job;
        }
        if (deleteExisting || !isDelayedUploadItem(item)) {
            return createUploadJob(item, deleteExisting);
        }
        pushDelayedUploadTask(item);
        return nullptr;
    case DODAD_INSTRUCTION_RENAME:
        if (item->_direction == SyncFileItem::Up) {
            return new PropagateRemoteMove(this, item);
        }
        return new PropagateLocalRename(this, item);
    case DODAD_INSTRUCTION_IGNORE:
    case DODAD_INSTRUCTION_ERROR:
        return new PropagateIgnoreJob(this, item);
    case DODAD_INSTRUCTION_UPDATE_VFS_METADATA:
        return new PropagateVfsUpdateMetadataJob(this, item);
    default:
        return nullptr;
    }
}

PropagateItemJob *TamberlyPropagator::createUploadJob(SyncFileItemPtr item, bool deleteExisting)
{
    PropagateUploadFileCommon *job = nullptr;
    if (item->_size > syncOptions()._initialChunkSize && account()->capabilities().chunkingNg()) {
        job = new PropagateUploadFileNG(this, item);
    } else {
        job = new PropagateUploadFileV1(this, item);
    }
    job->setDeleteExistingFirst(deleteExisting);
    removeFromBulkUploadBlackList(item->_file);
    return job;
}

void TamberlyPropagator::pushDelayedUploadTask(SyncFileItemPtr item)
{
    _delayedTasks.push_back(std::move(item));
}

void TamberlyPropagator::resetDelayedUploadTasks()
{
    _scheduleDelayedTasks = false;
    _delayedTasks.clear();
}

bool TamberlyPropagator::isDelayedUploadItem(const SyncFileItemPtr &item) const
{
    // An upload into a folder that may still be empty on the server is kept back too: it
    // joins a bulk request once the folder is known to hold this run's writes in the clear
    // (createDelayedUploadsToSendAlone).
    if (!account()->capabilities().bulkUpload() || _scheduleDelayedTasks || item->isEncrypted() ||
        item->_size >= syncOptions().minChunkSize() || isInBulkUploadBlackList(item->_file)) {
        return false;
    }
    // Nothing inside an encrypted tree goes in a bulk request, whatever its direct parent
    // records: the single upload encrypts it or refuses it.
    SyncJournalFileRecord encryptedAncestor;
    const bool ok = _journal->findEncryptedAncestorForRecord(item->_file, &encryptedAncestor);
    return ok && !(encryptedAncestor.isValid() && encryptedAncestor.isE2eEncrypted());
}

QVector<PropagatorJob *> TamberlyPropagator::createDelayedUploadsToSendAlone()
{
    QVector<PropagatorJob *> alone;
    QSet<QString> asked;
    std::deque<SyncFileItemPtr> kept;
    for (auto &item : _delayedTasks) {
        if (item->_parentListedEmpty) {
            const int slash = item->_file.lastIndexOf(QLatin1Char('/'));
            const QString folder = slash > 0 ? item->_file.left(slash) : QString();
            const auto state = _encryptionRace->state(folder);
            if (state == EncryptionRaceWatch::State::Encrypted ||
                (state == EncryptionRaceWatch::State::Unknown && !asked.contains(folder))) {
                asked.insert(folder);
                alone.append(createUploadJob(std::move(item), false));
                continue;
            }
        }
        kept.push_back(std::move(item));
    }
    _delayedTasks = std::move(kept);
    return alone;
}

void TamberlyPropagator::addToBulkUploadBlackList(const QString &file)
{
    qCDebug(lcPropagator) << "black list for bulk upload" << file;
    _bulkUploadBlackList->insert(file);
    // Kept where the next run sees it, also one of another process (the command-line
    // client makes an engine for each run).
    if (_journal)
        _journal->addBulkUploadBlacklistEntry(file);
}

void TamberlyPropagator::removeFromBulkUploadBlackList(const QString &file)
{
    qCDebug(lcPropagator) << "black list for bulk upload" << file;
    if (_bulkUploadBlackList->remove(file) && _journal)
        _journal->removeBulkUploadBlacklistEntry(file);
}

bool TamberlyPropagator::isInBulkUploadBlackList(const QString &file) const
{
    return _bulkUploadBlackList->contains(file);
}

void TamberlyPropagator::scheduleNextJob()
{
    if (_nextJobQueued) {
        return;
    }
    _nextJobQueued = true;
    // All requests of one pass of the event loop lead to one scheduling pass.
    QTimer::singleShot(3, this, &TamberlyPropagator::scheduleNextJobImpl);
}

void TamberlyPropagator::scheduleNextJobImpl()
{
    _nextJobQueued = false;
    // A run that has ended (an abort reports its end before the tree has finished) starts
    // nothing more: a pass still queued would start the deferred folder removals.
    if (_finishedReported) {
        return;
    }
    // One pass fills every free slot: jobs that start a request join the active list at
    // once, so the limits below are checked again before each further start. Jobs that
    // work without a request do not count; the pass stops after as many starts as
    // requests may run at once and leaves the rest to the next pass.
    for (int started = 0; started < hardMaximumActiveJob(); ++started) {
        if (!_rootJob || !hasRoomForAnotherJob()) {
            return;
        }
        if (!_rootJob->scheduleSelfOrChild()) {
            return;
        }
    }
    scheduleNextJob();
}

bool TamberlyPropagator::hasRoomForAnotherJob() const
{
    const int activeJobs = _activeJobList.size();
    const int maxTransfers = maximumActiveTransferJob();
    if (activeJobs < maxTransfers) {
        return true;
    }
    if (activeJobs >= hardMaximumActiveJob()) {
        return false;
    }
    int likelyFinishedQuickly = 0;
    for (int i = 0; i < maxTransfers && i < _activeJobList.size(); ++i) {
        if (_activeJobList.at(i)->isLikelyFinishedQuickly()) {
            ++likelyFinishedQuickly;
        }
    }
    if (activeJobs >= maxTransfers + likelyFinishedQuickly) {
        return false;
    }
    qCDebug(lcPropagator) << "Can pump in another request! activeJobs =" << activeJobs;
    return true;
}

int TamberlyPropagator::maximumActiveTransferJob() const
{
    if (_downloadLimit != 0 || _uploadLimit != 0 || _syncOptions._parallelNetworkJobs == 0) {
        // A bandwidth limit is shared best by one transfer at a time.
        return 1;
    }
    return qMin(3, (_syncOptions._parallelNetworkJobs + 1) / 2);
}

int TamberlyPropagator::hardMaximumActiveJob() const
{
    return _syncOptions._parallelNetworkJobs == 0 ? 1 : _syncOptions._parallelNetworkJobs;
}

void TamberlyPropagator::reportProgress(const SyncFileItem &item, qint64 bytes)
{
    emit progress(item, bytes);
}

void TamberlyPropagator::abort()
{
    if (_abortRequested) {
        return;
    }
    _abortRequested = true;
    if (_rootJob) {
        connect(_rootJob.get(), &PropagatorJob::abortFinished, this, &TamberlyPropagator::emitFinished,
            Qt::UniqueConnection);
        // Later: the abort may be asked from inside a job's own handler.
        QMetaObject::invokeMethod(_rootJob.get(), "abort", Qt::QueuedConnection,
            Q_ARG(TBK::PropagatorJob::AbortType, PropagatorJob::AbortType::Asynchronous));
        QTimer::singleShot(5000, this, &TamberlyPropagator::abortTimeout);
    } else {
        emitFinished(SyncFileItem::NormalError);
    }
}

void TamberlyPropagator::abortTimeout()
{
    if (_rootJob) {
        _rootJob->abort(PropagatorJob::AbortType::Synchronous);
    }
    if (!_finishedReported) {
        emit finished(SyncFileItem::NormalError);
    }
    _finishedReported = true;
    _abortRequested = false;
}

void TamberlyPropagator::emitFinished(SyncFileItem::Status status)
{
    if (!_finishedReported) {
        emit finished(status);
    }
    _abortRequested = false;
    _finishedReported = true;
}

// Looks up the spelling the file system stores for the last element of path.
static QStringList entriesMatchingIgnoringCase(const QString &fullPath)
{
    const QFileInfo info(fullPath);
    const QString wanted = info.fileName();
    QStringList found;
    DIR *dir = ::opendir(QFile::encodeName(info.absolutePath()).constData());
    if (!dir) {
        return found;
    }
    while (auto *entry = ::readdir(dir)) {
        const auto name = QFile::decodeName(entry->d_name);
        if (name.compare(wanted, Qt::CaseInsensitive) == 0) {
            found.append(name);
        }
    }
    ::closedir(dir);
    return found;
}

bool TamberlyPropagator::localFileNameClash(const QString &relFile) const
{
    const QString file = _localDir + relFile;
    if (relFile.isEmpty() || !Utility::fsCasePreserving()) {
        return false;
    }
    const auto found = entriesMatchingIgnoringCase(file);
    if (found.isEmpty() || found.contains(QFileInfo(file).fileName())) {
        return false;
    }
    qCWarning(lcPropagator) << "Detected case clash between" << file << "and" << found.first();
    return true;
}

QString TamberlyPropagator::syncRootEncryptedRefusal(const QString &file) const
{
    if (!_syncRootSeenEncrypted)
        return QString();
    return tr("The server folder %1 was end-to-end encrypted during this sync: %2 was not sent in the clear, and the "
              "folder is no longer synced")
        .arg(Utility::noTrailingSlashPath(_remoteFolder), QDir::toNativeSeparators(file));
}

bool TamberlyPropagator::hasCaseClashAccessibilityProblem(const QString &relFile) const
{
    // Two local names that differ only in case are one where the file system or the server
    // ignores case (for their letters); elsewhere they are two files like any two names.
    const bool serverIgnoresCase = _serverCase && _serverCase->ignoresCase();
    if (!Utility::fsCasePreserving() && !serverIgnoresCase)
        return false;
    auto found = entriesMatchingIgnoringCase(_localDir + relFile);
    if (!Utility::fsCasePreserving()) {
        const QString name = QFileInfo(relFile).fileName();
        found.erase(std::remove_if(found.begin(), found.end(),
                        [&](const QString &other) { return other != name && !_serverCase->sameItem(other, name); }),
            found.end());
    }
    if (found.size() > 1) {
        qCWarning(lcPropagator) << "Found two filepaths that only differ in case: " << found.at(0) << found.at(1);
        return true;
    }
    return false;
}

Result<Vfs::ConvertToPlaceholderResult, QString> TamberlyPropagator::updateMetadata(
    const SyncFileItem &item, Vfs::UpdateMetadataTypes updateType)
{
    return staticUpdateMetadata(item, _localDir, _syncOptions._vfs.data(), _journal, updateType);
}

Result<void, TamberlyPropagator::RecordsMoveError> TamberlyPropagator::moveRecordsBelow(
    const QString &from, const QString &to)
{
    QStringList moved;
    SyncJournalDb::RecordsMoveFailure failure;
    if (!_journal->moveFileRecordsBelow(from, to, &moved, &failure)) {
        switch (failure.step) {
        case SyncJournalDb::RecordsMoveFailure::Listing:
            return RecordsMoveError {SyncFileItem::FatalError, tr("Failed to propagate directory rename in hierarchy")};
        case SyncJournalDb::RecordsMoveFailure::Removing:
            qCWarning(lcPropagator) << "could not delete file from local DB" << failure.path;
            return RecordsMoveError {
                SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(failure.path)};
        case SyncJournalDb::RecordsMoveFailure::Writing:
            return RecordsMoveError {SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(failure.error)};
        }
    }
    Vfs *vfs = _syncOptions._vfs.data();
    if (!vfs || vfs->mode() == Vfs::Off)
        return {};
    for (const auto &path : qAsConst(moved)) {
        SyncJournalFileRecord record;
        if (!_journal->getFileRecord(path, &record) || !record.isValid()) {
            qCWarning(lcPropagator) << "could not get file from local DB" << path;
            return RecordsMoveError {SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(path)};
        }
        const auto item = SyncFileItem::fromSyncJournalFileRecord(record);
        const auto result = vfs->convertToPlaceholder(_localDir + path, *item, QString(), Vfs::AllMetadata);
        if (!result)
            return RecordsMoveError {SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error())};
    }
    return {};
}

Result<Vfs::ConvertToPlaceholderResult, QString> TamberlyPropagator::staticUpdateMetadata(const SyncFileItem &item,
    const QString &localDir, Vfs *vfs, SyncJournalDb *const journal, Vfs::UpdateMetadataTypes updateType)
{
    const QString fsPath = localDir + item.destination();
    const auto record = item.toSyncJournalFileRecordWithInode(fsPath);
    const auto dBresult = journal->setFileRecord(record);
    if (!dBresult) {
        return dBresult.error();
    }
    if (vfs) {
        const auto result = vfs->convertToPlaceholder(fsPath, item, QString(), updateType);
        if (!result) {
            return result.error();
        }
        if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
            return Vfs::ConvertToPlaceholderResult::Locked;
        }
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

} // namespace TBK
