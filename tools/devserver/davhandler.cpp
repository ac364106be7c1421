/*
 * Answers WebDAV requests on a user's file tree: each is turned into calls on the store, and the
 * store's results into HTTP headers or multistatus XML. resolve() splits a request path into user
 * and relative path, and handle() picks the method by verb. Uploads, deletes, moves and copies ask
 * lockedFor() first and hand their ETag conditions to the store together with the change. Property
 * names become numbers once per request, so that propfind() can write many entries quickly; names
 * the server does not compute are kept by the store as dead properties under the file id.
 */
#include "davhandler.h"

#include "davnamespaces.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUuid>
#include <QXmlStreamReader>

#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

Q_LOGGING_CATEGORY(lcDavHandler, "dravik.devserver.dav", QtInfoMsg)

namespace TBK {

namespace {
// PropMode answers the properties named in the request and reports absent ones with 404.
// AllPropMode answers a fixed list plus the dead properties, and PropNameMode the same names
// without their values; both leave absent ones out.
enum PropfindMode { PropMode, AllPropMode, PropNameMode };

const QString davNs = QString::fromLatin1(DavNamespaces::dav);
const QString serverNs = QString::fromLatin1(DavNamespaces::server);
const QString extraNs = QString::fromLatin1(DavNamespaces::serverExtra);
const QString ocsNs = QString::fromLatin1(DavNamespaces::ocs);

// The prefixes declared here are the ones openTag() and closeTag() write, so the three have to
// change together. The element stays open: whoever starts a body with this must append the closing
// multistatus tag.
const QByteArray multistatusStart = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                                      "<d:multistatus xmlns:d=\"DAV:\" xmlns:tb=\"") +
    DavNamespaces::server + "\" xmlns:tbx=\"" + DavNamespaces::serverExtra + "\">";

// Properties the server computes; clients may read but never set them.
const QSet<QString> serverLiveNames {QStringLiteral("id"), QStringLiteral("fileid"), QStringLiteral("permissions"),
    QStringLiteral("size"), QStringLiteral("checksums"), QStringLiteral("data-fingerprint"),
    QStringLiteral("share-types"), QStringLiteral("downloadURL"), QStringLiteral("dDC"), QStringLiteral("privatelink"),
    QStringLiteral("owner-id"), QStringLiteral("is-encrypted"), QStringLiteral("is-mount-root"), QStringLiteral("lock"),
    QStringLiteral("lock-owner"), QStringLiteral("lock-owner-displayname"), QStringLiteral("lock-owner-type"),
    QStringLiteral("lock-owner-editor"), QStringLiteral("lock-time"), QStringLiteral("lock-timeout"),
    QStringLiteral("lock-token"), QStringLiteral("tags"), QStringLiteral("system-tags")};

// Counted over all prop elements of one request together: the 1001st property is answered with
// 400.
constexpr int maxPropfindProperties = 1000;

// A lock lasts this long unless the locker asks for another time-out.
constexpr qint64 defaultLockTimeoutSecs = 30 * 60;

// Leaves the tag unfinished, so the caller adds "/>" for an empty element or ">" before a value:
// getetag in the DAV namespace gives "<d:getetag". A namespace without a prefix of its own, the
// OCS one included, is declared on the element itself and needs nothing from the surrounding
// document.
QByteArray openTag(const QString &ns, const QString &name)
{
    if (ns == davNs)
        return "<d:" + name.toUtf8();
    if (ns == serverNs)
        return "<tb:" + name.toUtf8();
    if (ns == extraNs)
        return "<tbx:" + name.toUtf8();
    return '<' + name.toUtf8() + " xmlns=\"" + xmlEscape(ns) + '"';
}

// Has to choose the prefix by the same tests as openTag(), or the element would not be
// well-formed. A name from any other namespace closes without a prefix, because openTag() made
// that namespace the default one.
QByteArray closeTag(const QString &ns, const QString &name)
{
    if (ns == davNs)
        return "</d:" + name.toUtf8() + '>';
    if (ns == serverNs)
        return "</tb:" + name.toUtf8() + '>';
    if (ns == extraNs)
        return "</tbx:" + name.toUtf8() + '>';
    return "</" + name.toUtf8() + '>';
}

QByteArray statusLine(int status)
{
    switch (status) {
    case 200:
        return "HTTP/1.1 200 OK";
    case 403:
        return "HTTP/1.1 403 Forbidden";
    case 404:
        return "HTTP/1.1 404 Not Found";
    case 424:
        return "HTTP/1.1 424 Failed Dependency";
    default:
        return "HTTP/1.1 " + QByteArray::number(status);
    }
}

// Copies a property's content into a self-contained fragment: every element declares
// its own namespace, so the value stays well-formed wherever it is written back.
QByteArray readInnerXml(QXmlStreamReader &r)
{
    QByteArray out;
    // Counts the elements open inside the property. The property's own start tag was consumed by
    // the caller, so an end tag met at depth 0 is the property's own.
    int depth = 0;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            out += '<' + r.name().toUtf8() + " xmlns=\"" + xmlEscape(r.namespaceUri().toString()) + '"';
            for (const QXmlStreamAttribute &a : r.attributes()) {
                // Attributes with a namespace are dropped: their prefix is not declared in the
                // fragment, and writing it would make the stored value unreadable as XML.
                if (a.namespaceUri().isEmpty())
                    out += ' ' + a.name().toUtf8() + "=\"" + xmlEscape(a.value().toString()) + '"';
            }
            out += '>';
            ++depth;
        } else if (r.isEndElement()) {
            // The reader is left on the property's end tag, just where skipCurrentElement() would
            // leave it, so the caller's loop goes on with the next sibling.
            if (depth == 0)
                return out;
            out += "</" + r.name().toUtf8() + '>';
            --depth;
        } else if (r.isCharacters()) {
            // The reader hands out text with its entities resolved, so it is escaped again: "a
            // &amp; b" is read as "a & b" and stored as "a &amp; b".
            out += xmlEscape(r.text().toString());
        }
    }
    // Reached when the input ends or breaks inside the property. The partial value does no harm,
    // since proppatch() checks the reader for an error before it stores anything.
    return out;
}

// Stored paths have no empty segments, so the slashes can stay as they are.
QByteArray encodePath(const QString &relPath)
{
    // The second argument names the characters left alone: "a b/c#1.txt" becomes
    // "a%20b/c%231.txt".
    return QUrl::toPercentEncoding(relPath, QByteArrayLiteral("/"));
}

// Looks at the whole relative path, so slashes pass as separators, and an empty path passes too:
// callers that must not touch the root test for that themselves. The store has path rules of its
// own, whose refusals arrive as status 400.
bool validName(const QString &relPath)
{
    for (const QChar c : relPath)
        if (c.unicode() < 0x20 || c == QLatin1Char('\\'))
            return false;
    return true;
}

// The MIME database locks on every look-up; keep a per-thread table by file suffix.
QByteArray contentTypeFor(const QString &path)
{
    thread_local QHash<QString, QByteArray> cache;
    // Takes the text after the last dot of the last path segment: "docs/Photo.JPG" gives "jpg". A
    // name without a dot gives the whole name, so "docs/README" is looked up as "readme".
    const QString suffix = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).section(QLatin1Char('.'), -1).toLower();
    auto it = cache.constFind(suffix);
    if (it != cache.constEnd())
        return *it;
    static QMimeDatabase db;
    // MatchExtension decides by the name alone; the content is not opened, and the store's
    // relative path need not exist on disk.
    const QByteArray type = db.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toUtf8();
    // Names without a dot are each a key of their own, so the table could grow with the number of
    // files. Past 1000 entries new suffixes are looked up every time.
    if (cache.size() < 1000)
        cache.insert(suffix, type);
    return type;
}

