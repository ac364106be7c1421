#include "networkjobs/serverimage_p.h"

#include <QBuffer>
#include <QImageReader>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtEndian>

#include <climits>
#include <cstring>

namespace TBK {

Q_LOGGING_CATEGORY(lcServerImage, "pellaris.sync.networkjob.serverimage", QtInfoMsg)

namespace {

bool sideAllowed(qint64 side)
{
    return side > 0 && side <= ServerImage::maxClaimedSide;
}

bool sizeAllowed(const QSize &size)
{
    return size.isValid() && sideAllowed(size.width()) && sideAllowed(size.height());
}

quint16 le16At(const QByteArray &data, int offset)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(data.constData()) + offset);
}

quint32 le32At(const QByteArray &data, int offset)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(data.constData()) + offset);
}

quint32 be32At(const QByteArray &data, int offset)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(data.constData()) + offset);
}

void warnClaimed(const QByteArray &format, const QSize &claimed)
{
    qCWarning(lcServerImage) << "Not decoding a" << format << "picture that claims" << claimed;
}

bool broken(const QByteArray &format)
{
    qCWarning(lcServerImage) << "Not decoding a" << format << "picture whose container is broken";
    return false;
}

// Whether a decoder that passes @p passes times over a picture of @p area pixels stays
// within `maxPassedPixels`.
bool passesAllowed(const QByteArray &format, qint64 passes, qint64 area)
{
    if (passes <= ServerImage::maxPassedPixels / qMax<qint64>(area, 1))
        return true;
    qCWarning(lcServerImage) << "Not decoding a" << format << "picture of" << area << "pixels passed over" << passes
                             << "times";
    return false;
}

// A GIF's blocks, walked in place as the decoder reads them. Each frame is composed into
// the whole logical screen the header claims: read through, the frames pass over that
// screen as often as there are frames, however few bytes each takes. Counted up to the
// trailer, or to where the blocks break off or turn into something else, where the
// decoder stops too.
bool gifFramesAllowed(const QByteArray &body)
{
    const auto *data = reinterpret_cast<const uchar *>(body.constData());
    const qint64 size = body.size();
    if (size < 13)
        return broken("gif");
    const qint64 area = qint64(le16At(body, 6)) * le16At(body, 8);
    // The screen's colour table, three bytes a colour.
    const auto colourTable = [](uchar flags) { return flags & 0x80 ? 3 * (qint64(2) << (flags & 7)) : 0; };
    qint64 at = 13 + colourTable(data[10]);
    // Data sub-blocks: a length byte and as many bytes each, up to an empty one.
    const auto skipSubBlocks = [&] {
        while (at < size && data[at] != 0)
            at += 1 + data[at];
        ++at;
    };
    qint64 frames = 0;
    while (at < size) {
        const uchar introducer = data[at++];
        if (introducer == 0x21) { // an extension: its label, then its sub-blocks
            ++at;
            skipSubBlocks();
        } else if (introducer == 0x2c) { // a frame: its descriptor, colour table, code size, pixels
            if (!passesAllowed("gif", ++frames, area))
                return false;
            if (size - at < 9)
                break;
            at += 9 + colourTable(data[at + 8]) + 1;
            skipSubBlocks();
        } else { // the trailer, or what the decoder stops at
            break;
        }
    }
    return true;
}

// Qt reports a GIF's first frame, but decodes into its logical screen, which the file
// header claims on its own (bytes 6 to 9).
bool gifScreenAllowed(const QByteArray &body)
{
    return body.size() >= 10 && sideAllowed(le16At(body, 6)) && sideAllowed(le16At(body, 8));
}

// An icon file's directory and the header of each picture in it, read in place. Qt
// reports the directory's sizes (at most 256), but decodes a picture by its own header:
// an entry's PNG (its IHDR) or bitmap (its info header, twice the height) may claim any
// size. Every entry is checked, whichever one gets decoded; @p first is the first one,
// the one decoded.
struct IconPicture
{
    const char *data = nullptr;
    qint64 size = 0;
    bool png = false;
};

bool iconEntriesAllowed(const QByteArray &body, IconPicture *first)
{
    constexpr int headerSize = 6;
    constexpr int entrySize = 16;
    const int count = body.size() < headerSize ? 0 : le16At(body, 4);
    if (count < 1 || count > ServerImage::maxIconEntries || headerSize + qint64(count) * entrySize > body.size()) {
        qCWarning(lcServerImage) << "Not decoding an icon file of" << count << "pictures";
        return false;
    }
    const auto sideAllowed = [](qint64 side) { return side > 0 && side <= ServerImage::maxIconSide; };
    for (int i = 0; i < count; ++i) {
        const int entry = headerSize + i * entrySize;
        const qint64 length = le32At(body, entry + 8);
        const qint64 offset = le32At(body, entry + 12);
        if (length < 16 || offset + length > body.size()) {
            qCWarning(lcServerImage) << "Not decoding an icon file whose picture" << i << "lies outside it";
            return false;
        }
        // In place: the entries may all name the same megabytes.
        const QByteArray picture = QByteArray::fromRawData(body.constData() + offset, int(length));
        const bool png = picture.startsWith(ServerImage::pngSignature);
        QSize claimed;
        if (png) {
            if (picture.size() >= 24 && picture.mid(12, 4) == "IHDR")
                claimed = QSize(
                    int(qMin<quint32>(be32At(picture, 16), INT_MAX)), int(qMin<quint32>(be32At(picture, 20), INT_MAX)));
        } else {
            claimed = QSize(int(qMin<qint64>(qAbs(qint64(qint32(le32At(picture, 4)))), INT_MAX)),
                int(qAbs(qint64(qint32(le32At(picture, 8)))) / 2));
        }
        if (!sideAllowed(claimed.width()) || !sideAllowed(claimed.height())) {
            qCWarning(lcServerImage) << "Not decoding an icon file whose picture" << i << "claims" << claimed;
            return false;
        }
        if (i == 0)
            *first = {picture.constData(), picture.size(), png};
    }
    return true;
}

