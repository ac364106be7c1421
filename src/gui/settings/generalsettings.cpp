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

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace TBK {

void GeneralSettingsForm::setupUi(QWidget *page)
{
    page->setObjectName(QStringLiteral("TBK__GeneralSettings"));
    page->resize(601, 663);
    auto *grid3 = new QGridLayout(page);
    grid3->setObjectName(QStringLiteral("gridLayout_3"));
    const auto named = [](auto *w, const char *name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };

    auto *generalGroupBox = named(new QGroupBox(GeneralSettings::tr("General Settings"), page), "generalGroupBox");
    auto *grid2 = new QGridLayout(generalGroupBox);
    grid2->setObjectName(QStringLiteral("gridLayout_2"));
    autostartCheckBox =
        named(new QCheckBox(GeneralSettings::tr("&Launch on system startup"), generalGroupBox), "autostartCheckBox");
    serverNotificationsCheckBox =
        named(new QCheckBox(GeneralSettings::tr("Show server &notifications"), generalGroupBox),
            "serverNotificationsCheckBox");
    monoIconsCheckBox =
        named(new QCheckBox(GeneralSettings::tr("Use &monochrome icons"), generalGroupBox), "monoIconsCheckBox");
    monoIconsCheckBox->setToolTip(GeneralSettings::tr("For System Tray"));
    callNotificationsCheckBox = named(
        new QCheckBox(GeneralSettings::tr("Show call notifications"), generalGroupBox), "callNotificationsCheckBox");
    grid2->addWidget(autostartCheckBox, 0, 0);
    grid2->addWidget(serverNotificationsCheckBox, 0, 1);
    grid2->addWidget(monoIconsCheckBox, 1, 0);
    grid2->addWidget(callNotificationsCheckBox, 1, 1);
    grid3->addWidget(generalGroupBox, 0, 0);

    auto *advanced = named(new QGroupBox(GeneralSettings::tr("Advanced"), page), "groupBox");
    auto *vl = new QVBoxLayout(advanced);
    vl->setObjectName(QStringLiteral("verticalLayout"));
    auto *vl4 = new QVBoxLayout;
    vl4->setObjectName(QStringLiteral("verticalLayout_4"));
    vl4->setSpacing(0);
    auto *hl3 = new QHBoxLayout;
    hl3->setObjectName(QStringLiteral("horizontalLayout_3"));
    newFolderLimitCheckBox =
        named(new QCheckBox(
                  GeneralSettings::tr("Ask for confirmation before synchronizing new folders larger than"), advanced),
            "newFolderLimitCheckBox");
    newFolderLimitCheckBox->setChecked(true);
    newFolderLimitSpinBox = named(new QSpinBox(advanced), "newFolderLimitSpinBox");
    newFolderLimitSpinBox->setRange(0, 999999);
    newFolderLimitSpinBox->setValue(99);
    auto *mb = named(new QLabel(GeneralSettings::tr("MB"), advanced), "label");
    hl3->addWidget(newFolderLimitCheckBox);
    hl3->addWidget(newFolderLimitSpinBox);
    hl3->addWidget(mb);
    hl3->addStretch();
    vl4->addLayout(hl3);
    auto *hlExisting = new QHBoxLayout;
    hlExisting->addSpacing(20);
    existingFolderLimitCheckBox =
        named(new QCheckBox(
                  GeneralSettings::tr("Notify when synchronised folders grow larger than specified limit"), advanced),
            "existingFolderLimitCheckBox");
    hlExisting->addWidget(existingFolderLimitCheckBox);
    vl4->addLayout(hlExisting);
    auto *hlStop = new QHBoxLayout;
    hlStop->addSpacing(40);
    stopExistingFolderNowBigSyncCheckBox =
        named(new QCheckBox(GeneralSettings::tr("Automatically disable synchronisation of folders that overcome limit"),
                  advanced),
            "stopExistingFolderNowBigSyncCheckBox");
    hlStop->addWidget(stopExistingFolderNowBigSyncCheckBox);
    vl4->addLayout(hlStop);
    vl->addLayout(vl4);
    newExternalStorage = named(
        new QCheckBox(GeneralSettings::tr("Ask for confirmation before synchronizing external storages"), advanced),
        "newExternalStorage");
    moveFilesToTrashCheckBox =
        named(new QCheckBox(GeneralSettings::tr("Move removed files to trash"), advanced), "moveFilesToTrashCheckBox");
    showInExplorerNavigationPaneCheckBox =
        named(new QCheckBox(GeneralSettings::tr("Show sync folders in the file manager's &sidebar"), advanced),
            "showInExplorerNavigationPaneCheckBox");
    crashreporterCheckBox =
        named(new QCheckBox(GeneralSettings::tr("S&how crash reporter"), advanced), "crashreporterCheckBox");
    vl->addWidget(newExternalStorage);
    vl->addWidget(moveFilesToTrashCheckBox);
    vl->addWidget(showInExplorerNavigationPaneCheckBox);
    vl->addWidget(crashreporterCheckBox);
    auto *buttons = new QHBoxLayout;
    ignoredFilesButton =
        named(new QPushButton(GeneralSettings::tr("Edit &Ignored Files"), advanced), "ignoredFilesButton");
    debugArchiveButton =
        named(new QPushButton(GeneralSettings::tr("Create Debug Archive"), advanced), "debugArchiveButton");
    buttons->addWidget(ignoredFilesButton);
    buttons->addWidget(debugArchiveButton);
    buttons->addStretch();
    vl->addLayout(buttons);
    grid3->addWidget(advanced, 1, 0);
    QObject::connect(newFolderLimitCheckBox, &QAbstractButton::toggled, newFolderLimitSpinBox, &QWidget::setEnabled);

    auto *info = named(new QGroupBox(GeneralSettings::tr("Info"), page), "aboutAndUpdatesGroupBox");
    auto *vl3 = new QVBoxLayout(info);
    vl3->setObjectName(QStringLiteral("verticalLayout_3"));
    infoAndUpdatesLabel = named(new QLabel(info), "infoAndUpdatesLabel");
    infoAndUpdatesLabel->setTextFormat(Qt::RichText);
    infoAndUpdatesLabel->setWordWrap(true);
    vl3->addWidget(infoAndUpdatesLabel);
    updatesContainer = named(new QFrame(info), "updatesContainer");
    auto *vl5 = new QVBoxLayout(updatesContainer);
    vl5->setObjectName(QStringLiteral("verticalLayout_5"));
    vl5->setContentsMargins(0, 0, 0, 0);
    auto *row1 = new QHBoxLayout;
    row1->addWidget(named(new QLabel(GeneralSettings::tr("Update channel"), updatesContainer), "updateChannelLabel"));
    updateChannel = named(new QComboBox(updatesContainer), "updateChannel");
    updateChannel->addItems({QStringLiteral("stable"), QStringLiteral("beta")});
    row1->addWidget(updateChannel);
    updateStateLabel = named(new QLabel(updatesContainer), "updateStateLabel");
    updateStateLabel->setWordWrap(true);
    LabelText::guardLinks(updateStateLabel);
    row1->addWidget(updateStateLabel);
    restartButton =
        named(new QPushButton(GeneralSettings::tr("&Restart && Update"), updatesContainer), "restartButton");
    row1->addWidget(restartButton);
    vl5->addLayout(row1);
    auto *row2 = new QHBoxLayout;
    autoCheckForUpdatesCheckBox =
        named(new QCheckBox(GeneralSettings::tr("&Automatically check for updates"), updatesContainer),
            "autoCheckForUpdatesCheckBox");
    autoCheckForUpdatesCheckBox->setChecked(true);
    row2->addWidget(autoCheckForUpdatesCheckBox);
    updateButton = named(new QPushButton(GeneralSettings::tr("Check Now"), updatesContainer), "updateButton");
    row2->addWidget(updateButton);
    row2->addStretch();
    vl5->addLayout(row2);
    auto *row3 = new QHBoxLayout;
    usageDocumentationButton = named(
        new QPushButton(GeneralSettings::tr("Usage Documentation"), updatesContainer), "usageDocumentationButton");
    legalNoticeButton =
        named(new QPushButton(GeneralSettings::tr("Legal Notice"), updatesContainer), "legalNoticeButton");
    row3->addWidget(usageDocumentationButton);
    row3->addWidget(legalNoticeButton);
    row3->addStretch();
    vl5->addLayout(row3);
    vl3->addWidget(updatesContainer);
    grid3->addWidget(info, 2, 0);
    grid3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 0);

    QWidget::setTabOrder(autostartCheckBox, serverNotificationsCheckBox);
    QWidget::setTabOrder(serverNotificationsCheckBox, monoIconsCheckBox);
    QWidget::setTabOrder(monoIconsCheckBox, ignoredFilesButton);
    QWidget::setTabOrder(ignoredFilesButton, newFolderLimitCheckBox);
    QWidget::setTabOrder(newFolderLimitCheckBox, newFolderLimitSpinBox);
    QWidget::setTabOrder(newFolderLimitSpinBox, crashreporterCheckBox);
    QWidget::setTabOrder(crashreporterCheckBox, restartButton);
}

