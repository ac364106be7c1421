/*
 * Changes and inspects local files through Qt, POSIX calls and the Platform move functions.
 * Functions that write, rename, remove or create folders first pass through refusedByHook, so an
 * injected error ends them before the target changes; permission changes, write-back hints and
 * folder syncs do not ask. For a durable replacement the order is: write the data, syncFileData,
 * rename over the target, then syncParentFolder if the unsynced rename was used. The installed
 * hook is shared by all threads through one atomic pointer. Several functions report through
 * errno, which is why it is saved before, or set after, calls that could overwrite it.
 */
#include "filesystembase.h"

#include "platform/filemove.h"
#include "platform/volumeinfo.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcFileSystem, "pellaris.sync.filesystem", QtInfoMsg)

namespace {
// Goes by the name alone and is case-sensitive: "a.lnk" matches, "a.LNK" does not.
bool isLnk(const QString &name)
{
    return name.endsWith(QLatin1String(".lnk"));
}

// Only the owner's bit, so making a file writable again never opens it to its group or to others.
QFile::Permissions defaultWritePermissions()
{
    static const QFile::Permissions permissions = QFile::WriteUser;
    return permissions;
}

// The injected error for an operation, with its text for the caller.
bool refusedByHook(FileSystem::Operation operation, const QString &path, QString *errorString)
{
    const int error = FileSystem::checkOperation(operation, path);
    if (error == 0)
        return false;
    if (errorString)
        *errorString = qt_error_string(error);
    qCWarning(lcFileSystem) << "Local operation on" << path << "failed:" << qt_error_string(error);
    // Set again after the logging, which may have changed errno; writeAllAt passes no errorString
    // and its caller has nothing but errno to go by.
    errno = error;
    return true;
}
// Gives a read-only regular file back its owner's write permission before it is
// replaced or removed. Works on the entry itself: a link is left alone, so what it
// points to (perhaps outside the folder) never changes.
void makeOwnerWritableNoFollow(const QString &path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO, and O_NOCTTY
    // keeps a terminal device from becoming the controlling one.
    const int fd = ::open(QFile::encodeName(FileSystem::longWinPath(path)).constData(),
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return; // a link (ELOOP), nothing there, or unreadable: nothing to change
    struct stat st
    {
    };
    // Check and change both go through the descriptor, so another file put under the name in
    // between is not affected. The mask drops the file type bits from st_mode: 0100444 becomes
    // 0444, and with the owner's write bit 0644.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
    ::close(fd);
}
} // namespace

std::atomic<FileSystem::OperationHook *> FileSystem::Detail::installedHook {nullptr};

// Defined out of line so that the class's vtable is emitted in this library.
FileSystem::OperationHook::~OperationHook() = default;

void FileSystem::setOperationHook(OperationHook *hook)
{
    // Pairs with the acquire loads in operationHook and checkOperation: a thread that sees the
    // pointer also sees the fully constructed hook.
    Detail::installedHook.store(hook, std::memory_order_release);
}

FileSystem::OperationHook *FileSystem::operationHook()
{
    return Detail::installedHook.load(std::memory_order_acquire);
}

int FileSystem::injectedError(Operation operation, const QString &path)
{
    // Loaded anew, although checkOperation has already seen a hook: it may have been removed
    // since, and then the operation goes on.
    OperationHook *hook = operationHook();
    const int error = hook ? hook->aboutTo(operation, path) : 0;
    if (error != 0)
        errno = error;
    return error;
}

QString FileSystem::pathtoUNC(const QString &str)
{
    return str;
}

QString FileSystem::longWinPath(const QString &inpath)
{
    return pathtoUNC(inpath);
}

// A symbolic link is followed unless its name ends in ".lnk": a dangling link "a" counts as
// missing, a dangling "a.lnk" as existing.
bool FileSystem::fileExists(const QString &filename, const QFileInfo &fileInfo)
{
    if (isLnk(filename)) {
        // A link file is a file of its own: never follow it.
        struct stat st
        {
        };
        return ::lstat(QFile::encodeName(longWinPath(filename)).constData(), &st) == 0;
    }
    // The default argument has an empty path, so it does not match a real name and the disk is
    // asked below.
    if (fileInfo.filePath() == filename)
        return fileInfo.exists();
    return QFileInfo(filename).exists();
}

bool FileSystem::getInode(const QString &filename, quint64 *inode)
{
    struct stat st
    {
    };
    // On failure the output is left as it was, so the caller must check the result before using
    // it.
    if (::lstat(QFile::encodeName(filename).constData(), &st) != 0) {
        return false;
    }
    *inode = st.st_ino;
    return true;
}

bool FileSystem::getInodeAndChangeTime(const QString &filename, quint64 *inode, qint64 *changeTime)
{
    struct stat st
    {
    };
    // Both values come from one lstat, so they describe the same entry even if the name is
    // replaced right afterwards.
    if (::lstat(QFile::encodeName(filename).constData(), &st) != 0) {
        return false;
    }
    *inode = st.st_ino;
    *changeTime = changeTimeOf(st);
    return true;
}

qint64 FileSystem::changeTimeOf(const struct stat &st)
{
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return qint64(st.st_ctim.tv_sec) * 1000000000LL + qint64(st.st_ctim.tv_nsec);
}

bool FileSystem::rename(const QString &originFileName, const QString &destinationFileName, QString *errorString)
{
    if (refusedByHook(Operation::Rename, originFileName, errorString))
        return false;
    // Only the platform's no-replace move keeps the promise: a rename that falls back
    // to copying would write through a link at the destination, or over a file another
    // program created there a moment ago.
    int errorNumber = 0;
    if (!Platform::moveFileNoReplace(longWinPath(originFileName), longWinPath(destinationFileName), &errorNumber)) {
        const QString error = Utility::formatWinError(errorNumber);
        qCWarning(lcFileSystem) << "Error renaming file" << originFileName << "to" << destinationFileName
                                << "failed: " << error;
        if (errorString)
            *errorString = error;
        errno = errorNumber; // the caller may fall back on another way (EXDEV)
        return false;
    }
    return true;
}

namespace {
// Shared body of the two replacing renames; sync chooses whether the platform move also makes the
// rename durable.
bool renameReplace(const QString &originFileName, const QString &destinationFileName, QString *errorString, bool sync)
{
    // The failure path below writes through the pointer without a check, and the assertion is gone
    // in release builds.
    Q_ASSERT(errorString);
    if (refusedByHook(FileSystem::Operation::Rename, originFileName, errorString))
        return false;
    // Comes after the hook, so a refused rename leaves the destination's permissions alone too.
    makeOwnerWritableNoFollow(destinationFileName);

    int errorNumber = 0;
    const auto from = FileSystem::longWinPath(originFileName);
    const auto to = FileSystem::longWinPath(destinationFileName);
    if (!(sync ? Platform::moveFileReplace(from, to, &errorNumber)
               : Platform::moveFileReplaceUnsynced(from, to, &errorNumber))) {
        *errorString = Utility::formatWinError(errorNumber);
        qCWarning(lcFileSystem) << "Renaming temp file to final failed: " << *errorString;
        return false;
    }
    return true;
}
} // namespace

bool FileSystem::uncheckedRenameReplace(
    const QString &originFileName, const QString &destinationFileName, QString *errorString)
{
    return renameReplace(originFileName, destinationFileName, errorString, true);
}

bool FileSystem::uncheckedRenameReplaceUnsynced(
    const QString &originFileName, const QString &destinationFileName, QString *errorString)
{
    return renameReplace(originFileName, destinationFileName, errorString, false);
}

bool FileSystem::syncParentFolder(const QString &path, QString *errorString)
{
    int errorNumber = 0;
    if (!Platform::syncParentFolder(longWinPath(path), &errorNumber)) {
        qCWarning(lcFileSystem) << "Could not write the folder of" << path
                                << "to disk:" << qt_error_string(errorNumber);
        if (errorString)
            *errorString = QCoreApplication::translate("FileSystem", "Could not write the folder of %1 to disk: %2")
                               .arg(path, qt_error_string(errorNumber));
        return false;
    }
    return true;
}

// The hook is asked before the permission change, so a refused removal alters nothing.
// QFile::remove then unlinks the name itself.
bool FileSystem::remove(const QString &fileName, QString *errorString)
{
    if (refusedByHook(Operation::Remove, fileName, errorString))
        return false;
    makeOwnerWritableNoFollow(fileName);
    QFile f(fileName);
    if (!f.remove()) {
        if (errorString)
            *errorString = f.errorString();
        return false;
    }
    return true;
}

bool FileSystem::moveToTrash(const QString &filename, QString *errorString)
{
    // Reported to the hook as a removal, since the file leaves its place either way.
    if (refusedByHook(Operation::Remove, filename, errorString))
        return false;
    QFile file(filename);
    if (!file.moveToTrash()) {
        if (errorString)
            *errorString = file.errorString();
        return false;
    }
    return true;
}

bool FileSystem::mkpath(const QString &path, QString *errorString)
{
    if (refusedByHook(Operation::MakeDirectory, path, errorString))
        return false;
    if (!QDir().mkpath(path)) {
        if (errorString)
            *errorString = QCoreApplication::translate("FileSystem", "Could not create folder %1").arg(path);
        return false;
    }
    return true;
}

// Empty data succeeds without a write, though the hook is still asked. True means the device took
// the bytes: a buffered one may still hold some until it is flushed.
bool FileSystem::writeAll(QFileDevice &file, const QByteArray &data, QString *errorString)
{
    if (refusedByHook(Operation::Write, file.fileName(), errorString))
        return false;
    // A full disk first takes part of a write without an error; only the write of the
    // rest says why, so the rest is written until it is all out or the disk refuses.
    qint64 written = 0;
    while (written < data.size()) {
        // Cleared so that an old value is not reported as the reason for this write's failure.
        errno = 0;
        // Resumes where the last write stopped: if 6 of 10 bytes were taken, the next call offers
        // the 4 bytes from position 6.
        const qint64 n = file.write(data.constData() + written, data.size() - written);
        // Zero counts as a failure as well, or the loop could spin forever without progress.
        if (n <= 0) {
            if (errorString) {
                // Copied first, because the calls that build the text may change errno.
                const int error = errno;
                *errorString = file.error() != QFileDevice::NoError ? file.errorString()
                    : error != 0
                    ? qt_error_string(error)
                    : QCoreApplication::translate("FileSystem", "Could not write to %1").arg(file.fileName());
            }
            return false;
        }
        written += n;
    }
    return true;
}

void FileSystem::startWriteBack(QFileDevice &file, qint64 offset, qint64 length)
{
    // A file that is not open has handle -1, which the other overload ignores.
    startWriteBack(file.handle(), offset, length);
}

void FileSystem::startWriteBack(int fd, qint64 offset, qint64 length)
{
#ifdef Q_OS_LINUX
    // The length must be checked: sync_file_range takes 0 to mean everything up to the end of the
    // file, not nothing.
    if (fd >= 0 && length > 0)
        ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(fd);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

bool FileSystem::truncateFile(const QString &path, qint64 size, QString *errorString)
{
    if (refusedByHook(Operation::Write, path, errorString))
        return false;
    // No O_TRUNC, which would empty the file before ftruncate could keep its first size bytes. A
    // link in the file's place makes the open fail with ELOOP.
    const int fd = ::open(QFile::encodeName(longWinPath(path)).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::ftruncate(fd, off_t(size)) != 0)
            error = errno;
        ::close(fd);
    }
    if (error != 0) {
        if (errorString)
            *errorString = qt_error_string(error);
        // Restored last, since close and the building of the text may have overwritten it.
        errno = error;
        return false;
    }
    return true;
}

bool FileSystem::writeAllAt(int fd, const QString &path, const char *data, qint64 size, qint64 offset)
{
    if (refusedByHook(Operation::Write, path, nullptr))
        return false;
    qint64 written = 0;
    while (written < size) {
        // Data and file position advance together: with offset 100 and 4 of 10 bytes written, the
        // next call puts the remaining 6 at 104.
        const ssize_t n = ::pwrite(fd, data + written, size_t(size - written), off_t(offset + written));
        // A signal arrived before anything was written, so the same range is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, yet the caller reads its reason there.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        written += n;
    }
    return true;
}

// Syncs through a descriptor of its own, so it covers what has reached the kernel: a writer must
// flush its own buffers before calling this.
bool FileSystem::syncFileData(const QString &fileName, QString *errorString)
{
    if (refusedByHook(Operation::Write, fileName, errorString))
        return false;
    // Read access is enough to sync; O_NOFOLLOW: a link put in the file's place is not ours.
    const int fd = ::open(QFile::encodeName(longWinPath(fileName)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::fdatasync(fd) != 0)
            error = errno;
        ::close(fd);
    }
    if (error != 0) {
        qCWarning(lcFileSystem) << "Could not write" << fileName << "to disk:" << qt_error_string(error);
        if (errorString)
            *errorString = QCoreApplication::translate("FileSystem", "Could not write %1 to disk: %2")
                               .arg(fileName, qt_error_string(error));
        return false;
    }
    return true;
}

bool FileSystem::commit(QSaveFile &file, QString *errorString)
{
    if (refusedByHook(Operation::Write, file.fileName(), errorString)) {
        // Without the cancel, the commit on the next line would replace the target despite the
        // refusal.
        file.cancelWriting();
        file.commit(); // only discards the temporary file
        return false;
    }
    if (!file.commit()) {
        if (errorString)
            *errorString = file.errorString();
        return false;
    }
    return true;
}

bool FileSystem::openAndSeekFileSharedRead(QFile *file, QString *errorOrNull, qint64 seek)
{
    QString localError;
    // Lets the code below set the text unconditionally, whether or not the caller wants it.
    QString &error = errorOrNull ? *errorOrNull : localError;
    error.clear();

    // Opens here never keep other processes from writing, renaming or deleting the file.
    const int fd = ::open(QFile::encodeName(longWinPath(file->fileName())).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = qt_error_string(errno);
        return false;
    }
    // On success the QFile owns the descriptor and closes it; on failure it does not, so it is
    // closed here. After a failed seek the file stays open and still owns it.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        error = file->errorString();
        ::close(fd);
        return false;
    }
    if (!file->seek(seek)) {
        error = file->errorString();
        return false;
    }
    return true;
}

