// LOCK and UNLOCK of one file: the answer's lock state in the journal and the
// local file's write permission. A tiny loopback server plays the server's
// file-locking answers.

#include "account/account.h"
#include "networkjobs/lockfilejob.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

namespace {

// Builds the property answer for a LOCK or UNLOCK request. The lock timeout is fixed at 1800,
// which lockAndUnlock checks in the journal. Texts are inserted without XML escaping, so callers
// must pass names free of markup characters.
QByteArray lockBody(int lock, int ownerType, const QString &owner, const QString &displayName, const QString &editor,
    qint64 lockTime, const QByteArray &etag = QByteArray())
{
    QByteArray body = "<?xml version=\"1.0\"?>\n<d:prop xmlns:d=\"DAV:\" xmlns:nc=\"http://nextcloud.org/ns\">"
                      "<nc:lock>" +
        QByteArray::number(lock) + "</nc:lock><nc:lock-owner-type>" + QByteArray::number(ownerType) +
        "</nc:lock-owner-type><nc:lock-owner>" + owner.toUtf8() + "</nc:lock-owner><nc:lock-owner-displayname>" +
        displayName.toUtf8() + "</nc:lock-owner-displayname><nc:lock-owner-editor>" + editor.toUtf8() +
        "</nc:lock-owner-editor><nc:lock-time>" + QByteArray::number(lockTime) +
        "</nc:lock-time><nc:lock-timeout>1800</nc:lock-timeout>";
    // Without an etag the element is left out altogether, which lets a row check that the journal
    // then keeps its old etag.
    if (!etag.isEmpty()) {
        body += "<d:getetag>" + etag + "</d:getetag>";
    }
    return body + "</d:prop>";
}

} // namespace

// Each test row builds its own folder, journal, loopback server and account, so rows share no
// state and can run in any order.
class TestLockFileJob : public QObject
{
    Q_OBJECT

private slots:
    // The values of a row are streamed in the order of the columns: first the request and the
    // server's answer, then the job's expected outcome, then the expected journal and file state.
    void lockAndUnlock_data()
    {
        QTest::addColumn<bool>("lock"); // requested: LOCK, else UNLOCK
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("errorCode");
        QTest::addColumn<QString>("ownerName");
        QTest::addColumn<bool>("lockedInJournal");
        QTest::addColumn<QByteArray>("etagInJournal");
        QTest::addColumn<bool>("readOnly");

        const QString me = QStringLiteral("alice");
        const QString other = QStringLiteral("bob");
        // The owner is the account's own DAV user and the type is 0, so the file stays writable.
        // The answer brings an etag, which replaces the old one in the journal, quotes included.
        QTest::newRow("own user lock keeps the file writable")
            << true << 200 << lockBody(1, 0, me, QStringLiteral("Alice"), QString(), 1000, "\"new\"") << true << 0
            << QString() << true << QByteArray("\"new\"") << false;
        // The same type 0 lock with another owner takes the write permission away.
        QTest::newRow("another user's lock makes it read-only")
            << true << 200 << lockBody(1, 0, other, QStringLiteral("Bob"), QString(), 1000) << true << 0 << QString()
            << true << QByteArray("\"old\"") << true;
        // The owner is alice herself, but type 1 makes the file read-only all the same: ownership
        // only helps with a user lock.
        QTest::newRow("an application lock makes it read-only")
            << true << 200 << lockBody(1, 1, me, QString(), QStringLiteral("Office"), 1000) << true << 0 << QString()
            << true << QByteArray("\"old\"") << true;
        // A lock time of 0 with the lock flag set isn't believed. The job still succeeds, but
        // neither the lock nor the new etag reaches the journal.
        QTest::newRow("implausible lock leaves the journal alone")
            << true << 200 << lockBody(1, 0, me, QStringLiteral("Alice"), QString(), 0, "\"new\"") << true << 0
            << QString() << false << QByteArray("\"old\"") << false;
        // On 423 the job fails, yet the body is still parsed: the foreign lock goes into the
        // journal and the file becomes read-only. The name reported comes from the editor element,
        // as the display name is empty here.
        QTest::newRow("423 names the editor of an application lock")
            << true << 423 << lockBody(1, 1, other, QString(), QStringLiteral("Office"), 1000) << false << 423
            << QStringLiteral("Office") << true << QByteArray("\"old\"") << true;
        QTest::newRow("423 names the user of a user lock")
            << true << 423 << lockBody(1, 0, other, QStringLiteral("Bob"), QString(), 1000) << false << 423
            << QStringLiteral("Bob") << true << QByteArray("\"old\"") << true;
        // The file is already in the state that was asked for, so the refused precondition counts
        // as success.
        QTest::newRow("412 on unlock of an unlocked file is success")
            << false << 412 << lockBody(0, 0, QString(), QString(), QString(), 0) << true << 0 << QString() << false
            << QByteArray("\"old\"") << false;
        // The lock in the body is stored as it is for 423, but the error carries no owner's name.
        QTest::newRow("412 on lock is an error")
            << true << 412 << lockBody(1, 0, other, QStringLiteral("Bob"), QString(), 1000) << false << 412 << QString()
            << true << QByteArray("\"old\"") << true;
        QTest::newRow("unlock answered 200") << false << 200 << lockBody(0, 0, QString(), QString(), QString(), 0)
                                             << true << 0 << QString() << false << QByteArray("\"old\"") << false;
        // With status 500 the body describes a valid lock by bob, and still neither the journal
        // nor the file may change.
        QTest::newRow("other errors are not parsed")
            << true << 500 << lockBody(1, 0, other, QStringLiteral("Bob"), QString(), 1000) << false << 500 << QString()
            << false << QByteArray("\"old\"") << false;
    }

