#include "tls/addcertificatedialog.h"

#include "base/userprompt.h"

#include "ui_addcertificatedialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace TBK {

AddCertificateDialog::AddCertificateDialog(QWidget *parent)
    : QDialog(parent)
    , _form(std::make_unique<Ui::AddCertificateDialog>())
{
    // The form's note says that a copy of the bundle is stored in the system keychain, not
    // in the configuration file: the account keeps the bundle and its password only in the
    // keychain, and a note naming the configuration file would tell the user something
    // false about where the key is.
    _form->setupUi(this);
    connect(_form->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_form->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(
        _form->pushButtonBrowseCertificate, &QPushButton::clicked, this, &AddCertificateDialog::browseForCertificate);
}

AddCertificateDialog::~AddCertificateDialog() = default;

QLineEdit *AddCertificateDialog::pathEdit() const
{
    return _form->lineEditCertificatePath;
}

QLineEdit *AddCertificateDialog::passwordEdit() const
{
    return _form->lineEditPWDCertificate;
}

QLabel *AddCertificateDialog::errorLabel() const
{
    return _form->labelErrorCertif;
}

QPushButton *AddCertificateDialog::browseButton() const
{
    return _form->pushButtonBrowseCertificate;
}

void AddCertificateDialog::browseForCertificate()
{
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::OpenFile;
    request.title = tr("Select a certificate");
    request.filter = tr("Certificate files (*.p12 *.pfx)");
    // Whatever the choice: cancelled, the field is emptied.
    UserPrompt::open(
        request, this, [this](const QVariant &answer) { _form->lineEditCertificatePath->setText(answer.toString()); },
        this);
}

QString AddCertificateDialog::certificatePath() const
{
    return _form->lineEditCertificatePath->text();
}

QString AddCertificateDialog::certificatePassword() const
{
    return _form->lineEditPWDCertificate->text();
}

void AddCertificateDialog::reinit()
{
    _form->labelErrorCertif->clear();
    _form->lineEditCertificatePath->clear();
    _form->lineEditPWDCertificate->clear();
}

void AddCertificateDialog::showErrorMessage(const QString &text)
{
    _form->labelErrorCertif->setText(text);
}

} // namespace TBK
