/*
 * Shows how one account is connected: an icon and tool tip for the encryption state, and a pop-up
 * menu with server, cipher and certificate details. showAccountState stores the account state and
 * updates the button itself. The menu stays unfilled until it is about to open; slotUpdateMenu
 * then reads the account afresh and calls buildCertMenu for the certificates of the chain it has
 * put together. Both paths rely on the stored state pointer, which turns null when that object is
 * destroyed.
 */
#include "settings/sslbutton.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "settings/settingsresources.h"
#include "utility.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QSslConfiguration>
#include <QWidgetAction>

namespace TBK {

Q_LOGGING_CATEGORY(lcSsl, "pellaris.gui.ssl", QtInfoMsg)

namespace {
// Builds one table row, or nothing for an empty value, so absent certificate fields leave no bare
// caption. The value is inserted as HTML, so callers must escape it first; the SHA-256 caller
// depends on this to pass in a line break.
QString addCertDetailsField(const QString &key, const QString &value)
{
    if (value.isEmpty()) {
        return {};
    }
    return QStringLiteral("<tr><td style=\"vertical-align: top;\"><b>") + key +
        QStringLiteral("</b></td><td style=\"vertical-align: bottom;\">") + value + QStringLiteral("</td></tr>");
}

// Compares names alone, common name and organizational unit of issuer against subject, and does
// not check the signature. The result only chooses the wording of a menu title.
bool isSelfSigned(const QSslCertificate &certificate)
{
    return certificate.issuerInfo(QSslCertificate::CommonName) ==
        certificate.subjectInfo(QSslCertificate::CommonName) &&
        certificate.issuerInfo(QSslCertificate::OrganizationalUnitName) ==
        certificate.subjectInfo(QSslCertificate::OrganizationalUnitName);
}
} // namespace

SslButton::SslButton(QWidget *parent)
    : QToolButton(parent)
    , _menu(new QMenu(this))
{
    initSettingsResources();
    // A press opens the menu at once; the button has no click action of its own.
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    setMenu(_menu);
    // aboutToShow fires just before the menu appears, so the entries describe the connection at
    // that moment and not at the last showAccountState call.
    connect(_menu, &QMenu::aboutToShow, this, &SslButton::slotUpdateMenu);
}

SslButton::~SslButton() = default;

// Returns a submenu whose single entry is a rich-text label with the certificate's details. pos is
// the depth in the displayed chain and affects only the title's indent; the two lists decide the
// approval note and the title's wording.
QMenu *SslButton::buildCertMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
    int pos, const QList<QSslCertificate> &systemCaCertificates)
{
    const QString cn = cert.subjectInfo(QSslCertificate::CommonName).join(QLatin1Char(';'));
    const QString ou = cert.subjectInfo(QSslCertificate::OrganizationalUnitName).join(QLatin1Char(';'));
    const QString org = cert.subjectInfo(QSslCertificate::Organization).join(QLatin1Char(';'));
    const QString country = cert.subjectInfo(QSslCertificate::CountryName).join(QLatin1Char(';'));
    const QString state = cert.subjectInfo(QSslCertificate::StateOrProvinceName).join(QLatin1Char(';'));
    QString issuer = cert.issuerInfo(QSslCertificate::CommonName).join(QLatin1Char(';'));
    // An issuer without a common name is shown by its organizational unit instead.
    if (issuer.isEmpty()) {
        issuer = cert.issuerInfo(QSslCertificate::OrganizationalUnitName).join(QLatin1Char(';'));
    }
    const QString sha1 = Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha1).toHex(), false);
    const QByteArray sha256 = cert.digest(QCryptographicHash::Sha256).toHex();
    // 32 digest bytes make 64 hex digits, cut into two lines of 32 digits. The halves are escaped
    // separately so that the break between them remains markup.
    const QString sha256escaped = Utility::escape(Utility::formatFingerprint(sha256.left(sha256.length() / 2), false)) +
        QStringLiteral("<br/>") + Utility::escape(Utility::formatFingerprint(sha256.mid(sha256.length() / 2), false));
    const QString serial = QString::fromUtf8(cert.serialNumber());
    const QString effectiveDate = cert.effectiveDate().date().toString();
    const QString expiryDate = cert.expiryDate().date().toString();
    QStringList sans;
    // Iterating the map yields its values, so the kind of each alternative name is dropped.
    for (const auto &value : cert.subjectAlternativeNames()) {
        sans << value;
    }
    const QString sna = sans.join(QLatin1Char(' '));

    QString details;
    QTextStream stream(&details);
    stream << QStringLiteral("<html><body>") << tr("<h3>Certificate Details</h3>") << QStringLiteral("<table>");
    stream << addCertDetailsField(tr("Common Name (CN):"), Utility::escape(cn));
    // Escaping has to come before the replacement, or the inserted break tags would be escaped
    // too: "a b" becomes two lines, a above b.
    stream << addCertDetailsField(
        tr("Subject Alternative Names:"), Utility::escape(sna).replace(QLatin1String(" "), QLatin1String("<br/>")));
    stream << addCertDetailsField(tr("Organization (O):"), Utility::escape(org));
    stream << addCertDetailsField(tr("Organizational Unit (OU):"), Utility::escape(ou));
    stream << addCertDetailsField(tr("State/Province:"), Utility::escape(state));
    stream << addCertDetailsField(tr("Country:"), Utility::escape(country));
    stream << addCertDetailsField(tr("Serial:"), Utility::escape(serial));
    stream << QStringLiteral("</table>") << tr("<h3>Issuer</h3>") << QStringLiteral("<table>");
    stream << addCertDetailsField(tr("Issuer:"), Utility::escape(issuer));
    stream << addCertDetailsField(tr("Issued on:"), Utility::escape(effectiveDate));
    stream << addCertDetailsField(tr("Expires on:"), Utility::escape(expiryDate));
    stream << QStringLiteral("</table>") << tr("<h3>Fingerprints</h3>") << QStringLiteral("<table>");
    stream << addCertDetailsField(tr("SHA-256:"), sha256escaped);
    stream << addCertDetailsField(tr("SHA-1:"), Utility::escape(sha1));
    stream << QStringLiteral("</table>");
    if (userApproved.contains(cert)) {
        stream << tr("<p><b>Note:</b> This certificate was manually approved</p>");
    }
    stream << QStringLiteral("</body></html>");

    // Two spaces for each level: pos 0 gives no indent, pos 2 gives four spaces.
    QString txt = QString(pos * 2, QLatin1Char(' '));
    const QString certId = cn.isEmpty() ? ou : cn;
    // The system list is tested first, so a root certificate found there shows its plain name
    // although it is self-signed as well.
    if (systemCaCertificates.contains(cert)) {
        txt += certId;
    } else if (isSelfSigned(cert)) {
        txt += tr("%1 (self-signed)").arg(certId);
    } else {
        txt += tr("%1").arg(certId);
    }

    auto *label = new QLabel(parent);
    label->setStyleSheet(QStringLiteral("QLabel { padding: 8px; }"));
    label->setTextFormat(Qt::RichText);
    label->setText(details);
    auto *menu = new QMenu(parent);
    menu->menuAction()->setText(txt);
    // A plain action cannot hold a formatted table, hence the widget action, which takes ownership
    // of the label.
    auto *action = new QWidgetAction(menu);
    action->setDefaultWidget(label);
    menu->addAction(action);
    return menu;
}

