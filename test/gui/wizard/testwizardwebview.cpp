// The account wizard's embedded web login on the web engine, under a real X server:
// the development server's login page signs the user in, the "pl" result reaches the
// last page, a result naming another server is refused, certificate errors are refused
// unless approved; and a screenshot of every page.

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/credentialsfactory.h"
#include "devserver.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "scenegraph.h"
#include "screenshot.h"
#include "testcredentials.h"
#include "webview/webview.h"
#include "wizard/certificateapprovals.h"
#include "wizard/postfixlineedit.h"
#include "wizard/tamberlyadvancedsetuppage.h"
#include "wizard/tamberlysetuppage.h"
#include "wizard/tamberlysetupwizard.h"
#include "wizard/tamberlywizard.h"
#include "wizard/webviewpage.h"
#include "wizard/welcomepage.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>

#include <unistd.h>

using namespace TBK;

namespace {
const QString user = QStringLiteral("alice");
const QString password = QStringLiteral("Web-pw-4kPz");
} // namespace

class TestWizardWebView : public QObject, public GuiTest::World
{
    Q_OBJECT

    QTemporaryDir configDir;
    GuiTest::PromptRecorder prompts {QVariant(-1)};

    static void fillAndSubmit(QWebEnginePage *page)
    {
        page->runJavaScript(QStringLiteral("document.getElementById('user').value = '%1';"
                                           "document.getElementById('password').value = '%2';"
                                           "document.forms[0].submit();")
                                .arg(::user, ::password));
    }

    /// Runs the wizard to the embedded login and waits for its page to load.
    TamberlyWizard *toWebLogin(QWebEnginePage **page)
    {
        TamberlySetupWizard::runWizard([](int) {}, this);
        auto *wizard = TamberlySetupWizard::instance()->wizard();
        wizard->setupPage()->urlEdit()->setText(server->url().toString());
        wizard->next();
        if (!QTest::qWaitFor([&] { return wizard->currentId() == TamberlyWizard::Page_WebView; }, 60000)) {
            qWarning() << "no web login page:" << wizard->currentId() << wizard->setupPage()->errorText();
            return nullptr;
        }
        auto *view = qobject_cast<WebView *>(wizard->webViewPage()->webView());
        if (!view) {
            return nullptr;
        }
        *page = view->page();
        // The development server's login page is titled "Log in".
        QWebEnginePage *loginPage = *page;
        if (!QTest::qWaitFor([loginPage] { return loginPage->title() == QLatin1String("Log in"); }, 120000)) {
            qWarning() << "the login page did not load:" << loginPage->url();
            return nullptr;
        }
        return wizard;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(configDir.isValid());
        QVERIFY(ConfigFile::setConfDir(configDir.path()));
        // The branding's own forced server address would make every wizard check it.
        Theme::instance()->setOverrideServerUrl(QString());
        OpenExternal::setHandler([](const QUrl &) { return true; });
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        World::password = ::password;
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        // A server that asks for the embedded web login.
        server->setBrowserLogin(true);
        server->setCapability({QStringLiteral("globalscale"), QStringLiteral("desktoplogin")}, 1);
        startFolderMan();
    }

    void cleanup()
    {
        if (auto *controller = TamberlySetupWizard::instance()) {
            controller->wizard()->reject();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!TamberlySetupWizard::instance(), 20000);
        for (const auto &state : AccountManager::instance()->accounts()) {
            AccountManager::instance()->deleteAccountKeepingAppPassword(state.data());
        }
        tearDown();
    }

