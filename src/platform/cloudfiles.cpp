// Replaces the Cloud Files interface (see cloudfiles.h).

#include "platform/cloudfiles.h"

#include "filesystemhook.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace TBK {
namespace Platform {
namespace CloudFiles {

Q_LOGGING_CATEGORY(lcCloudFiles, "pellaris.platform.cloudfiles", QtInfoMsg)

namespace {

constexpr int maxIdentityLength = 4096;
const QString syncRootsKey = QStringLiteral("Software\\DravikDerod\\CloudFilesStandIn\\SyncRoots");

using FileKey = QPair<quint64, quint64>; // device, inode

/// What the store knows of one placeholder. It belongs to the file with this device
/// and inode, as the system keeps the state in the file itself: a file the user renames or
/// moves keeps it, a file put in its place by someone else is not a placeholder.
struct Entry
{
    /// Where the file was last seen.
    QString path;
    bool directory = false;
    QByteArray identity;
    PinState pin = PinUnspecified;
    InSyncState inSync = NotInSync;
    bool dehydrated = false;
    /// Set while a hydration writes into it, kept in the store: a process that ended in the
    /// middle leaves it set, and the partial content is dropped when the entry is next read.
    bool hydrating = false;
    quint64 device = 0;
    quint64 inode = 0;
    /// Size and modification time (in nanoseconds) when last seen at its path. A file met
    /// under another name is taken for this one only while they still match: a rename keeps
    /// them, a new file that was given the freed inode does not.
    qint64 size = -1;
    qint64 mtimeNs = -1;
    /// When the file was made (nanoseconds), where the file system tells: a rename keeps
    /// it, and a file that was given a freed inode has its own.
    qint64 birthNs = -1;
};

struct Connection
{
    QString root;
    CallbackTable callbacks;
    void *context = nullptr;
};

struct Transfer
{
    QString path;
    ConnectionKey key = 0;
    qint64 size = 0;
    qint64 contiguousEnd = 0;
    /// The file being hydrated, opened when the hydration starts and held until it ends:
    /// every byte goes through it, and while it is open its inode cannot be given to a
    /// file created at the path meanwhile, which is never written or emptied.
    int fd = -1;
    quint64 device = 0;
    quint64 inode = 0;
    CallbackInfo info;
    HydrationOutcome outcome;
};

/// Process-wide state; every access holds the mutex. Callbacks are never called with it held.
struct State
{
    QMutex mutex;
    bool loaded = false;
    QHash<FileKey, Entry> entries;
    QHash<ConnectionKey, Connection> connections;
    ConnectionKey nextKey = 1;
    QHash<qint64, Transfer> transfers;
    qint64 nextTransferKey = 0x1000;
    /// Set when the store exists but cannot be read: it is kept aside, nothing is written
    /// over it, and placeholder operations fail until it is repaired.
    bool storeBroken = false;
    QString storeError;
    /// Tests: writes of a hydration that reach this offset fail.
    qint64 failWritesFrom = -1;
};

State &state()
{
    static State s;
    return s;
}

QString storeFilePath()
{
    const QByteArray env = qgetenv("DRAVIK_CLOUDFILES_STORE");
    if (!env.isEmpty())
        return QFile::decodeName(env);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
        QStringLiteral("/dravik-cloudfiles/placeholders.json");
}

QString cleanPath(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

bool statPath(const QString &path, struct stat *sb)
{
    return ::lstat(QFile::encodeName(path).constData(), sb) == 0;
}

/// Puts an unreadable store aside under a name of its own, so that nothing ever writes
/// over what may still be recovered from it.
void setStoreAside(State &s, const QString &path, const QString &reason)
{
    s.storeBroken = true;
    QString aside;
    bool moved = false;
    const QString stem = path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentSecsSinceEpoch());
    for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
        aside = attempt ? stem + QLatin1Char('-') + QString::number(attempt) : stem;
        // Never over an earlier copy: link() fails where the name is taken.
        const QByteArray from = QFile::encodeName(path);
        const QByteArray to = QFile::encodeName(aside);
        if (::link(from.constData(), to.constData()) == 0) {
            moved = ::unlink(from.constData()) == 0;
            if (!moved)
                ::unlink(to.constData());
        } else if (errno != EEXIST) {
            break;
        }
    }
    s.storeError = moved
        ? QStringLiteral("The placeholder store %1 cannot be read (%2); it was kept as %3").arg(path, reason, aside)
        : QStringLiteral("The placeholder store %1 cannot be read (%2)").arg(path, reason);
    qCCritical(lcCloudFiles).noquote() << s.storeError;
}

void load(State &s)
{
    if (s.loaded)
        return;
    s.loaded = true;
    const QString path = storeFilePath();
    const QByteArray native = QFile::encodeName(path);
    struct stat sb;
    if (::lstat(native.constData(), &sb) != 0) {
        if (errno != ENOENT)
            setStoreAside(s, path, QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    if (!S_ISREG(sb.st_mode)) {
        // A link there would lead every write of the store somewhere else.
        setStoreAside(s, path, QStringLiteral("not a regular file"));
        return;
    }
    // The store is the user's own file, but it is still bounded before it is parsed.
    if (sb.st_size > 256 * 1024 * 1024) {
        setStoreAside(s, path, QStringLiteral("too large"));
        return;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    QFile file;
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        const QString reason = QString::fromLocal8Bit(strerror(errno));
        if (fd >= 0)
            ::close(fd);
        setStoreAside(s, path, reason);
        return;
    }
    const QByteArray data = file.readAll();
    QJsonParseError parseError;
    const auto doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject() ||
        !doc.object().value(QStringLiteral("entries")).isObject()) {
        setStoreAside(s, path, QStringLiteral("not a placeholder store"));
        return;
    }
    const auto entries = doc.object().value(QStringLiteral("entries")).toObject();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const auto o = it.value().toObject();
        Entry e;
        e.directory = o.value(QStringLiteral("dir")).toBool();
        e.identity = QByteArray::fromBase64(o.value(QStringLiteral("id")).toString().toLatin1());
        e.pin = PinState(qBound(0, o.value(QStringLiteral("pin")).toInt(), 4));
        e.inSync = o.value(QStringLiteral("inSync")).toBool() ? InSync : NotInSync;
        e.dehydrated = o.value(QStringLiteral("dehydrated")).toBool();
        e.hydrating = o.value(QStringLiteral("hydrating")).toBool();
        e.device = o.value(QStringLiteral("dev")).toString().toULongLong();
        e.inode = o.value(QStringLiteral("ino")).toString().toULongLong();
        // Stores written before entries followed their files are keyed by path.
        e.path = o.contains(QStringLiteral("path")) ? o.value(QStringLiteral("path")).toString() : it.key();
        e.size = o.value(QStringLiteral("size")).toString(QStringLiteral("-1")).toLongLong();
        e.mtimeNs = o.value(QStringLiteral("mtime")).toString(QStringLiteral("-1")).toLongLong();
        e.birthNs = o.value(QStringLiteral("birth")).toString(QStringLiteral("-1")).toLongLong();
        s.entries.insert({e.device, e.inode}, e);
    }
}

/// Whether placeholder state can be read and written; loads the store first.
bool storeUsable(State &s)
{
    load(s);
    return !s.storeBroken;
}

void save(State &s)
{
    QJsonObject entries;
    for (auto it = s.entries.cbegin(); it != s.entries.cend(); ++it) {
        const Entry &e = it.value();
        entries.insert(QStringLiteral("%1:%2").arg(e.device).arg(e.inode),
            QJsonObject {{QStringLiteral("path"), e.path}, {QStringLiteral("dir"), e.directory},
                {QStringLiteral("id"), QString::fromLatin1(e.identity.toBase64())}, {QStringLiteral("pin"), int(e.pin)},
                {QStringLiteral("inSync"), e.inSync == InSync}, {QStringLiteral("dehydrated"), e.dehydrated},
                {QStringLiteral("hydrating"), e.hydrating}, {QStringLiteral("dev"), QString::number(e.device)},
                {QStringLiteral("ino"), QString::number(e.inode)}, {QStringLiteral("size"), QString::number(e.size)},
                {QStringLiteral("mtime"), QString::number(e.mtimeNs)},
                {QStringLiteral("birth"), QString::number(e.birthNs)}});
    }
    if (s.storeBroken) {
        qCWarning(lcCloudFiles) << "Not writing over an unreadable placeholder store";
        return;
    }
    const QString path = storeFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes at the target of a link: the store is never written through one.
    if (QFileInfo(path).isSymLink()) {
        qCWarning(lcCloudFiles) << "Not writing the placeholder store through a link" << path;
        return;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcCloudFiles) << "Cannot write the placeholder store" << path << file.errorString();
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(QJsonObject {{QStringLiteral("entries"), entries}}).toJson(QJsonDocument::Compact));
    if (!file.commit())
        qCWarning(lcCloudFiles) << "Cannot write the placeholder store" << path << file.errorString();
}

bool dropContent(const QString &path);

FileKey keyOf(const struct stat &sb)
{
    return {quint64(sb.st_dev), quint64(sb.st_ino)};
}

qint64 mtimeNsOf(const struct stat &sb)
{
    return qint64(sb.st_mtim.tv_sec) * 1000000000 + qint64(sb.st_mtim.tv_nsec);
}

/// The birth time of the file at path in nanoseconds; -1 where the file system keeps none.
qint64 birthNsOf(const QString &path)
{
    struct statx stx;
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0 ||
        !(stx.stx_mask & STATX_BTIME))
        return -1;
    return qint64(stx.stx_btime.tv_sec) * 1000000000 + qint64(stx.stx_btime.tv_nsec);
}

