/*
 * Connects a sync folder to the Windows Cloud Files API and keeps the placeholder files in it in
 * step with the sync journal. Starting registers the folder as a sync root and then connects it
 * with this object as the callback context; stopping uses the connection key kept from that. File
 * operations are passed to CfApiWrapper, mostly with native path separators. A hydration request
 * is checked against the journal, becomes a HydrationJob in a shared list, and stays there after
 * it has finished until finalizeHydrationJob removes it. Callers address a job by its request id,
 * and an id that is no longer listed counts as an error or is ignored.
 */
#include "vfs_cfapi.h"

#include "account/account.h"
#include "cfapiwrapper.h"
#include "dodadfilestat.h"
#include "filesystembase.h"
#include "hydrationjob.h"
#include "items/syncfileitem.h"
#include "shellextensions.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sys/stat.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcCfApi, "pellaris.sync.vfs.cfapi", QtInfoMsg)

namespace CfApi = Platform::CloudFiles;

// The job list is the only record of running hydrations: lookups, the duplicate check and
// isHydrating all read it. The connection key is meaningful only while connected is true.
struct VfsCfApiData
{
    QList<HydrationJob *> hydrationJobs;
    CfApiWrapper::ConnectionKey connectionKey;
    bool connected = false;
};

VfsCfApi::VfsCfApi(QObject *parent)
    : Vfs(parent)
    , d(std::make_unique<VfsCfApiData>())
{
    CfApiWrapper::registerContext(this);
}

VfsCfApi::~VfsCfApi()
{
    // The callbacks hold this object as their context: no call may reach it once it is gone.
    CfApiWrapper::unregisterContext(this);
    // After a failed start there is no connection to close, so stop is called only when
    // connectSyncRoot has succeeded.
    if (d->connected)
        stop();
}

Vfs::Mode VfsCfApi::mode() const
{
    return WindowsCfApi;
}

// Empty because placeholders keep the real file name; their state is in the file attributes
// instead.
QString VfsCfApi::fileSuffix() const
{
    return {};
}

QString VfsCfApi::nativeRoot() const
{
    return QDir::toNativeSeparators(params().localPath);
}

static QString accountDisplayName(const VfsSetupParams &params)
{
    return params.account ? params.account->displayName() : QString();
}

// The order matters: a root must be registered before it can be connected. The result of the shell
// extension registration is not used, so a folder still syncs without thumbnails or state icons.
// nativeRoot reads the stored params() rather than the argument, so those must be set before this
// runs. On either failure connected stays false, and the error goes to the log only.
void VfsCfApi::startImpl(const VfsSetupParams &params)
{
    cfapi::registerShellExtension();
    const auto root = nativeRoot();
    const auto registered = CfApiWrapper::registerSyncRoot(root, params.appName, params.appVersion, params.folderAlias,
        params.navigationClsid, params.folderDisplayName, accountDisplayName(params));
    if (!registered) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't register sync root:" << registered.error();
        return;
    }
    auto connectResult = CfApiWrapper::connectSyncRoot(root, this);
    if (!connectResult) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't connect sync root:" << connectResult.error();
        return;
    }
    // The key is moved out of the result and kept, as disconnecting needs this same key.
    d->connectionKey = *std::move(connectResult);
    d->connected = true;
}

void VfsCfApi::stop()
{
    // The key is handed over by move, so it is used up by this call and a new start has to supply
    // another one.
    const auto result = CfApiWrapper::disconnectSyncRoot(std::move(d->connectionKey));
    if (!result) {
        qCCritical(lcCfApi) << "Disconnect failed for" << nativeRoot() << ":" << result.error();
        return;
    }
    d->connected = false;
}

void VfsCfApi::unregisterFolder()
{
    const auto name = accountDisplayName(params());
    const auto result = CfApiWrapper::unregisterSyncRoot(nativeRoot(), params().appName, name);
    if (!result)
        qCCritical(lcCfApi) << "Unregistration failed for" << nativeRoot() << ":" << result.error();
    // The handler keys are stored once per user, not per folder, so they have to survive while
    // another sync root still needs them. The question comes after the unregistration so that this
    // folder no longer counts as one.
    if (!CfApiWrapper::isAnySyncRoot(params().appName, name))
        cfapi::removeShellExtension();
}

bool VfsCfApi::socketApiPinStateActionsShown() const
{
    return true;
}

// True also for a job that has finished but is not finalized yet, since such a job is still in the
// list.
bool VfsCfApi::isHydrating() const
{
    return !d->hydrationJobs.isEmpty();
}

