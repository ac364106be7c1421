/*
 * Runs the file system helpers on real files in temporary folders, then checks both the result
 * they return and what is left on disk. A function whose name ends in _data fills a table, and Qt
 * Test calls the function of the same base name once for each row. Two scope-bound helpers change
 * state shared by the whole process: one plants a file just ahead of a rename, the other forces
 * the link-and-unlink move. Both undo this in their destructors, so they have to end with the test
 * that made them. The expected state is read mainly through Qt and POSIX calls, which gives a view
 * independent of the helpers under test.
 */
#include "filesystembase.h"
#include "filesystemhook.h"
#include "platform/filemove.h"

#include "childtestrun.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TBK;

namespace {
// WriteOnly truncates an existing file and follows a symbolic link to its target. The file is
// closed, and so flushed, when f goes out of scope, which lets a caller read the content back
// right after the call.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// A file that cannot be opened gives the same empty array as an empty file. Comparisons therefore
// use non-empty content, and absence has to be checked separately.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Uses lstat, so a link is described itself and not its target. The mask drops the file type bits:
// a regular file with st_mode 0100444 gives 0444. A failed lstat gives 0.
mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
}

// Stands for another program that creates the destination the moment before the
// rename reaches the disk.
class CreateBeforeRename : public FileSystem::OperationHook
{
public:
    explicit CreateBeforeRename(const QString &path)
        : _path(path)
    {
        // There is a single hook for the process, and the destructor clears it instead of putting
        // an earlier one back, so two of these must not overlap.
        FileSystem::setOperationHook(this);
    }
    ~CreateBeforeRename() override { FileSystem::setOperationHook(nullptr); }
    int aboutTo(FileSystem::Operation operation, const QString &) override
    {
        // Other operations pass without effect, so the file appears only once the rename has got
        // as far as announcing itself. Checks made before that point cannot have seen it.
        if (operation == FileSystem::Operation::Rename)
            writeFile(_path, "theirs");
        return 0;
    }

private:
    QString _path;
};

// Switches the no-replace move to its link-and-unlink fallback while it lives.
struct ForcedLinkFallback
{
    // The destructor sets the switch to false whatever it was before, so nesting two of these
    // would end the fallback too early.
    ForcedLinkFallback() { Platform::setNoReplaceFlagUnsupportedForTesting(true); }
    ~ForcedLinkFallback() { Platform::setNoReplaceFlagUnsupportedForTesting(false); }
};
} // namespace

