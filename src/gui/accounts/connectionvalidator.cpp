/*
 * Runs one connection check of an account as a chain of asynchronous steps: proxy setup, redirect
 * probe, server status, an authenticated PROPFIND, capabilities, user info and encryption setup.
 * The slot that receives a step's reply either starts the next step or ends the check through
 * deliverResult, which emits the status with the collected _errors and schedules this object's
 * deletion. An instance therefore serves a single check. Along the way it updates the shared
 * Account with its proxy, URL, server version, capabilities and HTTP/2 support, so even a check
 * that fails late leaves those changes behind.
 */
#include "accounts/connectionvalidator.h"

#include "accounts/accountstate.h"
#include "accounts/userinfo.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "account/capabilitiesreply.h"
#include "account/clientproxy.h"
#include "encryption/clientsideencryption.h"
#include "networkjobs/checkredirectcostfreeurljob.h"
#include "networkjobs/checkserverjob.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/propfindjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

namespace TBK {

Q_LOGGING_CATEGORY(lcConnectionValidator, "pellaris.sync.connectionvalidator", QtInfoMsg)

QString ConnectionValidator::serverName(const AccountPtr &account)
{
    // Leaves scheme, host and port, so no user name or path ends up in messages shown to the user.
    // A null account gives an empty string.
    return account ? account->url().toDisplayString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                         QUrl::RemoveFragment | QUrl::StripTrailingSlash)
                   : QString();
}

// previousErrors are the errors of the check before this one; deliverResult compares against them
// to avoid telling the same issue again. The account is taken from the parameter, so a null state
// simply yields a null account, which the check answers with NotConfigured.
ConnectionValidator::ConnectionValidator(
    const AccountStatePtr &accountState, const QStringList &previousErrors, QObject *parent)
    : QObject(parent)
    , _previousErrors(previousErrors)
    , _accountState(accountState)
    , _account(accountState ? accountState->account() : AccountPtr())
{ }

ConnectionValidator::~ConnectionValidator() = default;

// Connect to the result signals before calling this: without an account the result is emitted
// inside the call.
void ConnectionValidator::checkServerAndAuth()
{
    if (!_account) {
        _errors << tr("No Pellaris account configured");
        deliverResult(NotConfigured);
        return;
    }
    qCDebug(lcConnectionValidator) << "Checking server and authentication";
    // Read in slotAuthSuccess: when set, a successful login continues with capabilities and user
    // info instead of ending the check there.
    _isCheckingServerAndAuth = true;

    if (ClientProxy::isUsingSystemDefault()) {
        qCDebug(lcConnectionValidator) << "Trying to look up system proxy";
        ClientProxy::lookupSystemProxyAsync(
            _account->url(), this, [this](const QNetworkProxy &proxy) { systemProxyLookupDone(proxy); });
    } else {
        // The application-wide proxy applies to the account's requests.
        _account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        // Queued, so the first request starts only after the caller has returned to the event
        // loop.
        QMetaObject::invokeMethod(this, &ConnectionValidator::slotCheckRedirectCostFreeUrl, Qt::QueuedConnection);
    }
}

void ConnectionValidator::systemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (!_account) {
        qCWarning(lcConnectionValidator) << "Bailing out, Account had been deleted";
        return;
    }
    if (proxy.type() != QNetworkProxy::NoProxy) {
        qCInfo(lcConnectionValidator) << "Setting QNAM proxy to be system proxy"
                                      << ClientProxy::printQNetworkProxy(proxy);
    } else {
        qCInfo(lcConnectionValidator) << "No system proxy set by OS";
    }
    // Set for NoProxy as well, so that a proxy left on the manager by an earlier check does not
    // stay in use.
    _account->networkAccessManager()->setProxy(proxy);
    slotCheckRedirectCostFreeUrl();
}

void ConnectionValidator::slotCheckRedirectCostFreeUrl()
{
    auto *job = new CheckRedirectCostFreeUrlJob(_account, this);
    job->setTimeout(timeoutToUseMsec);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckRedirectCostFreeUrlJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    connect(job, &CheckRedirectCostFreeUrlJob::jobFinished, this,
        &ConnectionValidator::slotCheckRedirectCostFreeUrlFinished);
    job->start();
}

// The unsigned cast folds both bounds into one comparison: 301 gives 0 and 307 gives 6, both
// redirects, while 308 gives 7 and 200 or 0 wrap round to huge values. Anything outside the range,
// error codes included, moves on to the server check, which judges the server itself.
void ConnectionValidator::slotCheckRedirectCostFreeUrlFinished(int statusCode)
{
    // 301..307: something on the way (a captive portal, a proxy) redirects the connection.
    if (unsigned(statusCode - 301) <= 6u) {
        qCInfo(lcConnectionValidator) << "The redirect probe was answered with" << statusCode;
        deliverResult(StatusRedirect);
        return;
    }
    slotCheckServerAndAuth();
}

