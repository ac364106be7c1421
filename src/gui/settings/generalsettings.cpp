/*
 * Ties the widgets of one settings page to ConfigFile, with some changes also passed on to the
 * theme, the autostart entry or the folder manager. Loading fills the widgets from the config, and
 * a flag set meanwhile stops the shared save slot from writing a half-filled page back. A few
 * boxes have slots of their own that the flag does not cover. The update section is redrawn by one
 * slot that runs at construction, on a style change and whenever the updater reports a new state,
 * so its connections must stay unique.
 */
#include "settings/generalsettings.h"

#include "accounts/accountmanager.h"
#include "base/labeltext.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folders/folderman.h"
#include "folders/navigationpanehelper.h"
#include "settings/debugarchive.h"
#include "settings/ignorelisteditor.h"
#include "settings/legalnotice.h"
#include "updater/tbupdater.h"
#include "utility.h"

#include "ui_generalsettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>

namespace TBK {

GeneralSettings::GeneralSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::GeneralSettings>())
{
    _ui->setupUi(this);
    connect(_ui->newFolderLimitCheckBox, &QAbstractButton::toggled, _ui->newFolderLimitSpinBox, &QWidget::setEnabled);
    LabelText::guardLinks(_ui->updateStateLabel);
    // Connected before loadMiscSettings() runs, so a box that changes during the load calls its
    // slot. That stores the value just read from the config, which changes nothing there.
    connect(_ui->serverNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleOptionalServerNotifications);
    _ui->serverNotificationsCheckBox->setToolTip(tr("Server notifications that require attention."));
    connect(
        _ui->callNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleCallNotifications);
    _ui->callNotificationsCheckBox->setToolTip(tr("Show call notification dialogs."));
    connect(_ui->showInExplorerNavigationPaneCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotShowInExplorerNavigationPane);

    const QString appName = Theme::instance()->appName();
    // With system-wide autostart the box only displays a state: the toggle slot is not connected
    // in this branch, so checking the box here writes nothing.
    if (Utility::hasSystemLaunchOnStartup(appName)) {
        _ui->autostartCheckBox->setChecked(true);
        _ui->autostartCheckBox->setDisabled(true);
        _ui->autostartCheckBox->setToolTip(
            tr("You cannot disable autostart because system-wide autostart is enabled."));
    } else {
        // The order matters: if setChecked() changes the box, the slot runs at once. With
        // autostart saved as on but no entry registered in the system, building this page
        // registers it.
        connect(_ui->autostartCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleLaunchOnStartup);
        _ui->autostartCheckBox->setChecked(ConfigFile().launchOnSystemStartup());
    }

    _ui->infoAndUpdatesLabel->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    _ui->infoAndUpdatesLabel->setText(Theme::instance()->about());
    LabelText::guardLinks(_ui->infoAndUpdatesLabel);
    // Its links take a click; as a Tab stop the label showed no focus at all.
    _ui->infoAndUpdatesLabel->setFocusPolicy(Qt::NoFocus);

    connect(_ui->legalNoticeButton, &QPushButton::clicked, this, &GeneralSettings::slotShowLegalNotice);
    connect(_ui->usageDocumentationButton, &QPushButton::clicked, this,
        [] { OpenExternal::openUrl(QUrl(Theme::instance()->helpUrl())); });
    // A build that names no documentation page offers none.
    _ui->usageDocumentationButton->setVisible(!Theme::instance()->helpUrl().isEmpty());

    // The first load comes before the save connections below. Later loads, started by
    // accountAdded, run with them in place and depend on _currentlyLoading.
    loadMiscSettings();

    // These boxes share one slot that stores the whole group, whichever of them was toggled.
    for (auto *box : {_ui->monoIconsCheckBox, _ui->crashreporterCheckBox, _ui->newFolderLimitCheckBox,
             _ui->existingFolderLimitCheckBox, _ui->stopExistingFolderNowBigSyncCheckBox, _ui->newExternalStorage,
             _ui->moveFilesToTrashCheckBox}) {
        connect(box, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    }
    connect(_ui->newFolderLimitSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this,
        &GeneralSettings::saveMiscSettings);

    // Hidden, but still loaded and saved with the others, so a save writes back the stored value
    // instead of losing it.
    _ui->crashreporterCheckBox->setVisible(false);
    _ui->monoIconsCheckBox->setVisible(Theme::instance()->monoIconsAvailable());

    connect(_ui->ignoredFilesButton, &QAbstractButton::clicked, this, &GeneralSettings::slotIgnoreFilesEditor);
    connect(_ui->debugArchiveButton, &QAbstractButton::clicked, this, &GeneralSettings::slotCreateDebugArchive);
    if (auto *manager = AccountManager::instance()) {
        connect(manager, &AccountManager::accountAdded, this, &GeneralSettings::loadMiscSettings);
    }
    refreshAboutSection();
}

// Defined here because the header only forward-declares Ui::GeneralSettings, and unique_ptr needs
// the complete type to delete it.
GeneralSettings::~GeneralSettings() = default;

// Null when no editor is open: the dialog deletes itself on closing and the QPointer clears with
// it.
IgnoreListEditor *GeneralSettings::ignoreEditor() const
{
    return _ignoreEditor;
}

// Asks for a width of 800 whatever the layout wants; only the height follows the content.
QSize GeneralSettings::sizeHint() const
{
    return {800, QWidget::sizeHint().height()};
}

void GeneralSettings::loadMiscSettings()
{
    // The earlier value is put back at the end rather than false, so a load nested in another
    // would not lift the outer one's guard too soon.
    const bool wasLoading = _currentlyLoading;
    _currentlyLoading = true;
    ConfigFile cfg;
    _ui->monoIconsCheckBox->setChecked(cfg.monoIcons());
    _ui->serverNotificationsCheckBox->setChecked(cfg.optionalServerNotifications());
    _ui->callNotificationsCheckBox->setEnabled(_ui->serverNotificationsCheckBox->isChecked());
    _ui->callNotificationsCheckBox->setChecked(cfg.showCallNotifications());
    _ui->showInExplorerNavigationPaneCheckBox->setChecked(cfg.showInExplorerNavigationPane());
    _ui->crashreporterCheckBox->setChecked(cfg.crashReporter());
    _ui->newExternalStorage->setChecked(cfg.confirmExternalStorage());
    _ui->moveFilesToTrashCheckBox->setChecked(cfg.moveToTrash());
    const auto newFolderLimit = cfg.newBigFolderSizeLimit();
    _ui->newFolderLimitCheckBox->setChecked(newFolderLimit.first);
    _ui->newFolderLimitSpinBox->setValue(int(newFolderLimit.second));
    // The three limit boxes form a chain, and each is set from the state of the one before, so the
    // order must stay. With the limit off and a stored "notify" of true, the second box shows
    // unchecked and disabled, and so does the third; the next save then stores false for both.
    _ui->existingFolderLimitCheckBox->setEnabled(_ui->newFolderLimitCheckBox->isChecked());
    _ui->existingFolderLimitCheckBox->setChecked(
        _ui->newFolderLimitCheckBox->isChecked() && cfg.notifyExistingFoldersOverLimit());
    _ui->stopExistingFolderNowBigSyncCheckBox->setEnabled(_ui->existingFolderLimitCheckBox->isChecked());
    _ui->stopExistingFolderNowBigSyncCheckBox->setChecked(
        _ui->existingFolderLimitCheckBox->isChecked() && cfg.stopSyncingExistingFoldersOverLimit());
    _currentlyLoading = wasLoading;
}

void GeneralSettings::saveMiscSettings()
{
    // The setChecked() calls of a load emit toggled one by one. Without this return, the first
    // changed box would save the page while later widgets still hold their old values, overwriting
    // settings not yet read.
    if (_currentlyLoading) {
        return;
    }
    ConfigFile cfg;
    const bool useMonoIcons = _ui->monoIconsCheckBox->isChecked();
    const bool isNewBigFolderSizeLimitChecked = _ui->newFolderLimitCheckBox->isChecked();
    // A box counts only while the one above it in the chain is on. With the limit unchecked and
    // the other two still checked, both values come out false.
    const bool isExistingFolderLimitCheckBoxChecked =
        isNewBigFolderSizeLimitChecked && _ui->existingFolderLimitCheckBox->isChecked();
    const bool isStopExistingFolderNowBigSyncCheckBoxChecked =
        isExistingFolderLimitCheckBoxChecked && _ui->stopExistingFolderNowBigSyncCheckBox->isChecked();
    Theme::instance()->setSystrayUseMonoIcons(useMonoIcons);
    cfg.setMonoIcons(useMonoIcons);
    cfg.setCrashReporter(_ui->crashreporterCheckBox->isChecked());
    cfg.setMoveToTrash(_ui->moveFilesToTrashCheckBox->isChecked());
    cfg.setNewBigFolderSizeLimit(isNewBigFolderSizeLimitChecked, _ui->newFolderLimitSpinBox->value());
    cfg.setConfirmExternalStorage(_ui->newExternalStorage->isChecked());
    cfg.setNotifyExistingFoldersOverLimit(isExistingFolderLimitCheckBoxChecked);
    cfg.setStopSyncingExistingFoldersOverLimit(isStopExistingFolderNowBigSyncCheckBoxChecked);
    // Dependent boxes are only disabled here, not unchecked. Switching the limit off stores false
    // for "notify", but the box keeps its check, so switching the limit on again stores true once
    // more, unless a reload came between.
    _ui->existingFolderLimitCheckBox->setEnabled(isNewBigFolderSizeLimitChecked);
    _ui->stopExistingFolderNowBigSyncCheckBox->setEnabled(isExistingFolderLimitCheckBoxChecked);
}

void GeneralSettings::slotToggleLaunchOnStartup(bool enable)
{
    const auto *theme = Theme::instance();
    // Compared with what is registered in the system, not with the config. When the two already
    // agree, as when the constructor checks the box for an existing entry, neither is written.
    if (enable == Utility::hasLaunchOnStartup(theme->appName())) {
        return;
    }
    ConfigFile().setLaunchOnSystemStartup(enable);
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), enable);
}

