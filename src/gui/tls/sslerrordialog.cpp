/*
 * Asks the user about the certificates behind a connection's TLS errors and reads the answer from
 * a check box. evaluateErrors leaves out the errors that the account's saved scopes cover,
 * collects the other certificates in _unknownCerts and writes one HTML page about them, with a
 * block from certificateHtml for each. The host has to be right before that call, since the scope
 * lookup and the heading both use it. When it returns true there is nothing to show; when it
 * returns false, run the dialog and ask trustConnection for the choice.
 */
#include "tls/sslerrordialog.h"

#include "account/account.h"
#include "config/theme.h"
#include "tls/sslapprovalscopes.h"
#include "utility.h"

#include "ui_sslerrordialog.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>

namespace TBK {

Q_LOGGING_CATEGORY(lcSslErrorDialog, "pellaris.gui.sslerrordialog", QtInfoMsg)

namespace {
// Not a file on disk: evaluateErrors registers this text under the name its page links to. The
// selectors match ids written there and in certificateHtml, so change them together.
const char formatCss[] =
    "#cert {margin-left: 5px;} #ca_error { color:#a00011; margin-left:5px; margin-right:5px; }#ca_error p { "
    "margin-top: 2px; margin-bottom:2px; }#ccert { margin-left: 5px; }#issuer { margin-left: 5px; }tt { font-size: "
    "small; }";

// A certificate may hold several values for one field: "A" and "B" become "A;B", and a field
// without values joins to an empty string. The text comes from the certificate, so it is escaped
// before it enters the page.
QString joined(const QStringList &names)
{
    return Utility::escape(names.join(QLatin1Char(';')));
}

QString fingerprint(const QSslCertificate &cert, QCryptographicHash::Algorithm algorithm)
{
    return Utility::formatFingerprint(cert.digest(algorithm).toHex());
}
} // namespace

SslErrorDialog::SslErrorDialog(AccountPtr account, QWidget *parent)
    : QDialog(parent)
    , _account(std::move(account))
    , _form(std::make_unique<Ui::SslErrorDialog>())
{
    _form->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Reads _account because the parameter was moved from. The handler saves approvals under
    // host(), which returns this same string, so isApproved finds them again.
    if (_account)
        _host = _account->url().host(QUrl::FullyDecoded);

    QPushButton *okButton = _form->_dialogButtonBox->button(QDialogButtonBox::Ok);
    okButton->setEnabled(false);
    _form->_cbTrustConnect->setEnabled(!Theme::instance()->forbidBadSSL());
    // clicked carries the new check state, so unticking the box disables OK again. setChecked does
    // not emit it: code that drives the dialog has to click the box. If the theme forbids it
    // above, the box cannot be clicked and OK stays disabled.
    connect(_form->_cbTrustConnect, &QAbstractButton::clicked, okButton, &QWidget::setEnabled);
    okButton->setDefault(true);
    connect(okButton, &QAbstractButton::clicked, this, &QDialog::accept);
    connect(
        _form->_dialogButtonBox->button(QDialogButtonBox::Cancel), &QAbstractButton::clicked, this, &QDialog::reject);
}

// Defined here, where the generated Ui class is complete: the header only forward-declares it, and
// the unique_ptr needs the full type to delete the form.
SslErrorDialog::~SslErrorDialog() = default;

QTextBrowser *SslErrorDialog::errorsBrowser() const
{
    return _form->_tbErrors;
}

QCheckBox *SslErrorDialog::trustCheckBox() const
{
    return _form->_cbTrustConnect;
}

QDialogButtonBox *SslErrorDialog::buttonBox() const
{
    return _form->_dialogButtonBox;
}

void SslErrorDialog::setHost(const QString &host)
{
    _host = host;
}

bool SslErrorDialog::isApproved(const QSslError &error) const
{
    // Only the certificate for this host and these kinds of errors: approving a
    // self-signed certificate does not approve it once expired or for another host.
    return _account && SslApprovalScopes::covers(*_account, error.certificate(), _host, error.error());
}

bool SslErrorDialog::trustConnection()
{
    // evaluateErrors found nothing to ask, so the box was not put to the user and says nothing.
    if (_allTrusted)
        return true;
    const bool stat = (_form->_cbTrustConnect->checkState() == Qt::Checked);
    qCInfo(lcSslErrorDialog) << "SSL-Connection is trusted: " << stat;
    return stat;
}

bool SslErrorDialog::evaluateErrors(const QList<QSslError> &errors)
{
    _unknownCerts.clear();
    QStringList errorStrings;
    QStringList additionalErrorStrings;

    // Example: certificate A is self-signed, which was approved, and now also expired. The first
    // error is skipped, the second puts A in _unknownCerts, and the page below then lists both, as
    // it goes through all errors of A again.
    for (const QSslError &error : errors) {
        const QSslCertificate cert = error.certificate();
        if (isApproved(error) || (!cert.isNull() && _unknownCerts.contains(cert)))
            continue;
        // Decides whether to ask at all. _unknownCerts alone would not do, because an error that
        // names no certificate also needs an answer but adds nothing to that list.
        errorStrings += error.errorString();
        if (cert.isNull())
            additionalErrorStrings.append(error.errorString());
        else
            _unknownCerts.append(cert);
    }

    if (errorStrings.isEmpty()) {
        _allTrusted = true;
        return true;
    }

    QString msg = QStringLiteral("<html><head>");
    msg += QStringLiteral("<link rel='stylesheet' type='text/css' href='format.css'>");
    msg += QStringLiteral("</head><body>");
    msg += QStringLiteral("<h3>") + tr("Cannot connect securely to <i>%1</i>:").arg(_host) + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"ca_errors\">");
    for (const QSslCertificate &cert : qAsConst(_unknownCerts)) {
        msg += QStringLiteral("<div id=\"ca_error\">");
        for (const QSslError &error : errors) {
            if (error.certificate() == cert)
                msg += QStringLiteral("<p>") + error.errorString() + QStringLiteral("</p>");
        }
        msg += QStringLiteral("</div>");
        msg += certificateHtml(cert);
        if (_unknownCerts.count() > 1)
            msg += QStringLiteral("<hr/>");
    }
    if (!additionalErrorStrings.isEmpty()) {
        msg += QStringLiteral("<h4>") + tr("Additional errors:") + QStringLiteral("</h4>");
        for (const QString &text : qAsConst(additionalErrorStrings))
            msg += QStringLiteral("<div id=\"ca_error\"><p>") + text + QStringLiteral("</p></div>");
    }
    msg += QStringLiteral("</div></body></html>");

