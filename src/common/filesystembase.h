#pragma once

#include "dodadlib.h"
#include "filesystemhook.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QString>

class QSaveFile;
struct stat;

namespace TBK {

DODAD_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcFileSystem)

    /// Local file operations shared by every layer. Failing helpers return false and, when
    /// given a non-null error pointer, the reason as text.
    namespace FileSystem
{

    /// Paths need no long-path form here: returned unchanged.
    DODAD_EXPORT QString pathtoUNC(const QString &str);
    DODAD_EXPORT QString longWinPath(const QString &inpath);

    /// Whether the file exists; a fileInfo for the same path is trusted as it is.
    DODAD_EXPORT bool fileExists(const QString &filename, const QFileInfo &fileInfo = QFileInfo());
    /// The inode of the entry itself (a link is not followed); false when it cannot be read.
    DODAD_EXPORT bool getInode(const QString &filename, quint64 *inode);
    /// The inode and the time of the last status change (nanoseconds since the epoch) of
    /// the entry itself; false when they cannot be read. Every write, rename onto the name
    /// or change of times moves the change time, and no program can set it back: the two
    /// tell one version of a file from a later one where size and modification time cannot.
    DODAD_EXPORT bool getInodeAndChangeTime(const QString &filename, quint64 *inode, qint64 *changeTime);
    /// The status-change time of a stat result, in nanoseconds since the epoch.
    DODAD_EXPORT qint64 changeTimeOf(const struct stat &st);

    /// Renames without ever replacing an existing destination (also not a dangling link,
    /// and not a file another program creates at the same moment). On failure errno
    /// holds the reason (EXDEV: the two names are on different file systems).
    DODAD_EXPORT bool rename(
        const QString &originFileName, const QString &destinationFileName, QString *errorString = nullptr);
    /// Renames, replacing an existing (also read-only) destination. errorString must not be null.
    DODAD_EXPORT bool uncheckedRenameReplace(
        const QString &originFileName, const QString &destinationFileName, QString *errorString);
    /// Like uncheckedRenameReplace, but the rename is durable only once syncParentFolder()
    /// of the destination has returned: the caller runs it, perhaps on another thread.
    DODAD_EXPORT bool uncheckedRenameReplaceUnsynced(
        const QString &originFileName, const QString &destinationFileName, QString *errorString);
    /// Writes the folder holding @p path to disk (the renames into it become durable).
    DODAD_EXPORT bool syncParentFolder(const QString &path, QString *errorString = nullptr);

    /// Deletes a file, making it writable first; a link is removed itself and what it
    /// points to is never changed.
    DODAD_EXPORT bool remove(const QString &fileName, QString *errorString = nullptr);
    DODAD_EXPORT bool moveToTrash(const QString &filename, QString *errorString);

    /// Creates a folder and the missing folders above it; an existing folder counts as made.
    DODAD_EXPORT bool mkpath(const QString &path, QString *errorString = nullptr);

    /// Writes all of @p data to the open file; false (and the reason) on a short write.
    DODAD_EXPORT bool writeAll(QFileDevice & file, const QByteArray &data, QString *errorString = nullptr);
    /// Asks the kernel to start writing @p length bytes of the open file from @p offset to
    /// disk, without waiting for it (Linux; elsewhere nothing): a later sync of the file
    /// then finds little left to write. A hint only, so it reports nothing.
    DODAD_EXPORT void startWriteBack(QFileDevice & file, qint64 offset, qint64 length);
    /// How often a download asks for the write-back, in bytes received. A download's data
    /// is synced before the file is renamed into place (a power cut must not leave a
    /// partial file under the user's name); left alone, the kernel keeps up to its dirty
    /// limit (a share of the memory, gigabytes) unwritten, and that sync would then wait
    /// seconds for all of it at once, on the pool thread the other downloads' syncs share,
    /// while the download's own writes are throttled. One call per 32 MiB costs nothing
    /// measurable and leaves the final sync what a disk writes in a fraction of a second.
    constexpr qint64 writeBackInterval = 32 * 1024 * 1024;
    /// Writes all of @p size bytes at @p offset of the file open as @p fd (named @p path),
    /// without moving its offset; safe from any thread. False and errno on failure.
    DODAD_EXPORT bool writeAllAt(int fd, const QString &path, const char *data, qint64 size, qint64 offset);
    /// Cuts the file (never a link) down to @p size bytes.
    DODAD_EXPORT bool truncateFile(const QString &path, qint64 size, QString *errorString = nullptr);
    /// startWriteBack for a descriptor.
    DODAD_EXPORT void startWriteBack(int fd, qint64 offset, qint64 length);
    /// Waits until the file's content (and its size) is on disk, so that a rename of it
    /// that follows never shows an empty or partial file after a power cut.
    DODAD_EXPORT bool syncFileData(const QString &fileName, QString *errorString = nullptr);
    /// Commits a QSaveFile: the target is replaced by what was written, or stays as it was
    /// and false is returned.
    DODAD_EXPORT bool commit(QSaveFile & file, QString *errorString = nullptr);

    /// Opens the file for reading, leaving other processes free to write, rename or
    /// delete it, and positions it at seek.
    DODAD_EXPORT bool openAndSeekFileSharedRead(QFile * file, QString * error, qint64 seek);

    /// Names starting with a dot are what is hidden here; there is no attribute to set.
    DODAD_EXPORT void setFileHidden(const QString &filename, bool hidden);
    DODAD_EXPORT void setFileReadOnly(const QString &filename, bool readonly);
    /// Like setFileReadOnly, but leaves alone a file its owner may already write: then false.
    DODAD_EXPORT bool setFileReadOnlyWeak(const QString &filename, bool readonly);

    /// Whether an existing file could not be written now: it cannot be opened, its
    /// permissions refuse writing, or another open file holds
    /// an fcntl or flock lock on it. The test never opens the file for writing.
    DODAD_EXPORT bool isFileLocked(const QString &fileName);
    /// There are no junctions here; always false.
    DODAD_EXPORT bool isJunction(const QString &filename);
    DODAD_EXPORT bool isLnkFile(const QString &filename);
    DODAD_EXPORT bool isExcludeFile(const QString &filePath);
    DODAD_EXPORT void setFolderMinimumPermissions(const QString &path);

    /// Name of the file system holding an absolute path ("NTFS", "FAT32", "ext4", ...);
    /// empty for relative paths.
    DODAD_EXPORT QString volumeFileSystemName(const QString &path);

} // namespace FileSystem
} // namespace TBK
