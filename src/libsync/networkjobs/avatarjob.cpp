#include "networkjobs/avatarjob.h"
#include "account/account.h"
#include "networkjobs/serverimage.h"
#include "networkjobs/serverimagedecoder.h"

#include "utility.h"

#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>

namespace TBK {

Q_LOGGING_CATEGORY(lcAvatarJob, "pellaris.sync.networkjob.avatar", QtInfoMsg)

AvatarJob::AvatarJob(const AccountPtr &account, const QString &userId, int size, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _size(size)
{
    setMaxReplySize(ServerImage::maxBodySize);
    // The user id is one path segment; an id that cannot be one gives no URL,
    // and the request then fails without leaving.
    const auto sizeSegment = QString::number(size);
    if (account->serverVersionInt() < Account::makeServerVersion(10, 0, 0)) {
        const auto userUrl = Utility::concatUrlPathSegment(
            Utility::concatUrlPath(account->url(), QStringLiteral("index.php/avatar")), userId);
        _avatarUrl = userUrl.isEmpty() ? QUrl() : Utility::concatUrlPathSegment(userUrl, sizeSegment);
    } else {
        const auto userUrl = Utility::concatUrlPathSegment(
            Utility::concatUrlPath(account->url(), QStringLiteral("remote.php/dav/avatars")), userId);
        _avatarUrl =
            userUrl.isEmpty() ? QUrl() : Utility::concatUrlPathSegment(userUrl, sizeSegment + QStringLiteral(".png"));
    }
}

void AvatarJob::start()
{
    sendRequest("GET", _avatarUrl);
    AbstractNetworkJob::start();
}

QImage AvatarJob::makeCircularAvatar(const QImage &baseAvatar)
{
    if (baseAvatar.isNull()) {
        return {};
    }

    const int dim = baseAvatar.width();

    QImage avatar(dim, dim, QImage::Format_ARGB32);
    avatar.fill(Qt::transparent);

    QPainter painter(&avatar);
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath path;
    path.addEllipse(0, 0, dim, dim);
    painter.setClipPath(path);

    painter.drawImage(0, 0, baseAvatar);
    painter.end();

    return avatar;
}

bool AvatarJob::finished()
{
    const int httpResult = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpResult != 200) {
        emit avatarPixmap(QImage());
        return true;
    }
    // Kept at the size asked for: a server's picture may claim any size. Decoded away
    // from the GUI thread; the job ends once it has told the picture.
    auto *decoder = new ServerImageDecoder(reply()->read(ServerImage::maxBodySize + 1), QSize(_size, _size), this);
    connect(decoder, &ServerImageDecoder::decoded, this, [this](const QImage &image) {
        if (!image.isNull()) {
            qCDebug(lcAvatarJob) << "Retrieved Avatar pixmap!";
        }
        emit avatarPixmap(image);
        finishedAfterReply();
    });
    decoder->start();
    return false;
}

} // namespace TBK
