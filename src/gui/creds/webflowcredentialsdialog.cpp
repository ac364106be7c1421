/*
 * Runs a renewed login for an existing account, either in an embedded web page or through the
 * browser login flow, and passes on only a login that belongs to that account. The page's result
 * goes through slotWebLoginCaught, which checks server and user; the flow's goes through
 * slotFlow2AuthResult, which checks the user. An accepted login leaves as urlCatched, and the
 * window stays open for the receiver to close. A login as somebody else goes to refuseOtherUser,
 * which revokes the password, shows why and restarts the login. The login widgets sit in QPointers
 * that are cleared when dropped, so a null pointer tells the other methods which way is in use.
 */
#include "creds/webflowcredentialsdialog.h"

#include "creds/flow2authwidget.h"
#include "creds/webloginview.h"

#include "base/wizardcommon.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "utility.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QVBoxLayout>

namespace TBK {

Q_LOGGING_CATEGORY(lcWebFlowCredentialsDialog, "pellaris.gui.credentials.webflow.dialog", QtInfoMsg)

WebFlowCredentialsDialog::WebFlowCredentialsDialog(const AccountPtr &account, bool useFlow2, QWidget *parent)
    : QDialog(parent)
    , _account(account)
    , _useFlow2(useFlow2)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(tr("Login"));

    // The style's default spacing and margins are read before they are zeroed, then given to the
    // inner layout: the contents keep their usual distances while the outer layout adds none.
    _layout = new QVBoxLayout(this);
    const int spacing = _layout->spacing();
    const QMargins margins = _layout->contentsMargins();
    _layout->setSpacing(0);
    _layout->setContentsMargins(0, 0, 0, 0);

    _containerLayout = new QVBoxLayout;
    _containerLayout->setSpacing(spacing);
    _containerLayout->setContentsMargins(margins);

    _infoLabel = new QLabel(this);
    _infoLabel->setTextFormat(Qt::PlainText);
    _infoLabel->setAlignment(Qt::AlignCenter);
    _infoLabel->setWordWrap(true);
    _containerLayout->addWidget(_infoLabel);

    // The embedded login page needs the web engine; without it, or when it cannot start,
    // the browser login flow serves instead.
    if (!_useFlow2) {
        _webView = WebLoginView::create(this);
    }
    // Null covers both cases: the login flow was asked for, or create() had no view to give.
    if (_webView) {
        _containerLayout->addWidget(_webView, 1);
        connect(_webView, &WebLoginView::urlCatched, this, &WebFlowCredentialsDialog::slotWebLoginCaught);
        connect(_webView, &WebLoginView::engineFailed, this, &WebFlowCredentialsDialog::slotWebEngineFailed);
    } else {
        startFlow2();
    }

    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    // The text quotes a user name that comes from the login. As plain text, a name that contains
    // markup is shown literally instead of being rendered.
    _errorLabel->setTextFormat(Qt::PlainText);
    // The wizard's look of an error (it also hides the label): a refused login reads as one.
    WizardCommon::initErrorLabel(_errorLabel);
    _containerLayout->addWidget(_errorLabel);

    _layout->addLayout(_containerLayout);

    // Whenever the settings window comes to the front, this dialog comes back over it:
    // the user who opens the settings must still see that a login is waiting. The
    // program, which knows the settings window, makes that connection.
    if (createdHook())
        createdHook()(this);
}

// Holds the hook in a function-local static, built on first use, so it can be set before the first
// dialog exists. The reference lets setCreatedHook assign to it; an empty function means that no
// hook is called.
std::function<void(WebFlowCredentialsDialog *)> &WebFlowCredentialsDialog::createdHook()
{
    static std::function<void(WebFlowCredentialsDialog *)> hook;
    return hook;
}

// Replaces the earlier hook. Dialogs that already exist are not passed to the new one, because the
// constructor makes the only call.
void WebFlowCredentialsDialog::setCreatedHook(std::function<void(WebFlowCredentialsDialog *)> hook)
{
    createdHook() = std::move(hook);
}

