#pragma once

#include "dodadlib.h"
#include "pinstate.h"
#include "preparedsqlquerymanager.h"
#include "result.h"
#include "sqldatabase.h"
#include "syncjournalfilerecord.h"

#include <QByteArrayList>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QRecursiveMutex>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <functional>

namespace TBK {

/// A synced folder's journal: the SQLite file in the folder's root that
/// remembers what earlier sync runs saw and decided.
///
/// The connection is opened on first use and kept open. Every public operation
/// takes the journal's recursive lock, so the journal may be used from any thread.
class DODAD_EXPORT SyncJournalDb : public QObject
{
    Q_OBJECT
public:
    explicit SyncJournalDb(const QString &dbFilePath, QObject *parent = nullptr);
    ~SyncJournalDb() override;

    /// The journal's file name for a folder synced with a remote path of an account.
    static QString makeDbName(
        const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user);
    /// Renames a journal of the old fixed name to the given absolute path.
    static bool maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath);
    static qint64 getPHash(const QByteArray &path);

    // File records
    using RecordCallback = std::function<void(const SyncJournalFileRecord &)>;

    bool getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec);
    bool getFileRecord(const QString &filename, SyncJournalFileRecord *rec)
    {
        return getFileRecord(filename.toUtf8(), rec);
    }
    bool getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec);
    bool getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec);
    bool getFileRecordsByFileId(const QByteArray &fileId, const RecordCallback &rowCallback);
    /// The file ids that more than one record holds (one item known under two names); false
    /// on a database error.
    bool sharedFileIds(QSet<QByteArray> *ids);
    /// The paths of the records whose last segment is exactly fileName (case counts); false
    /// on a database error.
    bool pathsNamed(const QByteArray &fileName, QStringList *paths);
    bool getFilesBelowPath(const QByteArray &path, const RecordCallback &rowCallback);
    bool listFilesInPath(const QByteArray &path, const RecordCallback &rowCallback);
    bool listAllE2eeFoldersWithEncryptionStatusLessThan(int status, const RecordCallback &rowCallback);
    /// Writes the record; one without a `_writtenAt` of its own takes the run start time
    /// (or, outside a run, the current time).
    Result<void, QString> setFileRecord(const SyncJournalFileRecord &record);
    /// The start of the current sync run, seconds since the epoch (0: none yet).
    void setRunStartTime(qint64 secsSinceEpoch) { _runStartTime = secsSinceEpoch; }
    qint64 runStartTime() const { return _runStartTime; }
    bool deleteFileRecord(const QString &filename, bool recursively = false);
    /// The records below a folder that moved follow it: each record strictly below @p from
    /// goes to the same place below @p to and keeps everything else it holds (inode, change
    /// time, the time it was written), since nobody looked at the files; an encrypted
    /// item's server name moves along where it starts with @p from. A record at a new path
    /// is replaced. @p movedTo, when given, receives the new paths. False on a database
    /// error, with the records moved until then left moved; @p failure, when given, tells
    /// which step failed.
    struct RecordsMoveFailure
    {
        enum Step { Listing, Removing, Writing };
        Step step = Listing;
        QString path; ///< Removing: the record's old path; Writing: its new one
        QString error; ///< Writing: the database's error text
    };
    bool moveFileRecordsBelow(
        const QString &from, const QString &to, QStringList *movedTo = nullptr, RecordsMoveFailure *failure = nullptr);
    bool updateFileRecordChecksum(
        const QString &filename, const QByteArray &contentChecksum, const QByteArray &contentChecksumType);
    bool updateLocalMetadata(
        const QString &filename, qint64 modtime, qint64 size, quint64 inode, const SyncJournalFileLockInfo &lockInfo);

    /// Forgets file ids and inodes at and below the path, so that the next sync
    /// cannot take its items for renamed ones, and lists the path on the server again.
    void avoidRenamesOnNextSync(const QString &path) { avoidRenamesOnNextSync(path.toUtf8()); }
    void avoidRenamesOnNextSync(const QByteArray &path);
    /// Makes the next sync list the directory and its ancestors on the server again.
    void schedulePathForRemoteDiscovery(const QString &fileName) { schedulePathForRemoteDiscovery(fileName.toUtf8()); }
    void schedulePathForRemoteDiscovery(const QByteArray &fileName);
    void forceRemoteDiscoveryNextSync();
    void clearEtagStorageFilter();
    void clearFileTable();

    struct HasHydratedDehydrated
    {
        bool hasHydrated = false;
        bool hasDehydrated = false;
    };
    Optional<HasHydratedDehydrated> hasHydratedOrDehydratedFiles(const QByteArray &filename);
    void markVirtualFileForDownloadRecursively(const QByteArray &path);
    bool getRootE2eFolderRecord(const QString &remoteFolderPath, SyncJournalFileRecord *rec);
    bool findEncryptedAncestorForRecord(const QString &filename, SyncJournalFileRecord *rec);

    // Error blacklist, conflicts and case clashes
    SyncJournalErrorBlacklistRecord errorBlacklistEntry(const QString &file);
    void setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item);
    void wipeErrorBlacklistEntry(const QString &file);
    void wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category);
    int wipeErrorBlacklist();
    int errorBlackListEntryCount();
    bool deleteStaleErrorBlacklistEntries(const QSet<QString> &keep);

    ConflictRecord conflictRecord(const QByteArray &path);
    void setConflictRecord(const ConflictRecord &record);
    void deleteConflictRecord(const QByteArray &path);
    QByteArrayList conflictRecordPaths();
    /// The path of the file a conflict copy was made from, empty when unknown.
    QByteArray conflictFileBaseName(const QByteArray &conflictName);

    ConflictRecord caseConflictRecordByBasePath(const QString &baseNamePath);
    ConflictRecord caseConflictRecordByPath(const QString &path);
    QByteArrayList caseClashConflictRecordPaths();

    // Selective sync
    enum SelectiveSyncListType {
        SelectiveSyncBlackList = 1,
        SelectiveSyncWhiteList = 2,
        SelectiveSyncUndecidedList = 3,
        SelectiveSyncE2eFoldersToRemoveFromBlacklist = 4,
    };
    QStringList getSelectiveSyncList(SelectiveSyncListType type, bool *ok);
    void setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list);
    /// Whether the path equals or lies below an entry of a sorted list whose entries end with "/".
    static bool findPathInSelectiveSyncList(const QStringList &list, const QString &path);

    // Resume data of interrupted transfers
    struct DownloadInfo
    {
        QString _tmpfile;
        QByteArray _etag;
        int _errorCount = 0;
        bool _valid = false;
    };
    struct UploadInfo
    {
        int _chunk = 0;
        uint _transferid = 0;
        qint64 _size = 0;
        qint64 _modtime = 0;
        int _errorCount = 0;
        bool _valid = false;
        QByteArray _contentChecksum;
        /// The version of the file the transfer sends: inode and status-change time (ns
        /// since the epoch) when it was first read. 0 when unknown (a record of an older
        /// journal, or one whose file changed while it went up): the chunks on the server
        /// are then no part of the file as it is now.
        quint64 _inode = 0;
        qint64 _ctime = 0;
    };
    struct PollInfo
    {
        QString _file;
        QString _url;
        qint64 _modtime = 0;
        qint64 _fileSize = 0;
    };

    DownloadInfo getDownloadInfo(const QString &file);
    void setDownloadInfo(const QString &file, const DownloadInfo &i);
    QVector<DownloadInfo> getAndDeleteStaleDownloadInfos(const QSet<QString> &keep);
    /// The temporary files that download records name (relative to the folder). False, with
    /// nothing filled in, when the records cannot be read.
    bool downloadInfoTemporaryFiles(QSet<QString> *files);
    int downloadInfoCount();
    UploadInfo getUploadInfo(const QString &file);
    void setUploadInfo(const QString &file, const UploadInfo &i);
    QVector<uint> deleteStaleUploadInfos(const QSet<QString> &keep);
    QVector<PollInfo> getPollInfos();
    void setPollInfo(const PollInfo &info);

    // Small stores
    void keyValueStoreSet(const QString &key, const QVariant &value);
    qint64 keyValueStoreGetInt(const QString &key, qint64 defaultValue);
    void keyValueStoreDelete(const QString &key);
    QByteArray getChecksumType(int checksumTypeId);
    QByteArray dataFingerprint();
    void setDataFingerprint(const QByteArray &dataFingerprint);
    void setE2EeLockedFolder(const QByteArray &folderId, const QByteArray &folderToken);
    QByteArray e2EeLockedFolder(const QByteArray &folderId);
    QList<QPair<QByteArray, QByteArray>> e2EeLockedFolders();
    /// Also forgets the upload and the left share noted for the folder's lock.
    void deleteE2EeLockedFolder(const QByteArray &folderId);
    void setE2EeLockedUpload(const QByteArray &folderId, const E2eeLockedUploadRecord &record);
    /// Invalid when none is noted.
    E2eeLockedUploadRecord e2EeLockedUpload(const QByteArray &folderId);
    /// The share (its server path, as the account's jobs take it) whose removal was sent
    /// while the folder's lock held the user's removal from the folder's users: whether
    /// that change is kept depends on whether the server still has the share.
    void setE2EeLeftShare(const QByteArray &folderId, const QString &path);
    /// Empty when none is noted.
    QString e2EeLeftShare(const QByteArray &folderId);
    void setUnlistedCopy(const UnlistedCopyRecord &record);
    /// The unlisted copies still to remove directly in the folder at this server path.
    QVector<UnlistedCopyRecord> unlistedCopiesIn(const QString &folderServerPath);
    void deleteUnlistedCopy(const QString &path);
    /// A sync run starts: what is noted from now on belongs to it.
    void startSyncRun();
    /// The run's discovery is done: from now on it is the last run, and what was noted
    /// before it is forgotten. A run that ends earlier (an error, a cut) does not count.
    void countSyncRun();
    /// Notes that this client uploaded the file at `path` in the clear in the current run, and
    /// the ETag the server gave that version.
    void setPlainUpload(const QString &path, const QByteArray &etag);
    /// Whether this client uploaded this version (path and ETag) in the clear in the current
    /// run or the last one that counted.
    bool isRecentPlainUpload(const QString &path, const QByteArray &etag);
    /// The files the bulk endpoint refused: they go up one by one, in this run and the
    /// next ones, until one such upload was started.
    QSet<QString> bulkUploadBlacklist();
    void addBulkUploadBlacklistEntry(const QString &path);
    void removeBulkUploadBlacklistEntry(const QString &path);

    /// What a run must not forget about its sync root and its transfers, also when later runs
    /// are refused before anything in the root is decided. Each kind is a set of strings.
    enum class NoteKind {
        /// A name written in the clear directly into the sync root while the server listed
        /// the root empty (another computer may encrypt an empty folder meanwhile), noted
        /// before the request goes and forgotten once the root is known plain with it.
        PlainWriteIntoRoot = 1,
        /// A server name the sync root held while it was end-to-end encrypted.
        EncryptedRootEntry = 2,
        /// The id of a chunked upload that will not be finished: its chunks are to be
        /// removed from the server's upload area.
        UnfinishedTransfer = 3,
        /// As PlainWriteIntoRoot, a path written in the clear into a folder below the root
        /// that the server listed empty. Forgotten once that folder is known plain with it,
        /// or no longer holds it; while the folder is encrypted, every run names it.
        PlainWriteBelowRoot = 4,
    };
    void setNote(NoteKind kind, const QString &value);
    /// Sorted; empty when none is noted or the journal cannot be read.
    QStringList notes(NoteKind kind);
    void deleteNote(NoteKind kind, const QString &value);
    void deleteNotes(NoteKind kind);

    // Pin states
    /// The journal's store of explicitly set pin states.
    struct DODAD_EXPORT PinStateInterface
    {

        /// The state stored for exactly this path; Inherited when none is.
        Optional<PinState> rawForPath(const QByteArray &path);
        /// The state of the path or of its nearest ancestor with one; AlwaysLocal without any.
        Optional<PinState> effectiveForPath(const QByteArray &path);
        /// The effective state of the whole subtree; Inherited when it is mixed.
        Optional<PinState> effectiveForPathRecursive(const QByteArray &path);
        void setForPath(const QByteArray &path, PinState state);
        void wipeForPathAndBelow(const QByteArray &path);
        Optional<QVector<QPair<QByteArray, PinState>>> rawList();

        SyncJournalDb *_db;
    };
    friend struct PinStateInterface;
    PinStateInterface internalPinStates() { return PinStateInterface {this}; }
    void deleteStaleFlagsEntries();

    // The journal itself
    bool exists();
    QString databaseFilePath() const { return _dbFile; }
    bool open();
    bool isOpen();
    /// Asked before the file is opened, at every attempt while the journal is closed:
    /// false keeps it closed without touching the file, so that a journal another
    /// process holds never makes this one wait. Called with the journal's lock held,
    /// on whichever thread uses the journal.
    void setOpenGuard(std::function<bool()> guard);
    void close();
    /// Commits what is pending; with startTrans a new transaction follows. False when
    /// the writes since the last commit are not saved: the commit failed, SQLite rolled
    /// the transaction back on its own (after an I/O error, a full disk, ...), or the
    /// file was deleted. The caller must then treat that work as not done.
    bool commit(const QString &context, bool startTrans = true);
    /// Like commit with a new transaction; also starts one when none is open.
    bool commitIfNeededAndStartNewTransaction(const QString &context);
    void walCheckpoint();

