// Server check, redirect check, authentication-type decision, avatars, icons and
// the rule for every picture from a server: against the development server where it
// answers, and against a tiny loopback server for the reply shapes it never sends.

#include "account/account.h"
#include "config/configfile.h"
#include "networkjobs/avatarjob.h"
#include "networkjobs/checkredirectcostfreeurljob.h"
#include "networkjobs/checkserverjob.h"
#include "networkjobs/determineauthtypejob.h"
#include "networkjobs/iconjob.h"
#include "networkjobs/serverimage.h"
#include "networkjobs/serverimagedecoder.h"

#include "devserver.h"
#include "logcapture.h"
#include "picturebomb.h"
#include "plainhttpcredentials.h"
#include "procstatus.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using namespace TBK;

namespace {

using Response = TinyHttpServer::Response;
using Request = TinyHttpServer::Request;

Response reply(
    int status, const QByteArray &body = QByteArray(), const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    Response r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Status";
    r.body = body;
    r.headers = headers;
    return r;
}

Response redirect(int status, const QUrl &to)
{
    return reply(status, QByteArray(), {qMakePair(QByteArray("Location"), to.toEncoded())});
}

QByteArray statusBody(bool installed = true)
{
    return QJsonDocument(
        QJsonObject {{QStringLiteral("installed"), installed}, {QStringLiteral("version"), QStringLiteral("30.0.2.1")},
            {QStringLiteral("versionstring"), QStringLiteral("30.0.2")}})
        .toJson(QJsonDocument::Compact);
}

AccountPtr accountAt(
    const QUrl &url, const QString &user = QStringLiteral("alice"), const QString &password = QStringLiteral("pw"))
{
    auto account = Account::create();
    account->setUrl(url);
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, password));
    return account;
}

struct CheckOutcome
{
    bool found = false;
    bool notFound = false;
    QUrl serverUrl;
    QJsonObject info;
};

CheckOutcome runCheck(const AccountPtr &account)
{
    CheckOutcome outcome;
    auto job = new CheckServerJob(account);
    QObject::connect(job, &CheckServerJob::instanceFound, [&](const QUrl &url, const QJsonObject &info) {
        outcome.found = true;
        outcome.serverUrl = url;
        outcome.info = info;
    });
    QObject::connect(job, &CheckServerJob::instanceNotFound, [&](QNetworkReply *) { outcome.notFound = true; });
    job->start();
    QSignalSpy gone(job, &QObject::destroyed);
    gone.wait(30000); // the job deletes itself once it reported
    return outcome;
}

QByteArray encoded(const QSize &size, const char *format)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data;
}

/// The most memory the process has held so far, in bytes.
qint64 peakMemory()
{
    return procStatusFigure(QStringLiteral("/proc/self/status"), "VmHWM");
}

/// Accepts the development server's own certificate, and nothing else.
class AcceptCertificate : public AbstractSslErrorHandler
{
public:
    explicit AcceptCertificate(const QSslCertificate &certificate)
        : _certificate(certificate)
    { }

    bool handleErrors(
        QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certs, AccountPtr) override
    {
        for (const auto &error : errors) {
            if (error.certificate() != _certificate) {
                return false;
            }
        }
        certs->append(_certificate);
        return true;
    }

private:
    QSslCertificate _certificate;
};

} // namespace