GeneralSettings::GeneralSettings(QWidget *parent)
    : QWidget(parent)
    , _form(std::make_unique<GeneralSettingsForm>())
{
    _form->setupUi(this);
    connect(_form->serverNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleOptionalServerNotifications);
    _form->serverNotificationsCheckBox->setToolTip(tr("Server notifications that require attention."));
    connect(_form->callNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleCallNotifications);
    _form->callNotificationsCheckBox->setToolTip(tr("Show call notification dialogs."));
    connect(_form->showInExplorerNavigationPaneCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotShowInExplorerNavigationPane);

    const QString appName = Theme::instance()->appName();
    if (Utility::hasSystemLaunchOnStartup(appName)) {
        _form->autostartCheckBox->setChecked(true);
        _form->autostartCheckBox->setDisabled(true);
        _form->autostartCheckBox->setToolTip(
            tr("You cannot disable autostart because system-wide autostart is enabled."));
    } else {
        connect(_form->autostartCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleLaunchOnStartup);
        _form->autostartCheckBox->setChecked(ConfigFile().launchOnSystemStartup());
    }

    _form->infoAndUpdatesLabel->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    _form->infoAndUpdatesLabel->setText(Theme::instance()->about());
    LabelText::guardLinks(_form->infoAndUpdatesLabel);

    connect(_form->legalNoticeButton, &QPushButton::clicked, this, &GeneralSettings::slotShowLegalNotice);
    connect(_form->usageDocumentationButton, &QPushButton::clicked, this,
        [] { OpenExternal::openUrl(QUrl(Theme::instance()->helpUrl())); });

    loadMiscSettings();

    for (auto *box : {_form->monoIconsCheckBox, _form->crashreporterCheckBox, _form->newFolderLimitCheckBox,
             _form->existingFolderLimitCheckBox, _form->stopExistingFolderNowBigSyncCheckBox, _form->newExternalStorage,
             _form->moveFilesToTrashCheckBox}) {
        connect(box, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    }
    connect(_form->newFolderLimitSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this,
        &GeneralSettings::saveMiscSettings);

    _form->crashreporterCheckBox->setVisible(false);
    auto *hl3 = findChild<QHBoxLayout *>(QStringLiteral("horizontalLayout_3"));
    if (hl3) {
        auto margins = hl3->contentsMargins();
        margins.setLeft(0);
        hl3->setContentsMargins(margins);
    }
    _form->monoIconsCheckBox->setVisible(Theme::instance()->monoIconsAvailable());

    connect(_form->ignoredFilesButton, &QAbstractButton::clicked, this, &GeneralSettings::slotIgnoreFilesEditor);
    connect(_form->debugArchiveButton, &QAbstractButton::clicked, this, &GeneralSettings::slotCreateDebugArchive);
    if (auto *manager = AccountManager::instance()) {
        connect(manager, &AccountManager::accountAdded, this, &GeneralSettings::loadMiscSettings);
    }
    refreshAboutSection();
}

GeneralSettings::~GeneralSettings() = default;

IgnoreListEditor *GeneralSettings::ignoreEditor() const
{
    return _ignoreEditor;
}

QSize GeneralSettings::sizeHint() const
{
    return {800, QWidget::sizeHint().height()};
}

void GeneralSettings::loadMiscSettings()
{
    const bool wasLoading = _currentlyLoading;
    _currentlyLoading = true;
    ConfigFile cfg;
    _form->monoIconsCheckBox->setChecked(cfg.monoIcons());
    _form->serverNotificationsCheckBox->setChecked(cfg.optionalServerNotifications());
    _form->callNotificationsCheckBox->setEnabled(_form->serverNotificationsCheckBox->isChecked());
    _form->callNotificationsCheckBox->setChecked(cfg.showCallNotifications());
    _form->showInExplorerNavigationPaneCheckBox->setChecked(cfg.showInExplorerNavigationPane());
    _form->crashreporterCheckBox->setChecked(cfg.crashReporter());
    _form->newExternalStorage->setChecked(cfg.confirmExternalStorage());
    _form->moveFilesToTrashCheckBox->setChecked(cfg.moveToTrash());
    const auto newFolderLimit = cfg.newBigFolderSizeLimit();
    _form->newFolderLimitCheckBox->setChecked(newFolderLimit.first);
    _form->newFolderLimitSpinBox->setValue(int(newFolderLimit.second));
    _form->existingFolderLimitCheckBox->setEnabled(_form->newFolderLimitCheckBox->isChecked());
    _form->existingFolderLimitCheckBox->setChecked(
        _form->newFolderLimitCheckBox->isChecked() && cfg.notifyExistingFoldersOverLimit());
    _form->stopExistingFolderNowBigSyncCheckBox->setEnabled(_form->existingFolderLimitCheckBox->isChecked());
    _form->stopExistingFolderNowBigSyncCheckBox->setChecked(
        _form->existingFolderLimitCheckBox->isChecked() && cfg.stopSyncingExistingFoldersOverLimit());
    _currentlyLoading = wasLoading;
}

void GeneralSettings::saveMiscSettings()
{
    if (_currentlyLoading) {
        return;
    }
    ConfigFile cfg;
    const bool useMonoIcons = _form->monoIconsCheckBox->isChecked();
    const bool isNewBigFolderSizeLimitChecked = _form->newFolderLimitCheckBox->isChecked();
    const bool isExistingFolderLimitCheckBoxChecked =
        isNewBigFolderSizeLimitChecked && _form->existingFolderLimitCheckBox->isChecked();
    const bool isStopExistingFolderNowBigSyncCheckBoxChecked =
        isExistingFolderLimitCheckBoxChecked && _form->stopExistingFolderNowBigSyncCheckBox->isChecked();
    Theme::instance()->setSystrayUseMonoIcons(useMonoIcons);
    cfg.setMonoIcons(useMonoIcons);
    cfg.setCrashReporter(_form->crashreporterCheckBox->isChecked());
    cfg.setMoveToTrash(_form->moveFilesToTrashCheckBox->isChecked());
    cfg.setNewBigFolderSizeLimit(isNewBigFolderSizeLimitChecked, _form->newFolderLimitSpinBox->value());
    cfg.setConfirmExternalStorage(_form->newExternalStorage->isChecked());
    cfg.setNotifyExistingFoldersOverLimit(isExistingFolderLimitCheckBoxChecked);
    cfg.setStopSyncingExistingFoldersOverLimit(isStopExistingFolderNowBigSyncCheckBoxChecked);
    _form->existingFolderLimitCheckBox->setEnabled(isNewBigFolderSizeLimitChecked);
    _form->stopExistingFolderNowBigSyncCheckBox->setEnabled(isExistingFolderLimitCheckBoxChecked);
}

void GeneralSettings::slotToggleLaunchOnStartup(bool enable)
{
    const auto *theme = Theme::instance();
    if (enable == Utility::hasLaunchOnStartup(theme->appName())) {
        return;
    }
    ConfigFile().setLaunchOnSystemStartup(enable);
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), enable);
}

