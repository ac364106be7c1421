// The legacy (1.x) form of the encrypted-folder metadata: read for every folder that
// still carries it, written while the server's API is below 2.0.

#include "encryption/foldermetadata.h"

#include "account/account.h"
#include "account/clientstatusreportingcommon.h"
#include "encryption/clientsideencryption.h"
#include "encryption/encryptionhelper.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLoggingCategory>

// Loads a legacy JSON document into the object's fields and turns those fields back into the same
// JSON shape. On reading, the metadata key is unwrapped with the private key, each file record is
// decrypted with it, and a checksum over the mnemonic, the encrypted names and the stored key text
// is compared. Writing wraps the key for this account, encrypts each record and computes a new
// checksum. `_files`, `_fileDrop` and the metadata keys carry the state between both directions,
// so a read or the empty set-up has to come before a write.
Q_DECLARE_LOGGING_CATEGORY(lcCseMetadata)

namespace TBK {

namespace {
const QString legacyDirectoryMime = QStringLiteral("httpd/unix-directory");
}

// `_isMetadataValid` becomes true only as the last step, after the key, the names and the checksum
// have passed. `_files` is replaced once the loop has gone through every record, so a refusal
// inside the loop leaves the previous list in place.
void FolderMetadata::setupExistingMetadataLegacy(const QByteArray &metadata)
{
    qCDebug(lcCseMetadata) << "Setting up legacy existing metadata version" << int(_existingMetadataVersion);
    const QJsonDocument doc = documentFromReply(metadata);
    const QJsonObject metaObject = doc.object().value(QStringLiteral("metadata")).toObject();
    _metadataKeyForDecryption.clear();

    // Undoes the layers that encryptedMetadataLegacy() puts on: base64 around the ciphertext, the
    // public-key encryption, then base64 twice around the key itself. A 16-byte key is 24
    // characters after the first base64 and 32 after the second. An empty result means that no key
    // was obtained.
    auto unwrapKey = [this](const QByteArray &text) -> QByteArray {
        const QByteArray decrypted = decryptDataWithPrivateKey(QByteArray::fromBase64(text));
        return decrypted.isEmpty() ? QByteArray() : QByteArray::fromBase64(QByteArray::fromBase64(decrypted));
    };
    const QByteArray keyText = metaObject.value(QStringLiteral("metadataKey")).toString().toLocal8Bit();
    if (!keyText.isEmpty()) {
        _metadataKeyForDecryption = unwrapKey(keyText);
    }
    // A Version1 document may keep its key in the "metadataKeys" map instead. For Version1_2 there
    // is no such fallback: without a usable "metadataKey" it ends in the failure below.
    if (_metadataKeyForDecryption.isEmpty() && _existingMetadataVersion == MetadataVersion::Version1) {
        qCDebug(lcCseMetadata) << "Migrating from" << int(_existingMetadataVersion) << "to"
                               << int(latestSupportedMetadataVersion());
        const QJsonObject keys = metaObject.value(QStringLiteral("metadataKeys")).toObject();
        // `last()` must not be called on an empty list, so this check has to come first.
        if (keys.isEmpty()) {
            fail(tr("Could not migrate. No metadata keys found!"));
            return;
        }
        const QString last = keys.keys().last();
        const QByteArray lastKey = keys.value(last).toString().toLocal8Bit();
        if (!last.isEmpty() && !lastKey.isEmpty()) {
            _metadataKeyForDecryption = unwrapKey(lastKey);
        }
    }
    if (_metadataKeyForDecryption.isEmpty()) {
        fail(tr("Could not setup existing metadata with missing metadataKeys!"));
        return;
    }
    // A key that is already set for writing is kept; otherwise the next write encrypts with the
    // key just read.
    if (_metadataKeyForEncryption.isEmpty()) {
        _metadataKeyForEncryption = _metadataKeyForDecryption;
    }
    // The checksum covers the key as stored text, not the unwrapped bytes, so the text is kept
    // exactly as it came.
    _legacyMetadataKeyText = metaObject.value(QStringLiteral("metadataKey")).toString().toUtf8();
    _legacyChecksum = metaObject.value(QStringLiteral("checksum")).toString().toUtf8();
    // Kept as raw JSON so that encryptedMetadataLegacy() can put it back unchanged.
    _fileDrop = doc.object().value(QStringLiteral("filedrop")).toObject();

    QVector<EncryptedFile> files;
    const QJsonObject filesObject = doc.object().value(QStringLiteral("files")).toObject();
    for (auto it = filesObject.constBegin(); it != filesObject.constEnd(); ++it) {
        const QJsonObject record = it.value().toObject();
        EncryptedFile file;
        file.encryptedFilename = it.key();
        file.authenticationTag =
            QByteArray::fromBase64(record.value(QStringLiteral("authenticationTag")).toString().toLocal8Bit());
        file.initializationVector =
            QByteArray::fromBase64(record.value(QStringLiteral("initializationVector")).toString().toLocal8Bit());
        const QByteArray decrypted = EncryptionHelper::decryptStringSymmetric(
            _metadataKeyForDecryption, record.value(QStringLiteral("encrypted")).toString().toLocal8Bit());
        const QJsonObject fields = QJsonDocument::fromJson(decrypted).object();
        const QString name = fields.value(QStringLiteral("filename")).toString();
        // Text that does not parse as a JSON object also ends here, because its fields come out
        // empty. Only this record is left out; reading goes on.
        if (name.isEmpty()) {
            qCWarning(lcCseMetadata) << "skipping encrypted file" << it.key() << "metadata has an empty file name";
            continue;
        }
        // Unlike an empty name, a malformed one refuses the whole document. A plain name such as
        // "../x" would otherwise point outside the folder.
        if (!isValidEncryptedName(it.key()) || !isValidPlainName(name)) {
            fail(tr("The metadata holds an invalid file name."));
            return;
        }
        file.originalFilename = name;
        file.encryptionKey = QByteArray::fromBase64(fields.value(QStringLiteral("key")).toString().toLocal8Bit());
        file.mimetype = fields.value(QStringLiteral("mimetype")).toString().toLocal8Bit();
        if (file.mimetype == QByteArrayLiteral("inode/directory")) {
            file.mimetype = legacyDirectoryMime.toLatin1();
        }
        files.append(file);
    }
    _files = files;

    // Has to follow the assignment of `_files`, since the checksum takes the encrypted names from
    // there.
    const QByteArray computed = computeMetadataKeyChecksum(_legacyMetadataKeyText);
    if (computed != _legacyChecksum && _existingMetadataVersion == MetadataVersion::Version1_2) {
        qCInfo(lcCseMetadata) << "checksum comparison failed";
        fail(tr("Failed to validate checksum for legacy metadata!"));
        return;
    }
    _isMetadataValid = true;
}

// Hashes the mnemonic without its spaces, the encrypted names and the key text, in that order, and
// returns 64 hexadecimal digits. Sorting the names makes the result independent of the order of
// `_files`: "b", "a" and "a", "b" give the same digest. Reader and writer both pass the base64
// text of the wrapped key; the raw key would give a different digest.
QByteArray FolderMetadata::computeMetadataKeyChecksum(const QByteArray &metadataKey) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QString passphrase = _account->e2e()->mnemonic;
    passphrase.remove(QLatin1Char(' '));
    hash.addData(passphrase.toUtf8());
    QStringList names;
    for (const auto &file : _files) {
        names.append(file.encryptedFilename);
    }
    std::sort(names.begin(), names.end());
    for (const auto &name : qAsConst(names)) {
        hash.addData(name.toUtf8());
    }
    hash.addData(metadataKey);
    return hash.result().toHex();
}