    // Runs one LockFileJob against a canned answer and then checks, in turn, the request sent, the
    // signal emitted, the journal record and the local file's permission.
    void lockAndUnlock()
    {
        QFETCH(bool, lock);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, success);
        QFETCH(int, errorCode);
        QFETCH(QString, ownerName);
        QFETCH(bool, lockedInJournal);
        QFETCH(QByteArray, etagInJournal);
        QFETCH(bool, readOnly);

        // Declared before the journal and so destroyed after it: the database is closed by the
        // time its directory is removed.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString localFolder = dir.path() + QStringLiteral("/sync");
        QVERIFY(QDir().mkpath(localFolder + QStringLiteral("/docs")));
        QFile local(localFolder + QStringLiteral("/docs/report.odt"));
        QVERIFY(local.open(QIODevice::WriteOnly));
        local.write("content");
        local.close();

        // The journal lies beside the synced folder, not inside it.
        SyncJournalDb journal(dir.path() + QStringLiteral("/journal.db"));
        SyncJournalFileRecord record;
        record._path = "docs/report.odt";
        record._type = DOdadEnums::ItemTypeFile;
        // The record starts with a known etag and without a lock, so every row can tell an update
        // from an untouched record.
        record._etag = "\"old\"";
        record._fileId = "00000001ocabc";
        record._modtime = 1700000000;
        record._inode = 1;
        QVERIFY(journal.setFileRecord(record));

        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.status = status;
            response.reason = status == 200 ? "OK" : "Failed";
            response.body = body;
            response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/xml")));
            return response;
        });

        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        // This is the user that the lock owner in the answer is compared with to tell an own lock
        // from a foreign one.
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));

        // The folder is synced to the server's "/Work/" folder.
        auto job = new LockFileJob(account, &journal, QStringLiteral("/Work/docs/report.odt"), QStringLiteral("/Work/"),
            localFolder, lock ? SyncFileItem::LockedItem : SyncFileItem::UnlockedItem, SyncFileItem::UserLock);
        QSignalSpy ok(job, &LockFileJob::finishedWithoutError);
        QSignalSpy failed(job, &LockFileJob::finishedWithError);
        job->start();
        // The job may end with either signal, so their sum is awaited. Unlike QSignalSpy::wait(),
        // this also works if the signal came before the wait began.
        QTRY_COMPARE_WITH_TIMEOUT(ok.count() + failed.count(), 1, 30000);

        QCOMPARE(server.requests().size(), 1);
        const auto &request = server.requests().first();
        QCOMPARE(request.verb, lock ? QByteArray("LOCK") : QByteArray("UNLOCK"));
        QCOMPARE(request.target, QByteArray("/remote.php/dav/files/alice/Work/docs/report.odt"));
        QCOMPARE(request.headers.value("x-user-lock"), QByteArray("1"));

        QCOMPARE(ok.count(), success ? 1 : 0);
        if (!success) {
            // Argument 0 of finishedWithError is the HTTP status and argument 2 the lock owner's
            // name, empty unless the answer was a 423.
            QCOMPARE(failed.first().at(0).toInt(), errorCode);
            QCOMPARE(failed.first().at(2).toString(), ownerName);
        }

        SyncJournalFileRecord stored;
        // The journal key is the remote path without the "/Work/" prefix: "/Work/docs/report.odt"
        // becomes "docs/report.odt". Below the local folder the same relative path leads to the
        // file.
        QVERIFY(journal.getFileRecord(QByteArray("docs/report.odt"), &stored));
        QCOMPARE(stored._lockInfo._locked, lockedInJournal);
        QCOMPARE(stored._etag, etagInJournal);
        // The time and timeout are compared only for a stored lock; 1000 and 1800 are the values
        // lockBody put into the answer.
        if (lockedInJournal) {
            QCOMPARE(stored._lockInfo._lockTime, qint64(1000));
            QCOMPARE(stored._lockInfo._lockTimeout, qint64(1800));
        }
        // Permission bits, not access checks: the tests may run as root.
        QCOMPARE(!(QFileInfo(local.fileName()).permissions() & QFileDevice::WriteOwner), readOnly);
    }

    // The header is expected only if the server announces typed locks and the lock is not an
    // application lock. An empty expected value stands for a header that wasn't sent.
    void lockTypeHeaderOnlyWhenServerKnowsTypes_data()
    {
        QTest::addColumn<bool>("typedLocks");
        QTest::addColumn<int>("ownerType");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("user lock") << true << int(SyncFileItem::UserLock) << QByteArray("0");
        QTest::newRow("token lock") << true << int(SyncFileItem::TokenLock) << QByteArray("2");
        QTest::newRow("application lock") << true << int(SyncFileItem::AppLock) << QByteArray();
        QTest::newRow("server without typed locks") << false << int(SyncFileItem::UserLock) << QByteArray();
    }

    // Only the request matters here: the answer describes the same user lock in every row,
    // whatever type was asked for. Neither a journal record nor a local "a.txt" is created, and
    // the job must finish without error even so.
    void lockTypeHeaderOnlyWhenServerKnowsTypes()
    {
        QFETCH(bool, typedLocks);
        QFETCH(int, ownerType);
        QFETCH(QByteArray, header);

        QTemporaryDir dir;
        SyncJournalDb journal(dir.path() + QStringLiteral("/journal.db"));
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.body = lockBody(1, 0, QStringLiteral("alice"), QStringLiteral("Alice"), QString(), 1000);
            return response;
        });
        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        // Without this call the account knows of no typed locks, which is the case in the last
        // row.
        if (typedLocks) {
            account->setCapabilities({{QStringLiteral("files"),
                QVariantMap {{QStringLiteral("locking"), QStringLiteral("1.0")},
                    {QStringLiteral("api-feature-lock-type"), QStringLiteral("1.0")}}}});
        }

        auto job = new LockFileJob(account, &journal, QStringLiteral("/a.txt"), QStringLiteral("/"), dir.path(),
            SyncFileItem::LockedItem, SyncFileItem::LockOwnerType(ownerType));
        QSignalSpy ok(job, &LockFileJob::finishedWithoutError);
        job->start();
        QVERIFY(ok.wait(30000));
        // value() gives an empty array for a header that is missing, so the rows without a header
        // need no separate check.
        QCOMPARE(server.requests().first().headers.value("x-user-lock-type"), header);
    }
};

QTEST_GUILESS_MAIN(TestLockFileJob)
#include "testlockfilejob.moc"
