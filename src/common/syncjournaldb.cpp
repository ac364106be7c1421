#include "syncjournaldb.h"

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

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>

Q_LOGGING_CATEGORY(lcDb, "pellaris.sync.database", QtInfoMsg)

namespace TBK {

namespace {

// Columns of every file-record read, in the order fillFileRecordFromGetQuery reads them.
#define GET_FILE_RECORD_QUERY                                                                                          \
    "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize,"                                            \
    "  ignoredChildrenRemote, contentchecksumtype.name || ':' || contentChecksum, e2eMangledName, isE2eEncrypted, "    \
    "  lock, lockOwnerDisplayName, lockOwnerId, lockType, lockOwnerEditor, lockTime, lockTimeout, isShared, "          \
    "lastShareStateFetchedTimestmap, sharedByMe"                                                                       \
    " FROM metadata"                                                                                                   \
    "  LEFT JOIN checksumtype as contentchecksumtype ON metadata.contentChecksumTypeId == contentchecksumtype.id"

using Key = PreparedSqlQueryManager::Key;

void fillFileRecordFromGetQuery(SyncJournalFileRecord &rec, const SqlQuery &query)
{
    rec._path = query.baValue(0);
    rec._inode = query.int64Value(1);
    rec._modtime = static_cast<qint64>(query.int64Value(2));
    rec._type = static_cast<DOdadEnums::ItemType>(query.intValue(3));
    rec._etag = query.baValue(4);
    rec._fileId = query.baValue(5);
    rec._remotePerm = RemotePermissions::fromDbValue(query.baValue(6));
    rec._fileSize = static_cast<qint64>(query.int64Value(7));
    rec._ignoredChildrenRemote = query.intValue(8) > 0;
    rec._checksumHeader = query.baValue(9);
    rec._e2eMangledName = query.baValue(10);
    rec._e2eEncryptionStatus = static_cast<EncryptionStatusEnums::JournalDbEncryptionStatus>(query.intValue(11));
    rec._lockInfo._locked = query.intValue(12) > 0;
    rec._lockInfo._lockOwnerDisplayName = query.stringValue(13);
    rec._lockInfo._lockOwnerId = query.stringValue(14);
    rec._lockInfo._lockOwnerType = static_cast<qint64>(query.int64Value(15));
    rec._lockInfo._lockOwnerEditor = query.stringValue(16);
    rec._lockInfo._lockTime = static_cast<qint64>(query.int64Value(17));
    rec._lockInfo._lockTimeout = static_cast<qint64>(query.int64Value(18));
    rec._isShared = query.intValue(19) > 0;
    rec._lastShareStateFetchedTimestamp = static_cast<qint64>(query.int64Value(20));
    rec._sharedByMe = query.intValue(21) > 0;
}

// The 64-bit hash of the public lookup8 code, level 0.
inline void mix(quint64 &a, quint64 &b, quint64 &c)
{
    a -= b;
    a -= c;
    a ^= (c >> 43);
    b -= c;
    b -= a;
    b ^= (a << 9);
    c -= a;
    c -= b;
    c ^= (b >> 8);
    a -= b;
    a -= c;
    a ^= (c >> 38);
    b -= c;
    b -= a;
    b ^= (a << 23);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 35);
    b -= c;
    b -= a;
    b ^= (a << 49);
    c -= a;
    c -= b;
    c ^= (b >> 11);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 18);
    c -= a;
    c -= b;
    c ^= (b >> 22);
}

inline quint64 readLittleEndian64(const unsigned char *k)
{
    quint64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | k[i];
    return v;
}

qint64 pathHash(const char *data, size_t length)
{
    const auto *k = reinterpret_cast<const unsigned char *>(data);
    quint64 a = 0;
    quint64 b = 0;
    quint64 c = 0x9e3779b97f4a7c13ULL;
    size_t len = length;

    while (len >= 24) {
        a += readLittleEndian64(k);
        b += readLittleEndian64(k + 8);
        c += readLittleEndian64(k + 16);
        mix(a, b, c);
        k += 24;
        len -= 24;
    }

    c += length;
    switch (len) {
    case 23:
        c += quint64(k[22]) << 56;
        Q_FALLTHROUGH();
    case 22:
        c += quint64(k[21]) << 48;
        Q_FALLTHROUGH();
    case 21:
        c += quint64(k[20]) << 40;
        Q_FALLTHROUGH();
    case 20:
        c += quint64(k[19]) << 32;
        Q_FALLTHROUGH();
    case 19:
        c += quint64(k[18]) << 24;
        Q_FALLTHROUGH();
    case 18:
        c += quint64(k[17]) << 16;
        Q_FALLTHROUGH();
    case 17:
        c += quint64(k[16]) << 8;
        Q_FALLTHROUGH();
    // The low byte of c holds the length.
    case 16:
        b += quint64(k[15]) << 56;
        Q_FALLTHROUGH();
    case 15:
        b += quint64(k[14]) << 48;
        Q_FALLTHROUGH();
    case 14:
        b += quint64(k[13]) << 40;
        Q_FALLTHROUGH();
    case 13:
        b += quint64(k[12]) << 32;
        Q_FALLTHROUGH();
    case 12:
        b += quint64(k[11]) << 24;
        Q_FALLTHROUGH();
    case 11:
        b += quint64(k[10]) << 16;
        Q_FALLTHROUGH();
    case 10:
        b += quint64(k[9]) << 8;
        Q_FALLTHROUGH();
    case 9:
        b += quint64(k[8]);
        Q_FALLTHROUGH();
    case 8:
        a += quint64(k[7]) << 56;
        Q_FALLTHROUGH();
    case 7:
        a += quint64(k[6]) << 48;
        Q_FALLTHROUGH();
    case 6:
        a += quint64(k[5]) << 40;
        Q_FALLTHROUGH();
    case 5:
        a += quint64(k[4]) << 32;
        Q_FALLTHROUGH();
    case 4:
        a += quint64(k[3]) << 24;
        Q_FALLTHROUGH();
    case 3:
        a += quint64(k[2]) << 16;
        Q_FALLTHROUGH();
    case 2:
        a += quint64(k[1]) << 8;
        Q_FALLTHROUGH();
    case 1:
        a += quint64(k[0]);
        break;
    default:
        break;
    }
    mix(a, b, c);
    return static_cast<qint64>(c);
}

// parent_hash(path): the hash of everything before the path's last "/".
void parentHashFunction(sqlite3_context *ctx, int, sqlite3_value **argv)
{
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
};

// The build identifier is the number in the "(build N)" part of the version string.
int clientBuildNumber()
{
    const QByteArray version(DRAVIK_VERSION_STRING);
    const QByteArray marker("(build ");
    const int start = version.indexOf(marker);
    if (start < 0)
        return 0;
    const int end = version.indexOf(')', start);
    return version.mid(start + marker.size(), end - start - marker.size()).toInt();
}

} // namespace

qint64 SyncJournalDb::getPHash(const QByteArray &path)
{
    return pathHash(path.constData(), static_cast<size_t>(path.size()));
}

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
}

