/*
 * Checks the order of the SyncScheduler's queue with three folders while syncing is switched off,
 * so that scheduled folders stay queued and can be inspected. A separate test gives a folder a
 * recording scheduler instead, to see which calls the folder makes by itself. The fixture is built
 * anew for each test: account state first, then the scheduler, then the folders, which need both.
 */
#include "account/account.h"
#include "accounts/accountstate.h"
#include "engine/syncengine.h"
#include "engine/syncfilestatustracker.h"
#include "folders/folder.h"
#include "folders/syncscheduler.h"
#include "guitestfixture.h"
#include "testcredentials.h"
#include "vfsoff.h"

#include <QDateTime>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {

/// Records what a folder asks of the scheduler that runs it.
class RecordingScheduler : public SyncSchedulerInterface
{
public:
    // The overrides only append a line to the list, so nothing is started and the list shows the
    // calls in the order they were made.
    void scheduleFolder(Folder *folder) override { calls.append(QStringLiteral("schedule ") + folder->alias()); }
    void scheduleFolderForImmediateSync(Folder *folder) override
    {
        calls.append(QStringLiteral("immediate ") + folder->alias());
    }
    void scheduleEtagJob(RequestEtagJob *) override { calls.append(QStringLiteral("etag job")); }
    void syncOnceFileUnlocks(const QString &) override { calls.append(QStringLiteral("unlocks")); }
    void setSyncEnabled(bool enabled) override { calls.append(QStringLiteral("enabled %1").arg(enabled)); }

    QStringList calls;
};

} // namespace

/// The sync scheduler over folders of its own, without a folder manager, and a folder
/// that reaches the scheduler it was given and wires its own engine.
class TestSyncScheduler : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    AccountStatePtr accountState;
    // Owns the folders: cleanup() deletes them through this map.
    Folder::Map folders;
    std::unique_ptr<SyncScheduler> scheduler;

    /// The folder @p alias in a folder of that name, run by @p runner (the scheduler when
    /// null); the caller owns it.
    Folder *makeFolder(const QString &alias, SyncSchedulerInterface *runner = nullptr)
    {
        // Needs the account state, and the scheduler too unless a runner is given. The journal
        // name is asked from the definition last, once its alias and paths are filled in; keep
        // that order, as the method may read them.
        const QString localPath = dir.path() + QLatin1Char('/') + alias;
        QDir().mkpath(localPath);
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::prepareLocalPath(localPath);
        definition.targetPath = QStringLiteral("/") + alias;
        definition.journalPath = definition.standardJournalName(accountState->account());
        return new Folder(
            definition, accountState.data(), std::make_unique<VfsOff>(), runner ? runner : scheduler.get());
    }

    QStringList queueAliases() const
    {
        QStringList aliases;
        for (auto *folder : scheduler->scheduleQueue()) {
            aliases.append(folder->alias());
        }
        return aliases;
    }

