/*
 * Turns a file, a device or a stream of byte blocks into a hex digest, with zlib for Adler-32 and
 * libcrypto for the other types. The constructor picks the algorithm and sets _isInitialized,
 * which the public entry points check before they hash. calculate() opens the device, lets
 * readWholeDevice() pass it chunk by chunk to addChunk(), and ends with digest(); addData() and
 * streamDigest() use the same two helpers without a device. _deviceMutex is released between
 * chunks so that abort() can close the device from another thread, and the reading side checks
 * isOpen() after relocking.
 */
#include "checksumcalculator.h"

#include "checksums.h"

#include <QFile>
#include <QLoggingCategory>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcChecksumCalculator, "pellaris.common.checksumcalculator", QtInfoMsg)

namespace {

ChecksumCalculator::AlgorithmType algorithmTypeFromName(const QByteArray &name)
{
    if (name == checkSumMD5C)
        return ChecksumCalculator::AlgorithmType::MD5;
    if (name == checkSumSHA1C)
        return ChecksumCalculator::AlgorithmType::SHA1;
    if (name == checkSumSHA2C)
        return ChecksumCalculator::AlgorithmType::SHA256;
    if (name == checkSumSHA3C)
        return ChecksumCalculator::AlgorithmType::SHA3_256;
    if (name == checkSumAdlerC)
        return ChecksumCalculator::AlgorithmType::Adler32;
    // An unknown name is not an error here; the constructor then leaves _isInitialized false, so
    // calculate() and streamDigest() return empty.
    return ChecksumCalculator::AlgorithmType::Undefined;
}

} // namespace

// libcrypto's digests use the CPU's SHA extensions where they exist, which keeps
// hashing ahead of disk speed on the upload and download paths.
struct ChecksumCalculator::CryptoHash
{
    struct CtxDeleter
    {
        void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx;

    explicit CryptoHash(const EVP_MD *md)
        : ctx(EVP_MD_CTX_new())
    {
        // Dropping the context when the digest cannot be started lets isValid() report this
        // failure and a failed allocation in the same way.
        if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
            ctx.reset();
    }
    bool isValid() const { return ctx != nullptr; }
    bool add(const char *data, qint64 size) { return EVP_DigestUpdate(ctx.get(), data, size_t(size)) == 1; }
    QByteArray result()
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex();
    }
};

ChecksumCalculator::ChecksumCalculator(const QString &filePath, const QByteArray &checksumTypeName)
    : ChecksumCalculator(std::make_unique<QFile>(filePath), checksumTypeName)
{ }

ChecksumCalculator::ChecksumCalculator(std::unique_ptr<QIODevice> device, const QByteArray &checksumTypeName)
    : _device(std::move(device))
    , _algorithmType(algorithmTypeFromName(checksumTypeName))
{
    const EVP_MD *md = nullptr;
    switch (_algorithmType) {
    case AlgorithmType::Undefined:
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to init Checksum Algorithm";
        return;
    case AlgorithmType::Adler32:
        // zlib returns its start value 1 for a null buffer, so a stream without data yields the
        // digest "1" rather than an empty result.
        _adlerHash = quint32(adler32(0L, Z_NULL, 0));
        _isInitialized = true;
        return;
    case AlgorithmType::MD5:
        md = EVP_md5();
        break;
    case AlgorithmType::SHA1:
        md = EVP_sha1();
        break;
    case AlgorithmType::SHA256:
        md = EVP_sha256();
        break;
    case AlgorithmType::SHA3_256:
        md = EVP_sha3_256();
        break;
    }
    _cryptographicHash = std::make_unique<CryptoHash>(md);
    _isInitialized = _cryptographicHash->isValid();
    if (!_isInitialized)
        qCWarning(lcChecksumCalculator) << "Could not initialise the digest for" << checksumTypeName;
}

ChecksumCalculator::ChecksumCalculator(const QByteArray &checksumTypeName)
    : ChecksumCalculator(std::unique_ptr<QIODevice>(), checksumTypeName)
{ }

ChecksumCalculator::~ChecksumCalculator()
{
    abort();
}

void ChecksumCalculator::abort()
{
    // Waiting for the lock means the device is not closed in the middle of a read() on another
    // thread.
    QMutexLocker locker(&_deviceMutex);
    _aborted = true;
    if (_device && _device->isOpen())
        _device->close();
}

namespace {
// What tells one state of an open file from another: a change while it is read
// shows as a different size or modification time.
struct FileState
{
    // -1 stands for an unknown size, as with a sequential device, and turns off the byte count
    // check in readWholeDevice().
    qint64 size = -1;
    qint64 mtimeSec = 0;
    qint64 mtimeNsec = 0;
    bool operator==(const FileState &other) const
    {
        return size == other.size && mtimeSec == other.mtimeSec && mtimeNsec == other.mtimeNsec;
    }
};

FileState stateOf(QIODevice *device)
{
    FileState state;
    if (auto file = qobject_cast<QFileDevice *>(device)) {
        struct stat st
        {
        };
        // fstat() looks at the open descriptor, so both snapshots describe the file being read
        // even if its path now names another.
        if (file->handle() >= 0 && ::fstat(file->handle(), &st) == 0) {
            state.size = st.st_size;
            state.mtimeSec = st.st_mtim.tv_sec;
            state.mtimeNsec = st.st_mtim.tv_nsec;
        }
        return state;
    }
    // Other devices have no modification time to compare; both time fields stay 0 and match.
    if (!device->isSequential())
        state.size = device->size();
    return state;
}
} // namespace

