#include "privatesocketfolder.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <atomic>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TBK {
namespace Platform {

Q_LOGGING_CATEGORY(lcSocketFolder, "pellaris.platform.socketfolder", QtInfoMsg)

namespace {

// lstat, so that a symbolic link in the folder's place is refused rather than followed.
bool isPrivateFolder(const QString &path, mode_t forbiddenBits, QString *error)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a folder").arg(path);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 belongs to another user").arg(path);
        return false;
    }
    if (st.st_mode & forbiddenBits) {
        *error = QStringLiteral("%1 is open to other users (mode %2)").arg(path).arg(st.st_mode & 0777, 0, 8);
        return false;
    }
    return true;
}

// Our own folder that others may enter (a user's chmod, an old umask) is closed
// again rather than given up: given up, no socket of ours could live there, and a
// second start would not find the first. Through a descriptor of the folder itself,
// never following a link; a folder of another user is left as it is.
void closeOwnFolder(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0) {
        if (::fchmod(fd, 0700) == 0) {
            qCWarning(lcSocketFolder) << "Closed the socket folder" << path << "to other users; its mode was"
                                      << QString::number(st.st_mode & 0777, 8);
        }
    }
    ::close(fd);
}

} // namespace

QString privateSocketFolder(const QString &name, QString *error)
{
    QString ignored;
    QString &reason = error ? *error : ignored;
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
        name == QLatin1String(".")) {
        reason = QStringLiteral("invalid folder name %1").arg(name);
        return {};
    }

    // The runtime folder is the user's own and closed to others by definition; one that
    // is not (another user's after "su", or opened up) is never used: the folder below
    // the user's cache folder takes its place, so that every start of the same user in
    // the same environment still meets the others there.
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!base.isEmpty() && QDir::isAbsolutePath(base) && !isPrivateFolder(base, 0077, &reason)) {
        static std::atomic<bool> told {false};
        if (!told.exchange(true))
            qCWarning(lcSocketFolder) << "Not using XDG_RUNTIME_DIR for local sockets:" << reason;
        base.clear();
    }
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        if (base.isEmpty()) {
            reason = QStringLiteral("no runtime or cache folder");
            return {};
        }
        QDir().mkpath(base);
        // Others must not be able to replace our folder inside it.
        if (!isPrivateFolder(base, 0022, &reason))
            return {};
    }

    const QString path = QDir::cleanPath(base) + QLatin1Char('/') + name;
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        reason = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    closeOwnFolder(path);
    if (!isPrivateFolder(path, 0077, &reason))
        return {};
    return path;
}

bool socketPeerIsThisUser(qintptr fd)
{
    if (fd < 0)
        return false;
    struct ucred cred
    {
    };
    socklen_t len = sizeof(cred);
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
}

} // namespace Platform
} // namespace TBK
