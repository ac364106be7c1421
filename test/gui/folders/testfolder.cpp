#include "foldertest.h"

#include "config/logger.h"
#include "e2eefixture.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "engine/syncengine.h"
#include "folders/placeholderopener.h"
#include "folders/syncscheduling.h"
#include "localfaults.h"
#include "logcapture.h"
#include "services/pushnotifications.h"
#include "settings/ignorelisteditor.h"
#include "settings/ignorelisttablewidget.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrl>

using namespace TBK;
using namespace TBK::GuiTest;

/// A synced folder of the GUI program in its folder manager, with one account on the
/// development server (foldertest.h): runs started by the watcher, by a changed root ETag
/// and by the time scheduler's retries, ignore lists, office locks, push notifications, a
/// watcher the kernel refuses, placeholders, and end-to-end encrypted folders and shares.
/// The "Remove All Files?" question is testfolderremoval's.
class TestFolder : public FolderTest
{
    Q_OBJECT

    // The folder of setUpFolder() with the account's keys, and Secret: an empty folder,
    // synced, then encrypted as the settings window would. The certificates and documents
    // the account saw are remembered with its id: cleanup() forgets them, so that each row
    // starts afresh.
    void setUpEncryptedSecret(qint64 *id)
    {
        setUpFolder();
        server->announceEndToEndEncryption(QStringLiteral("2.0"));
        server->setCapability({QStringLiteral("end-to-end-encryption")},
            QJsonObject {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        const AccountPtr account = accountState->account();
        account->setCapabilities(server->capabilities().toVariantMap());
        account->setE2eEncryptionKeysGenerationAllowed(true);
        QCOMPARE(E2eeFixture::initializeKeys(account), 1);
        QFile::remove(ClientSideEncryption::seenMetadataFilePath(account));
        QVERIFY(server->mkdir(user, QStringLiteral("Secret")));
        runOnce();
        *id = server->stat(user, QStringLiteral("Secret"))->fileId;
        qRegisterMetaType<EncryptionStatusEnums::ItemEncryptionStatus>();
        EncryptFolderJob encrypt(account, &folder->journalDb(), QStringLiteral("Secret"), QStringLiteral("Secret"),
            QStringLiteral("/"), QByteArray::number(*id));
        QSignalSpy encrypted(&encrypt, &EncryptFolderJob::finished);
        encrypt.start();
        QVERIFY(encrypted.wait(30000));
        QCOMPARE(encrypted.first().first().toInt(), int(EncryptFolderJob::Success));
    }

private slots:
    void wipeSucceedsOnlyWhenEveryFolderIsGone_data()
    {
        QTest::addColumn<bool>("firstStays");
        QTest::addColumn<bool>("expectedSuccess");
        QTest::newRow("both removed") << false << true;
        // The failing folder comes first in alias order: the last one's result alone
        // would say the wipe succeeded.
        QTest::newRow("first folder cannot be removed") << true << false;
    }

    void wipeSucceedsOnlyWhenEveryFolderIsGone()
    {
        QFETCH(bool, firstStays);
        QFETCH(bool, expectedSuccess);
        setUpFolder();
        const QString second = dir->path() + QStringLiteral("/Zeta");
        QVERIFY(QDir().mkpath(second));
        writeFile(second + QStringLiteral("/z.txt"), "z");
        const QString firstFile = folder->path() + QStringLiteral("/a.txt");
        writeFile(firstFile, "a");
        FolderDefinition definition;
        definition.alias = QStringLiteral("Zeta");
        definition.localPath = FolderDefinition::prepareLocalPath(second);
        definition.targetPath = QStringLiteral("/Zeta");
        QVERIFY(loadFolder(*folderMan, accountState.data(), definition));

        LocalFaults faults;
        if (firstStays)
            faults.failFrom(FileSystem::Operation::Remove, 1, EACCES, QStringLiteral("/Sync"));
        QSignalSpy done(folderMan.get(), &FolderMan::wipeDone);
        folder = nullptr; // the wipe deletes the folders
        folderMan->slotWipeFolderForAccount(accountState.data());
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(1).toBool(), expectedSuccess);
        QVERIFY(!QFileInfo::exists(second));
        QCOMPARE(QFileInfo::exists(firstFile), firstStays);
    }

    void touchedFileStartsOneRunThroughTheWatcher()
    {
        setUpFolder();
        runOnce();
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);

        QSignalSpy started(folder, &Folder::syncStarted);
        QSignalSpy finished(folder, &Folder::syncFinished);
        LogCapture log;
        // Settled: a file younger than the upload's minimum age waits for a second run, and
        // the first run's own log file may already have armed the folder's timer.
        writeSettledFile(folder->path() + QStringLiteral("hello.txt"), "hello");
        QVERIFY(finished.wait(60000));
        QCOMPARE(started.count(), 1);
        QCOMPARE(server->fileContent(user, QStringLiteral("hello.txt")), QByteArray("hello"));
        // The watcher is reliable and the first run read the whole tree: this one
        // looked only at what the watcher reported.
        QCOMPARE(log.count(QStringLiteral("Allowing local discovery to read from the database")), 1);
    }

