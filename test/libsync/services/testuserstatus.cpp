// The user status over OCS and the profile card, against a loopback server
// that plays the user_status and hovercard APIs.

#include "account/account.h"
#include "services/ocsprofileconnector.h"
#include "services/ocsuserstatusconnector.h"

#include "logcapture.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmapCache>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

namespace {

using Request = TinyHttpServer::Request;
using Response = TinyHttpServer::Response;

// Wraps the data in the OCS envelope, {"ocs": {"meta": {"statuscode": n}, "data": ...}}. The
// status code goes into the JSON only; the HTTP status keeps the default of Response. A 404 from
// here therefore tests that the client reads the code inside the body.
Response ocs(const QJsonValue &data, int statusCode = 200)
{
    const QJsonObject body {{QStringLiteral("ocs"),
        QJsonObject {{QStringLiteral("meta"), QJsonObject {{QStringLiteral("statuscode"), statusCode}}},
            {QStringLiteral("data"), data}}}};
    Response response;
    response.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return response;
}

// Drops the query so that tests compare the path alone, for example "/a/b?format=json" becomes
// "/a/b". The path keeps its percent-encoding, which the hovercard tests rely on.
QByteArray pathOf(const Request &request)
{
    return request.target.left(request.target.indexOf('?'));
}

// Builds alice's account with a user_status capability. The two flags let a test switch off the
// whole feature or only the emoji support, since the connector is expected to refuse such calls
// itself.
AccountPtr account(const TinyHttpServer &server, bool userStatus = true, bool emoji = true)
{
    auto account = Account::create();
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
    // Before the URL: the account's own connector then fetches nowhere, and
    // the server sees only what the test sends.
    account->setCapabilities({{QStringLiteral("user_status"),
        QVariantMap {{QStringLiteral("enabled"), userStatus}, {QStringLiteral("supports_emoji"), emoji}}}});
    account->setUrl(server.url(QStringLiteral("/")));
    return account;
}

// The shared stem of the status requests: GET reads it, and "/status", "/message",
// "/message/custom" and "/message/predefined" are appended for changes.
const QByteArray statusPath = "/ocs/v2.php/apps/user_status/api/v1/user_status";

// Counts the warnings about icons that could not be used, to wait for them.
int unusableIconWarnings = 0;
// What qInstallMessageHandler() returned when countingHandler() was installed. Messages are passed
// on to it, so it has to be set while that handler is active.
QtMessageHandler previousHandler = nullptr;
// Counts and then forwards each message. Forwarding is necessary because QTest::ignoreMessage() is
// matched in QTest's own handler; if messages stopped here, the expected warnings would be
// reported as not received.
void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("Could not load Svg icon from data"))) {
        ++unusableIconWarnings;
    }
    previousHandler(type, context, message);
}

} // namespace

// Drives the status and profile connectors against a TinyHttpServer whose handler plays the API.
// The tests look at both sides: the requests the server recorded, and the signals and state of the
// connector. The server accumulates requests over a whole test, so the expected sizes are running
// totals.
class TestUserStatus : public QObject
{
    Q_OBJECT

private slots:
    // The rows cover normalising and defaults: upper case and surrounding spaces in the first, an
    // unknown state in the second, absent fields in the third, and no data object at all in the
    // last. Unknown or absent states are expected to read as Online.
    void fetchParsesStatus_data()
    {
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<UserStatus::OnlineStatus>("state");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("predefined");
        // A plain number stands in for the optional clear time, with a negative value for one that
        // is not set.
        QTest::addColumn<qint64>("clearAt"); // -1: none

        QTest::newRow("dnd in capitals") << QJsonValue(QJsonObject {{QStringLiteral("status"), QStringLiteral("DND")},
                                                {QStringLiteral("message"), QStringLiteral("  In a meeting ")},
                                                {QStringLiteral("messageId"), QStringLiteral("meeting")},
                                                {QStringLiteral("messageIsPredefined"), true},
                                                {QStringLiteral("clearAt"), 1700000000}})
                                         << UserStatus::OnlineStatus::DoNotDisturb << QStringLiteral("In a meeting")
                                         << true << qint64(1700000000);
        QTest::newRow("unknown word is online")
            << QJsonValue(QJsonObject {
                   {QStringLiteral("status"), QStringLiteral("busy")}, {QStringLiteral("clearAt"), QJsonValue()}})
            << UserStatus::OnlineStatus::Online << QString() << false << qint64(-1);
        QTest::newRow("away") << QJsonValue(QJsonObject {{QStringLiteral("status"), QStringLiteral("away")}})
                              << UserStatus::OnlineStatus::Away << QString() << false << qint64(-1);
        QTest::newRow("no data") << QJsonValue() << UserStatus::OnlineStatus::Online << QString() << false
                                 << qint64(-1);
    }

