/*
 * Takes and drops a whole-file flock on the descriptor of an open QFile and remembers the mode in
 * m_lockMode, which changes only after the kernel call succeeded. The file has to be opened before
 * lock() is called, and asking for NoLock goes through unlock().
 */
#include "qtlockedfile.h"

#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <sys/file.h>

Q_LOGGING_CATEGORY(lcLockedFile, "pellaris.gui.singleinstance.lockedfile", QtInfoMsg)

namespace SharedTools {

QtLockedFile::QtLockedFile() = default;

QtLockedFile::QtLockedFile(const QString &name)
    : QFile(name)
{ }

QtLockedFile::~QtLockedFile()
{
    if (isOpen())
        unlock();
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen()) {
        qCWarning(lcLockedFile) << "QtLockedFile::lock(): file is not opened";
        return false;
    }
    if (mode == NoLock)
        return unlock();
    if (mode == m_lockMode)
        return true;

    // flock converts an existing lock in place, so no unlock comes first.
    const int operation = (mode == WriteLock ? LOCK_EX : LOCK_SH) | (block ? 0 : LOCK_NB);
    int rc;
    // A signal can interrupt a blocking wait, so EINTR repeats the call.
    do {
        rc = ::flock(handle(), operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // EWOULDBLOCK is the normal answer to a non-blocking try while another holder conflicts,
        // so it is not logged.
        if (errno != EWOULDBLOCK)
            qCWarning(lcLockedFile) << "QtLockedFile::lock(): flock:" << std::strerror(errno);
        return false;
    }
    m_lockMode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qCWarning(lcLockedFile) << "QtLockedFile::unlock(): file is not opened";
        return false;
    }
    if (!isLocked())
        return true;
    if (::flock(handle(), LOCK_UN) != 0) {
        qCWarning(lcLockedFile) << "QtLockedFile::unlock(): flock:" << std::strerror(errno);
        return false;
    }
    m_lockMode = NoLock;
    return true;
}

} // namespace SharedTools