void GeneralSettings::slotToggleOptionalServerNotifications(bool enable)
{
    ConfigFile().setOptionalServerNotifications(enable);
    // Only access to the box changes: its check and the stored call setting stay as they are,
    // ready for when server notifications are switched on again.
    _ui->callNotificationsCheckBox->setEnabled(enable);
}

void GeneralSettings::slotToggleCallNotifications(bool enable)
{
    ConfigFile().setShowCallNotifications(enable);
}

void GeneralSettings::slotShowInExplorerNavigationPane(bool checked)
{
    ConfigFile().setShowInExplorerNavigationPane(checked);
    // The file manager's sidebar follows at once: every synced folder's entry is added
    // or removed.
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(checked);
    }
}

void GeneralSettings::slotIgnoreFilesEditor()
{
    // One editor at a time: a second click brings the open one to the front, so two tables cannot
    // overwrite each other's list.
    if (_ignoreEditor) {
        _ignoreEditor->raise();
        _ignoreEditor->activateWindow();
        return;
    }
    auto *editor = new IgnoreListEditor(this);
    // Closing the dialog, by OK or Cancel too, deletes it. That resets _ignoreEditor to null, and
    // the next click builds a new editor from the file. Since open() returns at once, the dialog
    // has to live on the heap.
    editor->setAttribute(Qt::WA_DeleteOnClose, true);
    _ignoreEditor = editor;
    editor->open();
}

