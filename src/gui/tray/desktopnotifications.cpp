/*
 * Sends a notification as an asynchronous D-Bus call and falls back to a callback when that fails.
 * show() never waits: without a session bus it runs the fallback at once, otherwise the outcome
 * arrives later in the watcher's handler, which emits sentToService() or runs the same fallback.
 * The body is prepared separately for each way, because the service may read markup and the
 * fallback gets plain text.
 */
#include "desktopnotifications.h"

#include "config/theme.h"
#include "notificationbody.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QStringList>
#include <QVariantMap>

namespace TBK {

Q_LOGGING_CATEGORY(lcDesktopNotifications, "pellaris.gui.desktopnotifications", QtInfoMsg)

namespace {
const QString desktopNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString desktopNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
// A service that takes longer than this to take a notification counts as missing.
constexpr int desktopNotificationsAnswerTimeoutMs = 5000;

// The icon name the installed desktop entry and the hicolor theme use.
const QString desktopNotificationsIcon = QStringLiteral("dravik_raroz");

uchar desktopNotificationsUrgency(QSystemTrayIcon::MessageIcon icon)
{
    // Low 0, normal 1, critical 2: a critical notification stays until it is dismissed,
    // which no message of this program needs.
    return icon == QSystemTrayIcon::NoIcon ? 0 : 1;
}
} // namespace

DesktopNotifications::DesktopNotifications(QObject *parent)
    : QObject(parent)
{ }

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::show(const QString &title, const QString &body, QSystemTrayIcon::MessageIcon icon)
{
    auto bus = QDBusConnection::sessionBus();
    // Title, body and icon are captured as copies because this may run long after show() has
    // returned and its reference arguments are gone.
    const auto toFallback = [this, title, body, icon] {
        emit sentToFallback();
        if (_fallback)
            _fallback(title, NotificationBody::text(body, NotificationBody::Format::Plain), icon);
        else
            qCWarning(lcDesktopNotifications) << "No notification service and no tray to show:" << title;
    };
    if (!bus.isConnected()) {
        toFallback();
        return;
    }
    QVariantMap hints;
    // The notification specification wants the urgency as a byte. A uchar in the variant is sent
    // as one, whereas a plain int would go out as a 32-bit integer.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(desktopNotificationsUrgency(icon)));
    QString desktopEntry = QGuiApplication::desktopFileName();
    // The hint takes the entry's name without its suffix: "app.desktop" loses its 8 last
    // characters and becomes "app".
    if (desktopEntry.endsWith(QLatin1String(".desktop")))
        desktopEntry.chop(8);
    if (!desktopEntry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), desktopEntry);

    auto call = QDBusMessage::createMethodCall(
        desktopNotificationsService, desktopNotificationsPath, desktopNotificationsService, QStringLiteral("Notify"));
    // The order of the arguments is fixed by the Notify method. The 0 is the id of a notification
    // to replace, so each call makes a new one; the empty list means no action buttons.
    call << Theme::instance()->appNameGUI() << uint(0) << desktopNotificationsIcon << title
         << NotificationBody::text(body, NotificationBody::currentFormat()) << QStringList() << hints << timeoutMs;

    // As a child of this object the watcher goes with it, so the handler cannot run on a destroyed
    // object.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, desktopNotificationsAnswerTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, toFallback](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        // A timeout arrives here as an error too, like a missing service.
        if (reply.isError()) {
            qCInfo(lcDesktopNotifications)
                << "The notification service did not take the notification:" << reply.error().name()
                << reply.error().message();
            toFallback();
            return;
        }
        const uint id = reply.value();
        emit sentToService(id);
    });
}

} // namespace TBK