// A JPEG's segments, walked in place up to its end. The decoder keeps comments as the
// picture's text and reads application segments (camera data, profiles, thumbnails) that
// are never shown: those are left out of @p kept, but JFIF's and Adobe's, which say how
// to read the colours. Each scan of a progressive JPEG passes over the whole picture,
// however few bytes it takes (even at a reduced scale): more than `maxJpegScans` are
// refused, and so are scans that pass over more than `maxPassedPixels` in all, counted
// with the size its frame header claims.
bool jpegSegmentsAllowed(const QByteArray &body, QByteArray *kept)
{
    const auto *data = reinterpret_cast<const uchar *>(body.constData());
    const qint64 size = body.size();
    if (size < 4 || data[0] != 0xff || data[1] != 0xd8)
        return broken("jpeg");
    QVector<QPair<qint64, qint64>> left; // [start, end) of each segment left out
    int scans = 0;
    qint64 area = -1; // until the frame header
    qint64 at = 2;
    while (at < size) {
        // Bytes before a marker that are none (the decoder warns of them and goes on), and
        // the marker's fill bytes.
        const qint64 start = at;
        while (at < size && data[at] != 0xff)
            ++at;
        while (at < size && data[at] == 0xff)
            ++at;
        if (at >= size)
            break;
        const uchar marker = data[at++];
        if (marker == 0xd9) // the end
            break;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) // no length
            continue;
        if (marker == 0xd8 || size - at < 2)
            return broken("jpeg");
        const qint64 length = qFromBigEndian<quint16>(data + at);
        if (length < 2 || length > size - at)
            return broken("jpeg");
        // A frame header (any of the coding processes, not a table): one per picture, before
        // its first scan.
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (area >= 0 || length < 8)
                return broken("jpeg");
            area = qint64(qFromBigEndian<quint16>(data + at + 3)) * qFromBigEndian<quint16>(data + at + 5);
        }
        at += length;
        const bool comment = marker == 0xfe;
        const bool application = marker >= 0xe0 && marker <= 0xef;
        if (comment || (application && marker != 0xe0 && marker != 0xee))
            left.append({start, at});
        if (marker != 0xda)
            continue;
        if (++scans > ServerImage::maxJpegScans) {
            qCWarning(lcServerImage) << "Not decoding a JPEG picture of more than" << ServerImage::maxJpegScans
                                     << "scans";
            return false;
        }
        if (area < 0)
            return broken("jpeg");
        if (!passesAllowed("jpeg", scans, area))
            return false;
        // The scan's data runs to the next marker: a 0xff that is not stuffed (0xff 0x00)
        // nor a restart marker. A scan that runs to the end is read as far as it goes.
        for (;;) {
            const void *found = at < size ? std::memchr(data + at, 0xff, size_t(size - at)) : nullptr;
            if (!found) {
                at = size;
                break;
            }
            at = static_cast<const uchar *>(found) - data;
            if (at + 1 >= size) {
                at = size;
                break;
            }
            const uchar next = data[at + 1];
            if (next == 0x00 || (next >= 0xd0 && next <= 0xd7)) {
                at += 2;
                continue;
            }
            if (next == 0xff) {
                ++at;
                continue;
            }
            break;
        }
    }
    if (left.isEmpty()) {
        *kept = body;
        return true;
    }
    kept->clear();
    kept->reserve(int(size));
    qint64 from = 0;
    for (const auto &segment : qAsConst(left)) {
        kept->append(body.constData() + from, int(segment.first - from));
        from = segment.second;
    }
    kept->append(body.constData() + from, int(size - from));
    return true;
}

