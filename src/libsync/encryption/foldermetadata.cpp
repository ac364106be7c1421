/*
 * Reads, checks, edits and writes the end-to-end encryption metadata of one folder. Construction
 * works out the version of a server reply and then parses it or sets up an empty document; a
 * nested folder that was handed no keys first fetches the metadata of its tree's top folder to get
 * keys, checksums and signer certificates. Completion is signalled through the event loop, on
 * failure too, so the owner has to look at validity afterwards. Edits change the file list, the
 * users and the metadata key in memory, and encryptedMetadata() then encrypts, signs and
 * serialises that state. A user change replaces the metadata key, and writing stays blocked while
 * that key has not been wrapped for the listed users.
 */
#include "encryption/foldermetadata.h"

#include "account/account.h"
#include "account/clientstatusreportingcommon.h"
#include "checksums.h"
#include "encryption/clientsideencryption.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/encryptionhelper.h"
#include "items/syncfileitem.h"
#include "utility.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>

Q_LOGGING_CATEGORY(lcCseMetadata, "pellaris.metadata", QtInfoMsg)

namespace TBK {

namespace {
const QString directoryMime = QStringLiteral("httpd/unix-directory");
// Both the length of a newly generated metadata key and the number of leading key bytes that
// verifyMetadataKey() hashes. Changing it would make checksums in existing documents stop
// matching.
constexpr int metadataKeySize = 16;

// Brings the version to one text form, since documents carry it as a string or as a number. The
// number 2 becomes "2.0" and 1.2 becomes "1.2"; a string passes through unchanged, and another
// JSON type gives an empty string, which matches no known version.
QString versionText(const QJsonValue &value)
{
    if (value.isString()) {
        return value.toString();
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (d == double(qint64(d))) {
            return QString::number(qint64(d)) + QStringLiteral(".0");
        }
        return QString::number(d, 'f', 1);
    }
    return QString();
}
} // namespace

// An empty mimetype counts as a directory because entries read from the "folders" object carry no
// mimetype at all. encryptedMetadata() uses this test to decide whether an entry goes back into
// "folders" or into "files".
bool FolderMetadata::EncryptedFile::isDirectory() const
{
    return mimetype.isEmpty() || mimetype == QByteArrayLiteral("inode/directory") ||
        mimetype == QByteArrayLiteral("httpd/unix-directory");
}

// The folder counts as the top of its tree when the given root path is "/". Keys, checksums and
// certificates passed in belong to a nested folder's root; a top folder replaces its keys with
// those it unwraps from its own document.
FolderMetadata::FolderMetadata(AccountPtr account, const QString &remotePath, const QByteArray &metadata,
    const RootEncryptedFolderInfo &rootEncryptedFolderInfo, const QByteArray &signature, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _remotePath(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(remotePath)))
    , _initialMetadata(metadata)
    , _isRootEncryptedFolder(rootEncryptedFolderInfo.path == QLatin1String("/"))
    , _metadataKeyForEncryption(rootEncryptedFolderInfo.keyForEncryption)
    , _metadataKeyForDecryption(rootEncryptedFolderInfo.keyForDecryption)
    , _keyChecksums(rootEncryptedFolderInfo.keyChecksums)
    , _initialSignature(signature)
    , _rootUserCertificates(rootEncryptedFolderInfo.userCertificates)
    , _legacyTree(rootEncryptedFolderInfo.legacyTree)
    , _userBeingRemoved(rootEncryptedFolderInfo.userBeingRemoved)
{
    // Has to run before initMetadata(), because setupExistingMetadata() refuses a document whose
    // version is still undefined and picks the legacy or the signed format by it.
    setupVersionFromExistingMetadata(metadata);
    qCInfo(lcCseMetadata) << "Metadata reply of" << metadata.size() << "bytes";
    // Setup can start at once for a top folder, when the keys were handed in, or when no root path
    // is given. Otherwise it waits for the root's metadata, and
    // slotRootE2eeFolderMetadataReceived() calls initMetadata() later.
    if (_isRootEncryptedFolder || rootEncryptedFolderInfo.keysSet() || rootEncryptedFolderInfo.path.isEmpty()) {
        initMetadata();
    } else {
        startFetchRootE2eeFolderMetadata(rootEncryptedFolderInfo.path);
    }
}

// Starts a folder that has no document on the server yet, so nothing is parsed or fetched. For a
// top folder on a version 2 server this already generates a metadata key and lists the account as
// first user.
FolderMetadata::FolderMetadata(AccountPtr account, const QString &remotePath, FolderType folderType)
    : _account(std::move(account))
    , _remotePath(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(remotePath)))
    , _isRootEncryptedFolder(folderType == FolderType::Root)
{
    qCInfo(lcCseMetadata) << "Setting up an Empty Metadata";
    initEmptyMetadata();
}

FolderMetadata::~FolderMetadata() = default;

// An undefined version maps to NotEncrypted. Version1 stands for both "1.0" and "1.1" documents,
// so the exact text of such a version cannot be recovered from the status.
EncryptionStatusEnums::ItemEncryptionStatus FolderMetadata::fromMedataVersionToItemEncryptionStatus(MetadataVersion v)
{
    using S = EncryptionStatusEnums::ItemEncryptionStatus;
    switch (v) {
    case MetadataVersion::Version1:
        return S::Encrypted;
    case MetadataVersion::Version1_2:
        return S::EncryptedMigratedV1_2;
    case MetadataVersion::Version2_0:
        return S::EncryptedMigratedV2_0;
    case MetadataVersion::VersionUndefined:
        break;
    }
    return S::NotEncrypted;
}

FolderMetadata::MetadataVersion FolderMetadata::fromItemEncryptionStatusToMedataVersion(
    EncryptionStatusEnums::ItemEncryptionStatus s)
{
    using S = EncryptionStatusEnums::ItemEncryptionStatus;
    switch (s) {
    case S::Encrypted:
        return MetadataVersion::Version1;
    case S::EncryptedMigratedV1_2:
        return MetadataVersion::Version1_2;
    case S::EncryptedMigratedV2_0:
        return MetadataVersion::Version2_0;
    case S::NotEncrypted:
        break;
    }
    return MetadataVersion::VersionUndefined;
}