void GeneralSettings::slotCreateDebugArchive()
{
    // A start folder that does not exist is taken by the dialog for the file's name
    // ("Documents" in a fresh home): then the dialog starts in the home folder.
    QString startFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!QFileInfo(startFolder).isDir()) {
        startFolder = QDir::homePath();
    }
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::SaveFile;
    request.title = tr("Create Debug Archive");
    request.defaultValue = startFolder;
    // The file pattern stays outside tr(), so a translation can change only the words before it.
    request.filter = tr("Zip Archives") + QStringLiteral(" (*.zip)");
    UserPrompt::open(
        request, this,
        [this](const QVariant &answer) {
            const QString fileName = answer.toString();
            // No file name means there is nothing to write, so it ends without a message.
            if (fileName.isEmpty()) {
                return;
            }
            QString error;
            if (!DebugArchive::write(fileName, &error)) {
                UserPrompt::notify(UserPrompt::Kind::Critical, tr("Failed to create debug archive"), error);
                return;
            }
            UserPrompt::notify(UserPrompt::Kind::Information, tr("Debug Archive Created"),
                tr("Debug archive is created at %1").arg(fileName), this);
        },
        this);
}

void GeneralSettings::slotShowLegalNotice()
{
    auto notice = std::make_unique<LegalNotice>();
    // Blocks until the notice is closed, after which the unique_ptr deletes it.
    notice->exec();
}