/// Records how the file at path looks now; true when that changed.
bool noteLook(Entry &e, const QString &path, const struct stat &sb)
{
    const qint64 birth = e.birthNs < 0 ? birthNsOf(path) : e.birthNs;
    const bool changed = e.size != qint64(sb.st_size) || e.mtimeNs != mtimeNsOf(sb) || e.birthNs != birth;
    e.size = qint64(sb.st_size);
    e.mtimeNs = mtimeNsOf(sb);
    e.birthNs = birth;
    return changed;
}

/// Whether a file met under another name than its entry's (at path, when known) is still
/// the file the entry saw: it was born when the entry's file was, where the file system
/// tells. Otherwise a dehydrated placeholder keeps its size (its time may be set by hand),
/// anything else its size and time. A dehydrated placeholder also holds no block, unless
/// a hydration was cut short, whose part is dropped once it is found.
bool stillLooksLike(const Entry &e, const struct stat &sb, const QString &path = QString())
{
    if (bool(S_ISDIR(sb.st_mode)) != e.directory)
        return false;
    if (e.dehydrated && !e.directory && sb.st_blocks > 0 && !e.hydrating)
        return false;
    const qint64 birth = path.isEmpty() ? -1 : birthNsOf(path);
    if (birth >= 0 && e.birthNs >= 0)
        return birth == e.birthNs;
    if (e.size < 0 || qint64(sb.st_size) != e.size)
        return false;
    return (e.dehydrated && !e.directory) || mtimeNsOf(sb) == e.mtimeNs;
}

