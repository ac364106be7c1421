/*
 * Keeps a tree of files and folders per user: SQLite rows hold paths, sizes, ETags, properties and
 * locks, and file contents lie in blob files named after the row's id. Operations that change the
 * tree check their conditions under _mutex, change rows in one transaction, commit and then call
 * the change listener. Methods ending in "Locked" expect the caller to hold _mutex, which is not
 * recursive. Listings read through pooled connections of their own. open() has to succeed before
 * the other methods are used; the int results are HTTP status codes.
 */
#include "devserverstore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDevServerStore, "dravik.devserver.store", QtInfoMsg)

namespace TBK {

namespace {
// SQLite's substr counts characters, QString counts UTF-16 units.
qint64 chars(const QString &s)
{
    // One emoji outside the basic plane is two units in QString::size() but counts as 1 here, the
    // same as in substr().
    return s.toUcs4().size();
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// A user's root is the row with an empty path and a NULL parent; top-level items have an empty
// parent, so listing the root does not return the root itself. AUTOINCREMENT keeps ids from being
// reused, so a new item does not inherit the blob name of a deleted one. Properties and locks hang
// on the id without a foreign key, which is why removeLocked() deletes them itself.
const char *schema = R"(
        CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);
        INSERT OR IGNORE INTO meta(key, value) VALUES('schemaversion', '1');
        CREATE TABLE IF NOT EXISTS items (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            user TEXT NOT NULL,
            path TEXT NOT NULL,
            parent TEXT,
            isdir INTEGER NOT NULL,
            size INTEGER NOT NULL DEFAULT 0,
            mtime INTEGER NOT NULL,
            etag TEXT NOT NULL,
            checksums TEXT NOT NULL DEFAULT '',
            permissions TEXT NOT NULL DEFAULT '',
            UNIQUE(user, path));
        CREATE INDEX IF NOT EXISTS items_parent ON items(user, parent);
        CREATE TABLE IF NOT EXISTS props (
            fileid INTEGER NOT NULL,
            ns TEXT NOT NULL,
            name TEXT NOT NULL,
            value BLOB NOT NULL,
            PRIMARY KEY(fileid, ns, name));
        CREATE TABLE IF NOT EXISTS locks (
            fileid INTEGER PRIMARY KEY,
            owner TEXT NOT NULL,
            displayname TEXT NOT NULL,
            type INTEGER NOT NULL,
            editor TEXT NOT NULL,
            time INTEGER NOT NULL,
            timeout INTEGER NOT NULL,
            token TEXT NOT NULL);
    )";

} // namespace

