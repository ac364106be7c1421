/*
 * Produces theme icons in a requested colour. createSvgImageWithCustomColor() first looks for a
 * ready black or white variant and otherwise picks a base SVG, which drawSvgWithCustomFillColor()
 * renders onto a transparent image and recolor() then tints. Only the shape of the base matters,
 * as its own colours are dropped. Failures come back as a null image.
 */
#include "iconutils.h"

#include "config/theme.h"

#include <QFile>
#include <QIcon>
#include <QLoggingCategory>
#include <QPainter>
#include <QSvgRenderer>

Q_LOGGING_CATEGORY(lcIconUtils, "pellaris.gui.iconutils", QtInfoMsg)

namespace TBK {
namespace Ui {

namespace {
// Only plain names below the theme: a file name never climbs out of it.
bool isPlainFileName(const QString &fileName)
{
    return !fileName.isEmpty() && !fileName.contains(QLatin1Char('/')) && !fileName.contains(QLatin1Char('\\')) &&
        fileName != QLatin1String("..") && fileName != QLatin1String(".");
}
} // namespace

QImage IconUtils::recolor(const QImage &image, const QColor &fillColor)
{
    QImage result(image.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(fillColor);
    QPainter painter(&result);
    // DestinationIn keeps the fill and multiplies its alpha by that of the drawn image. Under an
    // opaque fill, a pixel with alpha 128 becomes the fill at about half opacity, and a
    // transparent one stays transparent, so smooth edges survive.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, image);
    painter.end();
    return result;
}

QImage IconUtils::createSvgImageWithCustomColor(
    const QString &fileName, const QColor &customColor, QSize *size, const QSize &requestedSize)
{
    if (!isPlainFileName(fileName) || !customColor.isValid()) {
        qCWarning(lcIconUtils) << "invalid fileName or customColor";
        return QImage();
    }
    // name() gives "#rrggbb" in lower case, which the comparisons below rely on. The two colour
    // words are also the names of the theme's folders.
    QString colourName = customColor.name();
    if (colourName == QLatin1String("#000000"))
        colourName = QStringLiteral("black");
    else if (colourName == QLatin1String("#ffffff"))
        colourName = QStringLiteral("white");
    if (colourName == QLatin1String("black") || colourName == QLatin1String("white")) {
        const QString variant = Theme::themePrefix + colourName + QLatin1Char('/') + fileName;
        if (QFile::exists(variant)) {
            if (requestedSize.width() <= 0 || requestedSize.height() <= 0)
                return QImage(variant);
            return QIcon(variant).pixmap(requestedSize).toImage();
        }
    }
    QString base = Theme::themePrefix + fileName;
    if (!QFile::exists(base)) {
        base.clear();
        // Either variant will do as a base, since recolouring keeps nothing but its alpha; black
        // is tried first.
        for (const char *folder : {"black/", "white/"}) {
            const QString candidate = Theme::themePrefix + QLatin1String(folder) + fileName;
            if (QFile::exists(candidate)) {
                base = candidate;
                break;
            }
        }
    }
    if (base.isEmpty()) {
        qCWarning(lcIconUtils) << "Failed to find base SVG file for" << fileName;
        return QImage();
    }
    const QImage result = drawSvgWithCustomFillColor(base, customColor, size, requestedSize);
    if (result.isNull())
        qCWarning(lcIconUtils) << "Failed to load pixmap for" << fileName;
    return result;
}

QImage IconUtils::drawSvgWithCustomFillColor(
    const QString &sourceSvgPath, const QColor &fillColor, QSize *size, const QSize &requestedSize)
{
    QSvgRenderer renderer;
    if (!renderer.load(sourceSvgPath)) {
        qCWarning(lcIconUtils) << "Could no load initial SVG image";
        return QImage();
    }
    // An unset QSize is invalid, while 0 x 24 is valid but empty; both fall back to the SVG's own
    // size.
    const QSize chosen = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : renderer.defaultSize();
    if (!chosen.isValid() || chosen.isEmpty())
        return QImage();
    // Reports the SVG's default size, even when the image is drawn at the requested one.
    if (size)
        *size = renderer.defaultSize();
    QImage drawn(chosen, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; without this they would show up as stray alpha in
    // recolor().
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    renderer.render(&painter);
    painter.end();
    return recolor(drawn, fillColor);
}

} // namespace Ui
} // namespace TBK
