#pragma once

#include "dodadlib.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace TBK {

/// Hashes a file from its first byte while another reader goes through it (an upload
/// reading the file to send it), so that the file comes from the disk once and the
/// digest is ready soon after the last byte is read.
///
/// The reader reports the ranges it has read (offer()); a task on the global thread pool
/// hashes them from the file as they come, a little behind the reader, while the bytes are
/// still in the page cache. A range that continues what was read is hashed, bytes read
/// before (a request that sends its body again) are skipped, and a range beyond what was
/// read (an upload that resumes after what the server has) stops the stream for good: the
/// caller then hashes the file itself. The hashing reads the file on its own descriptor,
/// so a change of the file while it is sent is for the caller's checks to find, as for
/// any checksum of a file (size, times and inode before and after).
///
/// offer() may be called from any thread, one call at a time; the reader waits only when
/// it is more than maxLagBytes ahead of the hashing and no task hashes.
class DODAD_EXPORT SequentialFileChecksum
{
public:
    /// A file that cannot be opened or an unknown type gives a stream that is not intact.
    SequentialFileChecksum(const QString &filePath, const QByteArray &checksumTypeName);
    /// Abandons the stream: a task still hashing stops at its next block.
    ~SequentialFileChecksum();
    SequentialFileChecksum(const SequentialFileChecksum &) = delete;
    SequentialFileChecksum &operator=(const SequentialFileChecksum &) = delete;

    QByteArray checksumType() const { return _type; }

    /// The reader has read @p size bytes at @p offset of the file.
    void offer(qint64 offset, qint64 size);
    /// Bytes of the file the reader has read from its start, without a gap.
    qint64 readBytes() const;
    /// False once a gap was seen, the file could not be read or hashing failed.
    bool isIntact() const;

    /// Hashes what is left and returns the digest (ChecksumCalculator's form) when the
    /// reader read exactly the first @p fileSize bytes of the file, without a gap, and
    /// all of them could be hashed; empty otherwise. Ends the stream.
    QByteArray finish(qint64 fileSize);

    /// The hashing reads the file in pieces of this size.
    static constexpr qint64 blockSize = 1024 * 1024;
    /// How far the reader may be ahead of the hashing before it waits: the bytes between
    /// are in the page cache, not in this process's memory, so the bound can be generous,
    /// and each side loses the processor now and then on a busy machine without holding
    /// up the other.
    static constexpr qint64 maxLagBytes = 256 * 1024 * 1024;

private:
    struct State;
    static void startTask(const std::shared_ptr<State> &state);

    const QByteArray _type;
    std::shared_ptr<State> _state;
};

} // namespace TBK