// Call this again whenever the state changes; nothing here subscribes to the account. Without a
// connected account the button hides and keeps the pointer it had.
void SslButton::showAccountState(AccountState *accountState)
{
    if (!accountState || !accountState->isConnected()) {
        setVisible(false);
        return;
    }
    setVisible(true);
    _accountState = accountState;
    const auto account = _accountState->account();
    if (account->url().scheme() == QLatin1String("https")) {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-https.svg")));
        const QSslCipher cipher = account->_sessionCipher;
        setToolTip(tr("This connection is encrypted using %1 bit %2.\n").arg(cipher.usedBits()).arg(cipher.name()));
    } else {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-http.svg")));
        setToolTip(tr("This connection is NOT secure as it is not encrypted.\n"));
    }
}

// Rebuilds the menu from scratch on each opening. Its text entries are disabled because they are
// captions, not commands.
void SslButton::slotUpdateMenu()
{
    _menu->clear();
    if (!_accountState) {
        return;
    }
    const auto account = _accountState->account();
    _menu->addAction(tr("Server version: %1").arg(account->serverVersion()))->setEnabled(false);
    if (account->isHttp2Supported()) {
        _menu->addAction(QStringLiteral("HTTP/2"))->setEnabled(false);
    }
    if (account->url().scheme() != QLatin1String("https")) {
        _menu->addAction(tr("The connection is not secure"))->setEnabled(false);
        return;
    }
    const QSslCipher cipher = account->_sessionCipher;
    _menu
        ->addAction(QStringLiteral("%1, %2, %3, %4")
                        .arg(cipher.protocolString(), cipher.authenticationMethod(), cipher.keyExchangeMethod(),
                            cipher.encryptionMethod()))
        ->setEnabled(false);
    if (account->_sessionTicket.isEmpty()) {
        _menu->addAction(tr("No support for SSL session tickets/identifiers"))->setEnabled(false);
    }
    QList<QSslCertificate> chain = account->_peerCertificateChain;
    // Leaving here also protects the chain.last() calls below, which need at least one element.
    if (chain.isEmpty()) {
        qCWarning(lcSsl) << "Empty certificate chain";
        return;
    }
    _menu->addAction(tr("Certificate information:"))->setEnabled(false);
    // Fetched once and shared by the cut, the search for an issuer and the submenu titles.
    const auto systemCerts = QSslConfiguration::systemCaCertificates();
    QList<QSslCertificate> tmpChain;
    // Keeps the chain up to and including the first certificate the system knows. With server, A,
    // R, X and R in the system list, X is dropped. Adding before testing means the result is never
    // empty.
    for (const auto &cert : qAsConst(chain)) {
        tmpChain << cert;
        if (systemCerts.contains(cert)) {
            break;
        }
    }
    chain = tmpChain;
    // Shown for information only: the network layer does the verification.
    for (const auto &cert : systemCerts) {
        // Extends a chain that stops short of its root. If A is last and was issued by R, the
        // system's R names itself as issuer, matches, and is appended.
        if (cert.issuerInfo(QSslCertificate::CommonName) == chain.last().issuerInfo(QSslCertificate::CommonName) &&
            cert.issuerInfo(QSslCertificate::Organization) == chain.last().issuerInfo(QSslCertificate::Organization)) {
            chain.append(cert);
            break;
        }
    }
    int i = 0;
    // The chain runs from the server's certificate towards the root, so walking it backwards puts
    // the root on top: for server, A, R the indents are R 0, A 2 and server 4 spaces.
    for (auto it = chain.crbegin(); it != chain.crend(); ++it, ++i) {
        _menu->addMenu(buildCertMenu(_menu, *it, account->approvedCerts(), i, systemCerts));
    }
}

} // namespace TBK
