#include "networkjobs/jsonapijob.h"

#include <QLoggingCategory>
#include <QRegularExpression>

namespace TBK {

Q_LOGGING_CATEGORY(lcJsonApiJob, "pellaris.sync.networkjob.jsonapi", QtInfoMsg)

JsonApiJob::JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : SimpleApiJob(account, path, parent)
{ }

void JsonApiJob::setBody(const QJsonDocument &body)
{
    SimpleApiJob::setBody(body.toJson());
    // Its size stands for the body: a request can carry a person's message or status.
    qCDebug(lcJsonApiJob) << "Set body for request:" << SimpleApiJob::body().size() << "bytes";
    if (!SimpleApiJob::body().isEmpty()) {
        request().setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
}

void JsonApiJob::start()
{
    additionalParams().addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    SimpleApiJob::start();
}

bool JsonApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "JsonApiJob of" << reply()->request().url() << "FINISHED WITH STATUS"
                         << replyStatusString();

    // A reply this side cut off (time-out, size bound, replaced access manager) may
    // carry the status line of an answer that never arrived whole: it counts as none.
    const int httpStatus = reply()->error() == QNetworkReply::OperationCanceledError
        ? 0
        : reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString() << httpStatus;
        emit jsonReceived(QJsonDocument(), httpStatus);
        return true;
    }

    const auto jsonStr = QString::fromUtf8(reply()->readAll());
    int statusCode = 0;
    if (jsonStr.contains(QLatin1String("<?xml version=\"1.0\"?>"))) {
        static const QRegularExpression rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
        const auto match = rex.match(jsonStr);
        if (match.hasMatch()) {
            statusCode = match.captured(1).toInt();
        }
    } else if (!jsonStr.isEmpty() || httpStatus != 304) {
        static const QRegularExpression rex(QStringLiteral("\"statuscode\":(\\d+)"));
        const auto match = rex.match(jsonStr);
        if (match.hasMatch()) {
            statusCode = match.captured(1).toInt();
        }
    } else {
        qCWarning(lcJsonApiJob) << "Nothing changed so nothing to retrieve - status code: " << httpStatus;
        statusCode = httpStatus;
    }

    if (reply()->rawHeaderList().contains("ETag")) {
        emit etagResponseHeaderReceived(reply()->rawHeader("ETag"), statusCode);
    }

    QJsonParseError error {};
    const auto json = QJsonDocument::fromJson(jsonStr.toUtf8(), &error);
    if ((error.error != QJsonParseError::NoError || json.isNull()) && httpStatus != 304) {
        // Its size stands for the text: a reply can carry an app password or a person's profile.
        qCWarning(lcJsonApiJob) << "invalid JSON!" << jsonStr.size() << "characters" << error.errorString();
    }

    emit jsonReceived(json, statusCode);
    return true;
}

} // namespace TBK
