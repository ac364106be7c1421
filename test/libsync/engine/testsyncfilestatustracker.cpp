// The per-path sync status: its table of cases against hand-made items fed through the
// engine's own signals, the order of the changes it announces, and a real run.

#include "syncenginefixture.h"

#include "account/account.h"
#include "engine/syncengine.h"
#include "engine/syncfilestatustracker.h"
#include "excludedfiles.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QMetaEnum>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

namespace {

// The text form used in all comparisons here: the tag's name, with "+S" appended when the shared
// flag is set, so a mismatch prints as readable words.
QString tagName(const SyncFileStatus &status)
{
    // Indexed directly by the numeric value of the tag, so the names must stay in the order of the
    // tag enum, and a new tag needs a new entry here.
    static const char *names[] = {"None", "Syncing", "Warning", "UpToDate", "Error", "Excluded"};
    QString name = QString::fromLatin1(names[status.tag()]);
    if (status.shared())
        name += QStringLiteral("+S");
    return name;
}

/// An engine on a temporary folder that never runs: the test emits its signals itself.
struct TrackerFixture
{
    // Members are destroyed in reverse order: the spy, the engine, the journal, then the folder.
    // The engine is given a raw pointer to the journal, so the journal has to be declared before
    // it and outlive it.
    QTemporaryDir dir;
    QString root;
    std::unique_ptr<SyncJournalDb> journal;
    std::unique_ptr<SyncEngine> engine;
    std::unique_ptr<QSignalSpy> spy;

    TrackerFixture()
    {
        // The trailing slash matters: takeEmitted() cuts root.size() characters to get a relative
        // path and drops one character to recognise the root itself.
        root = dir.path() + QStringLiteral("/root/");
        QDir().mkpath(root);
        // The database lies beside the root folder rather than in it, so it is not part of the
        // synced tree.
        journal.reset(new SyncJournalDb(dir.path() + QStringLiteral("/.sync_test.db")));
        engine.reset(new SyncEngine(Account::create(), root, SyncOptions(), QStringLiteral("/"), journal.get()));
        // tracker() goes through the engine, so the spy can only be attached once the engine
        // exists.
        spy.reset(new QSignalSpy(&tracker(), &SyncFileStatusTracker::fileStatusChanged));
    }

    SyncFileStatusTracker &tracker() { return engine->syncFileStatusTracker(); }

    /// "path" or "path+S" (shared) records, space separated.
    void records(const QString &spec)
    {
        // Taken by value because the "+S" suffix is chopped off the copy. The path, inode and file
        // id below are then all built from the bare name.
        for (auto path : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            SyncJournalFileRecord rec;
            if (path.endsWith(QStringLiteral("+S"))) {
                path.chop(2);
                rec._remotePerm = RemotePermissions::fromServerString(QStringLiteral("SRDNVW"),
                    RemotePermissions::MountedPermissionAlgorithm::LettersOnly, QVariantMap());
            }
            rec._path = path.toUtf8();
            // Folders such as "a" in "a a/b" are stored as files too; the cases here need a record
            // to exist under the path, not its real type.
            rec._type = DOdadEnums::ItemTypeFile;
            rec._inode = qHash(path);
            rec._etag = "e";
            rec._fileId = path.toUtf8();
            rec._modtime = 1;
            // QVERIFY returns from this helper only. The failure is recorded, but the calling test
            // goes on to its next statement.
            QVERIFY(journal->setFileRecord(rec));
        }
    }

