#pragma once

#include "dodadlib.h"

#include <QString>

namespace TBK {

/// Keeps other client processes (the command-line client, another GUI program) out of a
/// local folder while this one syncs it: two runs on one folder would upload the same
/// files and write one journal at once.
///
/// The lock is an flock on a lock file in the folder's root, so the kernel lets go of
/// it when the holder ends in any way (kill -9 included) and a lock file left behind
/// never blocks anyone. The file holds the holder's process id, for the message.
class DODAD_EXPORT FolderLock
{
public:
    enum class Outcome {
        Locked, // this object holds the lock until it is destroyed
        HeldElsewhere, // another process holds it; holderPid() tells which when known
        Unsupported, // the folder's file system offers no locks; nothing is held
        Failed, // the lock file cannot be made; errorString() says why
    };

    /// Name of the lock file in the folder's root. The built-in exclude rules leave
    /// it out of every sync, as they do the journal.
    static const QString lockFileName;

    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    /// Tries once, without waiting, to lock @p folder (a path ending in "/").
    Outcome tryLock(const QString &folder);

    qint64 holderPid() const { return _holderPid; }
    QString errorString() const { return _errorString; }

private:
    void release();

    int _fd = -1;
    QString _path;
    qint64 _holderPid = 0;
    QString _errorString;
};

} // namespace TBK
