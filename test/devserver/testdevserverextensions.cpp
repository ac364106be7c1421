// The development server's uploads beyond a plain PUT, locks, log-in flow, app passwords,
// remote wipe and push notifications, seen through a Qt network client.
#include "davnamespaces.h"
#include "devserver.h"
#include "devserverclient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>

using namespace TBK;
using namespace DevServerClient;

namespace {
// The default login of send(), sendMultipart() and the hand-built requests below. The paths made
// by dav() and uploads() spell the user name out, so another name here has to be changed there as
// well.
const QString alice = QStringLiteral("alice");
const QString secret = QStringLiteral("s3cret");

// Names each lock property one by one, so that the server's answer holds exactly what
// lockAndUnlock() reads. The namespace comes from DavNamespaces, which keeps the request in step
// with the server's constant.
const QByteArray lockPropfind = QByteArrayLiteral("<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" xmlns:x=\"") +
    DavNamespaces::serverExtra +
    "\"><d:prop><x:lock/><x:lock-owner/><x:lock-owner-displayname/><x:lock-owner-type/><x:lock-time/>"
    "<x:lock-timeout/></d:prop></d:propfind>";

// The text of the first element with this local name.
QString xmlValue(const QByteArray &body, const QString &name)
{
    // Namespaces are ignored, so two elements with the same local name are told apart only by
    // their order in the body. The reader is also at its end after a parse error, so a broken body
    // ends the loop like a missing element does, with a null string. A comparison with "0" or "1"
    // therefore fails on a missing element.
    QXmlStreamReader r(body);
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && r.name() == name)
            return r.readElementText();
    }
    return QString();
}
} // namespace

// Each test, and each row of a data-driven test, talks over real HTTP to a server of its own that
// init() starts and cleanup() destroys. The usual pattern is to send a request through send(),
// check the status, and then look into the same server object in process with stat() or
// fileContent(). That second look shows what was really stored, independent of what the answer
// claimed. Tests that need a data folder replace the server from init() with one made from their
// own DevServerOptions.
class TestDevServerExtensions : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevServer> server;
    // Shared by all tests and longer-lived than the servers it talks to. It keeps connections open
    // for reuse, which is why init() and the restart test clear its cache after a server was
    // replaced.
    QNetworkAccessManager nam;

    QUrl urlFor(const QString &path) const
    {
        // setPath() takes the path in decoded form and QUrl encodes it when the request is
        // written. Callers therefore pass plain names; a percent sign in a path would be sent as a
        // literal percent sign, not as the start of an escape.
        QUrl u = server->url();
        u.setPath(path);
        return u;
    }

    // The relative path comes without a leading slash. With no argument the result is the user's
    // root folder with its trailing slash, as the PROPFIND requests on the root use it.
    static QString dav(const QString &rel = QString()) { return QStringLiteral("/remote.php/dav/files/alice/") + rel; }
    // The place of uploads that are put together by a MOVE: first the upload's id, then a chunk
    // number such as "00001", or ".file" for the assembled whole.
    static QString uploads(const QString &rel) { return QStringLiteral("/remote.php/dav/uploads/alice/") + rel; }

    // Sends one request to the test's server and returns the finished answer. The headers are
    // taken by value because the login is added to them.
    Result send(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray(),
        Headers headers = {}, const QString &password = secret, const QString &user = alice)
    {
        // A null password, written QString(), means no Authorization header at all, as anonymous
        // requests and those with the admin token need it. An empty password that is not null
        // would still be sent as a login.
        if (!password.isNull())
            headers.prepend({"Authorization", basic(user, password)});
        return DevServerClient::send(nam, urlFor(path), verb, body, headers);
    }

    // A Destination header carries a full URL in encoded form, not just a path, so the name goes
    // through urlFor() and is escaped here.
    QByteArray destination(const QString &rel) const { return urlFor(dav(rel)).toEncoded(); }

    // Posts a bulk request and waits for its answer. It takes over the multipart object, so
    // callers create it with new and must not touch it afterwards.
    Result sendMultipart(QHttpMultiPart *multi, const QString &password = secret)
    {
        QNetworkRequest req(urlFor(QStringLiteral("/remote.php/dav/bulk")));
        req.setRawHeader("Authorization", basic(alice, password));
        QNetworkReply *reply = nam.post(req, multi);
        // The body is read while the request is being sent, so it has to live at least as long as
        // the reply. As the reply's child it is deleted together with it.
        multi->setParent(reply);
        return finish(reply);
    }

    // Adds one file to a bulk request. Path, size, checksum and modification time travel as
    // headers of the part; the path starts with a slash and is relative to the user's root folder.
    static void addPart(QHttpMultiPart *multi, const QByteArray &path, const QByteArray &content,
        const QByteArray &md5 = QByteArray(), const Headers &extra = {})
    {
        QHttpPart part;
        part.setRawHeader("Content-Length", QByteArray::number(content.size()));
        part.setRawHeader("Content-Type", "application/octet-stream");
        // The checksum is computed from the content unless the caller gives one. The test is for
        // null, not for empty, so the default argument QByteArray() stands for "compute it".
        part.setRawHeader("X-File-MD5",
            md5.isNull() ? "MD5:" + QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex() : md5);
        part.setRawHeader("X-File-Mtime", "1700000000");
        part.setRawHeader("X-File-Path", path);
        // These come last because setting a header again replaces its earlier value. That is how a
        // test announces a wrong Content-Length: 3 for a body of 21 bytes.
        for (const auto &h : extra)
            part.setRawHeader(h.first, h.second);
        part.setBody(content);
        multi->append(part);
    }

    // Polls a job URL as a client does until it reports an outcome.
    QJsonObject pollJob(const QByteArray &location)
    {
        // Asks at most ten times, without a pause between the requests. An answer other than 200
        // ends the loop too, and its body is returned as it parses. A job still "started" after
        // the tenth request gives an empty object, so the caller's comparison with "finished" or
        // "error" fails.
        for (int i = 0; i < 10; ++i) {
            const Result r = send("GET", QString::fromUtf8(location));
            const QJsonObject status = QJsonDocument::fromJson(r.body).object();
            if (r.status != 200 || status.value(QStringLiteral("status")).toString() != QLatin1String("started"))
                return status;
        }
        return QJsonObject();
    }