void WebFlowCredentialsDialog::startFlow2()
{
    _useFlow2 = true;
    _flow2AuthWidget = new Flow2AuthWidget(this);
    // Position 1 is right below the info label. After a web engine failure the error label is
    // already in the layout, so appending would put the flow widget beneath it.
    _containerLayout->insertWidget(1, _flow2AuthWidget);
    connect(_flow2AuthWidget, &Flow2AuthWidget::authResult, this, &WebFlowCredentialsDialog::slotFlow2AuthResult);
    connect(this, &WebFlowCredentialsDialog::styleChanged, _flow2AuthWidget, &Flow2AuthWidget::slotStyleChanged);
    connect(this, &WebFlowCredentialsDialog::onActivate, _flow2AuthWidget, &Flow2AuthWidget::slotPollNow);
    _flow2AuthWidget->startAuth(_account.data());
}

// The server is checked before the user, and the order matters: refuseOtherUser sends the password
// to the account's own server, which must not receive one issued for another host. A login for a
// foreign server is therefore only logged and dropped, and the window stays as it is.
void WebFlowCredentialsDialog::slotWebLoginCaught(const QString &user, const QString &pass, const QString &host)
{
    // The page hands over an app password for the server it names: taken only for this
    // account's own server, never sent to another host or over plain http.
    if (!WebLoginView::isAccountServer(_account->url(), host)) {
        qCWarning(lcWebFlowCredentialsDialog)
            << "Refusing a login for" << host << "on the account at" << _account->url().toDisplayString();
        return;
    }
    if (!isAccountUser(*_account, user)) {
        refuseOtherUser(user, pass);
        return;
    }
    emit urlCatched(user, pass, host);
}

// Either name is enough: an account with login name "anna@example" and user id "anna" accepts
// "Anna". The isEmpty tests in the last expression keep an empty user from matching a name the
// account does not know.
bool WebFlowCredentialsDialog::isAccountUser(const Account &account, const QString &user)
{
    const QString loginName = account.credentials() ? account.credentials()->user() : QString();
    const QString userId = account.davUser();
    if (loginName.isEmpty() && userId.isEmpty()) {
        return true;
    }
    return (!loginName.isEmpty() && user.compare(loginName, Qt::CaseInsensitive) == 0) ||
        (!userId.isEmpty() && user.compare(userId, Qt::CaseInsensitive) == 0);
}

// Revocation and restart do not wait for each other: the user is told at once, and the outcome of
// the DELETE is only logged.
void WebFlowCredentialsDialog::refuseOtherUser(const QString &user, const QString &appPassword)
{
    const QString loginName = _account->credentials() ? _account->credentials()->user() : QString();
    const QString expected = loginName.isEmpty() ? _account->davUser() : loginName;
    qCWarning(lcWebFlowCredentialsDialog) << "Refusing a login as" << user << "for the account of" << expected;

    // The grant made an app password of the other user's: it goes again, with its own
    // credentials and without the account's cookies.
    if (!appPassword.isEmpty()) {
        QNetworkRequest request;
        request.setAttribute(AbstractCredentials::DontAddCredentialsAttribute, true);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setRawHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
        request.setRawHeader(QByteArrayLiteral("Authorization"),
            QByteArrayLiteral("Basic ") + QByteArray(user.toUtf8() + ':' + appPassword.toUtf8()).toBase64());
        const QUrl url = Utility::concatUrlPath(_account->url(), QStringLiteral("/ocs/v2.php/core/apppassword"));
        if (auto *reply = _account->sendRawRequest(QByteArrayLiteral("DELETE"), url, request)) {
            // The reply is its own context object, so it is logged and released even if this
            // dialog is destroyed before the server answers.
            connect(reply, &QNetworkReply::finished, reply, [reply, user] {
                qCInfo(lcWebFlowCredentialsDialog)
                    << "Revoked the app password of the refused login as" << user << "status"
                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                reply->deleteLater();
            });
        }
    }

    // Both names go into one arg() call, which replaces all markers in a single pass. With chained
    // calls, a user name containing "%2" would be filled in by the second one.
    _errorLabel->setText(tr("You logged in as \"%1\", but this account belongs to \"%2\". Log in as \"%2\" to "
                            "go on.")
                             .arg(shortened(user), shortened(expected)));
    _errorLabel->show();
    // The web view can go back to the login page only if setLoginUrl stored a valid address
    // earlier.
    if (_flow2AuthWidget) {
        _flow2AuthWidget->resetAuth(_account.data());
    } else if (_webView && _loginUrl.isValid()) {
        _webView->setUrl(_loginUrl);
    }
}

