/*
 * Asks the server which file id now sits at a path and compares it with the id of the folder once
 * shared there. Unclear replies are asked again up to a limit, and every outcome goes through
 * `finish`, which emits one answer and schedules the object's deletion. It must therefore live on
 * the heap, and listeners must connect before `start`, which can answer at once.
 */
#include "encryption/leftshareprobe.h"

#include "davnamespaces.h"
#include "networkjobs/propfindjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>

#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcLeftShareProbe, "pellaris.sync.clientsideencryption.leftshare", QtInfoMsg)

LeftShareProbe::LeftShareProbe(
    const AccountPtr &account, const QString &path, const QByteArray &folderId, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
    , _folderId(folderId)
{ }

void LeftShareProbe::start()
{
    if (_path.isEmpty() || _folderId.isEmpty()) {
        finish(Unclear);
        return;
    }
    auto *job = new PropfindJob(_account, _path, this);
    job->setProperties({QByteArray(DavNamespaces::server) + ":fileid"});
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) {
        // Another folder at the same name is not the share: the one locked is gone.
        const QByteArray fileId = values.value(QStringLiteral("fileid")).toString().toLatin1();
        // A reply without an id proves neither answer, so it counts as a failed attempt.
        if (fileId.isEmpty()) {
            retryOrGiveUp();
            return;
        }
        finish(fileId == _folderId ? StillShared : Left);
    });
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        // Without an HTTP status this is 0, which leads to another attempt.
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        if (status == 404) {
            finish(Left);
            return;
        }
        // No answer, a refusal or a server error says nothing about the share.
        retryOrGiveUp();
    });
    job->start();
}

void LeftShareProbe::retryOrGiveUp()
{
    // Counts the attempt that just ended: with a limit of 3, the first two failures ask again and
    // the third gives up.
    if (++_attempts < maxAttempts) {
        qCInfo(lcLeftShareProbe) << "No clear answer about" << _path << "- asking again";
        start();
        return;
    }
    qCWarning(lcLeftShareProbe) << "Whether the share" << _path << "is still there stays unclear";
    finish(Unclear);
}

void LeftShareProbe::finish(Answer answer)
{
    // `exchange` returns the old flag, so a second call leaves without emitting again.
    if (std::exchange(_finished, true))
        return;
    qCInfo(lcLeftShareProbe) << "The share" << _path << "of folder" << _folderId << ":" << answer;
    emit finished(answer);
    deleteLater();
}

} // namespace TBK