// A drawing draws other pictures through its image elements: embedded ones, decoded without
// this rule, or files of this computer, which the drawing must not make the program read.
// Entities, or a text encoding other than the one read here, could spell such an element
// without its name in the text: such drawings are refused too.
bool drawingStandsAlone(const QByteArray &body)
{
    static const QRegularExpression imageElement(
        QStringLiteral("<([A-Za-z_][\\w.-]*:)?image[\\s/>]"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression declaredEncoding(
        QStringLiteral("^\\x{FEFF}?\\s*<\\?xml[^>]*encoding\\s*=\\s*[\"']([^\"']*)[\"']"));
    const QString text = QString::fromUtf8(body);
    const auto encoding = declaredEncoding.match(text);
    if (encoding.hasMatch() && encoding.captured(1).compare(QLatin1String("utf-8"), Qt::CaseInsensitive) != 0 &&
        encoding.captured(1).compare(QLatin1String("us-ascii"), Qt::CaseInsensitive) != 0)
        return false;
    return !body.contains("<!ENTITY") && !imageElement.match(text).hasMatch();
}

// The size kept of a picture that claims @p claimed: its own when it fits @p box, else
// scaled down into it with its aspect kept.
QSize keptSize(const QSize &claimed, const QSize &box)
{
    if (claimed.width() <= box.width() && claimed.height() <= box.height())
        return claimed;
    return claimed.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// A PNG never reaches Qt's decoder: telling its size would inflate all its text chunks,
// and most kinds of PNG (palette, grey, 16-bit, interlaced) it decodes whole.
QImage pngShrunk(const char *data, qint64 size, const QSize &keptBox)
{
    const QSize claimed = ServerImage::walkPng(data, size);
    if (!claimed.isValid()) {
        broken("png");
        return {};
    }
    if (!sizeAllowed(claimed)) {
        warnClaimed("png", claimed);
        return {};
    }
    return ServerImage::readPngShrunk(data, size, keptSize(claimed, keptBox));
}

// Through Qt's decoder, which scales a JPEG as it decodes it (down to an eighth); the other
// formats it decodes whole, within what their headers claim, and shrinks after.
QImage decodedScaled(const QByteArray &data, const QByteArray &format, const QSize &keptBox)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    const QSize claimed = reader.size();
    if (!sizeAllowed(claimed) || (format == "gif" && !gifScreenAllowed(data))) {
        warnClaimed(format, claimed);
        return {};
    }
    reader.setScaledSize(keptSize(claimed, keptBox));
    return reader.read();
}

// A drawing may claim any size: it is drawn at the size shown, or at its own when it fits.
QImage drawn(const QByteArray &body, bool sizeAsked, const QSize &keptBox)
{
    // Reading a drawing's size parses all of it, pictures it embeds included.
    if (!drawingStandsAlone(body)) {
        qCWarning(lcServerImage) << "Not drawing a picture that embeds or names other pictures";
        return {};
    }
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "svg");
    const QSize claimed = reader.size();
    QSize target;
    if (claimed.isValid() && !claimed.isEmpty())
        target = sizeAsked ? claimed.scaled(keptBox, Qt::KeepAspectRatio).expandedTo(QSize(1, 1))
                           : keptSize(claimed, keptBox);
    else if (sizeAsked)
        target = keptBox;
    else
        return {};
    reader.setScaledSize(target);
    return reader.read();
}

} // namespace

QImage ServerImage::decode(const QByteArray &body, const QSize &fitInto)
{
    if (body.isEmpty() || body.size() > maxBodySize)
        return {};
    // A compressed drawing (or anything gzipped) is inflated whole before its size can be
    // read: a few kilobytes inflate to gigabytes.
    if (body.startsWith("\x1f\x8b"))
        return {};
    const bool sizeAsked = fitInto.isValid() && !fitInto.isEmpty();
    const QSize keptBox =
        sizeAsked ? fitInto.boundedTo(QSize(maxKeptSide, maxKeptSide)) : QSize(maxKeptSide, maxKeptSide);

    // Told by the first bytes only.
    QByteArray format;
    {
        QBuffer buffer;
        buffer.setData(body);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setDecideFormatFromContent(true);
        format = reader.format();
    }
    static const QList<QByteArray> checkedFormats {"png", "jpeg", "jpg", "gif", "bmp", "ico", "svg"};
    if (!checkedFormats.contains(format)) {
        qCInfo(lcServerImage) << "Not decoding a picture of format" << format;
        return {};
    }

    QImage image;
    if (format == "svg") {
        image = drawn(body, sizeAsked, keptBox);
    } else if (format == "png") {
        image = pngShrunk(body.constData(), body.size(), keptBox);
    } else if (format == "ico") {
        // Qt decodes the first picture of an icon file.
        IconPicture first;
        if (!iconEntriesAllowed(body, &first))
            return {};
        image = first.png ? pngShrunk(first.data, first.size, keptBox) : decodedScaled(body, format, keptBox);
    } else if (format == "jpeg" || format == "jpg") {
        QByteArray kept;
        if (!jpegSegmentsAllowed(body, &kept))
            return {};
        image = decodedScaled(kept, format, keptBox);
    } else if (format == "gif") {
        if (!gifFramesAllowed(body))
            return {};
        image = decodedScaled(body, format, keptBox);
    } else {
        image = decodedScaled(body, format, keptBox);
    }
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return {};
    // A decoder that gave another size than it claimed: what is kept still fits.
    if (image.width() > keptBox.width() || image.height() > keptBox.height())
        image = image.scaled(keptBox, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace TBK
