#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace TBK {
namespace PictureBomb {

/// A PNG of `width` x `height` transparent pixels (RGBA of `bitDepth` 8 or 16 bits,
/// interlaced or not), all of them there: a 23000 x 23000 one takes 2 MB and decodes to
/// 2 GB. Made without compressing the pixels one by one, so that it takes a moment only.
QByteArray png(int width, int height, int bitDepth = 8, bool interlaced = false);

/// A small PNG of `width` x `height` pixels of `colourType` (0 grey, 2 RGB, 3 palette, 4
/// grey and alpha, 6 RGBA) and `bitDepth`, interlaced or not, whose every sample is
/// `sample` (a palette's one colour: red at `sample`, its transparency the same).
QByteArray pngOf(int width, int height, int colourType, int bitDepth, bool interlaced, quint8 sample);

/// A 16 x 16 PNG followed by `chunks` text chunks of `type` ("zTXt", "iTXt" compressed,
/// "tEXt" plain) whose text is `textBytes` letters: compressed, 8 MB of text take 8 KB.
QByteArray pngWithText(int chunks, qint64 textBytes, const char *type = "zTXt");

/// An icon file whose `entries` directory entries all name the same `picture`, a PNG.
QByteArray ico(const QByteArray &picture, int entries);

/// A progressive JPEG of `width` x `height` grey pixels whose first scan comes again
/// until it has `scans` scans, each of a few bytes.
QByteArray jpegScans(int width, int height, int scans);

/// A progressive JPEG of `width` x `height` grey pixels, made by hand, of `scans` scans
/// (at least two) that each pass over every block: its DC, then its AC coefficients in
/// one end-of-band run, refined again and again (each refinement after the first is out
/// of the progression's order, which the decoder warns of and reads all the same).
QByteArray jpegRefinedScans(int width, int height, int scans);

/// `jpeg` with `segments` comment (marker 0xfe) or application segments of 64 KB each.
QByteArray jpegWithSegments(const QByteArray &jpeg, int segments, quint8 marker);

/// A GIF whose header claims a `screenWidth` x `screenHeight` screen, with `frames`
/// frames of one pixel: Qt reports the first frame's size and decodes into the screen.
QByteArray gif(int screenWidth, int screenHeight, int frames = 1);

/// An icon file whose one entry (its directory says 16 x 16) holds `picture`, a PNG.
QByteArray ico(const QByteArray &picture);

/// A drawing that claims `width` x `height`, filled red.
QByteArray svg(int width, int height);

/// A drawing of about `bytes` bytes: as many squares as fit, each over all of it. Within
/// every bound of the rule for pictures, it takes a second or more to draw.
QByteArray svgOfSquares(qint64 bytes);

/// A drawing of 64 x 64 that draws `picture` (a PNG) embedded as a data URL.
QByteArray svgEmbedding(const QByteArray &picture);

/// A gzip-compressed drawing of 16 x 16 whose comment inflates to `inflatedBytes`.
QByteArray svgz(qint64 inflatedBytes);

} // namespace PictureBomb
} // namespace TBK
