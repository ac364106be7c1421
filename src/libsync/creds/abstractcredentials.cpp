#include "creds/abstractcredentials.h"

#include "asserts.h"

#include <QCoreApplication>
#include <QUrl>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcCredentials, "pellaris.sync.credentials", QtInfoMsg)

AbstractCredentials::AbstractCredentials() = default;

void AbstractCredentials::setAccount(Account *account)
{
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
    QString u(url);
    // Entry names are visible to anyone browsing the credential store: a password
    // kept in the account URL (the command-line client does this) must not show there.
    if (const QUrl parsed(url); !parsed.password().isEmpty()) {
        u = parsed.toString(QUrl::RemovePassword);
    }
    if (u.isEmpty()) {
        qCWarning(lcCredentials) << "Empty url in keyChain, error!";
        return {};
    }
    if (user.isEmpty()) {
        qCWarning(lcCredentials) << "Error: User is empty!";
        return {};
    }

    if (!u.endsWith(QLatin1Char('/'))) {
        u.append(QLatin1Char('/'));
    }

    QString key = user + QLatin1Char(':') + u;
    if (!accountId.isEmpty()) {
        key += QLatin1Char(':') + accountId;
    }
    return QCoreApplication::applicationName() + QLatin1Char('_') + key;
}

} // namespace TBK
