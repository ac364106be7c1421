#pragma once

#include "creds/httpcredentials.h"

#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>

namespace TBK {

class WebFlowCredentialsDialog;

/// Credentials of an account signed in through a browser login flow: a login name and
/// an app password issued by the server (optionally a client certificate). Kept like
/// basic-auth credentials (user name in the settings, secrets in the keychain); when
/// the app password stops working they run the login flow again in a dialog. One such
/// re-login runs at a time, whatever the account: the others wait for it to end.
class WebFlowCredentials : public HttpCredentials
{
    Q_OBJECT
public:
    WebFlowCredentials();
    WebFlowCredentials(const QString &user, const QString &password,
        const QSslCertificate &certificate = QSslCertificate(), const QSslKey &key = QSslKey(),
        const QList<QSslCertificate> &caCertificates = QList<QSslCertificate>());

    ~WebFlowCredentials() override;

    void setAccount(Account *account) override;
    QString authType() const override;
    QNetworkAccessManager *createQNAM() const override;
    void askFromUser() override;
    void forgetSensitiveData() override;
    /// The account is signed out or removed: a sign-in that waits gives up its place,
    /// one that runs closes its window, and the next account's sign-in comes.
    void endSignIn();

    /// Tests: the open re-login dialog, if any.
    WebFlowCredentialsDialog *reloginDialog() const;

signals:
    /// The re-login began (before the dialog shows).
    void askingUser();

private slots:
    void slotFinished(QNetworkReply *reply);
    void slotPasswordNotKept(const QString &errorString);
    void slotAskFromUserCredentialsProvided(const QString &user, const QString &pass, const QString &host);
    void slotAskFromUserCancelled();

private:
    /// The re-login of these credentials has ended (or never runs now): the next waiting
    /// one starts.
    void endSignInTurn();
    /// The turn handed on by the sign-in before: asks, unless signed out since.
    void takeSignInTurn();
    /// Closes the open window, if any, without its closing telling of a cancellation.
    void closeDialogQuietly();

    QPointer<WebFlowCredentialsDialog> _askDialog;
    /// The server is being asked which login it wants; the window comes with the answer.
    bool _findingAuthType = false;
};

} // namespace TBK
