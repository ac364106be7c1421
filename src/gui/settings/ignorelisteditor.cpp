#include "settings/ignorelisteditor.h"

#include "config/configfile.h"
#include "folders/folderman.h"
#include "settings/ignorelisttablewidget.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace TBK {

IgnoreListEditor::IgnoreListEditor(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("TBK__IgnoreListEditor"));
    resize(555, 609);
    setWindowTitle(tr("Ignored Files Editor"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout_3"));
    auto *groupBox = new QGroupBox(tr("Global Ignore Settings"), this);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    auto *groupLayout = new QVBoxLayout(groupBox);
    _syncHiddenFilesCheckBox = new QCheckBox(tr("Sync hidden files"), groupBox);
    _syncHiddenFilesCheckBox->setObjectName(QStringLiteral("syncHiddenFilesCheckBox"));
    groupLayout->addWidget(_syncHiddenFilesCheckBox);
    grid->addWidget(groupBox, 0, 0);
    auto *groupBox2 = new QGroupBox(tr("Files Ignored by Patterns"), this);
    groupBox2->setObjectName(QStringLiteral("groupBox_2"));
    auto *group2Layout = new QVBoxLayout(groupBox2);
    _ignoreTableWidget = new IgnoreListTableWidget(groupBox2);
    _ignoreTableWidget->setObjectName(QStringLiteral("ignoreTableWidget"));
    group2Layout->addWidget(_ignoreTableWidget);
    grid->addWidget(groupBox2, 1, 0);
    _buttonBox =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    grid->addWidget(_buttonBox, 2, 0);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    setupTableReadOnlyItems();
    const QString userConfig = ConfigFile().excludeFile(ConfigFile::UserScope);
    _ignoreTableWidget->loadPatternFile(userConfig, false);
    connect(this, &QDialog::accepted, this, [this, userConfig] {
        _ignoreTableWidget->slotWriteIgnoreFile(userConfig);
        if (auto *folderMan = FolderMan::instance()) {
            folderMan->setIgnoreHiddenFiles(!_syncHiddenFilesCheckBox->isChecked());
        }
    });
    connect(_buttonBox, &QDialogButtonBox::clicked, this, &IgnoreListEditor::slotRestoreDefaults);
    auto *folderMan = FolderMan::instance();
    _syncHiddenFilesCheckBox->setChecked(!(folderMan && folderMan->ignoreHiddenFiles()));
}

IgnoreListEditor::~IgnoreListEditor() = default;

void IgnoreListEditor::setupTableReadOnlyItems()
{
    const QString tip = tr("This entry is provided by the system at \"%1\" and cannot be modified in this view.")
                            .arg(QDir::toNativeSeparators(ConfigFile::excludeFileFromSystem()));
    for (const auto &pattern :
        {QStringLiteral(".dodad_journal.db*"), QStringLiteral("._sync_*.db*"), QStringLiteral(".sync_*.db*")}) {
        const int row = _ignoreTableWidget->appendPattern(pattern, false, true);
        _ignoreTableWidget->table()->item(row, 0)->setToolTip(tip);
    }
}

void IgnoreListEditor::slotRestoreDefaults(QAbstractButton *button)
{
    if (_buttonBox->buttonRole(button) != QDialogButtonBox::ResetRole) {
        return;
    }
    _ignoreTableWidget->slotRemoveAllItems();
    setupTableReadOnlyItems();
    _ignoreTableWidget->loadPatternFile(ConfigFile().excludeFile(ConfigFile::SystemScope), false);
}

} // namespace TBK
