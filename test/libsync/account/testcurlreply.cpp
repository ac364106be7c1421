// Large PUT bodies sent by the direct (libcurl) path: what the server receives and what
// the job reads back, against the development server and hostile loopback peers, beside
// the Qt path the same job takes for small bodies.

#include "account/account.h"
#include "account/curlreply.h"
#include "items/syncoptions.h"
#include "networkjobs/lscoljob.h"
#include "propagation/getfilejob.h"
#include "propagation/putfilejob.h"
#include "propagation/tamberlypropagator.h"
#include "propagation/uploaddevice.h"
#include "syncjournaldb.h"

#include "devserver.h"
#include "devservercert.h"
#include "jobwait.h"

#include "logcapture.h"
#include "syncenginefixture.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace TBK;

namespace {

// Sends uploads, downloads and listings through CurlReply or through Qt's own reply and checks
// that callers see the same results either way. The helpers put(), get() and list() each start one
// job, run the event loop until the job is gone, and return a plain outcome struct filled by the
// job's finishing handlers. Tests compare that struct with what a server saw: the shared DevServer
// with its user alice, or a local peer that stays silent, never stops sending, acts as a proxy or
// asks for a certificate. Faults, redirects and the request log belong to the server, so tests
// reset them around their own transfers.
constexpr qint64 directSize = CurlReply::largeBodySize() + 1024 * 1024;
// The two sizes stand on either side of the threshold: directSize is 1 MiB above
// CurlReply::largeBodySize(), while qtSize is the small body sent through Qt.
constexpr qint64 qtSize = 1024 * 1024;

// Byte i is seed + (i * 7) % 61, so with seed 'd' the content starts 'd', 'k', 'r'. As 7 and 61
// share no factor, the pattern repeats only after 61 bytes, and a block shifted by a few bytes no
// longer compares equal. Different seeds keep the contents of different tests apart.
QByteArray pattern(qint64 size, char seed)
{
    QByteArray data(int(size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i) {
        data[i] = char(seed + (i * 7) % 61);
    }
    return data;
}

/// Refuses every certificate and counts how often the account asked it.
class RefusingSslErrorHandler : public AbstractSslErrorHandler
{
public:
    // The counter is borrowed, not owned, and must outlive the account that holds this handler.
    explicit RefusingSslErrorHandler(int *asked)
        : _asked(asked)
    { }
    bool handleErrors(QList<QSslError>, const QSslConfiguration &, QList<QSslCertificate> *, AccountPtr) override
    {
        ++*_asked;
        // Refusing without adding to the certificate list means that a connection which succeeds
        // cannot owe it to this handler.
        return false;
    }

private:
    int *_asked;
};

// Gives each test an account of its own, so a proxy, cookie or approved certificate set on one
// does not reach another test. Tests that need wrong credentials replace the ones set here.
AccountPtr accountFor(const QUrl &url)
{
    auto account = Account::create();
    account->setUrl(url);
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
    return account;
}

DevServerOptions httpsOptions()
{
    DevServerOptions options;
    options.https = true;
    return options;
}

/// Starts @p server (HTTPS, self-signed) with alice; her account's certificate handler
/// refuses, counting in @p asked, and the server's certificate is approved when @p approved.
AccountPtr startTlsAccount(DevServer &server, bool approved, int *asked)
{
    QString error;
    if (!server.start(&error) || !server.addUser(QStringLiteral("alice"), QStringLiteral("pw"))) {
        qWarning() << "the HTTPS server did not start:" << error;
        // A null account stands for a server that did not start or has no user, which is why
        // callers verify the pointer before using it.
        return {};
    }
    auto account = accountFor(server.url());
    // Installed in the approved case too: if the direct path asked there after all, the refusal
    // would fail the transfer and the counter would show it.
    account->setSslErrorHandler(new RefusingSslErrorHandler(asked));
    if (approved) {
        account->setApprovedCerts({QSslCertificate(server.certificatePem())});
    }
    return account;
}
// The defaults describe a job that never finished. Since NoError is among them, error alone proves
// nothing, and tests check finishedCount or status beside it.
struct PutOutcome
{
    int finishedCount = 0;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray etag;
    QByteArray fileId;
    QByteArray replyBody;
    bool direct = false;
    bool endedEarly = false;
    qint64 progress = 0;
    bool destroyed = false;
};

/// Sends @p file with a PUTFileJob as the upload jobs do and waits until the job is gone.
/// @p whileSending runs once the first progress has been reported.
PutOutcome put(const AccountPtr &account, const QUrl &url, const QString &file,
    const QMap<QByteArray, QByteArray> &headers = {}, std::function<void(PUTFileJob *)> whileSending = {},
    bool viaCurl = true)
{
    PutOutcome outcome;
    // The window covers the file from offset 0 to its size at this moment. A file that shrinks
    // later therefore has fewer bytes than the window promises, which endedEarly reports.
    auto device = std::make_unique<UploadDevice>(file, 0, QFileInfo(file).size(), nullptr);
    if (!device->open(QIODevice::ReadOnly)) {
        // The untouched outcome has finishedCount 0, so the caller's check for one end fails
        // instead of passing by accident.
        return outcome;
    }
    auto *job = new PUTFileJob(account, url, std::move(device), headers, 0);
    // This only permits the direct path. Whether it was taken is read from the reply at the end,
    // because a request may still fall back to Qt.
    job->setCurlAllowed(viaCurl);
    QObject::connect(job, &PUTFileJob::uploadProgress, job, [&outcome, job, whileSending](qint64 sent, qint64) {
        // Worked out before the maximum is updated. With reports of 0, 65536 and 131072 it is true
        // only for the second: the first has nothing sent, and by the third progress is no longer
        // 0.
        const bool first = outcome.progress == 0 && sent > 0;
        // Keeps the highest value, as a body that is sent again may count from the beginning once
        // more.
        outcome.progress = qMax(outcome.progress, sent);
        if (first && whileSending) {
            // Comes last in the handler because the callback may abort the job.
            whileSending(job);
        }
    });
    // Everything is copied out of the reply inside this handler, since the job and its reply do
    // not last until put() returns.
    QObject::connect(job, &PUTFileJob::finishedSignal, job, [&outcome, job] {
        ++outcome.finishedCount;
        QNetworkReply *reply = job->reply();
        outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        outcome.error = reply->error();
        outcome.etag = reply->rawHeader("ETag");
        outcome.fileId = reply->rawHeader("TB-FileID");
        outcome.replyBody = reply->readAll();
        // The cast yields null for a reply made by Qt, so this tells which path produced the final
        // answer, even when the direct path was permitted.
        outcome.direct = qobject_cast<CurlReply *>(reply) != nullptr;
        // The job may have no device left, or one of another type; both count as not ended early.
        auto *window = qobject_cast<UploadDevice *>(job->device());
        outcome.endedEarly = window && window->endedEarly();
    });
    QPointer<PUTFileJob> guard(job);
    QSignalSpy destroyed(job, &QObject::destroyed);
    job->start();
    // Runs the event loop for up to two minutes. The result says whether the job was destroyed
    // within that time, which is separate from whether it finished.
    outcome.destroyed = destroyed.wait(120000);
    if (guard) {
        // Never ended: its handlers must not outlive this frame.
        delete guard.data();
    }
    return outcome;
}

// Replaces a file of the same name and returns a null string if opening or writing falls short.
// The QFile closes on return, so a job that opens the path afterwards finds the content written
// out.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        return QString();
    }
    return path;
}

