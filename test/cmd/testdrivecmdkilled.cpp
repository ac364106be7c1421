// End to end: runs of the real dravik_drivecmd program against the development server,
// both as processes on loopback, that are killed part-way: nothing the user has is lost,
// nothing is done twice, and the next run finishes the work.

#include "drivecmdtest.h"

using namespace DriveCmdTest;

class TestDriveCmdKilled : public StepTest
{
    Q_OBJECT

private slots:
    void killed_data()
    {
        QTest::addColumn<QStringList>("steps");
        // After a kill the next runs end with the folder and the server identical:
        // nothing lost, nothing twice, and the journal still opens.
        QTest::newRow("during discovery") << QStringList {"server mkdir d1", "server put d1/a.txt a", "server mkdir d3",
            "server put d3/c.txt c", "A put local.txt l", "fault PROPFIND .*/d3/? 1 0 30000", "kill A when=propfind",
            "nofaults", "sync A", "same A", "has A d3/c.txt c", "has server local.txt l", "journal A d1/a.txt"};
        QTest::newRow("in the middle of a large download")
            << QStringList {"server big big.bin 40", "kill A when=tempfile:3000000 --downlimit 2000", "sync A",
                   "resumed download big.bin", "same A", "conflicts A big.bin 0", "journal A big.bin"};
        // A small file's download is resumed too: its record was on disk before its body.
        QTest::newRow("in the middle of a small download") << QStringList {
            "server put small.bin " + QString(90000, QLatin1Char('s')), "kill A when=tempfile:20000 --downlimit 5",
            "sync A", "resumed download small.bin", "same A", "conflicts A small.bin 0", "journal A small.bin"};
        QTest::newRow("in the middle of a chunked upload")
            << QStringList {"capability dav/chunking \"1.0\"", "env TAMBERLY_CHUNK_SIZE=1000000",
                   "env TAMBERLY_MAX_CHUNK_SIZE=1000000", "env TAMBERLY_MIN_CHUNK_SIZE=1000000", "A big up.bin 20",
                   "kill A when=chunks:4 --uplimit 2000", "sync A", "resumed upload 20", "same A", "journal A up.bin"};
        // Files the killed run wrote are compared again, not kept twice as conflicts.
        QTest::newRow("while many small files are written")
            << QStringList {"server mkdir m", "server many m 400", "kill A when=files:m:30", "sync A", "same A",
                   "journal A m/f0.txt", "conflicts A m/f0.txt 0", "conflicts A m/f1.txt 0"};
        // The server holds the answer while the download's temporary file already exists:
        // the next run downloads the file anew and removes what the killed one left.
        QTest::newRow("while a download waits for its first byte")
            << QStringList {"server mkdir d", "server put d/small.txt s", "fault GET .*/small\\.txt 1 0 60000",
                   "kill A when=tempfile:0", "nofaults", "sync A", "same A", "clean A", "journal A d/small.txt"};
        // A server that ignores case renames in two steps, through a hidden name; killed
        // between them, the next runs bring the item to its new name, and the other
        // computer, syncing meanwhile, loses nothing.
        QTest::newRow("between the steps of a case-only rename of a file") << QStringList {"serverstart --ignore-case",
            "A put a.txt base", "sync A", "sync B", "A mv a.txt A.txt", "fault MOVE .*/\\.A\\.txt\\.~.* 1 503 60000",
            "kill A when=request:MOVE:/.A.txt.~", "nofaults", "sync~ B", "settle A", "settle B",
            "has server A.txt base", "no B a.txt", "same A", "clean server", "journal A A.txt"};
        QTest::newRow("between the steps of a case-only rename of a folder")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A mkdir d", "A put d/x.txt x", "sync A",
                   "sync B", "B put d/new.txt n", "A mv d D", "fault MOVE .*/\\.D\\.~.* 1 503 60000",
                   "kill A when=request:MOVE:/.D.~", "nofaults", "sync~ B", "settle A", "settle B", "settle A",
                   "has server D/x.txt x", "has server D/new.txt n", "same A", "same B", "no B d", "clean server"};
        // A folder removed here and made anew in other letters (another folder on the disk) is
        // renamed so on the server through the hidden name. Killed between the steps, whichever
        // computer finishes the rename, the records stay at the old name: the folder here then
        // meets the server's as one made on both sides, so the edit is kept as a conflict copy
        // and the removed file comes back; nothing is lost, and the runs settle.
        for (const QString &first : {QStringLiteral("A"), QStringLiteral("B")}) {
            QTest::newRow(qPrintable(
                QStringLiteral("between the steps of renaming a folder replaced here by its case twin, %1 first")
                    .arg(first)))
                << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put d/x.txt base",
                       "A put d/y.txt y", "sync A", "sync B", "A put D/x.txt mine", "A rm d",
                       "fault MOVE .*/\\.D\\.~.* 1 503 60000", "kill A when=request:MOVE:/.D.~", "nofaults",
                       "sync~ " + first, "settle A", "settle B", "settle A", "contents server base k y",
                       "contents A base k mine y", "kept A D/x.txt mine", "has server D/x.txt base", "same B", "no B d",
                       "clean server"};
        }
        // The computer that finishes the rename has a file of its own at the new name:
        // that file is not the one moved on the server, and neither copy is lost.
        QTest::newRow("between the steps of a case-only rename, another file at the new name")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put a.txt base", "sync A", "sync B",
                   "A mv a.txt A.txt", "fault MOVE .*/\\.A\\.txt\\.~.* 1 503 60000",
                   "kill A when=request:MOVE:/.A.txt.~", "nofaults", "B put A.txt other text", "sync~ B", "settle B",
                   "kept server A.txt base", "kept B A.txt base", "kept B A.txt other text"};
        // Another computer or the web took the name meanwhile, in the new spelling or in the
        // old one (on this server the same name): the hidden item goes to a free name beside
        // it, and both are synced everywhere, whichever computer finds it first.
        for (const QString &taken : {QStringLiteral("A.txt"), QStringLiteral("a.txt")}) {
            for (const QString &first : {QStringLiteral("A"), QStringLiteral("B")}) {
                const QString second = first == QLatin1String("A") ? QStringLiteral("B") : QStringLiteral("A");
                QTest::newRow(
                    qPrintable(QStringLiteral("between the steps of a case-only rename, %1 made elsewhere, %2 first")
                                   .arg(taken, first)))
                    << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put a.txt base", "sync A",
                           "sync B", "A mv a.txt A.txt", "fault MOVE .*/\\.A\\.txt\\.~.* 1 503 60000",
                           "kill A when=request:MOVE:/.A.txt.~", "nofaults", "server put " + taken + " web",
                           "sync~ " + first, "settle " + second, "settle " + first, "settle " + second,
                           "has server " + taken + " web", "clean server", "contents server base k web",
                           "contents A base k web", "contents B base k web"};
            }
        }
        // A folder goes to a free name the same way; the computer that made the rename still
        // has it at the taken name, and it follows the server's move there with the records
        // below it, so that its files are neither merged into the other folder nor sent twice
        // (a file it made there meanwhile goes along).
        for (const QString &taken : {QStringLiteral("D"), QStringLiteral("d")}) {
            for (const QString &first : {QStringLiteral("A"), QStringLiteral("B")}) {
                const QString second = first == QLatin1String("A") ? QStringLiteral("B") : QStringLiteral("A");
                QTest::newRow(qPrintable(
                    QStringLiteral("between the steps of a case-only rename of a folder, %1 made elsewhere, %2 first")
                        .arg(taken, first)))
                    << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A mkdir d", "A put d/x.txt x",
                           "sync A", "sync B", "A mv d D", "A put D/y.txt y", "fault MOVE .*/\\.D\\.~.* 1 503 60000",
                           "kill A when=request:MOVE:/.D.~", "nofaults", "server mkdir " + taken,
                           "server put " + taken + "/w.txt web", "sync~ " + first, "settle " + second,
                           "settle " + first, "settle " + second, "has server " + taken + "/w.txt web", "clean server",
                           "same A", "same B", "contents server k web x y", "contents A k web x y",
                           "contents B k web x y"};
            }
        }
        // Killed between the steps of a long name's change of case: the hidden name holds a
        // shortened one, and each computer finishes the rename under the full new name.
        const QString longName = QStringLiteral("a") + QString(245, 'b') + QStringLiteral(".txt");
        const QString newLongName = QStringLiteral("A") + longName.mid(1);
        QTest::newRow("between the steps of a case-only rename of a long name")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put " + longName + " base", "sync A",
                   "sync B", "A mv " + longName + " " + newLongName, "fault MOVE .*/\\.Ab+\\.txt\\.~.* 1 503 60000",
                   "kill A when=request:MOVE:/.Abbb", "nofaults", "sync~ B", "settle A", "settle B",
                   "has server " + newLongName + " base", "no B " + longName, "same A", "same B", "clean server",
                   "contents server base k"};
    }

    void killed()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }
};

QTEST_GUILESS_MAIN(TestDriveCmdKilled)
#include "testdrivecmdkilled.moc"
