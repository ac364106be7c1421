#pragma once

#include "dodadlib.h"

#include <QString>

#include <atomic>

namespace TBK {
namespace FileSystem {

/// The kinds of local change the libraries make to the user's files.
enum class Operation {
    Write, ///< writing data into a file (FileSystem::writeAll, FileSystem::commit)
    Rename, ///< FileSystem::rename, FileSystem::uncheckedRenameReplace
    Remove, ///< FileSystem::remove, FileSystem::moveToTrash, folder removal in FileSystem::removeRecursively
    SetTime, ///< FileSystem::setModTime, c_utimes
    MakeDirectory, ///< FileSystem::mkpath
};

/// Consulted before every local write, rename, removal and time-stamp change the
/// libraries make through FileSystem. Tests install one (see test/support/localfaults.h)
/// to make a chosen operation fail the way the disk would; nothing is installed in a
/// program, and then each operation costs one atomic load.
///
/// Code that changes local files calls the FileSystem functions named above rather
/// than QFile or the C library directly, so that such tests reach it.
class DODAD_EXPORT OperationHook
{
public:
    virtual ~OperationHook();
    /// Called on the thread doing the operation, before it touches the disk. Returns 0
    /// to let it go on, or an errno value (EACCES, ENOSPC, EXDEV, EIO, ...) to make it
    /// fail with that error and change nothing. @p path is the file operated on (for a
    /// rename, the origin).
    virtual int aboutTo(Operation operation, const QString &path) = 0;
};

namespace Detail {
DODAD_EXPORT extern std::atomic<OperationHook *> installedHook;
}

/// Installs @p hook (not owned; nullptr removes it). Not meant to be called while
/// operations run on other threads.
DODAD_EXPORT void setOperationHook(OperationHook *hook);
DODAD_EXPORT OperationHook *operationHook();

/// The injected error for this operation, or 0 when it may go on. On an error, errno
/// is set to it as well. Every FileSystem function that changes a local file calls
/// this first.
DODAD_EXPORT int injectedError(Operation operation, const QString &path);

/// Fast path of injectedError for callers: 0 when no hook is installed.
inline int checkOperation(Operation operation, const QString &path)
{
    if (Q_LIKELY(!Detail::installedHook.load(std::memory_order_acquire)))
        return 0;
    return injectedError(operation, path);
}

} // namespace FileSystem
} // namespace TBK
