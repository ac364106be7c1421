#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"
#include "items/syncenginetypes.h"
#include "items/syncfileitem.h"
#include "items/syncoptions.h"
#include "remotepermissions.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <functional>

class ExcludedFiles;

namespace TBK {

class ProcessDirectoryJob;
class ServerCase;
class SyncJournalDb;

/// The shared context of one discovery run of one folder. The engine creates it per run,
/// fills in the roots, journal, account, options, exclude rules and selective-sync lists,
/// and hands it the root directory job. The directory jobs read and write it: the run-wide
/// record of removals, renames and protected paths lives here. Discovery only decides:
/// nothing here changes a file on either side. Lives on the engine's thread.
class VEDURAZER_EXPORT DiscoveryPhase : public QObject
{
    Q_OBJECT
    friend class ProcessDirectoryJob;

public:
    explicit DiscoveryPhase(QObject *parent = nullptr);
    ~DiscoveryPhase() override;

    QPointer<ProcessDirectoryJob> _currentRootJob;

    /// Removal items of the run (and restored placeholders), by journal path; a later
    /// rename found elsewhere takes them back.
    QMap<QString, SyncFileItemPtr> _deletedItems;
    QVector<QString> _directoriesBeingRestored;
    /// Jobs of removed directories, run one after another once the main tree is done.
    QMap<QString, ProcessDirectoryJob *> _queuedDeletedDirectories;
    /// Removed (or replaced) folders whose walk is over, by journal path: their item and the
    /// items below them are out, and no move found later can take them back.
    QSet<QString> _walkedRemovedFolders;
    QMap<QString, QString> _remoteRenames;
    QMap<QString, QString> _localRenames;
    /// Records only the journal knows, by path, each with what lies below it. They are
    /// dropped once the walk is done: a move found later in the walk may still need the record
    /// of a file below a stale folder (another computer changed the folder's case, say).
    QStringList _staleRecords;
    /// One server item gets one action in a run, whatever names it goes by: the file ids of
    /// the sources of this run's moves from here, and the items the server lists under a name
    /// the journal does not know (they come down, new or renamed), by file id. Downloading an
    /// item that a move from here takes away races with the move for it.
    QSet<QByteArray> _movedUpIds;
    QHash<QByteArray, SyncFileItemPtr> _comingDown;
    /// Whether the server's item `fileId` comes down in this run in a way a move from here
    /// cannot take back: all but a new file, whose download the move cancels.
    bool comesDownOtherwise(const QByteArray &fileId) const
    {
        const auto item = _comingDown.value(fileId);
        return item && (item->isDirectory() || item->_instruction != DOdadEnums::DODAD_INSTRUCTION_NEW);
    }
    /// Path prefixes ending in "/" whose removal must become a restoration.
    QMap<QString, bool> _protectedFromDeletion;
    /// Sources of encrypted folder moves that could not be done: left as they are on both
    /// sides (the journal keeps them, so that the next run sees the same move again).
    QSet<QString> _heldMoveSources;
    int _activeListingJobs = 0;

    QStringList _selectiveSyncBlockList;
    QStringList _selectiveSyncAllowList;

    QString _localRoot; // ends with "/"
    QString _remoteRoot; // begins and ends with "/"
    SyncJournalDb *_journal = nullptr;
    AccountPtr _account;
    /// What the run knows of the letters the server takes for one; the engine's, for the run.
    ServerCase *_serverCase = nullptr;
    SyncOptions _options;
    ExcludedFiles *_excludedFiles = nullptr;
    QRegularExpression _invalidFileNamePattern;
    QStringList _serverBlockedFileNames;
    QStringList _acceptedInvalidFileNames;
    bool _ignoreHiddenFiles = false;
    std::function<bool(const QString &)> _shouldDiscoverLocaly;
    /// Told what the sync root's own listing says of it (and the server names of its
    /// entries), before anything in it is decided; answers false when the root may not sync
    /// (the run has been ended then).
    std::function<bool(bool isFolder, bool isEncrypted, const QStringList &names)> _syncRootListed;

    QByteArray _dataFingerprint;
    bool _anotherSyncNeeded = false;
    QHash<QString, qint64> _scheduledSyncDelays;
    QVector<QString> _unscheduledSyncPaths;
    QStringList _listExclusiveFiles;
    bool _hasUploadErrorItems = false;
    bool _hasDownloadRemovedItems = false;
    bool _noCaseClashRecordsInJournal = false;
    /// File ids that more than one record of the journal holds, as the run started.
    QSet<QByteArray> _sharedFileIds;
    QSet<QString> _topLevelEncryptedFolders;
    /// Local paths of hidden files that have the form of this client's temporary files
    /// (partial downloads, copies on their way) and that neither the server nor the journal
    /// knows: what an interrupted run may have left behind. The engine decides which go.
    QStringList _temporaryFileCandidates;

    void setSelectiveSyncBlockList(const QStringList &list);
    void setSelectiveSyncAllowList(const QStringList &list);

    /// Runs a root job; only one at a time.
    void startJob(ProcessDirectoryJob *job);
    void enqueueDeletedDirectoryJob(const QString &path, ProcessDirectoryJob *job);
    /// Remembers @p path as restored by download when @p item says so (its contents'
    /// removals then become restorations too).
    void noteDirectoryBeingRestored(const QString &path, const SyncFileItemPtr &item);

    /// Takes back a removal found earlier (the file was moved instead). Returns whether
    /// one was found and the ETag of the removed item.
    QPair<bool, QByteArray> findAndCancelDeletedJob(const QString &journalPath);
    /// Whether the path is at or below a removed folder whose walk is over: what happens to
    /// it is decided for good, so it is no source of a move.
    bool isInWalkedRemovedFolder(const QString &journalPath) const;
    /// The server's file id of the item whose removal was found at the path (empty: none).
    QByteArray deletedItemFileId(const QString &journalPath) const;

    /// The path after the renames of its ancestors on one side.
    QString adjustRenamedPath(const QString &path, SyncFileItem::Direction direction) const;
    /// Drops the records of _staleRecords from the journal; the walk is done.
    void dropStaleRecords();
    bool isRenameSource(const QString &path) const
    {
        return _localRenames.contains(path) || _remoteRenames.contains(path);
    }
    bool isBlockedBySelectiveSync(const QString &path) const;

    /// Whether a new remote folder stays out of the sync for now (selective sync, size,
    /// external storage); the callback gets true when it does.
    void checkNewRemoteFolder(const QString &path, RemotePermissions remotePerm, std::function<void(bool)> callback);
    void checkExistingFolderSize(const QString &path);
    void checkFolderSizeLimit(const QString &path, std::function<void(bool)> callback);

public slots:
    void scheduleMoreJobs();
    void slotItemDiscovered(const TBK::SyncFileItemPtr &item);

signals:
    void fatalError(const QString &errorString, TBK::ErrorCategory errorCategory);
    void itemDiscovered(const TBK::SyncFileItemPtr &item);
    void finished();
    void newBigFolder(const QString &folder, bool isExternal);
    void existingFolderNowBig(const QString &folder);
    void silentlyExcluded(const QString &folderPath);
    void addErrorToGui(TBK::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        TBK::ErrorCategory category);

private:
    void rootJobFinished();
};

/// `path` after the deepest rename of one of its ancestors in `renamedFolders`.
VEDURAZER_EXPORT QString adjustRenamedPath(const QMap<QString, QString> &renamedFolders, const QString &path);

} // namespace TBK
