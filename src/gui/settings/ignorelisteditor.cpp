/*
 * Edits the user's exclude list in a table whose first rows are fixed patterns. Those rows go in
 * first, then the user's file. Restoring defaults only refills the table; the file and the
 * hidden-files setting are written when the dialog is accepted, so Cancel discards everything.
 */
#include "settings/ignorelisteditor.h"

#include "config/configfile.h"
#include "folders/folderman.h"
#include "settings/ignorelisttablewidget.h"

#include "ui_ignorelisteditor.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QTableWidget>

namespace TBK {

IgnoreListEditor::IgnoreListEditor(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::IgnoreListEditor>())
{
    _ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    setupTableReadOnlyItems();
    const QString userConfig = ConfigFile().excludeFile(ConfigFile::UserScope);
    _ui->ignoreTableWidget->loadPatternFile(userConfig, false);
    connect(this, &QDialog::accepted, this, [this, userConfig] {
        _ui->ignoreTableWidget->slotWriteIgnoreFile(userConfig);
        if (auto *folderMan = FolderMan::instance()) {
            folderMan->setIgnoreHiddenFiles(!_ui->syncHiddenFilesCheckBox->isChecked());
        }
    });
    // Emitted for every button of the box; the slot picks out the reset button by its role.
    connect(_ui->buttonBox, &QDialogButtonBox::clicked, this, &IgnoreListEditor::slotRestoreDefaults);
    auto *folderMan = FolderMan::instance();
    // The box is the inverse of the stored flag. Without a folder manager it shows checked.
    _ui->syncHiddenFilesCheckBox->setChecked(!(folderMan && folderMan->ignoreHiddenFiles()));
}

IgnoreListEditor::~IgnoreListEditor() = default;

IgnoreListTableWidget *IgnoreListEditor::tableWidget() const
{
    return _ui->ignoreTableWidget;
}

QCheckBox *IgnoreListEditor::syncHiddenFilesCheckBox() const
{
    return _ui->syncHiddenFilesCheckBox;
}

QDialogButtonBox *IgnoreListEditor::buttonBox() const
{
    return _ui->buttonBox;
}

void IgnoreListEditor::setupTableReadOnlyItems()
{
    const QString tip = tr("This entry is provided by the system at \"%1\" and cannot be modified in this view.")
                            .arg(QDir::toNativeSeparators(ConfigFile::excludeFileFromSystem()));
    for (const auto &pattern :
        {QStringLiteral(".dodad_journal.db*"), QStringLiteral("._sync_*.db*"), QStringLiteral(".sync_*.db*")}) {
        // Read-only rows lose their enabled flag, so slotWriteIgnoreFile() skips them and they
        // stay out of the user's file. The table's slotRemoveCurrentItem() counts on exactly three
        // such rows; adding a pattern here means changing that number.
        const int row = _ui->ignoreTableWidget->appendPattern(pattern, false, true);
        _ui->ignoreTableWidget->table()->item(row, 0)->setToolTip(tip);
    }
}

void IgnoreListEditor::slotRestoreDefaults(QAbstractButton *button)
{
    if (_ui->buttonBox->buttonRole(button) != QDialogButtonBox::ResetRole) {
        return;
    }
    // This clears the fixed rows as well, so they must be added again before the file is loaded.
    _ui->ignoreTableWidget->slotRemoveAllItems();
    setupTableReadOnlyItems();
    // Loaded as editable rows, so accepting the dialog writes the system's patterns into the
    // user's file.
    _ui->ignoreTableWidget->loadPatternFile(ConfigFile().excludeFile(ConfigFile::SystemScope), false);
}

} // namespace TBK
