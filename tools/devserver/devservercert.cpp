/*
 * Builds a TLS identity in memory with OpenSSL: a fresh RSA key, a certificate signed with that
 * same key, and both encoded as PEM. The smart-pointer aliases release the OpenSSL objects on each
 * return path, so a failing step can simply return. The two output arrays are assigned only after
 * the PEM encoding has succeeded, which means a caller that gets false finds them as they were.
 */
#include "devservercert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace TBK {

namespace {
template<typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
    // freed.
    const long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(len));
}

bool addExtension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate here because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}
} // namespace

bool makeSelfSignedCertificate(QByteArray *certPem, QByteArray *keyPem, QString *error)
{
    auto fail = [&](const char *what) {
        if (error)
            *error = QStringLiteral("Cannot make a self-signed certificate: %1").arg(QLatin1String(what));
        return false;
    };
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    if (!key)
        return fail("key generation failed");
    Cert cert(X509_new());
    // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()),
        (uint64_t(serial[0]) << 48 | uint64_t(serial[1]) << 40 | uint64_t(serial[2]) << 32 | uint64_t(serial[3]) << 24 |
            uint64_t(serial[4]) << 16 | uint64_t(serial[5]) << 8 | serial[6]));
    // Starting an hour in the past keeps the certificate valid for a client whose clock runs a
    // little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Dravik development server"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    // The issuer name is copied, so the subject must be complete by now.
    X509_set_issuer_name(cert.get(), name);
    if (!addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
        !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"))
        return fail("extensions");
    // The signature covers all the fields above, so anything set after it would invalidate the
    // certificate.
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        return fail("signing failed");

    Bio certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(certBio.get(), cert.get()) ||
        !PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return fail("PEM encoding failed");
    *certPem = bioBytes(certBio.get());
    *keyPem = bioBytes(keyBio.get());
    return true;
}

} // namespace TBK
