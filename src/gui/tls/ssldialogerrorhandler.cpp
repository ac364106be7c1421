#include "tls/ssldialogerrorhandler.h"

#include "account/account.h"
#include "tls/sslapprovalscopes.h"
#include "tls/sslerrordialog.h"

#include <algorithm>

#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcSslErrorDialog)

namespace {
SslDialogErrorHandler::DialogRunner &installedRunner()
{
    static SslDialogErrorHandler::DialogRunner runner;
    return runner;
}

SslDialogQueueNotifier &notifier()
{
    static SslDialogQueueNotifier instance;
    return instance;
}

// The dialog on screen, if any. Only one is shown at a time, whichever account asks.
QPointer<SslErrorDialog> &openDialog()
{
    static QPointer<SslErrorDialog> dialog;
    return dialog;
}

int runDialog(SslErrorDialog *dialog)
{
    if (installedRunner())
        return installedRunner()(dialog);
    return dialog->exec();
}

// What users refused lately, so that a request that waited for a dialog takes the
// same answer instead of asking again. Bounded: only the latest refusals matter.
struct Refusal
{
    quintptr account = 0;
    quint64 serial = 0;
    QList<QSslCertificate> certificates;
};
quint64 refusalSerial = 0;
QList<Refusal> &refusals()
{
    static QList<Refusal> list;
    return list;
}

void recordRefusal(quintptr account, const QList<QSslCertificate> &certificates)
{
    refusals().append({account, ++refusalSerial, certificates});
    while (refusals().size() > 16)
        refusals().removeFirst();
}

/**
 * Waits until no other dialog is open. The wait is a nested event loop inside the
 * open dialog's own loop (the request that failed waits for an answer on the stack),
 * so it ends when that dialog finishes, before the dialog's exec() returns. Returns
 * the certificates refused meanwhile for the same account.
 */
QList<QSslCertificate> waitForOpenDialog(quintptr account)
{
    const quint64 start = refusalSerial;
    while (openDialog()) {
        QPointer<SslErrorDialog> current = openDialog();
        emit notifier().waiting();
        if (!current || openDialog() != current)
            continue; // answered while the notification ran
        QEventLoop loop;
        QObject::connect(current.data(), &QDialog::finished, &loop, &QEventLoop::quit);
        QObject::connect(current.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QList<QSslCertificate> refused;
    for (const auto &refusal : qAsConst(refusals())) {
        if (refusal.serial > start && account != 0 && refusal.account == account)
            refused += refusal.certificates;
    }
    return refused;
}

// The kinds of errors each certificate failed with, for the approval's scope.
QList<QSslError::SslError> kindsOf(const QSslCertificate &cert, const QList<QSslError> &errors)
{
    QList<QSslError::SslError> kinds;
    for (const auto &error : errors) {
        if (error.certificate() == cert && !kinds.contains(error.error()))
            kinds.append(error.error());
    }
    return kinds;
}

/// Shows `dialog` as the one open dialog; true when the user trusts the connection.
/// Runs `onTrusted` as the dialog finishes, so that calls waiting for it already see
/// the approval.
bool showQueued(SslErrorDialog *dialog, quintptr account, const std::function<void()> &onTrusted)
{
    bool decided = false;
    bool trusted = false;
    const auto decide = [&](int result) {
        if (decided)
            return;
        decided = true;
        trusted = result == QDialog::Accepted && dialog->trustConnection();
        if (trusted && onTrusted)
            onTrusted();
        if (!trusted)
            recordRefusal(account, dialog->certificatesToApprove());
        if (openDialog() == dialog)
            openDialog() = nullptr;
    };
    openDialog() = dialog;
    const auto connection = QObject::connect(dialog, &QDialog::finished, dialog, decide);
    const int result = runDialog(dialog);
    QObject::disconnect(connection);
    decide(result);
    return trusted;
}
} // namespace

SslDialogErrorHandler::~SslDialogErrorHandler() = default;

void SslDialogErrorHandler::setDialogRunner(DialogRunner runner)
{
    installedRunner() = std::move(runner);
}

SslDialogQueueNotifier *SslDialogErrorHandler::queueNotifier()
{
    return &notifier();
}

bool SslDialogErrorHandler::handleErrors(
    QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(conf)
    if (!certs) {
        qCCritical(lcSslErrorDialog) << "Certs parameter required but is NULL!";
        return false;
    }
    if (!account)
        return false;

    const auto accountId = quintptr(account.data());
    const QList<QSslCertificate> refused = waitForOpenDialog(accountId);

    SslErrorDialog dialog(account);
    if (dialog.evaluateErrors(errors)) {
        *certs = dialog.certificatesToApprove();
        return true;
    }
    // Refused while this request waited: the same question gets the same answer.
    bool allRefused = true;
    for (const auto &cert : dialog.certificatesToApprove())
        allRefused = allRefused && refused.contains(cert);
    if (allRefused && !refused.isEmpty() && dialog.certificatesToApprove().size() > 0) {
        qCInfo(lcSslErrorDialog) << "Certificates refused in the dialog this request waited for";
        return false;
    }

    const QString host = dialog.host();
    const auto toApprove = dialog.certificatesToApprove();
    const bool trusted = showQueued(&dialog, accountId, [&] {
        for (const auto &cert : toApprove)
            SslApprovalScopes::add(*account, cert, host, kindsOf(cert, errors));
    });
    if (!trusted)
        return false;

    // Certificates the account lists already only had their scope widened: keep the
    // list free of copies, and have the account saved for the new scope.
    const auto known = account->approvedCerts();
    certs->clear();
    for (const auto &cert : toApprove) {
        if (!known.contains(cert))
            certs->append(cert);
    }
    if (certs->isEmpty())
        emit account->wantsAccountSaved(account.data());
    return true;
}

QList<QSslCertificate> SslDialogErrorHandler::approvedFor(const Account &account, const QString &host) const
{
    // The kinds libcurl lets an approved certificate pass with (see its verification).
    static const QSslError::SslError untrusted[] = {QSslError::SelfSignedCertificate,
        QSslError::SelfSignedCertificateInChain, QSslError::UnableToGetLocalIssuerCertificate,
        QSslError::UnableToVerifyFirstCertificate, QSslError::CertificateUntrusted};
    QList<QSslCertificate> approved;
    for (const auto &cert : account.approvedCerts()) {
        if (std::any_of(std::begin(untrusted), std::end(untrusted),
                [&](QSslError::SslError kind) { return SslApprovalScopes::covers(account, cert, host, kind); }))
            approved.append(cert);
    }
    return approved;
}

bool SslDialogErrorHandler::askForHost(const QString &host, const QList<QSslCertificate> &chain,
    const QList<QSslError> &errors, QList<QSslCertificate> *approved, QWidget *parent)
{
    QList<QSslError> named;
    for (const auto &error : errors) {
        if (error.certificate().isNull() && !chain.isEmpty())
            named.append(QSslError(error.error(), chain.first()));
        else
            named.append(error);
    }
    waitForOpenDialog(0);
    SslErrorDialog dialog(AccountPtr(), parent);
    dialog.setHost(host);
    if (dialog.evaluateErrors(named)) {
        if (approved)
            approved->clear();
        return true;
    }
    const bool trusted = showQueued(&dialog, 0, {});
    if (trusted && approved)
        *approved = dialog.certificatesToApprove();
    return trusted;
}

} // namespace TBK