QByteArray FolderMetadata::encryptedMetadataLegacy()
{
    qCDebug(lcCseMetadata) << "Generating metadata";
    if (_metadataKeyForEncryption.isEmpty()) {
        qCDebug(lcCseMetadata) << "Metadata generation failed! Empty metadata key!";
        _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
        return {};
    }
    // The double base64 is part of the format: unwrapKey in the reader decodes twice after
    // decrypting.
    const QByteArray wrapped =
        encryptDataWithPublicKey(_metadataKeyForEncryption.toBase64().toBase64(), _account->e2e()->publicKey);
    if (wrapped.isEmpty()) {
        qCDebug(lcCseMetadata) << "Metadata generation failed! Could not encrypt the metadata key.";
        _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
        return {};
    }
    const QByteArray keyText = wrapped.toBase64();
    // The checksum is taken over the key text just produced, not over `_legacyMetadataKeyText`, so
    // that it matches the "metadataKey" stored beside it.
    QJsonObject metadata {{QStringLiteral("version"), apiVersion()},
        {QStringLiteral("metadataKey"), QString::fromLatin1(keyText)},
        {QStringLiteral("checksum"), QString::fromLatin1(computeMetadataKeyChecksum(keyText))}};
    QJsonObject files;
    for (const auto &file : qAsConst(_files)) {
        const QJsonObject fields {{QStringLiteral("key"), QString::fromLatin1(file.encryptionKey.toBase64())},
            {QStringLiteral("filename"), file.originalFilename},
            {QStringLiteral("mimetype"), QString::fromUtf8(file.mimetype)}};
        const QByteArray encrypted = EncryptionHelper::encryptStringSymmetric(
            _metadataKeyForEncryption, QJsonDocument(fields).toJson(QJsonDocument::Compact));
        if (encrypted.isEmpty()) {
            // A record without its key could never be read again: write nothing.
            qCDebug(lcCseMetadata) << "Metadata generation failed!";
            _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
            return {};
        }
        files.insert(file.encryptedFilename,
            QJsonObject {{QStringLiteral("encrypted"), QString::fromLatin1(encrypted)},
                {QStringLiteral("initializationVector"), QString::fromLatin1(file.initializationVector.toBase64())},
                {QStringLiteral("authenticationTag"), QString::fromLatin1(file.authenticationTag.toBase64())}});
    }
    QJsonObject outer {{QStringLiteral("metadata"), metadata}};
    // An absent "files" reads back as an empty object, so a folder without files survives the
    // round trip.
    if (!files.isEmpty()) {
        outer.insert(QStringLiteral("files"), files);
    }
    if (!_fileDrop.isEmpty()) {
        outer.insert(QStringLiteral("filedrop"), _fileDrop);
    }
    // Set only once nothing can fail any more; an aborted write leaves the earlier value.
    _encryptedMetadataVersion = latestSupportedMetadataVersion();
    return QJsonDocument(outer).toJson(QJsonDocument::Indented);
}

void FolderMetadata::initEmptyMetadataLegacy()
{
    qCDebug(lcCseMetadata) << "Settint up legacy empty metadata";
    _metadataKeyForEncryption = EncryptionHelper::generateRandom(16);
    _metadataKeyForDecryption = _metadataKeyForEncryption;
    // Set-up is reported even when no key could be generated, so a listener has to check `isValid`
    // after the signal.
    _isMetadataValid = !_metadataKeyForEncryption.isEmpty();
    emitSetupComplete();
}

} // namespace TBK
