#include "creds/webflowcredentialsdialog.h"

#include "creds/flow2authwidget.h"

#include "account/account.h"

#include <QCloseEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace TBK {

WebFlowCredentialsDialog::WebFlowCredentialsDialog(const AccountPtr &account, bool useFlow2, QWidget *parent)
    : QDialog(parent)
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

    // Only the browser flow is offered; the old embedded login page is not.
    _flow2AuthWidget = new Flow2AuthWidget(this);
    _containerLayout->addWidget(_flow2AuthWidget);
    connect(_flow2AuthWidget, &Flow2AuthWidget::authResult, this, &WebFlowCredentialsDialog::slotFlow2AuthResult);
    connect(this, &WebFlowCredentialsDialog::styleChanged, _flow2AuthWidget, &Flow2AuthWidget::slotStyleChanged);
    connect(this, &WebFlowCredentialsDialog::onActivate, _flow2AuthWidget, &Flow2AuthWidget::slotPollNow);
    _flow2AuthWidget->startAuth(account.data());

    _errorLabel = new QLabel(this);
    _errorLabel->setTextFormat(Qt::PlainText);
    _errorLabel->hide();
    _containerLayout->addWidget(_errorLabel);

    _layout->addLayout(_containerLayout);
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
    Q_UNUSED(url) // no embedded web view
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
