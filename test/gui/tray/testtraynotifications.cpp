// Server notifications in the tray: the fetch with its ETag, what each notification
// becomes, the actions sent back (and where they may go), chat replies, the call-state
// checker and the incoming-call dialog, the header's apps and the avatar images.
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activityhandler.h"
#include "base/guiclock.h"
#include "base/openexternal.h"
#include "base/trayimagesource.h"
#include "chathandler.h"
#include "devserver.h"
#include "guitestfixture.h"
#include "jobwait.h"
#include "logcapture.h"
#include "networkjobs/jsonapijob.h"
#include "notificationhandler.h"
#include "quicktestmain.h"
#include "screenshot.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"
#include "tray/callstatechecker.h"
#include "tray/chirrowreply.h"
#include "tray/imageprovider.h"
#include "tray/notificationconfirmjob.h"
#include "tray/servernotificationhandler.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"
#include "tray/userappsmodel.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace TBK;

namespace {
// The account that the class logs in with. The notification counts are read for this user, and a
// call counts as joined here when this name is among its participants.
const QString user = QStringLiteral("alice");
const QString notificationsPathPattern = QStringLiteral(".*/apps/notifications/api/v2/notifications");

// Text that does not parse gives an empty object, not an error. A typo in a test's literal
// therefore shows up as a notification without fields.
QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// The status goes into the body's meta part only; the HTTP status is chosen separately in
// serveOnce. serveOnce(200, ocsBody(QJsonArray(), 404)) is thus a failure wrapped in an HTTP
// success.
QByteArray ocsBody(const QJsonValue &data, int status = 200)
{
    return QJsonDocument(
        QJsonObject {{QStringLiteral("ocs"),
            QJsonObject {{QStringLiteral("meta"), QJsonObject {{QStringLiteral("statuscode"), status}}},
                {QStringLiteral("data"), data}}}})
        .toJson(QJsonDocument::Compact);
}

// What one fetch of a handler delivered.
struct Fetch
{
    // The return value of startFetchNotifications, kept apart from the finish signal: when the
    // server has no notifications capability it is false and no finish signal follows.
    bool started = false;
    bool finished = false;
    // Counts the emissions, because an empty list that was handed out (1) and no list at all (0)
    // both leave `notifications` empty.
    int lists = 0;
    // Lets a test demand exactly one finish signal, which the flag alone could not tell from two.
    int finishedCount = 0;
    ActivityList notifications;
    ActivityList calls;
};

// Runs one handler from start to self-deletion and returns what it emitted. A 304 or a failure
// leaves the lists empty and `lists` at 0, so callers check the counters before they look at the
// lists.
Fetch fetchNotifications(AccountState *state)
{
    Fetch f;
    auto *handler = new ServerNotificationHandler(state);
    // The handler deletes itself, so the raw pointer may dangle after the wait. The guard turns
    // null at that moment and serves as the end condition.
    QPointer<ServerNotificationHandler> guard(handler);
    // The lambdas write into the local `f` by reference. That holds only because the function does
    // not return before the handler is gone.
    QObject::connect(handler, &ServerNotificationHandler::newNotificationList, [&f](const ActivityList &list) {
        f.notifications = list;
        ++f.lists;
    });
    QObject::connect(
        handler, &ServerNotificationHandler::newIncomingCallsList, [&f](const ActivityList &list) { f.calls = list; });
    QObject::connect(handler, &ServerNotificationHandler::jobFinished, [&f] {
        f.finished = true;
        ++f.finishedCount;
    });
    f.started = handler->startFetchNotifications();
    // The handler ends itself in every case; one that does not is stopped before `f` goes.
    JobWait::waitOrStop(handler, [&guard] { return guard.isNull(); });
    return f;
}

// What one confirm job reported.
struct Confirm
{
    int finished = 0;
    int networkErrors = 0;
    QString reply;
    // Stays -1 when the job never reports. The job itself reports 0 when it sends no request, so
    // the two cases remain distinct.
    int code = -1;
};

// Sends one action with the account's credentials and waits for the job to delete itself. It works
// like fetchNotifications: the slots fill a local struct, and a QPointer tells when the job has
// ended.
Confirm runConfirmJob(const AccountPtr &account, const QUrl &link, const QByteArray &verb)
{
    Confirm c;
    auto *job = new NotificationConfirmJob(account);
    QPointer<NotificationConfirmJob> guard(job);
    // Link and verb have to be set before start(), since the job decides from them whether it
    // sends anything.
    job->setActionLinkAndVerb(link, verb);
    QObject::connect(job, &NotificationConfirmJob::jobFinished, [&c](const QString &reply, int code) {
        ++c.finished;
        c.reply = reply;
        c.code = code;
    });
    // Counted apart from the code, because a failure reported inside a 200 body and an HTTP error
    // can both end in an error code, but they arrive by different ways.
    QObject::connect(job, &AbstractNetworkJob::networkError, [&c](QNetworkReply *) { ++c.networkErrors; });
    job->start();
    // The job ends itself; one that does not is stopped before `c` goes.
    JobWait::waitOrStop(job, [&guard] { return guard.isNull(); });
    return c;
}

// Turns a column name of notificationBecomesActivity_data into the value to compare, so that one
// test body serves all its rows. An unknown name gives an invalid QVariant, which does not equal
// the valid values the rows expect, so a misspelt name fails its row.
QVariant field(const Activity &a, const ActivityList &calls, const QString &name)
{
    if (name == QLatin1String("id"))
        return a.id;
    if (name == QLatin1String("conversationToken"))
        return a.chirrowNotificationData.conversationToken;
    if (name == QLatin1String("messageId"))
        return a.chirrowNotificationData.messageId;
    if (name == QLatin1String("userAvatar"))
        return a.chirrowNotificationData.userAvatar;
    // Packs order, verb and primary flag into one string. A primary WEB link followed by a plain
    // REPLY becomes "WEB*,REPLY".
    if (name == QLatin1String("verbs")) {
        QStringList verbs;
        for (const auto &l : a.links)
            verbs << QString::fromLatin1(l.verb) + (l.primary ? QStringLiteral("*") : QString());
        return verbs.join(QLatin1Char(','));
    }
    if (name == QLatin1String("notifyUser"))
        return a.notifyUser;
    if (name == QLatin1String("link"))
        return a.link.toString();
    // A notification without a "user" parameter gives a default-constructed RichSubjectParameter
    // here, so the lookup needs no check of its own.
    if (name == QLatin1String("userName"))
        return a.subjectRichParameters.value(QStringLiteral("user")).value<RichSubjectParameter>().name;
    // The enum is compared as an int; the row casts its expected value the same way.
    if (name == QLatin1String("type"))
        return int(a.type);
    // Whether a call rings is not a member of the activity: it shows in the second list the
    // handler emits. The id is compared too, so that a single but different entry would not count.
    if (name == QLatin1String("ringing"))
        return calls.size() == 1 && calls.first().id == a.id;
    return QVariant();
}

// The ringing dialogs of the tray engine.
QList<QQuickWindow *> callDialogs()
{
    // Recognises a call dialog by the CallStateChecker somewhere among its children, not by title
    // or type name. Other windows of the process are passed over.
    QList<QQuickWindow *> result;
    for (auto *window : QGuiApplication::topLevelWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (quick && quick->findChild<CallStateChecker *>())
            result << quick;
    }
    return result;
}

// Walks the visual tree breadth first from the content item and returns the first button with
// exactly this text, or null. Visibility plays no part: a hidden button is found as well, which
// callDialogDeclines needs for its check of the reply button.
QQuickItem *buttonWithText(QQuickWindow *window, const QString &text)
{
    QList<QQuickItem *> items {window->contentItem()};
    while (!items.isEmpty()) {
        QQuickItem *item = items.takeFirst();
        // The check goes by class name, so that derived button types match and no private Qt Quick
        // header is needed.
        if (item->inherits("QQuickAbstractButton") && item->property("text").toString() == text)
            return item;
        // childItems() follows the visual parents. Items in a QML scene need not be QObject
        // children of the item that shows them, so findChild could pass over some.
        items << item->childItems();
    }
    return nullptr;
}
} // namespace

