// The encryption primitives: symmetric strings, buffers, files and streams, gzip, RSA,
// key wrapping and the mnemonic word list.

#include "encryption/encryptionhelper.h"
#include "encryption/wordlist.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/rsa.h>

using namespace TBK;
using namespace TBK::EncryptionHelper;

namespace {
// Makes a new 2048-bit key pair on each call, so two calls give unrelated keys. rsaOaep relies on
// that for its wrong-key case, and on the size for its 190 and 256 byte limits.
PKey generateRsa()
{
    PKeyContext ctx(EVP_PKEY_RSA);
    // The context has to be initialised for key generation before the key size can be set on it.
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    return PKey::fromKeyGeneration(ctx);
}

// Takes the array by value, so the caller's data stays intact and can be used again. XOR with 1
// changes the byte whatever its value; index must lie inside the array.
QByteArray flipByte(QByteArray data, int index)
{
    data[index] = char(data[index] ^ 0x01);
    return data;
}
} // namespace

// Each test builds its own keys, IVs and data and shares no members, so the tests can run alone or
// in any order. Slots ending in _data supply the rows for the test of the same name.
class TestEncryptionHelper : public QObject
{
    Q_OBJECT

private slots:
    // The older separator "fA==" is itself valid Base64, so it can also occur as the end of a
    // part. "abc|" encodes to "YWJjfA==", and the joined text then holds "fA==fA==". Cutting at
    // the first match would give "YWJj" and an empty part.
    void legacySeparatorAfterAPartEndingInIt()
    {
        // A part whose Base64 text ends in "fA==" (its last byte is '|') keeps it.
        const QByteArray cipher = QByteArray("abc|").toBase64();
        const QByteArray iv = QByteArray("0123456789abcdef").toBase64();
        QCOMPARE(cipher.right(4), QByteArray("fA=="));
        QCOMPARE(splitCipherParts(cipher + "fA==" + iv), (QList<QByteArray> {cipher, iv}));
        // Here the IV is also 16 bytes but ends in '|', so the whole text ends in "fA==". That
        // must not be taken for a separator with an empty part after it.
        const QByteArray ivEnding = QByteArray("0123456789abcde|").toBase64();
        QCOMPARE(splitCipherParts(cipher + "fA==" + ivEnding), (QList<QByteArray> {cipher, ivEnding}));
        QCOMPARE(splitCipherParts(iv + "fA==" + iv), (QList<QByteArray> {iv, iv}));
    }

    void symmetricStringRoundTrip()
    {
        const QByteArray key = generateRandom(16);
        const QByteArray data("{\"key\":\"value\"}");
        const QByteArray first = encryptStringSymmetric(key, data);
        const QByteArray second = encryptStringSymmetric(key, data);
        QVERIFY(first != second); // a fresh IV each time
        QCOMPARE(decryptStringSymmetric(key, first), data);
        QCOMPARE(decryptStringSymmetric(key, second), data);

        // The older separator reads the same.
        QByteArray legacy = first;
        // Base64 never contains '|', so this replaces separators only.
        legacy.replace('|', "fA==");
        QCOMPARE(decryptStringSymmetric(key, legacy), data);

        // With the separator and IV cut off, only one part is left, which gives an empty result.
        QVERIFY(decryptStringSymmetric(key, first.left(first.indexOf('|'))).isEmpty());
        QVERIFY(decryptStringSymmetric(generateRandom(16), first).isEmpty());
        // The flip is done on the decoded bytes and encoded again, so the text remains valid
        // Base64 and it is the altered ciphertext that gets rejected.
        const QByteArray cipher = QByteArray::fromBase64(first.left(first.indexOf('|')));
        const QByteArray tampered = flipByte(cipher, 0).toBase64() + first.mid(first.indexOf('|'));
        QVERIFY(decryptStringSymmetric(key, tampered).isEmpty());
    }

