/*
 * Manages the SQLite journal of a sync folder: naming and migrating the file, connecting on first
 * use, creating and upgrading tables, and gathering writes into transactions. Lookups and
 * statements take _mutex and call checkConnect(), which confirms the open connection or builds a
 * new one. _transaction says whether a transaction is open, while _transactionLost remembers
 * vanished writes until the caller's next commit reports them. A descriptor held beside the
 * connection shows whether the file was deleted or replaced. Since close() locks _mutex again
 * under callers that hold it, the mutex has to be recursive.
 */
#include "syncjournaldb_p.h"

#include "pathhash.h"

#include "asserts.h"
#include "checksums.h"
#include "dravikversion.h"
#include "filesystembase.h"
#include "utility.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMutexLocker>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

Q_LOGGING_CATEGORY(lcDb, "pellaris.sync.database", QtInfoMsg)

namespace TBK {

namespace {

// parent_hash(path): the hash of everything before the path's last "/".
void parentHashFunction(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    // The text is fetched before the size, so that the size is that of the UTF-8 form. For "a/b/c"
    // the last slash is at index 3 and "a/b" is hashed; a path without a slash, or NULL, hashes
    // the empty string.
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const int size = sqlite3_value_bytes(argv[0]);
    size_t parentLength = 0;
    if (text) {
        for (int i = size - 1; i >= 0; --i) {
            if (text[i] == '/') {
                parentLength = static_cast<size_t>(i);
                break;
            }
        }
    }
    sqlite3_result_int64(ctx, pathHash(text ? text : "", parentLength));
}

// Values that go into PRAGMA statements cannot be bound as parameters, so only
// the words SQLite knows are let through.
QByteArray checkedPragmaValue(const char *envName, const QByteArray &value, const QByteArrayList &allowed)
{
    // An empty result tells the caller to use its own default, for an unset variable as for a
    // rejected word. Other values are trimmed and upper-cased before the comparison, so " wal"
    // passes as "WAL".
    if (value.isEmpty())
        return value;
    const QByteArray upper = value.trimmed().toUpper();
    if (allowed.contains(upper))
        return upper;
    qCWarning(lcDb) << "Ignoring invalid value" << value << "of" << envName;
    return QByteArray();
}

const QByteArray &journalModeFromEnv()
{
    // The static is set on the first call, so the environment is read once per process and later
    // changes to it have no effect.
    static const QByteArray value = checkedPragmaValue("TAMBERLY_SQLITE_JOURNAL_MODE",
        qgetenv("TAMBERLY_SQLITE_JOURNAL_MODE"), {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"});
    return value;
}

const QByteArray &lockingModeFromEnv()
{
    static const QByteArray value = checkedPragmaValue(
        "TAMBERLY_SQLITE_LOCKING_MODE", qgetenv("TAMBERLY_SQLITE_LOCKING_MODE"), {"NORMAL", "EXCLUSIVE"});
    return value;
}

const QByteArray &tempStoreFromEnv()
{
    static const QByteArray value = checkedPragmaValue("TAMBERLY_SQLITE_TEMP_STORE",
        qgetenv("TAMBERLY_SQLITE_TEMP_STORE"), {"DEFAULT", "FILE", "MEMORY", "0", "1", "2"});
    return value;
}

// Each pair holds a table name, used in error messages, and the statement that creates the table.
// IF NOT EXISTS leaves a table of an existing journal as it is, so a column added to a statement
// here reaches new journals only; existing ones also need an ALTER TABLE step in the structure
// updates below.
const char *const tableDefinitions[][2] = {
    {"metadata",
        "CREATE TABLE IF NOT EXISTS metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode "
        "INTEGER,uid INTEGER,gid INTEGER,mode INTEGER,modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),PRIMARY "
        "KEY(phash));"},
    {"key_value_store",
        "CREATE TABLE IF NOT EXISTS key_value_store(key VARCHAR(4096), value VARCHAR(4096), PRIMARY KEY(key));"},
    {"downloadinfo",
        "CREATE TABLE IF NOT EXISTS downloadinfo(path VARCHAR(4096),tmpfile VARCHAR(4096),etag "
        "VARCHAR(32),errorcount INTEGER,PRIMARY KEY(path));"},
    {"uploadinfo",
        "CREATE TABLE IF NOT EXISTS uploadinfo(path VARCHAR(4096),chunk INTEGER,transferid INTEGER,errorcount "
        "INTEGER,size INTEGER(8),modtime INTEGER(8),contentChecksum TEXT,PRIMARY KEY(path));"},
    {"blacklist",
        "CREATE TABLE IF NOT EXISTS blacklist (path VARCHAR(4096),lastTryEtag VARCHAR[32],lastTryModtime "
        "INTEGER[8],retrycount INTEGER,errorstring VARCHAR[4096],PRIMARY KEY(path));"},
    {"async_poll",
        "CREATE TABLE IF NOT EXISTS async_poll(path VARCHAR(4096),modtime INTEGER(8),filesize BIGINT,pollpath "
        "VARCHAR(4096));"},
    {"selectivesync", "CREATE TABLE IF NOT EXISTS selectivesync (path VARCHAR(4096),type INTEGER);"},
    {"checksumtype", "CREATE TABLE IF NOT EXISTS checksumtype(id INTEGER PRIMARY KEY,name TEXT UNIQUE);"},
    {"datafingerprint", "CREATE TABLE IF NOT EXISTS datafingerprint(fingerprint TEXT UNIQUE);"},
    {"flags", "CREATE TABLE IF NOT EXISTS flags (path TEXT PRIMARY KEY,pinState INTEGER);"},
    {"conflicts",
        "CREATE TABLE IF NOT EXISTS conflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,baseModtime "
        "INTEGER);"},
    {"caseconflicts",
        "CREATE TABLE IF NOT EXISTS caseconflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag "
        "TEXT,baseModtime INTEGER,basePath TEXT UNIQUE);"},
    {"version",
        "CREATE TABLE IF NOT EXISTS version(major INTEGER(8),minor INTEGER(8),patch INTEGER(8),custom "
        "VARCHAR(256));"},
    {"e2EeLockedFolders",
        "CREATE TABLE IF NOT EXISTS e2EeLockedFolders(folderId VARCHAR(128) PRIMARY KEY,token VARCHAR(4096));"},
    {"e2EeLockedUploads",
        "CREATE TABLE IF NOT EXISTS e2EeLockedUploads(folderId VARCHAR(128) PRIMARY KEY,path TEXT,size "
        "INTEGER(8),tag BLOB);"},
    {"e2EeLeftShares", "CREATE TABLE IF NOT EXISTS e2EeLeftShares(folderId VARCHAR(128) PRIMARY KEY,path TEXT);"},
    {"unlistedcopies", "CREATE TABLE IF NOT EXISTS unlistedcopies(path TEXT PRIMARY KEY,etag TEXT,file TEXT);"},
    {"plainuploads", "CREATE TABLE IF NOT EXISTS plainuploads(path TEXT PRIMARY KEY,etag TEXT,run INTEGER);"},
    {"bulkuploadblacklist", "CREATE TABLE IF NOT EXISTS bulkuploadblacklist(path TEXT PRIMARY KEY);"},
    {"notes", "CREATE TABLE IF NOT EXISTS notes(kind INTEGER,value TEXT,PRIMARY KEY(kind,value));"},
};

// The build identifier is the number in the "(build N)" part of the version string.
int clientBuildNumber()
{
    // For "3.1.0 (build 1234)" the marker starts at 6 and the bracket is at 17, so the four
    // characters from 13 on are taken and give 1234. Without the marker, or when the text is no
    // number, the result is 0.
    const QByteArray version(DRAVIK_VERSION_STRING);
    const QByteArray marker("(build ");
    const int start = version.indexOf(marker);
    if (start < 0)
        return 0;
    const int end = version.indexOf(')', start);
    return version.mid(start + marker.size(), end - start - marker.size()).toInt();
}

} // namespace

QByteArray defaultJournalMode(const QString &dbPath)
{
    const QString fsName = FileSystem::volumeFileSystemName(dbPath);
    qCInfo(lcDb) << "Detected filesystem" << fsName << "for" << dbPath;
    if (fsName.contains(QLatin1String("FAT"))) {
        qCInfo(lcDb) << "Filesystem contains FAT - using DELETE journal mode";
        return QByteArrayLiteral("DELETE");
    }
    return QByteArrayLiteral("WAL");
}

// The statement must take the entry as its parameter 1. It is reset before each entry because a
// run leaves it finished with the old value bound. The first failure ends the loop; entries
// handled before it stay deleted unless a surrounding transaction is rolled back.
bool deleteBatch(SqlQuery &query, const QStringList &entries, const QString &name)
{
    if (entries.isEmpty())
        return true;

    qCDebug(lcDb) << "Removing stale" << name << "entries:" << entries;
    for (const auto &entry : entries) {
        query.reset_and_clear_bindings();
        query.bindValue(1, entry);
        if (!query.exec())
            return false;
    }
    return true;
}

// Nothing is opened here; the first operation connects through checkConnect(). The encoded file
// name is kept beside the QString because the POSIX calls that watch the file take bytes.
SyncJournalDb::SyncJournalDb(const QString &dbFilePath, QObject *parent)
    : QObject(parent)
    , _dbFile(dbFilePath)
    , _dbFileNative(QFile::encodeName(dbFilePath))
{
    // The case-clash slots are also invoked through queued connections.
    qRegisterMetaType<ConflictRecord>("TBK::ConflictRecord");

    const QByteArray &envJournalMode = journalModeFromEnv();
    _journalMode = envJournalMode.isEmpty() ? defaultJournalMode(_dbFile) : envJournalMode;
}

SyncJournalDb::~SyncJournalDb()
{
    if (isOpen())
        close();
    closeDatabaseFileDescriptor();
}

// The file name depends only on user, URL and remote path, so the same account and remote folder
// find their journal again; a change to the key format would leave existing journals unused. Six
// bytes of the MD5 digest become 12 hex digits, which makes a name of 21 characters. A failed
// probe is only logged, and the name is returned all the same.
QString SyncJournalDb::makeDbName(
    const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user)
{
    // arg() with three strings fills the places in one pass, so a "%2" inside the user name is not
    // replaced.
    const QString key = QStringLiteral("%1@%2:%3").arg(user, remoteUrl.toString(), remotePath);
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5);
    const QString journalPath =
        QLatin1String(".sync_") + QString::fromLatin1(digest.left(6).toHex()) + QLatin1String(".db");

    // Creating a probe file tells early whether the journal can live there.
    const QString fullPath = QDir(localPath).filePath(journalPath);
    if (!FileSystem::fileExists(fullPath)) {
        QFile probe(fullPath);
        if (probe.open(QIODevice::ReadWrite)) {
            probe.close();
            probe.remove();
        } else {
            qCWarning(lcDb) << "Could not find a writable database path" << probe.fileName() << probe.errorString();
        }
    }
    return journalPath;
}

bool SyncJournalDb::maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath)
{
    // localPath has to end in a slash, since the old name is appended directly. Without an old
    // journal there is nothing to move, which counts as success.
    const QString oldDbName = localPath + QLatin1String(".dodad_journal.db");
    if (!FileSystem::fileExists(oldDbName))
        return true;
    const QString oldDbNameShm = oldDbName + QLatin1String("-shm");
    const QString oldDbNameWal = oldDbName + QLatin1String("-wal");

    const QString newDbName = absoluteJournalPath;
    const QString newDbNameShm = newDbName + QLatin1String("-shm");
    const QString newDbNameWal = newDbName + QLatin1String("-wal");

    // Whatever sits at the new name was made by a client that did not see the old
    // journal; the old one holds the history.
    const struct
    {
        const QString &path;
        const char *message;
    } stale[] = {
        {newDbName, "Database migration: Could not remove db file"},
        {newDbNameWal, "Database migration: Could not remove db WAL file"},
        {newDbNameShm, "Database migration: Could not remove db SHM file"},
    };
    // A file that cannot be removed ends the migration before any rename, so the old journal is
    // still whole under its old name.
    for (const auto &entry : stale) {
        if (!FileSystem::fileExists(entry.path))
            continue;
        QString error;
        if (!FileSystem::remove(entry.path, &error)) {
            qCWarning(lcDb) << entry.message << entry.path << "due to" << error;
            return false;
        }
    }

    const QPair<QString, QString> renames[] = {
        {oldDbName, newDbName},
        {oldDbNameWal, newDbNameWal},
        {oldDbNameShm, newDbNameShm},
    };
    for (const auto &rename : renames) {
        QString error;
        if (!FileSystem::rename(rename.first, rename.second, &error)) {
            qCWarning(lcDb) << "Database migration: could not rename" << rename.first << "to" << rename.second << ":"
                            << error;
            return false;
        }
    }

    qCInfo(lcDb) << "Journal successfully migrated from" << oldDbName << "to" << newDbName;
    return true;
}

bool SyncJournalDb::exists()
{
    QMutexLocker locker(&_mutex);
    return !_dbFile.isEmpty() && FileSystem::fileExists(_dbFile);
}

// Replaces a connection whose file is gone within the same call, whereas checkConnect() alone
// would close it and fail that one operation.
bool SyncJournalDb::open()
{
    QMutexLocker locker(&_mutex);
    // A run starts here: the file must still be the journal's under its name, whatever
    // the reads since the last check saw. Inside a transaction the commit checks it.
    if (_db.isOpen() && _transaction == 0 && !databaseFileIsStillThere(true)) {
        qCWarning(lcDb) << "Database open, but file" << _dbFile << "is no longer the journal's file";
        close();
    }
    return checkConnect();
}

// checkConnect() calls the guard with _mutex held, and only when it is about to make a new
// connection; a guard that returns false keeps the journal closed. A connection that is already
// open is not affected.
void SyncJournalDb::setOpenGuard(std::function<bool()> guard)
{
    QMutexLocker locker(&_mutex);
    _openGuard = std::move(guard);
}

bool SyncJournalDb::isOpen()
{
    QMutexLocker locker(&_mutex);
    return _db.isOpen();
}

// Returns nothing: a caller that must know whether a transaction runs looks at _transaction, as
// commitIfNeededAndStartNewTransaction() does. It neither locks _mutex nor connects.
void SyncJournalDb::startTransaction()
{
    if (_transaction == 0) {
        // A transaction collects the writes of a run: it starts on a file that is
        // still the journal's, and no per-operation check is needed inside it.
        if (!databaseFileIsStillThere(true)) {
            qCWarning(lcDb) << "Database open, but file" << _dbFile << "does not exist";
            closeLostConnection();
            return;
        }
        if (!_db.transaction()) {
            qCWarning(lcDb) << "ERROR starting transaction:" << _db.error();
            return;
        }
        _transaction = 1;
    } else {
        qCDebug(lcDb) << "Database Transaction is running, not starting another one!";
    }
}

// True also when no transaction was open. The check for a transaction that SQLite ended comes
// first, because COMMIT could then only fail, and the loss has to be noted for the caller.
bool SyncJournalDb::commitTransaction()
{
    if (noteTransactionEndedBySqlite())
        return false;
    if (_transaction == 1) {
        // Writes to a file deleted under the connection would be lost.
        if (!databaseFileIsStillThere(true)) {
            qCWarning(lcDb) << "Database open, but file" << _dbFile << "does not exist; its pending writes are lost";
            _transactionLost = true;
            closeLostConnection();
            return false;
        }
        if (!_db.commit()) {
            qCWarning(lcDb) << "ERROR committing to the database:" << _db.error();
            // A failed commit may end the transaction (SQLite rolls back after an I/O
            // error or a full disk); otherwise it stays open for a later try.
            noteTransactionEndedBySqlite();
            return false;
        }
        _transaction = 0;
    } else {
        qCDebug(lcDb) << "No database Transaction to commit";
    }
    return true;
}

// The result is that of the commit alone; whether the new transaction started is not part of it.
// checkConnect() runs in between because the commit may have closed a connection whose file is
// gone.
bool SyncJournalDb::commitInternal(const QString &context, bool startTrans)
{
    qCDebug(lcDb) << "Transaction commit" << context << (startTrans ? "and starting new transaction" : "");
    const bool ok = commitTransaction();
    if (startTrans && checkConnect())
        startTransaction();
    return ok;
}

// SQLite switches autocommit off from BEGIN until COMMIT or a rollback. If it is on while
// _transaction is 1, SQLite has rolled the transaction back by itself; _transaction is then
// corrected and the loss noted.
bool SyncJournalDb::noteTransactionEndedBySqlite()
{
    if (_transaction != 1 || !_db.isOpen() || sqlite3_get_autocommit(_db.sqliteDb()) == 0)
        return false;
    qCWarning(lcDb) << "SQLite ended the journal's transaction on its own; the writes since the last commit are lost";
    _transaction = 0;
    _transactionLost = true;
    return true;
}

bool SyncJournalDb::databaseFileIsStillThere(bool comparePath) const
{
    if (_dbFileFd < 0)
        return ::access(_dbFileNative.constData(), F_OK) == 0;
    // The descriptor's link count drops to 0 when the file is deleted; no path is
    // resolved for that, so it is cheap enough for every operation.
    struct stat own
    {
    };
    if (::fstat(_dbFileFd, &own) != 0 || own.st_nlink == 0)
        return false;
    if (!comparePath)
        return true;
    // At transaction boundaries the name must also still lead to this file: a file
    // moved away or replaced by another is not where the writes would go.
    struct stat named
    {
    };
    // Inode numbers are unique only within one file system, so the device is compared as well.
    return ::stat(_dbFileNative.constData(), &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

// Closes without a commit, for a file that is no longer the journal's; what the transaction held
// is dropped. _metadataTableIsEmpty goes back to false because a leftover true would let lookups
// on the next file be answered without asking SQLite.
void SyncJournalDb::closeLostConnection()
{
    _db.close();
    _transaction = 0;
    closeDatabaseFileDescriptor();
    clearEtagStorageFilter();
    _metadataTableIsEmpty = false;
}

// On POSIX systems, closing any descriptor of a file drops the process's record locks on it,
// SQLite's included. That is why close(), closeLostConnection() and sqlFail() close the database
// before they call this.
void SyncJournalDb::closeDatabaseFileDescriptor()
{
    if (_dbFileFd >= 0) {
        ::close(_dbFileFd);
        _dbFileFd = -1;
    }
}

// Ends the connection after a failed statement. What the transaction gathered before is committed
// if possible, and the result is false so that a caller can return it directly. The caller has to
// stop using the connection then; the next checkConnect() starts over.
bool SyncJournalDb::sqlFail(const QString &log, const SqlQuery &query)
{
    commitTransaction();
    qCWarning(lcDb) << "SQL Error" << log << query.error();
    _db.close();
    closeDatabaseFileDescriptor();
    // Closing the connection ends any transaction it had.
    _transaction = 0;
    ASSERT(false);
    return false;
}

bool SyncJournalDb::checkConnect()
{
    if (_db.isOpen()) {
        // SQLite may have rolled back the transaction after an error: the loss is kept
        // for the next commit to report, and later writes go into a new transaction.
        if (noteTransactionEndedBySqlite())
            startTransaction();
        // The file may have been deleted under us; SQLite would keep writing to the
        // unlinked inode, and reads would answer from a journal that is gone. Inside a
        // transaction the commit checks it; otherwise the descriptor's link count tells,
        // for every operation, at the cost of one fstat. The run boundaries (open(),
        // transactions) check it too.
        if (_transaction == 0 && !databaseFileIsStillThere(false)) {
            qCWarning(lcDb) << "Database open, but file" << _dbFile << "does not exist";
            close();
            // This operation fails; the next one finds no connection and opens or creates the file
            // anew.
            return false;
        }
        // startTransaction() above closes the connection if the file is gone, so the state is
        // asked again.
        return _db.isOpen();
    }

    if (_dbFile.isEmpty()) {
        qCWarning(lcDb) << "Database filename" << _dbFile << "is empty";
        return false;
    }
    if (_openGuard && !_openGuard()) {
        return false;
    }

    // The connection comes fresh: nothing of an earlier one is pending. The file may
    // have been recreated since, numbering its checksum types anew.
    _transaction = 0;
    _checksumTypeCache.clear();

    // A damaged journal is deleted and replaced by an empty one inside this call; the empty
    // version table then leads to a forced remote discovery further down.
    if (!_db.openOrCreateReadWrite(_dbFile)) {
        qCWarning(lcDb) << "Error opening the db:" << _db.error();
        return false;
    }

    if (!FileSystem::fileExists(_dbFile)) {
        qCWarning(lcDb) << "Database file" << _dbFile << "does not exist";
        return false;
    }
    closeDatabaseFileDescriptor();
    // This descriptor, separate from SQLite's own, only serves to watch the file. O_CLOEXEC keeps
    // it out of programs the process starts. If opening fails it stays negative, and
    // databaseFileIsStillThere() goes by the name.
    _dbFileFd = ::open(_dbFileNative.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);

    {
        SqlQuery pragma1(_db);
        pragma1.prepare("SELECT sqlite_version();");
        if (!pragma1.exec() || !pragma1.next().hasRow)
            return sqlFail(QStringLiteral("SELECT sqlite_version()"), pragma1);
        qCInfo(lcDb) << "sqlite3 version" << pragma1.stringValue(0);
    }

    {
        QByteArray lockingMode = lockingModeFromEnv();
        // EXCLUSIVE makes SQLite keep its file locks between transactions instead of releasing
        // them after each one.
        if (lockingMode.isEmpty())
            lockingMode = QByteArrayLiteral("EXCLUSIVE");
        SqlQuery pragma1(_db);
        pragma1.prepare("PRAGMA locking_mode=" + lockingMode + ";");
        if (!pragma1.exec() || !pragma1.next().hasRow)
            return sqlFail(QStringLiteral("Set PRAGMA locking_mode"), pragma1);
        qCInfo(lcDb) << "sqlite3 locking_mode=" << pragma1.stringValue(0);
    }

    {
        SqlQuery pragma1(_db);
        pragma1.prepare("PRAGMA journal_mode=" + _journalMode + ";");
        if (!pragma1.exec() || !pragma1.next().hasRow)
            return sqlFail(QStringLiteral("Set PRAGMA journal_mode"), pragma1);
        qCInfo(lcDb) << "sqlite3 journal_mode=" << pragma1.stringValue(0);
    }

    const QByteArray &tempStore = tempStoreFromEnv();
    if (!tempStore.isEmpty()) {
        SqlQuery pragma1(_db);
        pragma1.prepare("PRAGMA temp_store = " + tempStore + ";");
        if (!pragma1.exec() || !pragma1.next().succeeded)
            return sqlFail(QStringLiteral("Set PRAGMA temp_store"), pragma1);
        qCInfo(lcDb) << "sqlite3 with temp_store =" << tempStore;
    }

    {
        // A write-ahead log only needs the directory entry to be durable at checkpoints.
        const QByteArray synchronousMode = _journalMode.compare("wal", Qt::CaseInsensitive) == 0
            ? QByteArrayLiteral("NORMAL")
            : QByteArrayLiteral("FULL");
        SqlQuery pragma1(_db);
        pragma1.prepare("PRAGMA synchronous = " + synchronousMode + ";");
        if (!pragma1.exec() || !pragma1.next().succeeded)
            return sqlFail(QStringLiteral("Set PRAGMA synchronous"), pragma1);
        qCInfo(lcDb) << "sqlite3 synchronous=" << synchronousMode;
    }

    {
        SqlQuery pragma1(_db);
        // Without this, LIKE ignores the case of ASCII letters, and a pattern such as "Docs/%"
        // would also match "docs/a", which can be a different folder.
        pragma1.prepare("PRAGMA case_sensitive_like = ON;");
        if (!pragma1.exec() || !pragma1.next().succeeded)
            return sqlFail(QStringLiteral("Set PRAGMA case_sensitivity"), pragma1);
    }

    // The index metadata_parent is built on parent_hash(path), so the function must exist on each
    // connection that creates the index or writes to metadata. SQLite accepts only functions
    // marked deterministic in an index. Changing what it returns would make the index entries of
    // existing journals wrong.
    sqlite3_create_function(_db.sqliteDb(), "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        &parentHashFunction, nullptr, nullptr);

    startTransaction();

    bool first = true;
    for (const auto &table : tableDefinitions) {
        SqlQuery createQuery(_db);
        createQuery.prepare(table[1]);
        if (!createQuery.exec()) {
            // In WAL mode the first table statement can be where mapping the shared memory file
            // fails. The journal then goes over to DELETE mode, which needs no such file, and
            // connects again. As _journalMode is "DELETE" on the second pass, that pass cannot
            // come here again.
            if (first && _journalMode != "DELETE" && createQuery.errorId() == SQLITE_IOERR &&
                sqlite3_extended_errcode(_db.sqliteDb()) == SQLITE_IOERR_SHMMAP) {
                qCWarning(lcDb) << "IO error SHMMAP on table creation, attempting with DELETE journal mode";
                _journalMode = "DELETE";
                commitTransaction();
                _db.close();
                _transaction = 0;
                return checkConnect();
            }
            return sqlFail(QStringLiteral("Create table ") + QLatin1String(table[0]), createQuery);
        }
        first = false;
    }

    const int buildNumber = clientBuildNumber();
    bool forceRemoteDiscovery = false;
    {
        SqlQuery versionQuery(_db);
        versionQuery.prepare("SELECT major, minor, patch FROM version;");
        if (!versionQuery.exec())
            return sqlFail(QStringLiteral("Update version"), versionQuery);
        const auto next = versionQuery.next();
        if (!next.succeeded)
            return sqlFail(QStringLiteral("Update version"), versionQuery);

        // No row means a new journal. Otherwise the row holds the version stored at an earlier
        // connect: 2.2.4 asks for a remote discovery, 2.3.0 does not, and either is overwritten if
        // it differs from the running version.
        if (!next.hasRow) {
            forceRemoteDiscovery = true;
            SqlQuery insertQuery(_db);
            insertQuery.prepare("INSERT INTO version VALUES (?1, ?2, ?3, ?4);");
            insertQuery.bindValue(1, DRAVIK_VERSION_MAJOR);
            insertQuery.bindValue(2, DRAVIK_VERSION_MINOR);
            insertQuery.bindValue(3, DRAVIK_VERSION_PATCH);
            insertQuery.bindValue(4, buildNumber);
            if (!insertQuery.exec())
                return sqlFail(QStringLiteral("Update version"), insertQuery);
        } else {
            const int major = versionQuery.intValue(0);
            const int minor = versionQuery.intValue(1);
            const int patch = versionQuery.intValue(2);

            if (major == 1 && minor == 8 && (patch == 0 || patch == 1)) {
                qCInfo(lcDb) << "possibleUpgradeFromKestrune_1_8_0_or_1 detected!";
                forceRemoteDiscovery = true;
            }
            // Older clients stored incomplete etags of folders.
            if (major == 2 && minor < 3) {
                qCInfo(lcDb) << "upgrade form client < 2.3.0 detected! forcing remote discovery";
                forceRemoteDiscovery = true;
            }

            // The build number is not compared, so another build of the same version leaves the
            // stored one unchanged.
            if (major != DRAVIK_VERSION_MAJOR || minor != DRAVIK_VERSION_MINOR || patch != DRAVIK_VERSION_PATCH) {
                SqlQuery updateQuery(_db);
                updateQuery.prepare("UPDATE version SET major=?1, minor=?2, patch =?3, custom=?4 "
                                    "WHERE major=?5 AND minor=?6 AND patch=?7;");
                updateQuery.bindValue(1, DRAVIK_VERSION_MAJOR);
                updateQuery.bindValue(2, DRAVIK_VERSION_MINOR);
                updateQuery.bindValue(3, DRAVIK_VERSION_PATCH);
                updateQuery.bindValue(4, buildNumber);
                updateQuery.bindValue(5, major);
                updateQuery.bindValue(6, minor);
                updateQuery.bindValue(7, patch);
                if (!updateQuery.exec())
                    return sqlFail(QStringLiteral("Update version"), updateQuery);
            }
        }
    }

    commitInternal(QStringLiteral("checkConnect"));

    if (!updateDatabaseStructure()) {
        qCWarning(lcDb) << "Failed to update the database structure!";
        // The statements prepared below are missing on this connection: close it, so
        // the next operation starts over instead of running without them.
        commitTransaction();
        _db.close();
        _transaction = 0;
        return false;
    }

    if (forceRemoteDiscovery)
        forceRemoteDiscoveryNextSyncLocked();
    // The commits above are not checked one by one, and a commit that finds the file gone closes
    // the connection, so the state is tested before statements are prepared.
    if (!_db.isOpen())
        return false;

    {
        const auto deleteDownloadInfo = _queryManager.get(
            Key::DeleteDownloadInfoQuery, QByteArrayLiteral("DELETE FROM downloadinfo WHERE path=?1"), _db);
        if (!deleteDownloadInfo)
            return sqlFail(QStringLiteral("prepare _deleteDownloadInfoQuery"), *deleteDownloadInfo);
    }
    {
        const auto deleteUploadInfo = _queryManager.get(
            Key::DeleteUploadInfoQuery, QByteArrayLiteral("DELETE FROM uploadinfo WHERE path=?1"), _db);
        if (!deleteUploadInfo)
            return sqlFail(QStringLiteral("prepare _deleteUploadInfoQuery"), *deleteUploadInfo);
    }
    {
        // lastTryTime and the columns after errorstring come from
        // updateErrorBlacklistTableStructure(), so this text cannot be prepared before the upgrade
        // has run.
        QByteArray sql("SELECT lastTryEtag, lastTryModtime, retrycount, errorstring, lastTryTime, ignoreDuration, "
                       "renameTarget, errorCategory, requestId FROM blacklist WHERE path=?1");
        if (Utility::fsCasePreserving()) {
            // Paths that differ only in case are the same file on such file systems.
            sql += " COLLATE NOCASE";
        }
        const auto getErrorBlacklist = _queryManager.get(Key::GetErrorBlacklistQuery, sql, _db);
        if (!getErrorBlacklist)
            return sqlFail(QStringLiteral("prepare _getErrorBlacklistQuery"), *getErrorBlacklist);
    }

    commitInternal(QStringLiteral("checkConnect End"), false);

    // Until something is written, a new journal can answer lookups without SQLite.
    _metadataTableIsEmpty = getFileRecordCount() == 0;

    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        FileSystem::setFileHidden(_dbFile + QLatin1String(suffix), true);

    // A transaction SQLite ended on the previous connection is followed by a new one,
    // so that the writes until the next commit are again gathered.
    if (_transactionLost && _transaction == 0)
        startTransaction();

    return true;
}

// Lists the columns a table has now; field 1 of each table_info row is the name. An empty list
// stands for a failure as well as for a missing table, so callers give up on it. The list is a
// snapshot that later ALTER TABLE statements do not update. The table name goes into the SQL text
// unescaped and has to be a constant.
QVector<QByteArray> SyncJournalDb::tableColumns(const QByteArray &table)
{
    QVector<QByteArray> columns;
    if (!checkConnect())
        return columns;
    // A journal whose schema SQLite cannot read (a foreign file, a view on a missing
    // table) fails here; that is a broken journal, not a fault of this code.
    SqlQuery query(_db);
    if (query.prepare("PRAGMA table_info('" + table + "');", true) != 0 || !query.exec())
        return columns;
    while (query.next().hasRow)
        columns.append(query.baValue(1));
    qCDebug(lcDb) << "Columns in the current journal:" << columns;
    return columns;
}

// Does nothing when the list passed in already has the column. For "fileid" it runs "ALTER TABLE
// metadata ADD COLUMN fileid VARCHAR(128);" and, with withIndex, creates metadata_fileid. Each
// column gets its own commit, so an interrupted upgrade goes on with the missing ones at the next
// connect. After a false result the connection is closed and the caller must stop.
bool SyncJournalDb::addMetadataColumn(
    const QVector<QByteArray> &columns, const QByteArray &name, const QByteArray &type, bool withIndex)
{
    if (columns.contains(name))
        return true;

    SqlQuery query(_db);
    query.prepare("ALTER TABLE metadata ADD COLUMN " + name + " " + type + ";");
    if (!query.exec())
        return sqlFail(
            QStringLiteral("updateMetadataTableStructure: add %1 column").arg(QString::fromLatin1(name)), query);

    if (withIndex) {
        SqlQuery indexQuery(_db);
        indexQuery.prepare("CREATE INDEX metadata_" + name + " ON metadata(" + name + ");");
        if (!indexQuery.exec())
            return sqlFail(
                QStringLiteral("updateMetadataTableStructure: create index %1").arg(QString::fromLatin1(name)),
                indexQuery);
    }
    commitInternal(QStringLiteral("update database structure: add %1 column").arg(QString::fromLatin1(name)));
    return true;
}

bool SyncJournalDb::updateDatabaseStructure()
{
    if (!updateMetadataTableStructure())
        return false;
    if (!updateErrorBlacklistTableStructure())
        return false;
    return true;
}

// Works from one list of metadata columns read at the start, which is enough because no column is
// added twice in this function. Rows already there get NULL in a new column.
bool SyncJournalDb::updateMetadataTableStructure()
{
    const auto columns = tableColumns("metadata");
    if (columns.isEmpty())
        return false;

    if (!addMetadataColumn(columns, "fileid", "VARCHAR(128)", true) ||
        !addMetadataColumn(columns, "remotePerm", "VARCHAR(128)", false) ||
        !addMetadataColumn(columns, "filesize", "BIGINT", false))
        return false;

    // These indexes rest on columns that CREATE TABLE already provides. With metadata_parent,
    // SQLite can find the direct children of a folder from the folder's hash instead of reading
    // the whole table.
    const struct
    {
        const char *sql;
        const char *context;
    } indexes[] = {
        {"CREATE INDEX IF NOT EXISTS metadata_inode ON metadata(inode);",
            "updateMetadataTableStructure: create index inode"},
        {"CREATE INDEX IF NOT EXISTS metadata_path ON metadata(path);",
            "updateMetadataTableStructure: create index path"},
        {"CREATE INDEX IF NOT EXISTS metadata_parent ON metadata(parent_hash(path));",
            "updateMetadataTableStructure: create index parent"},
    };
    for (const auto &index : indexes) {
        SqlQuery query(_db);
        query.prepare(index.sql);
        if (!query.exec())
            return sqlFail(QString::fromLatin1(index.context), query);
        commitInternal(QStringLiteral("update database structure: add index"));
    }

    // The names are those stored in existing journals: another spelling here would add a second,
    // empty column beside the old one.
    if (!addMetadataColumn(columns, "ignoredChildrenRemote", "INT", false) ||
        !addMetadataColumn(columns, "contentChecksum", "TEXT", false) ||
        !addMetadataColumn(columns, "contentChecksumTypeId", "INTEGER", false) ||
        !addMetadataColumn(columns, "e2eMangledName", "TEXT", false) ||
        !addMetadataColumn(columns, "isE2eEncrypted", "INTEGER", false) ||
        !addMetadataColumn(columns, "isShared", "INTEGER", false) ||
        !addMetadataColumn(columns, "lastShareStateFetchedTimestmap", "INTEGER", false) ||
        !addMetadataColumn(columns, "sharedByMe", "INTEGER", false))
        return false;

    const auto uploadInfoColumns = tableColumns("uploadinfo");
    if (uploadInfoColumns.isEmpty())
        return false;
    if (!uploadInfoColumns.contains("contentChecksum")) {
        SqlQuery query(_db);
        query.prepare("ALTER TABLE uploadinfo ADD COLUMN contentChecksum TEXT;");
        if (!query.exec())
            return sqlFail(QStringLiteral("updateMetadataTableStructure: add contentChecksum column"), query);
        commitInternal(QStringLiteral("update database structure: add contentChecksum col for uploadinfo"));
    }
    // Which version of the file an upload sends. A row made before these columns has none
    // (NULL reads as 0) and is never trusted for a resume.
    for (const char *column : {"inode", "ctime"}) {
        if (uploadInfoColumns.contains(column))
            continue;
        SqlQuery query(_db);
        query.prepare(QByteArray("ALTER TABLE uploadinfo ADD COLUMN ") + column + " INTEGER(8);");
        if (!query.exec())
            return sqlFail(QStringLiteral("updateMetadataTableStructure: add %1 column to uploadinfo")
                               .arg(QString::fromLatin1(column)),
                query);
        commitInternal(
            QStringLiteral("update database structure: add %1 col for uploadinfo").arg(QString::fromLatin1(column)));
    }

    const auto conflictsColumns = tableColumns("conflicts");
    if (conflictsColumns.isEmpty())
        return false;
    if (!conflictsColumns.contains("basePath")) {
        SqlQuery query(_db);
        query.prepare("ALTER TABLE conflicts ADD COLUMN basePath TEXT;");
        if (!query.exec())
            return sqlFail(QStringLiteral("updateMetadataTableStructure: add basePath column"), query);
    }

    {
        // Has to follow the step that adds e2eMangledName, which CREATE TABLE does not contain.
        SqlQuery query(_db);
        query.prepare("CREATE INDEX IF NOT EXISTS metadata_e2e_id ON metadata(e2eMangledName);");
        if (!query.exec())
            return sqlFail(QStringLiteral("updateMetadataTableStructure: create index e2eMangledName"), query);
        commitInternal(QStringLiteral("update database structure: add e2eMangledName index"));
    }

    if (!addMetadataColumn(columns, "lock", "INTEGER", false) ||
        !addMetadataColumn(columns, "lockType", "INTEGER", false) ||
        !addMetadataColumn(columns, "lockOwnerDisplayName", "TEXT", false) ||
        !addMetadataColumn(columns, "lockOwnerId", "TEXT", false) ||
        !addMetadataColumn(columns, "lockOwnerEditor", "TEXT", false) ||
        !addMetadataColumn(columns, "lockTime", "INTEGER", false) ||
        !addMetadataColumn(columns, "lockTimeout", "INTEGER", false) ||
        !addMetadataColumn(columns, "writtenAt", "INTEGER(8)", false) ||
        !addMetadataColumn(columns, "changeTime", "INTEGER(8)", false))
        return false;

    {
        SqlQuery query(_db);
        query.prepare("CREATE INDEX IF NOT EXISTS caseconflicts_basePath ON caseconflicts(basePath);");
        if (!query.exec())
            return sqlFail(QStringLiteral("caseconflictsTableStructure: create index basePath"), query);
        commitInternal(QStringLiteral("update database structure: add basePath index"));
    }
    return true;
}

bool SyncJournalDb::updateErrorBlacklistTableStructure()
{
    const auto columns = tableColumns("blacklist");
    if (columns.isEmpty())
        return false;

    // Each column is checked on its own: a journal that has lastTryTime but lacks
    // ignoreDuration could not even prepare its blacklist lookup.
    if (!columns.contains("lastTryTime")) {
        SqlQuery query(_db);
        query.prepare("ALTER TABLE blacklist ADD COLUMN lastTryTime INTEGER(8);");
        if (!query.exec())
            return sqlFail(QStringLiteral("updateBlacklistTableStructure: Add lastTryTime fileid"), query);
        commitInternal(QStringLiteral("update database structure: add lastTryTime col"));
    }
    if (!columns.contains("ignoreDuration")) {
        SqlQuery query(_db);
        query.prepare("ALTER TABLE blacklist ADD COLUMN ignoreDuration INTEGER(8);");
        if (!query.exec())
            return sqlFail(QStringLiteral("updateBlacklistTableStructure: Add ignoreDuration fileid"), query);
        commitInternal(QStringLiteral("update database structure: add ignoreDuration col"));
    }

    const struct
    {
        const char *column;
        const char *sql;
        const char *context;
    } added[] = {
        {"renameTarget", "ALTER TABLE blacklist ADD COLUMN renameTarget VARCHAR(4096);",
            "updateBlacklistTableStructure: Add renameTarget"},
        {"errorCategory", "ALTER TABLE blacklist ADD COLUMN errorCategory INTEGER(8);",
            "updateBlacklistTableStructure: Add errorCategory"},
        {"requestId", "ALTER TABLE blacklist ADD COLUMN requestId VARCHAR(36);",
            "updateBlacklistTableStructure: Add requestId"},
    };
    for (const auto &column : added) {
        if (columns.contains(column.column))
            continue;
        SqlQuery query(_db);
        query.prepare(column.sql);
        if (!query.exec())
            return sqlFail(QString::fromLatin1(column.context), query);
        commitInternal(QStringLiteral("update database structure: add %1 col").arg(QLatin1String(column.column)));
    }

    SqlQuery query(_db);
    // The lookup prepared in checkConnect() adds COLLATE NOCASE on case-preserving file systems,
    // and SQLite can use an index for that comparison only if the index has the same collation.
    // NOCASE folds ASCII letters only.
    query.prepare("CREATE INDEX IF NOT EXISTS blacklist_index ON blacklist(path collate nocase);");
    if (!query.exec())
        return sqlFail(QStringLiteral("updateErrorBlacklistTableStructure: create index blacklit"), query);
    return true;
}

// Gives -1 when the query fails. As that is not 0, checkConnect() takes the table for empty only
// when SQLite really counted no rows.
int SyncJournalDb::getFileRecordCount()
{
    SqlQuery query(_db);
    query.prepare("SELECT COUNT(*) FROM metadata");
    if (!query.exec() || !query.next().hasRow)
        return -1;
    return query.intValue(0);
}

// The result of the commit is not returned, but a loss it noted stays in _transactionLost, and the
// caller's next commit() reports it.
void SyncJournalDb::close()
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Closing DB" << _dbFile;

    commitTransaction();
    _db.close();
    _transaction = 0;
    closeDatabaseFileDescriptor();
    clearEtagStorageFilter();
    _metadataTableIsEmpty = false;
}

bool SyncJournalDb::commit(const QString &context, bool startTrans)
{
    QMutexLocker locker(&_mutex);
    const bool committed = commitInternal(context, startTrans);
    // reportLostWrites() stands first so that it runs in either case and clears the flag. The
    // other way round, a failed commit would skip it and the same loss would be reported again
    // later.
    return reportLostWrites(context) && committed;
}

bool SyncJournalDb::reportLostWrites(const QString &context)
{
    // Whatever SQLite rolled back since the last commit of the caller was reported as
    // written: the caller learns it here, once. Commits the journal makes for itself
    // (when it connects) leave the loss for the caller's commit.
    if (!std::exchange(_transactionLost, false))
        return true;
    qCWarning(lcDb) << "Transaction commit" << context << "failed: writes since the last commit are lost";
    return false;
}

// With a transaction open, it is committed and a new one begun. With none open but a loss pending,
// there is nothing to commit, a new transaction is started and the result is false. Otherwise the
// journal connects and starts one, and the result says whether it runs.
bool SyncJournalDb::commitIfNeededAndStartNewTransaction(const QString &context)
{
    QMutexLocker locker(&_mutex);
    if (_transaction == 1 || _transactionLost) {
        const bool committed = commitInternal(context, true);
        return reportLostWrites(context) && committed;
    }
    // The journal connects on first use; a transaction asked for before that must
    // still gather what follows.
    if (!checkConnect())
        return false;
    startTransaction();
    return _transaction == 1;
}

void SyncJournalDb::walCheckpoint()
{
    QElapsedTimer t;
    t.start();
    SqlQuery pragma1(_db);
    if (pragma1.prepare("PRAGMA wal_checkpoint(FULL);") != 0)
        return;
    if (pragma1.exec())
        pragma1.next();
    qCDebug(lcDb) << "took" << t.elapsed() << "msec";
}

// Serves queries that want at most one row; further rows are not read. Unavailable means that
// there is no connection or statement, Failed that running the query went wrong, and NoRow that it
// worked and matched nothing, so a caller must not take Failed for a missing entry. The callbacks
// run with _mutex held.
SyncJournalDb::RowLookup SyncJournalDb::lookupOneRow(Key key, const QByteArray &sql,
    const std::function<void(SqlQuery &)> &bind, const std::function<void(const SqlQuery &)> &read,
    const std::function<void(const QString &error)> &stepFailed)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return RowLookup::Unavailable;
    // Empty text asks for a statement that was prepared under this key before, such as those from
    // checkConnect().
    const auto query = sql.isEmpty() ? _queryManager.get(key) : _queryManager.get(key, sql, _db);
    if (!query)
        return RowLookup::Unavailable;
    bind(*query);
    if (!query->exec())
        return RowLookup::Failed;
    const auto next = query->next();
    if (!next.succeeded) {
        if (stepFailed)
            stepFailed(query->error());
        else
            qCWarning(lcDb) << "Reading a row of the journal failed:" << query->error();
        return RowLookup::Failed;
    }
    if (!next.hasRow)
        return RowLookup::NoRow;
    // The callback has to copy what it needs, since the column values belong to the statement's
    // current row.
    read(*query);
    return RowLookup::Found;
}

// Meant for statements that change data, which exec() runs to the end; a SELECT would come back as
// Done without having been stepped. NotConnected is kept apart from Failed, so a caller can tell a
// journal that could not be opened from a statement that went wrong.
SyncJournalDb::StatementRun SyncJournalDb::runOnce(
    Key key, const QByteArray &sql, const std::function<void(SqlQuery &)> &bind)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return StatementRun::NotConnected;
    const auto query = _queryManager.get(key, sql, _db);
    if (!query)
        return StatementRun::Failed;
    bind(*query);
    return query->exec() ? StatementRun::Done : StatementRun::Failed;
}

} // namespace TBK