    /// Items as "path|INSTRUCTION|Status", with "|S" for shared and "|B" for a
    /// blacklist entry; "a>b|RENAME|Success" for a rename.
    static SyncFileItemVector items(const QString &spec)
    {
        SyncFileItemVector result;
        // The names in a spec are looked up through the meta-object, so they must be spelled
        // exactly like the enumerators. keyToValue() gives -1 for an unknown name.
        const auto instructions = QMetaEnum::fromType<DOdadEnums::SyncInstructions>();
        const auto statuses = QMetaEnum::fromType<SyncFileItem::Status>();
        for (const auto &token : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const auto parts = token.split(QLatin1Char('|'));
            auto item = SyncFileItemPtr::create();
            // For "old.txt>new.txt" this yields "old.txt" and the rename target becomes "new.txt".
            // Without a ">" the first section is the whole path and the target stays empty.
            item->_file = parts[0].section(QLatin1Char('>'), 0, 0);
            if (parts[0].contains(QLatin1Char('>')))
                item->_renameTarget = parts[0].section(QLatin1Char('>'), 1);
            item->_type = DOdadEnums::ItemTypeFile;
            // The spec leaves out the common prefix: "SYNC" is looked up as
            // "DODAD_INSTRUCTION_SYNC".
            item->_instruction = DOdadEnums::SyncInstructions(
                instructions.keyToValue(("DODAD_INSTRUCTION_" + parts.value(1)).toLatin1().constData()));
            item->_status = SyncFileItem::Status(statuses.keyToValue(parts.value(2).toLatin1().constData()));
            // The flags are matched as whole fields anywhere in the token, so "S" and "B" may come
            // in either order. The path is one of these fields too, so a file should not be called
            // just "S" or "B".
            if (parts.contains(QStringLiteral("S")))
                item->_remotePerm = RemotePermissions::fromServerString(QStringLiteral("SRDNVW"),
                    RemotePermissions::MountedPermissionAlgorithm::LettersOnly, QVariantMap());
            if (parts.contains(QStringLiteral("B")))
                item->_hasBlacklistEntry = true;
            result.append(item);
        }
        return result;
    }

    /// A whole propagation: start, every item completed with its status, end.
    void run(const QString &spec)
    {
        // The vector holds shared pointers, so a status changed below is seen by whoever else
        // keeps the same item. An empty spec gives an empty vector, and the run is then just its
        // start and end signals.
        auto vector = items(spec);
        // Discovery hands over items without an outcome; the outcome comes on completion.
        QVector<SyncFileItem::Status> outcome;
        for (auto &item : vector) {
            outcome.append(item->_status);
            // Errors, ignored items and blacklist entries are settled before propagation, so they
            // keep their status from the start. "c.txt|CONFLICT|Conflict", for example, is handed
            // over with NoStatus and gets Conflict back just before its completion.
            if (item->_instruction != DOdadEnums::DODAD_INSTRUCTION_ERROR && !item->_hasBlacklistEntry &&
                item->_instruction != DOdadEnums::DODAD_INSTRUCTION_IGNORE)
                item->_status = SyncFileItem::NoStatus;
        }
        emit engine->started();
        emit engine->aboutToPropagate(vector);
        for (int i = 0; i < vector.size(); ++i) {
            // The outcome has to be in the item before the signal goes out, as the receivers read
            // it from there.
            vector[i]->_status = outcome[i];
            emit engine->itemCompleted(vector[i], ErrorCategory::None);
        }
        emit engine->finished(true);
    }

    // Takes a path relative to the root, with the empty string for the root itself.
    QString status(const QString &path) { return tagName(tracker().fileStatus(path)); }

    /// The changes announced since the last call, as "path=Tag" (root as "/").
    QStringList takeEmitted()
    {
        QStringList out;
        for (const auto &args : qAsConst(*spy)) {
            QString path = args.at(0).toString();
            // The root is announced without its trailing slash, so it is shorter than the prefix
            // cut from the other paths and needs its own comparison. With root "/t/root/",
            // "/t/root" becomes "/" and "/t/root/a/b" becomes "a/b".
            const QString rootNoSlash = root.left(root.size() - 1);
            path = path == rootNoSlash ? QStringLiteral("/") : path.mid(root.size());
            out.append(path + QLatin1Char('=') + tagName(args.at(1).value<SyncFileStatus>()));
        }
        // Emptying the spy makes the next call return just the later changes, which lets a test
        // check one step at a time.
        spy->clear();
        return out;
    }
};

} // namespace