QString SyncJournalDb::makeDbName(
    const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user)
{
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

bool SyncJournalDb::open()
{
    QMutexLocker locker(&_mutex);
    return checkConnect();
}

bool SyncJournalDb::isOpen()
{
    QMutexLocker locker(&_mutex);
    return _db.isOpen();
}

void SyncJournalDb::startTransaction()
{
    if (_transaction == 0) {
        if (!_db.transaction()) {
            qCWarning(lcDb) << "ERROR starting transaction:" << _db.error();
            return;
        }
        _transaction = 1;
    } else {
        qCDebug(lcDb) << "Database Transaction is running, not starting another one!";
    }
}

void SyncJournalDb::commitTransaction()
{
    if (_transaction == 1) {
        if (!_db.commit()) {
            qCWarning(lcDb) << "ERROR committing to the database:" << _db.error();
            return;
        }
        _transaction = 0;
    } else {
        qCDebug(lcDb) << "No database Transaction to commit";
    }
}

void SyncJournalDb::commitInternal(const QString &context, bool startTrans)
{
    qCDebug(lcDb) << "Transaction commit" << context << (startTrans ? "and starting new transaction" : "");
    commitTransaction();
    if (startTrans)
        startTransaction();
}

bool SyncJournalDb::sqlFail(const QString &log, const SqlQuery &query)
{
    commitTransaction();
    qCWarning(lcDb) << "SQL Error" << log << query.error();
    _db.close();
    // Closing the connection ends any transaction it had.
    _transaction = 0;
    ASSERT(false);
    return false;
}

bool SyncJournalDb::checkConnect()
{
    if (_db.isOpen()) {
        // The file may have been deleted under us; SQLite would keep writing to the unlinked inode.
        // This runs before every operation, so it asks the kernel directly.
        if (::access(_dbFileNative.constData(), F_OK) != 0) {
            qCWarning(lcDb) << "Database open, but file" << _dbFile << "does not exist";
            close();
            return false;
        }
        return true;
    }

    if (_dbFile.isEmpty()) {
        qCWarning(lcDb) << "Database filename" << _dbFile << "is empty";
        return false;
    }

    // The connection comes fresh: nothing of an earlier one is pending. The file may
    // have been recreated since, numbering its checksum types anew.
    _transaction = 0;
    _checksumTypeCache.clear();

    if (!_db.openOrCreateReadWrite(_dbFile)) {
        qCWarning(lcDb) << "Error opening the db:" << _db.error();
        return false;
    }

    if (!FileSystem::fileExists(_dbFile)) {
        qCWarning(lcDb) << "Database file" << _dbFile << "does not exist";
        return false;
    }

    {
        SqlQuery pragma1(_db);
        pragma1.prepare("SELECT sqlite_version();");
        if (!pragma1.exec() || !pragma1.next().hasRow)
            return sqlFail(QStringLiteral("SELECT sqlite_version()"), pragma1);
        qCInfo(lcDb) << "sqlite3 version" << pragma1.stringValue(0);
    }

    {
        QByteArray lockingMode = lockingModeFromEnv();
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
        pragma1.prepare("PRAGMA case_sensitive_like = ON;");
        if (!pragma1.exec() || !pragma1.next().succeeded)
            return sqlFail(QStringLiteral("Set PRAGMA case_sensitivity"), pragma1);
    }

    sqlite3_create_function(_db.sqliteDb(), "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        &parentHashFunction, nullptr, nullptr);

    startTransaction();

    bool first = true;
    for (const auto &table : tableDefinitions) {
        SqlQuery createQuery(_db);
        createQuery.prepare(table[1]);
        if (!createQuery.exec()) {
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

    return true;
}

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

bool SyncJournalDb::updateMetadataTableStructure()
{
    const auto columns = tableColumns("metadata");
    if (columns.isEmpty())
        return false;

    if (!addMetadataColumn(columns, "fileid", "VARCHAR(128)", true) ||
        !addMetadataColumn(columns, "remotePerm", "VARCHAR(128)", false) ||
        !addMetadataColumn(columns, "filesize", "BIGINT", false))
        return false;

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
        !addMetadataColumn(columns, "lockTimeout", "INTEGER", false))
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
    query.prepare("CREATE INDEX IF NOT EXISTS blacklist_index ON blacklist(path collate nocase);");
    if (!query.exec())
        return sqlFail(QStringLiteral("updateErrorBlacklistTableStructure: create index blacklit"), query);
    return true;
}

int SyncJournalDb::getFileRecordCount()
{
    SqlQuery query(_db);
    query.prepare("SELECT COUNT(*) FROM metadata");
    if (!query.exec() || !query.next().hasRow)
        return -1;
    return query.intValue(0);
}

void SyncJournalDb::close()
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Closing DB" << _dbFile;

    commitTransaction();
    _db.close();
    _transaction = 0;
    clearEtagStorageFilter();
    _metadataTableIsEmpty = false;
}

void SyncJournalDb::commit(const QString &context, bool startTrans)
{
    QMutexLocker locker(&_mutex);
    commitInternal(context, startTrans);
}

void SyncJournalDb::commitIfNeededAndStartNewTransaction(const QString &context)
{
    QMutexLocker locker(&_mutex);
    if (_transaction == 1)
        commitInternal(context, true);
    else
        startTransaction();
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

// ---- File records

bool SyncJournalDb::getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;
    if (filename.isEmpty())
        return true;

    const auto query =
        _queryManager.get(Key::GetFileRecordQuery, QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE phash=?1"), _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(filename));
    if (!query->exec()) {
        close();
        return false;
    }
    const auto next = query->next();
    if (!next.succeeded) {
        qCWarning(lcDb) << "No journal entry found for" << filename << "Error:" << query->error();
        close();
        return false;
    }
    if (next.hasRow)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

bool SyncJournalDb::getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;
    if (mangledName.isEmpty())
        return true;

    const auto query = _queryManager.get(
        Key::GetFileRecordQueryByMangledName, QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE e2eMangledName=?1"), _db);
    if (!query)
        return false;
    query->bindValue(1, mangledName);
    if (!query->exec()) {
        close();
        return false;
    }
    const auto next = query->next();
    if (!next.succeeded) {
        qCWarning(lcDb) << "No journal entry found for mangled name" << mangledName << "Error: " << query->error();
        close();
        return false;
    }
    if (next.hasRow)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

bool SyncJournalDb::getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    if (!inode || _metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(
        Key::GetFileRecordQueryByInode, QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE inode=?1"), _db);
    if (!query)
        return false;
    query->bindValue(1, inode);
    if (!query->exec())
        return false;
    const auto next = query->next();
    if (!next.succeeded)
        return false;
    if (next.hasRow)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

namespace {
// Steps a record statement to its end, one fresh record per row.
bool forEachRecord(SqlQuery &query, const std::function<bool(const SyncJournalFileRecord &)> &rowCallback)
{
    forever
    {
        const auto next = query.next();
        if (!next.succeeded)
            return false;
        if (!next.hasRow)
            return true;
        SyncJournalFileRecord rec;
        fillFileRecordFromGetQuery(rec, query);
        rowCallback(rec);
    }
}
} // namespace

bool SyncJournalDb::getFileRecordsByFileId(const QByteArray &fileId, const RecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    if (fileId.isEmpty() || _metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(
        Key::GetFileRecordQueryByFileId, QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE fileid=?1"), _db);
    if (!query)
        return false;
    query->bindValue(1, fileId);
    if (!query->exec())
        return false;
    return forEachRecord(*query, [&](const SyncJournalFileRecord &rec) {
        rowCallback(rec);
        return true;
    });
}

bool SyncJournalDb::getFilesBelowPath(const QByteArray &path, const RecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    // The path ordering keeps every directory directly before its whole subtree.
    const auto query = path.isEmpty()
        ? _queryManager.get(
              Key::GetAllFilesQuery, QByteArrayLiteral(GET_FILE_RECORD_QUERY " ORDER BY path||'/' ASC"), _db)
        : _queryManager.get(Key::GetFilesBelowPathQuery,
              QByteArrayLiteral(GET_FILE_RECORD_QUERY
                  " WHERE (path > (?1||'/') AND path < (?1||'0')) OR (e2eMangledName > (?1||'/') AND e2eMangledName < "
                  "(?1||'0')) ORDER BY path||'/' ASC"),
              _db);
    if (!query)
        return false;
    if (!path.isEmpty())
        query->bindValue(1, path);
    if (!query->exec())
        return false;
    return forEachRecord(*query, [&](const SyncJournalFileRecord &rec) {
        rowCallback(rec);
        return true;
    });
}

bool SyncJournalDb::listFilesInPath(const QByteArray &path, const RecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(Key::ListFilesInPathQuery,
        QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE parent_hash(path) = ?1 ORDER BY path||'/' ASC"), _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(path));
    if (!query->exec())
        return false;

    return forEachRecord(*query, [&](const SyncJournalFileRecord &rec) {
        // The parent hash is 64 bits wide; a different parent with the same hash is skipped.
        const int childStart = path.isEmpty() ? 0 : path.size() + 1;
        const bool inside = rec._path.startsWith(path) && (path.isEmpty() || rec._path.size() > path.size()) &&
            (path.isEmpty() || rec._path.at(path.size()) == '/') && rec._path.indexOf('/', childStart) == -1;
        if (!inside) {
            qCWarning(lcDb) << "hash collision" << path << rec.path();
            return true;
        }
        rowCallback(rec);
        return true;
    });
}

bool SyncJournalDb::listAllE2eeFoldersWithEncryptionStatusLessThan(int status, const RecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(Key::ListAllTopLevelE2eeFoldersStatusLessThanQuery,
        QByteArrayLiteral(GET_FILE_RECORD_QUERY
            " WHERE type == 2 AND isE2eEncrypted >= ?1 AND isE2eEncrypted < ?2 ORDER BY path||'/' ASC"),
        _db);
    if (!query)
        return false;
    query->bindValue(1, static_cast<int>(EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted));
    query->bindValue(2, status);
    if (!query->exec())
        return false;
    return forEachRecord(*query, [&](const SyncJournalFileRecord &rec) {
        if (rec._type != DOdadEnums::ItemTypeSkip)
            rowCallback(rec);
        return true;
    });
}

Result<void, QString> SyncJournalDb::setFileRecord(const SyncJournalFileRecord &_record)
{
    SyncJournalFileRecord record = _record;
    QMutexLocker locker(&_mutex);

    if (!_etagStorageFilter.isEmpty()) {
        // Scheduled directories and their ancestors must keep the invalid etag for the rest of the run.
        const QByteArray prefix = record._path + '/';
        for (const auto &it : qAsConst(_etagStorageFilter)) {
            if (it.startsWith(prefix)) {
                qCInfo(lcDb) << "Filtered writing the etag of" << prefix << "because it is a prefix of" << it;
                record._etag = "_invalid_";
                break;
            }
        }
    }

    if (lcDb().isInfoEnabled()) {
        qCInfo(lcDb) << "Updating file record for path:" << record.path() << "inode:" << record._inode
                     << "modtime:" << record._modtime << "type:" << record._type << "etag:" << record._etag
                     << "fileId:" << record._fileId << "remotePerm:" << record._remotePerm.toString()
                     << "fileSize:" << record._fileSize << "checksum:" << record._checksumHeader
                     << "e2eMangledName:" << record.e2eMangledName()
                     << "isE2eEncrypted:" << static_cast<int>(record._e2eEncryptionStatus)
                     << "lock:" << (record._lockInfo._locked ? "true" : "false")
                     << "lock owner type:" << record._lockInfo._lockOwnerType
                     << "lock owner:" << record._lockInfo._lockOwnerDisplayName
                     << "lock owner id:" << record._lockInfo._lockOwnerId
                     << "lock editor:" << record._lockInfo._lockOwnerEditor << "sharedByMe:" << record._sharedByMe
                     << "isShared:" << record._isShared
                     << "lastShareStateFetchedTimestamp:" << record._lastShareStateFetchedTimestamp;
    }

    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return tr("Failed to connect database.");
    }

    QByteArray checksumType;
    QByteArray checksum;
    parseChecksumHeader(record._checksumHeader, &checksumType, &checksum);
    const int contentChecksumTypeId = mapChecksumType(checksumType);

    const auto query = _queryManager.get(Key::SetFileRecordQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO metadata "
                          "(phash, pathlen, path, inode, uid, gid, mode, modtime, type, md5, fileid, remotePerm, "
                          "filesize, ignoredChildrenRemote, contentChecksum, contentChecksumTypeId, e2eMangledName, "
                          "isE2eEncrypted, lock, lockType, lockOwnerDisplayName, lockOwnerId, lockOwnerEditor, "
                          "lockTime, lockTimeout, isShared, lastShareStateFetchedTimestmap, sharedByMe) "
                          "VALUES (?1 , ?2, ?3 , ?4 , ?5 , ?6 , ?7,  ?8 , ?9 , ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                          "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28);"),
        _db);
    if (!query)
        return query->error();

    query->bindValue(1, getPHash(record._path));
    query->bindValue(2, record._path.size());
    query->bindValue(3, record._path);
    query->bindValue(4, record._inode);
    query->bindValue(5, 0); // uid, not used
    query->bindValue(6, 0); // gid, not used
    query->bindValue(7, 0); // mode, not used
    query->bindValue(8, record._modtime);
    query->bindValue(9, static_cast<int>(record._type));
    query->bindValue(10, record._etag);
    query->bindValue(11, record._fileId);
    query->bindValue(12, record._remotePerm.toDbValue());
    query->bindValue(13, record._fileSize);
    query->bindValue(14, record._ignoredChildrenRemote ? 1 : 0);
    query->bindValue(15, checksum);
    query->bindValue(16, contentChecksumTypeId);
    query->bindValue(17, record._e2eMangledName);
    query->bindValue(18, static_cast<int>(record._e2eEncryptionStatus));
    query->bindValue(19, record._lockInfo._locked ? 1 : 0);
    query->bindValue(20, record._lockInfo._lockOwnerType);
    query->bindValue(21, record._lockInfo._lockOwnerDisplayName);
    query->bindValue(22, record._lockInfo._lockOwnerId);
    query->bindValue(23, record._lockInfo._lockOwnerEditor);
    query->bindValue(24, record._lockInfo._lockTime);
    query->bindValue(25, record._lockInfo._lockTimeout);
    query->bindValue(26, record._isShared ? 1 : 0);
    query->bindValue(27, record._lastShareStateFetchedTimestamp);
    query->bindValue(28, record._sharedByMe ? 1 : 0);

    if (!query->exec())
        return query->error();

    _metadataTableIsEmpty = false;
    return {};
}

bool SyncJournalDb::deleteFileRecord(const QString &filename, bool recursively)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    // The record of the path itself is found by its hash, the subtree by the path range.
    const QByteArray path = filename.toUtf8();
    {
        const auto query = _queryManager.get(
            Key::DeleteFileRecordPhash, QByteArrayLiteral("DELETE FROM metadata WHERE phash=?1"), _db);
        if (!query)
            return false;
        query->bindValue(1, getPHash(path));
        if (!query->exec())
            return false;
    }

    if (recursively) {
        const auto query = _queryManager.get(Key::DeleteFileRecordRecursively,
            QByteArrayLiteral("DELETE FROM metadata WHERE (path > (?1||'/') AND path < (?1||'0'))"), _db);
        if (!query)
            return false;
        query->bindValue(1, path);
        if (!query->exec())
            return false;
    }
    return true;
}

bool SyncJournalDb::updateFileRecordChecksum(
    const QString &filename, const QByteArray &contentChecksum, const QByteArray &contentChecksumType)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating file checksum" << filename << contentChecksum << contentChecksumType;

    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }
    const int checksumTypeId = mapChecksumType(contentChecksumType);

    const auto query = _queryManager.get(Key::SetFileRecordChecksumQuery,
        QByteArrayLiteral("UPDATE metadata SET contentChecksum = ?2, contentChecksumTypeId = ?3 WHERE phash == ?1;"),
        _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(filename.toUtf8()));
    query->bindValue(2, contentChecksum);
    query->bindValue(3, checksumTypeId);
    return query->exec();
}

bool SyncJournalDb::updateLocalMetadata(
    const QString &filename, qint64 modtime, qint64 size, quint64 inode, const SyncJournalFileLockInfo &lockInfo)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating local metadata for:" << filename << modtime << size << inode;

    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    const auto query = _queryManager.get(Key::SetFileRecordLocalMetadataQuery,
        QByteArrayLiteral("UPDATE metadata SET inode=?2, modtime=?3, filesize=?4, lock=?5, lockType=?6,"
                          " lockOwnerDisplayName=?7, lockOwnerId=?8, lockOwnerEditor = ?9, lockTime=?10,"
                          " lockTimeout=?11 WHERE phash == ?1;"),
        _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(filename.toUtf8()));
    query->bindValue(2, inode);
    query->bindValue(3, modtime);
    query->bindValue(4, size);
    query->bindValue(5, lockInfo._locked ? 1 : 0);
    query->bindValue(6, lockInfo._lockOwnerType);
    query->bindValue(7, lockInfo._lockOwnerDisplayName);
    query->bindValue(8, lockInfo._lockOwnerId);
    query->bindValue(9, lockInfo._lockOwnerEditor);
    query->bindValue(10, lockInfo._lockTime);
    query->bindValue(11, lockInfo._lockTimeout);
    return query->exec();
}

void SyncJournalDb::schedulePathForRemoteDiscovery(const QByteArray &fileName)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    QByteArray argument = fileName;
    if (argument.endsWith('/'))
        argument.chop(1);

    SqlQuery query(_db);
    // The directory itself and every ancestor directory.
    query.prepare("UPDATE metadata SET md5='_invalid_' WHERE "
                  "(?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) AND type == 2;");
    query.bindValue(1, argument);
    if (!query.exec()) {
        sqlFail(QStringLiteral("schedulePathForRemoteDiscovery path: %1").arg(QString::fromUtf8(fileName)), query);
        return;
    }

    // A later write of the directory or an ancestor in this run must not bring a valid etag back.
    _etagStorageFilter.append(argument + '/');
}

void SyncJournalDb::avoidRenamesOnNextSync(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    SqlQuery query(_db);
    query.prepare("UPDATE metadata SET fileid = '', inode = '0' WHERE "
                  "(path == ?1 OR (path > (?1||'/') AND path < (?1||'0')))");
    query.bindValue(1, path);
    if (!query.exec()) {
        sqlFail(QStringLiteral("avoidRenamesOnNextSync path: %1").arg(QString::fromUtf8(path)), query);
        return;
    }

    schedulePathForRemoteDiscovery(path);
}

void SyncJournalDb::forceRemoteDiscoveryNextSync()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    forceRemoteDiscoveryNextSyncLocked();
}

void SyncJournalDb::forceRemoteDiscoveryNextSyncLocked()
{
    qCInfo(lcDb) << "Forcing remote re-discovery by deleting folder Etags";
    SqlQuery deleteRemoteFolderEtagsQuery(_db);
    deleteRemoteFolderEtagsQuery.prepare("UPDATE metadata SET md5='_invalid_' WHERE type=2;");
    if (!deleteRemoteFolderEtagsQuery.exec())
        sqlFail(QStringLiteral("forceRemoteDiscoveryNextSyncLocked"), deleteRemoteFolderEtagsQuery);
}

void SyncJournalDb::clearEtagStorageFilter()
{
    _etagStorageFilter.clear();
}

void SyncJournalDb::clearFileTable()
{
    QMutexLocker locker(&_mutex);
    // Works on the connection as it is; on a closed journal there is nothing to clear.
    if (!_db.isOpen())
        return;
    SqlQuery query(_db);
    query.prepare("DELETE FROM metadata;");
    if (!query.exec())
        sqlFail(QStringLiteral("clearFileTable"), query);
}

Optional<SyncJournalDb::HasHydratedDehydrated> SyncJournalDb::hasHydratedOrDehydratedFiles(const QByteArray &filename)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};

    const auto query = _queryManager.get(Key::CountDehydratedFilesQuery,
        QByteArrayLiteral("SELECT DISTINCT type FROM metadata"
                          " WHERE ((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) OR ?1 == '');"),
        _db);
    if (!query)
        return {};
    query->bindValue(1, filename);
    if (!query->exec())
        return {};

    HasHydratedDehydrated result;
    forever
    {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        const auto type = static_cast<DOdadEnums::ItemType>(query->intValue(0));
        if (type == DOdadEnums::ItemTypeFile || type == DOdadEnums::ItemTypeVirtualFileDehydration)
            result.hasHydrated = true;
        if (type == DOdadEnums::ItemTypeVirtualFile || type == DOdadEnums::ItemTypeVirtualFileDownload)
            result.hasDehydrated = true;
    }
    return result;
}

