// Measures the journal against the same statements run directly on SQLite:
// inserting file records in one transaction, looking them up by path, inode and
// file id, listing folders and deleting subtrees. Prints both times and the ratio
// journal speed / raw speed for each operation.

#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <functional>

using namespace TBK;

namespace {

// Builds one set of artificial records and puts it through two databases in the same temporary
// directory: the client's SyncJournalDb and RawJournal, which keeps prepared statements on an
// SQLite handle of its own. main runs inserts first, then the lookups and folder listings, then
// the deletes, because the reads need the rows that the inserts left and the deletes take them
// away. Each operation is a pair of closures, one for each side, whose best times end up in a
// Timing; the reads hand their rows to one shared consumer. The table is printed from the
// collected results at the end.
constexpr int filesPerFolder = 99;

struct Item
{
    QByteArray path;
    QByteArray fileId;
    quint64 inode;
    bool isDir;
};

// A full folder takes 100 items, itself and 99 files, so 100000 items make 1000 folders. The inner
// check of count may cut the last folder short: 150 items give folder-0 with 99 files and folder-1
// with 49.
QVector<Item> makeTree(int count)
{
    // Folders of one level, each holding filesPerFolder files.
    QVector<Item> items;
    items.reserve(count);
    int folder = 0;
    while (items.size() < count) {
        const QByteArray dir = "folder-" + QByteArray::number(folder++);
        // The file id and the inode come from the item's position, so the first item gets "id0oc"
        // and inode 1. No two items share either, and a lookup by one of them matches a single
        // row.
        items.append({dir, "id" + QByteArray::number(items.size()) + "oc", quint64(items.size() + 1), true});
        for (int f = 0; f < filesPerFolder && items.size() < count; ++f) {
            const QByteArray path = dir + "/file-" + QByteArray::number(f) + ".txt";
            items.append({path, "id" + QByteArray::number(items.size()) + "oc", quint64(items.size() + 1), false});
        }
    }
    return items;
}

// Apart from path, inode, type and file id, the records are all alike. Fields not set here keep
// the defaults of SyncJournalFileRecord, and both databases are given the same records.
SyncJournalFileRecord recordFor(const Item &item)
{
    SyncJournalFileRecord rec;
    rec._path = item.path;
    rec._inode = item.inode;
    rec._modtime = 1714650000;
    rec._type = item.isDir ? DOdadEnums::ItemTypeDirectory : DOdadEnums::ItemTypeFile;
    rec._etag = "\"5f3c1a2b9e\"";
    rec._fileId = item.fileId;
    rec._fileSize = 4096;
    rec._remotePerm = RemotePermissions::fromDbValue("WDNVR");
    return rec;
}

// ---- The same work on the plain C API

#define RAW_SELECT                                                                                                     \
    "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize,  ignoredChildrenRemote, "                   \
    "contentchecksumtype.name || ':' || contentChecksum, e2eMangledName, isE2eEncrypted,   lock, "                     \
    "lockOwnerDisplayName, lockOwnerId, lockType, lockOwnerEditor, lockTime, lockTimeout, isShared, "                  \
    "lastShareStateFetchedTimestmap, sharedByMe FROM metadata  LEFT JOIN checksumtype as contentchecksumtype ON "      \
    "metadata.contentChecksumTypeId == contentchecksumtype.id"

// The pointer is fetched before the size, the order SQLite asks for, as a conversion could
// otherwise change the size. The bytes are copied because SQLite's buffer lasts only until the
// statement is stepped or reset. A NULL column gives an empty array.
QByteArray columnBytes(sqlite3_stmt *s, int i)
{
    const auto *p = static_cast<const char *>(sqlite3_column_blob(s, i));
    return QByteArray(p, sqlite3_column_bytes(s, i));
}

// The size comes in bytes and a QChar takes two, so 10 bytes are 5 characters. NULL comes back as
// a null QString, the counterpart of bindString.
QString columnString(sqlite3_stmt *s, int i)
{
    const auto *p = static_cast<const QChar *>(sqlite3_column_text16(s, i));
    return p ? QString(p, sqlite3_column_bytes16(s, i) / 2) : QString();
}

// The column numbers are positions in RAW_SELECT, counted from 0, so a column added or moved there
// has to be followed here. Some columns feed fields of another name: md5 goes into _etag, lockType
// into _lockOwnerType.
void fillRaw(SyncJournalFileRecord &rec, sqlite3_stmt *s)
{
    rec._path = columnBytes(s, 0);
    rec._inode = quint64(sqlite3_column_int64(s, 1));
    rec._modtime = sqlite3_column_int64(s, 2);
    rec._type = static_cast<DOdadEnums::ItemType>(sqlite3_column_int(s, 3));
    rec._etag = columnBytes(s, 4);
    rec._fileId = columnBytes(s, 5);
    rec._remotePerm = RemotePermissions::fromDbValue(columnBytes(s, 6));
    rec._fileSize = sqlite3_column_int64(s, 7);
    rec._ignoredChildrenRemote = sqlite3_column_int(s, 8) > 0;
    rec._checksumHeader = columnBytes(s, 9);
    rec._e2eMangledName = columnBytes(s, 10);
    rec._e2eEncryptionStatus = static_cast<EncryptionStatusEnums::JournalDbEncryptionStatus>(sqlite3_column_int(s, 11));
    rec._lockInfo._locked = sqlite3_column_int(s, 12) > 0;
    rec._lockInfo._lockOwnerDisplayName = columnString(s, 13);
    rec._lockInfo._lockOwnerId = columnString(s, 14);
    rec._lockInfo._lockOwnerType = sqlite3_column_int64(s, 15);
    rec._lockInfo._lockOwnerEditor = columnString(s, 16);
    rec._lockInfo._lockTime = sqlite3_column_int64(s, 17);
    rec._lockInfo._lockTimeout = sqlite3_column_int64(s, 18);
    rec._isShared = sqlite3_column_int(s, 19) > 0;
    rec._lastShareStateFetchedTimestamp = sqlite3_column_int64(s, 20);
    rec._sharedByMe = sqlite3_column_int(s, 21) > 0;
}

// The SQL function parent_hash(path). It looks for the last slash from the end and hashes what
// stands before it: "folder-3/file-7.txt" has its slash at index 8, so "folder-3" is hashed. A
// path without a slash hashes zero bytes, which makes it a child of the root. fromRawData avoids a
// copy, as the text stays valid for the duration of the call.
void rawParentHash(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const int size = sqlite3_value_bytes(argv[0]);
    int parent = 0;
    for (int i = size - 1; i >= 0; --i) {
        if (text[i] == '/') {
            parent = i;
            break;
        }
    }
    sqlite3_result_int64(ctx, SyncJournalDb::getPHash(QByteArray::fromRawData(text ? text : "", parent)));
}

// Owns the connection and seven statements that are prepared once and reused for every record, so
// the timed work contains no parsing of these statements. Each use has to leave its statement
// reset for the next one.
class RawJournal
{
public:
    explicit RawJournal(const QString &path)
    {
        // NOMUTEX drops SQLite's own locking of the connection, so it must not be used by two
        // threads at once.
        sqlite3_open_v2(
            path.toUtf8().constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        // The exclusive locking mode is set before WAL is entered; in that order SQLite keeps the
        // WAL index in its own memory instead of a shared-memory file.
        exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
             "PRAGMA case_sensitive_like=ON;");
        // Has to be registered before the tables are created, since the index metadata_parent
        // calls it. SQLite accepts a function in an index only if it is declared deterministic.
        sqlite3_create_function(
            _db, "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, rawParentHash, nullptr, nullptr);
        // Besides the primary key, five indexes are kept up to date by each insert and delete, so
        // their upkeep is part of the measured write times.
        exec("CREATE TABLE metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode INTEGER,uid INTEGER,"
             "gid INTEGER,mode INTEGER,modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),fileid VARCHAR(128),"
             "remotePerm VARCHAR(128),filesize BIGINT,ignoredChildrenRemote INT,contentChecksum TEXT,"
             "contentChecksumTypeId INTEGER,e2eMangledName TEXT,isE2eEncrypted INTEGER,isShared INTEGER,"
             "lastShareStateFetchedTimestmap INTEGER,sharedByMe INTEGER,lock INTEGER,lockType INTEGER,"
             "lockOwnerDisplayName TEXT,lockOwnerId TEXT,lockOwnerEditor TEXT,lockTime INTEGER,lockTimeout INTEGER,"
             "PRIMARY KEY(phash));"
             "CREATE TABLE checksumtype(id INTEGER PRIMARY KEY,name TEXT UNIQUE);"
             "CREATE INDEX metadata_fileid ON metadata(fileid);"
             "CREATE INDEX metadata_inode ON metadata(inode);"
             "CREATE INDEX metadata_path ON metadata(path);"
             "CREATE INDEX metadata_parent ON metadata(parent_hash(path));"
             "CREATE INDEX metadata_e2e_id ON metadata(e2eMangledName);");
        // The statements can be prepared only now, because SQLite resolves table and column names
        // at that point.
        _insert = prepare("INSERT OR REPLACE INTO metadata (phash, pathlen, path, inode, uid, gid, mode, modtime, "
                          "type, md5, fileid, remotePerm, filesize, ignoredChildrenRemote, contentChecksum, "
                          "contentChecksumTypeId, e2eMangledName, isE2eEncrypted, lock, lockType, "
                          "lockOwnerDisplayName, lockOwnerId, lockOwnerEditor, lockTime, lockTimeout, isShared, "
                          "lastShareStateFetchedTimestmap, sharedByMe) VALUES (?1 , ?2, ?3 , ?4 , ?5 , ?6 , ?7,  ?8 , "
                          "?9 , ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, "
                          "?27, ?28);");
        _byPath = prepare(RAW_SELECT " WHERE phash=?1");
        _byInode = prepare(RAW_SELECT " WHERE inode=?1");
        _byFileId = prepare(RAW_SELECT " WHERE fileid=?1");
        // The condition has to be written exactly like the expression of metadata_parent for
        // SQLite to use that index. The slash appended in the sort key places a folder where its
        // contents would sort: "a-b/" comes before "a/", although "a" alone would come before
        // "a-b".
        _children = prepare(RAW_SELECT " WHERE parent_hash(path) = ?1 ORDER BY path||'/' ASC");
        _deleteOne = prepare("DELETE FROM metadata WHERE phash=?1");
        // The character after '/' is '0', so the range holds just the paths that begin with the
        // folder and a slash. For "folder-1" it takes in "folder-1/file-5.txt" but leaves out
        // "folder-1" itself and "folder-10". A plain range like this can use the index on path.
        _deleteBelow = prepare("DELETE FROM metadata WHERE (path > (?1||'/') AND path < (?1||'0'))");
    }

    ~RawJournal()
    {
        // The statements go first: sqlite3_close refuses to close a connection that still has
        // some.
        for (auto *s : {_insert, _byPath, _byInode, _byFileId, _children, _deleteOne, _deleteBelow})
            sqlite3_finalize(s);
        sqlite3_close(_db);
    }

    void exec(const char *sql) { sqlite3_exec(_db, sql, nullptr, nullptr, nullptr); }

    sqlite3_stmt *prepare(const char *sql)
    {
        sqlite3_stmt *s = nullptr;
        // SQL that does not compile ends the program with SQLite's message, so callers never get a
        // null statement for a failed prepare.
        if (sqlite3_prepare_v2(_db, sql, -1, &s, nullptr) != SQLITE_OK)
            qFatal("raw prepare failed: %s", sqlite3_errmsg(_db));
        return s;
    }

    static void bindText(sqlite3_stmt *s, int i, const QByteArray &v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which lets insert bind temporaries
        // such as the result of toDbValue().
        sqlite3_bind_text(s, i, v.constData(), v.size(), SQLITE_TRANSIENT);
    }
    static void bindString(sqlite3_stmt *s, int i, const QString &v)
    {
        // A null string is stored as NULL and not as empty text, so that columnString returns it
        // as null again.
        if (v.isNull())
            sqlite3_bind_null(s, i);
        else
            sqlite3_bind_text16(s, i, v.utf16(), v.size() * 2, SQLITE_TRANSIENT);
    }

    // The numbers are the positions in the column list of _insert, not in CREATE TABLE, where the
    // columns stand in another order. A row whose phash exists already is replaced.
    bool insert(const SyncJournalFileRecord &r)
    {
        sqlite3_stmt *s = _insert;
        sqlite3_bind_int64(s, 1, SyncJournalDb::getPHash(r._path));
        sqlite3_bind_int(s, 2, r._path.size());
        bindText(s, 3, r._path);
        sqlite3_bind_int64(s, 4, qint64(r._inode));
        sqlite3_bind_int(s, 5, 0);
        sqlite3_bind_int(s, 6, 0);
        sqlite3_bind_int(s, 7, 0);
        sqlite3_bind_int64(s, 8, r._modtime);
        sqlite3_bind_int(s, 9, r._type);
        bindText(s, 10, r._etag);
        bindText(s, 11, r._fileId);
        bindText(s, 12, r._remotePerm.toDbValue());
        sqlite3_bind_int64(s, 13, r._fileSize);
        sqlite3_bind_int(s, 14, r._ignoredChildrenRemote);
        bindText(s, 15, QByteArray());
        // The checksumtype table gets no rows, so the left join in RAW_SELECT finds no name for
        // this id, and the checksum column is read back as NULL.
        sqlite3_bind_int(s, 16, 0);
        bindText(s, 17, r._e2eMangledName);
        sqlite3_bind_int(s, 18, int(r._e2eEncryptionStatus));
        sqlite3_bind_int(s, 19, r._lockInfo._locked);
        sqlite3_bind_int64(s, 20, r._lockInfo._lockOwnerType);
        bindString(s, 21, r._lockInfo._lockOwnerDisplayName);
        bindString(s, 22, r._lockInfo._lockOwnerId);
        bindString(s, 23, r._lockInfo._lockOwnerEditor);
        sqlite3_bind_int64(s, 24, r._lockInfo._lockTime);
        sqlite3_bind_int64(s, 25, r._lockInfo._lockTimeout);
        sqlite3_bind_int(s, 26, r._isShared);
        sqlite3_bind_int64(s, 27, r._lastShareStateFetchedTimestamp);
        sqlite3_bind_int(s, 28, r._sharedByMe);
        // The outcome is kept before the reset, which makes the statement ready for the next
        // record; clearing the bindings releases the copied values.
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return ok;
    }

    // Runs one of the prepared queries: bind sets its parameters, and cb gets a newly filled
    // record for each row. The statement is still being stepped while cb runs, so cb must not
    // start another select on the same one. Returns the number of rows handed over, 0 if nothing
    // matched.
    template<typename Bind>
    int select(sqlite3_stmt *s, Bind bind, const std::function<void(const SyncJournalFileRecord &)> &cb)
    {
        bind(s);
        int rows = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            SyncJournalFileRecord rec;
            fillRaw(rec, s);
            cb(rec);
            ++rows;
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return rows;
    }

    bool removeSubtree(const QByteArray &path)
    {
        // The folder's own row is deleted by its key, because the range of _deleteBelow covers
        // only what lies beneath it.
        sqlite3_bind_int64(_deleteOne, 1, SyncJournalDb::getPHash(path));
        bool ok = sqlite3_step(_deleteOne) == SQLITE_DONE;
        sqlite3_reset(_deleteOne);
        bindText(_deleteBelow, 1, path);
        // The step stands before "&& ok" so that the contents are deleted even if the first
        // statement failed.
        ok = sqlite3_step(_deleteBelow) == SQLITE_DONE && ok;
        sqlite3_reset(_deleteBelow);
        sqlite3_clear_bindings(_deleteBelow);
        return ok;
    }

    sqlite3 *_db = nullptr;
    sqlite3_stmt *_insert, *_byPath, *_byInode, *_byFileId, *_children, *_deleteOne, *_deleteBelow;
};

struct Timing
{
    const char *name;
    double journalMs;
    double rawMs;
};

// Returns milliseconds with a fraction, taken from nanoseconds, so that short runs do not round to
// 0.
double timed(const std::function<void()> &work)
{
    QElapsedTimer t;
    t.start();
    work();
    return double(t.nsecsElapsed()) / 1e6;
}

// Used for the insert and delete rounds in main as well.
constexpr int readRounds = 3;

// Each operation runs a few times in turns and the best time of each side counts.
Timing timedReads(const char *name, const std::function<void()> &journalWork, const std::function<void()> &rawWork)
{
    // The huge starting values make sure that the first round's times replace them.
    Timing best {name, 1e300, 1e300};
    for (int round = 0; round < readRounds; ++round) {
        best.journalMs = std::min(best.journalMs, timed(journalWork));
        best.rawMs = std::min(best.rawMs, timed(rawWork));
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The per-record log lines measure the logger, not the database.
    QLoggingCategory::setFilterRules(QStringLiteral("pellaris.sync.database.info=false"));

    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    const auto items = makeTree(count);
    // Built before any timing starts, so the cost of making records stays out of the insert
    // figures. folders collects the directory paths for the listings and the deletes.
    QVector<SyncJournalFileRecord> records;
    records.reserve(items.size());
    QVector<QByteArray> folders;
    for (const auto &item : items) {
        records.append(recordFor(item));
        if (item.isDir)
            folders.append(item.path);
    }

    // Declared before both databases and therefore destroyed after them, so the files are closed
    // before the directory is removed.
    QTemporaryDir dir;
    SyncJournalDb journal(dir.filePath(QStringLiteral(".sync_bench.db")));
    if (!journal.open())
        qFatal("cannot open the journal");
    RawJournal raw(dir.filePath(QStringLiteral("raw.db")));

    qint64 sink = 0; // keeps the reads from being optimised away
    const auto consume = [&sink](const SyncJournalFileRecord &rec) { sink += rec._path.size() + qint64(rec._inode); };
    QVector<Timing> results;

    const auto journalInsert = [&] {
        journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
        for (const auto &rec : records) {
            if (!journal.setFileRecord(rec).isValid())
                qFatal("journal insert failed");
        }
        journal.commit(QStringLiteral("bench"), false);
    };
    // A single transaction around the whole loop; without it, SQLite would commit each record by
    // itself.
    const auto rawInsert = [&] {
        raw.exec("BEGIN");
        for (const auto &rec : records) {
            if (!raw.insert(rec))
                qFatal("raw insert failed");
        }
        raw.exec("COMMIT");
    };
    // Writes are measured in rounds on emptied tables as well; the best round counts.
    Timing inserts {"insert in one transaction", 1e300, 1e300};
    for (int round = 0; round < readRounds; ++round) {
        // Emptying the tables lies outside the timed calls. The last round leaves both tables
        // filled, which the reads below rely on.
        journal.clearFileTable();
        raw.exec("DELETE FROM metadata;");
        inserts.journalMs = std::min(inserts.journalMs, timed(journalInsert));
        inserts.rawMs = std::min(inserts.rawMs, timed(rawInsert));
    }
    results.append(inserts);

    results.append(timedReads(
        "look up by path",
        [&] {
            SyncJournalFileRecord rec;
            for (const auto &item : items) {
                journal.getFileRecord(item.path, &rec);
                consume(rec);
            }
        },
        [&] {
            for (const auto &item : items) {
                raw.select(
                    raw._byPath, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, SyncJournalDb::getPHash(item.path)); },
                    consume);
            }
        }));

