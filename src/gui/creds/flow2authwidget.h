#pragma once

#include "creds/flow2auth.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace TBK {

class Account;

/// The login-flow part of a window: runs a Flow2Auth, shows its countdown and errors,
/// and offers to open the browser again or to copy the link.
class Flow2AuthWidget : public QWidget
{
    Q_OBJECT
public:
    explicit Flow2AuthWidget(QWidget *parent = nullptr);
    ~Flow2AuthWidget() override;

    /// Starts the flow for @p account: fetches a token and opens the browser.
    void startAuth(Account *account);
    /// Drops the running flow; with an account starts a new one.
    void resetAuth(Account *account = nullptr);

    QString statusText() const;
    QString errorText() const;

signals:
    void authResult(
        TBK::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);

public slots:
    void slotStyleChanged();
    void slotPollNow();

private slots:
    void slotAuthResult(
        TBK::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void slotStatusChanged(TBK::Flow2Auth::PollStatus status, int secondsLeft);

private:
    std::unique_ptr<Flow2Auth> _asyncAuth;
    QPointer<Account> _account;
    QLabel *_statusLabel = nullptr;
    QLabel *_errorLabel = nullptr;
    QPushButton *_openLinkButton = nullptr;
    QPushButton *_copyLinkButton = nullptr;
};

} // namespace TBK