// Compares names without regard to case, as HTTP requires, and returns the first match. An empty
// result means either a missing field or an empty value.
QByteArray header(const DevServerRequestRecord &record, const QByteArray &name)
{
    for (const auto &field : record.headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            return field.second;
        }
    }
    return QByteArray();
}

QList<DevServerRequestRecord> putsTo(const DevServer &server, const QString &pathPart)
{
    QList<DevServerRequestRecord> result;
    for (const auto &record : server.requestLog()) {
        // Matching on a part of the path lets a caller ask for "/00002" without knowing the
        // directory of the chunked upload. The part has to be distinctive, or other uploads are
        // counted as well.
        if (record.method == "PUT" && record.path.contains(pathPart)) {
            result.append(record);
        }
    }
    return result;
}

// As with PutOutcome, the defaults mean that no end was seen. The body holds whatever reached the
// device, so it can be partial when error is set.
struct GetOutcome
{
    int finishedCount = 0;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    bool direct = false;
    bool timedOut = false;
    bool destroyed = false;
};

/// Downloads @p url with a GETFileJob into memory and waits until the job is gone.
/// @p whileReceiving runs once the first body bytes are in.
GetOutcome get(const AccountPtr &account, const QUrl &url, bool viaCurl = true,
    std::function<void(GETFileJob *)> whileReceiving = {}, int timeoutMs = 0)
{
    GetOutcome outcome;
    // The job writes into this local buffer through a plain pointer, so the job has to be gone
    // before the function returns.
    QBuffer device;
    device.open(QIODevice::WriteOnly);
    auto *job = new GETFileJob(account, url, &device, {}, {}, 0);
    job->setCurlAllowed(viaCurl);
    // Zero leaves the job's own time-out as it is.
    if (timeoutMs > 0) {
        job->setTimeout(timeoutMs);
    }
    // Held in a shared pointer because the handler is a non-mutable lambda, which could not change
    // a flag captured by value.
    auto receiving = std::make_shared<bool>(false);
    QObject::connect(job, &GETFileJob::downloadProgress, job, [receiving, job, whileReceiving](qint64 received) {
        // The flag is set before the callback runs, so progress reported from within the callback
        // cannot start it a second time.
        if (!*receiving && received > 0 && whileReceiving) {
            *receiving = true;
            whileReceiving(job);
        }
    });
    QObject::connect(job, &GETFileJob::finishedSignal, job, [&outcome, job] {
        ++outcome.finishedCount;
        QNetworkReply *reply = job->reply();
        outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        outcome.error = reply->error();
        outcome.direct = qobject_cast<CurlReply *>(reply) != nullptr;
        // Asked of the job, because the reply shows OperationCanceledError for a time-out and for
        // a plain abort alike.
        outcome.timedOut = job->timedOut();
    });
    QPointer<GETFileJob> guard(job);
    QSignalSpy destroyed(job, &QObject::destroyed);
    job->start();
    outcome.destroyed = destroyed.wait(120000);
    // A job still alive after the wait would go on using the locals captured by reference, so it
    // is deleted here.
    if (guard) {
        delete guard.data();
    }
    // Read after the job is gone, so that bytes written at its very end are included.
    outcome.body = device.data();
    return outcome;
}

// A listing that never ends leaves ok false and error NoError, a pair that is neither success nor
// a reported failure.
struct ListingOutcome
{
    bool ok = false;
    QStringList names;
    bool direct = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

/// Lists @p url with an LsColJob (PROPFIND with its body) and waits for its end.
ListingOutcome list(const AccountPtr &account, const QUrl &url, bool viaCurl = true)
{
    ListingOutcome outcome;
    auto *job = new LsColJob(account, url);
    job->setCurlAllowed(viaCurl);
    job->setProperties({"resourcetype", "getcontentlength", "getetag"});
    // Names are collected as the parser reports them, so after a failure the list may hold the
    // entries that came before it.
    QObject::connect(job, &LsColJob::directoryListingIterated, job,
        [&outcome](const QString &name, const QMap<QString, QString> &) { outcome.names.append(name); });
    QObject::connect(job, &LsColJob::finishedWithoutError, job, [&outcome, job] {
        outcome.ok = true;
        outcome.direct = qobject_cast<CurlReply *>(job->reply()) != nullptr;
    });
    // Success and failure arrive by separate signals. Both record the path taken, because a
    // refused certificate must show up as a reply made by Qt.
    QObject::connect(job, &LsColJob::finishedWithError, job, [&outcome, job](QNetworkReply *reply) {
        outcome.error = reply->error();
        outcome.direct = qobject_cast<CurlReply *>(job->reply()) != nullptr;
    });
    // Becomes null when the job deletes itself, and that is the condition the wait below checks.
    QPointer<LsColJob> guard(job);
    job->start();
    // Gone once it ended; one that never ends is stopped before `outcome` goes.
    JobWait::waitOrStop(job, [&guard] { return guard.isNull(); });
    return outcome;
}

/// A TLS server on loopback that asks for a client certificate, records the one it got
/// and answers every request 200 with a short body.
class ClientCertificateServer : public QTcpServer
{
public:
    // The certificate and key have to be set before the first client connects, since they are
    // copied into each new socket.
    QSslCertificate certificate;
    QSslKey key;
    // Gets one entry for each finished handshake; the entry is a null certificate if the client
    // presented none.
    QList<QSslCertificate> clientCertificates;

protected:
    // QTcpServer hands over the bare descriptor here. Overriding this puts a QSslSocket on the
    // connection instead of the plain socket the base class would create.
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        // QueryPeer asks for a certificate but does not insist on a valid one, so a self-signed
        // one, or none, still completes the handshake and can be recorded.
        socket->setPeerVerifyMode(QSslSocket::QueryPeer);
        connect(socket, &QSslSocket::encrypted, this,
            [this, socket] { clientCertificates.append(socket->peerCertificate()); });
        connect(socket, &QSslSocket::readyRead, socket, [socket] {
            // A request may arrive in several pieces, so the bytes so far are kept on the socket
            // itself and the answer waits for the blank line that ends the header fields.
            const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
            socket->setProperty("request", request);
            if (!request.contains("\r\n\r\n")) {
                return;
            }
            // The body tells the client which case the server saw, so the test can check the
            // certificate from both ends.
            const QByteArray body = socket->peerCertificate().isNull() ? "no certificate" : "certificate";
            socket->write("HTTP/1.1 200 OK\r\nETag: \"cc\"\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
            // Closes only after the pending bytes are written, so the answer is not cut off.
            socket->disconnectFromHost();
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // Started last, when the handlers for the handshake, the request and the disconnect are
        // already connected.
        socket->startServerEncryption();
    }
};

} // namespace

// The development server and the temporary directory are shared by the whole class and made once,
// so tests use their own file names. Tests that need TLS, faults over a whole sync or a
// misbehaving peer start a separate server.
class TestCurlReply : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevServer> _server;
    QTemporaryDir _dir;

