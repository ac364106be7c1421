// File locks, app-token revocation and push notifications against the
// development server in process.

#include "account/account.h"
#include "networkjobs/jsonapijob.h"
#include "services/pushnotifications.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include "devserver.h"
#include "jobwait.h"
#include "testcredentials.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

namespace {

// Runs the client's Account against a DevServer living in the same process and checks both ends:
// the signals and local journal on the client side, and the locks, app passwords and push
// connections the server holds. A test starts a server, adds users, and builds an account from the
// server's URL with accountFor(). Tests about an announced feature switch it on at the server
// before fetchCapabilities() copies the server's answer into the account, because the account acts
// on what it was told there. Requests finish only while the event loop runs, so results are
// awaited through signal spies or polling.
AccountPtr accountFor(const DevServer &server, const QString &user, const QString &password)
{
    auto account = Account::create();
    account->setUrl(server.url());
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, password));
    return account;
}

/// The capabilities as the server answers them, installed on the account.
bool fetchCapabilities(const AccountPtr &account)
{
    // The answer is unwrapped from ocs.data.capabilities. QJsonValue::toObject() gives an empty
    // object for an absent level, so a malformed reply ends as an empty map, not as a crash.
    auto job = new JsonApiJob(account, QStringLiteral("/ocs/v2.php/cloud/capabilities"));
    // Filled by the lambda through a reference, so the job has to be finished or stopped before
    // this function returns.
    QVariantMap capabilities;
    QObject::connect(job, &JsonApiJob::jsonReceived, [&](const QJsonDocument &json, int) {
        capabilities = json.object()
                           .value(QStringLiteral("ocs"))
                           .toObject()
                           .value(QStringLiteral("data"))
                           .toObject()
                           .value(QStringLiteral("capabilities"))
                           .toObject()
                           .toVariantMap();
    });
    job->start();
    // An empty map counts as no answer yet, so a reply without capabilities makes this return
    // false and leaves the account as it was.
    if (!JobWait::waitOrStop(job, [&] { return !capabilities.isEmpty(); })) {
        return false;
    }
    // Installing the capabilities can have immediate effects: the push tests below find the
    // account's push client in place right after this call. Spies on the account therefore have to
    // exist before fetchCapabilities() runs.
    account->setCapabilities(capabilities);
    return true;
}

} // namespace