void ConnectionValidator::slotCheckServerAndAuth()
{
    auto *job = new CheckServerJob(_account, this);
    job->setTimeout(timeoutToUseMsec);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckServerJob::instanceFound, this, &ConnectionValidator::slotStatusFound);
    connect(job, &CheckServerJob::instanceNotFound, this, &ConnectionValidator::slotNoStatusFound);
    connect(job, &CheckServerJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    job->start();
}

void ConnectionValidator::slotStatusFound(const QUrl &url, const QJsonObject &info)
{
    const QString version = CheckServerJob::version(info);
    qCInfo(lcConnectionValidator) << url << CheckServerJob::versionString(info) << "(" << version << ")";

    // Done before the version and maintenance tests, so a changed URL is kept and saved even if
    // one of them ends the check. Later requests and error texts then use the new URL.
    if (url != _account->url()) {
        _account->setUrl(url);
        emit _account->wantsAccountSaved(_account.data());
    }
    // A server that gives no version is not refused here; the capabilities reply may still bring
    // one. On false the result has already been delivered, so just return.
    if (!version.isEmpty() && !setAndCheckServerVersion(version)) {
        return;
    }
    // Going through QVariant accepts the JSON boolean true as well as the string "true"; a missing
    // key converts to false.
    if (info.value(QStringLiteral("maintenance")).toVariant().toBool()) {
        deliverResult(MaintenanceMode);
        return;
    }
    // Leaves the job's signal handler before the next request starts; the call is dropped if this
    // object is destroyed first.
    QTimer::singleShot(0, this, &ConnectionValidator::checkAuthentication);
}

// Both error texts below are delivered as StatusNotFound; the reply and the job may be null, hence
// the guards.
void ConnectionValidator::slotNoStatusFound(QNetworkReply *reply)
{
    auto *job = qobject_cast<CheckServerJob *>(sender());
    const QString jobError = job ? job->errorString() : (reply ? reply->errorString() : QString());
    qCWarning(lcConnectionValidator) << (reply ? reply->error() : QNetworkReply::NoError)
                                     << (reply ? reply->errorString() : QString()) << jobError
                                     << (reply ? reply->peek(1024) : QByteArray());
    // Delivered without an error text, so deliverResult emits no connectionIssue for it.
    if (reply && reply->error() == QNetworkReply::SslHandshakeFailedError) {
        deliverResult(SslError);
        return;
    }
    auto *creds = _account->credentials();
    if (creds && reply && creds->stillValid(reply)) {
        // "Connection refused" alone does not say which server of which account.
        _errors.append(tr("Could not connect to %1: %2").arg(serverName(_account), jobError));
    } else {
        _errors.append(tr("Authentication error: Either username or password are wrong."));
    }
    deliverResult(StatusNotFound);
}

void ConnectionValidator::slotJobTimeout(const QUrl &url)
{
    qCWarning(lcConnectionValidator) << "Timeout of" << url;
    _errors.append(tr("%1 did not answer in time.").arg(serverName(_account)));
    deliverResult(Timeout);
}

void ConnectionValidator::checkAuthentication()
{
    if (!_account) {
        _errors << tr("No Pellaris account configured");
        deliverResult(NotConfigured);
        return;
    }
    // Missing or not yet loaded credentials are not an error of the login: the status alone tells
    // the receiver, with no text added.
    auto *creds = _account->credentials();
    if (!creds || !creds->ready()) {
        deliverResult(CredentialsNotReady);
        return;
    }
    qCDebug(lcConnectionValidator) << "Checking authentication of" << _account->url();
    // Only whether the server accepts the request matters; slotAuthSuccess ignores the returned
    // property.
    auto *job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setTimeout(timeoutToUseMsec);
    job->setProperties({QByteArrayLiteral("getlastmodified")});
    connect(job, &PropfindJob::result, this, &ConnectionValidator::slotAuthSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &ConnectionValidator::slotAuthFailed);
    job->start();
}

// The order of the tests decides the status: a failed TLS handshake is sorted out before the
// credentials are judged, and the HTTP status is looked at only once they count as valid.
void ConnectionValidator::slotAuthFailed(QNetworkReply *reply)
{
    auto *job = qobject_cast<PropfindJob *>(sender());
    // Also the outcome for errors without a status of their own: an HTTP 500 with valid
    // credentials is delivered as Timeout, with its error text.
    Status stat = Timeout;
    auto *creds = _account->credentials();

    if (reply && reply->error() == QNetworkReply::SslHandshakeFailedError) {
        _errors << (job ? job->errorStringParsingBody() : reply->errorString());
        stat = SslError;
    } else if (reply &&
        (reply->error() == QNetworkReply::AuthenticationRequiredError || !creds || !creds->stillValid(reply))) {
        qCWarning(lcConnectionValidator) << "******** Password is wrong!" << reply->error() << "for" << _account->url();
        _errors << tr("The provided credentials are not correct");
        stat = CredentialsWrong;
    } else if (reply && reply->error() != QNetworkReply::NoError) {
        const QString error = job ? job->errorStringParsingBody() : reply->errorString();
        // Without an HTTP status the server was not reached at all: say which one.
        _errors << (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
                ? error
                : tr("Could not connect to %1: %2").arg(serverName(_account), error));
        // A 503 drops the text just added, so the receiver gets ServiceUnavailable and no
        // connectionIssue is emitted. Without an HTTP status toInt() gives 0 and the text stays.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 503) {
            _errors.clear();
            stat = ServiceUnavailable;
        }
    }
    deliverResult(stat);
}

