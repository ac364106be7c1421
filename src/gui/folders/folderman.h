#pragma once

#include "accounts/accountstate.h"
#include "folders/folder.h"
#include "folders/folderdefinition.h"
#include "folders/folderpathchecks.h"
#include "folders/syncscheduler.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>

class QSettings;
class QWidget;

namespace TBK {

class Account;
class NavigationPaneHelper;
class UpdateE2eeFolderUsersMetadataJob;

/**
 * The registry of all synced folders of all accounts, keyed by alias: it loads them
 * from the settings, adds and removes them, and answers for them when accounts change.
 * Its SyncScheduler decides when they run, at most one at a time; FolderPathChecks
 * judges local paths against them.
 *
 * Walks over the folders go in ascending alias order. One instance, created by the
 * application; GUI thread only.
 */
class FolderMan : public QObject
{
    Q_OBJECT
public:
    using PathValidityResult = FolderPathChecks::PathValidityResult;
    static constexpr PathValidityResult PathValid = FolderPathChecks::PathValid;
    static constexpr PathValidityResult PathUnusable = FolderPathChecks::PathUnusable;
    static constexpr PathValidityResult PathContainsSyncFolder = FolderPathChecks::PathContainsSyncFolder;
    static constexpr PathValidityResult PathInsideSyncFolder = FolderPathChecks::PathInsideSyncFolder;
    static constexpr PathValidityResult PathSyncedFromSameServer = FolderPathChecks::PathSyncedFromSameServer;
    using PathReuse = FolderPathChecks::PathReuse;

    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;
    static FolderMan *instance();
    /// The file managers' sidebar entries of the folders.
    NavigationPaneHelper &navigationPaneHelper() { return *_navigationPaneHelper; }

    const Folder::Map &map() const { return _folderMap; }
    Folder *folder(const QString &alias) const;
    Folder *folderForPath(const QString &path) const { return FolderPathChecks(_folderMap).folderForPath(path); }
    QStringList findFileInLocalFolders(const QString &relPath, const AccountPtr &account) const;

    /// Adds a folder for the user; null when an old journal in its place cannot be removed
    /// (nobody is asked) or it cannot be set up.
    Folder *addFolder(AccountState *accountState, const FolderDefinition &folderDefinition);
    /// Adds a folder for the user, asking to try again (window-modal to `parent`) while an
    /// old journal in its place cannot be removed. `done` gets the folder, or null when the
    /// user gave up, the account went meanwhile or the folder cannot be set up; at once
    /// when nothing was asked, and never after `context` has gone.
    static void addFolder(AccountState *accountState, const FolderDefinition &folderDefinition, QObject *context,
        std::function<void(Folder *folder)> done, QWidget *parent = nullptr);
    /// Null when the descriptors left cannot hold another folder: the folder is refused
    /// (its alias stays blocked, its definition in the settings), and told with the others
    /// refused so far by tellRefusedFolders().
    Folder *addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState, std::unique_ptr<Vfs> vfs);
    void removeFolder(Folder *folder);
    void unloadFolder(Folder *folder);
    int unloadAndDeleteAllFolders();
    /// Whether no journal is left at `journalDbFile`, removing one that is there.
    static bool removeOldJournal(const QString &journalDbFile);
    /// Removes an old journal at `journalDbFile`, asking to try again (window-modal to
    /// `parent`) while it cannot; `done` gets whether it is gone: at once when nothing was
    /// asked, never after `context` has gone.
    static void ensureJournalGone(
        const QString &journalDbFile, QObject *context, std::function<void(bool gone)> done, QWidget *parent = nullptr);

    bool ignoreHiddenFiles() const;
    void setIgnoreHiddenFiles(bool ignore);
    /// Syncs, or stops syncing, the folder at the absolute @p path (ending with "/") of a
    /// synced folder, from the folder's next run on, which is queued.
    void whitelistFolderPath(const QString &path);
    void blacklistFolderPath(const QString &path);

    /// What the tray's summary needs of one folder.
    struct FolderTrayState
    {
        bool paused = false;
        SyncResult::Status status = SyncResult::Undefined;
        bool unresolvedConflicts = false;
    };
    static void trayOverallStatus(
        const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts);
    static void trayOverallStatusOf(
        const QList<FolderTrayState> &folders, SyncResult::Status *status, bool *unresolvedConflicts);
    static QString trayTooltipStatusString(SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused);

