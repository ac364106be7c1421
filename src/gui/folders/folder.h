#pragma once

#include "accounts/accountstate.h"
#include "folderlock.h"
#include "folders/folderdefinition.h"
#include "folders/journalopener.h"
#include "items/progressdispatcher.h"
#include "items/syncfileitem.h"
#include "items/syncoptions.h"
#include "items/syncresult.h"
#include "networkjobs/requestetagjob.h"
#include "pinstate.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QElapsedTimer>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

class QDialog;

namespace TBK {

class FolderWatcher;
class LocalDiscoveryTracker;
class SyncEngine;
class SyncRunFileLog;
class SyncSchedulerInterface;
class Vfs;

/**
 * One synced folder of the GUI program: a local folder paired with a remote folder of
 * one account. Owns what a folder needs to sync (engine, journal, virtual-file
 * object, watcher, local-discovery tracker, run log) and keeps the result of its
 * current or last run. The folder manager creates and deletes it; the scheduler it is
 * given queues and starts it. Its own signals that concern only its own engine are wired
 * here.
 *
 * Elapsed times (since the last run, its duration, since the last full local
 * discovery) are read from GuiClock, so that the scheduler's rules can be tested by
 * moving the clock. GUI thread only.
 */
class Folder : public QObject
{
    Q_OBJECT

public:
    enum class ChangeReason {
        Other,
        UnLock,
    };
    Q_ENUM(ChangeReason)

    enum ResultSummaryKind { Removed, Renamed, Moved, Added, Error, Conflict, Updated, Locked };

    using Map = QMap<QString, Folder *>;

    /// Only the folder manager creates folders. `vfs` must not be null; `scheduler`, which
    /// runs the folder, outlives it (null: nobody runs it).
    Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs,
        SyncSchedulerInterface *scheduler, QObject *parent = nullptr);
    ~Folder() override;

    AccountState *accountState() const { return _accountState.data(); }
    QString alias() const { return _definition.alias; }
    /// Canonical local path, ends with "/".
    QString path() const { return _canonicalPath; }
    /// path() without the trailing "/".
    QString cleanPath() const;
    QString remotePath() const { return _definition.targetPath; }
    QString remotePathTrailingSlash() const;
    QUrl remoteUrl() const;
    QString shortGuiLocalPath() const;
    QString shortGuiRemotePathOrAppName() const;
    const FolderDefinition &definition() const { return _definition; }
    /// The sidebar entry's id; null for a folder without one. Saved with the folder.
    void setNavigationPaneClsid(const QUuid &clsid) { _definition.navigationPaneClsid = clsid; }

    bool syncPaused() const { return _definition.paused; }
    void setSyncPaused(bool paused);
    /// For a folder unloaded (the program quits) while its "Remove All Files?" question is
    /// open: the question goes unanswered, and the settings keep the paused state the
    /// folder had before it was asked.
    void abandonRemoveAllFilesQuestion();
    bool ignoreHiddenFiles() const { return _definition.ignoreHiddenFiles; }
    void setIgnoreHiddenFiles(bool ignore) { _definition.ignoreHiddenFiles = ignore; }
    bool canSync() const;
    virtual bool isBusy() const;
    SyncResult syncResult() const { return _result; }

    qint64 msecSinceLastRun() const;
    qint64 lastRunDuration() const { return _lastRunDuration; }
    int failedRunsInARow() const { return _failedRunsInARow; }
    AnotherSyncNeeded isAnotherSyncNeeded() const;
    /// The last run asked for another at once, which follows soon: some of its changes
    /// (a file that changed while it was sent, a name a move freed) wait for that run.
    bool followUpScheduled() const;
    /// The files (folder-relative) a run could not send because they were still being
    /// written, sorted; each stays listed until a run ends it otherwise (it went up, it
    /// failed for another reason) or it is gone from the disk.
    QStringList filesBeingWritten() const;
    /// The running ETag request, null when none.
    RequestEtagJob *etagJob() const { return _etagJob.data(); }
    QByteArray rootEtag() const { return _rootEtag; }

    bool virtualFilesEnabled() const;
    bool supportsSelectiveSync() const;
    bool isFileExcludedRelative(const QString &relativePath) const;
    bool pathIsIgnored(const QString &path) const;

    SyncJournalDb &journalDb() { return _journal; }
    /// Whether this program holds the folder's lock (from the journal's first opening on).
    bool holdsFolderLock() const { return _folderLockHeld; }
    SyncEngine &syncEngine() { return *_engine; }
    Vfs &vfs() { return *_vfs; }
    FolderWatcher *watcher() const { return _watcher.get(); }
    /// The run log of this folder (support, tests).
    SyncRunFileLog &runLog() { return *_runLog; }

