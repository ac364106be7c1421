#pragma once

// Shared set-up of the end-to-end-encryption tests: a development server that speaks
// the encryption API, and accounts whose keys are made through the real key set-up.

#include "account/account.h"
#include "encryption/clientsideencryption.h"

#include "devserver.h"
#include "testcredentials.h"

#include <QSignalSpy>
#include <QTest>
#include <QUuid>

namespace E2eeFixture {

inline TBK::AccountPtr makeAccount(const TBK::DevServer &server, const QString &user,
    const QString &apiVersion = QStringLiteral("2.0"), const QString &id = QString())
{
    auto account = TBK::Account::create();
    account->setUrl(server.url());
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, QStringLiteral("pw")));
    // A fresh id is a fresh set of keychain entries: another machine.
    account->setProperty("id", id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : id);
    QVariantMap e2ee {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), apiVersion}};
    account->setCapabilities({{QStringLiteral("end-to-end-encryption"), e2ee}});
    return account;
}

/// Runs the key set-up to its end; returns the argument of initializationFinished, or
/// -1 when it never came.
inline int initializeKeys(const TBK::AccountPtr &account)
{
    QSignalSpy spy(account->e2e(), &TBK::ClientSideEncryption::initializationFinished);
    account->e2e()->initialize(account);
    if (spy.isEmpty() && !spy.wait(60000)) {
        return -1;
    }
    return spy.first().first().toBool() ? 1 : 0;
}

/// An account whose keys were created on the server by a first set-up.
inline TBK::AccountPtr accountWithKeys(
    const TBK::DevServer &server, const QString &user, const QString &apiVersion = QStringLiteral("2.0"))
{
    auto account = makeAccount(server, user, apiVersion);
    account->setE2eEncryptionKeysGenerationAllowed(true);
    if (initializeKeys(account) != 1) {
        return {};
    }
    return account;
}

/// What a first set-up of a user leaves on the server: the certificate, signed by the
/// development server's key (which every server of the process shares), the private key
/// wrapped with the mnemonic, and the mnemonic.
struct FirstSetUp
{
    QByteArray certificate;
    QByteArray wrappedPrivateKey;
    QString mnemonic;
};

/// The first set-up of `user`, made once per test process through the client's own key
/// set-up on a server of its own: making the RSA key pair is most of what a set-up costs.
inline FirstSetUp firstSetUpOf(const QString &user)
{
    static QHash<QString, FirstSetUp> made;
    const auto found = made.constFind(user);
    if (found != made.cend())
        return *found;
    TBK::DevServer server;
    if (!server.start() || !server.addUser(user, QStringLiteral("pw")))
        return {};
    server.announceEndToEndEncryption(QStringLiteral("2.0"));
    const auto account = accountWithKeys(server, user);
    if (!account)
        return {};
    const FirstSetUp keys {server.e2eeCertificate(user), server.e2eePrivateKey(user), account->e2e()->mnemonic};
    if (keys.certificate.isEmpty() || keys.wrappedPrivateKey.isEmpty() || keys.mnemonic.isEmpty())
        return {};
    made.insert(user, keys);
    return keys;
}

/// Gives `account` the keys of its user's first set-up (firstSetUpOf) as the user's next
/// computer gets them: `server` holds them, the account fetches them and unlocks the
/// private key with the mnemonic. For cases that are not about making keys; afterwards the
/// account asks for the mnemonic as before, through no prompt. Returns whether it holds the
/// keys.
inline bool takeExistingKeys(TBK::DevServer &server, const TBK::AccountPtr &account)
{
    const QString user = account->davUser();
    const FirstSetUp keys = firstSetUpOf(user);
    if (keys.certificate.isEmpty())
        return false;
    server.setE2eeCertificate(user, keys.certificate);
    server.setE2eePrivateKey(user, keys.wrappedPrivateKey);
    const bool asked = account->askUserForMnemonic();
    account->setAskUserForMnemonic(true);
    account->e2e()->setMnemonicPrompt(
        [mnemonic = keys.mnemonic](const QString &, const QString &) -> std::optional<QString> { return mnemonic; });
    const int result = initializeKeys(account);
    account->setAskUserForMnemonic(asked);
    account->e2e()->setMnemonicPrompt({});
    return result == 0 && account->e2e()->mnemonic == keys.mnemonic && !account->e2e()->privateKey.isEmpty() &&
        account->e2e()->certificate.toPem() == QSslCertificate(keys.certificate, QSsl::Pem).toPem();
}

