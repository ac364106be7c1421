#pragma once

#include "vedurazerlib.h"

#include "discovery/discoverysingledirectoryjob.h"
#include "discovery/discoverysinglelocaldirectoryjob.h"
#include "items/syncfileitem.h"
#include "pinstate.h"
#include "remotepermissions.h"
#include "syncjournalfilerecord.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <deque>
#include <functional>
#include <map>

enum DODAD_EXCLUDE_TYPE : int;

namespace TBK {

class DiscoveryPhase;
class ServerCase;

/// Reconciles one directory of a sync run: merges the server listing, the local listing
/// and the journal records of the directory's children by name, filters each name and
/// decides one item per name (or a child job for a directory to descend into). Jobs form
/// a tree mirroring the directory tree; the discovery phase drives it.
///
/// Invariant: an item leaves discovery exactly once, through the phase's itemDiscovered
/// (directly, from the parent's subJobFinished for directories descended into, or from
/// the phase for removed directories). Nothing here changes files on either side.
class VEDURAZER_EXPORT ProcessDirectoryJob : public QObject
{
    Q_OBJECT
    friend class DiscoveryPhase;

public:
    enum QueryMode {
        NormalQuery = 0, // list this side
        ParentDontExist = 1, // the directory does not exist on this side
        ParentNotChanged = 2, // nothing changed below: the journal stands in for the listing
        InBlackList = 3, // (server side) excluded by selective sync
    };
    Q_ENUM(QueryMode)

    /// The four paths of one item, relative to the sync root, without leading "/".
    struct PathTuple
    {
        QString _journalPath; // where the item was at the last sync
        QString _targetPath; // where it will be after this sync
        QString _serverPath; // where it is on the server now (mangled inside encrypted folders)
        QString _localPath; // where it is on the local disk now

        static QString pathAppend(const QString &base, const QString &name)
        {
            return base.isEmpty() ? name : base + QLatin1Char('/') + name;
        }
        PathTuple addName(const QString &name) const
        {
            PathTuple result;
            result._journalPath = pathAppend(_journalPath, name);
            auto buildString = [&](const QString &other) {
                // Share the string with the journal path when they are the same.
                return other == _journalPath ? result._journalPath : pathAppend(other, name);
            };
            result._targetPath = buildString(_targetPath);
            result._serverPath = buildString(_serverPath);
            result._localPath = buildString(_localPath);
            return result;
        }
    };

    /// What the job knows about one child name.
    struct Entries
    {
        QString overrideName;
        SyncJournalFileRecord dbEntry;
        RemoteInfo serverEntry;
        LocalInfo localEntry;
    };

    /// The root job of a normal run.
    explicit ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, qint64 lastSyncTime, QObject *parent);
    /// A child job.
    explicit ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode queryLocal,
        QueryMode queryServer, qint64 lastSyncTime, ProcessDirectoryJob *parent);
    /// The root of a run limited to one item.
    explicit ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, const PathTuple &path,
        const SyncFileItemPtr &dirItem, QueryMode queryLocal, qint64 lastSyncTime, QObject *parent);

    ~ProcessDirectoryJob() override;

    void start();
    /// Starts queued child jobs, depth first, within `nbJobs`; returns how many started.
    /// Finishes the job when nothing is left.
    int processSubJobs(int nbJobs);

    SyncFileItemPtr _dirItem;

signals:
    void finished();
    void etag(const QByteArray &etag, const QDateTime &time);

private slots:
    void subJobFinished();

