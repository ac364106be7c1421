// Replaces the system's move-file call with renameat2 (RENAME_NOREPLACE) or rename, then syncs the target folder.

#include "platform/filemove.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TBK {
namespace Platform {

namespace {
std::atomic<bool> noReplaceFlagUnsupported {false};

// The move is complete on disk only once the folder entry is written.
int syncFolderOf(const QByteArray &path)
{
    const auto folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

void syncParentFolder(const QByteArray &path)
{
    syncFolderOf(path);
}

bool fail(int *errorNumber, int error)
{
    if (errorNumber)
        *errorNumber = error;
    return false;
}

// For file systems that refuse renameat2's flags: a hard link cannot replace an
// existing name, so link + unlink keeps the no-replace promise.
bool linkAndUnlink(const QByteArray &from, const QByteArray &to, int *errorNumber)
{
    if (::link(from.constData(), to.constData()) == 0) {
        if (::unlink(from.constData()) != 0) {
            const int error = errno;
            ::unlink(to.constData());
            return fail(errorNumber, error);
        }
        return true;
    }
    const int linkError = errno;
    if (linkError == EEXIST)
        return fail(errorNumber, EEXIST);
    // No hard links here (FAT and others) or a folder: check, then rename. Another
    // process could create the target in between; nothing better exists on such
    // file systems.
    struct stat st
    {
    };
    if (::lstat(to.constData(), &st) == 0)
        return fail(errorNumber, EEXIST);
    if (errno != ENOENT)
        return fail(errorNumber, errno);
    if (::rename(from.constData(), to.constData()) != 0)
        return fail(errorNumber, errno);
    return true;
}
} // namespace

bool moveFileNoReplace(const QString &from, const QString &to, int *errorNumber)
{
    const auto source = QFile::encodeName(from);
    const auto target = QFile::encodeName(to);
    const bool flagUnsupported = noReplaceFlagUnsupported.load(std::memory_order_relaxed);
    if (flagUnsupported ||
        ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) != 0) {
        const int error = flagUnsupported ? EINVAL : errno;
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
            return fail(errorNumber, error);
        if (!linkAndUnlink(source, target, errorNumber))
            return false;
    }
    syncParentFolder(target);
    if (errorNumber)
        *errorNumber = 0;
    return true;
}

void setNoReplaceFlagUnsupportedForTesting(bool unsupported)
{
    noReplaceFlagUnsupported.store(unsupported, std::memory_order_relaxed);
}

bool syncParentFolder(const QString &path, int *errorNumber)
{
    const int error = syncFolderOf(QFile::encodeName(path));
    if (errorNumber)
        *errorNumber = error;
    return error == 0;
}

bool moveFileReplaceUnsynced(const QString &from, const QString &to, int *errorNumber)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return fail(errorNumber, errno);
    if (errorNumber)
        *errorNumber = 0;
    return true;
}

bool moveFileReplace(const QString &from, const QString &to, int *errorNumber)
{
    const auto source = QFile::encodeName(from);
    const auto target = QFile::encodeName(to);
    if (::rename(source.constData(), target.constData()) != 0)
        return fail(errorNumber, errno);
    syncParentFolder(target);
    if (errorNumber)
        *errorNumber = 0;
    return true;
}

} // namespace Platform
} // namespace TBK