    // The browser owns the document (its parent) and deletes it when another one takes
    // its place, as it does with the one it was made with.
    auto *doc = new QTextDocument(_form->_tbErrors);
    // Has to come before setHtml, which looks the style sheet up while it parses the page. The URL
    // must equal the href in the link above.
    doc->addResource(
        QTextDocument::StyleSheetResource, QUrl(QStringLiteral("format.css")), QString::fromLatin1(formatCss));
    doc->setHtml(msg);
    _form->_tbErrors->setDocument(doc);
    _form->_tbErrors->show();
    return false;
}

QString SslErrorDialog::certificateHtml(const QSslCertificate &cert)
{
    QString msg;
    // Written with entities because the values have already been through joined and nothing
    // escapes them afterwards.
    const auto orNotSpecified = [](const QString &value) {
        return value.isEmpty() ? tr("&lt;not specified&gt;") : value;
    };
    msg += QStringLiteral("<div id=\"cert\">");
    msg += QStringLiteral("<h3>") +
        tr("with Certificate %1").arg(joined(cert.subjectInfo(QSslCertificate::CommonName))) + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"ccert\">");
    QStringList li;
    li << tr("Organization: %1").arg(orNotSpecified(joined(cert.subjectInfo(QSslCertificate::Organization))));
    li << tr("Unit: %1").arg(orNotSpecified(joined(cert.subjectInfo(QSslCertificate::OrganizationalUnitName))));
    li << tr("Country: %1").arg(orNotSpecified(joined(cert.subjectInfo(QSslCertificate::CountryName))));
    msg += QStringLiteral("<p>") + li.join(QStringLiteral("<br/>")) + QStringLiteral("</p>");
    msg += QStringLiteral("<p>");
    // Older certificates also show SHA-1. The bound is exclusive and in UTC, so the computer's
    // time zone plays no part: one effective from 31 December 2015, 23:59 UTC gets the line, one
    // from midnight on 1 January 2016 does not.
    if (cert.effectiveDate() < QDateTime(QDate(2016, 1, 1), QTime(0, 0), Qt::UTC)) {
        msg += tr("Fingerprint (SHA1): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha1)) +
            QStringLiteral("<br/>");
    }
    msg += tr("Fingerprint (SHA-256): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha256)) +
        QStringLiteral("<br/>");
    msg += tr("Fingerprint (SHA-512): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha512)) +
        QStringLiteral("<br/>");
    msg += QStringLiteral("<br/>");
    msg += tr("Effective Date: %1").arg(cert.effectiveDate().toString(Qt::TextDate)) + QStringLiteral("<br/>");
    msg += tr("Expiration Date: %1").arg(cert.expiryDate().toString(Qt::TextDate)) + QStringLiteral("</p>");
    msg += QStringLiteral("</div>");
    msg += QStringLiteral("<h3>") + tr("Issuer: %1").arg(joined(cert.issuerInfo(QSslCertificate::CommonName))) +
        QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"issuer\">");
    li.clear();
    li << tr("Organization: %1").arg(joined(cert.issuerInfo(QSslCertificate::Organization)));
    li << tr("Unit: %1").arg(joined(cert.issuerInfo(QSslCertificate::OrganizationalUnitName)));
    li << tr("Country: %1").arg(joined(cert.issuerInfo(QSslCertificate::CountryName)));
    msg += QStringLiteral("<p>") + li.join(QStringLiteral("<br/>")) + QStringLiteral("</p>");
    msg += QStringLiteral("</div>");
    msg += QStringLiteral("</div>");
    return msg;
}

} // namespace TBK
