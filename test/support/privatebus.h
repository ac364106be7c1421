#pragma once

// A D-Bus session bus of the test's own that starts no service by itself: a desktop
// without a keyring (or a notification service), and a bus on which a test plays a
// service, such as a keyring that never answers.

#include <QApplication>
#include <QAtomicInt>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class PrivateBus
{
public:
    PrivateBus()
    {
        const QString config = _dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!_dir.isValid() || !file.open(QIODevice::WriteOnly))
            return;
        // No <servicedir>: nothing is activated, whatever asks for it.
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=" +
            _dir.path().toUtf8() +
            "</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        _daemon.start(daemon,
            {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                QStringLiteral("--config-file=") + config});
        if (!_daemon.waitForStarted(30000))
            return;
        while (!_address.contains(QLatin1Char('\n')) && _daemon.waitForReadyRead(30000))
            _address += QString::fromUtf8(_daemon.readAllStandardOutput());
        _address = _address.trimmed();
    }

    ~PrivateBus()
    {
        _daemon.kill();
        _daemon.waitForFinished(30000);
    }

    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool isRunning() const { return _daemon.state() == QProcess::Running && !_address.isEmpty(); }
    /// For DBUS_SESSION_BUS_ADDRESS.
    QString address() const { return _address; }

private:
    QTemporaryDir _dir {QStringLiteral("/tmp/dravik-bus-XXXXXX")};
    QProcess _daemon;
    QString _address;
};

/// Owns a name on a bus and takes every call to it without ever answering: a keyring
/// that waits on an unlock prompt no one answers. Counts the calls it got.
class SilentService : public QDBusVirtualObject
{
public:
    SilentService(const QString &address, const QString &serviceName)
        : _connection(QDBusConnection::connectToBus(address, QStringLiteral("silent-") + serviceName))
    {
        _registered = _connection.isConnected() && _connection.registerService(serviceName) &&
            _connection.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath);
    }

    ~SilentService() override
    {
        _connection.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(_connection.name());
    }

    bool isRegistered() const { return _registered; }
    int calls() const { return _calls.loadAcquire(); }

    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        _calls.ref();
        return true; // taken, never answered
    }
    QString introspect(const QString &) const override { return QString(); }

private:
    QDBusConnection _connection;
    bool _registered = false;
    QAtomicInt _calls;
};

/// main() of a test program whose code speaks to a private session bus only (a desktop
/// without a keyring, or with one the test starts there): the bus is started and named in
/// the environment before the first test function, so before QTest's watchdog and any other
/// thread reads the environment.
#define DRAVIK_PRIVATE_BUS_TEST_MAIN(TestObject)                                                                       \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        QApplication app(argc, argv);                                                                                  \
        PrivateBus bus;                                                                                                \
        if (!bus.isRunning()) {                                                                                        \
            qCritical("no private session bus (dbus-daemon)");                                                         \
            return 1;                                                                                                  \
        }                                                                                                              \
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());                                                   \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
