/*
 * Checks the share manager and the share records it hands out, partly by feeding it JSON directly
 * and partly by running requests against a development server. init() and cleanup() put a fresh
 * fixture with three synced folders around each test, and each test builds its own manager on the
 * fixture's account. The request tests set up a spy, call the manager or a record, wait for the
 * signal, and then compare the record with the server's stored shares or its request log. Steps
 * that are checked without a wait have to raise their signal from inside the call.
 */
#include "sharingfixture.h"

#include "sharing/ocssharejob.h"
#include "sharing/sharemanager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

using namespace TBK;

namespace {
// Returns an empty object when no share has the id, which callers use both ways: to show that a
// share exists and that it is gone. toString() gives an empty text for a JSON number, so this
// counts on the server keeping its ids as strings.
QJsonObject shareOnServer(DevServer &server, const QString &id)
{
    for (const auto &value : server.shares()) {
        if (value.toObject().value(QStringLiteral("id")).toString() == id)
            return value.toObject();
    }
    return {};
}

// Lists the logged requests to the shares endpoint as "VERB target", oldest first if the log is.
// Other traffic of the account is left out, so tests can compare exact counts.
QStringList shareRequests(const DevServer &server)
{
    QStringList list;
    for (const auto &record : server.requestLog()) {
        if (record.path.contains(QLatin1String("/files_sharing/api/v1/shares")))
            list.append(QString::fromLatin1(record.method) + QLatin1Char(' ') + QString::fromUtf8(record.target));
    }
    return list;
}
} // namespace

/// Share records and the share manager: the share JSON as records, and the manager's
/// flows against the development server.
class TestShareManager : public QObject
{
    Q_OBJECT

    SharingFixture f;

    // Runs one listing to its end. An empty list can mean that there are no shares or that no
    // answer came within 30 seconds, so callers have to check for the record they expect.
    QList<SharePtr> fetch(ShareManager &manager, const QString &path)
    {
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        manager.fetchShares(path);
        if (!fetched.wait(30000))
            return {};
        return fetched.first().first().value<QList<SharePtr>>();
    }

    // Creates a link and waits for it. The result is null if linkShareCreated does not come in
    // time, for instance because the server asks for a password, so callers verify it before use.
    QSharedPointer<LinkShare> createLink(ShareManager &manager, const QString &path, const QString &password = {})
    {
        QSignalSpy created(&manager, &ShareManager::linkShareCreated);
        manager.createLinkShare(path, QString(), password);
        if (!created.wait(30000))
            return {};
        return created.first().first().value<QSharedPointer<LinkShare>>();
    }

private slots:
    // Runs before every test and every data row. The types are registered so that QSignalSpy can
    // store these signal arguments and value() can read them back. "/Do" is there because it
    // begins like "/Docs" without holding its files.
    void init()
    {
        qRegisterMetaType<QList<SharePtr>>();
        qRegisterMetaType<QSharedPointer<LinkShare>>();
        qRegisterMetaType<SharePtr>();
        QVERIFY(f.setUp({QStringLiteral("/"), QStringLiteral("/Docs"), QStringLiteral("/Do")}));
    }

    // Qt Test calls this after a failed test too, so the next init() starts from a fixture that
    // was taken down.
    void cleanup() { f.tearDown(); }

    // Types without a record class of their own, 7 and 12 here, come out as a plain Share; they
    // are kept in the list, not dropped.
    void listingTypes_data()
    {
        QTest::addColumn<int>("shareType");
        QTest::addColumn<QString>("className");
        QTest::newRow("user") << 0 << QStringLiteral("TBK::UserGroupShare");
        QTest::newRow("group") << 1 << QStringLiteral("TBK::UserGroupShare");
        QTest::newRow("link") << 3 << QStringLiteral("TBK::LinkShare");
        QTest::newRow("e-mail") << 4 << QStringLiteral("TBK::UserGroupShare");
        QTest::newRow("remote") << 6 << QStringLiteral("TBK::UserGroupShare");
        QTest::newRow("circle") << 7 << QStringLiteral("TBK::Share");
        QTest::newRow("room") << 10 << QStringLiteral("TBK::UserGroupShare");
        QTest::newRow("unknown") << 12 << QStringLiteral("TBK::Share");
    }

