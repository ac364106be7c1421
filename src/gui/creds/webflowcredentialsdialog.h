#pragma once

#include "account/accountfwd.h"
#include "creds/flow2auth.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace TBK {

class Flow2AuthWidget;
class WebLoginView;

/// Tells the user they were logged out and runs the login flow again inside it. Its
/// one result is urlCatched (user and app password); every closing is reported by onClose.
class WebFlowCredentialsDialog : public QDialog
{
    Q_OBJECT
public:
    WebFlowCredentialsDialog(const AccountPtr &account, bool useFlow2, QWidget *parent = nullptr);

    void setInfoText(const QString &msg);
    void setLoginUrl(const QUrl &url);
    /// @p name (an account's or a user's name, an address) shortened in the middle to
    /// what the dialog shows of one: a name of any length leaves the window its size.
    QString shortened(const QString &name) const;

    /// Tests: the login-flow widget of the flow-2 variant.
    Flow2AuthWidget *flow2AuthWidget() const;
    /// Tests: the embedded web login of the web-view variant (null with the login flow).
    WebLoginView *webLoginView() const;
    QString infoText() const;
    /// The error the dialog shows (a refused login), empty when none shows.
    QString errorText() const;

    /// Called with every new dialog, once it is built: the program connects it to the
    /// windows it must stay over (the settings window).
    static void setCreatedHook(std::function<void(WebFlowCredentialsDialog *)> hook);

    /// Whether a login as `user` is one of the account's own user: its login name or its
    /// user id on the server (letter case aside). True when the account knows neither.
    static bool isAccountUser(const Account &account, const QString &user);

public slots:
    void slotFlow2AuthResult(
        TBK::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void slotShowSettingsDialog();

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
    void styleChanged();
    void onActivate();
    void onClose();

protected:
    void closeEvent(QCloseEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    static std::function<void(WebFlowCredentialsDialog *)> &createdHook();
    void startFlow2();
    void slotWebLoginCaught(const QString &user, const QString &pass, const QString &host);
    void slotWebEngineFailed();
    /// A login as another user than the account's: its app password is revoked on the
    /// server again, the user is told, and the login starts anew.
    void refuseOtherUser(const QString &user, const QString &appPassword);

    AccountPtr _account;
    bool _useFlow2;
    QPointer<WebLoginView> _webView;
    QPointer<Flow2AuthWidget> _flow2AuthWidget;
    QLabel *_errorLabel = nullptr;
    QLabel *_infoLabel = nullptr;
    QUrl _loginUrl;
    QVBoxLayout *_layout = nullptr;
    QVBoxLayout *_containerLayout = nullptr;
};

} // namespace TBK