class TestServerJobs : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    void checkServerAgainstDevServer()
    {
        DevServer server;
        QVERIFY(server.start());
        auto account = accountAt(server.url());
        const auto outcome = runCheck(account);
        QVERIFY(outcome.found);
        QCOMPARE(outcome.serverUrl, server.url());
        QVERIFY(CheckServerJob::installed(outcome.info));
        QVERIFY(!CheckServerJob::version(outcome.info).isEmpty());
    }

    void checkServerRecordsTlsSession()
    {
        DevServerOptions options;
        options.https = true;
        DevServer server(options);
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QSslCertificate certificate(server.certificatePem());
        auto account = accountAt(server.url());
        account->setSslErrorHandler(new AcceptCertificate(certificate));

        const auto outcome = runCheck(account);
        QVERIFY(outcome.found);
        QCOMPARE(outcome.serverUrl, server.url());
        QVERIFY(!account->_peerCertificateChain.isEmpty());
        QCOMPARE(account->_peerCertificateChain.first(), certificate);
        QVERIFY(!account->_sessionCipher.isNull());
        QCOMPARE(account->sslConfiguration().peerCertificate(), certificate);
    }

    void checkServerFollowsPermanentRedirects_data()
    {
        QTest::addColumn<int>("firstStatus");
        QTest::addColumn<int>("secondStatus");
        QTest::addColumn<QString>("expectedPath");
        QTest::newRow("301 moves the server") << 301 << 0 << QStringLiteral("/new");
        QTest::newRow("308 moves the server") << 308 << 0 << QStringLiteral("/new");
        QTest::newRow("302 does not") << 302 << 0 << QStringLiteral("/cloud");
        QTest::newRow("302 then 301 does not") << 302 << 301 << QStringLiteral("/cloud");
        QTest::newRow("301 then 301") << 301 << 301 << QStringLiteral("/newer");
    }

    void checkServerFollowsPermanentRedirects()
    {
        QFETCH(int, firstStatus);
        QFETCH(int, secondStatus);
        QFETCH(QString, expectedPath);

        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const Request &request) {
            if (request.target == "/cloud/status.php") {
                return redirect(firstStatus, server.url(QStringLiteral("/new/status.php")));
            }
            if (request.target == "/new/status.php" && secondStatus) {
                return redirect(secondStatus, server.url(QStringLiteral("/newer/status.php")));
            }
            return reply(200, statusBody());
        });
        auto account = accountAt(server.url(QStringLiteral("/cloud")));
        const auto outcome = runCheck(account);
        QVERIFY(outcome.found);
        QCOMPARE(outcome.serverUrl.path(), expectedPath);
    }

    void checkServerRetriesInSubFolder()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const Request &request) {
            if (request.target == "/cloud/pellaris/status.php") {
                return reply(200, statusBody(false));
            }
            return reply(404, "not here");
        });
        auto account = accountAt(server.url(QStringLiteral("/cloud")));
        const auto outcome = runCheck(account);
        QVERIFY(outcome.found);
        // The account's URL, not the sub-folder.
        QCOMPARE(outcome.serverUrl, account->url());
        QVERIFY(!CheckServerJob::installed(outcome.info));
        QCOMPARE(server.requests().size(), 2);
    }

    void checkServerRejects_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("404 twice") << 404 << QByteArray("{}");
        QTest::newRow("500") << 500 << statusBody();
        QTest::newRow("empty body") << 200 << QByteArray();
        QTest::newRow("no installed key") << 200 << QByteArray("{\"version\":\"1\"}");
        QTest::newRow("not json") << 200 << QByteArray("<html>hello</html>");
        // Only the first 4096 bytes are looked at.
        QTest::newRow("long json") << 200
                                   << QByteArray("{\"installed\":true,\"padding\":\"" + QByteArray(5000, 'x') + "\"}");
    }

    void checkServerRejects()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const Request &) { return reply(status, body); });
        const auto outcome = runCheck(accountAt(server.url(QStringLiteral("/"))));
        QVERIFY(outcome.notFound);
        QVERIFY(!outcome.found);
    }

    void checkServerTimeout()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const Request &) {
            Response r;
            r.silent = true;
            return r;
        });
        auto job = new CheckServerJob(accountAt(server.url(QStringLiteral("/"))));
        QPointer<CheckServerJob> guard(job);
        QSignalSpy timeout(job, &CheckServerJob::timeout);
        job->setTimeout(200);
        job->start();
        QVERIFY(timeout.wait(30000));
        QCOMPARE(timeout.first().first().toUrl().path(), QStringLiteral("/status.php"));
        QTRY_VERIFY(guard.isNull());
    }

    void redirectCostFreeUrl()
    {
        DevServer devServer;
        QVERIFY(devServer.start());
        auto job = new CheckRedirectCostFreeUrlJob(accountAt(devServer.url()));
        QSignalSpy finished(job, &CheckRedirectCostFreeUrlJob::jobFinished);
        job->start();
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.first().first().toInt(), 204);

        // A captive portal's redirect is reported, not followed.
        TinyHttpServer portal;
        QVERIFY(portal.start());
        portal.setHandler([&](const Request &) { return redirect(302, portal.url(QStringLiteral("/login"))); });
        auto redirected = new CheckRedirectCostFreeUrlJob(accountAt(portal.url(QStringLiteral("/"))));
        QSignalSpy finished2(redirected, &CheckRedirectCostFreeUrlJob::jobFinished);
        redirected->start();
        QVERIFY(finished2.wait(30000));
        QCOMPARE(finished2.first().first().toInt(), 302);
        QCOMPARE(portal.requests().size(), 1);
        QCOMPARE(portal.requests().first().target, QByteArray("/index.php/204"));
    }

    void authTypeDecision_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("getRefused");
        QTest::addColumn<bool>("capabilitiesAnswer");
        QTest::addColumn<bool>("globalScaleFlow1");
        QTest::addColumn<bool>("forceLoginV2");
        QTest::addColumn<DetermineAuthTypeJob::AuthType>("expected");

        using A = DetermineAuthTypeJob;
        QTest::newRow("11: propfind says basic") << "11.0.0" << false << true << false << false << A::Basic;
        QTest::newRow("12: web view") << "12.0.0" << false << true << false << false << A::WebViewFlow;
        QTest::newRow("15: web view") << "15.0.3" << false << true << false << false << A::WebViewFlow;
        QTest::newRow("16: flow 2") << "16.0.0" << false << true << false << false << A::LoginFlowV2;
        QTest::newRow("30: flow 2") << "30.0.2" << false << true << false << false << A::LoginFlowV2;
        QTest::newRow("16 global scale: web view") << "16.0.0" << false << true << true << false << A::WebViewFlow;
        QTest::newRow("12 forced flow 2") << "12.0.0" << false << true << false << true << A::LoginFlowV2;
        QTest::newRow("global scale forced flow 2") << "20.0.0" << false << true << true << true << A::LoginFlowV2;
        QTest::newRow("GET refused basic: always basic") << "30.0.2" << true << true << true << false << A::Basic;
        QTest::newRow("GET refused on old server") << "11.0.0" << true << true << false << false << A::Basic;
        QTest::newRow("capabilities missing, 11") << "11.0.0" << false << false << false << false << A::Basic;
    }

    void authTypeDecision()
    {
        QFETCH(QString, version);
        QFETCH(bool, getRefused);
        QFETCH(bool, capabilitiesAnswer);
        QFETCH(bool, globalScaleFlow1);
        QFETCH(bool, forceLoginV2);
        QFETCH(DetermineAuthTypeJob::AuthType, expected);

        ConfigFile().setForceLoginV2(forceLoginV2);

        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const Request &request) {
            const QList<QPair<QByteArray, QByteArray>> challenge {
                qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"x\""))};
            if (request.verb == "PROPFIND") {
                return reply(401, QByteArray(), challenge);
            }
            if (request.target.startsWith("/ocs/v2.php/cloud/capabilities")) {
                if (!capabilitiesAnswer) {
                    return reply(404);
                }
                QJsonObject caps;
                if (globalScaleFlow1) {
                    caps.insert(QStringLiteral("globalscale"), QJsonObject {{QStringLiteral("desktoplogin"), 1}});
                }
                const QJsonObject ocs {{QStringLiteral("meta"), QJsonObject {{QStringLiteral("statuscode"), 200}}},
                    {QStringLiteral("data"), QJsonObject {{QStringLiteral("capabilities"), caps}}}};
                return reply(
                    200, QJsonDocument(QJsonObject {{QStringLiteral("ocs"), ocs}}).toJson(QJsonDocument::Compact));
            }
            return getRefused ? reply(401, QByteArray(), challenge) : reply(200, "<html/>");
        });

        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        account->setServerVersion(version);
        auto job = new DetermineAuthTypeJob(account);
        QPointer<DetermineAuthTypeJob> guard(job);
        QSignalSpy decided(job, &DetermineAuthTypeJob::authType);
        job->start();
        QVERIFY(decided.wait(30000));
        QCOMPARE(decided.count(), 1);
        QCOMPARE(decided.first().first().value<DetermineAuthTypeJob::AuthType>(), expected);
        QTRY_VERIFY(guard.isNull());

        // The GET and PROPFIND probes carry no credentials.
        QCOMPARE(server.requests().size(), 3);
        for (const auto &request : server.requests()) {
            if (!request.target.startsWith("/ocs/")) {
                QVERIFY2(!request.headers.contains("authorization"), request.target.constData());
            }
        }
        ConfigFile().setForceLoginV2(false);
    }

    void avatarPathByServerVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("path");
        QTest::newRow("9.1") << "9.1.0"
                             << "/index.php/avatar/alice/128";
        QTest::newRow("10.0") << "10.0.0"
                              << "/remote.php/dav/avatars/alice/128.png";
    }

    void avatarPathByServerVersion()
    {
        QFETCH(QString, version);
        QFETCH(QString, path);
        DevServer server;
        QVERIFY(server.start());
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("pw")));
        auto account = accountAt(server.url());
        account->setServerVersion(version);

        auto job = new AvatarJob(account, QStringLiteral("alice"), 128);
        QSignalSpy avatar(job, &AvatarJob::avatarPixmap);
        job->start();
        QVERIFY(avatar.wait(30000));
        const auto image = avatar.first().first().value<QImage>();
        QVERIFY(!image.isNull());
        QCOMPARE(image.width(), 128);
        QCOMPARE(server.requestLog().last().path, path);
    }

    void avatarFailureGivesNullImage()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const Request &request) {
            return request.target.contains("/broken/") ? reply(200, "not an image") : reply(404);
        });
        for (const auto &user : {QStringLiteral("missing"), QStringLiteral("broken")}) {
            auto job = new AvatarJob(accountAt(server.url(QStringLiteral("/"))), user, 64);
            QSignalSpy avatar(job, &AvatarJob::avatarPixmap);
            job->start();
            QVERIFY(avatar.wait(30000));
            QVERIFY(avatar.first().first().value<QImage>().isNull());
        }
    }

    void avatarUserIdIsOneSegment_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("target"); // empty: no request may leave
        QTest::newRow("climbing") << QStringLiteral("../../files/alice/x#")
                                  << QByteArray("/remote.php/dav/avatars/..%2F..%2Ffiles%2Falice%2Fx%23/64.png");
        QTest::newRow("slash") << QStringLiteral("a/b") << QByteArray("/remote.php/dav/avatars/a%2Fb/64.png");
        QTest::newRow("encoded slash") << QStringLiteral("a%2Fb")
                                       << QByteArray("/remote.php/dav/avatars/a%252Fb/64.png");
        QTest::newRow("query") << QStringLiteral("x?y") << QByteArray("/remote.php/dav/avatars/x%3Fy/64.png");
        QTest::newRow("parent") << QStringLiteral("..") << QByteArray();
    }

    void avatarUserIdIsOneSegment()
    {
        QFETCH(QString, user);
        QFETCH(QByteArray, target);
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const Request &) { return reply(404); });
        auto account = accountAt(server.url(QStringLiteral("/")));
        account->setServerVersion(QStringLiteral("30.0.0"));
        auto job = new AvatarJob(account, user, 64);
        QSignalSpy avatar(job, &AvatarJob::avatarPixmap);
        job->start();
        QVERIFY(avatar.wait(30000));
        QVERIFY(avatar.first().first().value<QImage>().isNull());
        if (target.isEmpty()) {
            QCOMPARE(server.requests().size(), 0);
        } else {
            QCOMPARE(server.requests().size(), 1);
            QCOMPARE(server.requests().first().target, target);
        }
    }

    void serverPictures_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QSize>("fitInto");
        QTest::addColumn<QSize>("kept"); // empty: refused

        const QSize icon(64, 64);
        QTest::newRow("PNG") << encoded(QSize(48, 32), "PNG") << icon << QSize(48, 32);
        QTest::newRow("larger PNG, scaled down") << encoded(QSize(300, 200), "PNG") << icon << QSize(64, 42);
        QTest::newRow("JPEG") << encoded(QSize(64, 64), "JPEG") << icon << QSize(64, 64);
        QTest::newRow("BMP") << encoded(QSize(16, 16), "BMP") << icon << QSize(16, 16);
        QTest::newRow("icon file") << encoded(QSize(32, 32), "ICO") << icon << QSize(32, 32);
        QTest::newRow("GIF") << PictureBomb::gif(1, 1) << icon << QSize(1, 1);
        QTest::newRow("no size asked: kept at most 1024")
            << encoded(QSize(2000, 100), "PNG") << QSize() << QSize(1024, 51);
        QTest::newRow("drawing, drawn to fit") << PictureBomb::svg(16, 8) << icon << QSize(64, 32);
        QTest::newRow("drawing claiming 100000 a side, drawn to fit")
            << PictureBomb::svg(100000, 100000) << icon << QSize(64, 64);
        QTest::newRow("drawing, at its own size") << PictureBomb::svg(16, 16) << QSize() << QSize(16, 16);

        QTest::newRow("PNG claiming 23000 a side") << PictureBomb::png(23000, 23000) << icon << QSize();
        QTest::newRow("PNG claiming 4097 wide") << PictureBomb::png(4097, 1) << icon << QSize();
        QTest::newRow("GIF claiming a screen of 20000 a side") << PictureBomb::gif(20000, 20000) << icon << QSize();
        QTest::newRow("icon file holding a PNG of 23000 a side")
            << PictureBomb::ico(PictureBomb::png(23000, 23000)) << icon << QSize();
        QTest::newRow("drawing embedding a picture")
            << PictureBomb::svgEmbedding(PictureBomb::png(12000, 12000)) << icon << QSize();
        QTest::newRow("drawing naming a local file")
            << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><svg:image "
                          "xmlns:svg=\"http://www.w3.org/2000/svg\" href=\"/etc/hostname\"/></svg>")
            << icon << QSize();
        QTest::newRow("drawing with entities")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY i \"&#60;image href='/x'/>\">]>"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">&i;</svg>")
            << icon << QSize();
        QTest::newRow("drawing in another text encoding")
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-7\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                          "width=\"8\" height=\"8\"/>")
            << icon << QSize();
        QTest::newRow("compressed drawing inflating to 512 MB")
            << PictureBomb::svgz(qint64(512) << 20) << icon << QSize();
        QTest::newRow("drawing of 0 x 0") << PictureBomb::svg(0, 0) << icon << QSize();
        QTest::newRow("PNG of 0 x 0") << PictureBomb::png(0, 0) << icon << QSize();
        // Each of these, read as a whole or only asked for its size, costs gigabytes or
        // minutes: only their pixels are read, shrunk as they come, or they are refused.
        // The PNG library inflates text chunks of up to 8 MB.
        QTest::newRow("PNG with 40 compressed text chunks of 7.9 MB")
            << PictureBomb::pngWithText(40, 7900000) << icon << QSize(16, 16);
        QTest::newRow("PNG with 999 compressed text chunks of 7.9 MB in 7.7 MB")
            << PictureBomb::pngWithText(999, 7900000) << icon << QSize(16, 16);
        QTest::newRow("PNG with 999 compressed international text chunks")
            << PictureBomb::pngWithText(999, 7900000, "iTXt") << icon << QSize(16, 16);
        QTest::newRow("PNG with 7 MB of plain text")
            << PictureBomb::pngWithText(1, 7000000, "tEXt") << icon << QSize(16, 16);
        QTest::newRow("16-bit PNG of 4096 a side") << PictureBomb::png(4096, 4096, 16) << icon << QSize(64, 64);
        QTest::newRow("interlaced PNG of 4096 a side")
            << PictureBomb::png(4096, 4096, 8, true) << icon << QSize(64, 64);
        QTest::newRow("PNG that ends before its end chunk") << PictureBomb::png(64, 64).chopped(12) << icon << QSize();
        // Its directory takes 1 MB; every entry names the same 6.6 MB.
        QByteArray pictures = PictureBomb::pngOf(16, 16, 6, 8, false, 0x80);
        pictures += QByteArray(7700000 - 6 - 16 * 65000 - pictures.size(), 0);
        QTest::newRow("icon file of 65000 pictures in 7.7 MB") << PictureBomb::ico(pictures, 65000) << icon << QSize();
        QTest::newRow("icon file of 40 pictures")
            << PictureBomb::ico(PictureBomb::pngOf(16, 16, 6, 8, false, 0x80), 40) << icon << QSize(16, 16);
        QTest::newRow("icon file holding a 16-bit PNG of 4096 a side")
            << PictureBomb::ico(PictureBomb::png(4096, 4096, 16)) << icon << QSize();
        QTest::newRow("progressive JPEG") << PictureBomb::jpegScans(300, 200, 1) << icon << QSize(64, 42);
        QTest::newRow("progressive JPEG of 4096 a side with 400000 scans")
            << PictureBomb::jpegScans(4096, 4096, 400000) << icon << QSize();
        // Each scan passes over every block: what a scan costs follows the picture's area.
        QTest::newRow("progressive JPEG of 4096 a side with 100 scans over every block")
            << PictureBomb::jpegRefinedScans(4096, 4096, 100) << icon << QSize();
        QTest::newRow("progressive JPEG of 1024 a side with 100 scans over every block")
            << PictureBomb::jpegRefinedScans(1024, 1024, 100) << icon << QSize(64, 64);
        QTest::newRow("progressive JPEG of 4096 a side with 16 scans over every block")
            << PictureBomb::jpegRefinedScans(4096, 4096, 16) << icon << QSize(64, 64);
        QTest::newRow("GIF of 4096 a side with 17 frames") << PictureBomb::gif(4096, 4096, 17) << icon << QSize();
        QTest::newRow("GIF of 256 a side with 2000 frames")
            << PictureBomb::gif(256, 256, 2000) << icon << QSize(64, 64);
        QTest::newRow("JPEG with 120 comments of 64 KB")
            << PictureBomb::jpegWithSegments(encoded(QSize(64, 64), "JPEG"), 120, 0xfe) << icon << QSize(64, 64);
        QTest::newRow("JPEG with 120 profile segments of 64 KB")
            << PictureBomb::jpegWithSegments(encoded(QSize(64, 64), "JPEG"), 120, 0xe2) << icon << QSize(64, 64);
        QTest::newRow("JPEG with stray bytes before a segment")
            << encoded(QSize(64, 64), "JPEG").insert(2, "abc") << icon << QSize(64, 64);
        QTest::newRow("empty") << QByteArray() << icon << QSize();
        QTest::newRow("a web page") << QByteArray("<html><body>Not found</body></html>") << icon << QSize();
        QTest::newRow("a format whose header is not checked") << encoded(QSize(8, 8), "PPM") << icon << QSize();
        QTest::newRow("larger than 8 MB") << encoded(QSize(8, 8), "PNG") + QByteArray(8 << 20, 0) << icon << QSize();
    }

    void serverPictures()
    {
        QFETCH(QByteArray, body);
        QFETCH(QSize, fitInto);
        QFETCH(QSize, kept);
        const qint64 before = peakMemory();
        // On a thread of its own: a decoder that takes minutes fails here instead of holding
        // the test. Left running then, as it cannot be stopped.
        auto image = std::make_shared<QImage>();
        QThread *decoder = QThread::create([body, fitInto, image] { *image = ServerImage::decode(body, fitInto); });
        decoder->start();
        QVERIFY2(decoder->wait(60000), "still decoding after a minute");
        delete decoder;
        // Refused before a pixel was decoded, or decoded shrunk: the process never held the
        // picture.
        QVERIFY2(peakMemory() - before < (qint64(100) << 20),
            qPrintable(QStringLiteral("peak memory grew by %1 MB").arg((peakMemory() - before) >> 20)));
        if (kept.isEmpty()) {
            QVERIFY2(image->isNull(),
                qPrintable(QStringLiteral("decoded at %1 x %2").arg(image->width()).arg(image->height())));
            return;
        }
        QCOMPARE(image->size(), kept);
        // Only the picture is kept, not the text that came with it (Qt's own notes aside).
        const QStringList text = image->textKeys().filter(QRegularExpression(QStringLiteral("^(?!_q_)")));
        QVERIFY2(text.isEmpty(), qPrintable(text.join(QLatin1Char(' '))));
    }

    // Pictures decode by the rule away from the thread that asks, a few at a time: each
    // comes back to that thread by its event loop, and a picture whose decoder went
    // before its turn came is never decoded.
    void picturesDecodeAwayFromTheAskingThread()
    {
        LogCapture log;
        // Pictures the rule allows that take a good part of a second each: every decoding
        // thread is busy with one.
        const QByteArray costly = PictureBomb::jpegRefinedScans(4096, 4096, 16);
        // Made before the decoding starts: on a busy machine making them took longer than
        // a costly picture, whose thread was then free for the one dropped.
        const QByteArray refused = PictureBomb::png(23000, 23000);
        const QByteArray refusedLater = PictureBomb::png(22000, 22000);
        QList<QImage> images;
        for (int i = 0; i < ServerImageDecoder::maxDecodingAtOnce; ++i) {
            auto *decoder = new ServerImageDecoder(costly, QSize(64, 64), this);
            connect(decoder, &ServerImageDecoder::decoded, this, [&images](const QImage &image) {
                QCOMPARE(QThread::currentThread(), qApp->thread());
                images << image;
            });
            decoder->start();
        }
        QVERIFY2(images.isEmpty(), "a picture was decoded before its decoder was started and left");
        // Refused with a warning, had it been decoded; it waits its turn, and goes first.
        auto *dropped = new ServerImageDecoder(refused, QSize(64, 64), this);
        dropped->start();
        delete dropped;
        // Queued after it: when this one comes back, the one before had its turn.
        auto *later = new ServerImageDecoder(refusedLater, QSize(64, 64), this);
        QSignalSpy laterDecoded(later, &ServerImageDecoder::decoded);
        later->start();

        QTRY_COMPARE_WITH_TIMEOUT(images.size(), ServerImageDecoder::maxDecodingAtOnce, 60000);
        for (const QImage &image : qAsConst(images))
            QCOMPARE(image.size(), QSize(64, 64));
        QTRY_COMPARE_WITH_TIMEOUT(laterDecoded.count(), 1, 60000);
        QVERIFY(laterDecoded.first().first().value<QImage>().isNull());
        QCOMPARE(log.count(QStringLiteral("claims QSize(22000, 22000)")), 1);
        QCOMPARE(log.count(QStringLiteral("claims QSize(23000, 23000)")), 0);
    }

    // Every kind of PNG reads as Qt reads it whole: at its own size pixel for pixel, and
    // shrunk to the same colour (every pixel of these is the same).
    void pngKindsReadAsTheyAre_data()
    {
        QTest::addColumn<int>("colourType");
        QTest::addColumn<int>("bitDepth");
        QTest::addColumn<bool>("interlaced");
        const QList<QPair<int, QList<int>>> kinds {
            {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
        for (const auto &kind : kinds) {
            for (const int depth : kind.second) {
                for (const bool interlaced : {false, true}) {
                    QTest::addRow("type %d, %d bits%s", kind.first, depth, interlaced ? ", interlaced" : "")
                        << kind.first << depth << interlaced;
                }
            }
        }
    }
    void pngKindsReadAsTheyAre()
    {
        QFETCH(int, colourType);
        QFETCH(int, bitDepth);
        QFETCH(bool, interlaced);
        for (const QSize &size : {QSize(1, 1), QSize(13, 7), QSize(300, 200)}) {
            const QByteArray body =
                PictureBomb::pngOf(size.width(), size.height(), colourType, bitDepth, interlaced, 0x9b);
            const QImage whole = QImage::fromData(body, "PNG").convertToFormat(QImage::Format_ARGB32);
            QVERIFY(!whole.isNull());
            const QImage image = ServerImage::decode(body, QSize(64, 64)).convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(image.size(), size.scaled(QSize(64, 64), Qt::KeepAspectRatio).boundedTo(size));
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb expected = image.size() == size ? whole.pixel(x, y) : whole.pixel(0, 0);
                    const QRgb got = image.pixel(x, y);
                    const bool near = qAbs(qRed(got) - qRed(expected)) <= 2 &&
                        qAbs(qGreen(got) - qGreen(expected)) <= 2 && qAbs(qBlue(got) - qBlue(expected)) <= 2 &&
                        qAbs(qAlpha(got) - qAlpha(expected)) <= 1;
                    QVERIFY2(near,
                        qPrintable(QStringLiteral("%1 x %2, at %3,%4: %5, expected %6")
                                       .arg(size.width())
                                       .arg(size.height())
                                       .arg(x)
                                       .arg(y)
                                       .arg(got, 8, 16)
                                       .arg(expected, 8, 16)));
                }
            }
        }
    }

    // A 16-bit sample shows as Qt shows it, rounded to the nearest 8-bit value: cut to its
    // high byte, 0x12ff would show as 0x12 and 0xef00 as 0xef, a step off either way.
    void sixteenBitPngsShowQtsColours_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("RGB") << int(QImage::Format_RGBX64);
        QTest::newRow("RGBA") << int(QImage::Format_RGBA64);
        QTest::newRow("grey") << int(QImage::Format_Grayscale16);
    }
    void sixteenBitPngsShowQtsColours()
    {
        QFETCH(int, format);
        // Every high byte, with low bytes that round up and down; opaque, and not (where only
        // the format has alpha).
        QImage picture(256, 3, QImage::Format(format));
        for (int x = 0; x < 256; ++x) {
            const auto sample = [x](int low) { return quint16(x << 8 | low); };
            if (picture.format() == QImage::Format_Grayscale16) { // a colour set would be made grey in 8 bits
                for (int y = 0; y < 3; ++y)
                    reinterpret_cast<quint16 *>(picture.scanLine(y))[x] = sample(y == 1 ? 0x40 : 0xff - y);
                continue;
            }
            picture.setPixelColor(x, 0, QColor::fromRgba64(sample(0xff), sample(0x00), sample(0xc0), 0xffff));
            picture.setPixelColor(x, 1, QColor::fromRgba64(sample(0x40), sample(0x81), sample(0x7f), 0xffff));
            picture.setPixelColor(x, 2, QColor::fromRgba64(sample(0xff), sample(0x00), sample(0x80), sample(0xff)));
        }
        QByteArray body;
        QBuffer buffer(&body);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(picture.save(&buffer, "PNG"));
        const QImage shown = QImage::fromData(body, "PNG").convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QImage image =
            ServerImage::decode(body, picture.size()).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(image.size(), picture.size());
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb expected = reinterpret_cast<const QRgb *>(shown.constScanLine(y))[x];
                const QRgb got = reinterpret_cast<const QRgb *>(image.constScanLine(y))[x];
                // Premultiplying may round a translucent sample a step apart.
                const int allowed = qAlpha(expected) == 255 ? 0 : 1;
                const bool same = qAbs(qRed(got) - qRed(expected)) <= allowed &&
                    qAbs(qGreen(got) - qGreen(expected)) <= allowed && qAbs(qBlue(got) - qBlue(expected)) <= allowed &&
                    qAbs(qAlpha(got) - qAlpha(expected)) <= allowed;
                QVERIFY2(same,
                    qPrintable(QStringLiteral("at %1,%2: %3, expected %4")
                                   .arg(x)
                                   .arg(y)
                                   .arg(got, 8, 16)
                                   .arg(expected, 8, 16)));
            }
        }
    }

    // A server that never ends its picture: the download stops at the bound, and the job ends.
    void endlessPicturesEnd()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([](const Request &) {
            Response r;
            r.endless = true;
            r.head = PictureBomb::png(64, 64).left(33); // a PNG's signature and header
            r.body = QByteArray(64 * 1024, 'x');
            return r;
        });
        auto account = accountAt(server.url(QStringLiteral("/")));
        const qint64 before = peakMemory();

        auto avatarJob = new AvatarJob(account, QStringLiteral("alice"), 64);
        QSignalSpy avatar(avatarJob, &AvatarJob::avatarPixmap);
        avatarJob->start();
        QVERIFY(avatar.wait(60000));
        QVERIFY(avatar.first().first().value<QImage>().isNull());

        auto iconJob = new IconJob(account, server.url(QStringLiteral("/icon.svg")));
        QSignalSpy iconError(iconJob, &IconJob::error);
        QVERIFY(iconError.wait(60000));
        QVERIFY2(peakMemory() - before < (qint64(100) << 20),
            qPrintable(QStringLiteral("peak memory grew by %1 MB").arg((peakMemory() - before) >> 20)));
        server.closeConnections();
    }

    void circularAvatar()
    {
        QVERIFY(AvatarJob::makeCircularAvatar(QImage()).isNull());

        QImage wide(100, 60, QImage::Format_RGB32);
        wide.fill(Qt::red);
        const QImage round = AvatarJob::makeCircularAvatar(wide);
        QCOMPARE(round.size(), QSize(100, 100));
        QCOMPARE(qAlpha(round.pixel(50, 30)), 255); // inside the circle and the image
        QCOMPARE(qAlpha(round.pixel(50, 80)), 0); // inside the circle, below the image
        QCOMPARE(qAlpha(round.pixel(1, 1)), 0); // outside the circle
    }

    void iconJob()
    {
        TinyHttpServer own;
        QVERIFY(own.start());
        own.setHandler([&](const Request &request) {
            if (request.target == "/moved.svg") {
                return redirect(301, own.url(QStringLiteral("/icon.svg")));
            }
            return request.target == "/icon.svg" ? reply(200, "<svg/>") : reply(404);
        });
        auto account = accountAt(own.url(QStringLiteral("/")));

        auto job = new IconJob(account, own.url(QStringLiteral("/moved.svg")));
        QSignalSpy data(job, &IconJob::jobFinished);
        QVERIFY(data.wait(30000));
        QCOMPARE(data.first().first().toByteArray(), QByteArray("<svg/>"));

        auto missing = new IconJob(account, own.url(QStringLiteral("/none.svg")));
        QPointer<IconJob> guard(missing);
        QSignalSpy error(missing, &IconJob::error);
        QVERIFY(error.wait(30000));
        QCOMPARE(error.first().first().value<QNetworkReply::NetworkError>(), QNetworkReply::ContentNotFoundError);
        QTRY_VERIFY(guard.isNull());

        // With the program's credentials, icons of the account's origin get the login;
        // an icon the server names elsewhere is not asked for.
        auto loggedIn = Account::create();
        loggedIn->setUrl(own.url(QStringLiteral("/")));
        loggedIn->setCredentials(new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        auto icon = new IconJob(loggedIn, own.url(QStringLiteral("/icon.svg")));
        QSignalSpy iconData(icon, &IconJob::jobFinished);
        QVERIFY(iconData.wait(30000));
        QVERIFY(!own.requests().last().headers.value("authorization").isEmpty());
        TinyHttpServer other;
        QVERIFY(other.start());
        other.setHandler([](const Request &) { return reply(200, "<svg/>"); });
        auto elsewhere = new IconJob(loggedIn, other.url(QStringLiteral("/icon.svg")));
        QSignalSpy refused(elsewhere, &IconJob::error);
        QVERIFY(refused.wait(30000));
        QVERIFY(other.requests().isEmpty());
    }
};

QTEST_MAIN(TestServerJobs)
#include "testserverjobs.moc"
