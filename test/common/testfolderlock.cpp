// The lock that keeps a second client process out of a folder while one syncs it.

#include "folderlock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace TBK;

class TestFolderLock : public QObject
{
    Q_OBJECT

private slots:
    void secondHolderIsRefusedUntilTheFirstEnds()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + QLatin1Char('/');
        auto first = std::make_unique<FolderLock>();
        QCOMPARE(first->tryLock(folder), FolderLock::Outcome::Locked);

        // Another open of the lock file stands for another process: flock locks
        // belong to the open file, not to the process.
        FolderLock second;
        QCOMPARE(second.tryLock(folder), FolderLock::Outcome::HeldElsewhere);
        QCOMPARE(second.holderPid(), qint64(::getpid()));

        first.reset();
        QVERIFY2(!QFile::exists(folder + FolderLock::lockFileName), "the lock file outlived its holder");
        QCOMPARE(second.tryLock(folder), FolderLock::Outcome::Locked);
    }

    // A holder killed with SIGKILL leaves its file behind, but the kernel has let go
    // of its lock: the file never keeps the next run out.
    void fileLeftByAKilledHolderDoesNotBlock()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + QLatin1Char('/');
        QFile left(folder + FolderLock::lockFileName);
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.write("999999\n");
        left.close();

        FolderLock lock;
        QCOMPARE(lock.tryLock(folder), FolderLock::Outcome::Locked);
    }

    void linkInPlaceOfTheLockFileIsRefused()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + QStringLiteral("/folder/");
        QVERIFY(QDir().mkpath(folder));
        const QString target = dir.path() + QStringLiteral("/elsewhere.txt");
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("keep me");
        t.close();
        QVERIFY(QFile::link(target, folder + FolderLock::lockFileName));

        FolderLock lock;
        QCOMPARE(lock.tryLock(folder), FolderLock::Outcome::Failed);
        QVERIFY(lock.errorString().contains(QLatin1String("symbolic link")));
        QVERIFY(t.open(QIODevice::ReadOnly));
        QCOMPARE(t.readAll(), QByteArray("keep me"));
    }
};

QTEST_GUILESS_MAIN(TestFolderLock)
#include "testfolderlock.moc"
