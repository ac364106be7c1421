/*
 * Collects the body of an encrypted download in a temporary file and decrypts it once the last
 * byte is in. writeToDevice() takes the chunks; the one that brings _processedSoFar up to
 * contentLength() starts decryptHeldCipherText(), which runs decryptPass() twice, first to check
 * and then to write. _failed and _decrypted record the outcome, and bodyFinished() reads them to
 * catch a body that ended early. The checksum type has to be set before the last chunk arrives,
 * because the hash is created in the second pass.
 */
#include "propagation/encrypted/getencryptedfilejob.h"

#include "checksumcalculator.h"
#include "checksums.h"
#include "encryption/encryptionhelper.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTemporaryFile>

namespace TBK {

Q_LOGGING_CATEGORY(lcGetEncryptedFile, "pellaris.sync.propagator.download", QtInfoMsg)

namespace {
constexpr qint64 downloadTagLength = 16;
constexpr qint64 decryptStep = 64 * 1024;
// A device that buffers (a socket) is let drain above this before more is written.
constexpr qint64 maxBufferedPlainText = 4 * 1024 * 1024;
constexpr int drainTimeoutMs = 30000;
} // namespace

GETEncryptedFileJob::GETEncryptedFileJob(AccountPtr account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent)
    : GETFileJob(std::move(account), path, device, headers, expectedEtagForResume, resumeStart, parent)
    , _encryptedInfo(encryptedInfo)
{ }

GETEncryptedFileJob::GETEncryptedFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent)
    : GETFileJob(std::move(account), url, device, headers, expectedEtagForResume, resumeStart, parent)
    , _encryptedInfo(encryptedInfo)
{ }

// Defined here because the header only forward-declares QTemporaryFile, and the unique_ptr needs
// the full type to delete it.
GETEncryptedFileJob::~GETEncryptedFileJob() = default;

// Returns -1 so that writeToDevice() can pass the result straight on. Resetting _pendingBytes also
// deletes the file, so a caller must not touch it afterwards.
qint64 GETEncryptedFileJob::fail(const QString &error)
{
    qCCritical(lcGetEncryptedFile) << "Decryption failed!" << error;
    _failed = true;
    setErrorString(error);
    _pendingBytes.reset();
    return -1;
}

qint64 GETEncryptedFileJob::writeToDevice(const QByteArray &data)
{
    // Refusing later chunks keeps the first error text and starts no new temporary file.
    if (_failed) {
        return -1;
    }
    const qint64 total = contentLength();
    // With an offset the held bytes would be only the tail of the file, while the tag can be
    // checked only over the whole of it.
    if (resumeStart() != 0) {
        return fail(tr("An encrypted file cannot be resumed"));
    }
    // A total of exactly 16 is accepted: all tag, no content. With a total of 100 and 90 bytes
    // held, a chunk of 10 completes the body and one of 11 is refused.
    if (total < downloadTagLength || _processedSoFar + data.size() > total) {
        return fail(tr("The encrypted file has an unexpected size"));
    }
    if (!_pendingBytes) {
        // Owner-only, named from a fresh random value; it only ever holds cipher text.
        _pendingBytes = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/dravik-e2ee-get-XXXXXX"));
        if (!_pendingBytes->open()) {
            return fail(tr("Could not hold the encrypted download: %1").arg(_pendingBytes->errorString()));
        }
    }
    if (_pendingBytes->write(data) != data.size()) {
        return fail(tr("Could not hold the encrypted download: %1").arg(_pendingBytes->errorString()));
    }
    _processedSoFar += data.size();
    // The chunk is reported as taken although nothing has reached the device yet.
    if (_processedSoFar < total) {
        return data.size();
    }
    if (!decryptHeldCipherText()) {
        return -1;
    }
    _pendingBytes.reset();
    _decrypted = true;
    return data.size();
}

void GETEncryptedFileJob::bodyFinished()
{
    if (_failed || _decrypted) {
        return;
    }
    // An encrypted body is never shorter than its tag: an answer that ended before the
    // tag was checked (no byte at all, or no length and fewer bytes) is not the file.
    fail(tr("The encrypted file ended before its authentication tag"));
    setErrorStatus(SyncFileItem::NormalError);
}

bool GETEncryptedFileJob::decryptHeldCipherText()
{
    // Buffered writes may fail only now, for example on a full disk.
    if (!_pendingBytes->flush()) {
        fail(tr("Could not hold the encrypted download: %1").arg(_pendingBytes->errorString()));
        return false;
    }
    // First the tag, with the plaintext thrown away; only a confirmed file is written.
    if (!decryptPass(false)) {
        fail(tr("The downloaded file could not be decrypted: its content or its key is damaged"));
        return false;
    }
    if (!decryptPass(true)) {
        // A device error has already set its own, more exact text, which must not be replaced.
        if (!_failed) {
            fail(tr("The downloaded file could not be decrypted: its content or its key is damaged"));
        }
        return false;
    }
    return true;
}

bool GETEncryptedFileJob::decryptPass(bool write)
{
    // Each pass rewinds the file and builds its own decryptor, so the second starts from a fresh
    // cipher state.
    const qint64 total = _processedSoFar;
    EncryptionHelper::StreamingDecryptor decryptor(
        _encryptedInfo.encryptionKey, _encryptedInfo.initializationVector, quint64(total));
    if (!decryptor.isInitialized() || !_pendingBytes->seek(0)) {
        return false;
    }
    // The plaintext's checksum is taken from the bytes handed out, never from the file
    // they went to (which a program may already be writing).
    std::unique_ptr<ChecksumCalculator> hash;
    if (write && !_plaintextChecksumType.isEmpty())
        hash = std::make_unique<ChecksumCalculator>(_plaintextChecksumType);
    qint64 done = 0;
    while (done < total) {
        qint64 step = qMin(decryptStep, total - done);
        // With a total of 65546, a 65536-byte step would leave 10 bytes and split the tag, so the
        // step grows to 65546.
        if (total - done - step < downloadTagLength) {
            step = total - done; // the last block carries the whole tag
        }
        const QByteArray in = _pendingBytes->read(step);
        if (in.size() != step) {
            return false;
        }
        const QByteArray out = decryptor.chunkDecryption(in.constData(), quint64(step));
        done += step;
        // No output is fine only for a last block that completes the check, as with a body of just
        // the tag.
        if (out.isEmpty() && !(done == total && decryptor.isFinished())) {
            return false;
        }
        if (write && !out.isEmpty()) {
            // A hash that fails is dropped and the download goes on; the checksum header then
            // stays empty.
            if (hash && !hash->addData(out.constData(), out.size()))
                hash.reset();
            // The base class version is named explicitly: the override would take the plaintext
            // for more cipher text.
            if (GETFileJob::writeToDevice(out) != out.size()) {
                fail(device() && !device()->errorString().isEmpty() ? device()->errorString()
                                                                    : tr("Could not write the decrypted file"));
                return false;
            }
            while (device() && device()->bytesToWrite() > maxBufferedPlainText) {
                // The limit applies to each wait, not to the whole drain; running into it ends the
                // waiting but not the pass.
                if (!device()->waitForBytesWritten(drainTimeoutMs)) {
                    break;
                }
            }
        }
    }
    // This is the verdict on the tag, and it is what the first pass is run for.
    if (!decryptor.isFinished())
        return false;
    if (hash)
        _plaintextChecksumHeader = makeChecksumHeader(_plaintextChecksumType, hash->streamDigest());
    return true;
}

} // namespace TBK
