#pragma once

#include "vedurazerlib.h"

#include "filesystembase.h"

#include <QString>
#include <QStringList>

#include <ctime>
#include <filesystem>
#include <functional>

namespace TBK {

// The sync library's file helpers, beside the base library's ones in the same
// namespace: times, sizes and change checks, comparison, recursive removal,
// folder protection and office lock files.
namespace FileSystem {

struct FileLockingInfo
{
    enum class Type { Unset = -1, Locked = 0, Unlocked = 1 };
    QString path;
    int type = static_cast<int>(Type::Unset);
};

enum class FolderPermissions {
    ReadOnly = 0,
    ReadWrite = 1,
};

VEDURAZER_EXPORT time_t getModTime(const QString &filename);
VEDURAZER_EXPORT bool setModTime(const QString &filename, time_t modTime);
VEDURAZER_EXPORT qint64 getSize(const QString &filename);

// Whether size or modification time differ from what was recorded.
VEDURAZER_EXPORT bool fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime);
// Like fileChanged, but an unknown (zero) time never counts as a change; logs what changed.
VEDURAZER_EXPORT bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime);

VEDURAZER_EXPORT bool fileEquals(const QString &fn1, const QString &fn2);

// Removes a folder with everything in it, never following links; goes on
// after a failed entry and then keeps the folder.
VEDURAZER_EXPORT bool removeRecursively(const QString &path,
    const std::function<void(const QString &path, bool isDir)> &onDeleted = nullptr, QStringList *errors = nullptr);

// Protects a folder against changes by taking away its write permission bits;
// making it read-write again gives back exactly the write bits it had.
VEDURAZER_EXPORT bool setFolderPermissions(const QString &path, FolderPermissions permissions) noexcept;
VEDURAZER_EXPORT bool isFolderReadOnly(const std::filesystem::path &path);

VEDURAZER_EXPORT bool isMatchingOfficeFileExtension(const QString &path);
VEDURAZER_EXPORT QString filePathLockFilePatternMatch(const QString &path);
VEDURAZER_EXPORT QStringList findAllLockFilesInDir(const QString &dirPath);
VEDURAZER_EXPORT FileLockingInfo lockFileTargetFilePath(
    const QString &lockFilePath, const QString &lockFileNamePattern);

} // namespace FileSystem
} // namespace TBK
