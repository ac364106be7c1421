#pragma once

#include "vedurazerlib.h"

#include "account/account.h"
#include "items/syncfileitem.h"
#include "items/syncoptions.h"
#include "propagation/abstractpropagator.h"
#include "propagation/bandwidthmanager.h"
#include "propagation/diskspace.h"
#include "propagation/foldersyncbatcher.h"
#include "propagation/propagatorjob.h"
#include "result.h"
#include "vfs.h"

#include <QHash>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace TBK {

class EncryptionRaceWatch;
class ServerCase;
class UpdateMigratedE2eeMetadataJob;

class SyncJournalDb;
class PropagateItemJob;
class PropagateRootDirectory;
class PropagateDirectory;
class PropagatorCompositeJob;

/// Carries out the items that discovery decided for one sync run: builds a tree
/// of jobs, runs them with bounded parallelism on its own thread and reports each
/// completed item and the end of the run. Jobs are its QObject children.
class VEDURAZER_EXPORT TamberlyPropagator : public AbstractPropagator
{
    Q_OBJECT
public:
    enum DiskSpaceResult {
        DiskSpaceEnough = 0,
        DiskSpaceLow = 1,
        DiskSpaceCriticallyLow = 2,
    };

    /// @p bulkUploadBlackList belongs to the caller and must outlive the propagator.
    TamberlyPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder, SyncJournalDb *journal,
        QSet<QString> &bulkUploadBlackList);
    ~TamberlyPropagator() override;

    /// The propagator the sync engine makes for a run.
    static QSharedPointer<AbstractPropagator> create(const PropagatorParams &params);
    /// Makes every sync engine created from now on carry its items out with this
    /// propagator. Done when the library is loaded; a test that cleared the factory
    /// calls it again.
    static void installAsDefault();

    /// A file modified more recently than this is still being written: its upload
    /// waits for the next run.
    static std::chrono::milliseconds minimumFileAgeForUpload;

    void setSyncOptions(const SyncOptions &syncOptions) override;
    const SyncOptions &syncOptions() const { return _syncOptions; }
    void setNetworkLimits(int upload, int download) override;
    bool anotherSyncNeeded() const override { return _needsAnotherSync; }
    bool syncRootSeenEncrypted() const override { return _syncRootSeenEncrypted; }
    QStringList plainCopiesInEncryptedRoot() const override
    {
        QStringList names = _plainCopiesInEncryptedRoot;
        names.sort();
        return names;
    }

    /// Builds the job tree and starts scheduling; once per propagator.
    void start(SyncFileItemVector &&items) override;
    void abort() override;

    AccountPtr account() const { return _account; }
    SyncJournalDb *journal() const { return _journal; }
    const QString &localPath() const { return _localDir; }
    const QString &remotePath() const { return _remoteFolder; }
    QString fullLocalPath(const QString &tmpFileName) const override { return _localDir + tmpFileName; }
    QString fullRemotePath(const QString &tmpFileName) const { return _remoteFolder + tmpFileName; }
    QString fulllRemotePathToPathInSyncJournalDb(const QString &fullRemotePath) const;
    /// Where a journal path is after the folder renames of this run.
    QString adjustRenamedPath(const QString &original) const;

    /// A relative path of the sync folder that cannot lead out of it: no empty, "." or
    /// ".." element, and no folder above it inside the sync folder is a symbolic link.
    bool isSafeLocalPath(const QString &relativePath) const;

    /// The job for one item, or null when the item needs none (or waits for a bulk upload).
    PropagateItemJob *createJob(const SyncFileItemPtr &item);

    void scheduleNextJob();
    void reportProgress(const SyncFileItem &item, qint64 bytes);

    int maximumActiveTransferJob() const;
    int hardMaximumActiveJob() const;
    static qint64 smallFileSize() { return 100 * 1024; }

    bool isDelayedUploadItem(const SyncFileItemPtr &item) const;
    /// Of the uploads kept back for a bulk request, the jobs of those that go alone first:
    /// an upload into a folder that may still be empty on the server (`_parentListedEmpty`)
    /// joins a bulk request only once one of this run's writes landed there and the folder
    /// was then found plain. Until then one upload per such folder goes alone, looking at the
    /// folder before and after it lands (and every one into a folder found encrypted, which
    /// refuses it); the rest stay kept back for the next round.
    QVector<PropagatorJob *> createDelayedUploadsToSendAlone();
    const std::deque<SyncFileItemPtr> &delayedTasks() const { return _delayedTasks; }
    void clearDelayedTasks() { _delayedTasks.clear(); }
    void setScheduleDelayedTasks(bool active) { _scheduleDelayedTasks = active; }
    void addToBulkUploadBlackList(const QString &file);
    void removeFromBulkUploadBlackList(const QString &file);
    bool isInBulkUploadBlackList(const QString &file) const;

    /// The local file system holds the name in another spelling of case.
    bool localFileNameClash(const QString &relFile) const;
    /// Two entries whose names differ only in case stand where relFile is.
    bool hasCaseClashAccessibilityProblem(const QString &relFile) const;
    /// Once an upload found the sync root's server folder end-to-end encrypted meanwhile,
    /// everything of the run lies inside an encrypted folder: why @p file is not sent in
    /// the clear. Empty until then.
    QString syncRootEncryptedRefusal(const QString &file) const;

    Result<Vfs::ConvertToPlaceholderResult, QString> updateMetadata(
        const SyncFileItem &item, Vfs::UpdateMetadataTypes updateType = Vfs::AllMetadata);
    /// Writes the item's journal record, then converts the local file for the vfs.
    static Result<Vfs::ConvertToPlaceholderResult, QString> staticUpdateMetadata(const SyncFileItem &item,
        const QString &localDir, Vfs *vfs, SyncJournalDb *const journal, Vfs::UpdateMetadataTypes updateType);

    /// Why the records below a moved folder could not follow it: the status and text
    /// the moving item ends with.
    struct RecordsMoveError
    {
        SyncFileItem::Status status;
        QString text;
    };
    /// The records below a folder that moved, here or on the server, follow it unchanged
    /// (SyncJournalDb::moveFileRecordsBelow); placeholders below it are told their new
    /// place.
    Result<void, RecordsMoveError> moveRecordsBelow(const QString &from, const QString &to);

    DiskSpaceResult diskSpaceCheck() const;
    /// Moves the local version of the item aside as a conflict copy: the file at `localFile`
    /// (a path relative to the sync root), by default the item's own.
    bool createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error,
        const QString &localFile = QString());
    /// Keeps a downloaded file whose name clashes in case under a case-clash name;
    /// empty on success, else the error text.
    std::optional<QString> createCaseClashConflict(const SyncFileItemPtr &item, const QString &temporaryDownloadedFile);

    PropagateRootDirectory *rootJob() const { return _rootJob.get(); }

    /// Folder removals and type changes of this run wait until everything else is done,
    /// and go only when nothing in or below the folder failed: a move out of it that did
    /// not happen, or an item that could not be read, may hold what is nowhere else. Empty
    /// when @p item is no such deferred change or may go; else the path that failed.
    QString failureBelowDeferred(const SyncFileItem &item) const;

    // State shared with the jobs of this run.
    SyncJournalDb *const _journal;
    bool _finishedReported = false;
    int _downloadLimit = 0;
    int _uploadLimit = 0;
    BandwidthManager _bandwidthManager;
    /// Syncs the folders that downloads renamed their files into, several renames at a time.
    FolderSyncBatcher _folderSyncs;
    bool _abortRequested = false;
    /// Item jobs with network work in flight, in the order they entered.
    QList<PropagateItemJob *> _activeJobList;
    bool _needsAnotherSync = false;
    /// An item found the root's server folder encrypted since discovery listed it.
    bool _syncRootSeenEncrypted = false;
    /// The folders listed empty at discovery that this run writes into in the clear.
    EncryptionRaceWatch *_encryptionRace = nullptr;
    /// What landed in the clear in the sync root after it was encrypted.
    QStringList _plainCopiesInEncryptedRoot;
    /// When the run's discovery began (ms since the epoch); 0 when unknown.
    qint64 _discoveryStartMSecs = 0;
    const ServerCase *_serverCase = nullptr; // the engine's, see PropagatorParams
    /// Per folder, a guess of the server quota left; written by uploads.
    QHash<QString, qint64> _folderQuota;
    qint64 _chunkSize = 10 * 1000 * 1000;
    /// Old relative path to new one of every folder renamed or moved in this run.
    QMap<QString, QString> _renamedFolders;

    // Signals are those of AbstractPropagator.

