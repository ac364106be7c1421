/*
 * Performs the AES-GCM, RSA and key-derivation work through OpenSSL. Short strings pass through
 * one-shot helpers, buffers and files share one pair of device loops, and downloads use a
 * decryptor that keeps its cipher context between chunks. The 16-byte tag follows the encrypted
 * bytes in these formats, so a reader needs the total length to tell the two apart. To open a
 * stored private key, the salt is extracted first, the wrapping key is derived from the words and
 * that salt, and then the blob is decrypted. Holder objects own the OpenSSL handles and free them
 * on early returns too.
 */
#include "encryption/encryptionhelper.h"

#include <QBuffer>
#include <QFile>
#include <QLoggingCategory>
#include <QUuid>

#include <KCompressionDevice>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

// The default threshold is Info, so the qCDebug messages below stay hidden until the category is
// enabled, while the qCInfo ones appear.
Q_LOGGING_CATEGORY(lcCse, "pellaris.sync.clientsideencryption", QtInfoMsg)

namespace TBK {

namespace {
// Step size of the device and stream loops. GCM gives the same bytes however the input is cut, so
// this value is not part of the stored format.
constexpr int blockSize = 1024;
// Part of the stored format: writers append this many bytes and readers cut off the same number,
// so another value would make existing data unreadable.
constexpr int tagLength = 16;
// Metadata documents are small; a gzip stream that expands beyond this is refused
// rather than allowed to fill the memory.
constexpr qint64 maxDecompressedSize = 64 * 1024 * 1024;

QByteArray b64(const QByteArray &data)
{
    return data.toBase64();
}

// Characters outside the Base64 alphabet are skipped rather than reported, so damaged text shows
// up later as a wrong length or a tag mismatch.
QByteArray unb64(const QByteArray &data)
{
    return QByteArray::fromBase64(data);
}

/// One-shot AES-GCM over a short input. `cipher` is EVP_aes_128_gcm or EVP_aes_256_gcm.
bool gcmEncryptOnce(const EVP_CIPHER *cipher, const QByteArray &key, const QByteArray &iv, const QByteArray &plain,
    QByteArray *out, QByteArray *tag)
{
    CipherContext ctx;
    if (!ctx) {
        qCInfo(lcCse) << "Error creating cipher" << collectOpenSslErrors();
        return false;
    }
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) != 1) {
        qCInfo(lcCse) << "Error initializing context with aes" << collectOpenSslErrors();
        return false;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The IV length has to be set after the cipher is chosen and before the IV is passed in;
    // otherwise OpenSSL would read its default of 12 bytes, although callers also use 16.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr) != 1) {
        qCInfo(lcCse) << "Error setting iv length" << collectOpenSslErrors();
        return false;
    }
    // OpenSSL takes a bare pointer and reads as many bytes as the cipher needs: 16 for AES-128, 32
    // for AES-256. The size test keeps a shorter array from being read past its end.
    if (key.size() != EVP_CIPHER_key_length(cipher) ||
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
            reinterpret_cast<const unsigned char *>(iv.constData())) != 1) {
        qCInfo(lcCse) << "Error initialising key and iv" << collectOpenSslErrors();
        return false;
    }
    // GCM output is as long as its input; the extra 32 bytes are headroom, cut away by the resize
    // once the real length is known.
    QByteArray buffer(plain.size() + 32, '\0');
    int len = 0;
    // Empty input skips the update and leaves `len` at 0. The final step still produces a valid
    // tag, so the result is an empty cipher text with a tag.
    if (!plain.isEmpty() &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(buffer.data()), &len,
            reinterpret_cast<const unsigned char *>(plain.constData()), plain.size()) != 1) {
        qCInfo(lcCse) << "Error encrypting" << collectOpenSslErrors();
        return false;
    }
    int finalLen = 0;
    if (EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(buffer.data()) + len, &finalLen) != 1) {
        qCInfo(lcCse) << "Error finalizing encryption" << collectOpenSslErrors();
        return false;
    }
    // The tag exists only after the final call, so it cannot be fetched any earlier.
    QByteArray t(tagLength, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tagLength, t.data()) != 1) {
        qCInfo(lcCse) << "Error getting the e2EeTag" << collectOpenSslErrors();
        return false;
    }
    // The out parameters are assigned from here on, after the last step that can fail, so a false
    // return leaves the caller's arrays untouched.
    buffer.resize(len + finalLen);
    *out = buffer;
    *tag = t;
    return true;
}