void GeneralSettings::slotStyleChanged()
{
    refreshAboutSection();
}

void GeneralSettings::refreshAboutSection()
{
    // Starts from the theme's text each time, since the next call rewrites the link colours inside
    // the string itself. This is why a style change must come through here.
    QString about = Theme::instance()->about();
    Theme::replaceLinkColorStringBackgroundAware(about);
    _ui->infoAndUpdatesLabel->setText(about);
    slotUpdateInfo();
}

// Runs many times over the life of the page. Each connect() below therefore uses
// Qt::UniqueConnection, which works with member functions but not with lambdas; without it every
// run would add another call per signal.
void GeneralSettings::slotUpdateInfo()
{
    ConfigFile cfg;
    if (cfg.skipUpdateCheck()) {
        _ui->updatesContainer->setVisible(false);
        return;
    }
    _ui->updatesContainer->setVisible(true);
    // Null both when there is no updater and when it is of another class; either way the controls
    // below are hidden.
    auto *updater = qobject_cast<TBUpdater *>(Updater::instance());
    // This program never installs anything itself: there is nothing to restart into.
    _ui->restartButton->setVisible(false);
    // The casts give the list one element type, which a braced list in a range-for needs.
    for (auto *widget : {static_cast<QWidget *>(_ui->updateChannel), static_cast<QWidget *>(_ui->updateChannelLabel),
             static_cast<QWidget *>(_ui->autoCheckForUpdatesCheckBox), static_cast<QWidget *>(_ui->updateButton)}) {
        widget->setVisible(updater != nullptr);
    }
    if (!updater) {
        // No update server is named: the distribution's packages bring new versions.
        LabelText::setPlain(_ui->updateStateLabel,
            tr("New versions of %1 come from your system's package manager.").arg(Theme::instance()->appNameGUI()));
        return;
    }

    connect(
        _ui->updateButton, &QAbstractButton::clicked, this, &GeneralSettings::slotUpdateCheckNow, Qt::UniqueConnection);
    connect(_ui->autoCheckForUpdatesCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleAutoUpdateCheck, Qt::UniqueConnection);
    _ui->autoCheckForUpdatesCheckBox->setChecked(cfg.autoUpdateCheck());

    connect(updater, &TBUpdater::downloadStateChanged, this, &GeneralSettings::slotUpdateInfo, Qt::UniqueConnection);
    // The version text and web address in the status are escaped by the updater.
    QString status = updater->statusString(TBUpdater::Rich);
    Theme::replaceLinkColorStringBackgroundAware(status);
    LabelText::setRich(_ui->updateStateLabel, status);
    const int state = updater->downloadState();
    // Also what enables the button again after slotUpdateCheckNow() has switched it off, once the
    // updater reports a state other than these three.
    _ui->updateButton->setEnabled(
        state != TBUpdater::Checking && state != TBUpdater::Downloading && state != TBUpdater::Downloaded);

    // Index 1 is beta and 0 stands for anything else; slotUpdateChannelChanged() relies on the
    // same order. On the first run the signal is not connected yet, so showing the saved channel
    // asks no question.
    _ui->updateChannel->setCurrentIndex(cfg.updateChannel() == QLatin1String("beta") ? 1 : 0);
    connect(_ui->updateChannel, &QComboBox::currentTextChanged, this, &GeneralSettings::slotUpdateChannelChanged,
        Qt::UniqueConnection);
}

