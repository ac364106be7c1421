#include "folders/vfsdownloaderrordialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace TBK {

VfsDownloadErrorDialog::VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("TBK__VfsDownloadErrorDialog"));
    resize(397, 155);
    setWindowTitle(tr("Download error"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    auto *layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    const auto makeLabel = [this, layout](const char *name, const QString &text) {
        auto *label = new QLabel(text, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        layout->addWidget(label);
        return label;
    };
    makeLabel("descriptionLabel", tr("Error downloading %1").arg(fileName));
    makeLabel("explanationLabel", tr("%1 could not be downloaded.").arg(fileName));
    _moreDetailsButton = new QPushButton(tr("> More details"), this);
    _moreDetailsButton->setObjectName(QStringLiteral("moreDetailsButton"));
    _moreDetailsButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(_moreDetailsButton);
    _moreDetailsLabel = makeLabel("moreDetailsLabel", errorMessage);
    _moreDetailsLabel->setWordWrap(true);
    _moreDetailsLabel->setVisible(false);
    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(buttonBox);
    connect(_moreDetailsButton, &QPushButton::clicked, _moreDetailsLabel, &QWidget::show);
    connect(_moreDetailsButton, &QPushButton::clicked, _moreDetailsButton, &QWidget::hide);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

VfsDownloadErrorDialog::~VfsDownloadErrorDialog() = default;

void VfsDownloadErrorDialog::showFor(const QString &fileName, const QString &errorMessage)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        return;
    }
    auto *dialog = new VfsDownloadErrorDialog(fileName, errorMessage);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->activateWindow();
    dialog->raise();
}

} // namespace TBK
