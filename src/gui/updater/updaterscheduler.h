#pragma once

#include <QObject>
#include <QTimer>
#include <QUrl>

namespace TBK {

/// Runs background update checks: one 3 s after start, then every "updateCheckInterval".
class UpdaterScheduler : public QObject
{
    Q_OBJECT
public:
    explicit UpdaterScheduler(QObject *parent = nullptr);

    int checkIntervalMs() const { return _updateCheckTimer.interval(); }

signals:
    void updaterAnnouncement(const QString &title, const QString &msg, const QUrl &webUrl);
    void requestRestart();

public Q_SLOTS:
    void slotTimerFired();

private:
    QTimer _updateCheckTimer;
};

} // namespace TBK
