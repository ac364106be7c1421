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
    ~ChecksumCalculator();
    ChecksumCalculator(const ChecksumCalculator &) = delete;
    ChecksumCalculator &operator=(const ChecksumCalculator &) = delete;

    /// The lower-case hex digest (Adler-32: without leading zeros), empty on any failure.
    QByteArray calculate();

    /// Closes the file under the lock; a running calculate() then returns empty.
    void abort();

    AlgorithmType algorithmType() const { return _algorithmType; }

    /// Bytes read per round.
    static constexpr qint64 chunkSize = 512000;

private:
    struct CryptoHash;

    bool addChunk(const char *data, qint64 size);
    QByteArray digest();

    std::unique_ptr<QIODevice> _device;
    std::unique_ptr<CryptoHash> _cryptographicHash;
    quint32 _adlerHash = 0;
    bool _isInitialized = false;
    AlgorithmType _algorithmType = AlgorithmType::Undefined;
    QMutex _deviceMutex;
};

} // namespace TBK
