/*
 * Starts OCS jobs against a loopback HTTP server and checks what they send and which signals they
 * raise for a given reply. A test first stores the reply with answer(), then creates a job, hooks
 * up its signals, makes the call and waits; only then does it read the recorded requests. Server,
 * account and stored reply are shared by all tests and the request list is not cleared between
 * them, so a test looks at the last entry or compares counts. Slots ending in _data supply the
 * rows for the test of the same name.
 */
#include "account/account.h"
#include "logcapture.h"
#include "sharing/ocsnavigationappsjob.h"
#include "sharing/ocsshareejob.h"
#include "sharing/ocssharejob.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

using namespace TBK;

namespace {
// Wraps data in the OCS envelope. The data is pasted in unquoted, so it has to be valid JSON
// itself. The code here is separate from the HTTP status given to answer(): ocsBody(403) yields
// statuscode 403 and message "msg 403" whatever the HTTP status is.
QByteArray ocsBody(int statusCode, const QByteArray &data = "[]")
{
    return "{\"ocs\":{\"meta\":{\"status\":\"x\",\"statuscode\":" + QByteArray::number(statusCode) +
        ",\"message\":\"msg " + QByteArray::number(statusCode) + "\"},\"data\":" + data + "}}";
}

// name=value pairs of a query or form body, decoded once; the order as sent.
QList<QPair<QString, QString>> pairsOf(const QByteArray &encoded)
{
    QList<QPair<QString, QString>> pairs;
    // Splitting an empty array gives one empty piece, not none. Without this return a request
    // without body would yield one pair and never match an empty expected list.
    if (encoded.isEmpty())
        return pairs;
    for (const QByteArray &pair : encoded.split('&')) {
        // The first '=' ends the name, so "a=b=c" gives "a" and "b=c". Decoding has to follow both
        // splits, or an escaped & or = inside a value would pass for a separator. A '+' is not
        // turned into a space here.
        const int eq = pair.indexOf('=');
        pairs.append({QUrl::fromPercentEncoding(pair.left(eq)), QUrl::fromPercentEncoding(pair.mid(eq + 1))});
    }
    return pairs;
}

using Call = std::function<void(OcsShareJob *)>;
} // namespace
// Lets a Call be stored in a QVariant, which addColumn() and QFETCH need for the "call" column.
// The macro specialises a Qt template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Call)

/// The OCS jobs against a loopback server that records what they send and answers what
/// a test asks: how each request is encoded and how each status decides the outcome.
class TestOcsJobs : public QObject
{
    Q_OBJECT

    TinyHttpServer server;
    AccountPtr account;
    // The reply to whatever request comes next. It stays in force until answer() is called again,
    // also across tests.
    TinyHttpServer::Response nextResponse;

    // Sets the reply for the requests that follow, so it has to run before the job's request
    // reaches the server. The JSON content type is added to the caller's headers in every case,
    // even when the body is empty or is not JSON.
    void answer(int httpStatus, const QByteArray &body, const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        // A fresh object drops whatever an earlier test left in fields that are not set below.
        nextResponse = TinyHttpServer::Response();
        nextResponse.status = httpStatus;
        nextResponse.reason = httpStatus == 200 ? "OK" : "Status";
        nextResponse.body = body;
        nextResponse.headers = headers;
        nextResponse.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }

private slots:
    // Runs once, before the first test. The server has to be listening before its URL goes into
    // the account. The "/sub" path puts the account below the server's root, so a job that dropped
    // the account's path would show up in the expected "/sub/ocs/..." targets.
    void initTestCase()
    {
        QVERIFY(server.start());
        // The handler reads nextResponse when a request arrives, not now, so installing it once is
        // enough for all tests.
        server.setHandler([this](const TinyHttpServer::Request &) { return nextResponse; });
        account = Account::create();
        account->setUrl(server.url(QStringLiteral("/sub")));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
    }

