#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace TBK {
namespace PictureBomb {

/// A PNG of `width` x `height` transparent pixels (8-bit RGBA), all of them there: a
/// 23000 x 23000 one takes 2 MB and decodes to 2 GB. Made without compressing the
/// pixels one by one, so that it takes a moment only.
QByteArray png(int width, int height);

/// A GIF whose header claims a `screenWidth` x `screenHeight` screen, with one frame of
/// one pixel: Qt reports the frame's size and decodes into the screen.
QByteArray gif(int screenWidth, int screenHeight);

/// An icon file whose one entry (its directory says 16 x 16) holds `picture`, a PNG.
QByteArray ico(const QByteArray &picture);

/// A drawing that claims `width` x `height`, filled red.
QByteArray svg(int width, int height);

/// A drawing of 64 x 64 that draws `picture` (a PNG) embedded as a data URL.
QByteArray svgEmbedding(const QByteArray &picture);

/// A gzip-compressed drawing of 16 x 16 whose comment inflates to `inflatedBytes`.
QByteArray svgz(qint64 inflatedBytes);

} // namespace PictureBomb
} // namespace TBK
