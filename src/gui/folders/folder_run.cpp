// One run of a folder: options, local discovery, result, follow-ups; and the root
// ETag check that decides whether the server changed.
#include "folders/folder.h"

#include "account/account.h"
#include "base/guiclock.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "engine/syncengine.h"
#include "excludedfiles.h"
#include "folders/folderwatcher.h"
#include "folders/syncrunfilelog.h"
#include "folders/syncschedulerinterface.h"
#include "networkjobs/requestetagjob.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace TBK {

// startSync prepares the result, journal, exclude list, limits, options and discovery style before
// it queues the engine's start. While the run goes on, the slots fill _result; slotSyncFinished
// turns it into a final status, updates the counters and times that steer later runs, and may
// schedule a follow-up. After a short delay slotEmitFinishedDelayed tells the outcome and, if the
// run changed something, asks for the root ETag. An answer that differs from _rootEtag schedules
// the folder again, while a value seen during a run is only stored.
Q_DECLARE_LOGGING_CATEGORY(lcFolder)

qint64 Folder::fullLocalDiscoveryIntervalMs()
{
    // Worked out once per process, so a later change of the setting or the environment has no
    // effect until a restart. A negative value switches the periodic full discovery off, because
    // startSync tests for interval >= 0.
    static const qint64 interval = [] {
        qint64 ms = ConfigFile().fullLocalDiscoveryInterval().count();
        const QByteArray env = qgetenv("TAMBERLY_FULL_LOCAL_DISCOVERY_INTERVAL");
        if (!env.isEmpty()) {
            bool ok = false;
            // The variable counts in milliseconds and replaces the setting: "60000" means one
            // minute.
            ms = env.toLongLong(&ok);
            if (!ok) {
                // Text that is not a number gives 0, not the configured value. With 0, startSync
                // reads the whole folder again as soon as a millisecond has passed since the last
                // full discovery.
                ms = 0;
            }
        }
        return ms;
    }();
    return interval;
}

SyncOptions Folder::makeSyncOptions() const
{
    SyncOptions opt;
    ConfigFile cfgFile;

    const auto newFolderLimit = cfgFile.newBigFolderSizeLimit();
    // The setting is in megabytes and the option in bytes: 500 becomes 500,000,000. The LL factors
    // keep the product in 64 bits, and -1 stands for no limit.
    opt._newBigFolderSizeLimit = newFolderLimit.first ? newFolderLimit.second * 1000LL * 1000LL : -1;
    opt._confirmExternalStorage = cfgFile.confirmExternalStorage();
    opt._moveFilesToTrash = cfgFile.moveToTrash();
    opt._vfs = _vfs;
    // HTTP/2 carries many requests over one connection, so more jobs can run at once than with
    // HTTP/1.1.
    opt._parallelNetworkJobs = _accountState->account()->isHttp2Supported() ? 20 : 6;

    opt.setMinChunkSize(cfgFile.minChunkSize());
    opt.setMaxChunkSize(cfgFile.maxChunkSize());
    // The configured size is held between the two bounds: with 5 MB and 100 MB, 200 MB becomes 100
    // MB and 1 MB becomes 5 MB. The minimum is applied last, so it wins if the bounds contradict
    // each other. Both bounds must therefore be set before this line.
    opt._initialChunkSize = std::max(opt.minChunkSize(), std::min(opt.maxChunkSize(), cfgFile.chunkSize()));
    opt._targetChunkUploadDuration = cfgFile.targetChunkUploadDuration().count();

    // Comes after the configured values and before the check, so that verifyChunkSizes sees the
    // sizes the run will really use.
    opt.fillFromEnvironmentVariables();
    opt.verifyChunkSizes();
    return opt;
}

void Folder::markNetworkLimitsChanged()
{
    ConfigFile cfg;
    // A switch of 1 or more multiplies the configured number by 1000, so 80 becomes 80000. A
    // switch of 0 gives 0 and a negative one gives -75; in both cases the configured number is
    // ignored.
    const auto limit = [](int useLimit, int configured) {
        if (useLimit >= 1) {
            return configured * 1000;
        }
        return useLimit == 0 ? 0 : -75;
    };
    _engine->setNetworkLimits(
        limit(cfg.useUploadLimit(), cfg.uploadLimit()), limit(cfg.useDownloadLimit(), cfg.downloadLimit()));
}

