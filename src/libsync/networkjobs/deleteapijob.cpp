/*
 * Sends a DELETE marked as an OCS request and reports the HTTP status through result(). Both
 * outcomes emit that signal once from finished(); a failed reply ends the job there, while a
 * successful one is passed on to SimpleFileJob::finished().
 */
#include "networkjobs/deleteapijob.h"

#include <QLoggingCategory>
#include <QMetaEnum>

namespace TBK {

// Defined in jsonapijob.cpp; defining it here again would clash at link time.
Q_DECLARE_LOGGING_CATEGORY(lcJsonApiJob)

DeleteApiJob::DeleteApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : SimpleFileJob(account, path, parent)
{
    setMaxReplySize(wholeReplyLimit());
}

void DeleteApiJob::start()
{
    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
    startRequest(QByteArrayLiteral("DELETE"), makeDavUrl(path()), req);
}

bool DeleteApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "DeleteApiJob of" << reply()->request().url() << "FINISHED WITH STATUS"
                         << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply()->error())
                         << (reply()->error() == QNetworkReply::NoError ? QString() : errorString());

    // Without an HTTP answer the attribute is unset and toInt() gives 0, so receivers then see
    // result(0).
    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString() << httpStatus;
        emit result(httpStatus);
        return true;
    }

    const auto replyData = reply()->readAll();
    // Only the size: an OCS reply can echo what it deleted (a share's token, a person's name).
    qCInfo(lcJsonApiJob()) << "TMX Delete Job" << replyData.size() << "bytes";
    emit result(httpStatus);
    return SimpleFileJob::finished();
}

} // namespace TBK
