// Behaviour of the development server, seen through a Qt network client and raw sockets.
#include "davhandler.h"
#include "davnamespaces.h"
#include "devserver.h"
#include "devserverclient.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <csignal>
#include <sys/resource.h>

using namespace TBK;

namespace {
// This pair is registered by init() and sent by send(), rawSend() and rawRequest(). The name is
// also written out in dav() and in several expected paths, so changing it here alone would point
// those requests at a tree that alice may not read.
const QString alice = QStringLiteral("alice");
const QString secret = QStringLiteral("s3cret");

using DevServerClient::Entry;
using DevServerClient::jsonAt;
using DevServerClient::parseMultistatus;

// The request body for most PROPFINDs in these tests. Prefixes d and tb cover two namespaces,
// while the last two elements set their own default namespace. listingWithLocksAndDeadProperties()
// splices more elements in before the text "    <is-mount-root", four spaces included, so a change
// of indentation here would make that replacement find nothing.
const QByteArray discoveryBody =
    QByteArrayLiteral("<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\" xmlns:tb=\"") + DavNamespaces::server +
    "\">\n  <d:prop>\n    <d:resourcetype />\n    <d:getlastmodified />\n"
    "    <d:getcontentlength />\n    <d:getetag />\n    <tb:size />\n    <tb:id />\n    <tb:fileid />\n"
    "    <tb:downloadURL />\n    <tb:dDC />\n    <tb:permissions />\n    <tb:checksums />\n    <tb:data-fingerprint "
    "/>\n"
    "    <tb:share-types />\n    <is-encrypted xmlns=\"" +
    DavNamespaces::serverExtra +
    "\" />\n"
    "    <is-mount-root xmlns=\"" +
    DavNamespaces::serverExtra + "\" />\n  </d:prop>\n</d:propfind>\n";
} // namespace

// Every test function, and every row of a data-driven one, runs against a server of its own that
// init() starts and cleanup() destroys, all inside the test process. Tests prepare and inspect
// state directly through the DevServer object and make the requests under test over HTTP. Most go
// through send(); rawSend() and rawRequest() use a bare socket where Qt's client would alter the
// target or hide the timing. Helpers return empty values on failure instead of asserting, so a
// broken request shows up in the caller's comparison.
class TestDevServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevServer> server;
    // One client serves all tests and so outlives each server. It keeps connections and login data
    // between requests, which is why code that replaces the server calls clearAccessCache()
    // afterwards.
    QNetworkAccessManager nam;

    using Result = DevServerClient::Result;

    // Takes a decoded path with an optional query and splits at the first question mark.
    // "/_devserver/files/alice/by admin.txt?mtime=1234" gives the path up to ".txt" and the query
    // "mtime=1234"; the space is percent-encoded when the URL is sent. A file name holding a
    // question mark therefore cannot be addressed this way, and percent signs in the input count
    // as plain characters.
    QUrl urlFor(const QString &pathAndQuery) const
    {
        QUrl u = server->url();
        u.setPath(pathAndQuery.section(QLatin1Char('?'), 0, 0));
        if (pathAndQuery.contains(QLatin1Char('?')))
            u.setQuery(pathAndQuery.section(QLatin1Char('?'), 1));
        return u;
    }

    // An empty argument gives the root of alice's tree, with its trailing slash. Nothing is
    // encoded here: request paths are passed decoded and urlFor() encodes them, while tests that
    // expect an href in an answer pass the encoded form, such as "Docs/a%20b.txt".
    QString dav(const QString &rel = QString()) const { return QStringLiteral("/remote.php/dav/files/alice/") + rel; }

    // Blocks until the answer is complete, for up to 30 seconds; if no status line came by then
    // the status is 0. Pass auth = false to send no login or one of the caller's own in the
    // headers.
    Result send(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray(),
        const QList<QPair<QByteArray, QByteArray>> &headers = {}, bool auth = true)
    {
        QList<QPair<QByteArray, QByteArray>> all = headers;
        // The login goes in front because setRawHeader() replaces an earlier value of the same
        // name, so an Authorization header among the caller's would win over this one.
        if (auth)
            all.prepend({"Authorization", DevServerClient::basic(alice, secret)});
        return DevServerClient::send(nam, urlFor(path), verb, body, all);
    }

    // With the default depth of 1 the first entry is the folder itself, so a listing holds one
    // entry more than the folder has children. Any status other than 207 gives an empty list,
    // which callers notice as a wrong size.
    QVector<Entry> propfind(const QString &path, const QByteArray &depth = "1")
    {
        const Result r = send("PROPFIND", path, discoveryBody, {{"Depth", depth}});
        if (r.status != 207)
            return {};
        return parseMultistatus(r.body);
    }

    // Asks with depth 0 for one item. A failed request and a property the server did not return
    // both end as an empty string from value(), so a test that compares two results should first
    // make sure that one of them is not empty.
    QMap<QString, QString> props(const QString &path)
    {
        const auto entries = propfind(path, "0");
        return entries.isEmpty() ? QMap<QString, QString>() : entries.first().props;
    }

    // A request with a body sent as it is (or in chunks of 64 KiB), and the raw answer.
    QByteArray rawSend(
        const QByteArray &verb, const QByteArray &target, const QByteArray &body, bool chunked, bool expect = false)
    {
        // The connection is made anew for each call and closes when the socket goes out of scope,
        // so nothing of a refused body can run into another request.
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server->port());
        if (!socket.waitForConnected(10000))
            return QByteArray();
        // The head announces the body in exactly one way, either chunked or with its full length.
        // "Depth: 0" goes out with every verb because the PROPFIND rows need it; a PROPFIND
        // without a depth is refused with 403 before the body matters.
        socket.write(verb + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 0\r\nAuthorization: Basic " +
            (alice + QLatin1Char(':') + secret).toUtf8().toBase64() + "\r\n" +
            (chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                     : "Content-Length: " + QByteArray::number(body.size()) + "\r\n") +
            (expect ? "Expect: 100-continue\r\n" : "") + "\r\n");
        QByteArray answer;
        // With Expect the body is held back until the server has answered the head. Anything but a
        // 100 is the final answer and is returned with no body byte sent; a 100 is dropped, so
        // that the caller sees only the answer that follows the body.
        if (expect) {
            while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
                answer += socket.readAll();
            if (!answer.startsWith("HTTP/1.1 100"))
                return answer;
            answer.clear();
        }
        const int block = 64 * 1024;
        // In chunked form each piece is preceded by its length in hexadecimal. A body of 200 KiB
        // goes out as three chunks of "10000" (65536 bytes) and one of "2000" (8192 bytes).
        for (int at = 0; at < body.size(); at += block) {
            const QByteArray piece = body.mid(at, block);
            socket.write(chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece);
            // Each piece is flushed before the next is queued, so the server sees the body arrive
            // bit by bit and can answer in the middle of it. Once it has closed the connection the
            // condition on the state fails at once, and the remaining pieces cannot hold up the
            // test.
            while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState)
                socket.waitForBytesWritten(10000);
        }
        // A chunk of length zero ends a chunked body; without it the server would go on waiting
        // for more.
        if (chunked)
            socket.write("0\r\n\r\n");
        // Reading stops at the blank line after the headers, as callers look at the status. The
        // result may therefore hold only part of the answer's body.
        while (!answer.contains("\r\n\r\n") && socket.state() == QAbstractSocket::ConnectedState &&
            socket.waitForReadyRead(10000))
            answer += socket.readAll();
        // If the server closed the connection while the body was still being sent, the loop above
        // is never entered, yet the answer may already lie in the socket's buffer. This last read
        // picks it up.
        return answer + socket.readAll();
    }

    // A request written byte by byte, for targets a URL class would normalise away.
    QByteArray rawRequest(const QByteArray &target)
    {
        // QUrl and the network client would resolve or re-encode sequences such as ".." or "%2F".
        // Over a plain socket the server gets the target exactly as the test spells it.
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server->port());
        if (!socket.waitForConnected(10000))
            return QByteArray();
        // "Connection: close" asks the server to hang up after its answer, and the loop below uses
        // that as the end of the answer instead of working out the body's length.
        socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic " +
            (alice + QLatin1Char(':') + secret).toUtf8().toBase64() + "\r\n\r\n");
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
            answer += socket.readAll();
        // The connection may have closed with bytes still buffered, in which case the loop has
        // ended without reading them.
        answer += socket.readAll();
        return answer;
    }