// Apart from the last test, which runs a real sync, the cases build a fresh TrackerFixture and
// read the tracker right after emitting, without an event loop in between. They therefore rely on
// the tracker handling the engine's signals synchronously.
class TestSyncFileStatusTracker : public QObject
{
    Q_OBJECT

private slots:
    // Feeds statusTable(): the first column goes to records(), the second to run(), and the third
    // lists the statuses wanted after the run has finished.
    void statusTable_data()
    {
        QTest::addColumn<QString>("records");
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("expected"); // "path=Tag", "/" for the root

        QTest::newRow("nothing synced, nothing running") << ""
                                                         << ""
                                                         << "/=UpToDate unknown.txt=None";
        QTest::newRow("a journal record is up to date") << "a.txt"
                                                        << ""
                                                        << "a.txt=UpToDate /=UpToDate";
        QTest::newRow("a shared record carries the flag") << "s.txt+S"
                                                          << ""
                                                          << "s.txt=UpToDate+S";
        QTest::newRow("an error two levels deep warns every parent")
            << "a a/b a/b/c.txt"
            << "a/b/c.txt|SYNC|NormalError"
            << "a/b/c.txt=Error a/b=Warning a=Warning /=Warning";
        // The item has the shared permission, yet the expected tag has no "+S"; the file has no
        // journal record in this case.
        QTest::newRow("a failed new file of a shared folder") << ""
                                                              << "n.txt|NEW|FatalError|S"
                                                              << "n.txt=Error /=Warning";
        // Neither "dir" nor "DIR/A" is a recorded spelling, so these answers must come from the
        // problem found for "Dir/a". Counts of running items behave differently, see
        // syncCountsMatchExactLetters().
        QTest::newRow("problem lookups ignore case") << "Dir Dir/a"
                                                     << "Dir/a|SYNC|NormalError"
                                                     << "dir=Warning DIR/A=Error";
        QTest::newRow("an excluded item leaves its parent alone") << "d d/x"
                                                                  << "d/x|IGNORE|FileIgnored"
                                                                  << "d/x=Excluded d=UpToDate /=UpToDate";
        QTest::newRow("a conflict shows as excluded") << "c.txt"
                                                      << "c.txt|CONFLICT|Conflict"
                                                      << "c.txt=Excluded /=UpToDate";
        QTest::newRow("a locked file shows as excluded") << "l.txt"
                                                         << "l.txt|SYNC|FileLocked"
                                                         << "l.txt=Excluded";
        QTest::newRow("a restored file shows as excluded") << "r.txt"
                                                           << "r.txt|SYNC|Restoration"
                                                           << "r.txt=Excluded";
        QTest::newRow("an error instruction is an error") << ""
                                                          << "e.txt|ERROR|NoStatus"
                                                          << "e.txt=Error /=Warning";
        // The status is NoStatus, so the blacklist flag alone has to make this an error.
        QTest::newRow("a blacklist entry is an error") << "b.txt"
                                                       << "b.txt|SYNC|NoStatus|B"
                                                       << "b.txt=Error /=Warning";
        QTest::newRow("a blacklisted error is an error") << "b.txt"
                                                         << "b.txt|SYNC|BlacklistedError"
                                                         << "b.txt=Error";
        QTest::newRow("a detail error is an error") << "b.txt"
                                                    << "b.txt|SYNC|DetailError"
                                                    << "b.txt=Error";
        QTest::newRow("a soft error is retried, not shown") << "s.txt"
                                                            << "s.txt|SYNC|SoftError"
                                                            << "s.txt=UpToDate /=UpToDate";
        // The new name is put in the journal beforehand because no real propagation runs here to
        // write it. The old name has no record and therefore shows None.
        QTest::newRow("a successful rename is up to date under its target") << "new.txt"
                                                                            << "old.txt>new.txt|RENAME|Success"
                                                                            << "new.txt=UpToDate old.txt=None";
        // "ab" begins with the same letter as the warned folder "a" but is not one of its parents
        // or children, so a plain prefix match would be caught here.
        QTest::newRow("an error in a sibling does not warn its neighbour") << "a a/x b b/y"
                                                                           << "a/x|SYNC|NormalError"
                                                                           << "a=Warning b=UpToDate ab=None";
    }
    void statusTable()
    {
        // QFETCH finds a column by the variable's name, so these three names and types must match
        // the addColumn() calls.
        QFETCH(QString, records);
        QFETCH(QString, items);
        QFETCH(QString, expected);

        TrackerFixture f;
        f.records(records);
        f.run(items);
        for (const auto &pair : expected.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            // "/" stands for the root in the table, while the tracker is asked for it with an
            // empty path.
            const QString shown = pair.section(QLatin1Char('='), 0, 0);
            const QString path = shown == QLatin1String("/") ? QString() : shown;
            // The whole "path=Tag" pair is rebuilt and compared, so a failure names the path as
            // well as the tag.
            QCOMPARE(QString(shown + QLatin1Char('=') + f.status(path)), pair);
        }
    }