Result<void, QString> VfsCfApi::updateMetadata(
    const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    const auto localPath = QDir::toNativeSeparators(filePath);
    // Opening a handle serves as the existence test, so a file that vanished in the meantime gives
    // an error result here and the placeholder update is not attempted.
    if (!CfApiWrapper::handleForPath(localPath)) {
        qCWarning(lcCfApi) << "Couldn't update metadata for non existing file" << localPath;
        return {QStringLiteral("Couldn't update metadata")};
    }
    const auto result = CfApiWrapper::updatePlaceholderInfo(localPath, modtime, size, fileId, QString());
    if (!result)
        return result.error();
    return {};
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::updatePlaceholderMarkInSync(
    const QString &filePath, const QByteArray &fileId)
{
    return CfApiWrapper::updatePlaceholderMarkInSync(filePath, fileId, QString());
}

bool VfsCfApi::isPlaceHolderInSync(const QString &filePath) const
{
    return CfApiWrapper::isPlaceHolderInSync(filePath);
}

Result<void, QString> VfsCfApi::createPlaceholder(const SyncFileItem &item)
{
    const auto localPath = QDir::toNativeSeparators(params().localPath + item._file);
    return CfApiWrapper::createPlaceholderInfo(localPath, item._modtime, item._size, item._fileId);
}

// Takes the path relative to the sync root from the item, unlike updateMetadata, which gets a full
// path. Size, time and file id are passed on so that the emptied placeholder still describes the
// file.
Result<void, QString> VfsCfApi::dehydratePlaceholder(const SyncFileItem &item)
{
    const auto localPath = QDir::toNativeSeparators(params().localPath + item._file);
    if (!CfApiWrapper::handleForPath(localPath)) {
        qCWarning(lcCfApi) << "Couldn't update metadata for non existing file" << localPath;
        return {QStringLiteral("Couldn't update metadata")};
    }
    const auto result = CfApiWrapper::dehydratePlaceholder(localPath, item._modtime, item._size, item._fileId);
    if (!result)
        return result.error();
    return {};
}

bool VfsCfApi::needsMetadataUpdate(const SyncFileItem &)
{
    return false;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::convertToPlaceholder(
    const QString &filename, const SyncFileItem &item, const QString &replacesFile, UpdateMetadataTypes updateType)
{
    const auto localPath = QDir::toNativeSeparators(filename);
    // A shortcut stays an ordinary file and is pinned as Excluded, which is written only when it
    // isn't set already. The result is Ok, so the caller sees a success and not a failed
    // conversion. A directory whose name looks like a shortcut is not caught by this.
    if (item._type != DOdadEnums::ItemTypeDirectory && FileSystem::isLnkFile(filename)) {
        qCInfo(lcCfApi).nospace() << "File \"" << filename
                                  << "\" is a Windows shortcut. Not converting it to a placeholder.";
        const auto current = pinStateLocal(localPath);
        if (!current || *current != PinState::Excluded)
            CfApiWrapper::setPinState(localPath, PinState::Excluded, CfApiWrapper::Recurse);
        return ConvertToPlaceholderResult::Ok;
    }
    const auto replacesPath = QDir::toNativeSeparators(replacesFile);
    // Three cases, from most to least work: a plain file is converted, a placeholder with changed
    // metadata gets new time, size and id, and any other placeholder is only marked in sync. The
    // first test must come first, as the two updates expect a placeholder.
    if (!CfApiWrapper::readPlaceholderInfo(localPath))
        return CfApiWrapper::convertToPlaceholder(localPath, item._modtime, item._size, item._fileId, replacesPath);
    if (updateType.testFlag(FileMetadata))
        return CfApiWrapper::updatePlaceholderInfo(localPath, item._modtime, item._size, item._fileId, replacesPath);
    return CfApiWrapper::updatePlaceholderMarkInSync(localPath, item._fileId, replacesPath);
}

// The sparse attribute alone decides; neither the pin state nor the journal is asked.
// requestHydration relies on this to notice a journal record that disagrees with the disk.
bool VfsCfApi::isDehydratedPlaceholder(const QString &filePath)
{
    return CfApiWrapper::isSparseFile(QDir::toNativeSeparators(filePath));
}

bool VfsCfApi::statTypeVirtualFile(dodad_file_stat_s *stat, void *platformData)
{
    // The listing hands over the entry's lstat result; the stand-in derives the
    // attributes the system's directory listing would report from it.
    const auto sb = static_cast<const struct stat *>(platformData);
    quint32 reparseTag = 0;
    const quint32 attributes = CfApi::fileAttributesForStat(*sb, &reparseTag);
    const bool isDirectory = attributes & CfApi::AttributeDirectory;
    const bool isSparse = attributes & CfApi::AttributeSparse;
    const bool isPinned = attributes & CfApi::AttributePinned;
    const bool isUnpinned = attributes & CfApi::AttributeUnpinned;
    const bool hasReparsePoint = attributes & CfApi::AttributeReparsePoint;
    // The mask clears bits 12 to 15 of the tag before the comparison, because cloud tags come in
    // variants that differ only there. A tag with 0x3000 in those bits therefore matches just like
    // one with 0x0000.
    const bool hasCloudTag = hasReparsePoint && (reparseTag & ~0xF000u) == CfApi::ReparseTagCloud;
    const QString path = QString::fromUtf8(stat->path);
    const bool isWindowsShortcut = !isDirectory && FileSystem::isLnkFile(path);
    const bool isExcludeFile = !isDirectory && FileSystem::isExcludeFile(path);

    // Set ahead of the directory check, so that directories get the flag as well, although their
    // type is left alone.
    stat->isMetadataMissing = hasCloudTag ? 0 : 1;

    if (isDirectory)
        return false;
    // This test has to precede the plain sparse one. A file without local data that is pinned is
    // waiting for download, while the same file without the pin is simply virtual; in the other
    // order the download would never be reported.
    if (isSparse && isPinned) {
        stat->type = DOdadEnums::ItemTypeVirtualFileDownload;
        return true;
    }
    if (isSparse) {
        stat->type = DOdadEnums::ItemTypeVirtualFile;
        return true;
    }
    // Reached only by files with their data on disk: unpinned means that the user wants the space
    // back, so the file is due for dehydration. Shortcuts and exclude files are left out and keep
    // their content.
    if (isUnpinned && !isWindowsShortcut && !isExcludeFile) {
        stat->type = DOdadEnums::ItemTypeVirtualFileDehydration;
        return true;
    }
    return false;
}

bool VfsCfApi::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcCfApi) << "setPinState" << folderPath << state;
    const auto localPath = QDir::toNativeSeparators(params().localPath + folderPath);
    // Applies to everything below a folder too, and reduces the result to success or failure, so
    // the error text is lost here.
    return bool(CfApiWrapper::setPinState(localPath, state, CfApiWrapper::Recurse));
}