void Folder::startSync(const QStringList &pathList)
{
    Q_UNUSED(pathList)
    _silenceErrorsUntilNextSync = false;

    const auto singleItemDiscoveryOptions = _engine->singleItemDiscoveryOptions();
    if (singleItemDiscoveryOptions.discoveryDirectoryItem &&
        singleItemDiscoveryOptions.discoveryDirectoryItem->_type != DOdadEnums::ItemTypeDirectory) {
        qCCritical(lcFolder) << "startSync only accepts directory SyncFileItem, not a file.";
    }

    // Tested before _result is reset, so a refused request leaves the result of the run in
    // progress as it is.
    if (isBusy()) {
        qCCritical(lcFolder) << "ERROR dodad is still running and new sync requested.";
        return;
    }

    // slotSyncFinished subtracts this from its own time to get _lastRunDuration, so it is set
    // before either of the early ends below.
    _sinceLastSyncStartAt = GuiClock::monotonicMs();
    _result.reset();
    _result.setFolder(_definition.alias);
    _result.setStatus(SyncResult::SyncPrepare);
    emit syncStateChange();

    qCInfo(lcFolder) << "*** Start syncing " << remoteUrl().toString() << " -" << Theme::instance()->appNameGUI()
                     << "client version" << Theme::instance()->version();

    _runLog->start(path());

    // Nothing waits on a journal another program holds: the run ends at once.
    if (!_journal.open() && _folderHolderPid != -1) {
        // A positive holder is a known process id and is named in the message. Other values get
        // the text without a number; -1 does not reach this branch.
        const qint64 holder = _folderHolderPid;
        slotSyncError(holder > 0 ? tr("Another instance of %1 (process %2) or the command-line client syncs this "
                                      "folder. It is synced here once that program has ended.")
                                       .arg(Theme::instance()->appNameGUI())
                                       .arg(holder)
                                 : tr("Another instance of %1 or the command-line client syncs this folder. It is "
                                      "synced here once that program has ended.")
                                       .arg(Theme::instance()->appNameGUI()),
            ErrorCategory::Generic);
        // Queued, so the run ends only after startSync has returned to its caller. The error added
        // above makes slotSyncFinished set the status to Error, and false keeps the run from
        // counting as a full local discovery.
        QMetaObject::invokeMethod(
            this, [this] { slotSyncFinished(false); }, Qt::QueuedConnection);
        return;
    }

    // Every run takes the user's ignore list as it is on disk now: one removed since the
    // last run is made again from the defaults, as at a first start; one written again
    // (by the ignore-list editor, or put back) is read as it is.
    _defaultExcludeList = ConfigFile::setupDefaultExcludeFilePaths(_engine->excludedFiles(), _defaultExcludeList);
    if (!_engine->excludedFiles().reloadExcludeFiles()) {
        // What the list keeps out would otherwise go up: nothing is synced until it can be read.
        slotSyncError(
            SyncEngine::unreadableExcludeListText(_engine->excludedFiles().loadError()), ErrorCategory::Generic);
        QMetaObject::invokeMethod(
            this, [this] { slotSyncFinished(false); }, Qt::QueuedConnection);
        return;
    }

    // Read again for each run, so limits changed in the settings hold from the next run at the
    // latest.
    markNetworkLimitsChanged();
    _engine->setSyncOptions(makeSyncOptions());

    const qint64 interval = fullLocalDiscoveryIntervalMs();
    const bool hasDoneFullLocalDiscovery = _lastFullLocalDiscoveryAt >= 0;
    // Example: with an interval of 3,600,000 ms, a last full discovery at 1,000,000 and a clock at
    // 4,700,000, the difference is 3,700,000 and a full discovery is due. The clock is monotonic,
    // so setting the system time does not disturb this.
    const bool periodicFullLocalDiscoveryNow =
        hasDoneFullLocalDiscovery && interval >= 0 && GuiClock::monotonicMs() - _lastFullLocalDiscoveryAt > interval;
    // A request for "/" means the whole folder and goes on to the ordinary choice below.
    if (singleItemDiscoveryOptions.isValid() && singleItemDiscoveryOptions.filePath != QLatin1String("/")) {
        qCInfo(lcFolder) << "Going to sync just one file";
        _engine->setLocalDiscoveryOptions(
            LocalDiscoveryStyle::DatabaseAndFilesystem, {singleItemDiscoveryOptions.filePath});
        _discoveryTracker->startSyncPartialDiscovery();
    } else if (_watcher && _watcher->isReliable() && hasDoneFullLocalDiscovery && !periodicFullLocalDiscoveryNow) {
        qCInfo(lcFolder) << "Allowing local discovery to read from the database";
        // Only the paths noted by the tracker are read from disk; the database answers for the
        // rest. That holds only while the watcher reports reliably and one full discovery has
        // succeeded to build on.
        _engine->setLocalDiscoveryOptions(
            LocalDiscoveryStyle::DatabaseAndFilesystem, _discoveryTracker->localDiscoveryPaths());
        _discoveryTracker->startSyncPartialDiscovery();
    } else {
        qCInfo(lcFolder) << "Forbidding local discovery to read from the database";
        // Taken for the first run, after slotNextSyncFullLocalDiscovery, without a reliable
        // watcher, or when the interval has passed. Changes that nobody reported are found here.
        _engine->setLocalDiscoveryOptions(LocalDiscoveryStyle::FilesystemOnly);
        _discoveryTracker->startSyncFullDiscovery();
    }

    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);

    // Has to be done before the engine starts, since it works on the same files and journal.
    correctPlaceholderFiles();

    // Queued, so the engine does not begin inside this call and listeners can first take in
    // syncStarted.
    QMetaObject::invokeMethod(_engine.get(), &SyncEngine::startSync, Qt::QueuedConnection);

    emit syncStarted();
}

