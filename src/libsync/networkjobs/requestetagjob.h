#pragma once

#include "networkjobs/abstractnetworkjob.h"
#include "networkjobs/httperror.h"

#include <QDateTime>

namespace TBK {

/// Normalises an ETag header value: no "W/", no "-gzip", no surrounding quotes.
VEDURAZER_EXPORT QByteArray parseEtag(const char *header);

/// Reads the ETag of a folder (PROPFIND, depth 0).
class VEDURAZER_EXPORT RequestEtagJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit RequestEtagJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void start() override;

signals:
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void finishedWithResult(const TBK::HttpResult<QByteArray> &etag);

private slots:
    bool finished() override;
};

} // namespace TBK
