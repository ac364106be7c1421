#include "dialogs/caseclashfilenamedialog.h"

#include "base/openexternal.h"
#include "dialogs/filenamecheck.h"
#include "dialogs/fileversionwidgets.h"
#include "folders/folder.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSysInfo>
#include <QToolButton>
#include <QVBoxLayout>

namespace TBK {

namespace {
Q_LOGGING_CATEGORY(lcCaseClashConflictDialog, "pellaris.sync.caseclash.dialog", QtInfoMsg)

QString relativeFolderPathOf(const QString &filePath, const QString &folderPath)
{
    QString relative = QFileInfo(filePath).path() + QLatin1Char('/');
    if (relative.startsWith(folderPath)) {
        relative = relative.mid(folderPath.size());
    }
    if (!relative.isEmpty() && !relative.endsWith(QLatin1Char('/'))) {
        relative.append(QLatin1Char('/'));
    }
    return relative;
}

QPalette errorPalette(const QPalette &base)
{
    QPalette palette = base;
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(255, 0, 0, 200));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(255, 0, 0, 200));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 115));
    return palette;
}

struct Group
{
    QLabel *filename;
    QToolButton *button;
    QLabel *mtime;
    QLabel *size;
    QLabel *link;
};

Group buildGroup(QDialog *dialog, QHBoxLayout *row, const QString &prefix, const QStringList &names,
    const QString &caption, const QString &placeholder, const QString &linkText)
{
    Group group {};
    auto *groupLayout = new QVBoxLayout();
    groupLayout->setObjectName(names.at(0));
    auto *captionLabel = new QLabel(caption, dialog);
    captionLabel->setObjectName(names.at(1));
    groupLayout->addWidget(captionLabel);
    group.filename = new QLabel(placeholder, dialog);
    group.filename->setObjectName(prefix + QStringLiteral("Filename"));
    group.filename->setTextFormat(Qt::PlainText);
    groupLayout->addWidget(group.filename);
    auto *rowLayout = new QHBoxLayout();
    rowLayout->setObjectName(names.at(2));
    auto *iconColumn = new QVBoxLayout();
    iconColumn->setObjectName(names.at(3));
    group.button = new QToolButton(dialog);
    group.button->setObjectName(prefix + QStringLiteral("Button"));
    group.button->setIconSize(QSize(64, 64));
    iconColumn->addWidget(group.button);
    iconColumn->addStretch();
    rowLayout->addLayout(iconColumn);
    auto *details = new QVBoxLayout();
    details->setObjectName(names.at(4));
    const auto tr = [](const char *text) { return QCoreApplication::translate("TBK__CaseClashFilenameDialog", text); };
    group.mtime = new QLabel(tr("today"), dialog);
    group.mtime->setObjectName(prefix + QStringLiteral("Mtime"));
    group.size = new QLabel(tr("0 byte"), dialog);
    group.size->setObjectName(prefix + QStringLiteral("Size"));
    group.link = new QLabel(linkText, dialog);
    group.link->setObjectName(prefix + QStringLiteral("Link"));
    details->addWidget(group.mtime);
    details->addWidget(group.size);
    details->addWidget(group.link);
    details->addStretch(1);
    rowLayout->addLayout(details);
    rowLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    groupLayout->addLayout(rowLayout);
    row->addLayout(groupLayout);
    return group;
}
} // namespace