/// An account of `user` holding the keys of the user's first set-up (takeExistingKeys).
inline TBK::AccountPtr accountWithExistingKeys(TBK::DevServer &server, const QString &user)
{
    auto account = makeAccount(server, user);
    return takeExistingKeys(server, account) ? account : TBK::AccountPtr();
}

} // namespace E2eeFixture

#include "encryption/encryptionhelper.h"

#include "encryption/foldermetadata.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace E2eeFixture {

/// A certificate for `commonName` signed by its own new key: what a server that made up
/// an identity would hand out.
inline QByteArray selfSignedCertificate(const QString &commonName, QByteArray *privateKeyPem = nullptr)
{
    TBK::PKeyContext ctx(EVP_PKEY_RSA);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    TBK::PKey key = TBK::PKey::fromKeyGeneration(ctx);
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME *name = X509_get_subject_name(cert);
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    TBK::MemoryBio bio;
    PEM_write_bio_X509(bio, cert);
    X509_free(cert);
    if (privateKeyPem) {
        *privateKeyPem = key.privateKeyPem();
    }
    return TBK::readAllFromBio(bio);
}

/// A copy of `certificatePem` (same issuer, serial and subject) carrying a new key and
/// signed by that key: the forgery a server would try with a listed user's certificate.
/// `shorter` leaves only a common name in the subject and no extensions (neither names
/// the signer), so that the copy comes before the original where both are carried.
inline QByteArray certificateCopyWithOtherKey(
    const QByteArray &certificatePem, QByteArray *privateKeyPem, bool shorter = false)
{
    TBK::PKeyContext ctx(EVP_PKEY_RSA);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    TBK::PKey key = TBK::PKey::fromKeyGeneration(ctx);
    TBK::X509Holder original = TBK::X509Holder::fromPem(certificatePem);
    X509 *cert = X509_dup(original);
    if (shorter) {
        X509_NAME *name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("x"), -1, -1, 0);
        X509_set_subject_name(cert, name);
        X509_NAME_free(name);
        while (X509_get_ext_count(cert) > 0) {
            X509_EXTENSION_free(X509_delete_ext(cert, 0));
        }
    }
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    TBK::MemoryBio bio;
    PEM_write_bio_X509(bio, cert);
    X509_free(cert);
    *privateKeyPem = key.privateKeyPem();
    return TBK::readAllFromBio(bio);
}

/// A certificate request for `commonName` with a new key; `ec` makes it an elliptic-curve
/// key, which RSA encryption cannot use.
inline QByteArray certificateRequest(const QString &commonName, bool ec, QByteArray *privateKeyPem = nullptr)
{
    TBK::PKeyContext ctx(ec ? EVP_PKEY_EC : EVP_PKEY_RSA);
    EVP_PKEY_keygen_init(ctx);
    if (ec) {
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
    } else {
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    }
    TBK::PKey key = TBK::PKey::fromKeyGeneration(ctx);
    X509_REQ *req = X509_REQ_new();
    X509_REQ_set_version(req, 0);
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    X509_REQ_set_pubkey(req, key);
    X509_REQ_sign(req, key, EVP_sha256());
    TBK::MemoryBio bio;
    PEM_write_bio_X509_REQ(bio, req);
    X509_REQ_free(req);
    if (privateKeyPem) {
        *privateKeyPem = key.privateKeyPem();
    }
    return TBK::readAllFromBio(bio);
}

