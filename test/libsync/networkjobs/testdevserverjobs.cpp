// Listing, headers and TLS decisions against the development server, over
// HTTP and over HTTPS with its self-signed certificate.

#include "account/account.h"
#include "networkjobs/abstractnetworkjob.h"
#include "networkjobs/lscoljob.h"
#include "networkjobs/propfindjob.h"
#include "networkjobs/simplenetworkjob.h"
#include "utility.h"

#include "davnamespaces.h"
#include "devserver.h"
#include "jobwait.h"

#include "logcapture.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QSignalSpy>
#include <QSslCertificate>
#include <QTest>

using namespace TBK;

namespace {

/// Accepts exactly one certificate, named by its SHA-256 digest, and counts
/// how often it was asked.
class DigestSslErrorHandler : public AbstractSslErrorHandler
{
public:
    // The handler writes through the asked pointer on every call, so the pointed-to int has to
    // stay alive for as long as a request may still ask; the tests keep it as a local variable.
    DigestSslErrorHandler(const QByteArray &digest, bool approve, int *asked)
        : _digest(digest)
        , _approve(approve)
        , _asked(asked)
    { }

    // Returns false at the first error whose certificate has another digest, so a single foreign
    // certificate refuses the whole connection. The return value decides about this connection,
    // while certs carries what is to be remembered: true with certs left untouched means "accept
    // once". With _approve set the error list must not be empty, because its first entry is read.
    bool handleErrors(
        QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certs, AccountPtr) override
    {
        // Counted before any decision, so refusals count as well as acceptances.
        ++*_asked;
        for (const auto &error : errors) {
            if (error.certificate().digest(QCryptographicHash::Sha256) != _digest) {
                return false;
            }
        }
        // The loop has shown that all errors carry the same certificate, so adding the first one
        // is enough.
        if (_approve) {
            certs->append(errors.first().certificate());
        }
        return true;
    }

private:
    QByteArray _digest;
    bool _approve;
    int *_asked;
};

// Computes the digest from the PEM the server itself hands out, with the same hash that
// DigestSslErrorHandler applies to the certificate seen in the handshake, so the two can be
// compared directly.
QByteArray serverDigest(const DevServer &server)
{
    return QSslCertificate(server.certificatePem()).digest(QCryptographicHash::Sha256);
}

// Sets the DAV user directly, so callers need no user id lookup first. No TLS error handler is
// installed: a test that wants to get through to the HTTPS server has to set one itself.
AccountPtr accountFor(const DevServer &server, const QString &user = QStringLiteral("alice"),
    const QString &password = QStringLiteral("pw"))
{
    auto account = Account::create();
    account->setUrl(server.url());
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, password));
    return account;
}

// Sends one GET and blocks until it is done. The result is the HTTP status, 0 if the reply
// finished without one (a failed TLS handshake, for example), or -1 if the finished signal never
// came; in that last case *error is left as it was.
int runGet(const AccountPtr &account, const QUrl &url, QNetworkReply::NetworkError *error = nullptr)
{
    auto job = account->sendRequest("GET", url);
    int status = -1;
    // The lambda writes to locals of runGet by reference, so it must not run after the function
    // has returned.
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&](QNetworkReply *reply) {
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (error) {
            *error = reply->error();
        }
    });
    // A missing status attribute converts to 0, which also meets this condition, so connection
    // failures end the wait as promptly as real answers do.
    JobWait::waitOrStop(job, [&status] { return status >= 0; });
    return status;
}

} // namespace

// Both servers are started once and shared by all tests, so users, files and request logs carry
// over from one test to the next. A test that counts log records has to clear the log first, and
// one that adds users should pick ids no other test relies on.
class TestDevServerJobs : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevServer> _http;
    std::unique_ptr<DevServer> _https;

