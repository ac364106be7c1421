#include "settings/foldercreationdialog.h"

#include "base/userprompt.h"
#include "filesystembase.h"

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
{
    resize(355, 138);
    setWindowTitle(tr("Create new folder"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setGeometry(0, 90, 341, 32);
    _nameEdit = new QLineEdit(this);
    _nameEdit->setObjectName(QStringLiteral("newFolderNameEdit"));
    _nameEdit->setGeometry(20, 30, 321, 22);
    _nameEdit->setPlaceholderText(tr("Enter folder name"));
    _errorLabel = new QLabel(tr("Folder already exists"), this);
    _errorLabel->setObjectName(QStringLiteral("labelErrorMessage"));
    _errorLabel->setGeometry(20, 60, 321, 16);
    _errorLabel->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0)"));
    _errorLabel->setVisible(false);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &FolderCreationDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_nameEdit, &QLineEdit::textChanged, this, &FolderCreationDialog::slotNewFolderNameEditTextEdited);

    const QString base = QObject::tr("New folder");
    QString name = base;
    if (QDir(_destination + QLatin1Char('/') + base).exists()) {
        for (quint64 i = 2; i < 4294967295ULL; ++i) {
            const QString candidate = base + QStringLiteral(" (%1)").arg(i);
            if (!QDir(_destination + QLatin1Char('/') + candidate).exists()) {
                name = candidate;
                break;
            }
        }
    }
    _nameEdit->setText(name);
    _nameEdit->setFocus();
    _nameEdit->selectAll();
}

FolderCreationDialog::~FolderCreationDialog() = default;

void FolderCreationDialog::slotNewFolderNameEditTextEdited()
{
    const QString text = _nameEdit->text();
    _errorLabel->setVisible(!text.isEmpty() && QDir(_destination + QLatin1Char('/') + text).exists());
}

void FolderCreationDialog::accept()
{
    const QString name = _nameEdit->text();
    const QString path = _destination + QLatin1Char('/') + name;
    if (QDir(path).exists()) {
        _errorLabel->setVisible(true);
        return;
    }
    if (isPlainName(name) && FileSystem::mkpath(path)) {
        emit folderCreated(path);
    } else {
        UserPrompt::tell(UserPrompt::Kind::Critical, tr("Error"),
            tr("Could not create a folder! Check your write permissions."), this);
    }
    QDialog::accept();
}

} // namespace TBK