    // Settings (folder definitions)
    static QString encodeAliasForSettings(const QString &alias) { return FolderDefinition::encodeAlias(alias); }
    static QString decodeAliasForSettings(const QString &alias) { return FolderDefinition::decodeAlias(alias); }
    static void collectBackwardMigrationKeys(QStringList *deleteKeys, QStringList *ignoreKeys);
    /// Sets up the folders of the settings, at once; returns how many are set up.
    int setupFolders();
    /// The same, a slice of setupSliceMs at a time and the rest from the event loop: a start
    /// with hundreds of folders (a journal to open or make for each) answers meanwhile.
    /// foldersSetUp() tells the end; until then the folders come one by one (folderLoaded).
    void setupFoldersSoon();
    /// Whether folders of the settings are still to be set up.
    bool isSettingUpFolders() const { return !_pendingFolders.isEmpty(); }
    static constexpr int setupSliceMs = 50;
    int setupFoldersMigration();
    /// The folders the last set-up took from a legacy client's files, for the accounts
    /// imported from there.
    int legacyFoldersImported() const { return _legacyFoldersImported; }
    /// The legacy folders the last set-up left out for the bound of an import.
    int legacyFoldersLeftOut() const { return _legacyFoldersLeftOut; }
    /// The legacy folder files the last set-up could not read ("file: why"), whose folders
    /// it could not take.
    QStringList legacyFolderFilesNotRead() const { return _legacyFolderFilesNotRead; }
    /// The local paths of legacy folders the last set-up did not take, as a folder synced
    /// here already is, holds or lies inside them.
    QStringList legacyFoldersNotImported() const { return _legacyFoldersNotImported; }
    /// The aliases of folders too new to load, or refused; no new folder takes one.
    QSet<QString> blockedAliases() const { return _additionalBlockedFolderAliases; }
    /// The local paths of the folders refused since the program started, as the limit of
    /// open files left no room for them.
    QStringList refusedFolders() const { return _refusedFolders; }

    /// Journals kept open between their runs, at most: each holds three descriptors (the
    /// database, its write-ahead log and the check of its file), which a few hundred idle
    /// folders would hold for nothing. The least recently opened are closed first.
    static constexpr int maxIdleOpenJournals = 16;
    /// Descriptors kept for all the program opens besides its folders: its windows and
    /// their connection to the desktop, log files, the file manager's connections, files
    /// being transferred, and the wake-up of every thread that starts (a thread that
    /// cannot have one ends the program).
    static constexpr int reservedDescriptors = 128;
    /// An account's connections to its server (up to six at once) and its push channel.
    static constexpr int descriptorsPerAccount = 8;

    // Scheduling: the scheduler decides when the folders run; these are the entry points
    // most of the program uses.
    SyncScheduler &scheduler() { return *_scheduler; }
    void scheduleFolder(Folder *folder) { _scheduler->scheduleFolder(folder); }
    void scheduleAllFolders() { _scheduler->scheduleAllFolders(); }
    void forceSyncForFolder(Folder *folder) { _scheduler->forceSyncForFolder(folder); }
    void setSyncEnabled(bool enabled) { _scheduler->setSyncEnabled(enabled); }
    bool isAnySyncRunning() const { return _scheduler->isAnySyncRunning(); }
    QList<Folder *> scheduleQueue() const { return _scheduler->scheduleQueue(); }

    // Events
    /// Leaves the received share at @p localFile ("/" separators): the server drops it
    /// from this user's files, and the next run removes the local copy. Only the top of
    /// a share this user received is left (`isLeavableShare`); anything else is refused.
    void leaveShare(const QString &localFile);
    /// Whether the item is the top of a share another user gave this user: its record
    /// says shared, not by this user, and its parent is no such share (an item inside a
    /// received share belongs to the owner: removing it would remove the owner's file).
    static bool isLeavableShare(Folder *folder, const QString &relativePath);
    void setDirtyProxy();
    void markNetworkLimitsChanged();
    void setDirtyNetworkLimits() { markNetworkLimitsChanged(); }

    // Paths for new folders, judged against this manager's folders
    QPair<PathValidityResult, QString> checkPathValidityForNewFolder(
        const QString &path, const QUrl &serverUrl = QUrl()) const
    {
        return FolderPathChecks(_folderMap).checkPathValidityForNewFolder(path, serverUrl);
    }
    /// As FolderPathChecks::findGoodPathForNewSyncFolder against the folders of the
    /// instance; @p basePath when there is none.
    static QString findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, PathReuse reuse);
    QStringList remotePathWarningsForNewFolder(const Account *account, const QString &remotePath) const
    {
        return FolderPathChecks(_folderMap).remotePathWarningsForNewFolder(account, remotePath);
    }
    QStringList remotePathWarningsForSelectiveSync(const Folder *folder, const QStringList &relativePaths) const
    {
        return FolderPathChecks(_folderMap).remotePathWarningsForSelectiveSync(folder, relativePaths);
    }
    /// As FolderPathChecks::startFromScratch; the folder that holds the path is withdrawn
    /// from the file managers (folderWithdrawn) before its files move aside.
    bool startFromScratch(const QString &localFolder)
    {
        return FolderPathChecks(_folderMap).startFromScratch(localFolder, [this](const QString &alias) {
            emit folderWithdrawn(alias);
        });
    }