/// Whether the entry's file still stands at the entry's path.
bool atItsPath(const Entry &e)
{
    struct stat there;
    return statPath(e.path, &there) && quint64(there.st_dev) == e.device && quint64(there.st_ino) == e.inode;
}

bool runningTransferOf(const State &s, const Entry &e)
{
    for (const auto &t : s.transfers) {
        if (t.device == e.device && t.inode == e.inode && t.outcome.state == HydrationOutcome::Running)
            return true;
    }
    return false;
}

/// The entry follows its file to path; a folder's entries below it follow where their
/// files stand at the same place below the new name.
void moveEntry(State &s, Entry &e, const QString &path)
{
    qCInfo(lcCloudFiles) << "Placeholder" << e.path << "was moved to" << path;
    const QString oldPrefix = e.path + QLatin1Char('/');
    e.path = path;
    if (!e.directory)
        return;
    for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (!it->path.startsWith(oldPrefix))
            continue;
        struct stat sb;
        const QString moved = path + QLatin1Char('/') + it->path.mid(oldPrefix.size());
        if (statPath(moved, &sb) && keyOf(sb) == it.key())
            it->path = moved;
    }
}

/// The entry of the file now at path, following a file the user renamed or moved, and
/// dropping one whose inode another file was given.
Entry *findEntry(State &s, const QString &path, bool checkContent = true)
{
    load(s);
    struct stat sb;
    if (!statPath(path, &sb))
        return nullptr;
    auto it = s.entries.find(keyOf(sb));
    if (it == s.entries.end())
        return nullptr;
    bool gone = false;
    bool changed = false;
    if (it->path != path) {
        // A second name of a file that still stands at its own (a hard link) is none.
        if (atItsPath(*it))
            return nullptr;
        gone = !stillLooksLike(*it, sb, path);
        if (!gone)
            moveEntry(s, *it, path);
        changed = true;
    }
    if (!gone && checkContent && it->dehydrated && !it->directory && sb.st_blocks > 0) {
        const bool hydratingHere = runningTransferOf(s, *it);
        if (!hydratingHere && it->hydrating) {
            // A hydration that never ended, or whose content could not be dropped when it
            // failed: what it wrote is not the whole file. The mark stays until the content
            // is gone, so the file is never taken for a complete one (nor for another file).
            qCWarning(lcCloudFiles) << "Dropping the partial content of an interrupted hydration" << path;
            if (dropContent(path)) {
                it->hydrating = false;
                changed = true;
                statPath(path, &sb);
            } else {
                qCWarning(lcCloudFiles) << "Could not drop the partial content of" << path << strerror(errno)
                                        << "; it stays a placeholder";
            }
        } else if (!hydratingHere) {
            // Content appeared in a dehydrated placeholder without a hydration: this is another
            // file (a reused inode), which keeps its content and is no placeholder.
            gone = true;
        }
    }
    if (gone) {
        s.entries.erase(it);
        save(s);
        return nullptr;
    }
    if (noteLook(*it, path, sb) || changed)
        save(s);
    return &it.value();
}

/// The files and folders at and below root, without following a link.
QSet<FileKey> filesBelow(const QString &root)
{
    QSet<FileKey> found;
    struct stat sb;
    if (statPath(root, &sb))
        found.insert(keyOf(sb));
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (statPath(it.next(), &sb))
            found.insert(keyOf(sb));
    }
    return found;
}

void putEntry(State &s, const QString &path, Entry e, const struct stat &sb)
{
    e.path = path;
    e.device = quint64(sb.st_dev);
    e.inode = quint64(sb.st_ino);
    e.birthNs = -1;
    noteLook(e, path, sb);
    s.entries.insert(keyOf(sb), e);
    save(s);
}