/// One-shot AES-GCM decryption; the tag is the last 16 bytes of `cipherAndTag`.
bool gcmDecryptOnce(const EVP_CIPHER *cipher, const QByteArray &key, const QByteArray &iv,
    const QByteArray &cipherAndTag, QByteArray *out)
{
    // Exactly 16 bytes is accepted: that is a tag over an empty cipher text.
    if (cipherAndTag.size() < tagLength || iv.isEmpty()) {
        qCInfo(lcCse) << "Could not set e2EeTag";
        return false;
    }
    const QByteArray cipherText = cipherAndTag.left(cipherAndTag.size() - tagLength);
    QByteArray tag = cipherAndTag.right(tagLength);
    CipherContext ctx;
    if (!ctx) {
        qCInfo(lcCse) << "Error creating cipher";
        return false;
    }
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) != 1) {
        qCInfo(lcCse) << "Error initialising context with aes";
        return false;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr) != 1) {
        qCInfo(lcCse) << "Error setting IV size";
        return false;
    }
    if (key.size() != EVP_CIPHER_key_length(cipher) ||
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
            reinterpret_cast<const unsigned char *>(iv.constData())) != 1) {
        qCInfo(lcCse) << "Error initialising key and iv";
        return false;
    }
    QByteArray buffer(cipherText.size() + 32, '\0');
    int len = 0;
    if (!cipherText.isEmpty() &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(buffer.data()), &len,
            reinterpret_cast<const unsigned char *>(cipherText.constData()), cipherText.size()) != 1) {
        qCInfo(lcCse) << "Could not decrypt";
        return false;
    }
    // The expected tag must be in the context before the final call, which does the comparison.
    // Until that call succeeds, the bytes in `buffer` are unauthenticated.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data()) != 1) {
        qCInfo(lcCse) << "Could not set e2EeTag";
        return false;
    }
    int finalLen = 0;
    if (EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(buffer.data()) + len, &finalLen) != 1) {
        qCInfo(lcCse) << "Tag did not match!";
        // Wipes the rejected plaintext before the buffer is released; `out` has not been written
        // at this point.
        buffer.fill('\0');
        return false;
    }
    buffer.resize(len + finalLen);
    *out = buffer;
    return true;
}

// Prepares a context for AES-128-GCM in either direction, for the device loops and the streaming
// decryptor. It works in two phases: the cipher first, then the IV length, then key and IV
// together, since the IV length decides how many bytes the last call reads. It returns false for a
// null context, an empty IV or a key that is not 16 bytes long.
bool initGcm(CipherContext &ctx, bool encrypt, const QByteArray &key, const QByteArray &iv)
{
    if (!ctx) {
        qCInfo(lcCse) << "Could not create context";
        return false;
    }
    // Both OpenSSL functions have the same signature, so one pointer serves both phases and the
    // direction cannot differ between them.
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1) {
        qCInfo(lcCse) << "Could not init cipher";
        return false;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    if (iv.isEmpty() || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr) != 1) {
        qCInfo(lcCse) << "Could not set iv length";
        return false;
    }
    if (key.size() != 16 ||
        init(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
            reinterpret_cast<const unsigned char *>(iv.constData())) != 1) {
        qCInfo(lcCse) << "Could not set key and iv";
        return false;
    }
    return true;
}

