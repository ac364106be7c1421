#pragma once

#include <QPointer>
#include <QSslCertificate>
#include <QToolButton>

class QMenu;

namespace TBK {

class AccountState;

/// The lock button beside an account's connection line: its icon tells whether the
/// connection is encrypted, its menu shows the server version, the TLS details and the
/// server's certificate chain. The menu is informational only.
class SslButton : public QToolButton
{
    Q_OBJECT
public:
    explicit SslButton(QWidget *parent = nullptr);
    ~SslButton() override;
    void showAccountState(AccountState *accountState);

public slots:
    void slotUpdateMenu();

private:
    QMenu *buildCertMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
        int pos, const QList<QSslCertificate> &systemCaCertificates);

    QPointer<AccountState> _accountState;
    QMenu *_menu;
};

} // namespace TBK
