/*
 * The wizard's last page: picks the local folder and the sync mode, then has the folders created.
 * The chosen path lives in the wizard's "localFolder" property, and refreshStatus derives the
 * messages, the warning about a non-empty folder and localFolderAccepted from it. The size and
 * avatar requests started on entry answer later and update the page. Finishing takes two passes:
 * validatePage first emits createLocalAndRemoteFolders and holds the wizard, and lets it go once
 * markFoldersCreated has been called. Changes to localFolderAccepted or creationPending need a
 * completeChanged signal, or the wizard's buttons keep their old state.
 */
#include "wizard/tamberlyadvancedsetuppage.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "base/qprogressindicator.h"
#include "base/userprompt.h"
#include "base/wizardcommon.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "davnamespaces.h"
#include "folders/folderman.h"
#include "networkjobs/avatarjob.h"
#include "networkjobs/propfindjob.h"
#include "settings/elidedlabel.h"
#include "settings/selectivesyncdialog.h"
#include "utility.h"
#include "vfs.h"
#include "wizard/tamberlywizard.h"

#include "ui_tamberlyadvancedsetuppage.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>

namespace TBK {

namespace {
constexpr int avatarTimeoutMs = 20000;
} // namespace

TamberlyAdvancedSetupPage::TamberlyAdvancedSetupPage(TamberlyWizard *wizard)
    : QWizardPage()
    , wizard(wizard)
    , busyIndicator(new QProgressIndicator(this))
    , _ui(std::make_unique<Ui::TamberlyAdvancedSetupPage>())
{
    _ui->setupUi(this);
    _ui->localPathLabel->setElideMode(Qt::ElideMiddle);
    // The resolution's parts come and go with the local folder's content; the page
    // below them keeps its place.
    for (QWidget *w : {static_cast<QWidget *>(_ui->syncModeLabel), static_cast<QWidget *>(_ui->rKeepLocal),
             static_cast<QWidget *>(_ui->cbSyncFromScratch)}) {
        auto policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }

    connect(_ui->rSyncEverything, &QAbstractButton::toggled, _ui->confCheckBoxSize, &QWidget::setEnabled);
    connect(_ui->rSyncEverything, &QAbstractButton::toggled, _ui->confSpinBox, &QWidget::setEnabled);
    connect(_ui->rSyncEverything, &QAbstractButton::toggled, _ui->confTraillingSizeLabel, &QWidget::setEnabled);
    connect(_ui->rSyncEverything, &QAbstractButton::toggled, _ui->confCheckBoxExternal, &QWidget::setEnabled);

    // Lets the wizard's other pages and code read this choice through QWizard::field under that
    // name.
    registerField(QStringLiteral("TBSyncFromScratch"), _ui->cbSyncFromScratch);

    auto sizePolicy = busyIndicator->sizePolicy();
    sizePolicy.setRetainSizeWhenHidden(true);
    busyIndicator->setSizePolicy(sizePolicy);
    _ui->resultLayout->addWidget(busyIndicator);
    stopSpinner();
    WizardCommon::setupTopAndBottomMedia(_ui->topLabel, _ui->bottomLabel);
    customizeHintLabels();

    setButtonText(QWizard::FinishButton, tr("Connect"));

    auto *theme = Theme::instance();
    if (theme->enforceVirtualFilesSyncFolder()) {
        _ui->rSyncEverything->setDisabled(true);
        _ui->rSelectiveSync->setDisabled(true);
        _ui->bSelectiveSync->setDisabled(true);
    }

    connect(_ui->pbSelectLocalFolder, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotSelectFolder);
    connect(
        _ui->rSyncEverything, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotSyncEverythingClicked);
    connect(_ui->rSelectiveSync, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(_ui->bSelectiveSync, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(
        _ui->rVirtualFileSync, &QAbstractButton::clicked, this, &TamberlyAdvancedSetupPage::slotVirtualFileSyncClicked);
    // Bound to toggled and not to clicked, so it also runs when selectSyncMode checks the button
    // from code. The exclusions of an earlier selective choice have no place in this mode.
    connect(_ui->rVirtualFileSync, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) {
            _ui->lSelectiveSyncSizeLabel->clear();
            blacklist.clear();
        }
    });

    _ui->lServerIcon->setPixmap(theme->applicationIcon().pixmap(64));
    if (theme->wizardHideExternalStorageConfirmationCheckbox()) {
        _ui->confCheckBoxExternal->hide();
    }
    if (theme->wizardHideFolderSizeLimitCheckbox()) {
        _ui->confCheckBoxSize->hide();
        _ui->confSpinBox->hide();
        _ui->confTraillingSizeLabel->hide();
    }
    _ui->rVirtualFileSync->setText(
        tr("Use &virtual files instead of downloading content immediately %1")
            .arg(bestAvailableVfsMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)")));
    // An uncheckable button still emits clicked but doesn't take the mark. The click slots can
    // thus ask first, through the folder dialog or the confirmation, and the earlier mode stays
    // marked if the user declines.
    _ui->rSelectiveSync->setCheckable(false);
    _ui->rVirtualFileSync->setCheckable(false);
    if (bestAvailableVfsMode() == Vfs::WindowsCfApi) {
        selectSyncMode(_ui->rVirtualFileSync);
    }
}

TamberlyAdvancedSetupPage::~TamberlyAdvancedSetupPage() = default;

QRadioButton *TamberlyAdvancedSetupPage::syncFromScratchButton() const
{
    return _ui->cbSyncFromScratch;
}

// Marks one mode and makes the other two-step modes uncheckable again, so that their next click
// asks once more. rSyncEverything needs no question and is left checkable.
void TamberlyAdvancedSetupPage::selectSyncMode(QRadioButton *button)
{
    // Must come first: setChecked is ignored on a button that isn't checkable.
    button->setCheckable(true);
    button->setChecked(true);
    if (button != _ui->rSelectiveSync) {
        _ui->rSelectiveSync->setCheckable(false);
    }
    if (button != _ui->rVirtualFileSync) {
        _ui->rVirtualFileSync->setCheckable(false);
    }
}

// QWizard asks this again on completeChanged. The button is off while the folder is refused and
// while a creation is under way, which prevents a second start.
bool TamberlyAdvancedSetupPage::isComplete() const
{
    return localFolderAccepted && !creationPending;
}

void TamberlyAdvancedSetupPage::initializePage()
{
    WizardCommon::initErrorLabel(_ui->errorLabel);
    if (!Theme::instance()->showVirtualFilesOption() || bestAvailableVfsMode() == Vfs::Off) {
        _ui->rVirtualFileSync->hide();
    }
    // The page may be entered again after an attempt that was left unfinished.
    creationPending = false;
    _ui->lSelectiveSyncSizeLabel->clear();
    _ui->lSyncEverythingSizeLabel->clear();

    QString goodLocalFolder =
        FolderMan::findGoodPathForNewSyncFolder(localFolder(), serverUrlWithUser(), FolderMan::PathReuse::NewPathOnly);
    const QString overrideLocalDir = ConfigFile().overrideLocalDir();
    // A configured folder replaces the suggestion and, unlike it, may be one that already exists.
    if (!overrideLocalDir.isEmpty()) {
        goodLocalFolder = FolderMan::findGoodPathForNewSyncFolder(
            overrideLocalDir, serverUrlWithUser(), FolderMan::PathReuse::ExistingPathAllowed);
    }
    // Must be stored before refreshStatus, which reads the path back through localFolder().
    wizard->setProperty("localFolder", goodLocalFolder);
    refreshStatus();

    // Runs when control is back in the event loop, after the page change that called this method,
    // so that change can't take the focus away again.
    QTimer::singleShot(0, this, [this] {
        if (auto *finish = wizard->button(QWizard::FinishButton)) {
            finish->setFocus();
        }
    });

    if (const AccountPtr account = wizard->account()) {
        // Asks the server for the size of the remote folder; slotQuotaRetrieved takes the answer
        // and repeats the space check.
        auto *quotaJob = new PropfindJob(account, remoteFolder, this);
        quotaJob->setProperties(QList<QByteArray>() << QByteArray(DavNamespaces::server) + ":size");
        connect(quotaJob, &PropfindJob::result, this, &TamberlyAdvancedSetupPage::slotQuotaRetrieved);
        quotaJob->start();
        fetchAvatar(account);
        _ui->userNameLabel->setText(account->davDisplayName());
        const QString url = account->url().toString();
        const QUrl parsed(url);
        if (parsed.isValid()) {
            // Cuts the scheme and the "://" behind it: for https that is 5 + 3 = 8 characters,
            // leaving the host and what follows.
            _ui->serverAddressLabel->setText(url.mid(parsed.scheme().size() + 3));
        }
    }

    if (Theme::instance()->wizardSelectiveSyncDefaultNothing()) {
        // The single entry "/" excludes everything, so nothing is synced until the user picks
        // folders. The dialog opens after this method has returned; cancelling it is treated
        // specially while this entry stands.
        blacklist = QStringList(QStringLiteral("/"));
        selectSyncMode(_ui->rSelectiveSync);
        QTimer::singleShot(0, this, &TamberlyAdvancedSetupPage::slotSelectiveSyncClicked);
    }

    ConfigFile cfgFile;
    const auto newFolderLimit = cfgFile.newBigFolderSizeLimit();
    // The first part of the pair says whether to ask about big folders, the second is the limit.
    _ui->confCheckBoxSize->setChecked(newFolderLimit.first);
    _ui->confSpinBox->setValue(int(newFolderLimit.second));
    _ui->confCheckBoxExternal->setChecked(cfgFile.confirmExternalStorage());

    slotStyleChanged();
    if (auto *next = qobject_cast<QPushButton *>(wizard->button(QWizard::NextButton))) {
        next->setDefault(true);
    }

    // Deferred so that the wizard is not accepted in the middle of setting up its own page.
    if (Theme::instance()->forceOverrideServerUrl()) {
        QTimer::singleShot(0, this, &TamberlyAdvancedSetupPage::applyForcedOverride);
    }
}

void TamberlyAdvancedSetupPage::applyForcedOverride()
{
    // The address and folder given on a command line serve the account they set up,
    // not every later one: they go once the wizard made its account (with or without
    // its folders). A wizard closed before keeps them for the next try.
    connect(wizard, &QDialog::accepted, this, &TamberlyAdvancedSetupPage::clearStoredOverrides, Qt::UniqueConnection);
    connect(wizard, &TamberlyWizard::skipFolderConfiguration, this, &TamberlyAdvancedSetupPage::clearStoredOverrides,
        Qt::UniqueConnection);
    // A given folder is taken without a click, as "Connect" would take it; only a folder
    // the page accepts, or the user would not see why it is refused.
    if (!ConfigFile().overrideLocalDir().isEmpty() && wizard->currentPage() == this && isComplete()) {
        wizard->accept();
    }
}

void TamberlyAdvancedSetupPage::clearStoredOverrides()
{
    ConfigFile cfg;
    cfg.setOverrideServerUrl(QString());
    cfg.setOverrideLocalDir(QString());
    Theme::instance()->restoreBrandingServerOverride();
}

void TamberlyAdvancedSetupPage::fetchAvatar(const AccountPtr &account)
{
    // The program's icon stands in until the picture is there, and stays when there is none.
    _ui->lServerIcon->setPixmap(Theme::instance()->applicationIcon().pixmap(32));
    const bool highDpi = devicePixelRatioF() > 1.0;
    // Two sizes are enough: a scale of 1.25 already asks for 64 pixels, a scale of 1 for 32.
    const int size = highDpi ? 64 : 32;
    // From the account's own server only: the job keeps its redirects there.
    auto *job = new AvatarJob(account, account->davUser(), size, this);
    job->setTimeout(avatarTimeoutMs);
    connect(job, &AvatarJob::avatarPixmap, this, [this, size](const QImage &image) {
        if (image.isNull()) {
            return;
        }
        // A server may answer with a larger picture than asked for: the label shows the size
        // asked for.
        const QImage fitting = image.width() > size || image.height() > size
            ? image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            : image;
        _ui->lServerIcon->setPixmap(QPixmap::fromImage(AvatarJob::makeCircularAvatar(fitting)));
    });
    job->start();
}

// The address handed to FolderMan's path checks. The user name is added once the account has
// credentials; until then the address stays as the wizard holds it.
QUrl TamberlyAdvancedSetupPage::serverUrlWithUser() const
{
    QUrl url(wizard->tbUrl());
    if (wizard->account() && wizard->account()->credentials()) {
        url.setUserName(wizard->account()->credentials()->user());
    }
    return url;
}

// Judges the present local folder anew and brings the labels in line with it. Call it after each
// change of the path or of the remote size. It ends in setErrorString, which clears
// creationPending and emits completeChanged, so localFolderAccepted has to be settled before that.
void TamberlyAdvancedSetupPage::refreshStatus()
{
    const QString locFolder = localFolder();
    auto *folderMan = FolderMan::instance();
    QString errorStr;
    if (folderMan) {
        const auto result = folderMan->checkPathValidityForNewFolder(locFolder, serverUrlWithUser());
        errorStr = result.second;
        // A path already synced from the same server is accepted although its message is still
        // shown; other messages block the page.
        localFolderAccepted = errorStr.isEmpty() || result.first == FolderMan::PathSyncedFromSameServer;
    } else {
        localFolderAccepted = !locFolder.isEmpty();
    }

    QString t;
    if (!remoteFolder.isEmpty() && remoteFolder != QLatin1String("/")) {
        t = tr("%1 folder \"%2\" is synced to local folder \"%3\"")
                .arg(Theme::instance()->appNameGUI(), remoteFolder, QDir::toNativeSeparators(locFolder));
        _ui->rSyncEverything->setText(tr("Sync the folder \"%1\"").arg(remoteFolder));
    }
    // Hidden and system entries count too, so a folder holding nothing but a dot file still brings
    // up the choice of a resolution. A folder that doesn't exist yet has no entries and counts as
    // empty.
    const bool dirNotEmpty =
        !QDir(locFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
    if (dirNotEmpty) {
        t += tr("Warning: The local folder is not empty. Pick a resolution!");
    }
    _ui->syncModeLabel->setVisible(dirNotEmpty);
    _ui->rKeepLocal->setVisible(dirNotEmpty);
    _ui->cbSyncFromScratch->setVisible(dirNotEmpty);

    _ui->localPathLabel->setText(QDir::toNativeSeparators(locFolder));
    _ui->lFreeSpace->setText(
        tr("%1 free space", "%1 gets replaced with the size and a matching unit. Example: 3 MB or 5 GB")
            .arg(Utility::octetsToString(availableLocalSpace())));
    _ui->syncModeLabel->setText(t);
    // Fixed after the text is set, because the hint depends on it.
    _ui->syncModeLabel->setFixedHeight(_ui->syncModeLabel->sizeHint().height());

    // Missing space takes the place of a path message on the label but leaves localFolderAccepted
    // alone, so by itself it doesn't block the page.
    const QString lfError = checkLocalSpace(_ui->rSyncEverything->isChecked() ? remoteFolderSize : selectedSize);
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
    // If just /home/u exists, /home/u/a/b is cut to /home/u/a and then to /home/u. A root is its
    // own parent, which ends the loop even where the root doesn't exist, such as a missing drive.
    while (!localDir.isEmpty() && !QDir(localDir).exists()) {
        const QString parent = QFileInfo(localDir).path();
        if (parent == localDir) {
            break;
        }
        localDir = parent;
    }
    return Utility::freeDiskSpace(localDir);
}

// Returns an empty string when the space suffices. The comparison is strict: free space equal to
// the remote size is already too little.
QString TamberlyAdvancedSetupPage::checkLocalSpace(qint64 remoteSize) const
{
    return availableLocalSpace() > remoteSize ? QString() : tr("There isn't enough free space in the local folder!");
}

void TamberlyAdvancedSetupPage::slotQuotaRetrieved(const QVariantMap &result)
{
    // An answer without a size gives 0. The sum of the page is checked again below because the
    // earlier check ran without this number.
    remoteFolderSize = qint64(result.value(QStringLiteral("size")).toDouble());
    _ui->lSyncEverythingSizeLabel->setText(tr("(%1)").arg(Utility::octetsToString(remoteFolderSize)));
    refreshStatus();
}

int TamberlyAdvancedSetupPage::nextId() const
{
    // Tells QWizard that no page follows, so it offers Finish here.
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
    return _ui->rVirtualFileSync->isChecked();
}

// The limit belongs to syncing everything; in the other modes a ticked box is ignored.
bool TamberlyAdvancedSetupPage::isConfirmBigFolderChecked() const
{
    return _ui->rSyncEverything->isChecked() && _ui->confCheckBoxSize->isChecked();
}

// Returning false holds the wizard on the page. The first pass starts the creation and returns
// false; its outcome arrives through markFoldersCreated or setErrorString. A later pass finds
// foldersCreated set and returns true. The check for virtual files comes first in both passes.
bool TamberlyAdvancedSetupPage::validatePage()
{
    if (useVirtualFileSync()) {
        const auto availability = Vfs::checkAvailability(localFolder());
        if (!availability) {
            UserPrompt::notify(UserPrompt::Kind::Warning, tr("Virtual files are not available for the selected folder"),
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

    // Has to precede the next line, since setErrorString puts creationPending back to false.
    setErrorString(QString());
    creationPending = true;
    startSpinner();
    emit completeChanged();

    // Saved before the signal, so that directly connected receivers already find the new settings.
    // The other modes leave the stored values untouched.
    if (_ui->rSyncEverything->isChecked()) {
        ConfigFile cfgFile;
        cfgFile.setNewBigFolderSizeLimit(_ui->confCheckBoxSize->isChecked(), _ui->confSpinBox->value());
        cfgFile.setConfirmExternalStorage(_ui->confCheckBoxExternal->isChecked());
    }
    emit createLocalAndRemoteFolders(localFolder(), remoteFolder);
    return false;
}

// Also ends a pending creation, so reporting a failure makes the page usable again. An empty text
// hides the label without clearing it: errorText may still return the previous message, and
// isErrorShown tells whether it counts.
void TamberlyAdvancedSetupPage::setErrorString(const QString &err)
{
    if (err.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(err);
    }
    creationPending = false;
    emit completeChanged();
}

QString TamberlyAdvancedSetupPage::errorText() const
{
    return _ui->errorLabel->text();
}

bool TamberlyAdvancedSetupPage::isErrorShown() const
{
    // isHidden looks at the label's own state, whereas isVisible would also be false while the
    // page itself is not on screen.
    return !_ui->errorLabel->isHidden();
}

// Records the success but doesn't move the wizard on; that takes another validation, which then
// passes.
void TamberlyAdvancedSetupPage::markFoldersCreated()
{
    creationPending = false;
    foldersCreated = true;
    stopSpinner();
    emit completeChanged();
}

void TamberlyAdvancedSetupPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    busyIndicator->setVisible(true);
    busyIndicator->startAnimation();
}

void TamberlyAdvancedSetupPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    busyIndicator->setVisible(false);
    busyIndicator->stopAnimation();
}

void TamberlyAdvancedSetupPage::setRemoteFolder(const QString &folder)
{
    // An empty name keeps the folder set before.
    if (!folder.isEmpty()) {
        remoteFolder = folder;
    }
}

void TamberlyAdvancedSetupPage::slotSelectFolder()
{
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::ExistingFolder;
    request.title = tr("Local Sync Folder");
    request.defaultValue = QDir::homePath();
    // Over the wizard, which waits for the choice as it did for a box of its own loop.
    UserPrompt::open(
        request, this,
        [this](const QVariant &answer) {
            const QString dir = answer.toString();
            // An empty answer means that no folder was chosen, and the present one stays.
            if (!dir.isEmpty()) {
                wizard->setProperty("localFolder", dir);
                refreshStatus();
            }
            setErrorString(checkLocalSpace(_ui->rSyncEverything->isChecked() ? remoteFolderSize : selectedSize));
        },
        this);
}

void TamberlyAdvancedSetupPage::slotSyncEverythingClicked()
{
    _ui->lSelectiveSyncSizeLabel->clear();
    selectSyncMode(_ui->rSyncEverything);
    // Nothing is excluded in this mode, so the list of an earlier selective choice must go.
    blacklist.clear();
    setErrorString(checkLocalSpace(remoteFolderSize));
}

// Opens the folder dialog without blocking and settles the mode when it finishes. The button took
// no mark from the click, so a plain cancel leaves the mode as it was.
void TamberlyAdvancedSetupPage::slotSelectiveSyncClicked()
{
    const AccountPtr account = wizard->account();
    if (!account) {
        return;
    }
    auto *dlg = new SelectiveSyncDialog(account, remoteFolder, blacklist, this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    // WA_DeleteOnClose deletes the dialog through the event loop, so it can still be read in this
    // handler.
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
            // An empty list excludes nothing, which is the same as syncing everything, so that
            // mode is marked.
            if (blacklist.isEmpty()) {
                selectSyncMode(_ui->rSyncEverything);
                _ui->lSelectiveSyncSizeLabel->clear();
            } else {
                // Keeps this button's toggled signal from going out when the mode is marked from
                // code.
                const QSignalBlocker blocker(_ui->rSelectiveSync);
                selectSyncMode(_ui->rSelectiveSync);
                const qint64 size = dlg->estimatedSize();
                _ui->lSelectiveSyncSizeLabel->setText(
                    size > 0 ? tr("(%1)").arg(Utility::octetsToString(size)) : QString());
            }
        }
        refreshStatus();
    });
    dlg->open();
}

// The mode changes when the confirmation calls back with true; a refusal leaves the former mode
// marked. The blacklist needs no clearing here, as the button's toggled handler does that.
void TamberlyAdvancedSetupPage::slotVirtualFileSyncClicked()
{
    if (_ui->rVirtualFileSync->isChecked()) {
        return;
    }
    TamberlyWizard::confirmExperimentalVirtualFiles(this, [this](bool enable) {
        if (enable) {
            selectSyncMode(_ui->rVirtualFileSync);
        }
    });
}

void TamberlyAdvancedSetupPage::customizeHintLabels()
{
    for (QLabel *label : {static_cast<QLabel *>(_ui->localPathLabel), _ui->lFreeSpace, _ui->lSyncEverythingSizeLabel,
             _ui->lSelectiveSyncSizeLabel, _ui->serverAddressLabel}) {
        WizardCommon::customizeHintLabel(label);
    }
}

void TamberlyAdvancedSetupPage::slotStyleChanged()
{
    // White on a dark window and black on a light one keeps the indicator readable after a change
    // of palette.
    busyIndicator->setColor(Theme::isDarkColor(palette().color(QPalette::Window)) ? Qt::white : Qt::black);
    // Softened from the colours of the moment, or they stay those of the desktop's old scheme.
    customizeHintLabels();
    constexpr int localPictureSize = 48;
    _ui->lLocal->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(localPictureSize));
}

} // namespace TBK