public slots:
    void setCaseConflictRecord(const TBK::ConflictRecord &record);
    void deleteCaseClashConflictByPathRecord(const QString &path);

private:
    /// How a single-row lookup went.
    enum class RowLookup {
        Unavailable, ///< no connection, or the statement could not be prepared
        Failed, ///< the statement could not be run or stepped
        NoRow,
        Found,
    };
    /// What every single-row lookup does: locks the journal, connects, prepares the
    /// statement of @p key from @p sql on first use (an empty @p sql takes the one prepared
    /// when connecting), binds it with @p bind and steps once; @p read reads a found row
    /// while the lock is still held. A step that fails is told to @p stepFailed with the
    /// statement's error (so that the warning can name what was looked up), else logged
    /// plainly.
    RowLookup lookupOneRow(PreparedSqlQueryManager::Key key, const QByteArray &sql,
        const std::function<void(SqlQuery &)> &bind, const std::function<void(const SqlQuery &)> &read,
        const std::function<void(const QString &error)> &stepFailed = {});
    enum class StatementRun {
        NotConnected,
        Failed, ///< the statement could not be prepared or run
        Done,
    };
    /// The same for a statement that changes the journal: locks, connects, prepares,
    /// binds and runs it once.
    StatementRun runOnce(
        PreparedSqlQueryManager::Key key, const QByteArray &sql, const std::function<void(SqlQuery &)> &bind);

    bool checkConnect();
    bool updateDatabaseStructure();
    bool updateMetadataTableStructure();
    bool updateErrorBlacklistTableStructure();
    QVector<QByteArray> tableColumns(const QByteArray &table);
    bool sqlFail(const QString &log, const SqlQuery &query);
    void startTransaction();
    bool commitTransaction();
    bool commitInternal(const QString &context, bool startTrans = true);
    /// True (once) when SQLite ended the open transaction by itself; then the journal
    /// knows no transaction is open and the loss waits for the next commit.
    bool noteTransactionEndedBySqlite();
    /// Whether the open connection's file is still the journal's file (not deleted;
    /// with comparePath also still under its name).
    bool databaseFileIsStillThere(bool comparePath) const;
    void closeLostConnection();
    bool reportLostWrites(const QString &context);
    void closeDatabaseFileDescriptor();
    int getFileRecordCount();
    int mapChecksumType(const QByteArray &checksumType);
    void forceRemoteDiscoveryNextSyncLocked();
    bool addMetadataColumn(
        const QVector<QByteArray> &columns, const QByteArray &name, const QByteArray &type, bool withIndex);

    SqlDatabase _db;
    QString _dbFile;
    QByteArray _dbFileNative;
    QRecursiveMutex _mutex;
    QHash<QByteArray, int> _checksumTypeCache;
    int _transaction = 0;
    /// SQLite ended a transaction of this journal since the last commit: its writes are
    /// lost, and the next commit reports that.
    bool _transactionLost = false;
    /// A descriptor of the database file, for the cheap check that it was not deleted.
    int _dbFileFd = -1;
    bool _metadataTableIsEmpty = false;
    QVector<QByteArray> _etagStorageFilter;
    qint64 _runStartTime = 0;
    qint64 _syncRun = 0; // the number of the current run; 0 before the first one
    QByteArray _journalMode;
    PreparedSqlQueryManager _queryManager;
    std::function<bool()> _openGuard;
};

DODAD_EXPORT bool operator==(const SyncJournalDb::DownloadInfo &lhs, const SyncJournalDb::DownloadInfo &rhs);
DODAD_EXPORT bool operator==(const SyncJournalDb::UploadInfo &lhs, const SyncJournalDb::UploadInfo &rhs);

/// The journal mode for a database file: the rollback journal on FAT volumes,
/// whose locking cannot carry a write-ahead log, else WAL.
DODAD_EXPORT QByteArray defaultJournalMode(const QString &dbPath);

/// Runs the statement once per entry with the entry bound as parameter 1.
DODAD_EXPORT bool deleteBatch(SqlQuery &query, const QStringList &entries, const QString &name);

} // namespace TBK

Q_DECLARE_METATYPE(TBK::ConflictRecord)
