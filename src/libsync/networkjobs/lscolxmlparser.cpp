#include "networkjobs/lscolxmlparser.h"

#include <QLoggingCategory>
#include <QUrl>
#include <QXmlStreamReader>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcLsColJob)

namespace {

// Reads one property element up to its own end tag, keeping nested
// elements as bare "<name>" tags so that e.g. a resource type shows
// "<collection></collection>".
QString readContentsAsString(QXmlStreamReader &reader)
{
    QString result;
    int level = 0;
    do {
        const auto type = reader.readNext();
        if (type == QXmlStreamReader::StartElement) {
            level++;
            result += QLatin1Char('<') + reader.name().toString() + QLatin1Char('>');
        } else if (type == QXmlStreamReader::Characters) {
            result += reader.text();
        } else if (type == QXmlStreamReader::EndElement) {
            level--;
            if (level < 0) {
                break;
            }
            result += QStringLiteral("</") + reader.name().toString() + QLatin1Char('>');
        }
    } while (!reader.atEnd());
    return result;
}

// Removes "." and ".." segments and doubled slashes, keeping a leading and
// a trailing slash.
QString normalizedPath(const QString &path)
{
    QStringList segments;
    const auto parts = path.split(QLatin1Char('/'));
    for (const auto &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".")) {
            continue;
        }
        if (part == QLatin1String("..")) {
            if (!segments.isEmpty()) {
                segments.removeLast();
            }
            continue;
        }
        segments.append(part);
    }
    QString result = segments.join(QLatin1Char('/'));
    if (path.startsWith(QLatin1Char('/'))) {
        result.prepend(QLatin1Char('/'));
    }
    if (path.endsWith(QLatin1Char('/')) && !result.endsWith(QLatin1Char('/'))) {
        result.append(QLatin1Char('/'));
    }
    return result;
}

// An entry belongs to the listing when it is the listed folder or lies
// inside it; a sibling that merely shares the name's prefix does not.
bool isInside(const QString &href, const QString &expectedPath)
{
    // The listed folder itself, spelled without its trailing slash (as "folder/x/.."
    // normalises): the caller decides what such an entry is.
    if (expectedPath.endsWith(QLatin1Char('/')) && href.size() + 1 == expectedPath.size()
        && expectedPath.startsWith(href)) {
        return true;
    }
    if (!href.startsWith(expectedPath)) {
        return false;
    }
    if (href.size() == expectedPath.size() || expectedPath.endsWith(QLatin1Char('/'))) {
        return true;
    }
    return href.at(expectedPath.size()) == QLatin1Char('/');
}

} // namespace

LsColXMLParser::LsColXMLParser() = default;

bool LsColXMLParser::parse(
    const QByteArray &xml, QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath)
{
    QStringList folders;
    QString currentHref;
    QMap<QString, QString> currentTmpProperties;
    QMap<QString, QString> currentHttp200Properties;
    bool currentPropsHaveHttp200 = false;
    bool insidePropstat = false;
    bool insideProp = false;
    bool insideMultiStatus = false;

    QXmlStreamReader reader(xml);
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));

    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        const auto name = reader.name().toString();
        const bool isDav = reader.namespaceUri() == QLatin1String("DAV:");

        if (type == QXmlStreamReader::StartElement) {
            if (isDav && name == QLatin1String("href")) {
                const auto hrefString = QUrl::fromPercentEncoding(reader.readElementText().toUtf8());
                const auto href = normalizedPath(hrefString);
                if (!isInside(href, expectedPath)) {
                    qCWarning(lcLsColJob) << "Invalid href" << href << "expected starting with" << expectedPath;
                    return false;
                }
                currentHref = href;
            } else if (isDav && name == QLatin1String("response")) {
            } else if (isDav && name == QLatin1String("propstat")) {
                insidePropstat = true;
            } else if (isDav && name == QLatin1String("status") && insidePropstat) {
                const auto httpStatus = reader.readElementText();
                if (httpStatus.startsWith(QLatin1String("HTTP/1.1 200"))) {
                    currentPropsHaveHttp200 = true;
                } else {
                    currentPropsHaveHttp200 = false;
                }
            } else if (isDav && name == QLatin1String("prop")) {
                insideProp = true;
                continue;
            } else if (isDav && name == QLatin1String("multistatus")) {
                insideMultiStatus = true;
                continue;
            }
        }

        if (type == QXmlStreamReader::StartElement && insidePropstat && insideProp) {
            // a property, any namespace
            const auto propertyContent = readContentsAsString(reader);
            if (name == QLatin1String("resourcetype") && propertyContent.contains(QLatin1String("collection"))) {
                folders.append(currentHref);
            } else if (name == QLatin1String("size")) {
                bool ok = false;
                const auto size = propertyContent.toLongLong(&ok);
                if (ok && fileInfo) {
                    (*fileInfo)[currentHref].size = size;
                }
            } else if (name == QLatin1String("fileid")) {
                if (fileInfo) {
                    (*fileInfo)[currentHref].fileId = propertyContent.toUtf8();
                }
            }
            currentTmpProperties.insert(name, propertyContent);
        }

        if (type == QXmlStreamReader::EndElement) {
            if (isDav && name == QLatin1String("response")) {
                if (currentHref.endsWith(QLatin1Char('/'))) {
                    currentHref.chop(1);
                }
                emit directoryListingIterated(currentHref, currentHttp200Properties);
                currentHref.clear();
                currentHttp200Properties.clear();
            } else if (isDav && name == QLatin1String("propstat")) {
                insidePropstat = false;
                if (currentPropsHaveHttp200) {
                    currentHttp200Properties = currentTmpProperties;
                }
                currentTmpProperties.clear();
                currentPropsHaveHttp200 = false;
            } else if (isDav && name == QLatin1String("prop")) {
                insideProp = false;
            }
        }
    }

    if (reader.hasError()) {
        qCWarning(lcLsColJob) << "ERROR" << reader.errorString() << "in a reply of" << xml.size() << "bytes";
        return false;
    }
    if (!insideMultiStatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response? A reply of" << xml.size() << "bytes";
        return false;
    }

    emit directoryListingSubfolders(folders);
    emit finishedWithoutError();
    return true;
}

} // namespace TBK
