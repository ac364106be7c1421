#include "streamchecksum.h"

#include "checksumcalculator.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QWaitCondition>

#include <deque>

namespace TBK {

struct StreamChecksum::State
{
    explicit State(const QByteArray &type)
        : calculator(type)
    { }

    QMutex mutex;
    QWaitCondition progressed; // a block was hashed, or hashing stopped
    // Guarded by mutex:
    std::deque<QByteArray> queue;
    qint64 pendingBytes = 0;
    bool hashing = false; // a thread is using the calculator; no other may
    bool taskQueued = false; // a pool task is started and has not looked at the queue yet
    bool failed = false;
    bool abandoned = false;
    // Used only by the thread that set `hashing`.
    ChecksumCalculator calculator;
};

StreamChecksum::StreamChecksum(const QByteArray &checksumTypeName)
    : _state(std::make_shared<State>(checksumTypeName))
{
    _state->failed = _state->calculator.algorithmType() == ChecksumCalculator::AlgorithmType::Undefined;
}

StreamChecksum::~StreamChecksum()
{
    QMutexLocker lock(&_state->mutex);
    _state->abandoned = true;
    _state->queue.clear();
    _state->pendingBytes = 0;
}

bool StreamChecksum::isValid() const
{
    QMutexLocker lock(&_state->mutex);
    return !_state->failed;
}

void StreamChecksum::drainLocked(State &state, QMutexLocker &lock)
{
    state.hashing = true;
    // The queue is checked and `hashing` dropped under one lock: a block added while this
    // thread hashes is always seen by it, so no block is ever left without a hasher.
    while (!state.queue.empty() && !state.abandoned && !state.failed) {
        const QByteArray block = std::move(state.queue.front());
        state.queue.pop_front();
        lock.unlock();
        const bool ok = state.calculator.addData(block.constData(), block.size());
        lock.relock();
        state.pendingBytes -= block.size();
        if (!ok) {
            state.failed = true;
        }
        state.progressed.wakeAll();
    }
    if (state.failed || state.abandoned) {
        state.queue.clear();
        state.pendingBytes = 0;
    }
    state.hashing = false;
    state.progressed.wakeAll();
}

void StreamChecksum::drainHere(QMutexLocker &lock)
{
    while (_state->hashing) {
        _state->progressed.wait(&_state->mutex);
    }
    drainLocked(*_state, lock);
}

bool StreamChecksum::addData(const QByteArray &block)
{
    if (_finished) {
        return false;
    }
    if (block.isEmpty()) {
        return isValid();
    }
    const bool inlineHash = _bytesAdded < inlineBytes;
    _bytesAdded += block.size();
    bool startTask = false;
    {
        QMutexLocker lock(&_state->mutex);
        if (_state->failed) {
            return false;
        }
        if (inlineHash && !_state->hashing && _state->queue.empty()) {
            // Nothing runs elsewhere yet: the calculator is this thread's.
            if (!_state->calculator.addData(block.constData(), block.size())) {
                _state->failed = true;
            }
            return !_state->failed;
        }
        _state->queue.push_back(block);
        _state->pendingBytes += block.size();
        if (!_state->hashing && !_state->taskQueued) {
            _state->taskQueued = true;
            startTask = true;
        }
    }
    if (startTask) {
        const std::shared_ptr<State> state = _state;
        QThreadPool::globalInstance()->start([state] {
            QMutexLocker lock(&state->mutex);
            state->taskQueued = false;
            if (!state->hashing) {
                drainLocked(*state, lock);
            }
        });
    }
    QMutexLocker lock(&_state->mutex);
    // Too much queued: wait while a task hashes it, or hash it here when none does (the
    // pool may be busy with other work and not start the task for a while).
    while (_state->pendingBytes > maxPendingBytes) {
        if (_state->hashing) {
            _state->progressed.wait(&_state->mutex);
        } else {
            drainLocked(*_state, lock);
        }
    }
    return !_state->failed;
}

QByteArray StreamChecksum::finish()
{
    if (_finished) {
        return QByteArray();
    }
    _finished = true;
    QMutexLocker lock(&_state->mutex);
    drainHere(lock);
    // The queue is empty and no thread hashes; a task that starts from now on finds
    // nothing to do, and `abandoned` keeps any later one off the calculator.
    if (_state->failed) {
        return QByteArray();
    }
    _state->abandoned = true;
    return _state->calculator.streamDigest();
}

} // namespace TBK
