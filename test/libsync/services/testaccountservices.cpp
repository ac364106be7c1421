// The account's services: app password in the real keychain, app-token
// revocation, lock requests and lock state, client status reporting and
// direct editors.

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "account/directeditor.h"
#include "config/theme.h"
#include "services/clientstatusreportingdatabase.h"
#include "services/userstatusconnector.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include "jobwait.h"
#include "logcapture.h"
#include "rawkeychain.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <qt5keychain/keychain.h>

using namespace TBK;

namespace {

/// How long the keyring, which writes to a disk other programs keep busy, may take.
constexpr int keyringMs = JobWait::loadedMachineMs;

// The id and the url path both go into the keychain key of the app password. Tests that store one
// therefore pass their own id (7, 8 or 11) and their own path, so their entries never share a key,
// and the default id serves the tests that store nothing.
AccountPtr makeAccount(const QUrl &url, const QString &id = QStringLiteral("1"))
{
    auto account = Account::create();
    account->setUrl(url);
    account->setProperty("id", id);
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
    return account;
}

// Asks for the app password and turns the signal that answers into a return value. An empty string
// means the keychain has no entry, while the placeholder text means no signal came in time, so a
// comparison with an empty string cannot pass because of a timeout.
QString retrieve(const AccountPtr &account)
{
    QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);
    account->retrieveAppPassword();
    // wait() only sees signals that arrive while it runs. The answer therefore has to come through
    // the event loop; one emitted inside retrieveAppPassword() would be recorded by the spy but
    // still end here as a timeout.
    if (!retrieved.wait(keyringMs)) {
        return QStringLiteral("(no answer)");
    }
    return retrieved.first().first().toString();
}

// Serves as the body of both a granted lock and a 423 refusal. The owner strings go in unescaped,
// so callers must pass text without XML special characters.
QByteArray lockBody(int lock, int ownerType, const QString &owner, const QString &displayName)
{
    return "<?xml version=\"1.0\"?><d:prop xmlns:d=\"DAV:\" xmlns:nc=\"http://nextcloud.org/ns\"><nc:lock>" +
        QByteArray::number(lock) + "</nc:lock><nc:lock-owner-type>" + QByteArray::number(ownerType) +
        "</nc:lock-owner-type><nc:lock-owner>" + owner.toUtf8() + "</nc:lock-owner><nc:lock-owner-displayname>" +
        displayName.toUtf8() + "</nc:lock-owner-displayname><nc:lock-time>1000</nc:lock-time></d:prop>";
}

} // namespace

