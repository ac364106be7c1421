/*
 * Asks for the name of a new folder inside a given destination and creates it. The constructor
 * proposes a name, the text slot shows or hides the warning as the user types, and accept() tests
 * the name again before it touches the disk. Success is reported through folderCreated() alone,
 * since the dialog also closes as accepted when creation failed.
 */
#include "settings/foldercreationdialog.h"

#include "base/userprompt.h"
#include "filesystembase.h"

#include "ui_foldercreationdialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>

namespace TBK {

namespace {
// A typed name becomes one folder inside the destination, never a path elsewhere.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
        name != QLatin1String("..");
}
} // namespace

FolderCreationDialog::FolderCreationDialog(const QString &destination, QWidget *parent)
    : QDialog(parent)
    , _destination(destination)
    , _ui(std::make_unique<Ui::FolderCreationDialog>())
{
    _ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->labelErrorMessage->setVisible(false);
    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &FolderCreationDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(
        _ui->newFolderNameEdit, &QLineEdit::textChanged, this, &FolderCreationDialog::slotNewFolderNameEditTextEdited);

    const QString base = QObject::tr("New folder");
    QString name = base;
    if (QDir(_destination + QLatin1Char('/') + base).exists()) {
        // Counting starts at 2 because the plain name is the first: with "New folder" and "New
        // folder (2)" present, the proposal is "New folder (3)".
        for (quint64 i = 2; i < 4294967295ULL; ++i) {
            const QString candidate = base + QStringLiteral(" (%1)").arg(i);
            if (!QDir(_destination + QLatin1Char('/') + candidate).exists()) {
                name = candidate;
                break;
            }
        }
    }
    // The signal is already connected, so this call runs the text slot and the warning label
    // matches the proposed name from the start.
    _ui->newFolderNameEdit->setText(name);
    _ui->newFolderNameEdit->setFocus();
    _ui->newFolderNameEdit->selectAll();
}

FolderCreationDialog::~FolderCreationDialog() = default;

QLineEdit *FolderCreationDialog::nameEdit() const
{
    return _ui->newFolderNameEdit;
}

QLabel *FolderCreationDialog::errorLabel() const
{
    return _ui->labelErrorMessage;
}

void FolderCreationDialog::slotNewFolderNameEditTextEdited()
{
    const QString text = _ui->newFolderNameEdit->text();
    _ui->labelErrorMessage->setVisible(!text.isEmpty() && QDir(_destination + QLatin1Char('/') + text).exists());
}

void FolderCreationDialog::accept()
{
    const QString name = _ui->newFolderNameEdit->text();
    const QString path = _destination + QLatin1Char('/') + name;
    // An existing folder keeps the dialog open for another name. An empty name ends here too, as
    // the path is then the destination itself with a slash behind it.
    if (QDir(path).exists()) {
        _ui->labelErrorMessage->setVisible(true);
        return;
    }
    if (isPlainName(name) && FileSystem::mkpath(path)) {
        emit folderCreated(path);
    } else {
        // Over the window this dialog came from: this one closes now.
        UserPrompt::notify(UserPrompt::Kind::Critical, tr("Error"),
            tr("Could not create a folder! Check your write permissions."), parentWidget());
    }
    QDialog::accept();
}

} // namespace TBK