// The slots share one server, one account and its state, so what a slot changes there is seen by
// the next one. init() resets the faults, the ETag, the notifications, the request log and
// `opened`. A slot that changes something else, such as the capabilities or the server version,
// has to put it back itself.
class TestTrayNotifications : public QObject, public GuiTest::World
{
    Q_OBJECT

    AccountPtr account;
    // The URLs handed to the desktop since the last init(). The handler installed in initTestCase
    // records them here and no browser starts.
    QList<QUrl> opened;

    // Without a suffix this is the whole collection, on which DELETE dismisses everything; a
    // suffix such as "/7" addresses one notification. The constant has no leading slash, so one is
    // added.
    QUrl notificationsUrl(const QString &suffix = QString()) const
    {
        QUrl url = server->url();
        url.setPath(QStringLiteral("/") + ServerNotificationHandler::notificationsPath + suffix);
        return url;
    }

    // Makes the server answer requests to the matching path with this status and body. The content
    // type says JSON whatever the body is, so the XML rows of the action test also go out labelled
    // as JSON. Leftover faults are removed by init().
    void serveOnce(int status, const QByteArray &body, const QString &pathPattern = notificationsPathPattern)
    {
        DevServerFault fault;
        fault.pathPattern = pathPattern;
        fault.status = status;
        fault.body = body;
        fault.contentType = "application/json; charset=utf-8";
        server->addFault(fault);
    }

private Q_SLOTS:
    // The order counts: the QML types have to be known before an engine loads the dialog, and the
    // account needs the running server's address.
    void initTestCase()
    {
        TamberlyGui::registerQmlTypes();
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        // The second user plays the caller and the other participant in the call tests.
        QVERIFY(server->addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        server->activityApp();

        account = GuiTest::devServerAccount(*server, user);
        QVERIFY(registerAccount(account));
        // The fetches and actions below go through this account state, so no slot may run before
        // the login is complete.
        QTRY_VERIFY_WITH_TIMEOUT(accountState->isConnected(), 60000);

        // Returning true reports the URL as opened, so callers behave as they would with a working
        // browser.
        OpenExternal::setHandler([this](const QUrl &url) {
            opened << url;
            return true;
        });
    }

    // The handler captures `this`, so it is taken out while the object still exists. The test's
    // own reference to the account is dropped before tearDown() takes the world apart.
    void cleanupTestCase()
    {
        OpenExternal::setHandler({});
        UserAppsModel::setCurrentAccountSource({});
        account.reset();
        tearDown();
    }

    // The order matters. Faults go first, or one left by the previous slot could answer the DELETE
    // below. The request log goes last, so that it does not start with this method's own DELETE.
    void init()
    {
        opened.clear();
        server->clearFaults();
        // With an empty ETag the next fetch is unconditional. A tag from an earlier slot could
        // bring a 304 and no list.
        accountState->setNotificationsEtagResponseHeader(QByteArray());
        // Dismisses every notification of the user: a clean list for each test.
        const Confirm c = runConfirmJob(account, notificationsUrl(), "DELETE");
        QCOMPARE(c.code, 200);
        // Later counts are absolute numbers that rely on this zero, such as the one notification
        // left over in dismissalReportsTheServersStatus.
        QCOMPARE(server->activityApp().notificationCount(user), 0);
        server->clearRequestLog();
    }

    // ---- The fetch ----

    void unchangedListIsAnsweredNotModifiedAndKeepsTheEtag()
    {
        for (int i = 0; i < 2; ++i) {
            // Two entries with different subjects, so that the size check cannot pass with a list
            // cut to one.
            server->activityApp().addNotification(
                user, json(QStringLiteral("{\"app\": \"files\", \"subject\": \"Notice %1\"}").arg(i).toUtf8()));
        }
        const Fetch first = fetchNotifications(accountState.data());
        QVERIFY(first.started);
        QCOMPARE(first.lists, 1);
        QCOMPARE(first.notifications.size(), 2);
        QCOMPARE(first.notifications.first().type, Activity::NotificationType);
        const QByteArray etag = accountState->notificationsEtagResponseHeader();
        QVERIFY(!etag.isEmpty());

        // The same list again: 304, no list handed out, the ETag kept.
        const int notModified = server->notificationsApp().notModifiedCount();
        const Fetch second = fetchNotifications(accountState.data());
        QVERIFY(second.started);
        QVERIFY(second.finished);
        QCOMPARE(second.lists, 0);
        QCOMPARE(server->notificationsApp().notModifiedCount(), notModified + 1);
        QCOMPARE(accountState->notificationsEtagResponseHeader(), etag);
        DevServerRequestRecord fetch;
        // Keeps the last match, which is the second fetch: the log since init() also holds the
        // first one, answered with 200. endsWith leaves out requests to a single notification,
        // whose path goes on after the name.
        for (const auto &r : server->requestLog()) {
            if (r.path.endsWith(QLatin1String("/notifications")))
                fetch = r;
        }
        QCOMPARE(fetch.status, 304);
        bool sentEtag = false;
        // HTTP header names are case-insensitive, so the name is lowered before comparing. The
        // value has to match byte for byte, quotes included.
        for (const auto &header : fetch.headers)
            sentEtag = sentEtag || (header.first.toLower() == "if-none-match" && header.second == etag);
        QVERIFY2(sentEtag, "the stored ETag goes out as If-None-Match");

        // A new notification: a new list and a new ETag.
        server->activityApp().addNotification(user, json("{\"app\": \"files\", \"subject\": \"Notice 2\"}"));
        const Fetch third = fetchNotifications(accountState.data());
        QCOMPARE(third.lists, 1);
        QCOMPARE(third.notifications.size(), 3);
        // If the new tag were not stored, the next fetch would send the outdated one and receive
        // the same list again.
        QVERIFY(accountState->notificationsEtagResponseHeader() != etag);
    }

    // The three rows fail at different levels: an HTTP error with an OCS body, an HTTP success
    // whose body is not OCS at all, and an HTTP error with an empty body.
    void failedFetchHandsOutNoList_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("server error") << 500 << QByteArray("{\"ocs\": {\"meta\": {\"statuscode\": 500}}}");
        QTest::newRow("no OCS status") << 200 << QByteArray("<html>login</html>");
        QTest::newRow("not found") << 404 << QByteArray();
    }

