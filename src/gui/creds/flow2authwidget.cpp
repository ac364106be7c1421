#include "creds/flow2authwidget.h"

#include "account/account.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace TBK {

Flow2AuthWidget::Flow2AuthWidget(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(tr("Please switch to your browser to proceed."), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    _statusLabel = new QLabel(this);
    _statusLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(_statusLabel);
    _errorLabel = new QLabel(this);
    _errorLabel->setTextFormat(Qt::RichText);
    _errorLabel->setWordWrap(true);
    _errorLabel->hide();
    layout->addWidget(_errorLabel);
    auto *buttons = new QHBoxLayout;
    _openLinkButton = new QPushButton(tr("Reopen Browser"), this);
    _copyLinkButton = new QPushButton(tr("Copy Link"), this);
    buttons->addWidget(_openLinkButton);
    buttons->addWidget(_copyLinkButton);
    layout->addLayout(buttons);

    connect(_openLinkButton, &QPushButton::clicked, this, [this] {
        if (_asyncAuth) {
            _asyncAuth->openBrowser();
        }
    });
    connect(_copyLinkButton, &QPushButton::clicked, this, [this] {
        if (_asyncAuth) {
            _asyncAuth->copyLinkToClipboard();
        }
    });
}

Flow2AuthWidget::~Flow2AuthWidget() = default;

void Flow2AuthWidget::startAuth(Account *account)
{
    _account = account;
    _asyncAuth = std::make_unique<Flow2Auth>(account, nullptr);
    connect(_asyncAuth.get(), &Flow2Auth::result, this, &Flow2AuthWidget::slotAuthResult, Qt::QueuedConnection);
    connect(_asyncAuth.get(), &Flow2Auth::statusChanged, this, &Flow2AuthWidget::slotStatusChanged);
    _asyncAuth->openBrowser();
}

void Flow2AuthWidget::resetAuth(Account *account)
{
    _asyncAuth.reset();
    if (account) {
        startAuth(account);
    }
}

QString Flow2AuthWidget::statusText() const
{
    return _statusLabel->text();
}

QString Flow2AuthWidget::errorText() const
{
    return _errorLabel->isHidden() ? QString() : _errorLabel->text();
}

void Flow2AuthWidget::slotAuthResult(
    Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword)
{
    switch (result) {
    case Flow2Auth::NotSupported:
        _errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _errorLabel->show();
        break;
    case Flow2Auth::Error:
        _errorLabel->setText(errorString);
        _errorLabel->show();
        break;
    case Flow2Auth::LoggedIn:
        _errorLabel->hide();
        _statusLabel->setText(tr("Access granted."));
        break;
    }
    emit authResult(result, errorString, user, appPassword);
}

void Flow2AuthWidget::slotStatusChanged(Flow2Auth::PollStatus status, int secondsLeft)
{
    switch (status) {
    case Flow2Auth::PollCountdown:
        // A bare countdown says nothing of what is counted: the text says what happens.
        Q_UNUSED(secondsLeft)
        _statusLabel->setText(tr("Waiting for authorization in the browser: checked every %1 s, and at once when "
                                 "you come back to this window.")
                                  .arg(_asyncAuth ? _asyncAuth->pollIntervalSeconds() : 0));
        break;
    case Flow2Auth::PollingNow:
        _statusLabel->setText(tr("Polling for authorization"));
        break;
    case Flow2Auth::FetchingToken:
        _statusLabel->setText(tr("Starting authorization"));
        break;
    case Flow2Auth::LinkCopiedToClipboard:
        _statusLabel->setText(tr("Link copied to clipboard."));
        break;
    }
}

void Flow2AuthWidget::slotStyleChanged()
{
    // The labels take the palette's colours; only the error line has its own.
    _errorLabel->setStyleSheet(QStringLiteral("color: %1").arg(palette().color(QPalette::Link).name()));
}

void Flow2AuthWidget::slotPollNow()
{
    if (_asyncAuth) {
        _asyncAuth->slotPollNow();
    }
}

} // namespace TBK