QString syncRootKey(const QString &path)
{
    return syncRootsKey + QLatin1Char('\\') +
        QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString registeredRootOf(const QString &path)
{
    QString found;
    Utility::registryWalkSubKeys(HKEY_CURRENT_USER, syncRootsKey, [&](HKEY, const QString &name) {
        const QString root = Utility::registryGetKeyValue(
            HKEY_CURRENT_USER, syncRootsKey + QLatin1Char('\\') + name, QStringLiteral("Path"))
                                 .toString();
        if (!root.isEmpty() && (path == root || path.startsWith(root + QLatin1Char('/'))))
            found = root;
    });
    return found;
}

/// Drops the content of the file at path, keeping its size and times, as a sparse file.
bool dropContent(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat sb;
    if (::lstat(native.constData(), &sb) != 0 || !S_ISREG(sb.st_mode))
        return false;
    if (FileSystem::checkOperation(FileSystem::Operation::Write, path))
        return false;
    const int fd = ::open(native.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, sb.st_size) == 0;
    const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
    ok = ::futimens(fd, times) == 0 && ok;
    ::close(fd);
    return ok;
}

bool setModificationTime(const QString &path, qint64 seconds)
{
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(seconds);
    times[0].tv_usec = times[1].tv_usec = 0;
    return ::lutimes(QFile::encodeName(path).constData(), times) == 0;
}

quint32 attributesOf(const struct stat &sb, const Entry *e, quint32 *reparseTag)
{
    quint32 attrs = S_ISDIR(sb.st_mode) ? quint32(AttributeDirectory) : quint32(AttributeNormal);
    if (reparseTag)
        *reparseTag = 0;
    if (!e)
        return attrs;
    attrs &= ~quint32(AttributeNormal);
    attrs |= AttributeReparsePoint;
    if (reparseTag)
        *reparseTag = ReparseTagCloud;
    if (e->dehydrated && !e->directory)
        attrs |= AttributeSparse;
    if (e->pin == PinPinned)
        attrs |= AttributePinned;
    else if (e->pin == PinUnpinned)
        attrs |= AttributeUnpinned;
    return attrs;
}

/// Whether the file at the transfer's path is still the one it writes into.
bool transferTargetInPlace(const Transfer &t)
{
    struct stat held;
    struct stat current;
    if (t.fd < 0 || ::fstat(t.fd, &held) != 0 || held.st_nlink == 0)
        return false;
    if (!statPath(t.path, &current))
        return false;
    return current.st_dev == held.st_dev && current.st_ino == held.st_ino && quint64(held.st_dev) == t.device &&
        quint64(held.st_ino) == t.inode;
}

/// Drops the content of the open file (at path), keeping its size and times.
bool dropContentOf(int fd, const QString &path)
{
    struct stat sb;
    if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        return false;
    if (FileSystem::checkOperation(FileSystem::Operation::Write, path))
        return false;
    bool ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, sb.st_size) == 0;
    const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
    ok = ::futimens(fd, times) == 0 && ok;
    return ok;
}

void closeTransfer(Transfer &t)
{
    if (t.fd >= 0)
        ::close(t.fd);
    t.fd = -1;
}

/// Marks a transfer failed and puts the placeholder back in its dehydrated state. Only the
/// file the transfer opened is emptied, and only while it still stands at the path.
void failTransfer(State &s, Transfer &t)
{
    if (t.outcome.state != HydrationOutcome::Running)
        return;
    t.outcome.state = HydrationOutcome::Failed;
    if (transferTargetInPlace(t)) {
        Entry *e = findEntry(s, t.path, false);
        if (e && e->device == t.device && e->inode == t.inode) {
            // A disk that refused the data may refuse the truncation too (an immutable
            // file, a read-only remount): the partial content then keeps the hydration's
            // mark, so it stays a placeholder and is dropped as soon as the disk allows.
            const bool dropped = dropContentOf(t.fd, t.path);
            if (!dropped)
                qCWarning(lcCloudFiles) << "Could not drop the partial content of" << t.path << strerror(errno);
            e->dehydrated = true;
            e->hydrating = !dropped;
            save(s);
        }
    }
    closeTransfer(t);
}

void runOnThread(std::function<void()> fn)
{
    QThread *thread = QThread::create(std::move(fn));
    // The thread object lives on the caller's thread; it is freed there once the thread ended.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

} // namespace

QString errorText(HResult code)
{
    switch (quint32(code)) {
    case CfOk:
        return QStringLiteral("The operation completed successfully.");
    case CfFail:
        return QStringLiteral("Unspecified error");
    case CfInvalidArg:
        return QStringLiteral("The parameter is incorrect.");
    case CfInvalidHandle:
        return QStringLiteral("The handle is invalid.");
    case CfFileNotFound:
        return QStringLiteral("The system cannot find the file specified.");
    case CfMoreData:
        return QStringLiteral("More data is available.");
    case CfNotUnderSyncRoot:
        return QStringLiteral("The operation is only supported on files under a cloud sync root.");
    case CfNotACloudFile:
        return QStringLiteral("The file is not a cloud file.");
    case CfNotConnected:
        return QStringLiteral("The cloud sync provider is not connected.");
    case CfAlreadyConnected:
        return QStringLiteral("The cloud sync root is already connected with another cloud sync provider.");
    case CfInvalidRequest:
        return QStringLiteral("The cloud operation is invalid.");
    case CfAccessDenied:
        return QStringLiteral("Access is denied.");
    case 0x800700B7:
        return QStringLiteral("Cannot create a file when that file already exists.");
    case CfMetadataCorrupt:
        return QStringLiteral("The cloud file metadata is corrupt and unreadable.");
    default:
        return QString::asprintf("Unknown error 0x%0X", quint32(code));
    }
}

