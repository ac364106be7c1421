#pragma once

// Shared by the picture rule's source files only; not part of the library's interface.

#include "networkjobs/serverimage.h"

#include <QImage>
#include <QLoggingCategory>
#include <QSize>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcServerImage)

namespace ServerImage {

/// The PNG signature: the first eight bytes of every PNG.
constexpr char pngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr int pngSignatureSize = 8;

/// The size the PNG of @p size bytes at @p data claims in its header, once its chunks
/// were walked in place: from the signature, each chunk whole within the bytes, the
/// header first and only there, pixel data, up to the end chunk. An invalid size for
/// anything else; the size is not checked against what the rule allows.
QSize walkPng(const char *data, qint64 size);

/// The PNG of @p size bytes at @p data (walked by walkPng()) read row by row and shrunk
/// into @p target (at most its own size) as the rows come: it holds a row of the picture
/// and the kept one, whatever its size, depth or interlacing. Of its extra chunks only
/// its transparency is read; text, profiles and the rest are skipped unread. A null
/// image when it cannot be read.
QImage readPngShrunk(const char *data, qint64 size, const QSize &target);

} // namespace ServerImage

} // namespace TBK