    // The name is appended to the path of alice's DAV URL as it stands, so it carries no leading
    // slash and may contain directories, as in "list/g.bin".
    QUrl davFile(const QString &name) const
    {
        QUrl url = _server->davUrl(QStringLiteral("alice"));
        url.setPath(url.path() + name);
        return url;
    }

private slots:
    void initTestCase()
    {
        TamberlyPropagator::installAsDefault();
        QVERIFY(_dir.isValid());
        _server = std::make_unique<DevServer>();
        QString error;
        QVERIFY2(_server->start(&error), qPrintable(error));
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("pw")));
    }

    // The same job sends a small body through Qt and a large one directly: the server gets
    // the same request fields and bytes, and the job reads the same kind of answer back,
    // for a created file and for a refused condition.
    void testSameRequestAndReplyAsTheQtPath()
    {
        auto account = accountFor(_server->url());
        // Collects the request fields under "qt" and "direct", one set for each round of the loop,
        // for the comparison at the end.
        QMap<QByteArray, QSet<QByteArray>> fieldNames;
        for (const qint64 size : {qtSize, directSize}) {
            const bool direct = size >= CurlReply::largeBodySize();
            const QString name = direct ? QStringLiteral("direct.bin") : QStringLiteral("qt.bin");
            const QByteArray content = pattern(size, direct ? 'd' : 'q');
            const QString file = writeFile(_dir, name, content);
            QVERIFY(!file.isEmpty());
            const QByteArray checksum = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
            // "If-None-Match: *" allows the PUT only while the file does not exist. The same
            // headers therefore give 201 the first time and 412 the second.
            const QMap<QByteArray, QByteArray> headers {{"If-None-Match", "*"}, {"TB-Checksum", checksum},
                {"TB-Total-Length", QByteArray::number(size)}, {"X-TB-MTime", "1700000000"}};
            // Clearing the log in each round is what makes the later count of exactly one PUT
            // meaningful.
            _server->clearRequestLog();

            const auto created = put(account, davFile(name), file, headers, {}, direct);
            QVERIFY(created.destroyed);
            QCOMPARE(created.finishedCount, 1);
            QCOMPARE(created.direct, direct);
            QCOMPARE(created.error, QNetworkReply::NoError);
            QCOMPARE(created.status, 201);
            QVERIFY(!created.etag.isEmpty());
            QVERIFY(!created.fileId.isEmpty());
            // The highest progress equals the body size exactly, so header bytes must not be
            // counted in and the last report must not be missing.
            QCOMPARE(created.progress, size);
            QCOMPARE(_server->fileContent(QStringLiteral("alice"), name), content);
            // Taken before the second upload, which sends another PUT to the same path.
            const auto puts = putsTo(*_server, name);
            QCOMPARE(puts.size(), 1);
            QCOMPARE(header(puts.first(), "If-None-Match"), QByteArray("*"));
            QCOMPARE(header(puts.first(), "TB-Checksum"), checksum);
            QCOMPARE(header(puts.first(), "Content-Length"), QByteArray::number(size));
            QVERIFY(!header(puts.first(), "Authorization").isEmpty());
            // The value differs for each request, so only its presence can be checked.
            QVERIFY(!header(puts.first(), "X-Request-ID").isEmpty());
            for (const auto &field : puts.first().headers) {
                const QByteArray name = field.first.toLower();
                // Fields that are the same for every request of the account, with their values.
                const bool fixed = name == "accept" || name == "accept-encoding" || name == "accept-language" ||
                    name == "connection" || name == "user-agent";
                // For the fixed fields the value goes into the set too, so a different user agent
                // would be noticed. For the rest, such as Content-Length, values differ with the
                // body and only the name counts.
                fieldNames[direct ? "direct" : "qt"].insert(fixed ? name + ": " + field.second : name);
            }

            // The file exists now: the same conditional create is refused, as Qt reports it.
            const auto refused = put(account, davFile(name), file, headers, {}, direct);
            QCOMPARE(refused.finishedCount, 1);
            QCOMPARE(refused.direct, direct);
            QCOMPARE(refused.status, 412);
            // Qt has no error code of its own for 412 and reports client errors of that kind as
            // UnknownContentError; the direct path has to give the same code.
            QCOMPARE(refused.error, QNetworkReply::UnknownContentError);
            QCOMPARE(_server->fileContent(QStringLiteral("alice"), name), content);
        }
        // A QSet has no order. Sorted lists make the comparison stable and let a failure point at
        // the first entry that differs.
        auto sorted = [](const QSet<QByteArray> &names) {
            auto list = names.values();
            std::sort(list.begin(), list.end());
            return list;
        };
        QCOMPARE(sorted(fieldNames.value("direct")), sorted(fieldNames.value("qt")));
    }

    // GETs and listings go through libcurl: the same body and fields as through Qt, the
    // same request fields at the server, and the listing parsed as it arrives.
    void testGetAndListing()
    {
        auto account = accountFor(_server->url());
        // The 17 extra bytes give an odd length of 3145745, so the body does not end on the
        // boundary of a power-of-two buffer and the last read is a partial one.
        const QByteArray content = pattern(3 * 1024 * 1024 + 17, 'g');
        QVERIFY(_server->mkdir(QStringLiteral("alice"), QStringLiteral("list")));
        QVERIFY(_server->putFile(QStringLiteral("alice"), QStringLiteral("list/g.bin"), content));
        QMap<bool, QSet<QByteArray>> fieldNames;
        // Runs the Qt path first and libcurl second, with the account and the file unchanged, so
        // any difference comes from the path.
        for (const bool viaCurl : {false, true}) {
            _server->clearRequestLog();
            const auto outcome = get(account, davFile(QStringLiteral("list/g.bin")), viaCurl);
            QVERIFY(outcome.destroyed);
            QCOMPARE(outcome.finishedCount, 1);
            QCOMPARE(outcome.direct, viaCurl);
            QCOMPARE(outcome.error, QNetworkReply::NoError);
            QCOMPARE(outcome.status, 200);
            QVERIFY(outcome.body == content);
            // The log is read before the listing is sent, so the sets compare the fields of the
            // GET alone.
            for (const auto &record : _server->requestLog()) {
                for (const auto &field : record.headers) {
                    const QByteArray name = field.first.toLower();
                    const bool fixed = name == "accept" || name == "accept-encoding" || name == "accept-language" ||
                        name == "connection" || name == "user-agent";
                    fieldNames[viaCurl].insert(fixed ? name + ": " + field.second : name);
                }
            }

            const auto listing = list(account, davFile(QStringLiteral("list/")), viaCurl);
            QVERIFY(listing.ok);
            QCOMPARE(listing.direct, viaCurl);
            // The listing names its entries by their full path on the server, hence the comparison
            // with the path of the URL and not with "g.bin".
            QVERIFY2(listing.names.contains(davFile(QStringLiteral("list/g.bin")).path()),
                qPrintable(listing.names.join(',')));
        }
        QCOMPARE(fieldNames.value(true), fieldNames.value(false));
    }

    // Over TLS a GET and a listing accept the certificate the user approved without asking;
    // one that is not approved goes to Qt, which asks the account's handler and refuses.
    void testTlsForGetAndListing_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<bool>("listing");
        QTest::newRow("GET, approved") << true << false;
        QTest::newRow("GET, refused") << false << false;
        QTest::newRow("listing, approved") << true << true;
        QTest::newRow("listing, refused") << false << true;
    }

    // One body serves all four rows. In each of them success, the direct path and an unasked
    // handler go together with approval, so the flag itself is the expected value of most checks.
    void testTlsForGetAndListing()
    {
        QFETCH(bool, approved);
        QFETCH(bool, listing);
        DevServer server(httpsOptions());
        // Declared before the account, so it is destroyed after it and the handler's pointer stays
        // valid to the end.
        int asked = 0;
        const auto account = startTlsAccount(server, approved, &asked);
        QVERIFY(account);
        QVERIFY(server.putFile(QStringLiteral("alice"), QStringLiteral("tls.bin"), "over tls"));
        QUrl url = server.davUrl(QStringLiteral("alice"));
        if (listing) {
            const auto outcome = list(account, url);
            QCOMPARE(outcome.ok, approved);
            QCOMPARE(outcome.direct, approved);
            if (!approved) {
                QCOMPARE(outcome.error, QNetworkReply::SslHandshakeFailedError);
            }
        } else {
            url.setPath(url.path() + QStringLiteral("tls.bin"));
            const auto outcome = get(account, url);
            QCOMPARE(outcome.finishedCount, 1);
            // A refused certificate leaves a reply made by Qt, as the decision is handed over to
            // that path.
            QCOMPARE(outcome.direct, approved);
            QCOMPARE(outcome.error, approved ? QNetworkReply::NoError : QNetworkReply::SslHandshakeFailedError);
            QCOMPARE(outcome.body, approved ? QByteArray("over tls") : QByteArray());
        }
        // Only zero or not zero is compared, because the number of times a refusing handler is
        // asked is not part of the rule.
        QCOMPARE(asked == 0, approved);
    }

    // The client certificate of the account's TLS configuration (the credentials' one) is
    // presented by libcurl as by Qt.
    void testClientCertificate()
    {
        ClientCertificateServer server;
        QByteArray certPem;
        QByteArray keyPem;
        QString error;
        QVERIFY2(makeSelfSignedCertificate(&certPem, &keyPem, &error), qPrintable(error));
        server.certificate = QSslCertificate(certPem);
        // The algorithm has to fit the PEM data, otherwise the key is null; the check after it
        // catches that before the handshake would fail for a less obvious reason.
        server.key = QSslKey(keyPem, QSsl::Rsa);
        QVERIFY(!server.key.isNull());
        QByteArray clientCertPem;
        QByteArray clientKeyPem;
        QVERIFY2(makeSelfSignedCertificate(&clientCertPem, &clientKeyPem, &error), qPrintable(error));
        const QSslCertificate clientCertificate(clientCertPem);
        // No port is named, so the system picks a free one. The URL can therefore be built only
        // after this.
        QVERIFY(server.listen(QHostAddress::LocalHost));

        QUrl url;
        url.setScheme(QStringLiteral("https"));
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(server.serverPort());
        url.setPath(QStringLiteral("/cert.bin"));
        auto account = accountFor(url);
        // With the server's own certificate approved, the outcome depends only on whether the
        // client's certificate is presented.
        account->setApprovedCerts({server.certificate});
        // The configuration is a copy. The certificate and key added to it take effect only once
        // it is set on the account again, which has to happen before the request.
        auto ssl = account->getOrCreateSslConfig();
        ssl.setLocalCertificate(clientCertificate);
        ssl.setPrivateKey(QSslKey(clientKeyPem, QSsl::Rsa));
        account->setSslConfiguration(ssl);

        const auto outcome = get(account, url);
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(outcome.direct);
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        // The server answers "no certificate" if none was presented, so this body already proves
        // the point from the client's side.
        QCOMPARE(outcome.body, QByteArray("certificate"));
        QVERIFY(!server.clientCertificates.isEmpty());
        // Compares the last handshake, so an earlier connection without the certificate would not
        // matter.
        QCOMPARE(server.clientCertificates.last(), clientCertificate);
    }

    // A refused password ends a GET as Qt ends it (401, the access manager's challenge
    // signal, the account told of invalid credentials); with new credentials the next
    // request goes through.
    void testRefusedCredentialsThenNewOnes()
    {
        auto account = accountFor(_server->url());
        // Replaces the correct password that accountFor() has set.
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("wrong")));
        QVERIFY(_server->putFile(QStringLiteral("alice"), QStringLiteral("creds.bin"), "behind a password"));
        // Both spies have to exist before the request, as the signals come while get() is waiting.
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        QSignalSpy challenged(account->networkAccessManager(), &QNetworkAccessManager::authenticationRequired);

        const auto refused = get(account, davFile(QStringLiteral("creds.bin")));
        QCOMPARE(refused.finishedCount, 1);
        QVERIFY(refused.direct);
        QCOMPARE(refused.status, 401);
        QCOMPARE(refused.error, QNetworkReply::AuthenticationRequiredError);
        // Exactly one challenge and one report: repeating the refused password would raise the
        // counts.
        QCOMPARE(challenged.size(), 1);
        QCOMPARE(invalid.size(), 1);
        // The server's error page must not end up in the device that receives the file.
        QVERIFY(refused.body.isEmpty());

        // The account is kept and only its credentials change, which shows that the earlier 401
        // does not block later requests.
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        const auto accepted = get(account, davFile(QStringLiteral("creds.bin")));
        QVERIFY(accepted.direct);
        QCOMPARE(accepted.error, QNetworkReply::NoError);
        QCOMPARE(accepted.body, QByteArray("behind a password"));
    }

    // A GET through an HTTP proxy that asks for its own credentials.
    void testGetThroughProxyWithCredentials()
    {
        // The proxy answers by itself and forwards nothing, so "proxied.bin" need not exist on the
        // development server.
        TinyHttpServer proxy;
        QVERIFY(proxy.start());
        const QByteArray expected = "Basic " + QByteArray("puser:ppw").toBase64();
        proxy.setHandler([expected](const TinyHttpServer::Request &request) {
            TinyHttpServer::Response response;
            // Requests without the right credentials get a 407 with a Basic challenge, so a client
            // that waits to be asked still has a way to succeed.
            if (request.headers.value("proxy-authorization") != expected) {
                response.status = 407;
                response.reason = "Proxy Authentication Required";
                response.headers.append(
                    qMakePair(QByteArray("Proxy-Authenticate"), QByteArray("Basic realm=\"loopback\"")));
                return response;
            }
            response.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"proxied\"")));
            response.body = "through the proxy";
            return response;
        });
        auto account = accountFor(_server->url());
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
            proxy.serverPort(), QStringLiteral("puser"), QStringLiteral("ppw")));

        const auto outcome = get(account, davFile(QStringLiteral("proxied.bin")));
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(outcome.direct);
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        QCOMPARE(outcome.body, QByteArray("through the proxy"));
        // The last request is the one that was accepted; one answered with 407 may stand before it
        // in the list.
        const auto last = proxy.requests().last();
        QCOMPARE(last.verb, QByteArray("GET"));
        // A plain HTTP request to a proxy names the complete URL as its target. A bare path would
        // mean that the client treated the proxy as the server itself.
        QCOMPARE(last.target, davFile(QStringLiteral("proxied.bin")).toEncoded());
        QCOMPARE(last.headers.value("proxy-authorization"), expected);
        // The server's credentials travel in their own field beside the proxy's, so neither
        // replaces the other.
        QVERIFY(last.headers.value("authorization").startsWith("Basic "));
    }

    // A GET redirected is followed by the job: credentials and cookies go only to the
    // account's own origin.
    void testGetRedirect_data()
    {
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("same origin") << true;
        QTest::newRow("other origin") << false;
    }

    void testGetRedirect()
    {
        QFETCH(bool, sameOrigin);
        TinyHttpServer other;
        QVERIFY(other.start());
        other.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.body = "elsewhere";
            return response;
        });
        QVERIFY(_server->putFile(QStringLiteral("alice"), QStringLiteral("redirected-to.bin"), "here"));
        // The flag becomes a digit, giving "get-from-1.bin" and "get-from-0.bin", so the rows do
        // not share a redirected path.
        const QString from = QStringLiteral("get-from-%1.bin").arg(sameOrigin);
        QUrl elsewhere = other.url(QStringLiteral("/to.bin"));
        // Reaches the same loopback listener under a different host name, so the cookie set for
        // the account's host does not match it.
        elsewhere.setHost(QStringLiteral("localhost"));
        const QUrl target = sameOrigin ? davFile(QStringLiteral("redirected-to.bin")) : elsewhere;
        // The redirect belongs to this one path. The file itself is never stored, so an answer
        // with a body can only come from the target.
        _server->setRedirect(davFile(from).path(), 302, target.toString());
        auto account = accountFor(_server->url());
        account->networkAccessManager()->cookieJar()->setCookiesFromUrl(
            {QNetworkCookie("session", "s3cret")}, _server->url());

        const auto outcome = get(account, davFile(from));
        // Taken back before the checks, because a failing QCOMPARE returns at once and would leave
        // the redirect on the shared server.
        _server->setRedirect(davFile(from).path(), 0, QString());
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(outcome.direct);
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        QCOMPARE(outcome.body, sameOrigin ? QByteArray("here") : QByteArray("elsewhere"));
        if (!sameOrigin) {
            // The foreign server must be reached, since a download may leave the origin, but
            // exactly once and without the account's credentials or cookie.
            QCOMPARE(other.requests().size(), 1);
            QVERIFY(!other.requests().first().headers.contains("authorization"));
            QVERIFY(!other.requests().first().headers.contains("cookie"));
        }
    }

    // A server that never answers: the job's time-out ends the GET once.
    void testGetTimeout()
    {
        TinyHttpServer silent;
        QVERIFY(silent.start());
        silent.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.silent = true;
            return response;
        });
        auto account = accountFor(silent.url());
        // The 300 ms given here are far below the two minutes get() waits, so the job must end
        // itself and not be deleted by the helper.
        const auto outcome = get(account, silent.url(QStringLiteral("/never.bin")), true, {}, 300);
        QVERIFY(outcome.destroyed);
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(outcome.direct);
        QVERIFY(outcome.timedOut);
        QCOMPARE(outcome.error, QNetworkReply::OperationCanceledError);
    }

    // The job's abort in the middle of a body that never ends: the job ends once, as
    // cancelled, and nothing more reaches its device.
    void testGetAbortMidBody()
    {
        TinyHttpServer endless;
        QVERIFY(endless.start());
        endless.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.endless = true;
            return response;
        });
        auto account = accountFor(endless.url());
        // No body has size -1, so the final comparison fails if the callback never ran.
        qint64 atAbort = -1;
        const auto outcome =
            get(account, endless.url(QStringLiteral("/endless.bin")), true, [&atAbort](GETFileJob *job) {
                // Noted just before the abort. An equal body size afterwards shows that no later
                // bytes were written to the device.
                atAbort = job->currentDownloadPosition();
                job->reply()->abort();
            });
        QVERIFY(outcome.destroyed);
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(outcome.direct);
        QCOMPARE(outcome.error, QNetworkReply::OperationCanceledError);
        QCOMPARE(qint64(outcome.body.size()), atAbort);
    }

    // Flow control, on which the bandwidth limits rest: a reply whose reader is slow never
    // holds much more than its read buffer size, however fast the server sends.
    void testSlowReaderHoldsTheServerBack()
    {
        TinyHttpServer endless;
        QVERIFY(endless.start());
        endless.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.endless = true;
            return response;
        });
        auto account = accountFor(endless.url());
        QNetworkRequest request;
        // No job is involved here, so the request itself has to permit the direct path; otherwise
        // the cast check below would fail.
        request.setAttribute(CurlReply::allowedAttribute(), true);
        QPointer<QNetworkReply> reply = account->sendRawRequest("GET", endless.url(QStringLiteral("/slow")), request);
        QVERIFY(qobject_cast<CurlReply *>(reply.data()));
        // The final check allows 16384 + 65536 = 81920 bytes. The peer never stops sending, so a
        // reply without flow control would soon hold more.
        constexpr qint64 limit = 16 * 1024;
        // The limit is set as soon as the response headers are in, before the reader has taken any
        // of the body.
        connect(
            reply.data(), &QNetworkReply::metaDataChanged, reply.data(), [reply] { reply->setReadBufferSize(limit); });
        qint64 mostHeld = 0;
        qint64 read = 0;
        // Acts as the slow reader: 4096 bytes for each pass of the event loop, which makes 512
        // full reads for the 2 MiB. It queues itself again while data is waiting and otherwise
        // relies on the next readyRead.
        std::function<void()> readSome = [&] {
            if (!reply) {
                return;
            }
            // Sampled before each read, when the buffer is at its fullest.
            mostHeld = qMax(mostHeld, reply->bytesAvailable());
            read += reply->read(4096).size();
            if (read < 2 * 1024 * 1024 && reply->bytesAvailable() > 0) {
                // With the reply as context, a queued call is dropped when the reply is deleted.
                QTimer::singleShot(0, reply.data(), readSome);
            }
        };
        connect(reply.data(), &QIODevice::readyRead, reply.data(), [&] { readSome(); });
        QTRY_VERIFY_WITH_TIMEOUT(read >= 2 * 1024 * 1024, 60000);
        // The limit plus what one read from the socket brings.
        QVERIFY2(mostHeld <= limit + 64 * 1024, qPrintable(QString::number(mostHeld)));
        // The answer has no end of its own, so the transfer has to be stopped before the reply is
        // deleted.
        reply->abort();
        delete reply.data();
    }

    // A download under a bandwidth limit writes no more than its quota, and the reply holds
    // no more than its small buffer meanwhile (a reply that took the whole body would end,
    // and the job reads what is left at the end without a limit); the next quota lets it
    // go on to the end.
    void testDownloadUnderBandwidthLimit_data()
    {
        QTest::addColumn<bool>("viaCurl");
        QTest::newRow("libcurl") << true;
        QTest::newRow("Qt") << false;
    }

    void testDownloadUnderBandwidthLimit()
    {
        QFETCH(bool, viaCurl);
        const QByteArray content = pattern(2 * 1024 * 1024, 'l');
        TinyHttpServer server;
        QVERIFY(server.start());
        // Captures the content by reference, which holds because the content is declared before
        // the server and so outlives it.
        server.setHandler([&content](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"limited\"")));
            response.body = content;
            return response;
        });
        auto account = accountFor(server.url());
        QBuffer device;
        QVERIFY(device.open(QIODevice::WriteOnly));
        QPointer<GETFileJob> job =
            new GETFileJob(account, server.url(QStringLiteral("/limited.bin")), &device, {}, {}, 0);
        job->setCurlAllowed(viaCurl);
        constexpr qint64 quota = 100 * 1024;
        // The limit and the first quota are in place before start(), so that the very first bytes
        // already count against them.
        job->setBandwidthLimited(true);
        job->giveBandwidthQuota(quota);
        // Starts as an error, so a job that never finishes cannot be taken for a successful one.
        QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
        int finishedCount = 0;
        connect(job.data(), &GETFileJob::finishedSignal, job.data(), [&] {
            ++finishedCount;
            error = job->reply()->error();
        });
        job->start();

        // The device has to stop at exactly 102400 of the 2097152 bytes.
        QTRY_COMPARE_WITH_TIMEOUT(device.size(), quota, 30000);
        QVERIFY(job && job->reply());
        QCOMPARE(qobject_cast<CurlReply *>(job->reply()) != nullptr, viaCurl);
        // Bytes are waiting in the reply, so it is the quota that holds the job back and not a
        // lack of data.
        QTRY_VERIFY(job->reply()->bytesAvailable() > 0);
        // Out of quota: whatever the server sends now waits there.
        QTest::qWait(200);
        QCOMPARE(device.size(), quota);
        QCOMPARE(finishedCount, 0);
        // The bound is again 81920 bytes, here for both paths. A reply that had taken in the whole
        // body would exceed it many times over.
        QVERIFY2(job->reply()->bytesAvailable() <= 16 * 1024 + 64 * 1024,
            qPrintable(QString::number(job->reply()->bytesAvailable())));

        // More than the 1994752 bytes still missing, so this one quota is enough to reach the end.
        job->giveBandwidthQuota(content.size());
        QTRY_COMPARE_WITH_TIMEOUT(finishedCount, 1, 30000);
        QCOMPARE(error, QNetworkReply::NoError);
        // The job deletes itself after finishing. The content is compared only then, when nothing
        // can write to the device any more.
        QTRY_VERIFY(job.isNull());
        QVERIFY(device.data() == content);
    }

    // A chunked upload cut in the middle of a chunk's body goes on with the next run from
    // the chunks the server has, and the file on the server is whole.
    void testChunkedUploadInterruptedAndResumed()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.enableChunking();
        SyncOptions options;
        options._targetChunkUploadDuration = 0; // fixed 10 MB chunks: each one goes directly
        f.resetEngine(options);
        // At 10 MB for each chunk the 25,000,000 bytes make three: two full ones and a last one of
        // 5,000,000 bytes.
        const QByteArray content = pattern(25 * 1000 * 1000, 'c');
        f.writeFile(SyncEngineFixture::Side::Local, "big.bin", content);
        // The fault concerns the second chunk only, and 3,000,000 is well below the chunk's size,
        // so the connection breaks inside the body while the first chunk is already complete.
        f.server().addFault({"PUT", ".*/00002", -1, 0, 0, 3 * 1000 * 1000, {}, {}});

        {
            LogCapture log;
            QVERIFY(!f.runSync());
            // At least the first chunk and the broken second one were started on the direct path.
            // Retries could add more, hence no exact count.
            QVERIFY(log.count(QStringLiteral("directly")) >= 2);
        }
        // An interrupted upload must leave no partial file under the final name.
        QVERIFY(!f.server().stat(f.user(), "big.bin"));
        // The journal still knows the unfinished upload; the next run resumes from this record.
        QVERIFY(f.journal().getUploadInfo("big.bin")._valid);
        f.server().clearFaults();
        // The failure may have put the file on the error list, which would hold it back in the
        // next run, so the entry is removed first.
        f.journal().wipeErrorBlacklistEntry("big.bin");
        // From here on the log shows the second run only, which the counts of PUTs below depend
        // on.
        f.server().clearRequestLog();

        LogCapture log;
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "big.bin"), content);
        // The first chunk is already on the server and must not be sent again, while the broken
        // second one goes exactly once more.
        QCOMPARE(putsTo(f.server(), "/00001").size(), 0);
        QCOMPARE(putsTo(f.server(), "/00002").size(), 1);
        // The chunks the server lacked (2 and 3), each sent directly.
        QCOMPARE(log.count(QStringLiteral("directly")), 2);
        // Once the file is complete the record has to be gone, or a later upload might try to
        // resume from it.
        QVERIFY(!f.journal().getUploadInfo("big.bin")._valid);
    }

    // Over TLS the certificate the user approved is accepted on the direct path without
    // asking; one that is not approved is decided by the Qt path (which asks and refuses)
    // and fails with the same error as a small body.
    void testSelfSignedCertificate_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<bool>("viaCurl");
        QTest::newRow("approved, direct") << true << true;
        QTest::newRow("not approved, direct") << false << true;
        QTest::newRow("not approved, Qt") << false << false;
    }

    void testSelfSignedCertificate()
    {
        QFETCH(bool, approved);
        QFETCH(bool, viaCurl);
        // The row for the Qt path sends the small body and the others the large one, so the errors
        // of both can be compared.
        const qint64 size = viaCurl ? directSize : qtSize;
        DevServer server(httpsOptions());
        int asked = 0;
        const auto account = startTlsAccount(server, approved, &asked);
        QVERIFY(account);
        const QByteArray content = pattern(size, 't');
        const QString file = writeFile(_dir, QStringLiteral("tls.bin"), content);
        QUrl url = server.davUrl(QStringLiteral("alice"));
        url.setPath(url.path() + QStringLiteral("tls.bin"));

        const auto outcome = put(account, url, file, {}, {}, viaCurl);
        QCOMPARE(outcome.finishedCount, 1);
        // Approval has to show everywhere at once: a direct reply, a handler that was never asked
        // and the complete file on the server.
        if (approved) {
            QCOMPARE(outcome.error, QNetworkReply::NoError);
            QCOMPARE(outcome.status, 201);
            QVERIFY(outcome.direct);
            QCOMPARE(asked, 0);
            QCOMPARE(server.fileContent(QStringLiteral("alice"), QStringLiteral("tls.bin")), content);
        } else {
            // The error is the one Qt reports for a refused handshake, the reply is Qt's own, and
            // the server must not have stored anything.
            QCOMPARE(outcome.error, QNetworkReply::SslHandshakeFailedError);
            QVERIFY(!outcome.direct);
            QVERIFY2(asked >= 1, "the account's error handler was not asked");
            QVERIFY(!server.stat(QStringLiteral("alice"), QStringLiteral("tls.bin")));
        }
    }

    // Through an HTTP proxy that asks for its own credentials: the body goes to the proxy
    // with them, and the server's credentials travel as on the Qt path.
    void testHttpProxyWithCredentials()
    {
        TinyHttpServer proxy;
        QVERIFY(proxy.start());
        const QByteArray expected = "Basic " + QByteArray("puser:ppw").toBase64();
        // Answers in the server's place with 201, an ETag and a file id, so that the job gets the
        // fields of a finished upload without a server behind the proxy.
        proxy.setHandler([expected](const TinyHttpServer::Request &request) {
            TinyHttpServer::Response response;
            if (request.headers.value("proxy-authorization") != expected) {
                response.status = 407;
                response.reason = "Proxy Authentication Required";
                response.headers.append(
                    qMakePair(QByteArray("Proxy-Authenticate"), QByteArray("Basic realm=\"loopback\"")));
                return response;
            }
            response.status = 201;
            response.reason = "Created";
            response.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"proxied\"")));
            response.headers.append(qMakePair(QByteArray("TB-FileID"), QByteArray("00000042tbid")));
            return response;
        });
        auto account = accountFor(_server->url());
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
            proxy.serverPort(), QStringLiteral("puser"), QStringLiteral("ppw")));
        const QByteArray content = pattern(directSize, 'p');
        const QString file = writeFile(_dir, QStringLiteral("proxied.bin"), content);
        // Emptied so that the last check can show that nothing reached the development server past
        // the proxy.
        _server->clearRequestLog();

        const auto outcome = put(account, davFile(QStringLiteral("proxied.bin")), file);
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(outcome.direct);
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        QCOMPARE(outcome.status, 201);
        QCOMPARE(outcome.etag, QByteArray("\"proxied\""));
        const auto last = proxy.requests().last();
        QCOMPARE(last.verb, QByteArray("PUT"));
        QCOMPARE(last.target, davFile(QStringLiteral("proxied.bin")).toEncoded());
        QCOMPARE(last.headers.value("proxy-authorization"), expected);
        QVERIFY(last.headers.value("authorization").startsWith("Basic "));
        // The accepted request must carry the whole body, even if an earlier attempt ended in a
        // 407 after part of it was sent; the body then has to start again from its beginning.
        QCOMPARE(last.body, content);
        QVERIFY(_server->requestLog().isEmpty());
    }

    // Redirects are followed by the job as on the Qt path: the body goes again, on the
    // account's own origin only; the file's content never follows the server elsewhere.
    void testRedirect_data()
    {
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("same origin") << true;
        QTest::newRow("other origin") << false;
    }

    void testRedirect()
    {
        QFETCH(bool, sameOrigin);
        TinyHttpServer other;
        QVERIFY(other.start());
        // Would accept the upload with 201 if it came, so following the redirect wrongly would
        // look like a success and not like a refusal.
        other.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.status = 201;
            response.reason = "Created";
            response.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"elsewhere\"")));
            return response;
        });
        // Gives "from-1.bin" and "from-0.bin". Neither contains "to.bin", so counting PUTs by part
        // of the path keeps source and target apart.
        const QString from = QStringLiteral("from-%1.bin").arg(sameOrigin);
        // Another host name for the other origin: cookies belong to a host, whatever its port.
        QUrl elsewhere = other.url(QStringLiteral("/to.bin"));
        elsewhere.setHost(QStringLiteral("localhost"));
        const QUrl target = sameOrigin ? davFile(QStringLiteral("to.bin")) : elsewhere;
        // 307 requires the same method and body at the new address, whereas clients commonly turn
        // other redirects of a PUT into a GET.
        _server->setRedirect(davFile(from).path(), 307, target.toString());
        auto account = accountFor(_server->url());
        account->networkAccessManager()->cookieJar()->setCookiesFromUrl(
            {QNetworkCookie("session", "s3cret")}, _server->url());
        const QByteArray content = pattern(directSize, 'r');
        const QString file = writeFile(_dir, from, content);
        _server->clearRequestLog();

        LogCapture log;
        const auto outcome = put(account, davFile(from), file);
        // Removed before the first check, since a failing check leaves the function and the server
        // is shared with later tests.
        _server->setRedirect(davFile(from).path(), 0, QString());
        QCOMPARE(outcome.finishedCount, 1);
        const auto first = putsTo(*_server, from);
        QCOMPARE(first.size(), 1);
        // Shows that the cookie really is sent to the account's own server, in both rows.
        QVERIFY(header(first.first(), "Cookie").contains("session=s3cret"));
        if (!sameOrigin) {
            // The job has to refuse by itself with this error. The empty request list then proves
            // that not even the header fields went to the other server.
            QCOMPARE(outcome.error, QNetworkReply::InsecureRedirectError);
            QVERIFY2(other.requests().isEmpty(), "the upload followed the server to another origin");
            return;
        }
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        QCOMPARE(outcome.status, 201);
        QVERIFY(outcome.direct);
        // The original PUT and the repeated one each log a direct transfer, which makes two.
        QCOMPARE(log.count(QStringLiteral("directly")), 2);
        {
            QCOMPARE(_server->fileContent(QStringLiteral("alice"), QStringLiteral("to.bin")), content);
            const auto second = putsTo(*_server, QStringLiteral("to.bin"));
            QCOMPARE(second.size(), 1);
            QVERIFY(!header(second.first(), "Authorization").isEmpty());
        }
    }

    // The job's abort stops a body that is still going out: the job ends once, as
    // cancelled, and the transfer's thread is gone with the reply.
    void testAbortMidBody()
    {
        // This peer never answers, so the abort is the only thing that can end the job within the
        // test's time.
        TinyHttpServer silent;
        QVERIFY(silent.start());
        silent.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.silent = true;
            return response;
        });
        auto account = accountFor(silent.url());
        const QString file = writeFile(_dir, QStringLiteral("aborted.bin"), pattern(directSize, 'a'));
        QPointer<QNetworkReply> reply;
        const auto outcome =
            put(account, silent.url(QStringLiteral("/aborted.bin")), file, {}, [&reply](PUTFileJob *job) {
                // Held by a QPointer, which turns null when the reply is deleted.
                reply = job->reply();
                job->reply()->abort();
            });
        QVERIFY(outcome.destroyed);
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(outcome.direct);
        QCOMPARE(outcome.error, QNetworkReply::OperationCanceledError);
        // The reply may go later than the job through a deferred deletion, so the event loop gets
        // time to carry it out.
        QTRY_VERIFY(reply.isNull());
    }

    // A server that drops the connection in the middle of the body, one whose answer
    // never ends, and a file that shrinks while it is sent: each ends the job once with
    // an error, and nothing is stored.
    void testBrokenTransfers_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("connection cut mid-body") << "cut";
        QTest::newRow("endless answer") << "endless";
        QTest::newRow("file shrinks") << "shrinks";
    }

    void testBrokenTransfers()
    {
        QFETCH(QString, kind);
        TinyHttpServer endless;
        QVERIFY(endless.start());
        endless.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.endless = true;
            return response;
        });
        const QString name = kind + QStringLiteral(".bin");
        // Twice the direct size, so that much of the body is still unsent when the transfer is
        // disturbed.
        const QString file = writeFile(_dir, name, pattern(directSize * 2, 'b'));
        // Only the endless row talks to the local peer; the other two need the fault handling of
        // the development server.
        AccountPtr account = accountFor(kind == QLatin1String("endless") ? endless.url() : _server->url());
        const QUrl url = kind == QLatin1String("endless") ? endless.url(QStringLiteral("/endless.bin")) : davFile(name);
        if (kind == QLatin1String("cut")) {
            // The break comes after 2,000,000 bytes, and the pattern names this file alone, so
            // other uploads are not affected.
            _server->addFault({"PUT", ".*/cut\\.bin", 1, 0, 0, 2 * 1000 * 1000, {}, {}});
        }
        std::function<void(PUTFileJob *)> during;
        if (kind == QLatin1String("shrinks")) {
            // The server holds the body back for a while: the socket's buffers take a few
            // megabytes of it, not the whole file, so the file shrinks before it has been
            // read, even when this thread comes to the first progress seconds late.
            _server->addFault({"PUT", ".*/shrinks\\.bin", 1, 0, 5000});
            // Runs at the first progress report and leaves 1000 bytes of a file whose full size
            // was already promised to the server.
            during = [file](PUTFileJob *) { QFile(file).resize(1000); };
        }

        const auto outcome = put(account, url, file, {}, during);
        // Faults stay on the shared server until cleared, so this comes before any check that
        // could leave the function.
        _server->clearFaults();
        QVERIFY(outcome.destroyed);
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(outcome.direct);
        QVERIFY(outcome.error != QNetworkReply::NoError);
        // An answer without an end must not pile up in memory; the reply keeps no more than this
        // limit.
        QVERIFY(outcome.replyBody.size() <= CurlReply::maxUnreadBodySize());
        // Only the shrinking file ends the device early, which lets a caller tell a local cause
        // from a broken connection.
        QCOMPARE(outcome.endedEarly, kind == QLatin1String("shrinks"));
        QVERIFY(!_server->stat(QStringLiteral("alice"), name));
    }

    // The rule that keeps a request on the Qt path whenever the direct path could not do
    // exactly what Qt does.
    void testFallbackRule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("direct");
        // Each row names a URL, one change to an otherwise suitable request, and whether the
        // direct path may take it. Nothing is sent, so the port needs no listener.
        QTest::newRow("plain HTTP") << "http://127.0.0.1:1/f"
                                    << "" << true;
        QTest::newRow("HTTPS, system roots") << "https://127.0.0.1:1/f"
                                             << "" << true;
        QTest::newRow("HTTP proxy with credentials") << "https://127.0.0.1:1/f"
                                                     << "http proxy" << true;
        QTest::newRow("no proxy named") << "http://127.0.0.1:1/f"
                                        << "no proxy" << true;
        QTest::newRow("other scheme") << "ftp://127.0.0.1:1/f"
                                      << "" << false;
        // The same scheme, host and port are accepted above, so the user part alone decides this
        // row.
        QTest::newRow("user in the URL") << "http://u:p@127.0.0.1:1/f"
                                         << "" << false;
        QTest::newRow("client certificate") << "https://127.0.0.1:1/f"
                                            << "client certificate" << false;
        QTest::newRow("own CA list") << "https://127.0.0.1:1/f"
                                     << "ca list" << false;
        QTest::newRow("no peer verification") << "https://127.0.0.1:1/f"
                                              << "verify none" << false;
        QTest::newRow("OCSP stapling") << "https://127.0.0.1:1/f"
                                       << "ocsp" << false;
        QTest::newRow("old TLS") << "https://127.0.0.1:1/f"
                                 << "tls 1.0" << false;
        QTest::newRow("SOCKS proxy") << "http://127.0.0.1:1/f"
                                     << "socks" << false;
        QTest::newRow("caching-only proxy, HTTPS") << "https://127.0.0.1:1/f"
                                                   << "caching proxy" << false;
        QTest::newRow("Qt to follow redirects") << "http://127.0.0.1:1/f"
                                                << "follow" << false;
        QTest::newRow("line break in a header") << "http://127.0.0.1:1/f"
                                                << "header break" << false;
    }

    void testFallbackRule()
    {
        QFETCH(QString, url);
        QFETCH(QString, change);
        QFETCH(bool, direct);
        QNetworkAccessManager manager;
        // Sets a known starting point, so that proxies configured on the machine do not affect
        // rows about something else.
        manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QNetworkRequest request {QUrl(url)};
        // Changes are gathered in this copy and put on the request after the branches, so rows
        // without a TLS change use the default configuration.
        auto ssl = QSslConfiguration::defaultConfiguration();
        if (change == QLatin1String("http proxy")) {
            manager.setProxy(QNetworkProxy(
                QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128, QStringLiteral("u"), QStringLiteral("p")));
        } else if (change == QLatin1String("no proxy")) {
            // DefaultProxy makes the manager use the application's proxy. That one is set to
            // NoProxy, so the rule has to look through the first setting to find that no proxy is
            // used.
            manager.setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
            QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        } else if (change == QLatin1String("client certificate")) {
            // Any certificate will do, so the first system root is borrowed. No private key is set
            // with it, unlike in testClientCertificate(), where the certificate comes with its key
            // and the request goes directly.
            ssl.setLocalCertificate(QSslConfiguration::systemCaCertificates().value(0));
            // On a machine without system roots value(0) gives a null certificate, and the row
            // would test nothing.
            QVERIFY(!ssl.localCertificate().isNull());
        } else if (change == QLatin1String("ca list")) {
            // A list cut down to one entry is no longer the system's list, and that difference is
            // what the row is about.
            ssl.setCaCertificates(QSslConfiguration::systemCaCertificates().mid(0, 1));
        } else if (change == QLatin1String("verify none")) {
            ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        } else if (change == QLatin1String("ocsp")) {
            ssl.setOcspStaplingEnabled(true);
        } else if (change == QLatin1String("tls 1.0")) {
            QT_WARNING_PUSH
            QT_WARNING_DISABLE_DEPRECATED
            ssl.setProtocol(QSsl::TlsV1_0OrLater);
            QT_WARNING_POP
        } else if (change == QLatin1String("socks")) {
            manager.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 1080));
        } else if (change == QLatin1String("caching proxy")) {
            manager.setProxy(QNetworkProxy(QNetworkProxy::HttpCachingProxy, QStringLiteral("127.0.0.1"), 3128));
        } else if (change == QLatin1String("follow")) {
            // This policy makes Qt follow redirects inside the reply, while on the direct path the
            // job follows them.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        } else if (change == QLatin1String("header break")) {
            // The value contains a line break followed by what would be a second header field if
            // it were written out unchanged.
            request.setRawHeader("If-Match", "\"a\"\r\nX-Injected: 1");
        }
        request.setSslConfiguration(ssl);

        QNetworkProxy chosen;
        // An empty reason means that the direct path takes the request; otherwise the text says
        // why not. The chosen proxy comes back through the last argument.
        const QString reason =
            CurlReply::unsuitableReason(QNetworkAccessManager::PutOperation, request, nullptr, manager, &chosen);
        // The application proxy is global to the process. It is reset before the check, which
        // returns on failure and would leave it set for later rows.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QVERIFY2(reason.isEmpty() == direct, qPrintable(reason.isEmpty() ? QStringLiteral("taken") : reason));
        if (direct && change == QLatin1String("http proxy")) {
            // The proxy handed back must keep its type and user, since the transfer depends on it
            // for the proxy's credentials.
            QCOMPARE(chosen.type(), QNetworkProxy::HttpProxy);
            QCOMPARE(chosen.user(), QStringLiteral("u"));
        }
    }
};

QTEST_GUILESS_MAIN(TestCurlReply)
#include "testcurlreply.moc"
