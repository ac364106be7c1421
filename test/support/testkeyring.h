#pragma once

// A keyring of the test's own on its session bus: for tests that run on a bus of their own
// (PRIVATE_BUS), so that their secrets neither wait behind nor mix with the keyring every
// other test of the run fills.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

/// A keyring on the test's session bus while it lives (its files in a folder of its own).
class Keyring
{
public:
    explicit Keyring(int waitMs = 60000)
        : _waitMs(waitMs)
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), _dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.path());
        env.insert(QStringLiteral("HOME"), _dir.path());
        _daemon.setProcessEnvironment(env);
        _daemon.start(QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!_daemon.waitForStarted(_waitMs))
            return;
        _daemon.write("dravik-test");
        _daemon.closeWriteChannel();
    }
    ~Keyring()
    {
        _daemon.terminate();
        if (!_daemon.waitForFinished(_waitMs))
            _daemon.kill();
    }
    Keyring(const Keyring &) = delete;
    Keyring &operator=(const Keyring &) = delete;

    /// Whether the keyring answers on the bus (waiting for it while it starts).
    bool ready() const
    {
        return QTest::qWaitFor(
            [] {
                return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                    QStringLiteral("org.freedesktop.secrets"));
            },
            _waitMs);
    }

private:
    int _waitMs;
    QTemporaryDir _dir {QStringLiteral("/tmp/dravik-keyring-XXXXXX")};
    QProcess _daemon;
};
