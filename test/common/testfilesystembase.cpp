#include "filesystembase.h"

#include <QtTest>

#include <unistd.h>

using namespace TBK;

namespace {
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}
} // namespace

class TestFileSystemBase : public QObject
{
    Q_OBJECT

private slots:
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
        QVERIFY(stale.exists());
        QVERIFY(QFile::remove(file));
        QVERIFY(FileSystem::fileExists(file, stale));
        QVERIFY(!FileSystem::fileExists(file, QFileInfo(dir.filePath(QStringLiteral("other")))));

        // A link file is never followed: it exists even when its target does not.
        const auto lnk = dir.filePath(QStringLiteral("dangling.lnk"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing")), lnk));
        QVERIFY(FileSystem::fileExists(lnk));
        QVERIFY(!QFileInfo::exists(lnk));
    }

    void renameNeverReplaces_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("file") << "";
        QTest::newRow("link file") << ".lnk";
    }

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

    void renameOntoExistingGivesFileError()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath(QStringLiteral("a")), "A"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("b")), "B"));
        QFile orig(dir.filePath(QStringLiteral("a")));
        QVERIFY(!orig.rename(dir.filePath(QStringLiteral("b"))));
        QString error;
        QVERIFY(!FileSystem::rename(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("b")), &error));
        QCOMPARE(error, orig.errorString());
    }

    void uncheckedRenameReplace()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto tmp = dir.filePath(QStringLiteral(".tmp"));
        const auto target = dir.filePath(QStringLiteral("target"));
        QVERIFY(writeFile(tmp, "new"));
        QVERIFY(writeFile(target, "old"));
        FileSystem::setFileReadOnly(target, true);

        QString error;
        QVERIFY2(FileSystem::uncheckedRenameReplace(tmp, target, &error), qPrintable(error));
        QCOMPARE(readFile(target), QByteArray("new"));
        QVERIFY(!QFile::exists(tmp));

        QVERIFY(!FileSystem::uncheckedRenameReplace(tmp, target, &error));
        QVERIFY2(error.startsWith(QStringLiteral("WindowsError: 2: ")), qPrintable(error));
        QCOMPARE(readFile(target), QByteArray("new"));
    }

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
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup);

        // The "user" bits describe the caller, who may be root; the mode bits are what counts.
        const QFile::Permissions anyWrite = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
        FileSystem::setFileReadOnly(file, true);
        QCOMPARE(QFile::permissions(file) & anyWrite, QFile::Permissions());
        QVERIFY(QFile::permissions(file) & QFile::ReadGroup);

        FileSystem::setFileReadOnly(file, false);
        QVERIFY(QFile::permissions(file) & QFile::WriteOwner);
        QVERIFY(!(QFile::permissions(file) & QFile::WriteGroup));

        // The weak form leaves a file alone that its owner may already write.
        QFile::setPermissions(file, QFile::permissions(file) | QFile::WriteGroup);
        QVERIFY(!FileSystem::setFileReadOnlyWeak(file, false));
        QVERIFY(QFile::permissions(file) & QFile::WriteGroup);

        QVERIFY(FileSystem::setFileReadOnlyWeak(file, true));
        QCOMPARE(QFile::permissions(file) & anyWrite, QFile::Permissions());
        QVERIFY(FileSystem::setFileReadOnlyWeak(file, false));
        QVERIFY(QFile::permissions(file) & QFile::WriteOwner);
    }

    void isFileLocked()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(!FileSystem::isFileLocked(dir.filePath(QStringLiteral("missing"))));
        const auto file = dir.filePath(QStringLiteral("f"));
        QVERIFY(writeFile(file, "x"));
        QVERIFY(!FileSystem::isFileLocked(file));
        QVERIFY(!FileSystem::isFileLocked(dir.path()));
        // A running program cannot be opened for writing, not even by root.
        QVERIFY(FileSystem::isFileLocked(QCoreApplication::applicationFilePath()));
        if (runningAsRoot())
            return; // permissions do not stop root
        FileSystem::setFileReadOnly(file, true);
        QVERIFY(FileSystem::isFileLocked(file));
    }

    void openAndSeekFileSharedRead()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto path = dir.filePath(QStringLiteral("f"));
        QVERIFY(writeFile(path, "0123456789"));

        QFile file(path);
        QString error;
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
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missing, nullptr, 0));
    }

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
        QVERIFY2(!name.startsWith(QStringLiteral("0x")), qPrintable(name));
        // A file that does not exist yet lies on its folder's file system.
        QCOMPARE(FileSystem::volumeFileSystemName(dir.filePath(QStringLiteral("new/sub/.sync_x.db"))), name);
        QVERIFY(FileSystem::volumeFileSystemName(QStringLiteral("relative/path")).isEmpty());
        QVERIFY(FileSystem::volumeFileSystemName(QStringLiteral("\\\\server\\share\\f")).isEmpty());
        QCOMPARE(FileSystem::volumeFileSystemName(QStringLiteral("/proc/self")), QStringLiteral("proc"));
    }
};

QTEST_GUILESS_MAIN(TestFileSystemBase)
#include "testfilesystembase.moc"
