#pragma once

#include "dodadfilestat.h"
#include "dodadlib.h"

#include <sys/time.h>

#include <memory>

namespace TBK {
class Vfs;
}

/// An open directory listing, owned by the caller from opendir to closedir.
struct dodad_vio_handle_t;

/// Opens a directory for listing; null with errno set (ENOENT, EACCES, ENOTDIR, ...).
DODAD_EXPORT dodad_vio_handle_t *dodad_vio_local_opendir(const QString &name);

/// Closes the listing and frees the handle in every case; 0, or -1 with errno EBADF.
DODAD_EXPORT int dodad_vio_local_closedir(dodad_vio_handle_t *dhandle);

/// The next entry, without "." and "..". Null at the end (errno 0) or on an error
/// (errno set), also when the directory vanished or was replaced while being listed.
/// An entry that vanished since the directory was read comes back as ItemTypeSkip, and
/// so does anything that is neither a regular file, a directory nor a symbolic link;
/// an entry that is there but cannot be examined ends the listing with EACCES. A
/// virtual-file object, when given, may classify the entry first; it receives the
/// entry's lstat result as its platform data.
DODAD_EXPORT std::unique_ptr<dodad_file_stat_s> dodad_vio_local_readdir(dodad_vio_handle_t *dhandle, TBK::Vfs *vfs);

/// Fills inode, size, modification and change time of a path (not following a final symbolic
/// link); 0, or -1 with errno set.
DODAD_EXPORT int dodad_vio_local_stat(const QString &uri, dodad_file_stat_s *buf);

/// Sets access and modification time (times[0], times[1]); both to now when times is null.
/// 0, or -1 with errno set.
DODAD_EXPORT int c_utimes(const QString &uri, const struct timeval *times);
