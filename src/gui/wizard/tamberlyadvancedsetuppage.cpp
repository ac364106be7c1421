#include "wizard/tamberlyadvancedsetuppage.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "davnamespaces.h"
#include "folders/folderman.h"
#include "networkjobs/propfindjob.h"
#include "settings/elidedlabel.h"
#include "settings/qprogressindicator.h"
#include "settings/selectivesyncdialog.h"
#include "utility.h"
#include "vfs.h"
#include "wizard/tamberlywizard.h"
#include "wizard/wizardcommon.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace TBK {

TamberlyAdvancedSetupPage::TamberlyAdvancedSetupPage(TamberlyWizard *wizard)
    : QWizardPage()
    , wizard(wizard)
    , busyIndicator(new QProgressIndicator(this))
{
    setObjectName(QStringLiteral("TamberlyAdvancedSetupPage"));
    auto *layout = new QVBoxLayout(this);
    _resultLayout = new QHBoxLayout;
    layout->addLayout(_resultLayout);

    auto *grid = new QGridLayout;
    _lServerIcon = new QLabel(this);
    _lServerIcon->setAlignment(Qt::AlignCenter);
    auto *syncLogoLabel = new QLabel(this);
    syncLogoLabel->setObjectName(QStringLiteral("syncLogoLabel"));
    syncLogoLabel->setAlignment(Qt::AlignCenter);
    syncLogoLabel->setText(QStringLiteral("\u21c4"));
    // The local side's picture, opposite the server's; its name is the bold line below.
    _lLocal = new QLabel(this);
    _lLocal->setObjectName(QStringLiteral("lLocal"));
    _lLocal->setAlignment(Qt::AlignCenter);
    _lLocal->setAccessibleName(tr("Local Folder"));
    grid->addWidget(_lServerIcon, 1, 1);
    grid->addWidget(syncLogoLabel, 1, 2);
    grid->addWidget(_lLocal, 1, 3);
    _userNameLabel = new QLabel(this);
    _userNameLabel->setObjectName(QStringLiteral("userNameLabel"));
    _userNameLabel->setTextFormat(Qt::PlainText);
    QFont bold = _userNameLabel->font();
    bold.setBold(true);
    _userNameLabel->setFont(bold);
    _userNameLabel->setAlignment(Qt::AlignCenter);
    auto *localFolderDescriptionLabel = new QLabel(tr("Local Folder"), this);
    localFolderDescriptionLabel->setTextFormat(Qt::PlainText);
    localFolderDescriptionLabel->setFont(bold);
    localFolderDescriptionLabel->setAlignment(Qt::AlignCenter);
    grid->addWidget(_userNameLabel, 2, 1);
    grid->addWidget(localFolderDescriptionLabel, 2, 3);
    _serverAddressLabel = new QLabel(this);
    _serverAddressLabel->setObjectName(QStringLiteral("serverAddressLabel"));
    _serverAddressLabel->setTextFormat(Qt::PlainText);
    _serverAddressLabel->setWordWrap(true);
    _serverAddressLabel->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    localPathLabel = new ElidedLabel(this);
    localPathLabel->setObjectName(QStringLiteral("localPathLabel"));
    localPathLabel->setElideMode(Qt::ElideMiddle);
    localPathLabel->setAlignment(Qt::AlignCenter);
    localPathLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    localPathLabel->setTextFormat(Qt::PlainText);
    grid->addWidget(_serverAddressLabel, 3, 1);
    grid->addWidget(localPathLabel, 3, 3);
    _lFreeSpace = new QLabel(this);
    _lFreeSpace->setObjectName(QStringLiteral("lFreeSpace"));
    _lFreeSpace->setWordWrap(true);
    _lFreeSpace->setAlignment(Qt::AlignCenter);
    grid->addWidget(_lFreeSpace, 4, 3);
    _pbSelectLocalFolder = new QPushButton(tr("Choose different folder"), this);
    _pbSelectLocalFolder->setObjectName(QStringLiteral("pbSelectLocalFolder"));
    _lLocal->setBuddy(_pbSelectLocalFolder);
    grid->addWidget(_pbSelectLocalFolder, 5, 3);
    grid->setColumnStretch(1, 2);
    grid->setColumnStretch(2, 1);
    grid->setColumnStretch(3, 2);
    layout->addLayout(grid);

    auto *strategy = new QVBoxLayout;
    auto *everythingRow = new QHBoxLayout;
    _rSyncEverything = new QRadioButton(tr("Synchronize everything from server"), this);
    _rSyncEverything->setObjectName(QStringLiteral("rSyncEverything"));
    _rSyncEverything->setChecked(true);
    _lSyncEverythingSizeLabel = new QLabel(this);
    everythingRow->addWidget(_rSyncEverything);
    everythingRow->addWidget(_lSyncEverythingSizeLabel);
    everythingRow->addStretch(1);
    strategy->addLayout(everythingRow);
    auto *sizeRow = new QHBoxLayout;
    sizeRow->addSpacing(20);
    _confCheckBoxSize = new QCheckBox(tr("Ask before syncing folders larger than"), this);
    _confCheckBoxSize->setObjectName(QStringLiteral("confCheckBoxSize"));
    _confSpinBox = new QSpinBox(this);
    _confSpinBox->setMaximum(999999);
    _confSpinBox->setValue(99);
    _confTraillingSizeLabel = new QLabel(tr("MB"), this);
    sizeRow->addWidget(_confCheckBoxSize);
    sizeRow->addWidget(_confSpinBox);
    sizeRow->addWidget(_confTraillingSizeLabel);
    sizeRow->addStretch(1);
    strategy->addLayout(sizeRow);
    auto *externalRow = new QHBoxLayout;
    externalRow->addSpacing(20);
    _confCheckBoxExternal = new QCheckBox(tr("Ask before syncing external storages"), this);
    _confCheckBoxExternal->setObjectName(QStringLiteral("confCheckBoxExternal"));
    externalRow->addWidget(_confCheckBoxExternal);
    externalRow->addStretch(1);
    strategy->addLayout(externalRow);
    auto *selectiveRow = new QHBoxLayout;
    _rSelectiveSync = new QRadioButton(this);
    _rSelectiveSync->setObjectName(QStringLiteral("rSelectiveSync"));
    _bSelectiveSync = new QPushButton(tr("Choose what to sync"), this);
    _bSelectiveSync->setObjectName(QStringLiteral("bSelectiveSync"));
    _lSelectiveSyncSizeLabel = new QLabel(this);
    selectiveRow->addWidget(_rSelectiveSync);
    selectiveRow->addWidget(_bSelectiveSync);
    selectiveRow->addWidget(_lSelectiveSyncSizeLabel);
    selectiveRow->addStretch(1);
    strategy->addLayout(selectiveRow);
    _rVirtualFileSync = new QRadioButton(this);
    _rVirtualFileSync->setObjectName(QStringLiteral("rVirtualFileSync"));
    strategy->addWidget(_rVirtualFileSync);
    layout->addLayout(strategy);

    _resolutionWidget = new QWidget(this);
    auto *resolutionLayout = new QVBoxLayout(_resolutionWidget);
    resolutionLayout->setSpacing(6);
    _syncModeLabel = new QLabel(_resolutionWidget);
    _syncModeLabel->setObjectName(QStringLiteral("syncModeLabel"));
    QFont modeFont = _syncModeLabel->font();
    modeFont.setPointSize(9);
    modeFont.setBold(true);
    _syncModeLabel->setFont(modeFont);
    _syncModeLabel->setTextFormat(Qt::PlainText);
    _syncModeLabel->setAlignment(Qt::AlignCenter);
    _rKeepLocal = new QRadioButton(tr("Keep local data"), _resolutionWidget);
    _rKeepLocal->setObjectName(QStringLiteral("rKeepLocal"));
    _rKeepLocal->setChecked(true);
    _cbSyncFromScratch = new QRadioButton(tr("Erase local folder and start a clean sync"), _resolutionWidget);
    _cbSyncFromScratch->setObjectName(QStringLiteral("cbSyncFromScratch"));
    _cbSyncFromScratch->setToolTip(
        tr("<html><head/><body><p>If this box is checked, existing content in the local folder will be erased to "
           "start a clean sync from the server.</p><p>Do not check this if the local content should be uploaded to "
           "the servers folder.</p></body></html>"));
    for (QWidget *w : {static_cast<QWidget *>(_syncModeLabel), static_cast<QWidget *>(_rKeepLocal),
             static_cast<QWidget *>(_cbSyncFromScratch)}) {
        resolutionLayout->addWidget(w);
        auto policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }
    layout->addWidget(_resolutionWidget);
    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(_errorLabel);
    layout->addStretch(1);

    connect(_rSyncEverything, &QAbstractButton::toggled, _confCheckBoxSize, &QWidget::setEnabled);
    connect(_rSyncEverything, &QAbstractButton::toggled, _confSpinBox, &QWidget::setEnabled);
    connect(_rSyncEverything, &QAbstractButton::toggled, _confTraillingSizeLabel, &QWidget::setEnabled);
    connect(_rSyncEverything, &QAbstractButton::toggled, _confCheckBoxExternal, &QWidget::setEnabled);

    registerField(QStringLiteral("TBSyncFromScratch"), _cbSyncFromScratch);

    auto sizePolicy = busyIndicator->sizePolicy();
    sizePolicy.setRetainSizeWhenHidden(true);
    busyIndicator->setSizePolicy(sizePolicy);
    _resultLayout->addWidget(busyIndicator);
    stopSpinner();
    for (QLabel *label : {static_cast<QLabel *>(localPathLabel), _lFreeSpace, _lSyncEverythingSizeLabel,
             _lSelectiveSyncSizeLabel, _serverAddressLabel}) {
        WizardCommon::customizeHintLabel(label);
    }

    setButtonText(QWizard::FinishButton, tr("Connect"));

    auto *theme = Theme::instance();
    if (theme->enforceVirtualFilesSyncFolder()) {
        _rSyncEverything->setDisabled(true);
        _rSelectiveSync->setDisabled(true);
        _bSelectiveSync->setDisabled(true);
    }

    connect(_pbSelectLocalFolder, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotSelectFolder);
    connect(_rSyncEverything, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotSyncEverythingClicked);
    connect(_rSelectiveSync, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(_bSelectiveSync, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(_rVirtualFileSync, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotVirtualFileSyncClicked);
    connect(_rVirtualFileSync, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) {
            _lSelectiveSyncSizeLabel->clear();
            blacklist.clear();
        }
    });

    _lServerIcon->setPixmap(theme->applicationIcon().pixmap(64));
    if (theme->wizardHideExternalStorageConfirmationCheckbox()) {
        _confCheckBoxExternal->hide();
    }
    if (theme->wizardHideFolderSizeLimitCheckbox()) {
        _confCheckBoxSize->hide();
        _confSpinBox->hide();
        _confTraillingSizeLabel->hide();
    }
    _rVirtualFileSync->setText(
        tr("Use &virtual files instead of downloading content immediately %1")
            .arg(bestAvailableVfsMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)")));
    _rSelectiveSync->setCheckable(false);
    _rVirtualFileSync->setCheckable(false);
    if (bestAvailableVfsMode() == Vfs::WindowsCfApi) {
        selectSyncMode(_rVirtualFileSync);
    }
}

void TamberlyAdvancedSetupPage::selectSyncMode(QRadioButton *button)
{
    button->setCheckable(true);
    button->setChecked(true);
    if (button != _rSelectiveSync) {
        _rSelectiveSync->setCheckable(false);
    }
    if (button != _rVirtualFileSync) {
        _rVirtualFileSync->setCheckable(false);
    }
}

bool TamberlyAdvancedSetupPage::isComplete() const
{
    return localFolderAccepted && !creationPending;
}

void TamberlyAdvancedSetupPage::initializePage()
{
    WizardCommon::initErrorLabel(_errorLabel);
    if (!Theme::instance()->showVirtualFilesOption() || bestAvailableVfsMode() == Vfs::Off) {
        _rVirtualFileSync->hide();
    }
    creationPending = false;
    _lSelectiveSyncSizeLabel->clear();
    _lSyncEverythingSizeLabel->clear();

    QString goodLocalFolder =
        FolderMan::findGoodPathForNewSyncFolder(localFolder(), serverUrlWithUser(), FolderMan::PathReuse::NewPathOnly);
    const QString overrideLocalDir = ConfigFile().overrideLocalDir();
    if (!overrideLocalDir.isEmpty()) {
        goodLocalFolder = FolderMan::findGoodPathForNewSyncFolder(
            overrideLocalDir, serverUrlWithUser(), FolderMan::PathReuse::ExistingPathAllowed);
    }
    wizard->setProperty("localFolder", goodLocalFolder);
    refreshStatus();

    QTimer::singleShot(0, this, [this] {
        if (auto *finish = wizard->button(QWizard::FinishButton)) {
            finish->setFocus();
        }
    });

    if (const AccountPtr account = wizard->account()) {
        auto *quotaJob = new PropfindJob(account, remoteFolder, this);
        quotaJob->setProperties(QList<QByteArray>() << QByteArray(DavNamespaces::server) + ":size");
        connect(quotaJob, &PropfindJob::result, this, &TamberlyAdvancedSetupPage::slotQuotaRetrieved);
        quotaJob->start();
        _userNameLabel->setText(account->davDisplayName());
        const QString url = account->url().toString();
        const QUrl parsed(url);
        if (parsed.isValid()) {
            _serverAddressLabel->setText(url.mid(parsed.scheme().size() + 3));
        }
    }

    if (Theme::instance()->wizardSelectiveSyncDefaultNothing()) {
        blacklist = QStringList(QStringLiteral("/"));
        selectSyncMode(_rSelectiveSync);
        QTimer::singleShot(0, this, &TamberlyAdvancedSetupPage::slotSelectiveSyncClicked);
    }

    ConfigFile cfgFile;
    const auto newFolderLimit = cfgFile.newBigFolderSizeLimit();
    _confCheckBoxSize->setChecked(newFolderLimit.first);
    _confSpinBox->setValue(int(newFolderLimit.second));
    _confCheckBoxExternal->setChecked(cfgFile.confirmExternalStorage());

    slotStyleChanged();
    if (auto *next = qobject_cast<QPushButton *>(wizard->button(QWizard::NextButton))) {
        next->setDefault(true);
    }
}

QUrl TamberlyAdvancedSetupPage::serverUrlWithUser() const
{
    QUrl url(wizard->tbUrl());
    if (wizard->account() && wizard->account()->credentials()) {
        url.setUserName(wizard->account()->credentials()->user());
    }
    return url;
}

void TamberlyAdvancedSetupPage::refreshStatus()
{
    const QString locFolder = localFolder();
    auto *folderMan = FolderMan::instance();
    QString errorStr;
    if (folderMan) {
        const auto result = folderMan->checkPathValidityForNewFolder(locFolder, serverUrlWithUser());
        errorStr = result.second;
        localFolderAccepted = errorStr.isEmpty() || result.first == FolderMan::PathSyncedFromSameServer;
    } else {
        localFolderAccepted = !locFolder.isEmpty();
    }

    QString t;
    if (!remoteFolder.isEmpty() && remoteFolder != QLatin1String("/")) {
        t = tr("%1 folder \"%2\" is synced to local folder \"%3\"")
                .arg(Theme::instance()->appNameGUI(), remoteFolder, QDir::toNativeSeparators(locFolder));
        _rSyncEverything->setText(tr("Sync the folder \"%1\"").arg(remoteFolder));
    }
    const bool dirNotEmpty =
        !QDir(locFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
    if (dirNotEmpty) {
        t += tr("Warning: The local folder is not empty. Pick a resolution!");
    }
    _syncModeLabel->setVisible(dirNotEmpty);
    _rKeepLocal->setVisible(dirNotEmpty);
    _cbSyncFromScratch->setVisible(dirNotEmpty);

    localPathLabel->setText(QDir::toNativeSeparators(locFolder));
    _lFreeSpace->setText(
        tr("%1 free space", "%1 gets replaced with the size and a matching unit. Example: 3 MB or 5 GB")
            .arg(Utility::octetsToString(availableLocalSpace())));
    _syncModeLabel->setText(t);
    _syncModeLabel->setFixedHeight(_syncModeLabel->sizeHint().height());

    const QString lfError = checkLocalSpace(_rSyncEverything->isChecked() ? remoteFolderSize : selectedSize);
    if (!lfError.isEmpty()) {
        errorStr = lfError;
    }
    setErrorString(errorStr);
}

qint64 TamberlyAdvancedSetupPage::availableLocalSpace() const
{
    // A folder that does not exist yet will be made on the volume of its nearest
    // existing ancestor: that volume's free space is the one that counts.
    QString localDir = localFolder();
    while (!localDir.isEmpty() && !QDir(localDir).exists()) {
        const QString parent = QFileInfo(localDir).path();
        if (parent == localDir) {
            break;
        }
        localDir = parent;
    }
    return Utility::freeDiskSpace(localDir);
}

QString TamberlyAdvancedSetupPage::checkLocalSpace(qint64 remoteSize) const
{
    return availableLocalSpace() > remoteSize ? QString() : tr("There isn't enough free space in the local folder!");
}

void TamberlyAdvancedSetupPage::slotQuotaRetrieved(const QVariantMap &result)
{
    remoteFolderSize = qint64(result.value(QStringLiteral("size")).toDouble());
    _lSyncEverythingSizeLabel->setText(tr("(%1)").arg(Utility::octetsToString(remoteFolderSize)));
    refreshStatus();
}

int TamberlyAdvancedSetupPage::nextId() const
{
    return -1;
}

QString TamberlyAdvancedSetupPage::localFolder() const
{
    return wizard->property("localFolder").toString();
}

QStringList TamberlyAdvancedSetupPage::selectiveSyncBlacklist() const
{
    return blacklist;
}

bool TamberlyAdvancedSetupPage::useVirtualFileSync() const
{
    return _rVirtualFileSync->isChecked();
}

bool TamberlyAdvancedSetupPage::isConfirmBigFolderChecked() const
{
    return _rSyncEverything->isChecked() && _confCheckBoxSize->isChecked();
}

bool TamberlyAdvancedSetupPage::validatePage()
{
    if (useVirtualFileSync()) {
        const auto availability = Vfs::checkAvailability(localFolder());
        if (!availability) {
            UserPrompt::tell(UserPrompt::Kind::Warning, tr("Virtual files are not available for the selected folder"),
                availability.error(), this);
            return false;
        }
    }

    if (foldersCreated) {
        creationPending = false;
        emit completeChanged();
        stopSpinner();
        return true;
    }

    setErrorString(QString());
    creationPending = true;
    startSpinner();
    emit completeChanged();

    if (_rSyncEverything->isChecked()) {
        ConfigFile cfgFile;
        cfgFile.setNewBigFolderSizeLimit(_confCheckBoxSize->isChecked(), _confSpinBox->value());
        cfgFile.setConfirmExternalStorage(_confCheckBoxExternal->isChecked());
    }
    emit createLocalAndRemoteFolders(localFolder(), remoteFolder);
    return false;
}

void TamberlyAdvancedSetupPage::setErrorString(const QString &err)
{
    if (err.isEmpty()) {
        _errorLabel->setVisible(false);
    } else {
        _errorLabel->setVisible(true);
        _errorLabel->setText(err);
    }
    creationPending = false;
    emit completeChanged();
}

QString TamberlyAdvancedSetupPage::errorText() const
{
    return _errorLabel->text();
}

bool TamberlyAdvancedSetupPage::isErrorShown() const
{
    return !_errorLabel->isHidden();
}

void TamberlyAdvancedSetupPage::markFoldersCreated()
{
    creationPending = false;
    foldersCreated = true;
    stopSpinner();
    emit completeChanged();
}

void TamberlyAdvancedSetupPage::startSpinner()
{
    _resultLayout->setEnabled(true);
    busyIndicator->setVisible(true);
    busyIndicator->startAnimation();
}

void TamberlyAdvancedSetupPage::stopSpinner()
{
    _resultLayout->setEnabled(false);
    busyIndicator->setVisible(false);
    busyIndicator->stopAnimation();
}

void TamberlyAdvancedSetupPage::setRemoteFolder(const QString &folder)
{
    if (!folder.isEmpty()) {
        remoteFolder = folder;
    }
}

void TamberlyAdvancedSetupPage::slotSelectFolder()
{
    const QString dir = UserPrompt::getExistingDirectory(tr("Local Sync Folder"), QDir::homePath());
    if (!dir.isEmpty()) {
        wizard->setProperty("localFolder", dir);
        refreshStatus();
    }
    setErrorString(checkLocalSpace(_rSyncEverything->isChecked() ? remoteFolderSize : selectedSize));
}

void TamberlyAdvancedSetupPage::slotSyncEverythingClicked()
{
    _lSelectiveSyncSizeLabel->clear();
    selectSyncMode(_rSyncEverything);
    blacklist.clear();
    setErrorString(checkLocalSpace(remoteFolderSize));
}

void TamberlyAdvancedSetupPage::slotSelectiveSyncClicked()
{
    const AccountPtr account = wizard->account();
    if (!account) {
        return;
    }
    auto *dlg = new SelectiveSyncDialog(account, remoteFolder, blacklist, this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    connect(dlg, &QDialog::finished, this, [this, dlg](int result) {
        bool updateBlacklist = false;
        if (result == QDialog::Accepted) {
            blacklist = dlg->createBlackList();
            updateBlacklist = true;
        } else if (blacklist == QStringList(QStringLiteral("/"))) {
            blacklist = dlg->oldBlackList();
            updateBlacklist = true;
        }
        if (updateBlacklist) {
            if (blacklist.isEmpty()) {
                selectSyncMode(_rSyncEverything);
                _lSelectiveSyncSizeLabel->clear();
            } else {
                const QSignalBlocker blocker(_rSelectiveSync);
                selectSyncMode(_rSelectiveSync);
                const qint64 size = dlg->estimatedSize();
                _lSelectiveSyncSizeLabel->setText(size > 0 ? tr("(%1)").arg(Utility::octetsToString(size)) : QString());
            }
        }
        refreshStatus();
    });
    dlg->open();
}

void TamberlyAdvancedSetupPage::slotVirtualFileSyncClicked()
{
    if (_rVirtualFileSync->isChecked()) {
        return;
    }
    TamberlyWizard::confirmExperimentalVirtualFiles(this, [this](bool enable) {
        if (enable) {
            selectSyncMode(_rVirtualFileSync);
        }
    });
}

void TamberlyAdvancedSetupPage::slotStyleChanged()
{
    busyIndicator->setColor(Theme::isDarkColor(palette().color(QPalette::Window)) ? Qt::white : Qt::black);
    constexpr int localPictureSize = 48;
    _lLocal->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(localPictureSize));
}

} // namespace TBK
