#pragma once

#include "creds/httpcredentials.h"

namespace TBK {

/// Basic-auth credentials that ask the user for a new password in a dialog when the
/// stored one no longer works. The question goes through `UserPrompt`; however many
/// requests fail at once, it is asked once, and `asked` follows once.
class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT
public:
    HttpCredentialsGui() = default;
    HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
        const QByteArray &clientCertPassword);

    void askFromUser() override;

    /// A hint (HTML) pointing the user to the server page where app passwords are made;
    /// empty when the server offers none.
    static QString requestAppPasswordText(const Account *account);

private slots:
    void askFromUserAsync();
    void showDialog();

private:
    /// A question is on its way or open: further requests wait for its `asked`.
    bool _asking = false;
};

} // namespace TBK
