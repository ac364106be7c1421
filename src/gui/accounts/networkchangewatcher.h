#pragma once

#include <QDBusConnection>
#include <QObject>

namespace TBK {

/**
 * Tells when the computer's network has changed: NetworkManager's state signal on the
 * system bus, taken only from the owner of NetworkManager's name. A settled state (asleep,
 * disconnected, or connected at any reach) is a change worth checking the accounts'
 * connections for; the states in between (connecting, disconnecting, unknown) are not.
 * Without NetworkManager nothing is told, and the accounts' periodic checks remain.
 * GUI thread only.
 */
class NetworkChangeWatcher : public QObject
{
    Q_OBJECT
public:
    static const QString service;
    static const QString path;
    static const QString interface;

    /// Watches @p bus (the system bus in the program; a private one in tests).
    explicit NetworkChangeWatcher(const QDBusConnection &bus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    bool isWatching() const { return _watching; }

    /// Whether NetworkManager's state @p state is settled.
    static bool isSettledState(uint state);

signals:
    /// The network settled in NetworkManager's state @p state.
    void networkChanged(uint state);

private slots:
    void slotStateChanged(uint state);

private:
    bool _watching = false;
};

} // namespace TBK
