#pragma once

#include "vedurazerlib.h"

#include "networkjobs/abstractnetworkjob.h"

#include <QMap>

namespace TBK {

/// Moves one resource on the server (WebDAV MOVE with a "Destination" header).
class VEDURAZER_EXPORT MoveJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    MoveJob(const AccountPtr &account, const QString &path, const QString &destination, QObject *parent = nullptr);
    MoveJob(const AccountPtr &account, const QUrl &url, const QString &destination,
        const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent = nullptr);

    /// With false, the server refuses the move (412) instead of replacing an item that
    /// already stands at the destination.
    void setOverwriteDestination(bool overwrite);

    /// Moves the resource only while its ETag is still `etag` (as discovery keeps it,
    /// without quotes): sent as "If-Match", so the server answers 412 instead of moving
    /// whatever another client put at the source meanwhile. An empty ETag sends no condition.
    void setIfMatch(const QByteArray &etag);

    void start() override;

signals:
    void finishedSignal();

protected:
    bool finished() override;

private:
    QString _moveDestination;
    QUrl _absoluteUrl;
    QMap<QByteArray, QByteArray> _additionalHeaders;
};

} // namespace TBK
