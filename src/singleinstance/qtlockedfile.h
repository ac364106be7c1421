#pragma once

#include <QFile>

namespace SharedTools {

/**
 * A file with an advisory lock shared by every process of the user (flock).
 *
 * The kernel drops the lock with the last descriptor, so the lock of a process that
 * crashed is free again at once. The file stays on disk when the lock is given up:
 * removing it would let a process that opened the old file and one that creates a new
 * one each hold "the" lock.
 */
class QtLockedFile : public QFile
{
public:
    enum LockMode { NoLock = 0, ReadLock = 1, WriteLock = 2 };

    QtLockedFile();
    explicit QtLockedFile(const QString &name);
    ~QtLockedFile() override;

    /// True when the lock is held afterwards. Without `block`, fails at once when
    /// another process holds a conflicting lock.
    bool lock(LockMode mode, bool block = true);
    /// True when no lock is held afterwards.
    bool unlock();
    bool isLocked() const { return m_lockMode != NoLock; }
    LockMode lockMode() const { return m_lockMode; }

private:
    LockMode m_lockMode = NoLock;
};

} // namespace SharedTools