// Applied to names that come from the server as JSON keys. The pattern takes lowercase hexadecimal
// digits, so a name with a slash, a dot or an uppercase letter fails and cannot act as a path.
bool FolderMetadata::isValidEncryptedName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(name).hasMatch();
}

// A decrypted name has to be a single path component: "a/b" or ".." could otherwise point outside
// the folder. The length limit counts UTF-16 units, so 1024 passes and 1025 fails.
bool FolderMetadata::isValidPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
        !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) && name.size() <= 1024;
}

double FolderMetadata::apiVersion() const
{
    return _account->capabilities().clientSideEncryptionVersion();
}

// The version to write follows from the API version the server announces, not from the document
// that was read. The two differ while a folder is waiting to be migrated.
FolderMetadata::MetadataVersion FolderMetadata::latestSupportedMetadataVersion() const
{
    return fromItemEncryptionStatusToMedataVersion(
        EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(apiVersion()));
}

EncryptionStatusEnums::ItemEncryptionStatus FolderMetadata::existingMetadataEncryptionStatus() const
{
    return fromMedataVersionToItemEncryptionStatus(_existingMetadataVersion);
}

EncryptionStatusEnums::ItemEncryptionStatus FolderMetadata::encryptedMetadataEncryptionStatus() const
{
    return fromMedataVersionToItemEncryptionStatus(_encryptedMetadataVersion);
}

// Keeps the first reason, as later failures are often consequences of it, but marks the metadata
// invalid and reports the status on every call. It does not signal completion; that is left to the
// code that runs the setup.
void FolderMetadata::fail(const QString &reason)
{
    qCWarning(lcCseMetadata) << "Metadata refused for" << _remotePath << ":" << reason;
    if (_errorString.isEmpty()) {
        _errorString = reason;
    }
    _isMetadataValid = false;
    _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
}

// The folder document is itself JSON stored as a string inside the reply, hence two parses. Qt
// returns empty values for missing keys and malformed input, so a broken reply ends as an empty
// document without a version.
QJsonDocument FolderMetadata::documentFromReply(const QByteArray &reply)
{
    const QJsonDocument outer = QJsonDocument::fromJson(reply);
    const QString text = outer.object()
                             .value(QStringLiteral("ocs"))
                             .toObject()
                             .value(QStringLiteral("data"))
                             .toObject()
                             .value(QStringLiteral("meta-data"))
                             .toString();
    return QJsonDocument::fromJson(text.toLocal8Bit());
}

// A version inside the "metadata" object wins over one at the top level, which is where
// encryptedMetadata() puts it. When the text matches no known version the member is left as it
// was.
void FolderMetadata::setupVersionFromExistingMetadata(const QByteArray &metadata)
{
    const QJsonDocument doc = documentFromReply(metadata);
    const QJsonObject metaObject = doc.object().value(QStringLiteral("metadata")).toObject();
    QString version;
    if (metaObject.contains(QStringLiteral("version"))) {
        version = versionText(metaObject.value(QStringLiteral("version")));
    } else if (doc.object().contains(QStringLiteral("version"))) {
        version = versionText(doc.object().value(QStringLiteral("version")));
    }
    if (version == QLatin1String("1.2")) {
        // The numeric forms 2 and 2.0 both arrive here as "2.0" through versionText(); the bare
        // "2" below can only come from a string value.
        _existingMetadataVersion = MetadataVersion::Version1_2;
    } else if (version == QLatin1String("2.0") || version == QLatin1String("2")) {
        _existingMetadataVersion = MetadataVersion::Version2_0;
    } else if (version == QLatin1String("1.0") || version == QLatin1String("1.1")) {
        _existingMetadataVersion = MetadataVersion::Version1;
    }
}

void FolderMetadata::initMetadata()
{
    if (!_initialMetadata.isEmpty()) {
        qCInfo(lcCseMetadata) << "Setting up existing metadata";
        setupExistingMetadata(_initialMetadata);
        // Both keys are needed whichever format was read: one to read what exists, one to write
        // the next document. This check covers the legacy path as well, and completion is still
        // signalled so that the owner does not wait forever.
        if (_metadataKeyForEncryption.isEmpty() || _metadataKeyForDecryption.isEmpty()) {
            qCWarning(lcCseMetadata) << "Failed to setup FolderMetadata. Could not parse/create metadataKey!";
            _isMetadataValid = false;
        }
        emitSetupComplete();
        return;
    }
    qCInfo(lcCseMetadata) << "Setting up empty metadata";
    initEmptyMetadata();
}

// Below API 2.0 the legacy setup takes over. A top folder creates its key and first user here,
// while a nested folder becomes valid with whatever keys it was given, since it has no users of
// its own.
void FolderMetadata::initEmptyMetadata()
{
    if (apiVersion() < 2.0) {
        initEmptyMetadataLegacy();
        return;
    }
    qCDebug(lcCseMetadata) << "Setting up empty metadata v2";
    if (_isRootEncryptedFolder) {
        if (!addUser(_account->davUser(), _account->e2e()->certificate)) {
            fail(tr("Empty metadata setup failed. Could not add first user."));
            // The owner waits for the signal; it learns the failure from isValid.
            emitSetupComplete();
            return;
        }
        // addUser() generates the encryption key only. There is no earlier content to read with
        // another key, so the same one serves for decryption.
        _metadataKeyForDecryption = _metadataKeyForEncryption;
    }
    _isMetadataValid = true;
    emitSetupComplete();
}

void FolderMetadata::emitSetupComplete()
{
    // The zero timer defers completion to the event loop. The constructors can reach this point,
    // and signalling directly would come before the owner had a chance to connect. With this
    // object as context, nothing fires once it is destroyed.
    QTimer::singleShot(0, this, &FolderMetadata::setupComplete);
}

