#include "base/trayimagesource.h"

#include <QUrl>

namespace TBK {

namespace {

const QString scheme = QStringLiteral("image://tray-image-provider/");
const QString fileIconPrefix = QStringLiteral(":/fileicon");

// encodeURIComponent's set: the few characters it leaves are never decoded or split on.
QString escapeOnce(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!~*'()")));
}

QString escape(const QString &text)
{
    return escapeOnce(escapeOnce(text));
}

// The text @p part was written from, or a null string when escaping it again would not
// give back @p part (it was not written by `escape`, or changed on its way).
QString unescape(const QString &part)
{
    if (part.isEmpty())
        return QString();
    const QString once = QUrl::fromPercentEncoding(part.toLatin1());
    const QString text = QUrl::fromPercentEncoding(once.toUtf8());
    return escape(text) == part ? text : QString();
}

} // namespace

QString TrayImageSource::url(const QStringList &sources, const QColor &colour)
{
    QStringList parts;
    parts.reserve(sources.size());
    for (const QString &source : sources)
        parts << escape(source);
    QString result = scheme + parts.join(QLatin1Char(';'));
    if (colour.isValid())
        result += QLatin1Char('/') + escape(colour.name(QColor::HexArgb));
    return result;
}

QString TrayImageSource::fileIconUrl(const QString &path)
{
    return url({fileIconPrefix + path});
}

bool TrayImageSource::parse(const QString &id, QStringList *sources, QColor *colour)
{
    const QStringList halves = id.split(QLatin1Char('/'));
    if (halves.size() > 2)
        return false;
    QStringList found;
    for (const QString &part : halves.first().split(QLatin1Char(';'))) {
        const QString source = unescape(part);
        if (source.isEmpty())
            return false;
        found << source;
    }
    QColor drawIn;
    if (halves.size() == 2) {
        drawIn = QColor(unescape(halves.last()));
        if (!drawIn.isValid())
            return false;
    }
    *sources = found;
    *colour = drawIn;
    return true;
}

} // namespace TBK
