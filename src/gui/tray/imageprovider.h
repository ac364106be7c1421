#pragma once

#include <QQuickImageProvider>

namespace TBK {

/**
 * The QML image provider "avatars": "image://avatars/<account id>" is that account's
 * avatar cut into a circle (a null image for an unknown account or one without avatar);
 * "image://avatars/fallbackWhite" and "image://avatars/fallbackBlack" are the theme's
 * user icon, 128 x 128. Synchronous and without state.
 */
class ImageProvider : public QQuickImageProvider
{
public:
    ImageProvider();

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace TBK
