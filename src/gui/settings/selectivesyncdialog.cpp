#include "settings/selectivesyncdialog.h"

#include "widgets/selectivesyncwidget.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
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
    connect(_selectiveSync, &SelectiveSyncWidget::listingFinished, this,
        [this] { _okButton->setEnabled(_selectiveSync->isListed()); });
    _selectiveSync->setFolderInfo(folder, folder, blacklist);
    // The tree's own size hint is a small box with scroll bars: the dialog opens large
    // enough for long names and a few levels of folders, in the font's measure.
    const QFontMetrics metrics(font());
    resize(sizeHint().expandedTo(QSize(metrics.averageCharWidth() * 70, metrics.height() * 28)));
}

void SelectiveSyncDialog::accept()
{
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
