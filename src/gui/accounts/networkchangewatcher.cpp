#include "accounts/networkchangewatcher.h"

#include <QDBusError>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcNetworkChange, "pellaris.gui.networkchange", QtInfoMsg)

const QString NetworkChangeWatcher::service = QStringLiteral("org.freedesktop.NetworkManager");
const QString NetworkChangeWatcher::path = QStringLiteral("/org/freedesktop/NetworkManager");
const QString NetworkChangeWatcher::interface = QStringLiteral("org.freedesktop.NetworkManager");

NetworkChangeWatcher::NetworkChangeWatcher(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
{
    // Naming the service makes the bus library deliver only what its owner sends.
    QDBusConnection connection(bus);
    _watching = connection.isConnected() &&
        connection.connect(
            service, path, interface, QStringLiteral("StateChanged"), this, SLOT(slotStateChanged(uint)));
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
