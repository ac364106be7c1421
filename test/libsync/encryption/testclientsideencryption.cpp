// An account's encryption keys against the development server and the real keychain:
// first set-up, restore from the keychain, a second machine with the mnemonic, and the
// ways set-up fails.

#include "account/abstractcredentials.h"
#include "e2eefixture.h"
#include "rawkeychain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

using namespace TBK;

namespace {
// Builds the name under which an account's keychain entry is looked up, through the same
// AbstractCredentials::keychainKey the credentials code offers. The account's id is part of it, so
// an account made with an earlier one's id stands for the same machine after a restart, while
// another id finds none of those entries.
QString entryKey(const AccountPtr &account, const QString &suffix)
{
    return AbstractCredentials::keychainKey(account->url().toString(), account->davUser() + suffix, account->id());
}
} // namespace

// The tests run in the order they are declared and share one server, so some depend on what
// earlier ones left there. alice must have no keys until firstSetupRestoreAndSecondMachine makes
// them, and carol none until serverThatLostTheKeyMakesUsForget. certificateOfAnotherUserIsRefused
// needs the certificates alice and bob got before it. A "restart" is a second account object with
// the same id, and a "second machine" one without it. New tests that need untouched keys should
// take a user of their own.
class TestClientSideEncryption : public QObject
{
    Q_OBJECT

    /// The request as the server reads it: version 0 (PKCS #10 v1), signed with SHA-1 and
    /// RSA, the subject's entries in order and the user as common name.
    static void checkCertificateRequest(const QByteArray &pem)
    {
        MemoryBio bio(pem);
        // A failed check in this helper returns from the helper only. The test is marked as
        // failed, but the caller goes on after the call.
        X509_REQ *req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
        QVERIFY(req);
        // The guard frees the request on the early returns of the checks below too. The public
        // key, the subject name and its entries are borrowed from the request, so they must not be
        // freed on their own or used after it.
        auto cleanup = qScopeGuard([req] { X509_REQ_free(req); });
        QCOMPARE(X509_REQ_get_version(req), 0L);
        QCOMPARE(X509_REQ_get_signature_nid(req), NID_sha1WithRSAEncryption);
        // The request is checked with the key it carries, which shows that whoever made it holds
        // the matching private key. X509_REQ_verify can return a negative value on an error, so
        // the result is compared with 1 and not just tested for being non-zero.
        QCOMPARE(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
        X509_NAME *name = X509_REQ_get_subject_name(req);
        QStringList fields;
        for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
            // Each entry's type goes from object to numeric id to short name, so a common name is
            // listed as "CN". The loop follows the order in the request, which makes the
            // comparison below one of order as well as of content.
            fields.append(
                QString::fromLatin1(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i))))));
        }
        // The parentheses around the list keep the commas inside its braces from being read as
        // separators of the macro's arguments.
        QCOMPARE(fields,
            (QStringList {QStringLiteral("C"), QStringLiteral("ST"), QStringLiteral("L"), QStringLiteral("O"),
                QStringLiteral("CN")}));
        // Starting at -1 makes the search include the first entry. A missing name would give -1 as
        // the index, but the comparison above has already made sure that CN is there, as the fifth
        // entry, so the result is 4.
        const int cn = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
        ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, cn));
        // The value is read with its explicit length, because an ASN.1 string need not end in a
        // zero byte. The expected name is fixed, so this helper only fits requests made for alice.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
            QByteArray("alice"));
    }

    // Started once and kept for the whole program. Tests that swap a key or certificate of a user
    // others rely on put the genuine one back at their end.
    DevServer _server;