signals:
    /// A folder's state changed (its run, or the queue); null: syncing was switched on or off.
    void folderSyncStateChange(TBK::Folder *folder);
    void folderListChanged(const TBK::Folder::Map &map);
    void wipeDone(TBK::AccountState *account, bool success);
    /// The folders of the settings are set up (setupFoldersSoon), @p count of them.
    void foldersSetUp(int count);
    /// A folder joined the manager, its watcher made; it stays until folderUnloading.
    void folderLoaded(TBK::Folder *folder);
    /// A folder is about to leave the manager; it is still in map().
    void folderUnloading(TBK::Folder *folder);
    /// The file managers no longer show the folder of @p alias (its files are about to be
    /// moved aside); it stays in the manager.
    void folderWithdrawn(const QString &alias);
    /// A folder's lock or unlock of an office document was refused or failed (Folder::lockFileError).
    void lockFileError(const QString &message);

public slots:
    void slotAccountStateChanged();
    /// The program is to restart once no folder syncs (the scheduler decides when).
    void slotScheduleAppRestart() { _scheduler->requestAppRestart(); }
    void slotWipeFolderForAccount(TBK::AccountState *accountState);
    void slotAccountRemoved(TBK::AccountState *accountState);
    void slotRemoveFoldersForAccount(TBK::AccountState *accountState);
    void slotForwardFolderSyncStateChange();
    void slotServerVersionChanged(TBK::Account *account);
    void slotLeaveShare(const QString &localFile, const QByteArray &folderToken);

private:
    /// Queues the folders of one folder group of @p settings (positioned on it).
    void setupFoldersHelper(QSettings &settings, AccountStatePtr account, const QStringList &ignoreKeys,
        bool backwardsCompatible, bool foldersWithPlaceholders);
    /// Sets up the folder whose group @p settings is positioned on.
    void setupFolderFromSettings(QSettings &settings, const AccountStatePtr &account, const QString &folderAlias,
        bool backwardsCompatible, bool foldersWithPlaceholders);
    void prepareFolderSetup();
    /// Sets up queued folders for @p sliceMs (negative: all), only those of @p onlyOf when
    /// given; the rest follow from the event loop.
    void setUpPendingFolders(int sliceMs, AccountState *onlyOf = nullptr);
    /// One folder an import takes from a legacy client's files, until it is saved.
    struct LegacyFolder
    {
        QString accountId;
        FolderDefinition definition;
        /// The legacy list of folders not to sync, and where it was.
        QStringList blockList;
        QSettings *file = nullptr;
        QString group;
    };
    /// Takes the folders the legacy file @p legacyFile keeps for @p accountState into
    /// @p taken, up to the bound of an import; none that is, holds or lies inside one of
    /// @p foldersHere (comparable paths of the folders set up before the import).
    void setupLegacyFolder(QSettings &legacyFile, AccountState *accountState, QVector<LegacyFolder> &taken,
        const QStringList &foldersHere);
    /// Writes the folders an import took into the settings, each with a name no other folder
    /// there has, with the accounts, in one write; then their legacy lists of folders not to
    /// sync leave the legacy files (they go into the journals when the folders are set up).
    void saveLegacyFolders(QVector<LegacyFolder> &taken);
    void rediscoverSelectiveSyncChange(Folder *folder, const QString &relativePath);
    /// How many more folders the limit of open files leaves room for.
    qint64 descriptorsLeftForFolders() const;
    void noteJournalOpened(Folder *folder);
    void closeIdleJournals(Folder *opening = nullptr);
    /// Tells the user of the folders refused since the last time, in one message.
    void tellRefusedFolders();
    void releaseFolder(Folder *folder, bool wasBusy);
    /// Tells the user why leaving a share did not happen (it happens in the background).
    void tellLeaveShareFailed(const QString &text);

    // Before the scheduler, which walks it: the scheduler goes first.
    Folder::Map _folderMap;
    std::unique_ptr<SyncScheduler> _scheduler;
    QString _folderConfigPath;
    QSet<QString> _additionalBlockedFolderAliases;
    int _legacyFoldersImported = 0;
    int _legacyFoldersLeftOut = 0;
    QStringList _legacyFolderFilesNotRead;
    QStringList _legacyFoldersNotImported;
    QStringList _refusedFolders;
    int _refusedFoldersTold = 0;
    /// While folders are set up in a batch: the room left for more, counted down.
    qint64 _batchDescriptorsLeft = -1;
    /// Folders whose journal opened, the least recent first.
    QList<QPointer<Folder>> _openJournals;
    /// A folder of the settings still to be set up.
    struct PendingFolder
    {
        AccountStatePtr account;
        QString group; // its full settings group
        QString alias; // as the settings name it
        bool backwardsCompatible;
        bool withPlaceholders;
    };
    QList<PendingFolder> _pendingFolders;
    /// Their names (unescaped), which no other folder takes meanwhile.
    QSet<QString> _pendingAliases;
    QTimer _setupTimer;
    QPointer<UpdateE2eeFolderUsersMetadataJob> _removeE2eeShareJob;

    static FolderMan *_instance;
    std::unique_ptr<NavigationPaneHelper> _navigationPaneHelper;
};

} // namespace TBK
