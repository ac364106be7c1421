#pragma once

#include "creds/httpcredentials.h"

namespace TBK {

/// Basic-auth credentials that ask the user for a new password in a dialog when the
/// stored one no longer works. The question goes through `UserPrompt`, window-modal and
/// without waiting; each `askFromUser` opens its own dialog and is followed by one `asked`.
class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT
public:
    HttpCredentialsGui() = default;
    HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
        const QByteArray &clientCertPassword);

    void askFromUser() override;
    /// Also withdraws the password questions on screen, unanswered.
    void forgetSensitiveData() override;

    /// A hint (HTML) pointing the user to the server page where app passwords are made;
    /// empty when the server offers none.
    static QString requestAppPasswordText(const Account *account);

signals:
    /// The password questions on screen go, and nothing answers them.
    void passwordQuestionsWithdrawn();

private slots:
    void askFromUserAsync();
    void showDialog();
};

} // namespace TBK
