#include "picturebomb.h"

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

} // namespace

QByteArray png(int width, int height)
{
    const qint64 raw = qint64(height) * (1 + 4 * qint64(width)); // a filter byte before each row
    // zlib's own wrapping: its header, and the Adler-32 of zeros (1, and the count mod 65521).
    const QByteArray zlibStream =
        QByteArray::fromHex("78da") + deflatedZeros({}, raw) + be32(quint32((raw % 65521) << 16 | 1));
    const QByteArray header = be32(quint32(width)) + be32(quint32(height)) + QByteArray::fromHex("0806000000");
    return QByteArray::fromHex("89504e470d0a1a0a") + pngChunk("IHDR", header) + pngChunk("IDAT", zlibStream) +
        pngChunk("IEND", {});
}

QByteArray gif(int screenWidth, int screenHeight)
{
    QByteArray data = "GIF89a" + le16(quint16(screenWidth)) + le16(quint16(screenHeight));
    data += QByteArray::fromHex("800000"
                                "000000ffffff"); // a palette of two colours
    data += ',' + le16(0) + le16(0) + le16(1) + le16(1) + QByteArray(1, 0); // a frame of one pixel
    return data + QByteArray::fromHex("02024c01003b"); // its pixel (LZW: clear, 1, end), the end
}

QByteArray ico(const QByteArray &picture)
{
    return le16(0) + le16(1) + le16(1) + QByteArray::fromHex("10100000") + le16(1) + le16(32) +
        le32(quint32(picture.size())) + le32(22) + picture;
}

QByteArray svg(int width, int height)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\">"
                          "<rect width=\"%1\" height=\"%2\" fill=\"red\"/></svg>")
        .arg(width)
        .arg(height)
        .toUtf8();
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
