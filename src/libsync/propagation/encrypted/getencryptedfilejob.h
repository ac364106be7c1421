#pragma once

#include "vedurazerlib.h"

#include "encryption/foldermetadata.h"
#include "propagation/getfilejob.h"

#include <memory>

class QTemporaryFile;

namespace TBK {

/// A GET of an end-to-end-encrypted file that hands the device the plaintext. The
/// device never receives a byte the file's tag has not confirmed: the cipher text is
/// held in a temporary file (cipher text only, owner-only, removed with the job) until
/// the whole body arrived and its tag checked; then the plaintext is written. A body that
/// fails the check, or that ends before its tag (an empty one too), writes nothing and
/// fails the job. Resuming is not supported.
class VEDURAZER_EXPORT GETEncryptedFileJob : public GETFileJob
{
    Q_OBJECT
public:
    GETEncryptedFileJob(AccountPtr account, const QString &path, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
        const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent = nullptr);
    GETEncryptedFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
        const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent = nullptr);
    ~GETEncryptedFileJob() override;

    /// Hashes the plaintext handed to the device with this type ("SHA1", ...).
    void setPlaintextChecksumType(const QByteArray &type) { _plaintextChecksumType = type; }
    /// Once the whole plaintext was written: its checksum header, empty when not asked or
    /// when it could not be computed.
    QByteArray plaintextChecksumHeader() const { return _plaintextChecksumHeader; }

protected:
    qint64 writeToDevice(const QByteArray &data) override;
    void bodyFinished() override;

private:
    /// Checks the tag over the held cipher text, then decrypts it to the device.
    bool decryptHeldCipherText();
    /// One pass over the held cipher text; writes the plaintext only when `write`.
    bool decryptPass(bool write);
    qint64 fail(const QString &error);

    FolderMetadata::EncryptedFile _encryptedInfo;
    std::unique_ptr<QTemporaryFile> _pendingBytes; // the cipher text received so far
    qint64 _processedSoFar = 0;
    bool _failed = false;
    bool _decrypted = false; // the whole body arrived, its tag checked and its plaintext written
    QByteArray _plaintextChecksumType;
    QByteArray _plaintextChecksumHeader;
};

} // namespace TBK
