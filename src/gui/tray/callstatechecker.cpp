/*
 * Follows a ringing call until it is joined elsewhere, abandoned or has rung long enough. A new
 * token or account goes through reset into setChecking, which starts two timers: one triggers
 * polls, the other ends the ringing. A poll sends a JsonApiJob whose reply reaches
 * slotCallStateReceived, and each of the three endings both calls setChecking(false) and emits
 * stopNotifying. A poll that cannot run or fails changes nothing, and the next tick tries again.
 */
#include "tray/callstatechecker.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "accounts/accountstate.h"
#include "base/guiclock.h"
#include "base/openexternal.h"
#include "networkjobs/jsonapijob.h"
#include "tray/chirrowtoken.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcCallStateChecker, "pellaris.gui.callstatechecker", QtInfoMsg)

namespace {
constexpr int statusCheckIntervalMs = 5000;
constexpr int notificationTimeoutMs = 60000;
} // namespace

CallStateChecker::CallStateChecker(QObject *parent)
    : QObject(parent)
{
    // The timers are set up here but stay idle until setChecking(true).
    _statusCheckTimer.setSingleShot(false);
    _statusCheckTimer.setInterval(statusCheckIntervalMs);
    connect(&_statusCheckTimer, &QTimer::timeout, this, &CallStateChecker::slotStatusCheckTimerElapsed);
    _notificationTimer.setSingleShot(true);
    _notificationTimer.setInterval(notificationTimeoutMs);
    connect(&_notificationTimer, &QTimer::timeout, this, &CallStateChecker::slotNotificationTimerElapsed);
}

// Equal values are not filtered out: setting the same token again also restarts the minute.
void CallStateChecker::setToken(const QString &token)
{
    _token = token;
    emit tokenChanged();
    reset();
}

void CallStateChecker::setAccountState(AccountState *accountState)
{
    _accountState = accountState;
    emit accountStateChanged();
    reset();
}

// Off and on again, so checkingChanged is emitted twice and a poll for the former token no longer
// blocks the next one.
void CallStateChecker::reset()
{
    qCInfo(lcCallStateChecker) << "Resetting call check";
    setChecking(false);
    setChecking(true);
}

// Calling it with true while checking runs is allowed: it takes a new start time and both timers
// begin again.
void CallStateChecker::setChecking(bool checking)
{
    if (checking) {
        qCInfo(lcCallStateChecker) << "Starting to check state of call with token:" << _token;
        _checkingSinceMs = GuiClock::monotonicMs();
        _notificationTimer.start();
        _statusCheckTimer.start();
    } else {
        qCInfo(lcCallStateChecker) << "Stopping checking of call state for call with token:" << _token;
        _notificationTimer.stop();
        _statusCheckTimer.stop();
        // A running poll is not aborted; its reply is still read.
        _stateCheckJob.clear();
    }
    _checking = checking;
    emit checkingChanged();
}

void CallStateChecker::slotStatusCheckTimerElapsed()
{
    // The ringing ends after a minute by the GUI clock as well, which tests can move.
    if (GuiClock::monotonicMs() - _checkingSinceMs >= notificationTimeoutMs) {
        slotNotificationTimerElapsed();
        return;
    }
    // The QPointer turns null when the job is deleted, which lets the next tick poll again.
    if (_stateCheckJob)
        return; // one poll at a time
    startCallStateCheck();
}

void CallStateChecker::slotNotificationTimerElapsed()
{
    qCInfo(lcCallStateChecker) << "Notification timer elapsed, stopping call checking of call with token:" << _token;
    setChecking(false);
    emit stopNotifying();
}

void CallStateChecker::startCallStateCheck()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // A missing or offline account just skips this poll; the timers run on.
    if (!_accountState || !_accountState->isConnected() || !account || !account->credentials() ||
        !account->credentials()->ready()) {
        qCInfo(lcCallStateChecker) << "Could not connect, can't check call state.";
        return;
    }
    if (_token.isEmpty()) {
        qCInfo(lcCallStateChecker) << "No call token set, can't check without it.";
        return;
    }
    // The token becomes a path segment: one from a broken server could name another endpoint.
    if (!isValidConversationToken(_token)) {
        qCWarning(lcCallStateChecker) << "Not checking a call with a malformed token";
        return;
    }
    qCInfo(lcCallStateChecker) << "Checking state of call with token: " << _token;

    // From server 22.0.0 on the v4 call API is used. slotCallStateReceived repeats this test to
    // read the matching field, so the two must change together.
    const bool v4 = account->serverVersionInt() >= Account::makeServerVersion(22, 0, 0);
    const QString path = QStringLiteral("ocs/v2.php/apps/chattock/") +
        (v4 ? QStringLiteral("api/v4/call/") : QStringLiteral("api/v1/call/")) + _token;
    // As parent, this object deletes a job still alive when it is destroyed. The signal is
    // connected before start, so no reply can be missed.
    _stateCheckJob = new JsonApiJob(account, path, this);
    connect(_stateCheckJob.data(), &JsonApiJob::jsonReceived, this, &CallStateChecker::slotCallStateReceived);
    _stateCheckJob->setVerb(SimpleApiJob::Verb::Get);
    _stateCheckJob->start();
}

void CallStateChecker::slotCallStateReceived(const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200) {
        qCInfo(lcCallStateChecker) << "Failed to retrieve call state data. Server returned status code: " << statusCode;
        return;
    }
    const QJsonValue data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
    const QJsonArray participants = data.toArray();
    // toArray gives an empty array for a missing or malformed value as well; isArray keeps such a
    // reply from passing for an abandoned call.
    if (data.isArray() && participants.isEmpty()) {
        qCInfo(lcCallStateChecker) << "Call has no participants and has therefore been abandoned.";
        emit stopNotifying();
        setChecking(false);
        return;
    }

    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!account)
        return;
    const bool v4 = account->serverVersionInt() >= Account::makeServerVersion(22, 0, 0);
    const QString ownId = account->davUser();
    for (const auto &value : participants) {
        const QJsonObject participant = value.toObject();
        const QString id = participant.value(v4 ? QStringLiteral("actorId") : QStringLiteral("userId")).toString();
        // A participant without the id field yields an empty string, which an empty own ID would
        // match; the first test prevents that.
        if (!ownId.isEmpty() && id == ownId) {
            qCInfo(lcCallStateChecker) << "Found own account ID in participants list, meaning call has been joined.";
            emit stopNotifying();
            setChecking(false);
            return;
        }
    }
}

bool CallStateChecker::openCallLink(const QString &link) const
{
    // StrictMode makes a malformed link invalid, where the default mode would try to repair it.
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qCWarning(lcCallStateChecker) << "Not opening a call link that is not a web address";
        return false;
    }
    return OpenExternal::openUrl(url);
}

} // namespace TBK
