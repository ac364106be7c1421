#include "networkjobs/lscolxmlparser.h"

#include <QLoggingCategory>
#include <QUrl>

#include <utility>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcLsColJob)

namespace {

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
    if (expectedPath.endsWith(QLatin1Char('/')) && href.size() + 1 == expectedPath.size() &&
        expectedPath.startsWith(href)) {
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

void LsColXMLParser::begin(QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath)
{
    _reader.clear();
    _reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
    _fileInfo = fileInfo;
    _expectedPath = expectedPath;
    _otherSpelling.clear();
    _folders.clear();
    _currentHref.clear();
    _currentTmpProperties.clear();
    _currentHttp200Properties.clear();
    _currentPropsHaveHttp200 = false;
    _insidePropstat = false;
    _insideProp = false;
    _insideMultiStatus = false;
    _capture = Capture::None;
    _captureName.clear();
    _captureText.clear();
    _captureLevel = 0;
    _depth = 0;
    _rootClosed = false;
    _pendingBytes = 0;
    _entries = 0;
    _totalValueLength = 0;
    _bytesRead = 0;
    _status = Status::NeedMore;
    _error.clear();
}

LsColXMLParser::Status LsColXMLParser::addData(const QByteArray &data)
{
    if (_status != Status::NeedMore || data.isEmpty())
        return _status;
    _bytesRead += data.size();
    _pendingBytes += data.size();
    _reader.addData(data);
    const auto status = run();
    // An element or a text that never ends would otherwise grow inside the reader.
    if (status == Status::NeedMore && _pendingBytes > maxPendingBytes())
        return fail(tr("The folder listing holds an element longer than %1 bytes").arg(maxPendingBytes()));
    return status;
}

LsColXMLParser::Status LsColXMLParser::finish()
{
    if (_status != Status::NeedMore)
        return _status;
    if (!_rootClosed) {
        qCWarning(lcLsColJob) << "ERROR the listing ended early:" << _reader.errorString() << "after" << _bytesRead
                              << "bytes";
        return fail(tr("The folder listing ended before its end"));
    }
    if (!_insideMultiStatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response? A reply of" << _bytesRead << "bytes";
        return fail(tr("The folder listing is not a WebDAV multistatus"));
    }
    _status = Status::Done;
    emit directoryListingSubfolders(_folders);
    emit finishedWithoutError();
    return _status;
}

void LsColXMLParser::abandon()
{
    if (_status == Status::NeedMore)
        _status = Status::Failed;
}

LsColXMLParser::Status LsColXMLParser::fail(const QString &error)
{
    if (_status == Status::NeedMore) {
        _status = Status::Failed;
        _error = error;
    }
    return _status;
}

bool LsColXMLParser::appendText(const QString &text)
{
    if (_captureText.size() + text.size() > maxValueLength()) {
        fail(tr("The folder listing holds a value longer than %1 characters").arg(maxValueLength()));
        return false;
    }
    _captureText += text;
    return true;
}

// Every name and property read counts, when it is read: what the parser holds of an
// entry and what the receivers keep of the entries before it stay within the bound.
bool LsColXMLParser::countKept(qint64 characters)
{
    _totalValueLength += characters;
    if (_totalValueLength <= maxTotalValueLength())
        return true;
    fail(tr("The folder listing holds more than %1 characters of names and properties").arg(maxTotalValueLength()));
    return false;
}

bool LsColXMLParser::endOfValue()
{
    const auto capture = std::exchange(_capture, Capture::None);
    const QString text = std::exchange(_captureText, QString());
    switch (capture) {
    case Capture::Href: {
        const auto href = normalizedPath(QUrl::fromPercentEncoding(text.toUtf8()));
        if (!isInside(href, _expectedPath)) {
            qCWarning(lcLsColJob) << "Invalid href" << href << "expected starting with" << _expectedPath;
            const QString folder = _expectedPath.endsWith(QLatin1Char('/')) ? _expectedPath.chopped(1) : _expectedPath;
            const QString spelled = href.left(folder.size());
            if (spelled != folder && spelled.compare(folder, Qt::CaseInsensitive) == 0 &&
                isInside(href, spelled + _expectedPath.mid(folder.size()))) {
                // A server that ignores case finds the folder by other letters, and names
                // what it holds by its own.
                _otherSpelling = spelled;
                fail(tr("The server names the folder %1 as %2").arg(folder, spelled));
                return false;
            }
            fail(tr("The folder listing names an entry outside the folder"));
            return false;
        }
        _currentHref = href;
        return countKept(href.size());
    }
    case Capture::Status:
        _currentPropsHaveHttp200 = text.startsWith(QLatin1String("HTTP/1.1 200"));
        break;
    case Capture::Property:
        if (_captureName == QLatin1String("resourcetype") && text.contains(QLatin1String("collection"))) {
            _folders.append(_currentHref);
        } else if (_captureName == QLatin1String("size")) {
            bool ok = false;
            const auto size = text.toLongLong(&ok);
            if (ok && _fileInfo)
                (*_fileInfo)[_currentHref].size = size;
        } else if (_captureName == QLatin1String("fileid")) {
            if (_fileInfo)
                (*_fileInfo)[_currentHref].fileId = text.toUtf8();
        }
        _currentTmpProperties.insert(_captureName, text);
        return countKept(_captureName.size() + text.size());
    case Capture::None:
        break;
    }
    return true;
}

LsColXMLParser::Status LsColXMLParser::run()
{
    while (_status == Status::NeedMore && !_rootClosed) {
        const auto type = _reader.readNext();
        if (type == QXmlStreamReader::Invalid) {
            if (_reader.error() == QXmlStreamReader::PrematureEndOfDocumentError)
                return _status; // the next bytes go on from here
            qCWarning(lcLsColJob) << "ERROR" << _reader.errorString() << "in a listing, after" << _bytesRead << "bytes";
            return fail(tr("The folder listing could not be read: %1").arg(_reader.errorString()));
        }
        _pendingBytes = 0;
        if (type == QXmlStreamReader::StartElement) {
            if (++_depth > maxDepth())
                return fail(tr("The folder listing is nested deeper than %1 levels").arg(maxDepth()));
        } else if (type == QXmlStreamReader::EndElement) {
            if (--_depth == 0)
                _rootClosed = true;
        }

        if (_capture == Capture::Href || _capture == Capture::Status) {
            if (type == QXmlStreamReader::Characters) {
                appendText(_reader.text().toString());
            } else if (type == QXmlStreamReader::EndElement) {
                endOfValue();
            } else if (type == QXmlStreamReader::StartElement) {
                return fail(tr("The folder listing could not be read: %1").arg(tr("an element inside a name")));
            }
            continue;
        }
        if (_capture == Capture::Property) {
            // Nested elements are kept as bare "<name>" tags, so that e.g. a resource
            // type reads "<collection></collection>".
            if (type == QXmlStreamReader::StartElement) {
                ++_captureLevel;
                appendText(QLatin1Char('<') + _reader.name().toString() + QLatin1Char('>'));
            } else if (type == QXmlStreamReader::Characters) {
                appendText(_reader.text().toString());
            } else if (type == QXmlStreamReader::EndElement) {
                if (--_captureLevel < 0)
                    endOfValue();
                else
                    appendText(QStringLiteral("</") + _reader.name().toString() + QLatin1Char('>'));
            }
            continue;
        }

        const bool isDav = _reader.namespaceUri() == QLatin1String("DAV:");
        const auto name = _reader.name();
        if (type == QXmlStreamReader::StartElement) {
            if (_insidePropstat && _insideProp) {
                // A property, any namespace, DAV's own names included: an element placed
                // directly in a prop is always a property, even when it is named like a
                // part of the reply's frame. Taken for that part, a "response" there would
                // report the entry half-read and leave the rest of its properties to an
                // entry with no name, a "status" would give a propstat the server answered
                // with 404 the standing of a 200 (its empty values then read as real ones),
                // and an "href" would hand the properties read so far to another entry.
                _capture = Capture::Property;
                _captureName = name.toString();
                _captureLevel = 0;
            } else if (isDav && name == QLatin1String("href")) {
                _capture = Capture::Href;
            } else if (isDav && name == QLatin1String("propstat")) {
                _insidePropstat = true;
            } else if (isDav && name == QLatin1String("status") && _insidePropstat) {
                _capture = Capture::Status;
            } else if (isDav && name == QLatin1String("prop")) {
                _insideProp = true;
            } else if (isDav && name == QLatin1String("multistatus")) {
                _insideMultiStatus = true;
            }
        } else if (type == QXmlStreamReader::EndElement && isDav) {
            if (name == QLatin1String("response")) {
                if (_entries >= maxEntries())
                    return fail(tr("The folder listing has more than %1 entries").arg(maxEntries()));
                ++_entries;
                if (_currentHref.endsWith(QLatin1Char('/')))
                    _currentHref.chop(1);
                emit directoryListingIterated(_currentHref, _currentHttp200Properties);
                _currentHref.clear();
                _currentHttp200Properties.clear();
            } else if (name == QLatin1String("propstat")) {
                _insidePropstat = false;
                if (_currentPropsHaveHttp200)
                    _currentHttp200Properties = _currentTmpProperties;
                _currentTmpProperties.clear();
                _currentPropsHaveHttp200 = false;
            } else if (name == QLatin1String("prop")) {
                _insideProp = false;
            }
        }
    }
    return _status;
}

bool LsColXMLParser::parse(
    const QByteArray &xml, QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath)
{
    begin(fileInfo, expectedPath);
    addData(xml);
    return finish() == Status::Done;
}

} // namespace TBK
