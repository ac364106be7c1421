#pragma once

// A desktop's tray host over D-Bus, played by a test on its session bus: Qt then takes the
// tray as there, and the program puts its icon up and opens its tray window as a popup.

#include "servedinthread.h"

#include <QDBusMessage>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QStringList>

namespace TBK::GuiTest {

/// What a fake tray host serves: a StatusNotifier watcher with a host, recording the items
/// registered.
class StatusNotifierWatcherObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isStatusNotifierHostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredStatusNotifierItems)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    bool isStatusNotifierHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredStatusNotifierItems() const
    {
        QMutexLocker lock(&_mutex);
        return _items;
    }

public Q_SLOTS:
    // An item names its own service (or only its path, on the caller's connection).
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message)
    {
        const QString name = service.startsWith(QLatin1Char('/')) ? message.service() : service;
        {
            QMutexLocker lock(&_mutex);
            if (!_items.contains(name))
                _items.append(name);
        }
        emit StatusNotifierItemRegistered(name);
    }
    void RegisterStatusNotifierHost(const QString &) { }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex _mutex;
    QStringList _items;
};

/// A desktop's tray host over D-Bus (a StatusNotifier watcher with a host) while it lives:
/// records the items registered. One that `Answers::Never` owns the watcher's name but
/// answers nothing at all, as a tray host that hangs.
class FakeStatusNotifierWatcher
{
public:
    enum class Answers { Always, Never };

    explicit FakeStatusNotifierWatcher(Answers answers = Answers::Always)
        : _served(
              QStringLiteral("tray-host"), QStringLiteral("org.kde.StatusNotifierWatcher"),
              QStringLiteral("/StatusNotifierWatcher"),
              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                  QDBusConnection::ExportAllSignals,
              [] { return new StatusNotifierWatcherObject; }, answers == Answers::Always)
    { }

    bool isRegistered() const { return _served.isRegistered(); }
    QStringList registeredStatusNotifierItems() const { return _served.object()->registeredStatusNotifierItems(); }

    /// Activates (a left click of the user on) the registered item `index`; whether the
    /// item took the call.
    bool activate(int index);

    /// The largest picture of the registered item `index`'s icon, as the tray host draws
    /// it; null while it has none.
    QImage iconOf(int index);

private:
    ServedInThread<StatusNotifierWatcherObject> _served;
};

} // namespace TBK::GuiTest
