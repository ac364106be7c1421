// Which local paths the next run lists: the tracker's bookkeeping, and a partial local
// discovery run through the engine that lists only what the tracker handed it.

#include "syncenginefixture.h"

#include "engine/localdiscoverytracker.h"

#include <QFileInfo>
#include <QTest>

using namespace TBK;

namespace {

// Builds a finished item as the engine would report it. The rename target stays empty unless the
// item is a rename.
SyncFileItemPtr item(const QString &file, DOdadEnums::SyncInstructions instruction, SyncFileItem::Status status,
    const QString &renameTarget = QString())
{
    auto i = SyncFileItemPtr::create();
    i->_file = file;
    i->_renameTarget = renameTarget;
    i->_instruction = instruction;
    i->_status = status;
    return i;
}

// Turns the tracker's paths into a list that QCOMPARE can compare and print. It keeps the order in
// which they come, so the sorting the tests expect is the tracker's own.
QStringList paths(const LocalDiscoveryTracker &tracker)
{
    QStringList out;
    for (const auto &p : tracker.localDiscoveryPaths())
        out.append(p);
    return out;
}

} // namespace

// Most of these tests play the engine's part by hand: touch paths, start a run, report items,
// finish. The two partialRun tests connect the tracker to a real engine and check the same rules
// through its signals.
class TestLocalDiscoveryTracker : public QObject
{
    Q_OBJECT

private slots:
    void touchedPathsAreKeptOnceAndSorted()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("b"));
        tracker.addTouchedPath(QStringLiteral("a/x"));
        tracker.addTouchedPath(QStringLiteral("b"));
        QCOMPARE(paths(tracker), QStringList({"a/x", "b"}));
    }

    void completedItems_data()
    {
        // The enums travel as int and are cast back in the test, so the columns need no enum types
        // registered with Qt.
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("handled");

        using S = SyncFileItem;
        QTest::newRow("success") << int(DOdadEnums::DODAD_INSTRUCTION_NEW) << int(S::Success) << true;
        QTest::newRow("conflict") << int(DOdadEnums::DODAD_INSTRUCTION_CONFLICT) << int(S::Conflict) << true;
        QTest::newRow("ignored") << int(DOdadEnums::DODAD_INSTRUCTION_IGNORE) << int(S::FileIgnored) << true;
        QTest::newRow("restoration") << int(DOdadEnums::DODAD_INSTRUCTION_SYNC) << int(S::Restoration) << true;
        // NoStatus counts as handled for NONE and UPDATE_METADATA but not for NEW further down, so
        // the tracker can't decide by the status alone.
        QTest::newRow("nothing to do") << int(DOdadEnums::DODAD_INSTRUCTION_NONE) << int(S::NoStatus) << true;
        QTest::newRow("metadata only") << int(DOdadEnums::DODAD_INSTRUCTION_UPDATE_METADATA) << int(S::NoStatus)
                                       << true;
        QTest::newRow("new without an outcome") << int(DOdadEnums::DODAD_INSTRUCTION_NEW) << int(S::NoStatus) << false;
        QTest::newRow("normal error") << int(DOdadEnums::DODAD_INSTRUCTION_NEW) << int(S::NormalError) << false;
        QTest::newRow("soft error") << int(DOdadEnums::DODAD_INSTRUCTION_SYNC) << int(S::SoftError) << false;
        QTest::newRow("locked") << int(DOdadEnums::DODAD_INSTRUCTION_SYNC) << int(S::FileLocked) << false;
        QTest::newRow("blacklisted") << int(DOdadEnums::DODAD_INSTRUCTION_SYNC) << int(S::BlacklistedError) << false;
    }
    // Follows one path through a run: it is handed over at the start, and the item's result
    // decides whether it comes back.
    void completedItems()
    {
        QFETCH(int, instruction);
        QFETCH(int, status);
        QFETCH(bool, handled);

        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("f"));
        tracker.startSyncPartialDiscovery();
        // Starting a partial run takes the paths out of the current list, which now collects only
        // what is touched from here on.
        QVERIFY(tracker.localDiscoveryPaths().empty());
        tracker.slotItemCompleted(
            item(QStringLiteral("f"), DOdadEnums::SyncInstructions(instruction), SyncFileItem::Status(status)));
        // An unhandled item puts its path back at once, without waiting for the end of the run.
        QCOMPARE(paths(tracker), handled ? QStringList() : QStringList({"f"}));
        // A failed run gives back only what no handled item wiped.
        tracker.slotSyncFinished(false);
        QCOMPARE(paths(tracker), handled ? QStringList() : QStringList({"f"}));
    }

    // A rename concerns two paths, and both are dropped from what the run was given. The run then
    // counts as failed, so "other", which no item covered, comes back alone.
    void handledRenameWipesSourceAndTarget()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("old"));
        tracker.addTouchedPath(QStringLiteral("new"));
        tracker.addTouchedPath(QStringLiteral("other"));
        tracker.startSyncPartialDiscovery();
        tracker.slotItemCompleted(item(
            QStringLiteral("old"), DOdadEnums::DODAD_INSTRUCTION_RENAME, SyncFileItem::Success, QStringLiteral("new")));
        tracker.slotSyncFinished(false);
        QCOMPARE(paths(tracker), QStringList({"other"}));
    }

    void failedRunMergesLeftoversWithNewTouches()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.addTouchedPath(QStringLiteral("b"));
        tracker.startSyncPartialDiscovery();
        tracker.addTouchedPath(QStringLiteral("c")); // touched while the run goes on
        tracker.slotItemCompleted(item(QStringLiteral("a"), DOdadEnums::DODAD_INSTRUCTION_NEW, SyncFileItem::Success));
        tracker.slotSyncFinished(false);
        // "a" was handled and is gone, "b" was handed over but never reported and so comes back,
        // and "c" was never part of this run.
        QCOMPARE(paths(tracker), QStringList({"b", "c"}));
    }

    void successfulRunForgetsWhatItWasGiven()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.startSyncPartialDiscovery();
        tracker.addTouchedPath(QStringLiteral("c"));
        // "a" is forgotten although no item was reported for it: success means the run has dealt
        // with all it was given. "c" came in later and has to stay for the next run.
        tracker.slotSyncFinished(true);
        QCOMPARE(paths(tracker), QStringList({"c"}));
        // A second finish, this time a failed one, has nothing to give back, because the
        // successful one already emptied the handed-over paths.
        tracker.slotSyncFinished(false);
        QCOMPARE(paths(tracker), QStringList({"c"}));
    }

    void fullDiscoveryDropsEverything()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.startSyncPartialDiscovery();
        tracker.addTouchedPath(QStringLiteral("b"));
        // A full walk looks at the whole folder, so both "a", already handed over, and "b",
        // touched since, can be dropped.
        tracker.startSyncFullDiscovery();
        QVERIFY(tracker.localDiscoveryPaths().empty());
        // Even a failure brings nothing back, so the full start must also have cleared the paths
        // held for the partial run.
        tracker.slotSyncFinished(false);
        QVERIFY(tracker.localDiscoveryPaths().empty());
    }

    void partialRunListsOnlyTouchedPaths()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("touched/ touched/a.txt=1 other/ other/b.txt=2 top.txt=3");
        // Both removals happen on the disk; the watcher saw only the first one.
        f.local("-touched/a.txt -other/b.txt");

        LocalDiscoveryTracker tracker;
        // The tracker learns about the run only through these two signals, so they have to be
        // connected before it starts.
        QObject::connect(&f.engine(), &SyncEngine::itemCompleted, &tracker, &LocalDiscoveryTracker::slotItemCompleted);
        QObject::connect(&f.engine(), &SyncEngine::finished, &tracker, &LocalDiscoveryTracker::slotSyncFinished);
        tracker.addTouchedPath(QStringLiteral("touched/a.txt"));

        // The engine must get the paths before startSyncPartialDiscovery() is called, since that
        // call empties the list; the other way round the run would be told to look at nothing.
        f.engine().setLocalDiscoveryOptions(LocalDiscoveryStyle::DatabaseAndFilesystem, tracker.localDiscoveryPaths());
        tracker.startSyncPartialDiscovery();
        QVERIFY(f.runSync());

        QCOMPARE(f.expect(QStringLiteral("touched/a.txt")), QStringLiteral("REMOVE Up"));
        // The untouched folder was not listed: the journal stood in for the disk, so its
        // removal stays unnoticed for now.
        QCOMPARE(f.expect(QStringLiteral("other/b.txt")), QStringLiteral("NONE None"));
        QVERIFY(!f.server().stat(f.user(), QStringLiteral("touched/a.txt")));
        QVERIFY(f.server().stat(f.user(), QStringLiteral("other/b.txt")));
        // The removal was handled and the run succeeded, so nothing is left over for the next one.
        QVERIFY(tracker.localDiscoveryPaths().empty());

        // A full walk finds the rest.
        tracker.startSyncFullDiscovery();
        f.engine().setLocalDiscoveryOptions(LocalDiscoveryStyle::FilesystemOnly);
        QVERIFY(f.runSync());
        // The journal still lists the file from the first sync while the disk no longer has it, so
        // a full walk sees it as removed.
        QCOMPARE(f.expect(QStringLiteral("other/b.txt")), QStringLiteral("REMOVE Up"));
    }

    void partialRunKeepsAFailedPathForTheNextRun()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("dir/ dir/a.txt=1 dir/b.txt=2");
        f.local("-dir/a.txt -dir/b.txt");

        LocalDiscoveryTracker tracker;
        QObject::connect(&f.engine(), &SyncEngine::itemCompleted, &tracker, &LocalDiscoveryTracker::slotItemCompleted);
        QObject::connect(&f.engine(), &SyncEngine::finished, &tracker, &LocalDiscoveryTracker::slotSyncFinished);
        tracker.addTouchedPath(QStringLiteral("dir/a.txt"));
        tracker.addTouchedPath(QStringLiteral("dir/b.txt"));

        DevServerFault fault;
        fault.verb = "DELETE";
        fault.pathPattern = QStringLiteral(".*/dir/a\\.txt");
        fault.status = 500;
        // Keeps the DELETE of a.txt failing throughout the run, while b.txt can still be removed.
        fault.count = -1;
        f.server().addFault(fault);

        f.engine().setLocalDiscoveryOptions(LocalDiscoveryStyle::DatabaseAndFilesystem, tracker.localDiscoveryPaths());
        tracker.startSyncPartialDiscovery();
        // The result is not checked; what counts is which of the two files is gone from the server
        // and which path the tracker keeps.
        f.runSync();
        QVERIFY(!f.server().stat(f.user(), QStringLiteral("dir/b.txt")));
        QVERIFY(f.server().stat(f.user(), QStringLiteral("dir/a.txt")));
        // b.txt was handled and is forgotten. a.txt ended in an error, so its path is the one the
        // next partial run will list.
        QCOMPARE(paths(tracker), QStringList({"dir/a.txt"}));
    }
};

QTEST_GUILESS_MAIN(TestLocalDiscoveryTracker)
#include "testlocaldiscoverytracker.moc"
