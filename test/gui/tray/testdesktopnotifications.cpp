// Desktop notifications against a notification service of the test's own, on a session
// bus of its own with no tray host: the program's messages reach the service (and its
// clicks come back only from it), the icon's balloon stays the last resort, and bodies
// are escaped for a service that reads markup. One run of the built program shows a
// sync conflict through the service.
#include "account/account.h"
#include "base/openexternal.h"
#include "config/logger.h"
#include "devserver.h"
#include "guiprocess.h"
#include "guitestfixture.h"
#include "notificationbody.h"
#include "tray/desktopnotifications.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

using namespace TBK;

namespace {
const QString notificationsName = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call
    {
        QString appName, appIcon, summary, body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
    };
    QStringList capabilities;
    QList<Call> calls;
    uint nextId = 41;

public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
        const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(replacesId)
        calls.append({appName, appIcon, summary, body, actions, hints, timeout});
        return ++nextId;
    }
};

class TestDesktopNotifications : public QObject
{
    Q_OBJECT

    // The service lives on a connection of its own, as another program's would.
    QDBusConnection services = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("services"));
    FakeNotifications notifications;

    void offer(bool present, const QStringList &capabilities = {QStringLiteral("actions"), QStringLiteral("body")})
    {
        services.unregisterService(notificationsName);
        notifications.capabilities = capabilities;
        notifications.calls.clear();
        if (present)
            QVERIFY(services.registerService(notificationsName));
        NotificationBody::resetForTesting();
        NotificationBody::refresh();
        QTRY_VERIFY(NotificationBody::formatKnown());
    }

    void sendSignal(QDBusConnection &bus, const QString &name, const QVariantList &arguments)
    {
        auto signal = QDBusMessage::createSignal(notificationsPath, notificationsName, name);
        signal.setArguments(arguments);
        QVERIFY(bus.send(signal));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!services.isConnected())
            QSKIP("no session bus");
        QVERIFY(services.registerObject(notificationsPath, &notifications, QDBusConnection::ExportAllSlots));
        // As the program names its desktop entry.
        QGuiApplication::setDesktopFileName(QStringLiteral("com.pellaris.dravikraroz.dravik_raroz.desktop"));
        // No tray host on this bus: nothing would show Qt's tray icon or its balloons.
        QVERIFY(!services.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }

    void cleanup() { OpenExternal::setHandler({}); }

    void bodyText_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("markup");
        QTest::newRow("plain text") << "3 files synced"
                                    << "3 files synced"
                                    << "3 files synced";
        QTest::newRow("a link") << "<a href=\"http://x/\">open</a>"
                                << "<a href=\"http://x/\">open</a>"
                                << "&lt;a href=&quot;http://x/&quot;&gt;open&lt;/a&gt;";
        QTest::newRow("an image") << "<img src=\"http://tracker/\"/>"
                                  << "<img src=\"http://tracker/\"/>"
                                  << "&lt;img src=&quot;http://tracker/&quot;/&gt;";
        QTest::newRow("a file name") << "R&D <draft>.odt"
                                     << "R&D <draft>.odt"
                                     << "R&amp;D &lt;draft&gt;.odt";
    }
    void bodyText()
    {
        QFETCH(QString, body);
        QFETCH(QString, plain);
        QFETCH(QString, markup);
        QCOMPARE(NotificationBody::text(body, NotificationBody::Format::Plain), plain);
        QCOMPARE(NotificationBody::text(body, NotificationBody::Format::Markup), markup);
    }

    void formatOfTheService_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<bool>("markup");
        QTest::newRow("service reads markup") << true << QStringList {"actions", "body", "body-markup"} << true;
        QTest::newRow("service shows plain text") << true << QStringList {"actions", "body"} << false;
        // Nothing can say how a body would show: escaped.
        QTest::newRow("no service") << false << QStringList() << true;
    }
    void formatOfTheService()
    {
        QFETCH(bool, present);
        QFETCH(QStringList, capabilities);
        QFETCH(bool, markup);
        services.unregisterService(notificationsName);
        notifications.capabilities = capabilities;
        if (present)
            QVERIFY(services.registerService(notificationsName));

        NotificationBody::resetForTesting();
        // Until the service has answered, bodies are escaped.
        QCOMPARE(NotificationBody::currentFormat(), NotificationBody::Format::Markup);
        QTRY_VERIFY(NotificationBody::formatKnown());
        QCOMPARE(NotificationBody::currentFormat(),
            markup ? NotificationBody::Format::Markup : NotificationBody::Format::Plain);
    }

    void messagesReachTheServiceWithoutATray_data()
    {
        QTest::addColumn<bool>("markup");
        QTest::newRow("service reads markup") << true;
        QTest::newRow("service shows plain text") << false;
    }
    void messagesReachTheServiceWithoutATray()
    {
        QFETCH(bool, markup);
        offer(true,
            markup ? QStringList {QStringLiteral("actions"), QStringLiteral("body-markup")}
                   : QStringList {QStringLiteral("actions")});
        TamberlyGui gui;
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QSignalSpy toBalloon(Systray::instance()->notifications(), &DesktopNotifications::sentToFallback);

        // What a folder posts after a run that left a conflict.
        const QString text = QStringLiteral("R&D <plan>.odt has a sync conflict.");
        Logger::instance()->postGuiLog(QStringLiteral("Sync Activity"), text);
        QTRY_COMPARE(notifications.calls.size(), 1);
        const auto call = notifications.calls.first();
        QCOMPARE(call.summary, QStringLiteral("Sync Activity"));
        QCOMPARE(call.body, markup ? text.toHtmlEscaped() : text);
        QCOMPARE(call.appName, QStringLiteral("Dravik Derod"));
        QCOMPARE(call.appIcon, QStringLiteral("dravik_raroz"));
        QCOMPARE(call.timeout, DesktopNotifications::timeoutMs);
        QCOMPARE(call.hints.value(QStringLiteral("desktop-entry")).toString(),
            QStringLiteral("com.pellaris.dravikraroz.dravik_raroz"));
        // Nothing to click on: no action offered.
        QVERIFY(call.actions.isEmpty());
        QCOMPARE(toBalloon.count(), 0);
    }

    // The update notification tells of the version and offers nothing to click: the service
    // reporting a click on it opens no page, whatever the update server named.
    void anUpdateNotificationOpensNothing()
    {
        offer(true);
        QList<QUrl> opened;
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        auto *tray = Systray::instance();
        QSignalSpy sent(tray->notifications(), &DesktopNotifications::sentToService);
        const QUrl page(QStringLiteral("https://example.org/release"));
        tray->showUpdateMessage(QStringLiteral("Update Check"), QStringLiteral("3.14 is available"), page);
        QTRY_COMPARE(sent.count(), 1);
        const uint updateId = sent.first().first().toUInt();
        QCOMPARE(notifications.calls.last().summary, QStringLiteral("Update Check"));
        QCOMPARE(notifications.calls.last().body, QStringLiteral("3.14 is available"));
        QVERIFY(notifications.calls.last().actions.isEmpty());
        sendSignal(services, QStringLiteral("ActionInvoked"), {updateId, QStringLiteral("default")});
        // Another notification after the click: the click had its turn before it.
        tray->showMessage(QStringLiteral("Sync Activity"), QStringLiteral("a.txt has a sync conflict."));
        QTRY_COMPARE(sent.count(), 2);
        QVERIFY(opened.isEmpty());
    }

    void withoutAServiceTheIconsBalloonIsTheLastResort()
    {
        offer(false);
        QSignalSpy toBalloon(Systray::instance()->notifications(), &DesktopNotifications::sentToFallback);
        Systray::instance()->showMessage(QStringLiteral("Sync Activity"), QStringLiteral("a.txt has a conflict."));
        QTRY_COMPARE(toBalloon.count(), 1);
        QVERIFY(notifications.calls.isEmpty());
    }

    // The built program, started as a user starts it, without a tray host: a conflict
    // its first sync finds is shown through the notification service.
    void theProgramShowsAConflictThroughTheService()
    {
        offer(true);
        // The program keeps its app password in the keychain: a keyring on this bus.
        QTemporaryDir keyringData;
        QProcess keyring;
        auto keyringEnv = QProcessEnvironment::systemEnvironment();
        keyringEnv.insert(QStringLiteral("XDG_DATA_HOME"), keyringData.path());
        keyring.setProcessEnvironment(keyringEnv);
        keyring.start(QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!keyring.waitForStarted())
            QSKIP("gnome-keyring-daemon is not installed");
        keyring.write("dravik-test");
        keyring.closeWriteChannel();
        auto stopKeyring = qScopeGuard([&keyring] {
            keyring.terminate();
            keyring.waitForFinished();
        });
        QTRY_VERIFY_WITH_TIMEOUT(services.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")),
            GuiTest::ProgramSession::processTimeoutMs);

        GuiTest::World world;
        world.password = QStringLiteral("app-password-1");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        const QString password = world.password;

        GuiTest::ProgramSession session(QStringLiteral(GUI_PATH));
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        const auto setup =
            session.run({QStringLiteral("--serverurl"), server.url().toString(), QStringLiteral("--userid"),
                            QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("-"),
                            QStringLiteral("--localdirpath"), local},
                password.toUtf8() + '\n');
        QVERIFY2(setup.exitCode == 0, qPrintable(setup.err + setup.out));

        // The same new file on both sides, with different contents: a conflict.
        QVERIFY(server.putFile(QStringLiteral("alice"), QStringLiteral("plan.txt"), "the server's plan"));
        QFile mine(local + QStringLiteral("/plan.txt"));
        QVERIFY(mine.open(QIODevice::WriteOnly));
        mine.write("my plan, longer than the server's");
        mine.close();

        auto running = session.start({});
        QTRY_VERIFY_WITH_TIMEOUT(
            std::any_of(notifications.calls.cbegin(), notifications.calls.cend(),
                [](const FakeNotifications::Call &call) { return call.body.contains(QStringLiteral("plan.txt")); }),
            GuiTest::ProgramSession::processTimeoutMs);
        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(running));
        const auto shown = *std::find_if(notifications.calls.cbegin(), notifications.calls.cend(),
            [](const FakeNotifications::Call &call) { return call.body.contains(QStringLiteral("plan.txt")); });
        QCOMPARE(shown.summary, QStringLiteral("Sync Activity"));
        QVERIFY2(shown.body.contains(QStringLiteral("conflict")), qPrintable(shown.body));
        // Both versions are there.
        QCOMPARE(QDir(local).entryList({QStringLiteral("plan*")}, QDir::Files).size(), 2);
    }
};

QTEST_MAIN(TestDesktopNotifications)
#include "testdesktopnotifications.moc"
