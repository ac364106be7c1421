#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace TBK {

/// One file or folder of a user's tree as the store knows it.
struct DavItem
{
    qint64 fileId = 0;
    QString path; // relative to the user's root, no leading or trailing slash; empty for the root
    bool isDir = false;
    qint64 size = 0; // a folder's size is the total of everything below it
    qint64 mtime = 0; // seconds since the epoch
    QByteArray etag; // without quotes
    QByteArray checksums; // as the uploader sent them, e.g. "SHA1:ab12..."
    QByteArray permissions; // empty: the default for the item's kind
};

/// A lock on a file, taken with LOCK or through the control interface.
struct FileLock
{
    enum Type { User = 0, App = 1, Token = 2 };
    qint64 fileId = 0;
    QString owner; // user id of the lock owner
    QString ownerDisplayName;
    int type = User;
    QString editor; // the application holding an app lock
    qint64 time = 0; // seconds since the epoch
    qint64 timeout = 0; // seconds; 0: until unlocked
    QByteArray token;

    /// Whether the lock keeps `user` from writing: locks of other users and application
    /// locks (which the user's own clients must respect too).
    bool blocks(const QString &user) const { return owner != user || type == App; }
    bool expiredAt(qint64 now) const { return timeout > 0 && time + timeout <= now; }
};

/// A dead (client-set) WebDAV property; the value is a self-contained XML fragment.
struct DeadProperty
{
    QString ns;
    QString name;
    QByteArray value;
};

/// One entry of a listing: the item with its lock and dead properties when asked for.
struct ListingEntry
{
    DavItem item;
    std::optional<FileLock> lock;
    QVector<DeadProperty> dead;
};

/// The server's storage: every user's tree in an SQLite database and the file contents
/// as real files under the data folder, named by file id. Request paths never reach the
/// file system, so no path of a request can point outside the data folder, and a move
/// is a change of rows that keeps every file id.
///
/// Every public operation takes one mutex and runs in one transaction, so each request
/// sees and leaves a consistent tree. Operations answer with the HTTP status that the
/// WebDAV request doing the same thing would answer.
class DevServerStore
{
public:
    DevServerStore();
    ~DevServerStore();
    DevServerStore(const DevServerStore &) = delete;
    DevServerStore &operator=(const DevServerStore &) = delete;

    /// `ignoreCase`: paths are told apart without regard to ASCII letter case, as on a
    /// server whose storage ignores case (a name that differs only in case finds the item
    /// there). It takes effect for a data folder made by this call; an existing one keeps
    /// the way it was made.
    /// `durable`: whether what was written must survive a crash of the machine. A store in
    /// a temporary folder, removed when the server stops, does without the disk syncs.
    bool open(const QString &dataDir, QString *error, bool ignoreCase = false, bool durable = true);
    void close();

    QString instanceId() const { return _instanceId; }
    QString dataDir() const { return _dataDir; }

    /// Called with the user whose tree changed, after the change is committed, on the
    /// thread that made it and with the store locked: it must return quickly and must
    /// not call back into the store.
    void setChangeListener(std::function<void(const QString &user)> listener);
    /// The public "id" of a file: the numeric id padded to eight digits and the instance id.
    QByteArray publicId(qint64 fileId) const;
    /// Where the content of a file lives.
    QString blobPath(qint64 fileId) const;
    /// A fresh name in the data folder for an upload in progress.
    QString newUploadPath() const;

    void ensureUser(const QString &user);

    std::optional<DavItem> item(const QString &user, const QString &path);
    /// The item and, for a file, its content opened for reading (-1 for a folder), taken
    /// together so that the content always belongs to the metadata returned with it.
    std::optional<DavItem> itemWithContent(const QString &user, const QString &path, int *fd);
    QVector<DavItem> children(const QString &user, const QString &path);
    QVector<DeadProperty> deadProperties(qint64 fileId);
    /// The item at `path` and, with `withChildren` and when it is a folder, its children,
    /// read in one go (a few queries for the whole folder): with their locks and dead
    /// properties when asked. Empty when there is no item at `path`.
    QVector<ListingEntry> listing(
        const QString &user, const QString &path, bool withChildren, bool withLocks, bool withDead);

    /// Applies all changes or none; names present in both lists are removed last.
    void setDeadProperties(qint64 fileId, const QVector<DeadProperty> &set, const QVector<DeadProperty> &remove);

    /// 201, 400 (a bad name), 405 (exists), 409 (no parent folder).
    int mkcol(const QString &user, const QString &path, DavItem *created = nullptr);

    struct Upload
    {
        QString path; // where it goes; used by commitUploads
        QString tmpFile; // moved into place on success, left for the caller otherwise
        qint64 mtime = -1; // -1: now
        QByteArray checksums;
        std::optional<QByteArray> ifMatch; // raw header value
        bool ifNoneMatchAny = false;
    };
    /// Puts an uploaded file in place. 201 (new), 204 (replaced), 400 (a bad name), 409 (no parent or a folder
    /// there), 412 (a condition failed).
    int commitUpload(const QString &user, const QString &path, const Upload &upload, DavItem *result = nullptr);
    /// Puts several uploaded files in place, each as commitUpload would and in the given order, in one
    /// transaction with one change notification; one status per upload (and its item in `results` when
    /// it succeeded). A failed upload does not keep the others from being stored.
    QVector<int> commitUploads(
        const QString &user, const QVector<Upload> &uploads, QVector<DavItem> *results = nullptr);