void SyncJournalDb::markVirtualFileForDownloadRecursively(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    static_assert(DOdadEnums::ItemTypeVirtualFile == 4 && DOdadEnums::ItemTypeVirtualFileDownload == 5, "");
    SqlQuery query(_db);
    query.prepare("UPDATE metadata SET type=5 WHERE "
                  "((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '') AND type=4;");
    query.bindValue(1, path);
    if (!query.exec()) {
        sqlFail(QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET type=5 path: %1")
                    .arg(QString::fromUtf8(path)),
            query);
        return;
    }

    // The directories must be listed again so that discovery sees the files to download.
    query.prepare("UPDATE metadata SET md5='_invalid_' WHERE "
                  "((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '' OR "
                  "(?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0')))) AND type == 2;");
    query.bindValue(1, path);
    if (!query.exec()) {
        sqlFail(QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET md5='_invalid_' path: %1")
                    .arg(QString::fromUtf8(path)),
            query);
    }
}

bool SyncJournalDb::getRootE2eFolderRecord(const QString &remoteFolderPath, SyncJournalFileRecord *rec)
{
    rec->_path.clear();
    if (remoteFolderPath.isEmpty() || remoteFolderPath == QLatin1String("/")) {
        qCWarning(lcDb) << "Invalid folder path!";
        return false;
    }

    auto pathComponents = remoteFolderPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pathComponents.isEmpty()) {
        qCWarning(lcDb) << "Invalid folder path!";
        return false;
    }

    while (!pathComponents.isEmpty()) {
        const QString pathToCheck = pathComponents.join(QLatin1Char('/'));
        if (!getFileRecord(pathToCheck, rec))
            return false;
        // The topmost encrypted folder is the one the server knows by its plain name.
        if (rec->isE2eEncrypted() && rec->_e2eMangledName.isEmpty())
            return true;
        pathComponents.removeLast();
    }
    return true;
}

