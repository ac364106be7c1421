#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace TBK {

/**
 * "SSL client certificate authentication": asks for the path of a PKCS#12 bundle and
 * its password. It only collects the input; the caller loads the bundle, and shows
 * the dialog again with an error text when that fails.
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
    QLineEdit *pathEdit() const { return _lineEditCertificatePath; }
    QLineEdit *passwordEdit() const { return _lineEditPWDCertificate; }
    QLabel *errorLabel() const { return _labelErrorCertif; }
    QPushButton *browseButton() const { return _pushButtonBrowseCertificate; }

private slots:
    void on_pushButtonBrowseCertificate_clicked();

private:
    QLineEdit *_lineEditCertificatePath = nullptr;
    QLineEdit *_lineEditPWDCertificate = nullptr;
    QLabel *_labelErrorCertif = nullptr;
    QPushButton *_pushButtonBrowseCertificate = nullptr;
};

} // namespace TBK
