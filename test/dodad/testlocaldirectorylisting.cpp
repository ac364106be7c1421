/*
 * Exercises the local directory listing, stat and time-setting functions against real files in
 * temporary directories. Listings mostly run through one helper that collects the records by name
 * and keeps the final errno, since an empty or short result says nothing about whether the listing
 * failed. Expected metadata comes from a separate lstat of the same path. The failure cases
 * arrange missing paths, withheld permissions or a directory that vanishes midway, then check the
 * exact errno. Each test builds its own temporary directory, so they share no state and can run in
 * any order.
 */
#include "vfsoff.h"
#include "vio/dodadviolocal.h"

#include "childtestrun.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Records = std::map<QByteArray, dodad_file_stat_s>;

/// Lists a whole directory; errnoAtEnd receives errno after the last call.
Records listAll(const QString &path, TBK::Vfs *vfs, int *errnoAtEnd)
{
    Records records;
    dodad_vio_handle_t *handle = dodad_vio_local_opendir(path);
    if (!handle) {
        *errnoAtEnd = errno;
        return records;
    }
    // A null entry means either the end or a failure, and errno tells which: 0 for a complete
    // listing. Records are copied into a map keyed by name, so a name reported twice would
    // collapse into one.
    while (auto entry = dodad_vio_local_readdir(handle, vfs))
        records[entry->path] = *entry;
    *errnoAtEnd = errno;
    // Closing comes after errno has been saved, because the close may itself change errno.
    dodad_vio_local_closedir(handle);
    return records;
}

// Aborts the whole run on failure, since a QVERIFY in a helper would return from the helper alone
// and let the test go on without its fixture. An existing file is truncated; the QFile destructor
// flushes and closes it.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write fixture %s", qPrintable(path));
}

// Does not follow symbolic links, so for a link the inode and size are those of the link itself,
// not of its target.
struct stat lstatOf(const QString &path)
{
    struct stat sb = {};
    if (lstat(QFile::encodeName(path).constData(), &sb) != 0)
        qFatal("cannot lstat %s", qPrintable(path));
    return sb;
}

/// Claims every name ending in ".virtual" as a placeholder, checking that it was
/// handed the entry's lstat result.
class ClassifyingVfs : public TBK::VfsOff
{
public:
    bool statTypeVirtualFile(dodad_file_stat_s *stat, void *platformData) override
    {
        const auto sb = static_cast<const struct stat *>(platformData);
        // The null check must precede the inode comparison, which dereferences the pointer. If the
        // lstat data were missing or belonged to another entry, the placeholder would go unclaimed
        // and the type check in the test would fail.
        if (!stat->path.endsWith(".virtual") || !sb || sb->st_ino != stat->inode)
            return false;
        stat->type = DOdadEnums::ItemTypeVirtualFile;
        stat->isMetadataMissing = 1;
        return true;
    }
};

} // namespace

class TestLocalDirectoryListing : public QObject
{
    Q_OBJECT

private slots:
    void listsEachKindOfEntry()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + QLatin1Char('/');
        writeFile(root + QStringLiteral("a.txt"), "hello");
        writeFile(root + QStringLiteral(".hidden"), "x");
        writeFile(root + QStringLiteral("p.virtual"), "");
        writeFile(root + QStringLiteral("f\u00e4hre.txt"), "");
        QVERIFY(QDir(root).mkdir(QStringLiteral("sub")));
        QVERIFY(QFile::link(root + QStringLiteral("a.txt"), root + QStringLiteral("link")));
        // The target "gone" is never created, so an implementation that followed links would fail
        // on this entry.
        QVERIFY(QFile::link(root + QStringLiteral("gone"), root + QStringLiteral("dangling")));
        QVERIFY(QFile::link(root + QStringLiteral("sub"), root + QStringLiteral("dirlink")));
        QCOMPARE(mkfifo(QFile::encodeName(root + QStringLiteral("fifo")).constData(), 0600), 0);

        ClassifyingVfs vfs;
        int error = -1;
        const Records records = listAll(root, &vfs, &error);
        QCOMPARE(error, 0);

