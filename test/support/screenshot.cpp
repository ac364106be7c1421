/*
 * Saves what a widget, a Quick window or an image shows as a PNG, and measures how strongly drawn
 * content stands out. The widget and window overloads only grab an image; the image overload does
 * the checking, warning and writing for them. The contrast of an area comes from counting its
 * colours, then comparing each with the most frequent one.
 */
#include "screenshot.h"

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QQuickWindow>
#include <QRect>
#include <QWidget>
#include <QtDebug>

#include <algorithm>
#include <cmath>

namespace TBK::GuiTest {

QString screenshotDir()
{
    return QStringLiteral(DRAVIK_SCREENSHOT_DIR);
}

bool saveScreenshot(const QImage &image, const QString &name)
{
    const QString path = screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    if (image.isNull()) {
        qWarning() << "nothing drawn for the screenshot" << path;
        return false;
    }
    if (!QDir().mkpath(screenshotDir()) || !image.save(path)) {
        qWarning() << "cannot write the screenshot" << path;
        return false;
    }
    return true;
}

bool saveScreenshot(QWidget *widget, const QString &name)
{
    // A null widget becomes a null image, which the image overload reports and refuses.
    return saveScreenshot(widget ? widget->grab().toImage() : QImage(), name);
}

bool saveScreenshot(QQuickWindow *window, const QString &name)
{
    return saveScreenshot(window ? window->grabWindow() : QImage(), name);
}

namespace {
double relativeLuminance(const QColor &colour)
{
    // Undoes the sRGB encoding, because the weights below apply to linear light.
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}
} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // The lighter colour goes on top, so argument order does not matter: white and black give 1.05
    // / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double drawnContrast(const QImage &image, const QRect &area)
{
    // An area outside the image leaves an empty rectangle, so the loops count nothing and the
    // result is 1.
    const QRect inside = area.intersected(image.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000];
    }
    if (counts.isEmpty())
        return 1.0;
    QRgb background = counts.cbegin().key();
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > counts.value(background))
            background = it.key();
    }
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrastRatio(QColor(background), QColor(it.key())));
    return best;
}

bool drawsOnXServer()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

} // namespace TBK::GuiTest