/// Encrypts everything `input` holds into `output` and appends the tag.
bool encryptDevice(const QByteArray &key, const QByteArray &iv, QIODevice *input, QIODevice *output, QByteArray &tag)
{
    CipherContext ctx;
    if (!initGcm(ctx, true, key, iv)) {
        return false;
    }
    QByteArray in(blockSize, '\0');
    // OpenSSL allows an update to write up to one cipher block less one byte more than it was
    // given, hence 1024 + 15.
    QByteArray out(blockSize + 15, '\0');
    // For 2500 bytes the loop reads 1024, 1024 and 452, and with the tag the output is 2516 bytes.
    // Empty input skips the loop and yields the 16-byte tag alone.
    while (!input->atEnd()) {
        const qint64 got = input->read(in.data(), blockSize);
        // `atEnd()` has just said that data remains, so reading nothing counts as an error;
        // treating it as the end would produce a validly tagged but truncated cipher text.
        if (got <= 0) {
            qCInfo(lcCse) << "Could not read data from file";
            return false;
        }
        int len = 0;
        if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                reinterpret_cast<const unsigned char *>(in.constData()), int(got)) != 1) {
            qCInfo(lcCse) << "Could not encrypt";
            return false;
        }
        if (output->write(out.constData(), len) != len) {
            qCInfo(lcCse) << "Could not write encrypted data";
            return false;
        }
    }
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()), &len) != 1) {
        qCInfo(lcCse) << "Could finalize encryption";
        return false;
    }
    if (len > 0 && output->write(out.constData(), len) != len) {
        return false;
    }
    QByteArray t(tagLength, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tagLength, t.data()) != 1) {
        qCInfo(lcCse) << "Could not get e2EeTag";
        return false;
    }
    if (output->write(t) != t.size()) {
        return false;
    }
    // The tag is now both at the end of the output and in the caller's variable, which is set on
    // success alone.
    tag = t;
    return true;
}

/// Decrypts `size` bytes of `input` (cipher text and tag) into `output`.
bool decryptDevice(const QByteArray &key, const QByteArray &iv, QIODevice *input, qint64 size, QIODevice *output)
{
    CipherContext ctx;
    if (!initGcm(ctx, false, key, iv)) {
        return false;
    }
    // Anything shorter than a tag cannot be a cipher text; this also keeps `cipherEnd` from
    // becoming negative.
    if (size < tagLength) {
        qCInfo(lcCse) << "Could not set expected e2EeTag";
        return false;
    }
    // The loop runs to a computed end rather than to `atEnd()`, so the tag is not fed to the
    // cipher as data. With `size` 2500, `cipherEnd` is 2484: the reads are 1024, 1024 and 436
    // bytes, and 16 remain for the tag.
    const qint64 cipherEnd = size - tagLength;
    QByteArray in(blockSize, '\0');
    QByteArray out(blockSize + 15, '\0');
    qint64 pos = 0;
    while (pos < cipherEnd) {
        const qint64 want = qMin<qint64>(blockSize, cipherEnd - pos);
        const qint64 got = input->read(in.data(), want);
        if (got <= 0) {
            qCInfo(lcCse) << "Could not read data from file";
            return false;
        }
        // Advances by what was really read, so a device that returns fewer bytes than asked for is
        // handled by further rounds.
        pos += got;
        int len = 0;
        if (EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                reinterpret_cast<const unsigned char *>(in.constData()), int(got)) != 1) {
            qCInfo(lcCse) << "Could not decrypt";
            return false;
        }
        // Plaintext reaches the output before the tag has been checked. A caller must therefore
        // discard the output on false, as dataDecryption and fileDecryption do.
        if (output->write(out.constData(), len) != len) {
            return false;
        }
    }
    QByteArray tag = input->read(tagLength);
    if (tag.size() != tagLength || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data()) != 1) {
        qCInfo(lcCse) << "Could not set expected e2EeTag";
        return false;
    }
    int len = 0;
    if (EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()), &len) != 1) {
        qCInfo(lcCse) << "Could finalize decryption";
        return false;
    }
    return len == 0 || output->write(out.constData(), len) == len;
}

// Chooses OAEP padding with SHA-256 for both the label digest and the mask function. Both sides
// must agree on all three settings, so encryption and decryption share this function. It must run
// after the context's encrypt or decrypt init, because the settings belong to an initialised
// operation.
bool setOaep(EVP_PKEY_CTX *ctx)
{
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}
} // namespace

// Holders

CipherContext::CipherContext()
    : OpenSslHandle(EVP_CIPHER_CTX_new())
{ }

// An empty memory BIO to be written into; readAllFromBio then takes the content out.
MemoryBio::MemoryBio()
    : OpenSslHandle(BIO_new(BIO_s_mem()))
{ }

// Empty input leaves the BIO empty, so a PEM reader finds no block in it and the resulting holder
// stays null.
MemoryBio::MemoryBio(const QByteArray &data)
    : OpenSslHandle(BIO_new(BIO_s_mem()))
{
    if (_object && !data.isEmpty()) {
        BIO_write(_object, data.constData(), data.size());
    }
}

