// Credentials of the GUI program: which class the settings' authentication type gives,
// the login flow (version 2) against the development server and against a server that
// points the flow elsewhere, and the re-login of a web-flow account whose app password
// must end up in the keychain and nowhere else.

#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "creds/credentialsfactory.h"
#include "creds/flow2auth.h"
#include "creds/flow2authwidget.h"
#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "openexternal.h"

#include "account/account.h"
#include "config/configfile.h"
#include "creds/dummycredentials.h"
#include "devserver.h"

#include "logcapture.h"
#include "rawkeychain.h"
#include "tinyhttpserver.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace TBK;

namespace {

QString findInFiles(const QString &folder, const QByteArray &needle)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) {
            return path;
        }
    }
    return {};
}

} // namespace

class TestCreds : public QObject
{
    Q_OBJECT

    QList<QUrl> _opened;

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Dravik Derod"));
        qRegisterMetaType<TBK::Flow2Auth::Result>();
        qRegisterMetaType<TBK::Flow2Auth::PollStatus>();
        OpenExternal::setHandler([this](const QUrl &url) {
            _opened << url;
            return true;
        });
    }

    void init()
    {
        _opened.clear();
        QFile::remove(ConfigFile().configFile());
    }

    void cleanup() { AccountManager::instance()->shutdown(); }

    void factoryMakesTheClassOfTheType_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("authType");
        QTest::newRow("http") << "http"
                              << "http";
        QTest::newRow("empty") << ""
                               << "http";
        QTest::newRow("dummy") << "dummy"
                               << "dummy";
        QTest::newRow("webflow") << "webflow"
                                 << "webflow";
        QTest::newRow("unknown") << "shibboleth"
                                 << "dummy";
        QTest::newRow("case matters") << "WebFlow"
                                      << "dummy";
    }

    void factoryMakesTheClassOfTheType()
    {
        QFETCH(QString, type);
        QFETCH(QString, authType);
        std::unique_ptr<AbstractCredentials> creds(CredentialsFactory::create(type));
        QVERIFY(creds);
        QCOMPARE(creds->authType(), authType);
        if (authType == QLatin1String("http")) {
            QVERIFY(qobject_cast<HttpCredentialsGui *>(creds.get()));
        }
    }

    void appPasswordHint_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("link");
        QTest::newRow("13, trailing slash") << "https://c.example/"
                                            << "13.0.0"
                                            << "https://c.example/index.php/settings/user/security";
        QTest::newRow("12") << "https://c.example"
                            << "12.0.1"
                            << "https://c.example/index.php/settings/personal#security";
        QTest::newRow("11") << "https://c.example/sub/"
                            << "11.0.0"
                            << "https://c.example/sub/index.php/settings/user/security#security";
        QTest::newRow("older: no hint") << "https://c.example"
                                        << "10.0.9" << QString();
    }

    void appPasswordHint()
    {
        QFETCH(QString, url);
        QFETCH(QString, version);
        QFETCH(QString, link);
        auto account = Account::create();
        account->setUrl(QUrl(url));
        account->setServerVersion(version);
        const QString hint = HttpCredentialsGui::requestAppPasswordText(account.data());
        if (link.isEmpty()) {
            QVERIFY(hint.isEmpty());
        } else {
            QVERIFY2(hint.contains(QStringLiteral("<a href=\"%1\">").arg(link)), qPrintable(hint));
        }
    }

    void loginFlowEndpointsStayOnTheServer_data()
    {
        QTest::addColumn<QString>("poll");
        QTest::addColumn<QString>("login");
        QTest::addColumn<bool>("accepted");
        // %1 is the server's own base, %2 its host and %3 its port.
        QTest::newRow("own server") << "%1index.php/login/v2/poll"
                                    << "%1index.php/login/v2/flow/x" << true;
        QTest::newRow("poll on another host") << "http://127.0.0.2:%3/poll"
                                              << "%1index.php/login/v2/flow/x" << false;
        QTest::newRow("login on another host") << "%1index.php/login/v2/poll"
                                               << "http://evil.example/login" << false;
        QTest::newRow("poll on another port") << "http://%2:1/poll"
                                              << "%1index.php/login/v2/flow/x" << false;
        QTest::newRow("poll not http") << "ftp://%2:%3/poll"
                                       << "%1index.php/login/v2/flow/x" << false;
    }

    void loginFlowEndpointsStayOnTheServer()
    {
        QFETCH(QString, poll);
        QFETCH(QString, login);
        QFETCH(bool, accepted);

        TinyHttpServer server;
        QVERIFY(server.start());
        const QString base = server.url(QStringLiteral("/")).toString();
        const QString host = server.url().host();
        const QString port = QString::number(server.url().port());
        poll = poll.arg(base, host, port);
        login = login.arg(base, host, port);
        server.setHandler([&](const TinyHttpServer::Request &r) {
            TinyHttpServer::Response resp;
            resp.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
            if (r.target.startsWith("/index.php/login/v2/poll")) {
                resp.status = 404;
                resp.body = "[]";
            } else if (r.target.startsWith("/index.php/login/v2")) {
                resp.body = QJsonDocument(
                    QJsonObject {{"poll", QJsonObject {{"token", "t0ken"}, {"endpoint", poll}}}, {"login", login}})
                                .toJson(QJsonDocument::Compact);
            } else {
                resp.status = 404;
            }
            return resp;
        });

        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setCredentials(new DummyCredentials);
        Flow2Auth flow(account.data(), nullptr);
        QSignalSpy results(&flow, &Flow2Auth::result);
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        flow.openBrowser();
        QTRY_VERIFY(!results.isEmpty() || status.count() >= 2);

        if (accepted) {
            QVERIFY(results.isEmpty());
            QCOMPARE(_opened, QList<QUrl> {flow.authorisationLink()});
            flow.slotPollNow();
            QTRY_COMPARE(server.requests().size(), 2);
            QCOMPARE(server.requests().last().body, QByteArray("token=t0ken"));
        } else {
            QCOMPARE(results.count(), 1);
            QCOMPARE(results.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
            QVERIFY(_opened.isEmpty());
            flow.slotPollNow();
            QTest::qWait(50);
            // Only the token request went out; the token went nowhere.
            QCOMPARE(server.requests().size(), 1);
        }
    }

    void loginFlowServerUrlStaysOnTheServer()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const TinyHttpServer::Request &r) {
            TinyHttpServer::Response resp;
            if (r.target.startsWith("/index.php/login/v2/poll")) {
                resp.body = R"({"server":"http://evil.example","loginName":"alice","appPassword":"s3cr3t"})";
            } else {
                resp.body = QJsonDocument(
                    QJsonObject {{"poll",
                                     QJsonObject {{"token", "t"},
                                         {"endpoint", server.url("/index.php/login/v2/poll").toString()}}},
                        {"login", server.url("/index.php/login/v2/flow/x").toString()}})
                                .toJson(QJsonDocument::Compact);
            }
            return resp;
        });
        auto account = Account::create();
        const QUrl url = server.url(QStringLiteral("/"));
        account->setUrl(url);
        account->setCredentials(new DummyCredentials);
        Flow2Auth flow(account.data(), nullptr);
        QSignalSpy results(&flow, &Flow2Auth::result);
        flow.openBrowser();
        QTRY_COMPARE(_opened.size(), 1);
        flow.slotPollNow();
        QTRY_COMPARE(results.count(), 1);
        QCOMPARE(results.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        QCOMPARE(account->url(), url);
    }

    void loginFlowErrorTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("server error text") << 500 << QByteArray(R"({"error":"No <flows> today"})")
                                           << "Error returned from the server: <em>No &lt;flows&gt; today</em>";
        QTest::newRow("no json") << 200 << QByteArray("<html>") << "Could not parse the JSON returned from the server";
        QTest::newRow("login missing") << 200 << QByteArray(R"({"poll":{"token":"a","endpoint":"b"}})")
                                       << "The reply from the server did not contain all expected fields";
        QTest::newRow("network error") << 403 << QByteArray() << "There was an error accessing the \"token\" endpoint";
    }

    void loginFlowErrorTexts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const TinyHttpServer::Request &) {
            TinyHttpServer::Response resp;
            resp.status = status;
            resp.reason = "X";
            resp.body = body;
            return resp;
        });
        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setCredentials(new DummyCredentials);
        Flow2Auth flow(account.data(), nullptr);
        QSignalSpy results(&flow, &Flow2Auth::result);
        flow.openBrowser();
        QTRY_COMPARE(results.count(), 1);
        QCOMPARE(results.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        const QString got = results.first().at(1).toString();
        QVERIFY2(got.startsWith(text), qPrintable(got));
    }

    void reloginThroughLoginFlowKeepsAppPasswordInKeychainOnly()
    {
        DevServer server;
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));

        LogCapture logs(QStringLiteral("*.debug=true"));
        // An account whose app password is gone: it asks the user to log in again.
        auto account = AccountManager::createAccount();
        account->setUrl(server.url());
        account->_settingsMap.insert(QStringLiteral("webflow_user"), QStringLiteral("alice"));
        account->setProperty("davUser", QStringLiteral("alice"));
        account->setCredentials(new WebFlowCredentials);
        auto *creds = qobject_cast<WebFlowCredentials *>(account->credentials());
        auto *state = AccountManager::instance()->addAccount(account);
        const QString key =
            AbstractCredentials::keychainKey(server.url().toString(), QStringLiteral("alice"), account->id());
        RawKeychain::remove(key);

        QTRY_VERIFY_WITH_TIMEOUT(creds->reloginDialog(), 30000);
        QCOMPARE(state->state(), AccountState::AskingCredentials);
        QPointer<WebFlowCredentialsDialog> dialog = creds->reloginDialog();
        QVERIFY(dialog->infoText().contains(QStringLiteral("Please login again")));
        QTRY_COMPARE(_opened.size(), 1);
        const QUrl loginUrl = _opened.first();
        QCOMPARE(loginUrl.host(), server.url().host());

        // Not granted yet: the poll is answered 404, and nothing changes.
        auto poll = [&] {
            if (dialog && dialog->flow2AuthWidget()) {
                dialog->flow2AuthWidget()->slotPollNow();
            }
        };
        auto polls = [&](int status) {
            int n = 0;
            for (const auto &r : server.requestLog()) {
                n += r.path == QLatin1String("/index.php/login/v2/poll") && r.status == status;
            }
            return n;
        };
        poll();
        QTRY_COMPARE(polls(404), 1);
        QCOMPARE(state->state(), AccountState::AskingCredentials);

        QVERIFY(server.grantLoginFlow(QStringLiteral("alice"), loginUrl.toString()));
        QTRY_VERIFY((poll(), polls(200) == 1));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QVERIFY(!creds->reloginDialog());

        const QString appPassword = creds->password();
        QVERIFY(!appPassword.isEmpty());
        QVERIFY(appPassword != QLatin1String("secret"));
        QByteArray stored;
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(key, &stored), QKeychain::NoError, 20000);
        QCOMPARE(QString::fromUtf8(stored), appPassword);

        AccountManager::instance()->save();
        const QString configDir = QFileInfo(ConfigFile().configFile()).absolutePath();
        QCOMPARE(findInFiles(configDir, appPassword.toUtf8()), QString());
        for (const auto &line : logs.messages()) {
            QVERIFY2(!line.contains(appPassword), qPrintable(QStringLiteral("app password logged: ") + line));
        }
        QVERIFY2(logs.count(QStringLiteral("login/v2/poll")) > 0, "the poll requests reached the HTTP log");
        RawKeychain::remove(key);
    }

    void reloginDialogScreenshot()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const TinyHttpServer::Request &) {
            TinyHttpServer::Response resp;
            resp.body = QJsonDocument(
                QJsonObject {
                    {"poll",
                        QJsonObject {{"token", "t"}, {"endpoint", server.url("/index.php/login/v2/poll").toString()}}},
                    {"login", server.url("/index.php/login/v2/flow/x").toString()}})
                            .toJson(QJsonDocument::Compact);
            return resp;
        });
        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setCredentials(new DummyCredentials);
        WebFlowCredentialsDialog dialog(account, true);
        dialog.setInfoText(QStringLiteral("You have been logged out of your account alice at %1. Please login again.")
                               .arg(server.url().toDisplayString()));
        dialog.show();
        QTRY_COMPARE(_opened.size(), 1);
        QTRY_VERIFY(dialog.flow2AuthWidget()->statusText().startsWith(QStringLiteral("Waiting for authorization")));

        QSignalSpy closed(&dialog, &WebFlowCredentialsDialog::onClose);
        const QString dir = QStringLiteral(DRAVIK_SCREENSHOT_DIR);
        QDir().mkpath(dir);
        QVERIFY(dialog.grab().save(dir + QStringLiteral("/webflowcredentialsdialog.png")));
        dialog.close();
        QCOMPARE(closed.count(), 1);
        QVERIFY(!dialog.flow2AuthWidget());
    }
};

QTEST_MAIN(TestCreds)
#include "testcreds.moc"
