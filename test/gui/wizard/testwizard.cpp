// The account setup wizard against the development server, offscreen: finding the
// server (scheme, redirects, time-out, plain-HTTP confirmation), the route by the
// server's login type, signing in, and what a finished, skipped, closed or failed run
// leaves in the settings, the keychain and the folder's journal.

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/linklabel.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/flow2authwidget.h"
#include "creds/webloginview.h"
#include "devserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "logcapture.h"
#include "rawkeychain.h"
#include "screenshot.h"
#include "syncjournaldb.h"
#include "tinyhttpserver.h"
#include "tls/addcertificatedialog.h"
#include "tls/ssldialogerrorhandler.h"
#include "windowreport.h"
#include "wizard/certificateapprovals.h"
#include "wizard/flow2authcredspage.h"
#include "wizard/postfixlineedit.h"
#include "wizard/slideshow.h"
#include "wizard/tamberlyadvancedsetuppage.h"
#include "wizard/tamberlyconnectionmethoddialog.h"
#include "wizard/tamberlyhttpcredspage.h"
#include "wizard/tamberlysetuppage.h"
#include "wizard/tamberlysetupwizard.h"
#include "wizard/tamberlywizard.h"
#include "wizard/webviewpage.h"
#include "wizard/welcomepage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

namespace {
// The name is also spelled out in the fault and redirect paths (/remote.php/dav/files/alice/) and
// in the subject of the test certificate, so a change here alone would leave those faults
// unmatched.
const QString user = QStringLiteral("alice");
// An unusual text on purpose of the checks that search the settings file and the log for it: a
// chance match would fail them. Inside the class the plain name finds World's member first, which
// init() sets from this constant; `::password` names the constant itself.
const QString password = QStringLiteral("Wizard-pw-7Hq2");

/// Stands in for the web engine: records what it was asked to load.
class FakeLoginView : public WebLoginView
{
public:
    using WebLoginView::WebLoginView;
    // The base class is not called, so nothing is loaded; the address is just noted for
    // loginTypeChoosesThePage().
    void setUrl(const QUrl &url) override { loaded << url; }
    // Static because the wizard makes the view itself through the factory and the test holds no
    // pointer to it. init() empties the list, so a count of 1 means one load in the running test.
    static QList<QUrl> loaded;
};
QList<QUrl> FakeLoginView::loaded;
} // namespace

// A wizard test opens the wizard with startWizard(), drives its real pages and buttons, and waits
// with macros that keep the event loop running, so that network answers, timers and deferred
// deletions get their turn. init() and cleanup() run around every test and every data row. The
// account manager, the Theme, the settings folder and the keychain outlast a single test, so what
// a test changes there has to be put back, by cleanup() or by a scope guard that also runs when a
// check fails.
class TestWizard : public QObject, public GuiTest::World
{
    Q_OBJECT

    QTemporaryDir configDir;
    // Every question gets "No" / the last button: no test waits on a box.
    GuiTest::PromptRecorder prompts {QVariant(-1)};
    // Codes the wizard reported through the callback in startWizard(): 1 for a finished or skipped
    // run, 0 for a closed one. Tests compare the whole list, so a second report of the same run
    // fails them too.
    QList<int> results;
    // Addresses the program asked to have opened, in order. The handler set in initTestCase() adds
    // them here and reports success, so the program goes on as if a browser had taken them.
    QList<QUrl> opened;
    // The runner adds one entry here and one to methodDialogOffersHttp for each dialog, so the
    // size of either list counts how often the user would have been asked.
    QList<QString> methodDialogTexts;
    QList<bool> methodDialogOffersHttp;
    // The runner reads this when a dialog comes up, not when it is installed. A test can therefore
    // change the answer between two attempts, as overriddenServerOffersACertificateNotHttp() does.
    int methodDialogAnswer = TamberlyConnectionMethodDialog::ResultBack;

    // Gives null when no controller exists after the call, which tests check before using the
    // pointer. With a wizard already open the call returns that same wizard;
    // secondRunWizardOpensNothingNew() relies on this. The pointer is good only until the
    // controller goes, so whatever is needed from the wizard afterwards must be read before it
    // finishes.
    TamberlyWizard *startWizard()
    {
        TamberlySetupWizard::runWizard([this](int result) { results << result; }, this);
        auto *controller = TamberlySetupWizard::instance();
        return controller ? controller->wizard() : nullptr;
    }

    // Returns as soon as the check has started, before the server has answered. Callers go on by
    // waiting for currentId() to change or for the page to show an error.
    static void submitAddress(TamberlyWizard *wizard, const QString &address)
    {
        wizard->setupPage()->urlEdit()->setText(address);
        wizard->next();
    }

    /// Runs to the sign-in page of `address` and, for user name and password, on to the
    /// last page.
    static bool signInWithPassword(TamberlyWizard *wizard, const QString &address)
    {
        // The wizard may already show an error from an earlier address: the new text replaces the
        // old one and the same page is submitted again, as wizardFitsItsContents() does.
        submitAddress(wizard, address);
        // The QTRY macros return without a value from the function they stand in, which does not
        // compile in one that returns bool. So the wait is written out here, the page's error is
        // logged, and the caller's QVERIFY stops the test.
        if (!QTest::qWaitFor([&] { return wizard->currentId() == TamberlyWizard::Page_HttpCreds; }, 60000)) {
            qWarning() << "no sign-in page; error:" << wizard->setupPage()->errorText();
            return false;
        }
        wizard->httpCredsPage()->userEdit()->setText(::user);
        wizard->httpCredsPage()->passwordEdit()->setText(::password);
        wizard->next();
        // The last page comes only after the server has accepted the credentials, so reaching it
        // means that the account is signed in. Tests that expect a refusal cannot use this helper:
        // they would wait here for the full minute.
        if (!QTest::qWaitFor([&] { return wizard->currentId() == TamberlyWizard::Page_AdvancedSetup; }, 60000)) {
            qWarning() << "no last page; error:" << wizard->httpCredsPage()->errorText();
            return false;
        }
        return true;
    }

    // Gives the path without creating it. Whether it exists matters: the last page takes a free
    // path as it is, but proposes "Sync2" when "Sync" is there with files in it.
    QString localFolder() const { return dir->path() + QStringLiteral("/Sync"); }