private slots:
    void initTestCase()
    {
        // The signal spies store arguments as QVariant, and the tests read these two types back
        // out of them, so they are registered before any spy is made.
        qRegisterMetaType<Folder *>();
        qRegisterMetaType<SyncFileStatus>();
    }

    void init()
    {
        QVERIFY(dir.isValid());
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        accountState = connectedAccountState(account);
        scheduler = std::make_unique<SyncScheduler>(folders);
        // Queued, never started: the queue is what is looked at here.
        scheduler->setSyncEnabled(false);
        // The scheduler must exist by now, because makeFolder() hands it to each folder.
        for (const auto &alias : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
            auto *folder = makeFolder(alias);
            folders.insert(alias, folder);
            scheduler->addFolder(folder);
        }
    }

    void cleanup()
    {
        // Folders go first, as they were given plain pointers to the scheduler and the account
        // state. Clearing the map then keeps the deleted pointers out of the next test.
        qDeleteAll(folders);
        folders.clear();
        scheduler.reset();
        accountState.reset();
    }

    void queueOrder_data()
    {
        // Steps: "s X" schedules X, "n X" schedules X first, "p X" pauses X, "u X"
        // unpauses it, "d" takes the account's folders out, "all" schedules every folder.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("queue");
        QTest::addColumn<QStringList>("notReady");
        // Empty parts are skipped, so an empty text means no entries at all, not one empty entry.
        const auto list = [](const char *text) {
            return QString::fromLatin1(text).split(QLatin1Char(','), Qt::SkipEmptyParts);
        };
        QTest::newRow("in the order asked") << list("s B,s A,s C") << list("B,A,C") << list("");
        QTest::newRow("asked again keeps its place") << list("s B,s A,s B") << list("B,A") << list("");
        // The queue goes B, then B,A; putting A first gives A,B, and putting C first gives C,A,B.
        // A folder already queued is moved, not added twice.
        QTest::newRow("first moves to the front") << list("s B,s A,n A,n C") << list("C,A,B") << list("");
        // Scheduling a paused folder is refused with a signal, which is what the last column
        // collects.
        QTest::newRow("paused is not queued") << list("p A,s A,s B") << list("B") << list("A");
        // No step schedules A: lifting the pause is enough, and it lands behind B.
        QTest::newRow("unpaused queues itself") << list("p A,s B,u A") << list("B,A") << list("");
        // Unlike plain scheduling, asking for a paused folder to go first is dropped without the
        // signal.
        QTest::newRow("paused is not put first") << list("s B,p C,n C") << list("B") << list("");
        // Only the queue is emptied; a folder of the same account can be scheduled again right
        // after.
        QTest::newRow("the account's folders leave") << list("s A,s B,d,s C") << list("C") << list("");
        // C already waits and keeps its place, so only A and B are added behind it.
        QTest::newRow("every folder, in alias order") << list("s C,all") << list("C,A,B") << list("");
    }

    void queueOrder()
    {
        QFETCH(QStringList, steps);
        QSignalSpy notReady(scheduler.get(), &SyncScheduler::folderNotReadyToSync);
        for (const auto &step : qAsConst(steps)) {
            const auto op = step.section(QLatin1Char(' '), 0, 0);
            // "d" and "all" name no folder, so the lookup finds nothing and their branches leave
            // the pointer unused.
            auto *folder = folders.value(step.section(QLatin1Char(' '), 1, 1));
            if (op == QLatin1String("s")) {
                scheduler->scheduleFolder(folder);
            } else if (op == QLatin1String("n")) {
                scheduler->scheduleFolderNext(folder);
            } else if (op == QLatin1String("p") || op == QLatin1String("u")) {
                folder->setSyncPaused(op == QLatin1String("p"));
            } else if (op == QLatin1String("d")) {
                scheduler->dequeueAccount(accountState.data());
            } else if (op == QLatin1String("all")) {
                scheduler->scheduleAllFolders();
            } else {
                QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
            }
        }
        QTEST(queueAliases(), "queue");
        QStringList refused;
        for (const auto &args : qAsConst(notReady)) {
            refused.append(args.at(0).value<Folder *>()->alias());
        }
        QTEST(refused, "notReady");
        // Nothing ran: syncing is off.
        QVERIFY(!scheduler->isAnySyncRunning());
    }

    void removedFolderLeavesTheQueue()
    {
        QSignalSpy changed(scheduler.get(), &SyncScheduler::scheduleQueueChanged);
        scheduler->scheduleFolder(folders.value(QStringLiteral("A")));
        scheduler->scheduleFolder(folders.value(QStringLiteral("B")));
        // Forgets the signals from scheduling, so the counts below come from removals alone.
        changed.clear();
        scheduler->dequeue(folders.value(QStringLiteral("A")), false);
        QCOMPARE(queueAliases(), QStringList {QStringLiteral("B")});
        QCOMPARE(changed.count(), 1);
        // Not queued: nothing to tell.
        scheduler->dequeue(folders.value(QStringLiteral("C")), false);
        QCOMPARE(changed.count(), 1);
        // B is still queued here, so emptying the queue counts as one more change.
        scheduler->forgetAllFolders();
        QVERIFY(queueAliases().isEmpty());
        QCOMPARE(changed.count(), 2);
    }

    // The folder asks the scheduler it was given, not a global one, and its engine's
    // status tracker hears of its own changed files without anybody wiring it.
    void folderUsesItsOwnSchedulerAndEngine()
    {
        // Declared before the folder, so it is destroyed after it and the folder's pointer to it
        // stays valid throughout.
        RecordingScheduler runner;
        std::unique_ptr<Folder> folder(makeFolder(QStringLiteral("D"), &runner));
        const auto now = QDateTime::currentDateTimeUtc();
        folder->etagRetrieved("first", now);
        folder->etagRetrieved("first", now);
        folder->etagRetrieved("second", now);
        // Each etag switches syncing on, but only one that differs from the last schedules a run:
        // "first" does, its repeat does not, "second" does again. The list also shows that
        // constructing the folder asked nothing of the scheduler.
        QCOMPARE(runner.calls,
            QStringList({QStringLiteral("enabled 1"), QStringLiteral("schedule D"), QStringLiteral("enabled 1"),
                QStringLiteral("enabled 1"), QStringLiteral("schedule D")}));

        QSignalSpy status(&folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged);
        const QString file = folder->path() + QStringLiteral("a.txt");
        // Emitted by hand in place of a real file change; the tracker must answer at once with a
        // single status for the same full path, marked as syncing.
        emit folder->watchedFileChangedExternally(file);
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(), file);
        QCOMPARE(status.at(0).at(1).value<SyncFileStatus>().tag(), SyncFileStatus::TagSyncing);
    }
};

QTEST_MAIN(TestSyncScheduler)
#include "testsyncscheduler.moc"
