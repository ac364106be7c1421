#pragma once

#include <QString>

namespace TBK {

/// Where names that come from the server (activities, notifications) may lead on disk.
namespace ActivityPaths {
/**
 * The existing file or folder that `relativePath` names below the synced folder
 * `folderPath`, as a canonical path. Empty when a path component is "." or "..",
 * when the path holds a NUL or a backslash, when nothing exists there, or when the
 * canonical path (symbolic links followed) is not inside the folder's canonical path
 * by whole components.
 */
QString resolveInsideFolder(const QString &folderPath, const QString &relativePath);

/// Whether opening `path` with the desktop's default handler could run a program:
/// an executable file, a script, a .desktop entry or another launcher.
bool couldRunWhenOpened(const QString &path);
} // namespace ActivityPaths

} // namespace TBK
