#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

namespace TBK {
namespace Ui {
/// Theme icons drawn in any colour.
namespace IconUtils {
/// The theme's SVG `fileName` in `customColor`; the theme's own black or white
/// variant when there is one for that colour. A null image when the file is not
/// in the theme or cannot be drawn.
QImage createSvgImageWithCustomColor(
    const QString &fileName, const QColor &customColor, QSize *size, const QSize &requestedSize);
/// The SVG at `sourceSvgPath` with every opaque pixel in `fillColor`.
QImage drawSvgWithCustomFillColor(
    const QString &sourceSvgPath, const QColor &fillColor, QSize *size, const QSize &requestedSize);
/// `image` (an SVG rendering) with its opaque pixels in `fillColor`.
QImage recolor(const QImage &image, const QColor &fillColor);
} // namespace IconUtils
} // namespace Ui
} // namespace TBK