// Items carry their ETag bare, while HTTP headers want it in double quotes; the quotes are added
// only on the way out.
QByteArray quoted(const QByteArray &etag)
{
    return '"' + etag + '"';
}

// Parses a single "bytes=" range against a size; false when the header is to be ignored.
bool parseRange(const QByteArray &header, qint64 size, qint64 *start, qint64 *end, bool *satisfiable)
{
    // Accepts one range with either number left out. With a size of 1000, "bytes=100-5000" gives
    // 100 to 999, "bytes=900-" gives 900 to 999 and "bytes=-200" gives 800 to 999. A list such as
    // "bytes=0-1,5-6" does not match, so the header is ignored and the whole file is sent.
    static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s*=\\s*(\\d*)\\s*-\\s*(\\d*)\\s*$"));
    const auto m = re.match(QString::fromLatin1(header));
    if (!m.hasMatch())
        return false;
    const QString a = m.captured(1), b = m.captured(2);
    if (a.isEmpty() && b.isEmpty())
        return false;
    // Digits too many for 64 bits stand for a position beyond any file.
    auto position = [](const QString &digits) {
        // Must not be called with an empty string, which also fails to convert and would come out
        // as the largest position. Both callers test for that first.
        bool ok = false;
        const qint64 value = digits.toLongLong(&ok);
        return ok ? value : std::numeric_limits<qint64>::max();
    };
    *satisfiable = true;
    // Without a first number the second one is a length counted from the end of the file. A length
    // beyond the size means the whole file.
    if (a.isEmpty()) {
        const qint64 n = position(b);
        // "bytes=-0" asks for no bytes at all. The range was understood but cannot be served, so
        // the result is true with satisfiable false, and start and end stay unset.
        if (n == 0) {
            *satisfiable = false;
            return true;
        }
        *start = n >= size ? 0 : size - n;
        *end = size - 1;
    } else {
        *start = position(a);
        *end = b.isEmpty() ? size - 1 : qMin(position(b), size - 1);
        // A start at or past the end has nothing to send: with a size of 1000, "bytes=1000-" ends
        // here. Start and end must not be used once satisfiable is false.
        if (*start >= size || *end < *start)
            *satisfiable = false;
    }
    return true;
}
} // namespace

namespace {
// The answer for a path the store refuses to hold.
DevServerReply invalidPath(const QString &relPath)
{
    // The store's methods report only a status, so the path is tested once more here to get the
    // reason as text for the answer.
    QString why;
    DevServerStore::validPath(relPath, &why);
    return DevServerReply::error(400, "Dravik\\DAV\\Exception\\InvalidPath", why);
}
} // namespace

DavHandler::DavHandler(DevServerStore &store)
    : _store(store)
{ }

// Private links are made by adding "f/" and the file id straight to this address, so it has to end
// in a slash: id 42 then gives a link ending in "/f/42". This and the callbacks below are read
// without a lock while requests are answered, so they should be set before the first one.
void DavHandler::setBaseUrl(const QByteArray &baseUrl)
{
    _baseUrl = baseUrl;
}

// Asked for folders only, and only when a listing wants is-encrypted. Without the callback every
// item is reported as not encrypted.
void DavHandler::setEncryptedCheck(std::function<bool(qint64 fileId)> isEncrypted)
{
    _isEncrypted = std::move(isEncrypted);
}

// The callback returns the ordinary tags first and the system tags second. While none is set, both
// tag properties count as absent and are answered with 404 when asked for by name.
void DavHandler::setFileTags(std::function<QPair<QStringList, QStringList>(qint64 fileId)> fileTags)
{
    _fileTags = std::move(fileTags);
}

// Turns a user id into the name shown for a lock's owner. Without it lock() shows the id itself.
void DavHandler::setDisplayNames(std::function<QString(const QString &)> displayName)
{
    _displayName = std::move(displayName);
}

// The user id is encoded in full, slashes included, so it stays a single segment. The result ends
// in a slash, and item paths, which have no leading one, can be added directly.
QByteArray DavHandler::userRoot(const QString &user)
{
    return "/remote.php/dav/files/" + QUrl::toPercentEncoding(user) + '/';
}

// Expects segments that are already split: remote.php, dav, files, anna, Docs, a.txt gives the
// user "anna" and the path "Docs/a.txt". Four segments alone give an empty path, which stands for
// the user's root folder. On false neither output is written.
bool DavHandler::resolve(const QStringList &segments, QString *user, QString *relPath)
{
    if (segments.size() < 4 || segments[0] != QLatin1String("remote.php") || segments[1] != QLatin1String("dav") ||
        segments[2] != QLatin1String("files"))
        return false;
    *user = segments[3];
    *relPath = segments.mid(4).join(QLatin1Char('/'));
    return true;
}

