/*
 * Keeps one account's connection state up to date and tells the rest of the program about it
 * through signals. Two timers drive it: one leads through slotCheckConnection and
 * checkConnectivity to a ConnectionValidator, whose result becomes the next State, and the other
 * sends a light request that ends a long retry wait once the server answers. Credentials come from
 * the keychain or the user in between, and while _waitingForNewCredentials is set no validator is
 * started. The retry count and its monotonic clock decide whether a timer tick may check at all.
 * Becoming connected also loads the server's list of navigation apps, which this object owns.
 */
#include "accounts/accountstate.h"

#include "accounts/remotewipe.h"
#include "base/guiclock.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "config/configfile.h"
#include "creds/httpcredentials.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/simplenetworkjob.h"
#include "services/pushnotifications.h"
#include "services/userstatusconnector.h"
#include "utility.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSettings>

namespace TBK {

Q_LOGGING_CATEGORY(lcAccountState, "pellaris.gui.account.state", QtInfoMsg)

namespace {
constexpr int checkIntervalMs = 62000;
// The cap is 8 * 62000 = 496000 ms, a little over eight minutes; slotCheckConnection never waits
// longer than this between two retries.
constexpr int maxBackoffMs = 8 * checkIntervalMs;

// An address without a port counts with its scheme's default, so that an https address with ":443"
// and one without it compare as equal. The 80 also covers other schemes, which ownServerIcon has
// refused before it compares ports.
int portOf(const QUrl &url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

// An app's icon is fetched, with the account's credentials, only from the account's own
// server (scheme, host and port); a path is taken on that server. Anything else (another
// host or port, a local file) is no icon at all.
QUrl ownServerIcon(const QUrl &accountUrl, const QString &icon)
{
    if (icon.isEmpty())
        return QUrl();
    // A relative icon takes its scheme, host and port from the account: "/apps/x.svg" stays on the
    // account's server and passes. "//other/x.svg" keeps only the scheme, so it fails on the host,
    // and an icon that names port 8443 fails for an account on 443.
    const QUrl url = accountUrl.resolved(QUrl(icon));
    const QString scheme = url.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        scheme != accountUrl.scheme().toLower() || url.host().compare(accountUrl.host(), Qt::CaseInsensitive) != 0 ||
        portOf(url) != portOf(accountUrl) || !url.userInfo().isEmpty()) {
        qCWarning(lcAccountState) << "Ignoring a navigation app icon that is not on the account's server:"
                                  << Utility::redactedUrl(url);
        return QUrl();
    }
    return url;
}
} // namespace

// The reconnection delay is drawn once per object: bounded(240000) gives 0 to 239999, so it lies
// between 60000 and 299999 ms. As it differs between clients, they do not all return at the same
// moment when a server comes out of maintenance. The account may be null; the timers run all the
// same, and the slots they call check for it.
AccountState::AccountState(const AccountPtr &account)
    : QObject()
    , _account(account)
    , _maintenanceToConnectedDelay(60000 + int(QRandomGenerator::global()->bounded(240000)))
{
    // Qt needs the types registered under these names to carry them through queued connections.
    qRegisterMetaType<AccountState *>("AccountState*");
    qRegisterMetaType<TBK::AccountState::State>("TBK::AccountState::State");
    qRegisterMetaType<TBK::ConnectionValidator::Status>("TBK::ConnectionValidator::Status");

    if (_account) {
        // Created without this object as its parent, so it is not deleted along with it; the
        // destructor hands it over with releaseWhenIdle.
        _remoteWipe = new RemoteWipe(_account);
        connect(_account.data(), &Account::invalidCredentials, this, &AccountState::slotHandleRemoteWipeCheck);
        connect(_account.data(), &Account::credentialsFetched, this, &AccountState::slotCredentialsFetched);
        connect(_account.data(), &Account::credentialsAsked, this, &AccountState::slotCredentialsAsked);
        connect(_account.data(), &Account::pushNotificationsReady, this, &AccountState::slotPushNotificationsReady);
        connect(_account.data(), &Account::serverUserStatusChanged, this, &AccountState::slotServerUserStatusChanged);
    }

    // The signal is sent on losing the connection too, hence the check. Listening here also covers
    // a connection that slotPushNotificationsReady reports without any validator.
    connect(this, &AccountState::isConnectedChanged, this, [this] {
        if (isConnected()) {
            fetchNavigationApps();
        }
    });

    connect(&_checkConnectionTimer, &QTimer::timeout, this, &AccountState::slotCheckConnection);
    _checkConnectionTimer.setInterval(checkIntervalMs);
    _checkConnectionTimer.start();
    connect(&_checkServerAvailibilityTimer, &QTimer::timeout, this, &AccountState::slotCheckServerAvailibility);
    _checkServerAvailibilityTimer.setInterval(checkIntervalMs);
    _checkServerAvailibilityTimer.start();

    // The first check waits for the event loop, so whoever creates the object can connect to its
    // signals before the first state change.
    QTimer::singleShot(0, this, &AccountState::slotCheckConnection);
}

AccountState::~AccountState()
{
    clearApps();
    // The remote wipe may still have a report to send; it ends itself afterwards.
    if (_remoteWipe) {
        _remoteWipe->releaseWhenIdle();
    }
}

RemoteWipe *AccountState::remoteWipe() const
{
    return _remoteWipe.data();
}

// The object has no parent: the caller takes it over.
AccountState *AccountState::createRestored(const AccountPtr &account)
{
    return new AccountState(account);
}

QString AccountState::stateString(State state)
{
    // There is no default branch, so a compiler can warn when a new State has no text; the return
    // after the switch catches a value outside the enum.
    switch (state) {
    case SignedOut:
        return tr("Signed out");
    case Disconnected:
        return tr("Disconnected");
    case Connected:
        return tr("Connected");
    case ServiceUnavailable:
        return tr("Service unavailable");
    case RedirectDetected:
        return tr("Redirect detected");
    case MaintenanceMode:
        return tr("Maintenance mode");
    case NetworkError:
        return tr("Network error");
    case ConfigurationError:
        return tr("Configuration error");
    case AskingCredentials:
        return tr("Asking Credentials");
    }
    return tr("Unknown account state");
}

void AccountState::setNotificationsEtagResponseHeader(const QByteArray &value)
{
    _notificationsEtagResponseHeader = value;
}

// checkConnectivity reads this time: while connected, a recent enough ETag check stands in for a
// connection check.
void AccountState::tagLastSuccessfulETagRequest(const QDateTime &tp)
{
    _timeOfLastETagCheck = tp;
}

// Each call returns an object of its own, already inside the account's group, so callers use keys
// relative to the account and need not leave the group again.
std::unique_ptr<QSettings> AccountState::settings()
{
    auto s = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    s->beginGroup(_account ? _account->id() : QString());
    return s;
}

// Besides storing the state, this starts the checks that follow from some changes, so a call can
// lead straight into checkConnectivity. stateChanged is sent even when the state stays the same;
// listeners must cope with repeats. isConnectedChanged is sent only on entering or leaving
// Connected.
void AccountState::setState(State state)
{
    if (_state != state) {
        qCInfo(lcAccountState) << "AccountState state change: " << stateString(_state) << "->" << stateString(state);
        const State oldState = _state;
        _state = state;

        if (_state == SignedOut) {
            // Forgetting the status also drops a pending maintenance wait: after the next sign-in
            // a Connected result is taken at once, as Undefined is not among the statuses that
            // delay it. _lastValidatorStatus is kept, as slotCheckConnection needs it.
            _connectionStatus = ConnectionValidator::Undefined;
        } else if (oldState == SignedOut && _state == Disconnected) {
            // A sign-in: check at once, not at the next timer tick.
            checkConnectivity();
        } else if (_state == ServiceUnavailable || _state == RedirectDetected) {
            // The running check ends on its own; a fresh one tells whether the server is back.
            _connectionValidator.clear();
            checkConnectivity();
        }
        if (oldState == Connected || _state == Connected) {
            emit isConnectedChanged();
            if (_state == Connected) {
                _retryCount = 0;
            }
        }
    }
    emit stateChanged(_state);
}

// Secrets and cookies go first and the state changes last, so that listeners to stateChanged
// already find them gone.
void AccountState::signOut()
{
    if (_account && _account->credentials()) {
        _account->credentials()->forgetSensitiveData();
    }
    if (_account) {
        _account->clearCookieJar();
    }
    setState(SignedOut);
}

void AccountState::signIn()
{
    if (_state == SignedOut) {
        _waitingForNewCredentials = false;
        setState(Disconnected);
    }
}

// Unlike signIn, this also forgets which certificates were rejected, so that the next check can
// judge them anew. The state is read again after that reset, and only an account that is still
// signed out moves to Disconnected.
void AccountState::trySignIn()
{
    if (isSignedOut() && _account) {
        _account->resetRejectedCertificates();
        if (isSignedOut()) {
            _waitingForNewCredentials = false;
            setState(Disconnected);
        }
    }
}

void AccountState::restartConnectivityCheck()
{
    if (isConnected()) {
        // setState starts a check by itself only when it comes from SignedOut, so the move from
        // Connected to Disconnected needs the explicit call below. Leaving Connected first also
        // gives a full check of server and login, and gets past the ETag shortcut.
        setState(Disconnected);
    }
    checkConnectivity();
}

// Queued, so the check runs from the event loop and not inside the caller; Qt drops the call if
// the object is destroyed before then. A null pointer is ignored.
void AccountState::scheduleCheckConnection(AccountState *accountState)
{
    if (accountState) {
        QMetaObject::invokeMethod(accountState, &AccountState::slotCheckConnection, Qt::QueuedConnection);
    }
}

// A negative clock means that no wait is running, so the check is made at once. The retry count
// stays: after four failures, a fifth one here still leads to a wait of 5 * 62000 = 310000 ms.
void AccountState::scheduleCheckAfterNetworkChange()
{
    _retryClockMs = -1;
    scheduleCheckConnection(this);
}

// Starts the wait that slotCheckConnection enforces. The clock is monotonic, so a changed system
// time neither shortens nor extends it.
void AccountState::countRetry()
{
    ++_retryCount;
    qCInfo(lcAccountState) << "connection retry count" << _retryCount;
    _retryClockMs = GuiClock::monotonicMs();
}

void AccountState::slotCheckConnection()
{
    if (_retryClockMs >= 0) {
        // The wait grows by one interval per failure, between 62000 and 496000 ms: a count of 0 or
        // 1 gives 62000, 3 gives 186000, and 8 or more gives 496000. The comparison below allows
        // one millisecond less, so that a tick landing just short of the limit is not put off by a
        // whole interval.
        const qint64 delay = qBound<qint64>(checkIntervalMs, qint64(_retryCount) * checkIntervalMs, maxBackoffMs);
        const qint64 elapsed = GuiClock::monotonicMs() - _retryClockMs;
        if (elapsed < delay - 1) {
            qCInfo(lcAccountState) << "timer has not expired: do not check now" << elapsed << delay;
            return;
        }
    }

    const auto *push = _account ? _account->pushNotifications() : nullptr;
    const bool pushReady = push && push->isReady();

    if (_state == SignedOut) {
        // An SSL error signs the account out by itself, so it is tried again on the timer; after
        // other sign-outs the account waits for the user. _connectionStatus cannot tell the two
        // apart, as setState resets it on signing out.
        if (_lastValidatorStatus == ConnectionValidator::SslError) {
            qCWarning(lcAccountState)
                << "Account is signed out due to SSL Handshake error. Going to perform a sign-in attempt...";
            trySignIn();
        }
        return;
    }
    // A configuration error and an open login prompt are not polled. With push notifications
    // ready, the timer makes no connection check either.
    if (_state == ConfigurationError || _state == AskingCredentials || pushReady) {
        return;
    }
    checkConnectivity();
}

// Starts at most one validator at a time and returns without a word to the caller when a check is
// not possible or not needed. It does not look at the retry wait, which only slotCheckConnection
// applies, so direct callers get their check at once.
void AccountState::checkConnectivity()
{
    qCInfo(lcAccountState) << "check connectivity";
    if (isSignedOut() || _waitingForNewCredentials || !_account) {
        return;
    }
    if (_connectionValidator) {
        qCWarning(lcAccountState) << "ConnectionValidator already running, ignoring" << _account->displayName();
        return;
    }
    auto *creds = _account->credentials();
    if (!creds) {
        return;
    }
    // A keychain that failed is asked again at every check, until it gives the password.
    if (!creds->wasFetched() || (!_keychainError.isEmpty() && !creds->ready())) {
        // Set before the request, as slotCredentialsFetched clears it: set afterwards, an answer
        // given during the call would leave the flag standing and block later checks. That slot
        // calls checkConnectivity again, so this check goes on from there.
        _waitingForNewCredentials = true;
        creds->fetchFromKeychain();
        return;
    }

    // The interval is read afresh at each check, so a changed setting counts from the next one.
    // With 30 seconds, an ETag check 30 seconds old still spares the connection check and one 31
    // seconds old does not.
    const qint64 pollSecs = std::chrono::duration_cast<std::chrono::seconds>(ConfigFile().remotePollInterval()).count();
    if (isConnected() && _timeOfLastETagCheck.isValid()) {
        const qint64 elapsed = _timeOfLastETagCheck.secsTo(GuiClock::currentDateTimeUtc());
        if (elapsed <= pollSecs) {
            qCDebug(lcAccountState) << _account->displayName() << "The last ETag check succeeded within the last "
                                    << pollSecs << "s (" << elapsed << "s). No connection check needed!";
            return;
        }
    }

    // The validator is given the errors of the previous check before the list is cleared for the
    // new result.
    auto *validator = new ConnectionValidator(AccountStatePtr(this), _connectionErrors);
    _connectionValidator = validator;
    _connectionErrors.clear();
    connect(validator, &ConnectionValidator::connectionResult, this, &AccountState::slotConnectionValidatorResult);
    connect(validator, &ConnectionValidator::connectionIssue, this, &AccountState::tellConnectionIssue);
    // A live connection only has its login checked. Otherwise the network manager and the SSL
    // configuration are reset first, so that nothing left from the failed connection carries over
    // into the full check.
    if (isConnected()) {
        validator->checkAuthentication();
    } else {
        _account->resetNetworkAccessManager();
        _account->setSslConfiguration(QSslConfiguration());
        validator->checkServerAndAuth();
    }
}

// Turns a validator's status into a State. Statuses are finer than states, for example
// StatusNotFound and Timeout both become NetworkError, so both are kept. Only some failures call
// countRetry and lengthen the wait.
void AccountState::slotConnectionValidatorResult(ConnectionValidator::Status status, const QStringList &errors)
{
    if (isSignedOut()) {
        qCWarning(lcAccountState) << "Signed out, ignoring" << status << (_account ? _account->url() : QUrl());
        return;
    }
    _lastValidatorStatus = status;

    // After a redirect, an outage or maintenance, the first Connected result only starts a clock.
    // With a delay of 90000 ms, the next check is set for 90100 ms later, and a Connected result
    // at 62000 ms is dropped. _connectionStatus must stay unchanged meanwhile, as it is what keeps
    // this branch active. If one of the three statuses returns, the clock is reset to -1 and the
    // wait begins again.
    if (status == ConnectionValidator::Connected &&
        (_connectionStatus == ConnectionValidator::StatusRedirect ||
            _connectionStatus == ConnectionValidator::ServiceUnavailable ||
            _connectionStatus == ConnectionValidator::MaintenanceMode)) {
        if (_maintenanceOverSinceMs < 0) {
            qCInfo(lcAccountState) << "AccountState reconnection: delaying for" << _maintenanceToConnectedDelay << "ms";
            _maintenanceOverSinceMs = GuiClock::monotonicMs();
            QTimer::singleShot(_maintenanceToConnectedDelay + 100, this, &AccountState::checkConnectivity);
            return;
        }
        const qint64 passed = GuiClock::monotonicMs() - _maintenanceOverSinceMs;
        if (passed < _maintenanceToConnectedDelay) {
            qCInfo(lcAccountState) << "AccountState reconnection: only" << passed << "ms have passed";
            return;
        }
    }

    // stateChanged still carries the old state here; it tells listeners that the status behind it
    // has changed. The new state, if there is one, follows from the switch.
    if (_connectionStatus != status) {
        qCInfo(lcAccountState) << "AccountState connection status change: " << _connectionStatus << "->" << status;
        _connectionStatus = status;
        emit stateChanged(_state);
    }
    _connectionErrors = errors;

    switch (status) {
    case ConnectionValidator::Connected:
        if (_state != Connected) {
            setState(Connected);
            qCInfo(lcAccountState) << "reset retry count";
            _retryCount = 0;
            // Set to the present and not to -1, so that the next timer check comes a full interval
            // after this success.
            _retryClockMs = GuiClock::monotonicMs();
            fetchNavigationApps();
            if (_account) {
                _account->trySetupPushNotifications();
            }
        }
        // Good news is sent only to a user who was told of the trouble, and once: the flag is
        // cleared before the signal.
        if (_connectionIssueTold) {
            _connectionIssueTold = false;
            emit connectionRestored(tr("Connection restored"),
                tr("%1 can be reached again. Syncing goes on.").arg(ConnectionValidator::serverName(_account)));
        }
        break;
    case ConnectionValidator::ServerVersionMismatch:
        setState(ConfigurationError);
        break;
    case ConnectionValidator::CredentialsNotReady:
    case ConnectionValidator::CredentialsWrong:
        handleInvalidCredentials();
        break;
    case ConnectionValidator::SslError:
        // Not a final sign-out: slotCheckConnection sees the SslError in _lastValidatorStatus and
        // tries to sign in again.
        setState(SignedOut);
        break;
    case ConnectionValidator::StatusNotFound:
    case ConnectionValidator::Timeout:
        setState(NetworkError);
        countRetry();
        break;
    case ConnectionValidator::StatusRedirect:
        // Resetting the clock makes the next Connected result begin a new wait instead of counting
        // from an earlier outage.
        _maintenanceOverSinceMs = -1;
        setState(RedirectDetected);
        break;
    case ConnectionValidator::ServiceUnavailable:
        _maintenanceOverSinceMs = -1;
        setState(ServiceUnavailable);
        break;
    case ConnectionValidator::MaintenanceMode:
        _maintenanceOverSinceMs = -1;
        setState(MaintenanceMode);
        break;
    case ConnectionValidator::Undefined:
    case ConnectionValidator::NotConfigured:
        setState(Disconnected);
        countRetry();
        break;
    }
}

void AccountState::tellConnectionIssue(const QString &title, const QString &message)
{
    _connectionIssueTold = true;
    emit connectionIssue(title, message);
}

// Asks the user for new credentials. The flag keeps further refusals from opening a second prompt
// and keeps checks from starting, until slotCredentialsAsked clears it.
void AccountState::handleInvalidCredentials()
{
    if (isSignedOut() || _waitingForNewCredentials || !_account) {
        return;
    }
    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url() << "asking user";
    _waitingForNewCredentials = true;
    setState(AskingCredentials);
    auto *creds = _account->credentials();
    if (!creds) {
        return;
    }
    if (creds->ready()) {
        creds->invalidateToken();
    }
    creds->askFromUser();
}

// The flag goes first, as checkConnectivity does nothing while it is set. Only HTTP credentials
// that are not ready and name an error count as a keychain failure; anything else goes on to the
// check.
void AccountState::slotCredentialsFetched(AbstractCredentials *credentials)
{
    _waitingForNewCredentials = false;
    const auto *http = qobject_cast<const HttpCredentials *>(credentials);
    if (http && !http->ready() && !http->fetchErrorString().isEmpty()) {
        waitForKeychain(http->fetchErrorString());
        return;
    }
    if (!_keychainError.isEmpty()) {
        qCInfo(lcAccountState) << "The keychain gave the password of" << (_account ? _account->url() : QUrl());
        _keychainError.clear();
        _connectionErrors.clear();
    }
    qCInfo(lcAccountState) << "Fetched credentials for" << (_account ? _account->url() : QUrl())
                           << "attempting to connect";
    checkConnectivity();
}

void AccountState::waitForKeychain(const QString &error)
{
    qCWarning(lcAccountState) << "The keychain cannot give the password of" << (_account ? _account->url() : QUrl())
                              << error;
    // Read before the new error overwrites it: the keychain is asked again at later checks, and
    // the user should hear of the same trouble once, not at each failure.
    const bool told = !_keychainError.isEmpty();
    _keychainError = error;
    // A check that began with the password now gone would only end in a login prompt, or
    // in "connected" with no password left: its result, even one already on its way, is
    // not taken.
    if (_connectionValidator) {
        _connectionValidator->disconnect(this);
        _connectionValidator->deleteLater();
        _connectionValidator.clear();
    }
    _connectionErrors =
        QStringList {tr("The app password of this account cannot be read from the keyring (%1). The keyring is "
                        "locked or not running: unlock it (log in to your desktop session, or open it in your "
                        "password manager, for example \"Passwords and Keys\"). The account connects by itself "
                        "once the keyring gives the password.")
                         .arg(error)};
    // Counted before the state changes, so that the wait is already running when listeners hear of
    // it.
    countRetry();
    setState(Disconnected);
    if (!told) {
        tellConnectionIssue(tr("Keyring unavailable"), _connectionErrors.first());
    }
}

// Receives the answer to the login prompt. Without usable credentials the account is signed out,
// which also stops the regular checks from asking again.
void AccountState::slotCredentialsAsked(AbstractCredentials *credentials)
{
    const bool ready = credentials && credentials->ready();
    qCInfo(lcAccountState) << "Credentials asked for" << (_account ? _account->url() : QUrl()) << "are they ready?"
                           << ready;
    _waitingForNewCredentials = false;
    if (!ready) {
        setState(SignedOut);
        return;
    }
    // A check begun with the old credentials has to go first: checkConnectivity ignores a call
    // while a validator is set.
    if (_connectionValidator) {
        _connectionValidator->deleteLater();
        _connectionValidator.clear();
    }
    checkConnectivity();
}

void AccountState::slotHandleRemoteWipeCheck()
{
    // While the keyring cannot give the app password, a refused request was sent without it
    // (or with one given up because the keyring would not keep it): that is no sign that the
    // server wants the user logged out, and a wipe could not be checked without it anyway.
    const auto *creds = _account ? _account->credentials() : nullptr;
    if (!_keychainError.isEmpty() && !(creds && creds->ready())) {
        qCInfo(lcAccountState) << "A request was refused while waiting for the keychain, keeping"
                               << (_account ? _account->url() : QUrl()) << "waiting";
        return;
    }
    signOut();
    qCInfo(lcAccountState) << "Invalid credentials for" << (_account ? _account->url() : QUrl())
                           << "checking for remote wipe request";
    _waitingForNewCredentials = false;
    setState(SignedOut);
}

// Finds out that a server is back before the retry wait is over. After eight failures the next
// regular check may be 496000 ms away, while this one is sent every 62000 ms unless the last is
// still running. States that need no such check, or that wait for the user, are skipped.
void AccountState::slotCheckServerAvailibility()
{
    if (!_account) {
        return;
    }
    if (_state == SignedOut || _state == Connected || _state == MaintenanceMode || _state == AskingCredentials) {
        qCInfo(lcAccountState) << "Skipping server availability check for account" << _account->davUser()
                               << "with state" << int(_state);
        return;
    }
    if (_availabilityProbe) {
        qCInfo(lcAccountState) << "The last availability probe of" << _account->davUser() << "is still running";
        return;
    }
    qCInfo(lcAccountState) << "Checking server availability for account" << _account->davUser();
    auto *job = _account->sendRequest(
        QByteArrayLiteral("GET"), Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/204")));
    job->setTimeout(ConnectionValidator::timeoutToUseMsec);
    _availabilityProbe = job;
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        // Only a 204 counts; a login page of some network that answers with 200 does not. The wait
        // and the count are then cleared, as slotCheckConnection would otherwise refuse the check
        // queued here.
        if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 204) {
            qCInfo(lcAccountState) << "Server is now available for account" << _account->davUser();
            _retryClockMs = -1;
            _retryCount = 0;
            QMetaObject::invokeMethod(this, &AccountState::slotCheckConnection, Qt::QueuedConnection);
        }
    });
}

