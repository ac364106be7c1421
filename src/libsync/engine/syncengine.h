#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"
#include "account/servercase.h"
#include "engine/syncrootcheck.h"
#include "items/progressdispatcher.h"
#include "items/syncenginetypes.h"
#include "items/syncfileitem.h"
#include "items/syncoptions.h"
#include "propagation/abstractpropagator.h"
#include "utility.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMultiMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>

class ExcludedFiles;

namespace TBK {

class CleanupPollsJob;
class DeleteJob;
class DiscoveryPhase;
class UnlockEncryptFolderApiJob;
class SyncFileStatusTracker;
class SyncJournalDb;
class Vfs;

/// Runs the sync of one local folder against one remote folder of one account: start
/// (checks), discovery (one item per path that needs attention), reconcile, propagation,
/// finalize. The journal is lent by the caller and never deleted here. Everything runs on
/// the engine's thread without locks; s_anySyncRunning keeps runs exclusive in the process.
///
/// The propagator is made by a factory (setPropagatorFactory, or the process-wide default
/// set with setDefaultPropagatorFactory). Without one, the DiscoveryOnlyPropagator
/// stand-in is used: discovery runs completely and nothing is carried out.
class VEDURAZER_EXPORT SyncEngine : public QObject
{
    Q_OBJECT
public:
    /// A run limited to one file of one directory.
    struct SingleItemDiscoveryOptions
    {
        QString discoveryDirectory;
        QString filePath;
        SyncFileItemPtr discoveryDirectoryItem;

        bool isValid() const
        {
            return !filePath.isEmpty() && !discoveryDirectory.isEmpty() &&
                ((discoveryDirectoryItem && !discoveryDirectoryItem->_file.isEmpty()) ||
                    discoveryDirectory == QLatin1String("/"));
        }
    };

    SyncEngine(AccountPtr account, const QString &localPath, const SyncOptions &syncOptions, const QString &remotePath,
        SyncJournalDb *journal);
    ~SyncEngine() override;

    static bool s_anySyncRunning;

    /// The factory every new engine uses unless it gets its own; the propagation code
    /// installs the real propagator here.
    static void setDefaultPropagatorFactory(PropagatorFactory factory);
    void setPropagatorFactory(PropagatorFactory factory) { _propagatorFactory = std::move(factory); }

    AccountPtr account() const { return _account; }
    SyncJournalDb *journal() const { return _journal; }
    ExcludedFiles &excludedFiles() { return *_excludedFiles; }
    /// What a run says when a named exclude list cannot be read; @p loadError is
    /// `ExcludedFiles::loadError()`, the list and why.
    static QString unreadableExcludeListText(const QString &loadError);
    SyncFileStatusTracker &syncFileStatusTracker() { return *_syncFileStatusTracker; }
    SyncOptions syncOptions() const { return _syncOptions; }
    QString localPath() const { return _localPath; }
    bool isSyncRunning() const { return _syncRunning; }
    bool ignoreHiddenFiles() const { return _ignore_hidden_files; }
    AnotherSyncNeeded isAnotherSyncNeeded() const { return _anotherSyncNeeded; }
    LocalDiscoveryStyle lastLocalDiscoveryStyle() const { return _lastLocalDiscoveryStyle; }
    QSharedPointer<AbstractPropagator> getPropagator() const { return _propagator; }
    const SingleItemDiscoveryOptions &singleItemDiscoveryOptions() const { return _singleItemDiscoveryOptions; }
    const ProgressInfo &progressInfo() const { return *_progressInfo; }
    /// Why the last run did not sync its root at all (its server folder is, or lies inside,
    /// an end-to-end encrypted folder, or is a file): it ended before anything was
    /// propagated. MaySync for every other run.
    const SyncRootCheck::Verdict &syncRootVerdict() const { return _syncRootVerdict; }

    /// Turns every synced file of a folder into a placeholder of `vfs`. Outside any run;
    /// the caller syncs afterwards. localPath ends with '/'.
    static void switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);
    /// Drops every virtual-file record and deletes every dehydrated placeholder, so that
    /// the next (full) run downloads the files. Outside any run.
    static void wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);

    /// Whether a run with partial local discovery lists `path` locally.
    bool shouldDiscoverLocally(const QString &path) const;
    /// Whether the engine wrote `path` in the last 3 seconds (so a watcher event for it is ours).
    bool wasFileTouched(const QString &path) const;

