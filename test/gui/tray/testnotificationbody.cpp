// Balloon bodies against a notification service on a private session bus: escaped for a
// service that reads markup, as they are for one that does not and for Qt's own balloon.
#include "notificationbody.h"

#include <QDBusConnection>
#include <QObject>
#include <QtTest>

using namespace TBK;

// Checks two things about NotificationBody: how a body is converted for each format, and which
// format is picked from what the session bus offers. Two fake objects are exported once, in
// initTestCase; after that, offer takes or gives up their well-known names, so a row decides
// whether a service exists without exporting anything again. The fakes answer from plain fields
// that offer sets for the row. A format row has to call offer first, then drop the remembered
// answer, then wait for a new one.
class FakeWatcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)

public:
    bool host = true;
    bool hostRegistered() const { return host; }
};

class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList capabilities;

public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }
};

class TestNotificationBody : public QObject
{
    Q_OBJECT

    // The services live on a connection of their own, as another program's would.
    QDBusConnection services = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("services"));
    FakeWatcher watcher;
    FakeNotifications notifications;

    // Brings the bus to the state of one row, whatever the row before left. Both names are given
    // up first; giving up one that is not held does no harm, so the first row needs no special
    // case.
    void offer(bool watcherPresent, bool hostRegistered, bool notificationsPresent, const QStringList &capabilities)
    {
        services.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        services.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        // Set before the names are taken: a client that reacts to a name appearing then reads this
        // row's values.
        watcher.host = hostRegistered;
        notifications.capabilities = capabilities;
        if (watcherPresent)
            QVERIFY(services.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        if (notificationsPresent)
            QVERIFY(services.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the test functions too.
        if (!services.isConnected())
            QSKIP("no session bus");
        // Exports the property alone; until offer takes the name, a call addressed to that name
        // does not reach this object.
        QVERIFY(services.registerObject(
            QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::ExportAllProperties));
        QVERIFY(services.registerObject(
            QStringLiteral("/org/freedesktop/Notifications"), &notifications, QDBusConnection::ExportAllSlots));
    }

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
        // The ampersand is escaped once: "R&D <" becomes "R&amp;D &lt;", not "&amp;lt;".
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

    void formatOfTheDesktop_data()
    {
        QTest::addColumn<bool>("watcherPresent");
        QTest::addColumn<bool>("hostRegistered");
        QTest::addColumn<bool>("notificationsPresent");
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<bool>("markup");
        // The two lists differ in "body-markup" alone, so that entry decides between the first two
        // rows.
        const QStringList withMarkup {"actions", "body", "body-markup"};
        const QStringList withoutMarkup {"actions", "body"};
        QTest::newRow("service reads markup") << true << true << true << withMarkup << true;
        QTest::newRow("service shows plain text") << true << true << true << withoutMarkup << false;
        // The service offers markup here, yet plain text is expected: without a host its
        // capabilities do not count.
        QTest::newRow("no tray host: Qt's own balloon") << true << false << true << withMarkup << false;
        QTest::newRow("no watcher: Qt's own balloon") << false << false << true << withMarkup << false;
        // With nobody to ask for capabilities, the format must still become known, and it stays
        // escaped.
        QTest::newRow("host but no notification service") << true << true << false << QStringList() << true;
    }
    void formatOfTheDesktop()
    {
        QFETCH(bool, watcherPresent);
        QFETCH(bool, hostRegistered);
        QFETCH(bool, notificationsPresent);
        QFETCH(QStringList, capabilities);
        QFETCH(bool, markup);
        offer(watcherPresent, hostRegistered, notificationsPresent, capabilities);

        // Forgets the previous row's answer; after a plain row the next check would otherwise
        // fail.
        NotificationBody::resetForTesting();
        // Until the desktop has answered, bodies are escaped.
        QCOMPARE(NotificationBody::currentFormat(), NotificationBody::Format::Markup);
        const auto expected = markup ? NotificationBody::Format::Markup : NotificationBody::Format::Plain;
        // Waiting runs the event loop, which the fakes need to answer since they live in this
        // thread. Where markup is expected, the comparison below would pass even before an answer,
        // so this wait is what proves one came.
        QTRY_VERIFY(NotificationBody::formatKnown());
        QCOMPARE(NotificationBody::currentFormat(), expected);
    }
};

// Needs no display: a core application provides the event loop.
QTEST_GUILESS_MAIN(TestNotificationBody)
#include "testnotificationbody.moc"