// Each slot creates its own server and account, so no locks, tokens or connections carry over from
// one test to the next.
class TestDevServerServices : public QObject
{
    Q_OBJECT

private slots:
    // Follows one file through lock, unlock and a repeated unlock, then tries a second file that
    // bob holds. After the steps the server's lock table, the journal and the local file
    // permissions are compared as needed.
    void lockAndUnlock()
    {
        DevServer server;
        QVERIFY(server.start());
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("Alice")));
        QVERIFY(server.addUser(QStringLiteral("bob"), QStringLiteral("pw2"), QStringLiteral("Bob")));
        // Has to come before fetchCapabilities(), or the check for filesLockTypeAvailable() would
        // see a server that offers no locking.
        server.announceLocking(true);
        QVERIFY(server.mkdir(QStringLiteral("alice"), QStringLiteral("docs")));
        QVERIFY(server.putFile(QStringLiteral("alice"), QStringLiteral("docs/report.odt"), "content"));
        QVERIFY(server.putFile(QStringLiteral("alice"), QStringLiteral("docs/shared.odt"), "content"));

        QTemporaryDir dir;
        const QString local = dir.filePath(QStringLiteral("sync"));
        QVERIFY(QDir().mkpath(local + QStringLiteral("/docs")));
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        // Both files need a local copy and a journal record: the copy carries the write permission
        // tested below, the record the lock state and etag.
        for (const auto &name : {QByteArray("docs/report.odt"), QByteArray("docs/shared.odt")}) {
            QFile file(local + QLatin1Char('/') + QString::fromUtf8(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            SyncJournalFileRecord record;
            record._path = name;
            record._type = DOdadEnums::ItemTypeFile;
            // A deliberately outdated etag, so that the later comparison with the server's etag
            // shows that locking updated the record.
            record._etag = "old";
            record._fileId = name;
            record._inode = 1;
            QVERIFY(journal.setFileRecord(record));
        }

        auto account = accountFor(server, QStringLiteral("alice"), QStringLiteral("pw"));
        QVERIFY(fetchCapabilities(account));
        QVERIFY(account->capabilities().filesLockTypeAvailable());
        QSignalSpy success(account.data(), &Account::lockFileSuccess);
        QSignalSpy error(account.data(), &Account::lockFileError);

        // Our own lock: kept in the journal, the file stays writable.
        account->setLockFileState(QStringLiteral("/docs/report.odt"), QStringLiteral("/"), local, &journal,
            SyncFileItem::LockedItem, SyncFileItem::UserLock);
        QVERIFY(success.wait(30000));
        QVERIFY(server.fileLock(QStringLiteral("alice"), QStringLiteral("docs/report.odt")).has_value());
        QCOMPARE(account->fileLockStatus(&journal, QStringLiteral("docs/report.odt")), SyncFileItem::LockedItem);
        // Holds for our own lock only; the same call is expected to return false for bob's lock
        // further down.
        QVERIFY(account->fileCanBeUnlocked(&journal, QStringLiteral("docs/report.odt")));
        SyncJournalFileRecord record;
        QVERIFY(journal.getFileRecord(QByteArray("docs/report.odt"), &record));
        QCOMPARE(record._etag, server.stat(QStringLiteral("alice"), QStringLiteral("docs/report.odt"))->etag);
        QVERIFY(QFileInfo(local + QStringLiteral("/docs/report.odt")).permissions() & QFileDevice::WriteOwner);

        account->setLockFileState(QStringLiteral("/docs/report.odt"), QStringLiteral("/"), local, &journal,
            SyncFileItem::UnlockedItem, SyncFileItem::UserLock);
        // The spy keeps counting from the first lock, so 2 means that exactly one more success
        // arrived for the unlock.
        QTRY_COMPARE_WITH_TIMEOUT(success.count(), 2, 30000);
        QVERIFY(!server.fileLock(QStringLiteral("alice"), QStringLiteral("docs/report.odt")).has_value());
        QCOMPARE(account->fileLockStatus(&journal, QStringLiteral("docs/report.odt")), SyncFileItem::UnlockedItem);

        // Unlocking what is not locked (412) is what was wanted.
        account->setLockFileState(QStringLiteral("/docs/report.odt"), QStringLiteral("/"), local, &journal,
            SyncFileItem::UnlockedItem, SyncFileItem::UserLock);
        QTRY_COMPARE_WITH_TIMEOUT(success.count(), 3, 30000);

        // Somebody else's lock: 423 names them.
        QVERIFY(server.lockFile(QStringLiteral("alice"), QStringLiteral("docs/shared.odt"), QStringLiteral("bob")));
        account->setLockFileState(QStringLiteral("/docs/shared.odt"), QStringLiteral("/"), local, &journal,
            SyncFileItem::LockedItem, SyncFileItem::UserLock);
        QVERIFY(error.wait(30000));
        // The path in the message has no leading slash although the call was given
        // "/docs/shared.odt". Only the start is compared, which leaves the displayed name of the
        // lock's owner open.
        QVERIFY2(
            error.first().first().toString().startsWith(QStringLiteral("File docs/shared.odt is already locked by ")),
            qPrintable(error.first().first().toString()));
        // The request failed, yet the journal must still record the file as locked, since the
        // refusal itself tells of bob's lock.
        QCOMPARE(account->fileLockStatus(&journal, QStringLiteral("docs/shared.odt")), SyncFileItem::LockedItem);
        QVERIFY(!account->fileCanBeUnlocked(&journal, QStringLiteral("docs/shared.odt")));
        // The counterpart of the check on report.odt: a file locked by another user loses its
        // local write permission.
        QVERIFY(!(QFileInfo(local + QStringLiteral("/docs/shared.odt")).permissions() & QFileDevice::WriteOwner));
    }

    void appTokenRevocation()
    {
        DevServer server;
        QVERIFY(server.start());
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("pw")));
        // Listed parent first, so that each folder exists before the one inside it is made.
        for (const auto &folder : {"ocs", "ocs/v2.php", "ocs/v2.php/core"}) {
            QVERIFY(server.mkdir(QStringLiteral("alice"), QString::fromLatin1(folder)));
        }
        // A file in alice's own storage with the same path as the revocation endpoint. If the
        // DELETE were resolved below the user's files, this file would vanish instead of the
        // token.
        QVERIFY(server.putFile(QStringLiteral("alice"), QStringLiteral("ocs/v2.php/core/apppassword"), "keep me"));
        const QString appPassword = server.createAppPassword(QStringLiteral("alice"));
        QCOMPARE(server.appPasswordCount(QStringLiteral("alice")), 1);

        // Logs in with the app password itself, not with "pw", so the token being revoked is the
        // one the request is made with.
        auto account = accountFor(server, QStringLiteral("alice"), appPassword);
        account->deleteAppToken();
        // deleteAppToken() is not waited for through a signal; the server's count dropping from 1
        // to 0 is the sign that it worked.
        QTRY_COMPARE_WITH_TIMEOUT(server.appPasswordCount(QStringLiteral("alice")), 0, 30000);
        // A user file of that name is never touched.
        QCOMPARE(server.fileContent(QStringLiteral("alice"), QStringLiteral("ocs/v2.php/core/apppassword")),
            QByteArray("keep me"));
    }

    void pushNotifications()
    {
        DevServer server;
        QVERIFY(server.start());
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("pw")));
        server.announcePush(true);
        QVERIFY(!server.pushUrl().isEmpty());

        auto account = accountFor(server, QStringLiteral("alice"), QStringLiteral("pw"));
        // Created before the capabilities arrive, because installing them starts the push client.
        QSignalSpy ready(account.data(), &Account::pushNotificationsReady);
        QVERIFY(fetchCapabilities(account));
        auto push = account->pushNotifications();
        QVERIFY(push);
        QVERIFY(ready.wait(30000));
        // Confirms that the server has registered the connection before sendPush() below needs a
        // recipient.
        QCOMPARE(server.pushConnections(QStringLiteral("alice")), 1);

        QSignalSpy files(push, &PushNotifications::filesChanged);
        server.sendPush(QStringLiteral("alice"), QStringLiteral("notify_file"));
        QVERIFY(files.wait(30000));
        QCOMPARE(files.first().first().value<Account *>(), account.data());
    }

    void pushGivesUpOnWrongPassword()
    {
        DevServer server;
        QVERIFY(server.start());
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("pw")));
        server.announcePush(true);

        auto account = accountFor(server, QStringLiteral("alice"), QStringLiteral("wrong"));
        account->setPushNotificationsReconnectInterval(60 * 60 * 1000); // no retry by the account here
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);
        QVERIFY(fetchCapabilities(account));
        auto push = account->pushNotifications();
        QVERIFY(push);
        // Ten milliseconds between the client's own login attempts; the client exists only now, so
        // this cannot be set earlier.
        push->setReconnectTimerInterval(10);
        QSignalSpy failed(push, &PushNotifications::authenticationFailed);
        QVERIFY(failed.wait(30000));
        // All the refused logins together lead to a single report that push is disabled, not one
        // for each attempt.
        QCOMPARE(disabled.count(), 1);
        QVERIFY(!push->isReady());
        QCOMPARE(server.pushConnections(QStringLiteral("alice")), 0);
    }
};

// Supplies a QCoreApplication, whose event loop drives the sockets on both sides; no GUI classes
// are needed here.
QTEST_GUILESS_MAIN(TestDevServerServices)
#include "testdevserverservices.moc"
