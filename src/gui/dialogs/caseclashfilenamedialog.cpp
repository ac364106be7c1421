/*
 * Asks for a new name for a file that clashes with an existing one only in letter case, and has
 * the conflict solver carry out the rename. The constructor fills in both files, connects the
 * solver's signals and then asks whether renaming is allowed; the name field stays locked until
 * the answer. Each edit passes through validateNewFilename, and accept hands the name to the
 * solver. Only the solver's done signal closes the dialog as accepted. While a request runs,
 * _renaming blocks another.
 */
#include "dialogs/caseclashfilenamedialog.h"

#include "base/openexternal.h"
#include "dialogs/filenamecheck.h"
#include "dialogs/fileversionwidgets.h"
#include "folders/folder.h"
#include "utility.h"

#include "ui_caseclashfilenamedialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSysInfo>
#include <QToolButton>

namespace TBK {

namespace {
Q_LOGGING_CATEGORY(lcCaseClashConflictDialog, "pellaris.sync.caseclash.dialog", QtInfoMsg)

QString relativeFolderPathOf(const QString &filePath, const QString &folderPath)
{
    // The slash is added before the comparison so that a file directly in the folder matches a
    // folder path ending in one. With folder "/d/sync/", "/d/sync/sub/a.txt" gives "sub/" and
    // "/d/sync/a.txt" gives an empty string.
    QString relative = QFileInfo(filePath).path() + QLatin1Char('/');
    if (relative.startsWith(folderPath)) {
        relative = relative.mid(folderPath.size());
    }
    if (!relative.isEmpty() && !relative.endsWith(QLatin1Char('/'))) {
        relative.append(QLatin1Char('/'));
    }
    return relative;
}
} // namespace

// The folder must not be null: the solver is built from its paths and its journal before the body
// runs.
CaseClashFilenameDialog::CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &conflictFilePath,
    const QString &conflictTaggedPath, QWidget *parent)
    : QDialog(parent)
    , _form(std::make_unique<Ui::CaseClashFilenameDialog>())
    , _conflictSolver(
          conflictFilePath, conflictTaggedPath, folder->remotePath(), folder->path(), account, &folder->journalDb())
    , _account(account)
    , _folder(folder)
    , _filePath(conflictFilePath)
{
    _remotePathTrailingSlash = _folder->remotePathTrailingSlash();
    _relativeFolderPath = relativeFolderPathOf(_filePath, _folder->path());
    _relativeFileName = _relativeFolderPath + QFileInfo(_filePath).fileName();

    _form->setupUi(this);
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _form->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Rename file"));

    _form->descriptionLabel->setText(tr("The file \"%1\" could not be synced because of a case clash conflict with "
                                        "an existing file on this system.")
                                         .arg(Utility::fileNameForGuiUse(_relativeFileName)));
    _form->explanationLabel->setText(tr("%1 does not support equal file names with only letter casing differences.")
                                         .arg(QSysInfo::prettyProductName()));
    _form->filenameLineEdit->setText(QFileInfo(_filePath).fileName());

    updateFileWidgetGroup(caseClashConflictFile(_filePath), tr("Open existing file"), _form->localVersionFilename,
        _form->localVersionLink, _form->localVersionMtime, _form->localVersionSize, _form->localVersionButton);
    updateFileWidgetGroup(conflictTaggedPath, tr("Open clashing file"), _form->remoteVersionFilename,
        _form->remoteVersionLink, _form->remoteVersionMtime, _form->remoteVersionSize, _form->remoteVersionButton);
    // Must follow the call above, which put the tagged local name in this label; the user should
    // see the name the file has on the server.
    _form->remoteVersionFilename->setText(Utility::fileNameForGuiUse(QFileInfo(_filePath).fileName()));
    adjustSize();

    connect(_form->buttonBox, &QDialogButtonBox::accepted, this, &CaseClashFilenameDialog::accept);
    connect(_form->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Looked up once and captured by value: the button opens the file found when the dialog was
    // built, not one that appears later.
    const QString existingPath = caseClashConflictFile(_filePath);
    connect(_form->localVersionButton, &QToolButton::clicked, this,
        [existingPath] { OpenExternal::openLocalFile(existingPath); });
    connect(_form->remoteVersionButton, &QToolButton::clicked, this,
        [conflictTaggedPath] { OpenExternal::openLocalFile(conflictTaggedPath); });
    for (auto *link : {_form->localVersionLink, _form->remoteVersionLink}) {
        connect(link, &QLabel::linkActivated, this, [](const QString &url) { OpenExternal::openUrl(QUrl(url)); });
    }

    _form->errorLabel->clear();
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _form->filenameLineEdit->setEnabled(false);

    // Connected only after the field got its initial text, so that filling it in does not count as
    // an edit and trigger validation.
    connect(_form->filenameLineEdit, &QLineEdit::textChanged, this, &CaseClashFilenameDialog::validateNewFilename);
    connect(&_conflictSolver, &CaseClashConflictSolver::errorStringChanged, this,
        [this] { _form->errorLabel->setText(_conflictSolver.errorString()); });
    connect(&_conflictSolver, &CaseClashConflictSolver::allowedToRenameChanged, this, [this] {
        _renaming = false;
        // Comes before Ok is enabled, because it replaces the buttons and a state set earlier
        // would be lost with the old one.
        setButtonsWithout(false);
        if (_conflictSolver.allowedToRename()) {
            _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
            _form->filenameLineEdit->setEnabled(true);
            _form->filenameLineEdit->selectAll();
        } else {
            setButtonsWithout(true);
        }
    });
    // Ok stays off after a failure, so the same name is not simply sent again. Editing the text
    // brings it back through validateNewFilename.
    connect(&_conflictSolver, &CaseClashConflictSolver::failed, this, [this] {
        _renaming = false;
        _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    });
    connect(&_conflictSolver, &CaseClashConflictSolver::done, this, [this] {
        // With the "/" between them: a folder synced to /Docs would else report /Docsname, another file's path.
        emit successfulRename(_remotePathTrailingSlash + _newFilename);
        // Calls the base class directly: this class's own accept() would start another rename
        // instead of closing.
        QDialog::accept();
    });
    // The solver works on the folder's journal: without the folder there is nothing
    // left to settle here.
    connect(_folder, &QObject::destroyed, this, &QDialog::reject);

    // Comes last so that every handler is connected, even if the solver answers during the call.
    _conflictSolver.checkIfAllowedToRename();
}

// Defined here because the header only forward-declares the Ui class, and the unique_ptr needs the
// complete type to delete it.
CaseClashFilenameDialog::~CaseClashFilenameDialog() = default;

// Passing true adds the No button and false removes it. Button pointers fetched before the call
// are invalid afterwards, so callers must fetch Ok again and set its state after it.
void CaseClashFilenameDialog::setButtonsWithout(bool withNo)
{
    auto buttons = _form->buttonBox->standardButtons() & ~QDialogButtonBox::No;
    if (withNo) {
        buttons |= QDialogButtonBox::No;
    }
    // Assigning the set recreates every button: OK then shows its standard text. No
    // has the no role, so the box reports it as rejected().
    _form->buttonBox->setStandardButtons(buttons);
}

void CaseClashFilenameDialog::accept()
{
    // One rename at a time: a second click while the server works would send a second MOVE.
    if (_renaming) {
        return;
    }
    _newFilename = _relativeFolderPath + _form->filenameLineEdit->text().trimmed();
    _renaming = true;
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _conflictSolver.solveConflict(_newFilename);
}

// For "File.txt" it finds "file.txt" but skips "File.txt" itself. Entries are sorted by name, so
// if several match, the first in that order is returned. Each call lists the whole directory.
QString CaseClashFilenameDialog::caseClashConflictFile(const QString &filePath)
{
    const QFileInfo info(filePath);
    const QString name = info.fileName();
    // Only the file's own folder: a clash is between names of one folder.
    const auto entries = QDir(info.path()).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        qCDebug(lcCaseClashConflictDialog) << "visiting" << entry.filePath();
        const QString entryName = entry.fileName();
        if (entryName.compare(name, Qt::CaseInsensitive) == 0 && entryName != name) {
            return entry.filePath();
        }
    }
    return QString();
}