QByteArray DavHandler::httpDate(qint64 secs)
{
    // Times outside the four-digit years cannot be written as a date; show the nearest one.
    const qint64 t = qBound<qint64>(0, secs, latestHttpDate);
    // The civil date of a day count (days since 1970-01-01), without the C library's time
    // zone lock that every listing entry would otherwise take.
    const qint64 days = t / 86400, rest = t % 86400;
    // Years are counted from 1 March, which puts the leap day at the end of a year, in eras of 400
    // years or 146097 days; 719468 is the distance from 1 March of year 0 to 1970. Day 0 gives era
    // 4, doe 135080, yoe 369, doy 306 and mp 10, which comes out as 1 January 1970.
    const qint64 z = days + 719468, era = z / 146097, doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March as 0, so 0 to 9 are March to December, and 10 and 11 are January
    // and February. Those two belong to the next calendar year, which is why the year gets 1 added
    // for them.
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const int year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
    static const char days3[] = "ThuFriSatSunMonTueWed"; // 1970-01-01 was a Thursday
    static const char months3[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char buf[30];
    char *p = buf;
    auto two = [&p](int v) {
        *p++ = char('0' + v / 10);
        *p++ = char('0' + v % 10);
    };
    // The name tables hold three letters per entry without separators, so entry n starts at 3 * n.
    // Fixed English names are used because HTTP dates must not follow the locale.
    memcpy(p, days3 + 3 * (days % 7), 3);
    p += 3;
    *p++ = ',';
    *p++ = ' ';
    two(day);
    *p++ = ' ';
    memcpy(p, months3 + 3 * (month - 1), 3);
    p += 3;
    *p++ = ' ';
    two(year / 100);
    two(year % 100);
    *p++ = ' ';
    two(int(rest / 3600));
    *p++ = ':';
    two(int(rest / 60 % 60));
    *p++ = ':';
    two(int(rest % 60));
    memcpy(p, " GMT", 4);
    p += 4;
    // The text is 29 characters long and has no terminating zero, so the length is passed along.
    // It fits the buffer because the bound above keeps the year to four digits.
    return QByteArray(buf, int(p - buf));
}

// Returns the lower-case hex digest of the open file, or an empty array when the type is unknown
// or the file cannot be opened; patch() turns the empty result into an error. Type names are
// compared exactly, so "sha1" is not accepted for "SHA1".
QByteArray DavHandler::computeChecksum(int fd, const QByteArray &type)
{
    QFile f;
    // DontCloseHandle leaves the descriptor with the caller, who still has to close it after this
    // returns.
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return QByteArray();
    if (type == "Adler32") {
        // Called with a null buffer, adler32 returns its start value, which is 1. The content is
        // then added in pieces of 1 MiB, so large files are never held in memory whole.
        uLong value = adler32(0L, Z_NULL, 0);
        while (!f.atEnd()) {
            const QByteArray chunk = f.read(1 << 20);
            value = adler32(value, reinterpret_cast<const Bytef *>(chunk.constData()), chunk.size());
        }
        // The number is written without leading zeros, unlike the fixed-length digests below: an
        // empty file gives "1".
        return QByteArray::number(quint32(value), 16);
    }
    QCryptographicHash::Algorithm algorithm;
    if (type == "MD5")
        algorithm = QCryptographicHash::Md5;
    else if (type == "SHA1")
        algorithm = QCryptographicHash::Sha1;
    else if (type == "SHA256")
        algorithm = QCryptographicHash::Sha256;
    else if (type == "SHA3-256")
        algorithm = QCryptographicHash::RealSha3_256;
    else
        return QByteArray();
    QCryptographicHash hash(algorithm);
    hash.addData(&f);
    return hash.result().toHex();
}

// Expects the user and path that resolve() produced. Verbs are matched in upper case exactly, and
// one that is not listed gets 501. HEAD and GET share a method, as do MOVE and COPY, LOCK and
// UNLOCK; these look at the verb or a flag where they differ.
DevServerReply DavHandler::handle(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    const QByteArray &m = request.method;
    if (m == "OPTIONS")
        return options();
    if (m == "PROPFIND")
        return propfind(request, user, relPath);
    if (m == "PROPPATCH")
        return proppatch(request, user, relPath);
    if (m == "GET" || m == "HEAD")
        return get(request, user, relPath);
    if (m == "PUT")
        return put(request, user, relPath);
    if (m == "MKCOL")
        return mkcol(request, user, relPath);
    if (m == "DELETE")
        return remove(request, user, relPath);
    if (m == "MOVE" || m == "COPY")
        return transfer(request, user, relPath, m == "MOVE");
    if (m == "PATCH")
        return patch(request, user, relPath);
    if (m == "LOCK" || m == "UNLOCK")
        return lockRequest(request, user, relPath);
    DevServerReply reply = DevServerReply::error(501, "Sabre\\DAV\\Exception\\NotImplemented",
        QStringLiteral("There was no plugin in the system that was willing to handle this %1 method.")
            .arg(QString::fromLatin1(m)));
    return reply;
}

DevServerReply DavHandler::options()
{
    DevServerReply reply;
    // Class 2, the standard WebDAV locking, is not announced: LOCK and UNLOCK are answered only
    // for requests that carry the X-User-Lock header.
    reply.addHeader("DAV", "1, 3");
    reply.addHeader(
        "Allow", "OPTIONS, GET, HEAD, DELETE, PROPFIND, PUT, PROPPATCH, COPY, MOVE, MKCOL, PATCH, LOCK, UNLOCK");
    reply.addHeader("MS-Author-Via", "DAV");
    return reply;
}

// Put on answers that tell a client the current state of one item, so that it can note the ETag
// and file id without another PROPFIND.
void DavHandler::itemHeaders(DevServerReply &reply, const DavItem &item)
{
    reply.addHeader("ETag", quoted(item.etag));
    reply.addHeader("TB-ETag", quoted(item.etag));
    reply.addHeader("TB-FileID", _store.publicId(item.fileId));
}

namespace {
// The properties the server computes, resolved from their names once per request.
enum LiveProp {
    NotLive = -1,
    ResourceType,
    LastModified,
    ContentLength,
    ETag,
    ContentType,
    QuotaUsed,
    QuotaAvailable,
    Id,
    FileId,
    Size,
    Permissions,
    Checksums,
    DataFingerprint,
    ShareTypes,
    OwnerId,
    PrivateLink,
    IsEncrypted,
    IsMountRoot,
    // Lock to LockTimeout must stay together and in this order at the ends: propfind() and
    // liveProperty() recognise lock properties by testing for this range. A new lock property
    // belongs between the two.
    Lock,
    LockOwner,
    LockOwnerDisplayName,
    LockOwnerType,
    LockOwnerEditor,
    LockTime,
    LockTimeout,
    SharePermissions,
    Tags,
    SystemTags,
};

// Maps a qualified name to its LiveProp number, or to NotLive when the server does not compute it.
// A property added to the server or extra table also has to be added to serverLiveNames; otherwise
// PROPPATCH would accept a value for it that listings then hide behind the computed one.
int liveProp(const QString &ns, const QString &name)
{
    static const QHash<QString, int> dav {{QStringLiteral("resourcetype"), ResourceType},
        {QStringLiteral("getlastmodified"), LastModified}, {QStringLiteral("getcontentlength"), ContentLength},
        {QStringLiteral("getetag"), ETag}, {QStringLiteral("getcontenttype"), ContentType},
        {QStringLiteral("quota-used-bytes"), QuotaUsed}, {QStringLiteral("quota-available-bytes"), QuotaAvailable}};
    static const QHash<QString, int> server {{QStringLiteral("id"), Id}, {QStringLiteral("fileid"), FileId},
        {QStringLiteral("size"), Size}, {QStringLiteral("permissions"), Permissions},
        {QStringLiteral("checksums"), Checksums}, {QStringLiteral("data-fingerprint"), DataFingerprint},
        {QStringLiteral("share-types"), ShareTypes}, {QStringLiteral("owner-id"), OwnerId},
        {QStringLiteral("privatelink"), PrivateLink}};
    static const QHash<QString, int> extra {{QStringLiteral("is-encrypted"), IsEncrypted},
        {QStringLiteral("is-mount-root"), IsMountRoot}, {QStringLiteral("lock"), Lock},
        {QStringLiteral("lock-owner"), LockOwner}, {QStringLiteral("lock-owner-displayname"), LockOwnerDisplayName},
        {QStringLiteral("lock-owner-type"), LockOwnerType}, {QStringLiteral("lock-owner-editor"), LockOwnerEditor},
        {QStringLiteral("lock-time"), LockTime}, {QStringLiteral("lock-timeout"), LockTimeout},
        {QStringLiteral("tags"), Tags}, {QStringLiteral("system-tags"), SystemTags}};
    if (ns == ocsNs && name == QLatin1String("share-permissions"))
        return SharePermissions;
    // The same local name can mean something in one namespace and nothing in another: "lock" is
    // live in the extra namespace only.
    const QHash<QString, int> *table = ns == davNs ? &dav : ns == serverNs ? &server : ns == extraNs ? &extra : nullptr;
    return table ? table->value(name, NotLive) : NotLive;
}
} // namespace

// A property asked for, with its tags written once per request.
struct DavHandler::WantedProp
{
    QString ns, name;
    int live = NotLive;
    bool maybeDead = false; // a client may have set it with PROPPATCH
    QByteArray empty, open, close; // "<x/>", "<x>", "</x>"

    // maybeDead is what makes propfind() load the stored properties, so it stays false for names
    // where a client's value cannot appear: everything in the DAV namespace, the names in
    // serverLiveNames and share-permissions. A request for such names alone spares the store that
    // work.
    WantedProp(const QString &n, const QString &local)
        : ns(n)
        , name(local)
        , live(liveProp(n, local))
        , maybeDead(n != davNs && !((n == serverNs || n == extraNs) && serverLiveNames.contains(local)) &&
              !(n == ocsNs && local == QLatin1String("share-permissions")))
        , empty(openTag(n, local) + "/>")
        , open(openTag(n, local) + '>')
        , close(closeTag(n, local))
    { }
};

// Returns false when this entry does not have the property, which is not the same as true with an
// empty value: the first leads to 404 or is left out, the second is written as an empty element.
// The value is inserted into the XML as it stands, so free text has to be escaped here.
bool DavHandler::liveProperty(const Listing &listing, const ListingEntry &entry, int prop, QByteArray *value)
{
    const DavItem &item = entry.item;
    switch (prop) {
    case ResourceType:
        *value = item.isDir ? QByteArrayLiteral("<d:collection/>") : QByteArray();
        return true;
    case LastModified:
        *value = httpDate(item.mtime);
        return true;
    case ContentLength:
        if (item.isDir)
            return false;
        *value = QByteArray::number(item.size);
        return true;
    case ETag:
        *value = "&quot;" + item.etag + "&quot;";
        return true;
    case ContentType:
        if (item.isDir)
            return false;
        *value = xmlEscape(QString::fromUtf8(contentTypeFor(item.path)));
        return true;
    case QuotaUsed:
        if (!item.isDir)
            return false;
        *value = QByteArray::number(item.size);
        return true;
    case QuotaAvailable:
        if (!item.isDir)
            return false;
        *value = "-3"; // unlimited
        return true;
    case Id:
        *value = _store.publicId(item.fileId);
        return true;
    case FileId:
        *value = QByteArray::number(item.fileId);
        return true;
    case Size:
        *value = QByteArray::number(item.size);
        return true;
    // An item without permissions of its own gets the full set for its kind, folders and files
    // having different letters.
    case Permissions:
        *value = !item.permissions.isEmpty() ? xmlEscape(QString::fromUtf8(item.permissions))
                                             : (item.isDir ? QByteArrayLiteral("RDNVCK") : QByteArrayLiteral("RDNVW"));
        return true;
    case Checksums:
        if (item.checksums.isEmpty())
            return false;
        *value = "<tb:checksum>" + xmlEscape(QString::fromUtf8(item.checksums)) + "</tb:checksum>";
        return true;
    case DataFingerprint:
        if (!item.isDir)
            return false;
        *value = QByteArray();
        return true;
    case ShareTypes:
        *value = QByteArray();
        return true;
    case OwnerId:
        *value = listing.ownerId;
        return true;
    case PrivateLink:
        *value = listing.linkBase + QByteArray::number(item.fileId);
        return true;
    case IsEncrypted:
        *value = item.isDir && _isEncrypted && _isEncrypted(item.fileId) ? "1" : "0";
        return true;
    case IsMountRoot:
        *value = "false";
        return true;
    case SharePermissions: {
        // What the user may grant: everything the item allows, the share bit only with "R".
        const QByteArray perms = item.permissions.isEmpty() ? QByteArrayLiteral("R") : item.permissions;
        // A folder without permissions of its own counts as "R" and gives 15 + 16 = 31; a file
        // whose permissions lack "R" gives 3.
        int bits = item.isDir ? 15 : 3;
        if (perms.contains('R'))
            bits |= 16;
        *value = QByteArray::number(bits);
        return true;
    }
    case Tags:
    case SystemTags: {
        if (!_fileTags)
            return false;
        const auto tags = _fileTags(item.fileId);
        const bool system = prop == SystemTags;
        // Adds to the value instead of replacing it, so the caller has to pass it in empty. An
        // item without tags gives an empty value, which still counts as present.
        for (const QString &tag : system ? tags.second : tags.first)
            *value += (system ? "<tbx:system-tag>" : "<tbx:tag>") + xmlEscape(tag) +
                (system ? "</tbx:system-tag>" : "</tbx:tag>");
        return true;
    }
    default:
        break;
    }
    // What is left are the lock properties, and folders have none, since lock() accepts files
    // only. The range test relies on the order of LiveProp.
    if (prop < Lock || prop > LockTimeout || item.isDir)
        return false;
    const auto &lock = entry.lock;
    // Answered for an unlocked file too, as "0". The details below are absent then, so a client
    // asking for all of them gets this one with 200 and the others with 404.
    if (prop == Lock) {
        *value = lock ? "1" : "0";
        return true;
    }
    if (!lock)
        return false;
    switch (prop) {
    case LockOwner:
        *value = xmlEscape(lock->owner);
        break;
    case LockOwnerDisplayName:
        *value = xmlEscape(lock->ownerDisplayName);
        break;
    case LockOwnerType:
        *value = QByteArray::number(lock->type);
        break;
    case LockOwnerEditor:
        *value = xmlEscape(lock->editor);
        break;
    case LockTime:
        *value = QByteArray::number(lock->time);
        break;
    case LockTimeout:
        *value = QByteArray::number(lock->timeout);
        break;
    }
    return true; // the token is for the locker only, and never listed
}

// Adds one response element: the properties found go into a propstat with status 200, those
// missing into one with 404. It runs once per entry and takes its buffers from the listing, so one
// Listing must not be used by two threads at a time.
void DavHandler::appendResponse(QByteArray &out, const Listing &listing, const ListingEntry &entry)
{
    const DavItem &item = entry.item;
    out += "<d:response><d:href>";
    out += listing.root;
    out += encodePath(item.path);
    // Folder addresses end in a slash. The root's already does, since its path is empty and
    // listing.root brings the slash.
    if (item.isDir && !item.path.isEmpty())
        out += '/';
    out += "</d:href>";

    QByteArray &found = listing.found;
    QByteArray &missing = listing.missing;
    QByteArray &value = listing.value;
    found.resize(0); // keeps the space reserved for them
    missing.resize(0);
    const bool names = listing.mode == PropNameMode;
    for (const WantedProp &p : listing.props) {
        // liveProperty() may leave the value alone or add to it, so what the previous property
        // left has to go first.
        value.resize(0);
        // Runs in name-only mode as well, because only this tells whether the entry has the
        // property at all; a folder, for example, has no getcontentlength.
        bool ok = p.live != NotLive && liveProperty(listing, entry, p.live, &value);
        // Only a request by name looks up dead properties one at a time. The other modes add them
        // all after the loop, and a look-up here as well would list them twice.
        if (!ok && p.maybeDead && listing.mode == PropMode) {
            for (const DeadProperty &d : entry.dead) {
                if (d.name == p.name && d.ns == p.ns) {
                    value = d.value;
                    ok = true;
                    break;
                }
            }
        }
        if (!ok) {
            if (listing.mode == PropMode)
                missing += p.empty;
        } else if (names || value.isEmpty()) {
            found += p.empty;
        } else {
            found += p.open;
            found += value;
            found += p.close;
        }
    }
    if (listing.mode != PropMode) {
        for (const DeadProperty &d : entry.dead) {
            // Stored values are XML fragments made by readInnerXml(), already escaped, so they are
            // written back unchanged.
            if (names || d.value.isEmpty())
                found += openTag(d.ns, d.name) + "/>";
            else
                found += openTag(d.ns, d.name) + '>' + d.value + closeTag(d.ns, d.name);
        }
    }
    // Every response needs at least one propstat. If all properties are missing, the 404 block
    // alone is enough; if there is nothing in either list, an empty 200 block is written.
    if (!found.isEmpty() || missing.isEmpty()) {
        out += "<d:propstat><d:prop>";
        out += found;
        out += "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
    }
    if (!missing.isEmpty()) {
        out += "<d:propstat><d:prop>";
        out += missing;
        out += "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
    }
    out += "</d:response>";
}

// Reads which properties are wanted, fetches all entries from the store in one call and writes
// them into one multistatus body. An empty request body means the same as allprop, as the WebDAV
// standard has it.
DevServerReply DavHandler::propfind(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    const QByteArray depth = request.header("Depth").trimmed().toLower();
    // Only the item itself (0) or the item with its direct children (1) can be listed. Any other
    // value is refused, "infinity" and an empty one included.
    if (depth != "0" && depth != "1") {
        DevServerReply reply = DevServerReply::error(
            403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("Depth infinity is not allowed, use depth 0 or 1"));
        // Adds the element by which WebDAV clients recognise this refusal; the text before it is
        // meant for people.
        reply.body.replace("</d:error>", "<d:propfind-finite-depth/></d:error>");
        return reply;
    }

    Listing listing;
    listing.mode = AllPropMode;
    if (!request.body.trimmed().isEmpty()) {
        QXmlStreamReader r(request.body);
        if (!r.readNextStartElement() || r.namespaceUri() != davNs || r.name() != QLatin1String("propfind"))
            return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
                QStringLiteral("The request body must be a DAV:propfind element"));
        while (r.readNextStartElement()) {
            if (r.namespaceUri() == davNs && r.name() == QLatin1String("prop")) {
                // The properties of several prop elements add up in one list. Repeated names are
                // kept and answered as often as they were asked for.
                listing.mode = PropMode;
                while (r.readNextStartElement()) {
                    // Each one is written for every entry: the count bounds the answer.
                    if (listing.props.size() >= maxPropfindProperties)
                        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
                            QStringLiteral("No more than %1 properties can be asked for at once")
                                .arg(maxPropfindProperties));
                    listing.props.append(WantedProp(r.namespaceUri().toString(), r.name().toString()));
                    r.skipCurrentElement();
                }
            } else if (r.namespaceUri() == davNs && r.name() == QLatin1String("propname")) {
                listing.mode = PropNameMode;
                r.skipCurrentElement();
            } else {
                // An allprop element ends up here as well: nothing needs to be done for it,
                // because AllPropMode is already set.
                r.skipCurrentElement();
            }
        }
        // The loops above also stop at broken XML. Reading on to the end brings out errors behind
        // the root element too, so a damaged request is refused instead of answered in part.
        while (!r.atEnd())
            r.readNext();
        if (r.hasError())
            return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
                QStringLiteral("The request body is not valid XML: %1").arg(r.errorString()));
    }
    if (listing.mode != PropMode) {
        // Built once and then shared by all requests. Costly or rarely needed properties such as
        // locks, tags and share data are not in it and have to be asked for by name.
        static const QVector<WantedProp> allLive {{davNs, QStringLiteral("resourcetype")},
            {davNs, QStringLiteral("getlastmodified")}, {davNs, QStringLiteral("getcontentlength")},
            {davNs, QStringLiteral("getetag")}, {davNs, QStringLiteral("getcontenttype")},
            {davNs, QStringLiteral("quota-used-bytes")}, {davNs, QStringLiteral("quota-available-bytes")},
            {serverNs, QStringLiteral("id")}, {serverNs, QStringLiteral("fileid")}, {serverNs, QStringLiteral("size")},
            {serverNs, QStringLiteral("permissions")}, {serverNs, QStringLiteral("checksums")}};
        listing.props = allLive;
    }
    // Locks and stored properties are fetched only when the answer can contain them. Outside
    // PropMode every dead property is listed, so they are needed in any case.
    bool withLocks = false, withDead = listing.mode != PropMode;
    for (const WantedProp &p : listing.props) {
        withLocks = withLocks || (p.live >= Lock && p.live <= LockTimeout);
        withDead = withDead || p.maybeDead;
    }

    // Everything the answer needs is read at once; the store is free again while it is written.
    const QVector<ListingEntry> entries = _store.listing(user, relPath, depth == "1", withLocks, withDead);
    // No entries means the path does not exist; an empty folder still yields the entry for itself.
    if (entries.isEmpty())
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
            QStringLiteral("File with name %1 could not be located").arg(relPath));

    // The parts that are the same for every entry are encoded and escaped once, here, and inserted
    // unchanged for each.
    listing.root = userRoot(user);
    listing.ownerId = xmlEscape(user);
    listing.linkBase = xmlEscape(QString::fromUtf8(_baseUrl)) + "f/";
    listing.found.reserve(4096);
    listing.missing.reserve(1024);
    listing.value.reserve(256);
    DevServerReply reply;
    reply.status = 207;
    reply.addHeader("Content-Type", "application/xml; charset=utf-8");
    // An estimate to avoid regrowing the body: 100 entries with 12 properties reserve 512 + 100 *
    // (300 + 720) = 102512 bytes. The sum is done in 64 bits and capped at 64 MiB, so it fits an
    // int; a longer body still grows as needed.
    reply.body.reserve(int(qMin<qint64>(512 + qint64(entries.size()) * (300 + 60 * listing.props.size()), 64 << 20)));
    reply.body += multistatusStart;
    for (const ListingEntry &entry : entries)
        appendResponse(reply.body, listing, entry);
    reply.body += "</d:multistatus>\n";
    return reply;
}

