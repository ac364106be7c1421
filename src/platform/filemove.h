#pragma once

// Replaces the system's move-file call with renameat2 (RENAME_NOREPLACE) or rename, then syncs the target folder.

#include "dodadlib.h"

#include <QString>

namespace TBK {
namespace Platform {

/// Moves from to to and fails with EEXIST when to exists; an existing target is
/// never replaced, also on file systems without renameat2 support. Both names must
/// be on one file system (EXDEV otherwise). On failure *errorNumber holds the errno value.
DODAD_EXPORT bool moveFileNoReplace(const QString &from, const QString &to, int *errorNumber = nullptr);

/// Makes moveFileNoReplace behave as on a file system without renameat2 flags, so
/// that tests reach its link-and-unlink fallback. Off by default; not for programs.
DODAD_EXPORT void setNoReplaceFlagUnsupportedForTesting(bool unsupported);

/// Moves from to to, atomically replacing an existing file at to.
DODAD_EXPORT bool moveFileReplace(const QString &from, const QString &to, int *errorNumber = nullptr);
/// Like moveFileReplace, but the move is durable only after syncParentFolder(to), which
/// the caller runs when it suits it (on another thread, for several moves at once).
DODAD_EXPORT bool moveFileReplaceUnsynced(const QString &from, const QString &to, int *errorNumber = nullptr);

/// Writes the folder holding path to disk, so that the moves into it are durable.
DODAD_EXPORT bool syncParentFolder(const QString &path, int *errorNumber = nullptr);

} // namespace Platform
} // namespace TBK
