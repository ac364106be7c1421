#pragma once

#include <QDialog>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace TBK {

namespace Ui {
class AddCertificateDialog;
}

/**
 * "SSL client certificate authentication": asks for the path of a PKCS#12 bundle and
 * its password. It only collects the input; the caller loads the bundle, and shows
 * the dialog again with an error text when that fails. The bundle and its password
 * are kept in the system keychain, never in the settings file.
 */
class AddCertificateDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AddCertificateDialog(QWidget *parent = nullptr);
    ~AddCertificateDialog() override;

    QString certificatePath() const;
    QString certificatePassword() const;
    void reinit();
    void showErrorMessage(const QString &text);

    // For tests and the screenshot.
    QLineEdit *pathEdit() const;
    QLineEdit *passwordEdit() const;
    QLabel *errorLabel() const;
    QPushButton *browseButton() const;

private:
    void browseForCertificate();

    std::unique_ptr<Ui::AddCertificateDialog> _form;
};

} // namespace TBK