QByteArray ChecksumCalculator::calculate()
{
    if (!_isInitialized || !_device)
        return QByteArray();

    {
        // The lock ends with this block because readWholeDevice() takes the same mutex, which is
        // not recursive.
        QMutexLocker locker(&_deviceMutex);
        // Without this check, opening the device here would undo an abort() that came before the
        // start.
        if (_aborted)
            return QByteArray();
        if (_device->isOpen()) {
            qCWarning(lcChecksumCalculator) << "Device already open. Ignoring.";
        } else if (!_device->open(QIODevice::ReadOnly)) {
            if (auto file = qobject_cast<QFile *>(_device.get())) {
                qCWarning(lcChecksumCalculator) << "Could not open file" << file->fileName()
                                                << "for reading to compute a checksum" << file->errorString();
            } else {
                qCWarning(lcChecksumCalculator) << "Could not open device" << _device.get()
                                                << "for reading to compute a checksum" << _device->errorString();
            }
            return QByteArray();
        }
    }

    if (!readWholeDevice())
        return QByteArray();

    QMutexLocker locker(&_deviceMutex);
    // abort() may have closed the device after readWholeDevice() released the lock.
    if (!_device->isOpen())
        return QByteArray();
    const QByteArray result = digest();
    _device->close();
    return result;
}

// Feeds the device to the digest; false (with the device closed) when reading
// failed or the file changed meanwhile, since a digest of neither version would
// look valid and be wrong.
bool ChecksumCalculator::readWholeDevice()
{
    FileState atStart;
    {
        QMutexLocker locker(&_deviceMutex);
        if (!_device->isOpen())
            return false;
        atStart = stateOf(_device.get());
    }
    qint64 bytesRead = 0;
    QByteArray buffer(int(chunkSize), Qt::Uninitialized);
    for (;;) {
        // Locking anew each round gives abort() a gap between chunks, and the lock is gone by the
        // time the final check takes it again.
        QMutexLocker locker(&_deviceMutex);
        if (!_device->isOpen() || _device->atEnd())
            break;
        const qint64 available = _device->bytesAvailable();
        if (available <= 0)
            break;
        // With a full read each time, a file of 1,200,000 bytes arrives as 512,000, 512,000 and
        // 176,000.
        const qint64 read = _device->read(buffer.data(), qMin(available, chunkSize));
        if (read == 0)
            break;
        if (read < 0 || !addChunk(buffer.constData(), read)) {
            qCWarning(lcChecksumCalculator) << "Reading failed while computing a checksum:" << _device->errorString();
            _device->close();
            return false;
        }
        bytesRead += read;
    }

    QMutexLocker locker(&_deviceMutex);
    // A device closed by abort() also leaves the loop through break, so this is where it is told
    // apart from a finished read.
    if (!_device->isOpen())
        return false;
    const FileState atEnd = stateOf(_device.get());
    // A file of 1000 bytes at the start from which 1200 were read is refused. With an unknown size
    // only the two snapshots are compared.
    if ((atStart.size >= 0 && bytesRead != atStart.size) || !(atEnd == atStart)) {
        const auto file = qobject_cast<QFile *>(_device.get());
        qCWarning(lcChecksumCalculator) << "File changed while its checksum was computed:"
                                        << (file ? file->fileName() : QString()) << "size at start" << atStart.size
                                        << "bytes read" << bytesRead << "size at end" << atEnd.size;
        _device->close();
        return false;
    }
    return true;
}

bool ChecksumCalculator::addChunk(const char *data, qint64 size)
{
    switch (_algorithmType) {
    case AlgorithmType::Undefined:
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to add a chunk!";
        return false;
    case AlgorithmType::Adler32:
        _adlerHash = quint32(adler32(_adlerHash, reinterpret_cast<const Bytef *>(data), uInt(size)));
        return true;
    default:
        return _cryptographicHash->add(data, size);
    }
}

bool ChecksumCalculator::addData(const char *data, qint64 size)
{
    // streamDigest() clears _isInitialized, so data added after it is refused instead of reaching
    // a finalised context.
    return _isInitialized && addChunk(data, size);
}

QByteArray ChecksumCalculator::streamDigest()
{
    if (!_isInitialized)
        return QByteArray();
    _isInitialized = false; // a digest context is spent once finalised
    return digest();
}

QByteArray ChecksumCalculator::digest()
{
    // The number is printed without padding: the single byte "a" gives 0x00620062 and so "620062",
    // while the other types keep a fixed length.
    if (_algorithmType == AlgorithmType::Adler32)
        return QByteArray::number(_adlerHash, 16);
    return _cryptographicHash->result();
}

} // namespace TBK