/// A detached CMS signature (DER) of `data` by `keyPem`, naming `certificatePem` as its
/// signer; `extraCertificatePem` is carried in the signature as well.
inline QByteArray cmsSignature(const QByteArray &certificatePem, const QByteArray &keyPem, const QByteArray &data,
    const QByteArray &extraCertificatePem = QByteArray())
{
    TBK::X509Holder cert = TBK::X509Holder::fromPem(certificatePem);
    TBK::PKey key = TBK::PKey::fromPrivateKeyPem(keyPem);
    TBK::MemoryBio in(data);
    CMS_ContentInfo *cms = CMS_sign(cert, key, nullptr, in, CMS_DETACHED | CMS_BINARY);
    if (!cms) {
        return {};
    }
    if (!extraCertificatePem.isEmpty()) {
        TBK::X509Holder extra = TBK::X509Holder::fromPem(extraCertificatePem);
        CMS_add1_cert(cms, extra);
    }
    TBK::MemoryBio out;
    i2d_CMS_bio(out, cms);
    CMS_ContentInfo_free(cms);
    return TBK::readAllFromBio(out);
}

/// Whether `certificatePem` is the first certificate the CMS signature `cmsDer` carries.
inline bool isFirstCarriedCertificate(const QByteArray &cmsDer, const QByteArray &certificatePem)
{
    TBK::MemoryBio in(cmsDer);
    CMS_ContentInfo *cms = d2i_CMS_bio(in, nullptr);
    if (!cms) {
        return false;
    }
    STACK_OF(X509) *certs = CMS_get1_certs(cms);
    TBK::X509Holder expected = TBK::X509Holder::fromPem(certificatePem);
    const bool first = certs && sk_X509_num(certs) > 0 && X509_cmp(sk_X509_value(certs, 0), expected) == 0;
    sk_X509_pop_free(certs, X509_free);
    CMS_ContentInfo_free(cms);
    return first;
}

/// A version 2 root document built by hand from the format: `inner` encrypted under
/// `metadataKey` (with its checksum unless `inner` has some), the given users.
inline QJsonDocument v2RootDocument(
    const QByteArray &metadataKey, QJsonObject inner, const QJsonArray &users, bool corruptCipher = false)
{
    if (!inner.contains(QStringLiteral("keyChecksums"))) {
        inner.insert(QStringLiteral("keyChecksums"),
            QJsonArray {
                QString::fromLatin1(QCryptographicHash::hash(metadataKey, QCryptographicHash::Sha256).toHex())});
    }
    const QByteArray nonce = TBK::EncryptionHelper::generateRandom(16);
    QByteArray tag;
    QByteArray cipher = TBK::EncryptionHelper::gzipThenEncryptData(
        metadataKey, QJsonDocument(inner).toJson(QJsonDocument::Compact), nonce, tag);
    if (corruptCipher) {
        cipher[5] = char(cipher[5] ^ 0x40);
    }
    const QJsonObject outer {{QStringLiteral("version"), QStringLiteral("2.0")}, {QStringLiteral("users"), users},
        {QStringLiteral("metadata"),
            QJsonObject {
                {QStringLiteral("ciphertext"), QString::fromLatin1(cipher.toBase64() + '|' + nonce.toBase64())},
                {QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64())},
                {QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64())}}}};
    return QJsonDocument(outer);
}

/// A users entry of a root document: the metadata key wrapped for `certificatePem`'s key.
inline QJsonObject userEntry(const QString &userId, const QByteArray &certificatePem, const QByteArray &metadataKey)
{
    return {{QStringLiteral("userId"), userId}, {QStringLiteral("certificate"), QString::fromLatin1(certificatePem)},
        {QStringLiteral("encryptedMetadataKey"),
            QString::fromLatin1(TBK::EncryptionHelper::encryptStringAsymmetric(
                QSslCertificate(certificatePem, QSsl::Pem).publicKey(), metadataKey)
                                    .toBase64())}};
}

/// The signature header value of a document as the account would sign it.
inline QByteArray signatureOf(const TBK::AccountPtr &signer, const QJsonDocument &document)
{
    return signer->e2e()
        ->generateSignatureCryptographicMessageSyntax(
            TBK::FolderMetadata::prepareMetadataForSignature(document).toBase64())
        .toBase64();
}

} // namespace E2eeFixture
