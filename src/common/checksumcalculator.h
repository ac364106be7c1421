#pragma once

#include "dodadlib.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <memory>

class QIODevice;

namespace TBK {

/// Computes the checksum of one file, reading it in bounded chunks so that large
/// files never sit in memory whole. May run on any thread; abort() from another
/// thread makes a running calculate() stop at its next chunk and return empty.
class DODAD_EXPORT ChecksumCalculator
{
public:
    enum class AlgorithmType {
        Undefined = -1,
        MD5,
        SHA1,
        SHA256,
        SHA3_256,
        Adler32,
    };

    ChecksumCalculator(const QString &filePath, const QByteArray &checksumTypeName);
    /// Reads from the given device instead of a file path (a QFile is still checked for
    /// changes while it is read).
    ChecksumCalculator(std::unique_ptr<QIODevice> device, const QByteArray &checksumTypeName);
    /// Hashes what addData() is given, for bytes that pass by once (a download as it is
    /// written); calculate() is then not used.
    explicit ChecksumCalculator(const QByteArray &checksumTypeName);
    ~ChecksumCalculator();
    ChecksumCalculator(const ChecksumCalculator &) = delete;
    ChecksumCalculator &operator=(const ChecksumCalculator &) = delete;

    /// The lower-case hex digest (Adler-32: without leading zeros), empty on any failure,
    /// after abort(), and when the file changed while it was read (fewer or more bytes
    /// than its size at the start, or another size or modification time at the end).
    QByteArray calculate();

    /// Closes the file under the lock; a running or later calculate() returns empty.
    void abort();

    /// Adds the next bytes of a stream; false when the type is unknown or hashing failed.
    bool addData(const char *data, qint64 size);
    /// The digest of everything added so far, in calculate()'s form; ends the stream.
    QByteArray streamDigest();

    AlgorithmType algorithmType() const { return _algorithmType; }

    /// Bytes read per round.
    static constexpr qint64 chunkSize = 512000;

private:
    struct CryptoHash;

    bool addChunk(const char *data, qint64 size);
    bool readWholeDevice();
    QByteArray digest();

    std::unique_ptr<QIODevice> _device;
    std::unique_ptr<CryptoHash> _cryptographicHash;
    quint32 _adlerHash = 0;
    bool _isInitialized = false;
    bool _aborted = false; // guarded by _deviceMutex
    AlgorithmType _algorithmType = AlgorithmType::Undefined;
    QMutex _deviceMutex;
};

} // namespace TBK
