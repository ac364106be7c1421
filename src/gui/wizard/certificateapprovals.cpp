#include "wizard/certificateapprovals.h"

#include "account/account.h"
#include "base/wizardcommon.h"

#include <QCryptographicHash>
#include <QHash>

#include <algorithm>

namespace TBK {

namespace {
CertificateApprovals::Asker &installedAsker()
{
    static CertificateApprovals::Asker asker;
    return asker;
}

// host + "|" + SHA-256 of the certificate -> the error kinds approved for it
QHash<QString, QSet<int>> &approvals()
{
    static QHash<QString, QSet<int>> store;
    return store;
}

QString approvalKey(const QString &host, const QSslCertificate &certificate)
{
    return host.toLower() + QLatin1Char('|') +
        QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
}
} // namespace

void CertificateApprovals::setAsker(Asker asker)
{
    installedAsker() = std::move(asker);
}

bool CertificateApprovals::ask(const Question &question)
{
    if (question.chain.isEmpty() || question.host.isEmpty()) {
        return false;
    }
    // The answer is needed before the connection goes on: only the installed asker (the
    // certificate dialog, or a test) can give it.
    if (!installedAsker()) {
        qCWarning(lcWizard) << "Nobody to ask about the certificate of" << question.host << "- refused";
        return false;
    }
    const bool approved = installedAsker()(question);
    if (approved) {
        QSet<int> kinds;
        for (const auto &error : question.errors) {
            kinds.insert(int(error.error()));
        }
        approve(question.host, question.chain.first(), kinds);
    }
    qCInfo(lcWizard) << "Certificate for" << question.host << (approved ? "approved" : "refused") << "by the user";
    return approved;
}

void CertificateApprovals::approve(const QString &host, const QSslCertificate &certificate, const QSet<int> &errorKinds)
{
    approvals()[approvalKey(host, certificate)].unite(errorKinds);
}

bool CertificateApprovals::isApproved(
    const QString &host, const QSslCertificate &certificate, const QSet<int> &errorKinds)
{
    if (certificate.isNull() || host.isEmpty()) {
        return false;
    }
    const auto it = approvals().constFind(approvalKey(host, certificate));
    return it != approvals().constEnd() && it->intersects(errorKinds);
}

void CertificateApprovals::clear()
{
    approvals().clear();
}

QSet<int> CertificateApprovals::approvedKinds(const QString &host, const QSslCertificate &certificate)
{
    if (certificate.isNull() || host.isEmpty()) {
        return {};
    }
    return approvals().value(approvalKey(host, certificate));
}

bool WizardSslErrorHandler::handleErrors(
    QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account)
{
    if (!certs || !account) {
        return false;
    }
    CertificateApprovals::Question question;
    question.host = account->url().host();
    question.chain = conf.peerCertificateChain();
    question.errors = errors;
    if (question.chain.isEmpty()) {
        return false;
    }
    // Every new connection of the set-up reports the same errors again: what the user
    // approved for this certificate, host and kind of error is not asked again.
    const QSet<int> approved = CertificateApprovals::approvedKinds(question.host, question.chain.first());
    const bool allApproved = std::all_of(errors.cbegin(), errors.cend(),
        [&approved](const QSslError &error) { return approved.contains(int(error.error())); });
    if (allApproved && !errors.isEmpty()) {
        qCDebug(lcWizard) << "Certificate for" << question.host << "approved before";
    } else if (!CertificateApprovals::ask(question)) {
        return false;
    }
    // Only the server's own certificate becomes trusted for this account.
    certs->append(question.chain.first());
    return true;
}

} // namespace TBK