    void excludeRulesWin()
    {
        TrackerFixture f;
        f.records("build.tmp");
        f.engine->excludedFiles().addManualExclude(QStringLiteral("*.tmp"));
        // The file has a journal record and would otherwise be up to date; the exclude rule is
        // consulted ahead of it.
        QCOMPARE(f.status("build.tmp"), QStringLiteral("Excluded"));
        QCOMPARE(f.status("build.txt"), QStringLiteral("None"));
    }

    void syncingCountsUpAndDownTheTree()
    {
        TrackerFixture f;
        f.records("a a/b a/b/c");
        auto items = TrackerFixture::items("a/b/c|SYNC|NoStatus");
        emit f.engine->aboutToPropagate(items);
        // One pending item marks the file and then its parents, from the deepest up to the root.
        // The exact list also pins that order.
        QCOMPARE(f.takeEmitted(), QStringList({"a/b/c=Syncing", "a/b=Syncing", "a=Syncing", "/=Syncing"}));
        QCOMPARE(f.status(""), QStringLiteral("Syncing"));
        QCOMPARE(f.status("a"), QStringLiteral("Syncing"));

        items[0]->_status = SyncFileItem::Success;
        emit f.engine->itemCompleted(items[0], ErrorCategory::None);
        // The completion takes back the one count on each of the four levels, so all of them
        // change at once, again from the file upwards.
        QCOMPARE(f.takeEmitted(), QStringList({"a/b/c=UpToDate", "a/b=UpToDate", "a=UpToDate", "/=UpToDate"}));

        emit f.engine->finished(true);
        // Finishing announces the root's running state; no counts are left.
        QCOMPARE(f.takeEmitted(), QStringList({"/=UpToDate"}));
    }

    void siblingsShareTheirParentsCount()
    {
        TrackerFixture f;
        f.records("a a/x a/y");
        auto items = TrackerFixture::items("a/x|SYNC|NoStatus a/y|SYNC|NoStatus");
        emit f.engine->aboutToPropagate(items);
        // The first item announces its whole chain. The second finds "a" and the root already
        // syncing, so it adds to their counts and announces nothing but itself.
        QCOMPARE(f.takeEmitted(), QStringList({"a/x=Syncing", "a=Syncing", "/=Syncing", "a/y=Syncing"}));
        items[0]->_status = SyncFileItem::Success;
        emit f.engine->itemCompleted(items[0], ErrorCategory::None);
        // The count of "a" drops from 2 to 1, which changes no status, so the parents stay silent
        // until the second item completes.
        QCOMPARE(f.takeEmitted(), QStringList({"a/x=UpToDate"}));
        QCOMPARE(f.status("a"), QStringLiteral("Syncing"));
        items[1]->_status = SyncFileItem::Success;
        emit f.engine->itemCompleted(items[1], ErrorCategory::None);
        QCOMPARE(f.takeEmitted(), QStringList({"a/y=UpToDate", "a=UpToDate", "/=UpToDate"}));
    }