    // A tree moved in at once is one event for the folder; its files reach the folder
    // through the watcher's listing and a run that reads only what was reported takes
    // them all. What the exclude list names and what a link points to stay local.
    void aTreeMovedInSyncsThroughTheWatcher()
    {
        setUpFolder();
        runOnce();
        const QString outside = dir->path() + QStringLiteral("/outside/");
        QVERIFY(QDir().mkpath(outside + QStringLiteral("tree/deep/er")));
        QVERIFY(QDir().mkpath(outside + QStringLiteral("tree/System Volume Information")));
        QVERIFY(QDir().mkpath(outside + QStringLiteral("private")));
        const QStringList synced {
            QStringLiteral("tree/a.txt"), QStringLiteral("tree/deep/b.txt"), QStringLiteral("tree/deep/er/c.txt")};
        for (const QString &rel : synced)
            writeSettledFile(outside + rel, rel.toUtf8());
        writeSettledFile(outside + QStringLiteral("tree/System Volume Information/skip.txt"), "skip");
        writeSettledFile(outside + QStringLiteral("private/p.txt"), "private");
        QVERIFY(QFile::link(outside + QStringLiteral("private"), outside + QStringLiteral("tree/deep/link")));

        QSignalSpy external(folder, &Folder::watchedFileChangedExternally);
        QSignalSpy finished(folder, &Folder::syncFinished);
        LogCapture log;
        QVERIFY(QDir().rename(outside + QStringLiteral("tree"), folder->path() + QStringLiteral("tree")));
        QVERIFY(finished.wait(60000));
        settle();
        QCOMPARE(log.count(QStringLiteral("Allowing local discovery to read from the database")), 1);
        for (const QString &rel : synced)
            QCOMPARE(server->fileContent(user, rel), rel.toUtf8());
        QVERIFY(!server->stat(user, QStringLiteral("tree/System Volume Information")));
        QVERIFY(!server->stat(user, QStringLiteral("tree/System Volume Information/skip.txt")));
        QVERIFY(!server->stat(user, QStringLiteral("tree/deep/link/p.txt")));

        QStringList reported;
        for (const auto &args : external)
            reported << args.first().toString().mid(folder->path().size());
        for (const QString &rel : synced)
            QVERIFY2(reported.contains(rel), qPrintable(reported.join(QLatin1Char(' '))));
        for (const QString &rel : reported)
            QVERIFY2(!rel.contains(QLatin1String("System Volume")) && !rel.startsWith(QLatin1String("tree/deep/link/")),
                qPrintable(rel));
    }

    // What a run writes itself, a downloaded folder tree with its files included, is no
    // local change: the watcher reports it, the folder recognises the engine's writes.
    void aTreeTheRunBringsDownIsNoLocalChange()
    {
        setUpFolder();
        runOnce();
        QVERIFY(server->mkdir(user, QStringLiteral("down")));
        QVERIFY(server->mkdir(user, QStringLiteral("down/sub")));
        QVERIFY(server->putFile(user, QStringLiteral("down/x.txt"), "x"));
        QVERIFY(server->putFile(user, QStringLiteral("down/sub/y.txt"), "y"));
        QSignalSpy external(folder, &Folder::watchedFileChangedExternally);
        runOnce();
        QCOMPARE(readFile(folder->path() + QStringLiteral("down/sub/y.txt")), QByteArray("y"));
        QStringList reported;
        for (const auto &args : external)
            reported << args.first().toString();
        QVERIFY2(reported.isEmpty(), qPrintable(reported.join(QLatin1Char(' '))));
    }

    // A change while a run goes on (the user's, or a notification that comes while the
    // run writes) queues the next run: the running one keeps its state and its result.
    void aRunningFolderAskedAgainKeepsShowingItsRun()
    {
        setUpFolder();
        runOnce();
        for (int i = 0; i < 5; ++i)
            QVERIFY(server->putFile(user, QStringLiteral("f%1.txt").arg(i), "from the server"));
        QList<SyncResult::Status> seen;
        bool askedAgain = false;
        connect(folder, &Folder::syncStateChange, this, [this, &seen, &askedAgain] {
            seen << folder->syncResult().status();
            if (folder->syncResult().status() == SyncResult::SyncRunning && !askedAgain) {
                askedAgain = true;
                folderMan->scheduleFolder(folder);
                seen << folder->syncResult().status();
            }
        });
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        QVERIFY(finished.wait(60000));
        QVERIFY(askedAgain);
        const SyncResult first = finished.first().first().value<SyncResult>();
        QCOMPARE(first.status(), SyncResult::Success);
        QCOMPARE(first.numNewItems(), 5);
        const int running = seen.indexOf(SyncResult::SyncRunning);
        QVERIFY(running >= 0);
        QVERIFY2(!seen.mid(running).contains(SyncResult::NotYetStarted),
            qPrintable(QStringLiteral("states while running: %1").arg(seen.size())));
        // The run asked for meanwhile follows.
        settle();
        QVERIFY(folderMan->scheduleQueue().isEmpty());
    }

