#pragma once

// Replaces the system's free-space and volume-information calls with statvfs, statfs and /proc/self/mountinfo.

#include "dodadlib.h"

#include <QString>

namespace TBK {
namespace Platform {

/// Bytes the calling user may still write on the file system holding path, -1 on failure.
DODAD_EXPORT qint64 availableDiskSpace(const QString &path);

/// Name of the file system holding path, with the names the rest of the client knows
/// for FAT ("FAT32"), exFAT ("exFAT") and NTFS ("NTFS"); other file systems keep
/// their own names ("ext4", "tmpfs", "btrfs"). A path that does not exist yet is
/// looked up through its nearest existing parent. Empty for relative paths or on failure.
/// Tests that need another file system than the one they run on set
/// DRAVIK_TEST_FILESYSTEM_TYPE to the name this function should answer for every path.
DODAD_EXPORT QString fileSystemName(const QString &path);

/// Whether file names on the file system holding path follow Windows' rules: FAT,
/// exFAT, NTFS and SMB/CIFS shares refuse reserved device names, the characters
/// \ : ? * " < > | and control characters, and drop trailing dots and spaces.
DODAD_EXPORT bool hasWindowsFileNameRules(const QString &path);

/// The longest file name, in bytes, the file system holding path accepts (255 when
/// it cannot be told).
DODAD_EXPORT int maxFileNameBytes(const QString &path);

} // namespace Platform
} // namespace TBK
