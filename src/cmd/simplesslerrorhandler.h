#pragma once

#include "account/abstractsslerrorhandler.h"

namespace TBK {

/// Certificate decisions of the command-line client, which has nobody to ask:
/// with --trust (the account's trust flag) every certificate error is accepted,
/// otherwise only certificates the account approved before.
class SimpleSslErrorHandler : public AbstractSslErrorHandler
{
public:
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs,
        AccountPtr account) override;
};

} // namespace TBK
