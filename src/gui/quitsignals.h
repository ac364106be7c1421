#pragma once

#include <QObject>

class QSocketNotifier;

namespace TBK {

/// Turns SIGTERM and SIGINT into a normal quit of the event loop, so that the
/// shut-down that saves accounts and folders runs as it does for "Quit".
///
/// The signal handler only writes a byte to a socket pair; the byte is read in the
/// event loop, where quitting is safe. One instance per process.
class QuitSignals : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    /// Whether the handlers are in place.
    bool isActive() const { return _notifier != nullptr; }

signals:
    /// A quit signal arrived; the application is asked to quit right after.
    void quitRequested(int signalNumber);

private:
    void readSignal();

    QSocketNotifier *_notifier = nullptr;
};

} // namespace TBK
