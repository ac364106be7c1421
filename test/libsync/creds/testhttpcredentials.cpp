// Basic-auth credentials: which requests carry them, how a refusal is told
// apart, and how they are kept in (and migrated inside) the real keychain.

#include "account/account.h"
#include "config/theme.h"
#include "creds/httpcredentials.h"
#include "networkjobs/simplenetworkjob.h"

#include "fakereply.h"
#include "jobwait.h"
#include "plainhttpcredentials.h"
#include "rawkeychain.h"
#include "tinyhttpserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <qt5keychain/keychain.h>

using namespace TBK;

namespace {

/// How long the keyring (which writes to a disk other programs keep busy) or the loopback
/// server may take to answer.
constexpr int answerMs = JobWait::loadedMachineMs;

// Gives the text back through the pointer whatever the outcome, so the returned error decides
// whether that text means anything. Callers that only ask whether an entry exists leave the
// pointer out. The call is often the polled expression of QTRY_COMPARE_WITH_TIMEOUT, in which case
// each retry reads the keychain anew.
QKeychain::Error rawRead(const QString &key, QString *text = nullptr)
{
    QByteArray data;
    const auto error = RawKeychain::read(key, &data);
    if (text) {
        *text = QString::fromUtf8(data);
    }
    return error;
}

// Stores the text as UTF-8, the encoding rawRead() decodes, so text beyond ASCII survives the
// round trip.
bool rawWrite(const QString &key, const QString &text)
{
    return RawKeychain::write(key, text.toUtf8());
}

// Tests call this inside QVERIFY to clear entries that may not exist, as on a first run, so they
// count on a missing entry being reported as success too.
bool rawDelete(const QString &key)
{
    return RawKeychain::remove(key);
}

// Builds an account without credentials; the test adds those with setCredentials(). The id is the
// third part of the keychain key, next to URL and user. Passing a stored user imitates an account
// loaded from its settings after a restart, while leaving it out imitates one that is just being
// set up.
AccountPtr makeAccount(const QUrl &url, const QString &id, const QString &storedUser = QString())
{
    auto account = Account::create();
    account->setUrl(url);
    account->setProperty("id", id);
    // Known already: the account asks the server for nothing after a fetch.
    account->setDavUser(QStringLiteral("known"));
    if (!storedUser.isEmpty()) {
        account->_settingsMap.insert(QStringLiteral("http_user"), storedUser);
    }
    return account;
}

/// Sends @p req and waits for the finished reply.
void send(const AccountPtr &account, QNetworkRequest req, const QByteArray &verb = "GET", bool stayAtOrigin = true)
{
    // Set by the lambda below through a reference to this stack frame. The event loop first runs
    // inside the wait, so the redirect rule and the connection made after sendRequest() are still
    // in place before an answer can be handled.
    bool done = false;
    auto job = account->sendRequest(verb, req.url(), req);
    job->setRedirectsStayAtAccountOrigin(stayAtOrigin);
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&done](QNetworkReply *) { done = true; });
    // A failing QVERIFY leaves only this helper. The calling test then continues with its next
    // line, already marked as failed.
    QVERIFY(JobWait::waitOrStop(job, [&done] { return done; }));
}

} // namespace

