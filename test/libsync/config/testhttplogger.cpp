#include "config/httplogger.h"

#include <QNetworkReply>
#include <QtTest>

using namespace TBK;

namespace {

QStringList captured;

void captureHandler(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    if (qstrcmp(context.category, "sync.httplogger") == 0) {
        // The line arrives as one quoted string, with quotes, backslashes and line
        // breaks escaped.
        QString line = message;
        if (line.size() >= 2 && line.startsWith(QLatin1Char('"')) && line.endsWith(QLatin1Char('"'))) {
            const QString quoted = line.mid(1, line.size() - 2);
            line.clear();
            for (int i = 0; i < quoted.size(); ++i) {
                if (quoted.at(i) == QLatin1Char('\\') && i + 1 < quoted.size()) {
                    const QChar next = quoted.at(++i);
                    line += next == QLatin1Char('n') ? QChar(QLatin1Char('\n')) : next;
                } else {
                    line += quoted.at(i);
                }
            }
        }
        captured.append(line);
    }
}

// A reply whose request, headers and body the test sets up.
class FakeReply : public QNetworkReply
{
    Q_OBJECT
public:
    FakeReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QObject *parent = nullptr)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setOperation(op);
        setUrl(request.url());
        open(QIODevice::ReadOnly);
    }

    void finishWith(int status, const QByteArray &contentType, const QByteArray &body,
        const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        for (const auto &h : headers) {
            setRawHeader(h.first, h.second);
        }
        _body = body;
        setFinished(true);
        emit finished();
    }

    void abort() override { }
    qint64 bytesAvailable() const override { return _body.size() - _offset + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, qint64(_body.size()) - _offset);
        memcpy(data, _body.constData() + _offset, size_t(n));
        _offset += n;
        return n;
    }

private:
    QByteArray _body;
    qint64 _offset = 0;
};

QNetworkRequest makeRequest(const QString &url, const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    QNetworkRequest request {QUrl(url)};
    for (const auto &h : headers) {
        request.setRawHeader(h.first, h.second);
    }
    return request;
}

} // namespace

