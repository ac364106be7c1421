/*
 * Turns an image id from QML into a theme icon drawn in the colour the id names, leaving the
 * rendering to IconUtils.
 */
#include "svgimageprovider.h"

#include "iconutils.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSvgImageProvider, "pellaris.gui.svgimageprovider", QtInfoMsg)

namespace TBK {
namespace Ui {

SvgImageProvider::SvgImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{ }

QImage SvgImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // Empty parts vanish, so "/a.svg//red" reads as "a.svg" and "red"; parts after the second are
    // ignored.
    const QStringList parts = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
        return QImage();
    }
    const QString &fileName = parts.at(0);
    // A colour name QColor cannot parse ends in a null image, not in black.
    const QColor colour = parts.size() > 1 ? QColor(parts.at(1)) : QColor(Qt::black);
    if (fileName.isEmpty() || !colour.isValid()) {
        qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
        return QImage();
    }
    return IconUtils::createSvgImageWithCustomColor(fileName, colour, size, requestedSize);
}

} // namespace Ui
} // namespace TBK
