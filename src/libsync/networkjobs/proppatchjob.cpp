/*
 * Sends a PROPPATCH that sets the given properties on one resource. start() writes every entry of
 * _properties as an element inside a single set instruction, in the map's key order, and hands the
 * text to the request as a buffer. finished() emits success() for status 207 and
 * finishedWithError() for any other.
 */
#include "networkjobs/proppatchjob.h"

#include <QBuffer>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcProppatchJob, "pellaris.sync.networkjob.proppatch", QtInfoMsg)

namespace {
// Escapes angle brackets, ampersands and double quotes, so the result fits both places start()
// puts it: element text and a double-quoted attribute. The input is read as UTF-8; bytes that are
// not valid UTF-8 come out as replacement characters.
QByteArray xmlEscaped(const QByteArray &text)
{
    return QString::fromUtf8(text).toHtmlEscaped().toUtf8();
}
} // namespace

ProppatchJob::ProppatchJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(wholeReplyLimit());
}

void ProppatchJob::setProperties(const QMap<QByteArray, QByteArray> &properties)
{
    _properties = properties;
}

QMap<QByteArray, QByteArray> ProppatchJob::properties() const
{
    return _properties;
}

void ProppatchJob::start()
{
    if (_properties.isEmpty()) {
        qCWarning(lcProppatchJob) << "Proppatch with no properties!";
    }
    QNetworkRequest req;

    QByteArray propStr;
    for (auto it = _properties.constBegin(); it != _properties.constEnd(); ++it) {
        const QByteArray &keyName = it.key();
        QByteArray keyNs;
        QByteArray localName = keyName;
        // Split at the last colon because the namespace may contain colons: "urn:x:note" gives
        // namespace "urn:x" and element name "note".
        const int colIdx = keyName.lastIndexOf(':');
        if (colIdx >= 0) {
            keyNs = keyName.left(colIdx);
            localName = keyName.mid(colIdx + 1);
        }

        propStr += "    <" + localName;
        if (!keyNs.isEmpty()) {
            propStr += " xmlns=\"" + xmlEscaped(keyNs) + "\" ";
        }
        // Values are text such as a user's comment: escaped, so that none of
        // them can change the structure of the request.
        propStr += ">" + xmlEscaped(it.value()) + "</" + localName + ">\n";
    }
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propertyupdate xmlns:d=\"DAV:\">\n"
                           "  <d:set><d:prop>\n" +
        propStr +
        "  </d:prop></d:set>\n"
        "</d:propertyupdate>\n";

    // Owned by the job, so that the body outlives this function while the request is being sent.
    auto buf = new QBuffer(this);
    buf->setData(xml);
    buf->open(QIODevice::ReadOnly);
    sendRequest(QByteArrayLiteral("PROPPATCH"), makeDavUrl(path()), req, buf);
    AbstractNetworkJob::start();
}

bool ProppatchJob::finished()
{
    qCInfo(lcProppatchJob) << "PROPPATCH of" << reply()->request().url() << "FINISHED WITH STATUS"
                           << replyStatusString();

    const int httpResultCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpResultCode == 207) {
        emit success();
    } else {
        // For a 302 the redirect target is logged as well; for other statuses that part is empty.
        qCWarning(lcProppatchJob) << "*not* successful, http result code is" << httpResultCode
                                  << (httpResultCode == 302
                                             ? reply()->header(QNetworkRequest::LocationHeader).toString()
                                             : QString());
        emit finishedWithError();
    }
    return true;
}

} // namespace TBK