bool SyncJournalDb::findEncryptedAncestorForRecord(const QString &filename, SyncJournalFileRecord *rec)
{
    rec->_path.clear();
    const int slash = filename.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash == -1 ? QString() : filename.left(slash);
    auto pathComponents = parentPath.split(QLatin1Char('/'));

    while (!pathComponents.isEmpty()) {
        const QString pathToCheck = pathComponents.join(QLatin1Char('/'));
        if (!getFileRecord(pathToCheck, rec)) {
            qCDebug(lcDb) << "could not get file from local DB" << pathToCheck;
            return false;
        }
        if (rec->isValid() && rec->isE2eEncrypted())
            return true;
        pathComponents.removeLast();
    }
    return true;
}

int SyncJournalDb::mapChecksumType(const QByteArray &checksumType)
{
    if (checksumType.isEmpty())
        return 0;

    const auto it = _checksumTypeCache.constFind(checksumType);
    if (it != _checksumTypeCache.constEnd())
        return *it;

    {
        const auto query = _queryManager.get(Key::InsertChecksumTypeQuery,
            QByteArrayLiteral("INSERT OR IGNORE INTO checksumtype (name) VALUES (?1)"), _db);
        if (!query)
            return 0;
        query->bindValue(1, checksumType);
        if (!query->exec())
            return 0;
    }

    const auto query = _queryManager.get(
        Key::GetChecksumTypeIdQuery, QByteArrayLiteral("SELECT id FROM checksumtype WHERE name=?1"), _db);
    if (!query)
        return 0;
    query->bindValue(1, checksumType);
    if (!query->exec())
        return 0;
    if (!query->next().hasRow) {
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumType;
        return 0;
    }
    const int id = query->intValue(0);
    _checksumTypeCache[checksumType] = id;
    return id;
}