void WebFlowCredentialsDialog::slotWebEngineFailed()
{
    // A repeated failure report, or one that arrives after closeEvent dropped the view, ends here;
    // otherwise a second flow widget would be added.
    if (!_webView) {
        return;
    }
    qCWarning(lcWebFlowCredentialsDialog) << "The web view cannot show the login page; using the browser instead";
    // This slot runs inside a signal of the view, so the view is hidden now and deleted later from
    // the event loop. Clearing the pointer at once makes the other methods treat it as gone.
    _webView->hide();
    _webView->deleteLater();
    _webView.clear();
    startFlow2();
}

WebLoginView *WebFlowCredentialsDialog::webLoginView() const
{
    return _webView.data();
}

Flow2AuthWidget *WebFlowCredentialsDialog::flow2AuthWidget() const
{
    return _flow2AuthWidget.data();
}

void WebFlowCredentialsDialog::setInfoText(const QString &msg)
{
    _infoLabel->setText(msg);
}

// The limit is a width in pixels, not a count of letters: with an average character width of 7
// pixels it is 280, so a name in wide letters shows fewer than 40 characters. A one-line name that
// fits comes back unchanged.
QString WebFlowCredentialsDialog::shortened(const QString &name) const
{
    constexpr int shownCharacters = 40;
    // On one line: a name of thousands of line breaks made the window as many lines high.
    return fontMetrics().elidedText(
        Utility::onOneLine(name), Qt::ElideMiddle, fontMetrics().averageCharWidth() * shownCharacters);
}

QString WebFlowCredentialsDialog::infoText() const
{
    return _infoLabel->text();
}

// Asks isHidden() rather than isVisible(): a label that was explicitly shown counts even while the
// dialog itself is not on screen.
QString WebFlowCredentialsDialog::errorText() const
{
    return _errorLabel->isHidden() ? QString() : _errorLabel->text();
}

// The address is kept even without a web view, and refuseOtherUser uses it to return the view to
// the login page.
void WebFlowCredentialsDialog::setLoginUrl(const QUrl &url)
{
    _loginUrl = url;
    if (_webView) {
        _webView->setUrl(url);
    }
}

void WebFlowCredentialsDialog::slotFlow2AuthResult(
    Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword)
{
    Q_UNUSED(errorString)
    if (result == Flow2Auth::LoggedIn) {
        if (!isAccountUser(*_account, user)) {
            refuseOtherUser(user, appPassword);
            return;
        }
        // Removes the message of an earlier refusal, now that the right user has logged in.
        _errorLabel->hide();
        // The flow reports no host, so receivers of urlCatched get an empty one here, unlike with
        // the embedded page.
        emit urlCatched(user, appPassword, QString());
    } else {
        // The login-flow widget shows the error; bring the dialog forward so it is seen.
        slotShowSettingsDialog();
    }
}

void WebFlowCredentialsDialog::slotShowSettingsDialog()
{
    // With this as the context object, the timer does nothing if the dialog is destroyed within
    // the 100 ms.
    QTimer::singleShot(100, this, [this] {
        raise();
        activateWindow();
    });
}

// Drops the login widgets on closing rather than on destruction, so a closed dialog has no login
// left to show again. The event stays accepted, as close events start out, and the window closes.
void WebFlowCredentialsDialog::closeEvent(QCloseEvent *e)
{
    Q_UNUSED(e)
    if (_webView) {
        _webView->deleteLater();
        _webView.clear();
    }
    if (_flow2AuthWidget) {
        _flow2AuthWidget->resetAuth();
        _flow2AuthWidget->deleteLater();
        _flow2AuthWidget.clear();
    }
    emit onClose();
}

void WebFlowCredentialsDialog::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        // The event comes both when the window gains and when it loses activation. Only gaining it
        // makes the flow widget poll, for example when the user returns from the browser.
        if (isActiveWindow()) {
            emit onActivate();
        }
        break;
    default:
        break;
    }
    QDialog::changeEvent(e);
}

} // namespace TBK