void GeneralSettings::slotToggleOptionalServerNotifications(bool enable)
{
    ConfigFile().setOptionalServerNotifications(enable);
    _form->callNotificationsCheckBox->setEnabled(enable);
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
    if (_ignoreEditor) {
        _ignoreEditor->raise();
        _ignoreEditor->activateWindow();
        return;
    }
    auto *editor = new IgnoreListEditor(this);
    editor->setAttribute(Qt::WA_DeleteOnClose, true);
    _ignoreEditor = editor;
    editor->open();
}

void GeneralSettings::slotCreateDebugArchive()
{
    const QString fileName = UserPrompt::getSaveFileName(tr("Create Debug Archive"),
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
        tr("Zip Archives") + QStringLiteral(" (*.zip)"), this);
    if (fileName.isEmpty()) {
        return;
    }
    // The user sees what leaves the computer before it is written.
    QStringList listing;
    for (const auto &entry : DebugArchive::entries()) {
        listing << QStringLiteral("<li>%1</li>").arg(entry.localPath.toHtmlEscaped());
    }
    UserPrompt::Request confirm;
    confirm.kind = UserPrompt::Kind::Question;
    confirm.title = tr("Create Debug Archive");
    confirm.text = tr("The archive will hold these files, with passwords removed, and the program's command line "
                      "and build information:") +
        QStringLiteral("<ul>") + listing.join(QString()) + QStringLiteral("</ul>");
    confirm.textFormat = Qt::RichText;
    confirm.buttons = QStringList {tr("Create"), tr("Cancel")};
    confirm.escapeButton = 1;
    if (UserPrompt::ask(confirm, this) != 0) {
        return;
    }
    QString error;
    if (!DebugArchive::write(fileName, &error)) {
        UserPrompt::tell(UserPrompt::Kind::Critical, tr("Failed to create debug archive"), error);
        return;
    }
    UserPrompt::tell(UserPrompt::Kind::Information, tr("Debug Archive Created"),
        tr("Debug archive is created at %1").arg(fileName), this);
}

