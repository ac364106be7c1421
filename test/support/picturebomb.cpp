#include "picturebomb.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QtEndian>

#include <zlib.h>

namespace TBK {
namespace PictureBomb {

namespace {

QByteArray be32(quint32 value)
{
    QByteArray bytes(4, 0);
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray le16(quint16 value)
{
    QByteArray bytes(2, 0);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, 0);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

constexpr qint64 chunk = qint64(1) << 20;

// Raw deflate of `prefix` and `zeros` zero bytes. `primed`: as if 32 KiB of zeros came
// before, so that the block can follow any run of zeros in a stream.
QByteArray deflated(const QByteArray &prefix, qint64 zeros, bool primed, int flush)
{
    z_stream stream {};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    if (primed) {
        static const QByteArray window(32768, 0);
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(window.constData()), uInt(window.size()));
    }
    const QByteArray in = prefix + QByteArray(int(zeros), 0);
    QByteArray out(int(deflateBound(&stream, uLong(in.size()))) + 64, 0);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    stream.avail_in = uInt(in.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, flush);
    out.resize(int(out.size() - stream.avail_out));
    deflateEnd(&stream);
    return out;
}

// A raw deflate stream of `prefix` and then `zeros` zero bytes: its first megabyte
// compressed, then one compressed megabyte of zeros repeated (it refers only to the
// zeros before it), then the rest.
QByteArray deflatedZeros(const QByteArray &prefix, qint64 zeros)
{
    const qint64 first = qMin(zeros, chunk);
    QByteArray out = deflated(prefix, first, false, first == zeros ? Z_FINISH : Z_SYNC_FLUSH);
    qint64 done = first;
    if (done == zeros)
        return out;
    const QByteArray repeated = deflated({}, chunk, true, Z_SYNC_FLUSH);
    for (; zeros - done > chunk; done += chunk)
        out += repeated;
    return out + deflated({}, zeros - done, true, Z_FINISH);
}

QByteArray pngChunk(const char *type, const QByteArray &data)
{
    const QByteArray typed = QByteArray(type) + data;
    return be32(quint32(data.size())) + typed +
        be32(quint32(crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))));
}

QByteArray pngHeader(int width, int height, int colourType, int bitDepth, bool interlaced)
{
    return be32(quint32(width)) + be32(quint32(height)) + char(bitDepth) + char(colourType) + char(0) + char(0) +
        char(interlaced ? 1 : 0);
}

QByteArray zlibCompressed(const QByteArray &data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(int(size), 0);
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.constData()),
        uLong(data.size()), Z_BEST_COMPRESSION);
    out.resize(int(size));
    return out;
}

const QByteArray pngSignature = QByteArray::fromHex("89504e470d0a1a0a");

// The sub-pictures of a PNG's pixel data, as columns and rows: the whole picture, or
// Adam7's seven passes (those with no pixels left out).
template<typename Visit> void forEachPass(int width, int height, bool interlaced, Visit visit)
{
    if (!interlaced) {
        visit(width, height);
        return;
    }
    // First row, first column, row step, column step.
    static const int passes[7][4] = {
        {0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4}, {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1}};
    for (const auto &p : passes) {
        const int columns = (width - p[1] + p[3] - 1) / p[3];
        const int rows = (height - p[0] + p[2] - 1) / p[2];
        if (columns > 0 && rows > 0)
            visit(columns, rows);
    }
}

} // namespace

QByteArray png(int width, int height, int bitDepth, bool interlaced)
{
    qint64 raw = 0;
    forEachPass(width, height, interlaced, [&](int columns, int rows) {
        raw += rows * (1 + (columns * 4 * qint64(bitDepth) + 7) / 8); // a filter byte before each row
    });
    // zlib's own wrapping: its header, and the Adler-32 of zeros (1, and the count mod 65521).
    const QByteArray zlibStream =
        QByteArray::fromHex("78da") + deflatedZeros({}, raw) + be32(quint32((raw % 65521) << 16 | 1));
    return pngSignature + pngChunk("IHDR", pngHeader(width, height, 6, bitDepth, interlaced)) +
        pngChunk("IDAT", zlibStream) + pngChunk("IEND", {});
}

