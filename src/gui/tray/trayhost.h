#pragma once

#include <QObject>
#include <QTimer>

class QDBusServiceWatcher;

namespace TBK {

/**
 * Whether the desktop's tray host over D-Bus (the StatusNotifierWatcher) answers, found
 * without waiting out a D-Bus time-out.
 *
 * Qt asks the watcher synchronously, with D-Bus's default time-out of 25 s a question, the
 * first time a tray icon is made or the tray is asked for (QSystemTrayIcon), and on X11
 * keeps its first answer. A host that owns the watcher's name but does not answer would
 * hold the program's start that long. So the program lets Qt ask only once the host has
 * answered a question of its own in time, or when there is no host to ask (`mayAsk`);
 * a host that stays silent counts as no tray, and is asked again now and then: once it
 * answers, `answered` tells the tray to put its icon up.
 *
 * One per process (`instance`); GUI thread only.
 */
class TrayHost : public QObject
{
    Q_OBJECT

public:
    /// How long the start waits for the host's answer.
    static constexpr int startWaitMs = 1500;
    /// How often a silent host is asked again, and how long each question waits.
    static constexpr int askAgainMs = 10000;
    static constexpr int laterWaitMs = 5000;

    static TrayHost *instance();

    /// Asks the host, blocking at most `waitMs` without an event loop (nothing else runs
    /// meanwhile); a second call does nothing.
    void probe(int waitMs = startWaitMs);
    /// Whether Qt may ask about the tray without waiting out a time-out: the host
    /// answered, or there is none (no watcher, no session bus, a platform without a
    /// D-Bus tray). Probes first when that was not done yet.
    bool mayAsk();
    /// QSystemTrayIcon::isSystemTrayAvailable(); false, without asking Qt, while the
    /// host is silent.
    bool isTrayAvailable();

Q_SIGNALS:
    /// A host that had been silent answered after all.
    void answered();

private:
    explicit TrayHost(QObject *parent);
    void askAgain();
    void takeAnswer(bool answered);

    enum class State { NotAsked, Answers, Silent };
    State _state = State::NotAsked;
    bool _asking = false; // a later question is on its way
    QTimer _askAgainTimer;
    QDBusServiceWatcher *_ownerWatcher = nullptr; // child, while the host is silent
};

} // namespace TBK