Optional<PinState> VfsCfApi::pinState(const QString &folderPath)
{
    return pinStateLocal(QDir::toNativeSeparators(params().localPath + folderPath));
}

Optional<PinState> VfsCfApi::pinStateLocal(const QString &localPath) const
{
    const auto info = CfApiWrapper::readPlaceholderInfo(localPath);
    // An empty result means that the path is no placeholder and so has no pin state at all, which
    // differs from a placeholder whose state is Inherited. The callers treat the two differently.
    if (!info) {
        qCDebug(lcCfApi) << "Couldn't find pin state for regular non-placeholder file" << localPath;
        return {};
    }
    return info.pinState();
}

Vfs::AvailabilityResult VfsCfApi::availability(const QString &folderPath, AvailabilityRecursivity recursiveCheck)
{
    const auto basePinState = pinState(folderPath);
    // The quick answer rests on the pin state alone and doesn't look at the disk. Without a pin
    // state the tree is scanned even when no recursion was asked for.
    if (basePinState && recursiveCheck == AvailabilityRecursivity::NotRecursiveAvailability) {
        switch (*basePinState) {
        case PinState::AlwaysLocal:
            return VfsItemAvailability::AlwaysLocal;
        case PinState::OnlineOnly:
            return VfsItemAvailability::OnlineOnly;
        default:
            return VfsItemAvailability::Mixed;
        }
    }
    // The contents decide first and the pin state only refines the answer. One full and one
    // dehydrated file give Mixed whatever the pins are; two dehydrated files give OnlineOnly if
    // the whole tree is pinned that way, otherwise AllDehydrated. A missing path and a folder
    // without any files both set neither flag and end as NoSuchItem.
    const auto states = scanAvailabilityStates(folderPath, basePinState);
    if (states.hasDehydrated && states.hasHydrated)
        return VfsItemAvailability::Mixed;
    if (states.hasDehydrated)
        return states.pinState && *states.pinState == PinState::OnlineOnly ? VfsItemAvailability::OnlineOnly
                                                                           : VfsItemAvailability::AllDehydrated;
    if (states.hasHydrated)
        return states.pinState && *states.pinState == PinState::AlwaysLocal ? VfsItemAvailability::AlwaysLocal
                                                                            : VfsItemAvailability::AllHydrated;
    return AvailabilityError::NoSuchItem;
}

