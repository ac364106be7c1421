/*
 * Checks the settings of a sync run and the summary built from its finished items. For the
 * settings it covers the defaults, the limits on chunk sizes, the overrides from environment
 * variables and the file name pattern. The environment cases each run in a child process, so the
 * variables of the test process stay untouched and one row cannot affect the next. The result
 * tests feed finished items one by one into a SyncResult and read back its counters, first items,
 * texts and flags.
 */
#include "childtestrun.h"
#include "items/syncoptions.h"
#include "items/syncresult.h"
#include "utility.h"

#include <QTest>

using namespace TBK;
using namespace DOdadEnums;

class TestSyncOptions : public QObject
{
    Q_OBJECT

private slots:
    void defaults()
    {
        SyncOptions o;
        QCOMPARE(o._newBigFolderSizeLimit, -1);
        QCOMPARE(o._initialChunkSize, 10000000);
        QCOMPARE(o.minChunkSize(), 5000000);
        QCOMPARE(o.maxChunkSize(), 5000000000LL);
        QCOMPARE(o._targetChunkUploadDuration, 60000);
        QCOMPARE(o._parallelNetworkJobs, 6);
        // A default QRegularExpression has an empty pattern and is valid, so the options must
        // start with a pattern that does not compile. An invalid expression here means that no
        // file pattern was set.
        QVERIFY(!o.fileRegex().isValid());
        QVERIFY(o._vfs);
        // Copies share the virtual-file object.
        SyncOptions copy = o;
        QCOMPARE(copy._vfs.data(), o._vfs.data());
    }

    void clamping()
    {
        // Both setters pull values into the allowed range instead of rejecting them. 8000000000 is
        // cut to 5000000000, a minimum of 1000000 is raised to 5000000, and a maximum of 1000 ends
        // at 5000000 so that it does not fall below the minimum.
        SyncOptions o;
        o.setMaxChunkSize(8000000000LL);
        QCOMPARE(o.maxChunkSize(), 5000000000LL);
        o.setMinChunkSize(1000000);
        QCOMPARE(o.minChunkSize(), 5000000);
        o.setMaxChunkSize(1000);
        QCOMPARE(o.maxChunkSize(), 5000000);
    }

