#include "folderlock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TBK {

const QString FolderLock::lockFileName = QStringLiteral(".sync_folder.db-lock");

namespace {

qint64 readPid(int fd)
{
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
    if (n <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(buffer, int(n)).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

QString folderLockErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

FolderLock::~FolderLock()
{
    release();
}

FolderLock::Outcome FolderLock::tryLock(const QString &folder)
{
    release();
    _holderPid = 0;
    _errorString.clear();
    _path = folder + lockFileName;
    const QByteArray path = QFile::encodeName(_path);

    // A holder that ends removes the file while it still holds it; whoever opened the
    // old file in the meantime gets a lock on a removed file and tries again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd =
            ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            _errorString = error == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(_path)
                                          : QStringLiteral("%1: %2").arg(_path, folderLockErrnoText(error));
            return Outcome::Failed;
        }
        struct stat opened
        {
        };
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            _errorString = QStringLiteral("%1 is not a regular file").arg(_path);
            return Outcome::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                _holderPid = readPid(fd);
                ::close(fd);
                return Outcome::HeldElsewhere;
            }
            ::close(fd);
            if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL)
                return Outcome::Unsupported;
            _errorString = QStringLiteral("%1: %2").arg(_path, folderLockErrnoText(error));
            return Outcome::Failed;
        }
        struct stat current
        {
        };
        if (::lstat(path.constData(), &current) != 0 || current.st_ino != opened.st_ino ||
            current.st_dev != opened.st_dev) {
            ::close(fd);
            continue;
        }
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
            // Only the message of a later client would lack the number.
        }
        _fd = fd;
        return Outcome::Locked;
    }
    _errorString = QStringLiteral("%1 keeps being replaced").arg(_path);
    return Outcome::Failed;
}

void FolderLock::release()
{
    if (_fd < 0)
        return;
    // Removed while still held, so nobody can lock this file after it is let go.
    ::unlink(QFile::encodeName(_path).constData());
    ::close(_fd);
    _fd = -1;
}

} // namespace TBK