QString currentUserSid()
{
    // The identifier that maps Unix user ids into the security-identifier space.
    return QStringLiteral("S-1-22-1-%1").arg(::geteuid());
}

HResult registerSyncRoot(
    const QString &path, const SyncRegistration &registration, const SyncPolicies &policies, quint32 flags)
{
    const QString root = cleanPath(path);
    if (root.isEmpty() || !QFileInfo(root).isDir() || registration.providerName.isEmpty())
        return HResult(CfInvalidArg);
    const QString key = syncRootKey(root);
    if (!(flags & RegisterUpdate) && Utility::registryKeyExists(HKEY_CURRENT_USER, key))
        return HResult(0x800700B7);
    const bool ok = Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("Path"), REG_SZ, root) &&
        Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, key, QStringLiteral("ProviderName"), REG_SZ, registration.providerName) &&
        Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, key, QStringLiteral("ProviderVersion"), REG_SZ, registration.providerVersion) &&
        Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, key, QStringLiteral("ProviderId"), REG_SZ, registration.providerId.toString()) &&
        Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, key, QStringLiteral("HydrationPolicy"), REG_DWORD, policies.hydration) &&
        Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, key, QStringLiteral("PopulationPolicy"), REG_DWORD, policies.population) &&
        Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, key, QStringLiteral("InSyncPolicy"), REG_DWORD, int(policies.inSync)) &&
        Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, key, QStringLiteral("HardLinkPolicy"), REG_DWORD, policies.hardLink);
    if (!ok)
        return HResult(CfAccessDenied);
    // The root itself carries a pin state, from which its placeholders inherit theirs.
    struct stat sb;
    State &s = state();
    QMutexLocker lock(&s.mutex);
    if (!storeUsable(s))
        return HResult(CfMetadataCorrupt);
    if (!findEntry(s, root) && statPath(root, &sb)) {
        Entry e;
        e.directory = true;
        e.inSync = InSync;
        putEntry(s, root, e, sb);
    }
    return HResult(CfOk);
}

HResult unregisterSyncRoot(const QString &path)
{
    const QString root = cleanPath(path);
    const QString key = syncRootKey(root);
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, key))
        return HResult(CfNotUnderSyncRoot);
    // Live connections stay: each belongs to an object that ends it itself.
    return Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, key) ? HResult(CfOk) : HResult(CfAccessDenied);
}

bool isSyncRootRegistered(const QString &path, SyncRegistration *registration)
{
    const QString key = syncRootKey(cleanPath(path));
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, key))
        return false;
    if (registration) {
        registration->providerName =
            Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("ProviderName")).toString();
        registration->providerVersion =
            Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("ProviderVersion")).toString();
        registration->providerId =
            QUuid(Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("ProviderId")).toString());
    }
    return true;
}

HResult connectSyncRoot(
    const QString &path, const CallbackTable &callbacks, void *context, quint32 flags, ConnectionKey *key)
{
    Q_UNUSED(flags)
    const QString root = cleanPath(path);
    if (!key)
        return HResult(CfInvalidArg);
    if (!isSyncRootRegistered(root))
        return HResult(CfNotUnderSyncRoot);
    const QSet<FileKey> present = filesBelow(root);
    State &s = state();
    QMutexLocker lock(&s.mutex);
    // Without its placeholder store the root would show placeholders as plain files.
    if (!storeUsable(s))
        return HResult(CfMetadataCorrupt);
    for (const auto &c : qAsConst(s.connections)) {
        if (c.root == root)
            return HResult(CfAlreadyConnected);
    }
    // An entry follows its file wherever the user moves it inside the root, so only here,
    // where the whole root is seen, is one whose file left the root known to be gone.
    bool pruned = false;
    for (auto it = s.entries.begin(); it != s.entries.end();) {
        if ((it->path == root || it->path.startsWith(root + QLatin1Char('/'))) && !present.contains(it.key())) {
            it = s.entries.erase(it);
            pruned = true;
        } else {
            ++it;
        }
    }
    if (pruned)
        save(s);
    *key = s.nextKey++;
    s.connections.insert(*key, Connection {root, callbacks, context});
    return HResult(CfOk);
}

HResult disconnectSyncRoot(ConnectionKey key)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.connections.remove(key) ? HResult(CfOk) : HResult(CfNotConnected);
}

HResult openFileWithOplock(const QString &path, Handle *handle)
{
    *handle = Handle();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return HResult(errno == ENOENT ? CfFileNotFound : CfAccessDenied);
    handle->fd = fd;
    handle->path = cleanPath(path);
    return HResult(CfOk);
}