    void environment_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QByteArray>("maxChunk");
        QTest::addColumn<QByteArray>("parallel");
        QTest::addColumn<qint64>("initial");
        QTest::addColumn<qint64>("min");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<int>("jobs");
        // An empty value stands for a variable that is not set, because environment() passes only
        // non-empty values to the child. The expected numbers equal those in defaults().
        QTest::newRow("unset") << QByteArray() << QByteArray() << QByteArray() << qint64(10000000) << qint64(5000000)
                               << qint64(5000000000LL) << 6;
        // Not a number: counts as unset, never as a zero chunk size.
        QTest::newRow("garbage chunk") << QByteArray("abc") << QByteArray() << QByteArray() << qint64(10000000)
                                       << qint64(5000000) << qint64(5000000000LL) << 6;
        // The two variables contradict each other and the chunk size wins: the maximum moves from
        // 10000000 up to 20000000, while the minimum stays at 5000000.
        QTest::newRow("chunk above max raises max") << QByteArray("20000000") << QByteArray("10000000") << QByteArray()
                                                    << qint64(20000000) << qint64(5000000) << qint64(20000000) << 6;
        // Here the minimum follows the chunk size down to 1000, below the 5000000 that
        // setMinChunkSize enforces in clamping().
        QTest::newRow("small chunk lowers min") << QByteArray("1000") << QByteArray() << QByteArray() << qint64(1000)
                                                << qint64(1000) << qint64(5000000000LL) << 6;
        // "Kept" refers to the default: zero or a negative number of jobs is ignored, and the
        // count stays at 6.
        QTest::newRow("parallel zero kept") << QByteArray() << QByteArray() << QByteArray("0") << qint64(10000000)
                                            << qint64(5000000) << qint64(5000000000LL) << 6;
        QTest::newRow("parallel negative kept") << QByteArray() << QByteArray() << QByteArray("-3") << qint64(10000000)
                                                << qint64(5000000) << qint64(5000000000LL) << 6;
        QTest::newRow("parallel set") << QByteArray() << QByteArray() << QByteArray("2") << qint64(10000000)
                                      << qint64(5000000) << qint64(5000000000LL) << 2;
    }

    void environment()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QByteArray, maxChunk);
        QFETCH(QByteArray, parallel);
        // Each case runs in a child whose environment holds its values.
        if (!qEnvironmentVariableIsSet("DRAVIK_SYNC_OPTIONS_CASE")) {
            // The marker variable tells the child that it is the child. Without it the child would
            // take this branch too and start another process instead of checking anything.
            QMap<QString, QString> environment {{QStringLiteral("DRAVIK_SYNC_OPTIONS_CASE"), QStringLiteral("1")}};
            const QPair<const char *, QByteArray> values[] = {{"TAMBERLY_CHUNK_SIZE", chunk},
                {"TAMBERLY_MAX_CHUNK_SIZE", maxChunk}, {"TAMBERLY_MAX_PARALLEL", parallel}};
            for (const auto &value : values) {
                if (!value.second.isEmpty())
                    environment.insert(QString::fromLatin1(value.first), QString::fromLatin1(value.second));
            }
            // The parent only reports whether the child succeeded, then returns; the checks below
            // would otherwise run against its own environment.
            QVERIFY(TestSupport::runCurrentCaseInChild(environment));
            return;
        }
        // Reached only when the marker is set. The limits are reconciled after the variables are
        // read, since the raw values can contradict each other, as in the row where the chunk is
        // above the maximum.
        SyncOptions o;
        o.fillFromEnvironmentVariables();
        o.verifyChunkSizes();
        QTEST(o._initialChunkSize, "initial");
        QTEST(o.minChunkSize(), "min");
        QTEST(o.maxChunkSize(), "max");
        QTEST(o._parallelNetworkJobs, "jobs");
    }

    void filePattern()
    {
        SyncOptions o;
        // The pattern is matched against the whole last part of the path: "dir/a.txt" matches, but
        // "xa.txt" does not, although it ends in the same characters.
        o.setFilePattern(QStringLiteral("a\\.txt"));
        QVERIFY(o.fileRegex().isValid());
        QVERIFY(o.fileRegex().match(QStringLiteral("a.txt")).hasMatch());
        QVERIFY(o.fileRegex().match(QStringLiteral("dir/a.txt")).hasMatch());
        QVERIFY(!o.fileRegex().match(QStringLiteral("xa.txt")).hasMatch());
        // Whether case matters depends on the platform's file system, so the expected value is
        // asked for and not fixed.
        QCOMPARE(o.fileRegex().match(QStringLiteral("A.TXT")).hasMatch(), Utility::fsCasePreserving());
    }

    void resultStatusText()
    {
        SyncResult r;
        QCOMPARE(r.statusString(), QStringLiteral("Undefined"));
        // Setting a status also has to leave a valid sync time, checked below; reset() then
        // returns the status to Undefined.
        r.setStatus(SyncResult::Problem);
        QCOMPARE(r.statusString(), QStringLiteral("Success, some files were ignored."));
        QVERIFY(r.syncTime().isValid());
        r.reset();
        QCOMPARE(r.status(), SyncResult::Undefined);
    }

    void resultCounting()
    {
        // The type is left at the item's default, so a test that needs a folder must set it
        // afterwards.
        auto make = [](SyncFileItem::Status status, SyncInstructions instruction, SyncFileItem::Direction dir,
                        const QString &file, const QString &error = QString()) {
            auto item = SyncFileItemPtr::create();
            item->_file = file;
            item->_status = status;
            item->_instruction = instruction;
            item->_direction = dir;
            item->_errorString = error;
            return item;
        };
        SyncResult r;
        // An upload counts nothing.
        r.processCompletedItem(make(SyncFileItem::Success, DODAD_INSTRUCTION_NEW, SyncFileItem::Up, "up"));
        QCOMPARE(r.numNewItems(), 0);
        QVERIFY(!r.foundFilesNotSynced());
        // Three successful downloads with different instructions: each raises its own counter by
        // one, and the first new item is remembered.
        r.processCompletedItem(make(SyncFileItem::Success, DODAD_INSTRUCTION_NEW, SyncFileItem::Down, "new"));
        r.processCompletedItem(make(SyncFileItem::Success, DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down, "gone"));
        r.processCompletedItem(make(SyncFileItem::Success, DODAD_INSTRUCTION_SYNC, SyncFileItem::Down, "upd"));
        QCOMPARE(r.numNewItems(), 1);
        QCOMPARE(r.numRemovedItems(), 1);
        QCOMPARE(r.numUpdatedItems(), 1);
        QCOMPARE(r.firstItemNew()->_file, QStringLiteral("new"));
        // A soft error adds no text; two errors keep the first.
        r.processCompletedItem(make(SyncFileItem::SoftError, DODAD_INSTRUCTION_SYNC, SyncFileItem::Down, "soft", "x"));
        QCOMPARE(r.errorStrings().size(), 0);
        r.processCompletedItem(
            make(SyncFileItem::NormalError, DODAD_INSTRUCTION_SYNC, SyncFileItem::Down, "e1", "one"));
        r.processCompletedItem(make(SyncFileItem::FatalError, DODAD_INSTRUCTION_SYNC, SyncFileItem::Down, "e2", "two"));
        // Normal and fatal errors are both counted, the soft error before them is not. The error
        // text is built from the first error's path and message.
        QCOMPARE(r.numErrorItems(), 2);
        QCOMPARE(r.firstItemError()->_file, QStringLiteral("e1"));
        QCOMPARE(r.errorString(), QStringLiteral("e1: one"));
        // Locked: counted and a warning.
        SyncResult l;
        l.processCompletedItem(make(SyncFileItem::FileLocked, DODAD_INSTRUCTION_SYNC, SyncFileItem::Up, "lk"));
        QVERIFY(l.hasLockedFiles());
        QVERIFY(l.foundFilesNotSynced());
        // Conflicts: new ones by instruction, otherwise old.
        SyncResult c;
        c.processCompletedItem(make(SyncFileItem::Conflict, DODAD_INSTRUCTION_CONFLICT, SyncFileItem::Down, "c1"));
        c.processCompletedItem(make(SyncFileItem::Conflict, DODAD_INSTRUCTION_IGNORE, SyncFileItem::None, "c2"));
        QCOMPARE(c.numNewConflictItems(), 1);
        QCOMPARE(c.numOldConflictItems(), 1);
        QVERIFY(c.hasUnresolvedConflicts());
        // Folder structure.
        auto dir = make(SyncFileItem::Success, DODAD_INSTRUCTION_NEW, SyncFileItem::Up, "d");
        // The folder is an upload, which adds nothing to the counters above, but a new folder
        // still marks the structure as changed.
        dir->_type = ItemTypeDirectory;
        SyncResult s;
        s.processCompletedItem(dir);
        QVERIFY(s.folderStructureWasChanged());
    }
};

QTEST_GUILESS_MAIN(TestSyncOptions)
#include "testsyncoptions.moc"