void Folder::slotSyncStarted()
{
    qCInfo(lcFolder) << "#### Propagation start ####################################################";
    _result.setStatus(SyncResult::SyncRunning);
    emit syncStateChange();
}

void Folder::slotLogPropagationStart()
{
    _runLog->logLap(QStringLiteral("Propagation starts"));
}

void Folder::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category)
{
    // Whatever else a run found for the file (sent, failed otherwise, unchanged after all),
    // it no longer waits for its write.
    if (category == ErrorCategory::LocalFileChanging) {
        // Keyed by the path relative to the folder; slotSyncFinished puts path() in front to look
        // for the file.
        _filesBeingWritten.insert(item->destination());
    } else {
        _filesBeingWritten.remove(item->destination());
    }
    // Nothing was transferred for such items, so they are neither counted, logged nor shown. The
    // bookkeeping above still had to happen for them.
    if (item->_instruction == DOdadEnums::DODAD_INSTRUCTION_NONE ||
        item->_instruction == DOdadEnums::DODAD_INSTRUCTION_UPDATE_METADATA) {
        return;
    }
    // After a hydration has interrupted a run, its failures are toned down to soft errors without
    // text. This must precede processCompletedItem, which would otherwise count the original
    // error.
    if (_silenceErrorsUntilNextSync && item->_status != SyncFileItem::NoStatus &&
        item->_status != SyncFileItem::Success) {
        item->_errorString.clear();
        item->_status = SyncFileItem::SoftError;
    }
    _result.processCompletedItem(item);
    _runLog->logItem(*item);
    emit ProgressDispatcher::instance()->itemCompleted(alias(), item, category);
}

void Folder::slotTransmissionProgress(const ProgressInfo &progress)
{
    emit progressInfo(progress);
    ProgressDispatcher::instance()->setProgressInfo(alias(), progress);
}