// Binds and steps one cached statement; resets it when it goes out of scope.
struct DevServerStore::Stmt
{
    sqlite3_stmt *s;
    // SQLite numbers parameters from 1, and each bind moves on by one, so the calls must follow
    // the order of the question marks in the SQL.
    int bindIndex = 1;
    explicit Stmt(sqlite3_stmt *stmt)
        : s(stmt)
    { }
    ~Stmt()
    {
        // A SELECT that is not reset keeps its read open, and the next user of the cached
        // statement would find old values bound. Because the statement is shared, two live Stmt
        // objects for the same SQL would disturb each other.
        if (s) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
    Stmt &bind(const QString &v)
    {
        const QByteArray u = v.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take a copy, since the UTF-8 buffer is gone when this
        // method returns.
        sqlite3_bind_text(s, bindIndex++, u.constData(), u.size(), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &bind(const QByteArray &v)
    {
        // Bound as text although it is a byte array: SQLite never treats a blob as equal to text,
        // so a comparison such as etag=? would otherwise find nothing.
        sqlite3_bind_text(s, bindIndex++, v.constData(), v.size(), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &bindBlob(const QByteArray &v)
    {
        sqlite3_bind_blob(s, bindIndex++, v.constData(), v.size(), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &bind(qint64 v)
    {
        sqlite3_bind_int64(s, bindIndex++, v);
        return *this;
    }
    Stmt &bindNull()
    {
        sqlite3_bind_null(s, bindIndex++);
        return *this;
    }
    // True only when a row is ready. The normal end and an error both give false, the error with a
    // warning, so loops of the form while (q.step()) end in either case.
    bool step()
    {
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            qCWarning(lcDevServerStore) << "SQL error" << sqlite3_errmsg(sqlite3_db_handle(s));
        return rc == SQLITE_ROW;
    }
    QString text(int col) const
    {
        return QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(s, col)), sqlite3_column_bytes(s, col));
    }
    QByteArray bytes(int col) const
    {
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(s, col)), sqlite3_column_bytes(s, col));
    }
    qint64 integer(int col) const { return sqlite3_column_int64(s, col); }
    // Reads columns by position, so each SELECT used with it must list id, path, isdir, size,
    // mtime, etag, checksums, permissions in just this order.
    DavItem item() const
    {
        DavItem i;
        i.fileId = integer(0);
        i.path = text(1);
        i.isDir = integer(2) != 0;
        i.size = integer(3);
        i.mtime = integer(4);
        i.etag = bytes(5);
        i.checksums = bytes(6);
        i.permissions = bytes(7);
        return i;
    }
    // A row of fileid, owner, displayname, type, editor, time, timeout, token.
    FileLock lock() const
    {
        FileLock l;
        l.fileId = integer(0);
        l.owner = text(1);
        l.ownerDisplayName = text(2);
        l.type = int(integer(3));
        l.editor = text(4);
        l.time = integer(5);
        l.timeout = integer(6);
        l.token = bytes(7);
        return l;
    }
};

// A read-only connection of its own for listings: with the write-ahead log it reads the
// last committed state while writers go on, so listings neither wait for the store's
// lock nor hold it.
struct DevServerStore::Reader
{
    sqlite3 *db = nullptr;
    // Prepared statements belong to the connection that made them, hence a cache per reader. The
    // key is the address of the SQL and not its text, so callers must pass string literals, which
    // stay in place for the whole run.
    std::map<const char *, sqlite3_stmt *> statements;

    sqlite3_stmt *prepare(const char *sql)
    {
        auto it = statements.find(sql);
        if (it != statements.end())
            return it->second;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            qCCritical(lcDevServerStore) << "Cannot prepare" << sql << sqlite3_errmsg(db);
        statements[sql] = stmt;
        return stmt;
    }
    ~Reader()
    {
        // sqlite3_close() refuses a connection that still has statements, so they are finalized
        // first.
        for (auto &entry : statements)
            sqlite3_finalize(entry.second);
        sqlite3_close(db);
    }
};

DevServerStore::DevServerStore() = default;

DevServerStore::~DevServerStore()
{
    close();
}

// Prepares the folders, the database and the per-start values, in that order. Case handling is
// applied to the table definitions, and tables are created only when absent, so a database keeps
// the comparison rules it was first made with.
bool DevServerStore::open(const QString &dataDir, QString *error, bool ignoreCase, bool durable)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _dataDir = QDir(dataDir).absolutePath();
    _ignoreCase = ignoreCase;
    if (!QDir().mkpath(_dataDir + QStringLiteral("/blobs")) || !QDir().mkpath(_dataDir + QStringLiteral("/uploads"))) {
        if (error)
            *error = QStringLiteral("Cannot create the data folder %1").arg(_dataDir);
        return false;
    }
    // Uploads cut off by an earlier stop are of no use any more.
    QDir uploads(_dataDir + QStringLiteral("/uploads"));
    for (const QString &name : uploads.entryList(QDir::Files))
        uploads.remove(name);

    const QByteArray dbPath = QFile::encodeName(_dataDir + QStringLiteral("/metadata.sqlite"));
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection; _mutex has to keep
    // threads apart instead.
    if (sqlite3_open_v2(dbPath.constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr) != SQLITE_OK) {
        // SQLite normally returns a handle even when opening fails. It carries the message and
        // still has to be closed, so the text is read before the close.
        if (error)
            *error =
                QStringLiteral("Cannot open the metadata database: %1").arg(QString::fromUtf8(sqlite3_errmsg(_db)));
        sqlite3_close(_db);
        _db = nullptr;
        return false;
    }
    QByteArray tables(schema);
    if (ignoreCase) {
        // Every comparison with a path or parent column (and the uniqueness of paths) then
        // ignores case; prefixes compared through substr() do not, so subtrees are addressed
        // by the stored spelling.
        tables.replace("path TEXT NOT NULL,", "path TEXT NOT NULL COLLATE NOCASE,");
        tables.replace("parent TEXT,", "parent TEXT COLLATE NOCASE,");
    }
    // The level comes first: switching a new file to write-ahead logging is itself a write.
    const char *const modes = durable ? "PRAGMA synchronous=NORMAL; PRAGMA journal_mode=WAL;"
                                      : "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL;";
    if (!exec(modes) || !exec(tables.constData())) {
        if (error)
            *error =
                QStringLiteral("Cannot set up the metadata database: %1").arg(QString::fromUtf8(sqlite3_errmsg(_db)));
        return false;
    }
    {
        Stmt q(prepare("SELECT value FROM meta WHERE key='instanceid'"));
        if (q.step())
            _instanceId = q.text(0);
    }
    // Made once per database and stored, because it is the tail of each id built by publicId(): a
    // different value after a restart would make every file look new to clients.
    if (_instanceId.isEmpty()) {
        _instanceId = QStringLiteral("dv");
        for (int i = 0; i < 10; ++i)
            _instanceId +=
                QChar(QLatin1Char("abcdefghijklmnopqrstuvwxyz0123456789"[QRandomGenerator::system()->bounded(36)]));
        Stmt q(prepare("INSERT INTO meta(key, value) VALUES('instanceid', ?)"));
        q.bind(_instanceId).step();
    }
    _instanceIdBytes = _instanceId.toLatin1();
    // Masks the random number to 40 bits, so at most ten hex digits go in front of the counter in
    // newEtag().
    _etagPrefix = QByteArray::number(QRandomGenerator::system()->generate64() & 0xffffffffffULL, 16);
    return true;
}

// Drops the idle readers under their own mutex, then finalizes the statements before closing the
// main connection. A second call finds _db null and does nothing, so the destructor may follow an
// explicit close().
void DevServerStore::close()
{
    {
        std::lock_guard<std::mutex> lock(_readersMutex);
        _readers.clear();
    }
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return;
    for (auto &entry : _statements)
        sqlite3_finalize(entry.second);
    _statements.clear();
    sqlite3_close(_db);
    _db = nullptr;
}

// Compiles a statement on the first use and returns the cached one afterwards. It works on the
// writing connection, so the caller holds _mutex for as long as it uses the result.
sqlite3_stmt *DevServerStore::prepare(const char *sql)
{
    auto &cache = _statements;
    auto it = cache.find(sql);
    if (it != cache.end())
        return it->second;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(_db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        qCCritical(lcDevServerStore) << "Cannot prepare" << sql << sqlite3_errmsg(_db);
    cache[sql] = stmt;
    return stmt;
}

bool DevServerStore::exec(const char *sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        qCWarning(lcDevServerStore) << "SQL error" << msg;
        sqlite3_free(msg);
        return false;
    }
    return true;
}

void DevServerStore::begin()
{
    // IMMEDIATE takes the write lock at the start and not at the first write, so the transaction
    // does not have to upgrade from reading to writing halfway.
    exec("BEGIN IMMEDIATE");
}

void DevServerStore::commit()
{
    exec("COMMIT");
}

void DevServerStore::rollback()
{
    exec("ROLLBACK");
}

QByteArray DevServerStore::publicId(qint64 fileId) const
{
    // File 42 becomes "00000042" followed by the instance id. Padding does not cut longer numbers,
    // so ids above eight digits stay distinct.
    return QByteArray::number(fileId).rightJustified(8, '0') + _instanceIdBytes;
}

QString DevServerStore::blobPath(qint64 fileId) const
{
    // The last byte of the id picks one of 256 folders, which keeps each of them small: id 1000
    // leaves 232, hex e8, and lands in "blobs/e8/1000".
    return _dataDir + QStringLiteral("/blobs/%1/%2").arg(fileId % 256, 2, 16, QLatin1Char('0')).arg(fileId);
}

QString DevServerStore::newUploadPath() const
{
    // Uploads are written inside the data folder, next to the blobs, so that placeBlob() can
    // rename them; rename() does not work across file systems.
    return _dataDir + QStringLiteral("/uploads/") + QString::number(QRandomGenerator::global()->generate64(), 16);
}

// Moves a shared counter, and each caller holds _mutex while doing so. The count is padded to
// eight hex digits: 26 is appended as "0000001a".
QByteArray DevServerStore::newEtag()
{
    // Unique within this run (counter) and across runs (random prefix per start).
    return _etagPrefix + QByteArray::number(++_etagCounter, 16).rightJustified(8, '0');
}

QString DevServerStore::parentOf(const QString &path)
{
    // "a/b/c" gives "a/b", and "a" gives the empty path of the root. The root gives itself, so
    // loops that climb must test for the empty path before each step or they would not end.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString DevServerStore::underStoredParent(const DavItem &parent, const QString &path)
{
    // On a server that ignores case, "d/new.txt" sent for a folder stored as "D" must be
    // stored as "D/new.txt": the listing of "D" finds its children by that prefix.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return parent.path.isEmpty() ? name : parent.path + QLatin1Char('/') + name;
}

bool DevServerStore::validPath(const QString &path, QString *why)
{
    auto refuse = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    if (path.isEmpty())
        return true; // the root
    if (path.startsWith(QLatin1Char('/')))
        return refuse(QStringLiteral("\"%1\" starts with \"/\"; paths are relative to the user's folder").arg(path));
    if (path.contains(QChar(0)))
        return refuse(QStringLiteral("The name contains a NUL character"));
    for (const QStringRef &segment : path.splitRef(QLatin1Char('/'))) {
        if (segment.isEmpty())
            return refuse(QStringLiteral("\"%1\" has an empty name in it").arg(path));
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return refuse(QStringLiteral("\"%1\" contains a \"%2\" name").arg(path, segment));
        // The limit counts UTF-8 bytes, not letters: a name of 128 two-byte letters has 256 bytes
        // and is refused.
        if (segment.toUtf8().size() > 255)
            return refuse(QStringLiteral("A name in \"%1\" is longer than 255 bytes").arg(path.left(300)));
    }
    return true;
}

// Compares an If-Match or If-None-Match list with one ETag given without quotes. For the header
// "aa", W/"bb" in quotes and the ETag bb, a strong comparison skips the weak entry and fails,
// while a weak one strips the W/ and matches. "*" matches whatever the ETag is, so callers check
// first that the item exists.
bool DevServerStore::conditionMatches(const QByteArray &header, const QByteArray &etag, bool strong)
{
    for (QByteArray candidate : header.split(',')) {
        candidate = candidate.trimmed();
        if (candidate == "*")
            return true;
        if (candidate.startsWith("W/")) {
            if (strong)
                continue; // our ETags are strong; a weak one stands for no content of ours
            candidate = candidate.mid(2);
        }
        if (candidate.size() >= 2 && candidate.startsWith('"') && candidate.endsWith('"'))
            candidate = candidate.mid(1, candidate.size() - 2);
        if (!candidate.isEmpty() && candidate == etag)
            return true;
    }
    return false;
}

// Creates the user's root when it is missing. New items need a stored parent, so until this has
// run mkcol() and uploads for the user answer 409. Calling it again changes nothing.
void DevServerStore::ensureUser(const QString &user)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (itemLocked(user, QString()))
        return;
    DavItem root;
    root.isDir = true;
    root.mtime = nowSeconds();
    root.etag = newEtag();
    insertItem(user, root);
}

// The caller holds _mutex. On a store that ignores case the returned path has the stored spelling,
// which may differ from the one asked for.
std::optional<DavItem> DevServerStore::itemLocked(const QString &user, const QString &path)
{
    Stmt q(prepare(
        "SELECT id, path, isdir, size, mtime, etag, checksums, permissions FROM items WHERE user=? AND path=?"));
    q.bind(user).bind(path);
    if (!q.step())
        return std::nullopt;
    return q.item();
}

std::optional<DavItem> DevServerStore::item(const QString &user, const QString &path)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return itemLocked(user, path);
}

// Reads the row and opens the blob under one lock, so an upload cannot slip in between and pair
// the old ETag with new content. The descriptor then belongs to the caller and keeps its content
// even if the blob is replaced. It stays -1 for a folder, for an unknown path and when opening
// fails.
std::optional<DavItem> DevServerStore::itemWithContent(const QString &user, const QString &path, int *fd)
{
    std::lock_guard<std::mutex> lock(_mutex);
    *fd = -1;
    auto found = itemLocked(user, path);
    if (found && !found->isDir)
        *fd = ::open(QFile::encodeName(blobPath(found->fileId)).constData(), O_RDONLY | O_CLOEXEC);
    return found;
}

QVector<DavItem> DevServerStore::children(const QString &user, const QString &path)
{
    std::lock_guard<std::mutex> lock(_mutex);
    QVector<DavItem> result;
    Stmt q(prepare("SELECT id, path, isdir, size, mtime, etag, checksums, permissions FROM items "
                   "WHERE user=? AND parent=? ORDER BY path"));
    q.bind(user).bind(path);
    while (q.step())
        result.append(q.item());
    return result;
}

QVector<DeadProperty> DevServerStore::deadProperties(qint64 fileId)
{
    std::lock_guard<std::mutex> lock(_mutex);
    QVector<DeadProperty> result;
    Stmt q(prepare("SELECT ns, name, value FROM props WHERE fileid=? ORDER BY ns, name"));
    q.bind(fileId);
    while (q.step())
        result.append({q.text(0), q.text(1), q.bytes(2)});
    return result;
}

// Hands out an idle reader or opens a new one, so listings that overlap each have a connection to
// themselves. Null means that none could be opened; listing() then falls back to the main
// connection.
std::unique_ptr<DevServerStore::Reader> DevServerStore::takeReader()
{
    {
        std::lock_guard<std::mutex> lock(_readersMutex);
        if (!_readers.empty()) {
            std::unique_ptr<Reader> reader = std::move(_readers.back());
            _readers.pop_back();
            return reader;
        }
    }
    auto reader = std::make_unique<Reader>();
    const QByteArray dbPath = QFile::encodeName(_dataDir + QStringLiteral("/metadata.sqlite"));
    if (sqlite3_open_v2(dbPath.constData(), &reader->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        qCWarning(lcDevServerStore) << "Cannot open a reader of the metadata database:" << sqlite3_errmsg(reader->db);
        return nullptr;
    }
    // Waits up to five seconds when the database is locked instead of failing at once.
    sqlite3_busy_timeout(reader->db, 5000);
    return reader;
}

void DevServerStore::giveBack(std::unique_ptr<Reader> reader)
{
    std::lock_guard<std::mutex> lock(_readersMutex);
    // Beyond the limit the reader is not stored, and its destructor closes the connection when the
    // parameter goes away.
    if (_readers.size() < maxIdleReaders)
        _readers.push_back(std::move(reader));
}

QVector<ListingEntry> DevServerStore::listing(
    const QString &user, const QString &path, bool withChildren, bool withLocks, bool withDead)
{
    std::unique_ptr<Reader> reader = _db ? takeReader() : nullptr;
    if (!reader) {
        std::lock_guard<std::mutex> lock(_mutex);
        return listingWith(
            [this](const char *sql) { return prepare(sql); }, user, path, withChildren, withLocks, withDead);
    }
    // One read transaction: every query sees the same state of the tree.
    sqlite3_exec(reader->db, "BEGIN", nullptr, nullptr, nullptr);
    QVector<ListingEntry> result = listingWith(
        [&reader](const char *sql) { return reader->prepare(sql); }, user, path, withChildren, withLocks, withDead);
    sqlite3_exec(reader->db, "COMMIT", nullptr, nullptr, nullptr);
    giveBack(std::move(reader));
    return result;
}

// Takes prepare as a function so that the same code serves a pooled reader and the main
// connection. The first entry is the item itself and its children follow by path; an unknown path
// gives an empty result.
QVector<ListingEntry> DevServerStore::listingWith(const std::function<sqlite3_stmt *(const char *)> &prepare,
    const QString &user, const QString &path, bool withChildren, bool withLocks, bool withDead)
{
    QVector<ListingEntry> result;
    std::optional<DavItem> self;
    {
        Stmt q(prepare(
            "SELECT id, path, isdir, size, mtime, etag, checksums, permissions FROM items WHERE user=? AND path=?"));
        q.bind(user).bind(path);
        if (q.step())
            self = q.item();
    }
    if (!self)
        return result;
    result.append({*self, std::nullopt, {}});
    QHash<qint64, int> index; // file id -> position in result
    index.insert(self->fileId, 0);
    const bool children = withChildren && self->isDir;
    if (children) {
        result.reserve(256);
        Stmt q(prepare("SELECT id, path, isdir, size, mtime, etag, checksums, permissions FROM items "
                       "WHERE user=? AND parent=? ORDER BY path"));
        q.bind(user).bind(path);
        while (q.step()) {
            index.insert(q.integer(0), result.size());
            result.append({q.item(), std::nullopt, {}});
        }
    }
    // The folder's rows in one query each; the item itself comes with its parent's rows
    // or, for the root, on its own. Rows of items that are not part of the listing are skipped.
    auto forRows = [&](const char *byParent, const char *byId,
                       const std::function<void(Stmt &, ListingEntry &)> &take) {
        {
            Stmt q(prepare(byId));
            q.bind(self->fileId);
            while (q.step())
                take(q, result[0]);
        }
        if (!children)
            return;
        Stmt q(prepare(byParent));
        q.bind(user).bind(path);
        while (q.step()) {
            const auto it = index.constFind(q.integer(0));
            // Entry 0 got its rows from the query by id above; taking them again would list them
            // twice.
            if (it != index.constEnd() && *it != 0)
                take(q, result[*it]);
        }
    };
    if (withLocks) {
        const qint64 now = nowSeconds();
        forRows("SELECT locks.fileid, owner, displayname, type, editor, time, timeout, token FROM locks "
                "JOIN items ON items.id=locks.fileid WHERE items.user=? AND items.parent=?",
            "SELECT fileid, owner, displayname, type, editor, time, timeout, token FROM locks WHERE fileid=?",
            [now](Stmt &q, ListingEntry &e) {
                const FileLock l = q.lock();
                if (!l.expiredAt(now)) // an expired lock is no lock
                    e.lock = l;
            });
    }
    if (withDead) {
        forRows("SELECT props.fileid, ns, name, value FROM props JOIN items ON items.id=props.fileid "
                "WHERE items.user=? AND items.parent=? ORDER BY props.fileid, ns, name",
            "SELECT fileid, ns, name, value FROM props WHERE fileid=? ORDER BY ns, name", [](Stmt &q, ListingEntry &e) {
                e.dead.append({q.text(1), q.text(2), q.bytes(3)});
            });
    }
    return result;
}

// Runs as one transaction, sets before removals, so a property named in both lists ends up
// removed. A set replaces an existing value because file id, namespace and name form the primary
// key.
void DevServerStore::setDeadProperties(
    qint64 fileId, const QVector<DeadProperty> &set, const QVector<DeadProperty> &remove)
{
    std::lock_guard<std::mutex> lock(_mutex);
    begin();
    for (const DeadProperty &p : set) {
        Stmt q(prepare("INSERT OR REPLACE INTO props(fileid, ns, name, value) VALUES(?,?,?,?)"));
        q.bind(fileId).bind(p.ns).bind(p.name).bindBlob(p.value).step();
    }
    for (const DeadProperty &p : remove) {
        Stmt q(prepare("DELETE FROM props WHERE fileid=? AND ns=? AND name=?"));
        q.bind(fileId).bind(p.ns).bind(p.name).step();
    }
    commit();
}

// Stores a new row and returns the id SQLite gave it; the fileId in the argument is ignored. The
// id is read back from the connection, so _mutex must be held from the insert until then.
qint64 DevServerStore::insertItem(const QString &user, const DavItem &item)
{
    Stmt q(prepare("INSERT INTO items(user, path, parent, isdir, size, mtime, etag, checksums, permissions) "
                   "VALUES(?,?,?,?,?,?,?,?,?)"));
    q.bind(user).bind(item.path);
    // NULL, unlike an empty string, does not match parent='', so the root stays out of the listing
    // of its own children.
    if (item.path.isEmpty())
        q.bindNull();
    else
        q.bind(parentOf(item.path));
    q.bind(qint64(item.isDir))
        .bind(item.size)
        .bind(item.mtime)
        .bind(item.etag)
        .bind(item.checksums)
        .bind(item.permissions);
    q.step();
    return sqlite3_last_insert_rowid(_db);
}

void DevServerStore::touchAncestors(const QString &user, const QString &path, qint64 sizeDelta, qint64 now)
{
    // Every folder above a change gets a new ETag, so a client that compares only the
    // root's ETag still learns that something somewhere below changed.
    QString p = path;
    // For "a/b/c.txt" this updates "a/b", then "a", then the root, and stops. The test comes
    // before the climb, so the root is included, while a change to the root itself touches
    // nothing.
    while (!p.isEmpty()) {
        p = parentOf(p);
        Stmt q(prepare("UPDATE items SET size=size+?, etag=?, mtime=? WHERE user=? AND path=?"));
        q.bind(sizeDelta).bind(newEtag()).bind(now).bind(user).bind(p).step();
    }
}

// Answers 405 for the root or an existing item, 400 for a malformed path and 409 when the parent
// is missing or is a file. The parent is not created on the way.
int DevServerStore::mkcol(const QString &user, const QString &path, DavItem *created)
{
    if (path.isEmpty() || !validPath(path))
        return path.isEmpty() ? 405 : 400;
    std::lock_guard<std::mutex> lock(_mutex);
    if (itemLocked(user, path))
        return 405;
    const auto parent = itemLocked(user, parentOf(path));
    if (!parent || !parent->isDir)
        return 409;
    const qint64 now = nowSeconds();
    begin();
    DavItem item;
    item.path = underStoredParent(*parent, path);
    item.isDir = true;
    item.mtime = now;
    item.etag = newEtag();
    item.fileId = insertItem(user, item);
    touchAncestors(user, path, 0, now);
    commit();
    changed(user);
    if (created)
        *created = item;
    return 201;
}

int DevServerStore::commitUpload(const QString &user, const QString &path, const Upload &upload, DavItem *result)
{
    Upload one = upload;
    one.path = path;
    QVector<DavItem> items;
    // Wraps the single file as a batch of one, so both ways share the same checks. The 500 is a
    // fallback for an empty status list.
    const int status = commitUploads(user, {one}, &items).value(0, 500);
    if (result && status < 300)
        *result = items.value(0);
    return status;
}

// Moves a finished upload to its blob name. ENOENT can also mean that the upload file is gone; the
// second rename then fails too and the caller gets false.
bool DevServerStore::placeBlob(const QString &tmpFile, qint64 fileId)
{
    const QString blob = blobPath(fileId);
    const QByteArray from = QFile::encodeName(tmpFile);
    const QByteArray to = QFile::encodeName(blob);
    // rename() replaces the old content atomically; readers that opened it keep theirs.
    if (::rename(from.constData(), to.constData()) == 0)
        return true;
    // The blob folders exist after the first file of each; make one only when it is missing.
    return errno == ENOENT && QDir().mkpath(QFileInfo(blob).path()) && ::rename(from.constData(), to.constData()) == 0;
}

// Stores a batch in one transaction and reports one status per upload, in the order given. A
// refused upload does not stop the others. Later entries see the rows of earlier ones: the same
// new path twice gives 201 and then 204, and sizes 10 and 25 add 10 and 15, the final 25, to the
// folders above.
QVector<int> DevServerStore::commitUploads(
    const QString &user, const QVector<Upload> &uploads, QVector<DavItem> *results)
{
    QVector<int> statuses(uploads.size(), 500);
    if (results)
        *results = QVector<DavItem>(uploads.size());
    // Outside the lock: the sizes of the new contents.
    QVector<qint64> sizes(uploads.size(), -1);
    for (int i = 0; i < uploads.size(); ++i) {
        if (!validPath(uploads[i].path))
            statuses[i] = 400;
        else
            sizes[i] = QFileInfo(uploads[i].tmpFile).size();
    }

    std::lock_guard<std::mutex> lock(_mutex);
    const qint64 now = nowSeconds();
    // The folders above the stored files, with the change of their size: each gets one new
    // ETag and one update however many files below it changed.
    QHash<QString, qint64> ancestors;
    bool began = false;
    for (int i = 0; i < uploads.size(); ++i) {
        const Upload &upload = uploads[i];
        if (sizes[i] < 0)
            continue;
        const auto existing = itemLocked(user, upload.path);
        // If-Match on a missing file fails as well: the client expected a version that does not
        // exist.
        if (upload.ifMatch && (!existing || !conditionMatches(*upload.ifMatch, existing->etag))) {
            statuses[i] = 412;
            continue;
        }
        if (upload.ifNoneMatchAny && existing) {
            statuses[i] = 412;
            continue;
        }
        if (existing && existing->isDir) {
            statuses[i] = 409;
            continue;
        }
        const auto parent = itemLocked(user, parentOf(upload.path));
        if (!parent || !parent->isDir) {
            statuses[i] = 409;
            continue;
        }

        // Starting from the existing row keeps its id, permissions and stored spelling, so
        // properties and locks stay attached to the replaced file.
        DavItem item = existing.value_or(DavItem());
        item.path = existing ? existing->path : underStoredParent(*parent, upload.path);
        item.isDir = false;
        item.size = sizes[i];
        // A negative time means that the upload brought none.
        item.mtime = upload.mtime >= 0 ? upload.mtime : now;
        item.etag = newEtag();
        item.checksums = upload.checksums;

        // The transaction starts with the first upload that passes the checks. If none does, no
        // ETag changes and the listener is not called.
        if (!began) {
            begin();
            began = true;
        }
        // The blob name needs the row's id, so the row is written before the file is moved. The
        // savepoint lets a failed move undo this one row and leave the rest of the batch intact.
        exec("SAVEPOINT upload");
        if (existing) {
            Stmt q(prepare("UPDATE items SET size=?, mtime=?, etag=?, checksums=? WHERE id=?"));
            q.bind(item.size).bind(item.mtime).bind(item.etag).bind(item.checksums).bind(item.fileId).step();
        } else {
            item.fileId = insertItem(user, item);
        }
        if (!placeBlob(upload.tmpFile, item.fileId)) {
            qCWarning(lcDevServerStore) << "Cannot move upload into place" << upload.tmpFile << blobPath(item.fileId);
            exec("ROLLBACK TO upload");
            // Rolling back to a savepoint leaves it open, so it still has to be released.
            exec("RELEASE upload");
            statuses[i] = 500;
            continue;
        }
        exec("RELEASE upload");
        const qint64 delta = item.size - (existing ? existing->size : 0);
        // Collects the size changes per folder: "a/x" growing by 10 and "a/y" by 5 leave 15 for
        // "a" and 15 for the root, each written once after the loop.
        for (QString p = upload.path; !p.isEmpty();) {
            p = parentOf(p);
            ancestors[p] += delta;
        }
        statuses[i] = existing ? 204 : 201;
        if (results)
            (*results)[i] = item;
    }
    if (!began)
        return statuses;
    for (auto it = ancestors.cbegin(); it != ancestors.cend(); ++it) {
        Stmt q(prepare("UPDATE items SET size=size+?, etag=?, mtime=? WHERE user=? AND path=?"));
        q.bind(it.value()).bind(newEtag()).bind(now).bind(user).bind(it.key()).step();
    }
    commit();
    changed(user);
    return statuses;
}

// Deletes the rows of an item and everything below it, and returns the ids of the files whose
// blobs are now unused. It runs inside the caller's transaction; the caller deletes the blobs
// after the commit.
QVector<qint64> DevServerStore::removeLocked(const QString &user, const DavItem &item, qint64 now)
{
    QVector<qint64> files;
    if (item.isDir) {
        // The trailing slash keeps neighbours out: for "docs" the first five characters must be
        // "docs/", which "docs/a.txt" has and "docs2" has not. Comparing with substr() also spares
        // escaping "%" and "_", as LIKE would require.
        const QString prefix = item.path.isEmpty() ? QString() : item.path + QLatin1Char('/');
        Stmt q(prepare("SELECT id FROM items WHERE user=? AND isdir=0 AND substr(path, 1, ?)=?"));
        q.bind(user).bind(chars(prefix)).bind(prefix);
        while (q.step())
            files.append(q.integer(0));
        // Properties and locks go before the items, because their subqueries look the ids up in
        // the items table.
        Stmt p(
            prepare("DELETE FROM props WHERE fileid IN (SELECT id FROM items WHERE user=? AND substr(path, 1, ?)=?)"));
        p.bind(user).bind(chars(prefix)).bind(prefix).step();
        Stmt l(
            prepare("DELETE FROM locks WHERE fileid IN (SELECT id FROM items WHERE user=? AND substr(path, 1, ?)=?)"));
        l.bind(user).bind(chars(prefix)).bind(prefix).step();
        Stmt d(prepare("DELETE FROM items WHERE user=? AND substr(path, 1, ?)=?"));
        d.bind(user).bind(chars(prefix)).bind(prefix).step();
    } else {
        files.append(item.fileId);
    }
    Stmt p(prepare("DELETE FROM props WHERE fileid=?"));
    p.bind(item.fileId).step();
    Stmt l(prepare("DELETE FROM locks WHERE fileid=?"));
    l.bind(item.fileId).step();
    Stmt d(prepare("DELETE FROM items WHERE id=?"));
    d.bind(item.fileId).step();
    // A folder's size already covers its contents, so one subtraction settles the whole subtree.
    touchAncestors(user, item.path, -item.size, now);
    return files;
}

// The order of the checks decides the answer: If-Match on a missing item gives 412, not 404, and
// the root is refused with 403 only after both conditions have been looked at.
int DevServerStore::remove(const QString &user, const QString &path, const std::optional<QByteArray> &ifMatch,
    const std::optional<QByteArray> &ifNoneMatch)
{
    if (!validPath(path))
        return 400;
    std::lock_guard<std::mutex> lock(_mutex);
    const auto existing = itemLocked(user, path);
    if (ifMatch && (!existing || !conditionMatches(*ifMatch, existing->etag)))
        return 412;
    if (!existing)
        return 404;
    // If-None-Match uses the weak comparison, so W/"x" counts as a match for "x" here.
    if (ifNoneMatch && conditionMatches(*ifNoneMatch, existing->etag, false))
        return 412;
    if (path.isEmpty())
        return 403;
    begin();
    const QVector<qint64> files = removeLocked(user, *existing, nowSeconds());
    commit();
    changed(user);
    // Files cannot be rolled back, so they are deleted only after the commit.
    for (qint64 id : files)
        QFile::remove(blobPath(id));
    return 204;
}

// Moves or copies an item, replacing the target if overwrite is set. A move keeps the ids, and
// with them blobs, properties, locks and ETags; a copy makes new rows with new ids and ETags and
// duplicates properties and blobs, but no locks. It returns 201 for a new target and 204 for a
// replaced one.
int DevServerStore::transfer(const QString &user, const QString &requestedFrom, const QString &requestedTo, bool move,
    bool overwrite, bool recursive, const std::optional<QByteArray> &ifMatch)
{
    if (!validPath(requestedFrom) || !validPath(requestedTo))
        return 400;
    std::lock_guard<std::mutex> lock(_mutex);
    const auto source = itemLocked(user, requestedFrom);
    // Under the same lock as the move: no other request changes the source in between.
    if (ifMatch && (!source || !conditionMatches(*ifMatch, source->etag)))
        return 412;
    if (!source)
        return 404;
    // The root has no parent to look up; an empty destination is refused below.
    const auto parent = requestedTo.isEmpty() ? std::optional<DavItem>() : itemLocked(user, parentOf(requestedTo));
    // The stored spellings: subtrees are found by them.
    const QString from = source->path;
    const QString to = parent ? underStoredParent(*parent, requestedTo) : requestedTo;
    const auto cs = _ignoreCase ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // Refuses a transfer onto itself, one from or to the root, and one into its own subtree: "a"
    // to "a/b" would put the folder inside itself, while "a" to "ab" passes because of the slash.
    if (from == to || from.isEmpty() || to.isEmpty() || to.startsWith(from + QLatin1Char('/'), cs))
        return 403;
    if (!parent || !parent->isDir)
        return 409;
    auto target = itemLocked(user, to);
    if (target && !overwrite)
        return 412;
    if (target && target->fileId == source->fileId) {
        // Ignoring case, the new name is the item itself: a rename of its letters.
        if (!move)
            return 403;
        // Left set, the target would be deleted below, and with it the source, since both are the
        // same row.
        target.reset();
    }
    if (target && from.startsWith(to + QLatin1Char('/'), cs))
        return 403; // replacing a folder by something inside it would delete the source

    const qint64 now = nowSeconds();
    QVector<qint64> freedBlobs;
    QVector<QPair<qint64, qint64>> blobCopies;
    begin();
    // The old target has to leave the table first, as a user cannot have two rows with the same
    // path.
    if (target)
        freedBlobs = removeLocked(user, *target, now);

    if (move) {
        const QString oldPrefix = from + QLatin1Char('/');
        const QString newPrefix = to + QLatin1Char('/');
        Stmt sub(prepare("UPDATE items SET path=?||substr(path, ?), parent=?||substr(parent, ?) "
                         "WHERE user=? AND substr(path, 1, ?)=?"));
        // substr() counts from 1. Moving "a" to "x/b" turns the path "a/c/d.txt" into "x/b/" plus
        // the text from position 3, "x/b/c/d.txt", and the parent "a/c" into "x/b" plus the text
        // from position 2, "x/b/c". A direct child has the parent "a", from which nothing is left,
        // so it gets "x/b".
        sub.bind(newPrefix).bind(chars(oldPrefix) + 1).bind(to).bind(chars(from) + 1);
        sub.bind(user).bind(chars(oldPrefix)).bind(oldPrefix).step();
        Stmt self(prepare("UPDATE items SET path=?, parent=?, mtime=CASE WHEN isdir THEN ? ELSE mtime END WHERE id=?"));
        self.bind(to).bind(parentOf(to)).bind(now).bind(source->fileId).step();
        // Folders above both places lose the size and gain it again, a net change of zero, but
        // they still get new ETags.
        touchAncestors(user, from, -source->size, now);
        touchAncestors(user, to, source->size, now);
    } else {
        // The rows are gathered before the first insert, so the query does not walk a table that
        // is growing.
        QVector<DavItem> items {*source};
        if (source->isDir && recursive) {
            const QString prefix = from + QLatin1Char('/');
            Stmt q(prepare("SELECT id, path, isdir, size, mtime, etag, checksums, permissions FROM items "
                           "WHERE user=? AND substr(path, 1, ?)=? ORDER BY path"));
            q.bind(user).bind(chars(prefix)).bind(prefix);
            while (q.step())
                items.append(q.item());
        }
        qint64 copiedSize = 0;
        for (DavItem copy : items) {
            const qint64 oldId = copy.fileId;
            // Swaps the front of the path: with "a" copied to "b", "a/c.txt" becomes "b" plus
            // "/c.txt", and "a" itself becomes "b".
            copy.path = to + copy.path.mid(from.size());
            copy.etag = newEtag();
            // A folder copied without its contents starts empty.
            if (copy.isDir && !recursive)
                copy.size = 0;
            // Counts files only. A folder of size 30 holding files of 10 and 20 adds 30 to the
            // ancestors; counting the folder as well would give 60.
            if (!copy.isDir)
                copiedSize += copy.size;
            copy.fileId = insertItem(user, copy);
            Stmt props(prepare(
                "INSERT INTO props(fileid, ns, name, value) SELECT ?, ns, name, value FROM props WHERE fileid=?"));
            props.bind(copy.fileId).bind(oldId).step();
            if (!copy.isDir)
                blobCopies.append({oldId, copy.fileId});
        }
        touchAncestors(user, to, copiedSize, now);
    }

    // Contents are copied before the commit, so a failure can still drop the new rows and answer
    // 507. The blobs of a replaced target are still on disk at that point and belong to the rows
    // that the rollback restores.
    for (const auto &copy : blobCopies) {
        const QString dest = blobPath(copy.second);
        QDir().mkpath(QFileInfo(dest).path());
        // QFile::copy() does not overwrite, so anything under the new name has to go first.
        QFile::remove(dest);
        if (!QFile::copy(blobPath(copy.first), dest)) {
            rollback();
            return 507;
        }
    }
    commit();
    changed(user);
    for (qint64 id : freedBlobs)
        QFile::remove(blobPath(id));
    return target ? 204 : 201;
}

// Stores checksums only if the file still has the ETag they were computed for; if the content was
// replaced meanwhile, no row matches and the result is false. The ETag stays the same because the
// content does.
bool DevServerStore::setChecksums(qint64 fileId, const QByteArray &etag, const QByteArray &checksums)
{
    std::lock_guard<std::mutex> lock(_mutex);
    Stmt q(prepare("UPDATE items SET checksums=? WHERE id=? AND etag=?"));
    q.bind(checksums).bind(fileId).bind(etag).step();
    // The change count belongs to the connection, so it is read under the same lock as the update.
    return sqlite3_changes(_db) > 0;
}

// False means that the path has no row. Neither the ETag nor the ancestors change, and the
// listener is not called.
bool DevServerStore::setPermissions(const QString &user, const QString &path, const QByteArray &permissions)
{
    std::lock_guard<std::mutex> lock(_mutex);
    Stmt q(prepare("UPDATE items SET permissions=? WHERE user=? AND path=?"));
    q.bind(permissions).bind(user).bind(path).step();
    return sqlite3_changes(_db) > 0;
}

// Sets the stored time alone: the ETag stays, so a client that compares ETags does not notice the
// new time.
bool DevServerStore::setMtime(const QString &user, const QString &path, qint64 mtime)
{
    std::lock_guard<std::mutex> lock(_mutex);
    Stmt q(prepare("UPDATE items SET mtime=? WHERE user=? AND path=?"));
    q.bind(mtime).bind(user).bind(path).step();
    return sqlite3_changes(_db) > 0;
}

} // namespace TBK

namespace TBK {

void DevServerStore::setChangeListener(std::function<void(const QString &)> listener)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _changeListener = std::move(listener);
}

// Called after the commit with _mutex still held. The listener must not call back into methods of
// the store that take that mutex, because the thread would wait for itself, and a slow listener
// holds up other users of the store.
void DevServerStore::changed(const QString &user)
{
    if (_changeListener)
        _changeListener(user);
}

// Returns the lock of a file, with _mutex held by the caller. Expired locks are removed when
// someone looks at them, so no timer is needed.
std::optional<FileLock> DevServerStore::lockLocked(qint64 fileId)
{
    FileLock l;
    {
        // The inner scope resets the query before the same table is changed below.
        Stmt q(
            prepare("SELECT fileid, owner, displayname, type, editor, time, timeout, token FROM locks WHERE fileid=?"));
        q.bind(fileId);
        if (!q.step())
            return std::nullopt;
        l = q.lock();
    }
    if (l.expiredAt(nowSeconds())) {
        Stmt d(prepare("DELETE FROM locks WHERE fileid=?"));
        d.bind(fileId).step();
        return std::nullopt;
    }
    return l;
}

std::optional<FileLock> DevServerStore::lock(qint64 fileId)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return lockLocked(fileId);
}

