#include "creds/httpcredentialsgui.h"

#include <QTimer>

namespace TBK {

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
    const QByteArray &clientCertPassword)
    : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
{ }

void HttpCredentialsGui::askFromUser()
{
    QTimer::singleShot(100, this, &HttpCredentialsGui::askFromUserAsync);
}

void HttpCredentialsGui::askFromUserAsync()
{
    emit asked();
}

void HttpCredentialsGui::showDialog() { }

QString HttpCredentialsGui::requestAppPasswordText(const Account *)
{
    return {};
}

} // namespace TBK