void Folder::slotSyncError(const QString &message, ErrorCategory category)
{
    if (_silenceErrorsUntilNextSync) {
        return;
    }
    // A single message is enough to make slotSyncFinished treat the run as failed, whatever its
    // success argument says.
    _result.appendErrorString(message);
    emit ProgressDispatcher::instance()->syncError(alias(), message, category);
}

// Unlike slotSyncError this leaves _result alone, so the message does not change the status of the
// run.
void Folder::slotAddErrorToGui(
    SyncFileItem::Status status, const QString &errorMessage, const QString &subject, ErrorCategory category)
{
    emit ProgressDispatcher::instance()->addErrorToGui(alias(), status, errorMessage, subject, category);
}

void Folder::slotFolderConflicts(const QString &folder, const QStringList &conflictPaths)
{
    if (folder != _definition.alias) {
        return;
    }
    // Example: 5 conflict paths with 2 new and 1 old item counted make 3 old ones. The total is
    // only ever raised here, so a shorter list changes nothing.
    if (conflictPaths.size() > _result.numNewConflictItems() + _result.numOldConflictItems()) {
        _result.setNumOldConflictItems(conflictPaths.size() - _result.numNewConflictItems());
    }
}

void Folder::slotTerminateSync()
{
    qCInfo(lcFolder) << "folder " << alias() << " Terminating!";
    if (_engine->isSyncRunning()) {
        _engine->abort();
        // An interim status; slotSyncFinished replaces it when the engine has ended.
        _result.setStatus(SyncResult::SyncAbortRequested);
    }
}

void Folder::slotNextSyncFullLocalDiscovery()
{
    // A negative time means "none done yet", so startSync takes the FilesystemOnly branch unless a
    // single item is asked for. It stays so until a full discovery succeeds.
    _lastFullLocalDiscoveryAt = -1;
}

void Folder::slotSyncFinished(bool success)
{
    qCInfo(lcFolder) << "Client version" << Theme::instance()->version() << " Qt" << qVersion() << " SSL "
                     << QSslSocket::sslLibraryVersionString();

    const bool syncError = !_result.errorStrings().isEmpty();
    if (syncError) {
        qCWarning(lcFolder) << "SyncEngine finished with ERROR";
    } else {
        qCInfo(lcFolder) << "SyncEngine finished without problem.";
    }
    _runLog->finish();
    showSyncResultPopup();

    const auto anotherSyncNeeded = _engine->isAnotherSyncNeeded();
    // A file whose write ended in its removal (a temporary file) waits for nothing.
    for (auto it = _filesBeingWritten.begin(); it != _filesBeingWritten.end();) {
        if (QFileInfo::exists(path() + *it)) {
            ++it;
        } else {
            it = _filesBeingWritten.erase(it);
        }
    }

    const auto &rootVerdict = _engine->syncRootVerdict();
    _result.setSyncRootRefusal(rootVerdict.maySync() ? QString() : rootVerdict.reason());
    // The order ranks the outcomes: errors come before files left out, and those before a pause. A
    // paused folder with an error therefore shows Error, not Paused.
    if (syncError) {
        _result.setStatus(_silenceErrorsUntilNextSync ? SyncResult::Success : SyncResult::Error);
    } else if (_result.foundFilesNotSynced()) {
        _result.setStatus(SyncResult::Problem);
    } else if (_definition.paused) {
        _result.setStatus(SyncResult::Paused);
    } else {
        _result.setStatus(SyncResult::Success);
    }

    if (_result.status() == SyncResult::Success || _result.status() == SyncResult::Problem) {
        _failedRunsInARow = 0;
    } else {
        ++_failedRunsInARow;
        qCInfo(lcFolder) << "the last" << _failedRunsInARow << "syncs failed";
    }

    // Only a successful run that read the whole folder restarts the interval. A partial run must
    // not, or frequent small runs would put off the periodic full discovery for good.
    if ((_result.status() == SyncResult::Success || _result.status() == SyncResult::Problem) && success &&
        _engine->lastLocalDiscoveryStyle() == LocalDiscoveryStyle::FilesystemOnly) {
        _lastFullLocalDiscoveryAt = GuiClock::monotonicMs();
    }

    // Scheduled before the state change is told, so that followUpScheduled() is true then.
    if (anotherSyncNeeded == RunAgainNow) {
        ++_followUpRunsInARow;
        qCInfo(lcFolder) << "another sync was requested by the finished sync, this has"
                         << "happened" << _followUpRunsInARow << "times";
        // Past the limit the count goes on rising but nothing is scheduled here, which ends a
        // chain of runs that keep asking for another. The first run that asks for none sets it
        // back to 0.
        if (_followUpRunsInARow <= maxFollowUpRuns) {
            scheduleSelfSoon();
        }
    } else {
        _followUpRunsInARow = 0;
    }

    emit syncStateChange();

    // The scheduler reacts to syncFinished: the next folder starts no earlier than this.
    QTimer::singleShot(200, this, &Folder::slotEmitFinishedDelayed);

    // The delayed slot cannot run before this method returns, so both times are up to date when
    // syncFinished is emitted.
    _lastRunDuration = GuiClock::monotonicMs() - _sinceLastSyncStartAt;
    _sinceLastSyncDoneAt = GuiClock::monotonicMs();
}

