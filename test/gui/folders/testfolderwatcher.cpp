#include "account/account.h"
#include "base/guiclock.h"
#include "filesystembase.h"
#include "folders/folderwatcher.h"
#include "folders/folderwatcher_linux.h"
#include "folders/lockwatcher.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TBK;

namespace {
void writeFile(const QString &path, const QByteArray &data = "x")
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
}

QStringList spiedPaths(const QSignalSpy &spy)
{
    QStringList paths;
    for (const auto &args : spy) {
        paths << args.first().toString();
    }
    return paths;
}
} // namespace

/// The inotify watcher on a real folder: changes anywhere in the tree arrive, moves
/// carry their watches, a refused watch makes the watcher unreliable, and office lock
/// files become lock and release reports.
class TestFolderWatcher : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString root;
    std::unique_ptr<FolderWatcher> watcher;
    std::unique_ptr<QSignalSpy> changed;

    void startWatcher()
    {
        watcher = std::make_unique<FolderWatcher>();
        changed = std::make_unique<QSignalSpy>(watcher.get(), &FolderWatcher::pathChanged);
        watcher->init(root);
        QTRY_VERIFY_WITH_TIMEOUT(watcher->isReady(), 30000);
    }

    // Waits until `path` was reported; each wait is for a signal, never for a time.
    bool waitForPath(const QString &path)
    {
        for (int i = 0; i < 600; ++i) {
            if (spiedPaths(*changed).contains(path)) {
                return true;
            }
            changed->wait(100);
        }
        return spiedPaths(*changed).contains(path);
    }

