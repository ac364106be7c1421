#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QList>
#include <QSslKey>

#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

class QFile;

namespace TBK {

/// Owner of one OpenSSL object: frees it on destruction, move-only; a default or failed
/// holder holds null and converts to it.
template<typename T, void (*Free)(T *)> class OpenSslHandle
{
public:
    OpenSslHandle() = default;
    explicit OpenSslHandle(T *object)
        : _object(object)
    { }
    ~OpenSslHandle()
    {
        if (_object) {
            Free(_object);
        }
    }
    OpenSslHandle(const OpenSslHandle &) = delete;
    OpenSslHandle &operator=(const OpenSslHandle &) = delete;
    OpenSslHandle(OpenSslHandle &&other) noexcept
        : _object(std::exchange(other._object, nullptr))
    { }
    OpenSslHandle &operator=(OpenSslHandle &&other) noexcept
    {
        std::swap(_object, other._object);
        return *this;
    }
    operator T *() const { return _object; }

protected:
    T *_object = nullptr;
};

class VEDURAZER_EXPORT CipherContext : public OpenSslHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>
{
public:
    CipherContext();
};

class VEDURAZER_EXPORT MemoryBio : public OpenSslHandle<BIO, BIO_free_all>
{
public:
    MemoryBio();
    /// A memory BIO holding a copy of `data`.
    explicit MemoryBio(const QByteArray &data);
};

class VEDURAZER_EXPORT PKeyContext : public OpenSslHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>
{
public:
    PKeyContext() = default;
    /// A context for generating keys of a type (EVP_PKEY_RSA, ...).
    explicit PKeyContext(int keyType);
    /// A context over an existing key; null when the key is null.
    static PKeyContext fromKey(EVP_PKEY *key);
};

class VEDURAZER_EXPORT PKey : public OpenSslHandle<EVP_PKEY, EVP_PKEY_free>
{
public:
    PKey() = default;
    static PKey fromPublicKeyPem(const QByteArray &pem);
    static PKey fromPrivateKeyPem(const QByteArray &pem);
    /// Null when the generation does not return a key.
    static PKey fromKeyGeneration(const PKeyContext &ctx);

    /// PEM texts of the key: SubjectPublicKeyInfo and unencrypted PKCS#8; empty on failure.
    QByteArray publicKeyPem() const;
    QByteArray privateKeyPem() const;
};

class VEDURAZER_EXPORT X509Holder : public OpenSslHandle<X509, X509_free>
{
public:
    X509Holder() = default;
    static X509Holder fromPem(const QByteArray &pem);
};

/// Every pending byte of a memory BIO.
VEDURAZER_EXPORT QByteArray readAllFromBio(BIO *bio);
/// The thread's OpenSSL error queue as text; empties the queue.
VEDURAZER_EXPORT QByteArray collectOpenSslErrors();

/// Encryption primitives of end-to-end encryption. All are synchronous and keep no
/// state; failures come back as an empty array or false, never as partial secrets.
namespace EncryptionHelper {

/// `size` random bytes; an empty array when the generator fails (never bytes that are
/// not random).
VEDURAZER_EXPORT QByteArray generateRandom(int size);
/// 32 lower-case hexadecimal characters.
VEDURAZER_EXPORT QByteArray generateRandomFilename();

/// AES-128-GCM of the Base64 text of `data` under a fresh 16-byte IV:
/// Base64(cipher + tag) "|" Base64(IV). Empty on failure.
VEDURAZER_EXPORT QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data);
/// The inverse; also reads the older "fA==" separator. Empty on failure (tag mismatch).
VEDURAZER_EXPORT QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data);

/// AES-128-GCM of a buffer; the output is the cipher text followed by the 16-byte tag.
VEDURAZER_EXPORT bool dataEncryption(
    const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output, QByteArray &returnTag);
/// The inverse; on any failure (tag mismatch included) the output is cleared.
VEDURAZER_EXPORT bool dataDecryption(
    const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output);
/// File variants in steps of 1024 bytes; they open both files themselves and close
/// both on success. A failed decryption truncates the output file, so no
/// unauthenticated plaintext is left behind.
VEDURAZER_EXPORT bool fileEncryption(
    const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output, QByteArray &returnTag);
VEDURAZER_EXPORT bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output);

/// Gzip, then AES-128-GCM (cipher text and tag); empty on failure.
VEDURAZER_EXPORT QByteArray gzipThenEncryptData(
    const QByteArray &key, const QByteArray &inputData, const QByteArray &iv, QByteArray &returnTag);
/// The inverse; empty on failure. The decompressed size is bounded.
VEDURAZER_EXPORT QByteArray decryptThenUnGzipData(
    const QByteArray &key, const QByteArray &inputData, const QByteArray &iv);

/// RSA-OAEP (SHA-256, MGF1 SHA-256) of at most one block; empty on any failure.
VEDURAZER_EXPORT QByteArray encryptStringAsymmetric(const QSslKey &publicKey, const QByteArray &data);
VEDURAZER_EXPORT QByteArray encryptStringAsymmetric(EVP_PKEY *publicKey, const QByteArray &data);
VEDURAZER_EXPORT QByteArray decryptStringAsymmetric(const QByteArray &privateKeyPem, const QByteArray &data);
VEDURAZER_EXPORT QByteArray decryptStringAsymmetric(EVP_PKEY *privateKey, const QByteArray &data);

/// PBKDF2-HMAC-SHA1, 1024 iterations, 32 bytes; empty on failure.
VEDURAZER_EXPORT QByteArray generatePassword(const QString &wordlist, const QByteArray &salt);
/// AES-256-GCM wrapping of a private key PEM: Base64(cipher + tag) "|" Base64(IV) "|" Base64(salt).
VEDURAZER_EXPORT QByteArray encryptPrivateKey(
    const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt);
VEDURAZER_EXPORT QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data);
VEDURAZER_EXPORT QByteArray extractPrivateKeySalt(const QByteArray &data);

/// The parts of a cipher string: split at "|", or at the older "fA==" when there is no "|".
VEDURAZER_EXPORT QList<QByteArray> splitCipherParts(const QByteArray &data);

/// Decrypts a downloaded stream chunk by chunk; the final chunk holds the whole tag.
/// The plaintext of earlier chunks is not yet authenticated: a caller keeps it apart
/// until the last chunk has been accepted.
class VEDURAZER_EXPORT StreamingDecryptor
{
public:
    StreamingDecryptor(const QByteArray &key, const QByteArray &iv, quint64 totalSize);
    ~StreamingDecryptor();
    StreamingDecryptor(const StreamingDecryptor &) = delete;
    StreamingDecryptor &operator=(const StreamingDecryptor &) = delete;

    QByteArray chunkDecryption(const char *input, quint64 chunkSize);
    bool isInitialized() const { return _isInitialized; }
    bool isFinished() const { return _isFinished; }

private:
    CipherContext _ctx;
    bool _isInitialized = false;
    bool _isFinished = false;
    quint64 _decryptedSoFar = 0;
    quint64 _totalSize = 0;
};

} // namespace EncryptionHelper
} // namespace TBK
