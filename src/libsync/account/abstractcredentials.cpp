/*
 * Supplies what credential types share: the one-time binding to an account, a default retry answer
 * and the keychain key.
 */
#include "account/abstractcredentials.h"

#include "asserts.h"
#include "config/keychainchunk.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QUrl>

namespace TBK {

Q_LOGGING_CATEGORY(lcCredentials, "pellaris.sync.credentials", QtInfoMsg)

AbstractCredentials::AbstractCredentials() = default;

void AbstractCredentials::setAccount(Account *account)
{
    // Credentials serve a single account for their whole life; binding them again, even to the
    // same account, fails this check.
    ENFORCE(!_account, "should only setAccount once");
    _account = account;
}

bool AbstractCredentials::retryIfNeeded(AbstractNetworkJob *job)
{
    Q_UNUSED(job)
    return false;
}

QString AbstractCredentials::keychainKey(const QString &url, const QString &user, const QString &accountId)
{
    return KeychainChunk::accountKey(url, user, accountId);
}

} // namespace TBK