// Merely creates the context. The caller still has to run the key generation init and set
// parameters such as the key size before passing it to PKey::fromKeyGeneration.
PKeyContext::PKeyContext(int keyType)
    : OpenSslHandle(EVP_PKEY_CTX_new_id(keyType, nullptr))
{ }

// The context takes its own reference to the key, so the caller keeps ownership of `key` and still
// frees it.
PKeyContext PKeyContext::fromKey(EVP_PKEY *key)
{
    PKeyContext ctx;
    if (key) {
        ctx._object = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    }
    return ctx;
}

// Expects a "PUBLIC KEY" block; other input gives a null holder. The error queue is cleared
// afterwards, so a failed parse does not turn up in the text a later collectOpenSslErrors call
// logs for an unrelated operation.
PKey PKey::fromPublicKeyPem(const QByteArray &pem)
{
    PKey key;
    MemoryBio bio(pem);
    key._object = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    ERR_clear_error();
    return key;
}

// Works like fromPublicKeyPem, clearing the error queue included; a null holder is the sole sign
// that the text could not be parsed.
PKey PKey::fromPrivateKeyPem(const QByteArray &pem)
{
    PKey key;
    MemoryBio bio(pem);
    key._object = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    ERR_clear_error();
    return key;
}

// `ctx` must already be initialised for key generation. The new key is handed to the holder, which
// frees it; on failure the errors stay in the queue, where the caller can still collect them.
PKey PKey::fromKeyGeneration(const PKeyContext &ctx)
{
    PKey key;
    EVP_PKEY *generated = nullptr;
    if (ctx && EVP_PKEY_keygen(ctx, &generated) > 0) {
        key._object = generated;
    }
    return key;
}

QByteArray PKey::publicKeyPem() const
{
    MemoryBio bio;
    if (!_object || PEM_write_bio_PUBKEY(bio, _object) <= 0) {
        return QByteArray();
    }
    return readAllFromBio(bio);
}

// No cipher and no passphrase are passed, so the text holds the key in the clear;
// encryptPrivateKey can wrap it for storage.
QByteArray PKey::privateKeyPem() const
{
    MemoryBio bio;
    if (!_object || PEM_write_bio_PrivateKey(bio, _object, nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
        return QByteArray();
    }
    return readAllFromBio(bio);
}

X509Holder X509Holder::fromPem(const QByteArray &pem)
{
    X509Holder holder;
    MemoryBio bio(pem);
    holder._object = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ERR_clear_error();
    return holder;
}

// Consumes the content: a second call on the same BIO returns an empty array. Nothing pending
// skips the read, and a negative result from BIO_read is treated as zero bytes.
QByteArray readAllFromBio(BIO *bio)
{
    const auto pending = BIO_ctrl_pending(bio);
    QByteArray result(int(pending), '\0');
    const int got = pending ? BIO_read(bio, result.data(), int(pending)) : 0;
    result.resize(qMax(got, 0));
    return result;
}

// OpenSSL keeps one error queue per thread, so this has to run on the thread where the call
// failed.
QByteArray collectOpenSslErrors()
{
    MemoryBio bio;
    ERR_print_errors(bio);
    return readAllFromBio(bio);
}

namespace EncryptionHelper {

// An empty array stands for failure as well as for a size of zero or less, so callers test for it
// before using the bytes as an IV.
QByteArray generateRandom(int size)
{
    if (size <= 0) {
        return QByteArray();
    }
    QByteArray result(size, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(result.data()), size) != 1) {
        qCWarning(lcCse) << "Random byte generation failed!";
        return QByteArray();
    }
    return result;
}

// The 16 bytes of a random UUID in hexadecimal give 32 characters without braces or dashes.
QByteArray generateRandomFilename()
{
    return QUuid::createUuid().toRfc4122().toHex();
}

// Base64 text cannot contain "|", so one occurrence is enough to recognise the newer form. The
// older form needs the scan below, and input without any separator comes back as a single part,
// which callers reject by counting.
QList<QByteArray> splitCipherParts(const QByteArray &data)
{
    if (data.contains('|')) {
        return data.split('|');
    }
    // The older form separates its parts by "fA==", the Base64 text of "|". A part can
    // itself end in "fA==" (its last byte is '|'): padding only ends a part, so of two
    // in a row the first ends the part and the second separates, and one at the very
    // end belongs to the last part.
    QList<QByteArray> parts;
    const QByteArray separator("fA==");
    int from = 0;
    for (int at = data.indexOf(separator, from); at >= 0; at = data.indexOf(separator, from)) {
        if (at + separator.size() == data.size())
            break;
        // In "QUJDfA==fA==RA==" the first match is at 4 and another follows at 8, so `at` moves to
        // 8 and the parts are "QUJDfA==" and "RA==". Without the move they would be "QUJD", an
        // empty part and "RA==".
        if (data.mid(at + separator.size(), separator.size()) == separator)
            at += separator.size();
        parts.append(data.mid(from, at - from));
        from = at + separator.size();
    }
    parts.append(data.mid(from));
    return parts;
}

// The data is Base64-encoded twice: once before encryption and once more, together with the tag,
// for the text form. The inner layer is part of the format, as decryptStringSymmetric removes it
// after decrypting. A new IV per call is essential, because repeating an IV under the same key
// breaks GCM.
QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data)
{
    const QByteArray iv = generateRandom(16);
    if (iv.isEmpty()) {
        return QByteArray();
    }
    QByteArray cipher, tag;
    if (!gcmEncryptOnce(EVP_aes_128_gcm(), key, iv, b64(data), &cipher, &tag)) {
        return QByteArray();
    }
    return b64(cipher + tag) + '|' + b64(iv);
}