    void syncCountsMatchExactLetters()
    {
        TrackerFixture f;
        // Nothing is in the journal, so "Dir" can show Syncing only because of the item pending
        // below it, and "dir" has nothing to match.
        auto items = TrackerFixture::items("Dir/a|NEW|NoStatus");
        emit f.engine->aboutToPropagate(items);
        QCOMPARE(f.status("Dir"), QStringLiteral("Syncing"));
        QCOMPARE(f.status("dir"), QStringLiteral("None"));
    }

    void errorsClearWhenTheNextRunSucceeds()
    {
        TrackerFixture f;
        f.records("a a/b a/b/c.txt");
        f.run("a/b/c.txt|SYNC|NormalError");
        QCOMPARE(f.status(""), QStringLiteral("Warning"));
        // Drops the changes of the failed run, so the list checked below holds those of the second
        // run alone.
        f.takeEmitted();

        // The next run has nothing to do for the file: its error is gone.
        f.run("");
        const auto changes = f.takeEmitted();
        // Looks for each change by itself, leaving their order and further announcements open.
        for (const auto &expected : {"/=UpToDate", "a=UpToDate", "a/b=UpToDate", "a/b/c.txt=UpToDate"})
            QVERIFY2(changes.contains(QString::fromLatin1(expected)), qPrintable(changes.join(QLatin1Char(' '))));
        QCOMPARE(f.status("a/b/c.txt"), QStringLiteral("UpToDate"));
        QCOMPARE(f.status("a"), QStringLiteral("UpToDate"));
        QCOMPARE(f.status(""), QStringLiteral("UpToDate"));
    }

    void errorsStayVisibleBetweenRuns()
    {
        TrackerFixture f;
        f.records("x.txt");
        f.run("x.txt|SYNC|NormalError");
        // No run is active now; the shell still shows the failure.
        QCOMPARE(f.status("x.txt"), QStringLiteral("Error"));
        // run() has already emitted finished(), so the problem must outlive the end of the run and
        // still warn the root.
        QCOMPARE(f.status(""), QStringLiteral("Warning"));
    }

    void touchedPathsSyncUntilPropagationStarts()
    {
        TrackerFixture f;
        f.records("known.txt");
        // This slot takes absolute paths, unlike the silent exclusion slots, which are given
        // relative ones.
        f.tracker().slotPathTouched(f.root + QStringLiteral("new.txt"));
        f.tracker().slotPathTouched(f.root + QStringLiteral("known.txt"));
        // A touched file is announced alone, without its parents, and shows Syncing even with no
        // journal record.
        QCOMPARE(f.takeEmitted(), QStringList({"new.txt=Syncing", "known.txt=Syncing"}));
        QCOMPARE(f.status("new.txt"), QStringLiteral("Syncing"));

        SyncFileItemVector none;
        emit f.engine->aboutToPropagate(none);
        auto changes = f.takeEmitted();
        // The order in which touched paths are released is not part of the check, so the list is
        // sorted first.
        changes.sort();
        // Once the touch is dropped, the status falls back to the journal: "known.txt" has a
        // record, "new.txt" has none.
        QCOMPARE(changes, QStringList({"known.txt=UpToDate", "new.txt=None"}));
    }

    void touchedOutsideTheFolderIsReportedAndKept()
    {
        TrackerFixture f;
        // Must come before the call that logs. It also makes the message mandatory, as QTest fails
        // a test whose expected message never arrives.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("outside the sync folder")));
        f.tracker().slotPathTouched(QStringLiteral("/elsewhere/file"));
        // Just the number is checked, because takeEmitted() cuts the length of the root from a
        // path that does not begin with it.
        QCOMPARE(f.takeEmitted().size(), 1);
    }

