#include "networkjobs/abstractnetworkjob.h"
#include "account/account.h"

#include "account/abstractcredentials.h"
#include "account/curlreply.h"
#include "asserts.h"
#include "config/httplogger.h"
#include "utility.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QHttpMultiPart>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QXmlStreamReader>

namespace TBK {

Q_LOGGING_CATEGORY(lcNetworkJob, "pellaris.sync.networkjob", QtInfoMsg)

int AbstractNetworkJob::httpTimeout = qEnvironmentVariableIntValue("TAMBERLY_TIMEOUT");

namespace {

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// A request taken from a finished reply still carries what the access
// manager added for its URL. Sent elsewhere, the credentials and cookies of
// the first origin must not travel along: the access manager adds what
// belongs to the new URL (the account's credentials where the account's origin
// is, also once it moved to TLS). The cookie jar keeps cookies by host alone, so
// it would hand the account's to another port or scheme of the same host: a URL
// away from the account's origin gets none of the jar's.
// A Destination that names the requested origin by its full URL (a chunked upload's, or
// a MOVE's) is moved along when the server moves the request to TLS: WebDAV servers refuse
// a Destination on another scheme or port than the request's. Only its scheme and port
// change; a path alone, another origin or any other redirect leave it as it was.
QByteArray destinationAfterUpgrade(const QByteArray &destination, const QUrl &from, const QUrl &to)
{
    if (!Utility::isHttpsUpgradeOf(from, to))
        return destination;
    const QByteArray trimmed = destination.trimmed();
    const QUrl url = QUrl::fromEncoded(trimmed, QUrl::StrictMode);
    const int authority = trimmed.indexOf("://");
    if (!url.isValid() || url.isRelative() || authority < 0 || !Utility::isSameOrigin(from, url))
        return destination;
    int rest = authority + 3;
    while (rest < trimmed.size() && !QByteArrayLiteral("/?#").contains(trimmed.at(rest)))
        ++rest;
    QUrl origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    origin.setScheme(to.scheme());
    origin.setPort(to.port());
    // The path, query and fragment keep their bytes as they were written.
    return origin.toEncoded() + trimmed.mid(rest);
}

QNetworkRequest requestFor(QNetworkRequest request, const QUrl &from, const QUrl &to, const QUrl &account)
{
    if (!sameOrigin(from, to)) {
        request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArray());
        request.setHeader(QNetworkRequest::CookieHeader, QVariant());
    }
    const QByteArray destination = QByteArrayLiteral("Destination");
    if (request.hasRawHeader(destination)) {
        request.setRawHeader(destination, destinationAfterUpgrade(request.rawHeader(destination), from, to));
    }
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute,
        Utility::isAccountOrigin(account, to) ? QNetworkRequest::Automatic : QNetworkRequest::Manual);
    return request;
}