Handle createFile(const QString &path)
{
    Handle h;
    // A symbolic link is never followed: a placeholder operation must not reach outside the folder.
    h.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (h.fd >= 0)
        h.path = cleanPath(path);
    return h;
}

void closeHandle(Handle &handle)
{
    if (handle.fd >= 0)
        ::close(handle.fd);
    handle = Handle();
}

HResult getPlaceholderInfo(const Handle &handle, int bufferSize, PlaceholderBasicInfo *info)
{
    if (!handle || !info)
        return HResult(CfInvalidHandle);
    State &s = state();
    QMutexLocker lock(&s.mutex);
    const Entry *e = findEntry(s, handle.path);
    if (!e)
        return HResult(CfNotACloudFile);
    if (PlaceholderBasicInfoFixedSize + e->identity.size() > bufferSize)
        return HResult(CfMoreData);
    info->pinState = e->pin;
    info->inSyncState = e->inSync;
    info->fileIdentity = e->identity;
    return HResult(CfOk);
}

HResult createPlaceholder(const QString &directory, const QString &name, const FsMetadata &metadata,
    const QByteArray &identity, quint32 flags)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String("..") || identity.size() > maxIdentityLength || metadata.fileSize < 0)
        return HResult(CfInvalidArg);
    const QString path = cleanPath(directory + QLatin1Char('/') + name);
    const QString root = registeredRootOf(path);
    if (root.isEmpty())
        return HResult(CfNotUnderSyncRoot);
    // A folder replaced by a symbolic link must not lead the placeholder out of the root.
    const QString realDirectory = QFileInfo(directory).canonicalFilePath();
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    if (realDirectory.isEmpty() ||
        (realDirectory != realRoot && !realDirectory.startsWith(realRoot + QLatin1Char('/'))))
        return HResult(CfNotUnderSyncRoot);
    {
        State &s = state();
        QMutexLocker lock(&s.mutex);
        if (!storeUsable(s))
            return HResult(CfMetadataCorrupt);
    }
    const QByteArray native = QFile::encodeName(path);
    const bool directoryPlaceholder = metadata.attributes & AttributeDirectory;
    struct stat sb;
    if (directoryPlaceholder) {
        if (::lstat(native.constData(), &sb) != 0) {
            if (::mkdir(native.constData(), 0777) != 0 || ::lstat(native.constData(), &sb) != 0)
                return HResult(CfAccessDenied);
        } else if (!S_ISDIR(sb.st_mode)) {
            return HResult(0x800700B7);
        }
    } else {
        // Never replaces what is there: an existing file is the user's.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            return HResult(errno == EEXIST ? 0x800700B7 : (errno == ENOENT ? CfFileNotFound : CfAccessDenied));
        const bool ok = ::ftruncate(fd, metadata.fileSize) == 0;
        ::close(fd);
        if (!ok) {
            ::unlink(native.constData());
            return HResult(CfFail);
        }
    }
    if (metadata.modificationTime > 0)
        setModificationTime(path, metadata.modificationTime);
    if (::lstat(native.constData(), &sb) != 0)
        return HResult(CfFail);
    Entry e;
    e.directory = directoryPlaceholder;
    e.identity = identity;
    e.inSync = (flags & CreateMarkInSync) ? InSync : NotInSync;
    e.dehydrated = !directoryPlaceholder;
    State &s = state();
    QMutexLocker lock(&s.mutex);
    load(s);
    putEntry(s, path, e, sb);
    return HResult(CfOk);
}

HResult convertToPlaceholder(const Handle &handle, const QByteArray &identity, quint32 flags)
{
    if (!handle)
        return HResult(CfInvalidHandle);
    if (identity.size() > maxIdentityLength)
        return HResult(CfInvalidArg);
    if (registeredRootOf(handle.path).isEmpty())
        return HResult(CfNotUnderSyncRoot);
    struct stat sb;
    if (::fstat(handle.fd, &sb) != 0)
        return HResult(CfFail);
    {
        State &s = state();
        QMutexLocker lock(&s.mutex);
        if (!storeUsable(s))
            return HResult(CfMetadataCorrupt);
    }
    const bool dehydrate = (flags & ConvertDehydrate) && S_ISREG(sb.st_mode);
    if (dehydrate && !dropContent(handle.path))
        return HResult(CfAccessDenied);
    State &s = state();
    QMutexLocker lock(&s.mutex);
    Entry e;
    if (const Entry *old = findEntry(s, handle.path))
        e = *old;
    e.directory = S_ISDIR(sb.st_mode);
    e.identity = identity;
    if (flags & ConvertMarkInSync)
        e.inSync = InSync;
    e.dehydrated = e.dehydrated || dehydrate;
    putEntry(s, handle.path, e, sb);
    return HResult(CfOk);
}