// Works in three passes: read all changes, find out whether any is forbidden, then store all of
// them or none. WebDAV requires a PROPPATCH to take effect as a whole.
DevServerReply DavHandler::proppatch(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    const auto item = _store.item(user, relPath);
    if (!item)
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
            QStringLiteral("File with name %1 could not be located").arg(relPath));
    if (request.hasHeader("If-Match") && !DevServerStore::conditionMatches(request.header("If-Match"), item->etag))
        return DevServerReply::error(412, "Sabre\\DAV\\Exception\\PreconditionFailed",
            QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));

    struct Change
    {
        DeadProperty prop;
        bool remove;
        bool protectedProp;
    };
    QVector<Change> changes;
    QXmlStreamReader r(request.body);
    if (!r.readNextStartElement() || r.namespaceUri() != davNs || r.name() != QLatin1String("propertyupdate"))
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("The request body must be a DAV:propertyupdate element"));
    while (r.readNextStartElement()) {
        // Set and remove elements may alternate, and their order is kept in the list because it
        // decides which change to the same name wins.
        const bool isSet = r.namespaceUri() == davNs && r.name() == QLatin1String("set");
        const bool isRemove = r.namespaceUri() == davNs && r.name() == QLatin1String("remove");
        if (!isSet && !isRemove) {
            r.skipCurrentElement();
            continue;
        }
        while (r.readNextStartElement()) {
            if (r.namespaceUri() != davNs || r.name() != QLatin1String("prop")) {
                r.skipCurrentElement();
                continue;
            }
            while (r.readNextStartElement()) {
                Change c;
                c.prop.ns = r.namespaceUri().toString();
                c.prop.name = r.name().toString();
                c.remove = isRemove;
                // The whole DAV namespace is closed to clients, even names this server does not
                // compute. In the two server namespaces just the names in serverLiveNames are.
                c.protectedProp = c.prop.ns == davNs ||
                    ((c.prop.ns == serverNs || c.prop.ns == extraNs) && serverLiveNames.contains(c.prop.name));
                if (isSet)
                    c.prop.value = readInnerXml(r);
                else
                    r.skipCurrentElement();
                changes.append(c);
            }
        }
    }
    // Nothing has been stored up to here, so a document that breaks off half-way leaves the
    // properties as they were.
    while (!r.atEnd())
        r.readNext();
    if (r.hasError())
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("The request body is not valid XML: %1").arg(r.errorString()));

    // Needs a pass of its own: a change listed before the forbidden one must be reported as failed
    // too. Setting a custom colour and then getetag gives 424 for the colour and 403 for getetag,
    // and nothing is stored.
    bool anyProtected = false;
    for (const Change &c : changes)
        anyProtected = anyProtected || c.protectedProp;

    QByteArray props[3]; // 200, 403, 424
    QVector<DeadProperty> set, removed;
    for (const Change &c : changes) {
        const QByteArray tag = openTag(c.prop.ns, c.prop.name) + "/>";
        if (c.protectedProp) {
            props[1] += tag;
        } else if (anyProtected) {
            props[2] += tag;
        } else {
            props[0] += tag;
            (c.remove ? removed : set).append(c.prop);
        }
    }
    if (!anyProtected) {
        // Later instructions win: drop earlier ones on the same name.
        QVector<DeadProperty> finalSet, finalRemove;
        QSet<QString> seen;
        // Goes from the last change to the first, so the first one met for a name is the one that
        // counts. For "set x to 1, remove x, set x to 2" just the last is kept, and x ends up in
        // the set list and not in the remove list.
        for (int i = changes.size() - 1; i >= 0; --i) {
            const Change &c = changes[i];
            // An XML name cannot contain a line break, so two different pairs of namespace and
            // name cannot give the same key.
            const QString key = c.prop.ns + QLatin1Char('\n') + c.prop.name;
            if (seen.contains(key))
                continue;
            seen.insert(key);
            (c.remove ? finalRemove : finalSet).append(c.prop);
        }
        _store.setDeadProperties(item->fileId, finalSet, finalRemove);
    }

    DevServerReply reply;
    reply.status = 207;
    reply.addHeader("Content-Type", "application/xml; charset=utf-8");
    reply.body = multistatusStart + "<d:response><d:href>" + userRoot(user) + encodePath(item->path) +
        (item->isDir && !item->path.isEmpty() ? "/" : "") + "</d:href>";
    const int statuses[3] = {200, 403, 424};
    for (int i = 0; i < 3; ++i) {
        if (!props[i].isEmpty())
            reply.body += "<d:propstat><d:prop>" + props[i] + "</d:prop><d:status>" + statusLine(statuses[i]) +
                "</d:status></d:propstat>";
    }
    reply.body += "</d:response></d:multistatus>\n";
    return reply;
}