// Stands for a redirect that was not followed (it leaves the account's origin or
// goes nowhere the job may follow): the same status, headers and request, finished, with an error, so that every
// job and every owner that looks at the reply's error takes its error path. No body.
class RefusedRedirectReply : public QNetworkReply
{
public:
    RefusedRedirectReply(
        const QNetworkReply &redirect, QNetworkReply::NetworkError error, const QString &text, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(redirect.request());
        setUrl(redirect.url());
        setOperation(redirect.operation());
        for (const auto attribute :
            {QNetworkRequest::HttpStatusCodeAttribute, QNetworkRequest::HttpReasonPhraseAttribute,
                QNetworkRequest::RedirectionTargetAttribute, QNetworkRequest::Http2WasUsedAttribute}) {
            setAttribute(attribute, redirect.attribute(attribute));
        }
        for (const auto &header : redirect.rawHeaderPairs()) {
            setRawHeader(header.first, header.second);
        }
        open(QIODevice::ReadOnly);
        setError(error, text);
        setFinished(true);
    }
    void abort() override { }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

AbstractNetworkJob::AbstractNetworkJob(const AccountPtr &account, const QString &path, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
{
    // A job that is a child of the account would be deleted with the account's
    // children while it still holds the account.
    ASSERT(account.data() != parent);

    _timer.setSingleShot(true);
    _timer.setInterval((httpTimeout ? httpTimeout : 300) * 1000);
    connect(&_timer, &QTimer::timeout, this, &AbstractNetworkJob::slotTimeout);

    connect(this, &AbstractNetworkJob::networkActivity, this, &AbstractNetworkJob::resetTimeout);
    if (_account) {
        connect(_account.data(), &Account::propagatorNetworkActivity, this, &AbstractNetworkJob::resetTimeout);
    }
}

AbstractNetworkJob::~AbstractNetworkJob()
{
    setReply(nullptr);
}

void AbstractNetworkJob::setReply(QNetworkReply *reply)
{
    QNetworkReply *old = _reply;
    _reply = reply;
    if (old && old != reply) {
        // The old reply may be the sender of the signal being handled right
        // now (a redirect or a re-send): detach it, let the event loop free it.
        old->disconnect(this);
        old->deleteLater();
    }
}

void AbstractNetworkJob::setTimeout(qint64 msec)
{
    _timer.start(static_cast<int>(msec));
}

void AbstractNetworkJob::resetTimeout()
{
    const auto interval = _timer.interval();
    _timer.stop();
    _timer.start(interval);
}

void AbstractNetworkJob::setIgnoreCredentialFailure(bool ignore)
{
    _ignoreCredentialFailure = ignore;
}

void AbstractNetworkJob::setFollowRedirects(bool follow)
{
    _followRedirects = follow;
}

void AbstractNetworkJob::setMaxReplySize(qint64 bytes)
{
    _maxReplySize = bytes;
}

void AbstractNetworkJob::slotDownloadProgress(qint64 received, qint64 total)
{
    if (_maxReplySize <= 0 || _replyTooLarge || !_reply || sender() != _reply) {
        return;
    }
    if (received > _maxReplySize || total > _maxReplySize) {
        _replyTooLarge = true;
        qCWarning(lcNetworkJob) << "Reply larger than" << _maxReplySize << "bytes, aborting"
                                << Utility::redactedUrl(_reply->request().url());
        // Not from inside the reply's own signal: the abort finishes the reply.
        QMetaObject::invokeMethod(_reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    }
}

void AbstractNetworkJob::setPath(const QString &path)
{
    _path = path;
}

void AbstractNetworkJob::setupConnections(QNetworkReply *reply)
{
    connect(reply, &QNetworkReply::finished, this, &AbstractNetworkJob::slotFinished);
    connect(reply, &QNetworkReply::encrypted, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::sslErrors, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::slotDownloadProgress);
    connect(reply, &QNetworkReply::uploadProgress, this, &AbstractNetworkJob::networkActivity);
    if (reply->manager()) {
        connect(reply->manager(), &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &AbstractNetworkJob::networkActivity);
    }
    if (auto *curl = qobject_cast<CurlReply *>(reply)) {
        connect(curl, &CurlReply::needsQtPath, this, &AbstractNetworkJob::slotResendThroughQt);
    }
}

void AbstractNetworkJob::slotResendThroughQt()
{
    if (!_reply || sender() != _reply) {
        return;
    }
    // As a retry: the request the access manager built, its cookies supplied afresh by
    // the jar, the body from its start. Qt then decides (asks about the certificate,
    // answers the challenge) and reports exactly as it would have from the outset.
    QNetworkRequest req = _reply->request();
    req.setAttribute(CurlReply::allowedAttribute(), false);
    req.setAttribute(CurlReply::bodyAttribute(), QVariant());
    req.setAttribute(CurlReply::sinkAttribute(), QVariant());
    req.setRawHeader(QByteArrayLiteral("cookie"), QByteArray());
    const QByteArray verb = HttpLogger::requestVerb(_reply->operation(), req);
    resetTimeout();
    rewindRequestBody();
    auto reply = _account->sendRawRequest(verb, req.url(), req, _requestBody.data());
    if (_requestBody) {
        _requestBody->setParent(reply);
    }
    adoptRequest(reply);
}

QNetworkReply *AbstractNetworkJob::sendRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody)
{
    // The job follows redirects, answers credential failures and takes a request back
    // from libcurl (slotResendThroughQt): its requests may go out that way.
    req.setAttribute(CurlReply::allowedAttribute(), _curlAllowed);
    auto reply = _account->sendRawRequest(verb, url, req, requestBody);
    _requestBody = requestBody;
    _requestMultiPart = nullptr;
    if (_requestBody) {
        _requestBody->setParent(reply);
    }
    adoptRequest(reply);
    return reply;
}

QNetworkReply *AbstractNetworkJob::sendRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &requestBody)
{
    if (requestBody.isEmpty()) {
        req.setAttribute(CurlReply::allowedAttribute(), _curlAllowed);
        auto reply = _account->sendRawRequest(verb, url, req, requestBody);
        _requestBody = nullptr;
        _requestMultiPart = nullptr;
        adoptRequest(reply);
        return reply;
    }
    // Kept in a buffer the job owns (through its replies), so that a redirect or
    // an HTTP/2 re-send sends the body again instead of only its length.
    auto buffer = new QBuffer(this);
    buffer->setData(requestBody);
    buffer->open(QIODevice::ReadOnly);
    return sendRequest(verb, url, req, buffer);
}

QNetworkReply *AbstractNetworkJob::sendRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *requestBody)
{
    auto reply = _account->sendRawRequest(verb, url, req, requestBody);
    _requestBody = nullptr;
    _requestMultiPart = requestBody;
    if (requestBody) {
        requestBody->setParent(this);
    }
    adoptRequest(reply);
    return reply;
}

