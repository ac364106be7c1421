/*
 * Answers QML image requests by id: two fixed names give a rendered theme icon, and other ids are
 * looked up among the accounts on each request, so a changed avatar is picked up without any cache
 * here.
 */
#include "tray/imageprovider.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "networkjobs/avatarjob.h"

#include <QPainter>
#include <QSvgRenderer>

namespace TBK {

namespace {
QImage renderUserIcon(const QString &resource)
{
    QImage image(128, 128, QImage::Format_ARGB32);
    // The pixels of a new QImage are undefined, so the background must be cleared before the icon
    // is drawn over it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QSvgRenderer renderer(resource);
    renderer.render(&painter);
    return image;
}
} // namespace

ImageProvider::ImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{ }

QImage ImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    Q_UNUSED(size)
    Q_UNUSED(requestedSize)

    if (id == QLatin1String("fallbackWhite"))
        return renderUserIcon(QStringLiteral(":/client/theme/white/user.svg"));
    if (id == QLatin1String("fallbackBlack"))
        return renderUserIcon(QStringLiteral(":/client/theme/black/user.svg"));

    // The account's id as the user model names it: its decimal number.
    const QString accountId = QString::number(id.toInt());
    for (const auto &state : AccountManager::instance()->accounts()) {
        if (state && state->account() && state->account()->id() == accountId) {
            const QImage avatar = state->account()->avatar();
            // An account without an avatar yields a null image here; the fallback icons are served
            // only under their own names.
            return avatar.isNull() ? QImage() : AvatarJob::makeCircularAvatar(avatar);
        }
    }
    return QImage();
}

} // namespace TBK
