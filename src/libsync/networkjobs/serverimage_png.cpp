#include "networkjobs/serverimage_p.h"

#include <QtEndian>

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace TBK {

namespace {

quint32 chunkWord(const char *data)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(data));
}

bool isChunkType(const char *type)
{
    for (int i = 0; i < 4; ++i) {
        const char c = type[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

// Everything the reading allocates lives here, made before libpng can jump out of the
// reading on an error: the jump passes no destructor.
struct Shrinker
{
    const uchar *data = nullptr;
    size_t size = 0;
    size_t at = 0;

    quint32 width = 0; // the picture's
    quint32 height = 0;
    int keptWidth = 0;
    int keptHeight = 0;
    std::vector<png_byte> row; // one row of the picture, 8-bit RGBA
    std::vector<int> keptColumn; // of each column of the picture
    std::vector<quint32> columnsIn; // columns of the picture in each kept column
    std::vector<quint32> rowsIn;
    // Per kept pixel, the sums of the premultiplied red, green and blue and of the alpha of
    // the pixels it covers. A sum of 4096 x 4096 values of at most 255 fits in 32 bits.
    std::vector<quint32> sums;

    void start(quint32 pictureWidth, quint32 pictureHeight, const QSize &target)
    {
        width = pictureWidth;
        height = pictureHeight;
        keptWidth = qBound(1, target.width(), int(width));
        keptHeight = qBound(1, target.height(), int(height));
        row.assign(size_t(width) * 4, 0);
        keptColumn.resize(width);
        columnsIn.assign(size_t(keptWidth), 0);
        for (quint32 x = 0; x < width; ++x) {
            keptColumn[x] = int(quint64(x) * quint64(keptWidth) / width);
            ++columnsIn[size_t(keptColumn[x])];
        }
        rowsIn.assign(size_t(keptHeight), 0);
        for (quint32 y = 0; y < height; ++y)
            ++rowsIn[size_t(quint64(y) * quint64(keptHeight) / height)];
        sums.assign(size_t(keptWidth) * size_t(keptHeight) * 4, 0);
    }

    // The pixels of row `y` from column `firstColumn` on, every `step`th: those the pass
    // that read the row filled in.
    void add(quint32 y, quint32 firstColumn, quint32 step)
    {
        quint32 *keptRow = sums.data() + size_t(quint64(y) * quint64(keptHeight) / height) * size_t(keptWidth) * 4;
        for (quint32 x = firstColumn; x < width; x += step) {
            const png_byte *pixel = row.data() + size_t(x) * 4;
            quint32 *sum = keptRow + size_t(keptColumn[x]) * 4;
            const quint32 alpha = pixel[3];
            if (alpha == 255) {
                sum[0] += pixel[0];
                sum[1] += pixel[1];
                sum[2] += pixel[2];
            } else {
                sum[0] += (pixel[0] * alpha + 127) / 255;
                sum[1] += (pixel[1] * alpha + 127) / 255;
                sum[2] += (pixel[2] * alpha + 127) / 255;
            }
            sum[3] += alpha;
        }
    }

    QImage image() const
    {
        QImage kept(keptWidth, keptHeight, QImage::Format_ARGB32_Premultiplied);
        if (kept.isNull())
            return {};
        for (int y = 0; y < keptHeight; ++y) {
            auto *line = reinterpret_cast<QRgb *>(kept.scanLine(y));
            for (int x = 0; x < keptWidth; ++x) {
                const quint32 *sum = sums.data() + (size_t(y) * size_t(keptWidth) + size_t(x)) * 4;
                const quint32 count = columnsIn[size_t(x)] * rowsIn[size_t(y)];
                const auto mean = [count](quint32 total) { return int((total + count / 2) / count); };
                line[x] = qRgba(mean(sum[0]), mean(sum[1]), mean(sum[2]), mean(sum[3]));
            }
        }
        return kept;
    }
};

void readFromMemory(png_structp png, png_bytep out, size_t length)
{
    auto *shrinker = static_cast<Shrinker *>(png_get_io_ptr(png));
    if (length > shrinker->size - shrinker->at)
        png_error(png, "the picture ends early");
    std::memcpy(out, shrinker->data + shrinker->at, length);
    shrinker->at += length;
}

[[noreturn]] void failReading(png_structp png, png_const_charp message)
{
    qCInfo(lcServerImage) << "Not drawing a PNG picture that cannot be read:" << message;
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp)
{
    // About chunks that are skipped, or data beside the pixels: nothing to act on.
}

// Reads the rows into the shrinker. No object with a destructor lives in this frame:
// libpng leaves it by a jump on an error.
void readRows(png_structp png, png_infop info, Shrinker *shrinker, const QSize &target)
{
    png_set_read_fn(png, shrinker, readFromMemory);
    png_set_user_limits(png, ServerImage::maxClaimedSide, ServerImage::maxClaimedSide);
    // Every chunk beside the pixels but the transparency is skipped unread: compressed
    // text and profiles would be inflated whole, text kept, and none of them is shown.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    static const png_byte skipped[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                      "sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, skipped, int(sizeof(skipped) / 5));
    png_read_info(png, info);

    // Every kind of PNG comes as 8-bit RGBA rows. A 16-bit sample is rounded to the nearest
    // 8-bit value, as Qt shows it: cutting off its low byte gives 0x12ff as 0x12, a step off.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4)
        png_error(png, "rows of an unexpected size");
    shrinker->start(width, height, target);

    // An interlaced picture comes in seven passes over every row; each fills in the pixels
    // of its rows and columns, and only those are added.
    for (int pass = 0; pass < passes; ++pass) {
        const quint32 firstRow = passes > 1 ? PNG_PASS_START_ROW(pass) : 0;
        const quint32 rowStep = passes > 1 ? 1u << PNG_PASS_ROW_SHIFT(pass) : 1;
        const quint32 firstColumn = passes > 1 ? PNG_PASS_START_COL(pass) : 0;
        const quint32 columnStep = passes > 1 ? 1u << PNG_PASS_COL_SHIFT(pass) : 1;
        for (quint32 y = 0; y < height; ++y) {
            png_read_row(png, shrinker->row.data(), nullptr);
            if (y >= firstRow && (y - firstRow) % rowStep == 0)
                shrinker->add(y, firstColumn, columnStep);
        }
    }
}

// Reads the picture into @p shrinker; false when libpng could not. The shrinker lives in
// the caller's frame, not in this one: a local changed after setjmp() has no defined value
// once libpng jumps back, and the shrinker's destructor would run on it.
bool readInto(Shrinker *shrinker, const QSize &target)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failReading, ignoreWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    readRows(png, info, shrinker, target);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

QSize ServerImage::walkPng(const char *data, qint64 size)
{
    if (size < pngSignatureSize || std::memcmp(data, pngSignature, pngSignatureSize) != 0)
        return {};
    QSize claimed;
    bool pixels = false;
    for (qint64 at = pngSignatureSize; size - at >= 12;) {
        const qint64 length = chunkWord(data + at);
        const char *type = data + at + 4;
        if (length > 0x7fffffff || length > size - at - 12 || !isChunkType(type))
            return {};
        const bool header = std::memcmp(type, "IHDR", 4) == 0;
        if (header != (at == pngSignatureSize))
            return {};
        if (header) {
            if (length != 13)
                return {};
            const qint64 width = chunkWord(data + at + 8);
            const qint64 height = chunkWord(data + at + 12);
            if (width < 1 || width > 0x7fffffff || height < 1 || height > 0x7fffffff)
                return {};
            claimed = QSize(int(width), int(height));
        }
        if (std::memcmp(type, "IDAT", 4) == 0)
            pixels = true;
        if (std::memcmp(type, "IEND", 4) == 0)
            return pixels ? claimed : QSize();
        at += 12 + length;
    }
    return {};
}

QImage ServerImage::readPngShrunk(const char *data, qint64 size, const QSize &target)
{
    Shrinker shrinker;
    shrinker.data = reinterpret_cast<const uchar *>(data);
    shrinker.size = size_t(size);
    return readInto(&shrinker, target) ? shrinker.image() : QImage();
}

} // namespace TBK
