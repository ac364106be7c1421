#pragma once

#include "vedurazerlib.h"

#include <QNetworkAccessManager>

namespace TBK {

/// Access manager that decorates every request the same way: user agent,
/// "Accept", PROPFIND content type, a fresh request id and the HTTP/2 switch.
/// Credentials subclass it to add their authorisation.
class VEDURAZER_EXPORT AccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit AccessManager(QObject *parent = nullptr);

    static QByteArray generateRequestId();

protected:
    QNetworkReply *createRequest(
        Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;
};

} // namespace TBK