private slots:
    // Qt Test runs this once before the tests and skips them if it fails. Each QVERIFY returns at
    // once on failure, and a server is stored in its member only after it has been started and
    // filled completely.
    void initTestCase()
    {
        for (bool https : {false, true}) {
            DevServerOptions options;
            options.https = https;
            auto server = std::make_unique<DevServer>(options);
            QString error;
            QVERIFY2(server->start(&error), qPrintable(error));
            QVERIFY(server->addUser(QStringLiteral("alice"), QStringLiteral("pw")));
            QVERIFY(server->addUser(QStringLiteral("bob"), QStringLiteral("pw")));
            // The space, the ampersand and the "#" in these names need care in URLs and XML: an
            // unescaped "#" would start a URL fragment and cut "plan #1.txt" down to "plan ".
            QVERIFY(server->mkdir(QStringLiteral("alice"), QStringLiteral("Docs & Notes")));
            // The five bytes of "hello" are the size that testListingAndRequestHeaders expects.
            QVERIFY(server->putFile(QStringLiteral("alice"), QStringLiteral("Docs & Notes/plan #1.txt"), "hello"));
            QVERIFY(server->mkdir(QStringLiteral("alice"), QStringLiteral("Docs & Notes/sub")));
            (https ? _https : _http) = std::move(server);
        }
    }

    void testListingAndRequestHeaders_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }

    // Lists one folder and checks both ends of the exchange: what LsColJob reports through its
    // signals, and what the server logged about the request.
    void testListingAndRequestHeaders()
    {
        QFETCH(bool, https);
        DevServer &server = https ? *_https : *_http;
        auto account = accountFor(server);
        int asked = 0;
        // The handler accepts the server's real certificate but adds nothing to the approved list.
        // Over HTTP it is installed too and must stay unused.
        account->setSslErrorHandler(new DigestSslErrorHandler(serverDigest(server), false, &asked));
        // The log is shared with the other tests, and below exactly one record is expected.
        server.clearRequestLog();

        auto job = new LsColJob(account, QStringLiteral("Docs & Notes"));
        job->setProperties({"resourcetype", "getetag", QByteArray(DavNamespaces::server) + ":fileid",
            QByteArray(DavNamespaces::server) + ":size"});
        QStringList subfolders;
        QStringList names;
        QHash<QString, ExtraFolderInfo> infos;
        connect(
            job, &LsColJob::directoryListingSubfolders, this, [&](const QStringList &items) { subfolders = items; });
        connect(job, &LsColJob::directoryListingIterated, this,
            [&](const QString &name, const QMap<QString, QString> &props) {
                names << name;
                // A failing QVERIFY in a lambda marks the test as failed but returns only from the
                // lambda, so the test function itself runs on.
                QVERIFY(!props.value(QStringLiteral("getetag")).isEmpty());
            });
        // Copies the infos while the job is still emitting its signal, so the checks below don't
        // have to touch the job after it has finished.
        connect(job, &LsColJob::finishedWithoutError, this, [&] { infos = job->folderInfos; });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        // wait() only notices signals emitted after it was called, so this relies on the job
        // finishing from the event loop and not inside start().
        QVERIFY(ok.wait(30000));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(asked, https ? 1 : 0);

        const QString root = QStringLiteral("/remote.php/dav/files/alice/Docs & Notes");
        // The three entries are the listed folder itself, which comes first, the file and "sub".
        // The names are decoded paths, with a plain space and "#" instead of percent escapes.
        QCOMPARE(names.size(), 3);
        QCOMPARE(names.first(), root);
        QVERIFY(names.contains(root + QStringLiteral("/plan #1.txt")));
        // Entries of the subfolder list end in a slash, unlike the root name compared above.
        QVERIFY(subfolders.contains(root + QStringLiteral("/sub/")));
        const auto file = infos.value(root + QStringLiteral("/plan #1.txt"));
        QCOMPARE(file.size, 5);
        QVERIFY(!file.fileId.isEmpty());

        const auto log = server.requestLog();
        QCOMPARE(log.size(), 1);
        const auto &record = log.first();
        QCOMPARE(record.method, QByteArray("PROPFIND"));
        QCOMPARE(record.status, 207);
        // Header names are case-insensitive in HTTP, so they are lowered before the lookup. If a
        // header came twice, the later value would win.
        QMap<QByteArray, QByteArray> headers;
        for (const auto &header : record.headers) {
            headers.insert(header.first.toLower(), header.second);
        }
        QCOMPARE(headers.value("user-agent"), Utility::userAgentString());
        QCOMPARE(headers.value("accept"), QByteArray("*/*"));
        // Depth 1 asks for the folder and its direct children, which matches the three names
        // above.
        QCOMPARE(headers.value("depth"), QByteArray("1"));
        QCOMPARE(headers.value("content-type"), QByteArray("text/xml; charset=utf-8"));
        QCOMPARE(headers.value("x-request-id").size(), 36);
    }

    // Alice's credentials are combined with a DAV user that climbs out of her folder into bob's.
    // Bob exists on the server, so the refusal can't be put down to a missing user.
    void testOtherUsersTreeIsNotReachable()
    {
        auto account = accountFor(*_http);
        account->setDavUser(QStringLiteral("../bob"));
        auto job = new LsColJob(account, QStringLiteral("/"));
        job->setProperties({"getetag"});
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        QVERIFY(failed.wait(30000));
        const auto log = _http->requestLog();
        // The log isn't cleared here, so only its last record belongs to this request; the check
        // also guards the call to last().
        QVERIFY(!log.isEmpty());
        QVERIFY2(log.last().status >= 400, qPrintable(QString::number(log.last().status)));
    }

    // The second id of each row looks like the encoded form of the first. "a/b" becomes "a%2Fb" in
    // a URL, so the id "a%2Fb" has to become "a%252Fb" to stay distinct.
    void testUserIdsAreEncodedOnce_data()
    {
        // Each pair of ids once led to one and the same URL.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("lookalike");
        QTest::newRow("slash") << QStringLiteral("a/b") << QStringLiteral("a%2Fb");
        QTest::newRow("space") << QStringLiteral("c d") << QStringLiteral("c%20d");
        QTest::newRow("percent") << QStringLiteral("e%f") << QStringLiteral("e%25f");
    }

    // First compares the DAV URLs of the two ids, then makes a round trip for each usable id: the
    // file is stored through the server object and read back through a listing and a GET.
    void testUserIdsAreEncodedOnce()
    {
        QFETCH(QString, user);
        QFETCH(QString, lookalike);
        QVERIFY(accountFor(*_http, user)->davUrl() != accountFor(*_http, lookalike)->davUrl());

        // Every id the server knows is mapped back to its own folder.
        for (const auto &id : {user, lookalike}) {
            // An id with a slash is skipped before addUser is even tried, and so is an id the
            // server refuses. For the "slash" row that leaves "a%2Fb" at most.
            if (id.contains(QLatin1Char('/')) || !_http->addUser(id, QStringLiteral("pw"))) {
                continue;
            }
            // The file's content is the id itself, so the GET further down shows whose folder was
            // really reached.
            QVERIFY(_http->putFile(id, QStringLiteral("owner.txt"), id.toUtf8()));
            auto account = accountFor(*_http, id);
            auto job = new LsColJob(account, QStringLiteral("/"));
            job->setProperties({"getetag"});
            QStringList names;
            connect(job, &LsColJob::directoryListingIterated, this,
                [&names](const QString &name, const QMap<QString, QString> &) { names.append(name); });
            QSignalSpy done(job, &LsColJob::finishedWithoutError);
            job->start();
            QVERIFY2(done.wait(30000), qPrintable(id));
            // A single arg() leaves percent signs in the inserted id alone. A second chained call
            // would take the "%20" of "c%20d" for a place marker.
            const QString expected = QStringLiteral("/remote.php/dav/files/%1/owner.txt").arg(id);
            QVERIFY2(names.contains(expected), qPrintable(names.join(QLatin1Char(' '))));

            auto get =
                account->sendRequest("GET", Utility::concatUrlPath(account->davUrl(), QStringLiteral("owner.txt")));
            QByteArray body;
            connect(get, &SimpleNetworkJob::finishedSignal, this,
                [&body](QNetworkReply *reply) { body = reply->readAll(); });
            QSignalSpy got(get, &SimpleNetworkJob::finishedSignal);
            QVERIFY(got.wait(30000));
            QCOMPARE(body, id.toUtf8());
        }
    }

    // Drives several failure paths with a password in the URL and then searches everything logged.
    // The capture has to exist before the first request, or early messages would be missed.
    void testPasswordInAccountUrlNeverLogged()
    {
        // The command-line client keeps "user:password@" in the account URL.
        const QString password = QStringLiteral("pw-in-url-7731");
        // The rule switches on debug output for every category, so the most talkative messages are
        // searched too.
        LogCapture log(QStringLiteral("*.debug=true"));
        const auto withPassword = [&](QUrl url) {
            url.setUserName(QStringLiteral("alice"));
            url.setPassword(password);
            return url;
        };

        // A TLS error, with no handler and with one that refuses.
        auto tls = accountFor(*_https);
        tls->setUrl(withPassword(_https->url()));
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        runGet(tls, Utility::concatUrlPath(tls->url(), QStringLiteral("status.php")), &error);
        QCOMPARE(error, QNetworkReply::SslHandshakeFailedError);
        int asked = 0;
        // The text is 12 bytes long and a SHA-256 digest 32, so it can match no certificate and
        // the handler always refuses.
        tls->setSslErrorHandler(new DigestSslErrorHandler(QByteArray("not this one"), false, &asked));
        runGet(tls, Utility::concatUrlPath(tls->url(), QStringLiteral("status.php")), &error);
        QCOMPARE(asked, 1);

        // A redirect that ends in a failed request.
        TinyHttpServer tiny;
        QVERIFY(tiny.start());
        tiny.setHandler([&](const TinyHttpServer::Request &request) {
            TinyHttpServer::Response r;
            // "/from" redirects to "/to", which falls into the 404 branch. The Location header
            // carries the password as well, so logging the redirect target would also expose it.
            if (request.target == "/from") {
                r.status = 301;
                r.headers = {{"Location", withPassword(tiny.url(QStringLiteral("/to"))).toEncoded()}};
            } else {
                r.status = 404;
                r.reason = "Not Found";
            }
            return r;
        });
        auto plain = accountFor(*_http);
        plain->setUrl(withPassword(tiny.url(QStringLiteral("/"))));
        // 404 is the status of the last hop, not the 301; the two recorded requests confirm that
        // the redirect was followed.
        QCOMPARE(runGet(plain, Utility::concatUrlPath(plain->url(), QStringLiteral("from"))), 404);
        QCOMPARE(tiny.requests().size(), 2);

        // With nothing captured, the loop below would pass without checking anything.
        QVERIFY(!log.messages().isEmpty());
        for (const auto &message : log.messages()) {
            QVERIFY2(!message.contains(password), qPrintable(message));
        }
    }

    // Unlike accountFor, this sets no DAV user. Both spies are created before the fetch starts, so
    // neither signal can be missed, and the account must ask to be saved exactly once.
    void testOcsUserIdFetch()
    {
        auto account = Account::create();
        account->setUrl(_http->url());
        auto creds = new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw"));
        account->setCredentials(creds);
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        creds->fetchFromKeychain();
        QVERIFY(fetched.wait(30000));
        QCOMPARE(account->davUser(), QStringLiteral("alice"));
        QCOMPARE(saved.count(), 1);
    }

    // A refusal is remembered by the account: the second request fails the same way without the
    // handler being asked, so the count stays at 1. After resetRejectedCertificates() the next
    // request asks again and the count becomes 2.
    void testRefusedCertificateIsNotAskedAgain()
    {
        auto account = accountFor(*_https);
        int asked = 0;
        account->setSslErrorHandler(new DigestSslErrorHandler(QByteArray("not this one"), false, &asked));
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        const QUrl status = Utility::concatUrlPath(_https->url(), QStringLiteral("status.php"));

        QCOMPARE(runGet(account, status, &error), 0);
        QCOMPARE(error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(asked, 1);

        QCOMPARE(runGet(account, status, &error), 0);
        QCOMPARE(error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(asked, 1);

        account->resetRejectedCertificates();
        runGet(account, status, &error);
        QCOMPARE(asked, 2);
    }

    void testAcceptedCertificate_data()
    {
        QTest::addColumn<bool>("approve");
        QTest::newRow("accept once") << false;
        QTest::newRow("accept and remember") << true;
    }

    // The request succeeds in both rows. Only when the handler put the certificate into its output
    // list does the account hold one approved certificate and ask once to be saved.
    void testAcceptedCertificate()
    {
        QFETCH(bool, approve);
        auto account = accountFor(*_https);
        int asked = 0;
        account->setSslErrorHandler(new DigestSslErrorHandler(serverDigest(*_https), approve, &asked));
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        QCOMPARE(runGet(account, Utility::concatUrlPath(_https->url(), QStringLiteral("status.php"))), 200);
        QCOMPARE(asked, 1);
        QCOMPARE(account->approvedCerts().size(), approve ? 1 : 0);
        QCOMPARE(saved.count(), approve ? 1 : 0);
    }

    // Without a handler nobody can accept the self-signed certificate, so the handshake has to
    // fail instead of going on silently.
    void testNoHandlerMeansNoConnection()
    {
        auto account = accountFor(*_https);
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        runGet(account, Utility::concatUrlPath(_https->url(), QStringLiteral("status.php")), &error);
        QCOMPARE(error, QNetworkReply::SslHandshakeFailedError);
    }

    // The account signal is counted right after the job's error signal arrived, so
    // invalidCredentials must be emitted no later than finishedWithError, and only once.
    void testWrongPasswordReportsInvalidCredentials()
    {
        auto account = accountFor(*_http, QStringLiteral("alice"), QStringLiteral("wrong"));
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        auto job = new PropfindJob(account, QStringLiteral("Docs & Notes"));
        job->setProperties({"getetag"});
        QSignalSpy failed(job, &PropfindJob::finishedWithError);
        job->start();
        QVERIFY(failed.wait(30000));
        QCOMPARE(invalid.count(), 1);
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDevServerJobs)
#include "testdevserverjobs.moc"
