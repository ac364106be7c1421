/*
 * Sends one MKCOL request and turns its reply into one of two signals. The target is either a
 * path, which start() resolves with makeDavUrl(), or a complete URL, which wins whenever it is
 * valid. finished() decides by the reply's network error, not by a particular status code.
 */
#include "networkjobs/mkcoljob.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcMkColJob, "pellaris.sync.networkjob.mkcol", QtInfoMsg)

MkColJob::MkColJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(wholeReplyLimit());
}

MkColJob::MkColJob(
    const AccountPtr &account, const QString &path, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _extraHeaders(extraHeaders)
{
    setMaxReplySize(wholeReplyLimit());
}

// The base class gets an empty path here, so path() does not name the target of such a job.
MkColJob::MkColJob(
    const AccountPtr &account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
    , _extraHeaders(extraHeaders)
{
    setMaxReplySize(wholeReplyLimit());
}

void MkColJob::start()
{
    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("Content-Length"), QByteArrayLiteral("0"));
    // Set after Content-Length, so an extra header of that name replaces the "0" above.
    for (auto it = _extraHeaders.constBegin(); it != _extraHeaders.constEnd(); ++it) {
        req.setRawHeader(it.key(), it.value());
    }

    if (_url.isValid()) {
        sendRequest(QByteArrayLiteral("MKCOL"), _url, req);
    } else {
        sendRequest(QByteArrayLiteral("MKCOL"), makeDavUrl(path()), req);
    }
    AbstractNetworkJob::start();
}

bool MkColJob::finished()
{
    qCInfo(lcMkColJob) << "MKCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    // Qt also reports HTTP statuses from 400 up as errors, so a 405 for a folder that already
    // exists ends in finishedWithError.
    if (reply()->error() != QNetworkReply::NoError) {
        emit finishedWithError(reply());
    } else {
        emit finishedWithoutError();
    }
    return true;
}

} // namespace TBK
