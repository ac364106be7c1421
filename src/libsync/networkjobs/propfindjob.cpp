/*
 * Asks for chosen properties of one resource and turns the multistatus reply into a map keyed by
 * local property name. start() sends the body made by propfindRequestBody(); finished() first
 * streams over the reply to check its depth and well-formedness, then builds a DOM and collects
 * the values with elementsByLocalName(). fetchPrivateLinkUrl() runs such a job and falls back to
 * links made from a numeric file id when the reply holds no private link.
 */
#include "networkjobs/propfindjob.h"
#include "account/account.h"

#include "networkjobs/propfindrequest.h"

#include "davnamespaces.h"

#include <QBuffer>
#include <QDomDocument>
#include <QLoggingCategory>
#include <QXmlStreamReader>

#include <functional>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropfindJob, "pellaris.sync.networkjob.propfind", QtInfoMsg)

namespace {

// A property reply is a handful of levels deep; a server's reply nested deeper
// than this is refused before a document is built (building and walking it
// would recurse once per level).
constexpr int maxReplyDepth = 64;

// Whether the XML is well-formed and nowhere deeper than maxReplyDepth.
bool withinDepth(const QByteArray &xml, QString *error)
{
    QXmlStreamReader reader(xml);
    int depth = 0;
    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        // The root element is level 1: 64 nested elements pass, and the 65th start tag makes depth
        // 65 and is refused. For other tokens the && leaves depth untouched.
        if (type == QXmlStreamReader::StartElement && ++depth > maxReplyDepth) {
            *error = QStringLiteral("elements nested deeper than %1 levels").arg(maxReplyDepth);
            return false;
        } else if (type == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    // The loop also ends on a parse error, since atEnd() is then true, so malformed or truncated
    // XML is told apart from a complete document only here.
    if (reader.hasError()) {
        *error = reader.errorString();
        return false;
    }
    return true;
}

// Elements of any namespace with this local name, in document order. Walks
// without recursion, so that a deep document cannot exhaust the stack.
QList<QDomElement> elementsByLocalName(const QDomDocument &document, const QString &localName)
{
    QList<QDomElement> found;
    const auto root = document.documentElement();
    auto element = root;
    while (!element.isNull()) {
        if (element.localName() == localName) {
            found.append(element);
        }
        // The next element is the first child, else the next sibling, else the sibling of the
        // nearest ancestor that has one. If a holds b and d, and b holds c, the order is a, b, c,
        // d: from c the climb reaches b, whose sibling is d. Children of a match are visited too,
        // so nested matches are found.
        auto next = element.firstChildElement();
        // Stopping at the root ends the walk: once the climb is back there, next stays null and so
        // does the outer loop's element.
        while (next.isNull() && element != root) {
            next = element.nextSiblingElement();
            if (next.isNull()) {
                element = element.parentNode().toElement();
            }
        }
        element = next;
    }
    return found;
}

} // namespace

PropfindJob::PropfindJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(wholeReplyLimit());
}

void PropfindJob::setProperties(const QList<QByteArray> &properties)
{
    _properties = properties;
}

QList<QByteArray> PropfindJob::properties() const
{
    return _properties;
}

void PropfindJob::start()
{
    if (_properties.isEmpty()) {
        qCWarning(lcPropfindJob) << "Propfind with no properties!";
    }
    QNetworkRequest req;
    req.setPriority(QNetworkRequest::HighPriority);
    req.setRawHeader(QByteArrayLiteral("Depth"), QByteArrayLiteral("0"));

    // The job owns the buffer, because the body is still being read after start() has returned; a
    // local buffer would be gone by then.
    auto buf = new QBuffer(this);
    buf->setData(propfindRequestBody(_properties, false));
    buf->open(QIODevice::ReadOnly);
    sendRequest(QByteArrayLiteral("PROPFIND"), makeDavUrl(path()), req, buf);
    AbstractNetworkJob::start();
}

bool PropfindJob::finished()
{
    qCInfo(lcPropfindJob) << "PROPFIND of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    const int httpResultCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only a multistatus counts as an answer; a plain 200 takes the error branch too.
    if (httpResultCode == 207) {
        const QByteArray body = reply()->readAll();
        QDomDocument domDocument;
        QString errorMsg;
        int errorLine = -1;
        int errorColumn = -1;
        // The depth check has to come before setContent(). The true passed to setContent() turns
        // on namespace processing; without it localName() is null for parsed elements and the
        // searches by local name would find nothing.
        if (!withinDepth(body, &errorMsg)) {
            qCWarning(lcPropfindJob) << "Refusing the reply:" << errorMsg;
            emit finishedWithError(reply());
        } else if (!domDocument.setContent(body, true, &errorMsg, &errorLine, &errorColumn)) {
            qCWarning(lcPropfindJob) << "XML parser error: " << errorMsg << errorLine << errorColumn;
            emit finishedWithError(reply());
        } else {
            emit result(processPropfindDomDocument(domDocument));
        }
    } else {
        qCWarning(lcPropfindJob) << "*not* successful, http result code is" << httpResultCode
                                 << (httpResultCode == 302 ? reply()->header(QNetworkRequest::LocationHeader).toString()
                                                           : QString());
        emit finishedWithError(reply());
    }
    return true;
}