    /// A PKCS#12 bundle of alice's certificate and key in the test's folder, with the
    /// password "s3cret"; empty when openssl failed.
    QString makeClientBundle() const
    {
        const QString bundle = dir->filePath(QStringLiteral("client.p12"));
        // One process object serves both commands in turn, which works because the first has
        // finished before the second starts. The working directory set here lets both use the
        // short names key.pem and cert.pem inside the test's folder.
        QProcess openssl;
        openssl.setWorkingDirectory(dir->path());
        // Makes a self-signed certificate and its key in one go. "-nodes" leaves the key without a
        // passphrase, so the export below can read it without a question that nobody would answer.
        openssl.start(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=alice"), QStringLiteral("-days"),
                QStringLiteral("2"), QStringLiteral("-keyout"), QStringLiteral("key.pem"), QStringLiteral("-out"),
                QStringLiteral("cert.pem")});
        // waitForFinished() also gives false when openssl is not installed and could not start.
        // The exit code covers a run that ended with an error, so both cases give the empty result
        // that callers check for.
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            return {};
        // Packs the certificate and the key into the one file the wizard's dialog asks for. The
        // password after "pass:" is the one the tests type, and "wrong" is used for the case that
        // must not open.
        openssl.start(QStringLiteral("openssl"),
            {QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"), QStringLiteral("cert.pem"),
                QStringLiteral("-inkey"), QStringLiteral("key.pem"), QStringLiteral("-out"), bundle,
                QStringLiteral("-passout"), QStringLiteral("pass:s3cret")});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            return {};
        return bundle;
    }

    // Reads the file on disk, not the settings in memory, because the question is what stays there
    // for others to read. A file that cannot be opened gives an empty text, so a check that
    // something is absent also holds when nothing was written yet.
    static QString settingsText()
    {
        QFile file(ConfigFile().configFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    /// Why the wizard does not show whole (empty when it does): its window off the
    /// screen, something of it cut off (as the program's window report sees it), or no
    /// way on in the button row.
    static QString whyNotWhole(TamberlyWizard *wizard)
    {
        // The checks run from the outside in: shown at all, on the screen, contents uncut, a
        // usable button. The first that fails gives the text, which a QTRY_COMPARE with an empty
        // string repeats until the layout has settled and prints if it does not.
        if (!wizard->isVisible() || !wizard->screen())
            return QStringLiteral("not shown");
        const QRect available = wizard->screen()->availableGeometry();
        // The frame geometry includes the title bar and borders, and the available geometry leaves
        // out panels and docks. A window whose contents fit but whose title bar lies above the
        // screen is therefore reported.
        if (!available.contains(wizard->frameGeometry())) {
            return QStringLiteral("window %1,%2 %3x%4 off the screen's %5x%6")
                .arg(wizard->frameGeometry().x())
                .arg(wizard->frameGeometry().y())
                .arg(wizard->frameGeometry().width())
                .arg(wizard->frameGeometry().height())
                .arg(available.width())
                .arg(available.height());
        }
        // The report is a JSON list of windows, in which the wizard is found by its title. If the
        // title is missing from the report, the loop runs out and the last line says so instead of
        // passing.
        const auto windows = QJsonDocument::fromJson(WindowReport::snapshot()).array();
        for (const auto &window : windows) {
            const auto object = window.toObject();
            if (object.value(QStringLiteral("title")).toString() != wizard->windowTitle())
                continue;
            // The report's list of cut-off items has to be empty. If it is not, it goes into the
            // result as compact JSON, so the failure message names what was cut.
            const auto cut = object.value(QStringLiteral("cut")).toArray();
            if (!cut.isEmpty())
                return QStringLiteral("cut: ") + QString::fromUtf8(QJsonDocument(cut).toJson(QJsonDocument::Compact));
            for (const auto &button : object.value(QStringLiteral("buttons")).toArray()) {
                const auto rect = button.toObject().value(QStringLiteral("geometry")).toObject();
                const QRect geometry(rect.value(QStringLiteral("x")).toInt(), rect.value(QStringLiteral("y")).toInt(),
                    rect.value(QStringLiteral("width")).toInt(), rect.value(QStringLiteral("height")).toInt());
                // One button with a text that lies wholly inside the window is enough. In a window
                // 400 pixels high, a button at y 380 with a height of 30 ends at 410 and does not
                // count; at y 360 it ends at 390 and does.
                if (wizard->rect().contains(geometry) &&
                    !button.toObject().value(QStringLiteral("text")).toString().isEmpty())
                    return {};
            }
            return QStringLiteral("no button inside the window");
        }
        return QStringLiteral("not in the window report");
    }

private slots:
    void initTestCase()
    {
        // The branding pictures of this test program frame the pages only in the test that
        // asks for them: the shipped branding has none.
        Q_CLEANUP_RESOURCE(brandingmedia);
        // One settings folder for the run: the account manager keeps to the first one.
        QVERIFY(configDir.isValid());
        // Set before the first test touches the settings. Since the folder stays the same for the
        // run, values one test stores are seen by the next unless they are removed.
        QVERIFY(ConfigFile::setConfDir(configDir.path()));
        // The lambda keeps `this`, which is fine as long as the test object lives for the whole
        // run. Returning true tells the program that the address was opened.
        OpenExternal::setHandler([this](const QUrl &url) {
            opened << url;
            return true;
        });
        // Stands in for showing the dialog, so no test blocks in it. The text and the offer are
        // copied here, while the dialog is at hand, and the tests look at the copies later.
        TamberlyConnectionMethodDialog::setRunner([this](TamberlyConnectionMethodDialog *dialog) {
            methodDialogTexts << dialog->labelText();
            methodDialogOffersHttp << dialog->isPlainHttpOffered();
            return methodDialogAnswer;
        });
    }

    void init()
    {
        results.clear();
        opened.clear();
        methodDialogTexts.clear();
        methodDialogOffersHttp.clear();
        // "Back" is the answer that gives up on the address, so a test that does not expect the
        // dialog does not slip over to plain HTTP by accident.
        methodDialogAnswer = TamberlyConnectionMethodDialog::ResultBack;
        FakeLoginView::loaded.clear();
        // An empty factory means that no web engine is there. loginTypeChoosesThePage() installs
        // the fake view for the rows that need one, and this line takes it away again for the next
        // row.
        WebLoginView::setFactory({});
        dir = std::make_unique<QTemporaryDir>();
        World::password = ::password;
        // signInSucceedsOnPropfind() expects this name back from the server after the sign-in, so
        // the two texts have to agree.
        displayName = QStringLiteral("Alice Liddell");
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        startFolderMan();
    }

    void cleanup()
    {
        // Tests that stop in the middle, and tests that failed, leave their wizard open. Rejecting
        // it takes the same way as a user who closes it.
        if (auto *controller = TamberlySetupWizard::instance()) {
            controller->wizard()->reject();
        }
        // The controller goes away through the event loop and not inside reject(). Without the
        // wait, the next test's startWizard() would get this old wizard back, with its old address
        // and account.
        QTRY_VERIFY_WITH_TIMEOUT(!TamberlySetupWizard::instance(), 20000);
        // The account manager is shared by the run, so an account left here would break the size
        // checks of the following tests and the check that closing adds none.
        for (const auto &state : AccountManager::instance()->accounts()) {
            AccountManager::instance()->deleteAccountKeepingAppPassword(state.data());
        }
        // Clears the address but not the force flag, so a test that sets an override address sets
        // the flag as well, except where it goes through the settings.
        Theme::instance()->setOverrideServerUrl(QString());
        // Comes last, when the wizard and the accounts that talk to this server and use this
        // folder are gone.
        tearDown();
    }

    void shippedBrandingLetsTheUserType()
    {
        // As shipped, no server is given: the user types the address of their own.
        QCOMPARE(Theme::instance()->overrideServerUrl(), QString());
        auto *wizard = startWizard();
        QVERIFY(wizard);
        QCOMPARE(wizard->currentId(), int(TamberlyWizard::Page_ServerSetup));
        auto *page = wizard->setupPage();
        QVERIFY(page->isVisible());
        QVERIFY(page->urlEdit()->isEnabled());
        QVERIFY(!page->urlEdit()->isReadOnly());
        QVERIFY(page->urlEdit()->text().isEmpty());
        // Tells the ordinary first page from the forced one: here the way on is the Next button,
        // while a forced address is tried again with the Commit button, as
        // forcedAddressIsCheckedAtOnce() shows.
        QVERIFY(!page->isCommitPage());
        QVERIFY(!page->isChecking());
        QVERIFY(!page->isErrorShown());
        QVERIFY(wizard->button(QWizard::NextButton)->isVisible());
        // After the checks of the untouched page, one real run proves that the field can be used
        // as it stands: an address typed there leads to the sign-in page.
        submitAddress(wizard, server->url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
    }

    // The address field follows the desktop's colours, dark ones included, both when the
    // wizard opens on a dark desktop and when the desktop turns dark while it shows.
    void addressFieldFollowsTheDarkPalette()
    {
        // The desktop is dark for as long as this object lives, and resetting the pointer makes it
        // light again. That is why it is held by a pointer and not as a plain local.
        std::unique_ptr<GuiTest::DarkDesktop> desktop = std::make_unique<GuiTest::DarkDesktop>();
        auto *wizard = startWizard();
        QVERIFY(wizard);
        QLineEdit *field = wizard->setupPage()->urlEdit();
        // Looks at the field's own palette, for both colours: a dark field with dark text would
        // satisfy a check of the background alone.
        const auto fieldIsDark = [field] {
            return Theme::isDarkColor(field->palette().color(QPalette::Base)) &&
                !Theme::isDarkColor(field->palette().color(QPalette::Text));
        };
        QTRY_VERIFY(fieldIsDark());
        desktop.reset();
        // The change of colours reaches the field through events, so the result is waited for.
        // Passing through light also makes sure that the second dark check cannot succeed on
        // colours left from the first.
        QTRY_VERIFY(!Theme::isDarkColor(field->palette().color(QPalette::Base)));
        desktop = std::make_unique<GuiTest::DarkDesktop>();
        QTRY_VERIFY(fieldIsDark());
    }

    // The pages' softened help texts stay readable when the desktop turns dark and when it
    // turns light again: their colour is taken from the window's colours of the moment, and
    // softened only as far as they still read as well as other text (4.5:1).
    void hintTextsFollowTheDesktop()
    {
        auto *wizard = startWizard();
        QVERIFY(wizard);
        QList<QLabel *> hints;
        // Pairs each label with the page that holds it, since the labels are looked up by object
        // name. Renaming one in a page's form makes the check below fail with that name, instead
        // of quietly dropping the label from the test.
        for (const auto &[page, name] :
            {std::pair<QWidget *, const char *> {wizard->setupPage(), "serverAddressDescriptionLabel"},
                {wizard->advancedPage(), "localPathLabel"}, {wizard->advancedPage(), "lFreeSpace"},
                {wizard->advancedPage(), "lSyncEverythingSizeLabel"},
                {wizard->advancedPage(), "lSelectiveSyncSizeLabel"}, {wizard->advancedPage(), "serverAddressLabel"},
                {wizard->flow2CredsPage(), "statusLabel"}}) {
            auto *label = page->findChild<QLabel *>(QString::fromLatin1(name));
            QVERIFY2(label, name);
            hints << label;
        }
        // Collects a line for each label that fails instead of a plain yes or no, so the
        // comparison with an empty string prints the label, its two colours and the contrast.
        const auto unreadable = [&hints] {
            QStringList found;
            for (const QLabel *label : hints) {
                const QColor text = label->palette().color(QPalette::WindowText);
                const QColor window = label->palette().color(QPalette::Window);
                // What is drawn: the text at its strength over the window.
                const auto over = [&text](int front, int back) {
                    // Mixes one colour channel. Black text at 70 % strength over a window value of
                    // 240 gives 0.7 * 0 + 0.3 * 240 = 72: the eye sees a dark grey, and the
                    // contrast has to be measured with that and not with black.
                    return qRound(text.alphaF() * front + (1 - text.alphaF()) * back);
                };
                const QColor drawn(over(text.red(), window.red()), over(text.green(), window.green()),
                    over(text.blue(), window.blue()));
                const double contrast = GuiTest::contrastRatio(drawn, window);
                // Three ways to fail: full strength means the text is not softened at all, text as
                // dark or as light as the window means the colours of the other mode were kept,
                // and a contrast under 4.5 means it was softened too far.
                if (text.alpha() == 255 || Theme::isDarkColor(text.rgb()) == Theme::isDarkColor(window) ||
                    contrast < 4.5)
                    found << QStringLiteral("%1: %2 on %3 (%4:1)")
                                 .arg(label->objectName(), text.name(QColor::HexArgb), window.name())
                                 .arg(contrast, 0, 'f', 2);
            }
            return found.join(QStringLiteral(", "));
        };
        // The labels are right as soon as the wizard is made, so this is compared at once. After
        // the desktop changes, the palettes follow through events and the result is waited for.
        QCOMPARE(unreadable(), QString());
        auto desktop = std::make_unique<GuiTest::DarkDesktop>();
        QTRY_COMPARE(unreadable(), QString());
        desktop.reset();
        QTRY_COMPARE(unreadable(), QString());
    }

    void forcedAddressIsCheckedAtOnce_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::newRow("server answers") << true;
        QTest::newRow("server fails") << false;
    }

    void forcedAddressIsCheckedAtOnce()
    {
        // A packager's branding that forces its server: checked without a click, the
        // address cannot be changed; a failure is shown whole, with a button to try again.
        QFETCH(bool, reachable);
        // Answers every path with 404, so it can be reached but no status page is found on it. It
        // is started in both rows and used in the second.
        TinyHttpServer broken;
        broken.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.status = 404;
            return response;
        });
        QVERIFY(broken.start());
        const QUrl forced = reachable ? server->url() : broken.url();
        // The address and the force flag are set before the wizard starts, because the field is
        // locked and the check begins while the wizard opens.
        Theme::instance()->setOverrideServerUrl(forced.toString());
        Theme::instance()->setForceOverrideServerUrl(true);
        auto *wizard = startWizard();
        QVERIFY(wizard);
        auto *page = wizard->setupPage();
        QVERIFY(!page->urlEdit()->isEnabled());
        // The forced address was never submitted by the test: reaching the sign-in page shows that
        // the check started by itself.
        if (reachable) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
            QCOMPARE(wizard->account()->url(), server->url());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(page->isErrorShown(), 60000);
        QVERIFY(page->isVisible());
        // The connection method is asked about after a failed secure connection. This address is
        // plain HTTP and its server did answer, so the failure goes straight to the page.
        QVERIFY(methodDialogTexts.isEmpty());
        auto *retry = wizard->button(QWizard::CommitButton);
        QVERIFY(retry->isVisible());
        // Enabled a moment after the error shows, hence the wait: clicking a disabled button does
        // nothing, and the check below would then fail for the wrong reason.
        QTRY_VERIFY(retry->isEnabled());
        QTRY_COMPARE(whyNotWhole(wizard), QString());
        retry->click();
        // The click starts the check before it returns, so this needs no wait. It also proves that
        // the error seen next belongs to the second attempt.
        QVERIFY(page->isChecking());
        // Both conditions are needed: the end of the check alone would also fit a success, and an
        // error alone could be the earlier one while the new check still runs.
        QTRY_VERIFY_WITH_TIMEOUT(!page->isChecking() && page->isErrorShown(), 60000);
        QCOMPARE(wizard->currentId(), int(TamberlyWizard::Page_ServerSetup));
    }

    void wizardFitsItsContents()
    {
        // Every page, and the first with a long error, shows whole: texts, fields and the
        // button row inside the window, the window on the screen.
        if (!GuiTest::drawsOnXServer())
            QSKIP("the offscreen screen is smaller than any desktop's: run as testwizard_fits under Xvfb");
        methodDialogAnswer = TamberlyConnectionMethodDialog::ResultBack;
        // A folder left behind, chosen on the last page, makes that page its tallest: the
        // choice of what to do with its files shows.
        QVERIFY(QDir().mkpath(localFolder()));
        {
            // The inner scope closes the file before the wizard looks at the folder.
            QFile left(localFolder() + QStringLiteral("/left.txt"));
            QVERIFY(left.open(QIODevice::WriteOnly));
        }
        auto *wizard = startWizard();
        QVERIFY(wizard);
        // Has to be set before the last page comes up. The folder exists with a file in it, so
        // that page proposes another one, and the test then picks this folder through the button.
        wizard->setProperty("localFolder", localFolder());
        QTRY_COMPARE(whyNotWhole(wizard), QString());
        QVERIFY(wizard->button(QWizard::NextButton)->isVisible());

        // Nothing listens there: the error names the long address it tried.
        submitAddress(wizard,
            QStringLiteral("https://127.0.0.1:1/a/rather/long/path/to/where/the/server/might/have/been/installed/by/"
                           "an/administrator/who/likes/deep/folders/"));
        // The failed https attempt brings up the method dialog, and its runner answers "Back".
        // What remains is the error on the page, here with a long address that has to wrap inside
        // the window.
        QTRY_VERIFY_WITH_TIMEOUT(wizard->setupPage()->isErrorShown(), 60000);
        QTRY_COMPARE(whyNotWhole(wizard), QString());

        QVERIFY(signInWithPassword(wizard, server->url().toString()));
        QTRY_COMPARE(whyNotWhole(wizard), QString());
        auto *choose = wizard->advancedPage()->findChild<QAbstractButton *>(QStringLiteral("pbSelectLocalFolder"));
        QVERIFY(choose && choose->isVisible());
        // The folder picker takes its answer from the prompt recorder, so the path has to be there
        // before the click.
        prompts.answer(localFolder());
        choose->click();
        QTRY_COMPARE(wizard->localFolder(), localFolder());
        // Back to the answer the other tests expect; otherwise a later question would receive a
        // path.
        prompts.answer(-1);
        // This choice shows only for a folder that already holds files, so its presence proves
        // that the page is now in its tallest form before it is measured again.
        QVERIFY(wizard->advancedPage()->findChild<QAbstractButton *>(QStringLiteral("rKeepLocal"))->isVisible());
        QTRY_COMPARE(whyNotWhole(wizard), QString());
        QTRY_VERIFY_WITH_TIMEOUT(wizard->button(QWizard::FinishButton)->isEnabled(), 20000);
    }

    void connectionMethodDialogShowsItsTextWhole_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("plainHttpOffered");
        QTest::newRow("plain HTTP offered") << QStringLiteral("https://cloud.example.org/") << true;
        QTest::newRow("certificate only") << QStringLiteral("https://cloud.example.org/") << false;
        QTest::newRow("a long address")
            << QStringLiteral("https://cloud.example.org/a/rather/long/path/to/where/the/server/was/installed/")
            << true;
    }

    // The choice after a failed secure connection shows its whole text, its warning about
    // plain HTTP included, as the window report sees it.
    void connectionMethodDialogShowsItsTextWhole()
    {
        QFETCH(QString, address);
        QFETCH(bool, plainHttpOffered);
        // Built and shown directly, without a wizard. The runner from initTestCase() is not
        // involved here, since it would keep the dialog from being laid out on a screen.
        TamberlyConnectionMethodDialog dialog;
        dialog.setUrl(QUrl(address));
        dialog.setPlainHttpOffered(plainHttpOffered);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Gives the report's cut list as compact JSON, which is "[]" when nothing is cut. A dialog
        // that is not found gives a different text, so it cannot pass for an uncut one.
        const auto cut = [&dialog] {
            for (const auto &window : QJsonDocument::fromJson(WindowReport::snapshot()).array()) {
                if (window.toObject().value(QStringLiteral("title")).toString() == dialog.windowTitle())
                    return QString::fromUtf8(QJsonDocument(window.toObject().value(QStringLiteral("cut")).toArray())
                                                 .toJson(QJsonDocument::Compact));
            }
            return QStringLiteral("not in the window report");
        };
        QTRY_VERIFY2(cut() == QLatin1String("[]"), qPrintable(cut()));
    }

    void untrustedCertificateIsAskedOnce()
    {
        // One question for the certificate, its host and its errors, through the set-up
        // and the new account's first connections.
        CertificateApprovals::clear();
        // A second server with a self-made certificate, next to the plain one from init(). It has
        // its own users, so alice is added again below.
        DevServerOptions options;
        options.https = true;
        DevServer https(options);
        QVERIFY(https.start());
        QVERIFY(https.addUser(user, password, QStringLiteral("Alice Liddell")));
        int asked = 0;
        // Counts the questions and says yes to each. The count is what matters: one approval has
        // to carry through the server check, the sign-in and the account's own connections.
        CertificateApprovals::setAsker([&](const CertificateApprovals::Question &) {
            ++asked;
            return true;
        });
        // The handler for running accounts has a dialog of its own. Here it is counted and
        // refused, so a connection that does not find the approval shows up twice: in the count
        // and as an account that does not connect.
        int dialogs = 0;
        SslDialogErrorHandler::setDialogRunner([&](SslErrorDialog *) {
            ++dialogs;
            return int(QDialog::Rejected);
        });
        // The two handlers above hold references to local counters, so they have to be removed
        // before those go. Declared after the counters, the guard is destroyed before them, also
        // when a QVERIFY returns early.
        const auto restore = qScopeGuard([] {
            CertificateApprovals::setAsker({});
            SslDialogErrorHandler::setDialogRunner({});
            CertificateApprovals::clear();
        });
        auto *wizard = startWizard();
        wizard->setProperty("localFolder", localFolder());
        QVERIFY(signInWithPassword(wizard, https.url().toString()));
        QTRY_VERIFY_WITH_TIMEOUT(wizard->button(QWizard::FinishButton)->isEnabled(), 20000);
        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(results, QList<int> {1}, 60000);
        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(accounts.first()->isConnected(), 60000);
        QCOMPARE(asked, 1);
        QCOMPARE(dialogs, 0);
        // New connections of the account go through without a question too.
        accounts.first()->account()->networkAccessManager()->clearConnectionCache();
        // With the cached connections dropped, the account has to connect anew and the certificate
        // is judged again. An approval that held just for the first connection would show here as
        // a dialog.
        accounts.first()->checkConnectivity();
        QTRY_VERIFY_WITH_TIMEOUT(accounts.first()->isConnected(), 60000);
        QCOMPARE(dialogs, 0);
        QCOMPARE(asked, 1);
    }

    void addressIsTrimmed_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        // The file name goes and the slash before it stays.
        QTest::newRow("index.php") << "https://cloud.example/index.php"
                                   << "https://cloud.example/";
        // Everything from "/remote.php/dav" on goes, slash included, so the result ends at the
        // host. The next row is the same path without its last slash and has to give the same
        // address.
        QTest::newRow("dav path") << "https://cloud.example/remote.php/dav/files/alice/"
                                  << "https://cloud.example";
        QTest::newRow("dav path without slash") << "https://cloud.example/remote.php/dav/files/alice"
                                                << "https://cloud.example";
        // A server may be installed below the root of its host, so a path that is not one of the
        // known endings must be left alone.
        QTest::newRow("sub-folder kept") << "https://cloud.example/sub/"
                                         << "https://cloud.example/sub/";
        QTest::newRow("plain host") << "cloud.example"
                                    << "cloud.example";
    }

    void addressIsTrimmed()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        auto *wizard = startWizard();
        QVERIFY(wizard);
        // The rows with a dav path end in this user's name. The account is given the name before
        // the text is set, because the trimming happens as the text changes.
        wizard->account()->setDavUser(user);
        // The result is compared right away: trimming needs neither the Next button nor the field
        // losing the focus.
        wizard->setupPage()->urlEdit()->setText(typed);
        QCOMPARE(wizard->setupPage()->urlEdit()->text(), expected);
        // Leaving the field gives an address without a scheme https.
        emit wizard->setupPage()->urlEdit()->editingFinished();
        // The signal is sent by hand, since a text set from code does not make the field report
        // that editing has finished. Before it, "cloud.example" stays without a scheme, as its row
        // expects; after it, a scheme has to be there.
        const QString text = wizard->setupPage()->urlEdit()->text();
        QVERIFY2(
            text.startsWith(QLatin1String("https://")) || text.startsWith(QLatin1String("http://")), qPrintable(text));
    }

    void hostWithoutSchemeBecomesHttps_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("expectedPage");
        // Agreeing to plain HTTP is the one answer that leads on to the sign-in page. Going back
        // and closing the dialog are separate results, but both have to leave the user on the
        // address page.
        QTest::newRow("retry over http") << int(TamberlyConnectionMethodDialog::ResultRetryHttp)
                                         << int(TamberlyWizard::Page_HttpCreds);
        QTest::newRow("another address") << int(TamberlyConnectionMethodDialog::ResultBack)
                                         << int(TamberlyWizard::Page_ServerSetup);
        QTest::newRow("dialog closed") << int(TamberlyConnectionMethodDialog::ResultClosed)
                                       << int(TamberlyWizard::Page_ServerSetup);
    }

    void hostWithoutSchemeBecomesHttps()
    {
        QFETCH(int, answer);
        QFETCH(int, expectedPage);
        methodDialogAnswer = answer;
        auto *wizard = startWizard();
        QVERIFY(wizard);
        // The development server speaks plain HTTP: the https attempt fails.
        submitAddress(wizard, QStringLiteral("127.0.0.1:%1").arg(server->port()));
        // Checked before an answer can have arrived: the missing scheme is filled in as https on
        // submitting, so the encrypted way is tried before the other.
        QCOMPARE(wizard->account()->url().scheme(), QStringLiteral("https"));
        QTRY_COMPARE_WITH_TIMEOUT(methodDialogTexts.size(), 1, 60000);
        // The confirmation says what plain HTTP means for the password.
        QVERIFY2(methodDialogTexts.first().contains(QStringLiteral("password")), qPrintable(methodDialogTexts.first()));
        QVERIFY(methodDialogTexts.first().contains(QStringLiteral("unencrypted")));
        if (expectedPage == TamberlyWizard::Page_HttpCreds) {
            // The check restarted by itself with the http address.
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), expectedPage, 60000);
            QCOMPARE(wizard->account()->url().scheme(), QStringLiteral("http"));
        } else {
            // After a refusal the check ends by itself and the page becomes usable again. The
            // error text and the account's https address are read after that, when nothing can
            // change them any more.
            QTRY_VERIFY_WITH_TIMEOUT(!wizard->setupPage()->isChecking(), 60000);
            QCOMPARE(wizard->currentId(), expectedPage);
            QVERIFY(wizard->setupPage()->isErrorShown());
            QVERIFY2(wizard->setupPage()->errorText().contains(QStringLiteral("Failed to connect")),
                qPrintable(wizard->setupPage()->errorText()));
            // Refusing must not leave the http address in the account, where the next attempt
            // would use it without having asked.
            QCOMPARE(wizard->account()->url().scheme(), QStringLiteral("https"));
        }
        // The same count as before: in the row that goes on over http, the second attempt brought
        // up no further dialog.
        QCOMPARE(methodDialogTexts.size(), 1);
    }

    void typedHttpStaysHttp()
    {
        auto *wizard = startWizard();
        submitAddress(wizard, server->url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
        QCOMPARE(wizard->account()->url().scheme(), QStringLiteral("http"));
        QVERIFY(methodDialogTexts.isEmpty());
    }

    void overriddenServerOffersACertificateNotHttp_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::newRow("forced") << true;
        QTest::newRow("proposed") << false;
    }

    // An address the branding or an administrator gave is never tried without encryption;
    // when its server asks for a client certificate, the user can still give one.
    void overriddenServerOffersACertificateNotHttp()
    {
        QFETCH(bool, forced);
        // An https address at the port of a server that speaks plain HTTP, so the secure
        // connection fails and the method dialog comes up.
        const QString address = QStringLiteral("https://127.0.0.1:%1/").arg(server->port());
        Theme::instance()->setOverrideServerUrl(address);
        Theme::instance()->setForceOverrideServerUrl(forced);
        // Even an answer for plain HTTP (there is no button for it) drops nothing.
        methodDialogAnswer = TamberlyConnectionMethodDialog::ResultRetryHttp;
        auto *wizard = startWizard();
        auto *page = wizard->setupPage();
        // A forced address is checked as the wizard opens. A proposed one waits for the user, so
        // it is submitted here unchanged and still counts as the given one, unlike the other
        // address in addressTypedOverTheProposedOneMayGoOverHttp().
        if (!forced)
            submitAddress(wizard, address);
        // Compares the whole list: there was exactly one dialog, and it did not offer plain HTTP.
        // A repeated attempt after the "retry over http" answer would have added a second entry.
        QTRY_COMPARE_WITH_TIMEOUT(methodDialogOffersHttp, QList<bool> {false}, 60000);
        QVERIFY2(
            !methodDialogTexts.first().contains(QStringLiteral("unencrypted")), qPrintable(methodDialogTexts.first()));
        QTRY_VERIFY_WITH_TIMEOUT(page->isErrorShown() && !page->isChecking(), 60000);
        // The scheme is checked in the field and in the account, since either one could carry the
        // plain address into the next attempt.
        QCOMPARE(QUrl(page->urlEdit()->fullText()).scheme(), QStringLiteral("https"));
        QCOMPARE(wizard->account()->url().scheme(), QStringLiteral("https"));
        QCOMPARE(wizard->currentId(), int(TamberlyWizard::Page_ServerSetup));

        methodDialogAnswer = TamberlyConnectionMethodDialog::ResultClientCertificate;
        // The forced page goes on with the Commit button and the proposed one with Next. Both
        // start the same check, which fails again and asks a second time.
        if (forced)
            wizard->button(QWizard::CommitButton)->click();
        else
            wizard->next();
        QTRY_COMPARE_WITH_TIMEOUT(methodDialogOffersHttp.size(), 2, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(page->certificateDialog()->isVisible(), 60000);
        // Closes the certificate dialog before cleanup() rejects the wizard beneath it.
        page->certificateDialog()->reject();
    }

    // A build that only proposes its server: an address the user typed over the proposed
    // one is the user's own, and when its secure connection fails it may be tried again
    // without encryption, as any typed address.
    void addressTypedOverTheProposedOneMayGoOverHttp()
    {
        // cleanup() clears the address alone, so the branding's own values, with the force flag
        // set further down, are put back here even when a check fails.
        const auto restoreBranding = qScopeGuard([] { Theme::instance()->restoreBrandingServerOverride(); });
        Theme::instance()->setOverrideServerUrl(QStringLiteral("https://cloud.branded.example/"));
        Theme::instance()->setForceOverrideServerUrl(false);
        methodDialogAnswer = TamberlyConnectionMethodDialog::ResultRetryHttp;
        auto *wizard = startWizard();
        QVERIFY(wizard);
        QVERIFY(wizard->setupPage()->urlEdit()->isEnabled());
        // The proposed address stands in the field but can be changed. It is compared by host,
        // which leaves open how the field shows the rest.
        QCOMPARE(QUrl(wizard->setupPage()->urlEdit()->fullText()).host(), QStringLiteral("cloud.branded.example"));
        // The development server speaks plain HTTP: the https attempt fails.
        submitAddress(wizard, QStringLiteral("https://127.0.0.1:%1/").arg(server->port()));
        // The counterpart of the test above: the same failure with an address the user typed does
        // offer plain HTTP, and the answer then takes the wizard to the sign-in page.
        QTRY_COMPARE_WITH_TIMEOUT(methodDialogOffersHttp, QList<bool> {true}, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
        QCOMPARE(wizard->account()->url().scheme(), QStringLiteral("http"));
    }

    void storedOverridesServeOneAccount_data()
    {
        QTest::addColumn<bool>("finished");
        QTest::newRow("account set up") << true;
        QTest::newRow("wizard closed midway") << false;
    }

    // An address and a folder stored from the command line ("--overrideserverurl",
    // "--overridelocaldir") set up the next account without a click on the folder page,
    // and then go: the following "Add account" lets the user type their own server. A
    // wizard closed before its end keeps them for the next try.
    void storedOverridesServeOneAccount()
    {
        QFETCH(bool, finished);
        // The overrides are kept in the settings file that all tests share, and the Theme has
        // taken them over. Left there, they would force this test's server on the wizards that
        // follow.
        const auto clearOverrides = qScopeGuard([] {
            ConfigFile cfg;
            cfg.setOverrideServerUrl(QString());
            cfg.setOverrideLocalDir(QString());
            Theme::instance()->restoreBrandingServerOverride();
        });
        {
            // Stored before the wizard starts, as the command line would have done it. The wizard
            // has to pick them up by itself; the test does not touch the Theme.
            ConfigFile cfg;
            cfg.setOverrideServerUrl(server->url().toString());
            cfg.setOverrideLocalDir(localFolder());
        }
        auto *wizard = startWizard();
        QVERIFY(wizard);
        QVERIFY(!wizard->setupPage()->urlEdit()->isEnabled());
        // No address was submitted: a stored one is checked at once, like one forced by the
        // branding.
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
        if (!finished) {
            wizard->reject();
            QTRY_COMPARE_WITH_TIMEOUT(results, QList<int> {0}, 20000);
            // The override is used up by an account, not by a wizard. Closing midway reports 0 and
            // leaves both values as they were.
            QCOMPARE(ConfigFile().overrideServerUrl(), server->url().toString());
            QCOMPARE(ConfigFile().overrideLocalDir(), localFolder());
            QTRY_VERIFY_WITH_TIMEOUT(!TamberlySetupWizard::instance(), 20000);
            // The next try is forced to the same server again.
            wizard = startWizard();
            QVERIFY(!wizard->setupPage()->urlEdit()->isEnabled());
            // The second wizard is still open here; cleanup() rejects it.
            return;
        }
        // Typed by hand instead of through signInWithPassword(): that helper submits an address
        // and waits for the last page, which passes by itself in this run.
        wizard->httpCredsPage()->userEdit()->setText(::user);
        wizard->httpCredsPage()->passwordEdit()->setText(::password);
        wizard->next();
        // The folder page takes the given folder by itself.
        QTRY_COMPARE_WITH_TIMEOUT(results, QList<int> {1}, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!TamberlySetupWizard::instance(), 20000);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QCOMPARE(folderMan->map().size(), 1);
        // Cleaned before comparing, because a folder's path may end in a slash and localFolder()
        // does not.
        QCOMPARE(QDir::cleanPath(folderMan->map().first()->path()), localFolder());
        QCOMPARE(ConfigFile().overrideServerUrl(), QString());
        QCOMPARE(ConfigFile().overrideLocalDir(), QString());

        // The same process goes on to a third kind of wizard: with the stored values used up, the
        // field has to be empty, editable and unchecked again.
        auto *next = startWizard();
        QVERIFY(next);
        auto *page = next->setupPage();
        QVERIFY(page->isVisible());
        QVERIFY(page->urlEdit()->isEnabled());
        QVERIFY(page->urlEdit()->text().isEmpty());
        QVERIFY(!page->isChecking());
    }

    void redirectChains_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<bool>("adopted");
        // 301 and 308 are permanent and may change the account's address; 302 and 307 are
        // temporary and may not. A single temporary step in the chain is enough to keep its end
        // from being adopted.
        QTest::newRow("301 then 308") << 301 << 308 << true;
        QTest::newRow("308 then 301") << 308 << 301 << true;
        QTest::newRow("302 then 301") << 302 << 301 << false;
        QTest::newRow("301 then 307") << 301 << 307 << false;
    }

    void redirectChains()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(bool, adopted);
        const QString base = server->url().toString();
        // Builds the chain old/ to mid/ to the server's root, with the two codes of the row. The
        // redirect targets are full addresses.
        server->setRedirect(QStringLiteral("/old/"), first, base + QStringLiteral("mid/"));
        server->setRedirect(QStringLiteral("/mid/"), second, base);
        auto *wizard = startWizard();
        submitAddress(wizard, base + QStringLiteral("old/"));
        if (adopted) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
            QCOMPARE(wizard->account()->url(), server->url());
        } else {
            // Where the account stays depends on the first step. "302 then 301" keeps old/,
            // because nothing behind the temporary redirect counts. "301 then 307" moves to mid/,
            // the last address reached by permanent steps, and stops there.
            QTRY_VERIFY_WITH_TIMEOUT(wizard->setupPage()->isErrorShown(), 60000);
            QCOMPARE(wizard->currentId(), int(TamberlyWizard::Page_ServerSetup));
            // With a temporary redirect first, the last permanent one is not adopted.
            const QString expected =
                first >= 303 || first == 302 ? base + QStringLiteral("old/") : base + QStringLiteral("mid/");
            QCOMPARE(wizard->account()->url().toString(), expected);
        }
    }

    void silentServerTimesOut()
    {
        // Takes the connection and then says nothing, which is a different failure from a refused
        // connection: only the wizard's own time-out can end it.
        TinyHttpServer silent;
        silent.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.silent = true;
            return response;
        });
        QVERIFY(silent.start());
        auto *wizard = startWizard();
        submitAddress(wizard, silent.url().toString());
        // Twice the usual limit, since the wizard's time-out has to run out before the error can
        // show.
        QTRY_VERIFY_WITH_TIMEOUT(wizard->setupPage()->isErrorShown(), 120000);
        QVERIFY2(wizard->setupPage()->errorText().contains(QStringLiteral("Timeout while trying to connect")),
            qPrintable(wizard->setupPage()->errorText()));
        QCOMPARE(wizard->currentId(), int(TamberlyWizard::Page_ServerSetup));
    }

    void loginTypeChoosesThePage_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("browserLogin");
        QTest::addColumn<bool>("globalScale");
        QTest::addColumn<bool>("webEngine");
        QTest::addColumn<int>("page");
        // The last column is the page id compared with currentId(). Read downwards, the rows
        // change one thing at a time: without browser login, or with an old server despite it, the
        // page is 2; a newer server gives 3; the global scale capability gives 4, and falls back
        // to 3 when there is no web engine.
        QTest::newRow("front page asks for basic") << "30.0.2.1" << false << false << true << 2;
        QTest::newRow("old server") << "11.0.0.0" << true << false << true << 2;
        QTest::newRow("login flow v2") << "30.0.2.1" << true << false << true << 3;
        QTest::newRow("web login") << "30.0.2.1" << true << true << true << 4;
        QTest::newRow("web login without web engine") << "30.0.2.1" << true << true << false << 3;
    }

    void loginTypeChoosesThePage()
    {
        QFETCH(QString, version);
        QFETCH(bool, browserLogin);
        QFETCH(bool, globalScale);
        QFETCH(bool, webEngine);
        QFETCH(int, page);
        if (webEngine) {
            WebLoginView::setFactory([](QWidget *parent) -> WebLoginView * { return new FakeLoginView(parent); });
        }
        // The version, login type and capability are set before the address is submitted, because
        // the wizard asks for them while it checks the server.
        server->setServerVersion(version);
        server->setBrowserLogin(browserLogin);
        if (globalScale) {
            server->setCapability({QStringLiteral("globalscale"), QStringLiteral("desktoplogin")}, 1);
        }
        auto *wizard = startWizard();
        // Credentials come from the page the login type leads to, so there are none before the
        // server has been checked.
        QVERIFY(wizard->getCredentials() == nullptr);
        submitAddress(wizard, server->url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), page, 60000);
        if (page == TamberlyWizard::Page_WebView) {
            // The page has to load its address once, without the user doing anything, and at the
            // path of the older login flow; the browser login of the other page uses a path under
            // /login/v2/.
            QCOMPARE(FakeLoginView::loaded.size(), 1);
            QCOMPARE(FakeLoginView::loaded.first().path(), QStringLiteral("/index.php/login/flow"));
        }
    }

    void signInSucceedsOnPropfind_data()
    {
        QTest::addColumn<int>("propfindStatus");
        QTest::newRow("listing") << 0;
        // A server that answers "not found" to the authenticated request took the credentials.
        QTest::newRow("404 of the root") << 404;
    }

    void signInSucceedsOnPropfind()
    {
        QFETCH(int, propfindStatus);
        if (propfindStatus) {
            // The pattern escapes the dot of "remote.php" and makes the last slash optional, so it
            // matches the request in both spellings. A status of 0 in the row means that no fault
            // is set and the real listing is answered.
            server->addFault({"PROPFIND", QStringLiteral("/remote\\.php/dav/files/alice/?"), 1, propfindStatus});
        }
        auto *wizard = startWizard();
        QVERIFY(signInWithPassword(wizard, server->url().toString()));
        // The user and display name come from the server after the sign-in, so they show that the
        // wizard went on with its questions and did not merely change the page.
        QCOMPARE(wizard->account()->davUser(), user);
        QCOMPARE(wizard->account()->davDisplayName(), QStringLiteral("Alice Liddell"));
    }

    void wrongPasswordShowsErrorOnPage()
    {
        auto *wizard = startWizard();
        submitAddress(wizard, server->url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
        // The steps of signInWithPassword() are written out because that helper waits for the last
        // page, which must not come here.
        wizard->httpCredsPage()->userEdit()->setText(user);
        wizard->httpCredsPage()->passwordEdit()->setText(QStringLiteral("wrong"));
        wizard->next();
        QTRY_VERIFY_WITH_TIMEOUT(wizard->httpCredsPage()->isErrorShown(), 60000);
        QCOMPARE(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds));
        QVERIFY2(wizard->httpCredsPage()->errorText().contains(
                     QStringLiteral("The server did not accept the user name or password")),
            qPrintable(wizard->httpCredsPage()->errorText()));
    }

    void serverErrorTextShowsAsText()
    {
        // A hostile server's error message carries a link; the page shows it as text.
        server->addFault({"PROPFIND", QStringLiteral("/remote\\.php/dav/files/alice/?"), 1, 500, 0, -1,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:error xmlns:d=\"DAV:\" "
            "xmlns:s=\"http://sabredav.org/ns\"><s:exception>Sabre\\DAV\\Exception</s:exception>"
            "<s:message>&lt;a href=\"https://evil.example/\"&gt;Log in again&lt;/a&gt;</s:message></d:error>"});
        auto *wizard = startWizard();
        submitAddress(wizard, server->url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
        wizard->httpCredsPage()->userEdit()->setText(user);
        wizard->httpCredsPage()->passwordEdit()->setText(password);
        wizard->next();
        QTRY_VERIFY_WITH_TIMEOUT(wizard->httpCredsPage()->isErrorShown(), 60000);
        // The entities in the XML turn into a real link once the answer is parsed. If that text
        // reached the label unchanged, it would be drawn as a link to click, so the opening of the
        // tag must not be found in it.
        const QString shown = wizard->httpCredsPage()->errorText();
        QVERIFY2(!shown.contains(QStringLiteral("<a href")), qPrintable(shown));
        QCOMPARE(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds));
    }

    void authenticatedRedirectOnlyToTheSameServer()
    {
        // The user's tree answers with a redirect to another host: the credentials are
        // not sent there and the account stays where it was.
        server->setRedirect(QStringLiteral("/remote.php/dav/files/alice/"), 301,
            QStringLiteral("http://127.0.0.2:%1/remote.php/dav/files/alice/").arg(server->port()));
        auto *wizard = startWizard();
        submitAddress(wizard, server->url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
        wizard->httpCredsPage()->userEdit()->setText(user);
        wizard->httpCredsPage()->passwordEdit()->setText(password);
        wizard->next();
        QTRY_VERIFY_WITH_TIMEOUT(wizard->httpCredsPage()->isErrorShown(), 60000);
        QVERIFY2(wizard->httpCredsPage()->errorText().contains(QStringLiteral("was redirected to")),
            qPrintable(wizard->httpCredsPage()->errorText()));
        QCOMPARE(wizard->account()->url(), server->url());
    }

    void userInfoInTheAddressFillsTheFields()
    {
        // Turns on the debug messages of the program's logging categories before the wizard
        // starts, so that the search for the password at the end also covers lines that are
        // normally silent.
        LogCapture logs(QStringLiteral("pellaris.*.debug=true"));
        auto *wizard = startWizard();
        QUrl typed = server->url();
        typed.setUserName(user);
        typed.setPassword(password);
        // toString() keeps the user name and password in the text, just as if the user had pasted
        // the full address into the field.
        submitAddress(wizard, typed.toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
        QCOMPARE(wizard->httpCredsPage()->userEdit()->text(), user);
        QCOMPARE(wizard->httpCredsPage()->passwordEdit()->text(), password);
        // The name and password move into the sign-in fields and leave the account's address,
        // which is what later goes into the settings.
        QVERIFY(wizard->account()->url().userInfo().isEmpty());
        QVERIFY2(!wizard->tbUrl().contains(password), qPrintable(wizard->tbUrl()));
        for (const auto &line : logs.messages()) {
            QVERIFY2(!line.contains(password), qPrintable(QStringLiteral("password logged: ") + line));
        }
    }

    void secondRunWizardOpensNothingNew()
    {
        auto *wizard = startWizard();
        QVERIFY(wizard);
        auto *controller = TamberlySetupWizard::instance();
        const AccountPtr account = wizard->account();
        // Reports true because a wizard is open, and leaves it in place; the comparisons below
        // would notice a new one.
        QVERIFY(TamberlySetupWizard::raiseWizardIfOpen());
        // The result is not used here. The controller, its wizard and the account are compared one
        // by one instead, since a replaced account inside the same wizard would lose what was
        // entered.
        startWizard();
        QCOMPARE(TamberlySetupWizard::instance(), controller);
        QCOMPARE(controller->wizard(), wizard);
        QCOMPARE(wizard->account(), account);
        int wizards = 0;
        for (auto *widget : QApplication::topLevelWidgets()) {
            // Hidden wizards are left out, so one that still waits for its deletion does not count
            // as open.
            wizards += qobject_cast<TamberlyWizard *>(widget) && !widget->isHidden() ? 1 : 0;
        }
        QCOMPARE(wizards, 1);
    }

    void basicRunWritesAccountAndFolder()
    {
        LogCapture logs(QStringLiteral("pellaris.*.debug=true"));
        auto *wizard = startWizard();
        // Set before the sign-in, because the last page reads it when it comes up.
        wizard->setProperty("localFolder", localFolder());
        QVERIFY(signInWithPassword(wizard, server->url().toString()));
        QCOMPARE(wizard->localFolder(), localFolder());
        // The header names the local side once, under its folder picture.
        int localFolderTexts = 0;
        for (const auto *label : wizard->advancedPage()->findChildren<QLabel *>()) {
            localFolderTexts += label->text() == QLatin1String("Local Folder") ? 1 : 0;
        }
        QCOMPARE(localFolderTexts, 1);
        const auto *localPicture = wizard->advancedPage()->findChild<QLabel *>(QStringLiteral("lLocal"));
        QVERIFY(localPicture && !localPicture->pixmap(Qt::ReturnByValue).isNull());
        // The button waits until the page has the remote folder's size and has accepted the local
        // folder; a click before that would be lost.
        QTRY_VERIFY_WITH_TIMEOUT(wizard->button(QWizard::FinishButton)->isEnabled(), 20000);
        // Read before the click: the wizard is deleted after it finishes, and the expected white
        // list further down depends on this choice.
        const bool confirmBigFolders = wizard->isConfirmBigFolderChecked();
        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(results, QList<int> {1}, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!TamberlySetupWizard::instance(), 20000);

        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        const AccountPtr account = accounts.first()->account();
        QCOMPARE(account->url(), server->url());
        QVERIFY(QFileInfo(localFolder()).isDir());

        // The settings hold the account group and the folder definition, the password
        // only the keychain.
        const QString settings = settingsText();
        // These checks look for what must be there, and so also prove that the file was read. Only
        // then does the missing password below mean something.
        QVERIFY2(settings.contains(QStringLiteral("[Accounts]")), qPrintable(settings));
        QVERIFY2(settings.contains(server->url().toString()), qPrintable(settings));
        QVERIFY2(settings.contains(localFolder()), qPrintable(settings));
        // Prints a fixed text on failure instead of the settings, which would put the password
        // into the test's output.
        QVERIFY2(!settings.contains(password), "the password is in the settings file");
        QByteArray stored;
        const QString key = AbstractCredentials::keychainKey(account->url().toString(), user, account->id());
        // The keychain is written in the background, so the entry may appear a moment after the
        // account does. The key combines the server address, the user and the account's id.
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(key, &stored), QKeychain::NoError, 20000);
        QCOMPARE(QString::fromUtf8(stored), password);

        const auto folders = folderMan->map();
        QCOMPARE(folders.size(), 1);
        auto *folder = folders.first();
        QCOMPARE(folder->remotePath(), QStringLiteral("/"));
        bool ok = false;
        // An empty black list means that no remote folder is left out. `ok` tells this from a
        // failed reading of the journal, which could look just as empty.
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList());
        QVERIFY(ok);
        // "/" on the white list approves the whole tree, so no big folder is asked about later.
        // With the confirmation switched on the list stays empty and the questions still come.
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok),
            confirmBigFolders ? QStringList() : QStringList(QStringLiteral("/")));
        for (const auto &line : logs.messages()) {
            QVERIFY2(!line.contains(password), qPrintable(QStringLiteral("password logged: ") + line));
        }
    }

    // The last page shows who is connected: the user's picture from the server, cut into a
    // circle, where the program's icon stood.
    void lastPageShowsTheUsersPicture()
    {
        auto *wizard = startWizard();
        wizard->setProperty("localFolder", localFolder());
        QVERIFY(signInWithPassword(wizard, server->url().toString()));
        const auto *picture = wizard->advancedPage()->findChild<QLabel *>(QStringLiteral("lServerIcon"));
        QVERIFY(picture);
        // The development server's picture is a square of one colour, derived from the name.
        const QColor userColour = QColor::fromHsv(int(qHash(::user) % 360), 120, 200).toRgb();
        const auto shown = [picture] { return picture->pixmap(Qt::ReturnByValue).toImage(); };
        // The picture arrives from the server after the page is shown, and until then the
        // program's icon is there. The middle pixel tells the two apart.
        QTRY_VERIFY_WITH_TIMEOUT(
            !shown().isNull() && shown().pixel(shown().width() / 2, shown().height() / 2) == userColour.rgb(), 20000);
        QCOMPARE(qAlpha(shown().pixel(0, 0)), 0); // outside the circle
        QCOMPARE(shown().width(), 32);
    }

    // An account removed and added again left its folder: the page proposes a new one, and
    // the old one is taken when the user chooses it, its files kept.
    void leftFolderIsTakenWhenTheUserChoosesIt()
    {
        QVERIFY(QDir().mkpath(localFolder()));
        // A file with the user's data, whose survival is checked at the end; it also makes the
        // folder count as left behind.
        const QString kept = localFolder() + QStringLiteral("/kept.txt");
        {
            QFile file(kept);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("the user's own\n");
        }
        auto *wizard = startWizard();
        wizard->setProperty("localFolder", localFolder());
        QVERIFY(signInWithPassword(wizard, server->url().toString()));
        auto *page = wizard->advancedPage();
        // The folder name with a 2 after it: for "Sync" the page proposes "Sync2".
        const QString proposed = localFolder() + QLatin1Char('2');
        QCOMPARE(wizard->localFolder(), proposed);
        // Going back and forth proposes no third name.
        wizard->back();
        wizard->next();
        // Going forward again signs in anew, so the last page has to be waited for. It must keep
        // the proposal from before and not take it as a new starting point.
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_AdvancedSetup), 60000);
        QCOMPARE(wizard->localFolder(), proposed);

        prompts.answer(localFolder());
        auto *choose = page->findChild<QAbstractButton *>(QStringLiteral("pbSelectLocalFolder"));
        QVERIFY(choose);
        choose->click();
        QTRY_COMPARE(wizard->localFolder(), localFolder());
        prompts.answer(-1);
        // A folder with files asks for a resolution, keeping them unless told otherwise.
        const auto *keep = page->findChild<QAbstractButton *>(QStringLiteral("rKeepLocal"));
        QVERIFY(keep);
        QVERIFY(keep->isVisible());
        // Keeping is chosen beforehand, so a user who just presses Finish loses nothing.
        QVERIFY(keep->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(wizard->button(QWizard::FinishButton)->isEnabled(), 20000);
        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(results, QList<int> {1}, 60000);
        const auto folders = folderMan->map();
        QCOMPARE(folders.size(), 1);
        QCOMPARE(folders.first()->cleanPath(), localFolder());
        // A proposal is only a name: with the old folder chosen, "Sync2" must not have been
        // created along the way.
        QVERIFY(!QFileInfo::exists(proposed));
        QVERIFY(QFileInfo::exists(kept));
    }

    // A branded build's top and bottom pictures frame the address page and the last page.
    void brandingPicturesFrameThePages()
    {
        // Registered before the wizard is made, so that the pages find the pictures when they are
        // built.
        Q_INIT_RESOURCE(brandingmedia);
        // Puts back the state from initTestCase(), so the later tests see the pages without
        // pictures again.
        const auto unregister = qScopeGuard([] { Q_CLEANUP_RESOURCE(brandingmedia); });
        // Gives the first thing wrong, with the page's name, or an empty text. A label that is
        // visible but has no pixmap fails too, as it would leave a blank band.
        const auto framed = [](QWizardPage *page) -> QString {
            for (const char *name : {"topLabel", "bottomLabel"}) {
                const auto *label = page->findChild<QLabel *>(QLatin1String(name));
                if (!label)
                    return page->objectName() + QStringLiteral(" has no ") + QLatin1String(name);
                if (!label->isVisible() || label->pixmap(Qt::ReturnByValue).isNull())
                    return page->objectName() + QStringLiteral(": no picture in ") + QLatin1String(name);
            }
            return {};
        };
        auto *wizard = startWizard();
        QVERIFY(wizard);
        // Each page is looked at while it is the current one, because labels on the other pages do
        // not count as visible.
        QCOMPARE(framed(wizard->setupPage()), QString());
        QVERIFY(signInWithPassword(wizard, server->url().toString()));
        QCOMPARE(framed(wizard->advancedPage()), QString());
        const auto *top = wizard->advancedPage()->findChild<QLabel *>(QStringLiteral("topLabel"));
        QCOMPARE(top->pixmap(Qt::ReturnByValue).size(), QSize(120, 16));
    }

    void flow2RunAndSkipAddsAccountWithoutFolder()
    {
        // Set before the address is submitted: this is what sends the wizard to the browser page
        // instead of the one with name and password.
        server->setBrowserLogin(true);
        auto *wizard = startWizard();
        wizard->setProperty("localFolder", localFolder());
        QTest::qWait(0); // the window took its size
        // Measured on the address page as the reference: the browser page may not need more width
        // than this when its turn comes.
        const int pageWidth = wizard->setupPage()->width();
        submitAddress(wizard, server->url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_Flow2AuthCreds), 60000);
        // The login link went to the browser; the user grants it there.
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 60000);
        auto *widget = wizard->flow2CredsPage()->flow2AuthWidget();
        QTRY_VERIFY_WITH_TIMEOUT(
            widget->statusText().startsWith(QStringLiteral("Waiting for authorization\u2026 (")), 60000);
        // The form keeps the room it needs (500 by 280), and the wizard had that room from the
        // start: it does not widen when the page comes.
        QCOMPARE(widget->minimumSize(), QSize(500, 280));
        QVERIFY2(widget->width() >= 500 && widget->height() >= 280,
            qPrintable(QStringLiteral("the form has %1 by %2 pixels").arg(widget->width()).arg(widget->height())));
        QVERIFY2(wizard->currentPage()->minimumSizeHint().width() <= pageWidth,
            qPrintable(QStringLiteral("the page needs %1 pixels, the address page had %2")
                           .arg(wizard->currentPage()->minimumSizeHint().width())
                           .arg(pageWidth)));
        QVERIFY2(opened.first().path().startsWith(QStringLiteral("/index.php/login/v2/flow/")),
            qPrintable(opened.first().toString()));
        // Plays the user's part in the browser, with the address exactly as the program opened it,
        // since that address identifies the login being granted.
        QVERIFY(server->grantLoginFlow(user, opened.first().toString()));
        // The comma operator asks the server first and then looks at the page, again on every
        // round of the wait. The test therefore does not depend on the widget's own countdown.
        QTRY_VERIFY_WITH_TIMEOUT(
            (wizard->flow2CredsPage()->slotPollNow(), wizard->currentId() == TamberlyWizard::Page_AdvancedSetup),
            60000);
        // Going back would start another browser login.
        QVERIFY(!wizard->button(QWizard::BackButton)->isEnabled());

        // The skip button: the account is kept and no folder is set up. The run counts as
        // finished, so the result is 1 and not 0.
        wizard->button(QWizard::CustomButton1)->click();
        QTRY_COMPARE_WITH_TIMEOUT(results, QList<int> {1}, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!TamberlySetupWizard::instance(), 20000);
        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        const AccountPtr account = accounts.first()->account();
        QCOMPARE(account->credentials()->user(), user);
        QVERIFY(folderMan->map().isEmpty());
        // A local folder was given beforehand, but skipping must not even create it.
        QVERIFY(!QFileInfo::exists(localFolder()));

        // The app password is in the keychain only.
        const QString appPassword = account->credentials()->password();
        QVERIFY(!appPassword.isEmpty());
        // In a browser login the server makes up a password for this program, so the user's own is
        // never known to it. That makes the check for the keychain entry below a check of the app
        // password.
        QVERIFY(appPassword != password);
        QVERIFY(!settingsText().contains(appPassword));
        QByteArray stored;
        const QString key = AbstractCredentials::keychainKey(account->url().toString(), user, account->id());
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(key, &stored), QKeychain::NoError, 20000);
        QCOMPARE(QString::fromUtf8(stored), appPassword);
    }

    void closingAddsNoAccount()
    {
        auto *wizard = startWizard();
        QVERIFY(signInWithPassword(wizard, server->url().toString()));
        // Closes the window after a successful sign-in, the latest moment at which the account is
        // complete but not yet taken over.
        wizard->close();
        QTRY_COMPARE_WITH_TIMEOUT(results, QList<int> {0}, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!TamberlySetupWizard::instance(), 20000);
        // A second, late report of the closed dialog reaches nobody.
        QTest::qWait(0);
        QCOMPARE(results, QList<int> {0});
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        // Even the server's address must be missing, so nothing of the half-finished account has
        // been written.
        QVERIFY(!settingsText().contains(server->url().toString()));
    }

    void failingMkcolCreatesNoFolder_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("404") << 404;
        QTest::newRow("409") << 409;
        QTest::newRow("403") << 403;
        QTest::newRow("500") << 500;
    }

    void failingMkcolCreatesNoFolder()
    {
        QFETCH(int, status);
        auto *wizard = startWizard();
        wizard->setProperty("localFolder", localFolder());
        QVERIFY(signInWithPassword(wizard, server->url().toString()));
        // The first folder is missing on the server and cannot be made there.
        // The size of the remote folder arrived first: only the folder check is out then.
        QTRY_VERIFY_WITH_TIMEOUT(wizard->advancedPage()->remoteSize() >= 0, 60000);
        // The folder looks missing to the first check, so the wizard tries to create it, and that
        // request fails with the row's status. Both faults are set after the sign-in, which uses
        // the same path and has to succeed.
        server->addFault({"HEAD", QStringLiteral("/remote\\.php/dav/files/alice/?"), 1, 404});
        server->addFault({"MKCOL", QStringLiteral("/remote\\.php/dav/files/alice/*"), -1, status});
        QTRY_VERIFY_WITH_TIMEOUT(wizard->button(QWizard::FinishButton)->isEnabled(), 20000);
        wizard->button(QWizard::FinishButton)->click();
        QTRY_VERIFY_WITH_TIMEOUT(wizard->advancedPage()->isErrorShown(), 60000);
        QVERIFY2(!wizard->advancedPage()->errorText().isEmpty(), "the error is shown");
        // Nothing more arrives later: the set-up did not finish.
        QTest::qWait(0);
        QCOMPARE(wizard->currentId(), int(TamberlyWizard::Page_AdvancedSetup));
        QVERIFY(results.isEmpty());
        QVERIFY(TamberlySetupWizard::instance());
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QVERIFY(folderMan->map().isEmpty());
        QVERIFY(!settingsText().contains(localFolder()));
        // The wizard keeps a log of the set-up steps. Its last entry has to be the failure, so no
        // step was reported after it.
        const QStringList log = wizard->configurationLog();
        QVERIFY2(log.last().contains(QStringLiteral("could not be established")), qPrintable(log.join('\n')));
    }

    // Each slide of the welcome page shows a picture and the arrows theirs, drawn for the
    // page's colours (light or dark); entering the page again shows the same four slides.
    // The choice that erases the local folder says so in its tool tip, word for word.
    void eraseChoiceExplainsItself()
    {
        auto *wizard = startWizard();
        const auto *erase = wizard->advancedPage()->findChild<QAbstractButton *>(QStringLiteral("cbSyncFromScratch"));
        QVERIFY(erase);
        QCOMPARE(erase->toolTip(),
            QStringLiteral("<html><head/><body><p>If this box is checked, existing content in the local folder will be "
                           "erased to start a clean sync from the server.</p><p>Do not check this if the local "
                           "content should be uploaded to the servers folder.</p></body></html>"));
    }

    void welcomePageShowsItsPicturesAndArrows()
    {
        auto *wizard = startWizard();
        auto *page = wizard->welcomePage();
        const auto *next = page->findChild<QPushButton *>(QStringLiteral("slideShowNextButton"));
        const auto *previous = page->findChild<QPushButton *>(QStringLiteral("slideShowPreviousButton"));
        QVERIFY(next && previous);
        // Collects the pictures by mode. Both lists are filled in the same order, the four slides
        // and then the next and previous arrows, so equal positions can be compared at the end.
        QMap<bool, QList<QImage>> drawn;
        for (const bool dark : {false, true}) {
            QPalette palette = page->palette();
            palette.setColor(QPalette::Window, dark ? QColor(0x20, 0x20, 0x20) : QColor(0xf0, 0xf0, 0xf0));
            page->setPalette(palette);
            // Called twice, as when the user goes back to the page and enters it again. The count
            // has to stay at 4; slides added a second time would make it 8.
            page->initializePage();
            page->initializePage();
            QCOMPARE(page->slideShow()->slideCount(), 4);
            for (int i = 0; i < 4; ++i) {
                const QPixmap picture = page->slideShow()->slidePicture(i);
                QVERIFY2(!picture.isNull(), qPrintable(QStringLiteral("slide %1 has no picture").arg(i)));
                drawn[dark] << picture.toImage();
            }
            for (const auto *arrow : {next, previous}) {
                // Asked for at a fixed size, so the images of the two modes differ by what is
                // drawn and not by their dimensions.
                const QPixmap icon = arrow->icon().pixmap(QSize(24, 24));
                QVERIFY2(!icon.isNull(), qPrintable(arrow->objectName()));
                drawn[dark] << icon.toImage();
            }
        }
        // Positions 0 to 3 are the slides, 4 the next arrow and 5 the previous one. A picture that
        // is equal in both modes was not redrawn for the page's colours.
        for (int i = 0; i < drawn[false].size(); ++i)
            QVERIFY2(drawn[false].at(i) != drawn[true].at(i), qPrintable(QStringLiteral("picture %1").arg(i)));
    }

    void slideShowMoves()
    {
        SlideShow empty;
        // Nothing to show: nothing moves, nothing breaks.
        empty.nextSlide();
        empty.prevSlide();
        QCOMPARE(empty.currentSlide(), 0);
        QSignalSpy changed(&empty, &SlideShow::currentSlideChanged);
        empty.startShow(1);
        // Gives the running show time to move by itself. Without slides it must not report a
        // change, not even one from 0 to 0.
        QTest::qWait(20);
        QCOMPARE(changed.count(), 0);

        SlideShow show;
        // Null pictures are enough here, since the test is about the order and the count of the
        // slides.
        for (int i = 0; i < 4; ++i) {
            show.appendSlide(QPixmap(), QString::number(i));
        }
        // Steps back from the first of four slides and so comes round to the last, index 3. The
        // step forward after it goes from 3 round to 0 and turns the direction flag off again.
        show.prevSlide();
        QCOMPARE(show.currentSlide(), 3);
        QVERIFY(show.isGoingBack());
        show.nextSlide();
        QCOMPARE(show.currentSlide(), 0);
        QVERIFY(!show.isGoingBack());
        QSignalSpy intervalChanged(&show, &SlideShow::intervalChanged);
        // Setting the value it already has must not send the signal.
        show.setInterval(show.interval());
        QCOMPARE(intervalChanged.count(), 0);
        // Leaves an empty show at position 0, the same state as the one at the start of the test.
        show.reset();
        QCOMPARE(show.slideCount(), 0);
        QCOMPARE(show.currentSlide(), 0);
    }

    // The certificate dialog of the address page: a bundle that does not open leaves the
    // wizard as it was and shows the dialog again; one that opens goes into the wizard with
    // its password's bytes, empties the dialog and checks the server again.
    void clientCertificateGoesIntoTheWizard()
    {
        const QString bundle = makeClientBundle();
        QVERIFY(!bundle.isEmpty());

        auto *wizard = startWizard();
        // The address is typed but not submitted. The check seen at the end can therefore only
        // come from accepting the certificate.
        wizard->setupPage()->urlEdit()->setText(server->url().toString());
        auto *dialog = wizard->setupPage()->certificateDialog();
        QVERIFY(dialog);
        dialog->show();
        dialog->pathEdit()->setText(bundle);
        dialog->passwordEdit()->setText(QStringLiteral("wrong"));
        // The dialog is handled before accept() returns, so the error and the wizard's fields can
        // be compared directly.
        dialog->accept();
        QCOMPARE(dialog->errorLabel()->text(), QStringLiteral("Could not load certificate. Maybe wrong password?"));
        QVERIFY(dialog->isVisible());
        // The path stays in the dialog, so the user corrects the password without choosing the
        // file again.
        QCOMPARE(dialog->certificatePath(), bundle);
        QVERIFY(wizard->clientCertificate.isNull());
        QVERIFY(wizard->clientCertificateBundle.isEmpty());

        dialog->passwordEdit()->setText(QStringLiteral("s3cret"));
        dialog->accept();
        QVERIFY(!dialog->isVisible());
        QCOMPARE(
            wizard->clientCertificate.subjectInfo(QSslCertificate::CommonName), QStringList {QStringLiteral("alice")});
        QVERIFY(!wizard->clientKey.isNull());
        // Kept as bytes together with the bundle, since both are needed to open it again later.
        QCOMPARE(wizard->clientCertificatePassword, QByteArray("s3cret"));
        QFile file(bundle);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(wizard->clientCertificateBundle, file.readAll());
        // The dialog gives up its copies of the path and password once the wizard has them, and an
        // error from the earlier try is gone as well.
        QVERIFY(dialog->certificatePath().isEmpty() && dialog->certificatePassword().isEmpty());
        QVERIFY(dialog->errorLabel()->text().isEmpty());
        // The server is checked again, now with the certificate.
        QVERIFY(wizard->setupPage()->isChecking());
    }

    void clientCertificateKeptInTheKeychainOnly_data()
    {
        QTest::addColumn<bool>("browserLogin");
        QTest::newRow("user name and password") << false;
        QTest::newRow("browser login") << true;
    }

    // A client certificate given in the wizard is kept where its hint says: the system
    // keychain holds the certificate and its key, the settings file nothing of the bundle,
    // whichever way the user signs in.
    void clientCertificateKeptInTheKeychainOnly()
    {
        QFETCH(bool, browserLogin);
        const QString bundle = makeClientBundle();
        QVERIFY(!bundle.isEmpty());
        server->setBrowserLogin(browserLogin);
        // Accepting the certificate below starts the server check, so neither row calls
        // submitAddress() or presses Next on this page.
        auto *wizard = startWizard();
        wizard->setProperty("localFolder", localFolder());
        wizard->setupPage()->urlEdit()->setText(server->url().toString());
        auto *dialog = wizard->setupPage()->certificateDialog();
        dialog->show();
        dialog->pathEdit()->setText(bundle);
        dialog->passwordEdit()->setText(QStringLiteral("s3cret"));
        dialog->accept();
        QVERIFY(!wizard->clientCertificate.isNull());
        // A copy for the comparison with the keychain, taken now because the wizard is gone by
        // then.
        const QSslCertificate certificate = wizard->clientCertificate;
        // The two ways in also end differently: the browser login skips the folder and the other
        // finishes with one. Both have to store the certificate.
        if (browserLogin) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_Flow2AuthCreds), 60000);
            QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 60000);
            QVERIFY(server->grantLoginFlow(user, opened.first().toString()));
            QTRY_VERIFY_WITH_TIMEOUT(
                (wizard->flow2CredsPage()->slotPollNow(), wizard->currentId() == TamberlyWizard::Page_AdvancedSetup),
                60000);
            wizard->button(QWizard::CustomButton1)->click();
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_HttpCreds), 60000);
            wizard->httpCredsPage()->userEdit()->setText(::user);
            wizard->httpCredsPage()->passwordEdit()->setText(::password);
            wizard->next();
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(TamberlyWizard::Page_AdvancedSetup), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(wizard->button(QWizard::FinishButton)->isEnabled(), 20000);
            wizard->button(QWizard::FinishButton)->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(results, QList<int> {1}, 60000);
        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        const AccountPtr account = accounts.first()->account();
        // Writes the accounts once more, so that the search through the settings covers a save of
        // the finished account too.
        AccountManager::instance()->save(true);

        // The parts of the certificate are stored under the user name with a suffix, next to the
        // password's entry for the same server and account id. For the certificate, the user part
        // is "alice_clientCertificatePEM".
        const auto entry = [&account](const char *suffix) {
            return AbstractCredentials::keychainKey(
                account->url().toString(), ::user + QLatin1String(suffix), account->id());
        };
        // The keychain outlasts the test, so the entries are removed even when a check fails on
        // the way.
        const auto removeEntries = qScopeGuard([&entry] {
            for (const char *suffix : {"_clientCertificatePEM", "_clientKeyPEM", "_clientCertPassword"})
                RawKeychain::remove(entry(suffix));
        });
        QByteArray stored;
        QTRY_COMPARE_WITH_TIMEOUT(
            RawKeychain::read(entry("_clientCertificatePEM"), &stored), QKeychain::NoError, 20000);
        // Parsed and compared as a certificate, so differences in the PEM text, such as line ends,
        // do not matter.
        QCOMPARE(QSslCertificate(stored), certificate);
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(entry("_clientKeyPEM"), &stored), QKeychain::NoError, 20000);
        // An entry that exists could still be cut short or empty; it has to parse as an RSA key,
        // the kind makeClientBundle() made.
        QVERIFY(!QSslKey(stored, QSsl::Rsa).isNull());

        const QString settings = settingsText();
        // The first text is the name of a settings key, the others are the header words of PEM
        // blocks. The text search would not find a bundle in binary form, which is why the values
        // are compared as well.
        for (const QString &material :
            {QStringLiteral("clientCertPkcs12"), QStringLiteral("PRIVATE KEY"), QStringLiteral("BEGIN CERTIFICATE")})
            QVERIFY2(!settings.contains(material), qPrintable(material + QStringLiteral(" in:\n") + settings));
        // Under no name either.
        QFile bundleFile(bundle);
        QVERIFY(bundleFile.open(QIODevice::ReadOnly));
        const QByteArray bundleBytes = bundleFile.readAll();
        QSettings file(ConfigFile().configFile(), QSettings::IniFormat);
        // Goes through the values under all keys, whatever they are called, and compares the
        // decoded bytes with the file.
        for (const QString &key : file.allKeys())
            QVERIFY2(file.value(key).toByteArray() != bundleBytes, qPrintable(key));
    }

    void linkLabelOpensOnlyWebAddresses_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << QUrl(QStringLiteral("https://docs.example/")) << true;
        QTest::newRow("file") << QUrl(QStringLiteral("file:///etc/passwd")) << false;
        QTest::newRow("none") << QUrl() << false;
    }

    void linkLabelOpensOnlyWebAddresses()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, opens);
        LinkLabel label;
        label.setUrl(url);
        QSignalSpy clicked(&label, &LinkLabel::clicked);
        QTest::mouseClick(&label, Qt::LeftButton);
        // The signal comes in all three rows: a click is reported even when there is no address,
        // or one that must not be opened.
        QCOMPARE(clicked.count(), 1);
        // Just the https address gets as far as the handler. The file address stops inside the
        // label, so a link cannot start a local file.
        QCOMPARE(opened.size(), opens ? 1 : 0);
    }

    void linkLabelReadsAsALink_data()
    {
        QTest::addColumn<QPalette>("windowPalette");
        QTest::addColumn<bool>("linkColourReads");
        QPalette light(QColor(239, 239, 239));
        light.setColor(QPalette::WindowText, Qt::black);
        light.setColor(QPalette::Link, QColor(0, 0, 255));
        // By the usual WCAG formula, this blue on this grey has a contrast of about 7.5:1, so the
        // palette's link colour can be used unchanged.
        QTest::newRow("light window") << light << true;
        // The program's own dark palette: its blue reads too little on its grey.
        QPalette dark(QColor(53, 53, 53));
        dark.setColor(QPalette::Window, QColor(53, 53, 53));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Link, QColor(42, 130, 218));
        // Here the palette's link colour reaches about 3.1:1, under the 4.5:1 asked for, so the
        // label has to pick a different, more readable one.
        QTest::newRow("dark window") << dark << false;
    }

    // A link label is drawn as a link, apart from the text around it and readable on its
    // window, and the keyboard reaches and follows it as a link.
    void linkLabelReadsAsALink()
    {
        QFETCH(QPalette, windowPalette);
        QFETCH(bool, linkColourReads);
        QWidget window;
        window.setPalette(windowPalette);
        // Made before the label and therefore before it in the tab order. It holds the focus
        // first, so that one press of Tab has to arrive at the label.
        auto *before = new QLineEdit(&window);
        auto *label = new LinkLabel(&window);
        label->setText(QStringLiteral("Copy Link"));
        label->move(0, 40);
        QSignalSpy clicked(label, &LinkLabel::clicked);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // Asks for the role the label really draws with, since a link need not use the ordinary
        // text role.
        const QColor drawn = label->palette().color(label->foregroundRole());
        const QColor background = windowPalette.color(QPalette::Window);
        QVERIFY2(drawn != windowPalette.color(QPalette::WindowText), "drawn as the text around it is");
        QVERIFY2(Theme::contrastRatio(drawn, background) >= 4.5, qPrintable(drawn.name()));
        if (linkColourReads)
            QCOMPARE(drawn, windowPalette.color(QPalette::Link));
        // Another palette: the link follows.
        window.setPalette(linkColourReads ? QPalette(QColor(53, 53, 53)) : windowPalette);
        QVERIFY(Theme::contrastRatio(
                    label->palette().color(label->foregroundRole()), window.palette().color(QPalette::Window)) >= 4.5);

        before->setFocus();
        // The focus arrives through events once the window is active; without the wait, Tab could
        // start from nowhere.
        QTRY_VERIFY(before->hasFocus());
        QTest::keyClick(&window, Qt::Key_Tab);
        QTRY_VERIFY(label->hasFocus());
        QVERIFY(label->font().underline());
        QTest::keyClick(label, Qt::Key_Return);
        QTest::keyClick(label, Qt::Key_Space);
        // Return and Space each count as one click, as a user of the keyboard expects from a link.
        QCOMPARE(clicked.count(), 2);
    }

    void certificateApprovalIsBound()
    {
        CertificateApprovals::clear();
        DevServerOptions options;
        options.https = true;
        DevServer https(options);
        QVERIFY(https.start());
        // Reads the server's certificate from its PEM text. value(0) gives a null certificate for
        // an empty list, which the next line catches.
        const auto certificate = QSslCertificate::fromData(https.certificatePem()).value(0);
        QVERIFY(!certificate.isNull());
        const QSet<int> selfSigned {int(QSslError::SelfSignedCertificate)};
        // The starting point: after clear() nothing is approved, so the yes further down is known
        // to come from the question.
        QVERIFY(!CertificateApprovals::isApproved(QStringLiteral("127.0.0.1"), certificate, selfSigned));
        int asked = 0;
        CertificateApprovals::setAsker([&](const CertificateApprovals::Question &question) {
            ++asked;
            return question.host == QLatin1String("127.0.0.1");
        });
        CertificateApprovals::Question question;
        question.host = QStringLiteral("127.0.0.1");
        question.chain = {certificate};
        question.errors = {QSslError(QSslError::SelfSignedCertificate, certificate)};
        // ask() hands back the asker's answer and remembers a yes for this host, certificate and
        // kind of error together.
        QVERIFY(CertificateApprovals::ask(question));
        QCOMPARE(asked, 1);
        QVERIFY(CertificateApprovals::isApproved(QStringLiteral("127.0.0.1"), certificate, selfSigned));
        // Another host, another error kind or another certificate is not covered.
        QVERIFY(!CertificateApprovals::isApproved(QStringLiteral("127.0.0.2"), certificate, selfSigned));
        QVERIFY(!CertificateApprovals::isApproved(
            QStringLiteral("127.0.0.1"), certificate, {int(QSslError::CertificateRevoked)}));
        QVERIFY(!CertificateApprovals::isApproved(QStringLiteral("127.0.0.1"), QSslCertificate(), selfSigned));
        question.host = QStringLiteral("127.0.0.2");
        QVERIFY(!CertificateApprovals::ask(question));
        // A refusal leaves no entry, so the same certificate would be asked about again at that
        // host.
        QVERIFY(!CertificateApprovals::isApproved(QStringLiteral("127.0.0.2"), certificate, selfSigned));
        // The asker refers to the local counter and has to be removed before the function ends;
        // the approval is cleared so that later tests start without one.
        CertificateApprovals::setAsker({});
        CertificateApprovals::clear();
    }
};

// Provides main() with the application object and runs the private slots as tests. The generated
// file is included below because the class with Q_OBJECT is declared in this source file and not
// in a header.
QTEST_MAIN(TestWizard)
#include "testwizard.moc"