    void fetchParsesStatus()
    {
        QFETCH(QJsonValue, data);
        QFETCH(UserStatus::OnlineStatus, state);
        QFETCH(QString, message);
        QFETCH(bool, predefined);
        QFETCH(qint64, clearAt);

        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const Request &) { return ocs(data); });
        // The local cannot be called account: inside its own initializer that name would already
        // mean the variable and hide the function. Being declared before the connector, it also
        // outlives it.
        const auto connectorAccount = account(server);
        OcsUserStatusConnector connector(connectorAccount);
        QSignalSpy fetched(&connector, &UserStatusConnector::userStatusFetched);
        QSignalSpy changed(&connector, &UserStatusConnector::serverUserStatusChanged);

        connector.fetchUserStatus();
        connector.fetchUserStatus(); // already running: one request
        QVERIFY(fetched.wait(30000));
        // Both calls were made before the event loop ran, so the second found the first one still
        // pending and must not have sent its own request.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().verb, QByteArray("GET"));
        QCOMPARE(pathOf(server.requests().first()), statusPath);

        const auto status = connector.userStatus();
        QCOMPARE(status.state(), state);
        QCOMPARE(status.message(), message);
        QCOMPARE(status.messagePredefined(), predefined);
        // Checked before the value is read, because only a valid optional may be dereferenced.
        QCOMPARE(status.clearAt().isValid(), clearAt >= 0);
        if (clearAt >= 0) {
            QCOMPARE(status.clearAt()->_type, ClearAtType::Timestamp);
            QCOMPARE(qint64(status.clearAt()->_timestamp), clearAt);
        }
        // The connector starts out as Online, so an Online answer is no change and must not be
        // announced, while DoNotDisturb and Away each give one signal.
        QCOMPARE(changed.count(), state == UserStatus::OnlineStatus::Online ? 0 : 1);
    }

    void errors()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        // Every request that does get through is answered with an OCS failure, for the second half
        // of the test.
        server.setHandler([](const Request &) { return ocs(QJsonObject(), 404); });

        // Disables user_status in the capabilities, so all three operations have to be turned down
        // without asking the server.
        const auto unsupportedAccount = account(server, false);
        OcsUserStatusConnector unsupported(unsupportedAccount);
        QSignalSpy unsupportedError(&unsupported, &UserStatusConnector::error);
        unsupported.fetchUserStatus();
        unsupported.fetchPredefinedStatuses();
        unsupported.setUserStatus(UserStatus());
        // Read without waiting: these errors are emitted during the calls themselves.
        QCOMPARE(unsupportedError.count(), 3);
        for (const auto &args : unsupportedError) {
            QCOMPARE(
                args.first().value<UserStatusConnector::Error>(), UserStatusConnector::Error::UserStatusNotSupported);
        }
        // Confirms that the refusals were made locally.
        QCOMPARE(server.requests().size(), 0);

        const auto connectorAccount = account(server);
        OcsUserStatusConnector connector(connectorAccount);
        QSignalSpy error(&connector, &UserStatusConnector::error);
        connector.fetchUserStatus();
        QVERIFY(error.wait(30000));
        // The spy keeps earlier entries, so the newest one is looked at. The error has to name the
        // operation that failed: fetching here, clearing below, though the server answers both
        // alike.
        QCOMPARE(error.last().first().value<UserStatusConnector::Error>(),
            UserStatusConnector::Error::CouldNotFetchUserStatus);
        connector.clearMessage();
        QVERIFY(error.wait(30000));
        QCOMPARE(
            error.last().first().value<UserStatusConnector::Error>(), UserStatusConnector::Error::CouldNotClearMessage);
    }

    void predefinedStatuses()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        // Four entries with different gaps: a complete one, one without message and with a null
        // clear time, one that is no object, and one with nearly everything absent.
        const QJsonArray list {
            QJsonObject {{QStringLiteral("id"), QStringLiteral("meeting")},
                {QStringLiteral("message"), QStringLiteral("In a meeting")},
                {QStringLiteral("clearAt"),
                    QJsonObject {{QStringLiteral("type"), QStringLiteral("period")}, {QStringLiteral("time"), 3600}}}},
            QJsonObject {{QStringLiteral("id"), QStringLiteral("vacation")}, {QStringLiteral("clearAt"), QJsonValue()}},
            QJsonValue(42), // not an object: skipped
            QJsonObject {{QStringLiteral("clearAt"), QJsonObject {{QStringLiteral("type"), QStringLiteral("end-of")}}}},
        };
        server.setHandler([&](const Request &) { return ocs(list); });
        const auto connectorAccount = account(server);
        OcsUserStatusConnector connector(connectorAccount);
        QSignalSpy fetched(&connector, &UserStatusConnector::predefinedStatusesFetched);
        connector.fetchPredefinedStatuses();
        QVERIFY(fetched.wait(30000));
        QCOMPARE(
            pathOf(server.requests().first()), QByteArray("/ocs/v2.php/apps/user_status/api/v1/predefined_statuses"));

        const auto statuses = fetched.first().first().value<QVector<UserStatus>>();
        // The number 42 is dropped instead of becoming an empty status, so the later entry moves
        // up: what was index 3 in the JSON is statuses[2] here.
        QCOMPARE(statuses.size(), 3);
        QCOMPARE(statuses[0].id(), QStringLiteral("meeting"));
        // The entry itself carries no such flag; coming from the predefined list is what marks it.
        QVERIFY(statuses[0].messagePredefined());
        QCOMPARE(statuses[0].clearAt()->_type, ClearAtType::Period);
        // A period is a length in seconds, here one hour, not a point in time as in the Timestamp
        // case.
        QCOMPARE(statuses[0].clearAt()->_period, 3600);
        // A placeholder text is filled in for the absent message, as the id and the icon get
        // theirs in the last entry.
        QCOMPARE(statuses[1].message(), QStringLiteral("No message"));
        QVERIFY(!statuses[1].clearAt().isValid());
        QCOMPARE(statuses[2].id(), QStringLiteral("no-id"));
        QCOMPARE(statuses[2].icon(), QStringLiteral("no-icon"));
        QCOMPARE(statuses[2].clearAt()->_type, ClearAtType::EndOf);
        // The entry says "end-of" but not of what; the day is taken as the default.
        QCOMPARE(statuses[2].clearAt()->_endof, QStringLiteral("day"));
    }

    // One setUserStatus() call spreads over several requests. First a state and a custom message
    // change together, then a predefined message is set while the state stays the same.
    void setStatus()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        // The reply to the state change carries no message, while the answers to the message
        // change and the final fetch do. A path ending in "/user_status" does not match the
        // "/status" test, because of the slash.
        server.setHandler([&](const Request &request) {
            if (request.verb == "PUT" && pathOf(request).endsWith("/status")) {
                return ocs(QJsonObject {{QStringLiteral("status"), QStringLiteral("dnd")}});
            }
            return ocs(QJsonObject {{QStringLiteral("status"), QStringLiteral("dnd")},
                {QStringLiteral("message"), QStringLiteral("Focus")}, {QStringLiteral("icon"), QStringLiteral("🎯")}});
        });
        const auto connectorAccount = account(server);
        OcsUserStatusConnector connector(connectorAccount);
        QSignalSpy set(&connector, &UserStatusConnector::userStatusSet);
        QSignalSpy fetched(&connector, &UserStatusConnector::userStatusFetched);

        ClearAt inAnHour;
        inAnHour._type = ClearAtType::Timestamp;
        // Larger than 2147483647, the greatest signed 32-bit value, so a conversion to int on the
        // way would show.
        inAnHour._timestamp = 4102444800; // beyond 2038, written in full
        connector.setUserStatus(UserStatus(QString(), QStringLiteral("Focus"), QStringLiteral("🎯"),
            UserStatus::OnlineStatus::DoNotDisturb, false, inAnHour));
        // The fetch comes after the changes, so waiting for it means that both have been answered.
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 30000);
        // One signal for the state and one for the message.
        QCOMPARE(set.count(), 2);

        // Two PUTs and the GET that reads the result back.
        QCOMPARE(server.requests().size(), 3);
        // Keyed by verb and path because the test does not depend on the order of the requests.
        // Equal keys would overwrite each other, but with three requests in total and three keys
        // found below, each was sent once.
        QHash<QByteArray, QJsonObject> bodies;
        for (const auto &request : server.requests()) {
            bodies.insert(request.verb + ' ' + pathOf(request), QJsonDocument::fromJson(request.body).object());
        }
        // Compares the whole object, so an additional field would fail the test.
        QCOMPARE(bodies.value("PUT " + statusPath + "/status"),
            (QJsonObject {{QStringLiteral("statusType"), QStringLiteral("dnd")}}));
        const auto custom = bodies.value("PUT " + statusPath + "/message/custom");
        QCOMPARE(custom.value(QStringLiteral("message")).toString(), QStringLiteral("Focus"));
        QCOMPARE(custom.value(QStringLiteral("statusIcon")).toString(), QStringLiteral("🎯"));
        // Goes through QVariant to read a 64-bit number; QJsonValue::toInt() would give 0 for a
        // value that does not fit an int.
        QCOMPARE(custom.value(QStringLiteral("clearAt")).toVariant().toLongLong(), qint64(4102444800));
        QVERIFY(bodies.contains("GET " + statusPath));
        QCOMPARE(connector.userStatus().state(), UserStatus::OnlineStatus::DoNotDisturb);
        QCOMPARE(connector.userStatus().message(), QStringLiteral("Focus"));

        // Same state again, a predefined message without clear time: only the message goes out.
        server.setHandler([](const Request &) {
            return ocs(QJsonObject {{QStringLiteral("status"), QStringLiteral("dnd")}});
        });
        // Marks where the second round begins: with the three earlier requests recorded, its first
        // one is at index 3.
        const int before = server.requests().size();
        connector.setUserStatus(
            UserStatus(QStringLiteral("meeting"), QString(), QString(), UserStatus::OnlineStatus::DoNotDisturb, true));
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 2, 30000);
        // This being the message request shows that no state change was sent ahead of it, since
        // DoNotDisturb was already the current state.
        const auto predefined = server.requests().at(before);
        QCOMPARE(pathOf(predefined), statusPath + "/message/predefined");
        const auto body = QJsonDocument::fromJson(predefined.body).object();
        QCOMPARE(body.value(QStringLiteral("messageId")).toString(), QStringLiteral("meeting"));
        // The key has to be sent with an explicit null for "do not clear"; leaving it out would
        // not pass.
        QVERIFY(body.contains(QStringLiteral("clearAt")) && body.value(QStringLiteral("clearAt")).isNull());
    }

    void customMessageNeedsEmojiSupport()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const Request &) {
            return ocs(QJsonObject {{QStringLiteral("status"), QStringLiteral("away")}});
        });
        // The feature is on but without emoji support. Note that the message below has no icon:
        // the capability alone decides.
        const auto connectorAccount = account(server, true, false);
        OcsUserStatusConnector connector(connectorAccount);
        QSignalSpy error(&connector, &UserStatusConnector::error);
        QSignalSpy set(&connector, &UserStatusConnector::userStatusSet);
        connector.setUserStatus(
            UserStatus(QString(), QStringLiteral("hi"), QString(), UserStatus::OnlineStatus::Away, false));
        // Emitted during the call, before any reply; the state change then continues on its own.
        QCOMPARE(error.count(), 1);
        QCOMPARE(
            error.first().first().value<UserStatusConnector::Error>(), UserStatusConnector::Error::EmojisNotSupported);
        // The state still changes.
        QVERIFY(set.wait(30000));
        // Only the state went out, so neither a custom message nor a fetch may have been sent by
        // the time the change is confirmed.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(connector.userStatus().state(), UserStatus::OnlineStatus::Away);
    }

    void clearMessageKeepsState()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const Request &) {
            return ocs(QJsonObject {{QStringLiteral("status"), QStringLiteral("away")},
                {QStringLiteral("message"), QStringLiteral("Lunch")}});
        });
        const auto connectorAccount = account(server);
        OcsUserStatusConnector connector(connectorAccount);
        QSignalSpy fetched(&connector, &UserStatusConnector::userStatusFetched);
        // Gives the connector a message to lose; on a fresh connector the empty message checked
        // below would prove nothing.
        connector.fetchUserStatus();
        QVERIFY(fetched.wait(30000));

        QSignalSpy cleared(&connector, &UserStatusConnector::messageCleared);
        connector.clearMessage();
        QVERIFY(cleared.wait(30000));
        QCOMPARE(server.requests().last().verb, QByteArray("DELETE"));
        QCOMPARE(pathOf(server.requests().last()), statusPath + "/message");
        // The handler answers the DELETE with "Lunch" again, so the empty message is the
        // connector's own doing and not read from the reply.
        QCOMPARE(connector.userStatus().message(), QString());
        QCOMPARE(connector.userStatus().state(), UserStatus::OnlineStatus::Away);
    }

    // Invisible has to look the same as Offline, while Away needs an icon of its own. A default
    // status has to have an icon as well.
    void stateIcons()
    {
        UserStatus status;
        QVERIFY(!status.stateIcon().isEmpty());
        status.setState(UserStatus::OnlineStatus::Offline);
        const auto offline = status.stateIcon();
        status.setState(UserStatus::OnlineStatus::Invisible);
        QCOMPARE(status.stateIcon(), offline);
        status.setState(UserStatus::OnlineStatus::Away);
        QVERIFY(status.stateIcon() != offline);
    }

    // The user id becomes the last path segment and must remain a single one, whatever characters
    // it contains.
    void hovercardUserIdIsOneSegment_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("target"); // empty: no request may leave
        QTest::newRow("climbing") << QStringLiteral("../../../remote.php/dav/files/bob#")
                                  << QByteArray(
                                         "/ocs/v2.php/hovercard/v1/..%2F..%2F..%2Fremote.php%2Fdav%2Ffiles%2Fbob%23");
        // A percent sign in the id is encoded again, "%2F" to "%252F", so that the server decodes
        // it to the original text and not to a slash.
        QTest::newRow("encoded slash") << QStringLiteral("a%2Fb") << QByteArray("/ocs/v2.php/hovercard/v1/a%252Fb");
        // Dots are not changed by percent-encoding, so ".." would still mean the parent folder;
        // such an id has to be refused instead.
        QTest::newRow("parent") << QStringLiteral("..") << QByteArray();
    }

    void hovercardUserIdIsOneSegment()
    {
        QFETCH(QString, user);
        QFETCH(QByteArray, target);
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const Request &) { return ocs(QJsonObject {{QStringLiteral("actions"), QJsonArray()}}); });
        auto acc = account(server);
        // Hovercards depend on the server version; the hovercard() test shows that 22.2.0 is
        // refused and 23.0.0 accepted.
        acc->setServerVersion(QStringLiteral("28.0.0"));
        OcsProfileConnector connector(acc);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        QSignalSpy error(&connector, &OcsProfileConnector::error);
        connector.fetchHovercard(user);
        if (target.isEmpty()) {
            // The refusal comes during the call, so there is nothing to wait for.
            QCOMPARE(error.count(), 1);
            QCOMPARE(server.requests().size(), 0);
            return;
        }
        QVERIFY(fetched.wait(30000));
        QCOMPARE(pathOf(server.requests().first()), target);
    }

    void hovercardIconsAreFetchedOverHttpOnlyAndNeverLogged()
    {
        // A server may name any URL as an icon: a local file must not be read,
        // and bytes that are no icon must not reach the log.
        LogCapture log;

        QTemporaryDir dir;
        QFile secret(dir.filePath(QStringLiteral("secret.txt")));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        // Begins like an SVG, so if the file were read, its contents would be taken for a possible
        // icon.
        secret.write("<svg local-secret-contents");
        // Closing writes the buffered text to disk, so the file has its contents by the time the
        // icons are requested.
        secret.close();

        TinyHttpServer server;
        QVERIFY(server.start());
        // An address on the test server whose reply is not image data; it covers the logging of
        // received bytes.
        const QString notAnIcon = server.url(QStringLiteral("/icons/odd.png")).toString();
        server.setHandler([&](const Request &request) {
            if (request.target == "/icons/odd.png") {
                Response r;
                r.body = "server-sent-bytes";
                return r;
            }
            if (request.target == "/icons/elsewhere.svg") {
                Response r;
                r.status = 302;
                r.reason = "Found";
                // The second way to the local file: the icon's address is http, but the reply
                // redirects to a file URL. This must not be followed either.
                r.headers = {{"Location", QUrl::fromLocalFile(secret.fileName()).toEncoded()}};
                return r;
            }
            return ocs(QJsonObject {{QStringLiteral("actions"),
                QJsonArray {QJsonObject {{QStringLiteral("icon"), QUrl::fromLocalFile(secret.fileName()).toString()}},
                    QJsonObject {{QStringLiteral("icon"), notAnIcon}},
                    QJsonObject {
                        {QStringLiteral("icon"), server.url(QStringLiteral("/icons/elsewhere.svg")).toString()}}}}});
        });
        auto acc = account(server);
        acc->setServerVersion(QStringLiteral("28.0.0"));
        OcsProfileConnector connector(acc);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        connector.fetchHovercard(QStringLiteral("alice"));
        QVERIFY(fetched.wait(30000));

        // One message for each of the three icons. Waiting for all of them also ensures that the
        // log is complete before it is searched.
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Could not")), 3, 30000);
        // Index 0 is the file URL and index 2 the redirect; neither may have produced an icon.
        QVERIFY(connector.hovercard()._actions[0]._icon.isNull());
        QVERIFY(connector.hovercard()._actions[2]._icon.isNull());
        for (const auto &message : log.messages()) {
            QVERIFY2(!message.contains(QLatin1String("local-secret-contents")), qPrintable(message));
            QVERIFY2(!message.contains(QLatin1String("server-sent-bytes")), qPrintable(message));
        }
    }

    void hovercard()
    {
        // Installed only for this test, so the counter starts at 0 here even though other tests
        // may cause the same warning.
        previousHandler = qInstallMessageHandler(countingHandler);
        // Puts the former handler back on every way out, including the early returns inside
        // QVERIFY and QCOMPARE.
        const auto restore = qScopeGuard([] { qInstallMessageHandler(previousHandler); });
        TinyHttpServer server;
        QVERIFY(server.start());
        const QString svgIcon = server.url(QStringLiteral("/icons/talk.svg")).toString();
        const QString pngIcon = server.url(QStringLiteral("/icons/mail.png")).toString();
        server.setHandler([&](const Request &request) {
            if (request.target == "/icons/talk.svg") {
                Response r;
                r.body = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><rect width=\"16\" "
                         "height=\"16\" fill=\"red\"/></svg>";
                return r;
            }
            if (request.target == "/icons/mail.png") {
                Response r;
                // The escape ends after 89 because "P" is no hex digit. The bytes resemble an
                // image header without being one, which gives the warning that is counted.
                r.body = "\x89PNG not really";
                return r;
            }
            return ocs(QJsonObject {{QStringLiteral("actions"),
                QJsonArray {
                    QJsonObject {{QStringLiteral("title"), QStringLiteral("Talk")}, {QStringLiteral("icon"), svgIcon},
                        {QStringLiteral("hyperlink"), QStringLiteral("https://talk.example/alice")}},
                    QJsonObject {{QStringLiteral("icon"), pngIcon}}}}});
        });
        auto acc = account(server);

        acc->setServerVersion(QStringLiteral("22.2.0"));
        OcsProfileConnector old(acc);
        QSignalSpy oldError(&old, &OcsProfileConnector::error);
        old.fetchHovercard(QStringLiteral("alice"));
        // The old version is refused at once and without a request, so the totals below start from
        // 0.
        QCOMPARE(oldError.count(), 1);
        QCOMPARE(server.requests().size(), 0);

        acc->setServerVersion(QStringLiteral("23.0.0"));
        OcsProfileConnector connector(acc);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        QSignalSpy iconLoaded(&connector, &OcsProfileConnector::iconLoaded);
        // Has to be registered before the fetch, and each call covers a single message; the second
        // fetch therefore needs its own.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Could not load Svg icon from data")));
        connector.fetchHovercard(QStringLiteral("alice"));
        QVERIFY(fetched.wait(30000));
        QCOMPARE(pathOf(server.requests().first()), QByteArray("/ocs/v2.php/hovercard/v1/alice"));
        const auto &actions = connector.hovercard()._actions;
        // Both sides of QCOMPARE need the same type, hence the explicit std::size_t.
        QCOMPARE(actions.size(), std::size_t(2));
        QCOMPARE(actions[0]._title, QStringLiteral("Talk"));
        QCOMPARE(actions[1]._title, QStringLiteral("No title"));
        // The second action names only an icon, so its title and link are placeholders.
        QCOMPARE(actions[1]._link, QUrl(QStringLiteral("no-link")));

        QVERIFY(iconLoaded.wait(30000));
        // The argument is the index of the action, which lets a view update that entry alone.
        QCOMPARE(iconLoaded.first().first().value<std::size_t>(), std::size_t(0));
        QVERIFY(!connector.hovercard()._actions[0]._icon.isNull());
        QTRY_COMPARE(unusableIconWarnings, 1);
        // The hovercard itself and its two icons.
        QCOMPARE(server.requests().size(), 3);
        QCOMPARE(iconLoaded.count(), 1); // the PNG only gives the warning

        // A second fetch shows the cached icon at once.
        OcsProfileConnector second(acc);
        QSignalSpy secondFetched(&second, &OcsProfileConnector::hovercardFetched);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Could not load Svg icon from data")));
        second.fetchHovercard(QStringLiteral("alice"));
        QVERIFY(secondFetched.wait(30000));
        // Checked as soon as the hovercard is there, without waiting for iconLoaded.
        QVERIFY(!second.hovercard()._actions[0]._icon.isNull());
        // The counter is not reset between the fetches, so the second warning brings it to 2.
        QTRY_COMPARE(unusableIconWarnings, 2);
        // The cached icon does not spare the request: hovercard and both icons are fetched again,
        // 3 + 3 = 6.
        QTRY_COMPARE(server.requests().size(), 6);
    }
};

// Needs the full application rather than the guiless one of the other two tests, because icons are
// built on pixmaps, which require a QGuiApplication.
QTEST_MAIN(TestUserStatus)
#include "testuserstatus.moc"