    void setSaveInLegacyGroup(bool save) { _saveInLegacyGroup = save; }
    bool saveInLegacyGroup() const { return _saveInLegacyGroup; }
    void setSaveInPlaceholderGroup() { _saveInPlaceholderGroup = true; }
    void setVfsSwitchPending(bool pending) { _vfsSwitchPending = pending; }
    bool resaveRequested() const { return _resaveRequested; }
    void clearResaveRequested() { _resaveRequested = false; }

    void resetSyncResultForQueue();
    /// Starts the self-scheduling timer unless it runs.
    void scheduleSelfSoon();
    void acceptInvalidFileName(const QString &path);
    void acceptCaseClashConflictFileName(const QString &path);

    void whitelistPath(const QString &path);
    void blacklistPath(const QString &path);
    void appendToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType);
    void removeFromSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType);
    void migrateLegacyBlockList(const QString &entry);

    void saveToSettings() const;
    /// What saveToSettings writes, into @p accountSettings (at the account's group),
    /// without writing the file: for a caller that saves many folders at once.
    void writeToSettings(QSettings &accountSettings) const;
    void removeFromSettings() const;

    /// Creates the watcher when the local folder exists and none was made yet.
    void createWatcher();
    void setRootPinState(PinState state);
    void setVirtualFilesEnabled(bool enabled);
    void switchToVirtualFiles();
    void correctPlaceholderFiles();
    void startVfs();

    SyncOptions makeSyncOptions() const;
    void markNetworkLimitsChanged();
    void setDirtyNetworkLimits() { markNetworkLimitsChanged(); }

    virtual void wipeForRemoval();
    /// Drops the journal's opening beside the GUI thread, waiting while it runs: called
    /// before the journal or its folder goes or is moved.
    void cancelJournalOpening();

    /// The interval after which a run must read the whole local tree again, as the
    /// settings and TAMBERLY_FULL_LOCAL_DISCOVERY_INTERVAL give it (negative: never).
    static qint64 fullLocalDiscoveryIntervalMs();

    /// Asks, in the activity list of the folder's account, whether to keep syncing a folder
    /// grown past the size limit. The tray installs it; without it only the log says so.
    using SizeLimitQuestion = std::function<void(Folder *folder, const QString &folderPath)>;
    static void setSizeLimitQuestion(SizeLimitQuestion question);

    void showSyncResultPopup();
    void postResultSummary(const QString &file, ResultSummaryKind kind, int count, const QString &renameTarget);

signals:
    void syncStateChange();
    void syncStarted();
    void syncFinished(const TBK::SyncResult &result);
    void progressInfo(const TBK::ProgressInfo &progress);
    void newBigFolderDiscovered(const QString &path);
    void syncPausedChanged(TBK::Folder *folder, bool paused);
    void canSyncChanged();
    void watchedFileChangedExternally(const QString &path);
    /// The journal was opened (its descriptors are held until it is closed again).
    void journalOpened();
    /// A virtual file the user opened could not be downloaded: `message` says why.
    void virtualFileDownloadFailed(const QString &fileName, const QString &message);
    /// The server refused to lock or unlock one of its office documents, or the request
    /// failed: `message` names the file and why, for the user.
    void lockFileError(const QString &message);

public slots:
    void slotTerminateSync();
    void slotAboutToRemoveAllFiles(TBK::SyncFileItem::Direction direction, std::function<void(bool)> callback);
    void startSync(const QStringList &pathList);
    void startSync() { startSync(QStringList()); }
    int slotDiscardDownloadProgress();
    int downloadInfoCount();
    int slotWipeErrorBlacklist();
    int errorBlackListEntryCount();
    void slotWatchedPathChanged(const QString &path, TBK::Folder::ChangeReason reason);
    void slotFilesLockReleased(const QSet<QString> &files);
    void slotFilesLockImposed(const QSet<QString> &files);
    void slotLockedFilesFound(const QSet<QString> &files);
    /// Marks the placeholder at `relativePath` for download and schedules this folder;
    /// false when the journal knows no virtual file there.
    bool implicitlyHydrateFile(const QString &relativePath);
    void schedulePathForLocalDiscovery(const QString &relativePath);
    void slotNextSyncFullLocalDiscovery();
    void setSilenceErrorsUntilNextSync(bool silence) { _silenceErrorsUntilNextSync = silence; }
    void removeLocalE2eFiles();

