#include "accounts/networkchangewatcher.h"

#include <QDBusAbstractInterface>
#include <QDBusError>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcNetworkChange, "pellaris.gui.networkchange", QtInfoMsg)

const QString NetworkChangeWatcher::service = QStringLiteral("org.freedesktop.NetworkManager");
const QString NetworkChangeWatcher::path = QStringLiteral("/org/freedesktop/NetworkManager");
const QString NetworkChangeWatcher::interface = QStringLiteral("org.freedesktop.NetworkManager");

namespace {
/// NetworkManager's state signal as a Qt signal: connecting it subscribes to the D-Bus
/// signal of the same name, from the owner of the service's name only.
class NetworkChangeWatcherSignals : public QDBusAbstractInterface
{
    Q_OBJECT
public:
    NetworkChangeWatcherSignals(const QDBusConnection &bus, QObject *parent)
        : QDBusAbstractInterface(NetworkChangeWatcher::service, NetworkChangeWatcher::path,
              NetworkChangeWatcher::interface.toLatin1().constData(), bus, parent)
    { }

signals:
    void StateChanged(uint state);
};
} // namespace

NetworkChangeWatcher::NetworkChangeWatcher(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
{
    // Naming the service makes the bus library deliver only what its owner sends.
    QDBusConnection connection(bus);
    _watching = connection.isConnected() &&
        connect(new NetworkChangeWatcherSignals(connection, this), &NetworkChangeWatcherSignals::StateChanged, this,
            &NetworkChangeWatcher::slotStateChanged);
    if (_watching)
        qCInfo(lcNetworkChange) << "Watching the network state of" << service;
    else
        qCInfo(lcNetworkChange) << "No network state to watch:" << connection.lastError().message();
}

bool NetworkChangeWatcher::isSettledState(uint state)
{
    // NM_STATE_ASLEEP, NM_STATE_DISCONNECTED, NM_STATE_CONNECTED_LOCAL, _SITE, _GLOBAL.
    switch (state) {
    case 10:
    case 20:
    case 50:
    case 60:
    case 70:
        return true;
    default:
        return false;
    }
}

void NetworkChangeWatcher::slotStateChanged(uint state)
{
    qCInfo(lcNetworkChange) << "The network state changed to" << state;
    if (isSettledState(state))
        emit networkChanged(state);
}

} // namespace TBK

#include "networkchangewatcher.moc"
