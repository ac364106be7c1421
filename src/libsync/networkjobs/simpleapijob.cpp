/*
 * Sends one HTTP request to the account's server, or to a URL given instead, and reports nothing
 * of the reply but its status code. The setters only store the verb, body, query, headers and URL;
 * start() puts them together and sends them, so they have to be called before it. When the reply
 * is done, finished() reduces it to a number and emits that.
 */
#include "networkjobs/simpleapijob.h"
#include "account/account.h"

#include "utility.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcSimpleApiJob, "pellaris.sync.networkjob.simpleapi", QtInfoMsg)

SimpleApiJob::SimpleApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(wholeReplyLimit());
}

void SimpleApiJob::setVerb(Verb value)
{
    _verb = value;
}

void SimpleApiJob::setBody(const QByteArray &body)
{
    _body = body;
    // Its size stands for the body: a request can carry a person's message or status.
    qCDebug(lcSimpleApiJob) << "Set body for request:" << _body.size() << "bytes";
}

void SimpleApiJob::addQueryParams(const QUrlQuery &params)
{
    // Parameters from an earlier call are dropped, not merged; a subclass can extend them through
    // additionalParams().
    _additionalParams = params;
}

void SimpleApiJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    // A second value for the same header name replaces the first.
    _request.setRawHeader(headerName, value);
}

void SimpleApiJob::setUrl(const QUrl &url)
{
    _url = url;
}

QByteArray &SimpleApiJob::body()
{
    return _body;
}

QUrlQuery &SimpleApiJob::additionalParams()
{
    return _additionalParams;
}

QNetworkRequest &SimpleApiJob::request()
{
    return _request;
}

QByteArray SimpleApiJob::verbToString() const
{
    switch (_verb) {
    case Verb::Get:
        return QByteArrayLiteral("GET");
    case Verb::Post:
        return QByteArrayLiteral("POST");
    case Verb::Put:
        return QByteArrayLiteral("PUT");
    case Verb::Delete:
        return QByteArrayLiteral("DELETE");
    }
    // Reached only by a value outside the enum.
    return QByteArrayLiteral("GET");
}

void SimpleApiJob::start()
{
    // Set last, so it overrides a value given through addRawHeader().
    _request.setRawHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
    const auto url = _url.isEmpty() ? Utility::concatUrlPath(account()->url(), path(), _additionalParams)
                                    : Utility::concatUrlPath(_url, QString(), _additionalParams);
    // An empty body counts as none, even for a POST.
    if (_body.isEmpty()) {
        sendRequest(verbToString(), url, _request);
    } else {
        sendRequest(verbToString(), url, _request, _body);
    }
    AbstractNetworkJob::start();
}

bool SimpleApiJob::finished()
{
    // As in JsonApiJob: a reply cut off here has no status.
    const int httpStatus = reply()->error() == QNetworkReply::OperationCanceledError
        ? 0
        : reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without a status attribute, as when the connection failed, toInt() gives 0 too.
    qCDebug(lcSimpleApiJob) << "result: " << path() << errorString() << httpStatus;
    emit resultReceived(httpStatus);
    return true;
}

} // namespace TBK
