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

} // namespace E2eeFixture

#include "encryption/encryptionhelper.h"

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

} // namespace E2eeFixture