    void silentExclusions()
    {
        TrackerFixture f;
        f.records("skip");
        f.tracker().slotAddSilentlyExcluded(QStringLiteral("skip"));
        QCOMPARE(f.takeEmitted(), QStringList({"skip=Excluded"}));
        QCOMPARE(f.status("skip"), QStringLiteral("Excluded"));

        // Found again as an item needing no action: back to up to date at once.
        f.tracker().slotCheckAndRemoveSilentlyExcluded(QStringLiteral("SKIP"));
        // The removal ignores case, and the change is announced in the spelling the caller passed.
        QCOMPARE(f.takeEmitted(), QStringList({"SKIP=UpToDate"}));
        // A second check finds nothing to remove.
        f.tracker().slotCheckAndRemoveSilentlyExcluded(QStringLiteral("skip"));
        QVERIFY(f.takeEmitted().isEmpty());
    }

    void unbalancedCountsEndWithTheRun()
    {
        TrackerFixture f;
        f.records("x.txt");
        // A completion the tracker never saw start: the count goes below zero.
        auto items = TrackerFixture::items("x.txt|SYNC|Success");
        emit f.engine->itemCompleted(items[0], ErrorCategory::None);
        // With no earlier aboutToPropagate() the count goes from 0 to -1, and a count other than
        // zero reads as Syncing.
        QCOMPARE(f.status("x.txt"), QStringLiteral("Syncing"));
        f.takeEmitted();
        // Sent with false to show that a run ending without success clears leftover counts too,
        // and announces the paths affected.
        emit f.engine->finished(false);
        QCOMPARE(f.status("x.txt"), QStringLiteral("UpToDate"));
        QVERIFY(f.takeEmitted().contains(QStringLiteral("x.txt=UpToDate")));
    }

    void followsARealRun()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.server("docs/ docs/a.txt=alpha");
        // A local folder the rules exclude and allow to remove: discovery reports it silently.
        f.local("build/ build/out.o=x");
        f.engine().excludedFiles().addManualExclude(QStringLiteral("]build"));
        // Attached before the run, because the Syncing states are passing ones and can no longer
        // be queried afterwards.
        QSignalSpy spy(&f.engine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged);
        QVERIFY(f.runSync());

        QStringList seen;
        for (const auto &args : qAsConst(spy))
            seen.append(args.at(0).toString().mid(f.localRoot().size()) + QLatin1Char('=') +
                tagName(args.at(1).value<SyncFileStatus>()));
        // A real run announces more than these changes, so the checks ask for single entries
        // instead of comparing the whole list.
        QVERIFY2(seen.contains(QStringLiteral("docs/a.txt=Syncing")), qPrintable(seen.join(QLatin1Char(' '))));
        QVERIFY2(seen.contains(QStringLiteral("docs/a.txt=UpToDate")), qPrintable(seen.join(QLatin1Char(' '))));
        QVERIFY2(seen.contains(QStringLiteral("build=Excluded")), qPrintable(seen.join(QLatin1Char(' '))));
        auto &tracker = f.engine().syncFileStatusTracker();
        QCOMPARE(tagName(tracker.fileStatus(QStringLiteral("docs/a.txt"))), QStringLiteral("UpToDate"));
        QCOMPARE(tagName(tracker.fileStatus(QStringLiteral("docs"))), QStringLiteral("UpToDate"));
        // After the run the root is back to UpToDate, so the excluded "build" folder leaves no
        // warning on it.
        QCOMPARE(tagName(tracker.fileStatus(QString())), QStringLiteral("UpToDate"));
    }
};

// Supplies a main() with a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestSyncFileStatusTracker)
#include "testsyncfilestatustracker.moc"