private slots:
    void init()
    {
        GuiClock::reset();
        QVERIFY(dir.isValid());
        root = dir.path() + QStringLiteral("/folder/");
        QDir(root).removeRecursively();
        QVERIFY(QDir().mkpath(root + QStringLiteral("a/b")));
        writeFile(root + QStringLiteral("a/b/old.txt"));
    }

    void cleanup()
    {
        changed.reset();
        watcher.reset();
        WatcherThread::setTestWatchLimit(-1);
    }

    void reportsChangesInTheWholeTree()
    {
        startWatcher();
        QCOMPARE(watcher->watchCount(), 3);
        writeFile(root + QStringLiteral("top.txt"));
        QVERIFY(waitForPath(root + QStringLiteral("top.txt")));
        writeFile(root + QStringLiteral("a/b/old.txt"), "changed");
        QVERIFY(waitForPath(root + QStringLiteral("a/b/old.txt")));
        QFile::remove(root + QStringLiteral("a/b/old.txt"));
        QVERIFY(watcher->isReliable());
    }

    void theEnginesTemporaryFilesAreNoChange()
    {
        startWatcher();
        // What a download does: writes a hidden temporary file beside its target and
        // renames it over the target. Only the target is a change of the folder.
        const QString temporary = root + QStringLiteral("a/.report.pdf.~3fa9c01");
        writeFile(temporary, "partial");
        QVERIFY(QFile::rename(temporary, root + QStringLiteral("a/report.pdf")));
        // Another hidden file is the user's own.
        writeFile(root + QStringLiteral("a/.notes.~draft"));
        QVERIFY(waitForPath(root + QStringLiteral("a/report.pdf")));
        QVERIFY(waitForPath(root + QStringLiteral("a/.notes.~draft")));
        QVERIFY2(!spiedPaths(*changed).contains(temporary), qPrintable(spiedPaths(*changed).join(QLatin1Char(' '))));
    }

    void newDirectoryIsWatchedAndListed()
    {
        startWatcher();
        // Made elsewhere with content and moved in at once: its entries are reported
        // through the walk, hidden ones not, and the new folder is watched from then on.
        const QString outside = dir.path() + QStringLiteral("/outside/");
        QDir(outside).removeRecursively();
        QVERIFY(QDir().mkpath(outside + QStringLiteral("sub")));
        writeFile(outside + QStringLiteral("one.txt"));
        writeFile(outside + QStringLiteral("sub/two.txt"));
        writeFile(outside + QStringLiteral(".hidden"));
        QVERIFY(QDir().rename(outside, root + QStringLiteral("new")));
        QVERIFY(waitForPath(root + QStringLiteral("new/one.txt")));
        QVERIFY(waitForPath(root + QStringLiteral("new/sub/two.txt")));
        QVERIFY(!spiedPaths(*changed).contains(root + QStringLiteral("new/.hidden")));
        QTRY_COMPARE(watcher->watchCount(), 5);

        writeFile(root + QStringLiteral("new/sub/three.txt"));
        QVERIFY(waitForPath(root + QStringLiteral("new/sub/three.txt")));
    }

    void aNewTreeIsReportedFromTheWatchersListing_data()
    {
        QTest::addColumn<QString>("arrival");
        QTest::addColumn<int>("watchLimit");
        QTest::addColumn<int>("watchesAfter");
        // Every watch the thread holds is on a directory of the tree: never on the
        // folder a link points to.
        QTest::newRow("made in place (mkdir -p, then files)") << "made" << -1 << 7;
        QTest::newRow("moved in from outside") << "movedIn" << -1 << 7;
        QTest::newRow("moved within the folder") << "movedWithin" << -1 << 7;
        // The kernel refuses every new watch: the entries are reported all the same.
        QTest::newRow("moved in beyond the watch limit") << "movedIn" << 3 << 3;
    }

    // A directory that arrives with content is one event; its entries reach the
    // folder through the listing the watcher thread made while adding its watches.
    // The receiving side walks nothing (see below), so every entry reported here of a
    // tree that was moved came from that listing.
    void aNewTreeIsReportedFromTheWatchersListing()
    {
        QFETCH(QString, arrival);
        QFETCH(int, watchLimit);
        QFETCH(int, watchesAfter);
        WatcherThread::setTestWatchLimit(watchLimit);
        startWatcher();
        QSignalSpy unreliable(watcher.get(), &FolderWatcher::becameUnreliable);

        const QString elsewhere = dir.path() + QStringLiteral("/elsewhere/");
        QDir(elsewhere).removeRecursively();
        QVERIFY(QDir().mkpath(elsewhere + QStringLiteral("deep")));
        writeFile(elsewhere + QStringLiteral("deep/private.txt"));

        const QString target = root + QStringLiteral("new/");
        const QString staging = arrival == QLatin1String("made") ? target
            : arrival == QLatin1String("movedIn")                ? dir.path() + QStringLiteral("/staging/")
                                                                 : root + QStringLiteral("staging/");
        QDir(staging).removeRecursively();
        QVERIFY(QDir().mkpath(staging + QStringLiteral("b/c")));
        QVERIFY(QDir().mkpath(staging + QStringLiteral(".hidden")));
        writeFile(staging + QStringLiteral("one.txt"));
        writeFile(staging + QStringLiteral("b/two.txt"));
        writeFile(staging + QStringLiteral("b/.dot.txt"));
        writeFile(staging + QStringLiteral(".hidden/secret.txt"));
        QVERIFY(QFile::link(elsewhere, staging + QStringLiteral("b/link")));
        writeFile(staging + QStringLiteral("b/c/three.txt"));
        if (staging != target) {
            if (arrival == QLatin1String("movedWithin")) {
                // Reports come in order: all that was made in the staging folder has
                // been seen there once its last file has.
                QVERIFY(waitForPath(staging + QStringLiteral("b/c/three.txt")));
                changed->clear();
            }
            QVERIFY(QDir().rename(staging, target));
        }

        const QStringList expected {QStringLiteral("new"), QStringLiteral("new/one.txt"), QStringLiteral("new/b"),
            QStringLiteral("new/b/two.txt"), QStringLiteral("new/b/c"), QStringLiteral("new/b/c/three.txt")};
        for (const QString &rel : expected) {
            QVERIFY2(waitForPath(root + rel), qPrintable(rel));
        }
        QTRY_COMPARE(watcher->watchCount(), watchesAfter);
        QCOMPARE(watcher->isReliable(), watchLimit < 0);
        QCOMPARE(unreliable.count(), watchLimit < 0 ? 0 : 1);

        const QStringList reported = spiedPaths(*changed);
        // Nothing was read through the link.
        for (const QString &path : reported) {
            QVERIFY2(!path.startsWith(target + QStringLiteral("b/link/")), qPrintable(path));
        }
        // A tree that arrives at once is listed without its hidden entries; one made
        // in place reports them through their own events, as any hidden file.
        if (arrival != QLatin1String("made")) {
            QVERIFY(!reported.contains(target + QStringLiteral("b/.dot.txt")));
            QVERIFY(!reported.contains(target + QStringLiteral(".hidden/secret.txt")));
        }
        QDir(elsewhere).removeRecursively();
    }

    // The thread's batch is complete as it comes; only a single path from elsewhere (the
    // engine's lock-file finding) is walked for what is below it.
    void onlyASinglePathFromElsewhereIsWalked()
    {
        QVERIFY(QDir().mkpath(root + QStringLiteral("n/m")));
        writeFile(root + QStringLiteral("n/m/f.txt"));
        FolderWatcher w;
        QSignalSpy spy(&w, &FolderWatcher::pathChanged);
        w.changeDetected(QStringList {root + QStringLiteral("n")});
        QCOMPARE(spiedPaths(spy), QStringList {root + QStringLiteral("n")});

        spy.clear();
        w.changeDetected(root + QStringLiteral("n"));
        QStringList walked = spiedPaths(spy);
        walked.sort();
        QCOMPARE(walked,
            QStringList(
                {root + QStringLiteral("n"), root + QStringLiteral("n/m"), root + QStringLiteral("n/m/f.txt")}));
    }

    void moveInsideTreeKeepsWatchingAtNewPlace()
    {
        startWatcher();
        QVERIFY(QDir().rename(root + QStringLiteral("a"), root + QStringLiteral("renamed")));
        QVERIFY(waitForPath(root + QStringLiteral("a")));
        QVERIFY(waitForPath(root + QStringLiteral("renamed")));
        changed->clear();
        writeFile(root + QStringLiteral("renamed/b/later.txt"));
        QVERIFY(waitForPath(root + QStringLiteral("renamed/b/later.txt")));
        QVERIFY(!spiedPaths(*changed).contains(root + QStringLiteral("a/b/later.txt")));
        QCOMPARE(watcher->watchCount(), 3);

        // Moved out of the tree: its watches go.
        QVERIFY(QDir().rename(root + QStringLiteral("renamed"), dir.path() + QStringLiteral("/gone")));
        QVERIFY(waitForPath(root + QStringLiteral("renamed")));
        QTRY_COMPARE(watcher->watchCount(), 1);
        QDir(dir.path() + QStringLiteral("/gone")).removeRecursively();
    }

    void refusedWatchMakesWatcherUnreliableOnce()
    {
        // As when fs.inotify.max_user_watches is used up: the kernel refuses the third watch.
        WatcherThread::setTestWatchLimit(2);
        watcher = std::make_unique<FolderWatcher>();
        QSignalSpy unreliable(watcher.get(), &FolderWatcher::becameUnreliable);
        QSignalSpy lost(watcher.get(), &FolderWatcher::lostChanges);
        changed = std::make_unique<QSignalSpy>(watcher.get(), &FolderWatcher::pathChanged);
        watcher->init(root);
        QTRY_VERIFY_WITH_TIMEOUT(watcher->isReady(), 30000);
        QTRY_COMPARE(unreliable.count(), 1);
        QVERIFY(!watcher->isReliable());
        QVERIFY(unreliable.first().first().toString().contains(QStringLiteral("max_user_watches")));
        QCOMPARE(lost.count(), 1);

        // Another refusal is not told again; the watched part still reports.
        QVERIFY(QDir().mkpath(root + QStringLiteral("c/d")));
        writeFile(root + QStringLiteral("top.txt"));
        QVERIFY(waitForPath(root + QStringLiteral("top.txt")));
        QCOMPARE(unreliable.count(), 1);
    }

    void repeatedNotificationWithinOneSecondIsDropped()
    {
        FolderWatcher w;
        QSignalSpy spy(&w, &FolderWatcher::pathChanged);
        const QStringList paths {root + QStringLiteral("x"), root + QStringLiteral("y")};
        w.changeDetected(paths);
        QCOMPARE(spy.count(), 2);
        w.changeDetected(paths);
        QCOMPARE(spy.count(), 2);
        GuiClock::advance(FolderWatcher::repeatWindowMs);
        w.changeDetected(paths);
        QCOMPARE(spy.count(), 4);
    }

    void repeatedPathsThatChangedAgainAreReported_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("removed") << "remove";
        QTest::newRow("written again") << "write";
    }

    // A file made and removed (or written twice) within the repeat window is two
    // reports for the same paths; dropping the second would hide the change from every
    // run until the next full local discovery.
    void repeatedPathsThatChangedAgainAreReported()
    {
        QFETCH(QString, change);
        FolderWatcher w;
        QSignalSpy spy(&w, &FolderWatcher::pathChanged);
        const QString path = root + QStringLiteral("again.txt");
        writeFile(path);
        w.changeDetected(QStringList {path});
        QCOMPARE(spy.count(), 1);
        if (change == QLatin1String("remove")) {
            QVERIFY(QFile::remove(path));
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            QVERIFY(f.write("more") == 4);
        }
        w.changeDetected(QStringList {path});
        QCOMPARE(spy.count(), 2);
        // The same state again is a repeat.
        w.changeDetected(QStringList {path});
        QCOMPARE(spy.count(), 2);
        QFile::remove(path);
    }

    void officeLockFilesBecomeLockReports_data()
    {
        QTest::addColumn<bool>("lockingOffered");
        QTest::newRow("server offers locking") << true;
        QTest::newRow("no locking") << false;
    }

    void officeLockFilesBecomeLockReports()
    {
        QFETCH(bool, lockingOffered);
        const AccountPtr account = Account::create();
        if (lockingOffered) {
            account->setCapabilities(QVariantMap {
                {QStringLiteral("files"), QVariantMap {{QStringLiteral("locking"), QStringLiteral("1.0")}}}});
        }
        FolderWatcher w(account);
        QSignalSpy imposed(&w, &FolderWatcher::filesLockImposed);
        QSignalSpy found(&w, &FolderWatcher::lockedFilesFound);
        QSignalSpy released(&w, &FolderWatcher::filesLockReleased);
        const QString doc = root + QStringLiteral("report.odt");
        const QString lock = root + QStringLiteral(".~lock.report.odt#");
        writeFile(doc);
        writeFile(lock);
        w.changeDetected(lock);
        QVERIFY(imposed.wait(30000));
        QCOMPARE(imposed.first().first().value<QSet<QString>>(), QSet<QString> {doc});
        QCOMPARE(found.count(), 1);

        QFile::remove(lock);
        w.changeDetected(lock);
        if (lockingOffered) {
            QVERIFY(released.wait(30000));
            QCOMPARE(released.first().first().value<QSet<QString>>(), QSet<QString> {doc});
        } else {
            QVERIFY(!released.wait(FolderWatcher::lockDebounceMs * 3));
        }
        QCOMPARE(imposed.count(), 1);
    }

    void lockWatcherReportsFreedAndGoneFiles()
    {
        LockWatcher lw;
        QSignalSpy unlocked(&lw, &LockWatcher::fileUnlocked);
        const QString a = root + QStringLiteral("a.docx");
        const QString b = root + QStringLiteral("b.docx");
        const QString held = root + QStringLiteral("held.docx");
        writeFile(a);
        writeFile(b);
        writeFile(held);
        // Another program's record lock on the whole file.
        const int fd = ::open(QFile::encodeName(held).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        struct flock fl
        {
        };
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const pid_t child = fork();
        if (child == 0) {
            ::fcntl(fd, F_SETLKW, &fl);
            ::pause();
            ::_exit(0);
        }
        ::close(fd);
        // The child holds the lock once a test lock of ours is refused.
        QTRY_VERIFY(FileSystem::isFileLocked(held));

        lw.addFile(a);
        lw.addFile(b);
        lw.addFile(b);
        lw.addFile(held);
        QFile::remove(b);
        lw.checkFiles();
        QCOMPARE(unlocked.count(), 2);
        QCOMPARE(lw.watchedPaths(), QSet<QString> {held});

        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        lw.checkFiles();
        QCOMPARE(unlocked.count(), 3);
        QVERIFY(lw.watchedPaths().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFolderWatcher)
#include "testfolderwatcher.moc"
