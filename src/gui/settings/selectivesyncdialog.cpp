/*
 * Wraps a SelectiveSyncWidget in a dialog and ties OK to the state of its folder listing. The list
 * and size getters ask the widget at the time of the call, so they give the tree's present state
 * and not a copy taken on OK.
 */
#include "settings/selectivesyncdialog.h"

#include "widgets/selectivesyncwidget.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace TBK {

SelectiveSyncDialog::SelectiveSyncDialog(
    const AccountPtr &account, const QString &folder, const QStringList &blacklist, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f)
{
    auto *layout = new QVBoxLayout(this);
    _selectiveSync = new SelectiveSyncWidget(account, this);
    layout->addWidget(_selectiveSync);
    auto *buttonBox = new QDialogButtonBox(Qt::Horizontal);
    _okButton = buttonBox->addButton(QDialogButtonBox::Ok);
    connect(_okButton, &QPushButton::clicked, this, &SelectiveSyncDialog::accept);
    QPushButton *button = buttonBox->addButton(QDialogButtonBox::Cancel);
    connect(button, &QAbstractButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttonBox);
    setWindowTitle(tr("Choose What to Sync"));
    _okButton->setEnabled(false);
    // Connected before setFolderInfo, so a listing that ends at once is not missed. The signal
    // alone does not enable OK; isListed decides.
    connect(_selectiveSync, &SelectiveSyncWidget::listingFinished, this,
        [this] { _okButton->setEnabled(_selectiveSync->isListed()); });
    _selectiveSync->setFolderInfo(folder, folder, blacklist);
    // Opened at the widget's hint: left to itself the dialog takes the height for its
    // width, which the widget's word-wrapped header makes a few rows of folders.
    const QMargins margins = layout->contentsMargins();
    // With margins of 9, a widget hint of 400, spacing of 6 and buttons of 25, the height is 449.
    // A negative spacing counts as 0.
    resize(sizeHint().width(),
        margins.top() + _selectiveSync->sizeHint().height() + qMax(0, layout->spacing()) +
            buttonBox->sizeHint().height() + margins.bottom());
}

void SelectiveSyncDialog::accept()
{
    // Checked again because accept can be called without the button.
    if (!_selectiveSync->isListed()) {
        return;
    }
    QDialog::accept();
}

QStringList SelectiveSyncDialog::createBlackList() const
{
    return _selectiveSync->createBlackList();
}

QStringList SelectiveSyncDialog::oldBlackList() const
{
    return _selectiveSync->oldBlackList();
}

qint64 SelectiveSyncDialog::estimatedSize()
{
    return _selectiveSync->estimatedSize();
}

} // namespace TBK