QByteArray pngOf(int width, int height, int colourType, int bitDepth, bool interlaced, quint8 sample)
{
    const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    const int bitsPerPixel = channels * bitDepth;
    // A sample of fewer than 8 bits repeated through each byte; a palette's index 0.
    quint8 byte = 0;
    if (colourType != 3) {
        for (int bit = 0; bit < 8; bit += bitDepth)
            byte = quint8(byte << qMin(bitDepth, 8) | (bitDepth < 8 ? sample & ((1 << bitDepth) - 1) : sample));
    }
    QByteArray raw;
    forEachPass(width, height, interlaced, [&](int columns, int rows) {
        const QByteArray row = QByteArray(1, 0) + QByteArray((columns * bitsPerPixel + 7) / 8, char(byte));
        for (int y = 0; y < rows; ++y)
            raw += row;
    });
    QByteArray data = pngSignature + pngChunk("IHDR", pngHeader(width, height, colourType, bitDepth, interlaced));
    if (colourType == 3)
        data += pngChunk("PLTE", QByteArray(1, char(sample)) + QByteArray(2, 0)) +
            pngChunk("tRNS", QByteArray(1, char(sample)));
    return data + pngChunk("IDAT", zlibCompressed(raw)) + pngChunk("IEND", {});
}

QByteArray pngWithText(int chunks, qint64 textBytes, const char *type)
{
    const QByteArray text(int(textBytes), 'A');
    QByteArray chunk;
    if (qstrcmp(type, "tEXt") == 0)
        chunk = pngChunk(type, QByteArray("Comment", 8) + text);
    else if (qstrcmp(type, "iTXt") == 0) // compressed, no language, no translated keyword
        chunk = pngChunk(type, QByteArray("Comment", 8) + QByteArray::fromHex("01000000") + zlibCompressed(text));
    else
        chunk = pngChunk(type, QByteArray("Comment", 8) + QByteArray(1, 0) + zlibCompressed(text));
    const QByteArray small = pngOf(16, 16, 6, 8, false, 0x80);
    const int end = small.size() - 12; // its end chunk
    QByteArray data = small.left(end);
    data.reserve(end + chunks * chunk.size() + 12);
    for (int i = 0; i < chunks; ++i)
        data += chunk;
    return data + small.mid(end);
}

QByteArray gif(int screenWidth, int screenHeight, int frames)
{
    QByteArray data = "GIF89a" + le16(quint16(screenWidth)) + le16(quint16(screenHeight));
    data += QByteArray::fromHex("800000"
                                "000000ffffff"); // a palette of two colours
    // A frame of one pixel, and its pixel (LZW: clear, 1, end).
    const QByteArray frame =
        ',' + le16(0) + le16(0) + le16(1) + le16(1) + QByteArray(1, 0) + QByteArray::fromHex("02024c0100");
    data.reserve(data.size() + frames * frame.size() + 1);
    for (int i = 0; i < frames; ++i)
        data += frame;
    return data + ';'; // the end
}

QByteArray ico(const QByteArray &picture)
{
    return ico(picture, 1);
}

QByteArray ico(const QByteArray &picture, int entries)
{
    const QByteArray entry = QByteArray::fromHex("10100000") + le16(1) + le16(32) + le32(quint32(picture.size())) +
        le32(quint32(6 + 16 * entries));
    QByteArray data = le16(0) + le16(1) + le16(quint16(entries));
    data.reserve(6 + 16 * entries + picture.size());
    for (int i = 0; i < entries; ++i)
        data += entry;
    return data + picture;
}

QByteArray jpegScans(int width, int height, int scans)
{
    QImage grey(width, height, QImage::Format_Grayscale8);
    grey.fill(128);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(grey);
    // The first scan's header (its segments before it have a length each), and a few bytes.
    int at = 2;
    while (at + 4 <= jpeg.size() && quint8(jpeg[at + 1]) != 0xda)
        at += 2 + qFromBigEndian<quint16>(jpeg.constData() + at + 2);
    const int headerLength = 2 + qFromBigEndian<quint16>(jpeg.constData() + at + 2);
    const QByteArray scan = jpeg.mid(at, headerLength) + QByteArray(8, 0);
    const int end = jpeg.size() - 2; // its end marker
    QByteArray data = jpeg.left(end);
    data.reserve(end + (scans - 1) * scan.size() + 2);
    for (int i = 1; i < scans; ++i)
        data += scan;
    return data + jpeg.mid(end);
}