private:
    // Frame (processdirectoryjob.cpp)
    void computePinState(PinState parentState);
    void startAsyncServerQuery();
    void startAsyncLocalQuery();
    void serverListingFinished(const HttpResult<QVector<RemoteInfo>> &result);
    void process();
    /// Decides the names of the folder, listed on both sides and with their records.
    void decideEntries(const std::map<QString, Entries> &entries);
    /// The one name of the folder (on the server, with `onServer`) that differs from `name`
    /// in case only; the end when there is none, or more than one.
    std::map<QString, Entries>::const_iterator soleCaseTwin(
        const std::map<QString, Entries> &entries, const QString &name, bool onServer) const;
    /// The names of the folder that another one equals but for case, where the server takes
    /// them for one.
    QSet<QString> caseTwinsOf(const std::map<QString, Entries> &entries) const;
    /// Forgets the records of files that another record holds too (by file id), where the
    /// server does not list the item under their names; false (the run ended) on a database
    /// error.
    bool forgetExtraRecordsOfItems(std::map<QString, Entries> &entries);
    /// What the run knows of the letters the server takes for one (the discovery phase's).
    const ServerCase &serverCase() const;
    /// Learns from the server's names of the folder which letters it tells apart.
    void learnServerCaseFromListing(const std::map<QString, Entries> &entries);
    /// The classes of letters (`ServerCase`) whose case deciding the folder depends on, and
    /// that the run does not know yet.
    QSet<char32_t> unknownCaseLetters(const std::map<QString, Entries> &entries) const;
    /// Learns whether the server takes the letters of `unknownCaseLetters` for one, by asking
    /// it for items of the folder in other letters, then decides `_entriesAwaitingServerCase`.
    void askWhetherServerIgnoresCase();
    /// Asks the server for the file id of the item at `path`; `then` gets the HTTP status
    /// (207 with an id, 404, or 0 for any other answer) and the id.
    void askForFileId(const QString &path, std::function<void(int, const QByteArray &)> then);
    /// The server left the question unanswered: the folder is not decided in this run.
    void caseQuestionFailed(const QString &reason);
    void processFile(PathTuple path, const LocalInfo &localEntry, const RemoteInfo &serverEntry,
        const SyncJournalFileRecord &dbEntry);
    void dbError();
    void listingStarted();
    void listingDone();
    void emitItem(const SyncFileItemPtr &item);
    void refuseRemoteNames(const QVector<RefusedRemoteName> &names);
    /// A journal-known file that an encrypted folder's metadata does not list while the
    /// folder still holds this client's copy of it: true when it was decided here (uploaded
    /// anew, encrypted, or an error).
    bool processUnlistedServerCopy(const QString &name, const PathTuple &path, const Entries &entries);
    /// The journal's copies still to remove from this encrypted folder, onto its item.
    void collectUnlistedCopiesToRemove();

    // This client's writes in the clear into folders encrypted meanwhile
    // (processdirectoryjob_plainwrites.cpp)
    /// Another computer can encrypt a folder only while it is empty: a plain write of @p item
    /// into this folder (an upload, a new folder, a move here) looks at the folder again
    /// just before and after it goes where the server listed the folder empty. The sync root
    /// is such a folder too, unless it is the account's root (never an encrypted folder).
    bool mayBeEncryptedMeanwhile(const SyncFileItem &item) const;
    /// Once this folder is listed: forgets the notes of plain writes into it that it no longer
    /// holds in the clear (or holds as a plain folder), and keeps those that it does without a
    /// journal record in `_plainWritesHeld`.
    void settlePlainWrites(bool listedEncrypted);
    /// Names each of `_plainWritesHeld` with an error; their local items wait.
    void namePlainWritesHeld();
    /// For an encrypted folder left alone without the account's keys (@p item, its ignored
    /// item): asks the server for its names and, where it still holds noted plain writes,
    /// makes @p item an error that names them.
    void namePlainWritesInSkippedFolder(const PathTuple &path, const SyncFileItemPtr &item);
    static QString plainWriteHeldText(const QString &path, const QString &folder, bool isDirectory);
    void emitPlainWriteHeld(const QString &path, bool isDirectory, const QString &text);
    // Changes of case only, decided for a whole folder before its names one by one: on a
    // server that ignores case, two names differing in case are one. Each adds the names it
    // decided to `leftAlone`, which the rest of the run leaves alone, and skips those there;
    // `caseTwins` are the names that another name of the folder equals but for case.
    /// Items a change of case left under its hidden intermediate name go on to the new
    /// name, or to a free one beside it where another item took the name.
    void finishHalfDoneCaseRenames(const std::map<QString, Entries> &entries, QSet<QString> &leftAlone);
    /// Files renamed here in case only while the server changed them are renamed on the
    /// server as they are.
    void applyCaseRenamesToServerChanges(
        const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone);
    /// Folders removed here and made anew in other letters are renamed so on the server,
    /// with their records.
    void renameFoldersReplacedByCaseTwins(
        const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone);
    /// Files and folders renamed here in case only while the server moved them to another
    /// name follow that move. A name whose record went along while the server has another
    /// item there goes to `movedRecords` instead of `leftAlone`: that item is new here.
    void followServerMovesOfCaseRenamedFiles(const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins,
        QSet<QString> &leftAlone, QSet<QString> &movedRecords);
    /// Files changed here (edited, or renamed in case only) whose name the server gave up
    /// for a new file at a name differing in case only follow that name, to meet the new
    /// file there as the same item changed on both sides; so do folders, changed or not.
    void followServerCaseTwinsOfChangedFiles(
        const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone);
    /// Files new here at the name the server gave a file recorded here by a change of case
    /// go aside as conflict copies, so that the recorded file can follow the change.
    void setAsideNewFilesAtServerCaseRenames(
        const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone);
    /// Files new here whose name the server has in another case only are that file created
    /// on both sides: they take its name here, or are kept as the conflict copy of the file
    /// that holds it here.
    void meetServerCaseTwinsOfNewFiles(
        const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone);
    /// The one way a run leaves the server's entry `name` of this folder alone (a pass decided
    /// it without taking its state, or left it for the next run): the folder is not recorded
    /// as listed, so that the next run lists it again and meets the entry.
    void leaveServerEntryForNextRun(const QString &name);
    /// The rename of the file of `record` from `file` to `target`, its record carried along
    /// as it is: what was synced stays known, so the next run sees what changed since.
    SyncFileItemPtr recordedFileRename(const SyncJournalFileRecord &record, const QString &file, const QString &target,
        SyncFileItem::Direction direction);
    /// The local file (or folder, for a folder's record), without a record of its own, at a
    /// name differing from `name` in case only, that has the inode of `record` (the record
    /// of `name`).
    /// Where the server ignores case: the path of the server's item in this folder whose
    /// name differs from the name of `path` in case only (not `fileId`'s); empty if none.
    /// `goneHere`: that item is gone here (its removal from the server may be on its way).
    QString serverCaseTwinOf(const QString &path, const QByteArray &fileId, bool *goneHere = nullptr) const;
    /// Whether the local file is another record's file moved here, whose source the server
    /// still has (or may have: a source in another folder).
    bool isMovedHereFromServerItem(const std::map<QString, Entries> &entries, const LocalInfo &local) const;
    std::map<QString, Entries>::const_iterator caseRenamedFile(
        const std::map<QString, Entries> &entries, const QString &name, const SyncJournalFileRecord &record) const;
    /// Whether the rules leave any of these names of the folder out (as `exclusionOf` says,
    /// with the local item of that name in `entries`, if any): a change of case never moves
    /// such an item, nor moves another one to such a name.
    bool anyLeftOut(const std::map<QString, Entries> &entries, const QStringList &names, bool isDirectory) const;
    void addVirtualFileSuffix(QString &str) const;
    bool hasVirtualFileSuffix(const QString &str) const;
    void chopVirtualFileSuffix(QString &str) const;
    bool isVfsWithSuffix() const;

    // Exclusions, selective sync and permissions (processdirectoryjob_filters.cpp)
    /// Why the rules leave the item at `path` out of the sync (`DODAD_EXCLUDE_NONE`: they do
    /// not); `localName` names the local item, if there is one. Every path that syncs, moves or
    /// leaves out an item by its name asks this.
    DODAD_EXCLUDE_TYPE exclusionOf(const QString &path, bool isDirectory, bool isHidden, const QString &localName,
        bool *isInvalidPattern = nullptr) const;
    bool handleExcluded(
        const QString &path, const Entries &entries, const std::map<QString, Entries> &allEntries, bool isHidden);
    void processBlacklisted(const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry);
    bool canRemoveCaseClashConflictedCopy(const QString &path, const std::map<QString, Entries> &allEntries);
    bool checkPermissions(const SyncFileItemPtr &item);
    bool isAnyParentBeingRestored(const QString &file) const;
    /// Whether no folder above `journalPath` (a path of the journal) is encrypted.
    bool isOutsideEncryptedTree(const QString &journalPath) const;
    /// A local rename of an encrypted top folder that cannot be done on the server: an
    /// error for the new name (`reason`, or a general one), and the old one kept on the server.
    void refuseEncryptedFolderMove(
        const SyncFileItemPtr &item, const QString &originalPath, const QString &reason = QString());
    /// A local folder that is an encrypted folder renamed here, where the server or the
    /// journal has a plain folder of the name: refused as a move (true), never merged.
    bool refuseEncryptedFolderAtTakenName(const SyncFileItemPtr &item, const PathTuple &path,
        const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry,
        bool serverModified);
    /// A move, confirmed on the server, onto a name whose case twin the server holds (where
    /// it ignores case): an error for the new name, and the source kept (true); false when the
    /// name is free there.
    bool refuseMoveOntoServerCaseTwin(const SyncFileItemPtr &item, const QString &targetPath,
        const SyncJournalFileRecord &base, const QString &originalPath);
    /// Makes sure the server's copy at the source of a move that was not done is not removed.
    void keepMoveSourceOnServer(const QString &originalPath);
    /// Whether the item moved from `base` holds a placeholder: a file not downloaded, or a
    /// folder with one below it (in Cloud Files mode, any folder).
    bool holdsPlaceholder(const SyncJournalFileRecord &base, const LocalInfo &localEntry, const QString &localPath);
    /// A move the server can only follow by uploading the item anew, of an item whose bytes
    /// are not here: the item goes back to its old name, which the server keeps.
    void moveBackPlaceholder(const SyncFileItemPtr &item, const QString &localPath, const QString &originalPath);
    /// The source of a move that was not done stays as the server and the journal have it.
    void holdMoveSource(const QString &originalPath);

    // Server side (processdirectoryjob_remote.cpp)
    void processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    void postProcessServerNew(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    QueryMode encryptedFolderMigrationQueryMode(const SyncJournalFileRecord &dbEntry, const RemoteInfo &serverEntry);

    // Local side (processdirectoryjob_local.cpp)
    void processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode recurseQueryServer);
    void newLocalPlaceholderRules(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry);
    /// What a local file is next to its journal record.
    enum class RecordMatch {
        Changed, // another size or time, or, where those cannot tell, other content
        Unchanged,
        UnchangedRecordAnew, // the content was read and is the record's: a record written
                             // anew now spares the next runs reading it again
    };
    /// Whether the local file (size, time, inode and change time as listed) is still the
    /// one its record was made with. The one place that rule lives: both the local side
    /// (may the file be taken as synced) and the server side (may a server rename move it)
    /// ask it. @p changeTimeAloneCounts: a moved change time puts the file in doubt even
    /// where the record has no checksum to compare with (it is about to be replaced or
    /// removed); otherwise only where one can settle it.
    RecordMatch compareWithRecord(const SyncFileItemPtr &item, const SyncJournalFileRecord &dbEntry,
        const LocalInfo &local, const RemoteInfo &serverEntry, const QString &fullPath, bool changeTimeAloneCounts);
    /// Whether a local file provably still has the synced content, so that it may be dropped:
    /// its checksum equals the journal record's, or, for a record without one, the server's
    /// (which then goes to the item). Without a checksum to compare with, it never has.
    static bool localContentIsSynced(const SyncFileItemPtr &item, const SyncJournalFileRecord &dbEntry,
        const RemoteInfo &serverEntry, const QString &fullPath);
    bool computeLocalChecksum(const QByteArray &header, const QString &path, const SyncFileItemPtr &item);

    // Conflicts and finalisation (processdirectoryjob_finalize.cpp)
    void processFileConflict(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    void processFileFinalizeStep(const SyncFileItemPtr &item, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const PathTuple &path, const SyncJournalFileRecord &dbEntry,
        QueryMode recurseQueryServer);
    void processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse, QueryMode recurseQueryLocal,
        QueryMode recurseQueryServer);
    QStringList queryEditorsKeepingFileBusy(const SyncFileItemPtr &item, const PathTuple &path) const;

    qint64 _lastSyncTime = 0;
    QueryMode _serverQueryMode = NormalQuery;
    QueryMode _localQueryMode = NormalQuery;
    QVector<RemoteInfo> _serverEntries;
    QVector<LocalInfo> _localEntries;
    std::map<QString, Entries> _entriesAwaitingServerCase;
    /// Names of items whose answers to the case question did not count (changed meanwhile;
    /// the empty name is the folder itself).
    QSet<QString> _caseQuestionsTried;
    /// Classes of letters no item of the folder could be asked about: told apart here.
    QSet<char32_t> _caseLettersTakenApart;
    QString _caseQuestionError;
    /// Where the server ignores case: the server's names of this folder, by their names as
    /// the server folds them.
    struct ServerName
    {
        QString name;
        QByteArray fileId;
        bool goneHere = false; // known here, and gone from the disk
    };
    QMultiHash<QString, ServerName> _serverNamesByFolded;
    bool _serverQueryDone = false;
    bool _localQueryDone = false;
    RemotePermissions _folderPermissions; // the directory's own permissions
    QPointer<DiscoverySingleDirectoryJob> _serverListingJob;
    QVector<RefusedRemoteName> _refusedRemoteNames;
    int _pendingChecks = 0; // listings and checks outstanding; -1 once finished
    std::deque<ProcessDirectoryJob *> _queuedSubJobs;
    QVector<ProcessDirectoryJob *> _runningSubJobs;
    DiscoveryPhase *_discovery = nullptr;
    PathTuple _currentFolder;
    bool _childChanged = false; // something below was created or changed
    bool _childIgnored = false; // something below was ignored
    PinState _folderPinState = PinState::Unspecified;
    bool _insideEncryptedTree = false;
    /// Entries this encrypted folder's metadata does not map, by their names as listed.
    QHash<QString, RemoteInfo> _unmappedServerEntries;
    /// Names this client wrote in the clear into this encrypted folder that it still holds
    /// unlisted and the journal has no record of (name -> is a folder).
    QHash<QString, bool> _plainWritesHeld;
    /// Files of this folder whose server copy its metadata does not list (target path ->
    /// that copy's server path and ETag): they go up encrypted now, and the unlisted copy
    /// goes once the encrypted one is stored.
    QHash<QString, std::pair<QString, QByteArray>> _unlistedCopiesToReplace;
    /// The server listed this folder without entries, or this run makes it there: another
    /// computer may encrypt it before an upload of this run lands in it.
    bool _serverListedEmpty = false;
    /// A server entry of this folder was left for the next run (`leaveServerEntryForNextRun`).
    bool _serverEntryLeftForNextRun = false;
    /// This job walks a folder whose removal was decided (it waits in the discovery
    /// phase's queue of removed folders), or one the server replaced by a file. Removed
    /// folders below it are walked as its own sub-jobs, so that a change or an ignored file
    /// deep inside reaches every folder on the way up and none of them is removed over it.
    bool _walksRemovedFolder = false;
    /// Listings of this job still running. They count in the phase's budget, so a job
    /// that ends (or is deleted) before its listings give them back in its destructor:
    /// the budget never leaks and discovery never stalls.
    int _runningListings = 0;
    QPointer<DiscoveryPhase> _discoveryGuard;
};

} // namespace TBK
