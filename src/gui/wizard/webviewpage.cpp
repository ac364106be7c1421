/*
 * Runs the server's web login in an embedded view and turns its result into what the account's
 * credentials need. Entering the page loads the login address, or the registration address if
 * sign-up was chosen, and tries to enlarge the window; cleanup restores the size. When the view
 * reports a result, its server is compared with the account's. If they match, the user and
 * password are kept for getCredentials() and connectToTBUrl is emitted with the server.
 */
#include "wizard/webviewpage.h"

#include "account/account.h"
#include "base/wizardcommon.h"
#include "creds/webflowcredentials.h"
#include "creds/webloginview.h"
#include "utility.h"
#include "wizard/tamberlywizard.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QScreen>
#include <QVBoxLayout>

namespace TBK {

Q_LOGGING_CATEGORY(lcWizardWebiewPage, "pellaris.gui.wizard.webviewpage", QtInfoMsg)

WebViewPage::WebViewPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _tbWizard(qobject_cast<TamberlyWizard *>(parent))
{
    qCInfo(lcWizardWebiewPage) << "Time for a webview!";
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::RichText);
    WizardCommon::initErrorLabel(_errorLabel);
    layout->addWidget(_errorLabel);
    // create() may return null. The page is then built without a view, initializePage() returns
    // early and hasView() is false.
    _webView = WebLoginView::create(this);
    if (_webView) {
        layout->addWidget(_webView, 1);
        connect(_webView, &WebLoginView::urlCatched, this, &WebViewPage::urlCatched);
    }
}

WebViewPage::~WebViewPage() = default;

QUrl WebViewPage::loginUrl(const QString &serverUrl)
{
    // A server under /cloud/ gives /cloud/index.php/login/flow, so the server may live in a
    // subfolder of its host.
    return QUrl::fromUserInput(Utility::trailingSlashPath(serverUrl) + QStringLiteral("index.php/login/flow"));
}

void WebViewPage::initializePage()
{
    if (!_webView || !_tbWizard) {
        return;
    }
    _errorLabel->hide();
    QString url;
    if (_tbWizard->registrationChosen()) {
        url = QStringLiteral("https://pellaris.example/register");
    } else {
        url = loginUrl(_tbWizard->tbUrl()).toString();
    }
    qCInfo(lcWizardWebiewPage) << "Url to auth at: " << url;
    _webView->setUrl(QUrl::fromUserInput(url));

    _originalWizardSize = _tbWizard->size();
    // Twice the size if the screen has room, else one and a half times, else unchanged. A 600 x
    // 400 window on a 1280 x 800 screen becomes 900 x 600: doubled it would be 800 high, and the
    // height must be smaller than the screen's.
    if (tryToSetWizardSize(_originalWizardSize.width() * 2, _originalWizardSize.height() * 2) ||
        tryToSetWizardSize(int(_originalWizardSize.width() * 1.5), int(_originalWizardSize.height() * 1.5))) {
        _tbWizard->centerWindow();
    }
}

void WebViewPage::cleanupPage()
{
    // A default QSize is invalid, so there is nothing to restore unless initializePage() got as
    // far as recording the size.
    if (!_tbWizard || !_originalWizardSize.isValid()) {
        return;
    }
    _tbWizard->resize(_originalWizardSize);
    _tbWizard->centerWindow();
}

int WebViewPage::nextId() const
{
    return TamberlyWizard::Page_AdvancedSetup;
}

bool WebViewPage::isComplete() const
{
    // QWizard keeps Next disabled while a page is incomplete, so the user cannot click past the
    // login.
    return false;
}

AbstractCredentials *WebViewPage::getCredentials() const
{
    if (!_tbWizard) {
        return new WebFlowCredentials(_user, _pass);
    }
    // With the bundle's CA certificates: kept without them, the account would distrust its server after a restart.
    return new WebFlowCredentials(
        _user, _pass, _tbWizard->clientCertificate, _tbWizard->clientKey, _tbWizard->clientCaCertificates);
}

void WebViewPage::setConnected()
{
    qCInfo(lcWizardWebiewPage) << "YAY! we are connected!";
}

QString WebViewPage::errorText() const
{
    // isHidden() rather than isVisible(): a label that was shown still counts as not visible while
    // its page is not on screen, and the text would be lost.
    return _errorLabel->isHidden() ? QString() : _errorLabel->text();
}

void WebViewPage::urlCatched(const QString &user, const QString &pass, const QString &host)
{
    qCInfo(lcWizardWebiewPage) << "Got user: " << user << ", server: " << host;
    if (!_tbWizard || !_tbWizard->account()) {
        return;
    }
    // The app password belongs to the server the login ran on. A result that names
    // another server (another scheme, host or port) would move the account, and the
    // password with it, somewhere the user never chose.
    const QUrl accountUrl = _tbWizard->account()->url();
    if (!WebLoginView::isAccountServer(accountUrl, host)) {
        qCWarning(lcWizardWebiewPage) << "The login result names another server than" << accountUrl.toString()
                                      << "- refused";
        // The label renders rich text, so both addresses are escaped; markup in a reported host
        // would otherwise be interpreted.
        _errorLabel->setText(tr("The login was refused: it was meant for the server \"%1\", not for \"%2\", which "
                                "is being set up.")
                                 .arg(Utility::escape(host), Utility::escape(accountUrl.toString())));
        _errorLabel->show();
        return;
    }
    _errorLabel->hide();
    // Stored before the signal below, since getCredentials() builds the credentials from these two
    // fields.
    _user = user;
    _pass = pass;
    _tbWizard->account()->setUrl(QUrl::fromUserInput(host));
    qCInfo(lcWizardWebiewPage) << "URL: " << field(QStringLiteral("TBUrl")).toString();
    emit connectToTBUrl(host);
}

bool WebViewPage::tryToSetWizardSize(int width, int height)
{
    const QWidget *window = _tbWizard->window();
    // screenAt() returns null when the window's top left corner lies on no screen; the size is
    // then left alone.
    QScreen *screen = QGuiApplication::screenAt(window->pos());
    if (!screen) {
        return false;
    }
    const QRect geometry = screen->geometry();
    if (width < geometry.width() && height < geometry.height()) {
        _tbWizard->resize(width, height);
        return true;
    }
    return false;
}

} // namespace TBK
