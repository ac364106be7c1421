#pragma once

// Screenshots of the GUI program's windows, drawn by tests under a real X server and saved
// as PNG files in the build's screenshot folder (the README's gallery is made from them).

#include <QString>

class QImage;
class QQuickWindow;
class QWidget;

namespace TBK::GuiTest {

/// The folder the screenshots go to, below the build folder.
QString screenshotDir();

/// Saves @p image as "<screenshotDir>/<name>.png"; false, with a warning that says why,
/// when the image is empty or the file cannot be written.
bool saveScreenshot(const QImage &image, const QString &name);
/// What @p widget draws, saved as above.
bool saveScreenshot(QWidget *widget, const QString &name);
/// What @p window shows, saved as above.
bool saveScreenshot(QQuickWindow *window, const QString &name);

/// True when the test draws on an X server (the xcb platform), the only place where its
/// screenshots are taken: offscreen a test skips them, and its Xvfb run takes them.
bool drawsOnXServer();

} // namespace TBK::GuiTest
