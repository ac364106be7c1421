/*
 * Logs an account in through the browser. A first POST fetches a login link, a poll token and a
 * poll endpoint; the link is opened or copied, and a one-second timer then counts down to POSTs of
 * the token, until a reply brings the login name and app password, which leave through result().
 * _isBusy admits one request or tick at a time, and _hasToken keeps the timer and slotPollNow()
 * idle until a link has arrived. A reply that fails an address check leaves _isBusy set, which
 * turns away every later call.
 */
#include "creds/flow2auth.h"

#include "base/openexternal.h"

#include "account/account.h"
#include "config/configfile.h"
#include "networkjobs/simplenetworkjob.h"
#include "utility.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

#include <pwd.h>
#include <unistd.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcFlow2auth, "pellaris.sync.credentials.flow2auth", QtInfoMsg)

namespace {
// An upper bound: a job whose own timeout is shorter, say 10000, keeps it, while one of 300000 is
// cut to 30000.
constexpr qint64 requestTimeoutMs = 30000;

struct ParsedReply
{
    QJsonObject json;
    QJsonParseError parseError {};
};

// Consumes the body, so the result is handed on to errorText() instead of reading the reply again.
// Valid JSON that is not an object, such as a list, gives an empty object without a parse error;
// callers therefore test isEmpty() as well.
ParsedReply parse(QNetworkReply *reply)
{
    ParsedReply parsed;
    const QByteArray body = reply->read(Flow2Auth::maxReplySize);
    parsed.json = QJsonDocument::fromJson(body, &parsed.parseError).object();
    return parsed;
}

// For replies already found unusable. The most telling cause wins: the server's own "error" field,
// even on a failed request, then the network error, then the parse error, and last missing fields.
// Server text is escaped because the messages are markup.
QString errorText(QNetworkReply *reply, const ParsedReply &parsed)
{
    const QString serverError = parsed.json.value(QStringLiteral("error")).toString();
    if (!serverError.isEmpty()) {
        return Flow2Auth::tr("Error returned from the server: <em>%1</em>").arg(serverError.toHtmlEscaped());
    }
    if (reply->error() != QNetworkReply::NoError) {
        return Flow2Auth::tr("There was an error accessing the \"token\" endpoint: <br><em>%1</em>")
            .arg(reply->errorString().toHtmlEscaped());
    }
    if (parsed.parseError.error != QJsonParseError::NoError) {
        return Flow2Auth::tr("Could not parse the JSON returned from the server: <br><em>%1</em>")
            .arg(parsed.parseError.errorString());
    }
    return Flow2Auth::tr("The reply from the server did not contain all expected fields");
}

QString osUserName()
{
    // getpwuid() gives null when the user id has no entry; the empty name then means that no user
    // is prefilled.
    const passwd *pw = getpwuid(getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

int defaultPort(const QString &scheme)
{
    return scheme == QLatin1String("https") ? 443 : 80;
}
} // namespace

Flow2Auth::Flow2Auth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // The interval has to stay one second, because each tick takes one off _secondsLeft. The timer
    // starts only once a token is there.
    _pollTimer.setInterval(1000);
    connect(&_pollTimer, &QTimer::timeout, this, &Flow2Auth::slotPollTimerTimeout);
}

Flow2Auth::~Flow2Auth() = default;

void Flow2Auth::openBrowser()
{
    fetchNewToken(OpenBrowserAction);
}

void Flow2Auth::copyLinkToClipboard()
{
    fetchNewToken(CopyLinkAction);
}

// Judges the login link, the poll endpoint and the returned server address alike. It relies on
// _enforceHttps, which fetchNewToken() sets before any reply can arrive.
bool Flow2Auth::endpointAllowed(const QUrl &url) const
{
    // The poll request carries the token that yields the app password and the login link
    // is where the user types the password: both belong to the account's own server, and
    // a login that began over https stays there.
    const QUrl server = _account->url();
    const QString loginScheme = _enforceHttps ? QStringLiteral("https") : server.scheme().toLower();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        return false;
    }
    if (_enforceHttps && scheme != QLatin1String("https")) {
        return false;
    }
    if (url.host().compare(server.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    // An http login may be upgraded to https on the server's standard port.
    if (scheme == loginScheme) {
        // Missing ports are filled in with the scheme's default, so an https server without a port
        // matches a url with :443 but not one with :8443.
        return url.port(defaultPort(scheme)) == server.port(defaultPort(server.scheme().toLower()));
    }
    // Reached only when the login began over http. With a server on http port 8080, an https url
    // passes without a port or with 443, and fails with 8443.
    return scheme == QLatin1String("https") && url.port(443) == 443;
}

void Flow2Auth::fetchNewToken(LinkAction action)
{
    // A call during a running request is dropped without a signal.
    if (_isBusy || !_account) {
        return;
    }
    _isBusy = true;
    // The former token is given up here already, so if this fetch fails, polling does not resume
    // with it.
    _hasToken = false;
    emit statusChanged(FetchingToken, 0);

    const QUrl url = Utility::concatUrlPath(QUrl(_account->url().toString()), QStringLiteral("/index.php/login/v2"));
    _enforceHttps = url.scheme() == QLatin1String("https");

    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    req.setHeader(QNetworkRequest::UserAgentHeader, Utility::friendlyUserAgentString());
    // The flow needs no credentials; sending the old ones along would only leak them.
    req.setAttribute(QNetworkRequest::User, true);

    auto *job = new SimpleNetworkJob(_account->sharedFromThis());
    job->setFollowRedirects(false);
    job->setMaxReplySize(maxReplySize);
    // With `this` as context the handler is not run once this object is gone. The action is
    // captured by value because the reply arrives after this method has returned.
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, action](QNetworkReply *reply) {
        const ParsedReply parsed = parse(reply);
        QString pollToken, pollEndpoint, loginUrl;
        if (reply->error() == QNetworkReply::NoError && parsed.parseError.error == QJsonParseError::NoError &&
            !parsed.json.isEmpty()) {
            const auto poll = parsed.json.value(QStringLiteral("poll")).toObject();
            pollToken = poll.value(QStringLiteral("token")).toString();
            pollEndpoint = poll.value(QStringLiteral("endpoint")).toString();
            loginUrl = parsed.json.value(QStringLiteral("login")).toString();
            // An absent endpoint has an empty scheme, so under https it ends here too, before the
            // test for missing fields.
            if (_enforceHttps && QUrl(pollEndpoint).scheme() != QLatin1String("https")) {
                qCWarning(lcFlow2auth) << "Can not poll endpoint because the returned url"
                                       << Utility::redactedUrl(QUrl(pollEndpoint)) << "does not start with https";
                emit result(Error,
                    tr("The polling URL does not start with HTTPS despite the login URL started with HTTPS. "
                       "Login will not be possible because this might be a security issue. Please contact your "
                       "administrator."));
                return; // stays busy: this object is done
            }
            // Only complete answers are judged by address; one with a missing field gets the
            // message about missing fields below.
            if (!pollToken.isEmpty() && !pollEndpoint.isEmpty() && !loginUrl.isEmpty() &&
                (!endpointAllowed(QUrl(pollEndpoint)) || !endpointAllowed(QUrl(loginUrl)))) {
                qCWarning(lcFlow2auth) << "The login flow points away from the server"
                                       << Utility::redactedUrl(QUrl(pollEndpoint))
                                       << Utility::redactedUrl(QUrl(loginUrl));
                emit result(Error,
                    tr("The server sent a login or polling address on another server. Login will not be "
                       "possible because this might be a security issue. Please contact your administrator."));
                return; // stays busy: this object is done
            }
        }

        if (reply->error() != QNetworkReply::NoError || parsed.parseError.error != QJsonParseError::NoError ||
            parsed.json.isEmpty() || pollToken.isEmpty() || pollEndpoint.isEmpty() || loginUrl.isEmpty()) {
            const QString text = errorText(reply, parsed);
            qCWarning(lcFlow2auth) << "Error when getting the loginUrl" << text;
            emit result(Error, text);
            // The timer may still run from an earlier link. Clearing _isBusy lets the user ask for
            // a new one.
            _pollTimer.stop();
            _isBusy = false;
            return;
        }

        _loginUrl = QUrl(loginUrl);
        const QString osUser = osUserName();
        if (_account->isUsernamePrefillSupported() && !osUser.isEmpty()) {
            // Starting from the link's own query keeps its items: "?a=1" becomes "?a=1&user=me".
            QUrlQuery query(_loginUrl);
            query.addQueryItem(QStringLiteral("user"), osUser);
            _loginUrl.setQuery(query);
        }
        _pollToken = pollToken;
        _pollEndpoint = pollEndpoint;

        const auto interval = ConfigFile().remotePollInterval();
        qCInfo(lcFlow2auth) << "setting remote poll timer interval to" << interval.count() << "msec";
        // Whole seconds, rounded down: 30000 ms gives 30 and 5500 ms gives 5. Anything below 1000
        // ms gives 0, so the first tick already polls.
        _secondsInterval = interval.count() / 1000;
        _secondsLeft = _secondsInterval;
        emit statusChanged(PollCountdown, int(_secondsLeft));
        if (!_pollTimer.isActive()) {
            _pollTimer.start();
        }

        if (action == OpenBrowserAction) {
            if (!OpenExternal::openUrl(_loginUrl)) {
                // This does not end the flow: the token becomes valid below and polling goes on.
                emit result(NotSupported);
            }
        } else if (action == CopyLinkAction) {
            // Fully encoded, so that spaces and non-ASCII characters survive pasting as percent
            // escapes.
            QApplication::clipboard()->setText(_loginUrl.toString(QUrl::FullyEncoded));
            emit statusChanged(LinkCopiedToClipboard, 0);
        }
        // Released only after the signals above, so a receiver that calls slotPollNow() directly
        // from one of them is turned away.
        _isBusy = false;
        _hasToken = true;
    });
    job->startRequest(QByteArrayLiteral("POST"), url, req);
    job->setTimeout(qMin(requestTimeoutMs, job->timeoutMsec()));
}

