#include "networkjobs/iconjob.h"

#include "account/account.h"

namespace TBK {

IconJob::IconJob(AccountPtr account, const QUrl &url, QObject *parent)
    : QObject(parent)
{
    QNetworkRequest request(url);
    // Redirects are followed by Qt; the credentials keep them at the account's origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    const auto reply = account->sendRawRequest(QByteArrayLiteral("GET"), url, request);
    connect(reply, &QNetworkReply::finished, this, &IconJob::finished);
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

    emit jobFinished(reply->readAll());
}

} // namespace TBK