QStringList Folder::filesBeingWritten() const
{
    // The set has no fixed order; sorting gives callers the same list for the same files.
    QStringList files(_filesBeingWritten.cbegin(), _filesBeingWritten.cend());
    files.sort();
    return files;
}

bool Folder::followUpScheduled() const
{
    // Until the timer hands the folder to the scheduler, which then shows it as queued.
    return _followUpRunsInARow > 0 && _selfScheduleTimer.isActive();
}

void Folder::slotEmitFinishedDelayed()
{
    emit syncFinished(_result);

    // A run that changed nothing skips the check, so an idle folder does not keep asking the
    // server after every run.
    if ((_result.status() == SyncResult::Success || _result.status() == SyncResult::Problem) &&
        (_result.firstItemNew() || _result.firstItemDeleted() || _result.firstItemUpdated() ||
            _result.firstItemRenamed() || _result.firstNewConflictItem())) {
        slotRunEtagJob();
    }
}

void Folder::slotRunEtagJob()
{
    qCInfo(lcFolder) << "Trying to check" << remoteUrl().toString()
                     << "for changes via ETag check. (time since last sync:" << (msecSinceLastRun() / 1000) << "s)";

    // One check at a time: a second request is dropped while the first is pending.
    if (_etagJob) {
        qCInfo(lcFolder) << remoteUrl().toString() << "has ETag job queued, not trying to sync";
        return;
    }

    if (!_definition.paused && _accountState->isConnected()) {
        _etagJob = new RequestEtagJob(_accountState->account(), remotePath(), this);
        _etagJob->setTimeout(60 * 1000);
        connect(_etagJob.data(), &RequestEtagJob::etagRetrieved, this, &Folder::etagRetrieved);
        if (_scheduler) {
            _scheduler->scheduleEtagJob(_etagJob.data());
        }
    } else {
        qCInfo(lcFolder) << "Not syncing.  :" << remoteUrl().toString() << _definition.paused
                         << AccountState::stateString(_accountState->state());
    }
}

void Folder::etagRetrieved(const QByteArray &etag, const QDateTime &time)
{
    if (_scheduler) {
        _scheduler->setSyncEnabled(true);
    }
    if (_rootEtag != etag) {
        qCInfo(lcFolder) << "Compare etag with previous etag: last:" << _rootEtag << ", received:" << etag
                         << "-> CHANGED";
        // Stored before scheduling, so the same answer does not schedule the folder twice. For
        // example, "a1" after "a0" starts a run, and a second "a1" does nothing.
        _rootEtag = etag;
        slotScheduleThisFolder();
    }
    _accountState->tagLastSuccessfulETagRequest(time);
}

void Folder::etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time)
{
    qCInfo(lcFolder) << "Root etag from during sync:" << etag;
    _accountState->tagLastSuccessfulETagRequest(time);
    // No run is scheduled, as one is already under way. A later check that returns this same value
    // then finds no change.
    _rootEtag = etag;
}

} // namespace TBK