// The order carries the trust: users are checked first, then the signature, then the certificates
// kept from earlier, and only after that are keys unwrapped and content decrypted. An early return
// leaves the metadata invalid and the file list untouched; users and checksums may already have
// been filled by then.
void FolderMetadata::setupExistingMetadata(const QByteArray &metadata)
{
    _isMetadataValid = false;
    if (_existingMetadataVersion == MetadataVersion::VersionUndefined) {
        fail(tr("Could not setup metadata. Incorrect version"));
        return;
    }
    // This relies on the declaration order of the version values. The undefined one has been
    // turned away just above, so what gets here is Version1 or Version1_2.
    if (_existingMetadataVersion < MetadataVersion::Version2_0) {
        // A legacy document is not signed: inside a tree whose top folder is in version 2
        // (or whose top could not be read) it can only be the server's own.
        if (!_isRootEncryptedFolder && !_legacyTree) {
            fail(tr("The metadata of a folder inside an end-to-end encrypted folder of the current format is in the "
                    "older, unsigned format."));
            return;
        }
        setupExistingMetadataLegacy(metadata);
        return;
    }
    qCDebug(lcCseMetadata) << "Setting up latest metadata version";
    const QJsonDocument doc = documentFromReply(metadata);
    const QJsonArray users = doc.object().value(QStringLiteral("users")).toArray();
    // Only a top folder carries the users and their wrapped keys. A nested document that lists
    // users is refused just like a top document that lists none.
    if ((_isRootEncryptedFolder && users.isEmpty()) || (!_isRootEncryptedFolder && !users.isEmpty())) {
        fail(tr("Could not decrypt metadata key. Users array is invalid!"));
        return;
    }
    auto *e2e = _account->e2e();
    for (const auto &value : users) {
        const QJsonObject user = value.toObject();
        FolderUser folderUser;
        folderUser.userId = user.value(QStringLiteral("userId")).toString();
        folderUser.certificatePem = user.value(QStringLiteral("certificate")).toString().toUtf8();
        folderUser.encryptedMetadataKey =
            QByteArray::fromBase64(user.value(QStringLiteral("encryptedMetadataKey")).toString().toUtf8());
        // A user whose certificate the server's key did not sign for that user could be
        // an identity the server made up to read or forge the folder.
        if (folderUser.userId.isEmpty() ||
            !e2e->isCertificateSignedByServer(folderUser.certificatePem, folderUser.userId)) {
            fail(tr("The metadata lists a user whose certificate is not verified: %1").arg(folderUser.userId));
            return;
        }
        // Our own entry carries our own certificate: another one the server signed for our
        // user id would receive every rotated metadata key.
        if (folderUser.userId == _account->davUser() &&
            QSslCertificate(folderUser.certificatePem, QSsl::Pem) != e2e->certificate) {
            fail(tr("The metadata lists this account with a certificate that is not the account's own."));
            return;
        }
        // Entries are keyed by user id, so if a document repeats an id the later entry replaces
        // the earlier one. Both have passed the certificate checks by then.
        _folderUsers.insert(folderUser.userId, folderUser);
    }

    // A read that takes a user out tolerates a changed certificate of theirs, but never
    // trusts it: the document this account signs next is built on this one, so this one
    // must come from a signer the user trusts, not from the key the user refused.
    _untrustedSigners.clear();
    if (_isRootEncryptedFolder && !_userBeingRemoved.isEmpty()) {
        const auto removed = _folderUsers.constFind(_userBeingRemoved);
        // Only a changed certificate puts the user in the untrusted set.
        // verifiedUserCertificates() leaves that set out, which narrows the signers accepted
        // below.
        if (removed != _folderUsers.constEnd() &&
            e2e->checkUserCertificate(_account, removed->userId, removed->certificatePem) ==
                ClientSideEncryption::UserCertificate::Changed) {
            _untrustedSigners.insert(removed->userId);
        }
    }
    // A top folder vouches for itself through its listed users. A nested document lists none, so
    // its signature has to come from a user of the root, whose certificates were passed in or
    // fetched.
    const QVector<QByteArray> signers = _isRootEncryptedFolder ? verifiedUserCertificates() : _rootUserCertificates;
    if (_initialSignature.isEmpty() || signers.isEmpty()) {
        fail(tr("The metadata carries no signature of a verified user."));
        return;
    }
    // The signed bytes are the Base64 text of the compact JSON, the same form encryptedMetadata()
    // signs. Re-serialising the parsed document works because QJsonObject keeps its keys sorted,
    // so the server's spacing and key order do not matter.
    if (!e2e->verifySignatureCryptographicMessageSyntax(
            QByteArray::fromBase64(_initialSignature), prepareMetadataForSignature(doc).toBase64(), signers)) {
        if (!_untrustedSigners.isEmpty()) {
            fail(tr("The folder's metadata is not signed by any user this client trusts (the changed certificate "
                    "of %1 does not count). %1 can be removed once someone you trust has signed the folder's "
                    "metadata.")
                     .arg(_userBeingRemoved));
            return;
        }
        fail(tr("Could not parse encrypred folder metadata. Failed to verify signature!"));
        return;
    }

    // The server signs every certificate, so it could list another user with a key of its
    // own (and read, or sign, what is written for that user later). A user's key is kept
    // when the user is first met; a document listing another key for them is refused
    // until the user accepts it. Users met for the first time are kept once the document
    // is accepted.
    QVector<FolderUser> firstMet;
    if (_isRootEncryptedFolder) {
        for (const auto &user : qAsConst(_folderUsers)) {
            if (user.userId == _account->davUser()) {
                continue; // checked against the account's own certificate above
            }
            switch (e2e->checkUserCertificate(_account, user.userId, user.certificatePem)) {
            case ClientSideEncryption::UserCertificate::Known:
                break;
            case ClientSideEncryption::UserCertificate::New:
                firstMet.append(user);
                break;
            case ClientSideEncryption::UserCertificate::Changed:
                // Read to take that user out: the document written next lists them no more,
                // and no key is wrapped for their certificate.
                if (user.userId == _userBeingRemoved)
                    break;
                // The user and the certificate are kept beside the error text, so the refusal can
                // be tied to one person and one key. slotRootE2eeFolderMetadataReceived() sets the
                // same two members when the root of a nested folder is refused for this reason.
                _changedCertificateUserId = user.userId;
                _changedCertificatePem = user.certificatePem;
                fail(tr("The certificate of user %1 is not the one this client knew for them.").arg(user.userId));
                return;
            case ClientSideEncryption::UserCertificate::Unusable: {
                QString memoryError;
                // Two causes end up here: the client's own record of known certificates cannot be
                // used, which supplies its own message, or the certificate holds no usable key.
                fail(e2e->isMetadataMemoryUsable(_account, &memoryError)
                        ? tr("The certificate of user %1 holds no usable key.").arg(user.userId)
                        : memoryError);
                return;
            }
            }
        }
    }

    // The filedrop part lies outside the signature, so it is parsed separately and its records are
    // set aside. parseFileDropPart() has already recorded the reason when it returns false.
    if (!parseFileDropPart(doc)) {
        qCDebug(lcCseMetadata) << "Could not parse filedrop part";
        return;
    }

    if (_isRootEncryptedFolder) {
        // Only the account's own entry can be unwrapped with its private key, and the one key then
        // serves both directions. A nested folder skips this and keeps the keys of its root.
        const auto own = _folderUsers.constFind(_account->davUser());
        if (own != _folderUsers.constEnd()) {
            const QByteArray key = decryptDataWithPrivateKey(own->encryptedMetadataKey);
            _metadataKeyForEncryption = key;
            _metadataKeyForDecryption = key;
        }
    }
    if (_metadataKeyForEncryption.isEmpty() || _metadataKeyForDecryption.isEmpty()) {
        fail(tr("Could not setup metadata key!"));
        return;
    }

    const QJsonObject metaObject = doc.object().value(QStringLiteral("metadata")).toObject();
    const QByteArray nonce = QByteArray::fromBase64(metaObject.value(QStringLiteral("nonce")).toString().toLocal8Bit());
    QByteArray cipherText = metaObject.value(QStringLiteral("ciphertext")).toString().toLocal8Bit();
    // The ciphertext may have the nonce appended after a bar, as encryptedMetadata() writes it.
    // "QUJD|eHl6" is cut to "QUJD"; the bar is not a Base64 character, so the cut cannot hit the
    // data. The nonce itself comes from its own field.
    const int bar = cipherText.indexOf('|');
    if (bar >= 0) {
        cipherText.truncate(bar);
    }
    const QByteArray plain =
        EncryptionHelper::decryptThenUnGzipData(_metadataKeyForDecryption, QByteArray::fromBase64(cipherText), nonce);
    // An empty result means failure: even a document without entries decrypts to at least "{}".
    if (plain.isEmpty()) {
        fail(tr("Could not decrypt cipher text!"));
        return;
    }
    const QJsonObject inner = QJsonDocument::fromJson(plain).object();
    const QJsonArray checksums = inner.value(QStringLiteral("keyChecksums")).toArray();
    // Only top folders write checksums. A nested document has none, and the set inherited from the
    // root must survive for the key check below.
    if (!checksums.isEmpty()) {
        _keyChecksums.clear();
        for (const auto &c : checksums) {
            const QByteArray text = c.toString().toUtf8();
            if (!text.isEmpty()) {
                _keyChecksums.insert(text);
            }
        }
    }
    // This can only come after decryption, because a top folder's checksums sit inside the
    // ciphertext. Nothing from the content other than the checksums has been taken over at this
    // point.
    if (!verifyMetadataKey(_metadataKeyForDecryption)) {
        fail(tr("Could not verify metadataKey!"));
        return;
    }
    const QJsonValue counterValue = inner.value(QStringLiteral("counter"));
    // A missing, negative or non-numeric counter leaves the current value in place.
    if (counterValue.isDouble() && counterValue.toDouble() >= 0) {
        _counter = quint64(counterValue.toDouble());
    }

    // Collected locally and assigned at the very end, so that a document refused halfway leaves no
    // partial list behind.
    QVector<EncryptedFile> files;
    const QJsonObject filesObject = inner.value(QStringLiteral("files")).toObject();
    for (auto it = filesObject.constBegin(); it != filesObject.constEnd(); ++it) {
        if (!isValidEncryptedName(it.key())) {
            fail(tr("The metadata holds an invalid file name."));
            return;
        }
        const EncryptedFile file = parseEncryptedFileFromJson(it.key(), it.value());
        // An entry without a plain name is skipped, while an entry with an unacceptable name
        // refuses the whole document.
        if (file.originalFilename.isEmpty()) {
            continue;
        }
        if (!isValidPlainName(file.originalFilename)) {
            fail(tr("The metadata holds an invalid file name."));
            return;
        }
        files.append(file);
    }
    const QJsonObject folders = inner.value(QStringLiteral("folders")).toObject();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        const QString plainName = it.value().toString();
        if (plainName.isEmpty()) {
            continue;
        }
        if (!isValidEncryptedName(it.key()) || !isValidPlainName(plainName)) {
            fail(tr("The metadata holds an invalid file name."));
            return;
        }
        // The mimetype stays empty on purpose: isDirectory() recognises the entry by that, and the
        // next write puts it back under "folders".
        EncryptedFile folder;
        folder.encryptedFilename = it.key();
        folder.originalFilename = plainName;
        files.append(folder);
    }
    // Runs after the last check on the content, so a document that is refused introduces no new
    // user. If a certificate cannot be stored the document is refused too, since a later change of
    // that key would go unnoticed.
    for (const auto &user : qAsConst(firstMet)) {
        QString error;
        if (!e2e->rememberUserCertificate(_account, user.userId, user.certificatePem, &error)) {
            fail(error);
            return;
        }
    }
    _files = files;
    _isMetadataValid = true;
}