// Each private slot is a test of its own with a fresh account. What they do share outlives them:
// keychain entries stay after the process ends, and the path of the reporting database is static,
// so a test that touches either has to put it back before it returns.
class TestAccountServices : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Dravik Derod")); }

    // Walks one account through write, overlapping write, repeated write, deletion and a new
    // write. The entry is read both directly under a key built here and through the account, so an
    // account that stored and read under some other key would still fail.
    void appPasswordWrittenOnceUnderOneKey()
    {
        auto account = makeAccount(QUrl(QStringLiteral("https://127.0.0.1:9/apppw/")), QStringLiteral("7"));
        // The key is made of the url, the user name with its suffix and the account id. The
        // account must use the same three parts, down to the trailing slash of the url, or the raw
        // read below finds no entry.
        const QString key = AbstractCredentials::keychainKey(
            account->url().toString(), QStringLiteral("alice_app-password"), QStringLiteral("7"));
        // Not Latin-1: stored and read back as UTF-8.
        const QString password = QStringLiteral("pässwörd-€-密码");

        // Capturing has to start before the first write, because the count further down relies on
        // the line logged when that write completes.
        LogCapture logs(QStringLiteral("pellaris.sync.account.info=true"));
        account->writeAppPasswordOnce(password);
        // Asked again before the keychain answered (each request that goes through asks):
        // the write under way is the one.
        account->writeAppPasswordOnce(QStringLiteral("meanwhile"));
        QByteArray stored;
        // The write is asynchronous, so the entry is polled; the macro runs the event loop between
        // attempts, which lets the write proceed. Once NoError is reached, stored holds the bytes
        // of that same read.
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(key, &stored), QKeychain::NoError, keyringMs);
        QCOMPARE(QString::fromUtf8(stored), password);
        QCOMPARE(retrieve(account), password);
        // Two calls were made but only one store is logged, so the second was dropped rather than
        // queued behind the first.
        QCOMPARE(logs.count(QStringLiteral("appPassword stored in keychain")), 1);

        // Written once only.
        account->writeAppPasswordOnce(QStringLiteral("second"));
        QCOMPARE(retrieve(account), password);

        account->deleteAppPassword();
        // The raw keychain is checked first, so the empty answer on the next line is known to come
        // from a missing entry and not from a deletion still under way.
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(key), QKeychain::EntryNotFound, keyringMs);
        QCOMPARE(retrieve(account), QString());

        // After a deletion the next write goes through again.
        account->writeAppPasswordOnce(QStringLiteral("third"));
        // A read may overtake the write that was just started, so the whole retrieval is repeated
        // until the new value shows up.
        QTRY_COMPARE_WITH_TIMEOUT(retrieve(account), QStringLiteral("third"), keyringMs);

        account->deleteAppPassword();
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(key), QKeychain::EntryNotFound, keyringMs);
        // Deleting an entry that is already gone must be harmless: the account still answers
        // afterwards, with an empty password.
        account->deleteAppPassword();
        QTRY_COMPARE_WITH_TIMEOUT(retrieve(account), QString(), keyringMs);
    }

    // Covers the two inputs that must not lead to a write: an account with an empty id, and an
    // empty password on an account that has one.
    void appPasswordNeedsIdAndPassword()
    {
        auto withoutId = makeAccount(QUrl(QStringLiteral("https://127.0.0.1:9/noid/")), QString());
        withoutId->writeAppPasswordOnce(QStringLiteral("secret"));
        auto withId = makeAccount(QUrl(QStringLiteral("https://127.0.0.1:9/nopw/")), QStringLiteral("8"));
        withId->writeAppPasswordOnce(QString());
        // Nothing stored, and a real write afterwards is still possible.
        QCOMPARE(retrieve(withId), QString());
        // The rejected empty password must not use up the single write allowed. Had it marked the
        // password as written, this call would be dropped, just as "second" is in the test above.
        withId->writeAppPasswordOnce(QStringLiteral("later"));
        QTRY_COMPARE_WITH_TIMEOUT(retrieve(withId), QStringLiteral("later"), keyringMs);
        // The entry would otherwise stay in the real keychain after the run and be found by the
        // next one.
        withId->deleteAppPassword();
        QTRY_COMPARE_WITH_TIMEOUT(retrieve(withId), QString(), keyringMs);
    }

    // The server answers every request with 401. A single GET must then lead to one
    // invalidCredentials signal and, with no further call from the test, to a lookup of the stored
    // app password.
    void refusedLoginAsksForTheAppPassword()
    {
        // The remote-wipe check after a refused log-in waits for this answer.
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response r;
            r.status = 401;
            r.reason = "Unauthorized";
            r.headers = {{"WWW-Authenticate", "Basic realm=\"cloud\""}};
            return r;
        });
        auto account = makeAccount(server.url(QStringLiteral("/refused/")), QStringLiteral("11"));
        account->writeAppPasswordOnce(QStringLiteral("app-pw"));
        QTRY_COMPARE_WITH_TIMEOUT(retrieve(account), QStringLiteral("app-pw"), keyringMs);

        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        // This spy may only be created after the polling above, since each retrieve() there emits
        // the same signal. Created earlier, it would already hold those answers and its first
        // entry would say nothing about the refused request.
        QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);
        account->sendRequest("GET", server.url(QStringLiteral("/refused/status.php")));
        QVERIFY(retrieved.wait(keyringMs));
        QCOMPARE(retrieved.first().first().toString(), QStringLiteral("app-pw"));
        // Checked without waiting, so invalidCredentials has to be emitted no later than the
        // password's arrival.
        QCOMPARE(invalid.count(), 1);

        account->deleteAppPassword();
        QTRY_COMPARE_WITH_TIMEOUT(retrieve(account), QString(), keyringMs);
    }

    // No handler is installed because the reply does not matter here; the test looks only at the
    // request that reaches the server.
    void appTokenRevokedOnTheServerOnly()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        auto account = makeAccount(server.url(QStringLiteral("/cloud")));
        account->deleteAppToken();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, keyringMs);
        const auto &request = server.requests().first();
        QCOMPARE(request.verb, QByteArray("DELETE"));
        // The account's own path is kept in front of the OCS path: "/cloud" followed by
        // "/ocs/v2.php/core/apppassword".
        QCOMPARE(request.target, QByteArray("/cloud/ocs/v2.php/core/apppassword"));
        QCOMPARE(request.headers.value("ocs-apirequest"), QByteArray("true"));
    }

    // Four calls lead to three requests: the second of two identical locks is dropped while the
    // first runs, then a further lock and an unlock both go out. That gives two successes and one
    // error.
    void lockRequestsAreNotDoubled()
    {
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        TinyHttpServer server;
        QVERIFY(server.start());
        // Only UNLOCK is refused, with a body that names Bob as the holder; any other verb is
        // answered with a lock held by Alice.
        server.setHandler([](const TinyHttpServer::Request &request) {
            TinyHttpServer::Response response;
            if (request.verb == "UNLOCK") {
                response.status = 423;
                response.reason = "Locked";
                response.body = lockBody(1, 0, QStringLiteral("bob"), QStringLiteral("Bob"));
            } else {
                response.body = lockBody(1, 0, QStringLiteral("alice"), QStringLiteral("Alice"));
            }
            return response;
        });
        auto account = makeAccount(server.url(QStringLiteral("/")));
        QSignalSpy success(account.data(), &Account::lockFileSuccess);
        QSignalSpy error(account.data(), &Account::lockFileError);

        // Must be set before the loop. It also acts as a check, since QTest fails the test if the
        // expected warning never appears.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("Already running a job with lockStatus: LockedItem")));
        // No event loop runs between the two calls, so the first must have registered its job by
        // the time it returns for the second to be recognised as a duplicate.
        for (int i = 0; i < 2; ++i) {
            account->setLockFileState(QStringLiteral("/docs/report.odt"), QStringLiteral("/"), dir.path(), &journal,
                SyncFileItem::LockedItem, SyncFileItem::UserLock);
        }
        QVERIFY(success.wait(keyringMs));
        QCOMPARE(server.requests().size(), 1);

        // Done: the next request goes out, and an unlock refused with 423 names the owner.
        account->setLockFileState(QStringLiteral("/docs/report.odt"), QStringLiteral("/"), dir.path(), &journal,
            SyncFileItem::LockedItem, SyncFileItem::UserLock);
        // Sent without waiting for the lock just requested. An unlock is no duplicate of a running
        // lock on the same path, so both reach the server and the total becomes 1 + 2 = 3.
        account->setLockFileState(QStringLiteral("/docs/report.odt"), QStringLiteral("/"), dir.path(), &journal,
            SyncFileItem::UnlockedItem, SyncFileItem::UserLock);
        QTRY_COMPARE_WITH_TIMEOUT(success.count(), 2, keyringMs);
        QTRY_COMPARE_WITH_TIMEOUT(error.count(), 1, keyringMs);
        QCOMPARE(server.requests().size(), 3);
        // The message drops the leading slash of the path and takes the display name "Bob" from
        // the reply, not the owner id "bob".
        QCOMPARE(error.first().first().toString(), QStringLiteral("File docs/report.odt is already locked by Bob."));
    }

    // The first row is the only one that may be unlocked: locked, owner type 0 and owned by the
    // account's user alice. The others each break a condition, by another owner, owner type 1 or
    // 2, no lock, or no record.
    void lockStateFromJournal_data()
    {
        QTest::addColumn<bool>("recordExists");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<int>("ownerType");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("canUnlock");
        QTest::newRow("own user lock") << true << true << 0 << "alice" << true;
        QTest::newRow("someone else's lock") << true << true << 0 << "bob" << false;
        QTest::newRow("application lock") << true << true << 1 << "alice" << false;
        QTest::newRow("token lock") << true << true << 2 << "alice" << false;
        QTest::newRow("unlocked") << true << false << 0 << "" << false;
        QTest::newRow("no record") << false << false << 0 << "" << false;
    }

    // Lock state is answered from the journal alone, so the account's url points to a port where
    // the test runs no server. A path without a record counts as unlocked and cannot be unlocked.
    void lockStateFromJournal()
    {
        QFETCH(bool, recordExists);
        QFETCH(bool, locked);
        QFETCH(int, ownerType);
        QFETCH(QString, owner);
        QFETCH(bool, canUnlock);

        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        if (recordExists) {
            SyncJournalFileRecord record;
            record._path = "a.txt";
            record._type = DOdadEnums::ItemTypeFile;
            record._etag = "e";
            record._fileId = "1";
            record._inode = 1;
            record._lockInfo._locked = locked;
            record._lockInfo._lockOwnerType = ownerType;
            record._lockInfo._lockOwnerId = owner;
            QVERIFY(journal.setFileRecord(record));
        }
        auto account = makeAccount(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        QCOMPARE(account->fileLockStatus(&journal, QStringLiteral("a.txt")),
            locked ? SyncFileItem::LockedItem : SyncFileItem::UnlockedItem);
        QCOMPARE(account->fileCanBeUnlocked(&journal, QStringLiteral("a.txt")), canUnlock);
    }

    // Reports count only while the capability is on: one is ignored before it, two are counted, an
    // invalid status is ignored, one is ignored while it is off again, and one more is counted,
    // which makes three.
    void clientStatusReportingFollowsCapabilities()
    {
        // Must be set before the capability is switched on, so that the account's reporting and
        // the databases opened below use the same file.
        ClientStatusReportingDatabase::dbPathForTesting = _dir.filePath(QStringLiteral("reporting.db"));
        auto account = makeAccount(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        const QVariantMap on {{QStringLiteral("security_guard"), QVariantMap {{QStringLiteral("diagnostics"), true}}}};

        // Without the capability nothing is counted.
        account->reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        account->setCapabilities(on);
        account->reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        account->reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        account->reportClientStatus(ClientStatusReportingStatus(7)); // invalid: ignored
        {
            // A second database object on the file the account writes to. Its scope closes it
            // before the capabilities change. Repeated reports share one record, hence one entry
            // with a count of 2.
            ClientStatusReportingDatabase db(account.data());
            const auto records = db.getClientStatusReportingRecords();
            QCOMPARE(records.size(), 1);
            QCOMPARE(records.first()._numOccurences, quint64(2));
        }

        account->setCapabilities({});
        account->reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        account->setCapabilities(on);
        account->reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        ClientStatusReportingDatabase db(account.data());
        // 2 + 1 = 3: the count survives switching the reporting off and on, and the report made in
        // between is not added later.
        QCOMPARE(db.getClientStatusReportingRecords().first()._numOccurences, quint64(3));
        // The path is static and would otherwise still apply to databases opened by later tests.
        ClientStatusReportingDatabase::dbPathForTesting.clear();
    }

    // First shows that an empty etag triggers no fetch, then fetches with a non-empty one and
    // looks the editors up by mime type.
    void directEditors()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            // The second editor has no "name", so it must be left out. That is why the lookup for
            // application/pdf below has to find nothing.
            response.body = R"({"ocs":{"meta":{"statuscode":200},"data":{"editors":{
                "text":{"id":"text","name":"Text","mimetypes":["text/markdown"],"optionalMimetypes":["text/plain"]},
                "nameless":{"id":"nameless","mimetypes":["application/pdf"]}}}}})";
            return response;
        });
        auto account = makeAccount(server.url(QStringLiteral("/")));

        account->fetchDirectEditors(server.url(QStringLiteral("/editing")), QString());
        // A request would have been made at once: the access manager holds no reply.
        QVERIFY(account->networkAccessManager()->findChildren<QNetworkReply *>().isEmpty());

        account->fetchDirectEditors(server.url(QStringLiteral("/editing")), QStringLiteral("etag1"));
        const QMimeDatabase mimeDb;
        QTRY_VERIFY_WITH_TIMEOUT(
            account->capabilities().getDirectEditorForMimetype(mimeDb.mimeTypeForName(QStringLiteral("text/markdown"))),
            10000);
        QVERIFY(server.requests().first().target.startsWith("/ocs/v2.php/apps/files/api/v1/directEditing"));
        // The pointer is borrowed from the current capabilities and is valid only until they are
        // replaced.
        const auto editor =
            account->capabilities().getDirectEditorForMimetype(mimeDb.mimeTypeForName(QStringLiteral("text/markdown")));
        QCOMPARE(editor->id(), QStringLiteral("text"));
        // Optional mime types have a lookup of their own.
        QVERIFY(account->capabilities().getDirectEditorForOptionalMimetype(
            mimeDb.mimeTypeForName(QStringLiteral("text/plain"))));
        QVERIFY(!account->capabilities().getDirectEditorForMimetype(
            mimeDb.mimeTypeForName(QStringLiteral("application/pdf"))));

        // New capabilities free the editors of the old ones.
        const QPointer<DirectEditor> held(editor);
        account->setCapabilities({});
        // QPointer becomes null when its object is destroyed, so this proves the deletion. The
        // plain editor pointer dangles from here on and must not be used.
        QVERIFY(held.isNull());
        QVERIFY(!account->capabilities().getDirectEditorForMimetype(
            mimeDb.mimeTypeForName(QStringLiteral("text/markdown"))));
    }

    // A connector exists even without the capability. Enabling user_status must replace it with
    // another one, which fetches the status with no further call from the test.
    void userStatusConnectorFollowsCapabilities()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.body = R"({"ocs":{"meta":{"statuscode":200},"data":{"status":"away","message":"Lunch"}}})";
            return response;
        });
        auto account = makeAccount(server.url(QStringLiteral("/")));
        const auto before = account->userStatusConnector();
        QVERIFY(before);
        // Both spies have to exist before the capabilities are set, because that call starts the
        // fetch whose signals they record.
        QSignalSpy changed(account.data(), &Account::userStatusChanged);
        QSignalSpy serverChanged(account.data(), &Account::serverUserStatusChanged);
        account->setCapabilities({{QStringLiteral("user_status"), QVariantMap {{QStringLiteral("enabled"), true}}}});
        QVERIFY(account->userStatusConnector() != before);
        QVERIFY(changed.wait(keyringMs));
        QCOMPARE(serverChanged.count(), 1);
        QCOMPARE(account->userStatusConnector()->userStatus().message(), QStringLiteral("Lunch"));

        // The account is not kept alive by its own connector.
        QPointer<Account> guard(account.data());
        // Drops the test's own strong reference; guard holds none and only observes. The check
        // then runs the event loop, so pending deletions can be carried out, and would time out if
        // a connector still owned the account.
        account.reset();
        QTRY_VERIFY(guard.isNull()); // once its finished jobs are gone
    }
};

QTEST_GUILESS_MAIN(TestAccountServices)
#include "testaccountservices.moc"
