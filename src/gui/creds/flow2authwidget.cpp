/*
 * Shows the user how a browser login is going and turns clicks on its two links into calls on the
 * flow that does the work. startAuth creates that flow, connects it both ways and starts it; from
 * then on the flow's status signals pick the status text and switch between the busy and the idle
 * look. A result ends the busy look, updates the error label and is passed on to the host through
 * authResult. The count of skipped countdown updates is shared state: it holds back text changes
 * and also decides whether the links can be clicked.
 */
#include "creds/flow2authwidget.h"

#include "account/account.h"
#include "base/linklabel.h"
#include "base/qprogressindicator.h"
#include "base/wizardcommon.h"
#include "config/theme.h"

#include "ui_flow2authwidget.h"

#include <QLabel>

namespace TBK {

namespace {
// After "Link copied to clipboard." this many countdown updates (one a second) leave the
// message where it is.
constexpr int linkCopiedCountdownUpdates = 3;
constexpr int logoSize = 64;
const QString ellipsis = QString(QChar(0x2026));
} // namespace

Flow2AuthWidget::Flow2AuthWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::Flow2AuthWidget>())
{
    _ui->setupUi(this);
    _progressIndicator = new QProgressIndicator(this);
    auto policy = _progressIndicator->sizePolicy();
    // Hidden, the indicator still takes up its space, so the layout doesn't jump when showBusy and
    // hideBusy alternate.
    policy.setRetainSizeWhenHidden(true);
    _progressIndicator->setSizePolicy(policy);

    WizardCommon::initErrorLabel(_ui->errorLabel);
    // The flow's own texts carry markup; what came from the server in them is escaped.
    _ui->errorLabel->setTextFormat(Qt::RichText);

    connect(_ui->openLinkLabel, &LinkLabel::clicked, this, &Flow2AuthWidget::slotOpenBrowser);
    connect(_ui->copyLinkLabel, &LinkLabel::clicked, this, &Flow2AuthWidget::slotCopyLinkToClipboard);

    _ui->progressLayout->addWidget(_progressIndicator);
    hideBusy(false);
    // Needs the progress indicator created above, since it sets its colour.
    applyStyle();
}

Flow2AuthWidget::~Flow2AuthWidget() = default;

void Flow2AuthWidget::startAuth(Account *account)
{
    if (_asyncAuth) {
        // A late answer of the old flow must not reach this widget any more.
        _asyncAuth->disconnect(this);
        disconnect(this, nullptr, _asyncAuth, nullptr);
        _asyncAuth->deleteLater();
        _asyncAuth.clear();
    }
    // A count left over from the old flow would swallow the first countdown updates of the new one
    // and keep the links disabled.
    _statusUpdateSkipCount = 0;
    if (!account) {
        return;
    }
    _account = account;
    _asyncAuth = new Flow2Auth(account, this);
    connect(_asyncAuth, &Flow2Auth::result, this, &Flow2AuthWidget::slotAuthResult, Qt::QueuedConnection);
    connect(_asyncAuth, &Flow2Auth::statusChanged, this, &Flow2AuthWidget::slotStatusChanged);
    connect(this, &Flow2AuthWidget::pollNow, _asyncAuth, &Flow2Auth::slotPollNow);
    // Comes after the connects, so that a status sent from within this call already reaches the
    // label.
    _asyncAuth->openBrowser();
}

void Flow2AuthWidget::resetAuth(Account *account)
{
    startAuth(account);
}

QString Flow2AuthWidget::statusText() const
{
    // Asks for isHidden, not for isVisible: the latter is also false while the window around the
    // label isn't shown yet.
    return _ui->statusLabel->isHidden() ? QString() : _ui->statusLabel->text();
}

QString Flow2AuthWidget::errorText() const
{
    return _ui->errorLabel->isHidden() ? QString() : _ui->errorLabel->text();
}

QLabel *Flow2AuthWidget::statusLabel() const
{
    return _ui->statusLabel;
}

QLabel *Flow2AuthWidget::openLinkLabel() const
{
    return _ui->openLinkLabel;
}

QLabel *Flow2AuthWidget::copyLinkLabel() const
{
    return _ui->copyLinkLabel;
}

QLabel *Flow2AuthWidget::logoLabel() const
{
    return _ui->logoLabel;
}

