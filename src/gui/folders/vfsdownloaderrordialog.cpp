/*
 * Shows a failed download in a window of its own. The static entry point creates the dialog, which
 * then runs by itself, and the technical text is filled in at construction but kept hidden until
 * asked for.
 */
#include "folders/vfsdownloaderrordialog.h"

#include "ui_vfsdownloaderrordialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>

namespace TBK {

VfsDownloadErrorDialog::VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent)
    : QDialog(parent)
    , _form(std::make_unique<Ui::VfsDownloadErrorDialog>())
{
    _form->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _form->descriptionLabel->setText(tr("Error downloading %1").arg(fileName));
    _form->explanationLabel->setText(tr("%1 could not be downloaded.").arg(fileName));
    _form->moreDetailsLabel->setText(errorMessage);
    _form->moreDetailsLabel->setVisible(false);
    // One click both reveals the text and removes the button, so the details cannot be folded away
    // again.
    connect(_form->moreDetailsButton, &QPushButton::clicked, _form->moreDetailsLabel, &QWidget::show);
    connect(_form->moreDetailsButton, &QPushButton::clicked, _form->moreDetailsButton, &QWidget::hide);
    connect(_form->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

VfsDownloadErrorDialog::~VfsDownloadErrorDialog() = default;

QPushButton *VfsDownloadErrorDialog::moreDetailsButton() const
{
    return _form->moreDetailsButton;
}

QLabel *VfsDownloadErrorDialog::moreDetailsLabel() const
{
    return _form->moreDetailsLabel;
}

void VfsDownloadErrorDialog::showFor(const QString &fileName, const QString &errorMessage)
{
    // In a program built on a plain QCoreApplication the cast gives null, and creating a widget
    // there would abort the process.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        return;
    }
    // Without a parent nothing else deletes the dialog, so WA_DeleteOnClose is what frees it.
    auto *dialog = new VfsDownloadErrorDialog(fileName, errorMessage);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->activateWindow();
    dialog->raise();
}

} // namespace TBK
