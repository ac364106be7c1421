/*
 * Polls the server for the user's record and hands what it learns to the account and to listeners.
 * canGetInfo() decides whether a request may go out; slotAccountStateChanged() sends one at once
 * or waits out the rest of the interval. An accepted reply flows through slotUpdateLastInfo(),
 * which updates the account and the quota and starts the timer again, then through the avatar
 * request if one is wanted, and ends in fetchedLastInfo. `_lastInfoReceived` and
 * `_jobRestartTimer` together set the pace, and nothing is fetched until setActive(true).
 */
#include "accounts/userinfo.h"

#include "accounts/accountstate.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "networkjobs/avatarjob.h"
#include "networkjobs/jsonapijob.h"

#include <QJsonObject>
#include <QLoggingCategory>

#include <cmath>

namespace TBK {

Q_LOGGING_CATEGORY(lcUserInfo, "pellaris.gui.userinfo", QtInfoMsg)

UserInfo::UserInfo(
    AccountState *accountState, bool allowDisconnectedAccountState, bool fetchAvatarImage, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _allowDisconnectedAccountState(allowDisconnectedAccountState)
    , _fetchAvatarImage(fetchAvatarImage)
{
    if (accountState) {
        connect(accountState, &AccountState::stateChanged, this, &UserInfo::slotAccountStateChanged);
    }
    connect(&_jobRestartTimer, &QTimer::timeout, this, &UserInfo::slotFetchInfo);
    // Replies and failures start the timer again themselves. A repeating timer would go on at the
    // 5 s of a failure, less than the 20 s a request may take, and slotFetchInfo() would drop a
    // slow request before its answer came.
    _jobRestartTimer.setSingleShot(true);
}

void UserInfo::setActive(bool active)
{
    _active = active;
    slotAccountStateChanged();
}

bool UserInfo::canGetInfo() const
{
    if (!_accountState || !_active) {
        return false;
    }
    const auto account = _accountState->account();
    return account && (_accountState->isConnected() || _allowDisconnectedAccountState) && account->credentials() &&
        account->credentials()->ready();
}

void UserInfo::slotAccountStateChanged()
{
    if (!canGetInfo()) {
        _jobRestartTimer.stop();
        return;
    }
    const qint64 elapsed = _lastInfoReceived.isNull() ? -1 : _lastInfoReceived.msecsTo(QDateTime::currentDateTime());
    if (_lastInfoReceived.isNull() || elapsed >= defaultIntervalMs) {
        slotFetchInfo();
    } else {
        // Waits out only what is left of the interval: with a reply 12000 ms old, the timer runs
        // for 18000 ms. Frequent state changes thus cause no extra requests once a reply has come
        // in.
        _jobRestartTimer.start(defaultIntervalMs - int(elapsed));
    }
}

void UserInfo::slotRequestFailed()
{
    _lastQuotaTotalBytes = 0;
    _lastQuotaUsedBytes = 0;
    _jobRestartTimer.start(failIntervalMs);
}

void UserInfo::slotFetchInfo()
{
    // A reply that arrives after deactivation still starts the timer, so its timeout has to ask
    // again whether a request is allowed.
    if (!canGetInfo()) {
        return;
    }
    if (_job) {
        // Its late answer goes with it.
        _job->disconnect(this);
        _job->deleteLater();
    }
    auto *job = new JsonApiJob(_accountState->account(), QStringLiteral("ocs/v1.php/cloud/user"), this);
    job->setTimeout(timeoutMs);
    connect(job, &JsonApiJob::jsonReceived, this, &UserInfo::slotUpdateLastInfo);
    connect(job, &JsonApiJob::networkError, this, &UserInfo::slotRequestFailed);
    job->start();
    _job = job;
}

void UserInfo::slotUpdateLastInfo(const QJsonDocument &json)
{
    // A reply that outlived its account state has nobody to speak for.
    if (!_accountState || !_accountState->account()) {
        return;
    }
    const auto account = _accountState->account();
    const auto data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();

    const QString id = data.value(QStringLiteral("id")).toString();
    if (!id.isEmpty()) {
        // The comparison ignores case, and setDavUser() below takes over the server's spelling. A
        // different user ends the handling before the timer is started, so polling pauses until
        // the state changes or slotFetchInfo() is called.
        if (id.compare(account->davUser(), Qt::CaseInsensitive) != 0) {
            qCInfo(lcUserInfo) << "Authenticated with the wrong user! Please login with the account:"
                               << account->prettyName();
            if (account->credentials()) {
                account->credentials()->askFromUser();
            }
            return;
        }
        account->setDavUser(id);
    }

    const QString displayName = data.value(QStringLiteral("display-name")).toString();
    if (!displayName.isEmpty()) {
        account->setDavDisplayName(displayName);
    }

    const auto quota = data.value(QStringLiteral("quota")).toObject();
    // Truncated towards zero; numbers beyond 64 bits (or not finite) count as 0.
    const auto toBytes = [](double value) {
        // Casting a double outside the range of qint64 is undefined in C++; 9.2e18 lies just below
        // the limit of about 9.223e18. So 1536.7 gives 1536 and 1e19 gives 0.
        return std::isfinite(value) && std::fabs(value) < 9.2e18 ? qint64(value) : qint64(0);
    };
    const auto used = toBytes(quota.value(QStringLiteral("used")).toDouble());
    const auto total = toBytes(quota.value(QStringLiteral("quota")).toDouble());
    if (_lastInfoReceived.isNull() || _lastQuotaUsedBytes != used || _lastQuotaTotalBytes != total) {
        _lastQuotaUsedBytes = used;
        _lastQuotaTotalBytes = total;
        emit quotaUpdated(_lastQuotaTotalBytes, _lastQuotaUsedBytes);
    }

    _jobRestartTimer.start(defaultIntervalMs);
    _lastInfoReceived = QDateTime::currentDateTime();

    if (_fetchAvatarImage) {
        auto *job = new AvatarJob(account, account->davUser(), 128, this);
        job->setTimeout(timeoutMs);
        connect(job, &AvatarJob::avatarPixmap, this, &UserInfo::slotAvatarImage);
        job->start();
    } else {
        emit fetchedLastInfo(this);
    }
}

void UserInfo::slotAvatarImage(const QImage &img)
{
    if (!_accountState || !_accountState->account()) {
        return;
    }
    _accountState->account()->setAvatar(img);
    emit fetchedLastInfo(this);
}

} // namespace TBK
