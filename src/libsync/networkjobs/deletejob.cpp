/*
 * Sends a WebDAV DELETE, either for a path or for a complete URL, depending on the constructor
 * used. The optional headers are built in start(), so the setters only matter before it.
 */
#include "networkjobs/deletejob.h"

namespace TBK {

DeleteJob::DeleteJob(const AccountPtr &account, const QString &path, QObject *parent)
    : SimpleFileJob(account, path, parent)
{
    setMaxReplySize(wholeReplyLimit());
}

DeleteJob::DeleteJob(const AccountPtr &account, const QUrl &url, QObject *parent)
    : SimpleFileJob(account, QString(), parent)
    , _absoluteUrl(url)
{
    setMaxReplySize(wholeReplyLimit());
}

void DeleteJob::start()
{
    QNetworkRequest req;
    if (!_e2eFolderToken.isEmpty()) {
        req.setRawHeader(QByteArrayLiteral("e2e-token"), _e2eFolderToken);
    }
    if (!_ifMatch.isEmpty()) {
        // HTTP wants the entity tag quoted: a stored abc goes out as "abc".
        req.setRawHeader(QByteArrayLiteral("If-Match"), '"' + _ifMatch + '"');
    }

    // The path constructor leaves this URL default-constructed, hence invalid.
    if (_absoluteUrl.isValid()) {
        startRequest(QByteArrayLiteral("DELETE"), _absoluteUrl, req);
    } else {
        startRequest(QByteArrayLiteral("DELETE"), req);
    }
}

void DeleteJob::setFolderToken(const QByteArray &folderToken)
{
    _e2eFolderToken = folderToken;
}

void DeleteJob::setIfMatch(const QByteArray &etag)
{
    _ifMatch = etag;
}

} // namespace TBK