// Qt Test runs these slots in the order of their declaration, and a slot ending in _data supplies
// the rows for the one it is named after. Servers and accounts are local to a test, but keychain
// entries outlive both the test and the process. For that reason the tests that store something
// use a key of their own, differing in URL path, user or id, and clear or overwrite what must not
// linger.
class TestHttpCredentials : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once ahead of the other slots, so they all run under the same application
    // name.
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Dravik Derod")); }

    // The expected value is "Basic " plus the base64 form of user, colon and password in UTF-8.
    // For the first row, alice:secret becomes "Basic YWxpY2U6c2VjcmV0".
    void basicAuthorizationHeader_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("ascii") << QStringLiteral("alice") << QStringLiteral("secret")
                               << QByteArray("Basic " + QByteArray("alice:secret").toBase64());
        // Fails if the header were built from Latin-1: the Cyrillic password cannot be expressed
        // in it, and the "ü" would be one byte instead of two.
        QTest::newRow("utf-8") << QStringLiteral("jürgen") << QStringLiteral("пароль")
                               << QByteArray("Basic " + QStringLiteral("jürgen:пароль").toUtf8().toBase64());
        // Only the first colon separates the two parts, so bob:a:b reads as user "bob" with
        // password "a:b". The colon in the password therefore goes out unescaped.
        QTest::newRow("colon in password") << QStringLiteral("bob") << QStringLiteral("a:b")
                                           << QByteArray("Basic " + QByteArray("bob:a:b").toBase64());
        // A lookup of a header that was not sent yields an empty QByteArray, which is what this
        // row expects.
        QTest::newRow("empty password sends nothing") << QStringLiteral("carol") << QString() << QByteArray();
    }

    void basicAuthorizationHeader()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QByteArray, header);

        TinyHttpServer server;
        QVERIFY(server.start());
        // The account sits at the root of the same server, so the request below shares its origin
        // and qualifies for credentials.
        auto account = makeAccount(server.url(QStringLiteral("/")), QStringLiteral("1"));
        account->setCredentials(new PlainHttpCredentials(user, password));

        send(account, QNetworkRequest(server.url(QStringLiteral("/remote.php/dav/files/x"))));
        // Exactly one request means the header went out on the first attempt instead of after a
        // 401 challenge.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().headers.value("authorization"), header);
    }

    // The credentials know a user but no password, while the request URL brings a complete pair.
    // The header has to be made from the URL's pair, "link" and "p@ss", with no trace of "alice".
    void passwordInUrlUsedWithoutCredentialPassword()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        auto account = makeAccount(server.url(QStringLiteral("/")), QStringLiteral("1"));
        account->setCredentials(new PlainHttpCredentials(QStringLiteral("alice"), QString()));

        QUrl url = server.url(QStringLiteral("/file"));
        url.setUserName(QStringLiteral("link"));
        // setPassword() takes the text as decoded, and the URL holds the "@" percent-encoded as
        // p%40ss. The expected header contains the plain "@", so the password must be decoded
        // again before it is put into base64.
        url.setPassword(QStringLiteral("p@ss"));
        send(account, QNetworkRequest(url));
        QCOMPARE(server.requests().first().headers.value("authorization"),
            QByteArray("Basic " + QByteArray("link:p@ss").toBase64()));
    }

    // Both servers listen at the same time and so have different ports. That alone makes them
    // different origins, although the host is the same.
    void noCredentialsWhereNotWanted()
    {
        TinyHttpServer own;
        TinyHttpServer other;
        QVERIFY(own.start());
        QVERIFY(other.start());
        auto account = makeAccount(own.url(QStringLiteral("/")), QStringLiteral("1"));
        account->setCredentials(new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("secret")));

        // Marked requests (the authentication-type probe) go out bare.
        QNetworkRequest probe(own.url(QStringLiteral("/probe")));
        probe.setAttribute(HttpCredentials::DontAddCredentialsAttribute, true);
        send(account, probe);
        QCOMPARE(own.requests().size(), 1);
        QVERIFY(!own.requests().first().headers.contains("authorization"));

        // Another origin (here: another port on the same host) never sees them.
        send(account, QNetworkRequest(other.url(QStringLiteral("/icon.svg"))));
        // The count is checked first to show that the request did arrive: it was sent without
        // credentials, not held back.
        QCOMPARE(other.requests().size(), 1);
        QVERIFY(!other.requests().first().headers.contains("authorization"));
    }

    void noCredentialsAfterCrossOriginRedirect()
    {
        TinyHttpServer own;
        TinyHttpServer other;
        QVERIFY(own.start());
        QVERIFY(other.start());
        const QUrl target = other.url(QStringLiteral("/elsewhere"));
        // Every path on this server redirects to the other one, so the three paths used below
        // merely tell the attempts apart. The target is captured by value, which keeps the handler
        // independent of the local variable.
        own.setHandler([target](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.status = 302;
            response.reason = "Found";
            response.headers.append(qMakePair(QByteArray("Location"), target.toEncoded()));
            return response;
        });
        auto account = makeAccount(own.url(QStringLiteral("/")), QStringLiteral("1"));
        account->setCredentials(new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("secret")));

        // A job stays at the account's origin; one that follows the server elsewhere by
        // design takes no credentials there.
        send(account, QNetworkRequest(own.url(QStringLiteral("/start"))));
        QVERIFY(own.requests().first().headers.contains("authorization"));
        QCOMPARE(other.requests().size(), 0);
        // With the origin rule switched off the job does reach the other server. This is the one
        // request that server may see in the whole test; the later checks still expect a count of
        // 1.
        send(account, QNetworkRequest(own.url(QStringLiteral("/start-anywhere"))), "GET", false);
        QCOMPARE(other.requests().size(), 1);
        QVERIFY(!other.requests().first().headers.contains("authorization"));

        // Redirects Qt would follow by itself stop at the origin when credentials are on board.
        QNetworkRequest followed(own.url(QStringLiteral("/start-qt")));
        // By itself this policy would let Qt follow the redirect, because going from http to http
        // is not less safe, whatever the port. If the request still stops, the account's handling
        // of it is the cause.
        followed.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        // A raw request returns a bare reply with no job around it, so the test waits for the
        // finished signal itself and disposes of the reply with deleteLater().
        QNetworkReply *reply = account->sendRawRequest("GET", followed.url(), followed);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(answerMs));
        QCOMPARE(other.requests().size(), 1);
        reply->deleteLater();

        // Likewise when following is asked for with the older boolean attribute.
        QNetworkRequest followedToo(own.url(QStringLiteral("/start-qt-bool")));
        // The attribute is deprecated in Qt 5, so the warning is silenced for this one statement
        // only.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        followedToo.setAttribute(QNetworkRequest::FollowRedirectsAttribute, true);
        QT_WARNING_POP
        QNetworkReply *replyToo = account->sendRawRequest("GET", followedToo.url(), followedToo);
        QSignalSpy finishedToo(replyToo, &QNetworkReply::finished);
        QVERIFY(finishedToo.wait(answerMs));
        // Looks at the headers before the count, so that credentials sent to the wrong server show
        // up as such and not merely as one request too many.
        for (const auto &request : other.requests()) {
            QVERIFY(!request.headers.contains("authorization"));
        }
        QCOMPARE(other.requests().size(), 1);
        replyToo->deleteLater();
    }

    void refusalIsRecognised_data()
    {
        // The error travels as a plain int and is cast back to QNetworkReply::NetworkError when
        // the fake reply is set up.
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("markedFailed");
        QTest::addColumn<bool>("valid");
        QTest::newRow("401") << int(QNetworkReply::AuthenticationRequiredError) << false << false;
        // This row and the next share one error code but differ in outcome. Only the mark on the
        // reply tells a refused login from a request cancelled for some other reason, such as a
        // job being stopped.
        QTest::newRow("cancelled after refused challenge")
            << int(QNetworkReply::OperationCanceledError) << true << false;
        QTest::newRow("cancelled otherwise") << int(QNetworkReply::OperationCanceledError) << false << true;
        QTest::newRow("404") << int(QNetworkReply::ContentNotFoundError) << false << true;
        QTest::newRow("no error") << int(QNetworkReply::NoError) << false << true;
    }

    void refusalIsRecognised()
    {
        QFETCH(int, error);
        QFETCH(bool, markedFailed);
        QFETCH(bool, valid);
        // These credentials are never attached to an account: the verdict has to come from the
        // reply alone, and no event loop or network is involved.
        PlainHttpCredentials creds(QStringLiteral("alice"), QStringLiteral("secret"));
        FakeReply reply(QNetworkAccessManager::GetOperation, QNetworkRequest(QUrl(QStringLiteral("http://h/"))));
        reply.setFakeError(QNetworkReply::NetworkError(error), QStringLiteral("x"));
        // Without the mark the property is not set at all, which has to count the same as false.
        if (markedFailed) {
            reply.setProperty("tamberly-authentication-failed", true);
        }
        QCOMPARE(creds.stillValid(&reply), valid);
    }

    void refusedPasswordIsNotRepeated()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.status = 401;
            response.reason = "Unauthorized";
            // The challenge makes Qt ask for credentials and, if given some, send the request
            // again. A 401 without this header would not put that path to the test.
            response.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"x\"")));
            return response;
        });
        auto account = makeAccount(server.url(QStringLiteral("/")), QStringLiteral("1"));
        account->setCredentials(new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("wrong")));
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        // Has to be registered before the request is sent. It also works as a check, because Qt
        // Test fails the function if the announced warning never appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Stop request: Authentication failed")));
        send(account, QNetworkRequest(server.url(QStringLiteral("/x"))));
        // The server refuses everything, so a second attempt with the same password would raise
        // this to 2. The account must also announce the refusal exactly once.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(invalid.count(), 1);
    }

    void fetchWithPasswordGivenIsImmediate()
    {
        auto account = makeAccount(QUrl(QStringLiteral("https://127.0.0.1:9/cloud/")), QStringLiteral("1"));
        auto creds = new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        account->setCredentials(creds);
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        // Checked without running the event loop: with a password already at hand, fetched must be
        // emitted from within fetchFromKeychain() itself.
        QCOMPARE(fetched.count(), 1);
        QVERIFY(creds->wasFetched());
        QVERIFY(creds->ready());
    }

    // Follows a password through its whole life: written by one account, read by a second that
    // knows only the user name, then dropped after a refusal. The first account lives in an inner
    // scope, so the second can get the password from nowhere but the keychain.
    void persistThenFetch()
    {
        const QUrl url(QStringLiteral("https://127.0.0.1:9/persist/"));
        {
            auto account = makeAccount(url, QStringLiteral("2"));
            auto creds = new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("s3cret"));
            account->setCredentials(creds);
            QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
            creds->persist();
            // The save request and the user name in the settings are there as soon as persist()
            // returns. The keychain entry may come later, which is why it is polled for further
            // down.
            QCOMPARE(saved.count(), 1);
            QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("alice"));
        }
        const QString key =
            AbstractCredentials::keychainKey(url.toString(), QStringLiteral("alice"), QStringLiteral("2"));
        QString stored;
        QTRY_COMPARE_WITH_TIMEOUT(rawRead(key, &stored), QKeychain::NoError, answerMs);
        QCOMPARE(stored, QStringLiteral("s3cret"));

        // Same URL, user and id as before, since a change in any of the three would lead to
        // another keychain entry.
        auto account = makeAccount(url, QStringLiteral("2"), QStringLiteral("alice"));
        auto creds = new PlainHttpCredentials;
        account->setCredentials(creds);
        // The default-constructed credentials take their user from the account's settings as soon
        // as they are attached, before any fetch.
        QCOMPARE(creds->user(), QStringLiteral("alice"));
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QVERIFY(fetched.wait(answerMs));
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), QStringLiteral("s3cret"));

        // A refusal forgets the password here and in the keychain.
        creds->invalidateToken();
        QVERIFY(!creds->ready());
        QCOMPARE(creds->password(), QString());
        // The refused password moves to previousPassword() instead of vanishing at once, and stays
        // readable there until forgetSensitiveData() clears it.
        QCOMPARE(creds->previousPassword(), QStringLiteral("s3cret"));
        QTRY_COMPARE_WITH_TIMEOUT(rawRead(key), QKeychain::EntryNotFound, answerMs);
        creds->forgetSensitiveData();
        QCOMPARE(creds->previousPassword(), QString());
    }

    // No entry exists for this user, neither under the key with the account id nor under the
    // legacy one. The fetch must still end with the fetched signal, or whoever waits for it would
    // hang, and a missing entry does not count as an error: the error string stays empty.
    void missingPasswordEndsNotReady()
    {
        auto account = makeAccount(
            QUrl(QStringLiteral("https://127.0.0.1:9/nothing/")), QStringLiteral("3"), QStringLiteral("nobody"));
        auto creds = new PlainHttpCredentials;
        account->setCredentials(creds);
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("attempting to read from legacy")));
        creds->fetchFromKeychain();
        QVERIFY(fetched.wait(answerMs));
        QVERIFY(!creds->ready());
        QCOMPARE(creds->fetchErrorString(), QString());
    }

    void legacyEntriesAreMigrated()
    {
        const QUrl url(QStringLiteral("https://127.0.0.1:9/legacy/cloud"));
        // An empty id gives the legacy form of the key. The new key below differs from it only by
        // the id "4".
        const QString legacyKey = AbstractCredentials::keychainKey(url.toString(), QStringLiteral("dave"), QString());
        const QString newKey =
            AbstractCredentials::keychainKey(url.toString(), QStringLiteral("dave"), QStringLiteral("4"));
        // Has to happen before the fetch: an entry under the new key would be found first, and the
        // legacy one would never be looked at.
        QVERIFY(rawDelete(newKey)); // left by an earlier run in the same session
        QVERIFY(rawWrite(legacyKey, QStringLiteral("old-secret")));

        auto account = makeAccount(url, QStringLiteral("4"), QStringLiteral("dave"));
        auto creds = new PlainHttpCredentials;
        account->setCredentials(creds);
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("attempting to read from legacy")));
        creds->fetchFromKeychain();
        QVERIFY(fetched.wait(answerMs));
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), QStringLiteral("old-secret"));

        QString stored;
        // The password is usable as soon as fetched arrives, but the move inside the keychain may
        // still be under way. Both halves are therefore polled for: the new entry appearing and
        // the legacy one going away.
        QTRY_COMPARE_WITH_TIMEOUT(rawRead(newKey, &stored), QKeychain::NoError, answerMs);
        QCOMPARE(stored, QStringLiteral("old-secret"));
        QTRY_COMPARE_WITH_TIMEOUT(rawRead(legacyKey), QKeychain::EntryNotFound, answerMs);
    }

    // A PKCS#12 bundle given by the set-up is unpacked: its certificate, key and CA
    // certificates go to the keychain, nothing of it to the settings; the next start reads
    // them back from there. A bundle an earlier version kept in the settings moves to the
    // keychain the same way and leaves the settings once the keychain holds it.
    void clientCertificateBundle()
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty()) {
            QSKIP("openssl is needed to make a test certificate");
        }
        QTemporaryDir dir;
        // Reports success only if the program ended within a minute with exit code 0. The working
        // directory is the temporary one, so the relative file names in the arguments all end up
        // there.
        const auto run = [&](const QStringList &args) {
            QProcess process;
            process.setWorkingDirectory(dir.path());
            process.start(openssl, args);
            return process.waitForFinished(60000) && process.exitCode() == 0;
        };
        // The prefix keeps the two pairs apart: an empty one gives key.pem and cert.pem, "ca-"
        // gives ca-key.pem and ca-cert.pem. With -nodes the key is written unencrypted, so openssl
        // does not stop to ask for a passphrase.
        const auto selfSigned = [&](const QString &name, const QString &prefix) {
            return run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                prefix + QStringLiteral("key.pem"), QStringLiteral("-out"), prefix + QStringLiteral("cert.pem"),
                QStringLiteral("-subj"), QStringLiteral("/CN=") + name, QStringLiteral("-days"), QStringLiteral("2")});
        };
        QVERIFY(selfSigned(QStringLiteral("alice"), QString()));
        // This certificate did not sign the one for "alice", as both are self-signed. It is merely
        // packed along with it, to show that extra certificates in a bundle are kept as well.
        QVERIFY(selfSigned(QStringLiteral("private CA"), QStringLiteral("ca-")));
        QVERIFY(run({QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-inkey"),
            QStringLiteral("key.pem"), QStringLiteral("-in"), QStringLiteral("cert.pem"), QStringLiteral("-certfile"),
            QStringLiteral("ca-cert.pem"), QStringLiteral("-out"), QStringLiteral("bundle.p12"),
            QStringLiteral("-passout"), QStringLiteral("pass:b-pass")}));
        // A file that cannot be opened yields an empty array, from which a null certificate
        // results. The QVERIFY after the reads catches both.
        const auto read = [&dir](const char *name) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray bundle = read("bundle.p12");
        const QSslCertificate certificate(read("cert.pem"));
        const QSslCertificate caCertificate(read("ca-cert.pem"));
        QVERIFY(!bundle.isEmpty() && !certificate.isNull() && !caCertificate.isNull());

        const QUrl url(QStringLiteral("https://127.0.0.1:9/certs/"));
        // The suffix is attached to the user part of the key, giving for example
        // "alice_clientKeyPEM". An empty suffix names the entry of the account password itself.
        const auto key = [&url](const QString &suffix) {
            return AbstractCredentials::keychainKey(
                url.toString(), QStringLiteral("alice") + suffix, QStringLiteral("6"));
        };
        // Leftovers would let the polling below succeed before persist() had written anything, or
        // make the check for an absent bundle password fail.
        for (const QString &suffix :
            {QString(), QStringLiteral("_clientCertificatePEM"), QStringLiteral("_clientKeyPEM"),
                QStringLiteral("_clientCaCertificatePEM0"), QStringLiteral("_clientCertPassword")}) {
            QVERIFY(rawDelete(key(suffix))); // left by an earlier run in the same session
        }
        // Used after both persist() calls, since a fresh bundle and one taken from the settings
        // must end up in the same entries. The certificates are compared after parsing, so
        // differences in PEM layout do not matter; for the key, only its presence is checked. A
        // failure in here leaves just the lambda.
        const auto expectStoredCertificate = [&] {
            QString stored;
            QTRY_COMPARE_WITH_TIMEOUT(
                rawRead(key(QStringLiteral("_clientCertificatePEM")), &stored), QKeychain::NoError, answerMs);
            QCOMPARE(QSslCertificate(stored.toUtf8()), certificate);
            QTRY_COMPARE_WITH_TIMEOUT(rawRead(key(QStringLiteral("_clientKeyPEM"))), QKeychain::NoError, answerMs);
            QTRY_COMPARE_WITH_TIMEOUT(
                rawRead(key(QStringLiteral("_clientCaCertificatePEM0")), &stored), QKeychain::NoError, answerMs);
            QCOMPARE(QSslCertificate(stored.toUtf8()), caCertificate);
        };
        {
            auto account = makeAccount(url, QStringLiteral("6"));
            auto creds = new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("pw"), bundle, "b-pass");
            account->setCredentials(creds);
            // Available right after setCredentials(), without a fetch: the bundle is unpacked from
            // the bytes and password handed to the constructor.
            QCOMPARE(creds->clientCertificate(), certificate);
            QVERIFY(!creds->clientKey().isNull());
            QCOMPARE(creds->clientCaCertificates(), QList<QSslCertificate> {caCertificate});
            creds->persist();
            // Searches all setting names for the fragment, which also catches
            // "http_clientCertPkcs12", the name used for the older form below. On failure the
            // offending name is printed.
            for (auto it = account->_settingsMap.cbegin(); it != account->_settingsMap.cend(); ++it)
                QVERIFY2(!it.key().contains(QStringLiteral("clientCert")), qPrintable(it.key()));
            expectStoredCertificate();
            QTRY_COMPARE_WITH_TIMEOUT(rawRead(key(QString())), QKeychain::NoError, answerMs);
            // What the bundle held is stored whole: its password is of no use any more.
            QCOMPARE(rawRead(key(QStringLiteral("_clientCertPassword"))), QKeychain::EntryNotFound);
        }

        // The next start reads them back from the keychain.
        {
            // Neither bundle nor password is passed in this time, so whatever the credentials hold
            // after the fetch was read from the entries written above.
            auto account = makeAccount(url, QStringLiteral("6"), QStringLiteral("alice"));
            auto creds = new PlainHttpCredentials;
            account->setCredentials(creds);
            QSignalSpy fetched(creds, &AbstractCredentials::fetched);
            creds->fetchFromKeychain();
            QVERIFY(fetched.wait(answerMs));
            QVERIFY(creds->ready());
            QCOMPARE(creds->password(), QStringLiteral("pw"));
            QCOMPARE(creds->clientCertificate(), certificate);
            QVERIFY(!creds->clientKey().isNull());
            QCOMPARE(creds->clientCaCertificates(), QList<QSslCertificate> {caCertificate});
        }

        // An earlier version's bundle in the settings, with its password in the keychain.
        for (const QString &suffix : {QStringLiteral("_clientCertificatePEM"), QStringLiteral("_clientKeyPEM"),
                 QStringLiteral("_clientCaCertificatePEM0")}) {
            // Removes the unpacked parts, so the certificate can only come from the bundle in the
            // settings. The account password "pw" stays in the keychain, which is why the
            // credentials still become ready.
            QVERIFY(rawDelete(key(suffix)));
        }
        QVERIFY(RawKeychain::write(key(QStringLiteral("_clientCertPassword")), "b-pass"));
        auto account = makeAccount(url, QStringLiteral("6"), QStringLiteral("alice"));
        account->_settingsMap.insert(QStringLiteral("http_clientCertPkcs12"), bundle);
        auto creds = new PlainHttpCredentials;
        account->setCredentials(creds);
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QVERIFY(fetched.wait(answerMs));
        QVERIFY(creds->ready());
        // The fetch alone already makes the old bundle usable, by opening it with the password
        // found in the keychain. Moving it is left to persist().
        QCOMPARE(creds->clientCertificate(), certificate);
        // Created after the fetch, so it counts only the save requests that persist() brings
        // about.
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        creds->persist();
        expectStoredCertificate();
        // Then the settings drop it (the account is saved once more) and its password goes.
        QTRY_VERIFY_WITH_TIMEOUT(!account->credentialSetting(QStringLiteral("clientCertPkcs12")).isValid(), answerMs);
        // One request comes from persist() itself and one from dropping the bundle. The poll above
        // has to come first, because the second is sent only once the keychain entries are
        // written.
        QCOMPARE(saved.count(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(
            rawRead(key(QStringLiteral("_clientCertPassword"))), QKeychain::EntryNotFound, answerMs);
    }

    void persistWithoutUserDoesNothing()
    {
        // No stored user is given here and the credentials have an empty one, so there is no user
        // name for persist() to record or to form a key with.
        auto account = makeAccount(QUrl(QStringLiteral("https://127.0.0.1:9/empty/")), QStringLiteral("5"));
        auto creds = new PlainHttpCredentials(QString(), QStringLiteral("secret"));
        account->setCredentials(creds);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        creds->persist();
        QCOMPARE(saved.count(), 0);
        QVERIFY(account->credentialSetting(QStringLiteral("user")).isNull());

        // Nothing to name an entry with: nothing deleted, cookies kept.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("User is empty")));
        // Announced messages are matched in the order given, each using up one warning. The more
        // general pattern before this one would fit this text too, so the two warnings must arrive
        // in the same order as they are listed.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("InvalidateToken: User is empty")));
        creds->invalidateToken();
        QCOMPARE(saved.count(), 0);
    }

    void persistBeforeFetchKeepsStoredPassword()
    {
        // Saving all accounts persists credentials whose password has not been
        // read yet (or could not be): that must not wipe the stored one.
        const QUrl url(QStringLiteral("https://127.0.0.1:9/unfetched/"));
        // The id is the same as in the certificate test, but path and user differ, so the two keys
        // do not collide.
        const QString key =
            AbstractCredentials::keychainKey(url.toString(), QStringLiteral("erin"), QStringLiteral("6"));
        QVERIFY(rawWrite(key, QStringLiteral("kept")));

        auto account = makeAccount(url, QStringLiteral("6"), QStringLiteral("erin"));
        auto creds = new PlainHttpCredentials;
        account->setCredentials(creds);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        creds->persist();
        // The account is still saved, with its user name, even though no password is known yet.
        // Only the keychain entry must be left alone.
        QCOMPARE(saved.count(), 1);
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("erin"));

        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QVERIFY(fetched.wait(answerMs));
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), QStringLiteral("kept"));
        QString stored;
        // Reading the entry directly, besides going through the credentials, shows that it also
        // outlasted the fetch.
        QCOMPARE(rawRead(key, &stored), QKeychain::NoError);
        QCOMPARE(stored, QStringLiteral("kept"));
    }
};

// Starts the tests with a QCoreApplication only, so no display is needed to run them.
QTEST_GUILESS_MAIN(TestHttpCredentials)
#include "testhttpcredentials.moc"
