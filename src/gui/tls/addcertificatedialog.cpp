#include "tls/addcertificatedialog.h"

#include "base/userprompt.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace TBK {

AddCertificateDialog::AddCertificateDialog(QWidget *parent)
    : QDialog(parent)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("TBK__AddCertificateDialog"));
    setWindowModality(Qt::ApplicationModal);
    resize(478, 225);
    setWindowTitle(tr("SSL client certificate authentication"));

    auto *verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    auto *labelErrorMessage = new QLabel(tr("This server probably requires a SSL client certificate."), this);
    labelErrorMessage->setObjectName(QStringLiteral("labelErrorMessage"));
    labelErrorMessage->setWordWrap(true);
    verticalLayout->addWidget(labelErrorMessage);

    auto *formLayout = new QFormLayout;
    formLayout->setObjectName(QStringLiteral("formLayout"));
    auto *labelCertificateFile = new QLabel(tr("Certificate & Key (pkcs12):"), this);
    labelCertificateFile->setObjectName(QStringLiteral("labelCertificateFile"));
    auto *horizontalLayout = new QHBoxLayout;
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    _lineEditCertificatePath = new QLineEdit(this);
    _lineEditCertificatePath->setObjectName(QStringLiteral("lineEditCertificatePath"));
    _pushButtonBrowseCertificate = new QPushButton(tr("Browse …"), this);
    _pushButtonBrowseCertificate->setObjectName(QStringLiteral("pushButtonBrowseCertificate"));
    horizontalLayout->addWidget(_lineEditCertificatePath);
    horizontalLayout->addWidget(_pushButtonBrowseCertificate);
    formLayout->addRow(labelCertificateFile, horizontalLayout);

    auto *labelPWDCertificate = new QLabel(tr("Certificate password:"), this);
    labelPWDCertificate->setObjectName(QStringLiteral("labelPWDCertificate"));
    _lineEditPWDCertificate = new QLineEdit(this);
    _lineEditPWDCertificate->setObjectName(QStringLiteral("lineEditPWDCertificate"));
    _lineEditPWDCertificate->setEchoMode(QLineEdit::Password);
    formLayout->addRow(labelPWDCertificate, _lineEditPWDCertificate);
    verticalLayout->addLayout(formLayout);

    // The bundle and its password are kept in the system keychain, never in the
    // settings file.
    auto *label = new QLabel(
        tr("An encrypted pkcs12 bundle is strongly recommended as a copy will be stored in the system keychain."),
        this);
    label->setObjectName(QStringLiteral("label"));
    label->setWordWrap(true);
    verticalLayout->addWidget(label);

    _labelErrorCertif = new QLabel(this);
    _labelErrorCertif->setObjectName(QStringLiteral("labelErrorCertif"));
    _labelErrorCertif->setWordWrap(true);
    QPalette palette = _labelErrorCertif->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, QColor(255, 0, 0));
        palette.setColor(group, QPalette::Text, QColor(231, 23, 12));
    }
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(119, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    _labelErrorCertif->setPalette(palette);
    verticalLayout->addWidget(_labelErrorCertif);

    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    verticalLayout->addWidget(buttonBox);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    QMetaObject::connectSlotsByName(this);
    _labelErrorCertif->setText(QString());
}

AddCertificateDialog::~AddCertificateDialog() = default;

void AddCertificateDialog::on_pushButtonBrowseCertificate_clicked()
{
    const QString fileName =
        UserPrompt::getOpenFileName(tr("Select a certificate"), QString(), tr("Certificate files (*.p12 *.pfx)"), this);
    _lineEditCertificatePath->setText(fileName);
}

QString AddCertificateDialog::certificatePath() const
{
    return _lineEditCertificatePath->text();
}

QString AddCertificateDialog::certificatePassword() const
{
    return _lineEditPWDCertificate->text();
}

void AddCertificateDialog::reinit()
{
    _labelErrorCertif->clear();
    _lineEditCertificatePath->clear();
    _lineEditPWDCertificate->clear();
}

void AddCertificateDialog::showErrorMessage(const QString &text)
{
    _labelErrorCertif->setText(text);
}

} // namespace TBK
