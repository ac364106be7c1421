// End to end: the real dravik_drivecmd program against the development server, both as
// processes on loopback, with names that differ only in case: changes of case on a
// server that ignores case, against edits and changes of case on another computer, and an
// item that can never be sent beside the rest of a run.

#include "drivecmdtest.h"

using namespace DriveCmdTest;

// Its test functions run as the CTest entries CMakeLists.txt names: a new one is named there.
class TestDriveCmdCase : public StepTest
{
    Q_OBJECT

private slots:
    void namesDifferingOnlyInCase_data()
    {
        QTest::addColumn<QStringList>("steps");

        // A server that ignores case: one computer changes an item's case only, another
        // changed the item meanwhile. The rename reaches the other computer's item, its
        // change follows, and both computers and the server end alike.
        QTest::newRow("case-only rename of a file edited elsewhere") << QStringList {"serverstart --ignore-case",
            "A put a.txt base", "A put other.txt o", "sync A", "sync B", "B put a.txt edited-on-B", "A mv a.txt A.txt",
            "sync A", "has server A.txt base", "sync B", "sync A", "has server A.txt edited-on-B", "no server a.txt",
            "same A", "same B", "no B a.txt", "conflicts B A.txt 0"};
        QTest::newRow("case-only rename of a folder added to elsewhere")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A mkdir d", "A put d/x.txt x", "sync A",
                   "sync B", "B put d/new.txt n", "A mv d D", "sync A", "sync B", "sync A", "has server D/x.txt x",
                   "has server D/new.txt n", "no server d", "same A", "same B", "no B d"};
        // The same, the other computer's edit synced first: the rename is applied to the
        // server's new version, whose content then comes down under the new name; edited
        // here too, this computer keeps its version as a conflict copy.
        QTest::newRow("case-only rename of a file edited and synced elsewhere first")
            << QStringList {"serverstart --ignore-case", "A put a.txt base", "A put other.txt o", "sync A", "sync B",
                   "B put a.txt edited-on-B", "sync B", "A mv a.txt A.txt", "sync A", "has A A.txt edited-on-B",
                   "conflicts A A.txt 0", "sync B", "same A", "same B", "no A a.txt", "no B a.txt", "clean server",
                   "contents server edited-on-B o"};
        QTest::newRow("case-only rename of a file edited on both computers")
            << QStringList {"serverstart --ignore-case", "A put a.txt base", "A put other.txt o", "sync A", "sync B",
                   "B put a.txt edited-on-B", "sync B", "A mv a.txt A.txt", "A put A.txt edited-on-A!", "sync A",
                   "has A A.txt edited-on-B", "kept A A.txt edited-on-A!", "conflicts A A.txt 1", "sync B", "same A",
                   "same B", "no A a.txt", "no B a.txt", "clean server", "contents server edited-on-B o",
                   "contents A edited-on-A! edited-on-B o"};
        // A change of case with an edit cannot go as a move: it goes as a removal of the old
        // name and a new file. The other computer's edit of the old name (made in place, or
        // with a change of case of its own), whichever computer syncs first, meets the new
        // file as the same item edited on both sides: the version synced first keeps its
        // name, the other is kept as its conflict copy, and neither computer is left with
        // twin names it can never send. Where the server takes conflict copies, the copy goes
        // up and both computers end with both versions; where not, it stays with the computer
        // that made it. A rename without an edit loses nothing either.
        const QStringList editedOnBoth {"serverstart --ignore-case", "capability uploadConflictFiles true",
            "A put a.txt base", "A put other.txt o", "sync A", "sync B", "sync C", "A mv a.txt A.txt",
            "A put A.txt edited-on-A!"};
        const struct
        {
            const char *name;
            QStringList steps;
            QString winner; // the name and content that the server keeps
        } caseChangesAgainstEdits[] = {
            {"an edit elsewhere, this computer first", {"B put a.txt edited-on-B", "sync A", "sync B"},
                "A.txt edited-on-A!"},
            {"a change of case with an edit elsewhere, this computer first",
                {"B mv a.txt a.TXT", "B put a.TXT edited-on-B", "sync A", "sync B"}, "A.txt edited-on-A!"},
            {"a change of case with an edit elsewhere, synced there first",
                {"B mv a.txt a.TXT", "B put a.TXT edited-on-B", "sync B", "sync A"}, "a.TXT edited-on-B"},
            // What a run killed after its move of the file here, before its record, leaves.
            {"the same change of case with an edit elsewhere, this computer first",
                {"B mv a.txt A.txt", "B put A.txt edited-on-B", "sync A", "sync B"}, "A.txt edited-on-A!"},
        };
        for (const auto &row : caseChangesAgainstEdits) {
            const QString winnerName = row.winner.section(QLatin1Char(' '), 0, 0);
            const QString loser = row.winner.endsWith(QLatin1String("edited-on-B")) ? QStringLiteral("edited-on-A!")
                                                                                    : QStringLiteral("edited-on-B");
            QTest::newRow(qPrintable(QStringLiteral("case-only rename with an edit against ") + row.name))
                << editedOnBoth + row.steps +
                    QStringList {"sync A", "sync B", "sync A", "contents server edited-on-A! edited-on-B o",
                        "has server " + row.winner, "kept server " + winnerName + " " + loser,
                        "conflicts server " + winnerName + " 1", "same A", "same B", "clean server",
                        "contents A edited-on-A! edited-on-B o", "contents B edited-on-A! edited-on-B o", "sync B",
                        "quiet", "sync A", "quiet", "sync C", "same C", "contents C edited-on-A! edited-on-B o"};
        }
        QTest::newRow("case-only rename with an edit against an edit elsewhere, conflict copies kept here")
            << editedOnBoth.mid(0, 1) + editedOnBoth.mid(2) +
                QStringList {"B put a.txt edited-on-B", "sync A", "sync B", "sync A", "sync B",
                    "has server A.txt edited-on-A!", "kept B A.txt edited-on-B", "conflicts B A.txt 1", "same A",
                    "same B", "no B a.txt", "contents server edited-on-A! o", "contents A edited-on-A! o",
                    "contents B edited-on-A! edited-on-B o", "sync B", "quiet"};
        // The new name is one the other computer's rules leave out: its file stays where it is
        // (and its upload fails, said on every run), never moved where no run would see it.
        QTest::newRow("case-only rename with an edit against an edit elsewhere that excludes the new name")
            << editedOnBoth +
                QStringList {"file excl.lst A.txt", "B put a.txt edited-on-B", "sync A",
                    "sync! B --exclude %T/excl.lst", "has B a.txt edited-on-B", "no B A.txt",
                    "sync! B --exclude %T/excl.lst", "has B a.txt edited-on-B"};
        // The other computer only renamed the file, in other letters again: the file it keeps
        // is no version of the new one (the server gave the old name up), so it is kept as a
        // file of its own, the conflict copy of the new one, as a rename to any other name would be.
        QTest::newRow("case-only rename with an edit against a change of case elsewhere") << editedOnBoth +
                QStringList {"B mv a.txt a.TXT", "sync A", "sync B", "sync A", "sync B",
                    "has server A.txt edited-on-A!", "same A", "same B", "clean server",
                    "contents server base edited-on-A! o", "contents B base edited-on-A! o", "sync B", "quiet"};
    }

    void namesDifferingOnlyInCase()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }

    // A change of case beside the other computer's moves, an upload it races, a name near
    // the file system's limit and an item that fails on every run.
    void caseOnlyRenamesBesideMovesAndFailures_data()
    {
        QTest::addColumn<QStringList>("steps");
        // One computer changes a file's name in case only while the other moves its folder,
        // renames the file there and writes a new file at its old name. The file at the old
        // name is the recorded one, edited, as it is without the folder's move; the renamed
        // one goes up as new. The other's run sends one of the two to the server item, never
        // both (racing, one was refused with 412). On a server that ignores case the change
        // of case then follows the server's newer version of the file, in the same run, on
        // either kind of server: a folder taken as synced without it would be removed later
        // with it unseen. An edit of the moved file on the server comes down in the next run:
        // the folder is not taken as synced while its record still waits to be compared. On
        // a server that tells case apart the new name is a rename like any other, racing the
        // other's edit: both names stay.
        for (const bool ignoreCase : {false, true}) {
            const QString server =
                ignoreCase ? QStringLiteral("serverstart --ignore-case") : QStringLiteral("serverstart");
            const QStringList movedThere {server, "A put keep.txt k", "A mkdir X", "A put X/a.txt base", "sync A",
                "sync B", "B mv X/a.txt X/A.txt"};
            QTest::newRow(qPrintable("case-only rename against a move and a new file at the old name, " + server))
                << movedThere +
                    QStringList {"A mv X moved", "A mv moved/a.txt moved/b.txt", "A put moved/a.txt new-on-A", "sync A",
                        "lacks Precondition Failed", "sync B",
                        ignoreCase ? "has B moved/A.txt new-on-A" : "has B moved/a.txt new-on-A",
                        "has B moved/b.txt base", "no B X", "same B", "sync A", "same A",
                        ignoreCase ? "contents server base k new-on-A" : "contents server base base k new-on-A",
                        "sync B", "quiet"};
            QTest::newRow(qPrintable("case-only rename against a move and an edit there, " + server)) << movedThere +
                    QStringList {"server mv X moved", "server mv moved/a.txt moved/b.txt",
                        "server put moved/b.txt edited-there", "sync B", "no B X", "sync B",
                        "has B moved/b.txt edited-there", "same B",
                        ignoreCase ? "contents server edited-there k" : "contents server base edited-there k"};
        }
        // One computer changes a folder's name in case only while the other moves the folder
        // away by its old letters. A server that ignores case still finds the folder by them,
        // but lists what it holds by the new ones: taken for the folder, the old letters made
        // every run of the other computer stop at that listing. The folder here goes up as a
        // folder of its own (its file may still move there from the server's folder, and is then
        // not fetched under the folder's new name as well: the download raced with the move;
        // where the server tells case apart, the old name is gone, the file goes up as new and
        // the server's comes down), on both kinds of server, nothing is lost and both computers
        // settle.
        for (const QString &server : {QStringLiteral("serverstart"), QStringLiteral("serverstart --ignore-case")}) {
            const bool ignoreCase = server.endsWith(QLatin1String("--ignore-case"));
            QTest::newRow(qPrintable("folder moved while its name changed case elsewhere, " + server))
                << QStringList {server, "A put keep.txt k", "A put docs/sub/B.txt b", "A put docs/o.txt o", "sync A",
                       "sync B", "B mv docs/sub docs/Sub", "sync B", "A mv docs/sub moved", "sync A",
                       ignoreCase ? "no A docs/Sub/B.txt" : "has A docs/Sub/B.txt b", "sync A", "sync B", "sync A",
                       "has A moved/B.txt b", "same A", "same B", "sync A", "quiet", "sync B", "quiet"};
        }
        // The same with the server's listing of the folder read before the move is confirmed:
        // the download already planned gives way to the move.
        QTest::newRow(
            "folder moved while its name changed case elsewhere, its listing first, serverstart --ignore-case")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put docs/sub/B.txt b",
                   "A put docs/o.txt o", "sync A", "sync B", "B mv docs/sub docs/Sub", "sync B", "A mv docs/sub moved",
                   "fault PROPFIND .*/docs/sub/B\\.txt 1 0 1500", "sync A", "no A docs/Sub/B.txt", "nofaults", "sync A",
                   "sync B", "sync A", "has A moved/B.txt b", "same A", "same B", "sync A", "quiet", "sync B", "quiet"};
        // A change of case with an edit goes as a removal of the old name and a new file. On a
        // server that ignores case, the other computer's edit of the old name lands between
        // the two (the upload is slow, or the program is killed there): its new file takes the
        // name, and the new file here is refused. The two are one item created on both sides:
        // one version keeps the name, the other is kept as its conflict copy, and both
        // computers settle, whether the run went on or was killed.
        const QStringList raced {"serverstart --ignore-case", "capability uploadConflictFiles true", "A put a.txt base",
            "A put other.txt o", "sync A", "sync B", "A mv a.txt A.txt", "A put A.txt edited-on-A!",
            "B put a.txt edited-on-B", "fault PUT .*/A\\.txt 1 0 600000"};
        const QStringList settled {"settle A", "settle B", "settle A", "contents server edited-on-A! edited-on-B o",
            "contents A edited-on-A! edited-on-B o", "contents B edited-on-A! edited-on-B o", "same A", "same B",
            "clean server", "sync A", "quiet", "sync B", "quiet"};
        QTest::newRow("case-only rename with an edit, another edit landing before its upload, held") << raced +
                QStringList {"start A when=request:PUT:/A.txt+answered:DELETE:/a.txt", "sync B", "sent PUT /a.txt 201",
                    "nofaults", "wait~ A"} +
                settled;
        QTest::newRow("case-only rename with an edit, another edit landing before its upload, killed") << raced +
                QStringList {"kill A when=request:PUT:/A.txt+answered:DELETE:/a.txt", "sync B", "sent PUT /a.txt 201",
                    "nofaults"} +
                settled;
        // A computer that an earlier run left with such a new file beside the server's file,
        // which came down meanwhile: the next run keeps it as that file's conflict copy (on a
        // server that tells case apart it is a file of its own, testdrivecmdtwins).
        QTest::newRow("a new file beside the server's file of a name differing in case, serverstart --ignore-case")
            << QStringList {"serverstart --ignore-case", "capability uploadConflictFiles true", "A put a.txt theirs",
                   "A put other.txt o", "sync A", "sync B", "B put A.txt mine", "sync B", "no B A.txt",
                   "kept B a.txt mine", "conflicts B a.txt 1", "has B a.txt theirs", "same B", "sync A", "same A",
                   "contents A mine o theirs", "sync B", "quiet"};
        // A name near the limit of 255 bytes: the hidden name the rename goes through on a
        // server that ignores case is shortened to fit, whole characters only.
        for (const QString &from : QStringList {QString(246, 'a') + QStringLiteral(".txt"),
                 QStringLiteral("a") + QString(122, QChar(0x00e9)) + QStringLiteral(".txt")}) {
            const QString to = QStringLiteral("A") + from.mid(1);
            QTest::newRow(
                qPrintable(QStringLiteral("case-only rename of a name of %1 bytes").arg(from.toUtf8().size())))
                << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put " + from + " base", "sync A",
                       "sync B", "A mv " + from + " " + to, "sync A", "has server " + to + " base", "sync B",
                       "has B " + to + " base", "no B " + from, "same A", "same B", "clean server",
                       "contents server base k"};
        }
        // An item that fails on every run (two new names differing only in case, which the
        // client refuses to send up to a server that ignores case) keeps no folder removal
        // and no folder replaced by a file out of the run, whichever computer made them; the
        // run still ends with exit code 1.
        const QStringList folderOnBothTwinsOnA {"serverstart --ignore-case", "A put keep.txt k", "A mkdir D",
            "A put D/x.txt x", "sync A", "sync B", "A put new.txt n", "A put NEW.txt N"};
        const QList<QPair<const char *, QStringList>> besideAFailingItem {
            {"the other's folder removal", {"B rm D", "sync B", "sync! A", "no A D"}},
            {"the other's folder replaced by a file", {"B rm D", "B put D file", "sync B", "sync! A", "has A D file"}},
            {"its own folder removal", {"A rm D", "sync! A", "no server D", "sync B", "no B D"}},
            {"its own folder replaced by a file",
                {"A rm D", "A put D file", "sync! A", "has server D file", "sync B", "has B D file"}},
        };
        for (const auto &row : besideAFailingItem) {
            QStringList steps = folderOnBothTwinsOnA + row.second;
            steps.insert(steps.indexOf(QStringLiteral("sync! A")) + 1,
                QStringLiteral("output another file with the same name, differing only in case"));
            QTest::newRow(qPrintable(QStringLiteral("two computers: a failing item does not stop ") + row.first))
                << steps + QStringList {"same A but new.txt NEW.txt", "same B"};
        }
    }

    void caseOnlyRenamesBesideMovesAndFailures()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }
};

QTEST_GUILESS_MAIN(TestDriveCmdCase)
#include "testdrivecmdcase.moc"
