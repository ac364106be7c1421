#pragma once

#include "creds/httpcredentials.h"

/// HTTP credentials as the programs use them; the library leaves asking the
/// user to them. Tests may look at the client certificate they hold.
class PlainHttpCredentials : public TBK::HttpCredentials
{
public:
    using TBK::HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }

    QSslCertificate clientCertificate() const { return _clientSslCertificate; }
    QSslKey clientKey() const { return _clientSslKey; }
};
