#pragma once

#include "vedurazerlib.h"

#include <QNetworkAccessManager>

#include <memory>

namespace TBK {

class CurlWorker;

/// Access manager that decorates every request the same way: user agent,
/// "Accept", PROPFIND content type, a fresh request id and the HTTP/2 switch.
/// Credentials subclass it to add their authorisation. The requests of network jobs go
/// out through libcurl (`CurlReply`) where it can do exactly what Qt does, on a worker
/// thread of this manager that keeps their connections open.
class VEDURAZER_EXPORT AccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit AccessManager(QObject *parent = nullptr);

    ~AccessManager() override;

    static QByteArray generateRequestId();

protected:
    QNetworkReply *createRequest(
        Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;

private:
    std::shared_ptr<CurlWorker> _curlWorker; // made with the first request that uses it
};

} // namespace TBK