void Flow2AuthWidget::slotAuthResult(
    Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword)
{
    // Queued: a flow replaced meanwhile has nothing more to say.
    if (sender() && sender() != _asyncAuth.data()) {
        return;
    }
    hideBusy(false);
    switch (result) {
    case Flow2Auth::NotSupported:
        _ui->errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _ui->errorLabel->show();
        break;
    case Flow2Auth::LoggedIn:
        _ui->errorLabel->hide();
        break;
    case Flow2Auth::Error:
        _ui->errorLabel->setText(errorString);
        _ui->errorLabel->show();
        break;
    }
    // Sent last, so a host that reads errorText() in its handler finds the label already updated.
    emit authResult(result, errorString, user, appPassword);
}

void Flow2AuthWidget::slotPollNow()
{
    emit pollNow();
}

void Flow2AuthWidget::slotStatusChanged(Flow2Auth::PollStatus status, int secondsLeft)
{
    switch (status) {
    case Flow2Auth::PollCountdown:
        // After a copy the count is 3: the next three updates lower it to 2, 1 and 0 and return
        // early. The fourth finds 0, replaces the copied message and lets hideBusy enable the
        // links again.
        if (_statusUpdateSkipCount > 0) {
            --_statusUpdateSkipCount;
            return;
        }
        // The arg call binds to the last literal alone, so the translated text is not searched for
        // placeholders. With 5 seconds left the label ends in " (5)".
        _ui->statusLabel->setText(
            tr("Waiting for authorization") + ellipsis + QStringLiteral(" (%1)").arg(secondsLeft));
        hideBusy(true);
        break;
    case Flow2Auth::PollingNow:
        _statusUpdateSkipCount = 0;
        _ui->statusLabel->setText(tr("Polling for authorization") + ellipsis);
        showBusy();
        break;
    case Flow2Auth::FetchingToken:
        _statusUpdateSkipCount = 0;
        _ui->statusLabel->setText(tr("Starting authorization") + ellipsis);
        showBusy();
        break;
    case Flow2Auth::LinkCopiedToClipboard:
        _ui->statusLabel->setText(tr("Link copied to clipboard."));
        // Must be set before hideBusy, which reads it to disable the links while the message
        // stays.
        _statusUpdateSkipCount = linkCopiedCountdownUpdates;
        hideBusy(true);
        break;
    }
}

void Flow2AuthWidget::slotStyleChanged()
{
    applyStyle();
}

void Flow2AuthWidget::slotOpenBrowser()
{
    _ui->errorLabel->hide();
    if (_asyncAuth) {
        _asyncAuth->openBrowser();
    }
}

void Flow2AuthWidget::slotCopyLinkToClipboard()
{
    _ui->errorLabel->hide();
    if (_asyncAuth) {
        _asyncAuth->copyLinkToClipboard();
    }
}

void Flow2AuthWidget::showBusy()
{
    _ui->progressLayout->setEnabled(true);
    _ui->statusLabel->show();
    _progressIndicator->show();
    _progressIndicator->startAnimation();
    // The links stay off while the flow is busy; the next hideBusy with a count of 0 turns them on
    // again.
    _ui->openLinkLabel->setEnabled(false);
    _ui->copyLinkLabel->setEnabled(false);
}

void Flow2AuthWidget::hideBusy(bool showStatus)
{
    _ui->progressLayout->setEnabled(false);
    _ui->statusLabel->setVisible(showStatus);
    _progressIndicator->hide();
    _progressIndicator->stopAnimation();
    const bool linksUsable = _statusUpdateSkipCount == 0;
    _ui->openLinkLabel->setEnabled(linksUsable);
    _ui->copyLinkLabel->setEnabled(linksUsable);
}

void Flow2AuthWidget::applyStyle()
{
    updateLogo();
    _progressIndicator->setColor(Theme::isDarkColor(palette().color(QPalette::Window)) ? Qt::white : Qt::black);
    _ui->openLinkLabel->setText(tr("Reopen Browser"));
    _ui->openLinkLabel->setAlignment(Qt::AlignCenter);
    _ui->copyLinkLabel->setText(tr("Copy Link"));
    _ui->copyLinkLabel->setAlignment(Qt::AlignCenter);
    WizardCommon::customizeHintLabel(_ui->statusLabel);
}

void Flow2AuthWidget::updateLogo()
{
    // The browser picture, drawn dark on a light window and light on a dark one.
    QPalette background = palette();
    // Changes a copy of the palette only; the icon is then coloured for the window background that
    // the logo lies on.
    background.setColor(QPalette::Base, background.color(QPalette::Window));
    const QIcon logo = Theme::createColorAwareIcon(QStringLiteral(":/client/theme/black/external.svg"), background);
    _ui->logoLabel->setPixmap(logo.pixmap(logoSize));
}

} // namespace TBK
