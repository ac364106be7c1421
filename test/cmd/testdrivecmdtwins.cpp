// End to end: the real dravik_drivecmd program against the development server, both as
// processes on loopback, with a name made beside its case twin: a new file or folder, an
// edit, a rename or a move onto the twin, on a server that tells case apart (the twins are
// two items that sync like any two names) and on one that ignores case (where every
// content is kept and the runs settle).

#include "drivecmdtest.h"

using namespace DriveCmdTest;

class TestDriveCmdTwins : public StepTest
{
    Q_OBJECT

private slots:
    void twinsOnAServerThatTellsCaseApart_data()
    {
        QTest::addColumn<QStringList>("steps");

        const QStringList synced {"serverstart", "A put a.txt base-a", "A put keep.txt k", "sync A", "sync B"};
        QTest::newRow("a new file beside its twin") << synced +
                QStringList {"B put A.txt new", "sync B", "has server A.txt new", "has server a.txt base-a",
                    "conflicts B a.txt 0", "conflicts B A.txt 0", "sync A", "has A A.txt new", "same A", "same B",
                    "sync B", "quiet"};
        QTest::newRow("a new file beside a folder of its twin and a new folder beside a file of its twin")
            << QStringList {"serverstart", "A put build/x.txt x", "A put notes n", "sync A", "sync B", "B put Build f",
                   "B put Notes/y.txt y", "sync B", "has server Build f", "has server build/x.txt x",
                   "has server Notes/y.txt y", "has server notes n", "sync A", "same A", "same B", "sync B", "quiet"};
        // A computer that merely received both twins sends its edits of either.
        QTest::newRow("edits of files beside their twins") << QStringList {"serverstart", "server put a.txt one",
            "server put A.txt two", "server mkdir build", "server put build/x.txt x", "server put Build f", "sync B",
            "has B a.txt one", "has B A.txt two", "B put a.txt edited", "B put Build f2", "sync B",
            "has server a.txt edited", "has server A.txt two", "has server Build f2", "same B", "sync A", "same A"};
        QTest::newRow("new files beside their twins in letters beyond ASCII") << synced +
                QStringList {"A put \u00e4.txt lower", "A put \u00df.md sharp", "sync A", "sync B",
                    "B put \u00c4.txt upper", "B put \u1e9e.md capital-sharp", "sync B", "has server \u00c4.txt upper",
                    "has server \u00e4.txt lower", "has server \u1e9e.md capital-sharp", "has server \u00df.md sharp",
                    "sync A", "same A", "same B"};
        QTest::newRow("two new twins") << QStringList {"serverstart", "A put keep.txt k", "A put new.txt n",
            "A put NEW.txt N", "sync A", "has server new.txt n", "has server NEW.txt N", "sync B", "same B"};
        // A rename onto a name beside its twin is a move like any other.
        QTest::newRow("a rename onto the twin of a file") << synced +
                QStringList {"A put b.txt base-b", "sync A", "sync B", "A mv b.txt A.txt", "sync A",
                    "sent MOVE /b.txt 201", "has server A.txt base-b", "has server a.txt base-a", "no server b.txt",
                    "sync B", "has B A.txt base-b", "no B b.txt", "same B", "same A"};
        QTest::newRow("a move from another folder onto the twin of a file") << synced +
                QStringList {"A put d/b.txt base-b", "sync A", "sync B", "A mv d/b.txt A.txt", "sync A",
                    "sent MOVE /d/b.txt 201", "has server A.txt base-b", "has server a.txt base-a", "no server d/b.txt",
                    "sync B", "has B A.txt base-b", "same B", "same A"};
        // Renamed to a third spelling while the other computer replaced the file by a new
        // twin: the renamed file is kept as a rename to any other name would be.
        QTest::newRow("a rename to a third spelling while the file was replaced by its twin") << synced +
                QStringList {"B rm a.txt", "B put A.txt new-on-B", "sync B", "A mv a.txt A.TXT", "sync A", "sync A",
                    "sync B", "contents server base-a k new-on-B", "has A A.TXT base-a", "has A A.txt new-on-B",
                    "same A", "same B"};
    }

