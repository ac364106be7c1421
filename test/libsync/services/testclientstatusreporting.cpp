// Client trouble counted per account in its own database and reported to
// the server's diagnostics endpoint.

#include "account/account.h"
#include "account/clientstatusreportingcommon.h"
#include "config/configfile.h"
#include "services/clientstatusreportingdatabase.h"
#include "services/clientstatusreportingnetwork.h"
#include "services/clientstatusreportingrecord.h"

#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace TBK;

namespace {

// Derives the name from the status so that the two always agree. The occurrence count is left
// alone, since adding up repeats is the database's task.
ClientStatusReportingRecord record(ClientStatusReportingStatus status, quint64 time)
{
    ClientStatusReportingRecord r;
    r._name = clientStatusstatusStringFromNumber(status);
    r._status = qint32(status);
    r._lastOccurence = time;
    return r;
}

// Tests that send nothing pass a local url on port 1; the others pass the address of their own
// server.
AccountPtr accountAt(const QUrl &url)
{
    auto account = Account::create();
    account->setUrl(url);
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
    return account;
}

// The HTTP status and the OCS status inside the body are set separately, so a failure can be
// hidden in an HTTP 200. A negative ocsStatus leaves the body empty.
TinyHttpServer::Response ocsAnswer(int httpStatus, int ocsStatus)
{
    TinyHttpServer::Response response;
    response.status = httpStatus;
    response.reason = "Status";
    if (ocsStatus >= 0) {
        response.body = "{\"ocs\":{\"meta\":{\"statuscode\":" + QByteArray::number(ocsStatus) + "},\"data\":[]}}";
    }
    return response;
}

} // namespace

// Records go into a database, a sender turns them into one request, and the answer decides whether
// they are cleared. The database path is static and shared by all tests, so each test that opens a
// database first sets or clears it; without that it would see the counts of the test before.
class TestClientStatusReporting : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    int _dbCount = 0;

    // Counts up before use, giving status1.db, status2.db and so on. Data-driven tests call it
    // once per row, so each row starts with an empty database.
    QString freshDbPath() { return _dir.filePath(QStringLiteral("status%1.db").arg(++_dbCount)); }