void AbstractNetworkJob::adoptRequest(QNetworkReply *reply)
{
    static const int timerMetaType = qRegisterMetaType<QTimer *>("QTimer *");
    Q_UNUSED(timerMetaType)
    reply->setProperty("timer", QVariant::fromValue(&_timer));
    setReply(reply);
    setupConnections(reply);
    newReplyHook(reply);
}

QUrl AbstractNetworkJob::makeAccountUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->url(), relativePath);
}

QUrl AbstractNetworkJob::makeDavUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->davUrl(), relativePath);
}

bool AbstractNetworkJob::canResendBody() const
{
    return !_requestMultiPart && !(_requestBody && _requestBody->isSequential());
}

bool AbstractNetworkJob::rewindRequestBody()
{
    if (!_requestBody) {
        return true;
    }
    if (!_requestBody->isOpen()) {
        _requestBody->open(QIODevice::ReadOnly);
    }
    return _requestBody->seek(0);
}

void AbstractNetworkJob::slotFinished()
{
    _timer.stop();

    if (_reply->error() == QNetworkReply::SslHandshakeFailedError) {
        qCWarning(lcNetworkJob) << "SslHandshakeFailedError: " << errorString()
                                << " : can be caused by a webserver wanting SSL client certificates";
    }

    const QByteArray verb = HttpLogger::requestVerb(_reply->operation(), _reply->request());

    if (_reply->error() == QNetworkReply::ContentReSendError &&
        _reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) {
        if (!canResendBody() || verb.isEmpty()) {
            qCWarning(lcNetworkJob) << "Can't resend HTTP2 request, verb or body not suitable"
                                    << _reply->request().url() << verb << _requestBody.data();
        } else if (_http2ResendCount >= 3) {
            qCWarning(lcNetworkJob) << "Not resending HTTP2 request, number of resends exhausted"
                                    << _reply->request().url() << _http2ResendCount;
        } else {
            qCInfo(lcNetworkJob) << "HTTP2 resending" << HttpLogger::redactedUrl(_reply->request().url());
            _http2ResendCount++;
            resetTimeout();
            rewindRequestBody();
            sendRequest(verb, _reply->request().url(), _reply->request(), _requestBody.data());
            return;
        }
    }

    if (_reply->error() != QNetworkReply::NoError) {
        // A body that cannot be sent again cannot be retried either: it would go
        // out empty under its old length.
        if (canResendBody() && _account->credentials() && _account->credentials()->retryIfNeeded(this)) {
            return;
        }

        if (!_ignoreCredentialFailure || _reply->error() != QNetworkReply::AuthenticationRequiredError) {
            qCWarning(lcNetworkJob) << _reply->error() << errorString()
                                    << _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (_reply->error() == QNetworkReply::ProxyAuthenticationRequiredError) {
                qCWarning(lcNetworkJob) << _reply->rawHeader("Proxy-Authenticate");
            }
        }
        emit networkError(_reply);
    }

    _responseTimestamp = _reply->rawHeader("Date");

    QUrl requestedUrl = _reply->request().url();
    QUrl redirectUrl = _reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (_followRedirects && !redirectUrl.isEmpty()) {
        if (redirectUrl.isRelative()) {
            redirectUrl = requestedUrl.resolved(redirectUrl);
        }

        if (_reply->operation() == QNetworkAccessManager::PostOperation && requestedUrl.hasQuery() &&
            !redirectUrl.hasQuery() && !_requestBody) {
            qCWarning(lcNetworkJob) << "Redirecting a POST request with an implicit body loses that body";
        }

        // A redirect that is not followed ends the job with an error: its 3xx is no
        // answer to what was asked, and an owner that looks only at the reply's error
        // would take it for the server's empty success.
        const QString redirectScheme = redirectUrl.scheme().toLower();
        if (redirectScheme != QLatin1String("https") && redirectScheme != QLatin1String("http")) {
            // Never a local file or another protocol on a server's word.
            qCWarning(lcNetworkJob) << this << "Redirect to another scheme refused:" << redirectScheme;
            refuseRedirect(
                QNetworkReply::ProtocolUnknownError, tr("The server redirected the request to another scheme"));
        } else if (requestedUrl.scheme() == QLatin1String("https") && redirectScheme == QLatin1String("http")) {
            qCWarning(lcNetworkJob) << this << "HTTPS->HTTP downgrade detected!";
            refuseRedirect(QNetworkReply::InsecureRedirectError,
                tr("The server redirected the request to an unencrypted address"));
        } else if (_redirectsStayAtAccountOrigin && !Utility::isAccountOrigin(_account->url(), redirectUrl)) {
            // The account's own server moving to TLS (http to https, same host, same or
            // default port) is followed; any other origin would get the request's path,
            // lock token and body.
            qCWarning(lcNetworkJob) << this << "Redirect away from the account's server refused:"
                                    << HttpLogger::redactedUrl(redirectUrl);
            refuseRedirect(
                QNetworkReply::InsecureRedirectError, tr("The server redirected the request to another server"));
        } else if (requestedUrl == redirectUrl || _redirectCount + 1 >= maxRedirects()) {
            qCWarning(lcNetworkJob) << this << "Redirect loop detected!";
            refuseRedirect(QNetworkReply::TooManyRedirectsError, tr("The server redirected the request in a loop"));
        } else if (!canResendBody()) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request with a body that cannot be sent again";
            refuseRedirect(QNetworkReply::ContentReSendError,
                tr("The server redirected a request whose body cannot be sent again"));
        } else if (verb.isEmpty()) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request: could not detect original verb";
            refuseRedirect(QNetworkReply::ProtocolInvalidOperationError,
                tr("The server redirected a request that cannot be sent again"));
        } else {
            emit redirected(_reply, redirectUrl, _redirectCount);

            if (_followRedirects) {
                _redirectCount++;
                qCInfo(lcNetworkJob) << "Redirecting" << verb << HttpLogger::redactedUrl(requestedUrl)
                                     << HttpLogger::redactedUrl(redirectUrl);
                resetTimeout();
                rewindRequestBody();
                const auto request = requestFor(_reply->request(), requestedUrl, redirectUrl, _account->url());
                auto reply = _account->sendRawRequest(verb, redirectUrl, request, _requestBody.data());
                if (_requestBody) {
                    _requestBody->setParent(reply);
                }
                adoptRequest(reply);
                return;
            }
        }
    }

    if (auto creds = _account->credentials()) {
        if (!creds->stillValid(_reply) && !_ignoreCredentialFailure) {
            _account->handleInvalidCredentials();
        }
    }

    if (finished()) {
        qCDebug(lcNetworkJob) << "Network job" << metaObject()->className() << "finished for" << path();
        deleteLater();
    }
}

