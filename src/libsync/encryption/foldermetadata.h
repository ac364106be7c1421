#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include "encryption/rootencryptedfolderinfo.h"
#include "encryptionstatusenums.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QVector>

#include <memory>

class QJsonDocument;

namespace TBK {

class EncryptedFolderMetadataHandler;

/// The decrypted metadata of one end-to-end-encrypted folder: which random server name
/// stands for which plain name, each file's key, and, for the top folder of a tree, the
/// users who may read it. Reads every supported document version and writes version 2
/// (or the legacy form while the server's API is below 2.0). Set-up ends asynchronously
/// with `setupComplete`; then `isValid` tells whether the document was accepted.
class VEDURAZER_EXPORT FolderMetadata : public QObject
{
    Q_OBJECT
public:
    enum class FolderType { Nested = 0, Root = 1 };
    Q_ENUM(FolderType)

    enum class MetadataVersion { VersionUndefined = -1, Version1 = 0, Version1_2 = 1, Version2_0 = 2 };

    struct EncryptedFile
    {
        QByteArray encryptionKey;
        QByteArray mimetype;
        QByteArray initializationVector;
        QByteArray authenticationTag;
        QString encryptedFilename;
        QString originalFilename;
        bool isDirectory() const;
    };

    struct FolderUser
    {
        QString userId;
        QByteArray certificatePem;
        QByteArray encryptedMetadataKey;
    };

    struct DroppedFileRecord
    {
        QString encryptedFilename;
        QByteArray cipherText;
        QByteArray nonce;
        QByteArray authenticationTag;
        QString userId;
        QByteArray filedropKey;
    };

    FolderMetadata(AccountPtr account, const QString &remotePath, const QByteArray &metadata,
        const RootEncryptedFolderInfo &rootEncryptedFolderInfo, const QByteArray &signature, QObject *parent = nullptr);
    FolderMetadata(AccountPtr account, const QString &remotePath, FolderType folderType = FolderType::Nested);
    ~FolderMetadata() override;

    static EncryptionStatusEnums::ItemEncryptionStatus fromMedataVersionToItemEncryptionStatus(MetadataVersion v);
    static MetadataVersion fromItemEncryptionStatusToMedataVersion(EncryptionStatusEnums::ItemEncryptionStatus s);

    /// An encrypted name is 32 lower-case hexadecimal digits.
    static bool isValidEncryptedName(const QString &name);
    /// A plain name is one path segment: not empty, not "." or "..", no "/" and no NUL.
    static bool isValidPlainName(const QString &name);

    bool isValid() const { return _isMetadataValid; }
    /// Why the document was refused; empty while valid.
    QString errorString() const { return _errorString; }
    /// The user listed with a certificate whose key is not the one this client knew for
    /// them (the document was refused for it), and that certificate; empty otherwise.
    QString changedCertificateUserId() const { return _changedCertificateUserId; }
    QByteArray changedCertificatePem() const { return _changedCertificatePem; }
    bool isRootEncryptedFolder() const { return _isRootEncryptedFolder; }
    QVector<EncryptedFile> files() const { return _files; }
    QByteArray initialMetadata() const { return _initialMetadata; }
    QByteArray metadataKeyForEncryption() const { return _metadataKeyForEncryption; }
    QByteArray metadataKeyForDecryption() const { return _metadataKeyForDecryption; }
    const QSet<QByteArray> &keyChecksums() const { return _keyChecksums; }
    quint64 counter() const { return _counter; }
    quint64 newCounter() const { return _counter + 1; }
    QByteArray metadataSignature() const { return _metadataSignature; }
    /// Certificates of this root folder's users that the server's key vouches for, less a
    /// changed certificate that the read only tolerated.
    QVector<QByteArray> verifiedUserCertificates() const;
    QHash<QString, FolderUser> folderUsers() const { return _folderUsers; }
    QVector<DroppedFileRecord> droppedFileRecords() const { return _droppedFileRecords; }
    EncryptionStatusEnums::ItemEncryptionStatus existingMetadataEncryptionStatus() const;
    EncryptionStatusEnums::ItemEncryptionStatus encryptedMetadataEncryptionStatus() const;
    bool isVersion2AndUp() const { return _existingMetadataVersion == MetadataVersion::Version2_0; }
    /// Whether the document read was in a legacy form (below 2.0); false for a new one.
    bool isLegacyDocument() const
    {
        return !_initialMetadata.isEmpty() && _existingMetadataVersion != MetadataVersion::VersionUndefined &&
            _existingMetadataVersion < MetadataVersion::Version2_0;
    }
    bool encryptedMetadataNeedUpdate() const;
    bool isFileDropPresent() const { return !_droppedFileRecords.isEmpty(); }