class TestFileSystemBase : public QObject
{
    Q_OBJECT

private slots:
    // The expected value is the input itself, because the Windows path forms have no use here. The
    // empty row shows that no prefix is added to nothing.
    void longPathsAreUnchanged_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty") << "";
        QTest::newRow("absolute") << "/home/user/a b/c";
        QTest::newRow("relative") << "a/b";
    }

    void longPathsAreUnchanged()
    {
        QFETCH(QString, path);
        QCOMPARE(FileSystem::pathtoUNC(path), path);
        QCOMPARE(FileSystem::longWinPath(path), path);
    }

    // The exclude test compares the whole last path component without regard to case:
    // "Sub/EXCLUDE.LST" matches, while "myexclude.lst" does not although it ends the same way. The
    // link test looks at the suffix and does respect case, so "a.LNK" is not a link file.
    void nameTests_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("exclude");
        QTest::addColumn<bool>("lnk");
        QTest::newRow("sync exclude alone") << ".sync-exclude.lst" << true << false;
        QTest::newRow("exclude in folder, upper case") << "Sub/EXCLUDE.LST" << true << false;
        QTest::newRow("exclude alone") << "exclude.lst" << true << false;
        QTest::newRow("longer name") << "myexclude.lst" << false << false;
        QTest::newRow("link") << "dir/a.lnk" << false << true;
        QTest::newRow("link upper case") << "a.LNK" << false << false;
    }

    void nameTests()
    {
        QFETCH(QString, path);
        QFETCH(bool, exclude);
        QFETCH(bool, lnk);
        QCOMPARE(FileSystem::isExcludeFile(path), exclude);
        QCOMPARE(FileSystem::isLnkFile(path), lnk);
    }

    void fileExists()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto file = dir.filePath(QStringLiteral("file"));
        QVERIFY(!FileSystem::fileExists(file));
        QVERIFY(writeFile(file, "x"));
        QVERIFY(FileSystem::fileExists(file));

        // Information the caller already has for the same path is trusted.
        const QFileInfo stale(file);
        // QFileInfo looks at the disk when first asked and then keeps the answer. Asking before
        // the file is removed is what makes this object stale; asked later, it would report the
        // file as missing.
        QVERIFY(stale.exists());
        QVERIFY(QFile::remove(file));
        QVERIFY(FileSystem::fileExists(file, stale));
        QVERIFY(!FileSystem::fileExists(file, QFileInfo(dir.filePath(QStringLiteral("other")))));

        // A link file is never followed: it exists even when its target does not.
        const auto lnk = dir.filePath(QStringLiteral("dangling.lnk"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing")), lnk));
        QVERIFY(FileSystem::fileExists(lnk));
        // QFileInfo::exists follows the link and finds no target. The contrast with the line above
        // shows that the helper looked at the link entry itself.
        QVERIFY(!QFileInfo::exists(lnk));
    }

    void renameNeverReplaces_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("file") << "";
        QTest::newRow("link file") << ".lnk";
    }

    // Tries an occupied destination first, where both files have to keep their content, and then a
    // free one, where the origin has to disappear. The last call relies on that move having taken
    // "a" away.
    void renameNeverReplaces()
    {
        QFETCH(QString, suffix);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto a = dir.filePath(QStringLiteral("a") + suffix);
        const auto b = dir.filePath(QStringLiteral("b") + suffix);
        const auto c = dir.filePath(QStringLiteral("c") + suffix);
        QVERIFY(writeFile(a, "A"));
        QVERIFY(writeFile(b, "B"));

        QString error;
        QVERIFY(!FileSystem::rename(a, b, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(readFile(a), QByteArray("A"));
        QCOMPARE(readFile(b), QByteArray("B"));

        error.clear();
        QVERIFY2(FileSystem::rename(a, c, &error), qPrintable(error));
        QVERIFY(!QFile::exists(a));
        QCOMPARE(readFile(c), QByteArray("A"));

        // A missing origin fails without a crash when nobody wants the text.
        QVERIFY(!FileSystem::rename(a, dir.filePath(QStringLiteral("d")), nullptr));
    }

    void renameOntoExistingGivesTheSystemError()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath(QStringLiteral("a")), "A"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("b")), "B"));
        QString error;
        QVERIFY(!FileSystem::rename(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("b")), &error));
        // "File exists" is the system's English text for EEXIST, so the comparison is exact and
        // depends on the language of system messages.
        QVERIFY2(error == QStringLiteral("File exists"), qPrintable(error));
    }

    // What stands at the destination is never replaced nor written through, also on
    // file systems where the move has to fall back to link and unlink.
    // A rename across file systems fails with errno telling so, for the caller's fallback.
    void renameAcrossDevicesSetsErrno()
    {
        QTemporaryDir dir;
        const QString from = dir.filePath(QStringLiteral("a"));
        QFile file(from);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        struct stat here
        {
        }, shm {};
        // EXDEV can only arise between two devices, so the test is skipped when /dev/shm is
        // missing or lies on the same device as the temporary folder.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(dir.path()).constData(), &here) != 0 ||
            here.st_dev == shm.st_dev) {
            QSKIP("no second file system at hand");
        }
        // The process id keeps runs at the same time from using one name in the shared folder.
        const QString to = QStringLiteral("/dev/shm/dravik-xdev-%1").arg(::getpid());
        // Cleared so that a value left by an earlier call cannot pass for the result of the
        // rename.
        errno = 0;
        QVERIFY(!FileSystem::rename(from, to));
        // Read before anything else touches the disk, since a later system call may overwrite
        // errno.
        QCOMPARE(errno, EXDEV);
        QVERIFY(QFileInfo::exists(from));
        QVERIFY(!QFileInfo::exists(to));
    }

    // A disk that fills up takes part of a write without an error at first; the failure
    // then names its reason, never "Unknown error".
    void writeAllOnAFullDiskSaysWhy()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("big")));
        // Unbuffered sends each write to the system at once. With Qt's buffer in between, the
        // limit might be met only at a later flush, outside writeAll.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        // A file size limit makes the write stop part-way, as a full disk does.
        struct rlimit old
        {
        };
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit limited = old;
        // Only the soft limit goes down. The hard limit stays, so the old value can be put back
        // without privileges.
        limited.rlim_cur = 10000;
        // SIGXFSZ ends the process by default. When it is ignored, a write beyond the limit fails
        // with EFBIG instead, and that is the error the test needs.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        QString error;
        // Of the 65536 bytes, the first 10000 fit and the system reports a short write, not an
        // error. Only the attempt to write the rest fails, so writeAll has to go on after a short
        // write to learn the reason.
        const bool written = FileSystem::writeAll(file, QByteArray(64 * 1024, 'x'), &error);
        ::setrlimit(RLIMIT_FSIZE, &old);
        // Limit and handler are restored before the checks, because a failing QVERIFY returns from
        // the function at once and would leave the limit in force for the tests that follow.
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(!written);
        QCOMPARE(error, qt_error_string(EFBIG));
    }

    void renameNeverReplacesWhatAppears_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<bool>("linkFallback");
        // Three kinds of destination, each with and without the fallback, give six rows. The
        // suffix keeps their names distinct.
        for (const bool fallback : {false, true}) {
            const char *suffix = fallback ? ", link fallback" : "";
            QTest::addRow("dangling link%s", suffix) << "dangling link" << fallback;
            QTest::addRow("link to a file%s", suffix) << "link to a file" << fallback;
            QTest::addRow("file created just before%s", suffix) << "created just before" << fallback;
        }
    }
    void renameNeverReplacesWhatAppears()
    {
        QFETCH(QString, destination);
        QFETCH(bool, linkFallback);
        QTemporaryDir folder;
        QTemporaryDir outside;
        const auto source = folder.filePath(QStringLiteral("mine.txt"));
        const auto target = folder.filePath(QStringLiteral("target.txt"));
        const auto linkTarget = outside.filePath(QStringLiteral("elsewhere.txt"));
        QVERIFY(writeFile(source, "mine"));
        // Stays null for the two link rows. Otherwise the hook has to live until after the rename,
        // which is why it is held outside the branches.
        std::unique_ptr<CreateBeforeRename> otherProgram;
        if (destination == QLatin1String("dangling link")) {
            // The link's target lies in a second temporary folder and is not created, so anything
            // found there later was written through the link.
            QVERIFY(QFile::link(linkTarget, target));
        } else if (destination == QLatin1String("link to a file")) {
            QVERIFY(writeFile(linkTarget, "theirs"));
            QVERIFY(QFile::link(linkTarget, target));
        } else {
            // Here the destination is still free when rename is called and is taken only when the
            // hook runs. A check for existence made earlier is not enough; the move itself has to
            // refuse.
            otherProgram = std::make_unique<CreateBeforeRename>(target);
        }
        std::unique_ptr<ForcedLinkFallback> fallback;
        if (linkFallback)
            fallback = std::make_unique<ForcedLinkFallback>();

        QString error;
        // Qt Test fails the test if the announced message does not come, so this also demands that
        // the refusal is logged. It has to stand before the call that logs.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error renaming file")));
        QVERIFY2(!FileSystem::rename(source, target, &error), "the rename must refuse an occupied destination");
        QVERIFY2(error.contains(QStringLiteral("File exists")), qPrintable(error));
        QCOMPARE(readFile(source), QByteArray("mine"));
        if (destination == QLatin1String("dangling link")) {
            // QFileInfo::exists follows links, so it is asked about the far end directly. The link
            // is then checked on its own to show that it was not replaced.
            QVERIFY2(!QFileInfo::exists(linkTarget), "nothing may be written through the link");
            QVERIFY(QFileInfo(target).isSymLink());
        } else {
            // Reading follows a link, so this one comparison covers both rows: the file behind the
            // link and the file the hook created.
            QCOMPARE(readFile(target), QByteArray("theirs"));
        }
    }

    void linkFallbackMovesAFile()
    {
        ForcedLinkFallback fallback;
        QTemporaryDir dir;
        const auto a = dir.filePath(QStringLiteral("a"));
        const auto b = dir.filePath(QStringLiteral("b"));
        QVERIFY(writeFile(a, "A"));
        // Starts at a value that is no error code, so the 0 found after the move shows that
        // success writes the result too.
        int error = -1;
        QVERIFY(Platform::moveFileNoReplace(a, b, &error));
        QCOMPARE(error, 0);
        QVERIFY(!QFileInfo::exists(a));
        QCOMPARE(readFile(b), QByteArray("A"));
        // A folder cannot be hard-linked: it still moves, and still never onto a name in use.
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("d1"))));
        QVERIFY(Platform::moveFileNoReplace(
            dir.filePath(QStringLiteral("d1")), dir.filePath(QStringLiteral("d2")), &error));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("d2"))).isDir());
        // The destination is a file and the origin a folder. A plain rename would report ENOTDIR
        // for that pair; EEXIST shows that the occupied name is what stopped the move.
        QVERIFY(!Platform::moveFileNoReplace(dir.filePath(QStringLiteral("d2")), b, &error));
        QCOMPARE(error, EEXIST);
    }

    // Making a file writable before it is replaced or removed works on the entry: a
    // read-only file a link points to stays read-only and unchanged.
    void replacingOrRemovingALinkLeavesItsTarget_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::newRow("remove") << true;
        QTest::newRow("rename onto the link") << false;
    }
    // The danger is chmod, which follows links: making "link" writable that way would change the
    // mode of "precious" in the other folder. Both rows act on the link entry and then check that
    // the target still has its mode and content.
    void replacingOrRemovingALinkLeavesItsTarget()
    {
        QFETCH(bool, remove);
        QTemporaryDir folder;
        QTemporaryDir outside;
        const auto precious = outside.filePath(QStringLiteral("precious"));
        QVERIFY(writeFile(precious, "precious"));
        QVERIFY(QFile::setPermissions(precious, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        const auto link = folder.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(precious, link));

        QString error;
        if (remove) {
            QVERIFY2(FileSystem::remove(link, &error), qPrintable(error));
        } else {
            const auto tmp = folder.filePath(QStringLiteral(".tmp"));
            QVERIFY(writeFile(tmp, "new"));
            QVERIFY2(FileSystem::uncheckedRenameReplace(tmp, link, &error), qPrintable(error));
            // The rename has to take the place of the link entry. Were the link still there, "new"
            // would have been written into the file it points to.
            QVERIFY(!QFileInfo(link).isSymLink());
            QCOMPARE(readFile(link), QByteArray("new"));
        }
        QCOMPARE(modeOf(precious), mode_t(0444));
        QCOMPARE(readFile(precious), QByteArray("precious"));
    }

    void uncheckedRenameReplace()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto tmp = dir.filePath(QStringLiteral(".tmp"));
        const auto target = dir.filePath(QStringLiteral("target"));
        QVERIFY(writeFile(tmp, "new"));
        QVERIFY(writeFile(target, "old"));
        // A target without write permission must not stop the replacement, and the caller does not
        // have to make it writable first.
        FileSystem::setFileReadOnly(target, true);

        QString error;
        QVERIFY2(FileSystem::uncheckedRenameReplace(tmp, target, &error), qPrintable(error));
        QCOMPARE(readFile(target), QByteArray("new"));
        QVERIFY(!QFile::exists(tmp));

        // The first call used up the temporary file, so this one has no origin. It has to fail
        // before the target is harmed, which the last comparison checks.
        QVERIFY(!FileSystem::uncheckedRenameReplace(tmp, target, &error));
        QVERIFY2(error == QStringLiteral("No such file or directory"), qPrintable(error));
        QCOMPARE(readFile(target), QByteArray("new"));
    }

    // A read-only file is removed without help from the caller. Removing it a second time is an
    // error with a text, not a silent success.
    void removeMakesWritable()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto file = dir.filePath(QStringLiteral("ro"));
        QVERIFY(writeFile(file, "x"));
        FileSystem::setFileReadOnly(file, true);
        QVERIFY(FileSystem::remove(file));
        QVERIFY(!QFile::exists(file));

        QString error;
        QVERIFY(!FileSystem::remove(file, &error));
        QVERIFY(!error.isEmpty());
    }

    void readOnlyHelpers()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto file = dir.filePath(QStringLiteral("f"));
        QVERIFY(writeFile(file, "x"));
        // Starts from 0660 so that the group has a write bit to lose as well as the owner.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup);

        // The "user" bits describe the caller, who may be root; the mode bits are what counts.
        const QFile::Permissions anyWrite = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
        FileSystem::setFileReadOnly(file, true);
        QCOMPARE(QFile::permissions(file) & anyWrite, QFile::Permissions());
        QVERIFY(QFile::permissions(file) & QFile::ReadGroup);

        FileSystem::setFileReadOnly(file, false);
        QVERIFY(QFile::permissions(file) & QFile::WriteOwner);
        // Going back to writable is not an undo: the owner's write bit returns, the group's does
        // not.
        QVERIFY(!(QFile::permissions(file) & QFile::WriteGroup));

        // The weak form leaves a file alone that its owner may already write.
        QFile::setPermissions(file, QFile::permissions(file) | QFile::WriteGroup);
        // The group write bit added above serves as a marker: it survives because the owner can
        // already write and nothing is changed. The false result says just that, while the two
        // calls below do change the mode and return true.
        QVERIFY(!FileSystem::setFileReadOnlyWeak(file, false));
        QVERIFY(QFile::permissions(file) & QFile::WriteGroup);

        QVERIFY(FileSystem::setFileReadOnlyWeak(file, true));
        QCOMPARE(QFile::permissions(file) & anyWrite, QFile::Permissions());
        QVERIFY(FileSystem::setFileReadOnlyWeak(file, false));
        QVERIFY(QFile::permissions(file) & QFile::WriteOwner);
    }

    // A missing file and a folder both count as not locked. A file this user may not write counts
    // as locked even though no program holds it.
    void isFileLocked()
    {
        DRAVIK_RUN_UNPRIVILEGED(); // permissions do not stop root
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(!FileSystem::isFileLocked(dir.filePath(QStringLiteral("missing"))));
        const auto file = dir.filePath(QStringLiteral("f"));
        QVERIFY(writeFile(file, "x"));
        QVERIFY(!FileSystem::isFileLocked(file));
        QVERIFY(!FileSystem::isFileLocked(dir.path()));
        FileSystem::setFileReadOnly(file, true);
        QVERIFY(FileSystem::isFileLocked(file));
    }

    // Locks other programs hold through fcntl or flock are seen, and the test itself
    // never looks like an edit to a watcher.
    void isFileLockedSeesLocksWithoutWriting_data()
    {
        // The test picks the kind of lock from the start and end of these words, so "fcntl read"
        // and "flock shared" must keep their first word. The empty word takes no lock and is the
        // one row expected to be unlocked.
        QTest::addColumn<QString>("lock");
        QTest::newRow("none") << "";
        QTest::newRow("fcntl write lock") << "fcntl";
        QTest::newRow("fcntl read lock") << "fcntl read";
        QTest::newRow("open file description lock") << "ofd";
        QTest::newRow("flock") << "flock";
        QTest::newRow("shared flock") << "flock shared";
    }
    void isFileLockedSeesLocksWithoutWriting()
    {
        QFETCH(QString, lock);
        QTemporaryDir dir;
        const auto file = dir.filePath(QStringLiteral("doc.odt"));
        QVERIFY(writeFile(file, "content"));

        // The holder is a separate open of the file, as another program's would be.
        const int holder = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        struct flock request
        {
        };
        // The zeroed l_start and l_len make the lock cover the whole file from its start, whatever
        // its length. F_OFD_SETLK also requires l_pid to be 0.
        request.l_whence = SEEK_SET;
        // Classic fcntl locks belong to the process, and closing any descriptor of the file in
        // that process drops them. Nothing may open and close the file between taking the lock and
        // the check below. Nor would a classic fcntl query from this same process report them as a
        // conflict.
        request.l_type = lock == QLatin1String("fcntl read") ? F_RDLCK : F_WRLCK;
        if (lock.startsWith(QLatin1String("fcntl")))
            QCOMPARE(::fcntl(holder, F_SETLK, &request), 0);
        else if (lock == QLatin1String("ofd"))
            QCOMPARE(::fcntl(holder, F_OFD_SETLK, &request), 0);
        else if (lock.startsWith(QLatin1String("flock")))
            QCOMPARE(::flock(holder, lock.endsWith(QLatin1String("shared")) ? LOCK_SH : LOCK_EX), 0);

        // The watch starts after the file is written and locked, so the setup leaves no events in
        // it. IN_NONBLOCK lets the later read return at once when the queue is empty.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        // IN_CLOSE_WRITE comes even when a file was only opened for writing and closed again
        // unchanged, so a probe that opens the file writable would be noticed.
        QVERIFY(::inotify_add_watch(
                    watch, QFile::encodeName(file).constData(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB) >= 0);

        QCOMPARE(FileSystem::isFileLocked(file), !lock.isEmpty());

        char events[4096];
        // An empty queue shows as -1 with EAGAIN; a single event would give a positive length. The
        // holder is still open here, because closing its writable descriptor would itself raise
        // IN_CLOSE_WRITE.
        QCOMPARE(::read(watch, events, sizeof(events)), ssize_t(-1));
        QCOMPARE(errno, EAGAIN);
        ::close(watch);
        ::close(holder);
        // Closing the holder released its lock, so the file has to be reported as free again.
        QVERIFY(!FileSystem::isFileLocked(file));
    }

    void openAndSeekFileSharedRead()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto path = dir.filePath(QStringLiteral("f"));
        QVERIFY(writeFile(path, "0123456789"));

        QFile file(path);
        QString error;
        // The offset counts bytes from the start: 4 in "0123456789" makes the next three bytes
        // "456".
        QVERIFY2(FileSystem::openAndSeekFileSharedRead(&file, &error, 4), qPrintable(error));
        QVERIFY(error.isEmpty());
        QCOMPARE(file.read(3), QByteArray("456"));

        // Others may still write, rename and delete the file while it is open.
        QVERIFY(writeFile(path, "abcdefghij"));
        QVERIFY(QFile::rename(path, dir.filePath(QStringLiteral("g"))));
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("g"))));
        file.close();

        QFile missing(dir.filePath(QStringLiteral("missing")));
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missing, &error, 0));
        QCOMPARE(error, QStringLiteral("No such file or directory"));
        // A caller that does not want the text may pass null, and the failure still shows in the
        // result.
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missing, nullptr, 0));
    }

    // Hiding must not rename the file, for instance by adding a leading dot, so it is looked for
    // under its old name. Junctions are a Windows matter, hence neither a folder nor a file is
    // one.
    void attributesWithoutMeaningHere()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto file = dir.filePath(QStringLiteral("f"));
        QVERIFY(writeFile(file, "x"));
        FileSystem::setFileHidden(file, true);
        QVERIFY(QFile::exists(file));
        QVERIFY(!FileSystem::isJunction(dir.path()));
        QVERIFY(!FileSystem::isJunction(file));
    }

    void volumeFileSystemName()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto name = FileSystem::volumeFileSystemName(dir.path());
        QVERIFY(!name.isEmpty());
        // A leading "0x" would mean that a bare number came back in place of a name.
        QVERIFY2(!name.startsWith(QStringLiteral("0x")), qPrintable(name));
        // A file that does not exist yet lies on its folder's file system.
        QCOMPARE(FileSystem::volumeFileSystemName(dir.filePath(QStringLiteral("new/sub/.sync_x.db"))), name);
        // Only absolute paths get an answer. The Windows share below does not begin with a slash,
        // so it is not absolute here either.
        QVERIFY(FileSystem::volumeFileSystemName(QStringLiteral("relative/path")).isEmpty());
        QVERIFY(FileSystem::volumeFileSystemName(QStringLiteral("\\\\server\\share\\f")).isEmpty());
        // The file system under the temporary folder differs between machines, whereas /proc has a
        // fixed name to compare with.
        QCOMPARE(FileSystem::volumeFileSystemName(QStringLiteral("/proc/self")), QStringLiteral("proc"));
    }
};

QTEST_GUILESS_MAIN(TestFileSystemBase)
#include "testfilesystembase.moc"