// Also used for decrypted filedrop entries. A result with an empty original name means there was
// no usable entry; callers test for that and validate the name themselves.
FolderMetadata::EncryptedFile FolderMetadata::parseEncryptedFileFromJson(
    const QString &encryptedFilename, const QJsonValue &fileJSON) const
{
    const QJsonObject object = fileJSON.toObject();
    const QString name = object.value(QStringLiteral("filename")).toString();
    if (name.isEmpty()) {
        qCWarning(lcCseMetadata) << "skipping encrypted file" << encryptedFilename << "metadata has an empty file name";
        return {};
    }
    EncryptedFile file;
    file.authenticationTag =
        QByteArray::fromBase64(object.value(QStringLiteral("authenticationTag")).toString().toLocal8Bit());
    file.initializationVector =
        QByteArray::fromBase64(object.value(QStringLiteral("initializationVector")).toString().toLocal8Bit());
    // The older name of the field is tried first, then "nonce", which is what version 2 documents
    // use.
    if (file.initializationVector.isEmpty()) {
        file.initializationVector =
            QByteArray::fromBase64(object.value(QStringLiteral("nonce")).toString().toLocal8Bit());
    }
    file.originalFilename = name;
    file.encryptionKey = QByteArray::fromBase64(object.value(QStringLiteral("key")).toString().toLocal8Bit());
    file.mimetype = object.value(QStringLiteral("mimetype")).toString().toLocal8Bit();
    if (file.mimetype == QByteArrayLiteral("inode/directory")) {
        file.mimetype = directoryMime.toLatin1();
    }
    file.encryptedFilename = encryptedFilename;
    return file;
}