    bool addUser(const QString &userId, const QSslCertificate &certificate);
    bool removeUser(const QString &userId);
    bool moveFromFileDropToFiles();

    /// The document to store on the server; empty on failure. For version 2 it also
    /// sets `metadataSignature`.
    QByteArray encryptedMetadata();

    /// The signed part of a version 2 document: without "filedrop" and without the
    /// users' "encryptedFiledropKey".
    static QByteArray prepareMetadataForSignature(const QJsonDocument &fullMetadata);

signals:
    void setupComplete();

public slots:
    void addEncryptedFile(const TBK::FolderMetadata::EncryptedFile &f);
    void removeEncryptedFile(const TBK::FolderMetadata::EncryptedFile &f);
    void removeAllEncryptedFiles();

private slots:
    void initMetadata();
    void initEmptyMetadata();
    void initEmptyMetadataLegacy();
    void setupExistingMetadata(const QByteArray &metadata);
    void setupExistingMetadataLegacy(const QByteArray &metadata);
    void setupVersionFromExistingMetadata(const QByteArray &metadata);
    void startFetchRootE2eeFolderMetadata(const QString &path);
    void slotRootE2eeFolderMetadataReceived(int statusCode, const QString &message);
    bool updateUsersEncryptedMetadataKey();
    void createNewMetadataKeyForEncryption();
    void emitSetupComplete();

private:
    QByteArray encryptedMetadataLegacy();
    QByteArray computeMetadataKeyChecksum(const QByteArray &metadataKey) const;
    bool parseFileDropPart(const QJsonDocument &doc);
    bool verifyMetadataKey(const QByteArray &metadataKey) const;
    EncryptedFile parseEncryptedFileFromJson(const QString &encryptedFilename, const QJsonValue &fileJSON) const;
    QJsonObject convertFileToJsonObject(const EncryptedFile &encryptedFile) const;
    QByteArray decryptDataWithPrivateKey(const QByteArray &data) const;
    QByteArray encryptDataWithPublicKey(const QByteArray &data, const QSslKey &key) const;
    MetadataVersion latestSupportedMetadataVersion() const;
    double apiVersion() const;
    /// Marks the document refused: logs, reports to the account and keeps the reason.
    void fail(const QString &reason);
    static QJsonDocument documentFromReply(const QByteArray &reply);
    /// A conflict-style name for a dropped file whose name is taken; empty when none is free.
    static QString droppedFileName(const QString &name, const QSet<QString> &taken);

    AccountPtr _account;
    QString _remotePath;
    QByteArray _initialMetadata;
    bool _isRootEncryptedFolder = false;
    QByteArray _metadataKeyForEncryption;
    QByteArray _metadataKeyForDecryption;
    QSet<QByteArray> _keyChecksums;
    QJsonObject _fileDrop;
    QHash<QString, FolderUser> _folderUsers;
    quint64 _counter = 0;
    MetadataVersion _existingMetadataVersion = MetadataVersion::VersionUndefined;
    MetadataVersion _encryptedMetadataVersion = MetadataVersion::VersionUndefined;
    QByteArray _metadataSignature;
    QByteArray _initialSignature;
    QVector<EncryptedFile> _files;
    QVector<DroppedFileRecord> _droppedFileRecords;
    bool _isMetadataValid = false;
    std::unique_ptr<EncryptedFolderMetadataHandler> _rootFolderMetadataHandler;
    // Legacy documents: the key text and checksum as stored.
    QByteArray _legacyMetadataKeyText;
    QByteArray _legacyChecksum;
    // Signers a nested version 2 document may come from (the root's verified users).
    QVector<QByteArray> _rootUserCertificates;
    // The root was read in a legacy form: a nested legacy document is accepted.
    bool _legacyTree = false;
    QString _userBeingRemoved; // see RootEncryptedFolderInfo::userBeingRemoved
    // Users listed with a certificate this read tolerates but does not trust: never signers.
    QSet<QString> _untrustedSigners;
    QString _changedCertificateUserId;
    QByteArray _changedCertificatePem;
    QString _errorString;
    // Set when a rotated metadata key could not be wrapped for every user; such a
    // document is never written.
    bool _usersKeyOutdated = false;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::FolderMetadata::EncryptedFile)