// The MIME type comes from the clashing file's server name, by extension alone, for both groups;
// the local copy's tagged name plays no part. An empty path, as when no existing file was found,
// clears the name label.
void CaseClashFilenameDialog::updateFileWidgetGroup(const QString &filePath, const QString &linkText,
    QLabel *filenameLabel, QLabel *linkLabel, QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const
{
    const QMimeDatabase mimeDb;
    const auto mimeType = mimeDb.mimeTypeForFile(_filePath, QMimeDatabase::MatchExtension);
    FileVersionWidgets {mtimeLabel, sizeLabel, linkLabel, button}.show(filePath, linkText, mimeType, locale());
    filenameLabel->setText(filePath.isEmpty() ? QString() : Utility::fileNameForGuiUse(QFileInfo(filePath).fileName()));
    qCDebug(lcCaseClashConflictDialog) << "file group" << filePath << QFileInfo::exists(filePath) << mimeType.name();
}

void CaseClashFilenameDialog::validateNewFilename(const QString &text)
{
    const auto result = FileNameCheck::check(text, QFileInfo(_filePath).fileName());
    _form->errorLabel->clear();
    // Rebuilds the buttons first, so that the state set below applies to the new Ok button.
    setButtonsWithout(false);
    _form->errorLabel->setText(result.message);
    // The field can still be edited while the solver works, so a valid name alone must not enable
    // Ok.
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(result.valid && !_renaming);
}

} // namespace TBK