void FileSystem::setFileHidden(const QString &, bool) { }

// Clears every write bit, then gives back the owner's alone when the file is to be writable: 0664
// becomes 0444 and then 0644. Read and execute bits are kept.
void FileSystem::setFileReadOnly(const QString &filename, bool readonly)
{
    QFile file(filename);
    QFile::Permissions permissions = file.permissions();
    const QFile::Permissions allWritePermissions =
        QFile::WriteUser | QFile::WriteGroup | QFile::WriteOther | QFile::WriteOwner;
    permissions &= ~allWritePermissions;
    if (!readonly)
        permissions |= defaultWritePermissions();
    file.setPermissions(permissions);
}

bool FileSystem::setFileReadOnlyWeak(const QString &filename, bool readonly)
{
    QFile file(filename);
    const QFile::Permissions permissions = file.permissions();
    if (!readonly && (permissions & QFile::WriteOwner))
        return false; // already writable enough
    // Making a file read-only is not shortened: it gets here even if the file already is. True
    // says that the change was attempted, not that it succeeded.
    setFileReadOnly(filename, readonly);
    return true;
}

bool FileSystem::isFileLocked(const QString &fileName)
{
    const auto path = QFile::encodeName(longWinPath(fileName));
    struct stat st
    {
    };
    // Follows links, so the target is what gets tested. A missing file is not locked.
    if (::stat(path.constData(), &st) != 0)
        return false;
    // Folders cannot be opened for writing here; being able to open one is the test.
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return true;
        ::close(fd);
        return false;
    }

    // Nothing here opens the file for writing: a watcher would take the close after a
    // write-open for an edit of the file.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return true;
    // Without write permission nobody could save it.
    bool locked = ::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) != 0;
    if (!locked) {
        // A record lock of another open file (fcntl, classic or open-file-description).
        struct flock request
        {
        };
        // A write lock conflicts with shared and exclusive locks alike, and start 0 with length 0
        // covers the whole file however long it grows. The zeroed l_pid is required by the
        // open-file-description commands.
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        request.l_start = 0;
        request.l_len = 0;
        // Only a query, nothing is locked: the kernel fills in a conflicting lock or sets l_type
        // to F_UNLCK. If the query itself fails, the flock test below still decides.
        if (::fcntl(fd, F_OFD_GETLK, &request) == 0 && request.l_type != F_UNLCK)
            locked = true;
    }
    if (!locked) {
        // A whole-file lock (flock): asking for a conflicting one without waiting. A lock
        // this takes is released when the descriptor closes just below.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            locked = true;
    }
    ::close(fd);
    return locked;
}

bool FileSystem::isJunction(const QString &)
{
    return false;
}

bool FileSystem::isLnkFile(const QString &filename)
{
    return isLnk(filename);
}

// Matches the bare name or the last part of a path, in any case: "a/Exclude.lst" does,
// "myexclude.lst" does not.
bool FileSystem::isExcludeFile(const QString &filePath)
{
    return filePath.compare(QLatin1String(".sync-exclude.lst"), Qt::CaseInsensitive) == 0 ||
        filePath.compare(QLatin1String("exclude.lst"), Qt::CaseInsensitive) == 0 ||
        filePath.endsWith(QLatin1String("/.sync-exclude.lst"), Qt::CaseInsensitive) ||
        filePath.endsWith(QLatin1String("/exclude.lst"), Qt::CaseInsensitive);
}

void FileSystem::setFolderMinimumPermissions(const QString &) { }

QString FileSystem::volumeFileSystemName(const QString &path)
{
    return Platform::fileSystemName(path);
}

} // namespace TBK
