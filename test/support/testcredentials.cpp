/*
 * Signs a test's requests to its account with Basic auth: createQNAM() makes a manager that points
 * back to these credentials, and createRequest() asks them for user, password and hook on each
 * request.
 */
#include "testcredentials.h"

#include "account/account.h"

#include <QNetworkReply>

TestCredentials::TestCredentials(const QString &user, const QString &password)
    : _user(user)
    , _password(password)
{ }

QNetworkAccessManager *TestCredentials::createQNAM() const
{
    return new TestAccessManager(this);
}

void TestCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    emit fetched();
}

bool TestCredentials::stillValid(QNetworkReply *reply)
{
    return reply->error() != QNetworkReply::AuthenticationRequiredError;
}

TestAccessManager::TestAccessManager(const TestCredentials *credentials)
    : _credentials(credentials)
{ }

QNetworkReply *TestAccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest req(request);
    if (_credentials && _credentials->account()) {
        const auto accountUrl = _credentials->account()->url();
        const auto url = req.url();
        // port() gives -1 for a URL that names none, so the account's URL and the request's must
        // both write the port or both leave it out.
        if (url.scheme() == accountUrl.scheme() && url.host() == accountUrl.host() && url.port() == accountUrl.port()) {
            req.setRawHeader(QByteArrayLiteral("Authorization"),
                "Basic " + (_credentials->user() + QLatin1Char(':') + _credentials->password()).toUtf8().toBase64());
        }
        if (_credentials->replyHook) {
            // The hook sees the request after the header step above; a null reply lets the request
            // go on to the network.
            if (auto reply = _credentials->replyHook(op, req, outgoingData)) {
                return reply;
            }
        }
    }
    return TBK::AccessManager::createRequest(op, req, outgoingData);
}