private slots:
    void slotSyncStarted();
    void slotSyncFinished(bool success);
    void disconnectFolderWatcher();
    void slotSyncError(const QString &message, TBK::ErrorCategory category);
    void slotAddErrorToGui(TBK::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        TBK::ErrorCategory category);
    void slotTransmissionProgress(const TBK::ProgressInfo &progress);
    void slotItemCompleted(const TBK::SyncFileItemPtr &item, TBK::ErrorCategory category);

public slots:
    void slotRunEtagJob();
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time);

private slots:
    void slotEmitFinishedDelayed();
    void slotNewBigFolderDiscovered(const QString &path, bool isExternal);
    void slotExistingFolderNowBig(const QString &path);
    void slotLogPropagationStart();
    void slotScheduleThisFolder();
    void slotFolderConflicts(const QString &folder, const QStringList &conflictPaths);
    void warnOnNewExcludedItem(const TBK::SyncJournalFileRecord &record, const QString &path);
    void slotWatcherUnreliable(const QString &message);
    void slotHydrationStarts();
    void slotHydrationDone();
    void slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName);
    void slotCapabilitiesChanged();

private:
    void checkLocalPath();
    /// The journal's open guard: takes the folder's lock when nobody else holds it.
    bool takeFolderLock();
    /// The journal's path of a local file of this folder; empty when outside.
    QString journalPathOf(const QString &localPath) const;
    void startLockJob(
        const QString &remoteFilePath, SyncFileItem::LockStatus status, SyncFileItem::LockOwnerType ownerType);
    void postFolderSizeLimitLog(const QString &path);
    /// Offers "Keep syncing" (and "Stop syncing" unless the folder was stopped already)
    /// in the activity list of the folder's account.
    void addFolderSizeLimitActivity(const QString &path);
    /// Takes the "Remove All Files?" question off the screen; nothing answers it.
    void closeRemoveAllFilesQuestion();

    AccountStatePtr _accountState;
    SyncSchedulerInterface *_scheduler = nullptr;
    FolderDefinition _definition;
    QString _canonicalPath;
    SyncResult _result;
    std::unique_ptr<SyncEngine> _engine;
    // The user's ignore list (or the system list standing in for it) that the engine's
    // rules hold; set up again before every run.
    QString _defaultExcludeList;
    QPointer<RequestEtagJob> _etagJob;
    QByteArray _rootEtag;
    // Monotonic milliseconds of GuiClock; -1 for a timer that never ran.
    qint64 _sinceLastSyncDoneAt = 0;
    qint64 _sinceLastSyncStartAt = 0;
    qint64 _lastFullLocalDiscoveryAt = -1;
    qint64 _lastRunDuration = 0;
    int _failedRunsInARow = 0;
    int _followUpRunsInARow = 0;
    QSet<QString> _filesBeingWritten;
    // Runs that ask for another at once are followed this many times in a row, no more.
    static constexpr int maxFollowUpRuns = 3;
    // Held from the journal's first opening on: another program that syncs the folder
    // (a second instance of this one, the command-line client) holds it and its journal
    // open, and waiting on that journal would stop this program. Held and reported
    // under the journal's lock; read anywhere.
    FolderLock _folderLock;
    std::atomic<bool> _folderLockHeld {false};
    std::atomic<qint64> _folderHolderPid {-1}; ///< the other holder's process id, 0 when unknown
    SyncJournalDb _journal;
    // The journal's opening away from the GUI thread, cancelled before the journal goes.
    std::shared_ptr<JournalOpener::Opening> _journalOpening;
    std::unique_ptr<SyncRunFileLog> _runLog;
    QTimer _selfScheduleTimer;
    bool _saveInLegacyGroup = false;
    bool _saveInPlaceholderGroup = false;
    bool _vfsSwitchPending = false;
    bool _resaveRequested = false;
    bool _silenceErrorsUntilNextSync = false;
    std::unique_ptr<FolderWatcher> _watcher;
    std::unique_ptr<LocalDiscoveryTracker> _discoveryTracker;
    QSharedPointer<Vfs> _vfs;
    // Office-file lock requests running now: (server path, lock status).
    QSet<QPair<QString, int>> _lockJobsInProgress;
    // The "Remove All Files?" question on screen, while one is, and whether the folder
    // was paused before it (the question pauses it while it is open).
    QPointer<QDialog> _removeAllFilesQuestion;
    bool _pausedBeforeRemoveAllFilesQuestion = false;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::SyncResult)