// Takes a lock or renews one. On refusal *held tells who has it; on success it holds the earlier
// lock, if there was one.
bool DevServerStore::takeLock(FileLock *l, std::optional<FileLock> *held)
{
    std::lock_guard<std::mutex> lock(_mutex);
    *held = lockLocked(l->fileId);
    if (*held && ((*held)->owner != l->owner || (*held)->type != l->type))
        return false;
    // A renewal by the same owner with the same type keeps the old token, so the one the client
    // already has stays valid, while time and timeout come from the new request.
    if (*held)
        l->token = (*held)->token;
    Stmt q(prepare("INSERT OR REPLACE INTO locks(fileid, owner, displayname, type, editor, time, timeout, token) "
                   "VALUES(?,?,?,?,?,?,?,?)"));
    q.bind(l->fileId).bind(l->owner).bind(l->ownerDisplayName).bind(qint64(l->type)).bind(l->editor).bind(l->time);
    q.bind(l->timeout).bind(l->token).step();
    return true;
}

bool DevServerStore::removeLock(qint64 fileId)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // An expired lock counts as none: lockLocked() has deleted it by now, and the result is false.
    const bool had = lockLocked(fileId).has_value();
    Stmt d(prepare("DELETE FROM locks WHERE fileid=?"));
    d.bind(fileId).step();
    return had;
}

// Finds a lock on the item or anywhere below it that stops the requester, as changing a folder
// also affects the files in it. For the root the prefix is empty, and zero characters equal the
// empty string, so each locked item of the user is considered.
std::optional<FileLock> DevServerStore::blockingLock(const QString &user, const QString &path, const QString &requester)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const QString prefix = path.isEmpty() ? QString() : path + QLatin1Char('/');
    QVector<qint64> ids;
    {
        // Driven by the few locks, not by the user's items: CROSS JOIN keeps SQLite from
        // walking every item of the user (and comparing its path) on each upload.
        Stmt q(prepare("SELECT locks.fileid FROM locks CROSS JOIN items ON items.id=locks.fileid "
                       "WHERE items.user=? AND (items.path=? OR substr(items.path, 1, ?)=?)"));
        q.bind(user).bind(path).bind(chars(prefix)).bind(prefix);
        while (q.step())
            ids.append(q.integer(0));
    }
    // The ids were collected beforehand because lockLocked() may delete expired rows from the very
    // table the query reads.
    for (qint64 id : ids) {
        const auto l = lockLocked(id);
        if (l && l->blocks(requester))
            return l;
    }
    return std::nullopt;
}

} // namespace TBK
