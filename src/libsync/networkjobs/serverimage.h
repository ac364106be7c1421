#pragma once

#include "vedurazerlib.h"

#include <QImage>
#include <QSize>

class QByteArray;

namespace TBK {

/// The one rule for every picture the program decodes from a server (avatars, icons,
/// previews, thumbnails): the body is bounded, the size the picture claims is read from
/// its header before a pixel is decoded, and only the picture scaled to what is shown is
/// kept. A few bytes can claim gigabytes of pixels; nothing a server sends is decoded
/// another way.
namespace ServerImage {

/// Bodies larger than this are not pictures the program shows; a download stops here.
constexpr qint64 maxBodySize = qint64(8) << 20;
/// The most pixels a picture may claim on either side; one that claims more is refused
/// undecoded.
constexpr int maxClaimedSide = 4096;
/// The largest picture kept, whatever a caller asks for.
constexpr int maxKeptSide = 1024;
/// The most pictures an icon file may hold (real ones hold a few dozen at most), and the
/// most pixels a side of each may claim (what an icon file's directory can say).
constexpr int maxIconEntries = 256;
constexpr int maxIconSide = 256;
/// The most scans a JPEG may have. Each scan of a progressive JPEG passes over the whole
/// picture, however few bytes it takes; encoders write about ten.
constexpr int maxJpegScans = 100;
/// The most pixels the decoder may pass over for one picture: its area times the passes
/// it makes over all of it (a progressive JPEG's scans, a GIF's frames). A few kilobytes
/// of scans over 4096 x 4096 pixels take the decoder seconds; a picture of the largest
/// size may take sixteen passes (encoders write about ten scans), a smaller one more.
constexpr qint64 maxPassedPixels = qint64(16) * maxClaimedSide * maxClaimedSide;

/// The picture in @p body, scaled down into @p fitInto with its aspect kept (a smaller
/// raster picture keeps its size; a drawing is drawn to fit @p fitInto, or at its own
/// size when @p fitInto is empty), never beyond `maxKeptSide`.
///
/// Its container is walked in place before the decoder sees it, and what the decoder
/// would inflate or keep beside the pixels (a PNG's text and other extra chunks, a JPEG's
/// comments and application segments) never reaches it. A PNG is shrunk while it is
/// read, a JPEG decoded at a fraction of its size where that still covers what is kept:
/// what they hold follows what is shown, not what they claim.
///
/// A null image for a body that is empty, larger than `maxBodySize`, compressed, not of
/// a format whose header is checked here (PNG, JPEG, GIF, BMP, ICO, SVG), whose
/// container is broken, that claims more than `maxClaimedSide` a side in any of its
/// headers or none at all, an icon file of more than `maxIconEntries` pictures or one
/// of more than `maxIconSide` a side, a JPEG of more than `maxJpegScans` scans, a JPEG
/// or GIF whose scans or frames pass over more than `maxPassedPixels`, whose drawing
/// embeds or names other pictures, or that decodes to nothing.
///
/// Takes up to the bounds' worth of time: the program calls it through
/// ServerImageDecoder, off the GUI thread. Safe on any thread.
VEDURAZER_EXPORT QImage decode(const QByteArray &body, const QSize &fitInto);

} // namespace ServerImage

} // namespace TBK
