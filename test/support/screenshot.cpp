#include "screenshot.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QWidget>
#include <QtDebug>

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
    return saveScreenshot(widget ? widget->grab().toImage() : QImage(), name);
}

bool saveScreenshot(QQuickWindow *window, const QString &name)
{
    return saveScreenshot(window ? window->grabWindow() : QImage(), name);
}

bool drawsOnXServer()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

} // namespace TBK::GuiTest
