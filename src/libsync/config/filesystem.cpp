#include "config/filesystem.h"

#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <QHash>
#include <QMutex>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const QStringList lockFilePatterns = {QStringLiteral(".~lock."), QStringLiteral("~$")};
const QStringList officeFileExtensions = {QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("xls"),
    QStringLiteral("xlsx"), QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("odt"),
    QStringLiteral("odp")};

// The entry itself, never what a link points to.
bool localStat(const QString &path, struct stat *buf)
{
    return ::lstat(QFile::encodeName(path).constData(), buf) == 0;
}

// The directory entry a path names: trailing "/" and "/." are dropped, so that
// "link/" is the link itself and not what it points to. The root stays "/".
QString entryPath(QString path)
{
    for (;;) {
        if (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
        } else if (path.size() > 2 && path.endsWith(QLatin1String("/."))) {
            path.chop(2);
        } else {
            return path;
        }
    }
}

// Where a folder made read-only keeps the write bits it had, so that making it
// writable again restores exactly those. An extended attribute travels with the
// folder; file systems without them fall back to this process's memory.
const char writeBitsAttribute[] = "user.dravik.writebits";

QMutex &rememberedWriteBitsMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QPair<quint64, quint64>, mode_t> &rememberedWriteBits()
{
    static QHash<QPair<quint64, quint64>, mode_t> bits;
    return bits;
}

void rememberWriteBits(int fd, const struct stat &st, mode_t bits)
{
    const QByteArray value = QByteArray::number(uint(bits), 8);
    if (::fsetxattr(fd, writeBitsAttribute, value.constData(), size_t(value.size()), 0) == 0)
        return;
    QMutexLocker locker(&rememberedWriteBitsMutex());
    rememberedWriteBits().insert({quint64(st.st_dev), quint64(st.st_ino)}, bits);
}

// The remembered write bits, forgotten as they are returned; owner write alone
// when nothing was remembered.
mode_t takeWriteBits(int fd, const struct stat &st)
{
    char value[16] = {};
    const auto size = ::fgetxattr(fd, writeBitsAttribute, value, sizeof(value) - 1);
    if (size > 0) {
        ::fremovexattr(fd, writeBitsAttribute);
        bool ok = false;
        const uint bits = QByteArray(value, int(size)).toUInt(&ok, 8);
        if (ok && bits != 0 && (bits & ~0222u) == 0)
            return mode_t(bits);
    }
    QMutexLocker locker(&rememberedWriteBitsMutex());
    const auto key = qMakePair(quint64(st.st_dev), quint64(st.st_ino));
    if (rememberedWriteBits().contains(key))
        return rememberedWriteBits().take(key);
    return S_IWUSR;
}

} // namespace

namespace TBK {
namespace FileSystem {

time_t getModTime(const QString &filename)
{
    struct stat st
    {
    };
    time_t result = -1;
    if (localStat(filename, &st) && st.st_mtime != 0) {
        result = st.st_mtime;
    } else {
        result = Utility::qDateTimeToTime_t(QFileInfo(filename).lastModified());
        qCWarning(lcFileSystem) << "Could not get modification time for" << filename
                                << "with dodad, using QFileInfo:" << result;
    }
    return result;
}

bool setModTime(const QString &filename, time_t modTime)
{
    if (const int error = checkOperation(Operation::SetTime, filename)) {
        qCWarning(lcFileSystem) << "Error setting mtime for" << filename << "failed:" << qt_error_string(error);
        return false;
    }
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = modTime;
    times[0].tv_usec = times[1].tv_usec = 0;
    const int rc = ::utimes(QFile::encodeName(filename).constData(), times);
    if (rc != 0) {
        qCWarning(lcFileSystem) << "Error setting mtime for" << filename << "failed: rc" << rc << ", errno:" << errno;
        return false;
    }
    return true;
}

qint64 getSize(const QString &filename)
{
    if (isLnkFile(filename)) {
        // The shortcut itself, not what it points to.
        struct stat st
        {
        };
        if (!localStat(filename, &st)) {
            qCWarning(lcFileSystem) << "Could not get size for" << filename << "with dodad"
                                    << Utility::formatWinError(errno);
            return 0;
        }
        return st.st_size;
    }
    return QFileInfo(filename).size();
}

bool fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime)
{
    return getSize(fileName) != previousSize || getModTime(fileName) != previousMtime;
}

bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime)
{
    const qint64 actualSize = getSize(fileName);
    const time_t actualMtime = getModTime(fileName);
    if ((actualSize != previousSize && actualMtime > 0) ||
        (actualMtime != previousMtime && previousMtime > 0 && actualMtime > 0)) {
        qCInfo(lcFileSystem) << "File" << fileName << "has changed:"
                             << "size: " << previousSize << "<->" << actualSize << ", mtime: " << previousMtime << "<->"
                             << actualMtime;
        return false;
    }
    return true;
}

