#pragma once

#include "account/accountfwd.h"

#include <QDialog>
#include <QList>
#include <QSslCertificate>
#include <QSslError>

#include <memory>

class QCheckBox;
class QDialogButtonBox;
class QTextBrowser;

namespace TBK {

namespace Ui {
class SslErrorDialog;
}

/**
 * "Untrusted Certificate": lists the certificates a connection failed on, with their
 * details and the errors, and lets the user trust them anyway. OK is enabled only
 * while "Trust this certificate anyway" is checked; a shown dialog always decides
 * by that box.
 */
class SslErrorDialog : public QDialog
{
    Q_OBJECT

public:
    /// `account` may be null (a server not yet saved as an account); the host is then
    /// set with setHost and nothing counts as approved before.
    explicit SslErrorDialog(AccountPtr account, QWidget *parent = nullptr);
    ~SslErrorDialog() override;

    /// The host the connection went to; the account's host by default.
    void setHost(const QString &host);
    QString host() const { return _host; }

    /// Sorts the errors into those approved before and those to ask about; true when
    /// nothing needs asking. On false the text of the question is in place.
    bool evaluateErrors(const QList<QSslError> &errors);
    QList<QSslCertificate> certificatesToApprove() const { return _unknownCerts; }
    bool trustConnection();

    // For tests and the screenshot: the parts of the form.
    QTextBrowser *errorsBrowser() const;
    QCheckBox *trustCheckBox() const;
    QDialogButtonBox *buttonBox() const;

private:
    QString certificateHtml(const QSslCertificate &cert);
    bool isApproved(const QSslError &error) const;

    bool _allTrusted = false;
    QList<QSslCertificate> _unknownCerts;
    AccountPtr _account;
    QString _host;
    std::unique_ptr<Ui::SslErrorDialog> _form;
};

} // namespace TBK
