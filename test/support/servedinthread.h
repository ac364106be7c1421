#pragma once

#include <QDBusConnection>
#include <QMetaObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

namespace TBK::GuiTest {

/// A D-Bus service the test plays, on a connection of its own to the test's session bus
/// while it lives, served from a thread of its own: the object is made, registered and
/// answers there, so that it answers while the test's own thread waits (for the program, or
/// for the program's answer). One that does not answer runs no event loop in its thread:
/// it owns its name, and every call to it goes unanswered.
template<typename Object> class ServedInThread : public QThread
{
public:
    ServedInThread(const QString &connection, const QString &service, const QString &path,
        QDBusConnection::RegisterOptions options, std::function<Object *()> make, bool answers = true)
        : _connection(connection)
        , _service(service)
        , _path(path)
        , _options(options)
        , _make(std::move(make))
        , _answers(answers)
    {
        start();
        _ready.acquire();
    }
    ~ServedInThread() override
    {
        if (_answers)
            QMetaObject::invokeMethod(
                _object, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
        else
            _stop.release();
        wait();
    }
    ServedInThread(const ServedInThread &) = delete;
    ServedInThread &operator=(const ServedInThread &) = delete;

    bool isRegistered() const { return _registered; }
    /// The served object; what the test reads of it must be safe from another thread.
    Object *object() const { return _object; }
    /// Runs `action` in the object's thread (the bus relays only the signals emitted there).
    void inObjectThread(const std::function<void(Object *)> &action)
    {
        QMetaObject::invokeMethod(
            _object, [this, &action] { action(_object); }, Qt::BlockingQueuedConnection);
    }
    QDBusConnection bus() const { return QDBusConnection(_connection); }

protected:
    void run() override
    {
        auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, _connection);
        std::unique_ptr<Object> object(_make());
        _object = object.get();
        _registered =
            bus.isConnected() && bus.registerObject(_path, object.get(), _options) && bus.registerService(_service);
        _ready.release();
        if (_answers)
            exec();
        else
            _stop.acquire();
        bus.unregisterService(_service);
        bus.unregisterObject(_path);
        object.reset();
        QDBusConnection::disconnectFromBus(_connection);
    }

private:
    const QString _connection;
    const QString _service;
    const QString _path;
    const QDBusConnection::RegisterOptions _options;
    const std::function<Object *()> _make;
    const bool _answers;
    QSemaphore _ready;
    QSemaphore _stop;
    Object *_object = nullptr;
    bool _registered = false;
};

} // namespace TBK::GuiTest