    // The OCS jobs follow the server's redirects only on the account's own origin;
    // elsewhere they end with an error and send nothing.
    void redirectsStayAtTheAccountsOrigin_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"shares", "sharees", "navigation apps"})
            QTest::newRow(kind) << kind;
    }

    // A second server on its own port counts as another origin, and the 307 reply points there.
    // Two flags keep the outcomes apart: ended is set by success and by error, failed by an error
    // alone.
    void redirectsStayAtTheAccountsOrigin()
    {
        QFETCH(QString, kind);
        TinyHttpServer other;
        QVERIFY(other.start());
        answer(307, QByteArray(), {{"Location", other.url(QStringLiteral("/landing")).toEncoded()}});
        bool failed = false;
        bool ended = false;
        // The base class pointer lets one ocsError connection below serve all three kinds of job.
        OcsJob *job = nullptr;
        if (kind == QLatin1String("shares")) {
            auto *shares = new OcsShareJob(account);
            connect(shares, &OcsShareJob::shareJobFinished, this, [&] { ended = true; });
            job = shares;
            shares->getShares(QStringLiteral("/a.txt"));
        } else if (kind == QLatin1String("sharees")) {
            auto *sharees = new OcsShareeJob(account);
            connect(sharees, &OcsShareeJob::shareeJobFinished, this, [&] { ended = true; });
            job = sharees;
            sharees->getSharees(QStringLiteral("bob"), QStringLiteral("file"), 1, 50, false);
        } else {
            auto *apps = new OcsNavigationAppsJob(account);
            connect(apps, &OcsNavigationAppsJob::appsJobFinished, this, [&] { ended = true; });
            job = apps;
            apps->getNavigationApps();
        }
        // The request has already been started here. That works because the reply comes in through
        // the event loop, which the test enters only in the wait below.
        connect(job, &OcsJob::ocsError, this, [&] {
            failed = true;
            ended = true;
        });
        // Waiting for either outcome, not for the error, makes a job that wrongly reports success
        // fail at the next check and not after the full 20 seconds.
        QTRY_VERIFY2_WITH_TIMEOUT(ended, "the job did not end", 20000);
        QVERIFY2(failed, "a redirect the job did not follow ends it with an error");
        // This needs its own check: a job could follow the redirect and still end with an error.
        QVERIFY2(other.requests().isEmpty(), "the job followed the server to another origin");
    }

    // Each row holds a closure that makes one call on the job handed to it, and the request
    // expected from it. The expected pairs are written decoded, because requestEncoding() decodes
    // what was sent before it compares.
    void requestEncoding_data()
    {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("queryPairs"); // "name=value", sorted, without format=json
        QTest::addColumn<QStringList>("bodyPairs"); // sorted

        const QString shares = QStringLiteral("/sub/ocs/v2.php/apps/files_sharing/api/v1/shares");
        // The file name holds both separators. Sent unescaped, it would be split into
        // "path=/Docs/a b" and "c=d.txt" and the row would fail.
        QTest::newRow("list") << Call([](OcsShareJob *j) { j->getShares(QStringLiteral("/Docs/a b&c=d.txt")); })
                              << QByteArray("GET") << shares
                              << QStringList {QStringLiteral("path=/Docs/a b&c=d.txt"), QStringLiteral("reshares=true")}
                              << QStringList();
        QTest::newRow("shared with me") << Call([](OcsShareJob *j) { j->getSharedWithMe(); }) << QByteArray("GET")
                                        << shares << QStringList {QStringLiteral("shared_with_me=true")}
                                        << QStringList();
        // A null name and a null password are left out of the form; they are not sent as empty
        // values.
        QTest::newRow("link, no name or password")
            << Call([](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/x"), QString(), QString()); })
            << QByteArray("POST") << shares << QStringList()
            << QStringList {QStringLiteral("path=/x"), QStringLiteral("shareType=3")};
        // A form decoder reads a bare '+' as a space, so the one in the password has to be
        // escaped. The umlauts cover text outside ASCII, which is expected back from UTF-8 bytes.
        QTest::newRow("link with name and password") << Call([](OcsShareJob *j) {
            j->createLinkShare(QStringLiteral("/Ä ö"), QStringLiteral("n=1&2"), QStringLiteral("p+w/ü"));
        }) << QByteArray("POST") << shares << QStringList()
                                                     << QStringList {QStringLiteral("name=n=1&2"),
                                                            QStringLiteral("password=p+w/ü"),
                                                            QStringLiteral("path=/Ä ö"), QStringLiteral("shareType=3")};
        // Takes the same arguments as the plain link above; permissions=4 is what tells the two
        // requests apart.
        QTest::newRow("secure file drop")
            << Call(
                   [](OcsShareJob *j) { j->createSecureFileDropLinkShare(QStringLiteral("/x"), QString(), QString()); })
            << QByteArray("POST") << shares << QStringList()
            << QStringList {QStringLiteral("path=/x"), QStringLiteral("permissions=4"), QStringLiteral("shareType=3")};
        QTest::newRow("user share") << Call([](OcsShareJob *j) {
            j->createShare(QStringLiteral("/x"), Share::TypeGroup, QStringLiteral("g 1"));
        }) << QByteArray("POST") << shares
                                    << QStringList()
                                    << QStringList {QStringLiteral("path=/x"), QStringLiteral("shareType=1"),
                                           QStringLiteral("shareWith=g 1")};
        QTest::newRow("delete") << Call([](OcsShareJob *j) { j->deleteShare(QStringLiteral("17")); })
                                << QByteArray("DELETE") << shares + QStringLiteral("/17") << QStringList()
                                << QStringList();
        // The date goes out in ISO form with padded month and day: 2 January 2030 becomes
        // 2030-01-02.
        QTest::newRow("expiry") << Call([](OcsShareJob *j) {
            j->setExpireDate(QStringLiteral("5"), QDate(2030, 1, 2));
        }) << QByteArray("PUT") << shares + QStringLiteral("/5")
                                << QStringList() << QStringList {QStringLiteral("expireDate=2030-01-02")};
        // An invalid QDate still sends the parameter, with an empty value. Leaving it out would be
        // a different request, and the row would fail.
        QTest::newRow("no expiry") << Call([](OcsShareJob *j) { j->setExpireDate(QStringLiteral("5"), QDate()); })
                                   << QByteArray("PUT") << shares + QStringLiteral("/5") << QStringList()
                                   << QStringList {QStringLiteral("expireDate=")};
        // The flags are joined into one decimal number; these two together make 17.
        QTest::newRow("permissions") << Call([](OcsShareJob *j) {
            j->setPermissions(QStringLiteral("5"), Share::PermissionRead | Share::PermissionShare);
        }) << QByteArray("PUT") << shares + QStringLiteral("/5")
                                     << QStringList() << QStringList {QStringLiteral("permissions=17")};
        QTest::newRow("hide download") << Call([](OcsShareJob *j) { j->setHideDownload(QStringLiteral("5"), true); })
                                       << QByteArray("PUT") << shares + QStringLiteral("/5") << QStringList()
                                       << QStringList {QStringLiteral("hideDownload=true")};
        QTest::newRow("note") << Call([](OcsShareJob *j) { j->setNote(QStringLiteral("5"), QStringLiteral("a&b")); })
                              << QByteArray("PUT") << shares + QStringLiteral("/5") << QStringList()
                              << QStringList {QStringLiteral("note=a&b")};
    }

    // Makes the row's call on a new job and takes the recorded request apart: verb, headers, path,
    // query and form body.
    void requestEncoding()
    {
        QFETCH(Call, call);
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(QStringList, queryPairs);
        QFETCH(QStringList, bodyPairs);

        // A success status is needed here, since the test waits for shareJobFinished and an error
        // would let that wait run out.
        answer(200, ocsBody(200));
        const int before = server.requests().size();
        auto *job = new OcsShareJob(account);
        QSignalSpy finished(job, &OcsShareJob::shareJobFinished);
        call(job);
        QVERIFY(finished.wait(30000));
        // Exactly one new request proves that last() below is the one this call made, and that
        // nothing was sent twice.
        QCOMPARE(server.requests().size(), before + 1);
        const auto &request = server.requests().last();

        QCOMPARE(request.verb, verb);
        QCOMPARE(request.headers.value("ocs-apirequest"), QByteArray("true"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
        // The path is cut off before decoding, so an escaped '?' inside it could not be taken for
        // the start of the query.
        const int q = request.target.indexOf('?');
        QVERIFY2(q > 0, "every request carries format=json in its query");
        QCOMPARE(QUrl::fromPercentEncoding(request.target.left(q)), path);

        // Each value is escaped exactly once, and format=json comes last.
        const auto query = pairsOf(request.target.mid(q + 1));
        QCOMPARE(query.last(), qMakePair(QStringLiteral("format"), QStringLiteral("json")));
        QStringList sentQuery;
        // Stops one short of the end, because the last pair is format=json, checked above and not
        // listed in the rows.
        for (int i = 0; i < query.size() - 1; ++i)
            sentQuery.append(query[i].first + QLatin1Char('=') + query[i].second);
        // The order of the other parameters is not part of the check. Sorting puts them in the
        // order the rows use, such as path before reshares.
        sentQuery.sort();
        QCOMPARE(sentQuery, queryPairs);

        QStringList sentBody;
        for (const auto &pair : pairsOf(request.body))
            sentBody.append(pair.first + QLatin1Char('=') + pair.second);
        sentBody.sort();
        QCOMPARE(sentBody, bodyPairs);
        // The comparison above works on decoded text and would also match a bare space or slash,
        // so the raw bytes are examined as well. Rows without a body have nothing to examine.
        if (!bodyPairs.isEmpty()) {
            // Nothing outside the unreserved characters travels unescaped.
            QVERIFY2(!request.body.contains(' ') && !request.body.contains('/') && !request.body.contains('+'),
                request.body.constData());
        }
    }

    // The first two columns choose the call that status() makes, and with both false it is
    // setNote(). The code column is the number the job has to report, through jobFinished or
    // through ocsError.
    void status_data()
    {
        QTest::addColumn<bool>("linkCreation"); // an operation that accepts 403
        QTest::addColumn<bool>("listing"); // an operation that accepts 404
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<int>("code");

        QTest::newRow("100") << false << false << 200 << ocsBody(100) << true << 100;
        QTest::newRow("200") << false << false << 200 << ocsBody(200) << true << 200;
        // With an envelope present the OCS code decides, not the HTTP status: HTTP 500 with OCS
        // 200 finishes with 200, while HTTP 200 with OCS 997 in the next row is an error.
        QTest::newRow("HTTP error, OCS 200") << false << false << 500 << ocsBody(200) << true << 200;
        QTest::newRow("HTTP 200, OCS 997") << false << false << 200 << ocsBody(997) << false << 997;
        // 403 and 404 are each accepted for one kind of call only, so each comes with a second row
        // where the same reply is an error.
        QTest::newRow("403 on a link creation") << true << false << 403 << ocsBody(403) << true << 403;
        QTest::newRow("403 elsewhere") << false << false << 403 << ocsBody(403) << false << 403;
        QTest::newRow("404 on a listing") << false << true << 404 << ocsBody(404) << true << 404;
        QTest::newRow("404 elsewhere") << false << false << 404 << ocsBody(404) << false << 404;
        // Without JSON there is no OCS code, and the HTTP status takes its place: 200 finishes,
        // 502 is an error.
        QTest::newRow("not JSON, HTTP 200") << false << false << 200 << QByteArray("<html/>") << true << 200;
        QTest::newRow("not JSON, HTTP 502") << false << false << 502 << QByteArray("oops") << false << 502;
        // Valid JSON does not fall back to the HTTP status. A missing code, or one written as text
        // as in the next row, counts as 0 and is an error despite HTTP 200.
        QTest::newRow("JSON without envelope") << false << false << 200 << QByteArray("{\"a\":1}") << false << 0;
        QTest::newRow("status code as text")
            << false << false << 200 << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":\"200\"}}}") << false << 0;
    }

    void status()
    {
        QFETCH(bool, linkCreation);
        QFETCH(bool, listing);
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(bool, finished);
        QFETCH(int, code);

        answer(httpStatus, body);
        auto *job = new OcsShareJob(account);
        QSignalSpy jobFinished(job, &OcsJob::jobFinished);
        QSignalSpy ocsError(job, &OcsJob::ocsError);
        // The test does not delete the job; it relies on the job going away by itself after its
        // end. Waiting for that, and not for a result, gives a second signal the chance to be
        // counted.
        QSignalSpy destroyed(job, &QObject::destroyed);
        if (linkCreation)
            job->createLinkShare(QStringLiteral("/x"), QString(), QString());
        else if (listing)
            job->getShares(QStringLiteral("/x"));
        else
            job->setNote(QStringLiteral("1"), QStringLiteral("n"));
        QVERIFY(destroyed.wait(30000));
        // A job has to end exactly once: neither with both signals, nor twice with one, nor
        // silently.
        QCOMPARE(jobFinished.size() + ocsError.size(), 1);
        if (finished) {
            QCOMPARE(jobFinished.size(), 1);
            // The two signals carry the code in different places: second argument of jobFinished,
            // first argument of ocsError.
            QCOMPARE(jobFinished.first().at(1).toInt(), code);
        } else {
            QCOMPARE(ocsError.size(), 1);
            QCOMPARE(ocsError.first().at(0).toInt(), code);
        }
    }

    // A 304 without body keeps what the caller knew: the ETag first, then a null document.
    void notModifiedWithEtag()
    {
        answer(304, QByteArray(), {{"ETag", "\"abc\""}});
        auto *job = new OcsNavigationAppsJob(account);
        // The header has to be added before getNavigationApps() sends the request. The quotes are
        // part of the ETag value.
        job->addRawHeader("If-None-Match", "\"abc\"");
        QStringList order;
        QByteArray etag;
        // Starts as an empty object, which is not null, so the isNull() check passes only if the
        // slot really received a null document.
        QJsonDocument document = QJsonDocument::fromJson("{}");
        int finishedCode = 0;
        connect(job, &OcsJob::etagResponseHeaderReceived, this, [&](const QByteArray &value, int statusCode) {
            order.append(QStringLiteral("etag"));
            etag = value;
            // A failing QCOMPARE in a lambda marks the test as failed but leaves only the lambda;
            // the test function itself runs on.
            QCOMPARE(statusCode, 304);
        });
        connect(job, &OcsNavigationAppsJob::appsJobFinished, this, [&](const QJsonDocument &reply, int statusCode) {
            order.append(QStringLiteral("finished"));
            document = reply;
            finishedCode = statusCode;
        });
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->getNavigationApps();
        QVERIFY(destroyed.wait(30000));
        QCOMPARE(order, (QStringList {QStringLiteral("etag"), QStringLiteral("finished")}));
        QCOMPARE(etag, QByteArray("\"abc\""));
        QVERIFY(document.isNull());
        QCOMPARE(finishedCode, 304);
        QCOMPARE(server.requests().last().headers.value("if-none-match"), QByteArray("\"abc\""));
        QVERIFY(server.requests().last().target.contains("absolute=true"));
    }

    // Looks at the raw target and not at decoded pairs, so the escape itself is visible: "bo b"
    // has to go out as bo%20b. Only the path at the start and format=json at the end have a fixed
    // place.
    void shareeSearch()
    {
        answer(200, ocsBody(200, "{}"));
        auto *job = new OcsShareeJob(account);
        QSignalSpy finished(job, &OcsShareeJob::shareeJobFinished);
        job->getSharees(QStringLiteral("bo b"), QStringLiteral("folder"), 1, 50, true);
        QVERIFY(finished.wait(30000));
        const QByteArray target = server.requests().last().target;
        QVERIFY2(target.startsWith("/sub/ocs/v2.php/apps/files_sharing/api/v1/sharees?"), target.constData());
        QVERIFY(target.endsWith("&format=json"));
        for (const char *part : {"search=bo%20b", "itemType=folder", "page=1", "perPage=50", "lookup=true"})
            QVERIFY2(target.contains(part), part);
    }

    // An id from the server that is not one path segment never reaches another endpoint.
    void shareIdStaysOneSegment()
    {
        // The count is taken first because the check at the end is that no request was made at
        // all, not just that none went astray.
        const int before = server.requests().size();
        auto *job = new OcsShareJob(account);
        QSignalSpy error(job, &OcsJob::ocsError);
        QSignalSpy destroyed(job, &QObject::destroyed);
        // Put into the URL as it stands, each ".." would climb one level out of the shares path.
        // The spies exist before the call, so an error raised from inside it would be counted too.
        job->deleteShare(QStringLiteral("../../../../remote.php/dav/files/alice/Important"));
        QVERIFY(destroyed.wait(30000));
        QCOMPARE(error.size(), 1);
        QCOMPARE(server.requests().size(), before);
    }

    // Passwords are form values: a warning names the parameters, never their values.
    void passwordsStayOutOfTheLog()
    {
        answer(400, ocsBody(400));
        // Turns on debug and info messages, so the checks cover the quiet ones as well. It has to
        // exist before the job starts and stays in place for both halves of the test.
        LogCapture capture(QStringLiteral("*.debug=true\n*.info=true"));
        auto *job = new OcsShareJob(account);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->setPassword(QStringLiteral("3"), QStringLiteral("Sup3rSecretValue"));
        QVERIFY(destroyed.wait(30000));
        // Shows that the request was logged at all; with an empty log the check for the value
        // below would pass without proving anything.
        QVERIFY(capture.count(QStringLiteral("password")) > 0);
        QCOMPARE(capture.count(QStringLiteral("Sup3rSecretValue")), 0);

        // A link's token, in its own key and inside the link, stays out of the reply's log.
        answer(200,
            ocsBody(200,
                "[{\"id\":\"1\",\"share_type\":3,\"token\":\"abcdTOKEN1234\",\"url\":\"http://h/index.php/s/"
                "abcdTOKEN1234\"}]"));
        auto *listing = new OcsShareJob(account);
        QSignalSpy listed(listing, &OcsShareJob::shareJobFinished);
        listing->getShares(QStringLiteral("/x"));
        QVERIFY(listed.wait(30000));
        // The start of the link has to be in the log, which shows that the reply was written there
        // and only the token is missing from it.
        QVERIFY(capture.count(QStringLiteral("index.php/s/")) > 0);
        QCOMPARE(capture.count(QStringLiteral("abcdTOKEN1234")), 0);
    }
};

// Gives the tests an application object without a GUI; the network replies and every wait above
// need its event loop.
QTEST_GUILESS_MAIN(TestOcsJobs)
#include "testocsjobs.moc"