void AbstractNetworkJob::finishedAfterReply()
{
    qCDebug(lcNetworkJob) << "Network job" << metaObject()->className() << "finished for" << path();
    deleteLater();
}

void AbstractNetworkJob::refuseRedirect(QNetworkReply::NetworkError error, const QString &text)
{
    _redirectLeftOrigin = error == QNetworkReply::InsecureRedirectError;
    _refusedRedirect = text;
    // A 3xx is no error to Qt: without one, an owner that checks only the reply's
    // error would take the empty answer for the server's.
    const auto refused = new RefusedRedirectReply(*_reply, error, text, this);
    // The reply owns the body it sent (it may be a member of the job, never to be freed
    // with the old reply).
    if (_requestBody && _requestBody->parent() == _reply) {
        _requestBody->setParent(refused);
    }
    setReply(refused);
    emit networkError(refused);
}

QByteArray AbstractNetworkJob::requestId()
{
    return _reply ? _reply->request().rawHeader("X-Request-ID") : QByteArray();
}

QString AbstractNetworkJob::errorString() const
{
    if (_timedout) {
        return tr("Connection timed out");
    } else if (_reply && _reply->property(Account::managerReplacedProperty).toBool()) {
        return Account::managerReplacedMessage();
    } else if (_replyTooLarge) {
        return tr("The server's reply is larger than %1").arg(Utility::octetsToString(_maxReplySize));
    } else if (!_refusedRedirect.isEmpty()) {
        return _refusedRedirect;
    } else if (!_reply) {
        return tr("Unknown error: network reply was deleted");
    } else if (_reply->hasRawHeader("TB-ErrorString")) {
        return QString::fromUtf8(_reply->rawHeader("TB-ErrorString"));
    } else {
        return networkReplyErrorString(*_reply);
    }
}

