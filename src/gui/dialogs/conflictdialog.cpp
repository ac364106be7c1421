#include "dialogs/conflictdialog.h"

#include "base/openexternal.h"
#include "dialogs/conflictsolver.h"
#include "dialogs/fileversionwidgets.h"
#include "utility.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace TBK {

namespace {
struct Column
{
    QCheckBox *check;
    QToolButton *button;
    QLabel *mtime;
    QLabel *size;
    QLabel *link;
};

Column buildColumn(QDialog *dialog, QHBoxLayout *row, const QString &prefix, const QStringList &layoutNames,
    const QString &checkText, const QString &linkText)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("TBK__ConflictDialog", text); };
    Column column {};
    auto *columnLayout = new QVBoxLayout();
    columnLayout->setObjectName(layoutNames.at(0));
    column.check = new QCheckBox(checkText, dialog);
    column.check->setObjectName(prefix + QStringLiteral("Radio"));
    columnLayout->addWidget(column.check);
    auto *details = new QHBoxLayout();
    details->setObjectName(layoutNames.at(1));
    auto *iconColumn = new QVBoxLayout();
    iconColumn->setObjectName(layoutNames.at(2));
    column.button = new QToolButton(dialog);
    column.button->setObjectName(prefix + QStringLiteral("Button"));
    column.button->setIconSize(QSize(64, 64));
    column.button->setAutoRaise(true);
    column.button->setToolTip(tr("Click to open the file"));
    iconColumn->addWidget(column.button);
    iconColumn->addStretch();
    details->addLayout(iconColumn);
    auto *labels = new QVBoxLayout();
    labels->setObjectName(layoutNames.at(3));
    labels->setSpacing(0);
    column.mtime = new QLabel(tr("today"), dialog);
    column.mtime->setObjectName(prefix + QStringLiteral("Mtime"));
    column.size = new QLabel(tr("0 byte"), dialog);
    column.size->setObjectName(prefix + QStringLiteral("Size"));
    column.link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>").arg(QStringLiteral("%1"), linkText), dialog);
    column.link->setObjectName(prefix + QStringLiteral("Link"));
    labels->addWidget(column.mtime);
    labels->addWidget(column.size);
    labels->addWidget(column.link);
    labels->addStretch(1);
    details->addLayout(labels);
    details->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    columnLayout->addLayout(details);
    row->addLayout(columnLayout);
    return column;
}
} // namespace

void ConflictDialogForm::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty()) {
        dialog->setObjectName(QStringLiteral("TBK__ConflictDialog"));
    }
    const auto tr = [](const char *text) { return QCoreApplication::translate("TBK__ConflictDialog", text); };
    dialog->resize(504, 407);
    dialog->setWindowTitle(tr("Sync Conflict"));
    auto *verticalLayout7 = new QVBoxLayout(dialog);
    verticalLayout7->setObjectName(QStringLiteral("verticalLayout_7"));
    conflictMessage = new QLabel(tr("Conflicting versions of %1."), dialog);
    conflictMessage->setObjectName(QStringLiteral("conflictMessage"));
    verticalLayout7->addWidget(conflictMessage);
    auto *verticalLayout8 = new QVBoxLayout();
    verticalLayout8->setObjectName(QStringLiteral("verticalLayout_8"));
    verticalLayout8->setSpacing(16);
    label = new QLabel(tr("Which version of the file do you want to keep?<br/>If you select both versions, the local "
                          "file will have a number added to its name."),
        dialog);
    label->setObjectName(QStringLiteral("label"));
    verticalLayout8->addWidget(label);
    auto *horizontalLayout3 = new QHBoxLayout();
    horizontalLayout3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout3->setSpacing(16);
    const Column local = buildColumn(dialog, horizontalLayout3, QStringLiteral("localVersion"),
        {QStringLiteral("verticalLayout_5"), QStringLiteral("horizontalLayout"), QStringLiteral("verticalLayout_4"),
            QStringLiteral("verticalLayout_2")},
        tr("Local version"), tr("Open local version"));
    const Column remote = buildColumn(dialog, horizontalLayout3, QStringLiteral("remoteVersion"),
        {QStringLiteral("verticalLayout_6"), QStringLiteral("horizontalLayout_2"), QStringLiteral("verticalLayout_3"),
            QStringLiteral("verticalLayout")},
        tr("Server version"), tr("Open server version"));
    verticalLayout8->addLayout(horizontalLayout3);
    verticalLayout7->addLayout(verticalLayout8);
    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    verticalLayout7->addWidget(buttonBox);

    localVersionRadio = local.check;
    localVersionButton = local.button;
    localVersionMtime = local.mtime;
    localVersionSize = local.size;
    localVersionLink = local.link;
    remoteVersionRadio = remote.check;
    remoteVersionButton = remote.button;
    remoteVersionMtime = remote.mtime;
    remoteVersionSize = remote.size;
    remoteVersionLink = remote.link;

    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