VfsCfApi::AvailabilityScan VfsCfApi::scanAvailabilityStates(
    const QString &folderPath, const Optional<PinState> &basePinState)
{
    const QString localPath = params().localPath + folderPath;
    const QFileInfo info(localPath);
    if (!info.exists())
        return {};
    const auto own = pinState(folderPath);
    Optional<PinState> combined;
    // Combines the state handed in with the state of this path: equal states are kept, both
    // missing stays missing, and any difference becomes Inherited. AlwaysLocal with AlwaysLocal
    // stays AlwaysLocal, but AlwaysLocal with OnlineOnly, or with no state, gives Inherited.
    if (!own && !basePinState) {
    } else if (!own || !basePinState) {
        combined = PinState::Inherited;
    } else if (*own == *basePinState) {
        combined = *own;
    } else {
        combined = PinState::Inherited;
    }
    // A link to a directory is treated as a single entry and not entered, so a link pointing back
    // up the tree can't cause endless recursion.
    if (info.isDir() && !info.isSymLink()) {
        AvailabilityScan current {combined, false, false};
        // Hidden entries too: every dot-file is hidden here, and a folder of dehydrated ones would pass for hydrated.
        const auto names = QDir(localPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Unsorted);
        for (const auto &name : names) {
            if (name == QLatin1String(".") || name == QLatin1String(".."))
                continue;
            const QString childPath = folderPath.isEmpty() ? name : folderPath + QLatin1Char('/') + name;
            // Each child starts from the state its predecessors left, so the pin state is folded
            // through the whole listing, while the two flags only ever go from false to true.
            const auto child = scanAvailabilityStates(childPath, current.pinState);
            current.pinState = child.pinState;
            current.hasHydrated = current.hasHydrated || child.hasHydrated;
            current.hasDehydrated = current.hasDehydrated || child.hasDehydrated;
        }
        return current;
    }
    const bool dehydrated = isDehydratedPlaceholder(localPath);
    return {combined, !dehydrated, dehydrated};
}

void VfsCfApi::fileStatusChanged(const QString &, SyncFileStatus) { }

// Each request is answered with exactly one of hydrationRequestFailed and hydrationRequestReady,
// here or in scheduleHydrationJob, so the requesting side is not left without a reply.
void VfsCfApi::requestHydration(const QString &requestId, const QString &path)
{
    qCInfo(lcCfApi) << "Received request to hydrate" << path << requestId;
    const auto root = nativeRoot();
    if (!path.startsWith(root)) {
        qCInfo(lcCfApi) << "Couldn't hydrate, did not find file in db";
        emit hydrationRequestFailed(requestId);
        return;
    }
    // The journal is keyed by paths relative to the root with forward slashes. With a root of /s/
    // the path /s/a/b.txt becomes a/b.txt; this depends on the root ending in a separator.
    const auto relativePath = QDir::fromNativeSeparators(path.mid(root.length()));
    auto journal = params().journal;
    SyncJournalFileRecord record;
    if (!journal || !journal->getFileRecord(relativePath, &record) || !record.isValid()) {
        qCInfo(lcCfApi) << "Couldn't hydrate, did not find file in db";
        emit hydrationRequestFailed(requestId);
        return;
    }
    if (record._type == DOdadEnums::ItemTypeVirtualFile || record._type == DOdadEnums::ItemTypeVirtualFileDownload) {
        scheduleHydrationJob(requestId, relativePath, record);
        return;
    }
    if (isDehydratedPlaceholder(path)) {
        qCWarning(lcCfApi)
            << "Hydration requested for a placeholder file not marked as virtual in local DB. Attempting to fix it...";
        // The disk shows a placeholder without data while the journal lists a regular file. The
        // corrected type is stored first, and the download starts only if that succeeded;
        // otherwise the request falls through to the failure below.
        record._type = DOdadEnums::ItemTypeVirtualFileDownload;
        if (journal->setFileRecord(record)) {
            scheduleHydrationJob(requestId, relativePath, record);
            return;
        }
    }
    qCWarning(lcCfApi) << "Couldn't hydrate, the file is not virtual";
    emit hydrationRequestFailed(requestId);
}

