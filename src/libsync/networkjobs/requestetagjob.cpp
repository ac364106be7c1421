/*
 * Asks for the getetag property of one resource and reports it in normalised form. finished()
 * reads the reply as a stream, without building a document. A 207 emits etagRetrieved, with the
 * time parsed from _responseTimestamp, and then finishedWithResult; any other status emits only
 * finishedWithResult, carrying an HttpError.
 */
#include "networkjobs/requestetagjob.h"

#include "utility.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QXmlStreamReader>

namespace TBK {

Q_LOGGING_CATEGORY(lcEtagJob, "pellaris.sync.networkjob.etag", QtInfoMsg)

QByteArray parseEtag(const char *header)
{
    // Checked first because a null pointer means no header; the caller gets a null byte array.
    if (!header) {
        return QByteArray();
    }
    return Utility::normalizeEtag(QByteArray(header));
}

RequestEtagJob::RequestEtagJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(wholeReplyLimit());
}

void RequestEtagJob::start()
{
    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("Depth"), QByteArrayLiteral("0"));

    const QByteArray xml("<?xml version=\"1.0\" ?>\n"
                         "<d:propfind xmlns:d=\"DAV:\">\n"
                         "  <d:prop>\n"
                         "    <d:getetag/>\n"
                         "  </d:prop>\n"
                         "</d:propfind>\n");
    // Parented to the job: the body is read after start() returns.
    auto buf = new QBuffer(this);
    buf->setData(xml);
    buf->open(QIODevice::ReadOnly);
    sendRequest(QByteArrayLiteral("PROPFIND"), makeDavUrl(path()), req, buf);

    // Only logged; the job is started all the same, and the outcome is reported from finished().
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcEtagJob) << "request network error: " << reply()->errorString();
    }
    AbstractNetworkJob::start();
}

bool RequestEtagJob::finished()
{
    qCInfo(lcEtagJob) << "Request Etag of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpCode == 207) {
        QXmlStreamReader reader(reply());
        reader.addExtraNamespaceDeclaration(
            QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
        QByteArray etag;
        while (!reader.atEnd()) {
            const auto type = reader.readNext();
            // Compares the namespace URI rather than the prefix, so the element is found whichever
            // prefix the server chose for "DAV:".
            if (type == QXmlStreamReader::StartElement && reader.namespaceUri() == QLatin1String("DAV:")) {
                if (reader.name() == QLatin1String("getetag")) {
                    const auto etagText = reader.readElementText().toUtf8();
                    const auto parsedTag = parseEtag(etagText.constData());
                    // When normalising leaves nothing, the text is used as the server sent it.
                    etag += parsedTag.isEmpty() ? etagText : parsedTag;
                }
            }
        }
        // A timestamp that is not an RFC 2822 date gives an invalid QDateTime, which receivers of
        // the signal have to expect.
        emit etagRetrieved(etag, QDateTime::fromString(QString::fromUtf8(_responseTimestamp), Qt::RFC2822Date));
        emit finishedWithResult(etag);
    } else {
        emit finishedWithResult(HttpError {httpCode, errorString()});
    }
    return true;
}

} // namespace TBK