    void twinsOnAServerThatTellsCaseApart()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }

    void twinsOnAServerThatIgnoresCase_data()
    {
        QTest::addColumn<QStringList>("steps");

        const QStringList synced {
            "serverstart --ignore-case", "A put a.txt base-a", "A put keep.txt k", "sync A", "sync B"};
        // A rename onto a name the server holds in another case cannot be made there: the
        // server keeps the file under its old name, and the user is told.
        QTest::newRow("a rename onto the twin of a file") << synced +
                QStringList {"A put b.txt base-b", "sync A", "sync B", "A mv b.txt A.txt", "sync! A", "output A.txt",
                    "has server b.txt base-b", "has server a.txt base-a", "sync! A", "has server b.txt base-b",
                    "sync B", "has B b.txt base-b", "same B", "contents A base-a base-b k"};
        QTest::newRow("a move from another folder onto the twin of a file") << synced +
                QStringList {"A put d/b.txt base-b", "sync A", "sync B", "A mv d/b.txt A.txt", "sync! A",
                    "output A.txt", "has server d/b.txt base-b", "has server a.txt base-a", "sync B",
                    "has B d/b.txt base-b", "same B", "contents A base-a base-b k"};
        QTest::newRow("a rename to a third spelling while the file was replaced by its twin") << synced +
                QStringList {"B rm a.txt", "B put A.txt new-on-B", "sync B", "A mv a.txt A.TXT", "sync~ A", "settle A",
                    "contents A base-a k new-on-B", "has A A.txt new-on-B", "sync B", "same B"};
        // Replaced here while another computer added to it: renamed so on the server, the folder
        // is listed again, and what the other computer added comes down.
        QTest::newRow("a folder replaced here by its case twin while a file was added to it elsewhere")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put d/x.txt base", "sync A", "sync B",
                   "A put d/new.txt n", "sync A", "B put D/x.txt theirs", "B rm d", "sync B", "has B D/new.txt n",
                   "has server D/x.txt theirs", "sync A", "same A", "same B"};
        // A folder renamed here in case only while the server got a new folder of its old name:
        // the server keeps both under one name, so the renamed folder is refused there (it is
        // no move), the server's comes down, and the user's rename of the refused one settles.
        QTest::newRow("a folder renamed in case while the server replaced it")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put pics/a.txt a", "sync A", "sync B",
                   "server rm pics", "server mkdir pics", "server put pics/b.txt b", "A mv pics Pics", "sync~ A",
                   "sync~ A", "has A pics/b.txt b", "has A Pics/a.txt a", "A mv Pics Pics2", "settle A",
                   "has server Pics2/a.txt a", "has server pics/b.txt b", "sync B", "same B"};
        // A folder whose name changed case elsewhere while a file in it changed here: the change
        // goes into the server's spelling, and the runs settle.
        const QStringList folderSynced {"serverstart --ignore-case", "A put keep.txt k", "A put d/x.txt base",
            "A put d/y.txt y", "sync A", "sync B"};
        const QList<QPair<const char *, QStringList>> folderReplaced {
            {"renamed", {"B mv d D", "sync B"}},
            {"renamed on the server", {"server mv d D"}},
            {"replaced", {"B put D/x.txt theirs", "B rm d", "sync B"}},
            {"replaced on the server", {"server rm d", "server mkdir D", "server put D/x.txt theirs"}},
        };
        for (const auto &row : folderReplaced) {
            QTest::newRow(qPrintable(
                QStringLiteral("a folder %1 by its case twin while a file in it changed here").arg(row.first)))
                << folderSynced + row.second +
                    QStringList {"A put d/x.txt edited", "sync~ A", "settle A", "kept A D/x.txt edited", "no A d",
                        "sync B", "same B"};
            QTest::newRow(qPrintable(
                QStringLiteral("a folder %1 by its case twin while a file was added to it here").arg(row.first)))
                << folderSynced + row.second +
                    QStringList {
                        "A put d/z.txt z", "sync~ A", "settle A", "has A D/z.txt z", "no A d", "sync B", "same B"};
        }
        // One computer renames a file in case only; the other edited it and made a new file at
        // the new name: no two records for one item, the edit and the new file both kept.
        QTest::newRow("a change of case met by an edit and a new twin") << synced +
                QStringList {"A mv a.txt A.txt", "sync A", "B put a.txt edited-on-B", "B put A.txt new-on-B", "sync~ B",
                    "ids B", "sync~ B", "ids B", "settle B", "ids B", "kept B A.txt edited-on-B",
                    "kept B A.txt new-on-B", "sync A", "same A"};
        // A server that does not answer whether it ignores case (an error, not a 404): nothing in
        // that folder is decided in the run, the rest goes on, and the next run asks again.
        QTest::newRow("the question whether the server ignores case unanswered") << synced +
                QStringList {"A put d/x.txt x", "sync A", "A put d/X.txt mine", "A put new.txt n",
                    "fault PROPFIND .*/d/X\\.txt 1 500 0", "sync! A", "has server new.txt n",
                    "contents server base-a k n x", "nofaults", "sync~ A", "settle A", "contents A base-a k mine n x",
                    "sync B", "same B"};
        QTest::newRow("the question whether the server ignores case answered with no item") << synced +
                QStringList {"A put d/x.txt x", "sync A", "A put d/X.txt mine", "A put new.txt n",
                    "answer PROPFIND .*/d/X\\.txt 1", "sync! A", "has server new.txt n", "contents server base-a k n x",
                    "nofaults", "sync~ A", "settle A", "contents A base-a k mine n x", "sync B", "same B"};
        // Unanswered at the root, the run stops before anything is sent.
        QTest::newRow("the question whether the server ignores case unanswered at the root") << synced +
                QStringList {"A put A.txt mine", "A put new.txt n", "fault PROPFIND .*/A\\.txt 1 500 0", "sync! A",
                    "contents server base-a k", "nofaults", "sync~ A", "settle A", "contents A base-a k mine n",
                    "sync B", "same B"};
        // A server that folds ASCII letters only holds two names that differ in other letters as
        // two files: they are no evidence about the ASCII letters, and a new one goes up.
        QTest::newRow("a pair beyond ASCII beside a change of case met by an edit") << synced +
                QStringList {"A put \u00c4.txt umlaut-upper", "A put \u00e4.txt umlaut-lower", "sync A", "sync B",
                    "A mv a.txt A.txt", "sync A", "B put a.txt edited-on-B", "sync~ B", "settle B", "ids B",
                    "has server A.txt edited-on-B", "has server \u00c4.txt umlaut-upper",
                    "has server \u00e4.txt umlaut-lower", "sync A", "same A"};
        QTest::newRow("a new file beside its twin in letters beyond ASCII") << QStringList {"serverstart --ignore-case",
            "A put keep.txt k", "A put \u00e4.txt lower", "A put \u0131.md dotless", "sync A", "sync B",
            "B put \u00c4.txt upper", "B put I.md capital-i", "sync B", "has server \u00c4.txt upper",
            "has server \u00e4.txt lower", "has server I.md capital-i", "has server \u0131.md dotless",
            "conflicts B \u00c4.txt 0", "conflicts B \u00e4.txt 0", "sync A", "same A", "same B"};
        // The item asked for in other letters went, or was replaced, just before the question:
        // the answer says nothing, and another item is asked; in the root and one folder lower.
        for (const QString &folder : {QString(), QStringLiteral("d/")}) {
            const QList<QPair<const char *, QString>> oddAnswers {
                {"nothing found", QStringLiteral("fault PROPFIND (?i).*/%1a\\.txt 2 404 0").arg(folder)},
                {"another item", QStringLiteral("answer PROPFIND (?i).*/%1a\\.txt 2 00000999dv").arg(folder)},
            };
            for (const auto &odd : oddAnswers) {
                QTest::newRow(
                    qPrintable(QStringLiteral("the question answered with %1%2")
                                   .arg(odd.first, folder.isEmpty() ? QString() : QStringLiteral(" in a folder"))))
                    << QStringList {"serverstart --ignore-case", "A put " + folder + "a.txt base-a",
                           "A put " + folder + "keep.txt k", "sync A", "sync B",
                           "A mv " + folder + "a.txt " + folder + "A.txt", "sync A",
                           "B put " + folder + "a.txt edited-on-B", odd.second, "sync~ B", "nofaults", "settle B",
                           "ids B", "has server " + folder + "A.txt edited-on-B", "sync A", "same A"};
            }
        }
        // A folder the server removed while names in it met their case twins here: nothing on
        // the server can be asked, the twins are taken as two names, and what changed here goes
        // up into the folder made again; in the folder and one lower.
        for (const QString &folder : {QStringLiteral("d/"), QStringLiteral("d/e/")}) {
            const QList<QPair<const char *, QStringList>> twinsHere {
                {"a new twin", {"A put " + folder + "A.txt new", "has server " + folder + "A.txt new"}},
                {"a change of case",
                    {"A mv " + folder + "a.txt " + folder + "A.txt", "has server " + folder + "A.txt base"}},
            };
            for (const auto &twin : twinsHere) {
                QTest::newRow(qPrintable(
                    QStringLiteral("%1 in %2 while the server removed d").arg(QLatin1String(twin.first), folder)))
                    << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put " + folder + "a.txt base",
                           "sync A", "sync B", twin.second.at(0), "server rm d", "sync A", twin.second.at(1), "same A",
                           "sync B", "same B", "sync A", "quiet"};
            }
        }
        // Killed once the question is answered: as the kill lands, the edit goes up at a later
        // run or is kept beside the server's file as a conflict copy; it is never lost.
        QTest::newRow("a run killed after the question") << synced +
                QStringList {"A mv a.txt A.txt", "sync A", "B put a.txt edited-on-B",
                    "kill B when=answered:PROPFIND:.txt", "settle B", "ids B", "kept B A.txt edited-on-B", "sync A",
                    "same A"};
        // Answered so by the item's other spelling only, the question looks as a server that
        // tells case apart answers: the change of case and the edit then leave two records of
        // one item, which the next run mends; the edit is kept beside the renamed file.
        QTest::newRow("two records of one item") << synced +
                QStringList {"A mv a.txt A.txt", "sync A", "B put a.txt edited-on-B",
                    "fault PROPFIND .*/a\\.txt 1 404 0", "sync~ B", "nofaults", "settle B", "ids B",
                    "kept B A.txt edited-on-B", "has server A.txt base-a", "sync B", "quiet", "sync A", "same A"};
        // Two records of one item in a journal, whatever made them: the server's name wins, and
        // the file at the other name is kept beside it.
        QTest::newRow("two records of one item in the journal") << synced +
                QStringList {"A mv a.txt A.txt", "sync A", "B put A.txt base-a", "record B a.txt A.txt",
                    "B put a.txt edited-on-B", "sync~ B", "settle B", "ids B", "kept B A.txt edited-on-B",
                    "has server A.txt base-a", "sync B", "quiet", "sync A", "same A"};
        // The other record in a folder the server did not change (a move from the server not
        // done here, then the folder renamed here): that folder is listed again, and its copy
        // is kept as a file new there.
        QTest::newRow("two records of one item in two folders") << QStringList {"serverstart --ignore-case",
            "A put d/y.txt y", "A put keep.txt k", "A put e/x.txt base", "sync A", "sync B", "B put= d/x.txt base",
            "record B e/x.txt d/x.txt", "sync~ B", "settle B", "ids B", "has server e/x.txt base",
            "has server d/x.txt base", "sync B", "quiet", "sync A", "same A"};
        QTest::newRow("a server folder named in another case")
            << QStringList {"serverstart --ignore-case", "server mkdir Box", "server put Box/x.txt x",
                   "sync! A --path /box", "output The server spells the folder \"/box\" as \"/Box\"", "no A x.txt"};
    }

    void twinsOnAServerThatIgnoresCase()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }
};

QTEST_GUILESS_MAIN(TestDriveCmdTwins)
#include "testdrivecmdtwins.moc"
