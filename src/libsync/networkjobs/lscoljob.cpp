#include "networkjobs/lscoljob.h"

#include "networkjobs/propfindrequest.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QScopedPointer>

namespace TBK {

Q_LOGGING_CATEGORY(lcLsColJob, "pellaris.sync.networkjob.lscol", QtInfoMsg)

LsColJob::LsColJob(const AccountPtr &account, const QString &path)
    : AbstractNetworkJob(account, path)
{
    setMaxReplySize(listingReplyLimit());
}

LsColJob::LsColJob(const AccountPtr &account, const QUrl &url)
    : AbstractNetworkJob(account, QString())
    , _url(url)
{
    setMaxReplySize(listingReplyLimit());
}

void LsColJob::setProperties(const QList<QByteArray> &properties)
{
    _properties = properties;
}

QList<QByteArray> LsColJob::properties() const
{
    return _properties;
}

void LsColJob::start()
{
    if (_properties.isEmpty()) {
        qCWarning(lcLsColJob) << "Propfind with no properties!";
    }
    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("Depth"), QByteArrayLiteral("1"));
    auto buf = new QBuffer(this);
    buf->setData(propfindRequestBody(_properties, true));
    buf->open(QIODevice::ReadOnly);
    if (_url.isValid()) {
        sendRequest(QByteArrayLiteral("PROPFIND"), _url, req, buf);
    } else {
        sendRequest(QByteArrayLiteral("PROPFIND"), makeDavUrl(path()), req, buf);
    }
    AbstractNetworkJob::start();
}

// Accepted Content-Type values of a listing reply.
static bool isXmlUtf8ContentType(const QString &contentType)
{
    static const QStringList accepted = {
        QStringLiteral("application/xml; charset=utf-8"),
        QStringLiteral("application/xml; charset=\"utf-8\""),
        QStringLiteral("text/xml; charset=utf-8"),
        QStringLiteral("text/xml; charset=\"utf-8\""),
    };
    for (const auto &type : accepted) {
        if (contentType.contains(type)) {
            return true;
        }
    }
    return false;
}

bool LsColJob::finished()
{
    qCInfo(lcLsColJob) << "LSCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    const QString contentType = reply()->header(QNetworkRequest::ContentTypeHeader).toString();
    const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpCode == 207 && isXmlUtf8ContentType(contentType)) {
        LsColXMLParser parser;
        connect(&parser, &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
        connect(&parser, &LsColXMLParser::directoryListingIterated, this, &LsColJob::directoryListingIterated);
        connect(&parser, &LsColXMLParser::finishedWithError, this, &LsColJob::finishedWithError);
        connect(&parser, &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);

        const QString expectedPath = reply()->request().url().path(QUrl::FullyDecoded);
        if (!parser.parse(reply()->readAll(), &folderInfos, expectedPath)) {
            emit finishedWithError(reply());
        }
    } else {
        emit finishedWithError(reply());
    }
    return true;
}

} // namespace TBK
