#include "sequentialfilechecksum.h"

#include "checksumcalculator.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QWaitCondition>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcSequentialFileChecksum, "pellaris.sync.checksums.sequential", QtInfoMsg)

struct SequentialFileChecksum::State
{
    explicit State(const QByteArray &type)
        : calculator(type)
    { }
    ~State()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    QMutex mutex;
    QWaitCondition progressed; // a block was hashed, or hashing stopped
    // Guarded by mutex:
    qint64 read = 0; // the reader has read [0, read)
    qint64 hashed = 0; // [0, hashed) is hashed
    bool hashing = false; // a thread is using the calculator, the buffer and fd; no other may
    bool taskQueued = false; // a pool task is started and has not looked at the state yet
    bool broken = false; // a gap in what was read: this stream will not give a digest
    bool failed = false; // reading or hashing failed
    bool abandoned = false;
    // Used only by the thread that set `hashing`.
    int fd = -1;
    QByteArray buffer;
    ChecksumCalculator calculator;

    /// Hashes what was read until no more than @p leave bytes are left. Called with the
    /// lock held and no other thread hashing; returns with the lock held.
    void drainLocked(QMutexLocker &lock, qint64 leave)
    {
        hashing = true;
        while (read - hashed > leave && !abandoned && !failed) {
            const qint64 offset = hashed;
            const qint64 size = qMin(read - hashed, blockSize);
            lock.unlock();
            if (buffer.size() < int(blockSize)) {
                buffer.resize(int(blockSize));
            }
            qint64 got = 0;
            bool ok = true;
            while (got < size) {
                const ssize_t n = ::pread(fd, buffer.data() + got, size_t(size - got), offset + got);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    ok = false; // an error, or the file shrank since the reader read it
                    break;
                }
                got += n;
            }
            ok = ok && calculator.addData(buffer.constData(), size);
            lock.relock();
            if (ok) {
                hashed += size;
            } else {
                failed = true;
            }
            progressed.wakeAll();
        }
        hashing = false;
        progressed.wakeAll();
    }
};

SequentialFileChecksum::SequentialFileChecksum(const QString &filePath, const QByteArray &checksumTypeName)
    : _type(checksumTypeName)
    , _state(std::make_shared<State>(checksumTypeName))
{
    // Never blocks in open(): whatever was put in the file's place meanwhile (a pipe with
    // no writer) is refused, and only a regular file is hashed.
    _state->fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st
    {
    };
    const bool regular = _state->fd >= 0 && ::fstat(_state->fd, &st) == 0 && S_ISREG(st.st_mode);
    _state->failed = !regular || _state->calculator.algorithmType() == ChecksumCalculator::AlgorithmType::Undefined;
}

SequentialFileChecksum::~SequentialFileChecksum()
{
    QMutexLocker lock(&_state->mutex);
    _state->abandoned = true;
}

void SequentialFileChecksum::startTask(const std::shared_ptr<State> &state)
{
    QThreadPool::globalInstance()->start([state] {
        QMutexLocker lock(&state->mutex);
        state->taskQueued = false;
        if (!state->hashing) {
            state->drainLocked(lock, 0);
        }
    });
}

void SequentialFileChecksum::offer(qint64 offset, qint64 size)
{
    QMutexLocker lock(&_state->mutex);
    State &s = *_state;
    if (s.broken || s.failed || s.abandoned || size <= 0 || offset < 0) {
        return;
    }
    if (offset > s.read) {
        qCInfo(lcSequentialFileChecksum) << "Bytes from" << offset << "read before those from" << s.read
                                         << "; the file is hashed on its own";
        s.broken = true;
        return;
    }
    if (offset + size <= s.read) {
        return; // read again: hashed already, or about to be
    }
    s.read = offset + size;
    // Far ahead of the hashing: wait while a task hashes, or hash here when none does
    // (the pool may be busy with other work) — only down to the bound, since this thread
    // has its own work to go back to.
    while (s.read - s.hashed > maxLagBytes && !s.failed && !s.abandoned) {
        if (s.hashing) {
            s.progressed.wait(&s.mutex);
        } else {
            s.drainLocked(lock, maxLagBytes);
        }
    }
    // What was read has a hasher: one at work, or a task on its way. A task that started
    // while this thread hashed found it busy and left.
    if (s.read > s.hashed && !s.hashing && !s.taskQueued && !s.failed) {
        s.taskQueued = true;
        lock.unlock();
        startTask(_state);
    }
}

qint64 SequentialFileChecksum::readBytes() const
{
    QMutexLocker lock(&_state->mutex);
    return _state->read;
}

bool SequentialFileChecksum::isIntact() const
{
    QMutexLocker lock(&_state->mutex);
    return !_state->broken && !_state->failed;
}

QByteArray SequentialFileChecksum::finish(qint64 fileSize)
{
    QMutexLocker lock(&_state->mutex);
    State &s = *_state;
    if (s.abandoned) {
        return QByteArray();
    }
    const bool whole = !s.broken && !s.failed && s.read == fileSize;
    if (!whole) {
        qCInfo(lcSequentialFileChecksum) << "Read" << s.read << "bytes of a file of" << fileSize
                                         << "; the file is hashed on its own";
        s.abandoned = true;
        return QByteArray();
    }
    while (s.hashing) {
        s.progressed.wait(&s.mutex);
    }
    s.drainLocked(lock, 0);
    // Nothing hashes now; a task that starts from now on finds `abandoned` set.
    s.abandoned = true;
    if (s.failed || s.hashed != fileSize) {
        return QByteArray();
    }
    return s.calculator.streamDigest();
}

} // namespace TBK