QJsonObject FolderMetadata::convertFileToJsonObject(const EncryptedFile &encryptedFile) const
{
    QJsonObject file;
    file.insert(QStringLiteral("key"), QString::fromLatin1(encryptedFile.encryptionKey.toBase64()));
    file.insert(QStringLiteral("filename"), encryptedFile.originalFilename);
    file.insert(QStringLiteral("mimetype"), QString::fromUtf8(encryptedFile.mimetype));
    // The field name follows the version about to be written, not the one that was read. A file
    // read from a 1.2 document with "initializationVector" is therefore written with "nonce" once
    // the server supports version 2.
    const QString ivKey = latestSupportedMetadataVersion() == MetadataVersion::Version2_0
        ? QStringLiteral("nonce")
        : QStringLiteral("initializationVector");
    file.insert(ivKey, QString::fromLatin1(encryptedFile.initializationVector.toBase64()));
    file.insert(QStringLiteral("authenticationTag"), QString::fromLatin1(encryptedFile.authenticationTag.toBase64()));
    return file;
}

// Legacy documents pass without a check. For version 2 the SHA-256 of the first 16 key bytes has
// to be in the checksum set; a 32-byte key is judged by its first half, and a key shorter than 16
// bytes is refused.
bool FolderMetadata::verifyMetadataKey(const QByteArray &metadataKey) const
{
    if (_existingMetadataVersion < MetadataVersion::Version2_0) {
        return true;
    }
    if (metadataKey.size() < metadataKeySize) {
        return false;
    }
    // An empty set accepts nothing: a server that strips the checksums must not be
    // able to make us accept a key of its choosing.
    return _keyChecksums.contains(calcSha256(metadataKey.left(metadataKeySize)));
}

// Failure is reported to the account and returned as an empty array, but the metadata is not
// marked invalid here. Callers have to test the result and call fail() themselves.
QByteArray FolderMetadata::decryptDataWithPrivateKey(const QByteArray &data) const
{
    const QByteArray result = EncryptionHelper::decryptStringAsymmetric(_account->e2e()->privateKey, data);
    if (result.isEmpty()) {
        qCDebug(lcCseMetadata) << "ERROR. Could not decrypt the metadata key";
        _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
    }
    return result;
}

QByteArray FolderMetadata::encryptDataWithPublicKey(const QByteArray &data, const QSslKey &key) const
{
    return EncryptionHelper::encryptStringAsymmetric(key, data);
}

// Besides checking a top folder's own signature, this list is handed to nested folders as their
// accepted signers. Leaving out an untrusted signer therefore affects the whole tree.
QVector<QByteArray> FolderMetadata::verifiedUserCertificates() const
{
    QVector<QByteArray> result;
    const auto *e2e = _account->e2e();
    for (const auto &user : _folderUsers) {
        if (!_untrustedSigners.contains(user.userId) &&
            e2e->isCertificateSignedByServer(user.certificatePem, user.userId)) {
            result.append(user.certificatePem);
        }
    }
    return result;
}