void AccountState::slotPushNotificationsReady()
{
    if (_state != Connected) {
        setState(Connected);
    }
}

void AccountState::slotServerUserStatusChanged()
{
    if (!_account || !_account->userStatusConnector()) {
        return;
    }
    // Only "do not disturb" holds notifications back. The signal is sent when the answer changes,
    // not at each change of status.
    const bool allowed =
        _account->userStatusConnector()->userStatus().state() != UserStatus::OnlineStatus::DoNotDisturb;
    if (allowed != _isDesktopNotificationsAllowed) {
        _isDesktopNotificationsAllowed = allowed;
        emit desktopNotificationsAllowedChanged();
    }
}

// Navigation apps

AccountAppList AccountState::appList() const
{
    return _apps;
}

// Returns null for an empty or unknown id. The app still belongs to this object, and the next
// successful fetch replaces it, so the pointer should not be kept beyond hasFetchedNavigationApps.
AccountApp *AccountState::findApp(const QString &appId) const
{
    if (appId.isEmpty()) {
        return nullptr;
    }
    for (auto *app : _apps) {
        if (app->id() == appId) {
            return app;
        }
    }
    return nullptr;
}

void AccountState::clearApps()
{
    // Holders of the old pointers rebuild on hasFetchedNavigationApps, emitted right
    // after a replacement; deferring the deletion keeps their pointers valid until then.
    for (auto *app : qAsConst(_apps)) {
        app->deleteLater();
    }
    _apps.clear();
}