    void embeddedLoginReachesTheLastPage()
    {
        QWebEnginePage *page = nullptr;
        auto *wizard = toWebLogin(&page);
        QVERIFY(wizard);
        fillAndSubmit(page);
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_AdvancedSetup), 60000);
        QCOMPARE(wizard->account()->credentials()->user(), user);
        const QString appPassword = wizard->account()->credentials()->password();
        QVERIFY(!appPassword.isEmpty());
        QVERIFY(appPassword != password);

        // The server saw the login page asked for as an API request, and the login.
        bool marked = false, posted = false;
        for (const auto &request : server->requestLog()) {
            if (request.path != QLatin1String("/index.php/login/flow")) {
                continue;
            }
            posted |= request.method == "POST";
            for (const auto &header : request.headers) {
                marked |= header.first.toLower() == "ocs-apirequest" && header.second == "true";
            }
        }
        QVERIFY2(marked, "the login page was asked for with OCS-APIREQUEST");
        QVERIFY2(posted, "the server saw the login");
    }

    void resultNamingAnotherServerIsRefused()
    {
        QWebEnginePage *page = nullptr;
        auto *wizard = toWebLogin(&page);
        QVERIFY(wizard);
        // The login answers with a result for another server (another port here).
        server->setRedirect(QStringLiteral("/index.php/login/flow"), 303,
            QStringLiteral("pl://login/server:http://127.0.0.1:%1&user:alice&password:stolen")
                .arg(server->port() == 1 ? 2 : 1));
        fillAndSubmit(page);
        QTRY_VERIFY_WITH_TIMEOUT(!wizard->webViewPage()->errorText().isEmpty(), 60000);
        QVERIFY2(wizard->webViewPage()->errorText().contains(QStringLiteral("refused")),
            qPrintable(wizard->webViewPage()->errorText()));
        QCOMPARE(wizard->currentId(), int(TamberlyWizard::Page_WebView));
        QCOMPARE(wizard->account()->url(), server->url());
        // No credentials were tested anywhere.
        for (const auto &request : server->requestLog()) {
            QVERIFY2(request.path != QLatin1String("/ocs/v1.php/cloud/user"), "the refused login was used");
        }
    }

    void certificateErrorsNeedAnApproval()
    {
        DevServerOptions options;
        options.https = true;
        DevServer https(options);
        QVERIFY(https.start());
        https.addUser(user, password);
        CertificateApprovals::clear();
        WebView view;
        QSignalSpy loaded(view.page(), &QWebEnginePage::loadFinished);
        const QUrl url(https.url().toString() + QStringLiteral("index.php/login/flow"));
        view.setUrl(url);
        QVERIFY(loaded.wait(120000));
        QVERIFY2(!loaded.last().first().toBool(), "a self-signed certificate without approval is refused");

        // Approved for this host and certificate: the page loads.
        const auto certificate = QSslCertificate::fromData(https.certificatePem()).value(0);
        CertificateApprovals::approve(
            url.host(), certificate, {int(QSslError::SelfSignedCertificate), int(QSslError::HostNameMismatch)});
        loaded.clear();
        view.setUrl(url);
        QVERIFY(loaded.wait(120000));
        QVERIFY2(loaded.last().first().toBool(), "the approved certificate is accepted");
        CertificateApprovals::clear();
    }

    void screenshots()
    {
        TamberlyWizard wizard;
        auto account = AccountManager::createAccount();
        account->setUrl(server->url());
        account->setDavUser(user);
        account->setDavDisplayName(QStringLiteral("Alice Liddell"));
        account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
        wizard.setAccount(account);
        wizard.setProperty("localFolder", QString(dir->path() + QStringLiteral("/Sync")));
        wizard.setTBUrl(server->url().toString());
        wizard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wizard));
        const QList<QPair<int, QString>> pages {{TamberlyWizard::Page_Welcome, QStringLiteral("wizard-welcome")},
            {TamberlyWizard::Page_ServerSetup, QStringLiteral("wizard-server")},
            {TamberlyWizard::Page_HttpCreds, QStringLiteral("wizard-password")},
            {TamberlyWizard::Page_Flow2AuthCreds, QStringLiteral("wizard-browser-login")},
            {TamberlyWizard::Page_WebView, QStringLiteral("wizard-web-login")},
            {TamberlyWizard::Page_AdvancedSetup, QStringLiteral("wizard-folder")}};
        for (const auto &entry : pages) {
            if (entry.first == TamberlyWizard::Page_AdvancedSetup) {
                // Signed in (the sign-in pages put fresh credentials in), so that the last page
                // shows the user's picture as it does after a real sign-in.
                account->setCredentials(new TestCredentials(user, password));
            }
            wizard.setStartId(entry.first);
            wizard.restart();
            QCOMPARE(wizard.currentId(), entry.first);
            wizard.resize(700, 560);
            if (entry.first == TamberlyWizard::Page_WebView) {
                // Restarting the wizard emptied the address field: the login page needs it.
                auto *view = qobject_cast<WebView *>(wizard.webViewPage()->webView());
                QVERIFY(view);
                wizard.setTBUrl(server->url().toString());
                wizard.webViewPage()->initializePage();
                QTRY_COMPARE_WITH_TIMEOUT(view->page()->title(), QStringLiteral("Log in"), 120000);
            }
            if (entry.first == TamberlyWizard::Page_AdvancedSetup) {
                const auto *picture = wizard.advancedPage()->findChild<QLabel *>(QStringLiteral("lServerIcon"));
                QVERIFY(picture);
                // The development server's picture is a square of one colour, derived from the name.
                const QRgb userColour = QColor::fromHsv(int(qHash(user) % 360), 120, 200).rgb();
                const auto centre = [picture] {
                    const QImage shown = picture->pixmap(Qt::ReturnByValue).toImage();
                    return shown.isNull() ? QRgb(0) : shown.pixel(shown.width() / 2, shown.height() / 2);
                };
                QTRY_VERIFY_WITH_TIMEOUT(centre() == userColour, 20000);
            }
            // A few turns of the event loop to paint, not a timing assumption.
            QTest::qWait(200);
            QVERIFY(GuiTest::saveScreenshot(&wizard, entry.second));
        }
    }
};

int main(int argc, char **argv)
{
    // The web engine refuses its sandbox to root, which runs the tests here.
    if (::geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Drawn the way the program draws its windows.
    chooseSceneGraph();
    WebView::registerScheme();
    QApplication app(argc, argv);
    sceneGraphChosen();
    WebView::install();
    TestWizardWebView test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testwizardwebview.moc"