// Part 0 is cipher text with tag and part 1 the IV; further parts are ignored. An empty result can
// also mean that the encrypted data was empty.
QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data)
{
    const auto parts = splitCipherParts(data);
    if (parts.size() < 2) {
        qCInfo(lcCse) << "Not enough parts found";
        return QByteArray();
    }
    QByteArray plain;
    if (!gcmDecryptOnce(EVP_aes_128_gcm(), key, unb64(parts.at(1)), unb64(parts.at(0)), &plain)) {
        return QByteArray();
    }
    return unb64(plain);
}

// Wraps the arrays in buffers so that memory and files run through the same loop. `inCopy` shares
// its data with `input` and merely provides the non-const array that QBuffer wants.
bool dataEncryption(
    const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output, QByteArray &returnTag)
{
    QByteArray inCopy = input;
    QBuffer in(&inCopy);
    in.open(QIODevice::ReadOnly);
    QBuffer out(&output);
    out.open(QIODevice::WriteOnly);
    return encryptDevice(key, iv, &in, &out, returnTag);
}

// Decrypts into a local array and hands it over after the tag has matched, so `output` does not
// receive unauthenticated bytes. On failure the local plaintext is overwritten with zeros.
bool dataDecryption(const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output)
{
    QByteArray inCopy = input;
    QBuffer in(&inCopy);
    in.open(QIODevice::ReadOnly);
    QByteArray plain;
    QBuffer out(&plain);
    out.open(QIODevice::WriteOnly);
    if (!decryptDevice(key, iv, &in, inCopy.size(), &out)) {
        plain.fill('\0');
        output.clear();
        return false;
    }
    output = plain;
    return true;
}

bool fileEncryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output, QByteArray &returnTag)
{
    if (!input->open(QIODevice::ReadOnly)) {
        qCDebug(lcCse) << "Could not open input file for reading" << input->errorString();
        return false;
    }
    if (!output->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCDebug(lcCse) << "Could not oppen output file for writing" << output->errorString();
        return false;
    }
    // Writes to a QFile are buffered, so a full disk may not show until the flush; its result
    // therefore counts as part of the encryption.
    if (!encryptDevice(key, iv, input, output, returnTag) || !output->flush()) {
        return false;
    }
    input->close();
    output->close();
    return true;
}

bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output)
{
    if (!input->open(QIODevice::ReadOnly)) {
        return false;
    }
    if (!output->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    // The size passed is that of the whole file, tag included. A failed flush takes the same path
    // as a tag mismatch.
    if (!decryptDevice(key, iv, input, input->size(), output) || !output->flush()) {
        // Nothing that failed authentication stays readable.
        output->resize(0);
        return false;
    }
    input->close();
    output->close();
    return true;
}

QByteArray gzipThenEncryptData(
    const QByteArray &key, const QByteArray &inputData, const QByteArray &iv, QByteArray &returnTag)
{
    QByteArray compressed;
    {
        QBuffer buffer(&compressed);
        KCompressionDevice gzip(&buffer, false, KCompressionDevice::GZip);
        if (!gzip.open(QIODevice::WriteOnly) || gzip.write(inputData) != inputData.size()) {
            return QByteArray();
        }
        // Closing writes the remaining compressed bytes and the gzip trailer, so `compressed` is
        // complete only after this, and the error check has to follow it. The inner scope ends the
        // device before the data is encrypted.
        gzip.close();
        if (gzip.error() != 0) {
            return QByteArray();
        }
    }
    QByteArray output;
    returnTag.clear();
    if (!dataEncryption(key, iv, compressed, output, returnTag)) {
        return QByteArray();
    }
    return output;
}

// The tag is verified over the whole input before any byte reaches the decompressor, so gzip
// parses authenticated data alone. An empty result stands for failure and also for an empty
// original.
QByteArray decryptThenUnGzipData(const QByteArray &key, const QByteArray &inputData, const QByteArray &iv)
{
    QByteArray plain;
    if (!dataDecryption(key, iv, inputData, plain)) {
        qCDebug(lcCse) << "Could not decrypt";
        return QByteArray();
    }
    QBuffer buffer(&plain);
    KCompressionDevice gzip(&buffer, false, KCompressionDevice::GZip);
    if (!gzip.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    QByteArray result;
    QByteArray chunk(64 * 1024, '\0');
    for (;;) {
        const qint64 got = gzip.read(chunk.data(), chunk.size());
        if (got < 0) {
            return QByteArray();
        }
        if (got == 0) {
            break;
        }
        // Tested before appending, so `result` does not grow beyond the limit: 1024 full chunks of
        // 64 KiB make exactly 64 MiB and pass, and one more byte makes the call fail.
        if (result.size() + got > maxDecompressedSize) {
            qCWarning(lcCse) << "Decompressed data exceeds" << maxDecompressedSize << "bytes";
            return QByteArray();
        }
        result.append(chunk.constData(), int(got));
    }
    return result;
}

// Goes through PEM to turn Qt's key into an OpenSSL one. It must be a public key, as a private one
// is written as another kind of block. A failed parse gives a null key, which the other overload
// answers with an empty array.
QByteArray encryptStringAsymmetric(const QSslKey &publicKey, const QByteArray &data)
{
    if (publicKey.isNull()) {
        qCDebug(lcCse) << "Public key is null. Could not encrypt.";
        return QByteArray();
    }
    const PKey key = PKey::fromPublicKeyPem(publicKey.toPem());
    return encryptStringAsymmetric(key, data);
}

QByteArray encryptStringAsymmetric(EVP_PKEY *publicKey, const QByteArray &data)
{
    // A failure is returned, not fatal: the key may come from a certificate the server sent.
    auto ctx = PKeyContext::fromKey(publicKey);
    if (!ctx) {
        qCInfo(lcCse) << "Could not initialize the pkey context.";
        return QByteArray();
    }
    if (EVP_PKEY_encrypt_init(ctx) != 1) {
        qCInfo(lcCse) << "Error initilaizing the encryption." << collectOpenSslErrors();
        return QByteArray();
    }
    if (!setOaep(ctx)) {
        qCInfo(lcCse) << "Error setting the encryption padding." << collectOpenSslErrors();
        return QByteArray();
    }
    // The first call, without a buffer, reports the space needed; the second encrypts and sets the
    // real length. With a 2048-bit key the result is 256 bytes and the input may be at most 256 -
    // 2 * 32 - 2 = 190 bytes; longer input fails.
    size_t outLen = 0;
    if (EVP_PKEY_encrypt(ctx, nullptr, &outLen, reinterpret_cast<const unsigned char *>(data.constData()),
            size_t(data.size())) != 1) {
        qCInfo(lcCse) << "Error retrieving the size of the encrypted data" << collectOpenSslErrors();
        return QByteArray();
    }
    QByteArray out(int(outLen), '\0');
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &outLen,
            reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size())) != 1) {
        qCInfo(lcCse) << "Could not encrypt key." << collectOpenSslErrors();
        return QByteArray();
    }
    out.resize(int(outLen));
    return out;
}