    results.append(timedReads(
        "look up by inode",
        [&] {
            SyncJournalFileRecord rec;
            for (const auto &item : items) {
                journal.getFileRecordByInode(item.inode, &rec);
                consume(rec);
            }
        },
        [&] {
            for (const auto &item : items)
                raw.select(
                    raw._byInode, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, qint64(item.inode)); }, consume);
        }));

    results.append(timedReads(
        "look up by file id",
        [&] {
            for (const auto &item : items)
                journal.getFileRecordsByFileId(item.fileId, consume);
        },
        [&] {
            for (const auto &item : items)
                raw.select(
                    raw._byFileId, [&](sqlite3_stmt *s) { RawJournal::bindText(s, 1, item.fileId); }, consume);
        }));

    results.append(timedReads(
        "list folder children",
        [&] {
            for (const auto &folder : folders)
                journal.listFilesInPath(folder, consume);
        },
        [&] {
            for (const auto &folder : folders) {
                // The query matches by hash only, so the path is checked too. For "folder-1", the
                // search for a further slash starts at index 9, just behind the one at 8:
                // "folder-1/file-2.txt" has none and passes, while a path one level deeper would
                // be left out.
                raw.select(
                    raw._children, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, SyncJournalDb::getPHash(folder)); },
                    [&](const SyncJournalFileRecord &rec) {
                        // The same check for hash collisions as the journal's.
                        if (rec._path.startsWith(folder) && rec._path.indexOf('/', folder.size() + 1) == -1)
                            consume(rec);
                    });
            }
        }));

    Timing deletes {"delete subtrees", 1e300, 1e300};
    for (int round = 0; round < readRounds; ++round) {
        // The first round deletes the rows left by the inserts; the later ones must fill the
        // tables again, and do so outside the timed calls.
        if (round > 0) {
            journalInsert();
            rawInsert();
        }
        deletes.journalMs = std::min(deletes.journalMs, timed([&] {
            journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
            for (const auto &folder : folders) {
                if (!journal.deleteFileRecord(QString::fromUtf8(folder), true))
                    qFatal("journal delete failed");
            }
            journal.commit(QStringLiteral("bench"), false);
        }));
        deletes.rawMs = std::min(deletes.rawMs, timed([&] {
            raw.exec("BEGIN");
            // Every file lies in one of these folders, so the table is empty after the loop.
            for (const auto &folder : folders) {
                if (!raw.removeSubtree(folder))
                    qFatal("raw delete failed");
            }
            raw.exec("COMMIT");
        }));
    }
    results.append(deletes);

    std::printf("Journal against plain SQLite, %d records in %d folders (checksum %lld)\n", int(items.size()),
        int(folders.size()), static_cast<long long>(sink % 1000));
    std::printf("%-28s %12s %12s %10s\n", "operation", "journal ms", "raw ms", "ratio");
    bool allFast = true;
    for (const auto &r : results) {
        const double ratio = r.rawMs / r.journalMs; // journal speed / raw speed
        // Raw 100 ms against 125 ms for the journal gives 0.80 and meets the target; against 160
        // ms it gives 0.63 and does not. One slow operation is enough for "NOT met", but the
        // verdict is only printed and the exit code stays 0.
        allFast = allFast && ratio >= 0.7;
        std::printf("%-28s %12.1f %12.1f %10.2f\n", r.name, r.journalMs, r.rawMs, ratio);
    }
    std::printf("ratio = journal speed / raw speed; target at least 0.70: %s\n", allFast ? "met" : "NOT met");
    return 0;
}