void GeneralSettings::slotShowLegalNotice()
{
    auto notice = std::make_unique<LegalNotice>();
    notice->exec();
}

void GeneralSettings::slotStyleChanged()
{
    refreshAboutSection();
}

void GeneralSettings::refreshAboutSection()
{
    QString about = Theme::instance()->about();
    Theme::replaceLinkColorStringBackgroundAware(about);
    _form->infoAndUpdatesLabel->setText(about);
    slotUpdateInfo();
}

void GeneralSettings::slotUpdateInfo()
{
    ConfigFile cfg;
    if (cfg.skipUpdateCheck()) {
        _form->updatesContainer->setVisible(false);
        return;
    }
    _form->updatesContainer->setVisible(true);
    auto *updater = qobject_cast<TBUpdater *>(Updater::instance());
    // This program never installs anything itself: there is nothing to restart into.
    _form->restartButton->setVisible(false);
    for (auto *widget :
        {static_cast<QWidget *>(_form->updateChannel), findChild<QWidget *>(QStringLiteral("updateChannelLabel")),
            static_cast<QWidget *>(_form->autoCheckForUpdatesCheckBox), static_cast<QWidget *>(_form->updateButton)}) {
        if (widget)
            widget->setVisible(updater != nullptr);
    }
    if (!updater) {
        // No update server is named: the distribution's packages bring new versions.
        LabelText::setPlain(_form->updateStateLabel,
            tr("New versions of %1 come from your system's package manager.").arg(Theme::instance()->appNameGUI()));
        return;
    }

    connect(_form->updateButton, &QAbstractButton::clicked, this, &GeneralSettings::slotUpdateCheckNow,
        Qt::UniqueConnection);
    connect(_form->autoCheckForUpdatesCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleAutoUpdateCheck, Qt::UniqueConnection);
    _form->autoCheckForUpdatesCheckBox->setChecked(cfg.autoUpdateCheck());

    connect(updater, &TBUpdater::downloadStateChanged, this, &GeneralSettings::slotUpdateInfo, Qt::UniqueConnection);
    // The version text and web address in the status are escaped by the updater.
    QString status = updater->statusString(TBUpdater::Rich);
    Theme::replaceLinkColorStringBackgroundAware(status);
    LabelText::setRich(_form->updateStateLabel, status);
    const int state = updater->downloadState();
    _form->updateButton->setEnabled(
        state != TBUpdater::Checking && state != TBUpdater::Downloading && state != TBUpdater::Downloaded);

    _form->updateChannel->setCurrentIndex(cfg.updateChannel() == QLatin1String("beta") ? 1 : 0);
    connect(_form->updateChannel, &QComboBox::currentTextChanged, this, &GeneralSettings::slotUpdateChannelChanged,
        Qt::UniqueConnection);
}

