/*
 * Sends one MOVE request, addressed either by a path below the account's DAV URL or by an absolute
 * URL. The setters only fill the header map that start() copies into the request, so they must be
 * called before it.
 */
#include "propagation/movejob.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcMoveJob, "pellaris.sync.networkjob.move", QtInfoMsg)

MoveJob::MoveJob(const AccountPtr &account, const QString &path, const QString &destination, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _moveDestination(destination)
{ }

MoveJob::MoveJob(const AccountPtr &account, const QUrl &url, const QString &destination,
    const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _moveDestination(destination)
    , _absoluteUrl(url)
    , _additionalHeaders(extraHeaders)
{ }

void MoveJob::setOverwriteDestination(bool overwrite)
{
    _additionalHeaders.insert(
        QByteArrayLiteral("Overwrite"), overwrite ? QByteArrayLiteral("T") : QByteArrayLiteral("F"));
}

void MoveJob::setIfMatch(const QByteArray &etag)
{
    // An empty ETag also withdraws a condition set earlier. Otherwise the quotes are put back: abc
    // is sent as "abc".
    if (etag.isEmpty())
        _additionalHeaders.remove(QByteArrayLiteral("If-Match"));
    else
        _additionalHeaders.insert(QByteArrayLiteral("If-Match"), '"' + etag + '"');
}

void MoveJob::start()
{
    QNetworkRequest req;
    // Slashes stay as separators while the rest is encoded: /a b/c becomes /a%20b/c.
    req.setRawHeader("Destination", QUrl::toPercentEncoding(_moveDestination, "/"));
    for (auto it = _additionalHeaders.cbegin(); it != _additionalHeaders.cend(); ++it) {
        req.setRawHeader(it.key(), it.value());
    }
    // The path constructor leaves this URL empty and therefore invalid, which selects the DAV URL.
    if (_absoluteUrl.isValid()) {
        sendRequest("MOVE", _absoluteUrl, req);
    } else {
        sendRequest("MOVE", makeDavUrl(path()), req);
    }
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcMoveJob) << " Network error: " << reply()->errorString();
    }
    AbstractNetworkJob::start();
}

bool MoveJob::finished()
{
    qCInfo(lcMoveJob) << "MOVE of" << reply()->request().url().toString(QUrl::RemoveUserInfo) << "FINISHED WITH STATUS"
                      << replyStatusString();
    // Emitted for a failed move too, so receivers have to look at the reply's error.
    emit finishedSignal();
    return true;
}

} // namespace TBK
