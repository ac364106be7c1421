/*
 * Offers two exclusive ways to limit what a new sync connection downloads: leaving out remote
 * folders, or virtual files. The constructor decides from the theme and the system's best mode
 * which controls exist; initializePage then adapts them to the folders chosen on the earlier
 * pages. The check box's state enables or disables the folder tree. validatePage hands the result
 * to the wizard's properties, so nothing chosen here reaches the wizard before it succeeds.
 */
#include "folderwizard/folderwizardselectivesync.h"

#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folderwizard/vfsconfirmation.h"
#include "utility.h"
#include "vfs.h"
#include "widgets/selectivesyncwidget.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWizard>

namespace TBK {

FolderWizardSelectiveSync::FolderWizardSelectiveSync(const AccountPtr &account)
{
    auto *layout = new QVBoxLayout(this);
    _selectiveSync = new SelectiveSyncWidget(account, this);
    layout->addWidget(_selectiveSync);

    // The check box needs both the theme's option and a mode other than Off. In the other cases
    // _virtualFilesCheckBox stays null, so code that uses it must test it first.
    if (Theme::instance()->showVirtualFilesOption() && bestAvailableVfsMode() != Vfs::Off) {
        _virtualFilesCheckBox = new QCheckBox(virtualFilesText(), this);
        _virtualFilesCheckBox->setObjectName(QStringLiteral("virtualFilesCheckBox"));
        // clicked comes from the user only, so setChecked in the code asks no confirmation.
        // stateChanged comes from both, so the folder tree follows the box either way.
        connect(
            _virtualFilesCheckBox, &QCheckBox::clicked, this, &FolderWizardSelectiveSync::virtualFilesCheckboxClicked);
        connect(_virtualFilesCheckBox, &QCheckBox::stateChanged, this,
            [this](int state) { _selectiveSync->setEnabled(state == Qt::Unchecked); });
        // Has to come after the connections: checking the box here is what disables the folder
        // tree. The box starts checked with WindowsCfApi and unchecked with another mode.
        _virtualFilesCheckBox->setChecked(bestAvailableVfsMode() == Vfs::WindowsCfApi);
        layout->addWidget(_virtualFilesCheckBox);
    } else if (bestAvailableVfsMode() != Vfs::Off) {
        // The experimental mode is there but not offered: the user learns how to offer it.
        auto *hint = new QLabel(experimentalVirtualFilesHint(), this);
        hint->setObjectName(QStringLiteral("virtualFilesHint"));
        hint->setTextFormat(Qt::PlainText);
        hint->setWordWrap(true);
        hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(hint);
    }
}

QString FolderWizardSelectiveSync::experimentalVirtualFilesHint()
{
    const QString app = Theme::instance()->appNameGUI();
    return tr("Virtual files (online-only files, downloaded when you open them) are experimental on this system "
              "and not offered. To offer them here: quit %1, add the line \"showExperimentalOptions=true\" to the "
              "[General] section of %2, and start %1 again.")
        .arg(app, QDir::toNativeSeparators(ConfigFile().configFile()));
}

FolderWizardSelectiveSync::~FolderWizardSelectiveSync() = default;

QString FolderWizardSelectiveSync::virtualFilesText() const
{
    const QString extra = bestAvailableVfsMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)");
    return tr("Use virtual files instead of downloading content immediately %1").arg(extra);
}

QString FolderWizardSelectiveSync::rootNameFor(const QString &target) const
{
    // "Documents/Photos" gives "Photos". The account root arrives as an empty path without a file
    // name and is shown under the application's name.
    const QString name = QFileInfo(target).fileName();
    return name.isEmpty() ? Theme::instance()->appName() : name;
}

void FolderWizardSelectiveSync::initializePage()
{
    QString target = wizard() ? wizard()->property("targetPath").toString() : QString();
    if (target.startsWith(QLatin1Char('/'))) {
        target.remove(0, 1);
    }
    const QStringList initialBlackList =
        Theme::instance()->wizardSelectiveSyncDefaultNothing() ? QStringList {QStringLiteral("/")} : QStringList();
    _selectiveSync->setFolderInfo(target, rootNameFor(target), initialBlackList);

    if (_virtualFilesCheckBox) {
        // The local folder can change when the user goes back, so both branches set the check, the
        // enabled state and the text. Otherwise a box locked for a partition root would stay
        // locked for the next folder.
        if (Utility::isPathWindowsRarozPartitionRoot(field(QStringLiteral("sourceFolder")).toString())) {
            _virtualFilesCheckBox->setChecked(false);
            _virtualFilesCheckBox->setEnabled(false);
            _virtualFilesCheckBox->setText(tr("Virtual files are not supported for Windows partition roots as local "
                                              "folder. Please choose a valid subfolder under drive letter."));
        } else {
            _virtualFilesCheckBox->setChecked(bestAvailableVfsMode() == Vfs::WindowsCfApi);
            _virtualFilesCheckBox->setEnabled(true);
            _virtualFilesCheckBox->setText(virtualFilesText());
            // Enforced means checked and locked, without a confirmation. A partition root takes
            // the branch above, so it is not enforced there.
            if (Theme::instance()->enforceVirtualFilesSyncFolder()) {
                _virtualFilesCheckBox->setChecked(true);
                _virtualFilesCheckBox->setDisabled(true);
            }
        }
    }
    QWizardPage::initializePage();
}

void FolderWizardSelectiveSync::cleanupPage()
{
    const QString target = wizard() ? wizard()->property("targetPath").toString() : QString();
    QString withoutSlash = target;
    if (withoutSlash.startsWith(QLatin1Char('/'))) {
        withoutSlash.remove(0, 1);
    }
    _selectiveSync->setFolderInfo(target, rootNameFor(withoutSlash), QStringList());
    QWizardPage::cleanupPage();
}

// The box is already checked while the question is open, so a no has to take the check back, which
// also enables the folder tree again through stateChanged. Unchecking asks nothing.
void FolderWizardSelectiveSync::virtualFilesCheckboxClicked()
{
    if (!_virtualFilesCheckBox->isChecked()) {
        return;
    }
    // The answer can come after this method has returned. The QPointer turns null if the box is
    // deleted, so the callback never uses a dangling pointer.
    QPointer<QCheckBox> box = _virtualFilesCheckBox;
    confirmExperimentalVirtualFiles(this, [box](bool enable) {
        if (!enable && box) {
            box->setChecked(false);
        }
    });
}

bool FolderWizardSelectiveSync::validatePage()
{
    const bool useVfs = _virtualFilesCheckBox && _virtualFilesCheckBox->isChecked();
    // The chosen local folder is tested only when virtual files are wanted. Returning false keeps
    // the wizard on this page, with its properties unchanged.
    if (useVfs) {
        const auto availability = Vfs::checkAvailability(field(QStringLiteral("sourceFolder")).toString());
        if (!availability) {
            UserPrompt::notify(UserPrompt::Kind::Warning, tr("Virtual files are not available for the selected folder"),
                availability.error(), this);
            return false;
        }
    }
    if (wizard()) {
        // Setting an invalid QVariant removes a dynamic property, so with virtual files no black
        // list from an earlier pass is left beside "useVirtualFiles".
        wizard()->setProperty(
            "selectiveSyncBlackList", useVfs ? QVariant() : QVariant::fromValue(_selectiveSync->createBlackList()));
        wizard()->setProperty("useVirtualFiles", useVfs);
    }
    return true;
}

} // namespace TBK