// Serves HEAD as well. Conditions are tested before the range, and the descriptor goes to the
// reply only when there is content to send.
DevServerReply DavHandler::get(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    int fd = -1;
    // Item and content come from one call, so that size, ETag and descriptor belong together even
    // if the file is replaced while it is being sent.
    const auto item = _store.itemWithContent(user, relPath, &fd);
    // Closes the content on every early answer; handed to the reply at the end.
    std::unique_ptr<int, void (*)(int *)> fdGuard(&fd, [](int *f) {
        if (*f >= 0)
            ::close(*f);
    });
    if (!item)
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
            QStringLiteral("File with name %1 could not be located").arg(relPath));
    if (item->isDir) {
        if (request.method == "GET")
            return DevServerReply::error(501, "Sabre\\DAV\\Exception\\NotImplemented",
                QStringLiteral("GET is only implemented on File objects"));
        DevServerReply exists; // HEAD tells that a folder is there
        itemHeaders(exists, *item);
        return exists;
    }
    if (request.hasHeader("If-Match") && !DevServerStore::conditionMatches(request.header("If-Match"), item->etag))
        return DevServerReply::error(412, "Sabre\\DAV\\Exception\\PreconditionFailed",
            QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));

    DevServerReply reply;
    itemHeaders(reply, *item);
    reply.addHeader("Last-Modified", httpDate(item->mtime));
    reply.addHeader("Accept-Ranges", "bytes");
    if (!item->checksums.isEmpty())
        reply.addHeader("TB-Checksum", item->checksums);
    // Tested after If-Match, the order HTTP prescribes. The 304 already carries the ETag, date and
    // checksum headers, but no content.
    if (request.hasHeader("If-None-Match") &&
        DevServerStore::conditionMatches(request.header("If-None-Match"), item->etag, false)) {
        reply.status = 304;
        return reply;
    }
    reply.addHeader("Content-Type", contentTypeFor(item->path));

    // Tested this late because the answers above need no content and stay right without it.
    if (fd < 0)
        return DevServerReply::error(
            500, "Sabre\\DAV\\Exception", QStringLiteral("The content of %1 cannot be read").arg(relPath));
    reply.fd = fd;
    // The guard looks at this variable when it runs, so -1 tells it that the descriptor now
    // belongs to the reply.
    fd = -1;
    reply.offset = 0;
    reply.length = item->size;

    qint64 start = 0, end = 0;
    bool satisfiable = false;
    // A header that parseRange() does not accept is ignored, and the whole file goes out with the
    // reply as it was set up above.
    if (request.hasHeader("Range") && parseRange(request.header("Range"), item->size, &start, &end, &satisfiable)) {
        // The guard no longer covers the descriptor at this point, so this early return has to
        // close it itself. The size in Content-Range tells the client what it could ask for.
        if (!satisfiable) {
            ::close(reply.fd);
            DevServerReply bad = DevServerReply::error(416, "Sabre\\DAV\\Exception\\RequestedRangeNotSatisfiable",
                QStringLiteral("The requested range is not satisfiable"));
            bad.addHeader("Content-Range", "bytes */" + QByteArray::number(item->size));
            return bad;
        }
        reply.status = 206;
        reply.offset = start;
        // Both ends are included: bytes 0 to 99 are 100 bytes.
        reply.length = end - start + 1;
        reply.addHeader("Content-Range",
            "bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) + '/' +
                QByteArray::number(item->size));
    }
    return reply;
}

