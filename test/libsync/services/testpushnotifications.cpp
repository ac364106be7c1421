// The push-notification client against a loopback WebSocket server that
// plays the server's side of the protocol.

#include "account/account.h"
#include "services/pushnotifications.h"

#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace TBK;

namespace {

/// Answers each login with the next of the given answers ("authenticated"
/// once the list is used up) and records what the clients sent.
class FakePushServer : public QObject
{
    Q_OBJECT
public:
    // Plain ws without TLS, which the client is expected to accept only for an account that is
    // itself on http.
    QWebSocketServer server {QStringLiteral("push"), QWebSocketServer::NonSecureMode};
    // Consumed from the front, one entry for each completed login, and shared by all connections,
    // so a list can script what successive reconnects see.
    QStringList loginAnswers;
    // When false the handshake still completes and the credentials are recorded, but the client
    // gets no reply to them.
    bool answersLogins = true;
    // Messages from all connections in order of arrival; its length also tells when a login is
    // complete.
    QStringList received;
    int connections = 0;
    // The socket accepted last. Tests use it to send to the client, so it is valid only after a
    // connection has been made.
    QWebSocket *current = nullptr;

    FakePushServer()
    {
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // emptied.
            while (auto socket = server.nextPendingConnection()) {
                ++connections;
                current = socket;
                // A pending socket starts as a child of the QWebSocketServer; from here on it
                // belongs to this object and is deleted with it.
                socket->setParent(this);
                // The socket is captured by value so that the reply goes to the connection that
                // sent the text, even if a newer one has become current.
                connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
                    received.append(text);
                    // Counts over all connections: messages 1 and 2 are the first login, 3 and 4
                    // the second. This works as long as each client sends both parts; a lone user
                    // name would shift all later pairs.
                    if (answersLogins && received.size() % 2 == 0) { // user name, then password
                        socket->sendTextMessage(
                            loginAnswers.isEmpty() ? QStringLiteral("authenticated") : loginAnswers.takeFirst());
                    }
                });
            }
        });
    }

    // Port 0 lets the system choose a free port, so tests can run side by side; url() reads the
    // chosen one back.
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    // The host can be replaced to offer the same listening port under another name. Call it while
    // the server listens, since serverPort() is 0 otherwise.
    QUrl url(const QString &host = QStringLiteral("127.0.0.1")) const
    {
        return QUrl(QStringLiteral("ws://%1:%2/push").arg(host).arg(server.serverPort()));
    }
};

// The tests pass port 1 in the URL because no server for the account itself is needed; its scheme
// and host still matter, being compared with those of the push endpoint.
AccountPtr makeAccount(const QString &accountUrl)
{
    auto account = Account::create();
    account->setUrl(QUrl(accountUrl));
    account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("s3cret")));
    return account;
}

/// Capabilities that offer push: the account sets its client up at once.
PushNotifications *enablePush(const AccountPtr &account, const QUrl &webSocketUrl)
{
    // Mirrors the server's notify_push capability: the kinds of change it offers and, under
    // endpoints, the WebSocket address to connect to.
    account->setCapabilities({{QStringLiteral("notify_push"),
        QVariantMap {{QStringLiteral("type"), QStringList {QStringLiteral("files")}},
            {QStringLiteral("endpoints"), QVariantMap {{QStringLiteral("websocket"), webSocketUrl.toString()}}}}}});
    // The connection needs the event loop, so a caller can still connect to the client's signals
    // or change its intervals after this returns and before anything is exchanged.
    return account->pushNotifications();
}

} // namespace