// ---- Error blacklist

SyncJournalErrorBlacklistRecord SyncJournalDb::errorBlacklistEntry(const QString &file)
{
    QMutexLocker locker(&_mutex);
    SyncJournalErrorBlacklistRecord entry;

    if (file.isEmpty())
        return entry;
    if (!checkConnect())
        return entry;

    // Prepared by the connection routine, with the file system's case rule.
    const auto query = _queryManager.get(Key::GetErrorBlacklistQuery);
    query->bindValue(1, file);
    if (query->exec() && query->next().hasRow) {
        entry._lastTryEtag = query->baValue(0);
        entry._lastTryModtime = static_cast<qint64>(query->int64Value(1));
        entry._retryCount = query->intValue(2);
        entry._errorString = query->stringValue(3);
        entry._lastTryTime = static_cast<qint64>(query->int64Value(4));
        entry._ignoreDuration = static_cast<qint64>(query->int64Value(5));
        entry._renameTarget = query->stringValue(6);
        entry._errorCategory = static_cast<SyncJournalErrorBlacklistRecord::Category>(query->intValue(7));
        entry._requestId = query->baValue(8);
        entry._file = file;
    }
    return entry;
}

void SyncJournalDb::setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Setting blacklist entry for" << item._file << item._retryCount << item._errorString
                 << item._lastTryTime << item._ignoreDuration << item._lastTryModtime << item._lastTryEtag
                 << item._renameTarget << item._errorCategory;

    if (!checkConnect())
        return;

    const auto query = _queryManager.get(Key::SetErrorBlacklistQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO blacklist "
                          "(path, lastTryEtag, lastTryModtime, retrycount, errorstring, lastTryTime, ignoreDuration, "
                          "renameTarget, errorCategory, requestId) "
                          "VALUES ( ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
        _db);
    if (!query)
        return;
    query->bindValue(1, item._file);
    query->bindValue(2, item._lastTryEtag);
    query->bindValue(3, item._lastTryModtime);
    query->bindValue(4, item._retryCount);
    query->bindValue(5, item._errorString);
    query->bindValue(6, item._lastTryTime);
    query->bindValue(7, item._ignoreDuration);
    query->bindValue(8, item._renameTarget);
    query->bindValue(9, static_cast<int>(item._errorCategory));
    query->bindValue(10, item._requestId);
    query->exec();
}

void SyncJournalDb::wipeErrorBlacklistEntry(const QString &file)
{
    if (file.isEmpty())
        return;

    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    SqlQuery query(_db);
    query.prepare("DELETE FROM blacklist WHERE path=?1");
    query.bindValue(1, file);
    if (!query.exec())
        sqlFail(QStringLiteral("Deletion of blacklist item failed."), query);
}

void SyncJournalDb::wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    SqlQuery query(_db);
    query.prepare("DELETE FROM blacklist WHERE errorCategory=?1");
    query.bindValue(1, static_cast<int>(category));
    if (!query.exec())
        sqlFail(QStringLiteral("Deletion of blacklist category failed."), query);
}

int SyncJournalDb::wipeErrorBlacklist()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return -1;
    SqlQuery query(_db);
    query.prepare("DELETE FROM blacklist");
    if (!query.exec()) {
        sqlFail(QStringLiteral("Deletion of whole blacklist failed"), query);
        return -1;
    }
    return query.numRowsAffected();
}

int SyncJournalDb::errorBlackListEntryCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return 0;
    SqlQuery query("SELECT count(*) FROM blacklist", _db);
    if (!query.exec() || !query.next().hasRow) {
        sqlFail(QStringLiteral("Count number of blacklist entries failed"), query);
        return 0;
    }
    return query.intValue(0);
}

bool SyncJournalDb::deleteStaleErrorBlacklistEntries(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    SqlQuery query(_db);
    query.prepare("SELECT path FROM blacklist");
    if (!query.exec())
        return false;

    QStringList superfluousPaths;
    while (query.next().hasRow) {
        const QString file = query.stringValue(0);
        if (!keep.contains(file))
            superfluousPaths.append(file);
    }

    SqlQuery delQuery(_db);
    delQuery.prepare("DELETE FROM blacklist WHERE path = ?");
    return deleteBatch(delQuery, superfluousPaths, QStringLiteral("blacklist"));
}

// ---- Conflicts and case clashes

namespace {
void readConflictRow(ConflictRecord &entry, const SqlQuery &query)
{
    entry.path = query.baValue(0);
    entry.baseFileId = query.baValue(1);
    entry.baseModtime = static_cast<qint64>(query.int64Value(2));
    entry.baseEtag = query.baValue(3);
    entry.basePath = query.baValue(4);
}

void bindConflictRecord(SqlQuery &query, const ConflictRecord &record)
{
    query.bindValue(1, record.path);
    query.bindValue(2, record.baseFileId);
    query.bindValue(3, record.baseModtime);
    query.bindValue(4, record.baseEtag);
    query.bindValue(5, record.basePath);
}
} // namespace

ConflictRecord SyncJournalDb::conflictRecord(const QByteArray &path)
{
    ConflictRecord entry;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return entry;
    const auto query = _queryManager.get(Key::GetConflictRecordQuery,
        QByteArrayLiteral("SELECT baseFileId, baseModtime, baseEtag, basePath FROM conflicts WHERE path=?1;"), _db);
    ASSERT(query);
    if (!query)
        return entry;
    query->bindValue(1, path);
    const bool executed = query->exec();
    ASSERT(executed);
    if (!executed || !query->next().hasRow)
        return entry;

    entry.path = path;
    entry.baseFileId = query->baValue(0);
    entry.baseModtime = static_cast<qint64>(query->int64Value(1));
    entry.baseEtag = query->baValue(2);
    entry.basePath = query->baValue(3);
    return entry;
}

void SyncJournalDb::setConflictRecord(const ConflictRecord &record)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(Key::SetConflictRecordQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO conflicts (path, baseFileId, baseModtime, baseEtag, basePath) "
                          "VALUES (?1, ?2, ?3, ?4, ?5);"),
        _db);
    ASSERT(query);
    if (!query)
        return;
    bindConflictRecord(*query, record);
    const bool executed = query->exec();
    ASSERT(executed);
}