// The body has already been written to request.bodyFile; here it is only handed on to be moved
// into the store.
DevServerReply DavHandler::put(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    // Kept optional so that a missing header, which sets no condition, differs from an empty one.
    std::optional<QByteArray> ifMatch;
    if (request.hasHeader("If-Match"))
        ifMatch = request.header("If-Match");
    return storeUpload(request, user, relPath, request.bodyFile, ifMatch);
}

DevServerReply DavHandler::storeUpload(const DevServerRequest &request, const QString &user, const QString &relPath,
    const QString &tmpFile, const std::optional<QByteArray> &ifMatch)
{
    // A batch of one, so single and bulk uploads follow the same rules. The If-Match condition is
    // a parameter because storeUploads() does not read that header itself; the other conditions
    // and the time are taken from the request.
    return storeUploads(user, {{request, relPath, tmpFile, ifMatch}}).value(0);
}

// Returns one reply per upload, in the same order. An upload refused here does not hold back the
// others, which go to the store in a single call. In `stored`, if given, the entries of failed
// uploads stay default-constructed.
QVector<DevServerReply> DavHandler::storeUploads(
    const QString &user, const QVector<PendingUpload> &uploads, QVector<DavItem> *stored)
{
    QVector<DevServerReply> replies(uploads.size());
    if (stored)
        *stored = QVector<DavItem>(uploads.size());
    QVector<DevServerStore::Upload> batch;
    // Needed because refused uploads leave gaps: if the second of three is locked, the batch holds
    // uploads 0 and 2, this list is {0, 2}, and the store's result 1 belongs to reply 2.
    QVector<int> batchIndex; // the upload each entry of `batch` stands for
    QVector<bool> mtimeGiven(uploads.size(), false);
    for (int i = 0; i < uploads.size(); ++i) {
        const PendingUpload &u = uploads[i];
        if (u.relPath.isEmpty()) {
            replies[i] = DevServerReply::error(
                409, "Sabre\\DAV\\Exception\\Conflict", QStringLiteral("Cannot replace the root folder"));
            continue;
        }
        if (!validName(u.relPath)) {
            replies[i] = DevServerReply::error(400, "Dravik\\DAV\\Exception\\InvalidPath",
                QStringLiteral("The name contains characters that are not allowed"));
            continue;
        }
        if (auto locked = lockedFor(user, u.relPath)) {
            replies[i] = *locked;
            continue;
        }
        DevServerStore::Upload upload;
        upload.path = u.relPath;
        upload.tmpFile = u.tmpFile;
        upload.checksums = u.request.header("TB-Checksum");
        upload.ifMatch = u.ifMatch;
        // The "*" form means that nothing may exist at the path yet, so the upload creates a file
        // but never replaces one.
        upload.ifNoneMatchAny = u.request.header("If-None-Match").trimmed() == "*";
        if (u.request.hasHeader("X-TB-Mtime")) {
            bool ok = false;
            const double mtime = u.request.header("X-TB-Mtime").trimmed().toDouble(&ok);
            // Refused (the upload gets the current time) when no date could show it.
            if (ok && mtime > 0 && mtime <= double(latestHttpDate)) {
                // Fractions are cut off: "1700000000.7" is stored as 1700000000. The range test
                // has to come before the cast, because converting a double that does not fit is
                // undefined.
                upload.mtime = static_cast<qint64>(mtime);
                mtimeGiven[i] = true;
            }
        }
        batch.append(upload);
        batchIndex.append(i);
    }
    if (batch.isEmpty())
        return replies;

    QVector<DavItem> items;
    const QVector<int> statuses = _store.commitUploads(user, batch, &items);
    for (int b = 0; b < batch.size(); ++b) {
        const int i = batchIndex[b];
        // Should the store return fewer results than uploads, the rest count as failed and not as
        // stored.
        const int status = statuses.value(b, 500);
        if (status == 400) {
            replies[i] = invalidPath(uploads[i].relPath);
        } else if (status == 412) {
            replies[i] = DevServerReply::error(412, "Sabre\\DAV\\Exception\\PreconditionFailed",
                batch[b].ifNoneMatchAny
                    ? QStringLiteral("An If-None-Match header was specified, but the resource exists.")
                    : QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));
        } else if (status == 409) {
            replies[i] = DevServerReply::error(409, "Sabre\\DAV\\Exception\\Conflict",
                QStringLiteral("The parent folder does not exist or the target is a folder"));
        } else if (status >= 400) {
            replies[i] = DevServerReply::error(
                status, "Sabre\\DAV\\Exception", QStringLiteral("The upload could not be stored"));
        } else {
            DevServerReply &reply = replies[i];
            reply.status = status;
            itemHeaders(reply, items[b]);
            // Tells the client that its time was taken over. Without this header the file carries
            // the time of the upload.
            if (mtimeGiven[i])
                reply.addHeader("X-TB-MTime", "accepted");
            if (stored)
                (*stored)[i] = items[b];
        }
    }
    return replies;
}