QString AbstractNetworkJob::errorStringParsingBody(QByteArray *body)
{
    const auto base = errorString();
    if (base.isEmpty() || !_reply) {
        return QString();
    }

    const auto replyBody = _reply->readAll();
    if (body) {
        *body = replyBody;
    }

    const auto extra = extractErrorMessage(replyBody);
    // The header is the server's own choice of text; it wins over the body.
    if (!extra.isEmpty() && !_reply->hasRawHeader("TB-ErrorString")) {
        return extra;
    }
    return base;
}

QString AbstractNetworkJob::errorStringParsingBodyException(const QByteArray &body)
{
    return extractException(body);
}

QString AbstractNetworkJob::replyStatusString()
{
    ASSERT(reply());
    if (reply() && reply()->error() == QNetworkReply::NoError) {
        return QStringLiteral("OK");
    }
    const auto enumerator = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    return QStringLiteral("%1 %2").arg(
        QString::fromLatin1(enumerator.valueToKey(reply() ? reply()->error() : QNetworkReply::UnknownNetworkError)),
        errorString());
}

QByteArray AbstractNetworkJob::responseTimestamp()
{
    ASSERT(!_responseTimestamp.isEmpty());
    return _responseTimestamp;
}

void AbstractNetworkJob::start()
{
    _timer.start();

    const QUrl url = account()->url();
    const QString displayUrl =
        QStringLiteral("%1://%2%3").arg(url.scheme(), url.host(QUrl::FullyDecoded), url.path(QUrl::FullyDecoded));

    const QString parentMetaObjectName =
        parent() ? QString::fromLatin1(parent()->metaObject()->className()) : QString();
    qCInfo(lcNetworkJob) << metaObject()->className() << "created for" << displayUrl << "+" << path()
                         << parentMetaObjectName;
}