void SyncJournalDb::deleteConflictRecord(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(
        Key::DeleteConflictRecordQuery, QByteArrayLiteral("DELETE FROM conflicts WHERE path=?1;"), _db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    const bool executed = query->exec();
    ASSERT(executed);
}

QByteArrayList SyncJournalDb::conflictRecordPaths()
{
    QByteArrayList paths;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return paths;

    SqlQuery query(_db);
    query.prepare("SELECT path FROM conflicts");
    const bool executed = query.exec();
    ASSERT(executed);
    if (!executed)
        return paths;
    while (query.next().hasRow)
        paths.append(query.baValue(0));
    return paths;
}

QByteArray SyncJournalDb::conflictFileBaseName(const QByteArray &conflictName)
{
    const auto conflict = conflictRecord(conflictName);
    QByteArray result;
    if (conflict.isValid()) {
        const bool found = getFileRecordsByFileId(conflict.baseFileId, [&result](const SyncJournalFileRecord &record) {
            if (!record._path.isEmpty())
                result = record._path;
        });
        if (!found)
            qCWarning(lcDb) << "conflictFileBaseName failed to getFileRecordsByFileId: " << conflictName;
    }

    if (result.isEmpty())
        result = Utility::conflictFileBaseNameFromPattern(conflictName);
    return result;
}

void SyncJournalDb::setCaseConflictRecord(const ConflictRecord &record)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(Key::SetCaseClashConflictRecordQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO caseconflicts (path, baseFileId, baseModtime, baseEtag, basePath) "
                          "VALUES (?1, ?2, ?3, ?4, ?5);"),
        _db);
    ASSERT(query);
    if (!query)
        return;
    bindConflictRecord(*query, record);
    const bool executed = query->exec();
    ASSERT(executed);
}

ConflictRecord SyncJournalDb::caseConflictRecordByBasePath(const QString &baseNamePath)
{
    ConflictRecord entry;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return entry;
    const auto query = _queryManager.get(Key::GetCaseClashConflictRecordQuery,
        QByteArrayLiteral("SELECT path, baseFileId, baseModtime, baseEtag, basePath FROM caseconflicts "
                          "WHERE basePath=?1;"),
        _db);
    ASSERT(query);
    if (!query)
        return entry;
    query->bindValue(1, baseNamePath);
    const bool executed = query->exec();
    ASSERT(executed);
    if (executed && query->next().hasRow)
        readConflictRow(entry, *query);
    return entry;
}

ConflictRecord SyncJournalDb::caseConflictRecordByPath(const QString &path)
{
    ConflictRecord entry;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return entry;
    const auto query = _queryManager.get(Key::GetCaseClashConflictRecordByPathQuery,
        QByteArrayLiteral("SELECT path, baseFileId, baseModtime, baseEtag, basePath FROM caseconflicts "
                          "WHERE path=?1;"),
        _db);
    ASSERT(query);
    if (!query)
        return entry;
    query->bindValue(1, path);
    const bool executed = query->exec();
    ASSERT(executed);
    if (executed && query->next().hasRow)
        readConflictRow(entry, *query);
    return entry;
}

void SyncJournalDb::deleteCaseClashConflictByPathRecord(const QString &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(
        Key::DeleteCaseClashConflictRecordQuery, QByteArrayLiteral("DELETE FROM caseconflicts WHERE path=?1;"), _db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    const bool executed = query->exec();
    ASSERT(executed);
}

QByteArrayList SyncJournalDb::caseClashConflictRecordPaths()
{
    QByteArrayList paths;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return paths;
    const auto query = _queryManager.get(
        Key::GetAllCaseClashConflictPathQuery, QByteArrayLiteral("SELECT path FROM caseconflicts;"), _db);
    ASSERT(query);
    if (!query)
        return paths;
    const bool executed = query->exec();
    ASSERT(executed);
    if (!executed)
        return paths;
    while (query->next().hasRow)
        paths.append(query->baValue(0));
    return paths;
}

// ---- Selective sync

QStringList SyncJournalDb::getSelectiveSyncList(SelectiveSyncListType type, bool *ok)
{
    QStringList result;
    ASSERT(ok);
    bool dummy = false;
    if (!ok)
        ok = &dummy;

    QMutexLocker locker(&_mutex);
    if (!checkConnect()) {
        *ok = false;
        return result;
    }

    const auto query = _queryManager.get(
        Key::GetSelectiveSyncListQuery, QByteArrayLiteral("SELECT path FROM selectivesync WHERE type=?1"), _db);
    if (!query) {
        *ok = false;
        return result;
    }
    query->bindValue(1, static_cast<int>(type));
    if (!query->exec()) {
        *ok = false;
        return result;
    }
    forever
    {
        const auto next = query->next();
        if (!next.succeeded) {
            *ok = false;
            return result;
        }
        if (!next.hasRow)
            break;
        result.append(Utility::trailingSlashPath(query->stringValue(0)));
    }
    *ok = true;
    return result;
}

void SyncJournalDb::setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    startTransaction();

    SqlQuery delQuery("DELETE FROM selectivesync WHERE type == ?1", _db);
    delQuery.bindValue(1, static_cast<int>(type));
    if (!delQuery.exec())
        qCWarning(lcDb) << "SQL error when deleting selective sync list" << list << delQuery.error();

    SqlQuery insQuery("INSERT INTO selectivesync VALUES (?1, ?2)", _db);
    for (const auto &path : list) {
        insQuery.reset_and_clear_bindings();
        insQuery.bindValue(1, path);
        insQuery.bindValue(2, static_cast<int>(type));
        if (!insQuery.exec())
            qCWarning(lcDb) << "SQL error when inserting into selective sync" << type << path << insQuery.error();
    }

    commitInternal(QStringLiteral("setSelectiveSyncList"));
}

bool SyncJournalDb::findPathInSelectiveSyncList(const QStringList &list, const QString &path)
{
    Q_ASSERT(std::is_sorted(list.cbegin(), list.cend()));

    if (list.size() == 1 && list.first() == QLatin1String("/"))
        return true;

    const QString pathSlash = path + QLatin1Char('/');
    const auto it = std::lower_bound(list.cbegin(), list.cend(), pathSlash);
    if (it != list.cend() && *it == pathSlash)
        return true;
    if (it == list.cbegin())
        return false;
    return pathSlash.startsWith(*std::prev(it));
}

// ---- Resume data

SyncJournalDb::DownloadInfo SyncJournalDb::getDownloadInfo(const QString &file)
{
    QMutexLocker locker(&_mutex);
    DownloadInfo res;
    if (!checkConnect())
        return res;

    const auto query = _queryManager.get(Key::GetDownloadInfoQuery,
        QByteArrayLiteral("SELECT tmpfile, etag, errorcount FROM downloadinfo WHERE path=?1"), _db);
    if (!query)
        return res;
    query->bindValue(1, file);
    if (query->exec() && query->next().hasRow) {
        res._tmpfile = query->stringValue(0);
        res._etag = query->baValue(1);
        res._errorCount = query->intValue(2);
        res._valid = true;
    }
    return res;
}

void SyncJournalDb::setDownloadInfo(const QString &file, const DownloadInfo &i)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    if (i._valid) {
        const auto query = _queryManager.get(Key::SetDownloadInfoQuery,
            QByteArrayLiteral("INSERT OR REPLACE INTO downloadinfo (path, tmpfile, etag, errorcount) "
                              "VALUES ( ?1 , ?2, ?3, ?4 )"),
            _db);
        if (!query)
            return;
        query->bindValue(1, file);
        query->bindValue(2, i._tmpfile);
        query->bindValue(3, i._etag);
        query->bindValue(4, i._errorCount);
        query->exec();
    } else {
        const auto query = _queryManager.get(Key::DeleteDownloadInfoQuery);
        query->bindValue(1, file);
        query->exec();
    }
}