void CaseClashFilenameDialogForm::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty()) {
        dialog->setObjectName(QStringLiteral("TBK__CaseClashFilenameDialog"));
    }
    const auto tr = [](const char *text) { return QCoreApplication::translate("TBK__CaseClashFilenameDialog", text); };
    dialog->resize(451, 349);
    dialog->setWindowTitle(tr("Case Clash Conflict"));
    auto *verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    descriptionLabel = new QLabel(tr("The file could not be synced because it generates a case clash conflict with an "
                                     "existing file on this system."),
        dialog);
    descriptionLabel->setObjectName(QStringLiteral("descriptionLabel"));
    descriptionLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(descriptionLabel);
    explanationLabel = new QLabel(tr("Error"), dialog);
    explanationLabel->setObjectName(QStringLiteral("explanationLabel"));
    explanationLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    explanationLabel->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(explanationLabel);
    auto *horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    const Group existing = buildGroup(dialog, horizontalLayout, QStringLiteral("localVersion"),
        {QStringLiteral("verticalLayout_3"), QStringLiteral("label_2"), QStringLiteral("horizontalLayout_3"),
            QStringLiteral("verticalLayout_4"), QStringLiteral("verticalLayout_5")},
        tr("Existing file"), tr("file A"), tr("Open existing file"));
    const Group clashing = buildGroup(dialog, horizontalLayout, QStringLiteral("remoteVersion"),
        {QStringLiteral("verticalLayout_6"), QStringLiteral("label_5"), QStringLiteral("horizontalLayout_4"),
            QStringLiteral("verticalLayout_7"), QStringLiteral("verticalLayout_8")},
        tr("Case clashing file"), tr("file B"), tr("Open clashing file"));
    verticalLayout->addLayout(horizontalLayout);
    label = new QLabel(tr("Please enter a new name for the clashing file:"), dialog);
    label->setObjectName(QStringLiteral("label"));
    label->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    verticalLayout->addWidget(label);
    filenameLineEdit = new QLineEdit(dialog);
    filenameLineEdit->setObjectName(QStringLiteral("filenameLineEdit"));
    filenameLineEdit->setPlaceholderText(tr("New filename"));
    verticalLayout->addWidget(filenameLineEdit);
    errorLabel = new QLabel(dialog);
    errorLabel->setObjectName(QStringLiteral("errorLabel"));
    errorLabel->setTextFormat(Qt::PlainText);
    errorLabel->setPalette(errorPalette(errorLabel->palette()));
    verticalLayout->addWidget(errorLabel);
    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    verticalLayout->addWidget(buttonBox);

    localVersionFilename = existing.filename;
    localVersionButton = existing.button;
    localVersionMtime = existing.mtime;
    localVersionSize = existing.size;
    localVersionLink = existing.link;
    remoteVersionFilename = clashing.filename;
    remoteVersionButton = clashing.button;
    remoteVersionMtime = clashing.mtime;
    remoteVersionSize = clashing.size;
    remoteVersionLink = clashing.link;
}

CaseClashFilenameDialog::CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &conflictFilePath,
    const QString &conflictTaggedPath, QWidget *parent)
    : QDialog(parent)
    , _form(std::make_unique<CaseClashFilenameDialogForm>())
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
    _form->remoteVersionFilename->setText(Utility::fileNameForGuiUse(QFileInfo(_filePath).fileName()));
    adjustSize();

    connect(_form->buttonBox, &QDialogButtonBox::accepted, this, &CaseClashFilenameDialog::accept);
    connect(_form->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    const QString existingPath = caseClashConflictFile(_filePath);
    connect(_form->localVersionButton, &QToolButton::clicked, this,
        [existingPath] { OpenExternal::openLocalFile(existingPath); });
    connect(_form->remoteVersionButton, &QToolButton::clicked, this,
        [conflictTaggedPath] { OpenExternal::openLocalFile(conflictTaggedPath); });
    for (auto *link : {_form->localVersionLink, _form->remoteVersionLink}) {
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        connect(link, &QLabel::linkActivated, this, [](const QString &url) { OpenExternal::openUrl(QUrl(url)); });
    }

    _form->errorLabel->clear();
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _form->filenameLineEdit->setEnabled(false);

    connect(_form->filenameLineEdit, &QLineEdit::textChanged, this, &CaseClashFilenameDialog::validateNewFilename);
    connect(&_conflictSolver, &CaseClashConflictSolver::errorStringChanged, this,
        [this] { _form->errorLabel->setText(_conflictSolver.errorString()); });
    connect(&_conflictSolver, &CaseClashConflictSolver::allowedToRenameChanged, this, [this] {
        _renaming = false;
        setButtonsWithout(false);
        if (_conflictSolver.allowedToRename()) {
            _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
            _form->filenameLineEdit->setEnabled(true);
            _form->filenameLineEdit->selectAll();
        } else {
            setButtonsWithout(true);
        }
    });
    connect(&_conflictSolver, &CaseClashConflictSolver::failed, this, [this] {
        _renaming = false;
        _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    });
    connect(&_conflictSolver, &CaseClashConflictSolver::done, this, [this] {
        emit successfulRename(_remotePathTrailingSlash + _newFilename);
        QDialog::accept();
    });
    // The solver works on the folder's journal: without the folder there is nothing
    // left to settle here.
    connect(_folder, &QObject::destroyed, this, &QDialog::reject);

    _conflictSolver.checkIfAllowedToRename();
}

CaseClashFilenameDialog::~CaseClashFilenameDialog() = default;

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
    setButtonsWithout(false);
    _form->errorLabel->setText(result.message);
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(result.valid && !_renaming);
}

} // namespace TBK
