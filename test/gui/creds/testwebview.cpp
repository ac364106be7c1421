// The embedded web login on the web engine: the development server's login page in the
// web-flow credentials dialog hands over the user and a new app password, the client's
// own navigations are marked as API requests, the password reaches no log, and windows
// the page opens never load inside it.

#include "base/openexternal.h"
#include "creds/webflowcredentialsdialog.h"
#include "creds/webloginview.h"
#include "scenegraph.h"
#include "webview/webview.h"

#include "account/account.h"
#include "devserver.h"
#include "guitestfixture.h"
#include "logcapture.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>

#include <unistd.h>

using namespace TBK;

class TestWebView : public QObject
{
    Q_OBJECT

    QList<QUrl> _opened;

    static void fillAndSubmit(QWebEnginePage *page, const QString &user, const QString &password)
    {
        page->runJavaScript(QStringLiteral("document.getElementById('user').value = '%1';"
                                           "document.getElementById('password').value = '%2';"
                                           "document.forms[0].submit();")
                                .arg(user, password));
    }

private slots:
    void initTestCase()
    {
        OpenExternal::setHandler([this](const QUrl &url) {
            _opened << url;
            return true;
        });
    }

    void init() { _opened.clear(); }

    void embeddedLoginHandsOverAnAppPassword()
    {
        const QString password = QStringLiteral("Typed-pw-93jfQ");
        GuiTest::World world;
        world.password = password;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        auto account = Account::create();
        account->setUrl(server.url());

        LogCapture logs(QStringLiteral("pellaris.*.debug=true"));
        WebFlowCredentialsDialog dialog(account, false);
        auto *view = qobject_cast<WebView *>(dialog.webLoginView());
        QVERIFY2(view, "the dialog shows the web view");
        QVERIFY(!dialog.flow2AuthWidget());
        QSignalSpy loaded(view->page(), &QWebEnginePage::loadFinished);
        QSignalSpy caught(&dialog, &WebFlowCredentialsDialog::urlCatched);
        dialog.show();
        dialog.setLoginUrl(QUrl(server.url().toString() + QStringLiteral("index.php/login/flow")));
        QVERIFY(loaded.wait(120000));
        QVERIFY2(loaded.first().first().toBool(), "the login page loaded");

        // A wrong password keeps the user on the page.
        loaded.clear();
        fillAndSubmit(view->page(), QStringLiteral("alice"), QStringLiteral("wrong"));
        QVERIFY(loaded.wait(60000));
        QCOMPARE(caught.count(), 0);

        fillAndSubmit(view->page(), QStringLiteral("alice"), password);
        QVERIFY(caught.wait(60000));
        QCOMPARE(caught.count(), 1);
        const QString user = caught.first().at(0).toString();
        const QString appPassword = caught.first().at(1).toString();
        const QString host = caught.first().at(2).toString();
        QCOMPARE(user, QStringLiteral("alice"));
        QVERIFY(!appPassword.isEmpty());
        QVERIFY(appPassword != password);
        QVERIFY(WebLoginView::isAccountServer(account->url(), host));

        // The view's own request was marked as an API request.
        bool marked = false;
        for (const auto &request : server.requestLog()) {
            if (request.path == QLatin1String("/index.php/login/flow") && request.method == "GET") {
                for (const auto &header : request.headers)
                    marked |= header.first.toLower() == "ocs-apirequest" && header.second == "true";
            }
        }
        QVERIFY2(marked, "the login page was asked for with OCS-APIREQUEST");
        for (const auto &line : logs.messages()) {
            QVERIFY2(!line.contains(appPassword), qPrintable(QStringLiteral("app password logged: ") + line));
            QVERIFY2(!line.contains(password), qPrintable(QStringLiteral("password logged: ") + line));
        }
    }

    void windowsThePageOpensGoToTheBrowser()
    {
        GuiTest::World world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        auto account = Account::create();
        account->setUrl(server.url());
        WebFlowCredentialsDialog dialog(account, false);
        auto *view = qobject_cast<WebView *>(dialog.webLoginView());
        QVERIFY(view);
        QSignalSpy loaded(view->page(), &QWebEnginePage::loadFinished);
        dialog.show();
        dialog.setLoginUrl(QUrl(server.url().toString() + QStringLiteral("index.php/login/flow")));
        QVERIFY(loaded.wait(120000));
        const QUrl page = view->page()->url();

        // Only http and https reach the browser; nothing loads in the view.
        view->page()->runJavaScript(QStringLiteral("window.open('file:///etc/passwd');"
                                                   "window.open('http://127.0.0.1:9/elsewhere');"));
        QTRY_COMPARE_WITH_TIMEOUT(_opened.size(), 1, 60000);
        QCOMPARE(_opened.first(), QUrl(QStringLiteral("http://127.0.0.1:9/elsewhere")));
        QCOMPARE(view->page()->url(), page);

        // A download the page starts is refused: the login saves nothing here.
        LogCapture logs;
        view->page()->runJavaScript(QStringLiteral("var a = document.createElement('a');"
                                                   "a.href = '/status.php'; a.download = 'status.json';"
                                                   "document.body.appendChild(a); a.click();"));
        QTRY_COMPARE_WITH_TIMEOUT(logs.count(QStringLiteral("Refusing a download from the login page")), 1, 60000);
        QCOMPARE(view->page()->url(), page);
    }
};

int main(int argc, char **argv)
{
    // The web engine refuses its sandbox to root, which runs the tests here.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Drawn the way the program draws its windows.
    chooseSceneGraph();
    WebView::registerScheme();
    QApplication app(argc, argv);
    sceneGraphChosen();
    WebView::install();
    TestWebView test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testwebview.moc"