DevServerReply DavHandler::mkcol(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    // A server that does not understand the body of a MKCOL has to refuse it with 415. No body is
    // read here, so any content is refused.
    if (request.bodySize > 0)
        return DevServerReply::error(415, "Sabre\\DAV\\Exception\\UnsupportedMediaType",
            QStringLiteral("The request body for the MKCOL request must be empty"));
    // Tested before the store is asked, so these names get the same answer as in an upload.
    if (!validName(relPath))
        return DevServerReply::error(400, "Dravik\\DAV\\Exception\\InvalidPath",
            QStringLiteral("The name contains characters that are not allowed"));
    DavItem item;
    const int status = _store.mkcol(user, relPath, &item);
    if (status == 400)
        return invalidPath(relPath);
    if (status == 405)
        return DevServerReply::error(405, "Sabre\\DAV\\Exception\\MethodNotAllowed",
            QStringLiteral("The resource you tried to create already exists"));
    if (status == 409)
        return DevServerReply::error(
            409, "Sabre\\DAV\\Exception\\Conflict", QStringLiteral("Parent node does not exist"));
    DevServerReply reply;
    reply.status = 201;
    reply.addHeader("TB-FileId", _store.publicId(item.fileId));
    reply.addHeader("ETag", quoted(item.etag));
    return reply;
}

DevServerReply DavHandler::remove(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    if (auto locked = lockedFor(user, relPath))
        return *locked;
    // The conditions are checked by the store together with the removal: a change between a
    // check here and the removal would otherwise be removed unseen.
    std::optional<QByteArray> ifMatch, ifNoneMatch;
    if (request.hasHeader("If-Match"))
        ifMatch = request.header("If-Match");
    if (request.hasHeader("If-None-Match"))
        ifNoneMatch = request.header("If-None-Match");
    // An absent condition is passed as an empty optional, and the store then removes the item
    // whatever its ETag.
    const int status = _store.remove(user, relPath, ifMatch, ifNoneMatch);
    if (status == 412)
        return DevServerReply::error(412, "Sabre\\DAV\\Exception\\PreconditionFailed",
            QStringLiteral("The If-Match or If-None-Match condition of the request failed"));
    if (status == 400)
        return invalidPath(relPath);
    if (status == 404)
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
            QStringLiteral("File with name %1 could not be located").arg(relPath));
    if (status == 403)
        return DevServerReply::error(
            403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("The root folder cannot be deleted"));
    DevServerReply reply;
    reply.status = 204;
    return reply;
}

// Moves or copies within one user's tree. The destination, depth and locks are checked here;
// existence, overlap and overwriting are left to the store, whose statuses are turned into
// messages below.
DevServerReply DavHandler::transfer(
    const DevServerRequest &request, const QString &user, const QString &relPath, bool move)
{
    QString destPath;
    DevServerReply destinationError;
    if (!destination(request, user, &destPath, &destinationError))
        return destinationError;
    const QByteArray overwriteHeader = request.header("Overwrite").trimmed().toUpper();
    // Overwriting is the default in WebDAV: everything but "F", in either case, allows it.
    const bool overwrite = overwriteHeader != "F";
    const QByteArray depth = request.header("Depth").trimmed().toLower();
    // A folder is moved with all it contains, so MOVE accepts no depth but infinity. COPY with
    // depth 0 copies the folder without its content.
    if (!depth.isEmpty() && depth != "infinity" && (move || depth != "0"))
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("The depth header must be infinity%1").arg(move ? QString() : QStringLiteral(" or 0")));

    // A move takes the file away from its old place, so a lock on the source stops it as well. A
    // copy only reads the source and may go ahead.
    for (const QString &changed : move ? QStringList {relPath, destPath} : QStringList {destPath}) {
        if (auto locked = lockedFor(user, changed))
            return *locked;
    }
    const std::optional<QByteArray> ifMatch =
        request.hasHeader("If-Match") ? std::optional<QByteArray>(request.header("If-Match")) : std::nullopt;
    const int status = _store.transfer(user, relPath, destPath, move, overwrite, depth != "0", ifMatch);
    switch (status) {
    case 400:
        // The status does not say which of the two paths was refused. If the source passes the
        // test, it must have been the destination.
        return invalidPath(DevServerStore::validPath(relPath) ? destPath : relPath);
    case 404:
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
            QStringLiteral("File with name %1 could not be located").arg(relPath));
    case 403:
        return DevServerReply::error(
            403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("Source and destination overlap"));
    case 409:
        return DevServerReply::error(
            409, "Sabre\\DAV\\Exception\\Conflict", QStringLiteral("The destination node is not found"));
    case 412:
        // Status 412 stands for a failed If-Match as well as for an existing destination. The
        // source is read again just to choose the message; the status sent is the same either way.
        if (ifMatch) {
            const auto item = _store.item(user, relPath);
            if (!item || !DevServerStore::conditionMatches(*ifMatch, item->etag))
                return DevServerReply::error(412, "Sabre\\DAV\\Exception\\PreconditionFailed",
                    QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));
        }
        return DevServerReply::error(412, "Sabre\\DAV\\Exception\\PreconditionFailed",
            QStringLiteral("The destination node already exists, and the overwrite header is set to false"));
    case 201:
    case 204:
        break;
    default:
        return DevServerReply::error(status, "Sabre\\DAV\\Exception", QStringLiteral("The copy failed"));
    }
    DevServerReply reply;
    reply.status = status;
    // Read after the transfer, so the headers describe the item at its new place. If it has gone
    // again by then, the answer is sent without them.
    if (const auto moved = _store.item(user, destPath))
        itemHeaders(reply, *moved);
    return reply;
}