// Signing and verifying both go through here, so a change to what is removed invalidates existing
// signatures. The filedrop part and the users' filedrop keys are taken out, which lets them change
// without a new signature from a folder user.
QByteArray FolderMetadata::prepareMetadataForSignature(const QJsonDocument &fullMetadata)
{
    QJsonObject object = fullMetadata.object();
    object.remove(QStringLiteral("filedrop"));
    if (object.contains(QStringLiteral("users"))) {
        QJsonArray users = object.value(QStringLiteral("users")).toArray();
        for (auto it = users.begin(); it != users.end(); ++it) {
            // toObject() returns a copy, so the stripped user has to be written back into the
            // array, and the array back into the object.
            QJsonObject user = it->toObject();
            user.remove(QStringLiteral("encryptedFiledropKey"));
            *it = user;
        }
        object.insert(QStringLiteral("users"), users);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Returns an empty array on failure. On success it also leaves the matching signature and the
// written version in members; these belong to the returned bytes, and a failed version 2 write
// leaves their previous values.
QByteArray FolderMetadata::encryptedMetadata()
{
    if (!_isMetadataValid) {
        qCCritical(lcCseMetadata) << "Could not encrypt non-initialized metadata!";
        return {};
    }
    if (latestSupportedMetadataVersion() != MetadataVersion::Version2_0) {
        return encryptedMetadataLegacy();
    }
    qCDebug(lcCseMetadata) << "Encrypting metadata for latest version";
    if (_isRootEncryptedFolder && _folderUsers.isEmpty() && _existingMetadataVersion < MetadataVersion::Version2_0) {
        createNewMetadataKeyForEncryption();
    }
    if (_metadataKeyForEncryption.isEmpty()) {
        qCDebug(lcCseMetadata) << "Encrypting metadata failed! Empty metadata key!";
        return {};
    }
    // Set when updateUsersEncryptedMetadataKey() failed. Writing now would encrypt the content
    // with the new key while users are still listed with a wrapping of the old one.
    if (_usersKeyOutdated) {
        qCWarning(lcCseMetadata) << "Encrypting metadata failed! The metadata key could not be given to every user.";
        return {};
    }
    QJsonObject files, folders;
    for (const auto &file : qAsConst(_files)) {
        if (file.isDirectory()) {
            folders.insert(file.encryptedFilename, file.originalFilename);
        } else {
            files.insert(file.encryptedFilename, convertFileToJsonObject(file));
        }
    }
    QJsonObject inner {{QStringLiteral("counter"), double(newCounter())}, {QStringLiteral("files"), files},
        {QStringLiteral("folders"), folders}};
    // Nested folders write no checksums or users; they take both from the root when read. Creating
    // a key only adds to the set, so the checksum of the key before a rotation stays listed.
    if (_isRootEncryptedFolder) {
        if (_keyChecksums.isEmpty()) {
            qCDebug(lcCseMetadata) << "Empty keyChecksums while shouldn't be empty!";
            return {};
        }
        QJsonArray checksums;
        for (const auto &c : qAsConst(_keyChecksums)) {
            checksums.append(QString::fromLatin1(c));
        }
        inner.insert(QStringLiteral("keyChecksums"), checksums);
    }
    const QByteArray nonce = EncryptionHelper::generateRandom(16);
    QByteArray tag;
    // A failed random draw leads to an empty cipher without encrypting, so the single check below
    // covers both failures. The nonce is drawn anew for each write.
    const QByteArray cipher = nonce.isEmpty() ? QByteArray()
                                              : EncryptionHelper::gzipThenEncryptData(_metadataKeyForEncryption,
                                                    QJsonDocument(inner).toJson(QJsonDocument::Compact), nonce, tag);
    if (cipher.isEmpty()) {
        qCDebug(lcCseMetadata) << "Encrypting metadata failed! Could not encrypt the content.";
        return {};
    }
    const QJsonObject metadata {
        {QStringLiteral("ciphertext"), QString::fromLatin1(cipher.toBase64() + '|' + nonce.toBase64())},
        {QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64())},
        {QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64())}};
    // The document says which format it is in, not which API the server speaks: a
    // reader knows "2.0" and nothing newer.
    QJsonObject outer {{QStringLiteral("metadata"), metadata}, {QStringLiteral("version"), QStringLiteral("2.0")}};
    if (_isRootEncryptedFolder) {
        // Without users nobody could unwrap the metadata key, and setupExistingMetadata() would
        // refuse such a top document.
        if (_folderUsers.isEmpty()) {
            qCCritical(lcCseMetadata) << "Empty folderUsers while shouldn't be empty!";
            return {};
        }
        QJsonArray users;
        for (const auto &user : qAsConst(_folderUsers)) {
            users.append(QJsonObject {{QStringLiteral("userId"), user.userId},
                {QStringLiteral("certificate"), QString::fromUtf8(user.certificatePem)},
                {QStringLiteral("encryptedMetadataKey"), QString::fromLatin1(user.encryptedMetadataKey.toBase64())}});
        }
        outer.insert(QStringLiteral("users"), users);
    }
    // Records not merged yet are carried over from the document that was read. Entries merged by
    // moveFromFileDropToFiles() are already gone from this object and are written under "files"
    // instead.
    if (!_fileDrop.isEmpty()) {
        outer.insert(QStringLiteral("filedrop"), _fileDrop);
    }
    const QJsonDocument document(outer);
    // Signed last, when users, metadata and version are in place. The indented text returned below
    // differs from the signed compact form, but a reader parses and re-serialises it before
    // verifying.
    const QByteArray signature =
        _account->e2e()->generateSignatureCryptographicMessageSyntax(prepareMetadataForSignature(document).toBase64());
    if (signature.isEmpty()) {
        qCWarning(lcCseMetadata) << "Could not sign the metadata";
        return {};
    }
    _metadataSignature = signature.toBase64();
    _encryptedMetadataVersion = latestSupportedMetadataVersion();
    return document.toJson(QJsonDocument::Indented);
}

// Replaces the encryption key only. The decryption key stays, so content written before the change
// remains readable through this object. If no random bytes are available the encryption key ends
// up empty, which callers must check.
void FolderMetadata::createNewMetadataKeyForEncryption()
{
    if (!_isRootEncryptedFolder) {
        return;
    }
    _metadataKeyForEncryption = EncryptionHelper::generateRandom(metadataKeySize);
    if (!_metadataKeyForEncryption.isEmpty()) {
        _keyChecksums.insert(calcSha256(_metadataKeyForEncryption));
    }
}

// Adding a user also rotates the metadata key, so the remaining users have to receive the new one
// as well. An id that is already listed gets its certificate replaced.
bool FolderMetadata::addUser(const QString &userId, const QSslCertificate &certificate)
{
    if (!_isRootEncryptedFolder) {
        qCWarning(lcCseMetadata) << "Could not add a folder user to a non top level folder.";
        return false;
    }
    const QSslKey key = certificate.publicKey();
    if (userId.isEmpty() || certificate.isNull() || key.isNull()) {
        qCWarning(lcCseMetadata) << "Could not add a folder user. Invalid userId or certificate.";
        return false;
    }
    createNewMetadataKeyForEncryption();
    if (_metadataKeyForEncryption.isEmpty()) {
        return false;
    }
    const QByteArray encryptedKey = encryptDataWithPublicKey(_metadataKeyForEncryption, key);
    if (encryptedKey.isEmpty()) {
        qCWarning(lcCseMetadata) << "Could not add a folder user. Could not encrypt the metadata key.";
        return false;
    }
    _folderUsers.insert(userId, FolderUser {userId, certificate.toPem(), encryptedKey});
    // The new user is already wrapped, but the others still hold the previous key. The result of
    // the whole call depends on reaching them too.
    return updateUsersEncryptedMetadataKey();
}

// The key is rotated so that the removed user cannot read what is written afterwards. An unknown
// id still rotates the key. Removing the last user succeeds here, but encryptedMetadata() then
// refuses to write a folder without users.
bool FolderMetadata::removeUser(const QString &userId)
{
    if (!_isRootEncryptedFolder) {
        qCWarning(lcCseMetadata) << "Could not add remove folder user from a non top level folder.";
        return false;
    }
    if (userId.isEmpty()) {
        qCDebug(lcCseMetadata) << "Could not remove a folder user. Invalid userId.";
        return false;
    }
    createNewMetadataKeyForEncryption();
    _folderUsers.remove(userId);
    return updateUsersEncryptedMetadataKey();
}

