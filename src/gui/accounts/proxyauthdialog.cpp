/*
 * Lays out a form showing a proxy's address with fields for a user name and a masked password, and
 * hands the typed text back as it stands, neither trimmed nor checked. The proxy handler calls
 * reset() and setProxyAddress() before opening it and reads username() and password() once it was
 * accepted. The fields keep their text after closing, so without reset() the previous answer would
 * show up again for the next request.
 */
#include "accounts/proxyauthdialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace TBK {

ProxyAuthDialog::ProxyAuthDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Proxy authentication required"));
    resize(351, 141);
    auto *grid = new QGridLayout(this);
    grid->addWidget(new QLabel(tr("The proxy server needs a username and password."), this), 0, 0, 1, 2);
    grid->addWidget(new QLabel(tr("Proxy:"), this), 2, 0);
    _proxyAddress = new QLabel(tr("TextLabel"), this);
    // The address comes from outside the dialog: as plain text, any markup in it is shown
    // literally instead of being rendered.
    _proxyAddress->setTextFormat(Qt::PlainText);
    grid->addWidget(_proxyAddress, 2, 1);
    grid->addWidget(new QLabel(tr("Username:"), this), 3, 0);
    _usernameEdit = new QLineEdit(this);
    grid->addWidget(_usernameEdit, 3, 1);
    grid->addWidget(new QLabel(tr("Password:"), this), 4, 0);
    _passwordEdit = new QLineEdit(this);
    _passwordEdit->setEchoMode(QLineEdit::Password);
    grid->addWidget(_passwordEdit, 4, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    grid->addWidget(buttons, 5, 0, 1, 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void ProxyAuthDialog::setProxyAddress(const QString &address)
{
    _proxyAddress->setText(address);
}

QString ProxyAuthDialog::username() const
{
    return _usernameEdit->text();
}

QString ProxyAuthDialog::password() const
{
    return _passwordEdit->text();
}

void ProxyAuthDialog::reset()
{
    _usernameEdit->setFocus(Qt::OtherFocusReason);
    _usernameEdit->clear();
    _passwordEdit->clear();
}

void ProxyAuthDialog::setCredentials(const QString &username, const QString &password)
{
    _usernameEdit->setText(username);
    _passwordEdit->setText(password);
}

} // namespace TBK
