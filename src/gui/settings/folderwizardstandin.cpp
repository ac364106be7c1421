/*
 * Builds a small form for a local folder, a remote path and a virtual-files switch. The accessors
 * keep no copy of the input: they read the widgets at the moment of the call, so the dialog must
 * still exist when its answers are fetched. OK and Cancel only set the dialog's result.
 */
#include "settings/folderwizardstandin.h"

#include "dialogs/userprompt.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

namespace TBK {

FolderWizardStandIn::FolderWizardStandIn(const AccountPtr &, QWidget *parent)
    : QDialog(parent)
    , _localFolder(new QLineEdit(this))
    , _remoteFolder(new QLineEdit(this))
    , _virtualFiles(new QCheckBox(tr("Use virtual files"), this))
{
    setWindowTitle(tr("Add Folder Sync Connection"));
    auto *layout = new QFormLayout(this);
    auto *localRow = new QHBoxLayout;
    localRow->addWidget(_localFolder);
    auto *choose = new QPushButton(tr("Choose …"), this);
    localRow->addWidget(choose);
    connect(choose, &QPushButton::clicked, this, [this] {
        const QString folder = UserPrompt::getExistingDirectory(tr("Local folder"), QDir::homePath(), this);
        // An empty answer leaves the path already in the field untouched.
        if (!folder.isEmpty()) {
            _localFolder->setText(folder);
        }
    });
    layout->addRow(tr("Local folder"), localRow);
    _remoteFolder->setText(QStringLiteral("/"));
    layout->addRow(tr("Remote folder"), _remoteFolder);
    layout->addRow(QString(), _virtualFiles);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QVariant FolderWizardStandIn::field(const QString &name) const
{
    if (name == QLatin1String("sourceFolder")) {
        return _localFolder->text();
    }
    // An unknown name gives an invalid QVariant, whereas "sourceFolder" with nothing typed gives a
    // valid one holding an empty string.
    return {};
}

QString FolderWizardStandIn::targetPath() const
{
    return _remoteFolder->text();
}

bool FolderWizardStandIn::useVirtualFiles() const
{
    return _virtualFiles->isChecked();
}

} // namespace TBK