bool fileEquals(const QString &fn1, const QString &fn2)
{
    QFile f1(fn1);
    QFile f2(fn2);
    if (!f1.open(QIODevice::ReadOnly) || !f2.open(QIODevice::ReadOnly)) {
        qCWarning(lcFileSystem) << "fileEquals: Failed to open " << fn1 << "or" << fn2;
        return false;
    }
    if (getSize(fn1) != getSize(fn2)) {
        return false;
    }
    const qint64 bufferSize = 16 * 1024;
    QByteArray buffer1(bufferSize, 0);
    QByteArray buffer2(bufferSize, 0);
    // The sizes may have changed since they were compared: read to the end of both.
    while (!f1.atEnd()) {
        const qint64 r1 = f1.read(buffer1.data(), bufferSize);
        const qint64 r2 = f2.read(buffer2.data(), bufferSize);
        if (r1 != r2 || r1 < 0 || memcmp(buffer1.constData(), buffer2.constData(), size_t(r1)) != 0) {
            return false;
        }
    }
    return f2.atEnd();
}

bool removeRecursively(const QString &requestedPath,
    const std::function<void(const QString &path, bool isDir)> &onDeleted, QStringList *errors)
{
    // "link/" or "link/." name what a link points to; the entry is "link". Without
    // this a link spelt with a trailing slash would look like a folder and be emptied.
    const QString path = entryPath(requestedPath);

    // A link standing where the folder was expected is removed as an entry,
    // like the links inside it: iterating it would empty what it points to.
    struct stat st
    {
    };
    if ((localStat(path, &st) && S_ISLNK(st.st_mode)) || isJunction(path)) {
        QFile link(path);
        const int injected = checkOperation(Operation::Remove, path);
        if (injected != 0 || !link.remove()) {
            const QString reason = injected != 0 ? qt_error_string(injected) : link.errorString();
            if (errors) {
                errors->append(QCoreApplication::translate("FileSystem", "Error removing \"%1\": %2")
                                   .arg(QDir::toNativeSeparators(path), reason));
            }
            qCWarning(lcFileSystem) << "Error removing " << path << ':' << reason;
            return false;
        }
        if (onDeleted) {
            onDeleted(path, false);
        }
        return true;
    }

    bool allRemoved = true;
    QDirIterator di(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);

    while (di.hasNext()) {
        di.next();
        const QFileInfo &fi = di.fileInfo();
        bool removeOk = false;
        // Links and junctions are removed as entries, never followed.
        if (fi.isDir() && !fi.isSymLink() && !isJunction(fi.absoluteFilePath())) {
            removeOk = removeRecursively(path + QLatin1Char('/') + di.fileName(), onDeleted, errors);
        } else {
            QString removeError;
            removeOk = FileSystem::remove(di.filePath(), &removeError);
            if (removeOk) {
                if (onDeleted) {
                    onDeleted(di.filePath(), false);
                }
            } else {
                if (errors) {
                    errors->append(QCoreApplication::translate("FileSystem", "Error removing \"%1\": %2")
                                       .arg(QDir::toNativeSeparators(di.filePath()), removeError));
                }
                qCWarning(lcFileSystem) << "Error removing " << di.filePath() << ':' << removeError;
            }
        }
        if (!removeOk) {
            allRemoved = false;
        }
    }
    if (allRemoved) {
        allRemoved = checkOperation(Operation::Remove, path) == 0 && QDir().rmdir(path);
        if (allRemoved) {
            if (onDeleted) {
                onDeleted(path, true);
            }
        } else {
            if (errors) {
                errors->append(QCoreApplication::translate("FileSystem", "Could not remove folder \"%1\"")
                                   .arg(QDir::toNativeSeparators(path)));
            }
            qCWarning(lcFileSystem) << "Error removing folder" << path;
        }
    }
    return allRemoved;
}