public slots:
    void setSingleItemDiscoveryOptions(const TBK::SyncEngine::SingleItemDiscoveryOptions &options);
    void startSync();
    void abort();
    void setNetworkLimits(int upload, int download);
    void setSyncOptions(const TBK::SyncOptions &options) { _syncOptions = options; }
    void setIgnoreHiddenFiles(bool ignore) { _ignore_hidden_files = ignore; }
    void setLocalDiscoveryOptions(TBK::LocalDiscoveryStyle style, std::set<QString> paths = {});
    void addAcceptedInvalidFileName(const QString &filePath) { _acceptedInvalidFileNames.append(filePath); }

    void slotFolderDiscovered(bool local, const QString &folder);
    void slotRootEtagReceived(const QByteArray &etag, const QDateTime &time);
    void slotItemDiscovered(const TBK::SyncFileItemPtr &item);
    void slotNewItem(const TBK::SyncFileItemPtr &item);
    void slotItemCompleted(const TBK::SyncFileItemPtr &item, TBK::ErrorCategory category);
    void slotDiscoveryFinished();
    void slotPropagationFinished(TBK::SyncFileItem::Status status);
    void slotProgress(const TBK::SyncFileItem &item, qint64 current);
    void slotCleanPollsJobAborted(const QString &error, TBK::ErrorCategory category);
    void detectFileLock(const TBK::SyncFileItemPtr &item);
    void slotAddTouchedFile(const QString &fn);
    void slotClearTouchedFiles();
    void slotSummaryError(const QString &message);
    void slotInsufficientLocalStorage();
    void slotInsufficientRemoteStorage();
    void slotScheduleFilesDelayedSync();
    void slotUnscheduleFilesDelayedSync();
    void slotCleanupScheduledSyncTimers();

signals:
    void rootEtag(const QByteArray &etag, const QDateTime &time);
    /// Receivers may change the items before propagation starts.
    void aboutToPropagate(TBK::SyncFileItemVector &items);
    void itemCompleted(const TBK::SyncFileItemPtr &item, TBK::ErrorCategory category);
    void transmissionProgress(const TBK::ProgressInfo &progress);
    void itemDiscovered(const TBK::SyncFileItemPtr &item);
    void syncError(const QString &message, TBK::ErrorCategory category);
    void addErrorToGui(TBK::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        TBK::ErrorCategory category);
    void finished(bool success);
    void started();
    /// Asks whether a run that would remove every file may go on; the callback takes true to abort.
    void aboutToRemoveAllFiles(TBK::SyncFileItem::Direction direction, std::function<void(bool)> callback);
    void newBigFolder(const QString &folder, bool isExternal);
    void existingFolderNowBig(const QString &folder);
    void seenLockedFile(const QString &fileName);
    void lockFileDetected(const QString &lockFile);

public:
    /// A timer that will start a run for the files it holds.
    class ScheduledSyncTimer : public QTimer
    {
    public:
        QSet<QString> files;
    };
    struct ScheduledSyncBucket
    {
        qint64 delaySeconds = 0;
        QVector<QString> files;
    };

    // Exposed for tests of the delayed-sync grouping.
    QHash<qint64, ScheduledSyncBucket> groupNeededScheduledSyncRuns(qint64 bucketSeconds) const;
    QSharedPointer<ScheduledSyncTimer> nearbyScheduledSyncTimer(qint64 delaySeconds, qint64 thresholdSeconds) const;
    const QVector<QSharedPointer<ScheduledSyncTimer>> &scheduledSyncTimers() const { return _scheduledSyncTimers; }
    /// For tests: the discovery phase of the running run (null outside discovery).
    DiscoveryPhase *discoveryPhase() const { return _discoveryPhase.get(); }