    void failedFetchHandsOutNoList()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // A recognisable tag stored beforehand. If a failed reply could replace or clear it, the
        // stored tag would no longer belong to the last list that was handed out.
        accountState->setNotificationsEtagResponseHeader("\"kept\"");
        serveOnce(status, body);
        const Fetch f = fetchNotifications(accountState.data());
        QVERIFY(f.started);
        // Exactly one finish, also on failure: whoever waits for the handler is released, and not
        // twice.
        QCOMPARE(f.finishedCount, 1);
        QCOMPARE(f.lists, 0);
        QCOMPARE(accountState->notificationsEtagResponseHeader(), QByteArray("\"kept\""));
    }

    void fetchWhoseJobVanishesStillEnds()
    {
        DevServerFault slow;
        slow.pathPattern = notificationsPathPattern;
        // The delay keeps the request unanswered long enough for the job to be found and deleted
        // in flight.
        slow.delayMs = 2000;
        server->addFault(slow);
        auto *handler = new ServerNotificationHandler(accountState.data());
        QPointer<ServerNotificationHandler> guard(handler);
        QSignalSpy finished(handler, &ServerNotificationHandler::jobFinished);
        QVERIFY(handler->startFetchNotifications());
        // Works because the handler is the parent of its job; this is also the only way to reach
        // it from outside.
        auto *job = handler->findChild<JsonApiJob *>();
        QVERIFY(job);
        delete job; // as when the account's connection is torn down under it
        // No event loop runs between the delete and this line, so the handler has to emit
        // jobFinished from within the job's destruction.
        QCOMPARE(finished.count(), 1);
        // The handler's own deletion may come later through the event loop, hence the waiting form
        // here.
        QTRY_VERIFY(guard.isNull());
    }

    // The OCS status says success, but the data is an object. Unlike a failed fetch this counts as
    // an answer, so `lists` is 1 and both lists are empty.
    void dataThatIsNoArrayGivesTwoEmptyLists()
    {
        serveOnce(200, ocsBody(QJsonObject {{QStringLiteral("x"), 1}}));
        const Fetch f = fetchNotifications(accountState.data());
        QCOMPARE(f.lists, 1);
        QVERIFY(f.notifications.isEmpty());
        QVERIFY(f.calls.isEmpty());
        QCOMPARE(f.finishedCount, 1);
    }

    void serverWithoutNotificationsIsNotAsked()
    {
        // Kept so that the full set can be put back after the fetch.
        const QVariantMap capabilities = server->capabilities().toVariantMap();
        QVariantMap without = capabilities;
        without.remove(QStringLiteral("notifications"));
        account->setCapabilities(without);
        const Fetch f = fetchNotifications(accountState.data());
        // Restored before the checks: a failing QVERIFY returns from the slot at once and would
        // leave the account without notifications for all later slots.
        account->setCapabilities(capabilities);
        QVERIFY(!f.started);
        QCOMPARE(f.finishedCount, 0);
        // A false return value alone would not prove that nothing was sent, so the log is searched
        // as well.
        for (const auto &r : server->requestLog())
            QVERIFY2(!r.path.contains(QLatin1String("/notifications")), qPrintable(r.path));
    }

    // Each row names a notification, one field of the resulting activity and its value. Several
    // rows reuse the same JSON, so that a failure points to the single field that went wrong.
    void notificationBecomesActivity_data()
    {
        QTest::addColumn<QByteArray>("notification");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");

        QString base = server->url().toString();
        base.chop(1); // the server's URL ends in "/"
        // The data function runs shortly before its rows, so this time still counts as recent when
        // the call rows are fetched.
        const QByteArray now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1();
        // For a chat the object id holds two parts: "tok1/42" is split into the conversation token
        // "tok1" and the message id "42".
        const QByteArray chat = "{\"notification_id\": 5, \"object_type\": \"chat\", \"object_id\": \"tok1/42\", "
                                "\"actions\": [{\"label\": \"View\", \"link\": \"/x\", \"type\": \"WEB\"}]}";
        QTest::newRow("chat token") << chat << "conversationToken" << QVariant("tok1");
        QTest::newRow("chat message id") << chat << "messageId" << QVariant("42");
        // The reply is put before the notification's own actions and made primary. "View" carries
        // no primary flag, so the string has a single star.
        QTest::newRow("chat reply first") << chat << "verbs" << QVariant("REPLY*,WEB");
        QTest::newRow("type") << chat << "type" << QVariant(int(Activity::NotificationType));
        // The activity id 9 must not stand in for the notification id, since actions address
        // notifications; the id stays 0.
        QTest::newRow("no notification id")
            << QByteArray("{\"object_type\": \"files\", \"activity_id\": 9}") << "id" << QVariant(qint64(0));

        // A call's object id is the bare token without a slash, so there is no message id to take
        // from it.
        const QByteArray call = "{\"notification_id\": 6, \"object_type\": \"call\", \"object_id\": \"tok2\", "
                                "\"datetime\": \"" +
            now +
            "\", \"subjectRichParameters\": {\"user\": {\"type\": \"user\", \"id\": \"bob\", \"name\": \"Bob\"}}, "
            "\"actions\": [{\"label\": \"Answer\", \"link\": \"/call/tok2\", \"type\": \"WEB\", \"primary\": true}]}";
        QTest::newRow("call bare token") << call << "conversationToken" << QVariant("tok2");
        QTest::newRow("call has no message id") << call << "messageId" << QVariant(QString());
        // The reverse of the chat case: the answer action keeps the primary place and the reply is
        // appended after it.
        QTest::newRow("call with caller: reply last, not primary") << call << "verbs" << QVariant("WEB*,REPLY");
        QTest::newRow("caller avatar") << call << "userAvatar" << QVariant(base + "/index.php/avatar/bob/128");
        QTest::newRow("rich parameter") << call << "userName" << QVariant("Bob");
        QTest::newRow("recent call rings") << call << "ringing" << QVariant(true);
        // Each slash of the id is escaped, so "../../x" becomes the one segment "..%2F..%2Fx" and
        // cannot climb out of the avatar path.
        QTest::newRow("caller id stays one path segment")
            << QByteArray("{\"object_type\": \"call\", \"object_id\": \"t\", \"subjectRichParameters\": "
                          "{\"user\": {\"id\": \"../../x\"}}}")
            << "userAvatar" << QVariant(base + "/index.php/avatar/..%2F..%2Fx/128");
        // These two ids contain nothing to escape, yet as a whole segment they mean the parent and
        // the current directory. No avatar address is made for them.
        for (const char *dots : {"..", "."}) {
            QTest::newRow(qPrintable(QStringLiteral("no avatar for the caller id \"%1\"").arg(dots)))
                << QByteArray("{\"object_type\": \"call\", \"object_id\": \"t\", \"subjectRichParameters\": "
                              "{\"user\": {\"id\": \"") +
                    dots + "\"}}}"
                << "userAvatar" << QVariant(QString());
        }
        // Dots inside a longer segment have no special meaning and stay. The percent sign is
        // escaped itself, so "%2e" becomes "%252e" and is not read back as a dot.
        QTest::newRow("caller id with dots inside stays one segment")
            << QByteArray("{\"object_type\": \"call\", \"object_id\": \"t\", \"subjectRichParameters\": "
                          "{\"user\": {\"id\": \"a..b%2e\"}}}")
            << "userAvatar" << QVariant(base + "/index.php/avatar/a..b%252e/128");

        // Ten minutes back: a call that old is still listed as a notification but is not in the
        // list of ringing calls.
        const QByteArray old = QDateTime::currentDateTimeUtc().addSecs(-600).toString(Qt::ISODate).toLatin1();
        QTest::newRow("old call does not ring")
            << QByteArray("{\"notification_id\": 7, \"object_type\": \"call\", \"object_id\": \"t\", "
                          "\"datetime\": \"" +
                   old + "\"}")
            << "ringing" << QVariant(false);
        // Without a date the age cannot be told, and the call is taken as current.
        QTest::newRow("call without date rings")
            << QByteArray("{\"notification_id\": 8, \"object_type\": \"call\", \"object_id\": \"t\"}") << "ringing"
            << QVariant(true);
        // The date is as fresh as in the ringing call, so only the object type keeps this one
        // silent.
        QTest::newRow("recent chat does not ring")
            << QByteArray("{\"notification_id\": 9, \"object_type\": \"chat\", \"object_id\": \"t/1\", "
                          "\"datetime\": \"" +
                   now + "\"}")
            << "ringing" << QVariant(false);

        QTest::newRow("should not notify")
            << QByteArray("{\"shouldNotify\": false}") << "notifyUser" << QVariant(false);
        // The string "no" is not a JSON boolean. It does not count as false, and the default of
        // notifying applies.
        QTest::newRow("should notify not a bool")
            << QByteArray("{\"shouldNotify\": \"no\"}") << "notifyUser" << QVariant(true);
        QTest::newRow("no should notify") << QByteArray("{}") << "notifyUser" << QVariant(true);
        QTest::newRow("path link on the account's server")
            << QByteArray("{\"link\": \"/index.php/call/x\"}") << "link" << QVariant(base + "/index.php/call/x");
        QTest::newRow("other server's link keeps its own port")
            << QByteArray("{\"link\": \"https://other.example/x\"}") << "link" << QVariant("https://other.example/x");
        // The link becomes empty but the notification itself is still listed, as the shared test
        // body expects exactly one entry.
        QTest::newRow("scheme without host is dropped")
            << QByteArray("{\"link\": \"javascript:alert(1)\"}") << "link" << QVariant(QString());
    }

    void notificationBecomesActivity()
    {
        QFETCH(QByteArray, notification);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);

        serveOnce(200, ocsBody(QJsonArray {json(notification)}));
        const Fetch f = fetchNotifications(accountState.data());
        QCOMPARE(f.lists, 1);
        QCOMPARE(f.notifications.size(), 1);
        // The leading :: is needed because QFETCH has declared a local variable `field`, which
        // hides the function of that name.
        QCOMPARE(::field(f.notifications.first(), f.calls, field), expected);
    }

    // The bare token "tok3" has no message id, so a reply could not refer to a message. The
    // warning is expected exactly once.
    void callWithoutMessageIdSaysSo()
    {
        // Has to exist before the fetch, since the message is logged while the reply is handled.
        LogCapture log;
        serveOnce(200, ocsBody(QJsonArray {json("{\"object_type\": \"call\", \"object_id\": \"tok3\"}")}));
        const Fetch f = fetchNotifications(accountState.data());
        QCOMPARE(f.notifications.size(), 1);
        QCOMPARE(log.count(QStringLiteral("will not be possible because the notification doesn't contain the message "
                                          "ID.")),
            1);
        // The ringing copy is taken before the reply action is added.
        QCOMPARE(f.calls.size(), 1);
        QVERIFY(f.calls.first().links.isEmpty());
    }

    // ---- Actions ----

    void dismissalReportsTheServersStatus_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("networkErrors");

        // The server answers XML with an encoding in its prologue unless JSON is asked for.
        QTest::newRow("dismissed, XML") << true << QString() << 200 << 0;
        QTest::newRow("dismissed, JSON") << true << QStringLiteral("format=json") << 200 << 0;
        QTest::newRow("unknown notification") << false << QString() << 404 << 1;
    }

    void dismissalReportsTheServersStatus()
    {
        QFETCH(bool, existing);
        QFETCH(QString, query);
        QFETCH(int, code);
        QFETCH(int, networkErrors);

        const qint64 id = server->activityApp().addNotification(user, json("{\"subject\": \"Dismiss me\"}"));
        // An id 1000 above the newest one belongs to no notification, so the server answers 404
        // while the real notification stays.
        QUrl link = notificationsUrl(QStringLiteral("/%1").arg(existing ? id : id + 1000));
        link.setQuery(query);
        const Confirm c = runConfirmJob(account, link, "DELETE");
        QCOMPARE(c.finished, 1);
        QCOMPARE(c.code, code);
        QCOMPARE(c.networkErrors, networkErrors);
        // init() left the list empty, so the one added here is either gone (0) or untouched (1).
        QCOMPARE(server->activityApp().notificationCount(user), existing ? 0 : 1);
    }

    void actionSuccessNeedsTheRequestAndTheBodyToSaySo_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");

        // OCS version 1 uses 100 for success. The job passes the number on as it stands and does
        // not turn it into 200.
        QTest::newRow("OCS v1 success")
            << 200 << QByteArray("<?xml version='1.0'?><ocs><meta><statuscode>100</statuscode></meta></ocs>") << 100;
        // The status in the body wins over the HTTP success around it, so a refused action is not
        // taken for done.
        QTest::newRow("failure inside 200")
            << 200 << QByteArray("<?xml version=\"1.0\"?>\n<ocs><meta><statuscode>997</statuscode></meta></ocs>")
            << 997;
        // Here the HTTP status wins: a body that claims success cannot cover a failed request.
        QTest::newRow("HTTP error with a success body")
            << 500 << QByteArray("<ocs><meta><statuscode>100</statuscode></meta></ocs>") << 500;
        // Only a statuscode inside meta counts. One in the data part is ignored, and the HTTP
        // status 200 is reported.
        QTest::newRow("status elsewhere than in meta")
            << 200 << QByteArray("<ocs><data><statuscode>100</statuscode></data></ocs>") << 200;
        QTest::newRow("JSON failure") << 200 << ocsBody(QJsonArray(), 404) << 404;
        // 5000 nested elements that are never closed. Reading them has to end without exhausting
        // the stack; the statuscode is not within meta, so the result is the HTTP status.
        QTest::newRow("deep document") << 200
                                       << QByteArray(QByteArray("<a>").repeated(5000) + "<statuscode>100</statuscode>")
                                       << 200;
    }

    void actionSuccessNeedsTheRequestAndTheBodyToSaySo()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        // The action goes to another app than the notifications, so the default path pattern would
        // not catch it.
        serveOnce(status, body, QStringLiteral(".*/apps/files_sharing/.*"));
        QUrl link = server->url();
        link.setPath(QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/remote_shares/pending/1"));
        const Confirm c = runConfirmJob(account, link, "POST");
        QCOMPARE(c.finished, 1);
        QCOMPARE(c.code, code);
    }

    void actionOfAnotherServerNeverGetsTheAccount_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("openedInBrowser");

        QTest::newRow("web link") << QStringLiteral("http") << true;
        // A link that is not a web address is neither requested nor given to the browser; the
        // action simply ends.
        QTest::newRow("other scheme") << QStringLiteral("ftp") << false;
    }

    void actionOfAnotherServerNeverGetsTheAccount()
    {
        QFETCH(QString, scheme);
        QFETCH(bool, openedInBrowser);

        // The same host on another port is another server.
        TinyHttpServer other;
        QVERIFY(other.start());
        QUrl link = other.url(QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/1"));
        // Only the scheme changes. Host, port and path still name the second server, so a request
        // sent regardless of the scheme would have somewhere to go.
        link.setScheme(scheme);
        const Confirm c = runConfirmJob(account, link, "DELETE");
        QCOMPARE(c.finished, 1);
        // 0 is the code for an action the job did not send itself, also when the link was opened
        // in the browser.
        QCOMPARE(c.code, 0);
        // The test's open handler only records the link, so a request arriving here could come
        // from nothing but the job with the account's credentials.
        QVERIFY(other.requests().isEmpty());
        QCOMPARE(opened, openedInBrowser ? QList<QUrl> {link} : QList<QUrl> {});
    }

    void invalidLinkEndsTheJob()
    {
        LogCapture log;
        // The bracket of the IPv6 host is never closed, which makes the QUrl invalid. The job
        // still has to report and delete itself, or its owner would wait for it.
        const Confirm c = runConfirmJob(account, QUrl(QStringLiteral("http://[::1")), "POST");
        QCOMPARE(c.finished, 1);
        QCOMPARE(c.code, 0);
        QCOMPARE(log.count(QStringLiteral("Attempt to trigger invalid URL: ")), 1);
    }

    void verbOutsideTheFourIsNotSent()
    {
        const qint64 id = server->activityApp().addNotification(user, json("{\"subject\": \"Keep me\"}"));
        // The verb is compared with its case: "delete" is not DELETE. That the notification is
        // still there afterwards shows that nothing reached the server.
        const Confirm c = runConfirmJob(account, notificationsUrl(QStringLiteral("/%1").arg(id)), "delete");
        QCOMPARE(c.finished, 1);
        QCOMPARE(c.code, 0);
        QCOMPARE(server->activityApp().notificationCount(user), 1);
    }

    void accountLink_data()
    {
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("same");

        QTest::newRow("same") << "https://cloud.example/"
                              << "https://cloud.example/ocs/x" << true;
        // 443 is the default port of https, so a link that spells it out and one that leaves it
        // out name the same server.
        QTest::newRow("default port spelt out") << "https://cloud.example"
                                                << "https://cloud.example:443/x" << true;
        QTest::newRow("host case") << "https://cloud.example"
                                   << "https://CLOUD.example/x" << true;
        // The reverse: the account's port is 8443 and the link means 443, so the hosts agree but
        // the servers differ.
        QTest::newRow("other port") << "https://cloud.example:8443"
                                    << "https://cloud.example/x" << false;
        // Same host, but credentials sent to the http address would travel unencrypted.
        QTest::newRow("downgrade") << "https://cloud.example"
                                   << "http://cloud.example/x" << false;
        // The account's URL is a plain text prefix of this link, so comparing strings would accept
        // it; the hosts have to be compared whole.
        QTest::newRow("other host") << "https://cloud.example"
                                    << "https://cloud.example.evil/x" << false;
        // What stands before the @ is user information. The host of this link is evil.example.
        QTest::newRow("user info trick") << "https://cloud.example"
                                         << "https://cloud.example@evil.example/x" << false;
        // A relative link has no scheme or host to compare, so it has to be resolved against the
        // account's URL before it can pass.
        QTest::newRow("relative") << "https://cloud.example"
                                  << "/ocs/x" << false;
    }

    void accountLink()
    {
        QFETCH(QString, accountUrl);
        QFETCH(QString, link);
        QFETCH(bool, same);
        QCOMPARE(NotificationConfirmJob::isAccountLink(QUrl(accountUrl), QUrl(link)), same);
    }

    // ---- Chat ----

    void chatReplyTextTravelsInTheBody()
    {
        // Holds the characters that break most easily in transit: & and ? separate parts of a
        // query, + can be read as a space, and the accented letter needs UTF-8.
        const QString text = QStringLiteral("See you at 5 & bring +1 \u00e9clair?");
        auto *reply = new ChirrowReply(accountState.data(), this);
        QPointer<ChirrowReply> guard(reply);
        QSignalSpy sent(reply, &ChirrowReply::replyMessageSent);
        reply->sendReplyMessage(QStringLiteral("room7"), text, QStringLiteral("42"));
        QVERIFY(sent.wait(30000));
        QCOMPARE(sent.first().first().toString(), text);
        // The reply object deletes itself after reporting; its parent, the test object, would keep
        // it until the end of the run.
        QTRY_VERIFY(guard.isNull());

        const auto replies = server->chatApp().replies();
        QVERIFY(!replies.isEmpty());
        // The server collects replies over all slots, so the one just sent is the last.
        const auto &posted = replies.last();
        QCOMPARE(posted.user, user);
        QCOMPARE(posted.token, QStringLiteral("room7"));
        QCOMPARE(posted.message, text);
        QCOMPARE(posted.replyTo, QStringLiteral("42"));
        // "See" is the text's first word and needs no escaping, so it would show up in the request
        // target whatever encoding was used.
        QVERIFY2(!posted.target.contains("message") && !posted.target.contains("See"), posted.target.constData());
        QVERIFY2(!posted.target.contains("replyTo"), posted.target.constData());
    }

    void failedChatReplyStillEnds()
    {
        // Both levels report 404, HTTP and OCS. The sender still hears back, and the empty text
        // tells it that nothing was posted.
        serveOnce(404, ocsBody(QJsonArray(), 404), QStringLiteral(".*/apps/chattock/.*"));
        auto *reply = new ChirrowReply(accountState.data(), this);
        QSignalSpy sent(reply, &ChirrowReply::replyMessageSent);
        reply->sendReplyMessage(QStringLiteral("room7"), QStringLiteral("hello"), QString());
        QVERIFY(sent.wait(30000));
        QCOMPARE(sent.first().first().toString(), QString());
    }

    void malformedConversationTokenIsNeverSent()
    {
        // Put into the chat path unchecked, the dots would lead out of the chat app to the
        // notifications collection. Both classes that build a path from a token have to refuse it.
        const QString token = QStringLiteral("../../../notifications/api/v2/notifications");
        auto *reply = new ChirrowReply(accountState.data(), this);
        QSignalSpy sent(reply, &ChirrowReply::replyMessageSent);
        reply->sendReplyMessage(token, QStringLiteral("hello"), QString());
        // wait() only counts signals that arrive after it is called, so the refusal has to come
        // through the event loop and not from inside sendReplyMessage().
        QVERIFY(sent.wait(30000));
        QCOMPARE(sent.first().first().toString(), QString());

        CallStateChecker checker;
        checker.setAccountState(accountState.data());
        checker.setToken(token);
        checker.startCallStateCheck();
        // The check creates its job as a child of the checker; no child means that no request was
        // started.
        QVERIFY(!checker.findChild<JsonApiJob *>());
        for (const auto &r : server->requestLog())
            QVERIFY2(!r.path.contains(QLatin1String("chattock")), qPrintable(r.path));
    }

    // ---- Call state ----

    void callStateDecidesWhetherToStop_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QStringList>("participants");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("stops");

        // The server version selects both the API version asked (v4 or v1) and the key that names
        // a participant (actorId or userId).
        QTest::newRow("joined here (actorId)") << "30.0.2.1" << QStringList {"bob", user} << true << true;
        QTest::newRow("others only") << "30.0.2.1" << QStringList {"bob"} << true << false;
        QTest::newRow("older server (userId)") << "21.0.3" << QStringList {user} << true << true;
        QTest::newRow("older server, others only") << "21.0.3" << QStringList {"bob"} << true << false;
        // The server knows this call and lists nobody in it, so the caller has hung up.
        QTest::newRow("abandoned") << "30.0.2.1" << QStringList() << true << true;
        // The token is never registered with the server. An answer that does not describe the call
        // is no proof that it ended, so the ringing goes on.
        QTest::newRow("unknown call keeps ringing") << "30.0.2.1" << QStringList() << false << false;
    }

    void callStateDecidesWhetherToStop()
    {
        QFETCH(QString, serverVersion);
        QFETCH(QStringList, participants);
        QFETCH(bool, known);
        QFETCH(bool, stops);

        // The counter gives each row its own token. Otherwise participants set by an earlier row
        // would still be on the server for the row with the unknown call.
        static int calls = 0;
        const QString token = QStringLiteral("call%1").arg(++calls);
        if (known)
            server->chatApp().setCallParticipants(token, participants);
        account->setServerVersion(serverVersion);
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        checker.setAccountState(accountState.data());
        checker.setToken(token);
        // Setting the account state and the token is enough to put the checker to work; there is
        // no separate start.
        QVERIFY(checker.checking());
        checker.startCallStateCheck();
        auto *job = checker.findChild<JsonApiJob *>();
        QVERIFY(job);
        // The job is deleted once its answer has been handled, so its destruction marks the moment
        // when the checker has decided.
        QSignalSpy answered(job, &QObject::destroyed);
        QVERIFY(answered.wait(30000));
        // Put back before the comparisons, because a failing one leaves the slot at once and later
        // slots would run against the wrong version.
        account->setServerVersion(DevServerOptions().serverVersion);
        QCOMPARE(stop.count(), stops ? 1 : 0);
        QCOMPARE(checker.checking(), !stops);

        // The check must have used the path of the right API version: version 30 asks v4, and 21
        // asks v1.
        const bool v4 = serverVersion.startsWith(QLatin1String("30"));
        bool asked = false;
        for (const auto &r : server->requestLog()) {
            asked =
                asked || r.path.endsWith(QStringLiteral("/apps/chattock/api/%1/call/%2").arg(v4 ? "v4" : "v1", token));
        }
        QVERIFY(asked);
    }

    void ringingStopsAfterAMinute()
    {
        // A call nobody answers, in a room the server keeps open with others in it.
        server->chatApp().setCallParticipants(QStringLiteral("longcall"), {QStringLiteral("bob")});
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        checker.setAccountState(accountState.data());
        checker.setToken(QStringLiteral("longcall"));
        QVERIFY(checker.checking());

        // The clock is moved by hand, so the minute passes without waiting. At 59 seconds the
        // limit is not reached, and the elapsed timer leads to another request.
        GuiClock::advance(59000);
        checker.slotStatusCheckTimerElapsed();
        QCOMPARE(stop.count(), 0);
        auto *job = checker.findChild<JsonApiJob *>();
        QVERIFY(job); // still asking the server
        // The first request has to be finished before the second step. A job still running would
        // make the later check for no job fail.
        QSignalSpy answered(job, &QObject::destroyed);
        QVERIFY(answered.wait(30000));

        // Counted by path: the account's own checks may ask the server meanwhile.
        const auto callChecks = [this] {
            // Both iterators have to come from the same container, so the log is held in a local
            // and requestLog() is not called twice.
            const auto log = server->requestLog();
            return std::count_if(log.cbegin(), log.cend(), [](const DevServerRequestRecord &request) {
                return request.path.endsWith(QLatin1String("/call/longcall"));
            });
        };
        const auto asked = callChecks();
        // 59 + 1 seconds make the full minute. The checker now stops by itself, without a new
        // request, though bob is still in the call.
        GuiClock::advance(1000);
        checker.slotStatusCheckTimerElapsed();
        // The clock is shared by the whole process, so it is reset before a failing check can
        // leave the slot.
        GuiClock::reset();
        QCOMPARE(stop.count(), 1);
        QVERIFY(!checker.checking());
        QVERIFY(!checker.findChild<JsonApiJob *>());
        QCOMPARE(callChecks(), asked);
    }

    // ---- The call dialog ----

    void callDialogClosesWhenEveryoneLeft()
    {
        QStringList qmlWarnings;
        auto *tray = Systray::instance();
        QQmlApplicationEngine parentEngine;
        tray->setTrayEngine(&parentEngine);
        connect(tray->trayEngine(), &QQmlEngine::warnings, this, [&qmlWarnings](const QList<QQmlError> &warnings) {
            for (const auto &warning : warnings)
                qmlWarnings << warning.toString();
        });

        // A known call without participants, as after the caller hung up. The dialog opens all the
        // same, and only the first check closes it.
        server->chatApp().setCallParticipants(QStringLiteral("ring1"), {});
        Activity call;
        call.type = Activity::NotificationType;
        // Only one dialog is made per notification id, even after it closed. Each test that opens
        // a dialog therefore uses an id of its own, here 801 to 805.
        call.id = 801;
        call.objectType = QStringLiteral("call");
        // The server's texts lose their bidirectional controls, which could show them
        // reordered.
        call.subject = QStringLiteral("Bob is calling you\u202Egnp.exe");
        call.chirrowNotificationData.conversationToken = QStringLiteral("ring1");
        const QString avatar = server->url().resolved(QUrl(QStringLiteral("/index.php/avatar/bob/128"))).toString();
        call.chirrowNotificationData.userAvatar = avatar;
        call.link = server->url().resolved(QUrl(QStringLiteral("/call/ring1")));
        ActivityLink answer;
        answer.label = QStringLiteral("Answer\u2067 call");
        answer.verb = "WEB";
        answer.link = call.link.toString();
        call.links << answer;

        tray->createCallDialog(call, accountState);
        QCOMPARE(callDialogs().size(), 1);
        QPointer<QQuickWindow> dialog = callDialogs().first();
        QVERIFY(dialog->isVisible());
        // U+202E reverses the display order of what follows it, so "gnp.exe" would be shown as
        // "exe.png". Only the control character is removed.
        QCOMPARE(dialog->property("subject").toString(), QStringLiteral("Bob is calling yougnp.exe"));
        // The caller's picture comes through the tray's provider, never QML's own loader,
        // which would follow the server's redirect to another host or a local file.
        QCOMPARE(dialog->property("chirrowNotificationData").toMap().value(QStringLiteral("userAvatar")).toString(),
            TrayImageSource::url({avatar}));
        QVERIFY(buttonWithText(dialog, QStringLiteral("Answer call")));
        QVERIFY(buttonWithText(dialog, QStringLiteral("Decline")));
        auto *checker = dialog->findChild<CallStateChecker *>();
        QCOMPARE(checker->token(), QStringLiteral("ring1"));
        QVERIFY(checker->checking());

        // The answer lists nobody, so the checker emits stopNotifying and the dialog closes and
        // deletes itself.
        checker->startCallStateCheck(); // the poll the timer would start five seconds in
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 30000);

        // One dialog per notification, also after the first one closed.
        tray->createCallDialog(call, accountState);
        QVERIFY(callDialogs().isEmpty());
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // The caller's id is one segment of its avatar's path, also after the image engine's
    // round trip, which undoes part of a URL's escaping: an id of "../../x?y#z" asks the
    // account's server, with the account's credentials, for no other path.
    void callersAvatarStaysInItsPath()
    {
        auto *tray = Systray::instance();
        QQmlApplicationEngine parentEngine;
        tray->setTrayEngine(&parentEngine);
        // The activity comes from a real fetch and is not built by hand, so the test covers the
        // whole way from the server's JSON to the picture request.
        serveOnce(200,
            ocsBody(QJsonArray {json("{\"notification_id\": 805, \"object_type\": \"call\", \"object_id\": "
                                     "\"ring4\", \"subjectRichParameters\": {\"user\": {\"type\": \"user\", "
                                     "\"id\": \"../../x?y#z\", \"name\": \"Mallory\"}}}")}));
        const Fetch f = fetchNotifications(accountState.data());
        QCOMPARE(f.calls.size(), 1);
        // Someone is in the call, so the dialog stays open while the picture loads.
        server->chatApp().setCallParticipants(QStringLiteral("ring4"), {QStringLiteral("bob")});
        // Removes the requests made so far; what the log holds from here on belongs to the dialog
        // or to the account's own checks.
        server->clearRequestLog();

        tray->createCallDialog(f.calls.first(), accountState);
        QCOMPARE(callDialogs().size(), 1);
        QPointer<QQuickWindow> dialog = callDialogs().first();
        // Picture requests are the GETs outside /ocs/. The raw target is used because a decoded
        // path would no longer show whether %2F or a slash was sent.
        const auto pictureTargets = [this] {
            QList<QByteArray> targets;
            for (const auto &request : server->requestLog()) {
                if (request.method == "GET" && !request.target.contains("/ocs/"))
                    targets << request.target;
            }
            return targets;
        };
        // In the id "../../x?y#z" the slash becomes %2F, the question mark %3F and the hash %23.
        // Left bare, the last two would start a query and a fragment and cut off "/128".
        const QByteArray avatar = "/index.php/avatar/..%2F..%2Fx%3Fy%23z/128";
        QTRY_VERIFY2_WITH_TIMEOUT(
            pictureTargets().contains(avatar), qPrintable(QString::fromLatin1(pictureTargets().join(' '))), 60000);
        // It is not enough that the right address was asked for: a second attempt with the escapes
        // undone would appear here.
        for (const QByteArray &target : pictureTargets())
            QVERIFY2(target == avatar, target.constData());

        QQuickItem *decline = buttonWithText(dialog, QStringLiteral("Decline"));
        QVERIFY(decline);
        // Emits the button's signal directly, so the click depends on neither the window's focus
        // nor its layout.
        QVERIFY(QMetaObject::invokeMethod(decline, "clicked"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 30000);
    }

    void answeringOpensOnlyWebLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opens");

        QTest::newRow("web link") << server->url().resolved(QUrl(QStringLiteral("/call/ring2"))).toString() << true;
        QTest::newRow("local file") << QStringLiteral("file:///etc/passwd") << false;
    }

    void answeringOpensOnlyWebLinks()
    {
        QFETCH(QString, link);
        QFETCH(bool, opens);

        QStringList qmlWarnings;
        auto *tray = Systray::instance();
        QQmlApplicationEngine parentEngine;
        tray->setTrayEngine(&parentEngine);
        connect(tray->trayEngine(), &QQmlEngine::warnings, this, [&qmlWarnings](const QList<QQmlError> &warnings) {
            for (const auto &warning : warnings)
                qmlWarnings << warning.toString();
        });
        // With bob in the call the dialog has no reason to close by itself, so its closing can be
        // put down to the click.
        server->chatApp().setCallParticipants(QStringLiteral("ring2"), {QStringLiteral("bob")});

        Activity call;
        call.type = Activity::NotificationType;
        // The two rows need different ids, since the second dialog would not be created for an id
        // already used.
        call.id = opens ? 802 : 803;
        call.objectType = QStringLiteral("call");
        call.subject = QStringLiteral("Bob is calling you");
        call.chirrowNotificationData.conversationToken = QStringLiteral("ring2");
        call.link = QUrl(link);
        ActivityLink answer;
        answer.label = QStringLiteral("Answer call");
        answer.verb = "WEB";
        answer.link = link;
        call.links << answer;
        tray->createCallDialog(call, accountState);
        QCOMPARE(callDialogs().size(), 1);
        QPointer<QQuickWindow> dialog = callDialogs().first();

        QQuickItem *button = buttonWithText(dialog, QStringLiteral("Answer call"));
        QVERIFY(button);
        QVERIFY(QMetaObject::invokeMethod(button, "clicked"));
        // The dialog closes in both rows. A refused link changes only what is opened, not the end
        // of the ringing.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 30000);
        QCOMPARE(opened, opens ? QList<QUrl> {QUrl(link)} : QList<QUrl> {});
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // Offscreen it shows and declines; under Xvfb it also saves the dialog's picture.
    void callDialogDeclines()
    {
        QStringList qmlWarnings;
        auto *tray = Systray::instance();
        QQmlApplicationEngine parentEngine;
        tray->setTrayEngine(&parentEngine);
        connect(tray->trayEngine(), &QQmlEngine::warnings, this, [&qmlWarnings](const QList<QQmlError> &warnings) {
            for (const auto &warning : warnings)
                qmlWarnings << warning.toString();
        });
        server->chatApp().setCallParticipants(QStringLiteral("ring3"), {QStringLiteral("bob")});
        // Taken as a baseline, because the server still holds the replies posted by the chat
        // tests.
        const int chatRequests = server->chatApp().replies().size();

        Activity call;
        call.type = Activity::NotificationType;
        call.id = 804;
        call.objectType = QStringLiteral("call");
        call.subject = QStringLiteral("Bob Builder would like to talk to you");
        call.chirrowNotificationData.conversationToken = QStringLiteral("ring3");
        call.link = server->url().resolved(QUrl(QStringLiteral("/call/ring3")));
        ActivityLink answer;
        answer.label = QStringLiteral("Answer call");
        answer.verb = "WEB";
        answer.link = call.link.toString();
        answer.primary = true;
        ActivityLink reply;
        reply.label = QStringLiteral("Reply");
        reply.verb = "REPLY";
        call.links << answer << reply;
        tray->createCallDialog(call, accountState);
        QCOMPARE(callDialogs().size(), 1);
        QPointer<QQuickWindow> dialog = callDialogs().first();
        // Visibility and the screenshot mean something only once the window is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        // Only the answer and the decline buttons show; the reply action has none.
        QVERIFY(!buttonWithText(dialog, QStringLiteral("Reply"))->isVisible());

        // Only an X server gives a picture worth keeping; on other platforms the rest of the test
        // runs unchanged.
        if (GuiTest::drawsOnXServer()) {
            QVERIFY(GuiTest::saveScreenshot(dialog, QStringLiteral("call-dialog")));
        }

        QQuickItem *decline = buttonWithText(dialog, QStringLiteral("Decline"));
        QVERIFY(decline);
        QVERIFY(QMetaObject::invokeMethod(decline, "clicked"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 30000);
        // Declining tells the server nothing and opens nothing.
        QVERIFY(opened.isEmpty());
        QCOMPARE(server->chatApp().replies().size(), chatRequests);
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // ---- Apps and avatars ----

    void appsModelListsTheServersAppsButTheChat()
    {
        // The chat app stands in the middle, so leaving it out has to move "Activity" up to row 1
        // and not merely shorten the list.
        const QJsonArray apps {
            json("{\"id\": \"files\", \"name\": \"Files\", \"href\": \"/index.php/apps/files/\", "
                 "\"icon\": \"/apps/files/img/app.svg\"}"),
            json("{\"id\": \"chattock\", \"name\": \"Chirrow\", \"href\": \"/index.php/apps/chattock/\", "
                 "\"icon\": \"/apps/chattock/img/app.svg\"}"),
            json("{\"id\": \"activity\", \"name\": \"Activity\", \"href\": \"/index.php/apps/activity/\", "
                 "\"icon\": \"/apps/activity/img/activity.svg\"}"),
        };
        const auto fetchApps = [this](const QJsonArray &list) {
            return GuiTest::serveNavigationApps(*server, accountState.data(), list);
        };

        UserAppsModel *model = UserAppsModel::instance();
        // Watches the model during the whole slot and reports broken model rules, such as wrong
        // row signals on a rebuild, as test failures.
        QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The model's source reads this variable at each call, so setting it to null later means
        // that there is no current account.
        AccountState *current = accountState.data();
        UserAppsModel::setCurrentAccountSource([&current] { return current; });

        QVERIFY(fetchApps(apps));
        model->buildAppList();
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(model->index(0).data(UserAppsModel::AppNameRole).toString(), QStringLiteral("Files"));
        QCOMPARE(model->index(1).data(UserAppsModel::AppNameRole).toString(), QStringLiteral("Activity"));
        QCOMPARE(model->index(0).data(UserAppsModel::AppUrlRole).toUrl(),
            server->url().resolved(QUrl(QStringLiteral("/index.php/apps/files/"))));
        // Fetched through the tray's image provider, which asks only the account's server.
        QCOMPARE(model->index(1).data(UserAppsModel::AppIconUrlRole).toString(),
            TrayImageSource::url(
                {server->url().resolved(QUrl(QStringLiteral("/apps/activity/img/activity.svg"))).toString()}));
        QCOMPARE(model->roleNames().value(UserAppsModel::AppIconUrlRole), QByteArray("appIconUrl"));
        // The model answers its own roles only; for others it returns an invalid value.
        QVERIFY(!model->index(0).data(Qt::DisplayRole).isValid());

        // The account deletes its old apps when it fetches them again: the rows never read
        // freed memory (the account's tray user may rebuild the list at once), and the rebuild
        // lists the new apps.
        QJsonArray withoutChat = apps;
        // Index 1 is the chat app. With Mail appended the list is Files, Activity, Mail, so the
        // rebuilt model has three rows and Mail is row 2.
        withoutChat.removeAt(1);
        withoutChat.append(json("{\"id\": \"mail\", \"name\": \"Mail\", \"href\": \"/index.php/apps/mail/\"}"));
        QVERIFY(fetchApps(withoutChat));
        // Before the rebuild both an empty answer and the old "Files" are acceptable, depending on
        // whether the list was already rebuilt or cleared.
        const QVariant firstName = model->index(0).data(UserAppsModel::AppNameRole);
        QVERIFY(!firstName.isValid() || firstName.toString() == QStringLiteral("Files"));
        model->buildAppList();
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(model->index(2).data(UserAppsModel::AppNameRole).toString(), QStringLiteral("Mail"));

        current = nullptr;
        // Without a current account the list becomes empty, and the rows of the previous account
        // do not remain.
        model->buildAppList();
        QCOMPARE(model->rowCount(), 0);

        // Opening an app goes through the same handler as other links. The https address is
        // recorded and the local file is refused, which leaves one entry.
        model->openAppUrl(QUrl(QStringLiteral("https://cloud.example/index.php/apps/files/")));
        model->openAppUrl(QUrl(QStringLiteral("file:///etc/passwd")));
        QCOMPARE(opened, QList<QUrl> {QUrl(QStringLiteral("https://cloud.example/index.php/apps/files/"))});
    }

    void avatarProvider_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("image");

        QTest::newRow("white fallback") << QStringLiteral("fallbackWhite") << true;
        QTest::newRow("black fallback") << QStringLiteral("fallbackBlack") << true;
        // The id can be read here because the account was registered in initTestCase, before any
        // data function runs.
        QTest::newRow("account with avatar") << account->id() << true;
        QTest::newRow("unknown account") << QStringLiteral("4242") << false;
    }

    void avatarProvider()
    {
        QFETCH(QString, id);
        QFETCH(bool, image);

        // Set anew for each row, so the test does not depend on the avatar that the login or
        // another slot left behind.
        QImage avatar(64, 64, QImage::Format_ARGB32);
        avatar.fill(Qt::red);
        account->setAvatar(avatar);
        ImageProvider provider;
        QSize size(-1, -1);
        const QImage result = provider.requestImage(id, &size, QSize(16, 16));
        QCOMPARE(!result.isNull(), image);
        if (!image)
            return;
        // Round pictures: transparent corners, something drawn in the middle.
        QCOMPARE(qAlpha(result.pixel(0, 0)), 0);
        QVERIFY(qAlpha(result.pixel(result.width() / 2, result.height() / 2)) > 0);
        // The fallbacks come in their own fixed size: 128 by 128 although 16 by 16 was asked for.
        if (id.startsWith(QLatin1String("fallback")))
            QCOMPARE(result.size(), QSize(128, 128));
    }

    // An account that exists but has no avatar gives a null image, just like an unknown id. The
    // null size pointer has to be accepted too, as callers may not want the size.
    void accountWithoutAvatarHasNoImage()
    {
        account->setAvatar(QImage());
        ImageProvider provider;
        QVERIFY(provider.requestImage(account->id(), nullptr, QSize()).isNull());
    }
};

// The class is declared with Q_OBJECT in a .cpp file, so the moc output has to be included below,
// after the full declaration.
DRAVIK_QUICK_TEST_MAIN(TestTrayNotifications)

#include "testtraynotifications.moc"