HResult updatePlaceholder(const Handle &handle, const FsMetadata *metadata, const QByteArray &identity, quint32 flags)
{
    if (!handle)
        return HResult(CfInvalidHandle);
    if (identity.size() > maxIdentityLength)
        return HResult(CfInvalidArg);
    State &s = state();
    QMutexLocker lock(&s.mutex);
    Entry *e = findEntry(s, handle.path);
    if (!e)
        return HResult(CfNotACloudFile);
    if (metadata && !e->directory && e->dehydrated && metadata->fileSize >= 0) {
        // A dehydrated placeholder takes the new logical size; a hydrated one keeps its content.
        const int fd = ::open(QFile::encodeName(handle.path).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool resized = fd >= 0 && ::ftruncate(fd, metadata->fileSize) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!resized)
            return HResult(CfAccessDenied);
    }
    if (metadata && metadata->modificationTime > 0)
        setModificationTime(handle.path, metadata->modificationTime);
    if ((flags & UpdateDehydrate) && !e->directory) {
        if (!dropContent(handle.path))
            return HResult(CfAccessDenied);
        e->dehydrated = true;
    }
    e->identity = identity;
    if (flags & UpdateMarkInSync)
        e->inSync = InSync;
    save(s);
    return HResult(CfOk);
}

HResult setPinState(const Handle &handle, PinState pinState, quint32 flags)
{
    if (!handle)
        return HResult(CfInvalidHandle);
    if (pinState < PinUnspecified || pinState > PinInherit)
        return HResult(CfInvalidArg);
    State &s = state();
    QMutexLocker lock(&s.mutex);
    Entry *e = findEntry(s, handle.path);
    if (!e)
        return HResult(CfNotACloudFile);
    if (!(flags & SetPinRecurseOnly))
        e->pin = pinState;
    if (flags & (SetPinRecurse | SetPinRecurseOnly)) {
        const QString prefix = handle.path + QLatin1Char('/');
        for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
            if (it->path.startsWith(prefix) && atItsPath(*it))
                it->pin = pinState;
        }
    }
    save(s);
    return HResult(CfOk);
}

quint32 fileAttributes(const QString &path)
{
    struct stat sb;
    const QString clean = cleanPath(path);
    if (!statPath(clean, &sb))
        return InvalidFileAttributes;
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return attributesOf(sb, findEntry(s, clean), nullptr);
}

quint32 fileAttributesForStat(const struct stat &sb, quint32 *reparseTag)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    load(s);
    auto it = s.entries.find(keyOf(sb));
    if (it == s.entries.end())
        return attributesOf(sb, nullptr, reparseTag);
    if (atItsPath(*it))
        return attributesOf(sb, findEntry(s, it->path), reparseTag);
    // A listing names no path: a file moved from its entry's path is taken for that
    // placeholder while it looks as the entry saw it. The look-up by name that follows
    // moves the entry, or drops it for another file.
    return attributesOf(sb, stillLooksLike(*it, sb) ? &it.value() : nullptr, reparseTag);
}

