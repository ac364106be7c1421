/*
 * Answers credential requests at once from memory, with no keychain read, login prompt or check of
 * the server's reply.
 */
#include "creds/dummycredentials.h"

#include "account/accessmanager.h"

namespace TBK {

QString DummyCredentials::authType() const
{
    return QStringLiteral("dummy");
}

QString DummyCredentials::user() const
{
    return _user;
}

QString DummyCredentials::password() const
{
    return _password;
}

QNetworkAccessManager *DummyCredentials::createQNAM() const
{
    return new AccessManager;
}

bool DummyCredentials::ready() const
{
    return true;
}

void DummyCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    // Emitted before the call returns, so a receiver must already be connected to see it.
    emit fetched();
}

void DummyCredentials::askFromUser()
{
    emit asked();
}

bool DummyCredentials::stillValid(QNetworkReply *reply)
{
    Q_UNUSED(reply)
    return true;
}

} // namespace TBK