// Works in two passes: wrap the key for all users into a separate table, then copy the results
// over. If the third of three users has an unusable certificate, the first two keep their old
// wrapped keys and the outdated flag blocks writing until a later call succeeds.
bool FolderMetadata::updateUsersEncryptedMetadataKey()
{
    if (!_isRootEncryptedFolder) {
        qCWarning(lcCseMetadata) << "Could not update folder users in a non top level folder.";
        return false;
    }
    if (_metadataKeyForEncryption.isEmpty()) {
        qCWarning(lcCseMetadata) << "Could not update folder users with empty metadataKey!";
        _usersKeyOutdated = true;
        return false;
    }
    // All or nothing: a user left with the previous key could not read what is written
    // next, and a document that says otherwise must not be stored.
    QHash<QString, QByteArray> wrapped;
    for (auto it = _folderUsers.cbegin(); it != _folderUsers.cend(); ++it) {
        const QSslCertificate certificate(it->certificatePem, QSsl::Pem);
        const QSslKey key = certificate.publicKey();
        if (certificate.isNull() || key.isNull()) {
            qCWarning(lcCseMetadata) << "Could not update folder users with null certificatePublicKey!" << it->userId;
            _usersKeyOutdated = true;
            return false;
        }
        const QByteArray encrypted = encryptDataWithPublicKey(_metadataKeyForEncryption, key);
        if (encrypted.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could not update folder users with empty encryptedMetadataKey!" << it->userId;
            _usersKeyOutdated = true;
            return false;
        }
        wrapped.insert(it.key(), encrypted);
    }
    for (auto it = _folderUsers.begin(); it != _folderUsers.end(); ++it) {
        it->encryptedMetadataKey = wrapped.value(it.key());
    }
    _usersKeyOutdated = false;
    return true;
}

// Entries are matched by plain name, so adding a file with a new server name and key replaces its
// old entry. The new entry goes to the end of the list.
void FolderMetadata::addEncryptedFile(const EncryptedFile &f)
{
    if (!_isMetadataValid) {
        qCCritical(lcCseMetadata) << "Could not add encrypted file to non-initialized metadata!";
        return;
    }
    for (int i = 0; i < _files.size(); ++i) {
        if (_files.at(i).originalFilename == f.originalFilename) {
            _files.removeAt(i);
            break;
        }
    }
    _files.append(f);
}

// Only the plain name of the argument matters; its other fields may be empty. A name that is not
// listed changes nothing.
void FolderMetadata::removeEncryptedFile(const EncryptedFile &f)
{
    for (int i = 0; i < _files.size(); ++i) {
        if (_files.at(i).originalFilename == f.originalFilename) {
            _files.removeAt(i);
            break;
        }
    }
}

void FolderMetadata::removeAllEncryptedFiles()
{
    _files.clear();
}

// Compares what the server supports with what was read: a top folder in version 1.2 on a version 2
// server needs an update, one already in 2.0 does not.
bool FolderMetadata::encryptedMetadataNeedUpdate() const
{
    // Only a top folder migrates: the migration re-encrypts the nested folders below it
    // with it, under its lock.
    return latestSupportedMetadataVersion() > _existingMetadataVersion && _isRootEncryptedFolder;
}

// Filedrop

bool FolderMetadata::parseFileDropPart(const QJsonDocument &doc)
{
    const QJsonObject fileDrop = doc.object().value(QStringLiteral("filedrop")).toObject();
    // Kept whole, so that a rewrite carries the records it did not merge (also those
    // addressed to other users).
    _fileDrop = fileDrop;
    const QStringList names = fileDrop.keys();
    for (const auto &name : names) {
        const QJsonObject entry = fileDrop.value(name).toObject();
        const QByteArray cipherText = entry.value(QStringLiteral("ciphertext")).toString().toLocal8Bit();
        const QByteArray nonce = QByteArray::fromBase64(entry.value(QStringLiteral("nonce")).toString().toLocal8Bit());
        const QByteArray tag =
            QByteArray::fromBase64(entry.value(QStringLiteral("authenticationTag")).toString().toLocal8Bit());
        QString userId;
        QByteArray key;
        // Looks for the entry of this account and stops at the first one. If there is none, the
        // user id stays empty, which marks the record below as addressed to others.
        for (const auto &u : entry.value(QStringLiteral("users")).toArray()) {
            const QJsonObject user = u.toObject();
            if (user.value(QStringLiteral("userId")).toString() != _account->davUser()) {
                continue;
            }
            userId = user.value(QStringLiteral("userId")).toString();
            key = decryptDataWithPrivateKey(
                QByteArray::fromBase64(user.value(QStringLiteral("encryptedFiledropKey")).toString().toLocal8Bit()));
            // One key of ours that cannot be decrypted refuses the document as a whole, not just
            // this record.
            if (userId.isEmpty() || key.isEmpty()) {
                fail(tr("Could not parse filedrop data. encryptedFiledropKey decryption failed"));
                return false;
            }
            break;
        }
        // Checked for records addressed to others as well, so a malformed one among them also
        // fails the parse. Their server names are not checked, as those records are carried along
        // and never become files here.
        if (cipherText.isEmpty() || nonce.isEmpty() || tag.isEmpty()) {
            fail(tr("Could not parse filedrop data. fileDropEntry is invalid for userId %1").arg(userId));
            return false;
        }
        if (!userId.isEmpty()) {
            if (!isValidEncryptedName(name)) {
                fail(tr("The metadata holds an invalid file name."));
                return false;
            }
            _droppedFileRecords.append(DroppedFileRecord {name, cipherText, nonce, tag, userId, key});
        }
    }
    return true;
}

