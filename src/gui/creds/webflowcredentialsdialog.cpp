#include "creds/webflowcredentialsdialog.h"

#include "creds/flow2authwidget.h"
#include "creds/webloginview.h"

#include "account/account.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLoggingCategory>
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
    if (_webView) {
        _containerLayout->addWidget(_webView, 1);
        connect(_webView, &WebLoginView::urlCatched, this, &WebFlowCredentialsDialog::slotWebLoginCaught);
        connect(_webView, &WebLoginView::engineFailed, this, &WebFlowCredentialsDialog::slotWebEngineFailed);
    } else {
        startFlow2();
    }

    _errorLabel = new QLabel(this);
    _errorLabel->setTextFormat(Qt::PlainText);
    _errorLabel->hide();
    _containerLayout->addWidget(_errorLabel);

    _layout->addLayout(_containerLayout);
}

void WebFlowCredentialsDialog::startFlow2()
{
    _useFlow2 = true;
    _flow2AuthWidget = new Flow2AuthWidget(this);
    _containerLayout->insertWidget(1, _flow2AuthWidget);
    connect(_flow2AuthWidget, &Flow2AuthWidget::authResult, this, &WebFlowCredentialsDialog::slotFlow2AuthResult);
    connect(this, &WebFlowCredentialsDialog::styleChanged, _flow2AuthWidget, &Flow2AuthWidget::slotStyleChanged);
    connect(this, &WebFlowCredentialsDialog::onActivate, _flow2AuthWidget, &Flow2AuthWidget::slotPollNow);
    _flow2AuthWidget->startAuth(_account.data());
}

void WebFlowCredentialsDialog::slotWebLoginCaught(const QString &user, const QString &pass, const QString &host)
{
    // The page hands over an app password for the server it names: taken only for this
    // account's own server, never sent to another host or over plain http.
    if (!WebLoginView::isAccountServer(_account->url(), host)) {
        qCWarning(lcWebFlowCredentialsDialog)
            << "Refusing a login for" << host << "on the account at" << _account->url().toDisplayString();
        return;
    }
    emit urlCatched(user, pass, host);
}

void WebFlowCredentialsDialog::slotWebEngineFailed()
{
    if (!_webView) {
        return;
    }
    qCWarning(lcWebFlowCredentialsDialog) << "The web view cannot show the login page; using the browser instead";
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

QString WebFlowCredentialsDialog::infoText() const
{
    return _infoLabel->text();
}

void WebFlowCredentialsDialog::setLoginUrl(const QUrl &url)
{
    if (_webView) {
        _webView->setUrl(url);
    }
}

void WebFlowCredentialsDialog::slotFlow2AuthResult(
    Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword)
{
    Q_UNUSED(errorString)
    if (result == Flow2Auth::LoggedIn) {
        emit urlCatched(user, appPassword, QString());
    } else {
        // The login-flow widget shows the error; bring the dialog forward so it is seen.
        slotShowSettingsDialog();
    }
}

void WebFlowCredentialsDialog::slotShowSettingsDialog()
{
    QTimer::singleShot(100, this, [this] {
        raise();
        activateWindow();
    });
}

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
