/*
 * Runs the sync engine against a test server, a local folder and a journal, and checks how a run
 * starts, what discovery decides and how the run ends. initTestCase clears the default propagator
 * factory, so a test that wants to see the items handed on for propagation sets a factory on its
 * own engine. Tests that only need the outcome call runSync(), which waits for the end; those
 * about aborting or starting twice call startSync() and spin the event loop themselves. The
 * process has one shared flag for a running sync, and cleanup() requires it to be false after each
 * test.
 */
#include "syncenginefixture.h"

#include "childtestrun.h"
#include "discovery/discoveryphase.h"
#include "encryption/clientsideencryption.h"
#include "encryption/clientsideencryptionjobs.h"
#include "engine/discoveryonlypropagator.h"
#include "excludedfiles.h"
#include "logcapture.h"
#include "propagation/cleanuppollsjob.h"
#include "propagation/polljob.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace TBK;

namespace {

// An upload the server answered with 202 and a job to poll, as an earlier run that ended
// before the outcome was known leaves it: the file on disk, the poll record in the journal.
bool leavePendingUpload(SyncEngineFixture &f, const QString &name, const QByteArray &content)
{
    // Sends the PUT straight to the server, bypassing the engine, so that the poll record written
    // below is all the engine knows of this upload.
    QNetworkRequest req(Utility::concatUrlPath(f.server().davUrl(f.user()), name));
    req.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
    req.setRawHeader("X-TB-Mtime", QByteArray::number(SyncEngineFixture::baseMtime()));
    QNetworkAccessManager nam;
    // Declared after its manager and so destroyed before it. The manager is the reply's parent and
    // would otherwise delete it first.
    std::unique_ptr<QNetworkReply> reply(nam.put(req, content));
    QSignalSpy replied(reply.get(), &QNetworkReply::finished);
    // The server answers 202 only if asynchronous uploads were switched on, so callers have to
    // call setAsyncUploads() first.
    if (!replied.wait(30000) || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 202)
        return false;
    // The same modification time goes into the request header, the file and the poll record, so
    // the finished upload still matches the file on disk.
    f.writeFile(SyncEngineFixture::Side::Local, name, content, SyncEngineFixture::baseMtime());
    SyncJournalDb::PollInfo info;
    info._file = name;
    info._url = QString::fromUtf8(reply->rawHeader("TB-JobStatus-Location"));
    info._modtime = SyncEngineFixture::baseMtime();
    info._fileSize = content.size();
    f.journal().setPollInfo(info);
    // Without a job address there would be nothing to poll, and a test built on this record would
    // prove nothing.
    return !info._url.isEmpty();
}

// Counts the job polls since the log was last cleared. The conditional covers the whole &&
// expression, so a request adds 1 only if it is a GET and its path contains "/jobs/".
int pollRequests(const SyncEngineFixture &f)
{
    int polls = 0;
    for (const auto &r : f.requests())
        polls += r.method == "GET" && r.path.contains(QLatin1String("/jobs/")) ? 1 : 0;
    return polls;
}

} // namespace
using namespace DOdadEnums;

class TestSyncEngine : public QObject
{
    Q_OBJECT

private slots:
    // These tests look at what discovery decides: nothing is carried out.
    void initTestCase() { SyncEngine::setDefaultPropagatorFactory({}); }

    // Qt Test calls this after each test function and each data row. The flag is shared by all
    // engines in the process, and while it is set another engine's start does nothing, so a
    // leftover run would spoil the tests after it.
    void cleanup() { QVERIFY2(!SyncEngine::s_anySyncRunning, "a run must never outlive its test"); }