private slots:
    // Pins down both mappings, from status to name and from status number to report category.
    // Renaming a status or moving it to another category shows up here.
    void statusNames()
    {
        QCOMPARE(clientStatusstatusStringFromNumber(ClientStatusReportingStatus::UploadError_VirusDetected),
            QByteArray("UploadResult.VIRUS_DETECTED"));
        // Count and -1 lie just outside the valid range on either side, and both give an empty
        // name instead of reading past the table.
        QCOMPARE(clientStatusstatusStringFromNumber(ClientStatusReportingStatus::Count), QByteArray());
        QCOMPARE(clientStatusstatusStringFromNumber(ClientStatusReportingStatus(-1)), QByteArray());
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(0), QByteArray("sync_conflicts"));
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(5), QByteArray("problems"));
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(4), QByteArray("e2ee_errors"));
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(6), QByteArray("virus_detected"));
        // 7 is no valid status and belongs to no category, which shows as an empty name.
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(7), QByteArray());
    }

    // Three reports of one status become a single record with count 3 and the latest time, 30. The
    // time of the last sent report is kept apart from the records and is 0 until it is set.
    void countsOccurrences()
    {
        ClientStatusReportingDatabase::dbPathForTesting = freshDbPath();
        auto account = accountAt(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        ClientStatusReportingDatabase db(account.data());
        QVERIFY(db.isInitialized());

        QVERIFY(db.setClientStatusReportingRecord(record(ClientStatusReportingStatus::UploadError_ServerError, 10)));
        QVERIFY(db.setClientStatusReportingRecord(record(ClientStatusReportingStatus::UploadError_ServerError, 20)));
        QVERIFY(db.setClientStatusReportingRecord(record(ClientStatusReportingStatus::UploadError_ServerError, 30)));
        // A default-constructed record is refused, and the single record found below shows that it
        // left nothing behind.
        QVERIFY(!db.setClientStatusReportingRecord(ClientStatusReportingRecord()));

        const auto records = db.getClientStatusReportingRecords();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first()._numOccurences, quint64(3));
        QCOMPARE(records.first()._lastOccurence, quint64(30));

        QCOMPARE(db.getLastSentReportTimestamp(), quint64(0));
        db.setLastSentReportTimestamp(1234);
        QCOMPARE(db.getLastSentReportTimestamp(), quint64(1234));
    }

    // The database keeps a hash of the status names and compares it when opened. Counts stored
    // under other names are thrown away, while the time of the last report is kept.
    void changedStatusNamesDiscardCounts()
    {
        const QString path = freshDbPath();
        ClientStatusReportingDatabase::dbPathForTesting = path;
        auto account = accountAt(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        {
            // Each block closes its database before the next one opens the same file, which stands
            // in for a restart of the program.
            ClientStatusReportingDatabase db(account.data());
            QVERIFY(db.setClientStatusReportingRecord(record(ClientStatusReportingStatus::E2EeError_GeneralError, 5)));
            db.setLastSentReportTimestamp(99);
        }
        {
            // Same names: the counts survive a restart.
            ClientStatusReportingDatabase db(account.data());
            QCOMPARE(db.getClientStatusReportingRecords().size(), 1);
            // Only replaces the stored hash. The mismatch takes effect when the database is next
            // opened, not on this object.
            QVERIFY(db.setStatusNamesHash("from an older build"));
        }
        ClientStatusReportingDatabase db(account.data());
        QVERIFY(db.isInitialized());
        QVERIFY(db.getClientStatusReportingRecords().isEmpty());
        // Keeping the time matters: a reset to 0 would lift the limit of one report a day whenever
        // the names change.
        QCOMPARE(db.getLastSentReportTimestamp(), quint64(99));
    }

    // With no testing path set, the file is chosen per account inside the config directory. Both
    // accounts have the same url and differ only in the user, so the user must be part of what
    // sets the files apart.
    void separateDatabasesPerAccount()
    {
        ClientStatusReportingDatabase::dbPathForTesting.clear();
        QTemporaryDir config;
        // Has to come before the databases are opened, or they would be created in the real config
        // directory.
        QVERIFY(ConfigFile::setConfDir(config.path()));
        auto alice = accountAt(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        auto bob = Account::create();
        bob->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        bob->setDavUser(QStringLiteral("bob"));
        ClientStatusReportingDatabase aliceDb(alice.data());
        ClientStatusReportingDatabase bobDb(bob.data());
        QVERIFY(aliceDb.isInitialized() && bobDb.isInitialized());
        QVERIFY(
            aliceDb.setClientStatusReportingRecord(record(ClientStatusReportingStatus::UploadError_VirusDetected, 1)));
        QCOMPARE(aliceDb.getClientStatusReportingRecords().size(), 1);
        QVERIFY(bobDb.getClientStatusReportingRecords().isEmpty());
        QVERIFY(aliceDb.deleteClientStatusReportingRecords());
        // The names start with a dot, so QDir lists them on Unix only with the Hidden flag.
        // Deleting the records empties a database but keeps its file, hence still two.
        QCOMPARE(
            QDir(config.path()).entryList({QStringLiteral(".userdata_*.db")}, QDir::Files | QDir::Hidden).size(), 2);
    }

    // Success needs more than a good HTTP status: an OCS 400 inside an HTTP 200 is a failure,
    // while a 204 with no body at all counts as delivered.
    void report_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<int>("ocsStatus"); // -1: empty body
        QTest::addColumn<bool>("delivered");
        QTest::newRow("ocs 200") << 200 << 200 << true;
        QTest::newRow("204 without body") << 204 << -1 << true;
        QTest::newRow("ocs 400 recognised by the job") << 200 << 400 << false;
        QTest::newRow("http 500") << 500 << -1 << false;
    }

    // Sends the same records for each row and checks the request in full, then branches on the
    // outcome: a delivered report clears the records and stamps the time, a failed one changes
    // nothing.
    void report()
    {
        QFETCH(int, httpStatus);
        QFETCH(int, ocsStatus);
        QFETCH(bool, delivered);

        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const TinyHttpServer::Request &) { return ocsAnswer(httpStatus, ocsStatus); });

        ClientStatusReportingDatabase::dbPathForTesting = freshDbPath();
        auto account = accountAt(server.url(QStringLiteral("/")));
        auto db = QSharedPointer<ClientStatusReportingDatabase>::create(account.data());
        // Four reports make three records: two different conflicts with one occurrence each, and
        // one download server error that is counted twice.
        QVERIFY(db->setClientStatusReportingRecord(
            record(ClientStatusReportingStatus::DownloadError_ConflictCaseClash, 100)));
        QVERIFY(db->setClientStatusReportingRecord(
            record(ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters, 200)));
        QVERIFY(
            db->setClientStatusReportingRecord(record(ClientStatusReportingStatus::DownloadError_ServerError, 300)));
        QVERIFY(
            db->setClientStatusReportingRecord(record(ClientStatusReportingStatus::DownloadError_ServerError, 400)));

        ClientStatusReportingNetwork sender(account.data(), db);
        QVERIFY(sender.isInitialized());
        QSignalSpy answered(&sender, &ClientStatusReportingNetwork::reportAnswered);
        // Called by name through the meta-object system. Both sides live in the same thread, so
        // the method runs at once; the return value only tells that the method was found, not that
        // anything was sent.
        QVERIFY(QMetaObject::invokeMethod(&sender, "sendReportToServer"));
        QVERIFY(answered.wait(30000));
        QCOMPARE(answered.first().first().toBool(), delivered);
        QCOMPARE(server.requests().size(), 1);

        const auto &request = server.requests().first();
        QCOMPARE(request.verb, QByteArray("PUT"));
        QVERIFY(request.target.startsWith("/ocs/v2.php/apps/security_guard/diagnostics"));
        QCOMPARE(request.headers.value("ocs-apirequest"), QByteArray("true"));
        const auto body = QJsonDocument::fromJson(request.body).object();
        // QJsonObject returns its keys sorted, so the order is fixed. All four categories are
        // present, even the two that have nothing to report.
        QCOMPARE(body.keys(),
            (QStringList {QStringLiteral("e2ee_errors"), QStringLiteral("problems"), QStringLiteral("sync_conflicts"),
                QStringLiteral("virus_detected")}));
        const auto conflicts = body.value(QStringLiteral("sync_conflicts")).toObject();
        // Conflicts are merged into one entry that adds up the counts, 1 + 1 = 2. Its time may
        // come from either record, so both values are accepted.
        QCOMPARE(conflicts.value(QStringLiteral("count")).toInt(), 2);
        QVERIFY(conflicts.value(QStringLiteral("oldest")).toInt() == 100 ||
            conflicts.value(QStringLiteral("oldest")).toInt() == 200);
        const auto problem = body.value(QStringLiteral("problems"))
                                 .toObject()
                                 .value(QStringLiteral("DownloadError.SERVER_ERROR"))
                                 .toObject();
        // Problems are nested one level deeper, under the status name. The count is 2 from a
        // single record, and the time is the record's last occurrence, 400 and not 300.
        QCOMPARE(problem.value(QStringLiteral("count")).toInt(), 2);
        QCOMPARE(problem.value(QStringLiteral("oldest")).toInt(), 400);
        QVERIFY(body.value(QStringLiteral("virus_detected")).toObject().isEmpty());
        QVERIFY(body.value(QStringLiteral("e2ee_errors")).toObject().isEmpty());

        if (delivered) {
            QTRY_VERIFY_WITH_TIMEOUT(db->getClientStatusReportingRecords().isEmpty(), 30000);
            QVERIFY(db->getLastSentReportTimestamp() > 0);
            // Nothing again within a day.
            QVERIFY(
                db->setClientStatusReportingRecord(record(ClientStatusReportingStatus::UploadError_ServerError, 500)));
            // A record is waiting this time, so only the time of the last report can hold the
            // request back.
            QVERIFY(QMetaObject::invokeMethod(&sender, "sendReportToServer"));
            // A request would have been made at once: no reply is running.
            const auto replies = account->networkAccessManager()->findChildren<QNetworkReply *>();
            // A finished reply may remain a child of the access manager until it is deleted, so
            // the check asks for running replies instead of an empty list.
            QVERIFY(std::none_of(replies.begin(), replies.end(), [](QNetworkReply *r) { return r->isRunning(); }));
            QCOMPARE(server.requests().size(), 1);
        } else {
            // Three records, not four, because the repeated server error shares one. With the time
            // still 0, the next attempt is not held back by the daily limit.
            QCOMPARE(db->getClientStatusReportingRecords().size(), 3);
            QCOMPARE(db->getLastSentReportTimestamp(), quint64(0));
        }
    }

    void answerAfterReporterIsGone()
    {
        // The reporting may be switched off while a report is on its way: the
        // answer must still be booked against the database, not the reporter.
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const TinyHttpServer::Request &) { return ocsAnswer(200, 200); });

        ClientStatusReportingDatabase::dbPathForTesting = freshDbPath();
        auto account = accountAt(server.url(QStringLiteral("/")));
        auto db = QSharedPointer<ClientStatusReportingDatabase>::create(account.data());
        QVERIFY(
            db->setClientStatusReportingRecord(record(ClientStatusReportingStatus::UploadError_VirusDetected, 100)));

        // Created on the heap so that it can be destroyed while its request is pending. The test
        // keeps its own shared pointer to the database, which therefore outlives the sender.
        auto sender = new ClientStatusReportingNetwork(account.data(), db);
        QVERIFY(QMetaObject::invokeMethod(sender, "sendReportToServer"));
        // No event loop has run since the call, so the answer cannot have been handled yet. The
        // request must survive the deletion and still reach the server.
        delete sender;

        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(db->getClientStatusReportingRecords().isEmpty(), 30000);
        QVERIFY(db->getLastSentReportTimestamp() > 0);
    }

    void undeliveredWithoutAnswer()
    {
        // Nobody listens: the job reports no status at all, which is no delivery.
        TinyHttpServer server;
        QVERIFY(server.start());
        // The server is started only to obtain a local port, and the url has to be taken before it
        // closes.
        const QUrl url = server.url(QStringLiteral("/"));
        server.close();

        ClientStatusReportingDatabase::dbPathForTesting = freshDbPath();
        auto account = accountAt(url);
        auto db = QSharedPointer<ClientStatusReportingDatabase>::create(account.data());
        QVERIFY(
            db->setClientStatusReportingRecord(record(ClientStatusReportingStatus::UploadError_VirusDetected, 100)));
        ClientStatusReportingNetwork sender(account.data(), db);
        QSignalSpy answered(&sender, &ClientStatusReportingNetwork::reportAnswered);
        QVERIFY(QMetaObject::invokeMethod(&sender, "sendReportToServer"));
        QVERIFY(answered.wait(30000));
        // The failure must still be signalled, otherwise the wait above would time out. The record
        // and the zero time stay as they were, so the report can be tried again.
        QCOMPARE(answered.first().first().toBool(), false);
        QCOMPARE(db->getClientStatusReportingRecords().size(), 1);
        QCOMPARE(db->getLastSentReportTimestamp(), quint64(0));
    }

    // An empty database must produce neither a request nor a reportAnswered signal. As absence is
    // hard to wait for, a real report is sent afterwards and everything is counted once it is
    // answered.
    void nothingToReportSendsNothing()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        ClientStatusReportingDatabase::dbPathForTesting = freshDbPath();
        auto account = accountAt(server.url(QStringLiteral("/")));
        auto db = QSharedPointer<ClientStatusReportingDatabase>::create(account.data());
        server.setHandler([&](const TinyHttpServer::Request &) { return ocsAnswer(200, 200); });
        ClientStatusReportingNetwork sender(account.data(), db);
        QSignalSpy answered(&sender, &ClientStatusReportingNetwork::reportAnswered);
        QVERIFY(QMetaObject::invokeMethod(&sender, "sendReportToServer"));

        // Something to report afterwards: its answer comes after anything the
        // first call could have sent, and it is the only request.
        QVERIFY(
            db->setClientStatusReportingRecord(record(ClientStatusReportingStatus::UploadError_VirusDetected, 100)));
        QVERIFY(QMetaObject::invokeMethod(&sender, "sendReportToServer"));
        QVERIFY(answered.wait(30000));
        // Exactly one answer and one request, both belonging to the second call. Had the first
        // call sent anything, its request would have raised the count below to 2.
        QCOMPARE(answered.count(), 1);
        QCOMPARE(answered.first().first().toBool(), true);
        QCOMPARE(server.requests().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestClientStatusReporting)
#include "testclientstatusreporting.moc"
