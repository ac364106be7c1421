#pragma once

#include "dodadlib.h"

#include <QByteArray>
#include <QMutexLocker>

#include <memory>

namespace TBK {

class ChecksumCalculator;

/// Hashes a stream of blocks that pass by once (a download as it is written). The first
/// bytes are hashed on the calling thread; past them the blocks are queued and hashed in
/// order by a task on the global thread pool, so that the thread receiving the stream
/// only writes it.
///
/// The calling thread never waits for the pool to start the task: whenever it has to wait
/// (more than maxPendingBytes queued, or finish()) and no task is hashing, it hashes the
/// queue itself. It waits only for a task that is hashing, and then for at most
/// maxPendingBytes. All functions are called from one thread; the task shares only the
/// state behind _state, which its mutex guards.
class DODAD_EXPORT StreamChecksum
{
public:
    /// An unknown type gives a stream that fails (isValid() false, finish() empty).
    explicit StreamChecksum(const QByteArray &checksumTypeName);
    /// Abandons the stream: a task still hashing stops at its next block.
    ~StreamChecksum();
    StreamChecksum(const StreamChecksum &) = delete;
    StreamChecksum &operator=(const StreamChecksum &) = delete;

    /// False once the type is unknown or hashing failed.
    bool isValid() const;

    /// Hashes bytes that follow what was added before. The block is shared with the task,
    /// not copied: the caller leaves it unchanged (QByteArray copies on write anyway).
    /// Returns false when the stream has failed.
    bool addData(const QByteArray &block);
    /// Bytes added so far.
    qint64 bytesAdded() const { return _bytesAdded; }

    /// Hashes what is still queued and returns the digest in ChecksumCalculator's form,
    /// empty when hashing failed. Ends the stream.
    QByteArray finish();

    /// Bytes hashed on the calling thread before the pool takes over; a smaller stream
    /// costs no task at all.
    static constexpr qint64 inlineBytes = 4 * 1024 * 1024;
    /// Bytes the queue may hold before addData() waits for (or does) the hashing.
    static constexpr qint64 maxPendingBytes = 8 * 1024 * 1024;

private:
    struct State;
    /// Hashes the queue until it is empty. Called with the lock held and no other thread
    /// hashing; returns with the lock held.
    static void drainLocked(State &state, QMutexLocker &lock);
    /// Waits until no task hashes, then hashes the queue here.
    void drainHere(QMutexLocker &lock);

    std::shared_ptr<State> _state;
    qint64 _bytesAdded = 0;
    bool _finished = false;
};

} // namespace TBK