        const std::map<QByteArray, DOdadEnums::ItemType> expected = {
            {"a.txt", DOdadEnums::ItemTypeFile},
            {".hidden", DOdadEnums::ItemTypeFile},
            {"p.virtual", DOdadEnums::ItemTypeVirtualFile},
            {QStringLiteral("f\u00e4hre.txt").toUtf8(), DOdadEnums::ItemTypeFile},
            {"sub", DOdadEnums::ItemTypeDirectory},
            {"link", DOdadEnums::ItemTypeSoftLink},
            {"dangling", DOdadEnums::ItemTypeSoftLink},
            {"dirlink", DOdadEnums::ItemTypeSoftLink},
            {"fifo", DOdadEnums::ItemTypeSkip},
        };
        // The size check catches surplus records, such as "." and "..", while the loop below
        // catches missing ones.
        QCOMPARE(records.size(), expected.size());
        for (const auto &[name, type] : expected) {
            const auto it = records.find(name);
            QVERIFY2(it != records.end(), name.constData());
            const dodad_file_stat_s &rec = it->second;
            QVERIFY2(rec.type == type, name.constData());
            const struct stat sb = lstatOf(root + QString::fromUtf8(name));
            QCOMPARE(rec.inode, quint64(sb.st_ino));
            QCOMPARE(rec.size, qint64(sb.st_size));
            QCOMPARE(rec.modtime, qint64(sb.st_mtime));
            QCOMPARE(rec.is_hidden, name.startsWith('.') ? 1u : 0u);
            QVERIFY(rec.remotePerm.isNull());
            QCOMPARE(rec.isMetadataMissing, name == "p.virtual" ? 1u : 0u);
        }
        // A fixed number, the five bytes of "hello", backs up the comparisons with lstat.
        QCOMPARE(records.at("a.txt").size, qint64(5));
    }

    void emptyDirectoryYieldsNothing()
    {
        QTemporaryDir dir;
        int error = -1;
        // A failed open also gives an empty map, so the errno check that follows is what proves
        // the directory was really listed.
        QVERIFY(listAll(dir.path(), nullptr, &error).empty());
        QCOMPARE(error, 0);
    }

    void openingFails_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("expectedErrno");
        QTest::newRow("missing") << "missing" << ENOENT;
        QTest::newRow("a file") << "file" << ENOTDIR;
    }
    void openingFails()
    {
        QFETCH(QString, name);
        QFETCH(int, expectedErrno);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("file")), "x");
        // Cleared first so that a value left by the fixture code cannot satisfy the comparison.
        errno = 0;
        QVERIFY(!dodad_vio_local_opendir(dir.filePath(name)));
        QCOMPARE(errno, expectedErrno);
    }

    void openingWithoutPermissionFails()
    {
        DRAVIK_RUN_UNPRIVILEGED(); // file permissions do not bind the superuser
        QTemporaryDir dir;
        const QString locked = dir.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkdir(locked));
        // Write permission without read permission: opening a directory for listing needs read,
        // hence EACCES.
        QVERIFY(QFile::setPermissions(locked, QFileDevice::WriteOwner));
        errno = 0;
        QVERIFY(!dodad_vio_local_opendir(locked));
        QCOMPARE(errno, EACCES);
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Entries that are there but cannot be examined must not look absent: discovery
    // would take them for deleted files and remove them on the server.
    void unexaminableEntriesFailTheListing()
    {
        QTemporaryDir dir;
        const QString unsearchable = dir.filePath(QStringLiteral("unsearchable"));
        QVERIFY(QDir().mkdir(unsearchable));
        writeFile(unsearchable + QStringLiteral("/kept.txt"), "x");
        // Read without execute lets the names be read but makes lstat on the entries fail with
        // EACCES.
        const auto readOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        QVERIFY(QFile::setPermissions(unsearchable, readOnly));
        // QTemporaryDir grants access to its owner alone. Others need search permission here, or
        // the unprivileged child would be stopped before reaching the directory under test.
        QVERIFY(QFile::setPermissions(dir.path(),
            readOnly | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                QFileDevice::ExeOther));

        // Permissions do not bind the superuser, so the listing then runs in a child
        // that has given up its rights.
        const auto listing = [&]() {
            int error = 0;
            const Records records = listAll(unsearchable, nullptr, &error);
            return error == EACCES && records.empty();
        };
        bool failedAsItShould = false;
        if (geteuid() != 0) {
            failedAsItShould = listing();
        } else {
            const pid_t child = fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                // The group goes first, because after setuid the process no longer has the right
                // to change it. Exit code 2 keeps a failed drop apart from a failed listing, which
                // is 1.
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(2);
                // _exit skips destructors and exit handlers, so the child does not delete the
                // temporary directory the parent still uses.
                _exit(listing() ? 0 : 1);
            }
            int status = 0;
            QCOMPARE(waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QVERIFY2(WEXITSTATUS(status) != 2, "could not drop the superuser's rights");
            failedAsItShould = WEXITSTATUS(status) == 0;
        }
        // Rights are restored before the check, because a failing QVERIFY2 returns at once and the
        // directory must be removable by then.
        QFile::setPermissions(unsearchable, readOnly | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY2(failedAsItShould, "an entry that cannot be examined vanished from a complete listing");
    }

    // A listing must not look complete when its directory went away under it.
    void directoryChangedWhileListing_data()
    {
        QTest::addColumn<bool>("replaceByFile");
        QTest::newRow("removed") << false;
        QTest::newRow("replaced by a file") << true;
    }
    void directoryChangedWhileListing()
    {
        QFETCH(bool, replaceByFile);
        QTemporaryDir dir;
        const QString listed = dir.filePath(QStringLiteral("listed"));
        QVERIFY(QDir().mkdir(listed));
        for (int i = 0; i < 3; ++i)
            writeFile(listed + QStringLiteral("/f%1").arg(i), "x");

        dodad_vio_handle_t *handle = dodad_vio_local_opendir(listed);
        QVERIFY(handle);
        // One successful read puts the listing under way before the directory is removed.
        QVERIFY(dodad_vio_local_readdir(handle, nullptr));
        QVERIFY(QDir(listed).removeRecursively());
        if (replaceByFile)
            writeFile(listed, "now a file");

        int reads = 0;
        // At most two of the three files remain, so ten further reads mean the loop would not
        // stop.
        while (dodad_vio_local_readdir(handle, nullptr))
            QVERIFY2(++reads < 10, "listing never ends");
        QVERIFY2(errno != 0, "the listing ended as if it were complete");
        QCOMPARE(errno, replaceByFile ? ENOTDIR : ENOENT);
        QCOMPARE(dodad_vio_local_closedir(handle), 0);
    }

    void hardLinksShareTheInode()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("one")), "x");
        QCOMPARE(link(QFile::encodeName(dir.filePath(QStringLiteral("one"))).constData(),
                     QFile::encodeName(dir.filePath(QStringLiteral("two"))).constData()),
            0);
        int error = -1;
        const Records records = listAll(dir.path(), nullptr, &error);
        QCOMPARE(records.at("one").inode, records.at("two").inode);
    }

    void statAndTimes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("file"));
        writeFile(path, "12345678");

        // One microsecond before the epoch is second -1, rounded down.
        const struct timeval times[2] = {{1000, 0}, {-1, 999999}};
        QCOMPARE(c_utimes(path, times), 0);
        dodad_file_stat_s st;
        QCOMPARE(dodad_vio_local_stat(path, &st), 0);
        QCOMPARE(st.modtime, qint64(-1));
        QCOMPARE(st.size, qint64(8));
        QCOMPARE(st.inode, quint64(lstatOf(path).st_ino));

        const qint64 before = QDateTime::currentSecsSinceEpoch();
        // Null times mean the current time. The file still carries 1000 and -1 from above, so both
        // checks fail unless the call really updates them.
        QCOMPARE(c_utimes(path, nullptr), 0);
        QCOMPARE(dodad_vio_local_stat(path, &st), 0);
        QVERIFY(st.modtime >= before);
        QVERIFY(lstatOf(path).st_atime >= before);
    }

    void statAndTimesOfMissingPathFail()
    {
        QTemporaryDir dir;
        dodad_file_stat_s st;
        QCOMPARE(dodad_vio_local_stat(dir.filePath(QStringLiteral("missing")), &st), -1);
        QCOMPARE(errno, ENOENT);
        QCOMPARE(c_utimes(dir.filePath(QStringLiteral("missing")), nullptr), -1);
        QCOMPARE(errno, ENOENT);
    }
};

QTEST_GUILESS_MAIN(TestLocalDirectoryListing)
#include "testlocaldirectorylisting.moc"