    void bufferEncryption_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("one byte") << 1;
        QTest::newRow("one step") << 1024;
        QTest::newRow("several steps") << 5000;
    }

    void bufferEncryption()
    {
        QFETCH(int, size);
        const QByteArray key = generateRandom(16), iv = generateRandom(16);
        const QByteArray plain = size ? generateRandom(size) : QByteArray();
        QByteArray cipher, tag;
        QVERIFY(dataEncryption(key, iv, plain, cipher, tag));
        // The output is the ciphertext followed by the 16-byte tag, so 5000 bytes become 5016 and
        // empty input becomes the tag alone.
        QCOMPARE(cipher.size(), size + 16);
        QCOMPARE(cipher.right(16), tag);
        QByteArray back;
        QVERIFY(dataDecryption(key, iv, cipher, back));
        QCOMPARE(back, plain);

        // A changed byte anywhere fails, and nothing of the plaintext comes back.
        QByteArray out("left over");
        // The last byte belongs to the tag, which exists even for empty plaintext. The buffer is
        // filled beforehand so that the check shows a failure clears it.
        QVERIFY(!dataDecryption(key, iv, flipByte(cipher, cipher.size() - 1), out));
        QVERIFY(out.isEmpty());
        // With size 0 the byte at index 0 is already part of the tag; otherwise it is ciphertext.
        if (size) {
            QVERIFY(!dataDecryption(key, iv, flipByte(cipher, 0), out));
            QVERIFY(out.isEmpty());
        }
    }

    // Encrypted empty plaintext still has 16 bytes of tag, so input of no bytes at all is invalid
    // and not an empty message.
    void emptyInputDoesNotDecrypt()
    {
        QByteArray out;
        QVERIFY(!dataDecryption(generateRandom(16), generateRandom(16), QByteArray(), out));
    }

    void fileEncryption()
    {
        QTemporaryDir dir;
        const QByteArray key = generateRandom(16), iv = generateRandom(16);
        const QByteArray plain = generateRandom(3000);
        QFile in(dir.filePath("plain")), enc(dir.filePath("enc")), dec(dir.filePath("dec"));
        QVERIFY(in.open(QIODevice::WriteOnly) && in.write(plain) == plain.size());
        // Closing flushes the 3000 bytes to disk. The helpers are given closed files, and the
        // later open calls succeed only if the helpers have closed them again.
        in.close();
        QByteArray tag;
        QVERIFY(EncryptionHelper::fileEncryption(key, iv, &in, &enc, tag));
        QCOMPARE(enc.size(), qint64(plain.size() + 16));
        QVERIFY(fileDecryption(key, iv, &enc, &dec));
        QVERIFY(dec.open(QIODevice::ReadOnly));
        QCOMPARE(dec.readAll(), plain);
        dec.close();

        // A tampered file leaves no plaintext behind.
        QVERIFY(enc.open(QIODevice::ReadWrite));
        const QByteArray bytes = enc.readAll();
        // Reading left the position at the end, so without the seek the changed copy would be
        // appended instead of overwriting.
        enc.seek(0);
        enc.write(flipByte(bytes, 10));
        enc.close();
        QVERIFY(!fileDecryption(key, iv, &enc, &dec));
        dec.close();
        // dec held 3000 bytes from the successful run, so size 0 shows that the old content is
        // gone too.
        QCOMPARE(QFileInfo(dec.fileName()).size(), 0);
    }

    void gzipRoundTrip()
    {
        const QByteArray key = generateRandom(16), iv = generateRandom(16);
        const QByteArray data = QByteArray("{\"files\":{}}").repeated(50);
        QByteArray tag;
        const QByteArray encrypted = gzipThenEncryptData(key, data, iv, tag);
        QVERIFY(!encrypted.isEmpty());
        QCOMPARE(encrypted.right(16), tag);
        QByteArray compressed;
        QVERIFY(dataDecryption(key, iv, encrypted, compressed));
        // These two bytes open every gzip stream, which proves the data was compressed before it
        // was encrypted.
        QVERIFY(compressed.startsWith("\x1f\x8b"));
        QCOMPARE(decryptThenUnGzipData(key, encrypted, iv), data);
        QVERIFY(decryptThenUnGzipData(key, flipByte(encrypted, 3), iv).isEmpty());
    }

    void streamingDecryption_data()
    {
        QTest::addColumn<int>("chunk");
        QTest::newRow("1") << 1;
        QTest::newRow("1000") << 1000;
        QTest::newRow("1024") << 1024;
        QTest::newRow("5000") << 5000;
    }

    void streamingDecryption()
    {
        QFETCH(int, chunk);
        const QByteArray key = generateRandom(16), iv = generateRandom(16);
        const QByteArray plain = generateRandom(4321);
        QByteArray cipher, tag;
        QVERIFY(dataEncryption(key, iv, plain, cipher, tag));
        // The total given here includes the tag: 4321 + 16 = 4337 bytes.
        StreamingDecryptor decryptor(key, iv, quint64(cipher.size()));
        QVERIFY(decryptor.isInitialized());
        QByteArray result;
        // The tail that holds the tag goes in with the last chunk.
        const int body = cipher.size() - 16;
        int pos = 0;
        while (pos < body) {
            int n = qMin(chunk, body - pos);
            // Keeps the tag in one piece with the last data. For chunk 1000 the calls pass 1000
            // bytes four times, then 321 + 16 = 337; for chunk 5000 a single call passes all 4337.
            if (pos + n == body) {
                n += 16;
            }
            result += decryptor.chunkDecryption(cipher.constData() + pos, quint64(n));
            QCOMPARE(decryptor.isFinished(), pos + n == cipher.size());
            pos += n;
        }
        QCOMPARE(result, plain);
        QVERIFY(decryptor.chunkDecryption(cipher.constData(), 1).isEmpty()); // beyond the end
    }

    void streamingEdgeCases()
    {
        const QByteArray key = generateRandom(16), iv = generateRandom(16);
        QByteArray cipher, tag;
        QVERIFY(dataEncryption(key, iv, QByteArray(), cipher, tag));
        StreamingDecryptor onlyTag(key, iv, 16);
        // An empty result is correct here but also signals failure, so isFinished() is what tells
        // the two apart.
        QVERIFY(onlyTag.chunkDecryption(cipher.constData(), 16).isEmpty());
        QVERIFY(onlyTag.isFinished());

        StreamingDecryptor noKey(QByteArray(), iv, 16);
        QVERIFY(!noKey.isInitialized());
        QVERIFY(noKey.chunkDecryption(cipher.constData(), 16).isEmpty());

        StreamingDecryptor tooLong(key, iv, 16);
        // One byte more than the declared total is refused, and the decryptor does not count as
        // finished.
        QVERIFY(tooLong.chunkDecryption(cipher.constData(), 17).isEmpty());
        QVERIFY(!tooLong.isFinished());

        StreamingDecryptor wrongTag(key, iv, 16);
        QVERIFY(wrongTag.chunkDecryption(flipByte(cipher, 0).constData(), 16).isEmpty());
        QVERIFY(!wrongTag.isFinished());
    }

    void rsaOaep()
    {
        const PKey key = generateRsa();
        const PKey pub = PKey::fromPublicKeyPem(key.publicKeyPem());
        // OAEP with SHA-256 leaves 256 - 2 * 32 - 2 = 190 bytes for data under a 2048-bit key, so
        // this is the largest input and 191 below must fail.
        const QByteArray data = generateRandom(190);
        const QByteArray first = encryptStringAsymmetric(pub, data);
        QCOMPARE(first.size(), 256);
        // OAEP padding is random, so equal input gives different ciphertext.
        QVERIFY(first != encryptStringAsymmetric(pub, data));
        QCOMPARE(decryptStringAsymmetric(key.privateKeyPem(), first), data);

        const QSslKey sslKey(key.publicKeyPem(), QSsl::Rsa, QSsl::Pem, QSsl::PublicKey);
        QCOMPARE(decryptStringAsymmetric(key, encryptStringAsymmetric(sslKey, data)), data);

        // Failures are reported, never fatal.
        QVERIFY(encryptStringAsymmetric(pub, generateRandom(191)).isEmpty());
        // The cast picks the EVP_PKEY overload, since a bare nullptr does not name one.
        QVERIFY(encryptStringAsymmetric(static_cast<EVP_PKEY *>(nullptr), data).isEmpty());
        QVERIFY(encryptStringAsymmetric(QSslKey(), data).isEmpty());
        QVERIFY(decryptStringAsymmetric(QByteArray(), first).isEmpty());
        QVERIFY(decryptStringAsymmetric(QByteArray("not a key"), first).isEmpty());
        QVERIFY(decryptStringAsymmetric(generateRsa().privateKeyPem(), first).isEmpty());
    }

    void privateKeyWrapping()
    {
        const QByteArray pem = generateRsa().privateKeyPem();
        const QByteArray salt = generateRandom(40);
        const QString passphrase = QStringLiteral("abandonabilityable");
        const QByteArray pass = generatePassword(passphrase, salt);
        QCOMPARE(pass.size(), 32);
        // The same passphrase and salt must give the same password, or a wrapped key could never
        // be opened again.
        QCOMPARE(generatePassword(passphrase, salt), pass);
        QVERIFY(generatePassword(passphrase, generateRandom(40)) != pass);

        const QByteArray wrapped = encryptPrivateKey(pass, pem, salt);
        // Two separators make three parts. The salt is the last, so it can be read without the
        // password and used to derive it.
        QCOMPARE(wrapped.count('|'), 2);
        QCOMPARE(extractPrivateKeySalt(wrapped), salt);
        QCOMPARE(decryptPrivateKey(pass, wrapped), pem);
        QByteArray legacy = wrapped;
        legacy.replace('|', "fA==");
        QCOMPARE(decryptPrivateKey(pass, legacy), pem);

        QVERIFY(decryptPrivateKey(generatePassword(QStringLiteral("other"), salt), wrapped).isEmpty());
        // Cutting at the last separator removes the salt part, and the two parts left yield no
        // salt.
        QVERIFY(extractPrivateKeySalt(wrapped.left(wrapped.lastIndexOf('|'))).isEmpty());
    }

    void randomNames()
    {
        const QByteArray name = generateRandomFilename();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(name)).hasMatch());
        QVERIFY(name != generateRandomFilename());
    }

    void wordList()
    {
        const QStringList all = WordList::allWords();
        QCOMPARE(all.size(), 2048);
        QCOMPARE(all.first(), QStringLiteral("abandon"));
        QCOMPARE(all.last(), QStringLiteral("zoo"));
        const QStringList words = WordList::getRandomWords(12);
        QCOMPARE(words.size(), 12);
        // A set drops duplicates, so size 12 means that no word was drawn twice.
        QCOMPARE(QSet<QString>(words.begin(), words.end()).size(), 12);
        for (const auto &w : words) {
            QVERIFY(all.contains(w));
        }
        QVERIFY(WordList::getRandomWords(0).isEmpty());
        // One more than the 2048 words available cannot be drawn without repeats, so the result is
        // empty rather than shorter.
        QVERIFY(WordList::getRandomWords(2049).isEmpty());
        // Words are joined in order with nothing between them, the same form as the passphrase in
        // privateKeyWrapping.
        QCOMPARE(WordList::getUnifiedString({QStringLiteral("ab"), QStringLiteral("cd")}), QStringLiteral("abcd"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestEncryptionHelper)
#include "testencryptionhelper.moc"
