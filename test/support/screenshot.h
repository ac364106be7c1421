#pragma once

// Screenshots of the GUI program's windows, drawn by tests under a real X server and saved
// as PNG files in the build's screenshot folder (the README's gallery is made from them).

#include <QString>

class QColor;
class QImage;
class QRect;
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

/// The contrast of two colours as the WCAG measures it: from 1 (none) to 21 (black on
/// white); text needs at least 4.5 to read well.
double contrastRatio(const QColor &a, const QColor &b);
/// The contrast of what is drawn in @p area of @p image: between its most frequent colour,
/// the background, and the pixel that stands out from it the most, the middle of a stroke
/// of its text. 1 for an area with one colour only, or outside the image.
double drawnContrast(const QImage &image, const QRect &area);

/// True when the test draws on an X server (the xcb platform), the only place where its
/// screenshots are taken: offscreen a test skips them, and its Xvfb run takes them.
bool drawsOnXServer();

} // namespace TBK::GuiTest