    void listingTypes()
    {
        QFETCH(int, shareType);
        QFETCH(QString, className);
        ShareManager manager(f.accountState->account());
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        // The second entry is an ordinary user share. It shows that an unusual type before it
        // neither ends the list nor changes its order.
        const QJsonArray data {QJsonObject {{QStringLiteral("id"), 1}, {QStringLiteral("share_type"), shareType}},
            QJsonObject {{QStringLiteral("id"), 2}, {QStringLiteral("share_type"), 0}}};
        const QJsonDocument reply(QJsonObject {{QStringLiteral("ocs"), QJsonObject {{QStringLiteral("data"), data}}}});
        // Hands the reply to the slot by name, with no request involved. In the same thread this
        // is a direct call, so sharesFetched has been raised by the time it returns and no wait is
        // needed.
        QVERIFY(QMetaObject::invokeMethod(&manager, "slotSharesFetched", Q_ARG(QJsonDocument, reply)));
        QCOMPARE(fetched.size(), 1);
        const auto shares = fetched.first().first().value<QList<SharePtr>>();
        QCOMPARE(shares.size(), 2);
        // The meta object names the actual class of the record, while the pointer type says only
        // Share.
        QCOMPARE(QString::fromLatin1(shares.at(0)->metaObject()->className()), className);
        QCOMPARE(shares.at(0)->getId(), QStringLiteral("1"));
        QCOMPARE(shares.at(1)->getId(), QStringLiteral("2"));
    }

    void shareJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("uidOwner");
        QTest::addColumn<bool>("passwordSet");
        QTest::addColumn<QDate>("expireDate");
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("hideDownload");

