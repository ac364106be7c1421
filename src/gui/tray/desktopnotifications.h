#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>

namespace TBK {

/**
 * The program's desktop notifications. They go to the freedesktop notification service
 * (org.freedesktop.Notifications on the session bus) whenever one answers, whether or not
 * a tray host shows the program's icon: a desktop without a tray, or with a classic
 * XEmbed panel tray, still shows them as its own notifications. Only where no such
 * service answers (no session bus, or the name has no owner and none can be started)
 * does the fallback run, which is the tray icon's own balloon.
 *
 * GUI thread only.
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
    /// markup).
    void show(const QString &title, const QString &body, QSystemTrayIcon::MessageIcon icon);

    /// How long a notification shows, in milliseconds.
    static constexpr int timeoutMs = 10000;

signals:
    /// A notification went to the notification service (tests, logs).
    void sentToService(uint id);
    /// A notification went to the fallback because no service answered.
    void sentToFallback();

private:
    Fallback _fallback;
};

} // namespace TBK
