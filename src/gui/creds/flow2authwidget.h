#pragma once

#include "creds/flow2auth.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QProgressIndicator;

namespace TBK {

class Account;

namespace Ui {
class Flow2AuthWidget;
}

/// The visible part of a browser login (login flow v2), shared by the account wizard's
/// login page and the re-login dialog: runs a Flow2Auth, tells what it is doing (the
/// countdown to the next check, a check, a new link), offers to open the browser again
/// or to copy the link, and shows the flow's errors. It knows nothing of its host.
class Flow2AuthWidget : public QWidget
{
    Q_OBJECT
public:
    explicit Flow2AuthWidget(QWidget *parent = nullptr);
    ~Flow2AuthWidget() override;

    /// Drops the running flow (deleted later) and, with an account, starts a new one for
    /// it: fetches a login link and opens it in the browser.
    void startAuth(Account *account);
    /// The same as startAuth; without an account it only ends the running flow.
    void resetAuth(Account *account = nullptr);

    QString statusText() const;
    /// The error shown, empty while none is.
    QString errorText() const;
    QLabel *statusLabel() const;
    QLabel *openLinkLabel() const;
    QLabel *copyLinkLabel() const;
    QLabel *logoLabel() const;
    QProgressIndicator *busyIndicator() const { return _progressIndicator; }

signals:
    void authResult(
        TBK::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void pollNow();

public slots:
    void slotAuthResult(
        TBK::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void slotPollNow();
    void slotStatusChanged(TBK::Flow2Auth::PollStatus status, int secondsLeft);
    void slotStyleChanged();
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    void applyStyle();
    void updateLogo();
    void showBusy();
    void hideBusy(bool showStatus);

    QPointer<Account> _account;
    /// The running flow, a child of this widget; replaced ones are deleted later.
    QPointer<Flow2Auth> _asyncAuth;
    std::unique_ptr<Ui::Flow2AuthWidget> _ui;
    QProgressIndicator *_progressIndicator = nullptr;
    /// Countdown updates still to be left out, so that "Link copied to clipboard." stays
    /// a while; the links stay disabled meanwhile.
    int _statusUpdateSkipCount = 0;
};

} // namespace TBK
