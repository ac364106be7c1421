#pragma once

#include "account/abstractsslerrorhandler.h"

#include <QObject>

#include <functional>

class QWidget;

namespace TBK {

class SslDialogQueueNotifier;
class SslErrorDialog;

/**
 * The GUI's answer to an account's TLS errors: passes without asking when every
 * failing certificate was approved before for this host and these kinds of errors,
 * and otherwise asks with the "Untrusted Certificate" dialog.
 *
 * One dialog at a time: a call that arrives while a dialog is open (its request failed
 * in parallel) waits for that dialog and then decides with what the user said there,
 * asking only about what is still open. Each account owns its own handler; the queue
 * of dialogs is shared by all of them. GUI thread only.
 */
class SslDialogErrorHandler : public AbstractSslErrorHandler
{
public:
    ~SslDialogErrorHandler() override;
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs,
        AccountPtr account) override;
    /// The approved certificates the user trusted for `host` as not signed by a known
    /// authority; any other error of theirs still comes to this handler.
    QList<QSslCertificate> approvedFor(const Account &account, const QString &host) const override;

    /// For a server that is not an account yet (the account wizard): asks about the
    /// errors of `host`, whose certificate chain was `chain` (its first certificate
    /// stands for errors that name none). True when the user trusts it; `approved`
    /// then holds the certificates to keep approving for that server.
    static bool askForHost(const QString &host, const QList<QSslCertificate> &chain, const QList<QSslError> &errors,
        QList<QSslCertificate> *approved, QWidget *parent = nullptr);

    /// Runs a dialog and returns its result (QDialog::Accepted or Rejected); the default
    /// is exec(). A test installs one that answers through the dialog's own controls.
    using DialogRunner = std::function<int(SslErrorDialog *dialog)>;
    static void setDialogRunner(DialogRunner runner);

    /// Emits `waiting` whenever a call starts waiting for another call's open dialog.
    static SslDialogQueueNotifier *queueNotifier();
};

/// See SslDialogErrorHandler::queueNotifier.
class SslDialogQueueNotifier : public QObject
{
    Q_OBJECT
signals:
    void waiting();
};

} // namespace TBK
