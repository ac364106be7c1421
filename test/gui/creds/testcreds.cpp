// Credentials of the GUI program: which class the settings' authentication type gives,
// the login flow (version 2) against the development server and against a server that
// points the flow elsewhere, and the re-login of a web-flow account whose app password
// must end up in the keychain and nowhere else.

#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/openexternal.h"
#include "base/qprogressindicator.h"
#include "base/userprompt.h"
#include "creds/credentialsfactory.h"
#include "creds/flow2auth.h"
#include "creds/flow2authwidget.h"
#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "creds/webloginview.h"

#include "account/account.h"
#include "config/configfile.h"
#include "creds/dummycredentials.h"
#include "devserver.h"
#include "devservercert.h"
#include "guitestfixture.h"
#include "jobwait.h"
#include "networkjobs/simplenetworkjob.h"
#include "utility.h"

#include "logcapture.h"
#include "loginflowfixture.h"
#include "rawkeychain.h"
#include "screenshot.h"
#include "tinyhttpserver.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslKey>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <memory>

#include <pwd.h>
#include <unistd.h>

using namespace TBK;

namespace {

/// The server's answer to a login flow's token request: a poll endpoint on the server and
/// the login link given.
TinyHttpServer::Response tokenReply(const TinyHttpServer &server, const QString &loginLink)
{
    // The poll endpoint is built from the server's own address, so a flow that accepts nothing but
    // its own server has no reason to refuse it. What a test varies is the login link.
    TinyHttpServer::Response resp;
    resp.body = QJsonDocument(
        QJsonObject {
            {"poll", QJsonObject {{"token", "t"}, {"endpoint", server.url("/index.php/login/v2/poll").toString()}}},
            {"login", loginLink}})
                    .toJson(QJsonDocument::Compact);
    return resp;
}

/// A web login without a web engine: the test says what the page does.
class FakeWebLoginView : public WebLoginView
{
public:
    using WebLoginView::WebLoginView;
    // Keeps the address and loads nothing. The page's outcome comes from the test, which emits
    // urlCatched() for a finished login or engineFailed() for a broken engine.
    void setUrl(const QUrl &url) override { loaded = url; }
    QUrl loaded;
};

/// The answer of the account's server to "status.php": its HTTP status, 0 when the
/// request failed (a certificate the account does not trust), with the error in @p error.
int statusOf(const AccountPtr &account, QString *error)
{
    QNetworkReply::NetworkError replyError = QNetworkReply::NoError;
    // -1 means that no answer has come yet. The handler below stores 0 or more, because toInt() of
    // a missing status attribute is 0, so a request that failed before any HTTP answer ends the
    // wait as well.
    int status = -1;
    auto *job = account->sendRequest("GET", Utility::concatUrlPath(account->url(), QStringLiteral("status.php")));
    // The job is also the context object, so the connection goes when the job does. The handler
    // writes to this function's locals by reference, which is sound while the wait below keeps
    // them alive.
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&](QNetworkReply *reply) {
        replyError = reply->error();
        *error = reply->errorString();
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    });
    // A wait that ends without an answer gives -1, which a caller can tell from the 0 of a failed
    // request.
    if (!JobWait::waitOrStop(job, [&] { return status >= 0; }))
        return -1;
    // Qt reports HTTP errors as network errors too. A plain 200 gives 200, a refused certificate
    // gives 0, and a 404 also gives 0, since its reply carries an error.
    return replyError == QNetworkReply::NoError ? status : 0;
}

// The path of the first file below the folder, hidden ones and subfolders included, whose raw
// bytes hold the needle; a null string when none does. Every byte array contains the empty one, so
// a caller must make sure that the secret it looks for is not empty.
QString findInFiles(const QString &folder, const QByteArray &needle)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // Each file is read whole, so a needle cannot be missed across a block border. A file that
        // cannot be opened is passed over and counts as holding nothing.
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) {
            return path;
        }
    }
    return {};
}

} // namespace

// Qt Test runs the private slots in their order here, each once or once per row of the slot with
// the same name and "_data". The slots share the list of opened pages, the prompt recorder, the
// AccountManager singleton and the settings file, which is why init() and cleanup() put these back
// between runs. A slot named on the command line runs alone, which
// clientCaCertificatesOutliveARestart() uses to play a restarted program.
class TestCreds : public QObject
{
    Q_OBJECT

    QList<QUrl> _opened;
    // Answers the program's questions in place of dialogs and records them. A test that wants the
    // real dialog clears the UserPrompt handler and has a scope guard call install(), so the
    // recorder returns even when a failed check leaves the test early.
    GuiTest::PromptRecorder prompts;

private slots:
    // The handler set here keeps a pointer to the member list, so the pages opened in every test
    // end up in the same place. It also runs in the child process that the restart test starts.
    void initTestCase() { LoginFlowFixture::setUp(&_opened); }

    // Runs before each test and each data row, so a count of opened pages starts at 0 there.
    void init()
    {
        _opened.clear();
        // Tests call save() on the account manager. Without the removal, accounts written by one
        // test would still be in the settings file for the next.
        QFile::remove(ConfigFile().configFile());
    }

    // Runs after a failed test too: a failed QVERIFY or QCOMPARE returns from the test function,
    // and the lines after it do not run.
    void cleanup()
    {
        // The manager is a singleton and would otherwise carry a test's accounts, with their open
        // login dialogs, into the next test.
        AccountManager::instance()->shutdown();
        // Puts a fixed answer in the place of one given with answerWith(), whose function may
        // refer to locals of the test that has just ended.
        prompts.answer(0);
    }