private Q_SLOTS:
    // Runs before each test function and before each data row, so nothing stored by one row is
    // there for the next. Most uploads go to Docs, so it is made here in process; bob is there to
    // hold locks and to be refused access to what belongs to alice.
    void init()
    {
        server = std::make_unique<DevServer>();
        QVERIFY(server->addUser(alice, secret, QStringLiteral("Alice Liddell")));
        QVERIFY(server->addUser(QStringLiteral("bob"), QStringLiteral("bobpw"), QStringLiteral("Bob Builder")));
        QString error;
        QVERIFY2(server->start(&error), qPrintable(error));
        QVERIFY(server->mkdir(alice, QStringLiteral("Docs")));
        // The connections kept from the previous test lead to a server that no longer exists.
        nam.clearAccessCache();
    }

    // Also runs after a failed test. A test may have reset the server itself; resetting an empty
    // pointer does nothing.
    void cleanup() { server.reset(); }

    // Covers uploads whose chunks are plain PUTs to names ending in "-chunking-", a transfer id,
    // the number of chunks and an index counted from 0. Here 25 bytes go in three chunks of 10, 10
    // and 5 bytes.
    void chunkedUploadByName()
    {
        const QByteArray content = QByteArray(10, 'a') + QByteArray(10, 'b') + QByteArray(5, 'c');
        const Headers chunked {{"TB-Chunked", "1"}, {"TB-Total-Length", "25"}, {"TB-Chunk-Size", "10"}};
        // mid() stops at the end of the content, so index 2 gives the bytes from 20 on, which are
        // 5 and not 10. The extra headers follow the common ones; the test below relies on a
        // second TB-Total-Length taking the place of the 25.
        auto chunk = [&](int index, const Headers &more = {}) {
            return send("PUT", dav(QStringLiteral("Docs/big.bin-chunking-4711-3-%1").arg(index)),
                content.mid(index * 10, 10), chunked + more);
        };
        // Chunks arrive in any order; only the one that completes the set answers with an ETag.
        Result r = chunk(1);
        QCOMPARE(r.status, 201);
        QVERIFY(!r.headers.contains("etag"));
        QVERIFY(!server->stat(alice, QStringLiteral("Docs/big.bin")));
        QCOMPARE(chunk(0).status, 201);

        // A last chunk that does not add up to the announced length completes nothing ...
        r = chunk(2, {{"TB-Total-Length", "26"}});
        QCOMPARE(r.status, 400);
        QVERIFY(!server->stat(alice, QStringLiteral("Docs/big.bin")));
        // ... and sending it again completes the file from the chunks kept.
        r = chunk(2, {{"TB-Checksum", "SHA1:abc"}, {"X-TB-Mtime", "1600000000"}});
        QCOMPARE(r.status, 201);
        const auto item = server->stat(alice, QStringLiteral("Docs/big.bin"));
        QVERIFY(item);
        // Headers carry the ETag in quotes, while the stored item has it without. The same holds
        // for the comparisons further down.
        QCOMPARE(r.headers.value("etag"), '"' + item->etag + '"');
        QCOMPARE(r.headers.value("tb-fileid"), server->publicFileId(item->fileId));
        QCOMPARE(r.headers.value("x-tb-mtime"), QByteArray("accepted"));
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/big.bin")), content);
        QCOMPARE(item->mtime, 1600000000);
        QCOMPARE(item->checksums, QByteArray("SHA1:abc"));
        // A chunk must not show up as a file under the name it was sent to.
        QVERIFY(!server->stat(alice, QStringLiteral("Docs/big.bin-chunking-4711-3-2")));

        // With a count of 2 the valid indexes are 0 and 1, so index 2 is refused.
        QCOMPARE(send("PUT", dav(QStringLiteral("Docs/x-chunking-1-2-2")), "x", chunked).status, 400);
    }

    // Covers uploads into a collection: MKCOL opens it, PUTs fill it with chunks numbered from
    // 00001, and a MOVE of its ".file" to the destination puts the file together. PROPFIND on the
    // collection lists what has arrived, which lets a client continue after an interruption.
    void chunkedUploadResumed()
    {
        const QString id = QStringLiteral("918273");
        const Headers dest {{"Destination", destination(QStringLiteral("Docs/movie.bin"))}};
        QCOMPARE(send("MKCOL", uploads(id), {}, dest + Headers {{"TB-Total-Length", "12"}}).status, 201);
        QCOMPARE(send("PUT", uploads(id + QStringLiteral("/00001")), "aaaa", dest).status, 201);
        QCOMPARE(send("PUT", uploads(id + QStringLiteral("/00002")), "bbbb", dest).status, 201);

        // The client comes back later and asks what is already there.
        nam.clearAccessCache();
        Result r = send("PROPFIND", uploads(id), {}, {{"Depth", "1"}});
        QCOMPARE(r.status, 207);
        const auto entries = parseMultistatus(r.body);
        // The collection itself comes first, followed by its two chunks in the order of their
        // numbers.
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries[0].href, uploads(id + QLatin1Char('/')));
        QCOMPARE(entries[1].href, uploads(id + QStringLiteral("/00001")));
        QCOMPARE(entries[1].props.value(QStringLiteral("getcontentlength")), QStringLiteral("4"));
        QCOMPARE(entries[2].props.value(QStringLiteral("getcontentlength")), QStringLiteral("4"));

        // The missing third chunk brings the sum to 4 + 4 + 4 = 12, the length announced in the
        // MKCOL and again in the MOVE.
        QCOMPARE(send("PUT", uploads(id + QStringLiteral("/00003")), "cccc", dest).status, 201);
        r = send("MOVE", uploads(id + QStringLiteral("/.file")), {},
            dest + Headers {{"TB-Total-Length", "12"}, {"X-TB-Mtime", "1500000000"}, {"TB-Checksum", "MD5:00"}});
        // 201 because nothing had this name before. The tests that assemble over an existing file
        // expect 204.
        QCOMPARE(r.status, 201);
        const auto item = server->stat(alice, QStringLiteral("Docs/movie.bin"));
        QVERIFY(item);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/movie.bin")), QByteArray("aaaabbbbcccc"));
        QCOMPARE(r.headers.value("tb-fileid"), server->publicFileId(item->fileId));
        QCOMPARE(r.headers.value("etag"), '"' + item->etag + '"');
        QCOMPARE(item->mtime, 1500000000);
        // "MD5:00" is not the checksum of this content, yet the upload is accepted: TB-Checksum is
        // stored as the client sent it and not compared with the bytes. In a bulk request the
        // X-File-MD5 of a part is compared.
        QCOMPARE(item->checksums, QByteArray("MD5:00"));
        QCOMPARE(send("PROPFIND", uploads(id), {}, {{"Depth", "1"}}).status, 404); // gone once assembled
    }

    // A chunk sent again replaces the one before (a client sends a file that fits in one
    // chunk again as that chunk). Once the file is complete its chunks leave the data
    // folder, after the answer; what an earlier run left to remove goes at the start.
    void chunkSentAgainReplacesIt()
    {
        // Declared before the server is replaced, because the server works in this folder. The
        // test resets the server itself further down, so the folder outlives it.
        QTemporaryDir data;
        // Stands for an upload that an earlier run set aside but did not get to delete. It has to
        // exist before start(), as that is when such leftovers are cleared.
        QVERIFY(QDir().mkpath(data.filePath(QStringLiteral("discarded/7-1"))));
        // Opening for writing creates an empty file; the temporary QFile closes it again at the
        // end of the statement.
        QVERIFY(QFile(data.filePath(QStringLiteral("discarded/7-1/00001"))).open(QIODevice::WriteOnly));
        DevServerOptions options;
        options.dataDir = data.path();
        // This replaces the server that init() started, so the user and the Docs folder have to be
        // set up once more.
        server = std::make_unique<DevServer>(options);
        QVERIFY(server->addUser(alice, secret, QStringLiteral("Alice Liddell")));
        QString error;
        QVERIFY2(server->start(&error), qPrintable(error));
        QVERIFY(server->mkdir(alice, QStringLiteral("Docs")));
        QVERIFY(!QFileInfo::exists(data.filePath(QStringLiteral("discarded/7-1"))));

        const QString id = QStringLiteral("5150");
        const Headers dest {{"Destination", destination(QStringLiteral("Docs/one.bin"))}};
        QCOMPARE(send("MKCOL", uploads(id), {}, dest + Headers {{"TB-Total-Length", "8"}}).status, 201);
        QCOMPARE(send("PUT", uploads(id + QStringLiteral("/00001")), "aa", dest).status, 201);
        // 204 tells that a chunk of this number was there and has been replaced; the first one got
        // 201.
        QCOMPARE(send("PUT", uploads(id + QStringLiteral("/00001")), "aaaabbbb", dest).status, 204);
        const auto entries = parseMultistatus(send("PROPFIND", uploads(id), {}, {{"Depth", "1"}}).body);
        // Still one chunk beside the collection, now with 8 bytes. Had both versions been kept or
        // joined, there would be three entries or a length of 10.
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[1].props.value(QStringLiteral("getcontentlength")), QStringLiteral("8"));
        const Result r = send("MOVE", uploads(id + QStringLiteral("/.file")), {},
            dest + Headers {{"TB-Total-Length", "8"}, {"TB-Checksum", "SHA1:00"}});
        QCOMPARE(r.status, 201);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/one.bin")), QByteArray("aaaabbbb"));
        QCOMPARE(send("PROPFIND", uploads(id), {}, {{"Depth", "1"}}).status, 404);

        server.reset(); // waits for the removal
        // Searches the whole data folder, hidden entries included, for the chunk's name and for
        // any name with the upload's id in it. This also finds a chunk that was merely moved
        // elsewhere instead of being deleted.
        QDirIterator left(data.path(), {QStringLiteral("00001"), QStringLiteral("*5150*")},
            QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        // next() is called just when there is an entry, to name the leftover in the failure
        // message.
        QVERIFY2(!left.hasNext(), qPrintable(left.hasNext() ? left.next() : QString()));
        QVERIFY(QDir(data.filePath(QStringLiteral("discarded"))).isEmpty());
    }

    // "If-None-Match: *" creates a file only while nothing has its name, on every way an
    // upload completes: a plain PUT, the chunk that completes a set, the MOVE that assembles
    // an upload and a part of a bulk request. A refused upload leaves the file as it was.
    void uploadsOnlyCreateWithIfNoneMatch_data()
    {
        // Four ways times two states make eight rows. The test compares the names below literally
        // and treats anything that is not PUT, chunk or MOVE as a bulk request, so a new way needs
        // a branch of its own there.
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("exists");
        for (const char *way : {"PUT", "chunk", "MOVE", "bulk"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, name taken").arg(QLatin1String(way))))
                << QString::fromLatin1(way) << true;
            QTest::newRow(qPrintable(QStringLiteral("%1, name free").arg(QLatin1String(way))))
                << QString::fromLatin1(way) << false;
        }
    }

    void uploadsOnlyCreateWithIfNoneMatch()
    {
        // The branches send the same content in their own way and reduce the outcome to one
        // status, 201 or 412, so the two checks at the end hold for all of them.
        QFETCH(QString, way);
        QFETCH(bool, exists);
        const QString path = QStringLiteral("Docs/new.txt");
        if (exists)
            QVERIFY(server->putFile(alice, path, "the other computer's"));
        const QByteArray content = "mine";
        const Headers condition {{"If-None-Match", "*"}};
        int status = 0;
        if (way == QLatin1String("PUT")) {
            status = send("PUT", dav(path), content, condition).status;
        } else if (way == QLatin1String("chunk")) {
            // Two chunks of 2 bytes make the 4 announced. The first goes without the condition;
            // what counts is the condition on the chunk that completes the file.
            const Headers chunked {{"TB-Chunked", "1"}, {"TB-Total-Length", "4"}, {"TB-Chunk-Size", "2"}};
            QCOMPARE(send("PUT", dav(path + QStringLiteral("-chunking-77-2-0")), "mi", chunked).status, 201);
            status = send("PUT", dav(path + QStringLiteral("-chunking-77-2-1")), "ne", chunked + condition).status;
        } else if (way == QLatin1String("MOVE")) {
            // Opening the collection and sending the chunk say nothing about the target name, so
            // they succeed even when it is taken. The condition belongs to the MOVE, which is the
            // request that would write the file.
            const Headers dest {{"Destination", destination(path)}};
            QCOMPARE(send("MKCOL", uploads(QStringLiteral("cond")), {}, dest).status, 201);
            QCOMPARE(send("PUT", uploads(QStringLiteral("cond/00001")), content, dest).status, 201);
            status = send("MOVE", uploads(QStringLiteral("cond/.file")), {},
                dest + condition + Headers {{"TB-Total-Length", "4"}})
                         .status;
        } else {
            // A bulk request answers 200 as a whole and reports on its parts inside the body. The
            // second part has no condition and must be stored in both rows: one refused part does
            // not hold up the others.
            auto *multi = new QHttpMultiPart(QHttpMultiPart::RelatedType);
            addPart(multi, "/" + path.toUtf8(), content, QByteArray(), condition);
            addPart(multi, "/Docs/other.txt", "stored anyway");
            const Result r = sendMultipart(multi);
            QCOMPARE(r.status, 200);
            const QJsonObject reply = QJsonDocument::fromJson(r.body).object();
            const QJsonObject part = reply.value(QLatin1Char('/') + path).toObject();
            // The default of true makes a missing entry count as refused. With the name free this
            // fails the status check; with the name taken the check of the message catches it.
            status = part.value(QStringLiteral("error")).toBool(true) ? 412 : 201;
            if (exists)
                QVERIFY(part.value(QStringLiteral("message")).toString().contains(QLatin1String("If-None-Match")));
            QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/other.txt")), QByteArray("stored anyway"));
        }
        // 412 is the standard status for a failed precondition. After a refusal the content must
        // be that of the file already there, which also rules out a partly written one.
        QCOMPARE(status, exists ? 412 : 201);
        QCOMPARE(server->fileContent(alice, path), exists ? QByteArray("the other computer's") : content);
    }

    // Chunks are kept in the data folder and not just in memory, so an upload begun on one server
    // can be finished on the next one that is given the same folder.
    void chunkedUploadSurvivesRestart()
    {
        QTemporaryDir data;
        DevServerOptions options;
        options.dataDir = data.path();
        server = std::make_unique<DevServer>(options);
        server->addUser(alice, secret);
        QVERIFY(server->start());
        const Headers dest {{"Destination", destination(QStringLiteral("kept.bin"))}};
        QCOMPARE(send("MKCOL", uploads(QStringLiteral("31")), {}, dest).status, 201);
        QCOMPARE(send("PUT", uploads(QStringLiteral("31/00001")), "first", dest).status, 201);

        // The new object is constructed while the old one still exists; the assignment then
        // destroys the old one, before start() is called on the new one. Users are added again, so
        // the test asks nothing of the data folder but the files and chunks.
        server = std::make_unique<DevServer>(options);
        server->addUser(alice, secret);
        QVERIFY(server->start());
        nam.clearAccessCache();
        const auto entries =
            parseMultistatus(send("PROPFIND", uploads(QStringLiteral("31")), {}, {{"Depth", "1"}}).body);
        // The collection and the chunk "first" with its 5 bytes, both known to a server that never
        // received them.
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[1].props.value(QStringLiteral("getcontentlength")), QStringLiteral("5"));
        QCOMPARE(send("PUT", uploads(QStringLiteral("31/00002")), "second", dest).status, 201);
        // No TB-Total-Length here: without an announced length the chunks are put together as they
        // are, "first" and then "second".
        QCOMPARE(send("MOVE", uploads(QStringLiteral("31/.file")), {}, dest).status, 201);
        QCOMPARE(server->fileContent(alice, QStringLiteral("kept.bin")), QByteArray("firstsecond"));
    }

    // Walks through one upload and its refusals in order. Each step builds on the state that the
    // previous one left, so the order of the requests matters.
    void chunkedUploadRefusals()
    {
        const QString id = QStringLiteral("5555");
        const Headers dest {{"Destination", destination(QStringLiteral("Docs/a.txt"))}};
        QCOMPARE(send("PUT", uploads(id + QStringLiteral("/00001")), "x", dest).status, 409); // no collection yet
        QCOMPARE(send("MKCOL", uploads(id), {}, dest).status, 201);
        // A second MKCOL of the same id is refused and leaves the open collection usable, as the
        // next PUT shows.
        QCOMPARE(send("MKCOL", uploads(id), {}, dest).status, 405);
        QCOMPARE(send("PUT", uploads(id + QStringLiteral("/00001")), "12345", dest).status, 201);
        // Names in the collection are chunk numbers, so a name like this one is refused before it
        // can become a file.
        QCOMPARE(send("PUT", uploads(id + QStringLiteral("/..hidden")), "x", dest).status, 400);
        // The login is alice's but the path is bob's. The answer is 403, although no upload with
        // this id exists there that could be reported as missing.
        QCOMPARE(
            send("PROPFIND", QStringLiteral("/remote.php/dav/uploads/bob/") + id, {}, {{"Depth", "1"}}).status, 403);

        // From here on the target exists, so the MOVE that succeeds in the end answers 204 and not
        // 201.
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/a.txt"), "old"));
        const QByteArray etag = server->stat(alice, QStringLiteral("Docs/a.txt"))->etag;
        // The start of a WebDAV If header, which ties an ETag to a URL. It breaks off after the
        // opening quote, so that each request below can add its own ETag and the closing "]) part;
        // the complete form is <URL> (["etag"]).
        const QByteArray ifHeader = '<' + destination(QStringLiteral("Docs/a.txt")) + "> ([\"";
        // The one chunk holds 5 bytes while 6 are announced. The message names both numbers.
        Result r = send("MOVE", uploads(id + QStringLiteral("/.file")), {}, dest + Headers {{"TB-Total-Length", "6"}});
        QCOMPARE(r.status, 400);
        QVERIFY(r.body.contains("do not sum up to 6 but to 5 bytes"));
        // The length is right this time, so it is the condition alone that fails, and the old file
        // stays.
        r = send("MOVE", uploads(id + QStringLiteral("/.file")), {},
            dest + Headers {{"TB-Total-Length", "5"}, {"If", ifHeader + "other\"])"}});
        QCOMPARE(r.status, 412);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/a.txt")), QByteArray("old"));
        // The chunks survive a refused MOVE, so the right condition completes it.
        r = send("MOVE", uploads(id + QStringLiteral("/.file")), {},
            dest + Headers {{"TB-Total-Length", "5"}, {"If", ifHeader + etag + "\"])"}});
        QCOMPARE(r.status, 204);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/a.txt")), QByteArray("12345"));

        // An upload can also be given up: DELETE drops the collection, and a second DELETE no
        // longer finds it.
        QCOMPARE(send("MKCOL", uploads(QStringLiteral("77")), {}, dest).status, 201);
        QCOMPARE(send("DELETE", uploads(QStringLiteral("77"))).status, 204);
        QCOMPARE(send("DELETE", uploads(QStringLiteral("77"))).status, 404);
    }

    // A client that lost the answer may send its MOVE again while the first is still at work.
    // However many arrive, the file may be assembled once, and each success has to describe that
    // one version.
    void concurrentMovesAssembleOnce()
    {
        const QString id = QStringLiteral("concurrent");
        const Headers dest {{"Destination", destination(QStringLiteral("Docs/big.bin"))}};
        QCOMPARE(send("MKCOL", uploads(id), {}, dest).status, 201);
        QByteArray content;
        for (int i = 1; i <= 4; ++i) {
            // Four chunks of 4 MiB, filled with "b" to "e", so that chunks in the wrong order
            // would show in the content. Together they are 16 MiB, enough to keep an assembly busy
            // while the other requests come in.
            const QByteArray chunk(4 * 1024 * 1024, char('a' + i));
            // The offset is the number of bytes before this chunk: 0 for the first, 4194304 for
            // the second, and so on. content grows after the PUT, so at this point it still has
            // the right size.
            QCOMPARE(send("PUT", uploads(id + QStringLiteral("/0000%1").arg(i)), chunk,
                         dest + Headers {{"TB-Chunk-Offset", QByteArray::number(content.size())}})
                         .status,
                201);
            content += chunk;
        }
        // Ten MOVEs of one upload at once, each over a connection of its own.
        std::vector<std::unique_ptr<QNetworkAccessManager>> clients;
        // The replies belong to their managers, which therefore have to stay alive until the last
        // answer is read. One manager for all would open no more than six connections to a host
        // and queue the other requests.
        QVector<QNetworkReply *> replies;
        for (int i = 0; i < 10; ++i) {
            clients.push_back(std::make_unique<QNetworkAccessManager>());
            QNetworkRequest req(urlFor(uploads(id + QStringLiteral("/.file"))));
            req.setRawHeader("Authorization", basic(alice, secret));
            req.setRawHeader("Destination", destination(QStringLiteral("Docs/big.bin")));
            req.setRawHeader("TB-Total-Length", QByteArray::number(content.size()));
            replies.append(clients.back()->sendCustomRequest(req, "MOVE"));
        }
        QSet<QByteArray> etags;
        for (QNetworkReply *reply : replies) {
            const Result r = finish(reply);
            // 201 comes from a request that can report the finished file, 423 from one that is
            // turned away while the upload is busy. Which request gets which depends on timing, so
            // both are accepted.
            QVERIFY2(r.status == 201 || r.status == 423, qPrintable(QString::number(r.status)));
            if (r.status == 201)
                etags.insert(r.headers.value("etag"));
        }
        // One assembly: every request that reports the file reports the same version of it,
        // also one sent again once all is done.
        const Result late = send("MOVE", uploads(id + QStringLiteral("/.file")), {},
            Headers {{"Destination", destination(QStringLiteral("Docs/big.bin"))},
                {"TB-Total-Length", QByteArray::number(content.size())}});
        // The upload's chunks are gone by now, as chunkedUploadResumed() shows, yet the repeated
        // MOVE still gets 201 with the ETag of the file. It also makes sure that the set holds at
        // least one ETag, whatever happened above.
        QCOMPARE(late.status, 201);
        etags.insert(late.headers.value("etag"));
        // A second assembly would have given the file a new ETag, and the set would have two
        // members.
        QCOMPARE(etags.size(), 1);
        const auto item = server->stat(alice, QStringLiteral("Docs/big.bin"));
        QVERIFY(item);
        QCOMPARE(*etags.begin(), '"' + item->etag + '"');
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/big.bin")), content);
    }

    // A chunk sent again while the file is being put together must not get into it halfway. Two
    // outcomes are right: the complete content from before, or a refusal that leaves the old file.
    // Timing decides which one occurs, so the test follows the status of the MOVE.
    void chunkReplacedDuringAssembly()
    {
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/film.bin"), "old"));
        const QString id = QStringLiteral("replaced");
        const Headers dest {{"Destination", destination(QStringLiteral("Docs/film.bin"))}};
        QCOMPARE(send("MKCOL", uploads(id), {}, dest).status, 201);
        QByteArray content;
        for (int i = 1; i <= 4; ++i) {
            // Four chunks of 8 MiB, 32 MiB in all, give the PUTs below some time to meet the
            // running assembly.
            const QByteArray chunk(8 * 1024 * 1024, char('a' + i));
            QCOMPARE(send("PUT", uploads(id + QStringLiteral("/0000%1").arg(i)), chunk, dest).status, 201);
            content += chunk;
        }
        // A manager of its own keeps the MOVE and the PUTs on separate connections. It is declared
        // before the reply it creates, and lives to the end of the test.
        QNetworkAccessManager mover;
        QNetworkRequest req(urlFor(uploads(id + QStringLiteral("/.file"))));
        req.setRawHeader("Authorization", basic(alice, secret));
        req.setRawHeader("Destination", destination(QStringLiteral("Docs/film.bin")));
        req.setRawHeader("TB-Total-Length", QByteArray::number(content.size()));
        QNetworkReply *move = mover.sendCustomRequest(req, "MOVE");
        // Meanwhile the second chunk is sent again, shorter, as often as the assembly lasts.
        QSet<int> putStatuses;
        // At least one PUT is sent, even when the MOVE is quick. The MOVE makes progress, and its
        // finished state becomes visible, because send() runs the event loop while it waits for
        // its own answer.
        do {
            putStatuses.insert(send("PUT", uploads(id + QStringLiteral("/00002")), "short", dest).status);
        } while (!move->isFinished() && putStatuses.size() < 1000);
        const Result moved = finish(move);
        // Any of these is fine, depending on the moment: 204 for a replaced chunk, 423 while the
        // upload is busy, 409 once its collection is gone, as in chunkedUploadRefusals().
        for (int status : qAsConst(putStatuses))
            QVERIFY2(
                status == 201 || status == 204 || status == 409 || status == 423, qPrintable(QString::number(status)));
        const QByteArray stored = server->fileContent(alice, QStringLiteral("Docs/film.bin"));
        // The whole 32 MiB must be what was first sent. A chunk of "short" inside would change the
        // size, and a mixed one would change the bytes.
        if (moved.status == 201 || moved.status == 204) {
            QCOMPARE(stored.size(), content.size());
            QVERIFY(stored == content);
        } else {
            // The chunk changed before the assembly began: refused, and the old file kept.
            QCOMPARE(moved.status, 400);
            QCOMPARE(stored, QByteArray("old"));
        }
    }

    // An assembly refused by its condition leaves every chunk as it was, also a single
    // chunk that would have become the file as it is; the next MOVE completes the file.
    void refusedAssemblyKeepsChunks_data()
    {
        // The single chunk is a case of its own because a server can turn it into the file without
        // copying it. Doing so before the condition is checked would lose the chunk.
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::newRow("one chunk") << QByteArrayList {"whole file"};
        QTest::newRow("three chunks") << QByteArrayList {"first ", "second ", QByteArray(300000, 'x')};
    }

    void refusedAssemblyKeepsChunks()
    {
        QFETCH(QByteArrayList, chunks);
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/f.bin"), "old"));
        const QString id = QStringLiteral("kept");
        const Headers dest {{"Destination", destination(QStringLiteral("Docs/f.bin"))}};
        QCOMPARE(send("MKCOL", uploads(id), {}, dest).status, 201);
        // Chunks are counted from 1 while the list is counted from 0. The pattern gives five
        // digits for up to nine chunks.
        for (int i = 0; i < chunks.size(); ++i)
            QCOMPARE(send("PUT", uploads(id + QStringLiteral("/0000%1").arg(i + 1)), chunks[i], dest).status, 201);
        // For the three chunks this is 6 + 7 + 300000 = 300013. The length is right in both
        // requests, so the first can fail by its If-Match alone.
        const QByteArray total = QByteArray::number(chunks.join().size());
        QCOMPARE(send("MOVE", uploads(id + QStringLiteral("/.file")), {},
                     dest + Headers {{"TB-Total-Length", total}, {"If-Match", "\"nosuchetag\""}})
                     .status,
            412);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/f.bin")), QByteArray("old"));
        const auto entries = parseMultistatus(send("PROPFIND", uploads(id), {}, {{"Depth", "1"}}).body);
        // One more than the chunks, for the collection itself at index 0. That is also why entry i
        // + 1 belongs to chunk i below.
        QCOMPARE(entries.size(), chunks.size() + 1);
        for (int i = 0; i < chunks.size(); ++i)
            QCOMPARE(entries[i + 1].props.value(QStringLiteral("getcontentlength")), QString::number(chunks[i].size()));

        // The same MOVE without the condition, and with no chunk sent again in between.
        QCOMPARE(send("MOVE", uploads(id + QStringLiteral("/.file")), {}, dest + Headers {{"TB-Total-Length", total}})
                     .status,
            204);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/f.bin")), chunks.join());
        // A later upload replaces the file and nothing else.
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/f.bin"), "newer"));
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/f.bin")), QByteArray("newer"));
    }

    void chunkSetsThatDoNotAddUp_data()
    {
        // The lists of a row run in parallel: name i is sent with offset i and must get status i.
        // The target exists in all rows, so a successful MOVE answers 204.
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<int>>("offsets"); // -1: no TB-Chunk-Offset
        QTest::addColumn<QList<int>>("putStatuses");
        QTest::addColumn<int>("moveStatus");
        const QList<int> none {-1, -1};
        QTest::newRow("complete") << QStringList {"00001", "00002"} << none << QList<int> {201, 201} << 204;
        QTest::newRow("one chunk") << QStringList {"00001"} << QList<int> {-1} << QList<int> {201} << 204;
        QTest::newRow("complete, with offsets")
            << QStringList {"00001", "00002"} << QList<int> {0, 4} << QList<int> {201, 201} << 204;
        // The announced length equals the 8 bytes received, so the length cannot give the gap
        // away. It is found from the numbers, which jump from 1 to 3.
        QTest::newRow("a chunk missing") << QStringList {"00001", "00003"} << none << QList<int> {201, 201} << 400;
        // The numbers follow each other here, but they have to begin at 1.
        QTest::newRow("the first chunk missing")
            << QStringList {"00002", "00003"} << none << QList<int> {201, 201} << 400;
        // Numbers and length fit; only the offset tells that something was lost. The second chunk
        // says it starts at byte 8, while 4 bytes come before it.
        QTest::newRow("offset past a lost chunk")
            << QStringList {"00001", "00002"} << QList<int> {0, 8} << QList<int> {201, 201} << 400;
        // In this row and the three after it the badly named chunk is refused right at its PUT. It
        // leaves nothing behind, so the MOVE succeeds with the one good chunk.
        QTest::newRow("number without padding") << QStringList {"00001", "2"} << none << QList<int> {201, 400} << 204;
        QTest::newRow("padded too far") << QStringList {"00001", "000002"} << none << QList<int> {201, 400} << 204;
        // Here it is the first chunk that is refused, so the file consists of the second one,
        // "bbbb".
        QTest::newRow("chunk zero") << QStringList {"00000", "00001"} << none << QList<int> {400, 201} << 204;
        QTest::newRow("not a number") << QStringList {"00001", "0000x"} << none << QList<int> {201, 400} << 204;
    }

    void chunkSetsThatDoNotAddUp()
    {
        QFETCH(QStringList, names);
        QFETCH(QList<int>, offsets);
        QFETCH(QList<int>, putStatuses);
        QFETCH(int, moveStatus);
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/t.bin"), "old"));
        const QString id = QStringLiteral("sets");
        const Headers dest {{"Destination", destination(QStringLiteral("Docs/t.bin"))}};
        QCOMPARE(send("MKCOL", uploads(id), {}, dest).status, 201);
        QByteArray stored;
        for (int i = 0; i < names.size(); ++i) {
            const QByteArray chunk(4, char('a' + i));
            Headers headers = dest;
            // -1 leaves the header out, which is a different case from announcing offset 0.
            if (offsets[i] >= 0)
                headers.append({"TB-Chunk-Offset", QByteArray::number(offsets[i])});
            QCOMPARE(send("PUT", uploads(id + QLatin1Char('/') + names[i]), chunk, headers).status, putStatuses[i]);
            // Collects what the server accepted, which is what the file must hold if the MOVE
            // succeeds.
            if (putStatuses[i] < 300)
                stored += chunk;
        }
        // The length is taken from the accepted chunks, so it fits in all rows. A 400 therefore
        // comes from the numbers or offsets and not from a wrong total.
        const Result r = send("MOVE", uploads(id + QStringLiteral("/.file")), {},
            dest + Headers {{"TB-Total-Length", QByteArray::number(stored.size())}});
        QCOMPARE(r.status, moveStatus);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/t.bin")), moveStatus == 204 ? stored : "old");
    }

    // Every way into the store refuses names that no request could reach afterwards.
    void refusedNames_data()
    {
        // Beside dot segments, empty names and NUL the rows test the limit on the length of a
        // name.
        QTest::addColumn<QString>("name");
        // Whether it can be written as a URL path that a client sends as it is (dot segments
        // are normalised away by clients; raw requests with them are refused, see the
        // server's own path tests).
        QTest::addColumn<bool>("inUrl");
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot-dot") << QStringLiteral("..") << false;
        QTest::newRow("dot-dot inside") << QStringLiteral("Docs/../x") << false;
        QTest::newRow("empty name inside") << QStringLiteral("Docs//x") << false;
        QTest::newRow("leading slash") << QStringLiteral("/x") << false;
        QTest::newRow("NUL") << QStringLiteral("x") + QChar(0) + QStringLiteral("y") << true;
        QTest::newRow("256 bytes") << QString(256, QLatin1Char('n')) << true;
        // The letter takes two bytes in UTF-8, so 128 characters make 256 bytes. It shows that the
        // limit counts bytes and not characters, as 128 characters alone would be well within it.
        QTest::newRow("256 bytes of UTF-8") << QString(128, QChar(0xe9)) << true;
    }

    // Tries each name on every entrance in turn and compares the tree before and after. A refusal
    // that still left a folder or file behind is found that way, also when its name is not the one
    // asked for.
    void refusedNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, inUrl);
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/a.txt"), "a"));
        // Lists the root folder and Docs, each one level deep. Both lists begin with the folder
        // itself, so Docs appears twice.
        auto tree = [&] {
            QStringList hrefs;
            for (const QString &folder : {QString(), QStringLiteral("Docs/")})
                for (const Entry &e : parseMultistatus(send("PROPFIND", dav(folder), {}, {{"Depth", "1"}}).body))
                    hrefs.append(e.href);
            return hrefs;
        };
        const QStringList before = tree();
        // The root, Docs, Docs again and Docs/a.txt. The number guards against an empty list on
        // both sides, which would make the comparison at the end pass for no reason.
        QCOMPARE(before.size(), 4);
        auto encoded = [](const QString &path) { return path; }; // request paths are given decoded

        // The control interface, in process and over HTTP.
        QString error;
        QVERIFY(!server->putFile(alice, name, "x", -1, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!server->mkdir(alice, name));
        QVERIFY(!server->move(alice, QStringLiteral("Docs/a.txt"), name));
        // The control interface takes this token in place of a login. Requests to it through
        // send() therefore pass a null password.
        const Headers admin {{"X-Devserver-Token", server->adminToken()}};
        QUrl moveUrl = urlFor(QStringLiteral("/_devserver/files/alice/Docs/a.txt"));
        // The name is escaped completely first, slashes and NUL included, and strict mode then
        // keeps these escapes as they are. The name so reaches the server as one value, exactly as
        // the row gives it. A query cannot go through send(), which takes just a path.
        moveUrl.setQuery(QStringLiteral("to=") + QString::fromLatin1(QUrl::toPercentEncoding(name)), QUrl::StrictMode);
        QCOMPARE(DevServerClient::send(nam, moveUrl, "MOVE", {}, admin).status, 400);
        if (inUrl) {
            QCOMPARE(
                send("MKCOL", QStringLiteral("/_devserver/files/alice/") + encoded(name), {}, admin, QString()).status,
                400);
            // WebDAV, and a chunk whose name makes the target.
            QCOMPARE(send("PUT", dav(encoded(name)), "x").status, 400);
            QCOMPARE(send("MKCOL", dav(encoded(name))).status, 400);
            const Result moved =
                send("MOVE", dav(QStringLiteral("Docs/a.txt")), {}, {{"Destination", urlFor(dav(name)).toEncoded()}});
            // A bad Destination may be refused as a bad request or as a target the server does not
            // serve. The row decides which, so both are accepted.
            QVERIFY2(moved.status == 400 || moved.status == 502, qPrintable(QString::number(moved.status)));
        }
        // With the suffix even "." and ".." become ordinary path segments that a client sends
        // unchanged, so these rows run here although inUrl is false. The count of 1 makes index 0
        // complete the set at once, and the server has to check the name that remains without the
        // suffix.
        if (!name.contains(QLatin1Char('/')))
            QCOMPARE(
                send("PUT", dav(encoded(name) + QStringLiteral("-chunking-1-1-0")), "x", {{"TB-Chunked", "1"}}).status,
                400);
        // A bulk upload, with the leading "/" clients send.
        auto *multi = new QHttpMultiPart(QHttpMultiPart::RelatedType);
        addPart(multi, '/' + name.toUtf8(), "x");
        const Result bulk = sendMultipart(multi);
        QCOMPARE(bulk.status, 200);
        const QJsonObject answer = QJsonDocument::fromJson(bulk.body).object();
        // The request as a whole succeeds and its one part fails. The entry is taken by position,
        // so the test does not depend on how the refused name is written in the answer.
        QCOMPARE(answer.size(), 1);
        QVERIFY(answer.begin()->toObject().value(QStringLiteral("error")).toBool());

        QCOMPARE(tree(), before);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/a.txt")), QByteArray("a"));
    }

    // A push connection is tied to the login it was opened with. Revoking an app password has to
    // close the connection that used it and leave the one opened with the account's password
    // alone.
    void pushClosedWhenItsAppPasswordIsRevoked()
    {
        const QString appPassword = server->createAppPassword(alice);
        QWebSocket byAppPassword, byPassword;
        for (auto *socket : {&byAppPassword, &byPassword}) {
            // The spies are set up before open(), so no signal can be missed. They live for one
            // turn of the loop, in which the socket is brought to its logged-in state.
            QSignalSpy connected(socket, &QWebSocket::connected);
            QSignalSpy frames(socket, &QWebSocket::textMessageReceived);
            socket->open(server->pushUrl());
            QVERIFY(connected.wait(30000));
            // The log-in is two text messages, first the user name and then the password. The
            // server answers once, after the second.
            socket->sendTextMessage(alice);
            socket->sendTextMessage(socket == &byPassword ? secret : appPassword);
            QTRY_COMPARE(frames.size(), 1);
            QCOMPARE(frames.first().at(0).toString(), QStringLiteral("authenticated"));
        }
        QCOMPARE(server->pushConnections(alice), 2);
        QSignalSpy closed(&byAppPassword, &QWebSocket::disconnected);
        // The app password revokes itself: it is both the login of this request and what the
        // request deletes.
        QCOMPARE(send("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword"), {}, {{"OCS-APIRequest", "true"}},
                     appPassword)
                     .status,
            200);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 30000);
        // The client may see the closing before the server has taken the connection off its list,
        // so the count is waited for too.
        QTRY_COMPARE(server->pushConnections(alice), 1);
        QCOMPARE(byPassword.state(), QAbstractSocket::ConnectedState);
    }

    // One request with good and bad parts mixed. The good ones are stored, the bad ones are
    // explained, and the status of the whole is 200 either way.
    void bulkUploadWithFailingPart()
    {
        auto *multi = new QHttpMultiPart(QHttpMultiPart::RelatedType);
        addPart(multi, "/Docs/one.txt", "first file");
        // A checksum that does not fit the content.
        addPart(multi, "/Docs/bad.txt", "second file", "MD5:00000000000000000000000000000000");
        // The folder Missing does not exist, and a bulk upload does not create it.
        addPart(multi, "/Missing/three.txt", "third file");
        addPart(multi, "/Docs/empty.txt", QByteArray());
        // A line that looks like a boundary, followed by 70000 NUL bytes, 70022 bytes in all. A
        // parser that takes any "--" at the start of a line for a boundary, or stops at a NUL,
        // would cut the file short.
        const QByteArray binary = QByteArray("\r\n--not the boundary\r\n") + QByteArray(70000, '\0');
        addPart(multi, "/Docs/binary.bin", binary);
        // The part announces 3 bytes and holds 21. It is refused rather than stored cut off.
        addPart(multi, "/Docs/short.txt", "longer than announced", QByteArray(), {{"Content-Length", "3"}});
        const Result r = sendMultipart(multi);
        QCOMPARE(r.status, 200);
        const QJsonObject reply = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(reply.size(), 6);

        const QJsonObject one = reply.value(QStringLiteral("/Docs/one.txt")).toObject();
        // The default of true makes a missing entry or field fail here, which a default of false
        // would hide.
        QCOMPARE(one.value(QStringLiteral("error")).toBool(true), false);
        const auto item = server->stat(alice, QStringLiteral("Docs/one.txt"));
        QVERIFY(item);
        QCOMPARE(one.value(QStringLiteral("etag")).toString(), QString::fromLatin1('"' + item->etag + '"'));
        QCOMPARE(
            one.value(QStringLiteral("fileid")).toString(), QString::fromLatin1(server->publicFileId(item->fileId)));
        QCOMPARE(one.value(QStringLiteral("permissions")).toString(), QStringLiteral("RDNVW"));
        QCOMPARE(one.value(QStringLiteral("X-TB-MTime")).toString(), QStringLiteral("accepted"));
        // The time that addPart() sends with each part.
        QCOMPARE(item->mtime, 1700000000);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/one.txt")), QByteArray("first file"));

        // Each failure has to say what went wrong, not just that something did.
        for (const QString &failed : {QStringLiteral("/Docs/bad.txt"), QStringLiteral("/Missing/three.txt"),
                 QStringLiteral("/Docs/short.txt")}) {
            const QJsonObject entry = reply.value(failed).toObject();
            QVERIFY2(entry.value(QStringLiteral("error")).toBool(), qPrintable(failed));
            QVERIFY(!entry.value(QStringLiteral("message")).toString().isEmpty());
        }
        QVERIFY(!server->stat(alice, QStringLiteral("Docs/bad.txt")));
        QVERIFY(server->stat(alice, QStringLiteral("Docs/empty.txt")));
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/binary.bin")), binary);
    }

    // The parts of one request are stored together; each still gets its own checks and
    // answer, and the folders above them end with the right totals and new ETags.
    void bulkUploadConditionsAndTotals()
    {
        QVERIFY(server->mkdir(alice, QStringLiteral("Docs/Sub")));
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/old.txt"), "old"));
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/kept.txt"), "kept"));
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/Sub/locked.txt"), "l"));
        // bob's lock on a file in alice's tree makes her own upload of it fail.
        QVERIFY(server->lockFile(alice, QStringLiteral("Docs/Sub/locked.txt"), QStringLiteral("bob")));
        const QByteArray oldEtag = server->stat(alice, QStringLiteral("Docs/old.txt"))->etag;
        // The empty path is the root folder. The sizes and ETags of all three levels are taken
        // before the upload, to be compared with those after it.
        const auto rootBefore = server->stat(alice, QString());
        const auto docsBefore = server->stat(alice, QStringLiteral("Docs"));
        const auto subBefore = server->stat(alice, QStringLiteral("Docs/Sub"));

        auto *multi = new QHttpMultiPart(QHttpMultiPart::RelatedType);
        // The condition carries the current ETag, so this part replaces the file. The next one
        // names an ETag that the file does not have.
        addPart(multi, "/Docs/old.txt", "replaced", QByteArray(), {{"If-Match", '"' + oldEtag + '"'}});
        addPart(multi, "/Docs/kept.txt", "not stored", QByteArray(), {{"If-Match", "\"nosuchetag\""}});
        addPart(multi, "/Docs/Sub/new.txt", "12345");
        addPart(multi, "/Docs/Sub/locked.txt", "not mine");
        addPart(multi, "/Docs/Sub/new.txt", "1234567"); // the same file again: the later part wins
        const Result r = sendMultipart(multi);
        QCOMPARE(r.status, 200);
        const QJsonObject reply = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(
            reply.value(QStringLiteral("/Docs/old.txt")).toObject().value(QStringLiteral("error")).toBool(true), false);
        QVERIFY(reply.value(QStringLiteral("/Docs/kept.txt")).toObject().value(QStringLiteral("error")).toBool());
        QVERIFY(reply.value(QStringLiteral("/Docs/Sub/locked.txt")).toObject().value(QStringLiteral("error")).toBool());
        // Both parts for new.txt share one entry, since the answer is keyed by path. Its ETag must
        // be that of the version that stayed.
        const QJsonObject added = reply.value(QStringLiteral("/Docs/Sub/new.txt")).toObject();
        QCOMPARE(added.value(QStringLiteral("error")).toBool(true), false);

        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/old.txt")), QByteArray("replaced"));
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/kept.txt")), QByteArray("kept"));
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/Sub/new.txt")), QByteArray("1234567"));
        QCOMPARE(added.value(QStringLiteral("etag")).toString(),
            QString::fromLatin1('"' + server->stat(alice, QStringLiteral("Docs/Sub/new.txt"))->etag + '"'));

        // Sizes: "old" (3) became "replaced" (8), "new.txt" (7) is new.
        const auto root = server->stat(alice, QString());
        const auto docs = server->stat(alice, QStringLiteral("Docs"));
        const auto sub = server->stat(alice, QStringLiteral("Docs/Sub"));
        // A size goes up through all folders above a file. Of new.txt the 7 bytes of the later
        // part count, not 5 + 7, and the two refused parts add nothing. Docs and the root also
        // gain the 8 - 3 = 5 bytes of old.txt.
        QCOMPARE(sub->size, subBefore->size + 7);
        QCOMPARE(docs->size, docsBefore->size + 5 + 7);
        QCOMPARE(root->size, rootBefore->size + 5 + 7);
        // A new ETag on each level is what lets a client find the change when it walks down from
        // the root.
        QVERIFY(root->etag != rootBefore->etag);
        QVERIFY(docs->etag != docsBefore->etag);
        QVERIFY(sub->etag != subBefore->etag);
    }

    // Bulk requests on several connections at once: every part of each is stored.
    void concurrentBulkUploads()
    {
        constexpr int requests = 4;
        constexpr int perRequest = 30;
        QVector<QNetworkReply *> replies;
        // All requests are started before any is waited for, so they overlap on the server. Four
        // stay within the six connections that one manager opens to a host.
        for (int r = 0; r < requests; ++r) {
            auto *multi = new QHttpMultiPart(QHttpMultiPart::RelatedType);
            // The content differs for each file: request 2, file 7 holds "2007" a hundred times,
            // 400 bytes. A file stored under another one's name is found that way.
            for (int i = 0; i < perRequest; ++i)
                addPart(multi, QStringLiteral("/Docs/r%1-%2.txt").arg(r).arg(i).toUtf8(),
                    QByteArray::number(r * 1000 + i).repeated(100));
            QNetworkRequest req(urlFor(QStringLiteral("/remote.php/dav/bulk")));
            req.setRawHeader("Authorization", basic(alice, secret));
            QNetworkReply *reply = nam.post(req, multi);
            multi->setParent(reply);
            replies.append(reply);
        }
        for (QNetworkReply *reply : qAsConst(replies)) {
            const Result r = finish(reply);
            QCOMPARE(r.status, 200);
            const QJsonObject answer = QJsonDocument::fromJson(r.body).object();
            // One entry per file, so no part was dropped without an answer.
            QCOMPARE(answer.size(), perRequest);
            for (const QJsonValue &entry : answer)
                QCOMPARE(entry.toObject().value(QStringLiteral("error")).toBool(true), false);
        }
        qint64 total = 0;
        for (int r = 0; r < requests; ++r) {
            for (int i = 0; i < perRequest; ++i) {
                const QByteArray content = QByteArray::number(r * 1000 + i).repeated(100);
                QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/r%1-%2.txt").arg(r).arg(i)), content);
                total += content.size();
            }
        }
        // Docs starts out empty, so its size is the sum of the 120 files: 5000 bytes from request
        // 0 with its short numbers, and 12000 from each of the other three, 41000 in all. An
        // update lost between two requests would leave less.
        QCOMPARE(server->stat(alice, QStringLiteral("Docs"))->size, total);
    }

    void bulkUploadRefusals()
    {
        Result r = send("POST", QStringLiteral("/remote.php/dav/bulk"), "plain", {{"Content-Type", "text/plain"}});
        QCOMPARE(r.status, 400);
        // A body cut off inside a part: refused whole, also the good part before it.
        r = send("POST", QStringLiteral("/remote.php/dav/bulk"),
            "--b\r\nX-File-Path: /Docs/whole.txt\r\n\r\nall here\r\n"
            "--b\r\nX-File-Path: /Docs/cut.txt\r\n\r\nno end in sight",
            {{"Content-Type", "multipart/related; boundary=b"}});
        QCOMPARE(r.status, 400);
        QVERIFY(!server->stat(alice, QStringLiteral("Docs/cut.txt")));
        QVERIFY(!server->stat(alice, QStringLiteral("Docs/whole.txt")));
        // A wrong password is refused with 401 even though the body is empty and has no valid
        // type.
        QCOMPARE(send("POST", QStringLiteral("/remote.php/dav/bulk"), {}, {}, QStringLiteral("wrong")).status, 401);
    }

    // With this setting an upload is answered with 202 and the path of a job, and the result is
    // read from the job. A client has to ask there for the ETag that it otherwise gets in the
    // answer.
    void asynchronousUploads()
    {
        // The 1 makes the first question answer "started" and a later one "finished", so that both
        // states can be seen without waiting.
        server->setAsyncUploads(true, 1);
        Result r = send("PUT", dav(QStringLiteral("Docs/later.txt")), "content");
        QCOMPARE(r.status, 202);
        const QByteArray location = r.headers.value("tb-jobstatus-location");
        QVERIFY(location.startsWith("/"));
        // This uses up the one "started" answer, which pollJob() would skip over.
        QCOMPARE(QJsonDocument::fromJson(send("GET", QString::fromUtf8(location)).body)
                     .object()
                     .value(QStringLiteral("status"))
                     .toString(),
            QStringLiteral("started"));
        QJsonObject status = pollJob(location);
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("finished"));
        const auto item = server->stat(alice, QStringLiteral("Docs/later.txt"));
        QVERIFY(item);
        // The job carries what the headers of a direct upload carry, with the ETag in quotes as
        // well.
        QCOMPARE(status.value(QStringLiteral("ETag")).toString(), QString::fromLatin1('"' + item->etag + '"'));
        QCOMPARE(
            status.value(QStringLiteral("fileId")).toString(), QString::fromLatin1(server->publicFileId(item->fileId)));
        // A job can be read by the user it belongs to. bob logs in correctly here and is still
        // turned away.
        QCOMPARE(
            send("GET", QString::fromUtf8(location), {}, {}, QStringLiteral("bobpw"), QStringLiteral("bob")).status,
            403);

        // A failure is reported by the job.
        server->setAsyncUploads(true, 0);
        // The condition is not reported at once: the PUT gets its 202, and the 412 appears as the
        // job's error code.
        r = send("PUT", dav(QStringLiteral("Docs/later.txt")), "new", {{"If-Match", "\"stale\""}});
        QCOMPARE(r.status, 202);
        status = pollJob(r.headers.value("tb-jobstatus-location"));
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        QCOMPARE(status.value(QStringLiteral("errorCode")).toInt(), 412);
        QVERIFY(!status.value(QStringLiteral("errorMessage")).toString().isEmpty());

        // Chunk assembly answers the same way; chunks that complete nothing do not.
        const Headers dest {{"Destination", destination(QStringLiteral("Docs/assembled.bin"))}};
        // The MKCOL and the chunk are still answered directly with 201. Only the MOVE creates a
        // file, so only it gets a job.
        QCOMPARE(send("MKCOL", uploads(QStringLiteral("42")), {}, dest).status, 201);
        QCOMPARE(send("PUT", uploads(QStringLiteral("42/00001")), "xyz", dest).status, 201);
        r = send("MOVE", uploads(QStringLiteral("42/.file")), {}, dest);
        QCOMPARE(r.status, 202);
        QCOMPARE(pollJob(r.headers.value("tb-jobstatus-location")).value(QStringLiteral("status")).toString(),
            QStringLiteral("finished"));
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/assembled.bin")), QByteArray("xyz"));
        QCOMPARE(send("GET", QStringLiteral("/remote.php/dav/jobs/alice/unknown")).status, 404);
    }

    void lockAndUnlock()
    {
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/report.odt"), "v1"));
        const QString path = dav(QStringLiteral("Docs/report.odt"));
        // X-User-Lock makes LOCK and UNLOCK work without a body; the answer describes the lock in
        // XML properties.
        const Headers userLock {{"X-User-Lock", "1"}, {"X-User-Lock-Type", "0"}};
        Result r = send("LOCK", path, {}, userLock);
        QCOMPARE(r.status, 200);
        QCOMPARE(xmlValue(r.body, QStringLiteral("lock")), QStringLiteral("1"));
        QCOMPARE(xmlValue(r.body, QStringLiteral("lock-owner")), alice);
        QCOMPARE(xmlValue(r.body, QStringLiteral("lock-owner-displayname")), QStringLiteral("Alice Liddell"));
        QVERIFY(xmlValue(r.body, QStringLiteral("lock-time")).toLongLong() > 0);
        // In the XML the ETag stands without quotes, unlike in the header, so it is compared with
        // the stored one directly.
        QCOMPARE(xmlValue(r.body, QStringLiteral("getetag")),
            QString::fromLatin1(server->stat(alice, QStringLiteral("Docs/report.odt"))->etag));

        r = send("PROPFIND", path, lockPropfind, {{"Depth", "0"}});
        // value(0) gives an empty entry when the answer has none, so a failed request ends in
        // failed comparisons and not in an access past the end.
        const auto props = parseMultistatus(r.body).value(0).props;
        QCOMPARE(props.value(QStringLiteral("lock")), QStringLiteral("1"));
        QCOMPARE(props.value(QStringLiteral("lock-owner-type")), QStringLiteral("0"));
        QCOMPARE(props.value(QStringLiteral("lock-timeout")), QStringLiteral("1800"));

        // The owner still writes to the file.
        QCOMPARE(send("PUT", path, "v2").status, 204);
        QCOMPARE(send("UNLOCK", path, {}, userLock).status, 200);
        // There is nothing left to unlock, which is a failed precondition. The body still
        // describes the file's state, now with lock 0.
        r = send("UNLOCK", path, {}, userLock);
        QCOMPARE(r.status, 412);
        QCOMPARE(xmlValue(r.body, QStringLiteral("lock")), QStringLiteral("0"));
        r = send("PROPFIND", path, lockPropfind, {{"Depth", "0"}});
        QCOMPARE(parseMultistatus(r.body).value(0).props.value(QStringLiteral("lock")), QStringLiteral("0"));
        // Folders cannot be locked this way.
        QCOMPARE(send("LOCK", dav(QStringLiteral("Docs")), {}, userLock).status, 405);

        // A lock ends by itself after its time-out.
        QVERIFY(server->lockFile(
            alice, QStringLiteral("Docs/report.odt"), QStringLiteral("bob"), FileLock::User, QString(), 1));
        QTRY_VERIFY_WITH_TIMEOUT(!server->fileLock(alice, QStringLiteral("Docs/report.odt")), 30000);
        QCOMPARE(send("PUT", path, "v3").status, 204);
    }

    void lockedByAnotherUser_data()
    {
        // Each row is a request by alice that would change, remove or replace the file bob has
        // locked, directly or through the folder above it. The destination is a relative name and
        // empty for requests without one.
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("destination");
        QTest::newRow("put") << QByteArray("PUT") << QStringLiteral("Docs/report.odt") << QByteArray();
        QTest::newRow("delete") << QByteArray("DELETE") << QStringLiteral("Docs/report.odt") << QByteArray();
        QTest::newRow("delete parent") << QByteArray("DELETE") << QStringLiteral("Docs") << QByteArray();
        QTest::newRow("move away") << QByteArray("MOVE") << QStringLiteral("Docs/report.odt") << QByteArray("x.odt");
        QTest::newRow("copy onto") << QByteArray("COPY") << QStringLiteral("other.txt")
                                   << QByteArray("Docs/report.odt");
        // One chunk of one, which would write the file at once. The lock is on the name without
        // the suffix, so the server has to look there.
        QTest::newRow("chunked onto") << QByteArray("PUT") << QStringLiteral("Docs/report.odt-chunking-1-1-0")
                                      << QByteArray();
    }

    void lockedByAnotherUser()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(QByteArray, destination);
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/report.odt"), "v1"));
        QVERIFY(server->putFile(alice, QStringLiteral("other.txt"), "other"));
        QVERIFY(server->lockFile(alice, QStringLiteral("Docs/report.odt"), QStringLiteral("bob")));

        Headers headers;
        // The name alone does not make a chunk; the server also needs this header.
        if (path.contains(QLatin1String("-chunking-")))
            headers.append(qMakePair(QByteArray("TB-Chunked"), QByteArray("1")));
        if (!destination.isEmpty())
            headers.append({"Destination", this->destination(QString::fromUtf8(destination))});
        QCOMPARE(send(verb, dav(path), "v2", headers).status, 423);
        QCOMPARE(server->fileContent(alice, QStringLiteral("Docs/report.odt")), QByteArray("v1"));

        // LOCK and UNLOCK tell who holds the lock.
        const Headers userLock {{"X-User-Lock", "1"}};
        // alice can neither take the lock over nor remove it. The refusal names its holder, which
        // a client can show to its user.
        for (const QByteArray &lockVerb : {QByteArray("LOCK"), QByteArray("UNLOCK")}) {
            const Result r = send(lockVerb, dav(QStringLiteral("Docs/report.odt")), {}, userLock);
            QCOMPARE(r.status, 423);
            QCOMPARE(xmlValue(r.body, QStringLiteral("lock-owner")), QStringLiteral("bob"));
            QCOMPARE(xmlValue(r.body, QStringLiteral("lock-owner-displayname")), QStringLiteral("Bob Builder"));
        }
        QVERIFY(server->unlockFile(alice, QStringLiteral("Docs/report.odt")));
        // The very same request goes through once the lock is gone. This shows that the 423 came
        // from the lock and not from something else in the request.
        QVERIFY(send(verb, dav(path), "v2", headers).status < 300);
    }

    // A lock held by an app is not a lock held by its user: alice is named as the owner, yet her
    // own PUT is refused. The app's name is reported as the lock's editor.
    void appLockBlocksItsOwnerToo()
    {
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/sheet.ods"), "v1"));
        QVERIFY(
            server->lockFile(alice, QStringLiteral("Docs/sheet.ods"), alice, FileLock::App, QStringLiteral("Office")));
        // A file has one lock at a time, so another user's lock is refused while this one stands.
        QVERIFY(!server->lockFile(alice, QStringLiteral("Docs/sheet.ods"), QStringLiteral("bob")));
        const Result r = send("PROPFIND", dav(QStringLiteral("Docs/sheet.ods")),
            "<d:propfind xmlns:d=\"DAV:\"><d:prop><x:lock-owner-editor xmlns:x=\"" +
                QByteArray(DavNamespaces::serverExtra) + "\"/></d:prop></d:propfind>",
            {{"Depth", "0"}});
        QCOMPARE(parseMultistatus(r.body).value(0).props.value(QStringLiteral("lock-owner-editor")),
            QStringLiteral("Office"));
        QCOMPARE(send("PUT", dav(QStringLiteral("Docs/sheet.ods")), "v2").status, 423);

        // Locks work whether or not they are announced. Clients learn of them from the
        // capabilities, which mention them only after announceLocking().
        QVERIFY(!server->capabilities().value(QStringLiteral("files")).toObject().contains(QStringLiteral("locking")));
        server->announceLocking(true);
        const QJsonObject caps = jsonAt(send("GET", QStringLiteral("/ocs/v2.php/cloud/capabilities")).body,
            {QStringLiteral("ocs"), QStringLiteral("data"), QStringLiteral("capabilities"), QStringLiteral("files")});
        QCOMPARE(caps.value(QStringLiteral("locking")).toString(), QStringLiteral("1.0"));
        QCOMPARE(caps.value(QStringLiteral("api-feature-lock-type")).toString(), QStringLiteral("1.0"));
    }

    // Follows a log-in from the client's side: start a flow without a login, poll with its token,
    // and receive an app password once the user has agreed. Here the agreement comes from the
    // control interface; loginFlowPage() gives it through the web form.
    void loginFlowGrantedThroughControl()
    {
        Result r = send("POST", QStringLiteral("/index.php/login/v2"), {}, {}, QString());
        QCOMPARE(r.status, 200);
        const QJsonObject flow = QJsonDocument::fromJson(r.body).object();
        const QString token = flow.value(QStringLiteral("poll")).toObject().value(QStringLiteral("token")).toString();
        const QUrl endpoint(flow.value(QStringLiteral("poll")).toObject().value(QStringLiteral("endpoint")).toString());
        const QString login = flow.value(QStringLiteral("login")).toString();
        QVERIFY(token.size() >= 64);
        QCOMPARE(endpoint.path(), QStringLiteral("/index.php/login/v2/poll"));
        QVERIFY(login.startsWith(server->url().toString()));

        const QByteArray pollBody = "token=" + QUrl::toPercentEncoding(token);
        const Headers form {{"Content-Type", "application/x-www-form-urlencoded"}};
        // Before the user has agreed the poll gets 404, the same answer as for a token that does
        // not exist.
        QCOMPARE(DevServerClient::send(nam, endpoint, "POST", pollBody, form).status, 404);
        QCOMPARE(DevServerClient::send(nam, endpoint, "POST", "token=nonsense", form).status, 404);

        QVERIFY(server->grantLoginFlow(alice, login));
        QVERIFY(!server->grantLoginFlow(alice, login)); // once
        r = DevServerClient::send(nam, endpoint, "POST", pollBody, form);
        QCOMPARE(r.status, 200);
        const QJsonObject granted = QJsonDocument::fromJson(r.body).object();
        // The server's address is handed out without a trailing slash, while url() has one.
        QCOMPARE(granted.value(QStringLiteral("server")).toString() + QLatin1Char('/'), server->url().toString());
        QCOMPARE(granted.value(QStringLiteral("loginName")).toString(), alice);
        const QString appPassword = granted.value(QStringLiteral("appPassword")).toString();
        QVERIFY(appPassword.size() >= 32);
        QCOMPARE(DevServerClient::send(nam, endpoint, "POST", pollBody, form).status, 404); // handed out once

        // The app password logs in like the password, and revokes itself.
        QCOMPARE(send("PROPFIND", dav(), {}, {{"Depth", "0"}}, appPassword).status, 207);
        // The app password belongs to alice and does not open bob's account.
        QCOMPARE(send("PROPFIND", dav(), {}, {{"Depth", "0"}}, appPassword, QStringLiteral("bob")).status, 401);
        // This address deletes the app password that the request logs in with. The account's own
        // password is not one, so it is refused.
        QCOMPARE(send("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword")).status, 403);
        QCOMPARE(send("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword"), {}, {}, appPassword).status, 200);
        QCOMPARE(send("PROPFIND", dav(), {}, {{"Depth", "0"}}, appPassword).status, 401);
        QCOMPARE(server->appPasswordCount(alice), 0);
    }

    void loginFlowPage()
    {
        const QJsonObject flow =
            QJsonDocument::fromJson(send("POST", QStringLiteral("/index.php/login/v2"), {}, {}, QString()).body)
                .object();
        const QUrl login(flow.value(QStringLiteral("login")).toString());
        const QString pollToken =
            flow.value(QStringLiteral("poll")).toObject().value(QStringLiteral("token")).toString();
        Result page = DevServerClient::send(nam, login, "GET", {}, {});
        QCOMPARE(page.status, 200);
        // The form carries a hidden token that has to come back with it. The test reads it from
        // the page as a browser would.
        const auto m = QRegularExpression(QStringLiteral("name=\"requesttoken\" value=\"([^\"]+)\""))
                           .match(QString::fromUtf8(page.body));
        QVERIFY(m.hasMatch());

        // Sends the form as a browser does, to the address of the page itself.
        auto submit = [&](const QString &requestToken, const QString &password) {
            QUrlQuery fields;
            fields.addQueryItem(QStringLiteral("requesttoken"), requestToken);
            fields.addQueryItem(QStringLiteral("user"), alice);
            fields.addQueryItem(QStringLiteral("password"), password);
            return DevServerClient::send(nam, login, "POST", fields.query(QUrl::FullyEncoded).toUtf8(),
                {{"Content-Type", "application/x-www-form-urlencoded"}});
        };
        auto poll = [&] {
            return send(
                "POST", QStringLiteral("/index.php/login/v2/poll"), "token=" + pollToken.toUtf8(), {}, QString());
        };
        // Both failed attempts leave the flow waiting: the poll that follows still gets 404, and
        // the same request token is accepted with the right password afterwards.
        QCOMPARE(submit(QStringLiteral("forged"), secret).status, 403);
        QCOMPARE(submit(m.captured(1), QStringLiteral("wrong")).status, 403);
        QCOMPARE(poll().status, 404);
        QCOMPARE(submit(m.captured(1), secret).status, 200);
        const Result granted = poll();
        QCOMPARE(granted.status, 200);
        QCOMPARE(QJsonDocument::fromJson(granted.body).object().value(QStringLiteral("loginName")).toString(), alice);
        QCOMPARE(DevServerClient::send(nam, login, "GET", {}, {}).status, 404); // the link is used up
    }

    // A device is known by its app password. Once a wipe is ordered, that password no longer logs
    // in but can still ask whether to wipe and report that it was done. The report removes the
    // password for good.
    void remoteWipe()
    {
        const QString device = server->createAppPassword(alice);
        const QString other = server->createAppPassword(alice);
        // The token goes into the form and not into a login, so a device whose login is already
        // refused can still ask.
        auto post = [&](const char *what, const QString &token) {
            QUrlQuery body;
            body.addQueryItem(QStringLiteral("token"), token);
            return send("POST", QStringLiteral("/index.php/core/wipe/") + QLatin1String(what),
                body.query(QUrl::FullyEncoded).toLatin1(), {{"Content-Type", "application/x-www-form-urlencoded"}},
                QString());
        };
        // Without an order the answer is 200 with false; 404 is kept for tokens that are not
        // known.
        Result r = post("check", device);
        QCOMPARE(r.status, 200);
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("wipe")).toBool(true), false);
        QCOMPARE(post("check", QStringLiteral("unknown")).status, 404);
        QCOMPARE(post("success", device).status, 404); // nothing was ordered

        // The result is the number of devices ordered to wipe, here the one named.
        QCOMPARE(server->orderRemoteWipe(alice, device), 1);
        // The device is turned away, which makes its client ask.
        QCOMPARE(send("PROPFIND", dav(), {}, {{"Depth", "0"}}, device).status, 401);
        // The user's other device is not affected.
        QCOMPARE(send("PROPFIND", dav(), {}, {{"Depth", "0"}}, other).status, 207);
        r = post("check", device);
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("wipe")).toBool(), true);
        QCOMPARE(post("success", device).status, 200);
        QCOMPARE(server->remoteWipesDone(alice), 1);
        // After the report the token is unknown, and of the two app passwords one is left.
        QCOMPARE(post("check", device).status, 404);
        QCOMPARE(server->appPasswordCount(alice), 1);
    }

    void pushNotifications()
    {
        // The capabilities name the push address, and the client takes it from there, so it has to
        // be announced before they are asked for.
        server->announcePush(true);
        const QJsonObject caps = jsonAt(send("GET", QStringLiteral("/ocs/v2.php/cloud/capabilities")).body,
            {QStringLiteral("ocs"), QStringLiteral("data"), QStringLiteral("capabilities"),
                QStringLiteral("notify_push")});
        const QUrl url(
            caps.value(QStringLiteral("endpoints")).toObject().value(QStringLiteral("websocket")).toString());
        QCOMPARE(url, server->pushUrl());
        QCOMPARE(url.scheme(), QStringLiteral("ws"));
        QVERIFY(caps.value(QStringLiteral("type")).toArray().contains(QStringLiteral("files")));

        QWebSocket socket;
        // Both spies exist before the socket opens, so that neither the connection nor an early
        // message is missed.
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QSignalSpy frames(&socket, &QWebSocket::textMessageReceived);
        socket.open(url);
        QVERIFY(connected.wait(30000));
        socket.sendTextMessage(alice);
        socket.sendTextMessage(QStringLiteral("wrong"));
        // A wrong password gets an error message and leaves the connection open; the second
        // attempt goes over the same socket.
        QTRY_COMPARE(frames.size(), 1);
        // takeFirst() empties the spy again, so each later wait for a count of 1 means one new
        // message.
        QCOMPARE(frames.takeFirst().at(0).toString(), QStringLiteral("err: Invalid credentials"));
        socket.sendTextMessage(alice);
        socket.sendTextMessage(secret);
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames.takeFirst().at(0).toString(), QStringLiteral("authenticated"));
        QCOMPARE(server->pushConnections(alice), 1);

        // A change by another client, one by the control interface, and none for bob.
        QCOMPARE(send("PUT", dav(QStringLiteral("Docs/new.txt")), "x").status, 201);
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames.takeFirst().at(0).toString(), QStringLiteral("notify_file"));
        // bob's change must not reach alice. The message sent right after it serves as a marker:
        // if his change had been pushed to her, "notify_file" would arrive in its place.
        QVERIFY(server->putFile(QStringLiteral("bob"), QStringLiteral("b.txt"), "b"));
        server->sendPush(alice, QStringLiteral("notify_activity"));
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames.takeFirst().at(0).toString(), QStringLiteral("notify_activity"));
        // A change made in process is announced like one made over HTTP.
        QVERIFY(server->remove(alice, QStringLiteral("Docs/new.txt")));
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames.takeFirst().at(0).toString(), QStringLiteral("notify_file"));
    }

    void pushOverTls()
    {
        QString error;
        // A second server beside the one from init(), with a certificate and its own user. The
        // fixture's server plays no part in this test.
        const auto secure = startHttpsServer(alice, secret, &error);
        QVERIFY2(secure, qPrintable(error));
        QCOMPARE(secure->pushUrl().scheme(), QStringLiteral("wss"));

        QWebSocket socket;
        // The server's certificate is not one the system knows, so the socket is told to accept
        // it. This has to happen before open().
        socket.setSslConfiguration(trusting(*secure));
        QSignalSpy frames(&socket, &QWebSocket::textMessageReceived);
        // The log-in is sent as soon as the connection stands, from within the event loop that the
        // wait below runs. With the socket as context the connection ends together with it.
        connect(&socket, &QWebSocket::connected, &socket, [&] {
            socket.sendTextMessage(alice);
            socket.sendTextMessage(secret);
        });
        socket.open(secure->pushUrl());
        QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 1, 30000);
        QCOMPARE(frames.takeFirst().at(0).toString(), QStringLiteral("authenticated"));
    }

    void appPasswordForPassword()
    {
        const Headers ocs {{"OCS-APIRequest", "true"}};
        Result r = send("GET", QStringLiteral("/ocs/v2.php/core/getapppassword"), {}, ocs);
        QCOMPARE(r.status, 200);
        const QString appPassword = jsonAt(r.body, {QStringLiteral("ocs"), QStringLiteral("data")})
                                        .value(QStringLiteral("apppassword"))
                                        .toString();
        QVERIFY(appPassword.size() >= 32);
        // An app password cannot be used to get another one; that takes the account's password. It
        // logs in to WebDAV all the same.
        QCOMPARE(send("GET", QStringLiteral("/ocs/v2.php/core/getapppassword"), {}, ocs, appPassword).status, 403);
        QCOMPARE(send("PROPFIND", dav(), {}, {{"Depth", "0"}}, appPassword).status, 207);
    }

    void directEditingHasNoEditors()
    {
        const Result r = send("GET", QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing"));
        QCOMPARE(r.status, 200);
        const QJsonObject data = jsonAt(r.body, {QStringLiteral("ocs"), QStringLiteral("data")});
        // The list must be an object even when it is empty. An empty array would look much the
        // same to a reader but fails here, and toObject() alone would not tell the two apart.
        QVERIFY(data.value(QStringLiteral("editors")).isObject());
        QVERIFY(data.value(QStringLiteral("editors")).toObject().isEmpty());
    }

    // Drives over HTTP what the other tests mostly do by calling the server object. The steps
    // share one server, and the number of app passwords carries over from the log-in flow to the
    // wipe.
    void adminInterface()
    {
        // The token replaces the login, so the password is null. A body goes with each request, an
        // empty JSON object where none is given.
        auto admin = [&](const QByteArray &verb, const QString &path, const QJsonObject &body = QJsonObject()) {
            return send(verb, QStringLiteral("/_devserver/") + path, QJsonDocument(body).toJson(),
                {{"X-Devserver-Token", server->adminToken()}, {"Content-Type", "application/json"}}, QString());
        };
        QVERIFY(server->putFile(alice, QStringLiteral("Docs/a.txt"), "a"));
        QCOMPARE(
            admin("POST", QStringLiteral("locks/alice/Docs/a.txt"), {{QStringLiteral("owner"), QStringLiteral("bob")}})
                .status,
            200);
        QCOMPARE(server->fileLock(alice, QStringLiteral("Docs/a.txt"))->owner, QStringLiteral("bob"));
        QCOMPARE(admin("DELETE", QStringLiteral("locks/alice/Docs/a.txt")).status, 200);
        QVERIFY(!server->fileLock(alice, QStringLiteral("Docs/a.txt")));

        const QJsonObject flow =
            QJsonDocument::fromJson(send("POST", QStringLiteral("/index.php/login/v2"), {}, {}, QString()).body)
                .object();
        // No log-in address is passed here, just the user. The flow started above is the one that
        // gets granted, as the poll after it confirms.
        Result r = admin("POST", QStringLiteral("loginflow"), {{QStringLiteral("user"), alice}});
        QVERIFY(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("granted")).toBool());
        r = send("POST", QStringLiteral("/index.php/login/v2/poll"),
            "token=" + flow.value(QStringLiteral("poll")).toObject().value(QStringLiteral("token")).toString().toUtf8(),
            {}, QString());
        QCOMPARE(r.status, 200);

        r = admin("POST", QStringLiteral("apppasswords"), {{QStringLiteral("user"), alice}});
        const QString appPassword =
            QJsonDocument::fromJson(r.body).object().value(QStringLiteral("appPassword")).toString();
        QCOMPARE(send("PROPFIND", dav(), {}, {{"Depth", "0"}}, appPassword).status, 207);
        r = admin("POST", QStringLiteral("wipe"), {{QStringLiteral("user"), alice}});
        // Two app passwords exist by now, one handed out by the poll above and one created just
        // before. No device is named, so both are ordered to wipe.
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("ordered")).toInt(), 2);
        QCOMPARE(send("PROPFIND", dav(), {}, {{"Depth", "0"}}, appPassword).status, 401);

        QCOMPARE(admin("POST", QStringLiteral("async"), {{QStringLiteral("enabled"), true}}).status, 200);
        // 202 in place of 201 shows that the setting has taken effect. It stays on for the rest of
        // the test.
        QCOMPARE(send("PUT", dav(QStringLiteral("Docs/b.txt")), "b").status, 202);
        QCOMPARE(admin("POST", QStringLiteral("features"), {{QStringLiteral("locking"), true}}).status, 200);
        QVERIFY(send("GET", QStringLiteral("/ocs/v2.php/cloud/capabilities")).body.contains("\"locking\":\"1.0\""));
        r = admin("POST", QStringLiteral("push"),
            {{QStringLiteral("user"), alice}, {QStringLiteral("message"), QStringLiteral("notify_notification")}});
        QCOMPARE(r.status, 200);
        // No push connection is open in this test, so the message is accepted and reaches nobody.
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("connections")).toInt(), 0);
    }
};

// Runs the tests with an event loop but without a display, which is all that the network classes
// need. The moc file is included after it because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestDevServerExtensions)
#include "testdevserverextensions.moc"