private Q_SLOTS:
    // Runs before each test function and again before each data row, so no row sees files, faults
    // or log entries left by another. Both users are registered before the server starts. Bob gets
    // no display name on purpose: the lock listing expects his user name in its place.
    void init()
    {
        server = std::make_unique<DevServer>();
        QVERIFY(server->addUser(alice, secret, QStringLiteral("Alice Liddell")));
        QVERIFY(server->addUser(QStringLiteral("bob"), QStringLiteral("bobpw")));
        QString error;
        QVERIFY2(server->start(&error), qPrintable(error));
        // Connections and logins cached for the previous server must not be used for this one.
        nam.clearAccessCache();
    }

    // Also takes down a server that a test has put in place of the one from init(), as
    // ignoringCase() and earlyAnswersArrive() do.
    void cleanup() { server.reset(); }

    void statusCapabilitiesAndUser()
    {
        // Asked without a login, as clients probe a server before they have one.
        Result r = send("GET", QStringLiteral("/status.php"), {}, {}, false);
        QCOMPARE(r.status, 200);
        const QJsonObject status = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(status.value(QStringLiteral("installed")).toBool(), true);
        QCOMPARE(status.value(QStringLiteral("versionstring")).toString(), QStringLiteral("30.0.2"));

        QCOMPARE(send("GET", QStringLiteral("/index.php/204"), {}, {}, false).status, 204);

        // The first argument is the path of keys inside the capabilities object: {"dav",
        // "chunking"} must come out as capabilities.dav.chunking in the answer read back below.
        server->setCapability({QStringLiteral("dav"), QStringLiteral("chunking")}, QStringLiteral("1.0"));
        r = send("GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"));
        QCOMPARE(r.status, 200);
        QVERIFY2(r.body.contains("\"statuscode\":100"), r.body.constData()); // compact, as clients match it
        const QJsonObject caps =
            jsonAt(r.body, {QStringLiteral("ocs"), QStringLiteral("data"), QStringLiteral("capabilities")});
        QCOMPARE(caps.value(QStringLiteral("dav")).toObject().value(QStringLiteral("chunking")).toString(),
            QStringLiteral("1.0"));
        QCOMPARE(
            caps.value(QStringLiteral("checksums")).toObject().value(QStringLiteral("preferredUploadType")).toString(),
            QStringLiteral("SHA1"));
        // The two interface versions report success with different codes in the body, 100 for v1
        // and 200 for v2, although the v1 answer above also has the HTTP status 200.
        r = send("GET", QStringLiteral("/ocs/v2.php/cloud/capabilities"));
        QVERIFY(r.body.contains("\"statuscode\":200"));

        // Unlike the status page this address needs a login: without one the answer is 401, and
        // with one it describes the user who asked.
        QCOMPARE(send("GET", QStringLiteral("/ocs/v1.php/cloud/user"), {}, {}, false).status, 401);
        r = send("GET", QStringLiteral("/ocs/v1.php/cloud/user"));
        const QJsonObject data = jsonAt(r.body, {QStringLiteral("ocs"), QStringLiteral("data")});
        QCOMPARE(data.value(QStringLiteral("id")).toString(), alice);
        QCOMPARE(data.value(QStringLiteral("display-name")).toString(), QStringLiteral("Alice Liddell"));
        QVERIFY(data.value(QStringLiteral("quota")).toObject().contains(QStringLiteral("used")));
    }

    // The path is taken below /remote.php/dav/files/, except "/", which stands for the front page.
    // The rows keep two refusals apart: 401 when the login is absent or wrong, 403 when bob is
    // known but asks for alice's tree.
    void authentication_data()
    {
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        const auto basic = [](const char *cred) -> QByteArray { return "Basic " + QByteArray(cred).toBase64(); };
        QTest::newRow("none") << QByteArray() << QStringLiteral("alice/") << 401;
        QTest::newRow("wrong password") << basic("alice:nope") << QStringLiteral("alice/") << 401;
        QTest::newRow("unknown user") << basic("carol:s3cret") << QStringLiteral("alice/") << 401;
        QTest::newRow("not basic") << QByteArray("Bearer abc") << QStringLiteral("alice/") << 401;
        // The name of an authentication scheme is case-insensitive, so "basic" has to work like
        // "Basic".
        QTest::newRow("scheme in lower case")
            << "basic " + QByteArray("bob:bobpw").toBase64() << QStringLiteral("bob/") << 207;
        QTest::newRow("another user's tree") << basic("bob:bobpw") << QStringLiteral("alice/") << 403;
        QTest::newRow("own tree") << basic("bob:bobpw") << QStringLiteral("bob/") << 207;
        QTest::newRow("front page, none") << QByteArray() << QStringLiteral("/") << 401;
        QTest::newRow("front page, logged in") << basic("bob:bobpw") << QStringLiteral("/") << 200;
    }

    void authentication()
    {
        QFETCH(QByteArray, authorization);
        QFETCH(QString, path);
        QFETCH(int, status);
        // An empty column means that no Authorization header is sent at all, not an empty one.
        // send() is called with auth = false below, as it would otherwise add alice's valid login.
        QList<QPair<QByteArray, QByteArray>> headers {{"Depth", "0"}};
        if (!authorization.isEmpty())
            headers.append({"Authorization", authorization});
        const bool frontPage = path == QLatin1String("/");
        const Result r = frontPage
            ? send("GET", path, {}, headers, false)
            : send("PROPFIND", QStringLiteral("/remote.php/dav/files/") + path, discoveryBody, headers, false);
        QCOMPARE(r.status, status);
        // A 401 has to name the scheme to use, or a client cannot tell how to log in. Result
        // stores header names in lower case, hence the spelling of the key.
        if (status == 401)
            QVERIFY(r.headers.value("www-authenticate").startsWith("Basic"));
    }

    // Builds a folder with one file and one subfolder, then compares a listing of depth 1 with
    // what the server object reports for the same items.
    void propfindListing()
    {
        QVERIFY(server->mkdir(alice, QStringLiteral("Docs")));
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/a b.txt"), "hello", 1600000000));
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/Sub/x"), "x") == false); // no parent folder
        QVERIFY(server->mkdir(alice, QStringLiteral("Docs/Sub")));
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/Sub/x"), "xyz"));

        const Result r = send("PROPFIND", dav(QStringLiteral("Docs")), discoveryBody, {{"Depth", "1"}});
        QCOMPARE(r.status, 207);
        QCOMPARE(r.headers.value("content-type"), QByteArray("application/xml; charset=utf-8"));
        const auto entries = parseMultistatus(r.body);
        // The three entries are the folder and its two direct children; Docs/Sub/x lies one level
        // too deep for this depth. The checks below go by index, so they also fix the order: the
        // folder first, then Sub, then the file.
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries[0].href, dav(QStringLiteral("Docs/")));
        QCOMPARE(entries[1].href, dav(QStringLiteral("Docs/Sub/")));
        QCOMPARE(entries[2].href, dav(QStringLiteral("Docs/a%20b.txt")));

        const auto folder = entries[0].props;
        // parseMultistatus() writes nested elements back as text with their local names only, so
        // the prefix the server chose for "collection" plays no part here.
        QCOMPARE(folder.value(QStringLiteral("resourcetype")), QStringLiteral("<collection></collection>"));
        // A folder's size is the sum of everything below it at any depth: 5 bytes of "hello" and 3
        // of "xyz" in Sub make 8. The refused upload of "x" has left nothing behind.
        QCOMPARE(folder.value(QStringLiteral("size")), QStringLiteral("8"));
        QCOMPARE(folder.value(QStringLiteral("permissions")), QStringLiteral("RDNVCK"));
        QVERIFY(folder.contains(QStringLiteral("data-fingerprint")));
        QVERIFY(!folder.contains(QStringLiteral("getcontentlength")));

        const auto file = entries[2].props;
        const auto item = server->stat(alice, QStringLiteral("Docs/a b.txt"));
        QVERIFY(item);
        QCOMPARE(file.value(QStringLiteral("getcontentlength")), QStringLiteral("5"));
        // The store keeps the bare ETag, while the property carries it in double quotes, as the
        // ETag and If-Match headers do.
        QCOMPARE(file.value(QStringLiteral("getetag")), QStringLiteral("\"%1\"").arg(QString::fromLatin1(item->etag)));
        QCOMPARE(file.value(QStringLiteral("fileid")), QString::number(item->fileId));
        // There are two forms of the identifier: fileid is the plain number, and id is the string
        // publicFileId() makes from it, which the tb-fileid header also uses.
        QCOMPARE(file.value(QStringLiteral("id")).toLatin1(), server->publicFileId(item->fileId));
        QCOMPARE(file.value(QStringLiteral("getlastmodified")), QStringLiteral("Sun, 13 Sep 2020 12:26:40 GMT"));
        QCOMPARE(file.value(QStringLiteral("permissions")), QStringLiteral("RDNVW"));
        QCOMPARE(file.value(QStringLiteral("is-encrypted")), QStringLiteral("0"));
        // A property that was asked for but that the item does not have must be listed under a 404
        // propstat instead of being left out. No checksum was given when this file was stored, so
        // it has none to show.
        QVERIFY(entries[2].missing.contains(QStringLiteral("downloadURL")));
        QVERIFY(entries[2].missing.contains(QStringLiteral("checksums")));
        const Result link = send("PROPFIND", dav(QStringLiteral("Docs/a b.txt")),
            "<d:propfind xmlns:d=\"DAV:\"><d:prop><privatelink xmlns=\"" + QByteArray(DavNamespaces::server) +
                "\"/></d:prop></d:propfind>",
            {{"Depth", "0"}});
        // value(0) gives a default Entry when parsing found nothing, so a bad answer fails the
        // comparison instead of reading past the end of the list.
        QCOMPARE(parseMultistatus(link.body).value(0).props.value(QStringLiteral("privatelink")),
            server->url().toString() + QStringLiteral("f/") + QString::number(item->fileId));
        // A folder answers HEAD with success but has no content to download, so GET is refused as
        // not implemented.
        QCOMPARE(send("HEAD", dav(QStringLiteral("Docs"))).status, 200);
        QCOMPARE(send("GET", dav(QStringLiteral("Docs"))).status, 501);

        QVERIFY(server->setPermissions(alice, QStringLiteral("Docs/a b.txt"), "RD"));
        QCOMPARE(props(dav(QStringLiteral("Docs/a b.txt"))).value(QStringLiteral("permissions")), QStringLiteral("RD"));
    }

    void propfindDepthAndErrors_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("depth");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        // Depth infinity would ask for a whole tree at once. A PROPFIND without a Depth header
        // means the same by the WebDAV standard, so the next row expects the same 403.
        QTest::newRow("depth infinity") << QString() << QByteArray("infinity") << discoveryBody << 403;
        QTest::newRow("no depth") << QString() << QByteArray() << discoveryBody << 403;
        QTest::newRow("missing") << QStringLiteral("nope") << QByteArray("0") << discoveryBody << 404;
        QTest::newRow("broken xml") << QString() << QByteArray("1")
                                    << QByteArray("<d:propfind xmlns:d=\"DAV:\"><d:prop>") << 400;
        QTest::newRow("empty body means allprop") << QString() << QByteArray("0") << QByteArray() << 207;
        // Builds 1001 distinct properties, x0 to x1000, in a namespace of their own. The document
        // is well formed, so the 400 can only come from their number.
        QByteArray many = "<d:propfind xmlns:d=\"DAV:\"><d:prop>";
        for (int i = 0; i < 1001; ++i)
            many += "<x" + QByteArray::number(i) + " xmlns=\"urn:x\"/>";
        QTest::newRow("too many properties") << QString() << QByteArray("1") << many + "</d:prop></d:propfind>" << 400;
    }

    void propfindDepthAndErrors()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, depth);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // An empty depth column means that the header is left out.
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!depth.isEmpty())
            headers.append({"Depth", depth});
        QCOMPARE(send("PROPFIND", dav(path), body, headers).status, status);
    }

    void etagPropagation()
    {
        QVERIFY(server->mkdir(alice, QStringLiteral("A")));
        QVERIFY(server->mkdir(alice, QStringLiteral("A/B")));
        QVERIFY(server->mkdir(alice, QStringLiteral("C")));
        QVERIFY(server->putFile(alice, QStringLiteral("A/B/f.txt"), "one"));
        QVERIFY(server->putFile(alice, QStringLiteral("A/g.txt"), "g"));
        // Takes a snapshot of six items with one PROPFIND each. The keys are the relative paths as
        // written here, folders with their trailing slash, and the lookups below must spell them
        // the same way.
        auto etags = [&] {
            QMap<QString, QString> e;
            for (const QString &p : {QStringLiteral(""), QStringLiteral("A/"), QStringLiteral("A/B/"),
                     QStringLiteral("C/"), QStringLiteral("A/B/f.txt"), QStringLiteral("A/g.txt")})
                e.insert(p, props(dav(p)).value(QStringLiteral("getetag")));
            return e;
        };
        auto before = etags();
        // Guards the comparisons that follow: if the listing failed, every value would be empty,
        // and a check that something stayed the same would pass without meaning.
        QVERIFY(!before.value(QString()).isEmpty());

        // A change by upload moves every ETag above it and leaves the rest alone.
        Result r = send("PUT", dav(QStringLiteral("A/B/f.txt")), "two");
        QCOMPARE(r.status, 204);
        auto after = etags();
        for (const QString &changed :
            {QStringLiteral(""), QStringLiteral("A/"), QStringLiteral("A/B/"), QStringLiteral("A/B/f.txt")})
            QVERIFY2(after[changed] != before[changed], qPrintable(changed));
        // C and A/g.txt do not lie on the path from the root to the changed file. Clients skip a
        // folder whose ETag is unchanged, so a change that spread too far would cost them needless
        // listings.
        QCOMPARE(after[QStringLiteral("C/")], before[QStringLiteral("C/")]);
        QCOMPARE(after[QStringLiteral("A/g.txt")], before[QStringLiteral("A/g.txt")]);

        // Deleting, creating and moving below a folder move its ETag too; so do changes
        // made by another client through the control interface.
        before = after;
        // From here on A/g.txt is gone, and its value in later snapshots is empty because its
        // PROPFIND no longer answers 207.
        QCOMPARE(send("DELETE", dav(QStringLiteral("A/g.txt"))).status, 204);
        after = etags();
        QVERIFY(after[QStringLiteral("A/")] != before[QStringLiteral("A/")]);
        QCOMPARE(after[QStringLiteral("A/B/")], before[QStringLiteral("A/B/")]);
        before = after;
        QCOMPARE(send("MKCOL", dav(QStringLiteral("C/D"))).status, 201);
        after = etags();
        QVERIFY(after[QStringLiteral("C/")] != before[QStringLiteral("C/")]);
        before = after;
        // A move touches two branches: the folder that loses the file, the one that gains it, and
        // the root above both.
        QVERIFY(server->move(alice, QStringLiteral("A/B/f.txt"), QStringLiteral("C/f.txt")));
        after = etags();
        QVERIFY(after[QStringLiteral("A/B/")] != before[QStringLiteral("A/B/")]);
        QVERIFY(after[QStringLiteral("C/")] != before[QStringLiteral("C/")]);
        QVERIFY(after[QString()] != before[QString()]);
        // Folder sizes follow the content below them.
        QCOMPARE(props(dav(QStringLiteral("C/"))).value(QStringLiteral("size")), QStringLiteral("3"));
        // By now C holds only f.txt with "two", 3 bytes, and the empty folder D. A is down to the
        // empty folder B, since g.txt was deleted and f.txt moved away.
        QCOMPARE(props(dav(QStringLiteral("A/"))).value(QStringLiteral("size")), QStringLiteral("0"));
    }

    void moveAndCopy()
    {
        QVERIFY(server->mkdir(alice, QStringLiteral("F")));
        QVERIFY(server->mkdir(alice, QStringLiteral("F/In")));
        QVERIFY(server->putFile(alice, QStringLiteral("F/In/deep.txt"), "deep"));
        QVERIFY(server->putFile(alice, QStringLiteral("file.txt"), "content"));
        QVERIFY(server->putFile(alice, QStringLiteral("other.txt"), "other"));
        // The ids are taken before anything moves. They are what lets a client recognise a renamed
        // item instead of seeing a deletion and a new file.
        const qint64 folderId = server->stat(alice, QStringLiteral("F"))->fileId;
        const qint64 deepId = server->stat(alice, QStringLiteral("F/In/deep.txt"))->fileId;
        const qint64 fileId = server->stat(alice, QStringLiteral("file.txt"))->fileId;
        const QByteArray fileEtag = server->stat(alice, QStringLiteral("file.txt"))->etag;
        // Gives a full URL with scheme and host, percent-encoded, since a header can carry neither
        // the space nor the umlaut of "G ü" as they are.
        auto dest = [&](const QString &rel) { return urlFor(dav(rel)).toEncoded(); };

        // Moving a folder keeps the ids of it and of everything below it.
        Result r = send("MOVE", dav(QStringLiteral("F")), {}, {{"Destination", dest(QStringLiteral("G ü"))}});
        QCOMPARE(r.status, 201);
        QCOMPARE(server->stat(alice, QStringLiteral("G ü"))->fileId, folderId);
        QCOMPARE(server->stat(alice, QStringLiteral("G ü/In/deep.txt"))->fileId, deepId);
        QVERIFY(!server->stat(alice, QStringLiteral("F")));
        QCOMPARE(server->fileContent(alice, QStringLiteral("G ü/In/deep.txt")), QByteArray("deep"));

        // A renamed file keeps its id and ETag; the reply names them.
        r = send(
            "MOVE", dav(QStringLiteral("file.txt")), {}, {{"Destination", dest(QStringLiteral("G ü/renamed.txt"))}});
        QCOMPARE(r.status, 201);
        QCOMPARE(r.headers.value("tb-fileid"), server->publicFileId(fileId));
        QCOMPARE(server->stat(alice, QStringLiteral("G ü/renamed.txt"))->etag, fileEtag);

        // A move conditional on its source's ETag: refused (nothing moves) once the source changed.
        r = send("MOVE", dav(QStringLiteral("G ü/renamed.txt")), {},
            {{"Destination", dest(QStringLiteral("moved.txt"))}, {"If-Match", "\"stale\""}});
        // The precondition is checked before anything changes, so the source stays and no target
        // appears.
        QCOMPARE(r.status, 412);
        QVERIFY(server->stat(alice, QStringLiteral("G ü/renamed.txt")));
        QVERIFY(!server->stat(alice, QStringLiteral("moved.txt")));
        // The earlier rename kept the ETag, so the value taken at the start still matches here.
        // The header needs it in quotes. The move after this one restores the name renamed.txt,
        // which the following steps use.
        r = send("MOVE", dav(QStringLiteral("G ü/renamed.txt")), {},
            {{"Destination", dest(QStringLiteral("G ü/renamed2.txt"))}, {"If-Match", '"' + fileEtag + '"'}});
        QCOMPARE(r.status, 201);
        r = send("MOVE", dav(QStringLiteral("G ü/renamed2.txt")), {},
            {{"Destination", dest(QStringLiteral("G ü/renamed.txt"))}});
        QCOMPARE(r.status, 201);

        // Replacing: refused with Overwrite F, 204 otherwise; the moved file keeps its id.
        r = send("MOVE", dav(QStringLiteral("G ü/renamed.txt")), {},
            {{"Destination", dest(QStringLiteral("other.txt"))}, {"Overwrite", "F"}});
        // With "Overwrite: F" an existing target makes the move fail as a precondition. Without
        // the header overwriting is allowed, and 204 instead of 201 tells the client that
        // something was replaced.
        QCOMPARE(r.status, 412);
        r = send(
            "MOVE", dav(QStringLiteral("G ü/renamed.txt")), {}, {{"Destination", dest(QStringLiteral("other.txt"))}});
        QCOMPARE(r.status, 204);
        // The id at this path is now that of the moved file; the item that used to be other.txt
        // has been replaced, not updated.
        QCOMPARE(server->stat(alice, QStringLiteral("other.txt"))->fileId, fileId);
        QCOMPARE(server->fileContent(alice, QStringLiteral("other.txt")), QByteArray("content"));

        // COPY makes new ids and leaves the source as it was.
        r = send("COPY", dav(QStringLiteral("G ü")), {}, {{"Destination", dest(QStringLiteral("H"))}});
        QCOMPARE(r.status, 201);
        // A copy is a new item at every level, so the file deep inside must not share its id with
        // the original either.
        QVERIFY(server->stat(alice, QStringLiteral("H/In/deep.txt"))->fileId != deepId);
        QCOMPARE(server->fileContent(alice, QStringLiteral("H/In/deep.txt")), QByteArray("deep"));
        QCOMPARE(server->stat(alice, QStringLiteral("G ü/In/deep.txt"))->fileId, deepId);

        // Errors
        QCOMPARE(
            send("MOVE", dav(QStringLiteral("nope")), {}, {{"Destination", dest(QStringLiteral("x"))}}).status, 404);
        // A missing parent folder is a conflict, 409, whereas the missing source above is 404.
        // Next, a folder moved to a place below itself is refused with 403, as it would cut itself
        // off from the tree.
        QCOMPARE(
            send("MOVE", dav(QStringLiteral("H")), {}, {{"Destination", dest(QStringLiteral("missing/H"))}}).status,
            409);
        QCOMPARE(
            send("MOVE", dav(QStringLiteral("H")), {}, {{"Destination", dest(QStringLiteral("H/In/H"))}}).status, 403);
        // A destination outside the user's own tree is refused, however it is spelt.
        for (const QByteArray &outside :
            {QByteArray("/remote.php/dav/files/bob/H"), QByteArray("/remote.php/dav/files/alice/../bob/H"),
                QByteArray("/remote.php/dav/files/alice/%2e%2e/bob/H"),
                QByteArray("/remote.php/dav/files/alice/a%2F..%2F..%2Fbob%2FH")}) {
            // The last spelling decodes to a/../../bob/H: "a/.." leads back to alice's folder, the
            // second ".." leaves it, and bob/H follows. A check made before decoding would take it
            // for one odd file name inside her tree.
            QCOMPARE(send("MOVE", dav(QStringLiteral("H")), {}, {{"Destination", outside}}).status, 502);
        }
        // Every refused attempt must leave the folder where it was and put nothing into bob's
        // tree.
        QVERIFY(server->stat(alice, QStringLiteral("H")));
        QVERIFY(!server->stat(QStringLiteral("bob"), QStringLiteral("H")));
        QCOMPARE(send("MKCOL", dav(QStringLiteral("H"))).status, 405);
        QCOMPARE(send("MKCOL", dav(QStringLiteral("missing/child"))).status, 409);
        const Result created = send("MKCOL", dav(QStringLiteral("New")));
        QCOMPARE(created.status, 201);
        QCOMPARE(created.headers.value("tb-fileid"),
            server->publicFileId(server->stat(alice, QStringLiteral("New"))->fileId));

        // DELETE takes everything below a folder with it.
        QCOMPARE(send("DELETE", dav(QStringLiteral("H"))).status, 204);
        QVERIFY(!server->stat(alice, QStringLiteral("H/In/deep.txt")));
        QCOMPARE(send("DELETE", dav(QStringLiteral("H"))).status, 404);
    }

    // A server whose storage ignores case: another spelling finds the item, and a MOVE to
    // the item's own name in other letters is refused with "Overwrite: F" (the destination
    // exists: it is the item) and otherwise renames it, keeping the ids and what is below.
    void ignoringCase()
    {
        // The option is set at construction, so the server from init() is replaced. The new one
        // knows only alice, and it has to be started before urlFor() is used again.
        DevServerOptions options;
        options.ignoreCase = true;
        server = std::make_unique<DevServer>(options);
        QVERIFY(server->addUser(alice, secret));
        QString error;
        QVERIFY2(server->start(&error), qPrintable(error));
        nam.clearAccessCache();
        QVERIFY(server->mkdir(alice, QStringLiteral("d")));
        QVERIFY(server->putFile(alice, QStringLiteral("d/x.txt"), "x"));
        QVERIFY(server->putFile(alice, QStringLiteral("a.txt"), "a"));
        const qint64 folderId = server->stat(alice, QStringLiteral("d"))->fileId;
        const qint64 childId = server->stat(alice, QStringLiteral("d/x.txt"))->fileId;
        const qint64 fileId = server->stat(alice, QStringLiteral("a.txt"))->fileId;
        auto dest = [&](const QString &rel) { return urlFor(dav(rel)).toEncoded(); };

        // stat() accepts any spelling but reports the stored one, which is how the checks below
        // tell a real rename from a mere lookup.
        QCOMPARE(server->stat(alice, QStringLiteral("D/X.TXT"))->path, QStringLiteral("d/x.txt"));
        QCOMPARE(propfind(dav(QStringLiteral("D"))).size(), 2);
        // 204 and an unchanged id show that the upload replaced a.txt instead of creating a second
        // file beside it.
        QCOMPARE(send("PUT", dav(QStringLiteral("A.TXT")), "new").status, 204);
        QCOMPARE(server->stat(alice, QStringLiteral("a.txt"))->fileId, fileId);
        QCOMPARE(server->fileContent(alice, QStringLiteral("a.txt")), QByteArray("new"));
        QCOMPARE(send("MKCOL", dav(QStringLiteral("D"))).status, 405);
        // Under these rules source and target are the same item, and a copy onto itself is
        // refused.
        QCOMPARE(
            send("COPY", dav(QStringLiteral("a.txt")), {}, {{"Destination", dest(QStringLiteral("A.txt"))}}).status,
            403);

        QCOMPARE(
            send("MOVE", dav(QStringLiteral("d")), {}, {{"Destination", dest(QStringLiteral("D"))}, {"Overwrite", "F"}})
                .status,
            412);
        QCOMPARE(server->stat(alice, QStringLiteral("d"))->path, QStringLiteral("d"));
        // The target "exists" only as the item itself, so nothing is replaced and the answer is
        // 201, unlike the 204 for a real replacement.
        QCOMPARE(send("MOVE", dav(QStringLiteral("d")), {}, {{"Destination", dest(QStringLiteral("D"))}}).status, 201);
        QCOMPARE(server->stat(alice, QStringLiteral("d"))->path, QStringLiteral("D"));
        QCOMPARE(server->stat(alice, QStringLiteral("D"))->fileId, folderId);
        const auto child = server->stat(alice, QStringLiteral("D/x.txt"));
        // Items below the folder must report the new spelling in their paths too, while keeping
        // ids and content.
        QCOMPARE(child->path, QStringLiteral("D/x.txt"));
        QCOMPARE(child->fileId, childId);
        QCOMPARE(server->fileContent(alice, QStringLiteral("D/x.txt")), QByteArray("x"));
        // New items below the folder take its stored spelling, whatever spelling the
        // request used, so that its listing holds them and names nothing outside it.
        QCOMPARE(send("PUT", dav(QStringLiteral("d/new.txt")), "n").status, 201);
        QCOMPARE(send("MKCOL", dav(QStringLiteral("d/sub"))).status, 201);
        QCOMPARE(send("MOVE", dav(QStringLiteral("d/new.txt")), {},
                     {{"Destination", dest(QStringLiteral("d/sub/moved.txt"))}})
                     .status,
            201);
        QCOMPARE(send("COPY", dav(QStringLiteral("d/sub/moved.txt")), {},
                     {{"Destination", dest(QStringLiteral("d/SUB/copied.txt"))}})
                     .status,
            201);
        // The requests said "d/sub" and "d/SUB", yet each stored path starts with the folder's
        // present name "D" and the subfolder's first name "sub".
        QCOMPARE(server->stat(alice, QStringLiteral("d/sub"))->path, QStringLiteral("D/sub"));
        QCOMPARE(server->stat(alice, QStringLiteral("d/sub/moved.txt"))->path, QStringLiteral("D/sub/moved.txt"));
        QCOMPARE(server->stat(alice, QStringLiteral("d/sub/copied.txt"))->path, QStringLiteral("D/sub/copied.txt"));
        QStringList hrefs;
        for (const auto &entry : propfind(dav(QStringLiteral("D/sub"))))
            hrefs << entry.href;
        // Sorted because this comparison is about which items are listed, not about the order the
        // server gives them in.
        hrefs.sort();
        QCOMPARE(hrefs,
            QStringList({dav(QStringLiteral("D/sub/")), dav(QStringLiteral("D/sub/copied.txt")),
                dav(QStringLiteral("D/sub/moved.txt"))}));
        // Another item at the new spelling is replaced as on any server.
        QVERIFY(server->putFile(alice, QStringLiteral("b.txt"), "b"));
        // Here the name in the other spelling belongs to a different item, so the move replaces
        // a.txt and answers 204. The file is then found under either spelling.
        QCOMPARE(
            send("MOVE", dav(QStringLiteral("b.txt")), {}, {{"Destination", dest(QStringLiteral("A.txt"))}}).status,
            204);
        QCOMPARE(server->fileContent(alice, QStringLiteral("a.txt")), QByteArray("b"));
    }

    void putAndGet()
    {
        // The size, 5242897 bytes, is no multiple of a usual buffer size, so a short last block is
        // part of the test. The pattern shifts every 512 bytes: byte 0 is 0, while byte 512 is 0 ^
        // 1 = 1. It repeats only after 128 KiB, so swapped or doubled neighbouring blocks would
        // show.
        QByteArray big(5 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((i * 131) ^ (i >> 9));
        // The checksum has far fewer digits than a real SHA-1. The test relies on the server
        // storing and returning what the client claimed without comparing it to the content.
        Result r = send("PUT", dav(QStringLiteral("big.bin")), big,
            {{"X-TB-Mtime", "1500000000"}, {"TB-Checksum", "SHA1:0123abcd"},
                {"Content-Type", "application/octet-stream"}});
        QCOMPARE(r.status, 201);
        const auto item = server->stat(alice, QStringLiteral("big.bin"));
        QVERIFY(item);
        QCOMPARE(item->mtime, qint64(1500000000));
        QCOMPARE(item->size, qint64(big.size()));
        // Clients take the new ETag from the reply to their upload, so it has to be the stored one
        // and not need a second request.
        QCOMPARE(r.headers.value("etag"), '"' + item->etag + '"');
        QCOMPARE(r.headers.value("tb-etag"), '"' + item->etag + '"');
        QCOMPARE(r.headers.value("tb-fileid"), server->publicFileId(item->fileId));
        // Tells the client that its modification time was taken over. modificationTimeOutOfRange()
        // covers the case where this header has to stay away.
        QCOMPARE(r.headers.value("x-tb-mtime"), QByteArray("accepted"));
        QCOMPARE(props(dav(QStringLiteral("big.bin"))).value(QStringLiteral("checksums")),
            QStringLiteral("<checksum>SHA1:0123abcd</checksum>"));

        r = send("GET", dav(QStringLiteral("big.bin")));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, big);
        QCOMPARE(r.headers.value("tb-checksum"), QByteArray("SHA1:0123abcd"));
        QCOMPARE(r.headers.value("etag"), '"' + item->etag + '"');

        // HEAD must announce the full length although no body follows.
        r = send("HEAD", dav(QStringLiteral("big.bin")));
        QCOMPARE(r.status, 200);
        QVERIFY(r.body.isEmpty());
        QCOMPARE(r.headers.value("content-length"), QByteArray::number(big.size()));

        // An empty file is a file too.
        QCOMPARE(send("PUT", dav(QStringLiteral("empty")), QByteArray()).status, 201);
        r = send("GET", dav(QStringLiteral("empty")));
        QCOMPARE(r.status, 200);
        QVERIFY(r.body.isEmpty());
        QCOMPARE(server->stat(alice, QStringLiteral("empty"))->size, qint64(0));

        // Errors of PUT and GET
        QCOMPARE(send("PUT", dav(QStringLiteral("missing/x.txt")), "x").status, 409);
        QCOMPARE(send("GET", dav(QStringLiteral("missing.txt"))).status, 404);
        // A backslash is not allowed in a name. The error body names the exception by its full
        // class name, and the search takes in the closing tag so that only a name ending in
        // InvalidPath matches.
        const Result invalid = send("PUT", dav(QStringLiteral("back\\slash.txt")), "x");
        QCOMPARE(invalid.status, 400);
        QVERIFY(invalid.body.contains("\\InvalidPath</"));
    }

    void modificationTimeOutOfRange_data()
    {
        QTest::addColumn<QByteArray>("mtime");
        // The first value is one second past the last moment of the year 9999. The second still
        // fits into 64 bits but not into a four-digit year, and the third overflows 64 bits when
        // converted, so a check made only after conversion would come too late.
        QTest::newRow("after the year 9999") << QByteArray("253402300800");
        QTest::newRow("beyond the calendar") << QByteArray("100000000000000000");
        QTest::newRow("beyond 64 bits") << QByteArray("1e300");
        QTest::newRow("infinite") << QByteArray("inf");
    }

    void modificationTimeOutOfRange()
    {
        // A time no date can show is refused rather than stored: the file gets the time of
        // the upload, the reply does not claim it took the time, and listings stay readable.
        QFETCH(QByteArray, mtime);
        // Both ends of the allowed span are read from this process's clock, before and after the
        // request. The server runs in the same process, so the two cannot disagree.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const Result r = send("PUT", dav(QStringLiteral("when.txt")), "x", {{"X-TB-Mtime", mtime}});
        QCOMPARE(r.status, 201);
        QVERIFY2(r.headers.value("x-tb-mtime").isEmpty(), r.headers.value("x-tb-mtime").constData());
        const auto item = server->stat(alice, QStringLiteral("when.txt"));
        QVERIFY(item);
        QVERIFY2(item->mtime >= before && item->mtime <= QDateTime::currentSecsSinceEpoch(),
            QByteArray::number(item->mtime).constData());
        const QString listed = props(dav(QStringLiteral("when.txt"))).value(QStringLiteral("getlastmodified"));
        // An empty string does not parse as a date either, so a listing that failed altogether is
        // caught here as well.
        QVERIFY2(QDateTime::fromString(listed, Qt::RFC2822Date).isValid(), qPrintable(listed));
    }

    void storedTimesBeyondTheCalendarStayReadable()
    {
        // Times set through the control interface are not checked; listings and downloads
        // still answer with well-formed dates.
        QVERIFY(server->putFile(alice, QStringLiteral("far.txt"), "x", 100000000000000000LL));
        // The stored time stays as it was set; only the printed date is held to the last second
        // that has a four-digit year. The property and the Last-Modified header must agree on
        // that.
        const QString listed = props(dav(QStringLiteral("far.txt"))).value(QStringLiteral("getlastmodified"));
        QCOMPARE(listed, QStringLiteral("Fri, 31 Dec 9999 23:59:59 GMT"));
        QCOMPARE(send("HEAD", dav(QStringLiteral("far.txt"))).headers.value("last-modified"),
            QByteArray("Fri, 31 Dec 9999 23:59:59 GMT"));
    }

    void malformedUserOptionIsNotEchoed_data()
    {
        // Both rows contain the same marker, so one search covers them. The second has no colon at
        // all, which leaves the program unable to tell where a password would begin.
        QTest::addColumn<QString>("option");
        QTest::newRow("no user name") << QStringLiteral(":Pa55-w0rd-XYZ");
        QTest::newRow("no separator") << QStringLiteral("alicePa55-w0rd-XYZ");
    }

    void malformedUserOptionIsNotEchoed()
    {
        // What follows --user may be a password; a typing error must not put it on the screen.
        QFETCH(QString, option);
        // The option is handled by the program's command line and not by the DevServer class, so
        // this test starts the built program, whose path the build passes in as DEVSERVER_PROGRAM.
        QProcess program;
        program.start(QStringLiteral(DEVSERVER_PROGRAM), {QStringLiteral("--user"), option});
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 2);
        // Both output channels are searched, since the password must appear on neither.
        const QByteArray output = program.readAllStandardError() + program.readAllStandardOutput();
        QVERIFY2(output.contains("--user needs name:password"), output.constData());
        QVERIFY2(!output.contains("Pa55-w0rd-XYZ"), output.constData());
    }

    void stopSignalEndsAnInjectedDelay_data()
    {
        // Both ways to stop are covered, the usual signal from scripts and Ctrl+C, as each needs
        // its own handler.
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void stopSignalEndsAnInjectedDelay()
    {
        // A request held by an injected delay must not keep a stopping server up: scripts
        // and test fixtures wait for the process to end after they signal it.
        QFETCH(int, signal);
        // The server runs as a separate process here: the signal would otherwise hit the test
        // program itself, and its exit code is part of what is checked.
        QTemporaryDir data;
        QProcess program;
        program.setProcessChannelMode(QProcess::MergedChannels);
        // Port 0 lets the system pick a free port, so the address is not known beforehand and is
        // read from the program's output. The fixed token allows requests to the control interface
        // without reading a generated one.
        program.start(QStringLiteral(DEVSERVER_PROGRAM),
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"), data.path(),
                QStringLiteral("--user"), QStringLiteral("alice:s3cret"), QStringLiteral("--admin-token"),
                QStringLiteral("stop-token")});
        QVERIFY(program.waitForStarted(30000));
        QByteArray output;
        QUrl base;
        static const QRegularExpression listening(QStringLiteral("listening on (\\S+)"));
        // Output may arrive in pieces, so it is collected and searched as a whole each time. The
        // loop also ends if nothing more comes for 30 seconds, and the check after it then shows
        // what the program did print.
        while (!base.isValid() && program.waitForReadyRead(30000)) {
            output += program.readAll();
            const auto match = listening.match(QString::fromUtf8(output));
            if (match.hasMatch())
                base = QUrl(match.captured(1));
        }
        QVERIFY2(base.isValid(), output.constData());

        // The relative path resolves below the base address because that ends in a slash.
        // deleteLater() takes effect only once control is back in an event loop, so reading the
        // reply right after it is still valid.
        const auto adminRequest = [&](const QByteArray &verb, const QString &path, const QByteArray &body) {
            QNetworkRequest req(base.resolved(QUrl(QStringLiteral("_devserver/") + path)));
            req.setRawHeader("X-Devserver-Token", "stop-token");
            req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            QNetworkReply *reply = nam.sendCustomRequest(req, verb, body);
            QSignalSpy(reply, &QNetworkReply::finished).wait(30000);
            reply->deleteLater();
            return reply->readAll();
        };
        // The delay is one hour and applies to GET. Reading the log is a GET as well, so the
        // polling below relies on the control interface not being held by this fault.
        adminRequest("POST", QStringLiteral("faults"), R"({"verb":"GET","delayMs":3600000})");
        // The held request goes over a socket of its own: Qt's network stack would send a
        // GET again on a new connection once the server closes this one, and the port the
        // stopped server freed may by then belong to another test's server.
        QTcpSocket held;
        QByteArray answer;
        connect(&held, &QTcpSocket::readyRead, &held, [&] { answer += held.readAll(); });
        // Set up before connecting, so that a disconnect is recorded even if it happens while the
        // test is waiting for the process.
        QSignalSpy closed(&held, &QTcpSocket::disconnected);
        held.connectToHost(QHostAddress::LocalHost, quint16(base.port()));
        QVERIFY(held.waitForConnected(30000));
        held.write("GET /remote.php/dav/files/alice/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
            QByteArray("alice:s3cret").toBase64() + "\r\n\r\n");
        // The request is in the log before its delay begins.
        QTRY_VERIFY_WITH_TIMEOUT(adminRequest("GET", QStringLiteral("log"), QByteArray()).contains("\"GET\""), 30000);

        ::kill(pid_t(program.processId()), signal);
        // An hour's delay against a wait of two minutes: only a stop that ends the delay passes.
        const bool stopped = program.waitForFinished(120000);
        // The process is ended before the check, because a failing QVERIFY2 returns from the
        // function at once.
        if (!stopped)
            program.kill();
        QVERIFY2(stopped, "the server waited for the injected delay before it stopped");
        // A signal left to its default action would also end the process quickly, but as a crash.
        // A normal exit with code 0 shows that the server handled the signal and shut down in
        // order.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        // The process is gone, so its end of the connection is closed.
        if (held.state() != QAbstractSocket::UnconnectedState)
            QVERIFY2(closed.wait(30000), "the held request's connection stayed open after the server stopped");
        // The held request may be dropped or answered with an error, but it must not look as if it
        // had succeeded.
        QVERIFY2(!answer.startsWith("HTTP/1.1 200"), answer.constData());
    }

    void parallelUploads()
    {
        // Requests on several connections at once leave a consistent tree behind.
        QVERIFY(server->mkdir(alice, QStringLiteral("par")));
        // All uploads are queued before any is waited for. Qt's client works on up to six at a
        // time for one host, so the server handles several connections together.
        QList<QNetworkReply *> replies;
        qint64 total = 0;
        for (int i = 0; i < 60; ++i) {
            QNetworkRequest req(urlFor(dav(QStringLiteral("par/f%1").arg(i))));
            req.setRawHeader("Authorization", "Basic " + (alice + QLatin1Char(':') + secret).toUtf8().toBase64());
            // Every file has a different size, so a lost or doubled update of the folder size
            // shows in the total: 60 times 1000 plus 0 + 1 + ... + 59 = 1770 makes 61770.
            const QByteArray body(1000 + i, char('a' + i % 26));
            total += body.size();
            replies.append(nam.put(req, body));
        }
        for (QNetworkReply *reply : replies) {
            // While one reply is awaited others finish too, and their signal is then already past;
            // waiting for it again would run into the timeout.
            if (!reply->isFinished())
                QVERIFY(QSignalSpy(reply, &QNetworkReply::finished).wait(30000));
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
            reply->deleteLater();
        }
        const auto entries = propfind(dav(QStringLiteral("par")));
        QCOMPARE(entries.size(), 61);
        // The folder and the root must both show the full sum, as these files are all the content
        // there is. Updates of the same parents from several connections must not overwrite one
        // another.
        QCOMPARE(entries[0].props.value(QStringLiteral("size")), QString::number(total));
        QCOMPARE(props(dav()).value(QStringLiteral("size")), QString::number(total));
        QSet<QString> ids;
        for (const Entry &e : entries)
            ids.insert(e.props.value(QStringLiteral("fileid")));
        // The folder and its 60 files need 61 different ids, so no id may be handed out twice to
        // parallel uploads.
        QCOMPARE(ids.size(), 61);
    }

    void ranges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentRange");
        // All rows refer to a file of ten bytes, "0123456789", with offsets from 0 to 9. An end
        // past the last byte is cut to 9, so "bytes=8-100" gives "89", and a suffix counts from
        // the end, so "bytes=-2" gives 8-9.
        QTest::newRow("first bytes") << QByteArray("bytes=0-3") << 206 << QByteArray("0123")
                                     << QByteArray("bytes 0-3/10");
        QTest::newRow("open end (resume)")
            << QByteArray("bytes=7-") << 206 << QByteArray("789") << QByteArray("bytes 7-9/10");
        QTest::newRow("suffix") << QByteArray("bytes=-2") << 206 << QByteArray("89") << QByteArray("bytes 8-9/10");
        QTest::newRow("end past size") << QByteArray("bytes=8-100") << 206 << QByteArray("89")
                                       << QByteArray("bytes 8-9/10");
        // Offset 10 is the first one that does not exist. The 416 answer still states the size
        // after the asterisk, from which a client can see that it already has the whole file.
        QTest::newRow("start past size") << QByteArray("bytes=10-") << 416 << QByteArray() << QByteArray("bytes */10");
        // Numbers too long for any file: a start beyond every size, an end or a suffix
        // that covers the whole file.
        QTest::newRow("start beyond any size")
            << QByteArray("bytes=99999999999999999999-") << 416 << QByteArray() << QByteArray("bytes */10");
        QTest::newRow("end beyond any size")
            << QByteArray("bytes=3-99999999999999999999") << 206 << QByteArray("3456789") << QByteArray("bytes 3-9/10");
        QTest::newRow("suffix beyond any size") << QByteArray("bytes=-99999999999999999999") << 206
                                                << QByteArray("0123456789") << QByteArray("bytes 0-9/10");
        // A server may ignore a Range header, so a list of ranges gets the complete file with
        // status 200 and no Content-Range.
        QTest::newRow("several ranges are ignored")
            << QByteArray("bytes=0-1,4-5") << 200 << QByteArray("0123456789") << QByteArray();
    }

    void ranges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentRange);
        QVERIFY(server->putFile(alice, QStringLiteral("digits.txt"), "0123456789"));
        const Result r = send("GET", dav(QStringLiteral("digits.txt")), {}, {{"Range", range}});
        QCOMPARE(r.status, status);
        // The body of a 416 is an error text and not file content, so only its headers are
        // compared.
        if (status != 416)
            QCOMPARE(r.body, body);
        // A header that is absent reads as an empty value, which is what the row with several
        // ranges expects.
        QCOMPARE(r.headers.value("content-range"), contentRange);
    }

    void conditions_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("matching");
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<int>("status");
        // No prefix makes a strong ETag. If-Match needs a strong comparison, so the rows with "W/"
        // expect 412 even though the quoted part is the right one.
        const QByteArray strong;
        QTest::newRow("PUT, ETag matches") << QByteArray("PUT") << QStringLiteral("f.txt") << true << strong << 204;
        QTest::newRow("PUT, ETag differs") << QByteArray("PUT") << QStringLiteral("f.txt") << false << strong << 412;
        // If-Match can only hold for something that exists. A PUT that carries it must not create
        // the file.
        QTest::newRow("PUT, no such file") << QByteArray("PUT") << QStringLiteral("new.txt") << false << strong << 412;
        QTest::newRow("PUT, weak ETag") << QByteArray("PUT") << QStringLiteral("f.txt") << true << QByteArray("W/")
                                        << 412;
        QTest::newRow("DELETE, ETag differs")
            << QByteArray("DELETE") << QStringLiteral("f.txt") << false << strong << 412;
        QTest::newRow("DELETE, ETag matches")
            << QByteArray("DELETE") << QStringLiteral("f.txt") << true << strong << 204;
        QTest::newRow("DELETE, weak ETag")
            << QByteArray("DELETE") << QStringLiteral("f.txt") << true << QByteArray("W/") << 412;
    }

    void conditions()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(bool, matching);
        QFETCH(QByteArray, prefix);
        QFETCH(int, status);
        QVERIFY(server->putFile(alice, QStringLiteral("f.txt"), "old"));
        // The ETag is always that of f.txt, whichever path the request goes to.
        const QByteArray etag = matching ? server->stat(alice, QStringLiteral("f.txt"))->etag : QByteArray("stale");
        const Result r = send(verb, dav(path), "new", {{"If-Match", prefix + '"' + etag + '"'}});
        QCOMPARE(r.status, status);
        // A refused request must have changed nothing: the old content is still there, and the
        // upload to the other name has created no file.
        if (status == 412) {
            QVERIFY(r.body.contains("PreconditionFailed"));
            QCOMPARE(server->fileContent(alice, QStringLiteral("f.txt")), QByteArray("old"));
            QVERIFY(!server->stat(alice, QStringLiteral("new.txt")));
        }
    }

    // Conditional DELETE of folders and If-None-Match; the store checks them together with
    // the removal. "$etag" stands for the target's ETag, taken before `change` is written.
    void deleteConditions_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("status");
        const QString folder = QStringLiteral("D");
        const QString file = QStringLiteral("f.txt");
        const QByteArray ifMatch("If-Match"), ifNoneMatch("If-None-Match");
        QTest::newRow("folder, unchanged") << folder << ifMatch << QByteArray("\"$etag\"") << QString() << 204;
        // Nothing in D itself changes here. The folder's ETag moves because changes spread
        // upwards, and that protects files the deleting client has not seen yet.
        QTest::newRow("folder, a file deep below changed")
            << folder << ifMatch << QByteArray("\"$etag\"") << QStringLiteral("D/Sub/b.txt") << 412;
        QTest::newRow("folder, a file added below")
            << folder << ifMatch << QByteArray("\"$etag\"") << QStringLiteral("D/Sub/new.txt") << 412;
        QTest::newRow("file, replaced") << file << ifMatch << QByteArray("\"$etag\"") << file << 412;
        // The asterisk matches any existing item, so If-Match fails only because there is none,
        // and the answer is 412 instead of 404.
        QTest::newRow("no such item") << QStringLiteral("gone.txt") << ifMatch << QByteArray("*") << QString() << 412;
        // If-None-Match uses the weak comparison, so the "W/" prefix does not keep the ETag from
        // matching, in contrast to If-Match.
        QTest::newRow("If-None-Match names the ETag")
            << file << ifNoneMatch << QByteArray("W/\"$etag\"") << QString() << 412;
        QTest::newRow("If-None-Match any") << folder << ifNoneMatch << QByteArray("*") << QString() << 412;
        QTest::newRow("If-None-Match, another ETag")
            << file << ifNoneMatch << QByteArray("\"other\"") << QString() << 204;
    }

    void deleteConditions()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        QFETCH(QString, change);
        QFETCH(int, status);
        QVERIFY(server->mkdir(alice, QStringLiteral("D")));
        QVERIFY(server->mkdir(alice, QStringLiteral("D/Sub")));
        QVERIFY(server->putFile(alice, QStringLiteral("D/a.txt"), "a"));
        QVERIFY(server->putFile(alice, QStringLiteral("D/Sub/b.txt"), "b"));
        QVERIFY(server->putFile(alice, QStringLiteral("f.txt"), "f"));
        // The ETag is read before the change is written, so a row with a change sends an outdated
        // one. For gone.txt there is no item, but its header value holds no placeholder to fill.
        const auto before = server->stat(alice, target);
        value.replace("$etag", before ? before->etag : QByteArray());
        if (!change.isEmpty())
            QVERIFY(server->putFile(alice, change, "changed"));

        const Result r = send("DELETE", dav(target), {}, {{header, value}});
        QCOMPARE(r.status, status);
        if (status == 204) {
            QVERIFY(!server->stat(alice, target));
            return;
        }
        QVERIFY(r.body.contains("PreconditionFailed"));
        // A refused DELETE of a folder must not have removed part of it, so all three original
        // files are checked, whatever the target was.
        for (const QString &path : {QStringLiteral("D/a.txt"), QStringLiteral("D/Sub/b.txt"), QStringLiteral("f.txt")})
            QVERIFY2(server->stat(alice, path), qPrintable(path));
        if (!change.isEmpty())
            QCOMPARE(server->fileContent(alice, change), QByteArray("changed"));
    }

    void pathEscapesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("dot-dot") << QByteArray("/remote.php/dav/files/alice/../bob/x");
        // Both cases of the hexadecimal digits are used, since "%2e" and "%2E" stand for the same
        // dot.
        QTest::newRow("encoded dot-dot") << QByteArray("/remote.php/dav/files/alice/%2e%2e/%2E%2E/status.php");
        QTest::newRow("encoded slash") << QByteArray("/remote.php/dav/files/alice/a%2F..%2F..%2Fbob");
        QTest::newRow("dot") << QByteArray("/remote.php/dav/files/alice/./x");
        QTest::newRow("NUL") << QByteArray("/remote.php/dav/files/alice/x%00.txt");
        QTest::newRow("not UTF-8") << QByteArray("/remote.php/dav/files/alice/%ff%fe");
    }

    void pathEscapesAreRefused()
    {
        QFETCH(QByteArray, target);
        // Bob's file gives the attempts something to find, so an answer that leaked it would be
        // recognised by its content.
        QVERIFY(server->putFile(QStringLiteral("bob"), QStringLiteral("x"), "bob's"));
        const QByteArray answer = rawRequest(target);
        QVERIFY2(answer.startsWith("HTTP/1.1 400"), answer.left(200).constData());
        QVERIFY(!answer.contains("bob's"));
        // Nothing in the data folder but the store's own files.
        const QStringList top = QDir(server->dataDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        for (const QString &name : top)
            QVERIFY2(name.startsWith(QLatin1String("metadata.sqlite")) || name == QLatin1String("server-cert.pem") ||
                    name == QLatin1String("blobs") || name == QLatin1String("uploads"),
                qPrintable(name));
    }

    void recalculateHash_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("expected");
        // Must stay the same text as the one recalculateHash() stores, as the expected values are
        // computed from this copy.
        const QByteArray content("The quick brown fox");
        QTest::newRow("SHA1") << QByteArray("SHA1") << 200
                              << "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        QTest::newRow("MD5") << QByteArray("MD5") << 200
                             << "MD5:" + QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
        // Qt's hash class has no Adler-32, so the value is written out. Its lower half can be
        // checked by hand: 1 plus the sum of the character codes, 1811, is 1812 or 0714 in
        // hexadecimal.
        QTest::newRow("Adler32") << QByteArray("Adler32") << 200 << QByteArray("Adler32:452e0714");
        // The names of the types are case-sensitive, and an unknown one is refused.
        QTest::newRow("unknown") << QByteArray("sha1") << 400 << QByteArray();
    }

    void recalculateHash()
    {
        QFETCH(QByteArray, type);
        QFETCH(int, status);
        QFETCH(QByteArray, expected);
        QVERIFY(server->putFile(alice, QStringLiteral("fox.txt"), "The quick brown fox"));
        const Result r = send("PATCH", dav(QStringLiteral("fox.txt")), {}, {{"X-Recalculate-Hash", type}});
        QCOMPARE(r.status, status);
        if (status == 200) {
            QCOMPARE(r.headers.value("tb-checksum"), expected);
            // The result is not only sent back but also stored with the file, so later listings
            // and downloads can show it.
            QCOMPARE(server->stat(alice, QStringLiteral("fox.txt"))->checksums, expected);
        }
    }

    void injectedStatus()
    {
        QVERIFY(server->putFile(alice, QStringLiteral("f.txt"), "data"));
        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QStringLiteral("/remote.php/dav/files/alice/f\\.txt");
        fault.status = 503;
        // The fault applies to two matching requests and is then used up. The PROPFIND and the GET
        // of another path do not match, so they get their usual answers and do not count.
        fault.count = 2;
        server->addFault(fault);
        QCOMPARE(send("PROPFIND", dav(QStringLiteral("f.txt")), discoveryBody, {{"Depth", "0"}}).status, 207);
        QCOMPARE(send("GET", dav(QStringLiteral("other"))).status, 404);
        QCOMPARE(send("GET", dav(QStringLiteral("f.txt"))).status, 503);
        QCOMPARE(send("GET", dav(QStringLiteral("f.txt"))).status, 503);
        const Result r = send("GET", dav(QStringLiteral("f.txt")));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray("data"));

        // A delayed request is still answered normally.
        DevServerFault delay;
        // Only the delay is set, with no status, so the request goes on to its normal answer. The
        // time it takes is not measured here.
        delay.delayMs = 50;
        server->addFault(delay);
        QCOMPARE(send("GET", dav(QStringLiteral("f.txt"))).status, 200);
    }

    void droppedDownload()
    {
        QVERIFY(server->putFile(alice, QStringLiteral("long.bin"), QByteArray(1 << 20, 'z')));
        DevServerFault fault;
        fault.verb = "GET";
        fault.dropAfterBytes = 1000;
        // Every GET is cut while the fault stands: Qt sends a GET again by itself when a
        // reused connection closes before it has taken in any of the answer.
        fault.count = -1;
        server->addFault(fault);
        // The cut reaches the client as an error or, when the connection closes just as
        // Qt reads it, as an answer that ends early: either way not the whole file.
        const Result r = send("GET", dav(QStringLiteral("long.bin")));
        // The check is on the size received and not on the error, for the reason given above; the
        // file has 1048576 bytes and the cut comes after 1000.
        QVERIFY2(r.body.size() < (1 << 20), "the whole file came down through a cut connection");
        // The same download then succeeds in full, which shows that the cut came from the fault
        // and not from the stored file.
        server->clearFaults();
        QCOMPARE(send("GET", dav(QStringLiteral("long.bin"))).body.size(), 1 << 20);
    }

    void droppedUpload()
    {
        DevServerFault fault;
        fault.verb = "PUT";
        fault.dropAfterBytes = 64 * 1024;
        fault.count = -1; // the network client resends once on a dropped connection
        server->addFault(fault);
        // At 4 MiB the body is 64 times as long as the point of the cut, so the connection breaks
        // well inside the upload.
        const Result r = send("PUT", dav(QStringLiteral("cut.bin")), QByteArray(4 << 20, 'u'));
        QVERIFY(r.error != QNetworkReply::NoError);
        QVERIFY(!server->stat(alice, QStringLiteral("cut.bin")));
        // The client can see the broken connection before the server has finished cleaning up, so
        // the check for leftover partial files is repeated for a while.
        QTRY_VERIFY(QDir(server->dataDir() + QStringLiteral("/uploads")).isEmpty());
        server->clearFaults();
        QCOMPARE(send("PUT", dav(QStringLiteral("cut.bin")), QByteArray(4 << 20, 'u')).status, 201);
    }

    void droppedAnswer()
    {
        // The upload is carried out, only its answer is lost on the way back.
        DevServerFault fault;
        // The counterpart to droppedUpload(): the client sees an error in both cases, but here the
        // file exists afterwards. A sync client has to cope with not knowing which of the two
        // happened.
        fault.verb = "PUT";
        fault.dropAnswer = true;
        fault.count = -1; // also the request the network client sends again
        server->addFault(fault);
        const Result r = send("PUT", dav(QStringLiteral("stored.bin")), "stored");
        QVERIFY(r.error != QNetworkReply::NoError);
        QCOMPARE(server->fileContent(alice, QStringLiteral("stored.bin")), QByteArray("stored"));
        server->clearFaults();
        QCOMPARE(send("GET", dav(QStringLiteral("stored.bin"))).body, QByteArray("stored"));
    }

    void maintenanceMode()
    {
        server->setMaintenanceMode(true);
        const Result r = send("PROPFIND", dav(), discoveryBody, {{"Depth", "0"}});
        QCOMPARE(r.status, 503);
        QVERIFY(r.body.contains(">Sabre\\DAV\\Exception\\ServiceUnavailable<"));
        // The status page has to keep answering during maintenance, as it is where a client learns
        // why everything else returns 503.
        const QJsonObject status = QJsonDocument::fromJson(send("GET", QStringLiteral("/status.php")).body).object();
        QCOMPARE(status.value(QStringLiteral("maintenance")).toBool(), true);
        server->setMaintenanceMode(false);
        QCOMPARE(send("PROPFIND", dav(), discoveryBody, {{"Depth", "0"}}).status, 207);
    }

    void requestLog()
    {
        // Leaves exactly one entry to be found after the request below.
        server->clearRequestLog();
        send("PUT", dav(QStringLiteral("logged file.txt")), "x", {{"X-TB-Mtime", "1234"}});
        const auto log = server->requestLog();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].method, QByteArray("PUT"));
        // The log keeps both forms of the address: the path is decoded, with a real space, and the
        // target is as it came over the wire, with "%20".
        QCOMPARE(log[0].path, dav(QStringLiteral("logged file.txt")));
        QCOMPARE(log[0].target, QByteArray("/remote.php/dav/files/alice/logged%20file.txt"));
        QCOMPARE(log[0].status, 201);
        bool sawMtime = false;
        for (const auto &h : log[0].headers) {
            // Header names are compared without regard to case, since HTTP gives case no meaning
            // and the client library may send them in its own spelling.
            if (h.first.compare("X-TB-Mtime", Qt::CaseInsensitive) == 0)
                sawMtime = h.second == "1234";
            if (h.first.compare("Authorization", Qt::CaseInsensitive) == 0)
                QCOMPARE(h.second, QByteArray("Basic <masked>")); // the password stays out of the log
        }
        QVERIFY(sawMtime);
    }

    void adminInterface()
    {
        // Sends the token alone, without alice's login, so the checks show that the token by
        // itself decides about access.
        auto admin = [&](const QByteArray &verb, const QString &path, const QJsonObject &body,
                         const QByteArray &token) {
            return send(verb, QStringLiteral("/_devserver/") + path, QJsonDocument(body).toJson(),
                {{"X-Devserver-Token", token}, {"Content-Type", "application/json"}}, false);
        };
        QCOMPARE(
            admin("POST", QStringLiteral("users"), {{QStringLiteral("user"), QStringLiteral("carol")}}, "wrong").status,
            403);
        QCOMPARE(
            admin("POST", QStringLiteral("users"),
                {{QStringLiteral("user"), QStringLiteral("carol")}, {QStringLiteral("password"), QStringLiteral("pw")}},
                server->adminToken())
                .status,
            200);
        // The request came in over HTTP and its effect is read from the server object, so both
        // interfaces must work on the same state.
        QVERIFY(server->users().contains(QStringLiteral("carol")));
        // The JSON form of what injectedStatus() sets up in C++. The MKCOL that follows must meet
        // the injected 507 and create nothing.
        QCOMPARE(admin("POST", QStringLiteral("faults"),
                     {{QStringLiteral("verb"), QStringLiteral("MKCOL")}, {QStringLiteral("status"), 507}},
                     server->adminToken())
                     .status,
            200);
        QCOMPARE(send("MKCOL", dav(QStringLiteral("full"))).status, 507);
        // Writes straight into alice's tree. The file's time comes from the query, which urlFor()
        // separates from the path and its space.
        const Result put = send("PUT", QStringLiteral("/_devserver/files/alice/by admin.txt?mtime=1234"), "from admin",
            {{"X-Devserver-Token", server->adminToken()}}, false);
        QCOMPARE(put.status, 200);
        QCOMPARE(server->fileContent(alice, QStringLiteral("by admin.txt")), QByteArray("from admin"));
        QCOMPARE(server->stat(alice, QStringLiteral("by admin.txt"))->mtime, qint64(1234));
        const Result log = admin("GET", QStringLiteral("log"), {}, server->adminToken());
        QCOMPARE(log.status, 200);
        QVERIFY(QJsonDocument::fromJson(log.body).array().size() >= 2);
        // Each control request carries the token in a header, so a log that kept headers unmasked
        // would hand it out to its readers.
        QVERIFY(!log.body.contains(server->adminToken()));
    }

    void avatars()
    {
        // The wanted size is part of the address, in two forms: as a file name, "64.png", and as
        // the last path element. Decoding the image checks the real dimensions and not just the
        // content type.
        const Result r = send("GET", QStringLiteral("/remote.php/dav/avatars/alice/64.png"));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.headers.value("content-type"), QByteArray("image/png"));
        QCOMPARE(QImage::fromData(r.body).size(), QSize(64, 64));
        QCOMPARE(
            QImage::fromData(send("GET", QStringLiteral("/index.php/avatar/alice/32")).body).size(), QSize(32, 32));
        QCOMPARE(send("GET", QStringLiteral("/remote.php/dav/avatars/nobody/64.png")).status, 404);
    }

    void deadProperties()
    {
        QVERIFY(server->putFile(alice, QStringLiteral("p.txt"), "p"));
        // The property lives in the namespace urn:test. It is set with a prefix and asked for
        // below through a default namespace, so the server has to match namespace and name, not
        // the prefix. The ampersand must survive escaping on the way in and out.
        const QByteArray set =
            "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\" xmlns:x=\"urn:test\"><d:set><d:prop>"
            "<x:colour>blue &amp; green</x:colour></d:prop></d:set></d:propertyupdate>";
        QCOMPARE(send("PROPPATCH", dav(QStringLiteral("p.txt")), set).status, 207);
        const QByteArray get = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><colour "
                               "xmlns=\"urn:test\"/></d:prop></d:propfind>";
        Result r = send("PROPFIND", dav(QStringLiteral("p.txt")), get, {{"Depth", "0"}});
        QCOMPARE(
            parseMultistatus(r.body).value(0).props.value(QStringLiteral("colour")), QStringLiteral("blue & green"));

        // Server-computed properties cannot be set, and then nothing of the request is applied.
        const QByteArray etagBefore = server->stat(alice, QStringLiteral("p.txt"))->etag;
        // Puts a protected property and an ordinary one into one request. A PROPPATCH is applied
        // as a whole or not at all, so the first is refused with 403 and the second fails with 424
        // because of it, inside an overall 207.
        const QByteArray protectedSet =
            "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\" xmlns:x=\"urn:test\"><d:set><d:prop>"
            "<d:getetag>forged</d:getetag><x:colour>red</x:colour></d:prop></d:set></d:propertyupdate>";
        r = send("PROPPATCH", dav(QStringLiteral("p.txt")), protectedSet);
        QCOMPARE(r.status, 207);
        QVERIFY(r.body.contains("403 Forbidden"));
        QVERIFY(r.body.contains("424 Failed Dependency"));
        QCOMPARE(server->stat(alice, QStringLiteral("p.txt"))->etag, etagBefore);
        r = send("PROPFIND", dav(QStringLiteral("p.txt")), get, {{"Depth", "0"}});
        QCOMPARE(
            parseMultistatus(r.body).value(0).props.value(QStringLiteral("colour")), QStringLiteral("blue & green"));
    }

    void listingWithLocksAndDeadProperties()
    {
        server->announceLocking(true);
        // In the first round the folder does not exist, so storing fails, the folder is made and
        // the file is stored again. In later rounds the first call already succeeds.
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            QVERIFY(server->putFile(alice, QStringLiteral("L/%1").arg(QLatin1String(name)), name) ||
                (server->mkdir(alice, QStringLiteral("L")) &&
                    server->putFile(alice, QStringLiteral("L/%1").arg(QLatin1String(name)), name)));
        QVERIFY(server->lockFile(alice, QStringLiteral("L/b.txt"), QStringLiteral("bob"), FileLock::User));
        const QByteArray set =
            "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\" xmlns:x=\"urn:test\"><d:set><d:prop>"
            "<x:colour>red</x:colour></d:prop></d:set></d:propertyupdate>";
        QCOMPARE(send("PROPPATCH", dav(QStringLiteral("L/c.txt")), set).status, 207);

        // The client's listing with its seven lock properties, and one property set by a client.
        QByteArray body = discoveryBody;
        QByteArray lockProps;
        for (const char *p : {"lock", "lock-owner-displayname", "lock-owner", "lock-owner-type", "lock-owner-editor",
                 "lock-time", "lock-timeout"})
            lockProps += "    <" + QByteArray(p) + " xmlns=\"" + DavNamespaces::serverExtra + "\" />\n";
        // Adds the extra properties in front of the last one, keeping the document well formed.
        body.replace("    <is-mount-root", lockProps + "    <colour xmlns=\"urn:test\" />\n    <is-mount-root");
        const Result r = send("PROPFIND", dav(QStringLiteral("L/")), body, {{"Depth", "1"}});
        QCOMPARE(r.status, 207);
        const auto entries = parseMultistatus(r.body);
        QCOMPARE(entries.size(), 4);
        QCOMPARE(entries[0].props.value(QStringLiteral("resourcetype")), QStringLiteral("<collection></collection>"));
        // The folder has no lock state, so the property is reported as missing, while a file
        // without a lock has the value 0.
        QVERIFY(entries[0].missing.contains(QStringLiteral("lock")));
        // Entry 0 is the folder. The three files differ on purpose, plain, locked and with a
        // client's property, so values that slipped from one item to the next while building the
        // listing would be noticed.
        for (int i = 1; i < 4; ++i) {
            const Entry &e = entries[i];
            const bool locked = e.href.endsWith(QLatin1String("b.txt"));
            QCOMPARE(e.props.value(QStringLiteral("lock")), locked ? QStringLiteral("1") : QStringLiteral("0"));
            QCOMPARE(e.props.value(QStringLiteral("lock-owner")), locked ? QStringLiteral("bob") : QString());
            QCOMPARE(e.props.value(QStringLiteral("lock-owner-displayname")),
                locked ? QStringLiteral("bob") : QString()); // bob has no display name of his own
            // The time of a lock exists only for the locked file; for the others it must be among
            // the missing properties.
            QCOMPARE(e.missing.contains(QStringLiteral("lock-time")), !locked);
            QCOMPARE(e.props.value(QStringLiteral("colour")),
                e.href.endsWith(QLatin1String("c.txt")) ? QStringLiteral("red") : QString());
            // The file name is taken from the last segment of the href, so each entry is compared
            // with its own item whatever order they come in.
            QCOMPARE(e.props.value(QStringLiteral("getetag")),
                QStringLiteral("\"%1\"").arg(QString::fromLatin1(
                    server->stat(alice, QStringLiteral("L/") + e.href.section(QLatin1Char('/'), -1))->etag)));
        }
    }

    void httpDates_data()
    {
        QTest::addColumn<qint64>("secs");
        QTest::addColumn<QByteArray>("date");
        QTest::newRow("epoch") << qint64(0) << QByteArray("Thu, 01 Jan 1970 00:00:00 GMT");
        QTest::newRow("leap day") << qint64(951782400) << QByteArray("Tue, 29 Feb 2000 00:00:00 GMT");
        // 2100 is divisible by 100 but not by 400 and so has no 29 February. The value is 59 days
        // after New Year, 31 for January and 28 for February, which must come out as 1 March.
        QTest::newRow("no leap day in 2100") << qint64(4107542400) << QByteArray("Mon, 01 Mar 2100 00:00:00 GMT");
        QTest::newRow("some time") << qint64(1700000000) << QByteArray("Tue, 14 Nov 2023 22:13:20 GMT");
        QTest::newRow("last second") << DavHandler::latestHttpDate << QByteArray("Fri, 31 Dec 9999 23:59:59 GMT");
        // Times outside the range are held to its nearest end, so an HTTP date always has a
        // four-digit year and never lies before 1970.
        QTest::newRow("before 1970") << qint64(-5) << QByteArray("Thu, 01 Jan 1970 00:00:00 GMT");
        QTest::newRow("after 9999") << DavHandler::latestHttpDate + 1 << QByteArray("Fri, 31 Dec 9999 23:59:59 GMT");
    }

    void httpDates()
    {
        QFETCH(qint64, secs);
        QFETCH(QByteArray, date);
        QCOMPARE(DavHandler::httpDate(secs), date);
    }

    void statusAnswersGetAndHeadOnly_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("status");
        QTest::newRow("GET") << QByteArray("GET") << 200;
        QTest::newRow("HEAD") << QByteArray("HEAD") << 200;
        QTest::newRow("POST") << QByteArray("POST") << 405;
        QTest::newRow("PUT") << QByteArray("PUT") << 405;
        QTest::newRow("DELETE") << QByteArray("DELETE") << 405;
    }

    void statusAnswersGetAndHeadOnly()
    {
        QFETCH(QByteArray, verb);
        QFETCH(int, status);
        // The body is sent along for every verb except HEAD, which the helper sends without one.
        const Result r = send(verb, QStringLiteral("/status.php"), "x", {}, false);
        QCOMPARE(r.status, status);
        // A 405 has to list the allowed methods in its Allow header.
        if (status == 405)
            QCOMPARE(r.headers.value("allow"), QByteArray("GET, HEAD"));
    }

    void putWithContentRangeIsRefused()
    {
        QVERIFY(server->putFile(alice, QStringLiteral("whole.txt"), "the whole file"));
        // The range claims bytes 0 to 2 of 14, the length of the stored text. A server that
        // ignored the header would take "abc" for the whole new content and cut the file down to
        // three bytes, so it must refuse.
        const Result r = send("PUT", dav(QStringLiteral("whole.txt")), "abc", {{"Content-Range", "bytes 0-2/14"}});
        QCOMPARE(r.status, 400);
        QCOMPARE(server->fileContent(alice, QStringLiteral("whole.txt")), QByteArray("the whole file"));
        QCOMPARE(send("PUT", dav(QStringLiteral("part.txt")), "abc", {{"Content-Range", "bytes 0-2/14"}}).status, 400);
        QVERIFY(!server->stat(alice, QStringLiteral("part.txt")));
    }

    // Answers decided while the body still arrives reach the client, whether the body's
    // length is announced or it comes in chunks.
    void earlyAnswersArrive_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("how"); // 0: Qt's client, 1: chunked, 2: waiting for 100-continue
        QTest::addColumn<int>("status");
        const int big = 17 * 1024 * 1024;
        QTest::newRow("body too large, length known") << QByteArray("PROPFIND") << QString() << big << 0 << 413;
        QTest::newRow("body too large, chunked") << QByteArray("PROPFIND") << QString() << big << 1 << 413;
        QTest::newRow("body too large, client waits") << QByteArray("PROPFIND") << QString() << big << 2 << 413;
        // "small bound" is no path but a marker: the test then starts a server that holds at most
        // 100 KiB of bodies in memory, and 200 KiB are sent. That shortage is answered with 503,
        // as it may pass, unlike the 413 for a body that is too large by itself.
        QTest::newRow("bodies in memory beyond the bound, length known")
            << QByteArray("PROPFIND") << QStringLiteral("small bound") << 200 * 1024 << 0 << 503;
        QTest::newRow("bodies in memory beyond the bound, chunked")
            << QByteArray("PROPFIND") << QStringLiteral("small bound") << 200 * 1024 << 1 << 503;
        QTest::newRow("disk write fails")
            << QByteArray("PUT") << QStringLiteral("x.bin") << 3 * 1024 * 1024 << 0 << 507;
        QTest::newRow("disk write fails, chunked")
            << QByteArray("PUT") << QStringLiteral("x.bin") << 3 * 1024 * 1024 << 1 << 507;
    }

    void earlyAnswersArrive()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(int, size);
        QFETCH(int, how);
        QFETCH(int, status);
        // Sets up the server with the small memory limit. The path is then cleared so that the
        // request goes to the root of alice's tree.
        if (path == QLatin1String("small bound")) {
            DevServerOptions options;
            options.memoryBodiesLimit = 100 * 1024;
            server = std::make_unique<DevServer>(options);
            server->addUser(alice, secret);
            QVERIFY(server->start());
            path.clear();
        }
        // A failing disk: files of this process may not grow beyond 1 MiB for a while.
        struct rlimit before
        {
        };
        const bool limitFiles = status == 507;
        // The server shares this process, so the limit hits its writes. By default the system ends
        // a process that exceeds it with SIGXFSZ; with the signal ignored, the write fails with an
        // error that the server can answer with 507.
        if (limitFiles) {
            ::signal(SIGXFSZ, SIG_IGN);
            QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
            // Only the soft limit is lowered. The hard limit stays, so the old value can be
            // restored below without special rights. No check that returns early may run between
            // the two calls in these rows, or the limit would stay for all later tests.
            struct rlimit small = before;
            small.rlim_cur = 1024 * 1024;
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const QByteArray body(size, '<');
        QByteArray answer;
        int got = 0;
        if (how > 0) {
            answer = rawSend(verb, dav(path).toUtf8(), body, how == 1, how == 2);
            // "HTTP/1.1 " takes nine characters, so the three digits of the status start at
            // position 9. An empty answer gives 0, which matches no row.
            got = answer.mid(9, 3).toInt();
            if (how == 2)
                QVERIFY(!answer.contains("100 Continue")); // refused before the body was sent
        } else {
            got = send(verb, dav(path), body, {{"Depth", "0"}}).status;
        }
        if (limitFiles)
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &before), 0);
        QCOMPARE(got, status);
        // Part of the body reached the disk before the write failed, and it must not show up as a
        // file.
        QVERIFY(!server->stat(alice, QStringLiteral("x.bin")));
        // Nothing stays counted: the next request is served.
        nam.clearAccessCache();
        // Uses the same server, which must have released the memory counted for the refused body;
        // its own body is far below even the small limit.
        QCOMPARE(send("PROPFIND", dav(), discoveryBody, {{"Depth", "0"}}).status, 207);
    }

    void dataSurvivesRestart()
    {
        QTemporaryDir dir;
        DevServerOptions options;
        options.dataDir = dir.path();
        qint64 id = 0;
        QByteArray etag;
        {
            // The inner block ends before the second server is made, so the first has closed its
            // files and the two are never open on the same folder together.
            DevServer first(options);
            QVERIFY(first.start());
            // No user was registered on this server; storing through the object works without one.
            QVERIFY(first.putFile(alice, QStringLiteral("keep.txt"), "kept"));
            id = first.stat(alice, QStringLiteral("keep.txt"))->fileId;
            etag = first.stat(alice, QStringLiteral("keep.txt"))->etag;
        }
        DevServer second(options);
        QVERIFY(second.start());
        const auto item = second.stat(alice, QStringLiteral("keep.txt"));
        QVERIFY(item);
        QCOMPARE(item->fileId, id);
        QCOMPARE(item->etag, etag);
        QCOMPARE(second.fileContent(alice, QStringLiteral("keep.txt")), QByteArray("kept"));
        QVERIFY(second.putFile(alice, QStringLiteral("keep.txt"), "new"));
        // Comparing with the value from before the restart shows that ETags do not start over. A
        // client that had kept the old one would otherwise miss the change.
        QVERIFY(second.stat(alice, QStringLiteral("keep.txt"))->etag != etag); // no ETag is handed out twice
    }

    void https()
    {
        QString error;
        // On failure the result is null and the reason is in the string, which the next check
        // prints.
        const auto secure = DevServerClient::startHttpsServer(alice, secret, &error);
        QVERIFY2(secure, qPrintable(error));
        QCOMPARE(secure->url().scheme(), QStringLiteral("https"));
        QCOMPARE(QSslCertificate::fromData(secure->certificatePem()).size(), 1);

        QNetworkRequest req(QUrl(secure->url().toString() + QStringLiteral("status.php")));
        // The server made its certificate itself, so no system store knows it. Without these
        // settings the handshake would fail before any request is sent.
        req.setSslConfiguration(DevServerClient::trusting(*secure));
        QNetworkReply *reply = nam.get(req);
        // Watching after the request was started is early enough, as the reply reports its end
        // only once the event loop runs.
        QSignalSpy done(reply, &QNetworkReply::finished);
        QVERIFY(done.wait(30000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("installed")).toBool());
        reply->deleteLater();
    }
};

// Runs without a GUI application, so no display is needed; QImage, used for the avatars, works
// without one. The generated code included below is needed because the class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestDevServer)
#include "testdevserver.moc"