void GeneralSettings::slotUpdateChannelChanged()
{
    // Goes by position, not by the text of the entry, so the wording shown does not matter.
    const QString channel = _ui->updateChannel->currentIndex() == 1 ? QStringLiteral("beta") : QStringLiteral("stable");
    const QString saved = ConfigFile().updateChannel();
    // Also ends the round trip of a refusal. With "stable" saved, choosing beta opens the
    // question; declining sets index 0, which calls this slot again, and "stable" equals the saved
    // value, so no second question appears.
    if (channel == saved) {
        return;
    }
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Warning;
    request.title = tr("Change update channel?");
    request.text =
        tr("The update channel determines which client updates will be offered for installation. The \"stable\" "
           "channel contains only upgrades that are considered reliable, while the versions in the \"beta\" channel "
           "may contain newer features and bugfixes, but have not yet been tested thoroughly.") +
        QStringLiteral("\n\n") +
        tr("Note that this selects only what pool upgrades are taken from, and that there are no downgrades: So going "
           "back from the beta channel to the stable channel usually cannot be done immediately and means waiting "
           "for a stable version that is newer than the currently installed beta version.");
    // The order is tied to the numbers used below: button 0 confirms and is the one tested in the
    // callback, button 1 cancels and is the escape button.
    request.buttons = QStringList {tr("Change update channel"), tr("Cancel")};
    request.buttonRoles = {UserPrompt::ButtonRole::Accept, UserPrompt::ButtonRole::Reject};
    request.escapeButton = 1;
    UserPrompt::open(
        request, this,
        [this, channel, saved](const QVariant &answer) {
            if (!UserPrompt::clicked(answer, 0)) {
                // Back to what is saved; a value of another kind selects nothing.
                if (saved == QLatin1String("stable") || saved == QLatin1String("beta"))
                    _ui->updateChannel->setCurrentIndex(saved == QLatin1String("beta") ? 1 : 0);
                return;
            }
            ConfigFile().setUpdateChannel(channel);
            // Looked up when the answer arrives, not captured beforehand. Without an updater the
            // channel is still saved, but no check is started.
            if (auto *updater = qobject_cast<TBUpdater *>(Updater::instance())) {
                updater->setUpdateUrl(Updater::updateUrl());
                updater->checkForUpdate();
            }
        },
        this);
}

void GeneralSettings::slotUpdateCheckNow()
{
    auto *updater = qobject_cast<TBUpdater *>(Updater::instance());
    if (ConfigFile().skipUpdateCheck() || !updater) {
        return;
    }
    // Enabled again when the state changes.
    _ui->updateButton->setEnabled(false);
    // Called only after the button is disabled: a state change reported during the call sets the
    // button in slotUpdateInfo(), and disabling it afterwards would undo that.
    updater->checkForUpdate();
}

void GeneralSettings::slotToggleAutoUpdateCheck()
{
    ConfigFile().setAutoUpdateCheck(_ui->autoCheckForUpdatesCheckBox->isChecked(), QString());
}

} // namespace TBK
