#pragma once

#include "networkjobs/abstractnetworkjob.h"

namespace TBK {

/// A request that needs no parsing of its own; reports the finished reply.
class VEDURAZER_EXPORT SimpleNetworkJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SimpleNetworkJob(const AccountPtr &account, QObject *parent = nullptr);

    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

signals:
    void finishedSignal(QNetworkReply *reply);

private slots:
    bool finished() override;
};

} // namespace TBK