// Asks for the app list, naming the ETag of the list held now. If nothing has changed the server
// can answer 304 without a body, and the present list stays. The first request has no tag to send.
void AccountState::fetchNavigationApps()
{
    if (!_account) {
        return;
    }
    auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v2.php/core/navigation/apps"), this);
    if (!_navigationAppsEtagResponseHeader.isNull()) {
        job->addRawHeader(QByteArrayLiteral("If-None-Match"), _navigationAppsEtagResponseHeader);
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("absolute"), QStringLiteral("true"));
    job->addQueryParams(query);
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int jobStatusCode) {
        // A body that is not JSON counts with its reply's HTTP status, as for every OCS
        // job: a page answered with 200 is an empty list, not an error that keeps the old one.
        const QNetworkReply *reply = job->reply();
        const bool answered = reply && reply->error() == QNetworkReply::NoError;
        const int statusCode = json.isNull() && jobStatusCode == 0 && answered
            ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
            : jobStatusCode;
        // An OCS reply reports success as 100 or 200, depending on the version of its interface;
        // 304 comes from HTTP itself. Other codes go to slotOcsError, which leaves the list as it
        // is.
        if (statusCode == 100 || statusCode == 200 || statusCode == 304) {
            if (reply && reply->hasRawHeader("ETag")) {
                slotEtagResponseHeaderReceived(reply->rawHeader("ETag"), statusCode);
            }
            slotNavigationAppsFetched(json, statusCode);
        } else {
            slotOcsError(statusCode,
                json.object()
                    .value(QStringLiteral("ocs"))
                    .toObject()
                    .value(QStringLiteral("meta"))
                    .toObject()
                    .value(QStringLiteral("message"))
                    .toString());
        }
    });
    job->start();
}

