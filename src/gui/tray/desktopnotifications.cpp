#include "desktopnotifications.h"

#include "config/theme.h"
#include "notificationbody.h"

#include <QDBusAbstractInterface>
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
const QString desktopNotificationsDefaultAction = QStringLiteral("default");
// A service that takes longer than this to take a notification counts as missing.
constexpr int desktopNotificationsAnswerTimeoutMs = 5000;

// The icon name the installed desktop entry and the hicolor theme use.
const QString desktopNotificationsIcon = QStringLiteral("dravik_raroz");

/// The notification service's signals as Qt signals: connecting one of them subscribes
/// to the D-Bus signal of the same name, from the owner of the service's name only.
class DesktopNotificationsSignals : public QDBusAbstractInterface
{
    Q_OBJECT
public:
    DesktopNotificationsSignals(const QDBusConnection &bus, QObject *parent)
        : QDBusAbstractInterface(desktopNotificationsService, desktopNotificationsPath,
              desktopNotificationsService.toLatin1().constData(), bus, parent)
    { }

signals:
    void ActionInvoked(uint id, const QString &actionKey);
    void NotificationClosed(uint id, uint reason);
};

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

void DesktopNotifications::listenToService()
{
    if (_listening)
        return;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Naming the service limits the signals to the one that owns its name: no other
    // program on the bus can click a notification for the user.
    auto *service = new DesktopNotificationsSignals(bus, this);
    _listening =
        connect(service, &DesktopNotificationsSignals::ActionInvoked, this, &DesktopNotifications::actionInvoked) &&
        connect(
            service, &DesktopNotificationsSignals::NotificationClosed, this, &DesktopNotifications::notificationClosed);
}

void DesktopNotifications::show(
    const QString &title, const QString &body, QSystemTrayIcon::MessageIcon icon, std::function<void()> onClick)
{
    auto bus = QDBusConnection::sessionBus();
    const auto toFallback = [this, title, body, icon, onClick] {
        _fallbackClick = onClick;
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
    listenToService();

    QStringList actions;
    if (onClick)
        actions << desktopNotificationsDefaultAction << tr("Open");
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(desktopNotificationsUrgency(icon)));
    QString desktopEntry = QGuiApplication::desktopFileName();
    if (desktopEntry.endsWith(QLatin1String(".desktop")))
        desktopEntry.chop(8);
    if (!desktopEntry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), desktopEntry);

    auto call = QDBusMessage::createMethodCall(
        desktopNotificationsService, desktopNotificationsPath, desktopNotificationsService, QStringLiteral("Notify"));
    call << Theme::instance()->appNameGUI() << uint(0) << desktopNotificationsIcon << title
         << NotificationBody::text(body, NotificationBody::currentFormat()) << actions << hints << timeoutMs;

    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, desktopNotificationsAnswerTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, toFallback, onClick](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            qCInfo(lcDesktopNotifications)
                << "The notification service did not take the notification:" << reply.error().name()
                << reply.error().message();
            toFallback();
            return;
        }
        const uint id = reply.value();
        if (onClick) {
            _clickActions.insert(id, onClick);
            _clickOrder.removeAll(id);
            _clickOrder.append(id);
            while (_clickOrder.size() > maxPendingClicks)
                _clickActions.remove(_clickOrder.takeFirst());
        }
        emit sentToService(id);
    });
}

void DesktopNotifications::fallbackMessageClicked()
{
    const auto action = std::exchange(_fallbackClick, {});
    if (action)
        action();
}

void DesktopNotifications::actionInvoked(uint id, const QString &actionKey)
{
    if (actionKey != desktopNotificationsDefaultAction)
        return;
    const auto action = _clickActions.take(id);
    _clickOrder.removeAll(id);
    if (action)
        action();
}

void DesktopNotifications::notificationClosed(uint id, uint reason)
{
    Q_UNUSED(reason)
    _clickActions.remove(id);
    _clickOrder.removeAll(id);
}

} // namespace TBK

#include "desktopnotifications.moc"
