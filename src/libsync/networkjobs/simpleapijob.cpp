#include "account/account.h"
#include "networkjobs/simpleapijob.h"

#include "utility.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcSimpleApiJob, "pellaris.sync.networkjob.simpleapi", QtInfoMsg)

SimpleApiJob::SimpleApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{ }

void SimpleApiJob::setVerb(Verb value)
{
    _verb = value;
}

void SimpleApiJob::setBody(const QByteArray &body)
{
    _body = body;
    qCDebug(lcSimpleApiJob) << "Set body for request:" << _body;
}

void SimpleApiJob::addQueryParams(const QUrlQuery &params)
{
    _additionalParams = params;
}

void SimpleApiJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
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
    return QByteArrayLiteral("GET");
}

void SimpleApiJob::start()
{
    _request.setRawHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
    const auto url = Utility::concatUrlPath(account()->url(), path(), _additionalParams);
    if (_body.isEmpty()) {
        sendRequest(verbToString(), url, _request);
    } else {
        sendRequest(verbToString(), url, _request, _body);
    }
    AbstractNetworkJob::start();
}

bool SimpleApiJob::finished()
{
    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCDebug(lcSimpleApiJob) << "result: " << path() << errorString() << httpStatus;
    emit resultReceived(httpStatus);
    return true;
}

} // namespace TBK
