/*
 * Decides whether certificate errors may be accepted and collects the certificates concerned in
 * certs. The account's trust flag accepts them all; otherwise each one must be in the account's
 * approved list.
 */
#include "simplesslerrorhandler.h"

#include "account/account.h"

#include <QLoggingCategory>

namespace {
Q_LOGGING_CATEGORY(lcSimpleSslErrorHandler, "pellaris.cmd.sslerrorhandler", QtInfoMsg)
}

namespace TBK {

bool SimpleSslErrorHandler::handleErrors(
    QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(conf)
    if (!account || !certs) {
        qCDebug(lcSimpleSslErrorHandler) << "account and certs parameters are required!";
        return false;
    }

    if (account->trustCertificates()) {
        for (const auto &error : qAsConst(errors)) {
            certs->append(error.certificate());
        }
        return true;
    }

    bool allApproved = true;
    const auto approved = account->approvedCerts();
    for (const auto &error : qAsConst(errors)) {
        if (!approved.contains(error.certificate())) {
            allApproved = false;
        }
        // Appended even when not approved, so a filled list does not mean acceptance; the return
        // value decides.
        certs->append(error.certificate());
    }
    return allApproved;
}

} // namespace TBK