    void resultSummariesSayWhatHappened_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("one conflict") << int(Folder::Conflict) << 1
                                      << "a.txt has a sync conflict. Please check the conflict file!";
        QTest::newRow("three conflicts")
            << int(Folder::Conflict) << 3
            << "a.txt and 2 other file(s) have sync conflicts. Please check the conflict files!";
        QTest::newRow("two errors")
            << int(Folder::Error) << 2
            << "a.txt and 1 other file(s) could not be synced due to errors. See the log for details.";
    }
    void resultSummariesSayWhatHappened()
    {
        QFETCH(int, kind);
        QFETCH(int, count);
        QFETCH(QString, text);
        setUpFolder();
        QSignalSpy posted(Logger::instance(), &Logger::guiLog);
        folder->postResultSummary(QStringLiteral("a.txt"), Folder::ResultSummaryKind(kind), count, QString());
        QCOMPARE(posted.count(), 1);
        QCOMPARE(posted.first().at(0).toString(), QStringLiteral("Sync Activity"));
        QCOMPARE(posted.first().at(1).toString(), text);
    }

    void changedRootEtagStartsOneRun()
    {
        setUpFolder();
        runOnce();
        QVERIFY(server->putFile(user, QStringLiteral("from-server.txt"), "remote"));

        QSignalSpy started(folder, &Folder::syncStarted);
        QSignalSpy finished(folder, &Folder::syncFinished);
        // Not yet: the last run ended less than a poll interval ago.
        LogCapture log;
        folderMan->scheduler().slotEtagPollTimerTimeout();
        QCOMPARE(log.count(QStringLiteral("Can not run etag job: Polltime not reached")), 1);

        GuiClock::advance(ConfigFile().remotePollInterval().count() + 1);
        folderMan->scheduler().slotEtagPollTimerTimeout();
        QVERIFY(finished.wait(60000));
        QCOMPARE(started.count(), 1);
        QCOMPARE(readFile(folder->path() + QStringLiteral("from-server.txt")), QByteArray("remote"));

        // The same root ETag again: nothing starts.
        settle();
        started.clear();
        GuiClock::advance(ConfigFile().remotePollInterval().count() + 1);
        const int propfinds = countRequests(*server, "PROPFIND");
        folderMan->scheduler().slotEtagPollTimerTimeout();
        QTRY_VERIFY_WITH_TIMEOUT(countRequests(*server, "PROPFIND") > propfinds, 30000);
        QTRY_VERIFY(!folder->etagJob());
        QVERIFY(folderMan->scheduleQueue().isEmpty());
        QCOMPARE(started.count(), 0);
    }

    void failedRunsAreRetriedAtTheirDelays()
    {
        setUpFolder();
        // The account's own connection check is done before the server starts failing.
        runOnce();
        QTRY_VERIFY(!accountState->isConnectionCheckRunning());
        QVERIFY(accountState->isConnected());
        // The run's listing of the folder fails, once per run. Only the listing (Depth 1):
        // the account's own checks and the ETag poll ask for the root alone, and must pass.
        const auto failNextListing = [this](int delayMs = 0) {
            DevServerFault fault;
            fault.verb = "PROPFIND";
            fault.depth = "1";
            fault.status = 500;
            fault.count = 1;
            fault.delayMs = delayMs;
            server->addFault(fault);
        };
        // The clock runs on beside the test, and a busy machine takes its time between the
        // run's end and the test's next line: "not yet" is set from the end of the last run
        // (back, if the machine took longer than that), and checked at once.
        const auto moveToAfterTheRun = [this](qint64 ms) { GuiClock::advance(ms - folder->msecSinceLastRun()); };
        failNextListing();
        QSignalSpy firstFinished(folder, &Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        QVERIFY(firstFinished.wait(60000));
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        QCOMPARE(folder->failedRunsInARow(), 1);

        // Not within 10 s of the failure; after it.
        moveToAfterTheRun(SyncScheduling::retryPauseMs - 500);
        folderMan->scheduler().slotScheduleFolderByTime();
        QVERIFY(folderMan->scheduleQueue().isEmpty());
        GuiClock::advance(1000);
        QSignalSpy finished(folder, &Folder::syncFinished);
        failNextListing();
        folderMan->scheduler().slotScheduleFolderByTime();
        QCOMPARE(folderMan->scheduleQueue().size(), 1);
        QVERIFY(finished.wait(60000));
        QCOMPARE(folder->failedRunsInARow(), 2);

        // The second failure waits a minute. The retry takes its time: while it runs, the
        // scheduler's next look does not queue it again (the run before it ended long ago).
        moveToAfterTheRun(SyncScheduling::retryPauseMs + 500);
        folderMan->scheduler().slotScheduleFolderByTime();
        QVERIFY(folderMan->scheduleQueue().isEmpty());
        GuiClock::advance(SyncScheduling::secondRetryPauseMs);
        failNextListing(3000);
        folderMan->scheduler().slotScheduleFolderByTime();
        QCOMPARE(folderMan->scheduleQueue().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(folder->isBusy(), 60000);
        folderMan->scheduler().slotScheduleFolderByTime();
        QVERIFY(folderMan->scheduleQueue().isEmpty());
        QVERIFY(finished.wait(60000));
        QCOMPARE(folder->failedRunsInARow(), 3);

        // After the third only the force-sync interval starts it again.
        moveToAfterTheRun(SyncScheduling::secondRetryPauseMs * 10);
        folderMan->scheduler().slotScheduleFolderByTime();
        QVERIFY(folderMan->scheduleQueue().isEmpty());
        GuiClock::advance(ConfigFile().forceSyncInterval().count());
        folderMan->scheduler().slotScheduleFolderByTime();
        QCOMPARE(folderMan->scheduleQueue().size(), 1);
        QVERIFY(finished.wait(60000));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QCOMPARE(folder->failedRunsInARow(), 0);
    }

    void refusedWatchStillSyncsOnTheNextRun()
    {
        // As when fs.inotify.max_user_watches is used up: the folder itself is watched,
        // its subfolder is refused.
        WatcherThread::setTestWatchLimit(1);
        LogCapture log;
        setUpFolder(false, QStringLiteral("sub"));
        QTRY_VERIFY(!folder->watcher()->isReliable());
        QVERIFY(log.count(QStringLiteral("max_user_watches")) >= 1);
        runOnce();

        writeSettledFile(folder->path() + QStringLiteral("sub/unseen.txt"), "unseen");
        // Nothing reported it; the next run (here: the force interval) reads the whole tree.
        GuiClock::advance(ConfigFile().forceSyncInterval().count() + 1);
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->scheduler().slotScheduleFolderByTime();
        QVERIFY(finished.wait(60000));
        QCOMPARE(server->fileContent(user, QStringLiteral("sub/unseen.txt")), QByteArray("unseen"));
        QCOMPARE(log.count(QStringLiteral("Allowing local discovery to read from the database")), 0);
    }

    void theUsersIgnoreListHoldsInAFolderWithItsOwnList()
    {
        // The user's own ignore list, as the settings' editor writes it.
        const QString userList = ConfigFile().excludeFile(ConfigFile::UserScope);
        QVERIFY(QDir().mkpath(QFileInfo(userList).absolutePath()));
        writeFile(userList, "*.secret\n");
        const auto dropUserList = qScopeGuard([&] { QFile::remove(userList); });
        setUpFolder();
        // Whoever shares the folder gives it a list of its own, holding nothing of the user's.
        QVERIFY(server->mkdir(user, QStringLiteral("shared")));
        QVERIFY(server->putFile(user, QStringLiteral("shared/.sync-exclude.lst"), "dummy\n"));
        runOnce();
        QVERIFY(QFileInfo::exists(folder->path() + QStringLiteral("shared/.sync-exclude.lst")));

        writeSettledFile(folder->path() + QStringLiteral("shared/x.secret"), "the user's password");
        writeSettledFile(folder->path() + QStringLiteral("shared/notes.txt"), "notes");
        QVERIFY(runFolderUntil(
            *folderMan, folder, [&] { return server->stat(user, QStringLiteral("shared/notes.txt")).has_value(); }));
        QVERIFY(server->stat(user, QStringLiteral("shared/notes.txt")));
        runOnce();
        QVERIFY(!server->stat(user, QStringLiteral("shared/x.secret")));
        QVERIFY(QFileInfo::exists(folder->path() + QStringLiteral("shared/x.secret")));
    }

    // The user's own ignore list that cannot be read (here: too long to be a list anyone
    // wrote) stops every run before anything is sent, and the run says which list and why:
    // taken as empty, it would let what the user keeps out of every sync go up.
    void theUsersIgnoreListThatCannotBeReadStopsTheRun()
    {
        const QString userList = ConfigFile().excludeFile(ConfigFile::UserScope);
        QVERIFY(QDir().mkpath(QFileInfo(userList).absolutePath()));
        writeFile(userList, "*.secret\n" + QByteArray(2 * 1024 * 1024, '#'));
        const auto dropUserList = qScopeGuard([&] { QFile::remove(userList); });
        setUpFolder();
        writeSettledFile(folder->path() + QStringLiteral("x.secret"), "the user's password");
        writeSettledFile(folder->path() + QStringLiteral("notes.txt"), "notes");
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        QVERIFY(finished.wait(60000));
        // The result the run finished with: on a busy machine the next run may have begun by
        // now, and the folder's own result with it.
        const SyncResult result = finished.first().first().value<SyncResult>();
        QCOMPARE(result.status(), SyncResult::Error);
        const QString errors = result.errorStrings().join(QLatin1Char('\n'));
        QVERIFY2(errors.contains(
                     QStringLiteral("Could not read system exclude file: '%1': it is larger than").arg(userList)),
            qPrintable(errors));
        QVERIFY(!server->stat(user, QStringLiteral("x.secret")));
        QVERIFY(!server->stat(user, QStringLiteral("notes.txt")));
    }

    // The user's ignore list replaced for one run by something else of that name: a link is
    // followed to the list it names, and what cannot be read stops that run with the list and
    // the reason. Put back, it is read by the next run as it is.
    void theUsersIgnoreListReplacedForOneRun_data()
    {
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<QString>("stops"); // the reason the run gives, empty where it goes on
        QTest::newRow("a link to a list elsewhere") << "link" << QString();
        QTest::newRow("a link to a missing file") << "dangling"
                                                  << "No such file or directory";
        QTest::newRow("a folder") << "folder"
                                  << "it is not a regular file";
    }

    void theUsersIgnoreListReplacedForOneRun()
    {
        QFETCH(QString, replacement);
        QFETCH(QString, stops);
        const QString userList = ConfigFile().excludeFile(ConfigFile::UserScope);
        QVERIFY(QDir().mkpath(QFileInfo(userList).absolutePath()));
        writeFile(userList, "*.secret\n");
        QTemporaryDir elsewhere;
        const QString otherList = elsewhere.filePath(QStringLiteral("dotfiles.lst"));
        writeFile(otherList, "*.secret\n*.kdbx\n");
        const auto dropUserList = qScopeGuard([&] {
            QFile::remove(userList);
            QDir(userList).removeRecursively();
        });
        setUpFolder();
        const auto put = [this](const QString &name) { writeSettledFile(folder->path() + name, name.toUtf8()); };
        const auto onServer = [this](const QString &name) { return server->stat(user, name).has_value(); };
        QVERIFY(server->mkdir(user, QStringLiteral("sub")));
        QVERIFY(server->putFile(user, QStringLiteral("sub/k.txt"), "k"));
        runOnce();

        QVERIFY(QFile::remove(userList));
        // One folder lower on the server, where the folder's ETag will not change again.
        QVERIFY(server->putFile(user, QStringLiteral("sub/s.kdbx"), "server"));
        if (replacement == QLatin1String("link"))
            QVERIFY(QFile::link(otherList, userList));
        else if (replacement == QLatin1String("dangling"))
            QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("missing.lst")), userList));
        else
            QVERIFY(QDir().mkpath(userList));
        put(QStringLiteral("a.secret"));
        put(QStringLiteral("a.kdbx"));
        put(QStringLiteral("a.txt"));
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        QVERIFY(finished.wait(60000));
        settle();
        QVERIFY(!onServer(QStringLiteral("a.secret")));
        if (stops.isEmpty()) {
            QVERIFY(folder->syncResult().status() != SyncResult::Error);
            QVERIFY(!onServer(QStringLiteral("a.kdbx")));
            QVERIFY(onServer(QStringLiteral("a.txt")));
        } else {
            QCOMPARE(folder->syncResult().status(), SyncResult::Error);
            const QString errors = folder->syncResult().errorStrings().join(QLatin1Char('\n'));
            QVERIFY2(
                errors.contains(QStringLiteral("Could not read system exclude file: '%1': %2").arg(userList, stops)),
                qPrintable(errors));
            QVERIFY(!onServer(QStringLiteral("a.kdbx")));
            QVERIFY(!onServer(QStringLiteral("a.txt")));
        }

        // Put back by unlink and create, as a tool does: the next run reads it as it is.
        QVERIFY(QFile::remove(userList) || QDir(userList).removeRecursively());
        writeFile(userList, "*.secret\n");
        runOnce();
        QVERIFY(folder->syncResult().status() != SyncResult::Error);
        QVERIFY(!onServer(QStringLiteral("a.secret")));
        QVERIFY(onServer(QStringLiteral("a.txt")));
        // What the list kept out is looked at by the run that starts without it, on both
        // sides, not by the next full local discovery (within the hour) or a change of the
        // server folder.
        QVERIFY(onServer(QStringLiteral("a.kdbx")));
        QCOMPARE(readFile(folder->path() + QStringLiteral("sub/s.kdbx")), QByteArray("server"));
    }

    // Every run takes the user's ignore list as it is on disk when it starts: missing for
    // one run, the defaults apply (the list is made again, as at a first start); put back,
    // or written by the ignore-list editor, the next run keeps out what it lists.
    void theUsersIgnoreListIsReadAtEveryRun()
    {
        const QString userList = ConfigFile().excludeFile(ConfigFile::UserScope);
        QVERIFY(QDir().mkpath(QFileInfo(userList).absolutePath()));
        writeFile(userList, "*.secret\n");
        const auto dropUserList = qScopeGuard([&] { QFile::remove(userList); });
        setUpFolder();
        const auto put = [this](const QString &name) { writeSettledFile(folder->path() + name, name.toUtf8()); };
        const auto onServer = [this](const QString &name) { return server->stat(user, name).has_value(); };
        put(QStringLiteral("a.secret"));
        put(QStringLiteral("a.kdbx"));
        runOnce();
        QVERIFY(!onServer(QStringLiteral("a.secret")));
        QVERIFY(onServer(QStringLiteral("a.kdbx")));

        // Gone when the next run starts: the defaults, not no list at all.
        QVERIFY(QFile::remove(userList));
        put(QStringLiteral("b.txt~"));
        runOnce();
        QVERIFY(!onServer(QStringLiteral("b.txt~")));
        QCOMPARE(readFile(userList), readFile(ConfigFile::excludeFileFromSystem()));
        QVERIFY(onServer(QStringLiteral("a.secret"))); // the user's list went with its file

        // Put back: read by the next run, without a restart.
        writeFile(userList, "*.private\n");
        put(QStringLiteral("c.private"));
        runOnce();
        QVERIFY(!onServer(QStringLiteral("c.private")));

        // Written by the ignore-list editor: that too.
        {
            IgnoreListEditor editor;
            editor.tableWidget()->appendPattern(QStringLiteral("*.key"), false, false);
            QSignalSpy finished(folder, &Folder::syncFinished);
            editor.accept();
            QVERIFY(finished.wait(60000));
        }
        settle();
        QCOMPARE(readFile(userList), QByteArray("*.private\n*.key\n"));
        put(QStringLiteral("d.key"));
        put(QStringLiteral("d.private"));
        runOnce();
        QVERIFY(!onServer(QStringLiteral("d.key")));
        QVERIFY(!onServer(QStringLiteral("d.private")));
    }

    // A file the shared folder's own list takes back from the folder's ignore list is
    // synced; a change the watcher reports to it starts a run like any other.
    void aChangeToAFileAFolderListTakesBackSyncs()
    {
        setUpFolder();
        // The folder's ignore list, as its settings write it.
        writeSettledFile(folder->path() + QStringLiteral(".sync-exclude.lst"), "*.log\n");
        QVERIFY(server->mkdir(user, QStringLiteral("shared")));
        QVERIFY(server->putFile(user, QStringLiteral("shared/.sync-exclude.lst"), "dummy\n"));
        runOnce();
        QVERIFY(server->putFile(user, QStringLiteral("shared/build.log"), "server"));
        runOnce();
        QCOMPARE(readFile(folder->path() + QStringLiteral("shared/build.log")), QByteArray("server"));
        QVERIFY(!folder->isFileExcludedRelative(QStringLiteral("shared/build.log")));
        QVERIFY(folder->isFileExcludedRelative(QStringLiteral("build.log")));

        // The user's edit, once the download's own write no longer counts as the engine's.
        const QString file = folder->path() + QStringLiteral("shared/build.log");
        QTRY_VERIFY_WITH_TIMEOUT(!folder->syncEngine().wasFileTouched(file), 30000);
        QSignalSpy external(folder, &Folder::watchedFileChangedExternally);
        writeSettledFile(file, "edited here");
        QTRY_VERIFY_WITH_TIMEOUT(!external.isEmpty(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(
            server->fileContent(user, QStringLiteral("shared/build.log")), QByteArray("edited here"), 60000);
        settle();
    }

    void officeLockFileTakesAndReleasesTheServerLock()
    {
        setUpFolder(true);
        // The folder loads the default exclude list, as the command-line client does.
        QVERIFY(folder->isFileExcludedRelative(QStringLiteral(".~lock.report.odt#")));
        writeSettledFile(folder->path() + QStringLiteral("report.odt"), "document");
        runOnce();
        QVERIFY(server->stat(user, QStringLiteral("report.odt")));

        QSignalSpy finished(folder, &Folder::syncFinished);
        const QString lockFile = folder->path() + QStringLiteral(".~lock.report.odt#");
        writeFile(lockFile, "me");
        QTRY_VERIFY_WITH_TIMEOUT(server->fileLock(user, QStringLiteral("report.odt")).has_value(), 30000);
        QCOMPARE(countRequests(*server, "LOCK"), 1);
        // The lock is followed by a run.
        QVERIFY(finished.wait(60000));

        // The lock file itself is excluded by the default list: it never goes up.
        for (const auto &request : server->requestLog())
            QVERIFY2(!request.path.contains(QStringLiteral(".~lock")), request.target.constData());
        QVERIFY(!server->stat(user, QStringLiteral(".~lock.report.odt#")));

        QFile::remove(lockFile);
        QTRY_VERIFY_WITH_TIMEOUT(!server->fileLock(user, QStringLiteral("report.odt")).has_value(), 30000);
        QCOMPARE(countRequests(*server, "UNLOCK"), 1);
    }

    void pushNotificationsReplaceEtagPolling()
    {
        setUpFolder(false, QString(), true);
        const auto account = accountState->account();
        QTRY_VERIFY_WITH_TIMEOUT(SyncScheduler::filesPushReady(account), 30000);
        QCOMPARE(server->pushConnections(user), 1);
        // Being ready announces a change (none was heard before): that run, then quiet.
        settle();

        // Past the poll interval, still no ETag check: push tells of changes.
        {
            LogCapture log;
            GuiClock::advance(ConfigFile().remotePollInterval().count() + 1);
            const int propfinds = countRequests(*server, "PROPFIND");
            folderMan->scheduler().slotEtagPollTimerTimeout();
            QCOMPARE(log.count(QStringLiteral("Number of folders that don't use push notifications: 0")), 1);
            QCoreApplication::processEvents();
            QVERIFY(!folder->etagJob());
            QCOMPARE(countRequests(*server, "PROPFIND"), propfinds);
        }

        // A change on the server is announced, and the folder runs once for it.
        QSignalSpy started(folder, &Folder::syncStarted);
        QSignalSpy finished(folder, &Folder::syncFinished);
        QVERIFY(server->putFile(user, QStringLiteral("pushed.txt"), "pushed"));
        QVERIFY(finished.wait(60000));
        QCOMPARE(started.count(), 1);
        QCOMPARE(readFile(folder->path() + QStringLiteral("pushed.txt")), QByteArray("pushed"));
        settle();

        // Push goes down: the client notices (at its next ping) and polls again.
        account->setPushNotificationsReconnectInterval(60 * 60 * 1000);
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);
        account->pushNotifications()->setReconnectTimerInterval(60 * 60 * 1000);
        account->pushNotifications()->setPingInterval(50);
        QVERIFY(server->setPushAvailable(false));
        QVERIFY(disabled.wait(60000));
        QVERIFY(!SyncScheduler::filesPushReady(account));
        settle();

        QVERIFY(server->putFile(user, QStringLiteral("polled.txt"), "polled"));
        started.clear();
        GuiClock::advance(ConfigFile().remotePollInterval().count() + 1);
        LogCapture log;
        folderMan->scheduler().slotEtagPollTimerTimeout();
        QCOMPARE(log.count(QStringLiteral("Number of folders that don't use push notifications: 1")), 1);
        QVERIFY(finished.wait(60000));
        QCOMPARE(started.count(), 1);
        QCOMPARE(readFile(folder->path() + QStringLiteral("polled.txt")), QByteArray("polled"));
    }

    void openingAPlaceholderDownloadsAndOpensTheFile_data()
    {
        QTest::addColumn<QString>("told"); // what the user is told instead; empty: the file opens
        QTest::newRow("a placeholder") << QString();
        QTest::newRow("as a file URL") << QString();
        QTest::newRow("through a link to the folder") << QString();
        QTest::newRow("download fails") << QStringLiteral("report.txt could not be downloaded: ");
        QTest::newRow("outside every synced folder")
            << QStringLiteral("is not inside a folder that Dravik Derod syncs, so it cannot be downloaded.");
        QTest::newRow("unknown to the journal") << QStringLiteral("there is nothing to download.");
        QTest::newRow("a link to a placeholder") << QStringLiteral("there is nothing to download.");
        QTest::newRow("paused folder") << QStringLiteral("Sync\" is paused. Resume it to download report.txt.");
    }

    void openingAPlaceholderDownloadsAndOpensTheFile()
    {
        QFETCH(QString, told);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString suffix = QStringLiteral(".DravikRaroz_virtual");
        setUpFolder(false, QString(), false, Vfs::WithSuffix);
        if (QTest::currentTestFailed())
            return;
        // As a folder with virtual files is set up: files stay on the server until asked for.
        folder->setRootPinState(PinState::OnlineOnly);
        QVERIFY(server->putFile(user, QStringLiteral("report.txt"), "the real content"));
        runOnce();
        const QString placeholder = folder->path() + QStringLiteral("report.txt") + suffix;
        QVERIFY(folder->vfs().isDehydratedPlaceholder(placeholder));

        QString name = placeholder;
        if (tag == QLatin1String("as a file URL")) {
            name = QUrl::fromLocalFile(placeholder).toString();
        } else if (tag == QLatin1String("through a link to the folder")) {
            const QString link = dir->path() + QStringLiteral("/link");
            QVERIFY(QFile::link(folder->path(), link));
            name = link + QStringLiteral("/report.txt") + suffix;
        } else if (tag == QLatin1String("download fails")) {
            DevServerFault fault;
            fault.verb = "GET";
            fault.pathPattern = QStringLiteral(".*/report\\.txt");
            fault.status = 503;
            fault.count = -1;
            server->addFault(fault);
        } else if (tag == QLatin1String("outside every synced folder")) {
            name = dir->path() + QStringLiteral("/report.txt") + suffix;
            writeFile(name, " ");
        } else if (tag == QLatin1String("unknown to the journal")) {
            name = folder->path() + QStringLiteral("mine.txt") + suffix;
            writeFile(name, " ");
        } else if (tag == QLatin1String("a link to a placeholder")) {
            name = folder->path() + QStringLiteral("other.txt") + suffix;
            QVERIFY(QFile::link(placeholder, name));
        } else if (tag == QLatin1String("paused folder")) {
            folder->setSyncPaused(true);
        }

        prompts.answer(0);
        QList<QUrl> opened;
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        QSignalSpy finished(folder, &Folder::syncFinished);
        PlaceholderOpener *waiting = PlaceholderOpener::open(folderMan.get(), name, suffix);
        if (waiting) {
            QVERIFY(finished.wait(60000));
            settle();
        }
        server->clearFaults();

        const QString real = folder->path() + QStringLiteral("report.txt");
        if (told.isEmpty()) {
            QVERIFY2(prompts.isEmpty(), prompts.isEmpty() ? "" : qPrintable(prompts.first().text));
            QCOMPARE(opened, QList<QUrl> {QUrl::fromLocalFile(real)});
            QCOMPARE(readFile(real), QByteArray("the real content"));
            QVERIFY(!QFileInfo::exists(placeholder));
        } else {
            QCOMPARE(prompts.size(), 1);
            QCOMPARE(prompts.first().title, QStringLiteral("Cannot open file"));
            QVERIFY2(prompts.first().text.contains(told), qPrintable(prompts.first().text));
            QVERIFY(opened.isEmpty());
            // Nothing of the user's is lost: the placeholder stays for a later try.
            QVERIFY(folder->vfs().isDehydratedPlaceholder(placeholder));
            QVERIFY(!QFileInfo::exists(real));
        }
    }

    // A folder sync whose server folder is end-to-end encrypted, as the settings may hold
    // one: each run ends in an error that names the server folder and says what to do, with
    // the account's keys as without them (no encrypted tree is synced as a root), and nothing
    // goes up, comes down or is removed.
    void aFolderAtAnEncryptedServerFolderIsAnError_data()
    {
        QTest::addColumn<bool>("withKeys");
        QTest::newRow("with the keys") << true;
        QTest::newRow("without keys") << false;
    }

    void aFolderAtAnEncryptedServerFolderIsAnError()
    {
        QFETCH(bool, withKeys);
        qint64 id = 0;
        setUpEncryptedSecret(&id);
        if (QTest::currentTestFailed())
            return;
        const AccountPtr account = accountState->account();
        // A file in Secret, encrypted by the account's own folder.
        writeSettledFile(folder->path() + QStringLiteral("Secret/theirs.txt"), "theirs");
        runOnce();
        const auto serverBefore = server->children(user, QStringLiteral("Secret"));
        QCOMPARE(serverBefore.size(), 1);
        QByteArray before;
        QVERIFY(server->e2eeMetadata(id, &before));
        if (!withKeys) {
            QSignalSpy forgotten(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
            account->e2e()->forgetSensitiveData(account);
            QVERIFY(forgotten.wait(30000));
            QVERIFY(account->e2e()->privateKey.isEmpty());
        }

        const QString vault = dir->path() + QStringLiteral("/Vault");
        QVERIFY(QDir().mkpath(vault));
        writeSettledFile(vault + QStringLiteral("/mine.txt"), "mine: never to go up in the clear");
        FolderDefinition definition;
        definition.alias = QStringLiteral("Vault");
        definition.localPath = FolderDefinition::prepareLocalPath(vault);
        definition.targetPath = QStringLiteral("/Secret");
        auto *secret = loadFolder(*folderMan, accountState.data(), definition);
        QVERIFY(secret);
        server->clearRequestLog();
        QVERIFY(runFolderOnce(*folderMan, secret));

        QCOMPARE(countRequests(*server, "PUT") + countRequests(*server, "DELETE") + countRequests(*server, "MOVE") +
                countRequests(*server, "MKCOL") + countRequests(*server, "GET"),
            0);
        QByteArray after;
        QVERIFY(server->e2eeMetadata(id, &after));
        QVERIFY2(after == before, "the folder's metadata changed");
        QCOMPARE(server->children(user, QStringLiteral("Secret")).size(), serverBefore.size());
        QCOMPARE(QDir(vault).entryList(QDir::Files), QStringList {QStringLiteral("mine.txt")});
        QCOMPARE(secret->syncResult().status(), SyncResult::Error);
        const QString told = secret->syncResult().errorStrings().join(QLatin1Char('\n'));
        QVERIFY2(
            told.contains(QLatin1String("The server folder \"/Secret\" is end-to-end encrypted")), qPrintable(told));
        QVERIFY2(told.contains(QLatin1String("or remove this folder sync")), qPrintable(told));
    }

    // Another computer encrypts an empty folder below the synced one while this one's uploads
    // into it are held at the server, and this account has no encryption keys: they land in
    // the clear. The folder is in error, naming them, at that run and at every run after it
    // while the server holds them; it is never "synced".
    void whatLandsInTheClearBelowTheFolderIsAnErrorAtEveryRun()
    {
        setUpFolder();
        server->announceEndToEndEncryption(QStringLiteral("2.0"));
        server->setCapability({QStringLiteral("end-to-end-encryption")},
            QJsonObject {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        accountState->account()->setCapabilities(server->capabilities().toVariantMap());
        QVERIFY(accountState->account()->e2e()->privateKey.isEmpty());
        QVERIFY(server->mkdir(user, QStringLiteral("Sub")));
        runOnce();
        // Held before the files are there: the watcher starts a run as soon as they are.
        DevServerFault hold;
        hold.verb = "PUT";
        hold.pathPattern = QStringLiteral(".*/alice/Sub/h[01]\\.txt");
        hold.count = -1;
        hold.delayMs = 600000; // until the faults are cleared
        server->addFault(hold);
        const auto release = qScopeGuard([this] { server->clearFaults(); });
        server->clearRequestLog();
        QSignalSpy finished(folder, &Folder::syncFinished);
        for (const QString name : {"h0", "h1"})
            writeSettledFile(folder->path() + QStringLiteral("Sub/%1.txt").arg(name), "mine: in the clear");
        folderMan->scheduleFolder(folder);
        QTRY_COMPARE_WITH_TIMEOUT(countRequests(*server, "PUT"), 2, 60000);
        server->setE2eeEncrypted(server->stat(user, QStringLiteral("Sub"))->fileId, true);
        server->clearFaults();
        // The run asks for another one at once, which finds the folder encrypted.
        QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 2, 60000);
        settle();

        for (int run = 0; run < 2; ++run) {
            if (run > 0)
                runOnce();
            QCOMPARE(folder->syncResult().status(), SyncResult::Error);
            const QString told = folder->syncResult().errorStrings().join(QLatin1Char('\n'));
            QVERIFY2(told.contains(QLatin1String("Sub: This computer sent \"h0.txt\", \"h1.txt\" into this folder in "
                                                 "the clear while it was being end-to-end encrypted on the server, and "
                                                 "the server stores them there unencrypted")),
                qPrintable(told));
        }
        QVERIFY(server->stat(user, QStringLiteral("Sub/h0.txt")));
    }

    // Leaving an encrypted share takes the user off the folder's users first, under the
    // folder's lock. When the server then refuses to remove the share, the user keeps it:
    // the unlock rolls the removal back (at once, or at the next sync where the server kept
    // the lock too), and the user is told.
    void leavingAnEncryptedShareTheServerKeepsIsTakenBack_data()
    {
        QTest::addColumn<bool>("unlockRefused");
        QTest::newRow("the share's removal refused") << false;
        QTest::newRow("the removal and the unlock refused") << true;
    }

    void leavingAnEncryptedShareTheServerKeepsIsTakenBack()
    {
        QFETCH(bool, unlockRefused);
        qint64 id = 0;
        setUpEncryptedSecret(&id);
        if (QTest::currentTestFailed())
            return;
        const AccountPtr account = accountState->account();
        const QString bob = QStringLiteral("bob");
        QVERIFY(server->addUser(bob, QStringLiteral("pw")));
        QVERIFY(E2eeFixture::accountWithKeys(*server, bob));

        // Secret: encrypted, read by alice and bob, and a share alice received.
        auto *addBob = new UpdateE2eeFolderUsersMetadataJob(account, &folder->journalDb(), QStringLiteral("/"),
            UpdateE2eeFolderUsersMetadataJob::AddFolderUser, QStringLiteral("Secret"), bob);
        QSignalSpy added(addBob, &UpdateE2eeFolderUsersMetadataJob::finished);
        addBob->start();
        QVERIFY(added.wait(60000));
        QCOMPARE(added.first().first().toInt(), 200);
        QVERIFY(server->setPermissions(user, QStringLiteral("Secret"), "SRGDNVCK"));
        runOnce();
        QVERIFY(FolderMan::isLeavableShare(folder, QStringLiteral("Secret")));
        QByteArray before;
        QVERIFY(server->e2eeMetadata(id, &before));

        DevServerFault refuseLeave;
        refuseLeave.verb = "DELETE";
        refuseLeave.pathPattern = QStringLiteral("/remote\\.php/dav/files/alice/Secret/?");
        refuseLeave.status = 403;
        server->addFault(refuseLeave);
        if (unlockRefused) {
            DevServerFault refuseUnlock;
            refuseUnlock.verb = "DELETE";
            refuseUnlock.pathPattern = QStringLiteral(".*/lock/%1").arg(id);
            refuseUnlock.status = 500;
            refuseUnlock.count = -1;
            server->addFault(refuseUnlock);
        }
        folderMan->setSyncEnabled(false);
        prompts.answer(0);
        folderMan->leaveShare(folder->path() + QStringLiteral("Secret"));
        QTRY_COMPARE_WITH_TIMEOUT(prompts.size(), 1, 60000);
        const QString told = prompts.first().text;
        QVERIFY2(
            told.contains(QLatin1String("did not let you leave the share \"Secret\" (HTTP 403); you still have it")),
            qPrintable(told));
        QVERIFY(server->stat(user, QStringLiteral("Secret")));
        if (unlockRefused) {
            QVERIFY2(told.contains(QLatin1String("the next sync releases the lock")), qPrintable(told));
            QVERIFY(!server->e2eeLockToken(id).isEmpty());
            QCOMPARE(folder->journalDb().e2EeLockedFolders().size(), 1);
            server->clearFaults();
            folderMan->setSyncEnabled(true);
            runOnce();
        } else {
            QVERIFY2(told.contains(QLatin1String("one of the encrypted folder's users again")), qPrintable(told));
        }
        // The folder's users are as before the attempt, and nothing holds its lock.
        QByteArray after;
        QVERIFY(server->e2eeMetadata(id, &after));
        QVERIFY2(after == before, "the user's removal from the folder's users was kept");
        QVERIFY(server->e2eeLockToken(id).isEmpty());
        QVERIFY(folder->journalDb().e2EeLockedFolders().isEmpty());
    }

    // The mirror case: the server did remove the share, but the unlock that keeps the user's
    // removal from the folder's users did not go through (refused, or the removal's answer
    // was lost on the way). A user who left must not stay one of the folder's users, able to
    // open the keys of what is added after: the lock's release decides by the share, which is
    // gone, and keeps the removal. A kill after the removal leaves the same state as the
    // refused unlock: the lock and its note in the journal, the share gone.
    void leavingAnEncryptedShareTheServerRemovedIsKept_data()
    {
        QTest::addColumn<bool>("unlockRefused");
        QTest::addColumn<bool>("answerLost");
        QTest::newRow("unlock refused after the removal") << true << false;
        QTest::newRow("the removal's answer lost") << false << true;
    }

    void leavingAnEncryptedShareTheServerRemovedIsKept()
    {
        QFETCH(bool, unlockRefused);
        QFETCH(bool, answerLost);
        qint64 id = 0;
        setUpEncryptedSecret(&id);
        if (QTest::currentTestFailed())
            return;
        const AccountPtr account = accountState->account();
        const QString bob = QStringLiteral("bob");
        QVERIFY(server->addUser(bob, QStringLiteral("pw")));
        QVERIFY(E2eeFixture::accountWithKeys(*server, bob));

        auto *addBob = new UpdateE2eeFolderUsersMetadataJob(account, &folder->journalDb(), QStringLiteral("/"),
            UpdateE2eeFolderUsersMetadataJob::AddFolderUser, QStringLiteral("Secret"), bob);
        QSignalSpy added(addBob, &UpdateE2eeFolderUsersMetadataJob::finished);
        addBob->start();
        QVERIFY(added.wait(60000));
        QCOMPARE(added.first().first().toInt(), 200);
        QVERIFY(server->setPermissions(user, QStringLiteral("Secret"), "SRGDNVCK"));
        runOnce();
        const auto users = [this, id] {
            QByteArray document;
            QStringList ids;
            if (!server->e2eeMetadata(id, &document))
                return QStringList {QStringLiteral("(no metadata)")};
            for (const auto &entry :
                QJsonDocument::fromJson(document).object().value(QStringLiteral("users")).toArray())
                ids << entry.toObject().value(QStringLiteral("userId")).toString();
            ids.sort();
            return ids;
        };
        QCOMPARE(users(), (QStringList {user, bob}));

        const QString unlockPattern = QStringLiteral(".*/lock/%1").arg(id);
        const QRegularExpression unlockPath(QRegularExpression::anchoredPattern(unlockPattern));
        if (unlockRefused) {
            DevServerFault refuseUnlock;
            refuseUnlock.verb = "DELETE";
            refuseUnlock.pathPattern = unlockPattern;
            refuseUnlock.status = 500;
            refuseUnlock.count = -1;
            server->addFault(refuseUnlock);
        }
        if (answerLost) {
            DevServerFault loseAnswer;
            loseAnswer.verb = "DELETE";
            loseAnswer.pathPattern = QStringLiteral("/remote\\.php/dav/files/alice/Secret/?");
            loseAnswer.dropAnswer = true;
            server->addFault(loseAnswer);
        }
        folderMan->setSyncEnabled(false);
        const int sentBefore = server->requestLog().size();
        folderMan->leaveShare(folder->path() + QStringLiteral("Secret"));
        // The unlock after the removal has been answered, refused or not.
        const auto unlockAnswered = [this, &unlockPath, sentBefore] {
            const auto sent = server->requestLog();
            for (int i = sentBefore; i < sent.size(); ++i) {
                if (sent.at(i).method == "DELETE" && unlockPath.match(sent.at(i).path).hasMatch() &&
                    sent.at(i).status != 0)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(unlockAnswered(), 60000);
        QVERIFY(!server->stat(user, QStringLiteral("Secret")));
        if (unlockRefused) {
            QVERIFY(!server->e2eeLockToken(id).isEmpty());
            QCOMPARE(folder->journalDb().e2EeLockedFolders().size(), 1);
            server->clearFaults();
        }
        folderMan->setSyncEnabled(true);
        runOnce();

        QCOMPARE(users(), QStringList {bob});
        QVERIFY(server->e2eeLockToken(id).isEmpty());
        QVERIFY(folder->journalDb().e2EeLockedFolders().isEmpty());
        QVERIFY(folder->journalDb().e2EeLeftShare(QByteArray::number(id)).isEmpty());
        QVERIFY2(prompts.isEmpty(), prompts.isEmpty() ? "" : qPrintable(prompts.first().text));
    }
};

QTEST_MAIN(TestFolder)
#include "testfolder.moc"