QByteArray decryptStringAsymmetric(EVP_PKEY *privateKey, const QByteArray &data)
{
    auto ctx = PKeyContext::fromKey(privateKey);
    if (!ctx) {
        qCInfo(lcCse) << "Could not create the PKEY context.";
        return QByteArray();
    }
    if (EVP_PKEY_decrypt_init(ctx) <= 0) {
        qCInfo(lcCse) << "Could not init the decryption of the metadata" << collectOpenSslErrors();
        return QByteArray();
    }
    if (!setOaep(ctx)) {
        qCInfo(lcCse) << "Error setting the encryption padding." << collectOpenSslErrors();
        return QByteArray();
    }
    // The size query returns an upper limit, the size of the RSA block, since the plaintext length
    // is known only after unpadding. The final resize is thus needed to drop the unused tail.
    size_t outLen = 0;
    if (EVP_PKEY_decrypt(ctx, nullptr, &outLen, reinterpret_cast<const unsigned char *>(data.constData()),
            size_t(data.size())) <= 0) {
        qCInfo(lcCse) << "Could not determine the buffer length" << collectOpenSslErrors();
        return QByteArray();
    }
    QByteArray out(int(outLen), '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &outLen,
            reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size())) <= 0) {
        qCInfo(lcCse) << "Could not decrypt the data." << collectOpenSslErrors();
        return QByteArray();
    }
    out.resize(int(outLen));
    return out;
}

QByteArray decryptStringAsymmetric(const QByteArray &privateKeyPem, const QByteArray &data)
{
    if (privateKeyPem.isEmpty()) {
        qCDebug(lcCse) << "Private key is empty. Could not encrypt.";
        return QByteArray();
    }
    const PKey key = PKey::fromPrivateKeyPem(privateKeyPem);
    if (!key) {
        qCDebug(lcCse) << "ERROR. Could not decrypt data";
        return QByteArray();
    }
    // The cast selects the overload that takes an OpenSSL key; `key` stays alive, and keeps
    // ownership, until this function returns.
    const QByteArray result = decryptStringAsymmetric(static_cast<EVP_PKEY *>(key), data);
    if (result.isEmpty()) {
        qCDebug(lcCse) << "ERROR. Could not decrypt data";
    }
    return result;
}

// Derives the 32-byte key that encryptPrivateKey and decryptPrivateKey need for AES-256. The same
// words, salt and iteration count must be used again to open an existing blob, so changing the
// count or the text encoding would lock out stored keys.
QByteArray generatePassword(const QString &wordlist, const QByteArray &salt)
{
    const QByteArray password = wordlist.toLocal8Bit();
    QByteArray key(32, '\0');
    if (PKCS5_PBKDF2_HMAC_SHA1(password.constData(), password.size(),
            reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(), 1024, key.size(),
            reinterpret_cast<unsigned char *>(key.data())) != 1) {
        qCInfo(lcCse) << "Failed to generate encryption key";
        return QByteArray();
    }
    return key;
}

// The salt takes no part in the encryption here; it is stored beside the cipher text so that
// generatePassword can derive `key` again later. An empty salt is refused because such a blob
// could not supply it.
QByteArray encryptPrivateKey(const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt)
{
    // This format uses a 12-byte IV, unlike the 16 bytes of encryptStringSymmetric. Decryption
    // takes the length from the stored IV and needs no constant for it.
    const QByteArray iv = generateRandom(12);
    if (iv.isEmpty() || salt.isEmpty()) {
        return QByteArray();
    }
    QByteArray cipher, tag;
    if (!gcmEncryptOnce(EVP_aes_256_gcm(), key, iv, b64(privateKey), &cipher, &tag)) {
        return QByteArray();
    }
    return b64(cipher + tag) + '|' + b64(iv) + '|' + b64(salt);
}

// Two parts suffice, as the salt is not needed once the key has been derived. A wrong word list
// shows up here as a tag mismatch and gives an empty array.
QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data)
{
    const auto parts = splitCipherParts(data);
    if (parts.size() < 2) {
        qCInfo(lcCse) << "Not enough parts found";
        return QByteArray();
    }
    QByteArray plain;
    if (!gcmDecryptOnce(EVP_aes_256_gcm(), key, unb64(parts.at(1)), unb64(parts.at(0)), &plain)) {
        return QByteArray();
    }
    return unb64(plain);
}