QVariantMap PropfindJob::processPropfindDomDocument(const QDomDocument &domDocument)
{
    QVariantMap items;
    if (domDocument.isNull() || !domDocument.hasChildNodes()) {
        return items;
    }
    const auto props = elementsByLocalName(domDocument, QStringLiteral("prop"));
    // Keys are local names without their namespace, and insert() replaces: when a name occurs
    // twice, in one prop element or in several, the later value stays.
    for (const auto &prop : props) {
        for (auto child = prop.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
            const auto key = child.localName();
            // The two tag helpers search the whole document rather than this child, which fits a
            // reply about a single resource (Depth 0).
            if (key == QLatin1String("tags")) {
                items.insert(key, processTagsInPropfindDomDocument(domDocument));
            } else if (key == QLatin1String("system-tags")) {
                items.insert(key, processSystemTagsInPropfindDomDocument(domDocument));
            } else {
                items.insert(key, child.text());
            }
        }
    }
    return items;
}

QStringList PropfindJob::processTagsInPropfindDomDocument(const QDomDocument &domDocument)
{
    QStringList tags;
    for (const auto &tag : elementsByLocalName(domDocument, QStringLiteral("tag"))) {
        tags.append(tag.text());
    }
    return tags;
}

QList<QVariant> PropfindJob::processSystemTagsInPropfindDomDocument(const QDomDocument &domDocument)
{
    QList<QVariant> systemTags;
    // By local name, whatever prefix the server gave the namespace (a wildcard namespace
    // search finds nothing in a document read with namespace processing).
    for (const auto &element : elementsByLocalName(domDocument, QStringLiteral("system-tag"))) {
        // One map per system tag: its text under "tag", and each attribute under its own name. An
        // element with text "x" and an attribute id of 7 gives tag = x and id = 7. The text goes
        // in first, so an attribute named "tag" would replace it.
        QVariantMap tag;
        tag.insert(QStringLiteral("tag"), element.text());
        const auto attributes = element.attributes();
        for (int a = 0; a < attributes.count(); ++a) {
            const auto attribute = attributes.item(a).toAttr();
            tag.insert(attribute.name(), attribute.value());
        }
        systemTags.append(tag);
    }
    return systemTags;
}

} // namespace TBK

namespace TBK {

// Tries three links in turn: the privatelink in the reply, one made from the fileid in the reply,
// and one made from the caller's numericFileId. If none can be had, the callback still runs, with
// an empty string.
void fetchPrivateLinkUrl(const AccountPtr &account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, const std::function<void(const QString &url)> &callback)
{
    // Worked out before the request so that both handlers can capture it by value; they run after
    // this function has returned. It stays empty without a numericFileId.
    QString oldUrl;
    if (!numericFileId.isEmpty()) {
        oldUrl = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);
    }

    const auto serverNs = QString::fromLatin1(QByteArray(DavNamespaces::server));
    auto job = new PropfindJob(account, remotePath, target);
    // Requested with the namespace in front, but looked up below as plain "fileid" and
    // "privatelink", since the result map is keyed by local name.
    job->setProperties(
        {(serverNs + QStringLiteral(":fileid")).toLatin1(), (serverNs + QStringLiteral(":privatelink")).toLatin1()});
    job->setTimeout(10 * 1000);
    QObject::connect(job, &PropfindJob::result, target, [=](const QVariantMap &result) {
        const auto privateLinkUrl = result.value(QStringLiteral("privatelink")).toString();
        // Hides the parameter of the same name: this id comes from the reply, while the caller's
        // id is already worked into oldUrl.
        const auto numericFileId = result.value(QStringLiteral("fileid")).toByteArray();
        if (!privateLinkUrl.isEmpty()) {
            callback(privateLinkUrl);
        } else if (!numericFileId.isEmpty()) {
            callback(account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded));
        } else {
            callback(oldUrl);
        }
    });
    QObject::connect(job, &PropfindJob::finishedWithError, target, [=](QNetworkReply *) { callback(oldUrl); });
    job->start();
}

} // namespace TBK
