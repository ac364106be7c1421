#include "trayhost.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

namespace TBK {

Q_LOGGING_CATEGORY(lcTrayHost, "pellaris.gui.trayhost", QtInfoMsg)

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

/// The questions Qt puts to the watcher before it makes a tray icon: the description of
/// its interface and whether a host is registered. Nothing is started to answer them.
QList<QDBusMessage> questions()
{
    auto introspect = QDBusMessage::createMethodCall(watcherService, watcherPath,
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    auto hostRegistered = QDBusMessage::createMethodCall(
        watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    hostRegistered << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    QList<QDBusMessage> all {introspect, hostRegistered};
    for (auto &message : all)
        message.setAutoStartService(false);
    return all;
}

/// Whether a reply came in time: an answer or an error the bus or the host sent at once
/// (no watcher on the bus: Qt's questions fail as fast). A time-out is no answer.
bool answeredInTime(const QDBusMessage &reply)
{
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const QString error = reply.errorName();
    return error != QLatin1String("org.freedesktop.DBus.Error.NoReply") &&
        error != QLatin1String("org.freedesktop.DBus.Error.Timeout") &&
        error != QLatin1String("org.freedesktop.DBus.Error.TimedOut");
}

/// Qt's platforms without a screen make no tray over D-Bus and ask nobody.
bool platformAsksTheBus()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

QPointer<TrayHost> hostInstance;

} // namespace

TrayHost *TrayHost::instance()
{
    if (!hostInstance)
        hostInstance = new TrayHost(QCoreApplication::instance());
    return hostInstance;
}

TrayHost::TrayHost(QObject *parent)
    : QObject(parent)
{
    _askAgainTimer.setInterval(askAgainMs);
    connect(&_askAgainTimer, &QTimer::timeout, this, &TrayHost::askAgain);
}

void TrayHost::probe(int waitMs)
{
    if (_state != State::NotAsked)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!platformAsksTheBus() || !bus.isConnected()) {
        _state = State::Answers;
        return;
    }
    // Both questions go out at once, so that the two waits together last `waitMs`.
    QList<QDBusPendingCall> calls;
    for (const auto &question : questions())
        calls.append(bus.asyncCall(question, waitMs));
    bool answered = true;
    for (auto &call : calls) {
        call.waitForFinished();
        answered = answered && answeredInTime(call.reply());
    }
    takeAnswer(answered);
}

bool TrayHost::mayAsk()
{
    probe();
    return _state == State::Answers;
}

bool TrayHost::isTrayAvailable()
{
    return mayAsk() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayHost::askAgain()
{
    if (_asking || _state != State::Silent)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    _asking = true;
    const QList<QDBusMessage> all = questions();
    auto pending = std::make_shared<int>(all.size());
    auto answered = std::make_shared<bool>(true);
    for (const auto &question : all) {
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(question, laterWaitMs), this);
        connect(
            watcher, &QDBusPendingCallWatcher::finished, this, [this, pending, answered](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                *answered = *answered && answeredInTime(w->reply());
                if (--*pending > 0)
                    return;
                _asking = false;
                if (_state == State::Silent)
                    takeAnswer(*answered);
            });
    }
}

void TrayHost::takeAnswer(bool answered)
{
    const State before = _state;
    if (answered) {
        _state = State::Answers;
        _askAgainTimer.stop();
        delete _ownerWatcher;
        _ownerWatcher = nullptr;
        if (before == State::Silent) {
            qCInfo(lcTrayHost) << "The tray host answers now";
            emit this->answered();
        }
        return;
    }
    _state = State::Silent;
    if (before == State::Silent)
        return;
    qCWarning(lcTrayHost) << "The tray host did not answer in time: no tray icon until it does";
    _askAgainTimer.start();
    // A host that takes the watcher's name over is asked at once.
    _ownerWatcher = new QDBusServiceWatcher(
        watcherService, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(_ownerWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHost::askAgain);
}

} // namespace TBK