ConflictDialog::ConflictDialog(QWidget *parent)
    : QDialog(parent)
    , _form(std::make_unique<ConflictDialogForm>())
    , _solver(new ConflictSolver(this))
{
    _form->setupUi(this);

    auto font = _form->conflictMessage->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    _form->conflictMessage->setFont(font);
    _form->conflictMessage->setTextFormat(Qt::PlainText);

    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _form->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Keep selected version"));

    connect(_form->localVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::updateAcceptButton);
    connect(_form->remoteVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::updateAcceptButton);
    connect(_form->localVersionButton, &QToolButton::clicked, this,
        [this] { OpenExternal::openLocalFile(_solver->localVersionFilename()); });
    connect(_form->remoteVersionButton, &QToolButton::clicked, this,
        [this] { OpenExternal::openLocalFile(_solver->remoteVersionFilename()); });
    for (auto *link : {_form->localVersionLink, _form->remoteVersionLink}) {
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        connect(link, &QLabel::linkActivated, this, [](const QString &url) { OpenExternal::openUrl(QUrl(url)); });
    }
    connect(_solver, &ConflictSolver::localVersionFilenameChanged, this, &ConflictDialog::updateVersionWidgets);
    connect(_solver, &ConflictSolver::remoteVersionFilenameChanged, this, &ConflictDialog::updateVersionWidgets);
}

ConflictDialog::~ConflictDialog() = default;

void ConflictDialog::setBaseFilename(const QString &baseFilename)
{
    if (_baseFilename == baseFilename) {
        return;
    }
    _baseFilename = baseFilename;
    _form->conflictMessage->setText(tr("Conflicting versions of %1.").arg(Utility::fileNameForGuiUse(_baseFilename)));
}

void ConflictDialog::setLocalVersionFilename(const QString &localVersionFilename)
{
    _solver->setLocalVersionFilename(localVersionFilename);
}

void ConflictDialog::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    _solver->setRemoteVersionFilename(remoteVersionFilename);
}

void ConflictDialog::accept()
{
    const bool keepLocal = _form->localVersionRadio->isChecked();
    const bool keepRemote = _form->remoteVersionRadio->isChecked();
    if (!keepLocal && !keepRemote) {
        return;
    }
    const auto solution = keepLocal && keepRemote ? ConflictSolver::KeepBothVersions
        : keepLocal                               ? ConflictSolver::KeepLocalVersion
                                                  : ConflictSolver::KeepRemoteVersion;
    if (_solver->exec(solution)) {
        QDialog::accept();
    }
}

void ConflictDialog::updateVersionWidgets()
{
    const QMimeDatabase mimeDb;
    const auto fill = [&](const QString &path, const QString &linkText, QLabel *mtime, QLabel *size, QLabel *link,
                          QToolButton *button) {
        FileVersionWidgets {mtime, size, link, button}.show(path, linkText, mimeDb.mimeTypeForFile(path), locale());
    };
    const QString local = _solver->localVersionFilename();
    const QString remote = _solver->remoteVersionFilename();
    fill(local, tr("Open local version"), _form->localVersionMtime, _form->localVersionSize, _form->localVersionLink,
        _form->localVersionButton);
    fill(remote, tr("Open server version"), _form->remoteVersionMtime, _form->remoteVersionSize,
        _form->remoteVersionLink, _form->remoteVersionButton);

    const QDateTime localMtime = QFileInfo(local).lastModified();
    const QDateTime remoteMtime = QFileInfo(remote).lastModified();
    const auto setBold = [](QLabel *label, bool bold) {
        auto font = label->font();
        font.setBold(bold);
        label->setFont(font);
    };
    setBold(_form->localVersionMtime, localMtime > remoteMtime);
    setBold(_form->remoteVersionMtime, remoteMtime > localMtime);
}

void ConflictDialog::updateAcceptButton()
{
    const bool keepLocal = _form->localVersionRadio->isChecked();
    const bool keepRemote = _form->remoteVersionRadio->isChecked();
    auto *ok = _form->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(keepLocal || keepRemote);
    if (keepLocal && keepRemote) {
        ok->setText(tr("Keep both versions"));
    } else if (keepLocal) {
        ok->setText(tr("Keep local version"));
    } else if (keepRemote) {
        ok->setText(tr("Keep server version"));
    } else {
        ok->setText(tr("Keep selected version"));
    }
}

} // namespace TBK