void GeneralSettings::slotUpdateChannelChanged()
{
    const QString channel =
        _form->updateChannel->currentIndex() == 1 ? QStringLiteral("beta") : QStringLiteral("stable");
    const QString saved = ConfigFile().updateChannel();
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
    request.buttons = QStringList {tr("Change update channel"), tr("Cancel")};
    request.escapeButton = 1;
    if (UserPrompt::ask(request, this) != 0) {
        // Back to what is saved; a value of another kind selects nothing.
        if (saved == QLatin1String("stable") || saved == QLatin1String("beta"))
            _form->updateChannel->setCurrentIndex(saved == QLatin1String("beta") ? 1 : 0);
        return;
    }
    ConfigFile().setUpdateChannel(channel);
    if (auto *updater = qobject_cast<TBUpdater *>(Updater::instance())) {
        updater->setUpdateUrl(Updater::updateUrl());
        updater->checkForUpdate();
    }
}

void GeneralSettings::slotUpdateCheckNow()
{
    auto *updater = qobject_cast<TBUpdater *>(Updater::instance());
    if (ConfigFile().skipUpdateCheck() || !updater) {
        return;
    }
    // Enabled again when the state changes.
    _form->updateButton->setEnabled(false);
    updater->checkForUpdate();
}

void GeneralSettings::slotToggleAutoUpdateCheck()
{
    ConfigFile().setAutoUpdateCheck(_form->autoCheckForUpdatesCheckBox->isChecked(), QString());
}

} // namespace TBK