    // An empty type counts as "http", while a type the factory does not know gives the dummy class
    // instead of null. The comparison minds case, so "WebFlow" is an unknown type and not
    // "webflow".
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
        // No account takes these credentials over, so the test owns them and the unique_ptr
        // deletes them.
        std::unique_ptr<AbstractCredentials> creds(CredentialsFactory::create(type));
        QVERIFY(creds);
        QCOMPARE(creds->authType(), authType);
        // The type string alone does not show which class was made, so for "http" the cast checks
        // that it is the one of the GUI, which can ask the user.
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
        // An empty link column stands for a version that gets no hint, and the whole text must
        // then be empty, not just lack a link.
        if (link.isEmpty()) {
            QVERIFY(hint.isEmpty());
        } else {
            // The closing quote belongs to the match. The path for 13, "settings/user/security",
            // is also the start of the one for 11, "settings/user/security#security", and without
            // the quote the longer link would pass for the shorter.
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
        // The poll endpoint is the server's own in this row, so the login link alone must be
        // enough for a refusal. The base put in for %1 ends in a slash, which is why none follows
        // the placeholder.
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
        // Serves both steps of the flow: the token request, answered with the row's two addresses,
        // and the poll. The addresses are captured by reference and were filled in above, before a
        // request can arrive.
        server.setHandler([&](const TinyHttpServer::Request &r) {
            TinyHttpServer::Response resp;
            resp.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
            // The poll path also starts with "/index.php/login/v2", so it has to be tested first.
            // The other way round, a poll would be answered as a new token request.
            if (r.target.startsWith("/index.php/login/v2/poll")) {
                // 404 is how the server says that the login is not granted yet. The flow goes on
                // waiting after it, so the accepted row gets no result.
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
        // Both spies exist before openBrowser(), so nothing the flow reports from then on is
        // missed.
        QSignalSpy results(&flow, &Flow2Auth::result);
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        flow.openBrowser();
        // A refused flow ends with a result. An accepted one gives none while the login is not
        // granted, so the second status change ends the wait for it.
        QTRY_VERIFY(!results.isEmpty() || status.count() >= 2);

        if (accepted) {
            QVERIFY(results.isEmpty());
            // Compares the whole list: one page was opened, and it is the link the flow itself
            // reports.
            QCOMPARE(_opened, QList<QUrl> {flow.authorisationLink()});
            // Polls at once instead of waiting for the flow's countdown. The server has then seen
            // two requests, the one for the token and this poll, whose body carries the token.
            flow.slotPollNow();
            QTRY_COMPARE(server.requests().size(), 2);
            QCOMPARE(server.requests().last().body, QByteArray("token=t0ken"));
        } else {
            QCOMPARE(results.count(), 1);
            QCOMPARE(results.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
            QVERIFY(_opened.isEmpty());
            // A refused flow must ignore a poll as well. The 50 ms after it give a request sent in
            // spite of that the time to reach the server and be counted.
            flow.slotPollNow();
            QTest::qWait(50);
            // Only the token request went out; the token went nowhere.
            QCOMPARE(server.requests().size(), 1);
        }
    }

    // A server that can fill in the login form's user name is given the name of the one
    // signed in to this computer; the link keeps its own query. Older servers get nothing.
    void loginLinkOffersTheLocalUserName_data()
    {
        // 24 is the first major version that is offered the name. 23.0.5 lies just below it, and
        // an empty version counts as too old, so a server that has not told its version gets no
        // name.
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("offered");
        QTest::newRow("fills in names") << "24.0.0" << true;
        QTest::newRow("too old") << "23.0.5" << false;
        QTest::newRow("version not known") << QString() << false;
    }

    void loginLinkOffersTheLocalUserName()
    {
        QFETCH(QString, version);
        QFETCH(bool, offered);
        TinyHttpServer server;
        QVERIFY(server.start());
        // The link already has a query of its own, "?lang=de". Adding the user must leave that
        // item in place, not replace the query.
        server.setHandler([&](const TinyHttpServer::Request &) {
            return tokenReply(server, server.url("/index.php/login/v2/flow/x").toString() + QStringLiteral("?lang=de"));
        });
        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setServerVersion(version);
        account->setCredentials(new DummyCredentials);
        Flow2Auth flow(account.data(), nullptr);
        flow.openBrowser();
        QTRY_COMPARE(_opened.size(), 1);
        // The name comes from the account database by user id and not from an environment
        // variable. The entry lies in storage the C library owns and may reuse, so it is read here
        // and not kept.
        const passwd *pw = getpwuid(getuid());
        QVERIFY(pw);
        const QUrlQuery query(_opened.first());
        QCOMPARE(query.queryItemValue(QStringLiteral("lang")), QStringLiteral("de"));
        // queryItemValue() gives an empty string for an item that is not there, and QCOMPARE takes
        // a null and an empty QString as equal, so QString() stands for "no user item".
        QCOMPARE(
            query.queryItemValue(QStringLiteral("user")), offered ? QString::fromLocal8Bit(pw->pw_name) : QString());
    }

    // The login flow's last answer names a server too. One that names another server must end in
    // an error, and the account must keep the address it had.
    void loginFlowServerUrlStaysOnTheServer()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const TinyHttpServer::Request &r) {
            // Whatever is not a poll gets a token reply with addresses on this server, so the flow
            // passes its first step and gets as far as the grant.
            if (!r.target.startsWith("/index.php/login/v2/poll"))
                return tokenReply(server, server.url("/index.php/login/v2/flow/x").toString());
            TinyHttpServer::Response resp;
            // The grant is complete, with server, login name and app password, so the foreign
            // server is what is left for the flow to refuse.
            resp.body = R"({"server":"http://evil.example","loginName":"alice","appPassword":"s3cr3t"})";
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
        // The page counted above shows that the token reply has been handled. Before that, the
        // flow would have no endpoint and no token to poll with.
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
        // The server's text is escaped before it goes into the program's own markup: "No <flows>
        // today" becomes "No &lt;flows&gt; today" inside the <em> element, so a server cannot put
        // markup of its own into the message.
        QTest::newRow("server error text") << 500 << QByteArray(R"({"error":"No <flows> today"})")
                                           << "Error returned from the server: <em>No &lt;flows&gt; today</em>";
        QTest::newRow("no json") << 200 << QByteArray("<html>") << "Could not parse the JSON returned from the server";
        // The reply is valid JSON with status 200 and a full "poll" object; the absent "login"
        // alone makes it incomplete.
        QTest::newRow("login missing") << 200 << QByteArray(R"({"poll":{"token":"a","endpoint":"b"}})")
                                       << "The reply from the server did not contain all expected fields";
        // With an empty body there is no error text from the server to show, so the general
        // message about the endpoint is expected.
        QTest::newRow("network error") << 403 << QByteArray() << "There was an error accessing the \"token\" endpoint";
    }

    void loginFlowErrorTexts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        TinyHttpServer server;
        QVERIFY(server.start());
        // Every request gets the row's answer, so the flow fails at its first one, the token
        // request.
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
        // The rows give the start of the message, because details such as the network error's own
        // text may follow it.
        QVERIFY2(got.startsWith(text), qPrintable(got));
    }

    void basicPasswordIsAskedOnceAndKeptInKeychainOnly_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("password entered") << true;
        QTest::newRow("cancelled") << false;
    }

    // A basic-auth account whose password the server refuses asks for a new one, once,
    // through the question seam; what the user enters is used and kept in the keychain,
    // never in the settings or a log. Cancelling leaves the account signed out.
    void basicPasswordIsAskedOnceAndKeptInKeychainOnly()
    {
        QFETCH(bool, answered);
        // An unusual string, so that a hit in a settings file or a log line can hardly come from
        // anything else.
        const QString password = QStringLiteral("Entered-pw-5kq9X");
        GuiTest::World world;
        // The server's alice has the password that the user will enter. The account starts with
        // "old", which the server therefore refuses.
        world.password = password;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;

        // Turns on the debug output of the logging categories and collects it from before the
        // account exists, so the search for the password at the end covers its whole life.
        LogCapture logs(QStringLiteral("*.debug=true"));
        auto account = AccountManager::createAccount();
        LoginFlowFixture::takeIdOfItsOwn(account);
        account->setUrl(server.url());
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new HttpCredentialsGui(QStringLiteral("alice"), QStringLiteral("old"), {}, {}));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("alice"));
        auto *creds = account->credentials();
        const GuiTest::PromptRecorder &asked = prompts;
        // An invalid QVariant is what a cancelled question gives, which differs from an empty
        // password.
        prompts.answerWith([&](const UserPrompt::Request &) { return answered ? QVariant(password) : QVariant(); });
        // Connected before the account is added, so an `asked` from its first connection check
        // would be counted as well.
        QSignalSpy credentialsAsked(creds, &AbstractCredentials::asked);
        auto *state = AccountManager::instance()->addAccount(account);
        const QString key =
            AbstractCredentials::keychainKey(server.url().toString(), QStringLiteral("alice"), account->id());
        // The refused password signs the account out; signing in again asks.
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::SignedOut, 30000);
        // The refusal alone must not bring up a question. It comes once the user signs in again.
        QCOMPARE(asked.size(), 0);
        state->signIn();
        QVERIFY(credentialsAsked.wait(30000));
        const auto wanted = answered ? AccountState::Connected : AccountState::SignedOut;
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), wanted, 30000);
        // One question and one `asked`: a second of either would mean that the entered password
        // was refused or the cancelled question was put again.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(credentialsAsked.count(), 1);
        QCOMPARE(asked.first().kind, UserPrompt::Kind::TextInput);
        QVERIFY(asked.first().secret);
        QCOMPARE(asked.first().title, QStringLiteral("Enter Password"));
        QVERIFY(asked.first().text.contains(QStringLiteral("Username: alice")));
        QCOMPARE(creds->ready(), answered);

        QByteArray stored;
        if (answered) {
            QCOMPARE(creds->password(), password);
            // The keychain is written asynchronously, after the account is already connected, so
            // the read is repeated until the entry is there.
            QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(key, &stored), QKeychain::NoError, 20000);
            QCOMPARE(QString::fromUtf8(stored), password);
        } else {
            // After a cancel the keychain may have no entry or one with other content. What must
            // not be there is the password that was not entered.
            QVERIFY(RawKeychain::read(key, &stored) != QKeychain::NoError || stored != password.toUtf8());
        }
        // Writes the settings out now, so the search below sees what a later start would read and
        // not a file from before the login.
        AccountManager::instance()->save();
        const QString configDir = QFileInfo(ConfigFile().configFile()).absolutePath();
        QCOMPARE(findInFiles(configDir, password.toUtf8()), QString());
        for (const auto &line : logs.messages())
            QVERIFY2(!line.contains(password), qPrintable(QStringLiteral("password logged: ") + line));
        RawKeychain::remove(key);
    }

    // The password dialog is a window of its own, opened window-modal without an event
    // loop of its own; each question opens one, and each answer is told by `asked`.
    void eachPasswordQuestionIsAWindowOfItsOwn()
    {
        GuiTest::World world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        auto account = Account::create();
        account->setUrl(world.server->url());
        account->setDavUser(QStringLiteral("alice"));
        auto *creds = new HttpCredentialsGui(QStringLiteral("alice"), QStringLiteral("old"), {}, {});
        account->setCredentials(creds);
        QSignalSpy asked(creds, &AbstractCredentials::asked);

        // Without a handler the question opens its real dialog, which is what this test is about.
        // The guard below puts the recorder back on every way out of the test.
        UserPrompt::setHandler({});
        const auto answerAgain = qScopeGuard([this] { prompts.install(); });
        // Visible dialogs alone count: a closed one can exist for a while until its deferred
        // deletion. Class and title keep other top-level windows out.
        const auto openDialogs = [] {
            QList<QInputDialog *> dialogs;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<QInputDialog *>(widget);
                if (dialog && dialog->isVisible() && dialog->windowTitle() == QLatin1String("Enter Password"))
                    dialogs.append(dialog);
            }
            return dialogs;
        };
        // A dialog that runs its own event loop is found there, and kept from blocking the test.
        bool ownEventLoop = false;
        // A timer also fires inside a nested event loop, where the test's own code would be stuck,
        // so it can notice such a loop and end it.
        QTimer watchdog;
        watchdog.setInterval(100);
        connect(&watchdog, &QTimer::timeout, this, [&] {
            const auto dialogs = openDialogs();
            // Qt Test waits by processing events without entering an event loop, so the loop level
            // is 0 while the test waits. A level above 0 means that a dialog runs a loop, as
            // QDialog::exec() does.
            if (!dialogs.isEmpty() && QThread::currentThread()->loopLevel() > 0) {
                ownEventLoop = true;
                // Closing the dialog ends its loop, and the blocked call in the test returns. The
                // test then fails with a message instead of hanging.
                dialogs.first()->reject();
            }
        });
        watchdog.start();

        // The second question comes while the first is unanswered. Neither call may block, and the
        // second must not reuse the first one's dialog.
        creds->askFromUser();
        creds->askFromUser();
        // A nested loop ends the wait early as well, so the check after it can name the cause.
        QTRY_VERIFY_WITH_TIMEOUT(openDialogs().size() == 2 || ownEventLoop, 30000);
        QVERIFY2(!ownEventLoop, "the password dialog ran an event loop of its own");
        QCOMPARE(asked.count(), 0);
        // The dialogs delete themselves when closed, so they are held by QPointer, which turns
        // null then.
        QList<QPointer<QInputDialog>> dialogs;
        for (auto *dialog : openDialogs()) {
            QCOMPARE(dialog->windowModality(), Qt::WindowModal);
            QCOMPARE(dialog->textEchoMode(), QLineEdit::Password);
            QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
            dialogs.append(dialog);
        }

        dialogs.at(0)->setTextValue(QStringLiteral("new-pw"));
        dialogs.at(0)->accept();
        QTRY_COMPARE(asked.count(), 1);
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), QStringLiteral("new-pw"));
        // Rejecting the second dialog is an answer too and is told by `asked`, but it leaves the
        // password from the first one in place.
        dialogs.at(1)->reject();
        QTRY_COMPARE(asked.count(), 2);
        QCOMPARE(creds->password(), QStringLiteral("new-pw"));
        QTRY_VERIFY(!dialogs.at(0) && !dialogs.at(1));
        // The accepted password went to the keychain (the write ends before the account goes).
        const QString key =
            AbstractCredentials::keychainKey(world.server->url().toString(), QStringLiteral("alice"), account->id());
        QByteArray stored;
        // Waits for the write to end. The account is a local of this test, and the entry has to be
        // in the keychain before the account goes.
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(key, &stored), QKeychain::NoError, 20000);
        QCOMPARE(stored, QByteArray("new-pw"));
        RawKeychain::remove(key);
    }

    void passwordQuestionGoesWithTheAccount_data()
    {
        QTest::addColumn<bool>("removed");
        QTest::newRow("account removed") << true;
        QTest::newRow("signed out") << false;
    }

    // A password question on screen goes when its account is removed or signed out, and
    // nothing answers it: an answer took a password for an account that asks for none any
    // more, and started the removed account's connection checks again. (The server names
    // another user here, which keeps the account's check waiting, and the account alive.)
    void passwordQuestionGoesWithTheAccount()
    {
        QFETCH(bool, removed);
        GuiTest::World world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        world.server->setReportedUserId(QStringLiteral("mallory"));
        auto account = AccountManager::createAccount();
        LoginFlowFixture::takeIdOfItsOwn(account);
        account->setUrl(world.server->url());
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new HttpCredentialsGui(QStringLiteral("alice"), world.password, {}, {}));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("alice"));
        QPointer<AbstractCredentials> creds = account->credentials();
        QSignalSpy asked(creds.data(), &AbstractCredentials::asked);
        UserPrompt::setHandler({});
        const auto answerAgain = qScopeGuard([this] { prompts.install(); });
        // The visible password dialog, or null. It is found from outside because the credentials
        // hand out no pointer to it.
        const auto openDialog = []() -> QInputDialog * {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<QInputDialog *>(widget);
                if (dialog && dialog->isVisible() && dialog->windowTitle() == QLatin1String("Enter Password"))
                    return dialog;
            }
            return nullptr;
        };
        auto *state = AccountManager::instance()->addAccount(account);
        // The key needs the account's id, so it is worked out before the test gives up its pointer
        // to the account.
        const QString key =
            AbstractCredentials::keychainKey(world.server->url().toString(), QStringLiteral("alice"), account->id());
        // Drops the test's own share of the account. With it kept, the account would live until
        // the test ends, and its removal would not be the real case.
        account.reset();
        QTRY_VERIFY_WITH_TIMEOUT(openDialog(), 30000);
        QPointer<QInputDialog> dialog = openDialog();
        // A text is filled in first, so an answer that still got through would leave a trace the
        // checks below can find.
        dialog->setTextValue(QStringLiteral("Late-answer-8Hq2"));

        if (removed)
            AccountManager::instance()->deleteAccount(state);
        else
            state->signOut();
        QTRY_VERIFY2(!dialog || !dialog->isVisible(), "the question stayed on screen");
        if (dialog)
            dialog->accept();
        // The dialog is deleted through the event loop, so this may need a few rounds after it was
        // hidden.
        QTRY_VERIFY(!dialog);
        // Runs the events already queued, so an `asked` that arrives late is counted before the
        // check for 0.
        QTest::qWait(0);
        QCOMPARE(asked.count(), 0);
        // The credentials may be gone with the removed account, and there is nothing to check
        // then. When they live on, after a sign-out, they must not have taken the late text.
        QVERIFY(!creds || !static_cast<HttpCredentials *>(creds.data())->password().contains(QLatin1String("Late")));
        QByteArray stored;
        QVERIFY(RawKeychain::read(key, &stored) != QKeychain::NoError || !stored.contains("Late"));
        RawKeychain::remove(key);
    }

    void webLoginResults_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("taken");
        const QString https = QStringLiteral("https://cloud.example:8443/");
        // Shows both decodings. In the user name "+" is a space, so "al+ice" gives "al ice". The
        // password is percent-decoded twice: in "p%2541" the "%25" becomes "%", which leaves
        // "p%41", and that becomes "pA".
        QTest::newRow("own server") << https
                                    << "pl://login/server:https://cloud.example:8443&user:al+ice&password:p%2541"
                                    << "al ice"
                                    << "pA" << true;
        QTest::newRow("later part wins") << https
                                         << "pl://login/server:https://cloud.example:8443&user:a&user:b&password:x"
                                         << "b"
                                         << "x" << true;
        QTest::newRow("another host") << https << "pl://login/server:https://evil.example:8443&user:a&password:x"
                                      << "a"
                                      << "x" << false;
        // Host and port match and the scheme alone differs: a login for an https account must not
        // be sent to the same server over plain http.
        QTest::newRow("https stays https") << https << "pl://login/server:http://cloud.example:8443&user:a&password:x"
                                           << "a"
                                           << "x" << false;
        // An https address without a port means 443, which is not the account's 8443.
        QTest::newRow("another port") << https << "pl://login/server:https://cloud.example&user:a&password:x"
                                      << "a"
                                      << "x" << false;
        // A server given without a scheme is read as https. Its port is then the default 443, the
        // same as the account's, so it matches.
        QTest::newRow("bare host is https") << "https://cloud.example/"
                                            << "pl://login/server:cloud.example&user:a&password:x"
                                            << "a"
                                            << "x" << true;
        // The same bare host, read as https, does not match an account at http.
        QTest::newRow("bare host is no http") << "http://cloud.example/"
                                              << "pl://login/server:cloud.example&user:a&password:x"
                                              << "a"
                                              << "x" << false;
    }

    void webLoginResults()
    {
        QFETCH(QString, account);
        QFETCH(QString, result);
        QString user, password, server;
        // Parsing does not judge the server: the rows that are refused still expect their user and
        // password to come out. The refusal is up to isAccountServer() below.
        WebLoginView::parseLoginResult(QUrl(result), &user, &password, &server);
        QTEST(user, "user");
        QTEST(password, "password");
        QTEST(WebLoginView::isAccountServer(QUrl(account), server), "taken");
    }

    // The web-view variant takes credentials only for its own server; without a web
    // engine, or when it fails, the dialog logs in through the browser.
    void webLoginFallsBackToTheBrowser()
    {
        GuiTest::World world;
        world.password = QStringLiteral("secret");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        auto account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("old")));

        {
            // No web engine at all.
            WebFlowCredentialsDialog dialog(account, false);
            // With no factory set there is no web view, and the dialog builds the browser login
            // right away.
            QVERIFY(!dialog.webLoginView());
            QVERIFY(dialog.flow2AuthWidget());
            QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 1, 30000);
            dialog.close();
        }
        // Forgets the first dialog's page, so the counts below are about the second dialog.
        _opened.clear();

        FakeWebLoginView *fake = nullptr;
        // Returns the new view and keeps it in the local variable in the same expression, so the
        // test can emit the view's signals.
        WebLoginView::setFactory([&fake](QWidget *parent) { return fake = new FakeWebLoginView(parent); });
        WebFlowCredentialsDialog dialog(account, false);
        // The factory refers to a local of this test, so it is taken out as soon as the dialog has
        // made its view. A later dialog would otherwise write through a dead reference.
        WebLoginView::setFactory({});
        QVERIFY(fake);
        QCOMPARE(dialog.webLoginView(), fake);
        QVERIFY(!dialog.flow2AuthWidget());
        QSignalSpy caught(&dialog, &WebFlowCredentialsDialog::urlCatched);
        QString own = server.url().toString();
        // Takes off the final slash, since a login result names its server without one. The
        // account's own address has it, and the two must still match.
        own.chop(1);
        // Credentials for another address must stop in the dialog: its own urlCatched is not
        // emitted, while the next emit, with the account's server, passes through.
        emit fake->urlCatched(QStringLiteral("alice"), QStringLiteral("x"), QStringLiteral("http://127.0.0.2:1"));
        QCOMPARE(caught.count(), 0);
        emit fake->urlCatched(QStringLiteral("alice"), QStringLiteral("x"), own);
        QCOMPARE(caught.count(), 1);
        QCOMPARE(_opened.size(), 0);

        // The change to the browser login happens within this call: the checks that follow run
        // without waiting for events.
        emit fake->engineFailed();
        QVERIFY(!dialog.webLoginView());
        QVERIFY(dialog.flow2AuthWidget());
        QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 1, 30000);
        QCOMPARE(_opened.first().host(), server.url().host());
        dialog.close();
    }

    // The CA certificates that came with a client certificate (a private server's CA)
    // are kept in the keychain with it: the program started again still trusts the
    // server, and the account's removal takes them out of the keychain again.
    void clientCaCertificatesOutliveARestart()
    {
        DevServerOptions options;
        // The server's certificate is no known authority's, so requests succeed as long as the
        // account itself brings the certificate to trust.
        options.https = true;
        DevServer server(options);
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        const QSslCertificate serverCa(server.certificatePem());
        QVERIFY(!serverCa.isNull());
        QByteArray clientCertPem;
        QByteArray clientKeyPem;
        QVERIFY2(makeSelfSignedCertificate(&clientCertPem, &clientKeyPem, &error), qPrintable(error));
        // A fixed id, unlike in the tests that take a new one: the child process has to build the
        // same keychain keys, and the id is part of them.
        const QString id = QStringLiteral("41");

        auto account = Account::create();
        account->setUrl(server.url());
        account->setProperty("id", id);
        auto *creds = new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("secret"),
            QSslCertificate(clientCertPem), QSslKey(clientKeyPem, QSsl::Rsa), {serverCa});
        account->setCredentials(creds);
        // Checks first that the certificate handed to the credentials is enough to reach the
        // server. Without this, a failure in the child could not be put down to the keychain.
        QCOMPARE(statusOf(account, &error), 200);

        const QString slot0 = AbstractCredentials::keychainKey(
            server.url().toString(), QStringLiteral("alice_clientCaCertificatePEM0"), id);
        // The id is fixed, so an entry from an earlier run could be here. The wait below would
        // then succeed before persist() had written a thing.
        RawKeychain::remove(slot0);
        creds->persist();
        QByteArray stored;
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(slot0, &stored), QKeychain::NoError, 20000);
        QCOMPARE(QSslCertificate(stored), serverCa);
        const QString passwordKey =
            AbstractCredentials::keychainKey(server.url().toString(), QStringLiteral("alice"), id);
        const QString keyKey =
            AbstractCredentials::keychainKey(server.url().toString(), QStringLiteral("alice_clientKeyPEM"), id);
        // The password and the client key are entries of their own and are written asynchronously.
        // The child may start once they are all stored, since it reads them without a second try.
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(passwordKey), QKeychain::NoError, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(keyKey), QKeychain::NoError, 20000);

        QProcess restarted;
        auto env = QProcessEnvironment::systemEnvironment();
        // The server's port and the id are known at run time, so they reach the child through its
        // environment. The address also tells the child's test that it was started on purpose.
        env.insert(QStringLiteral("DRAVIK_RESTART_URL"), server.url().toString());
        env.insert(QStringLiteral("DRAVIK_RESTART_ID"), id);
        restarted.setProcessEnvironment(env);
        // One stream for both kinds of output, so the message of a failed child below has
        // everything it printed.
        restarted.setProcessChannelMode(QProcess::MergedChannels);
        // Starts this same test program with the name of one test, which Qt Test then runs alone.
        // A new process has no credentials in memory, just what the keychain holds.
        restarted.start(QCoreApplication::applicationFilePath(), {QStringLiteral("restartedAccountTrustsItsServer")});
        // Blocks this thread without running its event loop, so the server has to be able to
        // answer the child in the meantime.
        QVERIFY(restarted.waitForFinished(120000));
        QVERIFY2(restarted.exitCode() == 0, restarted.readAll().constData());

        // Not found is the one result accepted below. A keychain that fails for another reason
        // must not pass for an entry taken out.
        creds->forgetForGood();
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(slot0), QKeychain::EntryNotFound, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(passwordKey), QKeychain::EntryNotFound, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(keyKey), QKeychain::EntryNotFound, 20000);
    }

    // The program started again, as clientCaCertificatesOutliveARestart starts it.
    void restartedAccountTrustsItsServer()
    {
        // In an ordinary run of the whole program the variable is not set, and this slot is
        // skipped.
        const QUrl url(qEnvironmentVariable("DRAVIK_RESTART_URL"));
        if (url.isEmpty())
            QSKIP("only runs as a child of clientCaCertificatesOutliveARestart");
        auto account = Account::create();
        account->setUrl(url);
        account->setProperty("id", qEnvironmentVariable("DRAVIK_RESTART_ID"));
        account->_settingsMap.insert(QStringLiteral("webflow_user"), QStringLiteral("alice"));
        // Made with no arguments, so it knows no password, key or certificate. The user's name
        // comes from the setting above and everything else has to come from the keychain.
        auto *creds = new WebFlowCredentials;
        account->setCredentials(creds);
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QVERIFY(fetched.wait(30000));
        QVERIFY(creds->ready());
        QCOMPARE(creds->clientCaCertificates().size(), 1);
        QString error;
        // Having the certificate is not enough; it must also be used for requests. Were it not,
        // the connection would be refused and statusOf() would give 0.
        QCOMPARE(statusOf(account, &error), 200);
    }

    void reloginThroughLoginFlowKeepsAppPasswordInKeychainOnly()
    {
        GuiTest::World world;
        world.password = QStringLiteral("secret");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;

        LogCapture logs(QStringLiteral("*.debug=true"));
        // An account whose app password is gone: it asks the user to log in again.
        auto account = AccountManager::createAccount();
        LoginFlowFixture::takeIdOfItsOwn(account);
        account->setUrl(server.url());
        account->_settingsMap.insert(QStringLiteral("webflow_user"), QStringLiteral("alice"));
        account->setProperty("davUser", QStringLiteral("alice"));
        account->setCredentials(new WebFlowCredentials);
        auto *creds = qobject_cast<WebFlowCredentials *>(account->credentials());
        auto *state = AccountManager::instance()->addAccount(account);
        const QString key =
            AbstractCredentials::keychainKey(server.url().toString(), QStringLiteral("alice"), account->id());
        // Makes sure that there is no app password to find, so the account has to ask for a login.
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
            // Both can be gone: the dialog closes after a successful login, while the wait further
            // down still calls this function.
            if (dialog && dialog->flow2AuthWidget()) {
                dialog->flow2AuthWidget()->slotPollNow();
            }
        };
        // The polls the server answered with the given status. The log is the server's, so a poll
        // that was just planned is not counted.
        auto polls = [&](int status) {
            int n = 0;
            for (const auto &r : server.requestLog()) {
                n += r.path == QLatin1String("/index.php/login/v2/poll") && r.status == status;
            }
            return n;
        };
        poll();
        QTRY_COMPARE(polls(404), 1);
        // A poll without a grant leaves the account asking: it neither connects nor signs out.
        QCOMPARE(state->state(), AccountState::AskingCredentials);

        QVERIFY(server.grantLoginFlow(QStringLiteral("alice"), loginUrl.toString()));
        // The comma expression polls in each round of the wait and then looks for the one poll
        // that was answered 200, so a poll that came too early does not fail the test.
        QTRY_VERIFY((poll(), polls(200) == 1));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QVERIFY(!creds->reloginDialog());

        const QString appPassword = creds->password();
        // Matters for the search below too: an empty text is contained in every file and every log
        // line.
        QVERIFY(!appPassword.isEmpty());
        // The login flow must give a password issued for this program and not the one the user
        // logs in with.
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
        // Shows that the capture did see the requests that carried the password. Without it, the
        // check above would also pass with an empty log.
        QVERIFY2(logs.count(QStringLiteral("login/v2/poll")) > 0, "the poll requests reached the HTTP log");
        RawKeychain::remove(key);
    }

    // Accounts that all need a new login ask one at a time: the next one's dialog and
    // browser come only when the one before ends, by the user closing it or by a login.
    void reloginsOfManyAccountsComeOneAtATime()
    {
        GuiTest::World world;
        world.password = QStringLiteral("secret");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        const QStringList users {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")};
        QList<AccountState *> states;
        // Credentials, states and users share their index, which is how the test finds the user
        // and state of an account whose dialog is open.
        QList<QPointer<WebFlowCredentials>> credentials;
        for (const auto &user : users) {
            if (user != QLatin1String("alice"))
                QVERIFY(server.addUser(user, QStringLiteral("pw")));
            auto *creds = new WebFlowCredentials;
            auto *state = LoginFlowFixture::restoredAccount(server, user, creds);
            RawKeychain::remove(
                AbstractCredentials::keychainKey(server.url().toString(), user, state->account()->id()));
            states << state;
            credentials << creds;
        }
        // The indexes of the accounts whose login dialog exists. The tests wait for a size of 1,
        // which means that one account has the turn and the others wait.
        const auto asking = [&] {
            QList<int> open;
            for (int i = 0; i < credentials.size(); ++i) {
                if (credentials[i] && credentials[i]->reloginDialog())
                    open << i;
            }
            return open;
        };
        // Each asked; one dialog shows, with one browser login.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(states.cbegin(), states.cend(),
                [](AccountState *state) { return state->state() == AccountState::AskingCredentials; }),
            30000);
        QTRY_COMPARE_WITH_TIMEOUT(asking().size(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 1, 30000);
        // Which account gets the first turn is not fixed, so the test goes on from the one it
        // finds.
        const int first = asking().first();

        // The user closes it: the next one comes, and the first account is signed out.
        credentials[first]->reloginDialog()->close();
        QTRY_COMPARE_WITH_TIMEOUT(states[first]->state(), AccountState::SignedOut, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 2, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(asking().size() == 1 && asking().first() != first, 30000);
        const int second = asking().first();

        // The user logs in: the last one comes.
        QPointer<WebFlowCredentialsDialog> dialog = credentials[second]->reloginDialog();
        // The second page is the last in the list at this point, and the grant has to go to the
        // user whose account opened it.
        QVERIFY(server.grantLoginFlow(users[second], _opened.last().toString()));
        // Polls in each round and then looks at the state. void() gives both branches of the
        // conditional the same type, so the poll is left out once the dialog or its widget is
        // gone.
        QTRY_VERIFY_WITH_TIMEOUT(
            (dialog && dialog->flow2AuthWidget() ? dialog->flow2AuthWidget()->slotPollNow() : void(),
                states[second]->state() == AccountState::Connected),
            30000);
        QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 3, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(
            asking().size() == 1 && asking().first() != first && asking().first() != second, 30000);
        // Counted again after the third dialog has come up: three accounts, three pages, and none
        // opened twice.
        QCOMPARE(_opened.size(), 3);
        credentials[asking().first()]->reloginDialog()->close();
        for (auto *state : qAsConst(states))
            RawKeychain::remove(AbstractCredentials::keychainKey(
                server.url().toString(), state->account()->davUser(), state->account()->id()));
    }

    // An account signed out or removed while its sign-in runs or waits gives way at once:
    // its Login window closes (also while the removal's revocation is still unanswered),
    // and the next account's comes; one signed out while its turn is on its way asks not.
    void signInOfAnAccountThatWentGivesWay()
    {
        GuiTest::World world;
        world.password = QStringLiteral("secret");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        // The revocation of a removed account's app password stays unanswered.
        DevServerFault slowRevocation;
        slowRevocation.verb = "DELETE";
        slowRevocation.pathPattern = QStringLiteral(".*/core/apppassword");
        slowRevocation.count = -1;
        // Two minutes, far longer than the 30 seconds the waits below allow. A window that stayed
        // until the revocation was answered would fail the test.
        slowRevocation.delayMs = 120000;
        server.addFault(slowRevocation);
        const QStringList users {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol"),
            QStringLiteral("dave"), QStringLiteral("erin")};
        // Accounts are deleted during this test, and the QPointers then turn null instead of
        // dangling.
        QList<QPointer<AccountState>> states;
        QList<QPointer<WebFlowCredentials>> credentials;
        QStringList keys;
        // Takes the list by reference, so keys added after this line are removed too, also when a
        // check fails and returns early.
        const auto removeKeys = qScopeGuard([&keys] {
            for (const auto &key : qAsConst(keys))
                RawKeychain::remove(key);
        });
        const auto addAccount = [&](const QString &user) {
            if (user != QLatin1String("alice"))
                server.addUser(user, QStringLiteral("pw"));
            auto *creds = new WebFlowCredentials;
            auto *state = LoginFlowFixture::restoredAccount(server, user, creds);
            keys << AbstractCredentials::keychainKey(server.url().toString(), user, state->account()->id());
            RawKeychain::remove(keys.last());
            states << state;
            credentials << creds;
        };
        // Needs the window to be visible and not just to exist, because a closed one can stay
        // until its deferred deletion.
        const auto asking = [&] {
            QList<int> open;
            for (int i = 0; i < credentials.size(); ++i) {
                if (credentials[i] && credentials[i]->reloginDialog() && credentials[i]->reloginDialog()->isVisible())
                    open << i;
            }
            return open;
        };
        // Four accounts compete for the turn. The fifth user is kept for later, to show that the
        // turn is still passed on at the end.
        for (int i = 0; i < 4; ++i)
            addAccount(users[i]);
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(states.cbegin(), states.cend(),
                [](const QPointer<AccountState> &state) { return state->state() == AccountState::AskingCredentials; }),
            30000);
        QTRY_COMPARE_WITH_TIMEOUT(asking().size(), 1, 30000);
        const int first = asking().first();
        QPointer<WebFlowCredentialsDialog> firstDialog = credentials[first]->reloginDialog();
        // Asked again while its window is open: that window is the one, no second starts.
        QSignalSpy startedAgain(credentials[first].data(), &WebFlowCredentials::askingUser);
        // Asking again must not start a second sign-in: no askingUser comes, and the dialog is the
        // very same object.
        credentials[first]->askFromUser();
        QCOMPARE(startedAgain.count(), 0);
        QCOMPARE(credentials[first]->reloginDialog(), firstDialog.data());

        // Signed out: its window closes, the next one's comes.
        states[first]->signOut();
        QTRY_VERIFY_WITH_TIMEOUT(!firstDialog || !firstDialog->isVisible(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(asking().size() == 1 && asking().first() != first, 30000);
        // Its browser page opens once the server gave the login flow a link.
        QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 2, 30000);

        // Removed: its window closes without waiting for the revocation.
        const int second = asking().first();
        QPointer<WebFlowCredentialsDialog> secondDialog = credentials[second]->reloginDialog();
        AccountManager::instance()->deleteAccount(states[second]);
        // Checked right after the call, with no events processed between, so the window has to
        // close within deleteAccount() itself.
        QVERIFY(!secondDialog || !secondDialog->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(asking().size() == 1 && asking().first() != second, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 3, 30000);

        // The last one waiting is signed out right as the turn goes to it: it asks not, and
        // an account that asks later gets the turn.
        const int third = asking().first();
        // The one of the four that has not had a turn. With 0, 1 and 2 as first, second and third,
        // this becomes 3.
        int fourth = -1;
        for (int i = 0; i < 4; ++i) {
            if (i != first && i != second && i != third)
                fourth = i;
        }
        // No events are processed between this close and the sign-out below, so the sign-out meets
        // an account whose turn is just being handed over.
        credentials[third]->reloginDialog()->close();
        states[fourth]->signOut();
        addAccount(users[4]);
        // The whole list is compared: the later account has its window, and neither the signed-out
        // one nor another shows one.
        QTRY_VERIFY_WITH_TIMEOUT(asking() == QList<int> {4}, 30000);
        // Four pages in all, from the first, second and third account and the late one. A fifth
        // would have come from the account that was signed out.
        QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 4, 30000);
        QCOMPARE(states[fourth]->state(), AccountState::SignedOut);
        credentials[4]->reloginDialog()->close();
        server.clearFaults();
    }

    void signInLeftWhileItsLoginIsPrepared_data()
    {
        QTest::addColumn<bool>("removed");
        QTest::newRow("removed") << true;
        QTest::newRow("signed out and asked again") << false;
    }

    // An account removed while its sign-in asks the server which login it wants: no
    // window comes for it, and the account and its credentials go once the answer is in.
    // One signed out and asked again meanwhile gets one window, from the answer on its way.
    void signInLeftWhileItsLoginIsPrepared()
    {
        QFETCH(bool, removed);
        GuiTest::World world;
        world.password = QStringLiteral("secret");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        DevServerFault slowProbe;
        slowProbe.verb = "PROPFIND";
        slowProbe.count = -1;
        // Holds the probe's answer back for two seconds, which leaves time to remove the account
        // or sign it out after askingUser has come and before its login is known.
        slowProbe.delayMs = 2000;
        server.addFault(slowProbe);
        QPointer<WebFlowCredentials> creds = new WebFlowCredentials;
        QSignalSpy asking(creds.data(), &WebFlowCredentials::askingUser);
        QPointer<AccountState> state = LoginFlowFixture::restoredAccount(server, QStringLiteral("alice"), creds);
        const QString key =
            AbstractCredentials::keychainKey(server.url().toString(), QStringLiteral("alice"), state->account()->id());
        const auto removeKey = qScopeGuard([&key] { RawKeychain::remove(key); });
        RawKeychain::remove(key);
        // The sign-in has begun and its probe is on the way. Acting before this point would not
        // meet the case this test is about.
        QTRY_COMPARE_WITH_TIMEOUT(asking.count(), 1, 30000);

        if (removed) {
            AccountManager::instance()->deleteAccountKeepingAppPassword(state);
            // The credentials turning null shows that the pending request let go of them once it
            // was answered.
            QTRY_VERIFY_WITH_TIMEOUT(!creds, 30000);
        } else {
            state->signOut();
            creds->askFromUser();
            // No second askingUser: the new question joins the sign-in that is still waiting for
            // its answer, so one window and one page come of it.
            QCOMPARE(asking.count(), 1);
            QTRY_VERIFY_WITH_TIMEOUT(creds->reloginDialog() && creds->reloginDialog()->isVisible(), 30000);
            QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 1, 30000);
            creds->reloginDialog()->close();
        }
        server.clearFaults();
    }

    // The accounts go (the program ends) while one signs in and another waits for its turn:
    // the sign-ins end with them, the Login window closes, and an account that comes later
    // gets its turn. The open window held its account, and with it the one turn, for good.
    void signInEndsWhenTheAccountsGo()
    {
        GuiTest::World world;
        world.password = QStringLiteral("secret");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        QVERIFY(server.addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        QStringList keys;
        const auto removeKeys = qScopeGuard([&keys] {
            for (const auto &key : qAsConst(keys))
                RawKeychain::remove(key);
        });
        QList<QPointer<WebFlowCredentials>> credentials;
        QList<QPointer<AccountState>> states;
        const auto addAccount = [&](const QString &user) {
            auto *creds = new WebFlowCredentials;
            auto *state = LoginFlowFixture::restoredAccount(server, user, creds);
            keys << AbstractCredentials::keychainKey(server.url().toString(), user, state->account()->id());
            RawKeychain::remove(keys.last());
            credentials << creds;
            states << state;
        };
        // Alice is added alone and has her window before bob exists, so it is certain who holds
        // the turn and who waits.
        addAccount(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(
            credentials[0]->reloginDialog() && credentials[0]->reloginDialog()->isVisible(), 30000);
        QPointer<WebFlowCredentialsDialog> dialog = credentials[0]->reloginDialog();
        addAccount(QStringLiteral("bob"));
        // askingUser tells that a sign-in starts. For bob it must not come at all, although
        // shutdown() frees the turn he is waiting for.
        QSignalSpy waiting(credentials[1].data(), &WebFlowCredentials::askingUser);
        QTRY_COMPARE_WITH_TIMEOUT(states[1]->state(), AccountState::AskingCredentials, 30000);
        QVERIFY(!credentials[1]->reloginDialog());

        AccountManager::instance()->shutdown();
        QTRY_VERIFY2_WITH_TIMEOUT(!dialog || !dialog->isVisible(), "the Login window stayed", 30000);
        // Null pointers show that the credentials were really deleted, and that no window or queue
        // keeps an account alive.
        QTRY_VERIFY2_WITH_TIMEOUT(!credentials[0] && !credentials[1], "an account outlived its end", 30000);
        // The spy keeps what it recorded after the object it watched is gone, so it can be read
        // here.
        QCOMPARE(waiting.count(), 0);

        // The same user with a new id, at index 2. The login window of this account shows that the
        // turn was given back.
        addAccount(QStringLiteral("alice"));
        QTRY_VERIFY2_WITH_TIMEOUT(credentials[2]->reloginDialog() && credentials[2]->reloginDialog()->isVisible(),
            "the sign-in of a later account waits for one that went", 30000);
        credentials[2]->reloginDialog()->close();
    }

    void reloginDialogShortensLongNames_data()
    {
        QTest::addColumn<QString>("between");
        // One line that no screen could hold: 5000 wide letters without a place to break.
        QTest::newRow("long") << QString(5000, QLatin1Char('W'));
        // 6000 line breaks of two kinds, since the Unicode line separator breaks a line in a label
        // just as "\n" does.
        QTest::newRow("many lines") << QString(3000, QLatin1Char('\n')) + QString(3000, QChar::LineSeparator);
    }

    // A name of any length or number of lines (a server's, or an imported settings file's)
    // leaves the Login window its size: the name is shortened in the middle, on one line.
    void reloginDialogShortensLongNames()
    {
        QFETCH(QString, between);
        GuiTest::World world;
        world.password = QStringLiteral("secret");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        auto *creds = new WebFlowCredentials;
        auto *state = LoginFlowFixture::restoredAccount(server, QStringLiteral("alice"), creds);
        // Known words at both ends, so the test can see that the middle was cut. The "long" row
        // makes 5 + 5000 + 7 = 5012 characters.
        const QString name = QStringLiteral("Alice") + between + QStringLiteral("Liddell");
        // Set before the dialog exists, as its text is made from the name when it opens.
        state->account()->setDavDisplayName(name);
        const QString key =
            AbstractCredentials::keychainKey(server.url().toString(), QStringLiteral("alice"), state->account()->id());
        RawKeychain::remove(key);

        QTRY_VERIFY_WITH_TIMEOUT(creds->reloginDialog(), 30000);
        QPointer<WebFlowCredentialsDialog> dialog = creds->reloginDialog();
        const QString text = dialog->infoText();
        // Both ends of the name are there, with an ellipsis (U+2026) for what was cut. The limit
        // of 300 is for the whole sentence, not the name alone.
        QVERIFY2(text.contains(QStringLiteral("Alice")) && text.contains(QStringLiteral("Liddell")) &&
                text.contains(QChar(0x2026)) && text.size() < 300,
            qPrintable(text.left(300)));
        // The minimum counts as well as the preferred size: a layout does not let a window become
        // smaller than that, so a long name could push it off the screen.
        QVERIFY2(
            dialog->minimumSizeHint().width() < 1000, qPrintable(QString::number(dialog->minimumSizeHint().width())));
        QVERIFY2(dialog->sizeHint().width() < 1000, qPrintable(QString::number(dialog->sizeHint().width())));
        QVERIFY2(dialog->sizeHint().height() < 1000, qPrintable(QString::number(dialog->sizeHint().height())));
        dialog->close();
        RawKeychain::remove(key);
    }

    // A grant for someone else is refused with a message, its app password revoked again,
    // and the login starts anew; the account's own user then gets in.
    void reloginAsAnotherUserIsRefused()
    {
        GuiTest::World world;
        world.password = QStringLiteral("secret");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        QVERIFY(server.addUser(QStringLiteral("mallory"), QStringLiteral("evil")));

        auto account = AccountManager::createAccount();
        LoginFlowFixture::takeIdOfItsOwn(account);
        account->setUrl(server.url());
        account->_settingsMap.insert(QStringLiteral("webflow_user"), QStringLiteral("alice"));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new WebFlowCredentials);
        auto *creds = qobject_cast<WebFlowCredentials *>(account->credentials());
        const QString key =
            AbstractCredentials::keychainKey(server.url().toString(), QStringLiteral("alice"), account->id());
        RawKeychain::remove(key);
        auto *state = AccountManager::instance()->addAccount(account);

        QTRY_VERIFY_WITH_TIMEOUT(creds->reloginDialog(), 30000);
        QPointer<WebFlowCredentialsDialog> dialog = creds->reloginDialog();
        QTRY_COMPARE(_opened.size(), 1);
        auto poll = [&] {
            if (dialog && dialog->flow2AuthWidget()) {
                dialog->flow2AuthWidget()->slotPollNow();
            }
        };
        auto requests = [&](const QByteArray &method, const QString &path, int status) {
            int n = 0;
            for (const auto &r : server.requestLog()) {
                n += r.method == method && r.path == path && r.status == status;
            }
            return n;
        };

        // Taken before the grant, which issues a new app password for mallory. The count must be
        // back at this number once that one is revoked.
        const int malloryPasswords = server.appPasswordCount(QStringLiteral("mallory"));
        QVERIFY(server.grantLoginFlow(QStringLiteral("mallory"), _opened.first().toString()));
        QTRY_VERIFY((poll(), requests("POST", QStringLiteral("/index.php/login/v2/poll"), 200) == 1));
        // Ends in both cases, with an error shown or with the dialog gone. The next check tells
        // them apart: a closed dialog means that the foreign login was accepted.
        QTRY_VERIFY(!dialog || !dialog->errorText().isEmpty());
        QVERIFY2(dialog, "the login as another user was taken");
        QVERIFY2(dialog->errorText().contains(QStringLiteral("\"mallory\"")) &&
                dialog->errorText().contains(QStringLiteral("\"alice\"")),
            qPrintable(dialog->errorText()));
        // The server's own log shows that the revocation was sent and succeeded, not just that the
        // message was shown.
        QTRY_COMPARE_WITH_TIMEOUT(requests("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword"), 200), 1, 30000);
        QCOMPARE(server.appPasswordCount(QStringLiteral("mallory")), malloryPasswords);
        QCOMPARE(creds->user(), QStringLiteral("alice"));
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("alice"));
        QVERIFY(state->state() != AccountState::Connected);
        QVERIFY(creds->reloginDialog());

        // The login started again; the account's own user is taken.
        QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 2, 30000);
        // The new page's link, since the first one was used up by mallory's grant.
        QVERIFY(server.grantLoginFlow(QStringLiteral("alice"), _opened.last().toString()));
        // Two successful polls in all: mallory's, which was refused by the program and not by the
        // server, and now alice's.
        QTRY_VERIFY((poll(), requests("POST", QStringLiteral("/index.php/login/v2/poll"), 200) == 2));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QCOMPARE(creds->user(), QStringLiteral("alice"));
        RawKeychain::remove(key);
    }

    // What the login-flow widget shows as the flow reports: the countdown, a check, a new
    // link, the link copied (which stays for three countdown updates, the links disabled
    // meanwhile). Each step is a status and the seconds left.
    void flow2AuthWidgetStates_data()
    {
        using Steps = QList<QPair<int, int>>;
        // A step is a pair of status number and seconds: {1, 30} shows "Waiting for authorization…
        // (30)". The expected columns describe the widget after the last step of a row.
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("linksEnabled");
        QTest::addColumn<bool>("busy");
        const QString waiting = QStringLiteral("Waiting for authorization\u2026 (%1)");
        QTest::newRow("countdown") << Steps {{1, 30}} << waiting.arg(30) << true << false;
        QTest::newRow("polling") << Steps {{1, 30}, {2, 0}} << QStringLiteral("Polling for authorization\u2026")
                                 << false << true;
        QTest::newRow("a new link") << Steps {{3, 0}} << QStringLiteral("Starting authorization\u2026") << false
                                    << true;
        // The common start of the copy rows: a new link, a countdown, then the link copied. The
        // updates for 29, 28 and 27 leave the message standing, and the fourth, for 26, shows the
        // countdown again.
        const Steps copied {{3, 0}, {1, 30}, {4, 0}};
        QTest::newRow("link copied") << copied << QStringLiteral("Link copied to clipboard.") << false << false;
        QTest::newRow("link copied, three updates later")
            << (copied + Steps {{1, 29}, {1, 28}, {1, 27}}) << QStringLiteral("Link copied to clipboard.") << false
            << false;
        QTest::newRow("link copied, the fourth update")
            << (copied + Steps {{1, 29}, {1, 28}, {1, 27}, {1, 26}}) << waiting.arg(26) << true << false;
        QTest::newRow("a check ends the wait at once")
            << (copied + Steps {{1, 29}, {2, 0}, {1, 30}}) << waiting.arg(30) << true << false;
        // Neither 0 nor 5 changes the display. The 12 seconds that come with them must not show up
        // in place of the 30.
        QTest::newRow("other statuses change nothing")
            << Steps {{1, 30}, {0, 12}, {5, 12}} << waiting.arg(30) << true << false;
    }

    void flow2AuthWidgetStates()
    {
        using Steps = QList<QPair<int, int>>;
        QFETCH(Steps, steps);
        QFETCH(QString, status);
        QFETCH(bool, linksEnabled);
        QFETCH(bool, busy);
        Flow2AuthWidget widget;
        // A child widget counts as visible when its window is shown too, so without this the
        // spinner could not be seen as busy.
        widget.show();
        QVERIFY(!widget.logoLabel()->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(widget.openLinkLabel()->text(), QStringLiteral("Reopen Browser"));
        QCOMPARE(widget.copyLinkLabel()->text(), QStringLiteral("Copy Link"));
        for (const auto &step : steps)
            widget.slotStatusChanged(Flow2Auth::PollStatus(step.first), step.second);
        QCOMPARE(widget.statusText(), status);
        QCOMPARE(widget.openLinkLabel()->isEnabled(), linksEnabled);
        QCOMPARE(widget.copyLinkLabel()->isEnabled(), linksEnabled);
        QCOMPARE(widget.busyIndicator()->isVisible(), busy);
        // Visible and animated are separate states. A hidden spinner that went on turning would
        // keep using the processor.
        QCOMPARE(widget.busyIndicator()->isAnimated(), busy);
    }

    // An error stays until the user tries again; a result hides the status and the spinner.
    void flow2AuthWidgetErrors()
    {
        Flow2AuthWidget widget;
        widget.show();
        QSignalSpy results(&widget, &Flow2AuthWidget::authResult);
        // Starts from a running check, with the spinner on and the links disabled, so the checks
        // below show that the error really undoes both.
        widget.slotStatusChanged(Flow2Auth::PollingNow, 0);
        widget.slotAuthResult(
            Flow2Auth::Error, QStringLiteral("Error returned from the server: <em>gone</em>"), QString(), QString());
        QCOMPARE(widget.errorText(), QStringLiteral("Error returned from the server: <em>gone</em>"));
        QVERIFY(widget.statusText().isEmpty());
        QVERIFY(!widget.busyIndicator()->isVisible());
        QVERIFY(widget.openLinkLabel()->isEnabled());
        QCOMPARE(results.count(), 1);

        // "Reopen Browser" (as "Copy Link") takes the old error away before it starts again.
        QTest::mouseClick(widget.openLinkLabel(), Qt::LeftButton);
        QVERIFY(widget.errorText().isEmpty());

        // No text comes with this result, so the message is the widget's own. It points the user
        // to the copied link as the other way in.
        widget.slotAuthResult(Flow2Auth::NotSupported, QString(), QString(), QString());
        QCOMPARE(
            widget.errorText(), QStringLiteral("Unable to open the Browser, please copy the link to your Browser."));
        QTest::mouseClick(widget.copyLinkLabel(), Qt::LeftButton);
        QVERIFY(widget.errorText().isEmpty());

        widget.slotAuthResult(Flow2Auth::Error, QStringLiteral("refused"), QString(), QString());
        // Comes straight after an error, which a successful login has to clear without a click on
        // a link.
        widget.slotAuthResult(Flow2Auth::LoggedIn, QString(), QStringLiteral("alice"), QStringLiteral("app"));
        QVERIFY(widget.errorText().isEmpty());
        // The widget passes each result on, failures included: two errors, one unsupported browser
        // and one login make 4.
        QCOMPARE(results.count(), 4);
        QCOMPARE(results.last().at(2).toString(), QStringLiteral("alice"));
    }

    void reloginDialogScreenshot()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const TinyHttpServer::Request &) {
            return tokenReply(server, server.url("/index.php/login/v2/flow/x").toString());
        });
        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setCredentials(new DummyCredentials);
        WebFlowCredentialsDialog dialog(account, true);
        dialog.setInfoText(QStringLiteral("You have been logged out of your account alice at %1. Please login again.")
                               .arg(server.url().toDisplayString()));
        dialog.show();
        QTRY_COMPARE(_opened.size(), 1);
        // Waits for the countdown, so the picture shows the dialog in its settled state and not
        // while it still starts the authorization.
        QTRY_VERIFY(dialog.flow2AuthWidget()->statusText().startsWith(QStringLiteral("Waiting for authorization")));

        QSignalSpy closed(&dialog, &WebFlowCredentialsDialog::onClose);
        QVERIFY(GuiTest::saveScreenshot(&dialog, QStringLiteral("webflowcredentialsdialog")));
        dialog.close();
        QCOMPARE(closed.count(), 1);
        // Closing takes the login widget out of the dialog at once, while the dialog itself, a
        // local of this test, still exists.
        QVERIFY(!dialog.flow2AuthWidget());
    }
};

// Makes the QApplication and runs the slots, also for the child process. The moc file is included
// after it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestCreds)
#include "testcreds.moc"