    void emptyRunSucceedsAndRecordsLastSync()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        // Whole seconds, like the stored value. The run may end within the same second, which is
        // why the comparison below is >= and not >.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QVERIFY(f.runSync());
        QVERIFY(f.items().isEmpty());
        QVERIFY(f.syncErrors().isEmpty());
        // The default of 0 makes a missing entry fail the comparison.
        QVERIFY(f.journal().keyValueStoreGetInt(QStringLiteral("last_sync"), 0) >= before);
        QCOMPARE(f.engine().progressInfo().status(), ProgressInfo::Completed);
        QVERIFY(!f.engine().isSyncRunning());
        // One listing of the root.
        QCOMPARE(f.requestCount("PROPFIND"), 1);
    }

    void leftoverEncryptedFolderLocksAreReleased()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.server().announceEndToEndEncryption(QStringLiteral("2.0"));
        f.server().setCapability({QStringLiteral("end-to-end-encryption")},
            QJsonObject {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        // The account keeps its own copy of the capabilities, so it has to fetch them again after
        // the server's were changed above.
        f.refreshCapabilities();
        auto account = f.account();
        // Has to be allowed before initialize(), because this new account has no keys yet and they
        // must be generated.
        account->setE2eEncryptionKeysGenerationAllowed(true);
        QSignalSpy keys(account->e2e(), &ClientSideEncryption::initializationFinished);
        account->e2e()->initialize(account);
        QVERIFY(keys.wait(60000));
        QVERIFY(!account->e2e()->privateKey.isEmpty());

        // An earlier run locked an encrypted folder and never got to unlock it.
        f.mkdir(SyncEngineFixture::Side::Server, QStringLiteral("enc"));
        // The jobs take the file id as decimal text; the checks on the server's lock turn it back
        // into a number.
        const QByteArray id = QByteArray::number(f.server().stat(f.user(), QStringLiteral("enc"))->fileId);
        auto *flag = new SetEncryptionFlagApiJob(account, id);
        QSignalSpy flagged(flag, &SetEncryptionFlagApiJob::success);
        flag->start();
        QVERIFY(flagged.wait(20000));
        // The folder is flagged as encrypted before it is locked. The lock job also gets the
        // journal, so the lock is recorded on both sides: a token on the server and an entry in
        // the journal.
        auto *lock = new LockEncryptFolderApiJob(account, id, &f.journal(), account->e2e()->publicKey);
        QSignalSpy locked(lock, &LockEncryptFolderApiJob::success);
        lock->start();
        QVERIFY(locked.wait(20000));
        QVERIFY(!f.server().e2eeLockToken(id.toLongLong()).isEmpty());
        // Both sides are checked before the run, so that finding them empty afterwards proves a
        // release and not a lock that was never taken.
        QCOMPARE(f.journal().e2EeLockedFolders().size(), 1);

        // The run itself cannot sync the encrypted folder yet; only the release matters here.
        f.runSync();
        // The release uses requests of its own, which may still be under way when the run has
        // ended, hence the waiting checks.
        QTRY_VERIFY(f.server().e2eeLockToken(id.toLongLong()).isEmpty());
        QTRY_VERIFY(f.journal().e2EeLockedFolders().isEmpty());
    }

    // Uploads an earlier run left polling are finished before discovery, once per run:
    // records the server keeps unfinished never hold the sync back for ever.
    void pendingPollsBeforeDiscovery_data()
    {
        QTest::addColumn<int>("records");
        // How many times the server reports a job as unfinished before it is done; 1000 is more
        // than a run will ask. failingPolls is how many polls get a 503, with -1 for no end.
        QTest::addColumn<int>("pollsBeforeDone");
        QTest::addColumn<int>("failingPolls");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<int>("polls");
        // The first poll of a record plus the number of waits allowed for it.
        const int perRecord = CleanupPollsJob::waitLimitPerRecord + 1;
        QTest::newRow("finished") << 1 << 0 << 0 << true << 1;
        // Each of the two records is asked three times, twice unfinished and once done, which
        // makes 6 polls.
        QTest::newRow("finished after a while") << 2 << 2 << 0 << true << 6;
        QTest::newRow("never finished") << 1 << 1000 << 0 << false << perRecord;
        QTest::newRow("503 for ever") << 1 << 0 << -1 << false << perRecord;
        // Past the total, each record is asked once.
        QTest::newRow("many never finished") << 3 << 1000 << 0 << false << 2 * perRecord + 1;
    }

    void pendingPollsBeforeDiscovery()
    {
        QFETCH(int, records);
        QFETCH(int, pollsBeforeDone);
        QFETCH(int, failingPolls);
        QFETCH(bool, completed);
        QFETCH(int, polls);
        const int savedDelay = PollJob::retryBaseMsec;
        // A static shared by all poll jobs. Five milliseconds between polls keep the rows with
        // many retries short; the old value is put back at the end.
        PollJob::retryBaseMsec = 5;
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        // Must come before the uploads below, which rely on being answered with 202.
        f.server().setAsyncUploads(true, pollsBeforeDone);
        for (int i = 0; i < records; ++i)
            QVERIFY(leavePendingUpload(f, QStringLiteral("polled%1.txt").arg(i), "polled content"));
        if (failingPolls != 0)
            f.server().addFault({"GET", ".*/jobs/.*", failingPolls, 503, 0, -1, {}});
        // Drops the requests made while setting up, so the counts below belong to the run alone.
        f.server().clearRequestLog();

        LogCapture log;
        // Has to succeed in each row: unfinished uploads are put off, and that does not count as a
        // failed sync.
        QVERIFY(f.runSync());
        QCOMPARE(pollRequests(f), polls);
        // Discovery ran after the clean-up, in the same run.
        QVERIFY(f.requestCount("PROPFIND") >= 1);
        if (completed) {
            // A finished upload leaves no poll record but a normal file record, carrying the etag
            // the server now has.
            QVERIFY(f.journal().getPollInfos().isEmpty());
            for (int i = 0; i < records; ++i) {
                const QString name = QStringLiteral("polled%1.txt").arg(i);
                SyncJournalFileRecord rec;
                QVERIFY(f.journal().getFileRecord(name, &rec) && rec.isValid());
                QCOMPARE(rec._etag, f.server().stat(f.user(), name)->etag);
                // Known to be in sync: at most the rest of its metadata is fetched, no transfer.
                const QString decision = f.expect(name);
                QVERIFY2(decision == QStringLiteral("-") || decision == QStringLiteral("NONE None") ||
                        decision == QStringLiteral("UPDATE_METADATA Down"),
                    qPrintable(decision));
            }
        } else {
            // The records are kept, all of them, so that the outcome of these uploads can still be
            // learned later.
            QCOMPARE(f.journal().getPollInfos().size(), records);
            QCOMPARE(log.count(QStringLiteral("left for the next run")), 1);
            // The next run asks again, still a bounded number of times.
            f.server().clearRequestLog();
            QVERIFY(f.runSync());
            // The limit applies afresh to each run, so the second one makes just as many polls as
            // the first.
            QCOMPARE(pollRequests(f), polls);
        }
        PollJob::retryBaseMsec = savedDelay;
    }

    // Aborts while the engine is still busy with polls left by an earlier run, before discovery
    // has begun.
    void abortDuringPollCleanupEndsAtOnce()
    {
        SyncEngineFixture f;
        // Keeps the job unfinished for far longer than the test takes, so the clean-up can't end
        // by itself.
        f.server().setAsyncUploads(true, 1000);
        QVERIFY(leavePendingUpload(f, QStringLiteral("polled.txt"), "polled content"));
        f.server().clearRequestLog();
        QSignalSpy finished(&f.engine(), &SyncEngine::finished);
        f.engine().startSync();
        // Waiting for the server: a second start does not start a second clean-up.
        f.engine().startSync();
        // The clean-up comes before the run proper, so isSyncRunning() is still false, yet abort()
        // must end it and emit finished.
        QVERIFY(!f.engine().isSyncRunning());
        f.engine().abort();
        // Checked straight after abort() with no event loop in between, so the signal has to be
        // emitted from within the call.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // Gives late poll replies and retry timers time to fire; none of them may finish the run
        // again or start discovery.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(f.requestCount("PROPFIND"), 0);
        // The abort may come before the first poll has reached the server or after it, so both 0
        // and 1 are right.
        QVERIFY(pollRequests(f) <= 1);
        // Aborting must not lose the record, or the outcome of the upload would never be learned.
        QCOMPARE(f.journal().getPollInfos().size(), 1);
    }

    // A missing folder must not look like one whose files were all deleted. The run stops before
    // the first listing, reports the error and asks to be run again later.
    void missingLocalFolderRefusesToStart()
    {
        SyncEngineFixture f;
        QVERIFY(QDir(f.localRoot()).removeRecursively());
        QVERIFY(!f.runSync());
        QCOMPARE(f.syncErrors(), QStringList {QStringLiteral("Unable to find local sync folder.")});
        QCOMPARE(f.engine().isAnotherSyncNeeded(), RunAgainLater);
        QCOMPARE(f.requestCount("PROPFIND"), 0);
    }

    // A list the user named that cannot be read stops the run before anything is asked of
    // the server, with the text the folder shows too: the list and the reason.
    void unreadableNamedExcludeListRefusesToStart()
    {
        SyncEngineFixture f;
        QTemporaryDir elsewhere;
        // A directory stands in for the list: the path exists but is not a regular file, which
        // gives an error with a known reason.
        f.engine().excludedFiles().addExcludeFilePath(elsewhere.path());
        QVERIFY(!f.runSync());
        QCOMPARE(f.syncErrors(),
            QStringList {QStringLiteral("Could not read system exclude file: '%1': it is not a regular file")
                             .arg(elsewhere.path())});
        QCOMPARE(f.requestCount("PROPFIND"), 0);
    }

    // The limits are read from the environment: each case runs in a child that names them.
    void lowDiskSpaceRefusesToStart_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("starts");
        // No disk has this much free: the run must not start, and must say why.
        QTest::newRow("more than any disk has") << "9000000000000000000" << false;
        // A limit that is not a number leaves the default, which this disk passes.
        QTest::newRow("not a number") << "lots" << true;
    }
    void lowDiskSpaceRefusesToStart()
    {
        QFETCH(QString, limit);
        QFETCH(bool, starts);
        // The test runs this function twice. In the parent the variable differs from the row's
        // limit, so it starts a child for the same row and takes over its verdict; in the child
        // the two match, and the real test below runs.
        if (qEnvironmentVariable("TAMBERLY_FREE_SPACE_BYTES") != limit) {
            QVERIFY(TestSupport::runCurrentCaseInChild({{QStringLiteral("TAMBERLY_FREE_SPACE_BYTES"), limit},
                {QStringLiteral("TAMBERLY_CRITICAL_FREE_SPACE_BYTES"), limit}}));
            return;
        }
        SyncEngineFixture f;
        if (starts) {
            QVERIFY(f.runSync());
            return;
        }
        QVERIFY(!f.runSync());
        QCOMPARE(f.syncErrors().size(), 1);
        // Only the start of the message is compared, since the free space it goes on to name
        // differs between machines.
        QVERIFY2(f.syncErrors().first().startsWith(QStringLiteral("Only ")), qPrintable(f.syncErrors().first()));
        QCOMPARE(f.engine().isAnotherSyncNeeded(), RunAgainLater);
    }

    void abortDuringDiscoveryEndsAtOnce()
    {
        SyncEngineFixture f;
        // Holds the listing back without an error status, so the run is still in discovery when
        // abort() is called.
        f.server().addFault({"PROPFIND", QString(), -1, 0, 2000, -1, {}});
        QSignalSpy finished(&f.engine(), &SyncEngine::finished);
        f.engine().startSync();
        // Unlike during the poll clean-up, the run counts as running as soon as startSync()
        // returns.
        QVERIFY(f.engine().isSyncRunning());
        QVERIFY(SyncEngine::s_anySyncRunning);
        f.engine().abort();
        // As in the poll clean-up, finished is emitted from within abort(), with false as its
        // argument.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // The late listing reply must not revive the run.
        f.server().clearFaults();
        QTest::qWait(0);
        QCOMPARE(finished.count(), 1);
        // With nothing running, abort does nothing.
        f.engine().abort();
        QCOMPARE(finished.count(), 1);
    }

    void secondStartWhileRunningHasNoEffect()
    {
        SyncEngineFixture f;
        // Slows down the first listing, so that the other starts fall into a run that is still
        // going on.
        f.server().addFault({"PROPFIND", QString(), 1, 0, 500, -1, {}});
        // A second engine on the same account, folder and journal. The lock against parallel runs
        // has to hold across engines, not just within one.
        SyncEngine other(f.account(), f.localRoot(), SyncOptions(), QStringLiteral("/"), &f.journal());
        QSignalSpy otherFinished(&other, &SyncEngine::finished);
        QSignalSpy otherProgress(&other, &SyncEngine::transmissionProgress);
        QSignalSpy finished(&f.engine(), &SyncEngine::finished);
        f.engine().startSync();
        other.startSync();
        f.engine().startSync(); // the same engine again
        QVERIFY(!other.isSyncRunning());
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.count(), 1);
        // A refused start stays silent: a finished signal from it could be mistaken for the end of
        // the run that is really going on.
        QCOMPARE(otherFinished.count(), 0);
        QCOMPARE(otherProgress.count(), 0);
    }

    void removingEverythingAsksFirst_data()
    {
        QTest::addColumn<QString>("localOps");
        QTest::addColumn<QString>("serverOps");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<int>("direction");
        QTest::newRow("all removed locally") << "-a -b"
                                             << "" << true << int(SyncFileItem::Up);
        QTest::newRow("all removed on the server") << ""
                                                   << "-a -b" << true << int(SyncFileItem::Down);
        // With one removal on each side there is no single direction; the question then names
        // Down.
        QTest::newRow("one each side names Down") << "-a"
                                                  << "-b" << true << int(SyncFileItem::Down);
        // A file that is only being added does not count as one that stays. All the files known
        // before are going away, so the question is still asked.
        QTest::newRow("a new file does not prevent the question") << "-a -b +c=new"
                                                                  << "" << true << int(SyncFileItem::Up);
        // Here b is unchanged, so something remains. The direction 0 is what the test's variable
        // holds when no question was asked.
        QTest::newRow("an unchanged file prevents it") << "-a"
                                                       << "" << false << 0;
        QTest::newRow("nothing to do") << ""
                                       << "" << false << 0;
    }

    void removingEverythingAsksFirst()
    {
        QFETCH(QString, localOps);
        QFETCH(QString, serverOps);
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("a=1 b=2"));
        f.local(localOps);
        f.server(serverOps);
        SyncFileItem::Direction askedDirection = SyncFileItem::None;
        // Notes the direction and answers false, which lets the run go on.
        // abortAnswerEndsTheRunWithoutError gives the other answer.
        f.removeAllAnswer = [&](SyncFileItem::Direction d) {
            askedDirection = d;
            return false;
        };
        f.runSync();
        // QTEST compares with the column of that name in the current row.
        QTEST(f.askedToRemoveAll(), "asked");
        QTEST(int(askedDirection), "direction");
    }

    void abortAnswerEndsTheRunWithoutError()
    {
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("a=1"));
        f.local(QStringLiteral("-a"));
        // Answering true calls the run off. runSync() then reports false, but as this was the
        // user's choice, no error is recorded.
        f.removeAllAnswer = [](SyncFileItem::Direction) { return true; };
        QVERIFY(!f.runSync());
        QVERIFY(f.askedToRemoveAll());
        QVERIFY(f.syncErrors().isEmpty());
        QVERIFY(f.propagatedItems().isEmpty()); // nothing reached propagation
    }

    // An answer that arrives after the run was aborted must neither continue nor end it again.
    void lateAnswerAfterAbortDoesNothing()
    {
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("a=1"));
        f.local(QStringLiteral("-a"));
        std::function<void(bool)> pending;
        // Removes the fixture's own handler, which answers on the spot. The test needs to keep the
        // callback and call it at a time of its choosing.
        QObject::disconnect(&f.engine(), &SyncEngine::aboutToRemoveAllFiles, nullptr, nullptr);
        connect(&f.engine(), &SyncEngine::aboutToRemoveAllFiles, this,
            [&](SyncFileItem::Direction, std::function<void(bool)> callback) { pending = callback; });
        QSignalSpy finished(&f.engine(), &SyncEngine::finished);
        QSignalSpy aboutToPropagate(&f.engine(), &SyncEngine::aboutToPropagate);
        f.engine().startSync();
        QTRY_VERIFY(bool(pending));
        QVERIFY(f.engine().isSyncRunning());
        f.engine().abort();
        QCOMPARE(finished.count(), 1);
        // Both answers are tried on the dead run: false must not carry on to propagation, and true
        // must not emit finished again.
        pending(false);
        pending(true);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(aboutToPropagate.count(), 0);
        QVERIFY(!f.engine().getPropagator());

        // ... nor touch a later run.
        pending = nullptr;
        // Starts a second run only to get a callback from it and aborts that run. The callback is
        // kept as stale, while a third run waits for its own answer.
        f.engine().startSync();
        QTRY_VERIFY(bool(pending));
        auto stale = pending;
        f.engine().abort();
        pending = nullptr;
        f.engine().startSync();
        QTRY_VERIFY(pending && f.engine().isSyncRunning());
        finished.clear();
        // If callbacks were not tied to their run, this answer would abort the third one.
        stale(true);
        QVERIFY(f.engine().isSyncRunning());
        pending(false);
        QTRY_COMPARE(finished.count(), 1);
        // Counts over all three runs: only the last, answered with false by its own callback, got
        // as far as propagation.
        QCOMPARE(aboutToPropagate.count(), 1);
    }

    // The server change in between gives the root a new etag, so the second run would have
    // something to report. The signal still comes just once for the engine's lifetime here.
    void rootEtagOnlyOnce()
    {
        SyncEngineFixture f;
        QSignalSpy etags(&f.engine(), &SyncEngine::rootEtag);
        QVERIFY(f.runSync());
        QCOMPARE(etags.count(), 1);
        const auto first = etags.first().first().toByteArray();
        QVERIFY(!first.isEmpty());
        f.server(QStringLiteral("+new=1"));
        f.runSync();
        QCOMPARE(etags.count(), 1);
    }

    void localDiscoveryPaths_data()
    {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("discover");
        // All rows list only "A/X". A path is to be discovered if it leads to that entry, is the
        // entry itself or lies below it.
        const QStringList ax {QStringLiteral("A/X")};
        QTest::newRow("root") << ax << "" << true;
        QTest::newRow("parent") << ax << "A" << true;
        QTest::newRow("itself") << ax << "A/X" << true;
        QTest::newRow("below") << ax << "A/X/Y" << true;
        QTest::newRow("sibling") << ax << "A/Y" << false;
        QTest::newRow("other") << ax << "B" << false;
        // "A/XY" begins with the same characters as "A/X" but is a different name, so comparing
        // plain string prefixes would wrongly accept it.
        QTest::newRow("prefix only") << ax << "A/XY" << false;
    }

    void localDiscoveryPaths()
    {
        QFETCH(QStringList, listed);
        QFETCH(QString, path);
        SyncEngineFixture f;
        f.engine().setLocalDiscoveryOptions(
            LocalDiscoveryStyle::DatabaseAndFilesystem, std::set<QString>(listed.begin(), listed.end()));
        QTEST(f.engine().shouldDiscoverLocally(path), "discover");
        // With this style no paths are given, and each path from the table has to be read from the
        // disk, whatever the row expects above.
        f.engine().setLocalDiscoveryOptions(LocalDiscoveryStyle::FilesystemOnly);
        QVERIFY(f.engine().shouldDiscoverLocally(path));
    }

    void localDiscoveryPathsAreNormalised()
    {
        SyncEngineFixture f;
        // "a" already covers "a/b", which makes that entry redundant. In string order "a.txt"
        // comes between the two, since '.' sorts before '/', and "ab" follows them. Dropping the
        // redundant entry must neither be thrown off by "a.txt" nor take "ab" with it.
        f.engine().setLocalDiscoveryOptions(LocalDiscoveryStyle::DatabaseAndFilesystem,
            {QStringLiteral("a"), QStringLiteral("a.txt"), QStringLiteral("a/b"), QStringLiteral("ab")});
        QVERIFY(f.engine().shouldDiscoverLocally(QStringLiteral("ab")));
        QVERIFY(f.engine().shouldDiscoverLocally(QStringLiteral("a/b/c")));
        QVERIFY(!f.engine().shouldDiscoverLocally(QStringLiteral("b")));
    }

    void touchedFilesMatchTheirSpelling()
    {
        SyncEngineFixture f;
        // The path is cleaned when it is stored: "/x/./y//z" becomes "/x/y/z". The lookup does not
        // clean its argument, so only the cleaned spelling is found.
        f.engine().slotAddTouchedFile(QStringLiteral("/x/./y//z"));
        QVERIFY(f.engine().wasFileTouched(QStringLiteral("/x/y/z")));
        QVERIFY(!f.engine().wasFileTouched(QStringLiteral("/x/./y//z")));
        f.engine().slotClearTouchedFiles();
        QVERIFY(!f.engine().wasFileTouched(QStringLiteral("/x/y/z")));

        // Among many recent writes, each path is found, a path written twice once, and
        // nothing else.
        for (int i = 0; i < 5000; ++i)
            f.engine().slotAddTouchedFile(QStringLiteral("/r/file-%1").arg(i));
        f.engine().slotAddTouchedFile(QStringLiteral("/r/file-7"));
        // Samples the first, a doubled, a middle and the last entry.
        for (const int i : {0, 7, 2500, 4999})
            QVERIFY2(f.engine().wasFileTouched(QStringLiteral("/r/file-%1").arg(i)), qPrintable(QString::number(i)));
        // One past the last path written. The check after it makes sure that a parent folder does
        // not count as touched because of the files in it.
        QVERIFY(!f.engine().wasFileTouched(QStringLiteral("/r/file-5000")));
        QVERIFY(!f.engine().wasFileTouched(QStringLiteral("/r")));
        f.engine().slotClearTouchedFiles();
        QVERIFY(!f.engine().wasFileTouched(QStringLiteral("/r/file-7")));
    }

    void blacklistedItemsAreHeldBack_data()
    {
        // Added to the file's modification time to get the one stored in the entry. With 0 the
        // file is the one that failed; with 5 it has changed since, so the entry no longer holds
        // it back.
        QTest::addColumn<qint64>("lastTryModtimeOffset");
        QTest::addColumn<qint64>("ignoreSeconds");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("status");
        QTest::newRow("active entry") << qint64(0) << qint64(3600) << "IGNORE Up"
                                      << int(SyncFileItem::BlacklistedError);
        // A duration of -10 seconds counted from now ended ten seconds ago, so the file is tried
        // again although it has not changed.
        QTest::newRow("expired entry") << qint64(0) << qint64(-10) << "NEW Up" << int(SyncFileItem::NoStatus);
        QTest::newRow("file changed since") << qint64(5) << qint64(3600) << "NEW Up" << int(SyncFileItem::NoStatus);
    }

    void blacklistedItemsAreHeldBack()
    {
        QFETCH(qint64, lastTryModtimeOffset);
        QFETCH(qint64, ignoreSeconds);
        SyncEngineFixture f;
        // The time is fixed here because the entry below has to name the very same one to match.
        f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("up.txt"), "data", 1700000500);
        QVERIFY(f.journal().open());
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("up.txt");
        entry._errorString = QStringLiteral("boom");
        entry._lastTryModtime = 1700000500 + lastTryModtimeOffset;
        entry._lastTryTime = QDateTime::currentSecsSinceEpoch();
        entry._ignoreDuration = ignoreSeconds;
        entry._retryCount = 1;
        f.journal().setErrorBlacklistEntry(entry);
        // What discovery decided is checked, so nothing may be carried out.
        f.engine().setPropagatorFactory([](const PropagatorParams &params) {
            return QSharedPointer<AbstractPropagator>(new DiscoveryOnlyPropagator(params));
        });
        f.runSync();
        QFETCH(QString, expected);
        QCOMPARE(f.expect(QStringLiteral("up.txt")), expected);
        QTEST(int(f.item(QStringLiteral("up.txt"))->_status), "status");
        // True in all three rows: an entry that no longer holds the file back is still noted on
        // the item.
        QVERIFY(f.item(QStringLiteral("up.txt"))->_hasBlacklistEntry);
        // Blacklisted or not, the item is part of the run.
        QCOMPARE(f.propagatedItems().size(), 1);
    }

    // After a restore of the server from a backup, nothing newer on this side is lost:
    // a download that would overwrite becomes a conflict, a server removal an upload.
    void serverRestoredFromBackup()
    {
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("a=1 b=2 c=3"));
        QVERIFY(f.journal().open());
        // The journal remembers a fingerprint that the server does not report. This mismatch is
        // the sign of a restored backup.
        f.journal().setDataFingerprint("before-restore");
        // On the server a has changed and b is missing, as after going back to an older state.
        // Without the fingerprint these would be a plain download and a local removal.
        f.server(QStringLiteral("+a=older -b"));
        f.local(QStringLiteral("+c=mine"));
        f.runSync();
        QCOMPARE(f.expect(QStringLiteral("a")), QStringLiteral("CONFLICT Down"));
        QCOMPARE(f.expect(QStringLiteral("b")), QStringLiteral("NEW Up"));
        // c changed on this side only, so it is an ordinary upload and the restore makes no
        // difference to it.
        QCOMPARE(f.expect(QStringLiteral("c")), QStringLiteral("SYNC Up"));
    }

    void journalSideTablesFollowTheRun()
    {
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("a.txt=1 keep=2"));
        // A newer version on the server makes the run plan a download of keep, which is what keeps
        // its resume data alive.
        f.server(QStringLiteral("+keep=newer"));
        QVERIFY(f.journal().open());
        // Resume data of a download this run no longer makes, and of one it makes.
        f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral(".gone.~tmp"), "partial");
        SyncJournalDb::DownloadInfo stale;
        stale._tmpfile = QStringLiteral(".gone.~tmp");
        stale._etag = "x";
        stale._valid = true;
        f.journal().setDownloadInfo(QStringLiteral("gone"), stale);
        SyncJournalDb::DownloadInfo current = stale;
        // Copied from the stale entry, so the two differ in nothing but the temporary name;
        // whether the run downloads the path has to decide which one survives.
        current._tmpfile = QStringLiteral(".keep.~tmp");
        f.journal().setDownloadInfo(QStringLiteral("keep"), current);
        // A blacklist entry of a path the run does not touch.
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("nothing-here");
        entry._errorString = QStringLiteral("old");
        entry._lastTryTime = QDateTime::currentSecsSinceEpoch();
        // The entry has not expired. It goes because the run has no item for that path.
        entry._ignoreDuration = 3600;
        f.journal().setErrorBlacklistEntry(entry);
        // A conflict copy made by an earlier run, without a record yet.
        const QString conflict = QStringLiteral("a (conflicted copy 2024-01-01 101010).txt");
        f.writeFile(SyncEngineFixture::Side::Local, conflict, "mine");
        // What discovery decided is checked, so nothing may be carried out.
        f.engine().setPropagatorFactory([](const PropagatorParams &params) {
            return QSharedPointer<AbstractPropagator>(new DiscoveryOnlyPropagator(params));
        });

        f.runSync();

        QVERIFY(!f.journal().getDownloadInfo(QStringLiteral("gone"))._valid);
        // The temporary file is deleted from the disk along with its journal entry, or it would
        // stay there for good.
        QVERIFY(!QFileInfo::exists(f.localRoot() + QStringLiteral(".gone.~tmp")));
        QVERIFY(f.journal().getDownloadInfo(QStringLiteral("keep"))._valid);
        QVERIFY(!f.journal().errorBlacklistEntry(QStringLiteral("nothing-here")).isValid());
        const auto record = f.journal().conflictRecord(conflict.toUtf8());
        QVERIFY(record.isValid());
        // The base name comes from the copy's own name: cutting " (conflicted copy 2024-01-01
        // 101010)" out of it leaves "a.txt".
        QCOMPARE(record.basePath, QByteArray("a.txt"));
        SyncJournalFileRecord base;
        QVERIFY(f.journal().getFileRecord(QStringLiteral("a.txt"), &base));
        // The file id is filled in from the journal record of the base file, which is why a.txt
        // had to be synced first.
        QCOMPARE(record.baseFileId, base._fileId);

        // The copy is gone: so is its record.
        QVERIFY(QFile::remove(f.localRoot() + conflict));
        f.runSync();
        QVERIFY(!f.journal().conflictRecord(conflict.toUtf8()).isValid());
    }

    // Stale temporary names from the journal never reach outside the folder.
    void staleTemporaryFilesStayInsideTheFolder()
    {
        // The run deletes the temporary files of downloads it no longer makes, as the test above
        // shows. Here the journal names a file in another directory, once by a relative path and
        // once by an absolute one, and that file must survive.
        SyncEngineFixture f;
        QTemporaryDir outside;
        const QString victim = outside.filePath(QStringLiteral("victim"));
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.close();
        QVERIFY(f.journal().open());
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = QStringLiteral("../../") + QDir(f.localRoot()).relativeFilePath(victim);
        info._valid = true;
        // Neither x nor y exists on any side, so both entries count as stale and are cleared up by
        // this run.
        f.journal().setDownloadInfo(QStringLiteral("x"), info);
        SyncJournalDb::DownloadInfo absolute = info;
        absolute._tmpfile = victim;
        f.journal().setDownloadInfo(QStringLiteral("y"), absolute);
        f.runSync();
        QVERIFY(QFileInfo::exists(victim));
    }

    void singleItemRunLooksAtThatItemOnly()
    {
        SyncEngineFixture f;
        // The server has two new files and the local folder one. A normal run would pick up all
        // three, so the missing items below are due to the options.
        f.server(QStringLiteral("+a=1 +b=2"));
        f.local(QStringLiteral("+c=3"));
        SyncEngine::SingleItemDiscoveryOptions options;
        options.discoveryDirectory = QStringLiteral("/");
        options.filePath = QStringLiteral("b");
        QVERIFY(options.isValid());
        f.engine().setSingleItemDiscoveryOptions(options);
        f.runSync();
        QCOMPARE(f.expect(QStringLiteral("b")), QStringLiteral("NEW Down"));
        QCOMPARE(f.expect(QStringLiteral("a")), QStringLiteral("-"));
        // "-" means that the run has no item for the path at all.
        QCOMPARE(f.expect(QStringLiteral("c")), QStringLiteral("-"));
        // The options last for one run.
        QVERIFY(!f.engine().singleItemDiscoveryOptions().isValid());
        // The same engine without the options runs normally again, and a, passed over before, is
        // now found.
        f.runSync();
        QCOMPARE(f.expect(QStringLiteral("a")), QStringLiteral("NEW Down"));
    }

    // A journal commit that fails (SQLite ended the transaction after an error, here
    // forced by a trigger) ends the run with an error, so that nothing counts as done.
    void lostJournalWritesFailTheRun()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.server(QStringLiteral("a=1"));
        // Opening creates the database and its tables, which the trigger below needs. It is closed
        // again so that the raw connection has the file to itself.
        QVERIFY(f.journal().open());
        const QString journalPath = f.journal().databaseFilePath();
        f.journal().close();
        {
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(journalPath).constData(), &raw), SQLITE_OK);
            // The trigger fires only for the path 'boom', so the run's other writes go through.
            // RAISE(ROLLBACK) ends the whole open transaction and not just the failing insert, so
            // whatever was written earlier in it is lost too.
            QCOMPARE(sqlite3_exec(raw,
                         "CREATE TRIGGER fail BEFORE INSERT ON metadata WHEN NEW.path = 'boom' "
                         "BEGIN SELECT RAISE(ROLLBACK, 'injected failure'); END;",
                         nullptr, nullptr, nullptr),
                SQLITE_OK);
            sqlite3_close(raw);
        }
        // While the run's transaction is open, a write fails and SQLite rolls it back.
        connect(&f.engine(), &SyncEngine::aboutToPropagate, this, [&f] {
            SyncJournalFileRecord rec;
            rec._path = "boom";
            rec._type = ItemTypeFile;
            // Runs inside the engine's signal and therefore in the middle of the sync. This insert
            // sets off the trigger, and the commit that follows finds no transaction left.
            f.journal().setFileRecord(rec);
        });
        QVERIFY(!f.runSync());
        // Only a part of the message is compared, and the full text is shown on failure.
        QVERIFY2(f.syncErrors().join(QLatin1Char(' ')).contains(QLatin1String("could not save")),
            qPrintable(f.syncErrors().join(QLatin1Char(' '))));
        QCOMPARE(f.engine().isAnotherSyncNeeded(), RunAgainLater);
    }

    void propagatorSeamGetsSortedItems()
    {
        SyncEngineFixture f;
        // The names are chosen for the characters after "foo": in plain string order '-' and '.'
        // come before '/', which would put foo/bar last.
        f.server(QStringLiteral("foo-bar=1 foo/bar=2 foo.txt=3"));
        // A second shared reference, so that the items can still be read once the engine has let
        // go of its propagator.
        QSharedPointer<DiscoveryOnlyPropagator> made;
        f.engine().setPropagatorFactory([&](const PropagatorParams &params) {
            made = QSharedPointer<DiscoveryOnlyPropagator>::create(params);
            return made;
        });
        f.runSync();
        QVERIFY(made);
        QStringList order;
        for (const auto &item : made->items())
            order.append(item->destination());
        // The content of a folder comes straight after the folder itself, before siblings that
        // merely share the start of its name.
        QCOMPARE(order, (QStringList {"foo", "foo/bar", "foo-bar", "foo.txt"}));
    }
};

QTEST_GUILESS_MAIN(TestSyncEngine)
#include "testsyncengine.moc"