void AccountState::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    // The tag is taken only with a 200, the answer that brings a new list, so it keeps describing
    // the list held here.
    if (statusCode == 200) {
        qCDebug(lcAccountState) << "New navigation apps ETag Response Header received " << value;
        _navigationAppsEtagResponseHeader = value;
    }
}

void AccountState::slotOcsError(int statusCode, const QString &message)
{
    qCDebug(lcAccountState) << "Error " << statusCode << " while fetching new navigation apps: " << message;
}

void AccountState::slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode)
{
    if (!_account) {
        return;
    }
    if (statusCode == 304) {
        qCWarning(lcAccountState) << "Status code " << statusCode << " Not Modified - No new navigation apps.";
        return;
    }
    // The old apps go even when the reply holds none: a missing or odd "data" reads as an empty
    // array and leaves the list empty.
    clearApps();
    if (!reply.isEmpty()) {
        const auto data =
            reply.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
        for (const auto &value : data) {
            const auto app = value.toObject();
            // Missing fields read as empty strings, and an icon that is refused leaves an empty
            // address; the app is listed all the same.
            _apps.append(new AccountApp(app.value(QStringLiteral("name")).toString(),
                QUrl(app.value(QStringLiteral("href")).toString()), app.value(QStringLiteral("id")).toString(),
                ownServerIcon(_account->url(), app.value(QStringLiteral("icon")).toString()), this));
        }
    }
    // Sent once the list is complete, and for an empty list too, as holders of the old pointers
    // must let go of them now.
    emit hasFetchedNavigationApps();
}

AccountApp::AccountApp(const QString &name, const QUrl &url, const QString &id, const QUrl &iconUrl, QObject *parent)
    : QObject(parent)
    , _name(name)
    , _url(url)
    , _id(id)
    , _iconUrl(iconUrl)
{ }

} // namespace TBK
