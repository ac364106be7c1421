#pragma once

#include <QQuickImageProvider>

namespace TBK {
namespace Ui {

/// "image://svgimage-custom-color/<theme file>/<colour>": a theme icon in a colour
/// (opaque black without one); a null image for anything the theme does not hold.
class SvgImageProvider : public QQuickImageProvider
{
public:
    SvgImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace Ui
} // namespace TBK