private:
    /// The built-in name rules of the folder's file system (Windows' rules only where
    /// the file system has them).
    void applyLocalNameRules();
    /// After the run's exclude rules are loaded: when they differ from those of the last
    /// run that finished here, this run reads the whole local tree and lists every server
    /// folder, as what the rules let through now was never looked at. Returns false on a
    /// journal error.
    bool discoverEverythingIfExcludeRulesChanged();
    /// Releases, with rollback, the encrypted-folder locks an earlier run left, once per
    /// start of a run; true when the run waits for the releases (their end starts it again).
    bool releaseLeftoverEncryptedFolderLocks();
    /// Starts finishing the uploads an earlier run left polling, once per start of a
    /// run; true when the run waits for it (its end starts the run again).
    bool startPollCleanup();
    /// Asks the server about the folders above the root (and the root itself when the run
    /// does not list it), as the first step of each run; true when the run waits for the
    /// answers (a passed check starts the run again).
    bool startSyncRootCheck();
    /// What the root's own listing says (its flag, and the server names of its entries),
    /// judged with what the journal remembers of it: what it held while it was encrypted,
    /// and what this client wrote into it in the clear meanwhile. Keeps that memory.
    SyncRootCheck::Verdict judgeRootListing(bool isFolder, bool isEncrypted, const QStringList &names);
    /// Ends the run before anything was decided: the root may not sync.
    void refuseSyncRoot(const SyncRootCheck::Verdict &verdict);
    void finalize(bool success);
    /// Commits the journal and remembers a failure for the end of the run.
    void commitJournal(const QString &context, bool startTransaction = true);
    void continueAfterReconcile();
    bool checkErrorBlacklisting(SyncFileItem &item);
    void processCaseClashConflictsBeforeDiscovery();
    void restoreOldFiles(SyncFileItemVector &syncItems);
    void deleteStaleDownloadInfos(const SyncFileItemVector &syncItems);
    /// Removes what interrupted runs left of their temporary files among the candidates
    /// discovery found (paths relative to the folder): only files that still have the form
    /// of this client's temporary names, that no download record names and no process holds
    /// open. To be called after deleteStaleDownloadInfos, before propagation starts.
    void deleteLeftoverTemporaryFiles(const QStringList &candidates);
    void deleteStaleUploadInfos(const SyncFileItemVector &syncItems);
    /// Removes from the server the transfers (@p ids, as the journal notes them) of uploads
    /// that will not be finished; each note is forgotten once the transfer is gone.
    void deleteUnfinishedTransfers(const QStringList &ids);
    void deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems);
    void conflictRecordMaintenance();
    void caseClashConflictRecordMaintenance();
    void updateLocalMetadataOfItem(const SyncFileItemPtr &item);
    void settleMetadataFromServer(const SyncFileItemPtr &item);
    QString fullLocalPath(const QString &relativePath) const;
    void sortSyncItems();

    struct DiscoveryPhaseDeleter
    {
        void operator()(DiscoveryPhase *phase) const;
    };

    SyncFileItemVector _syncItems;
    bool _syncItemsSorted = true;
    AccountPtr _account;
    bool _needsUpdate = false;
    bool _syncRunning = false;
    /// The poll clean-up that runs before discovery, while it runs.
    QPointer<CleanupPollsJob> _cleanupPollsJob;
    /// Removals of unfinished transfers still waiting for their answer.
    QVector<QPointer<DeleteJob>> _transferRemovals;
    /// A refused run ends once those answered.
    bool _finishOnceTransfersRemoved = false;
    /// The clean-up just ran for this start: records it left are not polled again now.
    bool _pollCleanupDone = false;
    /// Releases of locks an earlier run left, while they run.
    QVector<QPointer<UnlockEncryptFolderApiJob>> _leftoverUnlockJobs;
    /// The releases ran for this start: rows they left are not released again before the
    /// run begins (the next start tries them again).
    bool _leftoverLocksReleased = false;
    /// The check of the folders above the root, while it runs: it is part of the run.
    QPointer<SyncRootCheck> _syncRootCheck;
    /// The folders above the root passed the check for this start of a run.
    bool _syncRootChecked = false;
    SyncRootCheck::Verdict _syncRootVerdict;
    QString _localPath;
    QString _remotePath;
    QByteArray _remoteRootEtag;
    SyncJournalDb *_journal;
    std::unique_ptr<DiscoveryPhase, DiscoveryPhaseDeleter> _discoveryPhase;
    /// What this run learned of the letters the server takes for one: learned anew in every
    /// run, never kept on one answer for later runs or other folders.
    ServerCase _serverCase;
    QSharedPointer<AbstractPropagator> _propagator;
    PropagatorFactory _propagatorFactory;
    QSet<QString> _bulkUploadBlackList;
    QSet<QString> _seenConflictFiles;
    std::unique_ptr<ProgressInfo> _progressInfo;
    std::unique_ptr<ExcludedFiles> _excludedFiles;
    std::unique_ptr<SyncFileStatusTracker> _syncFileStatusTracker;
    Utility::StopWatch _stopWatch;
    qint64 _discoveryStartMSecs = 0; // wall clock, for the propagator
    bool _hasNoneFiles = false; // an item with no propagation (unchanged, rename, upload change)
    bool _hasRemoveFile = false; // a removal not caused by selective sync
    bool _ignore_hidden_files = false;
    int _uploadLimit = 0;
    int _downloadLimit = 0;
    SyncOptions _syncOptions;
    AnotherSyncNeeded _anotherSyncNeeded = NotNeeded;
    /// A journal commit of this run failed: writes it reported as done are not saved.
    bool _journalWritesLost = false;
    /// The paths the engine wrote in the last 3 seconds: the latest write of each path (ms of
    /// the monotonic clock) for look-ups, and every write in order for expiry. An entry leaves
    /// the hash only with the newest write of its path.
    QHash<QString, qint64> _touchedFiles;
    std::deque<std::pair<qint64, QString>> _touchedFilesInOrder;
    QElapsedTimer _lastUpdateProgressCallbackCall;
    QTimer _clearTouchedFilesTimer;
    QSet<QString> _uniqueErrors;
    LocalDiscoveryStyle _lastLocalDiscoveryStyle = LocalDiscoveryStyle::FilesystemOnly;
    LocalDiscoveryStyle _localDiscoveryStyle = LocalDiscoveryStyle::FilesystemOnly;
    std::set<QString> _localDiscoveryPaths;
    QStringList _acceptedInvalidFileNames;
    QHash<QString, QSharedPointer<ScheduledSyncTimer>> _filesScheduledForLaterSync;
    QVector<QSharedPointer<ScheduledSyncTimer>> _scheduledSyncTimers;
    SingleItemDiscoveryOptions _singleItemDiscoveryOptions;
    /// Counts runs; a confirmation answer for an older run is ignored.
    quint64 _runId = 0;
    /// The exclude rules this run started with (0 for a run that does not look at the
    /// whole folder); stored when the run finishes.
    qint64 _excludeRulesFingerprint = 0;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::SyncEngine::SingleItemDiscoveryOptions)