        // Ids sent as JSON numbers have to become text: 42 turns into "42" and the owner 7 into
        // "7".
        QTest::newRow("numbers as ids") << QByteArray(R"({"id":42,"share_type":0,"uid_owner":7})")
                                        << QStringLiteral("42") << QStringLiteral("7") << false << QDate() << QString()
                                        << false;
        // Links treat the owner differently from the row above: a number is not converted and
        // leaves the owner empty.
        QTest::newRow("link owner as number is empty")
            << QByteArray(R"({"id":"9","share_type":3,"uid_owner":7,"token":"t"})") << QStringLiteral("9") << QString()
            << false << QDate() << QString() << false;
        QTest::newRow("user share with password, expiry, note")
            << QByteArray(
                   R"({"id":"1","share_type":0,"uid_owner":"alice","password":"h","expiration":"2031-05-06 00:00:00","note":"hi"})")
            << QStringLiteral("1") << QStringLiteral("alice") << true << QDate(2031, 5, 6) << QStringLiteral("hi")
            << false;
        // The expiry is read only in the form with a time, "2031-05-06 00:00:00". The bare date
        // gives an invalid QDate, and a note that is a number gives an empty text.
        QTest::newRow("expiry in another form is none")
            << QByteArray(R"({"id":"1","share_type":1,"expiration":"2031-05-06","note":5})") << QStringLiteral("1")
            << QString() << false << QDate() << QString() << false;
        // For a link the password shows in share_with, where a user share has it in password.
        QTest::newRow("link with password hash and hidden download")
            << QByteArray(R"({"id":"2","share_type":3,"share_with":"hash","hide_download":1,"token":"t"})")
            << QStringLiteral("2") << QString() << true << QDate() << QString() << true;
        // A null share_with means no password. hide_download counts as a number, so 1 in the row
        // above hides the download and the JSON value true does not.
        QTest::newRow("link share_with null, hide_download true")
            << QByteArray(R"({"id":"2","share_type":3,"share_with":null,"hide_download":true,"token":"t"})")
            << QStringLiteral("2") << QString() << false << QDate() << QString() << false;
    }

    // The type picks the parser, 3 for links and the other one for the rest. hideDownload is
    // compared for links only; id, owner and password are compared for both through the common
    // base pointer.
    void shareJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, id);
        QFETCH(QString, uidOwner);
        QFETCH(bool, passwordSet);
        QFETCH(QDate, expireDate);
        QFETCH(QString, note);
        QFETCH(bool, hideDownload);

        ShareManager manager(f.accountState->account());
        const QJsonObject object = QJsonDocument::fromJson(json).object();
        const int type = object.value(QStringLiteral("share_type")).toInt();
        SharePtr share;
        if (type == 3) {
            const auto link = manager.parseLinkShare(object);
            QCOMPARE(link->getExpireDate(), expireDate);
            QCOMPARE(link->getNote(), note);
            QCOMPARE(link->getHideDownload(), hideDownload);
            share = link;
        } else {
            const auto userGroup = manager.parseUserGroupShare(object);
            QCOMPARE(userGroup->getExpireDate(), expireDate);
            QCOMPARE(userGroup->getNote(), note);
            share = userGroup;
        }
        QCOMPARE(share->getId(), id);
        QCOMPARE(share->getUidOwner(), uidOwner);
        QCOMPARE(share->isPasswordSet(), passwordSet);
    }

    // Without a url from the server, the link is built from the token in a form that depends on
    // the server version. Version 8.0.0 is the first with the index.php form, and an unknown
    // version is treated like an old one.
    void linkFallback_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("withUrl");
        QTest::addColumn<QString>("expected"); // relative to the account URL
        QTest::newRow("url given") << QStringLiteral("30.0.0") << true << QStringLiteral("https://elsewhere/s/x");
        QTest::newRow("8.0.0") << QStringLiteral("8.0.0") << false << QStringLiteral("index.php/s/tok");
        QTest::newRow("7.9") << QStringLiteral("7.9.0") << false << QStringLiteral("public.php?service=files&t=tok");
        QTest::newRow("unknown") << QString() << false << QStringLiteral("public.php?service=files&t=tok");
    }

    void linkFallback()
    {
        QFETCH(QString, serverVersion);
        QFETCH(bool, withUrl);
        QFETCH(QString, expected);
        // The version has to be set before the record is parsed, since the parser chooses the form
        // of the link by it.
        f.accountState->account()->setServerVersion(serverVersion);
        ShareManager manager(f.accountState->account());
        QJsonObject object {{QStringLiteral("id"), 1}, {QStringLiteral("share_type"), 3},
            {QStringLiteral("token"), QStringLiteral("tok")}};
        if (withUrl)
            object.insert(QStringLiteral("url"), QStringLiteral("https://elsewhere/s/x"));
        const auto link = manager.parseLinkShare(object);
        // A url from the server is taken as it is and so is expected whole. The other rows are
        // appended directly to the server's address, which therefore has to end with a slash.
        const QString want = withUrl ? expected : f.server->url().toString() + expected;
        QCOMPARE(link->getLink().toString(), want);
        // "/download" goes at the end of the path, before any query:
        // public.php?service=files&t=tok becomes public.php/download?service=files&t=tok.
        const QUrl direct = link->getDirectDownloadLink();
        QCOMPARE(direct.path(), link->getLink().path() + QStringLiteral("/download"));
        QCOMPARE(direct.query(), link->getLink().query());
    }

    // A server that wants a password says so with 403; the manager asks, and a second
    // request with a password makes the link. The password is stored as a hash only.
    void linkShareRequiresPassword()
    {
        f.server->setEnforceSharePassword(true);
        ShareManager manager(f.accountState->account());
        QSignalSpy requires(&manager, &ShareManager::linkShareRequiresPassword);
        QSignalSpy created(&manager, &ShareManager::linkShareCreated);
        QSignalSpy error(&manager, &ShareManager::serverError);
        manager.createLinkShare(QStringLiteral("/Docs/a.txt"), QString(), QString());
        QVERIFY(requires.wait(30000));
        QVERIFY(requires.first().first().toString().contains(QLatin1String("Password")));
        // Asking for a password is an outcome of its own; it must not be reported as an error or
        // as a new link as well.
        QCOMPARE(created.size() + error.size(), 0);
        QCOMPARE(f.server->shareCount(), 0);

        const auto link = createLink(manager, QStringLiteral("/Docs/a.txt"), QStringLiteral("s3cret pw"));
        QVERIFY(link);
        QVERIFY(link->isPasswordSet());
        const QJsonObject onServer = shareOnServer(*f.server, link->getId());
        QVERIFY(!onServer.isEmpty());
        // Searches the whole stored record as text, so the password would be found in whichever
        // field it was kept.
        QVERIFY(!QJsonDocument(onServer).toJson().contains("s3cret"));
    }

    // A user share is made after the shared-with-me listing; when the listing fails,
    // nothing is created.
    void userShareAfterListing()
    {
        ShareManager manager(f.accountState->account());
        // Empties the log so that the count below covers just the requests of this one call.
        f.server->clearRequestLog();
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        manager.createShare(QStringLiteral("/Docs/a.txt"), Share::TypeUser, QStringLiteral("bob"));
        QVERIFY(created.wait(30000));
        const QStringList requests = shareRequests(*f.server);
        // Exactly two requests, and their order matters: the listing comes first and the POST that
        // creates the share second.
        QCOMPARE(requests.size(), 2);
        QVERIFY2(requests.at(0).startsWith(QLatin1String("GET ")) && requests.at(0).contains("shared_with_me=true"),
            qPrintable(requests.at(0)));
        QVERIFY(requests.at(1).startsWith(QLatin1String("POST ")));
        QCOMPARE(f.server->shareCount(), 1);

        // Makes the listing fail from here on. The body is not JSON, so the job has no OCS code to
        // report and serverError has to carry the HTTP status 500.
        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QStringLiteral(".*/shares");
        fault.status = 500;
        fault.body = "not json";
        f.server->addFault(fault);
        f.server->clearRequestLog();
        QSignalSpy error(&manager, &ShareManager::serverError);
        manager.createShare(QStringLiteral("/Docs/a.txt"), Share::TypeGroup, QStringLiteral("staff"));
        QVERIFY(error.wait(30000));
        QCOMPARE(error.first().at(0).toInt(), 500);
        // Only the failed listing was sent and no POST followed it. The one share left on the
        // server is the one made for bob.
        QCOMPARE(shareRequests(*f.server).size(), 1);
        QCOMPARE(f.server->shareCount(), 1);
    }

    // After a change, every synced folder that holds the path looks at it again; a folder
    // whose remote path only starts with the same letters does not.
    void refreshesTheFoldersThatHoldThePath()
    {
        ShareManager manager(f.accountState->account());
        const auto link = createLink(manager, QStringLiteral("/Docs/a.txt"));
        QVERIFY(link);
        QStringList scheduled;
        // The queue is read right after the link was created, without another wait, so the manager
        // has to schedule the folders by the time linkShareCreated is handled.
        for (auto *folder : f.folderMan->scheduleQueue())
            scheduled.append(folder->remotePath());
        scheduled.sort();
        // "/Do" is missing although "/Docs/a.txt" begins with the same letters: a folder has to
        // match whole path segments.
        QCOMPARE(scheduled, (QStringList {QStringLiteral("/"), QStringLiteral("/Docs")}));
    }

    // Records change only when the server accepted; a label equal to the current one is
    // sent but reports no change; an unchanged expiry of a user share is not sent.
    void recordSetters()
    {
        ShareManager manager(f.accountState->account());
        const auto link = createLink(manager, QStringLiteral("/Docs/a.txt"));
        QVERIFY(link);

        QSignalSpy permissionsSet(link.data(), &Share::permissionsSet);
        link->setPermissions(Share::PermissionRead | Share::PermissionShare);
        QVERIFY(permissionsSet.wait(30000));
        // Read and share together make 17, both in the record and on the server.
        QCOMPARE(int(link->getPermissions()), 17);
        QCOMPARE(shareOnServer(*f.server, link->getId()).value(QStringLiteral("permissions")).toInt(), 17);

        QSignalSpy error(link.data(), &Share::serverError);
        // The server refuses 64, so the record has to keep the 17 it had. A setter that stored the
        // value before the reply would fail here.
        link->setPermissions(Share::Permissions(64));
        QVERIFY(error.wait(30000));
        QCOMPARE(int(link->getPermissions()), 17);

        QSignalSpy labelSet(link.data(), &LinkShare::labelSet);
        QSignalSpy expireSet(link.data(), &LinkShare::expireDateSet);
        // The link was created without a name, so an empty label is no change and no labelSet will
        // come to wait for. The expiry change that follows gives the test a signal to wait on
        // before it checks that labelSet stayed silent.
        link->setLabel(QString());
        link->setExpireDate(QDate(2031, 1, 2));
        QVERIFY(expireSet.wait(30000));
        QCOMPARE(link->getExpireDate(), QDate(2031, 1, 2));
        QCOMPARE(labelSet.size(), 0);

        QSignalSpy hideSet(link.data(), &Share::hideDownloadSet);
        link->setHideDownload(true);
        QVERIFY(hideSet.wait(30000));
        QVERIFY(link->getHideDownload());
        // The server stores the flag as the number 1, the form that the record parser reads as
        // true.
        QCOMPARE(shareOnServer(*f.server, link->getId()).value(QStringLiteral("hide_download")).toInt(), 1);

        QSignalSpy created(&manager, &ShareManager::shareCreated);
        manager.createShare(QStringLiteral("/Docs/a.txt"), Share::TypeUser, QStringLiteral("bob"));
        QVERIFY(created.wait(30000));
        const auto shares = fetch(manager, QStringLiteral("/Docs/a.txt"));
        QSharedPointer<UserGroupShare> userShare;
        // The path now has two shares, the link and the one for bob. objectCast() gives null for a
        // record of another class, so the first user share found is kept.
        for (const auto &share : shares) {
            if (!userShare)
                userShare = share.objectCast<UserGroupShare>();
        }
        QVERIFY(userShare);
        QCOMPARE(userShare->getShareWith()->displayName(), QStringLiteral("Bob"));
        const int before = f.server->requestLog().size();
        QSignalSpy userExpireSet(userShare.data(), &UserGroupShare::expireDateSet);
        // The new share has no expiry, so an invalid date changes nothing. The signal still comes,
        // from inside the call, and the unchanged log size shows that no request was made.
        userShare->setExpireDate(QDate());
        QCOMPARE(userExpireSet.size(), 1);
        QCOMPARE(f.server->requestLog().size(), before);

        QSignalSpy deleted(userShare.data(), &Share::shareDeleted);
        // The pointer held here keeps the record alive after the deletion, so its id can still be
        // used for the lookup below.
        userShare->deleteShare();
        QVERIFY(deleted.wait(30000));
        QVERIFY(shareOnServer(*f.server, userShare->getId()).isEmpty());
    }

    // An encrypted share is prepared in the folder that holds the path; with none, no
    // folder's metadata is touched and the caller hears why.
    void e2eeShareNeedsTheFolderOfThePath()
    {
        // The folders from init() include "/", which holds every path. The fixture is rebuilt
        // without it, so that no folder holds "/Elsewhere/x"; cleanup() later takes this second
        // one down.
        f.tearDown();
        QVERIFY(f.setUp({QStringLiteral("/Docs"), QStringLiteral("/Do")}));
        ShareManager manager(f.accountState->account());
        QSignalSpy error(&manager, &ShareManager::serverError);
        manager.createE2EeShareJob(QStringLiteral("/Elsewhere/x"),
            ShareePtr(new Sharee(QStringLiteral("bob"), QStringLiteral("Bob"), Sharee::User)), QString());
        // Checked without a wait: with no folder to prepare the share in, the error has to come
        // from inside the call. Its code is 0, as no server reply stands behind it.
        QCOMPARE(error.size(), 1);
        QCOMPARE(error.first().at(0).toInt(), 0);
        QCOMPARE(error.first().at(1).toString(), QStringLiteral("Failed creating share"));
        // A job started under the manager would appear among its children, so an empty list shows
        // that none was left behind.
        QVERIFY(manager.findChildren<QObject *>().isEmpty());
    }
};

// The requests and signal waits need an event loop but no GUI. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestShareManager)
#include "testsharemanager.moc"
