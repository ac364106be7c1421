#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

namespace TBK {

/// Asks for the user name and password a proxy wants.
class ProxyAuthDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ProxyAuthDialog(QWidget *parent = nullptr);

    void setProxyAddress(const QString &address);
    QString username() const;
    QString password() const;
    /// Empties both fields and puts the focus on the user name.
    void reset();

    /// Tests: fill the fields as a user would.
    void setCredentials(const QString &username, const QString &password);

private:
    QLabel *_proxyAddress = nullptr;
    QLineEdit *_usernameEdit = nullptr;
    QLineEdit *_passwordEdit = nullptr;
};

} // namespace TBK
