#pragma once

#include <QApplication>

namespace SharedTools {

class QtLocalPeer;

/**
 * A QApplication that knows whether another process of the same user already runs
 * under the same application id, and can hand that first instance a message.
 *
 * The first instance is the process that holds the lock of the id's peer (a lock file
 * beside the peer's socket in the user's private socket folder). The lock is claimed on
 * the first isRunning() call, not in the constructor, so a start that only prints its
 * help never becomes the instance others talk to. Two starts racing each other end with
 * exactly one holder; a holder that dies releases the lock with its process.
 */
class QtSingleApplication : public QApplication
{
    Q_OBJECT

public:
    QtSingleApplication(const QString &id, int &argc, char **argv);
    ~QtSingleApplication() override;

    /// True when the instance `pid` is alive; -1 means the first instance. Makes this
    /// process the first instance when no other is.
    bool isRunning(qint64 pid = -1);
    QString applicationId() const { return appId; }
    QtLocalPeer *localPeer() const { return ownPeer; }

public Q_SLOTS:
    /// True when the first instance acknowledged the message within `timeout` ms.
    bool sendMessage(const QString &message, int timeout = 5000, qint64 pid = -1);

Q_SIGNALS:
    void messageReceived(const QString &message, QObject *socket);

private:
    qint64 firstInstancePid = -1;
    QtLocalPeer *ownPeer = nullptr;
    QString appId;
};

} // namespace SharedTools