class TestHttpLogger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qInstallMessageHandler(captureHandler);
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
    }

    void init() { captured.clear(); }

    void requestLine()
    {
        auto request = makeRequest(QStringLiteral("https://cloud.example/remote.php/dav/files/u/"),
            {{"X-Request-ID", "id-1"}, {"Depth", "1"}, {"Authorization", "Basic dXNlcjpwYXNz"}});
        request.setAttribute(QNetworkRequest::CustomVerbAttribute, QByteArray("PROPFIND"));
        FakeReply reply(QNetworkAccessManager::CustomOperation, request);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::CustomOperation, nullptr);

        QCOMPARE(captured.size(), 1);
        QCOMPARE(captured.first(),
            QStringLiteral("id-1: Request: PROPFIND https://cloud.example/remote.php/dav/files/u/ Header: { "
                           "X-Request-ID: id-1, Depth: 1, Authorization: Basic [redacted], } Data: []"));
    }

    void passwordInTheUrlIsNotLogged()
    {
        // The command-line client keeps "user:password@" in the account's URL.
        FakeReply reply(QNetworkAccessManager::GetOperation,
            makeRequest(
                QStringLiteral("https://alice:pw-in-url@cloud.example/status.php"), {{"X-Request-ID", "id-2"}}));
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        reply.finishWith(200, "application/json", "{}");

        QCOMPARE(captured.size(), 2);
        for (const QString &line : qAsConst(captured)) {
            QVERIFY2(!line.contains(QLatin1String("pw-in-url")), qPrintable(line));
            // No user information at all: the user name goes with the password.
            QVERIFY2(line.contains(QLatin1String("https://cloud.example/status.php")), qPrintable(line));
        }
    }

    void secretHeadersAreRedacted_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("basic") << QByteArray("Authorization") << QByteArray("Basic c2VjcmV0")
                               << "Authorization: Basic [redacted]";
        QTest::newRow("bearer") << QByteArray("Authorization") << QByteArray("Bearer c2VjcmV0")
                                << "Authorization: Bearer [redacted]";
        QTest::newRow("lower case") << QByteArray("authorization") << QByteArray("Basic c2VjcmV0")
                                    << "authorization: Basic [redacted]";
        QTest::newRow("proxy") << QByteArray("Proxy-Authorization") << QByteArray("Basic c2VjcmV0")
                               << "Proxy-Authorization: Basic [redacted]";
        QTest::newRow("proxy mixed case") << QByteArray("PROXY-authorization") << QByteArray("Bearer c2VjcmV0")
                                          << "PROXY-authorization: Bearer [redacted]";
        QTest::newRow("cookie") << QByteArray("Cookie") << QByteArray("session=c2VjcmV0") << "Cookie: [redacted]";
        QTest::newRow("cookie lower case")
            << QByteArray("cookie") << QByteArray("session=c2VjcmV0") << "cookie: [redacted]";
        QTest::newRow("encrypted folder's lock token")
            << QByteArray("e2e-token") << QByteArray("c2VjcmV0") << "e2e-token: [redacted]";
        QTest::newRow("other header kept") << QByteArray("Depth") << QByteArray("c2VjcmV0") << "Depth: c2VjcmV0";
    }

    void secretHeadersAreRedacted()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);

        FakeReply reply(QNetworkAccessManager::GetOperation,
            makeRequest(QStringLiteral("https://cloud.example/a"), {{name, value}}));
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        reply.finishWith(200, "text/plain", "ok", {{"Set-Cookie", "oc_session=c2VjcmV0; path=/"}, {name, value}});

        QCOMPARE(captured.size(), 2);
        QVERIFY2(captured.at(0).contains(expected), qPrintable(captured.at(0)));
        QVERIFY2(captured.at(1).contains(expected), qPrintable(captured.at(1)));
        QVERIFY2(captured.at(1).contains(QLatin1String("Set-Cookie: [redacted]")), qPrintable(captured.at(1)));
        if (!expected.endsWith(QLatin1String("c2VjcmV0"))) {
            QVERIFY(!captured.join(QString()).contains(QLatin1String("c2VjcmV0")));
        }
    }

    void bodies_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expectedData");
        QTest::newRow("binary upload") << QByteArray("application/octet-stream") << QByteArray(10, 'x')
                                       << "Data: [10 bytes of application/octet-stream data]";
        QTest::newRow("json") << QByteArray("application/json") << QByteArray("{\"a\":1}") << "Data: [{\"a\":1}]";
        QTest::newRow("json with charset")
            << QByteArray("application/json; charset=utf-8") << QByteArray("{}") << "Data: [{}]";
        QTest::newRow("jsonp is not text")
            << QByteArray("application/jsonp") << QByteArray("cb()") << "Data: [4 bytes of application/jsonp data]";
        QTest::newRow("plain text") << QByteArray("text/plain") << QByteArray("hello") << "Data: [hello]";
        QTest::newRow("harmless form") << QByteArray("application/x-www-form-urlencoded") << QByteArray("a=b&c=d")
                                       << "Data: [a=b&c=d]";
        // Secrets are found by what the body says, wherever it goes.
        const QByteArray form("application/x-www-form-urlencoded");
        const QByteArray json("application/json");
        QTest::newRow("form with password")
            << form << QByteArray("user=u&password=hunter2") << "Data: [user=u&password=[redacted]]";
        QTest::newRow("form with token") << form << QByteArray("Token=hunter2") << "Data: [Token=[redacted]]";
        QTest::newRow("form with pwd") << form << QByteArray("pwd=hunter2&x=1") << "Data: [pwd=[redacted]&x=1]";
        QTest::newRow("form with encoded key name")
            << form << QByteArray("client%5Fsecret=hunter2") << "Data: [client%5Fsecret=[redacted]]";
        QTest::newRow("json password") << json << QByteArray(R"({"user":"u","password":"hunter2"})")
                                       << R"(Data: [{"password":"[redacted]","user":"u"}])";
        QTest::newRow("json nested private key")
            << json << QByteArray(R"({"ocs":{"data":{"privateKey":"hunter2","n":1}}})")
            << R"(Data: [{"ocs":{"data":{"n":1,"privateKey":"[redacted]"}}}])";
        QTest::newRow("json secret holding an object")
            << json << QByteArray(R"({"credentials":{"a":"hunter2"}})") << R"(Data: [{"credentials":"[redacted]"}])";
        QTest::newRow("json in an array, any case")
            << json << QByteArray(R"([{"ACCESS_TOKEN":"hunter2"}])") << R"(Data: [[{"ACCESS_TOKEN":"[redacted]"}]])";
        QTest::newRow("json app password, any path")
            << json << QByteArray(R"({"server":"s","loginName":"u","appPassword":"hunter2"})")
            << "Data: [54 bytes of application/json data]";
        QTest::newRow("xml app password")
            << QByteArray("application/xml") << QByteArray("<ocs><data><apppassword>hunter2</apppassword></data></ocs>")
            << "Data: [58 bytes of application/xml data]";
        QTest::newRow("xml token element")
            << QByteArray("text/xml") << QByteArray("<a><d:token x=\"1\">hunter2</d:token></a>")
            << "Data: [<a><d:token x=\"1\">[redacted]</d:token></a>]";
        QTest::newRow("json sent as text") << QByteArray("text/plain") << QByteArray(R"({"secret":"hunter2"})")
                                           << R"(Data: [{"secret":"[redacted]"}])";
        QTest::newRow("xml password in cdata")
            << QByteArray("application/xml")
            << QByteArray("<user><password><![CDATA[hunter2<]]></password><name>u</name></user>")
            << "Data: [<user><password>[redacted]</password><name>u</name></user>]";
        QTest::newRow("form sent as text") << QByteArray("text/plain") << QByteArray("user=u&password=hunter2")
                                           << "Data: [user=u&password=[redacted]]";
        QTest::newRow("pairs a line, sent as text")
            << QByteArray("text/plain; charset=utf-8") << QByteArray("user=u\nclient_secret=hunter2\nnote=a b")
            << "Data: [user=u\nclient_secret=[redacted]\nnote=a b]";
        // Not valid JSON, so only the pair-by-pair redaction sees it.
        QTest::newRow("json with an escaped key name") << json << QByteArray(R"({"p\u0061ssword": "hunter2", })")
                                                       << R"(Data: [{"p\u0061ssword": "[redacted]", }])";
    }

    void bodies()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, expectedData);

        auto request = makeRequest(QStringLiteral("https://cloud.example/upload"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        QBuffer outgoing(&body);
        QVERIFY(outgoing.open(QIODevice::ReadOnly));
        FakeReply reply(QNetworkAccessManager::PostOperation, request);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::PostOperation, &outgoing);
        reply.finishWith(201, contentType, body);

        QCOMPARE(captured.size(), 2);
        QVERIFY2(captured.at(0).endsWith(expectedData), qPrintable(captured.at(0)));
        QVERIFY2(captured.at(1).endsWith(expectedData), qPrintable(captured.at(1)));
        QVERIFY(captured.at(1).contains(QLatin1String("Response: POST 201 https://cloud.example/upload")));
        // Logging only peeks: the whole body is still there for the job.
        QCOMPARE(outgoing.readAll(), body);
        QCOMPARE(reply.readAll(), body);
        if (body.contains("hunter2")) {
            QVERIFY(!captured.join(QString()).contains(QLatin1String("hunter2")));
        }
    }

    void largeTextBodyIsCut()
    {
        FakeReply reply(QNetworkAccessManager::GetOperation, makeRequest(QStringLiteral("https://cloud.example/big")));
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        const QByteArray body(3 * 1024 * 1024, 'j');
        reply.finishWith(200, "application/json", body);

        QCOMPARE(captured.size(), 2);
        const QString line = captured.at(1);
        QVERIFY(line.endsWith(QLatin1String("...(2097152bytes elided)]")));
        QCOMPARE(line.mid(line.indexOf(QLatin1String("Data: ["))).count(QLatin1Char('j')), 1024 * 1024);
        QCOMPARE(reply.bytesAvailable(), qint64(body.size()));
    }

    // A JSON body cut at the size limit cannot be parsed; its pairs are still redacted.
    void cutJsonBodyIsRedactedPairByPair()
    {
        FakeReply reply(QNetworkAccessManager::GetOperation, makeRequest(QStringLiteral("https://cloud.example/big")));
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        QByteArray body(R"({"token": "hunter2", "list": [)");
        while (body.size() < 2 * 1024 * 1024)
            body += R"({"name":"a","apiKey":"hunter2"},)";
        body += "{}]}";
        reply.finishWith(200, "application/json", body);

        QCOMPARE(captured.size(), 2);
        QVERIFY(captured.at(1).contains(
            QLatin1String(R"({"token": "[redacted]", "list": [{"name":"a","apiKey":"[redacted]"})")));
        QVERIFY(!captured.at(1).contains(QLatin1String("hunter2")));
        QVERIFY(captured.at(1).contains(QLatin1String("bytes elided)]")));
    }

    void secretsInTheQueryAreRedacted_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("logged");
        QTest::newRow("access token") << "https://cloud.example/a?access_token=hunter2&x=1"
                                      << "https://cloud.example/a?access_token=[redacted]&x=1";
        QTest::newRow("password, any case") << "https://cloud.example/a?x=1&PassWord=hunter2"
                                            << "https://cloud.example/a?x=1&PassWord=[redacted]";
        QTest::newRow("harmless") << "https://cloud.example/a?format=json"
                                  << "https://cloud.example/a?format=json";
    }
    void secretsInTheQueryAreRedacted()
    {
        QFETCH(QString, url);
        QFETCH(QString, logged);
        FakeReply reply(QNetworkAccessManager::GetOperation, makeRequest(url));
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        reply.finishWith(200, "text/plain", QByteArray());
        QCOMPARE(captured.size(), 2);
        for (const QString &line : qAsConst(captured)) {
            QVERIFY2(line.contains(QLatin1Char(' ') + logged + QLatin1String(" Header: {")), qPrintable(line));
            QVERIFY(!line.contains(QLatin1String("hunter2")));
        }
    }

    void nothingWhenTheCategoryIsOff()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=false"));
        FakeReply reply(QNetworkAccessManager::GetOperation, makeRequest(QStringLiteral("https://cloud.example/a")));
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        // Switched on later: the reply registered while off stays unlogged.
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
        reply.finishWith(200, "text/plain", "x");
        QVERIFY(captured.isEmpty());
    }

    void requestVerb_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QByteArray>("verb");
        QTest::newRow("head") << int(QNetworkAccessManager::HeadOperation) << QByteArray("HEAD");
        QTest::newRow("get") << int(QNetworkAccessManager::GetOperation) << QByteArray("GET");
        QTest::newRow("put") << int(QNetworkAccessManager::PutOperation) << QByteArray("PUT");
        QTest::newRow("post") << int(QNetworkAccessManager::PostOperation) << QByteArray("POST");
        QTest::newRow("delete") << int(QNetworkAccessManager::DeleteOperation) << QByteArray("DELETE");
        QTest::newRow("custom") << int(QNetworkAccessManager::CustomOperation) << QByteArray("MKCOL");
    }

    void requestVerb()
    {
        QFETCH(int, operation);
        QFETCH(QByteArray, verb);
        auto request = makeRequest(QStringLiteral("https://cloud.example/"));
        request.setAttribute(QNetworkRequest::CustomVerbAttribute, QByteArray("MKCOL"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::Operation(operation), request), verb);
    }
};

QTEST_GUILESS_MAIN(TestHttpLogger)
#include "testhttplogger.moc"