// Decrypts every record first, then settles the names, and changes the file list only when nothing
// can fail any more. A failure thus leaves files and records as they were. False also means that
// there was nothing to merge, so the error string is needed to tell the two apart.
bool FolderMetadata::moveFromFileDropToFiles()
{
    if (_droppedFileRecords.isEmpty()) {
        return false;
    }
    QVector<EncryptedFile> merged;
    for (const auto &record : qAsConst(_droppedFileRecords)) {
        const QByteArray plain = EncryptionHelper::decryptThenUnGzipData(
            record.filedropKey, QByteArray::fromBase64(record.cipherText), record.nonce);
        if (plain.isEmpty()) {
            fail(tr("Could not decrypt filedrop metadata."));
            _isMetadataValid = true; // the document itself stays usable
            return false;
        }
        EncryptedFile file =
            parseEncryptedFileFromJson(record.encryptedFilename, QJsonDocument::fromJson(plain).object());
        if (file.originalFilename.isEmpty() || !isValidPlainName(file.originalFilename)) {
            fail(tr("Could parse filedrop metadata. Encrypted file %1 metadata is invalid")
                     .arg(record.encryptedFilename));
            _isMetadataValid = true;
            return false;
        }
        // An empty mimetype has to be refused here, because isDirectory() would take the dropped
        // file for a folder and the next write would lose its key.
        if (file.mimetype.isEmpty()) {
            fail(tr("Could parse filedrop metadata. mimetype is empty for file %1").arg(file.originalFilename));
            _isMetadataValid = true;
            return false;
        }
        merged.append(file);
    }
    // Dropped entries are not signed: one never takes a server name or a plain name
    // already in use (it would replace that file's entry, key included, under our
    // signature). A name in use gets a conflict-style name; a server name in use is refused.
    QSet<QString> serverNames, plainNames;
    for (const auto &file : qAsConst(_files)) {
        serverNames.insert(file.encryptedFilename);
        plainNames.insert(file.originalFilename);
    }
    for (auto &file : merged) {
        if (serverNames.contains(file.encryptedFilename)) {
            fail(tr("A dropped file uses the server name %1 of a file already in the folder.")
                     .arg(file.encryptedFilename));
            _isMetadataValid = true;
            return false;
        }
        // Names accepted in this loop join the sets, so dropped files cannot collide with each
        // other either. Two dropped "a.txt" files become "a.txt" and "a (dropped file).txt".
        serverNames.insert(file.encryptedFilename);
        if (plainNames.contains(file.originalFilename)) {
            const QString wanted = file.originalFilename;
            file.originalFilename = droppedFileName(wanted, plainNames);
            if (file.originalFilename.isEmpty()) {
                fail(tr("A dropped file named %1 could not be given a free name.").arg(wanted));
                _isMetadataValid = true;
                return false;
            }
            qCWarning(lcCseMetadata) << "A dropped file takes the name of an existing one; kept as"
                                     << file.originalFilename;
        }
        plainNames.insert(file.originalFilename);
    }
    for (const auto &file : qAsConst(merged)) {
        _files.append(file);
        // Taken out of the filedrop object once it is in the file list; otherwise the next
        // document would list the file twice and the next reader would try to merge it again.
        _fileDrop.remove(file.encryptedFilename);
    }
    _droppedFileRecords.clear();
    return true;
}

// Inserts the tag before the last dot: "report.pdf" becomes "report (dropped file).pdf", then
// "report (dropped file 2).pdf". A leading dot does not start a suffix, so ".profile" becomes
// ".profile (dropped file)". Returns an empty string if 1000 candidates are taken or invalid,
// which also happens when the tag pushes a long name past the length limit.
QString FolderMetadata::droppedFileName(const QString &name, const QSet<QString> &taken)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString suffix = dot > 0 ? name.mid(dot) : QString();
    for (int i = 1; i <= 1000; ++i) {
        const QString tag = i == 1 ? tr("dropped file") : tr("dropped file %1").arg(i);
        const QString candidate = base + QStringLiteral(" (") + tag + QLatin1Char(')') + suffix;
        if (!taken.contains(candidate) && isValidPlainName(candidate)) {
            return candidate;
        }
    }
    return QString();
}

// Nested folders take their keys from the root of their tree.

void FolderMetadata::startFetchRootE2eeFolderMetadata(const QString &path)
{
    // The handler is held in a member because the answer arrives after this function has returned.
    // The connection is made before the fetch starts, so that its end cannot be missed.
    _rootFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_account,
        Utility::trailingSlashPath(_remotePath) + Utility::noLeadingSlashPath(path), _remotePath, nullptr,
        QStringLiteral("/"));
    connect(_rootFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &FolderMetadata::slotRootE2eeFolderMetadataReceived);
    _rootFolderMetadataHandler->fetchMetadata(
        RootEncryptedFolderInfo::makeDefault(), EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void FolderMetadata::slotRootE2eeFolderMetadataReceived(int statusCode, const QString &message)
{
    // A failed fetch does not end here: initMetadata() still runs, so that completion is
    // signalled. The legacy flag stays false in that case, which makes an existing unsigned
    // document of this folder be refused.
    if (statusCode != 200) {
        qCDebug(lcCseMetadata) << "Could not fetch root folder metadata" << statusCode << message;
        _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
    }
    const auto rootMetadata = _rootFolderMetadataHandler->folderMetadata();
    if (!_rootFolderMetadataHandler->changedCertificateUserId().isEmpty()) {
        // The tree's users are those of its top folder: the same block holds here.
        _changedCertificateUserId = _rootFolderMetadataHandler->changedCertificateUserId();
        _changedCertificatePem = _account->e2e()->changedUserCertificatePem(_changedCertificateUserId);
        // initMetadata() is not reached on this path, so completion has to be signalled here.
        fail(tr("The certificate of user %1 is not the one this client knew for them.").arg(_changedCertificateUserId));
        emitSetupComplete();
        return;
    }
    _legacyTree = statusCode == 200 && rootMetadata && rootMetadata->isValid() && rootMetadata->isLegacyDocument();
    if (statusCode == 200 && rootMetadata && rootMetadata->isValid() && rootMetadata->isVersion2AndUp()) {
        // A version 2 root always supplies the key for writing. The key for reading, the checksums
        // and the signers are taken over only if this folder's own document is version 2 as well;
        // a nested folder without a document needs just the first.
        _metadataKeyForEncryption = rootMetadata->metadataKeyForEncryption();
        if (isVersion2AndUp()) {
            _metadataKeyForDecryption = rootMetadata->metadataKeyForDecryption();
            _keyChecksums = rootMetadata->keyChecksums();
            _rootUserCertificates = rootMetadata->verifiedUserCertificates();
        }
    }
    initMetadata();
}

} // namespace TBK