    /// 204, 400 (a bad name), 403 (the root) or 404; removes folders with everything below
    /// them. With conditions (raw header values), checked together with the removal: 412
    /// unless `ifMatch` names the item's ETag (strong comparison; no item never matches),
    /// or when `ifNoneMatch` names it (weak comparison; "*" names any item).
    int remove(const QString &user, const QString &path, const std::optional<QByteArray> &ifMatch = std::nullopt,
        const std::optional<QByteArray> &ifNoneMatch = std::nullopt);

    /// MOVE and COPY. 201 (new), 204 (replaced), 400 (a bad name), 403 (onto itself or into itself), 404, 409
    /// (no parent at the target), 412 (target exists and overwrite is off). Ignoring case, a
    /// name that differs from the source in case only is the source itself: 412 without
    /// overwrite, and with it the MOVE renames the item (201).
    /// With `ifMatch`, 412 unless the source's ETag matches it, checked with the move itself.
    int transfer(const QString &user, const QString &from, const QString &to, bool move, bool overwrite,
        bool recursive = true, const std::optional<QByteArray> &ifMatch = std::nullopt);

    /// Sets the checksums of a file unless its content changed (its ETag moved) meanwhile.
    bool setChecksums(qint64 fileId, const QByteArray &etag, const QByteArray &checksums);
    bool setPermissions(const QString &user, const QString &path, const QByteArray &permissions);
    bool setMtime(const QString &user, const QString &path, qint64 mtime);

    /// The lock of a file, if any; expired locks are dropped on the way.
    std::optional<FileLock> lock(qint64 fileId);
    /// Takes the lock unless somebody else (another owner, or the same owner with another
    /// type) holds one; then `held` tells who. The owner locking again refreshes the lock
    /// and keeps its token.
    bool takeLock(FileLock *lock, std::optional<FileLock> *held);
    bool removeLock(qint64 fileId);
    /// A lock on the item at `path` or on anything below it that keeps `requester` from
    /// changing it.
    std::optional<FileLock> blockingLock(const QString &user, const QString &path, const QString &requester);

    static QString parentOf(const QString &path);
    /// Whether `path` can name an item of a user's tree: relative ("Docs/a.txt"; empty for
    /// the root), no empty, "." or ".." segment, no NUL, no segment longer than 255 bytes.
    /// Every change of the store checks its paths with it (and answers 400 for a bad one),
    /// so no way in can make an item that requests cannot reach. `why` says what is wrong.
    static bool validPath(const QString &path, QString *why = nullptr);
    /// Whether an If-Match (`strong`: a weak ETag never matches) or If-None-Match header
    /// names `etag`.
    static bool conditionMatches(const QByteArray &header, const QByteArray &etag, bool strong = true);

private:
    struct Stmt;
    struct Reader;
    std::unique_ptr<Reader> takeReader();
    void giveBack(std::unique_ptr<Reader> reader);
    QVector<ListingEntry> listingWith(const std::function<sqlite3_stmt *(const char *)> &prepare, const QString &user,
        const QString &path, bool withChildren, bool withLocks, bool withDead);
    sqlite3_stmt *prepare(const char *sql);
    bool exec(const char *sql);
    void begin();
    void commit();
    void rollback();
    std::optional<DavItem> itemLocked(const QString &user, const QString &path);
    /// `path`'s last name below the stored spelling of `parent`, the item at its parent path.
    static QString underStoredParent(const DavItem &parent, const QString &path);
    qint64 insertItem(const QString &user, const DavItem &item);
    void touchAncestors(const QString &user, const QString &path, qint64 sizeDelta, qint64 now);
    /// Moves an upload's file to the content of `fileId`; errno tells why when it fails.
    bool placeBlob(const QString &tmpFile, qint64 fileId);
    QVector<qint64> removeLocked(const QString &user, const DavItem &item, qint64 now);
    QByteArray newEtag();
    void changed(const QString &user);
    std::optional<FileLock> lockLocked(qint64 fileId);

    std::mutex _mutex;
    sqlite3 *_db = nullptr;
    std::map<const char *, sqlite3_stmt *> _statements;
    QString _dataDir;
    bool _ignoreCase = false;
    QString _instanceId;
    QByteArray _instanceIdBytes;
    quint64 _etagCounter = 0;
    QByteArray _etagPrefix;
    std::function<void(const QString &)> _changeListener;

    static constexpr size_t maxIdleReaders = 16;
    std::mutex _readersMutex;
    std::vector<std::unique_ptr<Reader>> _readers; // idle ones
};

} // namespace TBK
