#include "creds/httpcredentialsaccessmanager.h"

#include "creds/httpcredentials.h"

#include <QSslConfiguration>

namespace TBK {

namespace {

// Qt's own redirect following would carry the Authorization header to
// wherever the server points; with credentials on board only the same
// origin may be followed. Following may be asked for by the request's policy,
// by the older boolean attribute or by the manager's own policy.
void keepRedirectsAtOrigin(QNetworkRequest &req, QNetworkRequest::RedirectPolicy managerPolicy)
{
    const QVariant policy = req.attribute(QNetworkRequest::RedirectPolicyAttribute);
    bool follows = false;
    if (policy.isValid()) {
        follows = policy.toInt() != QNetworkRequest::ManualRedirectPolicy;
    } else {
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        const QVariant followAttribute = req.attribute(QNetworkRequest::FollowRedirectsAttribute);
        QT_WARNING_POP
        follows = followAttribute.isValid() ? followAttribute.toBool()
                                            : managerPolicy != QNetworkRequest::ManualRedirectPolicy;
    }
    if (follows) {
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    }
}

// The CA certificates a request trusts: those it has (the system's where it names none,
// which means the system's loaded on demand), then the client certificate's own.
QList<QSslCertificate> withClientCaCertificates(
    QList<QSslCertificate> trusted, const QList<QSslCertificate> &clientCaCertificates)
{
    if (trusted.isEmpty()) {
        // Read from the system once: it is hundreds of files.
        static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        trusted = system;
    }
    for (const QSslCertificate &certificate : clientCaCertificates) {
        if (!trusted.contains(certificate)) {
            trusted.append(certificate);
        }
    }
    return trusted;
}

QByteArray basicAuthorization(const QString &user, const QString &password)
{
    return QByteArrayLiteral("Basic ") + QByteArray(user.toUtf8() + ':' + password.toUtf8()).toBase64();
}

} // namespace

HttpCredentialsAccessManager::HttpCredentialsAccessManager(const HttpCredentials *credentials, QObject *parent)
    : AccessManager(parent)
    , _credentials(credentials)
{ }

QNetworkReply *HttpCredentialsAccessManager::createRequest(
    Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest req(request);

    if (!req.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool()) {
        if (_credentials && !_credentials->password().isEmpty()) {
            if (_credentials->isAccountOrigin(req.url())) {
                req.setRawHeader(QByteArrayLiteral("Authorization"),
                    basicAuthorization(_credentials->user(), _credentials->password()));
                keepRedirectsAtOrigin(req, redirectPolicy());
            }
        } else if (!req.url().password().isEmpty()) {
            // Credentials written into the URL belong to that URL's own server.
            req.setRawHeader(QByteArrayLiteral("Authorization"),
                basicAuthorization(req.url().userName(QUrl::FullyDecoded), req.url().password(QUrl::FullyDecoded)));
            keepRedirectsAtOrigin(req, redirectPolicy());
        }
    }

    if (_credentials && !_credentials->_clientSslKey.isNull() && !_credentials->_clientSslCertificate.isNull()) {
        QSslConfiguration sslConfiguration = req.sslConfiguration();
        sslConfiguration.setLocalCertificate(_credentials->_clientSslCertificate);
        sslConfiguration.setPrivateKey(_credentials->_clientSslKey);
        if (!_credentials->_clientCaCertificates.isEmpty()) {
            sslConfiguration.setCaCertificates(
                withClientCaCertificates(sslConfiguration.caCertificates(), _credentials->_clientCaCertificates));
        }
        req.setSslConfiguration(sslConfiguration);
    }

    return AccessManager::createRequest(op, req, outgoingData);
}

} // namespace TBK