// On true destPath holds the relative path and error is untouched; on false error is the finished
// answer, and destPath may already have been written and must not be used.
bool DavHandler::destination(
    const DevServerRequest &request, const QString &user, QString *destPath, DevServerReply *error)
{
    const QByteArray header = request.header("Destination").trimmed();
    if (header.isEmpty()) {
        *error = DevServerReply::error(
            400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("The destination header was not supplied"));
        return false;
    }
    const QUrl url = QUrl::fromEncoded(header, QUrl::StrictMode);
    if (!url.isValid()) {
        *error = DevServerReply::error(
            400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("The destination header is not a valid URL"));
        return false;
    }
    QStringList segments;
    bool trailing = false;
    QString destUser;
    // The path is passed on still encoded, so that "%2F" within a name does not turn into a
    // separator before the splitting. The tree of another user is refused in the same way as a
    // path outside the file tree.
    if (!splitRequestPath(url.path(QUrl::FullyEncoded).toLatin1(), &segments, &trailing) ||
        !resolve(segments, &destUser, destPath) || destUser != user) {
        *error = DevServerReply::error(502, "Sabre\\DAV\\Exception\\BadGateway",
            QStringLiteral("The destination is not on this server's file tree"));
        return false;
    }
    if (!validName(*destPath)) {
        *error = DevServerReply::error(400, "Dravik\\DAV\\Exception\\InvalidPath",
            QStringLiteral("The name contains characters that are not allowed"));
        return false;
    }
    return true;
}

// Returns nothing when the user may change the path, otherwise the finished 423 answer for the
// caller to send. The message names the editor for an app's lock and the owner for the others.
std::optional<DevServerReply> DavHandler::lockedFor(const QString &user, const QString &relPath)
{
    const auto lock = _store.blockingLock(user, relPath, user);
    if (!lock)
        return std::nullopt;
    return DevServerReply::error(423, "Sabre\\DAV\\Exception\\Locked",
        QStringLiteral("\"%1\" is locked by %2")
            .arg(relPath, lock->type == FileLock::App ? lock->editor : lock->ownerDisplayName));
}

// The one body for locks granted, refused and released: the status tells the outcome and the body
// the state now in force. Without a lock it says "0" and leaves the details out; with status 423
// it describes the lock that is in the way.
DevServerReply DavHandler::lockReply(int status, const std::optional<FileLock> &lock, const QByteArray &etag)
{
    DevServerReply reply;
    reply.status = status;
    reply.addHeader("Content-Type", "application/xml; charset=utf-8");
    QByteArray &b = reply.body;
    b = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:prop xmlns:d=\"DAV:\" xmlns:tbx=\"" +
        QByteArray(DavNamespaces::serverExtra) + "\">";
    b += "<tbx:lock>" + QByteArray(lock ? "1" : "0") + "</tbx:lock>";
    if (lock) {
        b += "<tbx:lock-owner-type>" + QByteArray::number(lock->type) + "</tbx:lock-owner-type>";
        b += "<tbx:lock-owner>" + xmlEscape(lock->owner) + "</tbx:lock-owner>";
        b += "<tbx:lock-owner-displayname>" + xmlEscape(lock->ownerDisplayName) + "</tbx:lock-owner-displayname>";
        b += "<tbx:lock-owner-editor>" + xmlEscape(lock->editor) + "</tbx:lock-owner-editor>";
        b += "<tbx:lock-time>" + QByteArray::number(lock->time) + "</tbx:lock-time>";
        b += "<tbx:lock-timeout>" + QByteArray::number(lock->timeout) + "</tbx:lock-timeout>";
    }
    // Without quotes: the form clients keep for ETags they read from listings.
    if (!etag.isEmpty())
        b += "<d:getetag>" + xmlEscape(QString::fromLatin1(etag)) + "</d:getetag>";
    b += "</d:prop>\n";
    return reply;
}

// The caller fills in the owner, type and editor; file id, time and token are always set here,
// whatever was passed. A negative time-out asks for the default, while 0 is kept as it is.
DevServerReply DavHandler::lock(const QString &user, const QString &relPath, FileLock lock)
{
    const auto item = _store.item(user, relPath);
    if (!item)
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
            QStringLiteral("File with name %1 could not be located").arg(relPath));
    if (item->isDir)
        return DevServerReply::error(
            405, "Sabre\\DAV\\Exception\\MethodNotAllowed", QStringLiteral("Only files can be locked"));
    lock.fileId = item->fileId;
    if (lock.ownerDisplayName.isEmpty())
        lock.ownerDisplayName = _displayName ? _displayName(lock.owner) : lock.owner;
    lock.time = QDateTime::currentSecsSinceEpoch();
    if (lock.timeout < 0)
        lock.timeout = defaultLockTimeoutSecs;
    lock.token = "opaquelocktoken:" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    std::optional<FileLock> held;
    // The lock is passed by pointer and the answer is written from it afterwards, so anything the
    // store adjusts reaches the client. On failure `held` describes the lock already there.
    if (!_store.takeLock(&lock, &held))
        return lockReply(423, held, item->etag);
    return lockReply(200, lock, item->etag);
}

// Only the owner can release a lock; others get 423 with its details. If there is no lock, the
// answer is 412 and not success, so a client can tell that its lock had already gone.
DevServerReply DavHandler::unlock(const QString &user, const QString &relPath, const QString &requester)
{
    const auto item = _store.item(user, relPath);
    if (!item)
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
            QStringLiteral("File with name %1 could not be located").arg(relPath));
    // Folders cannot be locked, so they are treated as unlocked without asking the store.
    const auto current = item->isDir ? std::nullopt : _store.lock(item->fileId);
    if (!current)
        return lockReply(412, std::nullopt, item->etag);
    if (current->owner != requester)
        return lockReply(423, current, item->etag);
    _store.removeLock(item->fileId);
    return lockReply(200, std::nullopt, item->etag);
}

// Handles LOCK and UNLOCK sent by a client for itself: the requesting user becomes the owner, and
// an unlock is tried in that user's name.
DevServerReply DavHandler::lockRequest(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    if (request.header("X-User-Lock").trimmed() != "1")
        return DevServerReply::error(
            400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("Only user locks (X-User-Lock: 1) are supported"));
    if (request.method == "UNLOCK")
        return unlock(user, relPath, user);
    FileLock l;
    l.owner = user;
    bool ok = true;
    const QByteArray type = request.header("X-User-Lock-Type").trimmed();
    if (!type.isEmpty())
        l.type = type.toInt(&ok);
    // Catches text that is not a number as well as numbers outside the known types. Without the
    // header the type stays at what FileLock starts with.
    if (!ok || l.type < FileLock::User || l.type > FileLock::Token)
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("Unknown lock type %1").arg(QString::fromLatin1(type)));
    if (l.type == FileLock::App)
        l.editor = QStringLiteral("Dravik development server");
    // Negative, so lock() puts in the default time-out; this request has no way to ask for
    // another.
    l.timeout = -1;
    return lock(user, relPath, l);
}

// Computes a checksum of the stored content on request, for example "SHA1", and answers with it in
// the form type, colon, digest. The content itself is not changed.
DevServerReply DavHandler::patch(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    const QByteArray type = request.header("X-Recalculate-Hash").trimmed();
    if (type.isEmpty())
        return DevServerReply::error(
            400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("No hash type to recalculate was given"));
    int fd = -1;
    const auto item = _store.itemWithContent(user, relPath, &fd);
    // A folder or a file without readable content is answered like a missing one. The descriptor
    // may be open in any of these cases, so it is closed before returning.
    if (!item || item->isDir || fd < 0) {
        if (fd >= 0)
            ::close(fd);
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
            QStringLiteral("File with name %1 could not be located").arg(relPath));
    }
    const QByteArray digest = computeChecksum(fd, type);
    ::close(fd);
    // An empty digest is how computeChecksum() reports a type it does not know.
    if (digest.isEmpty())
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("Unsupported hash type %1").arg(QString::fromUtf8(type)));
    const QByteArray header = type + ':' + digest;
    // Kept only if the content is still the one that was hashed.
    _store.setChecksums(item->fileId, item->etag, header);
    DevServerReply reply;
    reply.status = 200;
    reply.addHeader("TB-Checksum", header);
    return reply;
}

} // namespace TBK
