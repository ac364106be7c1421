#pragma once

#include "account/accountfwd.h"
#include "vedurazerlib.h"

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>

namespace TBK {

/// Decides whether an account goes on with a connection whose certificate is
/// not trusted. Nothing accepts such a certificate without asking one of these.
class VEDURAZER_EXPORT AbstractSslErrorHandler
{
public:
    virtual ~AbstractSslErrorHandler();
    /// Return true to go on, after appending the certificates that are to be
    /// approved from now on to @p certs; return false to refuse.
    virtual bool handleErrors(
        QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account) = 0;

    /// Of @p account's approved certificates, those a connection to @p host may pass
    /// without asking this handler; they are let through below Qt's stack (libcurl).
    /// A handler whose approvals cover only some hosts narrows the list; by default an
    /// approval covers every host of the account.
    virtual QList<QSslCertificate> approvedFor(const Account &account, const QString &host) const;
};

} // namespace TBK
