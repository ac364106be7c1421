/*
 * Turns the server's XML answer into an UpdateInfo in one pass over the reader's tokens. A depth
 * counter tells the document element (1) from its direct children (2) and anything deeper, and a
 * pointer to the current child's field links its start, text and end. Errors raised on the way end
 * the loop and are logged after it, and the caller then gets an empty object instead of a
 * half-filled one.
 */
#include "updateinfo.h"

#include <QLoggingCategory>
#include <QXmlStreamReader>

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

namespace TBK {

namespace {
// Text of nested elements joins the field; deeper nesting is no update information.
constexpr int maxDepth = 16;

// The warning for a document that does not parse: the message and position, the
// offending line with a caret under the column, then the whole input.
void logParseError(const QString &xml, const QString &message, qint64 line, qint64 column)
{
    const QStringList lines = xml.split(QLatin1Char('\n'));
    const QString offending = line >= 1 && line <= lines.size() ? lines.at(int(line - 1)) : QString();
    qCWarning(lcUpdater).noquote() << message + QStringLiteral(" at ") + QString::number(line) + QLatin1Char(',') +
            QString::number(column) + QLatin1Char('\n') + offending + QLatin1Char('\n') +
            QString(int(qMax<qint64>(column - 1, 0)), QLatin1Char(' ')) + QStringLiteral("^\n->") + xml +
            QStringLiteral("<-");
}
} // namespace

UpdateInfo UpdateInfo::parseString(const QString &xml, bool *ok)
{
    // Set first, so each early return reports failure; only the end of the function sets true.
    if (ok)
        *ok = false;
    // The limit is in UTF-8 bytes, not in QString characters: a text of 40000 "é" takes 80000
    // bytes and is refused.
    if (xml.toUtf8().size() > maxDocumentBytes) {
        qCWarning(lcUpdater) << "Refusing update information of" << xml.toUtf8().size() << "bytes";
        return {};
    }

    UpdateInfo info;
    QXmlStreamReader reader(xml);
    int depth = 0;
    bool sawRoot = false;
    QString *field = nullptr; // the field a direct child of the document element fills
    QString text;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            // Entities could make a small answer huge; update information has none.
            reader.raiseError(QStringLiteral("document type declarations are not accepted"));
            break;
        case QXmlStreamReader::StartElement:
            // The 17th nested level raises an error, after which atEnd() is true and the loop
            // stops.
            if (++depth > maxDepth) {
                reader.raiseError(QStringLiteral("elements nested too deeply"));
                break;
            }
            if (depth == 1) {
                sawRoot = true;
                if (reader.name() != QLatin1String("tamberlyclient")) {
                    qCCritical(lcUpdater).noquote()
                        << QStringLiteral("Expected 'tamberlyclient', got '%1'.").arg(reader.name().toString());
                    return {};
                }
            } else if (depth == 2) {
                const auto name = reader.name();
                // An unknown name gives a null field, so its text is skipped.
                field = name == QLatin1String("version")     ? &info._version
                    : name == QLatin1String("versionstring") ? &info._versionString
                    : name == QLatin1String("web")           ? &info._web
                    : name == QLatin1String("downloadurl")   ? &info._downloadUrl
                                                             : nullptr;
                text.clear();
            }
            break;
        case QXmlStreamReader::EndElement:
            // The field is assigned, not appended to, so a repeated element replaces the earlier
            // value, even with an empty one.
            if (depth == 2 && field)
                *field = text;
            if (depth == 2)
                field = nullptr;
            --depth;
            break;
        case QXmlStreamReader::Characters:
            // Text can come in pieces: <version>3.<b>14</b></version> adds "3." at depth 2 and
            // "14" at depth 3, which gives "3.14".
            if (depth >= 2 && field)
                text += reader.text();
            break;
        default:
            break;
        }
    }
    if (reader.hasError() || !sawRoot) {
        logParseError(xml, reader.hasError() ? reader.errorString() : QStringLiteral("no document element"),
            reader.lineNumber(), reader.columnNumber());
        return {};
    }
    if (ok)
        *ok = true;
    return info;
}

} // namespace TBK