HResult transferData(
    ConnectionKey key, qint64 transferKey, quint32 status, const char *buffer, qint64 offset, qint64 length)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    auto it = s.transfers.find(transferKey);
    if (it == s.transfers.end() || it->key != key || !s.connections.contains(key))
        return HResult(CfInvalidRequest);
    Transfer &t = it.value();
    if (t.outcome.state != HydrationOutcome::Running)
        return HResult(CfInvalidRequest);
    t.outcome.transfers.append({offset, length});
    if (status != StatusSuccess) {
        t.outcome.errorCompleted = true;
        failTransfer(s, t);
        return HResult(CfOk);
    }
    if (!buffer || offset < 0 || length <= 0 || offset + length > t.size)
        return HResult(CfInvalidArg);
    if (!transferTargetInPlace(t)) {
        // Another file stands at the path now: it is neither written nor emptied.
        qCWarning(lcCloudFiles) << "The placeholder was replaced during its hydration" << t.path;
        t.outcome.state = HydrationOutcome::Failed;
        closeTransfer(t);
        return HResult(CfInvalidRequest);
    }
    struct stat sb;
    if (::fstat(t.fd, &sb) != 0) {
        failTransfer(s, t);
        return HResult(CfFail);
    }
    qint64 written = 0;
    while (written < length) {
        if (s.failWritesFrom >= 0 && offset + written + (length - written) > s.failWritesFrom) {
            errno = EIO;
            break;
        }
        if (FileSystem::checkOperation(FileSystem::Operation::Write, t.path))
            break;
        const ssize_t n = ::pwrite(t.fd, buffer + written, size_t(length - written), off_t(offset + written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    // Data arriving from the provider is not a change of the file: its times stay.
    const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
    const bool timesKept = ::futimens(t.fd, times) == 0;
    if (written != length || !timesKept) {
        // A block that did not reach the disk fails the whole hydration: the file goes
        // back to a placeholder rather than keeping a hole that reads as zeros.
        qCWarning(lcCloudFiles) << "Could not write the hydrated data of" << t.path << strerror(errno);
        failTransfer(s, t);
        return HResult(CfFail);
    }
    if (offset <= t.contiguousEnd)
        t.contiguousEnd = qMax(t.contiguousEnd, offset + length);
    if (t.contiguousEnd == t.size) {
        if (::fsync(t.fd) != 0) {
            qCWarning(lcCloudFiles) << "Could not flush the hydrated data of" << t.path << strerror(errno);
            failTransfer(s, t);
            return HResult(CfFail);
        }
        Entry *e = findEntry(s, t.path);
        if (e && e->device == t.device && e->inode == t.inode) {
            e->dehydrated = false;
            e->hydrating = false;
            save(s);
        }
        t.outcome.state = HydrationOutcome::Hydrated;
        closeTransfer(t);
    }
    return HResult(CfOk);
}

HResult reportProviderProgress(ConnectionKey key, qint64 transferKey, qint64 total, qint64 completed)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    auto it = s.transfers.find(transferKey);
    if (it == s.transfers.end() || it->key != key)
        return HResult(CfInvalidRequest);
    it->outcome.progress.append({total, completed});
    return HResult(CfOk);
}

qint64 hydrate(const QString &path)
{
    const QString clean = cleanPath(path);
    State &s = state();
    Callback fetch = nullptr;
    CallbackInfo info;
    {
        QMutexLocker lock(&s.mutex);
        // A second open of a file in hydration waits for the running transfer: two
        // transfers into one file could empty what the other one wrote.
        for (auto it = s.transfers.cbegin(); it != s.transfers.cend(); ++it) {
            if (it->path == clean && it->outcome.state == HydrationOutcome::Running)
                return it.key();
        }
        Entry *e = findEntry(s, clean);
        if (!e || e->directory || !e->dehydrated)
            return 0;
        const Connection *connection = nullptr;
        ConnectionKey key = 0;
        for (auto it = s.connections.cbegin(); it != s.connections.cend(); ++it) {
            if (clean.startsWith(it->root + QLatin1Char('/'))) {
                connection = &it.value();
                key = it.key();
            }
        }
        if (!connection || !connection->callbacks.fetchData)
            return 0;
        const int fd = ::open(QFile::encodeName(clean).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat sb;
        if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || quint64(sb.st_dev) != e->device ||
            quint64(sb.st_ino) != e->inode) {
            if (fd >= 0)
                ::close(fd);
            return 0;
        }
        fetch = connection->callbacks.fetchData;
        info.connectionKey = key;
        info.transferKey = s.nextTransferKey++;
        info.callbackContext = connection->context;
        info.normalizedPath = clean;
        info.fileSize = sb.st_size;
        info.requiredFileOffset = 0;
        info.requiredLength = sb.st_size;
        Transfer t;
        t.path = clean;
        t.key = key;
        t.size = sb.st_size;
        t.fd = fd;
        t.device = quint64(sb.st_dev);
        t.inode = quint64(sb.st_ino);
        t.info = info;
        t.outcome.state = HydrationOutcome::Running;
        s.transfers.insert(info.transferKey, t);
        e->hydrating = true;
        save(s);
    }
    runOnThread([fetch, info]() {
        fetch(info);
        // The open the program waits for ends with the callback: what did not arrive by
        // then fails it, and the file stays a placeholder.
        State &s = state();
        QMutexLocker lock(&s.mutex);
        auto it = s.transfers.find(info.transferKey);
        if (it == s.transfers.end() || it->outcome.state != HydrationOutcome::Running)
            return;
        if (it->contiguousEnd == it->size && it->size == 0 && transferTargetInPlace(*it)) {
            if (Entry *e = findEntry(s, it->path)) {
                e->dehydrated = false;
                e->hydrating = false;
                save(s);
            }
            it->outcome.state = HydrationOutcome::Hydrated;
            closeTransfer(*it);
        } else {
            failTransfer(s, it.value());
        }
    });
    return info.transferKey;
}

bool cancelHydration(qint64 transferKey)
{
    State &s = state();
    Callback cancel = nullptr;
    CallbackInfo info;
    {
        QMutexLocker lock(&s.mutex);
        auto it = s.transfers.constFind(transferKey);
        if (it == s.transfers.cend() || it->outcome.state != HydrationOutcome::Running)
            return false;
        const auto connection = s.connections.constFind(it->key);
        if (connection == s.connections.cend() || !connection->callbacks.cancelFetchData)
            return false;
        cancel = connection->callbacks.cancelFetchData;
        info = it->info;
    }
    runOnThread([cancel, info]() { cancel(info); });
    return true;
}

HydrationOutcome hydrationOutcome(qint64 transferKey)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.transfers.value(transferKey).outcome;
}

void resetForTests()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.entries.clear();
    s.connections.clear();
    for (auto &t : s.transfers)
        closeTransfer(t);
    s.transfers.clear();
    s.loaded = false;
    s.storeBroken = false;
    s.storeError.clear();
    s.failWritesFrom = -1;
}

QString storeError()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    load(s);
    return s.storeError;
}

void failHydrationWritesFromForTests(qint64 offset)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.failWritesFrom = offset;
}

} // namespace CloudFiles
} // namespace Platform
} // namespace TBK