bool setFolderPermissions(const QString &path, FolderPermissions permissions) noexcept
{
    const auto fail = [&path](int error) {
        qCWarning(lcFileSystem) << "error when changing the permissions of" << path << ':' << qt_error_string(error);
        return false;
    };
    // The folder itself, never a link in its place.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    struct stat st
    {
    };
    bool ok = ::fstat(fd, &st) == 0;
    int error = errno;
    if (ok) {
        // Only the write bits change; the others (set-group-ID included) stay.
        const mode_t mode = st.st_mode & 07777;
        if (permissions == FolderPermissions::ReadOnly) {
            qCInfo(lcFileSystem) << path << "will be read only";
            const mode_t writeBits = mode & 0222;
            // A second call finds no write bits left and keeps what the first remembered.
            if (writeBits != 0)
                rememberWriteBits(fd, st, writeBits);
            ok = ::fchmod(fd, mode & ~mode_t(0222)) == 0;
        } else {
            qCInfo(lcFileSystem) << path << "will be read write";
            ok = ::fchmod(fd, mode | takeWriteBits(fd, st)) == 0;
        }
        error = errno;
    }
    ::close(fd);
    return ok ? true : fail(error);
}

bool isFolderReadOnly(const std::filesystem::path &path)
{
    namespace fs = std::filesystem;
    const auto perms = fs::status(path).permissions();
    if (perms == fs::perms::unknown) {
        return false;
    }
    return (perms & fs::perms::owner_write) == fs::perms::none;
}

bool isMatchingOfficeFileExtension(const QString &path)
{
    const auto pathSplit = path.split(QLatin1Char('.'));
    const QString extension = pathSplit.size() > 1 ? pathSplit.last() : QString();
    return officeFileExtensions.contains(extension);
}

QString filePathLockFilePatternMatch(const QString &path)
{
    qCDebug(lcFileSystem) << "Checking if it is a lock file:" << path;
    const auto pathSplit = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pathSplit.isEmpty()) {
        return QString();
    }
    for (const QString &pattern : lockFilePatterns) {
        if (pathSplit.last().startsWith(pattern)) {
            qCDebug(lcFileSystem) << "Found a lock file with prefix:" << pattern << "in path:" << path;
            return pattern;
        }
    }
    return QString();
}

QStringList findAllLockFilesInDir(const QString &dirPath)
{
    QStringList results;
    const QDir dir(dirPath);
    const auto entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString filePath = entry.filePath();
        if (!filePathLockFilePatternMatch(filePath).isEmpty()) {
            results.append(filePath);
        }
    }
    return results;
}

FileLockingInfo lockFileTargetFilePath(const QString &lockFilePath, const QString &lockFileNamePattern)
{
    FileLockingInfo result;
    if (lockFileNamePattern.isEmpty()) {
        return result;
    }

    // The rules apply to the file name only: a folder whose own name begins with a
    // lock prefix ("~$work/") is a folder like any other and keeps its name.
    const int slash = lockFilePath.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return result;
    }
    const QString lockFileFolder = lockFilePath.left(slash);
    const QString lockFileName = lockFilePath.mid(slash + 1);
    auto nameSplit = QString(lockFileName).remove(lockFileNamePattern).split(QLatin1Char('.'));
    if (nameSplit.size() < 2) {
        return result;
    }

    // Lock files may carry characters after the extension ("file.odt#").
    QString &extension = nameSplit.last();
    QString cleanExtension;
    for (const QChar c : qAsConst(extension)) {
        if (c.unicode() < 128 && c.isLetterOrNumber()) {
            cleanExtension += c;
        }
    }
    extension = cleanExtension;
    const QString lockFileNameWithoutPrefix = nameSplit.join(QLatin1Char('.'));
    qCDebug(lcFileSystem) << "Assumed locked/unlocked file path"
                          << lockFileFolder + QLatin1Char('/') + lockFileNameWithoutPrefix
                          << "Going to try to find matching file";

    // Office shortens the document's name in its lock file name, so the
    // document is the file whose name contains what is left.
    const QDir dir(lockFileFolder);
    const auto entries = dir.entryList(QDir::Files, QDir::Unsorted);
    for (const QString &candidate : entries) {
        const bool isLockFile = std::any_of(lockFilePatterns.cbegin(), lockFilePatterns.cend(),
            [&candidate](const QString &pattern) { return candidate.contains(pattern); });
        if (isLockFile || !candidate.contains(lockFileNameWithoutPrefix)) {
            continue;
        }
        const QFileInfo fi(dir.filePath(candidate));
        if (fi.exists()) {
            result.path = fi.absoluteFilePath();
            result.type = static_cast<int>(
                QFile::exists(lockFilePath) ? FileLockingInfo::Type::Locked : FileLockingInfo::Type::Unlocked);
        }
        break;
    }
    return result;
}

} // namespace FileSystem
} // namespace TBK
