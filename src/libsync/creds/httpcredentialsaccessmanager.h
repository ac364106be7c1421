#pragma once

#include "account/accessmanager.h"

#include <QPointer>

namespace TBK {

class HttpCredentials;

/// Puts the credentials on every request to the account's own origin.
class VEDURAZER_EXPORT HttpCredentialsAccessManager : public AccessManager
{
    Q_OBJECT
public:
    explicit HttpCredentialsAccessManager(const HttpCredentials *credentials, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    // The credentials may go before the access manager does.
    QPointer<const HttpCredentials> _credentials;
};

} // namespace TBK
