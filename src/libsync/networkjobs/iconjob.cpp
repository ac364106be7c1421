#include "networkjobs/iconjob.h"

#include "account/account.h"
#include "networkjobs/serverimage.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QTimer>

namespace TBK {

Q_LOGGING_CATEGORY(lcIconJob, "pellaris.sync.networkjob.icon", QtInfoMsg)

IconJob::IconJob(AccountPtr account, const QUrl &url, QObject *parent)
    : QObject(parent)
{
    // Icon URLs come from the server: only the account's own server is asked, never
    // another host or port, a local file or another scheme that the access manager
    // would also serve.
    if (!Utility::isAccountOrigin(account->url(), url)) {
        qCWarning(lcIconJob) << "Not fetching an icon away from the account's server:" << url.scheme() << url.host()
                             << url.port();
        // Reported from the event loop: the caller connects after constructing.
        QTimer::singleShot(0, this, [this] {
            deleteLater();
            emit error(QNetworkReply::ProtocolUnknownError);
        });
        return;
    }

    QNetworkRequest request(url);
    // Redirects are followed by Qt, only to the icon's own scheme, host and port.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    const auto reply = account->sendRawRequest(QByteArrayLiteral("GET"), url, request);
    // The reply stays the access manager's child (replacing the manager aborts it); it
    // goes with this job.
    connect(this, &QObject::destroyed, reply, &QObject::deleteLater);
    connect(reply, &QNetworkReply::finished, this, &IconJob::finished);
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        // An icon is decoded by the rule for server pictures, which takes no more.
        const auto limit = ServerImage::maxBodySize;
        if ((received > limit || total > limit) && !_tooLarge) {
            _tooLarge = true;
            qCWarning(lcIconJob) << "Icon larger than" << limit << "bytes, aborting";
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    });
}

void IconJob::finished()
{
    const auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        return;
    }
    deleteLater();

    const auto networkError = reply->error();
    if (networkError != QNetworkReply::NoError) {
        emit error(networkError);
        return;
    }

    emit jobFinished(reply->read(ServerImage::maxBodySize + 1));
}

} // namespace TBK