QVector<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const QSet<QString> &keep)
{
    QVector<DownloadInfo> empty_result;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return empty_result;

    SqlQuery query(_db);
    // The tmpfile column is not selected in vain: the caller removes those files.
    query.prepare("SELECT tmpfile, etag, errorcount, path FROM downloadinfo");
    if (!query.exec())
        return empty_result;

    QStringList superfluousPaths;
    QVector<DownloadInfo> deleted_entries;
    forever
    {
        const auto next = query.next();
        if (!next.succeeded)
            return empty_result;
        if (!next.hasRow)
            break;
        const QString file = query.stringValue(3);
        if (!keep.contains(file)) {
            superfluousPaths.append(file);
            DownloadInfo info;
            info._tmpfile = query.stringValue(0);
            info._etag = query.baValue(1);
            info._errorCount = query.intValue(2);
            info._valid = true;
            deleted_entries.append(info);
        }
    }

    {
        const auto deleteQuery = _queryManager.get(Key::DeleteDownloadInfoQuery);
        if (!deleteBatch(*deleteQuery, superfluousPaths, QStringLiteral("downloadinfo")))
            return empty_result;
    }
    return deleted_entries;
}

int SyncJournalDb::downloadInfoCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return 0;
    SqlQuery query("SELECT count(*) FROM downloadinfo", _db);
    if (!query.exec() || !query.next().hasRow) {
        sqlFail(QStringLiteral("Count number of downloadinfo entries failed"), query);
        return 0;
    }
    return query.intValue(0);
}

SyncJournalDb::UploadInfo SyncJournalDb::getUploadInfo(const QString &file)
{
    QMutexLocker locker(&_mutex);
    UploadInfo res;
    if (!checkConnect())
        return res;

    const auto query = _queryManager.get(Key::GetUploadInfoQuery,
        QByteArrayLiteral("SELECT chunk, transferid, errorcount, size, modtime, contentChecksum FROM "
                          "uploadinfo WHERE path=?1"),
        _db);
    if (!query)
        return res;
    query->bindValue(1, file);
    if (query->exec() && query->next().hasRow) {
        res._chunk = query->intValue(0);
        res._transferid = static_cast<uint>(query->int64Value(1));
        res._errorCount = query->intValue(2);
        res._size = static_cast<qint64>(query->int64Value(3));
        res._modtime = static_cast<qint64>(query->int64Value(4));
        res._contentChecksum = query->baValue(5);
        res._valid = true;
    }
    return res;
}

void SyncJournalDb::setUploadInfo(const QString &file, const UploadInfo &i)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    if (i._valid) {
        const auto query = _queryManager.get(Key::SetUploadInfoQuery,
            QByteArrayLiteral("INSERT OR REPLACE INTO uploadinfo "
                              "(path, chunk, transferid, errorcount, size, modtime, contentChecksum) "
                              "VALUES ( ?1 , ?2, ?3 , ?4 ,  ?5, ?6 , ?7 )"),
            _db);
        if (!query)
            return;
        query->bindValue(1, file);
        query->bindValue(2, i._chunk);
        query->bindValue(3, i._transferid);
        query->bindValue(4, i._errorCount);
        query->bindValue(5, i._size);
        query->bindValue(6, i._modtime);
        query->bindValue(7, i._contentChecksum);
        query->exec();
    } else {
        const auto query = _queryManager.get(Key::DeleteUploadInfoQuery);
        query->bindValue(1, file);
        query->exec();
    }
}

QVector<uint> SyncJournalDb::deleteStaleUploadInfos(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    QVector<uint> ids;
    if (!checkConnect())
        return ids;

    SqlQuery query(_db);
    query.prepare("SELECT path,transferid FROM uploadinfo");
    if (!query.exec())
        return ids;

    QStringList superfluousPaths;
    while (query.next().hasRow) {
        const QString file = query.stringValue(0);
        if (!keep.contains(file)) {
            superfluousPaths.append(file);
            ids.append(static_cast<uint>(query.intValue(1)));
        }
    }

    const auto deleteUploadInfoQuery = _queryManager.get(Key::DeleteUploadInfoQuery);
    deleteBatch(*deleteUploadInfoQuery, superfluousPaths, QStringLiteral("uploadinfo"));
    return ids;
}

QVector<SyncJournalDb::PollInfo> SyncJournalDb::getPollInfos()
{
    QMutexLocker locker(&_mutex);
    QVector<PollInfo> res;
    if (!checkConnect())
        return res;

    SqlQuery query("SELECT path, modtime, filesize, pollpath FROM async_poll", _db);
    if (!query.exec())
        return res;
    while (query.next().hasRow) {
        PollInfo info;
        info._file = query.stringValue(0);
        info._modtime = static_cast<qint64>(query.int64Value(1));
        info._fileSize = static_cast<qint64>(query.int64Value(2));
        info._url = query.stringValue(3);
        res.append(info);
    }
    return res;
}

void SyncJournalDb::setPollInfo(const PollInfo &info)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    if (info._url.isEmpty()) {
        qCDebug(lcDb) << "Deleting Poll job" << info._file;
        SqlQuery query("DELETE FROM async_poll WHERE path=?", _db);
        query.bindValue(1, info._file);
        if (!query.exec())
            sqlFail(QStringLiteral("setPollInfo DELETE FROM async_poll"), query);
    } else {
        SqlQuery query(
            "INSERT OR REPLACE INTO async_poll (path, modtime, filesize, pollpath) VALUES( ? , ? , ? , ? )", _db);
        query.bindValue(1, info._file);
        query.bindValue(2, info._modtime);
        query.bindValue(3, info._fileSize);
        query.bindValue(4, info._url);
        if (!query.exec())
            sqlFail(QStringLiteral("setPollInfo INSERT OR REPLACE INTO async_poll"), query);
    }
}

// ---- Small stores

void SyncJournalDb::keyValueStoreSet(const QString &key, const QVariant &value)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    const auto query = _queryManager.get(Key::SetKeyValueStoreQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO key_value_store (key, value) VALUES(?1, ?2);"), _db);
    if (!query)
        return;
    query->bindValue(1, key);
    query->bindValue(2, value);
    query->exec();
}

qint64 SyncJournalDb::keyValueStoreGetInt(const QString &key, qint64 defaultValue)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return defaultValue;

    const auto query = _queryManager.get(
        Key::GetKeyValueStoreQuery, QByteArrayLiteral("SELECT value FROM key_value_store WHERE key=?1"), _db);
    if (!query)
        return defaultValue;
    query->bindValue(1, key);
    query->exec();
    const auto next = query->next();
    if (!next.succeeded || !next.hasRow)
        return defaultValue;
    return static_cast<qint64>(query->int64Value(0));
}

void SyncJournalDb::keyValueStoreDelete(const QString &key)
{
    // Works on the connection as it is, without the lock.
    const auto query = _queryManager.get(
        Key::DeleteKeyValueStoreQuery, QByteArrayLiteral("DELETE FROM key_value_store WHERE key=?1;"), _db);
    if (!query) {
        qCWarning(lcDb) << "Failed to initOrReset _deleteKeyValueStoreQuery";
        return;
    }
    query->bindValue(1, key);
    if (!query->exec())
        qCWarning(lcDb) << "Failed to exec _deleteKeyValueStoreQuery for key" << key;
}

