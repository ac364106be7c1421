#include "qtsingleapplication.h"

#include "qtlocalpeer.h"

namespace SharedTools {

QtSingleApplication::QtSingleApplication(const QString &id, int &argc, char **argv)
    : QApplication(argc, argv)
    , appId(id)
{
    ownPeer = new QtLocalPeer(this, appId);
    connect(ownPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
}

QtSingleApplication::~QtSingleApplication()
{
    // The server and its socket go while the application still exists; the lock is
    // released last, with the lock file's descriptor.
    delete ownPeer;
}

bool QtSingleApplication::isRunning(qint64 pid)
{
    const bool otherRuns = ownPeer->isClient();
    firstInstancePid = otherRuns ? ownPeer->ownerPid() : -1;
    if (pid != -1 && pid != firstInstancePid)
        return false;
    return otherRuns;
}

bool QtSingleApplication::sendMessage(const QString &message, int timeout, qint64 pid)
{
    if (pid != -1 && pid != firstInstancePid)
        return false;
    return ownPeer->sendMessage(message, timeout);
}

} // namespace SharedTools