// Runs before generatePassword, as the salt is readable without any key. Blobs with fewer than
// three parts give an empty array.
QByteArray extractPrivateKeySalt(const QByteArray &data)
{
    const auto parts = splitCipherParts(data);
    if (parts.size() < 3) {
        qCInfo(lcCse) << "Not enough parts found";
        return QByteArray();
    }
    return unb64(parts.at(2));
}

// `totalSize` counts the cipher text and the tag together. Unusable arguments do not throw: the
// object stays uninitialised and chunkDecryption refuses each call, so check isInitialized()
// first.
StreamingDecryptor::StreamingDecryptor(const QByteArray &key, const QByteArray &iv, quint64 totalSize)
    : _totalSize(totalSize)
{
    if (!_ctx || key.isEmpty() || iv.isEmpty() || totalSize == 0) {
        return;
    }
    _isInitialized = initGcm(_ctx, false, key, iv);
    if (!_isInitialized) {
        qCCritical(lcCse) << "Could not init cipher";
    }
}

StreamingDecryptor::~StreamingDecryptor() = default;

// Chunks must arrive in stream order, since the context carries the cipher state from one call to
// the next. An empty return is ambiguous: it means failure, but a last chunk holding just the tag
// also returns no bytes. isFinished() tells the two apart, as it turns true only when the tag has
// matched.
QByteArray StreamingDecryptor::chunkDecryption(const char *input, quint64 chunkSize)
{
    if (!_isInitialized) {
        qCCritical(lcCse) << "Decryption failed. Decryptor is not initialized!";
        return QByteArray();
    }
    if (!input) {
        qCCritical(lcCse) << "Decryption failed. Incorrect input!";
        return QByteArray();
    }
    if (chunkSize == 0) {
        qCCritical(lcCse) << "Decryption failed. Incorrect chunkSize!";
        return QByteArray();
    }
    if (_decryptedSoFar == 0) {
        qCDebug(lcCse) << "Decryption started";
    }
    const quint64 end = _decryptedSoFar + chunkSize;
    // The second test catches a sum that wrapped around. Once the stream is finished, any further
    // chunk exceeds the total and is refused here.
    if (end > _totalSize || end < _decryptedSoFar) {
        qCCritical(lcCse) << "Decryption failed. Chunk is out of range!";
        return QByteArray();
    }
    const bool isLast = end == _totalSize;
    // With a total of 2500, chunks of 2000 and 500 give cipher parts of 2000 and 484. Chunks of
    // 2490 and 10 fail: the last part would be -6, because the tag was split between them.
    const qint64 cipherPart = isLast ? qint64(chunkSize) - tagLength : qint64(chunkSize);
    if (cipherPart <= 0 && !(isLast && chunkSize == tagLength)) {
        qCCritical(lcCse) << "Decryption failed. Invalid input size: " << cipherPart << " !";
        return QByteArray();
    }
    QByteArray result;
    QByteArray out(blockSize + 15, '\0');
    qint64 done = 0;
    while (done < cipherPart) {
        const int step = int(qMin<qint64>(blockSize, cipherPart - done));
        int len = 0;
        if (EVP_DecryptUpdate(_ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                reinterpret_cast<const unsigned char *>(input + done), step) != 1) {
            qCCritical(lcCse) << "Could not decrypt";
            return QByteArray();
        }
        result.append(out.constData(), len);
        done += step;
        // Counts consumed stream bytes with each step, in line with the cipher state. After a
        // failure midway the same chunk cannot be offered again; decryption has to restart with a
        // new object.
        _decryptedSoFar += quint64(step);
    }
    if (isLast) {
        // Copied because the OpenSSL call takes a non-const pointer while `input` is const.
        QByteArray tag(input + chunkSize - tagLength, tagLength);
        if (EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) != 1) {
            qCCritical(lcCse) << "Could not set expected e2EeTag";
            return QByteArray();
        }
        int len = 0;
        if (EVP_DecryptFinal_ex(_ctx, reinterpret_cast<unsigned char *>(out.data()), &len) != 1) {
            qCCritical(lcCse) << "Could finalize decryption";
            return QByteArray();
        }
        result.append(out.constData(), len);
        _decryptedSoFar += tagLength;
        // Reached after the tag has matched; from here on the plaintext of all earlier chunks is
        // authenticated too.
        _isFinished = true;
        qCDebug(lcCse) << "Decryption complete";
    }
    return result;
}

} // namespace EncryptionHelper
} // namespace TBK
