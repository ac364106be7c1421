/*
 * Checks the bookkeeping behind sync progress: what an item adds to the file and byte totals, how
 * running and finished items move the counters, and which speed and remaining time follow. Items
 * come from one small helper that sets just path, instruction, size and type. Totals are booked
 * with adjustTotalsForFile before progress is reported, because the counters are capped at them,
 * and the rates are read after updateEstimates. The last tests cover texts, status kinds and the
 * shared dispatcher that announces progress by signal.
 */
#include "items/progressdispatcher.h"

#include <QSignalSpy>
#include <QTest>

using namespace TBK;
using namespace DOdadEnums;

class TestProgressInfo : public QObject
{
    Q_OBJECT

    static SyncFileItem item(
        const QString &file, SyncInstructions instruction, qint64 size, ItemType type = ItemTypeFile)
    {
        SyncFileItem i;
        i._file = file;
        i._instruction = instruction;
        i._size = size;
        i._type = type;
        return i;
    }

private slots:
    // Qt Test runs totals() once per row. Every item there has size 100, so a row with 0 bytes
    // shows that the size was left out of the total, not that it was zero.
    void totals_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("files");
        QTest::addColumn<qint64>("bytes");
        // The enums travel as int to match the column type, which Qt Test checks for each value;
        // totals() casts them back.
        QTest::newRow("ignore") << int(DODAD_INSTRUCTION_IGNORE) << int(ItemTypeFile) << qint64(0) << qint64(0);
        QTest::newRow("metadata") << int(DODAD_INSTRUCTION_UPDATE_METADATA) << int(ItemTypeFile) << qint64(0)
                                  << qint64(0);
        QTest::newRow("new file") << int(DODAD_INSTRUCTION_NEW) << int(ItemTypeFile) << qint64(1) << qint64(100);
        // A new folder or virtual file counts as one file but adds no bytes, since there is no
        // content to transfer.
        QTest::newRow("new dir") << int(DODAD_INSTRUCTION_NEW) << int(ItemTypeDirectory) << qint64(1) << qint64(0);
        QTest::newRow("virtual") << int(DODAD_INSTRUCTION_NEW) << int(ItemTypeVirtualFile) << qint64(1) << qint64(0);
        QTest::newRow("remove") << int(DODAD_INSTRUCTION_REMOVE) << int(ItemTypeFile) << qint64(1) << qint64(0);
    }

    void totals()
    {
        QFETCH(int, instruction);
        QFETCH(int, type);
        ProgressInfo p;
        p.adjustTotalsForFile(
            item(QStringLiteral("a"), static_cast<SyncInstructions>(instruction), 100, static_cast<ItemType>(type)));
        QTEST(p.totalFiles(), "files");
        QTEST(p.totalSize(), "bytes");
    }

    void progressIsCapped()
    {
        ProgressInfo p;
        const auto a = item(QStringLiteral("a"), DODAD_INSTRUCTION_NEW, 100);
        p.adjustTotalsForFile(a);
        p.setProgressItem(a, 500); // more than the item's size
        // The reported 500 is cut to the item's 100. The current file number is already 1 although
        // no item has completed yet.
        QCOMPARE(p.completedSize(), 100);
        QCOMPARE(p.currentFile(), 1);
        // The item grew during the run: the byte counter never exceeds the total.
        auto grown = a;
        // The total was booked as 100 from the first copy of the item; finishing it with 300 must
        // not push the counter past that.
        grown._size = 300;
        p.setProgressComplete(grown);
        QCOMPARE(p.completedSize(), 100);
        QCOMPARE(p.completedFiles(), 1);
        // This item was never added to the totals, so the file count stays at 1 of 1, yet it is
        // still remembered as the last finished item.
        p.setProgressComplete(item(QStringLiteral("b"), DODAD_INSTRUCTION_NEW, 0));
        QCOMPARE(p.completedFiles(), 1); // never beyond the total
        QCOMPARE(p._lastFinishedItem._file, QStringLiteral("b"));
    }

    void estimates()
    {
        ProgressInfo p;
        const auto a = item(QStringLiteral("a"), DODAD_INSTRUCTION_NEW, 1000);
        p.adjustTotalsForFile(a);
        QCOMPARE(p.totalProgress().etaMsec, quint64(0)); // no rate yet
        QCOMPARE(p.fileProgress(a).etaMsec, quint64(0));
        p.setProgressItem(a, 100);
        p.updateEstimates(); // first tick takes the raw delta: 100 bytes/s
        QCOMPARE(p.fileProgress(a).bandwidth, 100);
        // 900 of 1000 bytes remain at 100 bytes/s, which gives 9 s, or 9000 ms.
        QCOMPARE(p.fileProgress(a).etaMsec, quint64(9000));
        QCOMPARE(p.totalProgress().bandwidth, 100);
        // Only the relation is checked: the estimate is trusted while it is below 100 times the
        // optimistic one.
        QVERIFY(p.trustEta() == (p.totalProgress().etaMsec < 100 * p.optimisticEta()));

        // Only removals: file-based estimate, in files per second.
        ProgressInfo r;
        // Removals add no bytes to the total, so there is no byte rate to work with. One of two
        // files is done after the first tick: one file/s with one file left gives 1000 ms.
        const auto x = item(QStringLiteral("x"), DODAD_INSTRUCTION_REMOVE, 0);
        const auto y = item(QStringLiteral("y"), DODAD_INSTRUCTION_REMOVE, 0);
        r.adjustTotalsForFile(x);
        r.adjustTotalsForFile(y);
        r.setProgressComplete(x);
        r.updateEstimates();
        QCOMPARE(r.totalProgress().bandwidth, 1);
        QCOMPARE(r.totalProgress().etaMsec, quint64(1000));
    }

    void texts()
    {
        SyncFileItem i;
        QCOMPARE(Progress::asActionString(i), QString());
        QCOMPARE(Progress::asResultString(i), QStringLiteral("Unknown"));
        i._instruction = DODAD_INSTRUCTION_RENAME;
        i._renameTarget = QStringLiteral("t");
        QCOMPARE(Progress::asResultString(i), QStringLiteral("Moved to t"));
        i._instruction = DODAD_INSTRUCTION_NEW;
        // The direction picks the wording here: a new item going up is "uploading".
        i._direction = SyncFileItem::Up;
        QCOMPARE(Progress::asActionString(i), QStringLiteral("uploading"));
        QVERIFY(!Progress::isWarningKind(SyncFileItem::NoStatus));
        QVERIFY(!Progress::isWarningKind(SyncFileItem::Success));
        QVERIFY(Progress::isWarningKind(SyncFileItem::Conflict));
        QVERIFY(Progress::isWarningKind(SyncFileItem::Restoration));
        QVERIFY(Progress::isIgnoredKind(SyncFileItem::FileIgnored));
    }

    void dispatcher()
    {
        ProgressInfo p;
        // The dispatcher is a single shared instance, so the spy must be attached before the calls
        // it counts. An empty folder name emits no signal.
        QSignalSpy spy(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo);
        ProgressDispatcher::instance()->setProgressInfo(QString(), p);
        QCOMPARE(spy.count(), 0);
        ProgressDispatcher::instance()->setProgressInfo(QStringLiteral("f"), p);
        QCOMPARE(spy.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestProgressInfo)
#include "testprogressinfo.moc"