void AbstractNetworkJob::slotTimeout()
{
    _timedout = true;
    qCWarning(lcNetworkJob) << "Network job timeout"
                            << HttpLogger::redactedUrl(reply() ? reply()->request().url() : QUrl(path()));
    onTimedOut();
}

void AbstractNetworkJob::onTimedOut()
{
    if (reply()) {
        reply()->abort();
    } else {
        deleteLater();
    }
}

void AbstractNetworkJob::retry()
{
    ENFORCE(_reply, "retry without a reply");
    auto req = _reply->request();
    const QUrl requestedUrl = req.url();
    const QByteArray verb = HttpLogger::requestVerb(_reply->operation(), req);
    qCInfo(lcNetworkJob) << "Restarting" << verb << HttpLogger::redactedUrl(requestedUrl);
    resetTimeout();
    if (_requestBody) {
        _requestBody->seek(0);
    }
    // The cookie jar supplies the current cookies.
    req.setRawHeader(QByteArrayLiteral("cookie"), QByteArray());
    auto reply = _account->sendRawRequest(verb, requestedUrl, req, _requestBody.data());
    if (_requestBody) {
        _requestBody->setParent(reply);
    }
    adoptRequest(reply);
}

QString extractErrorMessage(const QByteArray &errorResponse)
{
    QXmlStreamReader reader(errorResponse);
    reader.readNextStartElement();
    if (reader.name() != QLatin1String("error")) {
        return QString();
    }

    QString exception;
    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNextStartElement();
        if (reader.name() == QLatin1String("message")) {
            const auto message = reader.readElementText();
            if (!message.isEmpty()) {
                return message;
            }
        } else if (reader.name() == QLatin1String("exception")) {
            exception = reader.readElementText();
        }
    }
    return exception;
}

QString extractException(const QByteArray &errorResponse)
{
    QXmlStreamReader reader(errorResponse);
    reader.readNextStartElement();
    if (reader.name() == QLatin1String("error")) {
        while (!reader.atEnd() && !reader.hasError()) {
            if (reader.readNextStartElement() && reader.name() == QLatin1String("exception")) {
                return reader.readElementText();
            }
        }
    }
    return QString();
}

QString errorMessage(const QString &baseError, const QByteArray &body)
{
    QString msg = baseError;
    const auto extra = extractErrorMessage(body);
    if (!extra.isEmpty()) {
        msg += QStringLiteral(" (%1)").arg(extra);
    }
    return msg;
}

QString networkReplyErrorString(const QNetworkReply &reply)
{
    const QString base = reply.errorString();
    const int httpStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString httpReason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();

    // Only rewrite the base string when it's the generic one from QNetworkReply.
    if (httpReason.isEmpty() || httpStatus == 0 || !base.contains(httpReason)) {
        return base;
    }

    return AbstractNetworkJob::tr(R"(Server replied "%1 %2" to "%3 %4")")
        .arg(QString::number(httpStatus), httpReason,
            QString::fromLatin1(HttpLogger::requestVerb(reply.operation(), reply.request())),
            HttpLogger::redactedUrl(reply.request().url()));
}

} // namespace TBK