private slots:
    void initTestCase()
    {
        QString error;
        // QSignalSpy stores signal arguments as QVariants. The hash of certificates must be a
        // registered type before a spy can record certificatesFetchedFromServer.
        qRegisterMetaType<QHash<QString, QSslCertificate>>();
        QVERIFY2(_server.start(&error), qPrintable(error));
        for (const char *user : {"alice", "bob", "carol", "dave", "erin", "frank", "gina", "hank", "ivy"}) {
            _server.addUser(QString::fromLatin1(user), QStringLiteral("pw"));
        }
        _server.announceEndToEndEncryption(QStringLiteral("2.0"));
    }

    void serverWithoutEncryptionEndsAtOnce()
    {
        auto account = E2eeFixture::makeAccount(_server, QStringLiteral("alice"));
        account->setCapabilities({});
        QSignalSpy spy(account->e2e(), &ClientSideEncryption::initializationFinished);
        account->e2e()->initialize(account);
        // There is no waiting between the call and this check: without the capability,
        // initialize() reports its end before it returns. Code that connects to the signal after
        // calling it would miss the result.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().first().toBool(), false);
    }

    void noKeysAndNoGenerationAllowed()
    {
        auto account = E2eeFixture::makeAccount(_server, QStringLiteral("carol"));
        // The result is 0 both for a refused set-up and for a successful restore, as the tests
        // below show; it is 1 when a key pair was made. That is why the empty private key is
        // checked as well.
        QCOMPARE(E2eeFixture::initializeKeys(account), 0);
        QVERIFY(account->e2e()->privateKey.isEmpty());
        // The refusal must leave no trace on the server either. This holds only while no earlier
        // test has made keys for carol.
        QVERIFY(_server.e2eeCertificate(QStringLiteral("carol")).isEmpty());
    }

    void firstSetupRestoreAndSecondMachine()
    {
        // First set-up: a key pair, a signed certificate, the wrapped key on the server.
        auto first = E2eeFixture::accountWithKeys(_server, QStringLiteral("alice"));
        QVERIFY(first);
        auto *e2e = first->e2e();
        // One word and exactly eleven more, each after a single space: twelve lower-case words.
        // The second machine below starts from this form and distorts it.
        QVERIFY(QRegularExpression(QStringLiteral("^[a-z]+( [a-z]+){11}$")).match(e2e->mnemonic).hasMatch());
        QVERIFY(!e2e->privateKey.isEmpty());
        QVERIFY(!e2e->certificate.isNull());
        QCOMPARE(e2e->certificate.toPem(), _server.e2eeCertificate(QStringLiteral("alice")));
        QVERIFY(e2e->isCertificateSignedByServer(e2e->certificate.toPem(), QStringLiteral("alice")));
        // The same certificate is refused under another user's name, so a valid signature of the
        // server is not enough: the certificate must also belong to the user it is asked for.
        QVERIFY(!e2e->isCertificateSignedByServer(e2e->certificate.toPem(), QStringLiteral("bob")));
        const QByteArray wrapped = _server.e2eePrivateKey(QStringLiteral("alice"));
        // Two separators make three parts in the wrapped key. The salt needed to unwrap it travels
        // in the same text, which aSecondStartJoinsTheRunningSetUp relies on when it unlocks a key
        // by hand.
        QCOMPARE(wrapped.count('|'), 2);
        // The label of an unencrypted PEM key would show up here if the key had been sent without
        // being wrapped.
        QVERIFY(!wrapped.contains("PRIVATE KEY"));
        for (const char *suffix : {"_e2e-certificate", "_e2e-private", "_e2e-mnemonic", "_e2e-public"}) {
            QByteArray data;
            // The entries are read straight from the keychain and not through the account, so this
            // shows what was really stored and not just what is held in memory.
            QCOMPARE(RawKeychain::read(entryKey(first, QString::fromLatin1(suffix)), &data), QKeychain::NoError);
            QVERIFY2(!data.isEmpty(), suffix);
        }
        QByteArray stored;
        RawKeychain::read(entryKey(first, QStringLiteral("_e2e-private")), &stored);
        // The keychain holds the private key exactly as it is in memory, unlike the server, which
        // only gets the wrapped form.
        QCOMPARE(stored, e2e->privateKey);
        checkCertificateRequest(_server.e2eeLastCertificateRequest(QStringLiteral("alice")));

        // The same machine again: everything comes from the keychain.
        auto again = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), first->id());
        // The id of the first account makes the keychain names match. 0 is the good result here:
        // nothing new was generated, and the comparisons below show that the same key and words
        // came back.
        QCOMPARE(E2eeFixture::initializeKeys(again), 0);
        QCOMPARE(again->e2e()->privateKey, e2e->privateKey);
        QCOMPARE(again->e2e()->mnemonic, e2e->mnemonic);
        // The server's public key has to be restored too, since certificates are checked against
        // it.
        QVERIFY(!again->e2e()->serverPublicKey.isEmpty());

        // A second machine restores with the passphrase, typed carelessly.
        auto second = E2eeFixture::makeAccount(_server, QStringLiteral("alice"));
        // Without this permission the prompt is never called, as the row "not allowed to ask"
        // further down shows.
        second->setAskUserForMnemonic(true);
        QString typed = e2e->mnemonic.toUpper();
        // Upper case and doubled spaces, so "one two" is entered as "ONE  TWO". The key still has
        // to unlock, which means the words are normalized before the password is derived from
        // them.
        typed.replace(QLatin1Char(' '), QStringLiteral("  "));
        int asked = 0;
        second->e2e()->setMnemonicPrompt([&](const QString &prompt, const QString &) -> std::optional<QString> {
            ++asked;
            // A check macro cannot be used in a lambda that returns a value. A prompt that does
            // not name the user is therefore answered with a cancel, and the comparisons after the
            // run then fail.
            if (!prompt.contains(QStringLiteral("alice"))) {
                return std::nullopt;
            }
            return typed;
        });
        QCOMPARE(E2eeFixture::initializeKeys(second), 0);
        QCOMPARE(asked, 1);
        QCOMPARE(second->e2e()->privateKey, e2e->privateKey);
        // The words are kept as typed and not in their normalized form, so whoever derives a
        // password from the stored mnemonic has to normalize it first.
        QCOMPARE(second->e2e()->mnemonic, typed);
        // The entry may be written after the run has reported its end, so this is retried for a
        // while instead of being read once.
        QTRY_COMPARE(RawKeychain::read(entryKey(second, QStringLiteral("_e2e-mnemonic"))), QKeychain::NoError);
    }

    void wrongOrNoPassphraseFailsCleanly_data()
    {
        QTest::addColumn<int>("wrongEntries"); // before the user cancels
        QTest::addColumn<bool>("mayAsk");
        // With 7 wrong entries the prompt is expected 8 times, the last being the cancel. The
        // second row expects 1 call, the third none at all.
        QTest::newRow("wrong many times, then cancelled") << 7 << true;
        QTest::newRow("cancelled") << 0 << true;
        QTest::newRow("not allowed to ask") << 0 << false;
    }

    void wrongOrNoPassphraseFailsCleanly()
    {
        QFETCH(int, wrongEntries);
        QFETCH(bool, mayAsk);
        // The rows share the server, so bob's keys are made by the first row that finds none and
        // are then used by the rows after it.
        if (_server.e2eeCertificate(QStringLiteral("bob")).isEmpty()) {
            QVERIFY(E2eeFixture::accountWithKeys(_server, QStringLiteral("bob")));
        }
        auto account = E2eeFixture::makeAccount(_server, QStringLiteral("bob"));
        account->setAskUserForMnemonic(mayAsk);
        int asked = 0;
        account->e2e()->setMnemonicPrompt([&](const QString &, const QString &previous) -> std::optional<QString> {
            // Counting comes before comparing: with 7 wrong entries, calls 1 to 7 return words and
            // call 8 cancels; with 0 the first call cancels.
            if (++asked > wrongEntries) {
                return std::nullopt;
            }
            // The answer grows out of what the prompt was given: "wrong words", then "wrong words
            // again", and so on. No two attempts are alike, so asking again cannot depend on the
            // entry being repeated.
            return previous.isEmpty() ? QStringLiteral("wrong words") : previous + QStringLiteral(" again");
        });
        // The spy has to exist before the run, because the signal may come while initializeKeys is
        // still waiting.
        QSignalSpy forgotten(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        QCOMPARE(E2eeFixture::initializeKeys(account), 0);
        // Only the user ends the asking: a wrong passphrase brings the prompt back.
        QCOMPARE(asked, mayAsk ? wrongEntries + 1 : 0);
        // Forgetting may finish after the run has reported its end, hence the retrying checks for
        // the key, the words and the signal.
        QTRY_VERIFY(account->e2e()->privateKey.isEmpty());
        QTRY_VERIFY(account->e2e()->mnemonic.isEmpty());
        QTRY_VERIFY(!forgotten.isEmpty());
        // Nothing on the server was touched.
        QVERIFY(!_server.e2eePrivateKey(QStringLiteral("bob")).isEmpty());
    }

    // A mistyped word brings the prompt back with the entry as it was typed, for as long
    // as it takes; the corrected entry unlocks the key.
    void mistypedPassphraseIsOfferedForCorrection()
    {
        auto first = E2eeFixture::accountWithKeys(_server, QStringLiteral("gina"));
        QVERIFY(first);
        const QString mnemonic = first->e2e()->mnemonic;
        QStringList words = mnemonic.split(QLatin1Char(' '));
        // Only the last word is replaced, so the entry keeps its count of words and its form, and
        // fails only for not being the right passphrase.
        words.last() = QStringLiteral("typo");
        const QString typo = words.join(QLatin1Char(' '));

        auto second = E2eeFixture::makeAccount(_server, QStringLiteral("gina"));
        second->setAskUserForMnemonic(true);
        QStringList offered;
        second->e2e()->setMnemonicPrompt([&](const QString &, const QString &previous) -> std::optional<QString> {
            offered << previous;
            // The entry is recorded before the size is looked at: calls 1 to 7 see sizes 1 to 7
            // and return the typo, call 8 returns the right words. The list thus ends up with one
            // empty string followed by seven times the typo.
            return offered.size() < 8 ? typo : mnemonic;
        });
        QCOMPARE(E2eeFixture::initializeKeys(second), 0);
        QCOMPARE(offered.size(), 8);
        QCOMPARE(offered.first(), QString());
        for (int i = 1; i < offered.size(); ++i)
            QCOMPARE(offered.at(i), typo);
        QCOMPARE(second->e2e()->privateKey, first->e2e()->privateKey);
        QCOMPARE(second->e2e()->mnemonic, mnemonic);
    }

    // A passphrase that unlocks the key the server holds is the right one: when that key
    // does not belong to the account's certificate, typing it again cannot help, so the
    // user is not asked again as after a typo (which would tell a wrong passphrase).
    void aKeyThatDoesNotMatchTheCertificateIsNotAskedForAgain()
    {
        auto hank = E2eeFixture::accountWithKeys(_server, QStringLiteral("hank"));
        auto ivy = E2eeFixture::accountWithKeys(_server, QStringLiteral("ivy"));
        // Both need full set-ups: hank's certificate stays in place on the server, while ivy
        // supplies a wrapped key together with words that really unlock it.
        QVERIFY(hank && ivy);
        // The server hands out ivy's wrapped key as hank's; ivy's words unlock it.
        _server.setE2eePrivateKey(QStringLiteral("hank"), _server.e2eePrivateKey(QStringLiteral("ivy")));
        const QString words = ivy->e2e()->mnemonic;

        auto account = E2eeFixture::makeAccount(_server, QStringLiteral("hank"));
        account->setAskUserForMnemonic(true);
        int asked = 0;
        account->e2e()->setMnemonicPrompt([&](const QString &, const QString &) -> std::optional<QString> {
            // The limit is there for the failing case. If the prompt did come back, the run would
            // end at the fourth call and the count below would tell, instead of the test asking
            // forever.
            if (++asked > 3)
                return std::nullopt;
            return words;
        });
        QSignalSpy forgotten(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        QCOMPARE(E2eeFixture::initializeKeys(account), 0);
        QCOMPARE(asked, 1);
        // Although the words were right, nothing of the unlocked key may stay: a key that does not
        // fit the certificate is dropped like one that was never unlocked.
        QTRY_VERIFY(account->e2e()->privateKey.isEmpty());
        QTRY_VERIFY(account->e2e()->mnemonic.isEmpty());
        QTRY_VERIFY(!forgotten.isEmpty());
    }

    void othersCertificatesAreVerified()
    {
        auto alice = E2eeFixture::makeAccount(_server, QStringLiteral("alice"));
        // This account never runs its set-up, so it is given the server's public key by hand. The
        // fetched certificates are checked against it.
        alice->e2e()->serverPublicKey = _server.e2eeServerPublicKey();
        auto dave = E2eeFixture::accountWithKeys(_server, QStringLiteral("dave"));
        QVERIFY(dave);

        QHash<QString, QSslCertificate> results;
        auto fetch = [&](const QStringList &users) {
            // A new spy for each call makes sure that the first signal it holds belongs to this
            // request and not to an earlier one.
            QSignalSpy spy(alice->e2e(), &ClientSideEncryption::certificatesFetchedFromServer);
            alice->e2e()->getUsersPublicKeyFromServer(alice, users);
            QVERIFY(spy.wait(20000));
            results = spy.first().first().value<QHash<QString, QSslCertificate>>();
        };
        fetch({QStringLiteral("dave"), QStringLiteral("nobody")});
        // A user the server has no certificate for is left out of the result. That differs from a
        // refused certificate, which is listed below with a null value, so callers can tell the
        // two apart.
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.value(QStringLiteral("dave")).toPem(), dave->e2e()->certificate.toPem());

        // A certificate the server made up for dave is refused.
        const QByteArray genuine = _server.e2eeCertificate(QStringLiteral("dave"));
        // It carries dave's name but is signed with its own key, so only the check of the server's
        // signature can turn it down.
        _server.setE2eeCertificate(QStringLiteral("dave"), E2eeFixture::selfSignedCertificate(QStringLiteral("dave")));
        fetch({QStringLiteral("dave")});
        QVERIFY(results.contains(QStringLiteral("dave")));
        QVERIFY(results.value(QStringLiteral("dave")).isNull());
        _server.setE2eeCertificate(QStringLiteral("dave"), genuine);
    }

    void certificateOfAnotherUserIsRefused()
    {
        // The server hands out, as alice's certificate, one it signed for bob.
        QVERIFY(!_server.e2eeCertificate(QStringLiteral("alice")).isEmpty());
        // Kept so that it can be put back at the end, since later tests use the same server.
        const QByteArray genuine = _server.e2eeCertificate(QStringLiteral("alice"));
        const QByteArray forBob = _server.e2eeCertificate(QStringLiteral("bob"));
        QVERIFY(!forBob.isEmpty());
        _server.setE2eeCertificate(QStringLiteral("alice"), forBob);
        auto account = E2eeFixture::makeAccount(_server, QStringLiteral("alice"));
        // Asking is allowed on purpose: a count of 0 then shows that the certificate was refused
        // before the passphrase came into play, and not that the prompt was switched off.
        account->setAskUserForMnemonic(true);
        int asked = 0;
        account->e2e()->setMnemonicPrompt([&](const QString &, const QString &) {
            ++asked;
            return std::optional<QString>();
        });
        QCOMPARE(E2eeFixture::initializeKeys(account), 0);
        QCOMPARE(asked, 0);
        QTRY_VERIFY(account->e2e()->certificate.isNull());
        _server.setE2eeCertificate(QStringLiteral("alice"), genuine);
    }

    void seenMetadataSurvivesARestart()
    {
        QString error;
        // A fresh id: what is remembered outlives the test run too.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto before = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), id);
        // The last arguments are the metadata's kind (true for v2, false for legacy) and its
        // counter. This remembers folder 42 at v2 with counter 7, and the next line folder 43 as
        // legacy.
        QVERIFY(before->e2e()->acceptMetadataFreshness(before, QStringLiteral("/f42"), "42", true, 7, &error));
        QVERIFY(before->e2e()->acceptMetadataFreshness(before, QStringLiteral("/f43"), "43", false, 0, &error));

        auto after = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), id);
        // The counter may not go back: 6 is below the remembered 7 and is refused as older. The 7
        // further down is accepted, because reading the same state again is the normal case.
        QVERIFY(!after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/f42"), "42", true, 6, &error));
        QVERIFY(error.contains(QStringLiteral("older")));
        // A folder once seen as v2 cannot return to the legacy kind, whatever the counter says.
        // The last check on folder 43 shows the same right after its move to v2.
        QVERIFY(!after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/f42"), "42", false, 0, &error));
        QVERIFY(after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/f42"), "42", true, 7, &error));
        QVERIFY(after->e2e()->acceptMetadataFreshness(
            after, QStringLiteral("/f43"), "43", true, 1, &error)); // legacy, then migrated
        QVERIFY(!after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/f43"), "43", false, 0, &error));

        // Another account keeps its own memory.
        auto other = E2eeFixture::makeAccount(_server, QStringLiteral("alice"));
        // Counter 1 for a folder the other account knows at 7 is fine here, since the id, and with
        // it the memory, is a different one.
        QVERIFY(other->e2e()->acceptMetadataFreshness(other, QStringLiteral("/f42"), "42", true, 1, &error));
    }

    void knownCertificatesOfOtherUsers_data()
    {
        QTest::addColumn<QByteArray>("earlierRecord");
        // Three starting points: no file, a record with separate parts for paths and ids, and a
        // plain map from id to counter. Neither record has a part for certificates, so loading
        // must cope with its absence.
        QTest::newRow("no record yet") << QByteArray();
        QTest::newRow("record of paths and ids") << QByteArray(
            R"({"paths":{"f42":{"counter":"7","v2":true,"id":"42"}},"ids":{"42":{"counter":"7","v2":true,"id":"42"}}})");
        QTest::newRow("record of ids only") << QByteArray(R"({"42":"7"})");
    }

    void knownCertificatesOfOtherUsers()
    {
        // The key of another user's certificate is kept when the user is first met; one
        // with another key is refused until the user accepts it, after a restart too, and
        // a record an earlier version wrote still loads and keeps what it held.
        QFETCH(QByteArray, earlierRecord);
        QString error;
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto before = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), id);
        const QString path = ClientSideEncryption::seenMetadataFilePath(before);
        // The file lies outside any temporary folder of this test and would outlive the run, so it
        // is removed on failed checks too.
        auto cleanup = qScopeGuard([&] { QFile::remove(path); });
        // The record is put in place before the account first consults its memory, so that this is
        // what gets loaded.
        if (!earlierRecord.isEmpty()) {
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(earlierRecord), qint64(earlierRecord.size()));
        }
        if (_server.e2eeCertificate(QStringLiteral("bob")).isEmpty()) {
            QVERIFY(E2eeFixture::accountWithKeys(_server, QStringLiteral("bob")));
        }
        const QByteArray bobs = _server.e2eeCertificate(QStringLiteral("bob"));
        QVERIFY(!bobs.isEmpty());
        // The server signs this one for bob as well, so neither signature nor name gives it away.
        // Only the comparison with the remembered key can.
        const QByteArray other = _server.e2eeSignRequest(
            QStringLiteral("bob"), E2eeFixture::certificateRequest(QStringLiteral("bob"), false));
        QVERIFY(!other.isEmpty());
        using Check = ClientSideEncryption::UserCertificate;
        auto *e2e = before->e2e();
        // Checking alone remembers nothing. The certificate becomes known through
        // rememberUserCertificate, which in turn refuses to replace a key that is already kept.
        QCOMPARE(e2e->checkUserCertificate(before, QStringLiteral("bob"), bobs), Check::New);
        QVERIFY2(e2e->rememberUserCertificate(before, QStringLiteral("bob"), bobs, &error), qPrintable(error));
        QCOMPARE(e2e->checkUserCertificate(before, QStringLiteral("bob"), bobs), Check::Known);
        QCOMPARE(e2e->checkUserCertificate(before, QStringLiteral("bob"), other), Check::Changed);
        QVERIFY(!e2e->rememberUserCertificate(before, QStringLiteral("bob"), other, &error));
        // Keys are remembered per user: bob's certificate is new when looked up for carol,
        // although its key is already known for bob.
        QCOMPARE(e2e->checkUserCertificate(before, QStringLiteral("carol"), bobs), Check::New);

        auto after = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), id);
        auto *restarted = after->e2e();
        QCOMPARE(restarted->checkUserCertificate(after, QStringLiteral("bob"), bobs), Check::Known);
        QCOMPARE(restarted->checkUserCertificate(after, QStringLiteral("bob"), other), Check::Changed);
        // Both earlier forms hold folder 42 at counter 7, so 6 must still be refused after the
        // certificate was added to the record and the file written again.
        if (!earlierRecord.isEmpty()) {
            // What the earlier record held still holds.
            QVERIFY(!restarted->acceptMetadataFreshness(after, QStringLiteral("/f42"), "42", true, 6, &error));
            QVERIFY2(error.contains(QStringLiteral("older")), qPrintable(error));
        }

        // Only a changed certificate met and reported waits for the user's decision.
        QVERIFY(!restarted->acceptChangedUserCertificate(after, QStringLiteral("bob"), &error));
        QSignalSpy changed(restarted, &ClientSideEncryption::userCertificateChanged);
        restarted->reportChangedUserCertificate(QStringLiteral("bob"), other, QStringLiteral("Shared"));
        restarted->reportChangedUserCertificate(QStringLiteral("bob"), other, QStringLiteral("Shared"));
        // The same change met twice is announced once, so a sync that runs into it again does not
        // ask the user again.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toString(), QStringLiteral("bob"));
        QCOMPARE(restarted->usersWithChangedCertificate(), QStringList {QStringLiteral("bob")});
        QVERIFY2(restarted->acceptChangedUserCertificate(after, QStringLiteral("bob"), &error), qPrintable(error));
        QVERIFY(restarted->usersWithChangedCertificate().isEmpty());
        QCOMPARE(restarted->checkUserCertificate(after, QStringLiteral("bob"), other), Check::Known);
        // Accepting replaces the key instead of adding one: the former certificate now counts as
        // changed itself.
        QCOMPARE(restarted->checkUserCertificate(after, QStringLiteral("bob"), bobs), Check::Changed);
        auto again = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), id);
        QCOMPARE(again->e2e()->checkUserCertificate(again, QStringLiteral("bob"), other), Check::Known);
    }

    void unusableMemoryOfSeenStatesIsKept_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("size"); // beyond the content: zeros
        // The content is empty here and the file is grown to one byte above the limit, so its size
        // alone must rule it out.
        QTest::newRow("too big") << QByteArray() << ClientSideEncryption::maxSeenMetadataFileSize + 1;
        QTest::newRow("not JSON") << QByteArray("{\"paths\": {\"f42\": ") << qint64(0);
        QTest::newRow("paths not an object") << QByteArray(R"({"paths": [], "ids": {}})") << qint64(0);
        QTest::newRow("counter not a number")
            << QByteArray(R"({"paths": {"f42": {"counter": "seven", "v2": true}}, "ids": {}})") << qint64(0);
        // Only the certificate part is bad here, yet the whole record counts as unusable,
        // including the paths and ids that would parse.
        QTest::newRow("a certificate that is not a key's hash")
            << QByteArray(R"({"paths": {}, "ids": {}, "certificates": {"bob": "not a hash"}})") << qint64(0);
        // The content is a marker for the test, which makes a folder at the file's path instead of
        // writing these bytes.
        QTest::newRow("a folder in its place") << QByteArray("folder") << qint64(0);
    }

    void unusableMemoryOfSeenStatesIsKept()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, size);
        QString error;
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto before = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), id);
        QVERIFY(before->e2e()->acceptMetadataFreshness(before, QStringLiteral("/f42"), "42", true, 7, &error));
        const QString path = ClientSideEncryption::seenMetadataFilePath(before);
        QVERIFY(QFile::remove(path));
        // Removes whatever is at the path: the first call deals with a file, the second with a
        // folder. It serves both as the clean-up and as the user's removal further down.
        auto removeFile = [&] {
            QFile::remove(path);
            QDir(path).removeRecursively();
        };
        auto cleanup = qScopeGuard(removeFile);
        if (content == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), qint64(content.size()));
            if (size)
                QVERIFY(file.resize(size));
        }
        // A fingerprint to compare before and after: whether it is a folder, its size, and the
        // first 1024 bytes in hex. The limit keeps the oversized file from being read whole.
        auto fileState = [&]() -> QString {
            const QFileInfo info(path);
            QFile file(path);
            return QString::number(info.isDir()) + QString::number(info.size()) +
                (file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.read(1024).toHex()) : QString());
        };
        const QString state = fileState();

        // After a restart nothing is accepted, known or new, and nothing is forgotten.
        auto after = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), id);
        QVERIFY(!after->e2e()->isMetadataMemoryUsable(after, &error));
        QVERIFY2(error.contains(QLatin1String("cannot be used")), qPrintable(error));
        QVERIFY(!after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/f42"), "42", true, 6, &error));
        error.clear();
        // Even 9, which is newer than the 7 once remembered, is refused. The error was cleared
        // before, so the text checked next comes from this call.
        QVERIFY(!after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/f42"), "42", true, 9, &error));
        QVERIFY2(error.contains(QLatin1String("cannot be used")), qPrintable(error));
        QVERIFY(!after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/new"), "99", true, 1, &error));
        // The folder was never seen, but the answer is still yes: with an unreadable memory nobody
        // can say that it is unknown, and a no would let it be treated as a first meeting.
        QVERIFY(after->e2e()->isMetadataRemembered(after, QStringLiteral("/new"), "99"));
        // Forgetting must not write either. A new file without the entry would replace the
        // unreadable one and lose what it held.
        after->e2e()->forgetMetadataFreshness(after, QStringLiteral("/f42"));
        QCOMPARE(fileState(), state);

        // The user removes it: what it held is forgotten, and folders are read again.
        removeFile();
        QVERIFY(!QFileInfo::exists(path));
        // This is the same account object as before, so the refusal is not remembered: the file is
        // looked at again, and its absence counts as an empty memory.
        QVERIFY(after->e2e()->isMetadataMemoryUsable(after, &error));
        // 6 was refused as long as the unusable file was there. With the file gone, no 7 is left
        // to compare it with.
        QVERIFY(after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/f42"), "42", true, 6, &error));
    }

    void memoryOfSeenStatesStaysReadable()
    {
        // A folder whose entry would push the record beyond what is read back is refused;
        // what was remembered before still holds after a restart.
        QString error;
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto before = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), id);
        auto cleanup = qScopeGuard([&] { QFile::remove(ClientSideEncryption::seenMetadataFilePath(before)); });
        QVERIFY(before->e2e()->acceptMetadataFreshness(before, QStringLiteral("/f42"), "42", true, 7, &error));
        // The path is one character longer than the largest allowed file, so this single entry
        // cannot fit, whatever else the record holds.
        const QString huge =
            QStringLiteral("/") + QString(int(ClientSideEncryption::maxSeenMetadataFileSize), QLatin1Char('x'));
        QVERIFY(!before->e2e()->acceptMetadataFreshness(before, huge, "43", true, 1, &error));
        QVERIFY2(error.contains(QLatin1String("Too many encrypted folders")), qPrintable(error));
        // The refused entry was not written, so the file stays below the limit and the restart
        // below can still load folder 42.
        QVERIFY(QFileInfo(ClientSideEncryption::seenMetadataFilePath(before)).size() <
            ClientSideEncryption::maxSeenMetadataFileSize);

        auto after = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), QStringLiteral("2.0"), id);
        QVERIFY(!after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/f42"), "42", true, 6, &error));
        QVERIFY2(error.contains(QLatin1String("older")), qPrintable(error));
        QVERIFY(after->e2e()->acceptMetadataFreshness(after, QStringLiteral("/f42"), "42", true, 7, &error));
    }

    void serverThatLostTheKeyMakesUsForget()
    {
        auto carol = E2eeFixture::makeAccount(_server, QStringLiteral("carol"));
        carol->setE2eEncryptionKeysGenerationAllowed(true);
        // 1 tells that a key pair was made, which needs carol to have had none until now.
        QCOMPARE(E2eeFixture::initializeKeys(carol), 1);
        const QByteArray wrapped = _server.e2eePrivateKey(QStringLiteral("carol"));
        // The certificate stays on the server and only the private key is taken away. The keychain
        // still has a full set, found through the id passed below.
        _server.setE2eePrivateKey(QStringLiteral("carol"), QByteArray());

        auto restored = E2eeFixture::makeAccount(_server, QStringLiteral("carol"), QStringLiteral("2.0"), carol->id());
        QSignalSpy forgotten(restored->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        QCOMPARE(E2eeFixture::initializeKeys(restored), 0);
        QTRY_VERIFY(!forgotten.isEmpty());
        QVERIFY(restored->e2e()->privateKey.isEmpty());
        // Checked once and without waiting: by the time the signal has come, the keychain entry
        // has to be gone too.
        QCOMPARE(RawKeychain::read(entryKey(restored, QStringLiteral("_e2e-private"))), QKeychain::EntryNotFound);
        _server.setE2eePrivateKey(QStringLiteral("carol"), wrapped);
    }

    void aSecondStartJoinsTheRunningSetUp()
    {
        // "Set up encryption" pressed while the first check still runs: one key pair, and
        // the one in memory is the one the server signed and keeps.
        auto account = E2eeFixture::makeAccount(_server, QStringLiteral("erin"));
        account->setE2eEncryptionKeysGenerationAllowed(true);
        auto *e2e = account->e2e();
        QSignalSpy finished(e2e, &ClientSideEncryption::initializationFinished);
        e2e->initialize(account);
        // The first call returns while its run is still going on, which is what gives the second
        // call something to join.
        QVERIFY(e2e->isInitializing());
        e2e->initialize(account);
        QVERIFY(finished.wait(60000));
        // Two calls, one result: the joined call gets no signal of its own, so both callers have
        // to listen to the same one.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), true);
        QVERIFY(!e2e->isInitializing());

        // Another run from the keychain gives any second set-up time to show itself.
        QCOMPARE(E2eeFixture::initializeKeys(account), 0);
        // One more than before, for the run just made. A second set-up left over from the double
        // start would have added its own.
        QCOMPARE(finished.size(), 2);

        const QByteArray serverCertificate = _server.e2eeCertificate(QStringLiteral("erin"));
        QCOMPARE(e2e->certificate.toPem(), serverCertificate);
        const X509Holder cert = X509Holder::fromPem(serverCertificate);
        const PKey key = PKey::fromPrivateKeyPem(e2e->privateKey);
        QVERIFY(cert && key);
        // The private key in memory must fit the certificate the server keeps. With two key pairs
        // made at once, one could be left over in memory while the server signed the other.
        QCOMPARE(X509_check_private_key(cert, key), 1);
        const QByteArray wrapped = _server.e2eePrivateKey(QStringLiteral("erin"));
        // Unwraps the server's copy by hand: the salt comes out of the wrapped text, the password
        // from the normalized words and that salt. This shows that the words in memory open the
        // key that is stored.
        const QByteArray password = EncryptionHelper::generatePassword(
            ClientSideEncryption::normalizedMnemonic(e2e->mnemonic), EncryptionHelper::extractPrivateKeySalt(wrapped));
        QVERIFY(!EncryptionHelper::decryptPrivateKey(password, wrapped).isEmpty());
    }

    void aFinishedRunCanBeStartedAgain()
    {
        // Every way a run ends frees the next one: the early end without encryption and
        // the refusal to generate keys.
        auto account = E2eeFixture::makeAccount(_server, QStringLiteral("frank"));
        account->setE2eEncryptionKeysGenerationAllowed(false);
        QCOMPARE(E2eeFixture::initializeKeys(account), 0);
        QVERIFY(!account->e2e()->isInitializing());
        // Running twice is the point. If the first end had left the run marked as going on, this
        // call would only join it and wait for a result that never comes.
        QCOMPARE(E2eeFixture::initializeKeys(account), 0);
        account->setCapabilities({});
        QCOMPARE(E2eeFixture::initializeKeys(account), 0);
        QCOMPARE(E2eeFixture::initializeKeys(account), 0);
        QVERIFY(!account->e2e()->isInitializing());
    }
};

// Runs the tests with a core application and no GUI. Its event loop is what the spies and retrying
// checks need for network and keychain replies to arrive.
QTEST_GUILESS_MAIN(TestClientSideEncryption)
#include "testclientsideencryption.moc"