void VfsCfApi::scheduleHydrationJob(
    const QString &requestId, const QString &folderPath, const SyncJournalFileRecord &record)
{
    // A second job for the same file is refused even under a different request id, since two jobs
    // would fill one placeholder at once. A finished job that has not been finalized still blocks
    // its path.
    for (const auto job : qAsConst(d->hydrationJobs)) {
        if (job->requestId() == requestId || job->folderPath() == folderPath) {
            qCWarning(lcCfApi) << "The OS submitted again a hydration request which is already on-going" << requestId
                               << folderPath;
            emit hydrationRequestFailed(requestId);
            return;
        }
    }
    // Sent only when the list goes from empty to one job, as the counterpart of doneHydrating. Two
    // overlapping jobs thus produce one begin and one done.
    if (d->hydrationJobs.isEmpty())
        emit beginHydrating();

    auto job = new HydrationJob(this);
    job->setAccount(params().account);
    job->setRemoteSyncRootPath(params().remoteFolder);
    job->setLocalPath(params().localPath);
    job->setJournal(params().journal);
    job->setRequestId(requestId);
    job->setFolderPath(folderPath);
    job->setIsEncryptedFile(record.isE2eEncrypted());
    job->setE2eMangledName(record.e2eMangledName());
    job->setExpectedSize(record._fileSize);
    connect(job, &HydrationJob::finished, this, &VfsCfApi::onHydrationJobFinished);
    // The job is connected and listed before it starts, so a finished signal sent during start is
    // received and its request id can be found. The ready signal follows last, once start has
    // returned.
    d->hydrationJobs.append(job);
    job->start();
    emit hydrationRequestReady(requestId);
}

void VfsCfApi::cancelHydration(const QString &requestId, const QString &)
{
    const auto job = hydrationJobByRequestId(requestId);
    if (!job)
        return;
    qCInfo(lcCfApi) << "Cancel hydration";
    // The job stays in the list after this and still has to be finalized.
    job->cancel();
}

void VfsCfApi::failHydrationJob(const QString &requestId)
{
    if (const auto job = hydrationJobByRequestId(requestId))
        job->markFailed();
}

// Runs for every outcome, including success and cancellation. The failure is reported only when
// the job carries an error text, and the job is left in the list because its final status is still
// to be read.
void VfsCfApi::onHydrationJobFinished(HydrationJob *job)
{
    qCInfo(lcCfApi) << "Hydration job finished" << job->requestId() << job->folderPath() << job->status();
    emit hydrationRequestFinished(job->requestId());
    if (!job->errorString().isEmpty()) {
        if (params().account)
            params().account->reportClientStatus(
                ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure);
        emit failureHydrating(job->errorCode(), job->statusCode(), job->errorString(), job->folderPath());
    }
    // Queued, because the job is still in the middle of emitting its signal and finalizing would
    // schedule its deletion. The id is captured by value and looked up again later, so a job that
    // is gone by then does no harm.
    if (job->connectionTimedOut()) {
        // No callback waits for this request: it is finalized here, so the path is free again.
        QMetaObject::invokeMethod(
            this, [this, id = job->requestId()] { finalizeHydrationJob(id); }, Qt::QueuedConnection);
    }
}

int VfsCfApi::hydrationJobStatus(const QString &requestId) const
{
    const auto job = hydrationJobByRequestId(requestId);
    return job ? int(job->status()) : int(HydrationJob::Error);
}

int VfsCfApi::finalizeHydrationJob(const QString &requestId)
{
    qCDebug(lcCfApi) << "Finalize hydration job" << requestId;
    const auto job = hydrationJobByRequestId(requestId);
    if (!job)
        return HydrationJob::Error;
    // The status is read after finalize, so whatever that step changes is included. The pointer is
    // still valid at the return, as deleteLater destroys the job only once control is back in the
    // event loop. A second call with the same id finds nothing and returns Error.
    job->finalize(this);
    d->hydrationJobs.removeAll(job);
    job->deleteLater();
    if (d->hydrationJobs.isEmpty())
        emit doneHydrating();
    return job->status();
}

HydrationJob *VfsCfApi::hydrationJobByRequestId(const QString &requestId) const
{
    // At most one job can match, since scheduleHydrationJob refuses an id that is already listed.
    for (const auto job : qAsConst(d->hydrationJobs)) {
        if (job->requestId() == requestId)
            return job;
    }
    return nullptr;
}

} // namespace TBK
