#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>

class QDBusMessage;

namespace TBK {

/**
 * The program's desktop notifications. They go to the freedesktop notification service
 * (org.freedesktop.Notifications on the session bus) whenever one answers, whether or not
 * a tray host shows the program's icon: a desktop without a tray, or with a classic
 * XEmbed panel tray, still shows them as its own notifications. Only where no such
 * service answers (no session bus, or the name has no owner and none can be started)
 * does the fallback run, which is the tray icon's own balloon.
 *
 * A notification may carry an action for a click on it (the service's "default"
 * action); it runs at most once, and only for a click the service reports for that
 * notification. GUI thread only.
 */
class DesktopNotifications : public QObject
{
    Q_OBJECT
public:
    /// Shows a notification where no notification service answers.
    using Fallback = std::function<void(const QString &title, const QString &body, QSystemTrayIcon::MessageIcon icon)>;

    explicit DesktopNotifications(QObject *parent = nullptr);
    ~DesktopNotifications() override;

    void setFallback(Fallback fallback) { _fallback = std::move(fallback); }

    /// Shows @p title and @p body (plain text; escaped here for a service that reads
    /// markup). @p onClick, when given, runs when the user clicks the notification.
    void show(const QString &title, const QString &body, QSystemTrayIcon::MessageIcon icon,
        std::function<void()> onClick = {});

    /// The tray's balloon was clicked: runs the click action of the last notification
    /// that went to the fallback.
    void fallbackMessageClicked();

    /// How long a notification shows, in milliseconds.
    static constexpr int timeoutMs = 10000;
    /// Click actions kept at most for notifications the service still shows.
    static constexpr int maxPendingClicks = 32;

signals:
    /// A notification went to the notification service (tests, logs).
    void sentToService(uint id);
    /// A notification went to the fallback because no service answered.
    void sentToFallback();

private slots:
    void actionInvoked(uint id, const QString &actionKey);
    void notificationClosed(uint id, uint reason);

private:
    void listenToService();

    Fallback _fallback;
    QHash<uint, std::function<void()>> _clickActions; // by the service's notification id
    QList<uint> _clickOrder; // oldest first, to bound _clickActions
    std::function<void()> _fallbackClick;
    bool _listening = false;
};

} // namespace TBK
