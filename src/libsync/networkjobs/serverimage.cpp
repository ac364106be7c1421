#include "networkjobs/serverimage.h"

#include <QBuffer>
#include <QImageReader>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtEndian>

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

// Qt reports a GIF's first frame, but decodes into its logical screen, which the file
// header claims on its own (bytes 6 to 9).
bool gifScreenAllowed(const QByteArray &body)
{
    return body.size() >= 10 && sideAllowed(le16At(body, 6)) && sideAllowed(le16At(body, 8));
}

// Qt reports an icon's directory sizes (at most 256), but decodes each picture by its own
// header: an entry's PNG (its IHDR) or bitmap (its info header, twice the height) may
// claim any size. Every entry is checked, whichever one gets decoded.
bool iconEntriesAllowed(const QByteArray &body)
{
    constexpr int headerSize = 6;
    constexpr int entrySize = 16;
    if (body.size() < headerSize)
        return false;
    const int count = le16At(body, 4);
    if (count < 1 || headerSize + qint64(count) * entrySize > body.size())
        return false;
    static const QByteArray pngSignature = QByteArray::fromHex("89504e470d0a1a0a");
    for (int i = 0; i < count; ++i) {
        const int entry = headerSize + i * entrySize;
        const qint64 length = le32At(body, entry + 8);
        const qint64 offset = le32At(body, entry + 12);
        if (offset < 0 || length < 16 || offset + length > body.size())
            return false;
        const QByteArray picture = body.mid(int(offset), int(length));
        if (picture.startsWith(pngSignature)) {
            if (picture.size() < 24 || !sideAllowed(be32At(picture, 16)) || !sideAllowed(be32At(picture, 20)))
                return false;
        } else {
            const qint64 width = qAbs(qint64(qint32(le32At(picture, 4))));
            const qint64 height = qAbs(qint64(qint32(le32At(picture, 8)))) / 2;
            if (!sideAllowed(width) || !sideAllowed(height))
                return false;
        }
    }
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

QSize fitted(const QSize &size, const QSize &box)
{
    const QSize scaled = size.scaled(box, Qt::KeepAspectRatio);
    return scaled.expandedTo(QSize(1, 1));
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

    QByteArray data = body;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    // Reading a drawing's size parses all of it, pictures it embeds included.
    if (format == "svg" && !drawingStandsAlone(body)) {
        qCWarning(lcServerImage) << "Not drawing a picture that embeds or names other pictures";
        return {};
    }
    const QSize claimed = reader.size();
    const QSize keptBox = fitInto.isValid() && !fitInto.isEmpty() ? fitInto.boundedTo(QSize(maxKeptSide, maxKeptSide))
                                                                  : QSize(maxKeptSide, maxKeptSide);

    QSize target;
    if (format == "svg") {
        // A drawing may claim any size: it is drawn at the size shown, or at its own when it
        // fits.
        const bool sizeAsked = fitInto.isValid() && !fitInto.isEmpty();
        if (claimed.isValid() && !claimed.isEmpty())
            target = sizeAsked || claimed.width() > keptBox.width() || claimed.height() > keptBox.height()
                ? fitted(claimed, keptBox)
                : claimed;
        else if (sizeAsked)
            target = keptBox;
        else
            return {};
    } else {
        static const QList<QByteArray> checkedFormats {"png", "jpeg", "jpg", "gif", "bmp", "ico"};
        if (!checkedFormats.contains(format)) {
            qCInfo(lcServerImage) << "Not decoding a picture of format" << format;
            return {};
        }
        if (!sizeAllowed(claimed) || (format == "gif" && !gifScreenAllowed(body)) ||
            (format == "ico" && !iconEntriesAllowed(body))) {
            qCWarning(lcServerImage) << "Not decoding a" << format << "picture that claims" << claimed;
            return {};
        }
        target = claimed.width() > keptBox.width() || claimed.height() > keptBox.height() ? fitted(claimed, keptBox)
                                                                                          : claimed;
    }
    reader.setScaledSize(target);
    QImage image = reader.read();
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return {};
    // A decoder that gave another size than it claimed: what is kept still fits.
    if (image.width() > keptBox.width() || image.height() > keptBox.height())
        image = image.scaled(keptBox, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace TBK