QByteArray jpegRefinedScans(int width, int height, int scans)
{
    const auto segment = [](quint8 marker, const QByteArray &data) -> QByteArray {
        return QByteArray(1, char(0xff)) + char(marker) + be32(quint32(data.size() + 2)).mid(2) + data;
    };
    // A scan of the one component, its coefficients `first` to `last`, its bits from `high`
    // down to `low`.
    const auto scan = [&segment](int first, int last, int high, int low) -> QByteArray {
        return segment(0xda, QByteArray::fromHex("010100") + char(first) + char(last) + char(high << 4 | low));
    };
    // Entropy-coded bits, padded with ones, each 0xff byte followed by a stuffed 0.
    struct Bits
    {
        QByteArray out;
        int byte = 0;
        int count = 0;
        void put(quint32 value, int length)
        {
            for (int i = length - 1; i >= 0; --i) {
                byte = byte << 1 | (value >> i & 1);
                if (++count == 8) {
                    out += char(byte);
                    if (byte == 0xff)
                        out += char(0);
                    byte = count = 0;
                }
            }
        }
        QByteArray padded()
        {
            while (count != 0)
                put(1, 1);
            return out;
        }
    };
    QByteArray data = QByteArray::fromHex("ffd8");
    data += segment(0xdb, QByteArray(1, 0) + QByteArray(64, 1)); // its quantisation table
    data += segment(0xc2,
        QByteArray(1, 8) + be32(quint32(height)).mid(2) + be32(quint32(width)).mid(2) +
            QByteArray::fromHex("01011100")); // progressive, one component
    // The DC table's one code ("0") says "no difference"; the AC table's codes, four bits
    // each, say "end of band for 2^n blocks", n from 0 to 14.
    QByteArray dcCounts(16, 0);
    dcCounts[0] = 1;
    data += segment(0xc4, QByteArray(1, 0x00) + dcCounts + QByteArray(1, 0));
    QByteArray acCounts(16, 0);
    acCounts[3] = 15;
    QByteArray acSymbols;
    for (int n = 0; n < 15; ++n)
        acSymbols += char(n << 4);
    data += segment(0xc4, QByteArray(1, 0x10) + acCounts + acSymbols);
    const qint64 blocks = qint64((width + 7) / 8) * ((height + 7) / 8);
    Bits dc;
    for (qint64 i = 0; i < blocks; ++i)
        dc.put(0, 1);
    data += scan(0, 0, 0, 0) + dc.padded();
    Bits runs;
    for (qint64 left = blocks; left > 0;) {
        const qint64 run = qMin<qint64>(left, 32767);
        int n = 0;
        while ((qint64(2) << n) <= run)
            ++n;
        runs.put(quint32(n), 4);
        runs.put(quint32(run - (qint64(1) << n)), n);
        left -= run;
    }
    const QByteArray band = runs.padded();
    data += scan(1, 63, 0, 1) + band;
    for (int i = 2; i < scans; ++i)
        data += scan(1, 63, 1, 0) + band;
    return data + QByteArray::fromHex("ffd9");
}

QByteArray jpegWithSegments(const QByteArray &jpeg, int segments, quint8 marker)
{
    QByteArray segment = QByteArray(1, char(0xff)) + char(marker) + be32(0xffff).mid(2) + QByteArray(0xfffd, 'A');
    QByteArray data = jpeg.left(2); // its start marker
    data.reserve(jpeg.size() + segments * segment.size());
    for (int i = 0; i < segments; ++i)
        data += segment;
    return data + jpeg.mid(2);
}

QByteArray svg(int width, int height)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\">"
                          "<rect width=\"%1\" height=\"%2\" fill=\"red\"/></svg>")
        .arg(width)
        .arg(height)
        .toUtf8();
}

QByteArray svgOfSquares(qint64 bytes)
{
    const QByteArray square = "<rect width=\"4000\" height=\"4000\" fill=\"red\"/>";
    QByteArray data = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4000\" height=\"4000\">";
    const QByteArray end = "</svg>";
    data.reserve(int(bytes));
    while (data.size() + square.size() + end.size() <= bytes)
        data += square;
    return data + end;
}

QByteArray svgEmbedding(const QByteArray &picture)
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" "
           "height=\"64\"><image width=\"64\" height=\"64\" xlink:href=\"data:image/png;base64," +
        picture.toBase64() + "\"/></svg>";
}

QByteArray svgz(qint64 inflatedBytes)
{
    const QByteArray prefix = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><!--";
    const qint64 zeros = qMax<qint64>(0, inflatedBytes - prefix.size());
    // The CRC-32 of the whole, from the prefix's and that of each run of zeros.
    const QByteArray zeroChunk(int(chunk), 0);
    const uLong chunkCrc = crc32(0, reinterpret_cast<const Bytef *>(zeroChunk.constData()), uInt(chunk));
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(prefix.constData()), uInt(prefix.size()));
    qint64 counted = 0;
    for (; zeros - counted >= chunk; counted += chunk)
        crc = crc32_combine(crc, chunkCrc, chunk);
    const QByteArray rest(int(zeros - counted), 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(rest.constData()), uInt(rest.size()));
    return QByteArray::fromHex("1f8b0800000000000003") + deflatedZeros(prefix, zeros) + le32(quint32(crc)) +
        le32(quint32(prefix.size() + zeros));
}

} // namespace PictureBomb
} // namespace TBK