void Flow2Auth::slotPollTimerTimeout()
{
    if (_isBusy || !_hasToken) {
        return;
    }
    // Held while statusChanged is emitted, so a receiver calling back in cannot start a second
    // request.
    _isBusy = true;
    // From 30, the first tick shows 29 and the thirtieth reaches 0 and polls. _isBusy then stays
    // set until the reply, so ticks in between count nothing.
    --_secondsLeft;
    if (_secondsLeft > 0) {
        emit statusChanged(PollCountdown, int(_secondsLeft));
        _isBusy = false;
        return;
    }
    emit statusChanged(PollingNow, 0);
    startPollRequest();
}

// Skips the rest of the countdown. A request already under way makes this a no-op, and the reply
// handler sets the countdown anew.
void Flow2Auth::slotPollNow()
{
    if (_isBusy || !_hasToken) {
        return;
    }
    _isBusy = true;
    _secondsLeft = 0;
    emit statusChanged(PollingNow, 0);
    startPollRequest();
}

// The caller must have set _isBusy; the reply handler clears it.
void Flow2Auth::startPollRequest()
{
    if (!_account) {
        return;
    }
    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    req.setAttribute(QNetworkRequest::User, true);

    auto *job = new SimpleNetworkJob(_account->sharedFromThis());
    // The token goes to the endpoint checked above and nowhere a redirect points.
    job->setFollowRedirects(false);
    job->setMaxReplySize(maxReplySize);
    // A child of the job, because the body has to live until it is sent and goes away with the
    // job.
    auto *body = new QBuffer(job);
    // Encoded because "+", "&" and "=" have a meaning in form data: "a+b" is sent as
    // "token=a%2Bb".
    body->setData(QByteArrayLiteral("token=") + QUrl::toPercentEncoding(_pollToken));
    body->open(QIODevice::ReadOnly);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        const ParsedReply parsed = parse(reply);
        QUrl serverUrl;
        QString loginName, appPassword;
        if (reply->error() == QNetworkReply::NoError && parsed.parseError.error == QJsonParseError::NoError &&
            !parsed.json.isEmpty()) {
            serverUrl = QUrl(parsed.json.value(QStringLiteral("server")).toString());
            if (_enforceHttps && serverUrl.scheme() != QLatin1String("https")) {
                qCWarning(lcFlow2auth) << "Returned server url" << Utility::redactedUrl(serverUrl)
                                       << "does not start with https";
                emit result(Error,
                    tr("The returned server URL does not start with HTTPS despite the login URL started with HTTPS. "
                       "Login will not be possible because this might be a security issue. Please contact your "
                       "administrator."));
                return; // stays busy: this object is done
            }
            // An empty address is left to the check for missing fields below.
            if (!serverUrl.isEmpty() && !endpointAllowed(serverUrl)) {
                // The account would move to another server, and its app password with it.
                qCWarning(lcFlow2auth) << "Returned server url" << Utility::redactedUrl(serverUrl)
                                       << "is not the server the login began on";
                emit result(Error,
                    tr("The server sent a login or polling address on another server. Login will not be "
                       "possible because this might be a security issue. Please contact your administrator."));
                return; // stays busy: this object is done
            }
            loginName = parsed.json.value(QStringLiteral("loginName")).toString();
            appPassword = parsed.json.value(QStringLiteral("appPassword")).toString();
        }

        if (reply->error() != QNetworkReply::NoError || parsed.parseError.error != QJsonParseError::NoError ||
            parsed.json.isEmpty() || serverUrl.isEmpty() || loginName.isEmpty() || appPassword.isEmpty()) {
            const QString text = errorText(reply, parsed);
            // The object may carry a part of the answer; only the text is logged.
            qCDebug(lcFlow2auth) << "Error when polling for the appPassword" << text;
            // In this login flow a 404 means that the user has not finished in the browser yet, so
            // it is not reported. Other failures are, but polling continues after them as well.
            if (reply->error() != QNetworkReply::ContentNotFoundError) {
                emit result(Error, text);
            }
            // The next try waits a full interval, with the same token and the timer still running.
            _secondsLeft = _secondsInterval;
            _isBusy = false;
            return;
        }

        _pollTimer.stop();
        qCInfo(lcFlow2auth) << "Success getting the appPassword for user: " << loginName
                            << ", server: " << Utility::redactedUrl(serverUrl);
        // The account can have gone while the request was under way. Its address is set before
        // result() so that receivers find it up to date.
        if (_account) {
            _account->setUrl(serverUrl);
        }
        // All state of this login is cleared before the signal, so a receiver can start a new one
        // from within it without being turned away as busy.
        _loginUrl.clear();
        _pollToken.clear();
        _pollEndpoint.clear();
        _isBusy = false;
        _hasToken = false;
        emit result(LoggedIn, QString(), loginName, appPassword);
    });
    job->startRequest(QByteArrayLiteral("POST"), QUrl(_pollEndpoint), req, body);
    job->setTimeout(qMin(requestTimeoutMs, job->timeoutMsec()));
}

} // namespace TBK
