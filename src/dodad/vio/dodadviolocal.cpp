// Replaces the Windows directory search and file-information calls with
// opendir/readdir and fstatat/lstat.
#include "vio/dodadviolocal.h"

#include "filesystembase.h"
#include "filesystemhook.h"
#include "vfs.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

Q_LOGGING_CATEGORY(lcDOdadVioLocal, "pellaris.sync.dodad.vio_local", QtInfoMsg)

struct dodad_vio_handle_t
{
    DIR *dh = nullptr;
    QByteArray path; // the directory, ending with "/"
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

void fillFromStat(dodad_file_stat_s *buf, const struct stat &sb)
{
    buf->inode = sb.st_ino;
    buf->size = sb.st_size;
    buf->modtime = sb.st_mtime;
    buf->changeTime = TBK::FileSystem::changeTimeOf(sb);
}

/// Whether the path still names the directory the listing was opened on.
bool stillTheSameDirectory(const dodad_vio_handle_t *handle, int *error)
{
    struct stat now;
    if (lstat(handle->path.constData(), &now) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISDIR(now.st_mode) || now.st_dev != handle->device || now.st_ino != handle->inode) {
        *error = ENOTDIR;
        return false;
    }
    return true;
}

} // namespace

dodad_vio_handle_t *dodad_vio_local_opendir(const QString &name)
{
    auto handle = std::make_unique<dodad_vio_handle_t>();
    handle->path = QFile::encodeName(name);
    if (!handle->path.endsWith('/'))
        handle->path.append('/');

    handle->dh = opendir(handle->path.constData());
    if (!handle->dh)
        return nullptr; // errno from opendir

    struct stat sb;
    if (fstat(dirfd(handle->dh), &sb) != 0) {
        const int error = errno;
        closedir(handle->dh);
        errno = error;
        return nullptr;
    }
    handle->device = sb.st_dev;
    handle->inode = sb.st_ino;
    return handle.release();
}

int dodad_vio_local_closedir(dodad_vio_handle_t *dhandle)
{
    std::unique_ptr<dodad_vio_handle_t> handle(dhandle);
    if (!handle || !handle->dh) {
        errno = EBADF;
        return -1;
    }
    if (closedir(handle->dh) != 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

std::unique_ptr<dodad_file_stat_s> dodad_vio_local_readdir(dodad_vio_handle_t *handle, TBK::Vfs *vfs)
{
    if (!handle || !handle->dh) {
        errno = EBADF;
        return nullptr;
    }

    struct dirent *dirent = nullptr;
    for (;;) {
        errno = 0;
        dirent = readdir(handle->dh);
        if (!dirent) {
            if (errno != 0) {
                qCWarning(lcDOdadVioLocal) << "readdir error" << errno << strerror(errno) << handle->path;
                errno = EACCES;
                return nullptr;
            }
            // A directory removed or replaced while it was listed yields an empty or
            // partial listing that looks complete; report it as an error instead.
            int error = 0;
            if (!stillTheSameDirectory(handle, &error)) {
                qCWarning(lcDOdadVioLocal)
                    << "Directory vanished while being listed:" << handle->path << strerror(error);
                errno = error;
                return nullptr;
            }
            errno = 0;
            return nullptr;
        }
        if (strcmp(dirent->d_name, ".") != 0 && strcmp(dirent->d_name, "..") != 0)
            break;
    }

    auto fileStat = std::make_unique<dodad_file_stat_s>();
    fileStat->path = QByteArray(dirent->d_name);
    if (fileStat->path.startsWith('.'))
        fileStat->is_hidden = 1;

    // Looked up in the directory that was opened and is being read, not by its path: no
    // walk from the root for every entry, and no other directory put in its place since.
    struct stat sb;
    if (fstatat(dirfd(handle->dh), dirent->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            // Gone since readdir saw it, perhaps with its directory: discovery drops
            // such an entry, and the end of the listing checks the directory.
            fileStat->type = DOdadEnums::ItemTypeSkip;
            errno = 0;
            return fileStat;
        }
        // An entry that exists but cannot be examined (a directory that may be read
        // but not searched) would be dropped as well and then look deleted; the
        // listing fails instead of appearing complete without it.
        qCWarning(lcDOdadVioLocal) << "Cannot examine" << fileStat->path << "in" << handle->path << strerror(error);
        errno = EACCES;
        return nullptr;
    }
    fillFromStat(fileStat.get(), sb);

    if (vfs && vfs->statTypeVirtualFile(fileStat.get(), &sb))
        return fileStat;

    if (S_ISLNK(sb.st_mode))
        fileStat->type = DOdadEnums::ItemTypeSoftLink;
    else if (S_ISDIR(sb.st_mode))
        fileStat->type = DOdadEnums::ItemTypeDirectory;
    else if (S_ISREG(sb.st_mode))
        fileStat->type = DOdadEnums::ItemTypeFile;
    else
        fileStat->type = DOdadEnums::ItemTypeSkip; // FIFOs, sockets, devices
    errno = 0;
    return fileStat;
}

int dodad_vio_local_stat(const QString &uri, dodad_file_stat_s *buf)
{
    struct stat sb;
    if (lstat(QFile::encodeName(uri).constData(), &sb) != 0) {
        const int error = errno;
        // A file that is gone is an answer, not a failure: callers ask to learn just that.
        if (error == ENOENT || error == ENOTDIR)
            qCDebug(lcDOdadVioLocal) << "lstat: no such file" << uri;
        else
            qCWarning(lcDOdadVioLocal) << "lstat failed on" << uri << strerror(error);
        errno = error;
        return -1;
    }
    fillFromStat(buf, sb);
    return 0;
}

int c_utimes(const QString &uri, const struct timeval *times)
{
    // An injected fault has set errno already.
    if (TBK::FileSystem::checkOperation(TBK::FileSystem::Operation::SetTime, uri) != 0)
        return -1;
    return utimes(QFile::encodeName(uri).constData(), times);
}