// Each slot scripts a FakePushServer, lets enablePush() start the account's client, and then reads
// the outcome from the client's signals and the server's counters. Two timers are involved: the
// client's own, which spaces repeated logins, and the account's, which starts a new round after
// push was given up. Tests shorten whichever they exercise.
class TestPushNotifications : public QObject
{
    Q_OBJECT

private slots:
    void authenticatesAndDispatches()
    {
        FakePushServer server;
        QVERIFY(server.listen());
        auto account = makeAccount(QStringLiteral("http://127.0.0.1:1/"));
        QSignalSpy accountReady(account.data(), &Account::pushNotificationsReady);
        auto push = enablePush(account, server.url());
        QVERIFY(push);

        // All four signals append to one list, so the test can check their order and not just that
        // they came.
        QStringList order;
        connect(push, &PushNotifications::ready, this, [&] { order << QStringLiteral("ready"); });
        connect(push, &PushNotifications::filesChanged, this, [&](Account *a) {
            QCOMPARE(a, account.data());
            order << QStringLiteral("files");
        });
        connect(
            push, &PushNotifications::notificationsChanged, this, [&] { order << QStringLiteral("notifications"); });
        connect(push, &PushNotifications::activitiesChanged, this, [&] { order << QStringLiteral("activities"); });

        QTRY_VERIFY_WITH_TIMEOUT(push->isReady(), 30000);
        QCOMPARE(accountReady.count(), 1);
        // Two separate messages, user name first; nothing else may be sent before the server
        // answers.
        QCOMPARE(server.received, (QStringList {QStringLiteral("alice"), QStringLiteral("s3cret")}));
        // Becoming ready is followed by one signal of each kind, although the server has announced
        // no change: whatever happened while no connection was open has to be looked up.
        QCOMPARE(order,
            (QStringList {QStringLiteral("ready"), QStringLiteral("files"), QStringLiteral("notifications"),
                QStringLiteral("activities")}));

        // Only the exact words count.
        order.clear();
        // Six words go out and three may count. A capital letter, a trailing space and an extra
        // "s" spoil the first three. The valid "notify_file" comes last, and a WebSocket keeps
        // messages in order, so once its signal has arrived the wrong ones have been handled too.
        for (const auto &word :
            {"Notify_file", "notify_file ", "notify_files", "notify_activity", "notify_notification", "notify_file"}) {
            server.current->sendTextMessage(QString::fromLatin1(word));
        }
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, 30000);
        QCOMPARE(order,
            (QStringList {QStringLiteral("activities"), QStringLiteral("notifications"), QStringLiteral("files")}));
        // Unknown words must not be taken for a protocol error that ends the connection.
        QVERIFY(push->isReady());
    }

    void givesUpAfterThreeRejections()
    {
        FakePushServer server;
        QVERIFY(server.listen());
        const QString rejected = QStringLiteral("err: Invalid credentials");
        // Exactly as many refusals as the client tolerates; a fourth login would find the list
        // empty and be accepted.
        server.loginAnswers = QStringList {rejected, rejected, rejected};
        auto account = makeAccount(QStringLiteral("http://127.0.0.1:1/"));
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);
        auto push = enablePush(account, server.url());
        push->setReconnectTimerInterval(10);
        QSignalSpy failed(push, &PushNotifications::authenticationFailed);
        QSignalSpy ready(push, &PushNotifications::ready);
        QVERIFY(failed.wait(30000));
        // Each refused login was tried on a connection of its own, so three refusals mean three
        // connections.
        QCOMPARE(server.connections, 3);
        QVERIFY(!push->isReady());
        QCOMPARE(ready.count(), 0);
        QCOMPARE(disabled.count(), 1);

        // No fourth attempt on its own (one would be counted while the next set-up
        // gets ready); a new set-up starts counting again.
        QCOMPARE(server.connections, 3);
        // Calls the client directly instead of waiting for the account's timer. The scripted
        // refusals are used up, so this login succeeds as connection 4.
        push->setup();
        QTRY_VERIFY_WITH_TIMEOUT(push->isReady(), 30000);
        QCOMPARE(server.connections, 4);
    }

    void accountRetriesAfterRefusal()
    {
        FakePushServer server;
        QVERIFY(server.listen());
        const QString rejected = QStringLiteral("err: Invalid credentials");
        server.loginAnswers = QStringList {rejected, rejected, rejected};
        auto account = makeAccount(QStringLiteral("http://127.0.0.1:1/"));
        // Has to be in place before the third refusal, as that is when the account starts this
        // timer.
        account->setPushNotificationsReconnectInterval(50);
        QSignalSpy accountReady(account.data(), &Account::pushNotificationsReady);
        auto push = enablePush(account, server.url());
        push->setReconnectTimerInterval(10);
        // After the third refusal the account tries again on its own timer.
        QVERIFY(accountReady.wait(30000));
        // Three refused connections from the first round plus the accepted one from the account's
        // retry.
        QCOMPARE(server.connections, 4);
        QVERIFY(push->isReady());
    }

    void successResetsRejectionCount()
    {
        FakePushServer server;
        QVERIFY(server.listen());
        const QString rejected = QStringLiteral("err: Invalid credentials");
        // Connections 1 and 2 are refused, 3 is accepted, 4 is refused, and 5 finds the list empty
        // and is accepted.
        server.loginAnswers = QStringList {rejected, rejected, QStringLiteral("authenticated"), rejected};
        auto account = makeAccount(QStringLiteral("http://127.0.0.1:1/"));
        auto push = enablePush(account, server.url());
        push->setReconnectTimerInterval(10);
        QSignalSpy failed(push, &PushNotifications::authenticationFailed);
        QTRY_VERIFY_WITH_TIMEOUT(push->isReady(), 30000);
        QCOMPARE(server.connections, 3);

        // A rejection on the open connection and one on the next are within the allowance.
        server.current->sendTextMessage(rejected);
        // The refusal sent on connection 3 makes the client reconnect; connection 4 is refused and
        // 5 accepted. Had the count kept the two refusals from before the success, the one sent
        // here would have been the third and ended the attempts.
        QTRY_COMPARE_WITH_TIMEOUT(server.connections, 5, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(push->isReady(), 30000);
        QCOMPARE(failed.count(), 0);
    }

    // The endpoint comes from the server's capabilities, so it may name any address. The rows vary
    // one condition at a time: matching host, different host, and an encryption level below the
    // account's.
    void credentialsGoOnlyToTrustedEndpoints_data()
    {
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("endpointHost");
        QTest::addColumn<bool>("connects");
        // The ports differ, 1 against the one the push server listens on, so this row also shows
        // that only the host has to match.
        QTest::newRow("same host, plain account") << "http://127.0.0.1:1/"
                                                  << "127.0.0.1" << true;
        // Normally the same machine under another name: it is the written host that is compared,
        // not the address it resolves to.
        QTest::newRow("another host") << "http://127.0.0.1:1/"
                                      << "localhost" << false;
        QTest::newRow("unencrypted socket for an https account") << "https://127.0.0.1:1/"
                                                                 << "127.0.0.1" << false;
    }

    void credentialsGoOnlyToTrustedEndpoints()
    {
        QFETCH(QString, accountUrl);
        QFETCH(QString, endpointHost);
        QFETCH(bool, connects);

        FakePushServer server;
        QVERIFY(server.listen());
        auto account = makeAccount(accountUrl);
        // Installed before enablePush(), because a refusal is reported while the capabilities are
        // being set; a later spy would stay at 0.
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);
        auto push = enablePush(account, server.url(endpointHost));
        if (connects) {
            QTRY_VERIFY_WITH_TIMEOUT(push->isReady(), 30000);
        } else {
            // Refused before any socket is opened.
            QCOMPARE(disabled.count(), 1);
            // The fake server does listen on this port, so zero connections means the client did
            // not try.
            QCOMPARE(server.connections, 0);
            QVERIFY(server.received.isEmpty());
            QVERIFY(!push->isReady());
        }
    }

    void pingKeepsConnectionAlive()
    {
        FakePushServer server;
        QVERIFY(server.listen());
        auto account = makeAccount(QStringLiteral("http://127.0.0.1:1/"));
        auto push = enablePush(account, server.url());
        // The interval also bounds the wait for each pong: it has to be one a
        // loaded machine answers within, or the client reconnects by design.
        push->setPingInterval(2000);
        QTRY_VERIFY_WITH_TIMEOUT(push->isReady(), 30000);
        // Several ping rounds later the client is still on its first connection.
        auto socket = push->findChild<QWebSocket *>();
        // The client owns its socket as a QObject child, which is how the test reaches the pong
        // signal.
        QVERIFY(socket);
        QSignalSpy pongs(socket, &QWebSocket::pong);
        // Three pongs at one ping every 2 seconds take about 6 seconds, well within the limit.
        QTRY_VERIFY_WITH_TIMEOUT(pongs.count() >= 3, 30000);
        QVERIFY(push->isReady());
        // A reconnect in between would have raised this to 2, even if the client were ready again
        // by now.
        QCOMPARE(server.connections, 1);
    }

    void socketErrorReportsConnectionLost()
    {
        FakePushServer server;
        QVERIFY(server.listen());
        // Read before closing, because a closed server no longer knows its port.
        const QUrl url = server.url();
        server.server.close(); // nobody listens any more
        auto account = makeAccount(QStringLiteral("http://127.0.0.1:1/"));
        // Registered before the attempt. QTest also fails the test if the expected warning does
        // not appear, so this checks the logging as well.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Websocket error on with account")));
        auto push = enablePush(account, url);
        QSignalSpy lost(push, &PushNotifications::connectionLost);
        QVERIFY(lost.wait(30000));
        QVERIFY(!push->isReady());
    }

    void silentEndpointEndsInConnectionLost_data()
    {
        // Selects where the silence begins: before the WebSocket handshake is answered, or after
        // it, when the credentials have been sent.
        QTest::addColumn<bool>("completesHandshake");
        QTest::newRow("handshake never completed") << false;
        QTest::newRow("credentials never answered") << true;
    }

    void silentEndpointEndsInConnectionLost()
    {
        QFETCH(bool, completesHandshake);
        FakePushServer push;
        QVERIFY(push.listen());
        // Only matters for the row that completes the handshake; the other row never reaches this
        // server.
        push.answersLogins = false;
        TinyHttpServer http; // takes the upgrade request and never answers it
        QVERIFY(http.start());
        int httpConnections = 0;
        http.setHandler([&](const TinyHttpServer::Request &) {
            ++httpConnections;
            TinyHttpServer::Response r;
            // The connection stays open without a reply, so only a timeout on the client's side
            // can end the wait.
            r.silent = true;
            return r;
        });
        QUrl url = push.url();
        if (!completesHandshake) {
            url = http.url(QStringLiteral("/push"));
            // The helper returns an http URL, while the client needs a ws one; host and port stay
            // the same.
            url.setScheme(QStringLiteral("ws"));
        }

        auto account = makeAccount(QStringLiteral("http://127.0.0.1:1/"));
        // Set before the capabilities start the client, so that the first loss already uses the
        // short interval.
        account->setPushNotificationsReconnectInterval(20);
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);
        account->setCapabilities({{QStringLiteral("notify_push"),
            QVariantMap {{QStringLiteral("type"), QStringList {QStringLiteral("files")}},
                {QStringLiteral("endpoints"), QVariantMap {{QStringLiteral("websocket"), url.toString()}}}}}});
        auto client = account->pushNotifications();
        QVERIFY(client);
        // One timeout is expected to cover both rows, the unanswered upgrade request and the
        // unanswered login.
        client->setHandshakeTimeout(100);
        QSignalSpy lost(client, &PushNotifications::connectionLost);
        QVERIFY(lost.wait(30000));
        QVERIFY(!client->isReady());
        // A lower bound, since with a 20 ms retry further rounds may have failed by the time this
        // is read.
        QVERIFY(disabled.count() >= 1);
        // The account's reconnect timer runs: the endpoint is tried again.
        if (completesHandshake) {
            QTRY_VERIFY_WITH_TIMEOUT(push.connections >= 2, 30000);
            // Each retry adds another pair, so only the first two entries have a known place.
            QCOMPARE(push.received.mid(0, 2), (QStringList {QStringLiteral("alice"), QStringLiteral("s3cret")}));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(httpConnections >= 2, 30000);
        }
    }

    void noPushWithoutCapability()
    {
        auto account = makeAccount(QStringLiteral("http://127.0.0.1:1/"));
        account->setCapabilities({{QStringLiteral("dav"), QVariantMap()}});
        // Without notify_push among the capabilities no client is created at all, and callers have
        // to expect a null pointer.
        QVERIFY(!account->pushNotifications());
    }
};

// The sockets and timers need only an event loop, so a core application is enough.
QTEST_GUILESS_MAIN(TestPushNotifications)
#include "testpushnotifications.moc"