QByteArray SyncJournalDb::getChecksumType(int checksumTypeId)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return QByteArray();

    const auto query = _queryManager.get(
        Key::GetChecksumTypeQuery, QByteArrayLiteral("SELECT name FROM checksumtype WHERE id=?1"), _db);
    if (!query)
        return QByteArray();
    query->bindValue(1, checksumTypeId);
    if (!query->exec())
        return QByteArray();
    const auto next = query->next();
    if (!next.succeeded)
        return QByteArray();
    if (!next.hasRow) {
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumTypeId;
        return QByteArray();
    }
    return query->baValue(0);
}

QByteArray SyncJournalDb::dataFingerprint()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return QByteArray();

    const auto query = _queryManager.get(
        Key::GetDataFingerprintQuery, QByteArrayLiteral("SELECT fingerprint FROM datafingerprint"), _db);
    if (!query || !query->exec())
        return QByteArray();
    if (!query->next().hasRow)
        return QByteArray();
    return query->baValue(0);
}

void SyncJournalDb::setDataFingerprint(const QByteArray &dataFingerprint)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    const auto setDataFingerprintQuery1 =
        _queryManager.get(Key::SetDataFingerprintQuery1, QByteArrayLiteral("DELETE FROM datafingerprint;"), _db);
    const auto setDataFingerprintQuery2 = _queryManager.get(Key::SetDataFingerprintQuery2,
        QByteArrayLiteral("INSERT INTO datafingerprint (fingerprint) VALUES (?1);"), _db);
    if (!setDataFingerprintQuery1 || !setDataFingerprintQuery2)
        return;

    setDataFingerprintQuery1->exec();
    setDataFingerprintQuery2->bindValue(1, dataFingerprint);
    setDataFingerprintQuery2->exec();
}

void SyncJournalDb::setE2EeLockedFolder(const QByteArray &folderId, const QByteArray &folderToken)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(Key::SetE2EeLockedFolderQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO e2EeLockedFolders (folderId, token) VALUES (?1, ?2);"), _db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, folderId);
    query->bindValue(2, folderToken);
    const bool executed = query->exec();
    ASSERT(executed);
}

QByteArray SyncJournalDb::e2EeLockedFolder(const QByteArray &folderId)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    const auto query = _queryManager.get(Key::GetE2EeLockedFolderQuery,
        QByteArrayLiteral("SELECT token FROM e2EeLockedFolders WHERE folderId=?1;"), _db);
    ASSERT(query);
    if (!query)
        return {};
    query->bindValue(1, folderId);
    const bool executed = query->exec();
    ASSERT(executed);
    if (!executed || !query->next().hasRow)
        return {};
    return query->baValue(0);
}

QList<QPair<QByteArray, QByteArray>> SyncJournalDb::e2EeLockedFolders()
{
    QList<QPair<QByteArray, QByteArray>> res;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return res;
    const auto query =
        _queryManager.get(Key::GetE2EeLockedFoldersQuery, QByteArrayLiteral("SELECT * FROM e2EeLockedFolders"), _db);
    ASSERT(query);
    if (!query || !query->exec())
        return res;
    forever
    {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        res.append({query->baValue(0), query->baValue(1)});
    }
    return res;
}

void SyncJournalDb::deleteE2EeLockedFolder(const QByteArray &folderId)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(
        Key::DeleteE2EeLockedFolderQuery, QByteArrayLiteral("DELETE FROM e2EeLockedFolders WHERE folderId=?1;"), _db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, folderId);
    const bool executed = query->exec();
    ASSERT(executed);
}

// ---- Pin states

Optional<PinState> SyncJournalDb::PinStateInterface::rawForPath(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};

    const auto query = _db->_queryManager.get(
        Key::GetRawPinStateQuery, QByteArrayLiteral("SELECT pinState FROM flags WHERE path == ?1;"), _db->_db);
    ASSERT(query);
    if (!query)
        return {};
    query->bindValue(1, path);
    query->exec();

    const auto next = query->next();
    if (!next.succeeded)
        return {};
    // An unknown path has no explicit state.
    if (!next.hasRow)
        return PinState::Inherited;
    return static_cast<PinState>(query->intValue(0));
}

Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPath(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};

    // The deepest explicit state among the path, its ancestors and the root wins.
    const auto query = _db->_queryManager.get(Key::GetEffectivePinStateQuery,
        QByteArrayLiteral("SELECT pinState FROM flags WHERE"
                          " ((?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) OR path == '')"
                          " AND pinState is not null AND pinState != 0"
                          " ORDER BY length(path) DESC LIMIT 1;"),
        _db->_db);
    ASSERT(query);
    if (!query)
        return {};
    query->bindValue(1, path);
    query->exec();

    const auto next = query->next();
    if (!next.succeeded)
        return {};
    if (!next.hasRow)
        return PinState::AlwaysLocal;
    return static_cast<PinState>(query->intValue(0));
}

Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPathRecursive(const QByteArray &path)
{
    const auto basePin = effectiveForPath(path);
    if (!basePin.isValid())
        return {};

    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};

    const auto query = _db->_queryManager.get(Key::GetSubPinsQuery,
        QByteArrayLiteral("SELECT DISTINCT pinState FROM flags WHERE"
                          " ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '')"
                          " AND pinState is not null and pinState != 0;"),
        _db->_db);
    ASSERT(query);
    if (!query)
        return {};
    query->bindValue(1, path);
    query->exec();

    forever
    {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        if (static_cast<PinState>(query->intValue(0)) != *basePin)
            return PinState::Inherited;
    }
    return *basePin;
}

void SyncJournalDb::PinStateInterface::setForPath(const QByteArray &path, PinState state)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return;

    const auto query = _db->_queryManager.get(Key::SetPinStateQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO flags(path, pinState) VALUES(?1, ?2);"), _db->_db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    query->bindValue(2, static_cast<int>(state));
    query->exec();
}

void SyncJournalDb::PinStateInterface::wipeForPathAndBelow(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return;

    const auto query = _db->_queryManager.get(Key::WipePinStateQuery,
        QByteArrayLiteral("DELETE FROM flags WHERE "
                          " ((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) OR ?1 == '');"),
        _db->_db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    query->exec();
}

Optional<QVector<QPair<QByteArray, PinState>>> SyncJournalDb::PinStateInterface::rawList()
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};

    SqlQuery query("SELECT path, pinState FROM flags;", _db->_db);
    if (!query.exec()) {
        qCWarning(lcDb) << "SQL Error"
                        << "PinStateInterface::rawList" << query.error();
        _db->close();
        ASSERT(false);
        return {};
    }

    QVector<QPair<QByteArray, PinState>> result;
    forever
    {
        const auto next = query.next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        result.append({query.baValue(0), static_cast<PinState>(query.intValue(1))});
    }
    return result;
}

void SyncJournalDb::deleteStaleFlagsEntries()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    SqlQuery delQuery("DELETE FROM flags WHERE path != '' AND path NOT IN (SELECT path from metadata);", _db);
    if (!delQuery.exec())
        sqlFail(QStringLiteral("deleteStaleFlagsEntries"), delQuery);
}

bool operator==(const SyncJournalDb::DownloadInfo &lhs, const SyncJournalDb::DownloadInfo &rhs)
{
    return lhs._errorCount == rhs._errorCount && lhs._etag == rhs._etag && lhs._tmpfile == rhs._tmpfile &&
        lhs._valid == rhs._valid;
}

bool operator==(const SyncJournalDb::UploadInfo &lhs, const SyncJournalDb::UploadInfo &rhs)
{
    return lhs._errorCount == rhs._errorCount && lhs._chunk == rhs._chunk && lhs._modtime == rhs._modtime &&
        lhs._valid == rhs._valid && lhs._size == rhs._size && lhs._transferid == rhs._transferid &&
        lhs._contentChecksum == rhs._contentChecksum;
}

} // namespace TBK
