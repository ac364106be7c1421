#pragma once

#include "account/abstractsslerrorhandler.h"

#include <QList>
#include <QSet>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <functional>

namespace TBK {

/**
 * What the user decided about untrusted server certificates during the account set-up.
 * An approval names the host, the exact certificate and the error kinds it was given for;
 * nothing else is trusted through it. The embedded web login accepts a certificate error
 * only when such an approval covers it.
 *
 * The question itself goes through `setAsker`: the untrusted-certificate dialog installs
 * itself there, tests answer it; without either, nobody is asked and the certificate is
 * refused. GUI thread only.
 */
class CertificateApprovals
{
public:
    struct Question
    {
        QString host;
        QList<QSslCertificate> chain; // the server's chain, its own certificate first
        QList<QSslError> errors;
    };
    /// True when the user approves the chain for the host despite the errors.
    using Asker = std::function<bool(const Question &)>;
    static void setAsker(Asker asker);

    /// Asks, and records the approval of the chain's first certificate when given.
    static bool ask(const Question &question);

    static void approve(const QString &host, const QSslCertificate &certificate, const QSet<int> &errorKinds);
    /// The error kinds `certificate` was approved for on `host`; empty when none.
    static QSet<int> approvedKinds(const QString &host, const QSslCertificate &certificate);
    /// Whether `certificate` was approved for `host` for at least one of `errorKinds`.
    static bool isApproved(const QString &host, const QSslCertificate &certificate, const QSet<int> &errorKinds);
    /// Forgets every approval (tests; a new set-up).
    static void clear();
};

/// The wizard account's answer to TLS errors: asks through `CertificateApprovals`.
class WizardSslErrorHandler : public AbstractSslErrorHandler
{
public:
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs,
        AccountPtr account) override;
};

} // namespace TBK