void ConnectionValidator::slotAuthSuccess()
{
    _errors.clear();
    if (!_isCheckingServerAndAuth) {
        deliverResult(Connected);
        return;
    }
    auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/capabilities"), this);
    job->setTimeout(timeoutToUseMsec);
    connect(job, &JsonApiJob::jsonReceived, this, &ConnectionValidator::slotCapabilitiesRecieved);
    job->start();
}

void ConnectionValidator::slotCapabilitiesRecieved(const QJsonDocument &json)
{
    const CapabilitiesReply reply = CapabilitiesReply::parse(json);
    const QJsonObject &caps = reply.capabilities;
    qCInfo(lcConnectionValidator) << "Server capabilities" << caps;
    // Stored before the version test, so the account has the new capabilities even if that test
    // ends the check.
    _account->setCapabilities(caps.toVariantMap());

    const QString &serverVersion = reply.serverVersion;
    if (!serverVersion.isEmpty() && !setAndCheckServerVersion(serverVersion)) {
        return;
    }

    // Missing keys yield empty objects and strings, so a server without direct editing leads to a
    // call with an empty URL and etag.
    const auto directEditing =
        caps.value(QStringLiteral("files")).toObject().value(QStringLiteral("directEditing")).toObject();
    _account->fetchDirectEditors(QUrl(directEditing.value(QStringLiteral("url")).toString()),
        directEditing.value(QStringLiteral("etag")).toString());

    auto *userInfo = new UserInfo(_accountState.data(), true, true, this);
    connect(userInfo, &UserInfo::fetchedLastInfo, this, &ConnectionValidator::slotUserFetched);
    userInfo->setActive(true);
}

void ConnectionValidator::slotUserFetched(UserInfo *userInfo)
{
    // deleteLater takes effect only on a later event-loop turn, so the object is deactivated
    // first.
    if (userInfo) {
        userInfo->setActive(false);
        userInfo->deleteLater();
    }
    // No encryption setup is started for a check that already has its result.
    if (_delivered) {
        return;
    }
    // Connected before initialize(), so a finish signalled during that call is not lost. The
    // lambda does not look at how the setup went: its end alone makes the account Connected.
    auto *e2e = _account->e2e();
    connect(e2e, &ClientSideEncryption::initializationFinished, this, [this] { deliverResult(Connected); });
    e2e->initialize(_account);
}

// Returns false after delivering ServerVersionMismatch itself, so callers must stop without
// delivering again. Call it directly from the slot of a network job, because it reads sender().
bool ConnectionValidator::setAndCheckServerVersion(const QString &version)
{
    qCInfo(lcConnectionValidator) << _account->url() << "has server version" << version;
    _account->setServerVersion(version);

    // The version number is read back from the account, so setServerVersion must come first. Zero
    // is let through rather than taken as too old, and the strict comparison accepts 7.0.0 itself.
    if (_account->serverVersionInt() != 0 && _account->serverVersionInt() < Account::makeServerVersion(7, 0, 0)) {
        _errors.append(tr("The configured server for this client is too old"));
        _errors.append(tr("Please update to the latest server and restart the client."));
        deliverResult(ServerVersionMismatch);
        return false;
    }

    // sender() is still the job whose signal is being handled, since this runs inside its slot;
    // called later from the event loop it would be lost and the HTTP/2 flag would keep its old
    // value.
    if (auto *job = qobject_cast<AbstractNetworkJob *>(sender())) {
        if (auto *reply = job->reply()) {
            _account->setHttp2Supported(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
        }
    }
    return true;
}

void ConnectionValidator::deliverResult(Status status)
{
    // One result per check, whatever chain of replies led here.
    if (_delivered) {
        return;
    }
    // Set before emitting, so a receiver that causes another delivery from its slot cannot produce
    // a second result.
    _delivered = true;
    emit connectionResult(status, _errors);

    // Compares the bare errors, before the hint is added. If three checks in a row fail with the
    // same list, and each is given the previous one's errors, only the first emits
    // connectionIssue.
    if (!_errors.isEmpty() && _errors != _previousErrors) {
        // The tray shows it as a warning: a desktop notification, whose body is plain
        // text (markup in it is escaped), one error a line.
        QString message = _errors.join(QLatin1Char('\n'));
        if (status == StatusNotFound || status == Timeout) {
            message += QLatin1Char('\n') +
                tr("The client tries again by itself. If this lasts, check your network connection and whether "
                   "the server is running.");
        }
        qCWarning(lcConnectionValidator) << "Connection issue:" << message;
        emit connectionIssue(tr("Connection issue"), message);
    }
    // Deferred because this usually runs inside a slot called by one of the child jobs. Replies
    // may still arrive until then; _delivered keeps them from giving a result.
    deleteLater();
}

} // namespace TBK
