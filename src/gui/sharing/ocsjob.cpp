/*
 * Builds, sends and evaluates one OCS request. Setters collect verb, path, parameters, headers and
 * accepted status codes; start turns them into a URL and body, and finished sorts the reply into
 * success or error. All of them must therefore be called before start. Subclasses set the path in
 * their constructor and listen to jobFinished.
 */
#include "sharing/ocsjob.h"

#include "account/account.h"
#include "utility.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrlQuery>

namespace TBK {

Q_LOGGING_CATEGORY(lcOcs, "pellaris.gui.sharing.ocs", QtInfoMsg)

namespace {
// Every byte outside the unreserved characters is escaped, in the query and the body alike.
QString percentEncoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// OCS replies are small envelopes; a larger answer is not one.
constexpr qint64 maxOcsReplySize = qint64(16) << 20;
} // namespace

// 304 is accepted by default so that a request with "If-None-Match" counts as a success when
// nothing has changed.
OcsJob::OcsJob(const AccountPtr &account)
    : AbstractNetworkJob(account, QString())
    , _passStatusCodes {100, 200, 304}
{
    setIgnoreCredentialFailure(true);
    setMaxReplySize(maxOcsReplySize);
}

OcsJob::~OcsJob() = default;

void OcsJob::setVerb(const QByteArray &verb)
{
    _verb = verb;
}

// A name holds one value: adding it again replaces the earlier one.
void OcsJob::addParam(const QString &name, const QString &value)
{
    _params.insert(name, value);
}

void OcsJob::addPassStatusCode(int code)
{
    _passStatusCodes.append(code);
}

void OcsJob::appendPath(const QString &id)
{
    // The id comes from the server: it must name a share below the path, never climb
    // out of it or reach another endpoint.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..") || id.contains(QLatin1Char('/')) ||
        id.contains(QLatin1Char('\\')) || id.contains(QLatin1Char('?')) || id.contains(QLatin1Char('#')) ||
        id.contains(QLatin1Char('%'))) {
        // Only noted here, because the caller may not be ready for a signal yet; start reports it.
        _invalidPath = true;
    }
    setPath(path() + QLatin1Char('/') + id);
}

void OcsJob::addRawHeader(const QByteArray &name, const QByteArray &value)
{
    _request.setRawHeader(name, value);
}

// Missing levels read as empty objects, so a foreign JSON document gives code 0 and an empty
// message. A code sent as a string also gives 0, which is not among the default accepted codes.
int OcsJob::getJsonReturnCode(const QJsonDocument &reply, QString &message)
{
    const QJsonObject meta =
        reply.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("meta")).toObject();
    message = meta.value(QStringLiteral("message")).toString();
    const QJsonValue code = meta.value(QStringLiteral("statuscode"));
    return code.isDouble() ? code.toInt() : 0;
}

QString OcsJob::paramNamesForLog() const
{
    QStringList names = _params.keys();
    // The hash has no fixed order; sorting keeps log lines for the same request comparable.
    names.sort();
    return names.join(QLatin1Char(','));
}

void OcsJob::start()
{
    if (_invalidPath) {
        qCWarning(lcOcs) << "Refusing a request for a share id that is not one path segment";
        // Deferred to the event loop so that the error arrives after start has returned, as a
        // network error would. The base class is not started on this path, so the job has to
        // delete itself.
        QTimer::singleShot(0, this, [this] {
            emit ocsError(0, tr("The server sent an invalid share id."));
            deleteLater();
        });
        return;
    }
    // Set after any addRawHeader call, so these two values win over a caller's headers of the same
    // name.
    _request.setRawHeader("Ocs-APIREQUEST", "true");
    _request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");

    QByteArray body;
    QUrlQuery query;
    if (_verb == "GET") {
        // Encoding beforehand matters because QUrlQuery would leave a plus sign as it is, and
        // servers commonly read that as a space: "a+b" goes out as "a%2Bb".
        for (auto it = _params.cbegin(); it != _params.cend(); ++it)
            query.addQueryItem(percentEncoded(it.key()), percentEncoded(it.value()));
    } else if (_verb == "POST" || _verb == "PUT") {
        QStringList pairs;
        for (auto it = _params.cbegin(); it != _params.cend(); ++it)
            pairs.append(percentEncoded(it.key()) + QLatin1Char('=') + percentEncoded(it.value()));
        // Already pure ASCII after the encoding, so Latin-1 loses nothing.
        body = pairs.join(QLatin1Char('&')).toLatin1();
    }
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));

    const QUrl url = Utility::concatUrlPath(account()->url(), path(), query);
    // The base keeps the body in a buffer of the reply, so that a redirect sends it again.
    sendRequest(_verb, url, _request, body);
    AbstractNetworkJob::start();
}

bool OcsJob::finished()
{
    const QByteArray body = reply()->readAll();
    QJsonParseError error {};
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    const QString where =
        _verb + QLatin1Char(' ') + Utility::redactedUrl(Utility::concatUrlPath(account()->url(), path()));

    QString message;
    int statusCode = 0;
    if (error.error != QJsonParseError::NoError) {
        // An empty body is a parse error too. A 304 reply takes this way: its HTTP status becomes
        // the code, passes the test below, and jobFinished carries a null document.
        statusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The body is not logged: a reply to a share request can hold a link token.
        qCWarning(lcOcs) << "Could not parse reply to" << where << "parameters" << paramNamesForLog()
                         << error.errorString() << ":" << body.size() << "bytes";
    } else {
        statusCode = getJsonReturnCode(json, message);
    }

    if (_passStatusCodes.contains(statusCode)) {
        if (reply()->hasRawHeader("ETag")) {
            const auto headers = reply()->rawHeaderPairs();
            for (const auto &header : headers) {
                if (header.first == "ETag") {
                    emit etagResponseHeaderReceived(header.second, statusCode);
                    break;
                }
            }
        }
        emit jobFinished(json, statusCode);
    } else {
        qCWarning(lcOcs) << "Reply to" << where << "parameters" << paramNamesForLog()
                         << "has unexpected status code:" << statusCode << message;
        emit ocsError(statusCode, message);
    }
    return true;
}

} // namespace TBK