private slots:
    void abortTimeout();
    void emitFinished(TBK::SyncFileItem::Status status);
    void scheduleNextJobImpl();

private:
    /// Whether the limits on parallel requests allow one more job to start now.
    bool hasRoomForAnotherJob() const;
    void processE2eeMetadataMigration(
        const SyncFileItemPtr &item, QVector<QPair<QString, PropagateDirectory *>> &directories);
    // The migration job of each top encrypted folder of this run, by its name.
    QHash<QString, QPointer<UpdateMigratedE2eeMetadataJob>> _migrationJobs;
    void startDirectoryPropagation(const SyncFileItemPtr &item,
        QVector<QPair<QString, PropagateDirectory *>> &directories, QVector<PropagatorJob *> &directoriesToRemove,
        QString &removedDirectory, const SyncFileItemVector &items);
    void startFilePropagation(const SyncFileItemPtr &item, QVector<QPair<QString, PropagateDirectory *>> &directories,
        QVector<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, QString &maybeConflictDirectory);
    void keepFoldersAboveUnrecorded(
        QVector<QPair<QString, PropagateDirectory *>> &directories, const SyncFileItemPtr &deferred);
    void adjustDeletedFoldersWithNewChildren(SyncFileItemVector &items);
    void keepRemovedFoldersWithServerChanges(SyncFileItemVector &items);
    PropagateItemJob *createUploadJob(SyncFileItemPtr item, bool deleteExisting);
    void pushDelayedUploadTask(SyncFileItemPtr item);
    void resetDelayedUploadTasks();

    /// Remembers the paths of an item that failed, for failureBelowDeferred().
    void noteOutcome(const SyncFileItem &item);

    AccountPtr _account;
    std::unique_ptr<PropagateRootDirectory> _rootJob;
    /// The folder removals and type changes that run last (items of this run's vector).
    QSet<const SyncFileItem *> _deferredItems;
    /// Every path (source and destination) of the items of this run that failed.
    QSet<QString> _failedPaths;
    /// The moves of this run, and every other item that takes what the journal knew at one
    /// place to another (a download under a folder's new name, a move held back after an
    /// earlier failure): one that starts in a deferred folder leaves it by a job of its
    /// own, and the folder waits until it went well, also when it never ran.
    QVector<SyncFileItemPtr> _moves;
    SyncOptions _syncOptions;
    bool _nextJobQueued = false;
    QString _localDir;
    QString _remoteFolder;
    std::deque<SyncFileItemPtr> _delayedTasks;
    bool _scheduleDelayedTasks = false;
    QSet<QString> *_bulkUploadBlackList;
    /// Used when the caller keeps no list across runs.
    QSet<QString> _ownBulkUploadBlackList;
};

} // namespace TBK
