// The account page's actions on its synced folders: context menus, adding, removing,
// pausing, syncing, availability, virtual files, new folders and ignored files.

#include "settings/accountsettings.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "filesystembase.h"
#include "folders/folder.h"
#include "folders/folderdefinition.h"
#include "folders/folderman.h"
#include "folderwizard/folderwizard.h"
#include "folderwizard/vfsconfirmation.h"
#include "settings/accountencryptionpanel.h"
#include "settings/foldercreationdialog.h"
#include "settings/folderstatusview.h"
#include "settings/ignorelisttablewidget.h"
#include "utility.h"
#include "vfs.h"

#include "ui_accountsettings.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLoggingCategory>
#include <QMenu>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

namespace TBK {

// Turns a click in the folder tree into a change on one Folder. Context-menu entries lead to slots
// that mostly take no folder argument: they read the tree's current row and look its alias up in
// FolderMan when they run. Changes go to the folder, its journal or its vfs object, usually
// followed by a scheduled sync. Questions are answered through callbacks, which hold an alias or a
// QPointer because the folder may be gone by then. Adding a folder holds syncing off while the
// wizard is open, and a virtual-files switch on a busy folder waits for syncFinished.
Q_DECLARE_LOGGING_CATEGORY(lcAccountSettings)

Folder *AccountSettings::selectedFolder(QString *alias) const
{
    // The alias is written out even when no folder matches it, and is empty when no row is
    // current. Callers can thus tell "nothing chosen" from "alias known, folder not found", as
    // slotEnableCurrentFolder does. The result is null in both cases, and also when FolderMan has
    // no instance.
    const auto selected = _form->_folderList->selectionModel()->currentIndex();
    const QString a = selected.isValid() ? selected.data(FolderStatusModel::FolderAliasRole).toString() : QString();
    if (alias) {
        *alias = a;
    }
    auto *folderMan = FolderMan::instance();
    return (folderMan && !a.isEmpty()) ? folderMan->folder(a) : nullptr;
}

// Builds the menu for a top-level folder row and hands subfolder rows to
// slotSubfolderContextMenuRequested. Rows of any other kind, and clicks on empty space, get no
// menu.
void AccountSettings::slotCustomContextMenuRequested(const QPoint &pos)
{
    auto *tv = _form->_folderList;
    const auto index = tv->indexAt(pos);
    if (!index.isValid()) {
        return;
    }
    if (_model->classify(index) == FolderStatusModel::SubFolderItem) {
        slotSubfolderContextMenuRequested(index, pos);
        return;
    }
    if (_model->classify(index) != FolderStatusModel::RootFolderItem) {
        return;
    }
    // The slots behind the entries take no index and act on the current row, so the clicked row
    // has to become current before the menu opens. Otherwise an entry such as the one for removal
    // could act on a different folder.
    tv->setCurrentIndex(index);
    const QString alias = index.data(FolderStatusModel::FolderAliasRole).toString();
    const bool folderPaused = index.data(FolderStatusModel::SyncPausedRole).toBool();
    const bool folderConnected = index.data(FolderStatusModel::AccountConnectedRole).toBool();
    auto *folderMan = FolderMan::instance();
    auto *folder = folderMan ? folderMan->folder(alias) : nullptr;
    if (!folder) {
        return;
    }

    // popup() returns at once, so the menu has to outlive this function. It is allocated on the
    // heap and deletes itself when it closes.
    auto *menu = new QMenu(tv);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction(tr("Open folder")), &QAction::triggered, this, &AccountSettings::slotOpenCurrentFolder);
    connect(menu->addAction(tr("Edit Ignored Files")), &QAction::triggered, this,
        &AccountSettings::slotEditCurrentIgnoredFiles);
    auto *createNew = menu->addAction(tr("Create new folder"));
    connect(createNew, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);
    // A new folder is made inside the local one, so the entry is greyed out while that path does
    // not exist on disk.
    createNew->setEnabled(QFile::exists(folder->path()));

    // Expanding the tree is what this entry does, through doExpand, so it is left out when the row
    // is open already. It is also left out when the folder reports no selective sync.
    if (!tv->isExpanded(index) && folder->supportsSelectiveSync()) {
        auto *ac = menu->addAction(tr("Choose what to sync"));
        ac->setEnabled(folderConnected);
        connect(ac, &QAction::triggered, this, &AccountSettings::doExpand);
    }
    if (!folderPaused) {
        auto *ac = menu->addAction(folder->isBusy() ? tr("Restart sync") : tr("Force sync now"));
        ac->setEnabled(folderConnected);
        connect(ac, &QAction::triggered, this, &AccountSettings::slotForceSyncCurrentFolder);
    }
    auto *pauseAction = menu->addAction(folderPaused ? tr("Resume sync") : tr("Pause sync"));
    // The lambda passes false explicitly: triggered carries a bool of its own, which a direct
    // connection would hand to the slot as its terminate argument.
    connect(pauseAction, &QAction::triggered, this, [this] { slotEnableCurrentFolder(false); });
    connect(menu->addAction(tr("Remove folder sync connection")), &QAction::triggered, this,
        &AccountSettings::slotRemoveCurrentFolder);

    if (folder->virtualFilesEnabled()) {
        auto *availabilityMenu = menu->addMenu(tr("Availability"));
        auto *keep = availabilityMenu->addAction(tr("Make always available locally"));
        // When the theme enforces virtual files, both pinning the whole folder locally and
        // switching the support off are greyed out. Freeing up space stays possible.
        keep->setEnabled(!Theme::instance()->enforceVirtualFilesSyncFolder());
        connect(keep, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::AlwaysLocal); });
        auto *free = availabilityMenu->addAction(tr("Free up local space"));
        connect(free, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::OnlineOnly); });

        auto *disable = menu->addAction(tr("Disable virtual file support …"));
        disable->setEnabled(!Theme::instance()->enforceVirtualFilesSyncFolder());
        connect(disable, &QAction::triggered, this, &AccountSettings::slotDisableVfsCurrentFolder);
    }
    const auto mode = bestAvailableVfsMode();
    // Offered only while virtual files are off and the path passes the availability check. With
    // WindowsCfApi as the best mode the entry appears without further conditions; with another
    // mode it needs the experimental options switched on in the configuration, and its text then
    // carries "(experimental)".
    if (Theme::instance()->showVirtualFilesOption() && !folder->virtualFilesEnabled() &&
        Vfs::checkAvailability(folder->path()) &&
        (mode == Vfs::WindowsCfApi || ConfigFile().showExperimentalOptions())) {
        const QString extra = mode == Vfs::WindowsCfApi ? QString() : tr("(experimental)");
        auto *enable = menu->addAction(tr("Enable virtual file support %1 …").arg(extra));
        enable->setEnabled(!Utility::isPathWindowsRarozPartitionRoot(folder->path()));
        connect(enable, &QAction::triggered, this, &AccountSettings::slotEnableVfsCurrentFolder);
    }
    menu->popup(tv->mapToGlobal(pos));
}

// Builds the menu for a row below a synced folder. The position argument is unused; the menu opens
// at the mouse cursor instead.
void AccountSettings::slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &)
{
    const QString path = _model->data(index, FolderStatusModel::FolderPathRole).toString();
    auto *info = _model->infoForIndex(index);
    if (!info) {
        return;
    }
    // Shown without an event loop of its own: the folder and the model's rows may go while
    // the menu is open, so its entries look them up again when chosen.
    auto *menu = new QMenu(_form->_folderList);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto *open = menu->addAction(tr("Open folder"));
    // A subfolder can be listed in the tree without a local copy, so opening it and creating a
    // folder in it depend on the path existing on disk.
    open->setEnabled(QFile::exists(path));
    connect(open, &QAction::triggered, this, &AccountSettings::slotOpenCurrentLocalSubFolder);

    const auto account = _accountState->account();
    // Encryption is offered when the server's capabilities allow it and neither this folder nor a
    // folder above it is encrypted already.
    if (account->capabilities().clientSideEncryptionAvailable() && !info->_isEncrypted &&
        !_model->isAnyAncestorEncrypted(index)) {
        auto *encrypt = menu->addAction(tr("Encrypt"));
        // A plain QModelIndex must not be kept across model changes. The persistent one follows
        // its row and turns invalid when the row is removed, in which case choosing the entry does
        // nothing.
        const QPersistentModelIndex row(index);
        connect(encrypt, &QAction::triggered, this, [this, row] {
            if (auto *chosen = row.isValid() ? _model->infoForIndex(row) : nullptr) {
                _encryptionPanel->markSubfolderEncrypted(chosen);
            }
        });
    }
    connect(menu->addAction(tr("Edit Ignored Files")), &QAction::triggered, this,
        &AccountSettings::slotEditCurrentLocalIgnoredFiles);
    auto *create = menu->addAction(tr("Create new folder"));
    create->setEnabled(QFile::exists(path));
    connect(create, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);

    if (info->_folder && info->_folder->virtualFilesEnabled()) {
        auto *availabilityMenu = menu->addMenu(tr("Availability"));
        // The journal lookup and the pin state use paths without a trailing slash, so
        // "Docs/Plans/" becomes "Docs/Plans" here.
        QString remotePath = info->_path;
        if (remotePath.endsWith(QLatin1Char('/'))) {
            remotePath.chop(1);
        }
        // For an encrypted folder the server-side name differs from the local one. When the
        // journal has a record under the mangled name, that record's path is used for the pin
        // state; when the lookup fails or finds nothing, rec stays invalid and the remote path is
        // used unchanged.
        SyncJournalFileRecord rec;
        if (!info->_folder->journalDb().getFileRecordByE2eMangledName(remotePath, &rec)) {
            qCWarning(lcAccountSettings) << "Could not get file record by E2E Mangled Name from local DB" << remotePath;
        }
        const QString p = rec.isValid() ? rec.path() : remotePath;
        // The pointer turns null if the folder is deleted while the menu is open, and
        // slotSetSubFolderAvailability returns early on null.
        const QPointer<Folder> folder(info->_folder);
        connect(availabilityMenu->addAction(tr("Make always available locally")), &QAction::triggered, this,
            [this, folder, p] { slotSetSubFolderAvailability(folder, p, PinState::AlwaysLocal); });
        connect(availabilityMenu->addAction(tr("Free up local space")), &QAction::triggered, this,
            [this, folder, p] { slotSetSubFolderAvailability(folder, p, PinState::OnlineOnly); });
    }
    menu->popup(QCursor::pos());
}

void AccountSettings::slotOpenCurrentFolder()
{
    QString alias;
    // Only the alias matters here, so the returned folder is ignored; whoever receives
    // openFolderAlias does the lookup.
    selectedFolder(&alias);
    if (!alias.isEmpty()) {
        emit openFolderAlias(alias);
    }
}

void AccountSettings::slotOpenCurrentLocalSubFolder()
{
    const auto selected = _form->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid() || _model->classify(selected) != FolderStatusModel::SubFolderItem) {
        return;
    }
    OpenExternal::openLocalFile(_model->data(selected, FolderStatusModel::FolderPathRole).toString());
}

void AccountSettings::slotScheduleCurrentFolder()
{
    if (auto *folder = selectedFolder()) {
        // FolderMan::instance() needs no check of its own: selectedFolder returns a folder only
        // when the instance exists.
        FolderMan::instance()->scheduleFolder(folder);
    }
}

void AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery()
{
    if (auto *folder = selectedFolder()) {
        // Both resets come before scheduling so that the run started by it already retries the
        // blacklisted files and asks the server for the full tree instead of relying on what the
        // journal remembers.
        folder->slotWipeErrorBlacklist();
        folder->journalDb().forceRemoteDiscoveryNextSync();
        FolderMan::instance()->scheduleFolder(folder);
    }
}

void AccountSettings::slotForceSyncCurrentFolder()
{
    if (auto *folder = selectedFolder()) {
        FolderMan::instance()->forceSyncForFolder(folder);
    }
}

// Toggles the pause state of the current folder. Pausing a folder in the middle of a sync first
// asks the user, and "Yes" calls this method again with terminate set, which skips the question
// and stops the run. Resuming a paused folder never asks.
void AccountSettings::slotEnableCurrentFolder(bool terminate)
{
    QString alias;
    auto *folder = selectedFolder(&alias);
    if (alias.isEmpty()) {
        return;
    }
    qCInfo(lcAccountSettings) << "Application: enable folder with alias " << alias;
    if (!folder) {
        return;
    }
    const bool currentlyPaused = folder->syncPaused();
    if (!currentlyPaused && !terminate && folder->isBusy()) {
        UserPrompt::Request request;
        request.kind = UserPrompt::Kind::Question;
        request.title = tr("Sync Running");
        request.text = tr("The syncing operation is running.<br/>Do you want to terminate it?");
        request.textFormat = Qt::RichText;
        // The numbers below are positions in this list: 0 is "Yes", 1 is "No". Changing the order
        // of the buttons means changing defaultButton, escapeButton and the index tested in the
        // callback with it.
        request.buttons = QStringList {tr("Yes"), tr("No")};
        request.buttonRoles = {UserPrompt::ButtonRole::Yes, UserPrompt::ButtonRole::No};
        request.defaultButton = 0;
        request.escapeButton = 1;
        UserPrompt::open(
            request, this,
            [this](const QVariant &answer) {
                if (UserPrompt::clicked(answer, 0)) {
                    slotEnableCurrentFolder(true);
                }
            },
            this);
        return;
    }
    // The running sync is stopped before the pause flag changes. For a folder that was not paused,
    // currentlyPaused is false, so the next step sets the flag to true.
    if (folder->isBusy() && terminate) {
        folder->slotTerminateSync();
    }
    folder->setSyncPaused(!currentlyPaused);
    _model->slotUpdateFolderState(folder);
}

void AccountSettings::slotRemoveCurrentFolder()
{
    QString alias;
    auto *folder = selectedFolder(&alias);
    const auto selected = _form->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid() || !folder) {
        return;
    }
    qCInfo(lcAccountSettings) << "Remove Folder alias " << alias;
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Question;
    request.title = tr("Confirm Folder Sync Connection Removal");
    // The text is shown as rich text, so the path is escaped; a folder name containing "<" or "&"
    // would otherwise be read as markup.
    request.text = tr("<p>Do you really want to stop syncing the folder <i>%1</i>?</p><p><b>Note:</b> This will "
                      "<b>not</b> delete any files.</p>")
                       .arg(Utility::escape(folder->shortGuiLocalPath()));
    request.textFormat = Qt::RichText;
    request.buttons = QStringList {tr("Remove Folder Sync Connection"), tr("Cancel")};
    request.buttonRoles = {UserPrompt::ButtonRole::Yes, UserPrompt::ButtonRole::No};
    request.escapeButton = 1;
    // The folder's sync journal goes with the connection.
    request.deletingButton = 0;
    UserPrompt::open(
        request, this,
        [this, alias](const QVariant &answer) {
            if (!UserPrompt::clicked(answer, 0)) {
                return;
            }
            // The answer may come after the folder is gone: look it up again.
            auto *folder = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
            if (!folder) {
                return;
            }
            // The favourites link is found by the folder's path, which has to be read before
            // removeFolder takes the folder away. The model is reset afterwards so that its rows
            // no longer refer to the removed folder.
            Utility::removeFavLink(folder->path());
            FolderMan::instance()->removeFolder(folder);
            _model->resetFolders();
            emit folderChanged();
        },
        this);
}

void AccountSettings::slotAddFolder()
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan) {
        return;
    }
    if (!_accountState || !_accountState->account()) {
        return; // the wizard lists and creates folders of one account
    }
    // Every way out of the wizard has to switch syncing on again: slotFolderWizardRejected does so
    // on cancel, slotFolderWizardAccepted and addFolderFromWizard on completion. The early returns
    // above come before this step, so they leave the state untouched.
    folderMan->setSyncEnabled(false); // no run starts while the wizard is open
    auto *wizard = new FolderWizard(_accountState->account(), this);
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    connect(wizard, &QDialog::accepted, this, &AccountSettings::slotFolderWizardAccepted);
    connect(wizard, &QDialog::rejected, this, &AccountSettings::slotFolderWizardRejected);
    wizard->open();
}

void AccountSettings::slotFolderWizardRejected()
{
    qCInfo(lcAccountSettings) << "Folder wizard cancelled";
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->setSyncEnabled(true);
    }
}

void AccountSettings::slotFolderWizardAccepted()
{
    // The wizard is reached through sender(), so this slot works only when invoked by the wizard's
    // own signal. Called in another way it just switches syncing on again and adds nothing.
    auto *wizard = qobject_cast<FolderWizard *>(sender());
    if (!wizard) {
        if (auto *folderMan = FolderMan::instance()) {
            folderMan->setSyncEnabled(true);
        }
        return;
    }
    qCInfo(lcAccountSettings) << "Folder wizard completed";
    // The choices are read by name, one as a wizard field and the rest as properties. A name that
    // is not set yields an empty string, false or an empty list without an error, so the names
    // here must match those the wizard sets.
    addFolderFromWizard(wizard->field(QStringLiteral("sourceFolder")).toString(),
        wizard->property("targetPath").toString(), wizard->property("useVirtualFiles").toBool(),
        wizard->property("selectiveSyncBlackList").toStringList());
}

bool AccountSettings::addFolderFromWizard(
    const QString &sourceFolder, const QString &targetPath, bool useVirtualFiles, const QStringList &blackList)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan) {
        return false;
    }
    FolderDefinition definition;
    definition.localPath = FolderDefinition::prepareLocalPath(sourceFolder);
    definition.targetPath = FolderDefinition::prepareTargetPath(targetPath);
    // Without this the definition keeps its default mode. The best available mode may itself be
    // Off, which is why onlineOnly below tests the mode as well as the user's wish.
    if (useVirtualFiles) {
        definition.virtualFilesMode = bestAvailableVfsMode();
    }
    const QString localPath = definition.localPath;
    // An existing directory is used as it is, with its contents; only a missing one is created,
    // parents included.
    if (!QFileInfo(localPath).isDir()) {
        qCInfo(lcAccountSettings) << "Creating folder" << localPath;
        QString error;
        if (!FileSystem::mkpath(localPath, &error)) {
            // Syncing goes back to how it was: a failed add must not leave every
            // folder of every account stopped.
            folderMan->setSyncEnabled(true);
            UserPrompt::notify(UserPrompt::Kind::Warning, tr("Folder creation failed"),
                tr("<p>Could not create local folder <i>%1</i>.</p>")
                    .arg(Utility::escape(QDir::toNativeSeparators(localPath))),
                this, Qt::RichText);
            return false;
        }
    }
    FileSystem::setFolderMinimumPermissions(localPath);
    Utility::setupFavLink(localPath);
    definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();

    folderMan->setSyncEnabled(true);
    const bool onlineOnly = definition.virtualFilesMode != Vfs::Off && useVirtualFiles;
    // The result arrives in the callback, which may run after this method has returned. A null
    // folder means none was added, and then neither the journal nor the schedule is touched.
    FolderMan::addFolder(
        _accountState, definition, this,
        [this, onlineOnly, blackList](Folder *folder) {
            if (!folder) {
                return;
            }
            if (onlineOnly) {
                folder->setRootPinState(PinState::OnlineOnly);
            }
            // The pin state and both selective-sync lists are stored before scheduling, so the
            // first run already knows which folders to leave out. Scheduling first could let it
            // begin without the user's choices.
            folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
            folder->journalDb().setSelectiveSyncList(
                SyncJournalDb::SelectiveSyncWhiteList, QStringList {QStringLiteral("/")});
            if (auto *folderMan = FolderMan::instance()) {
                folderMan->scheduleAllFolders();
            }
            emit folderChanged();
        },
        this);
    // True means the local directory is ready and the add was requested, not that the folder
    // exists yet; folderChanged reports that.
    return true;
}

void AccountSettings::slotSetCurrentFolderAvailability(PinState state)
{
    if (state != PinState::OnlineOnly && state != PinState::AlwaysLocal) {
        qCCritical(lcAccountSettings) << "ASSERT: state == PinState::OnlineOnly || state == PinState::AlwaysLocal";
    }
    const auto selected = _form->_folderList->selectionModel()->currentIndex();
    auto *folder = selectedFolder();
    if (!selected.isValid() || !folder) {
        return;
    }
    // The pin state on the root is set first, and the sync scheduled after it then carries the
    // change out.
    folder->setRootPinState(state);
    folder->scheduleSelfSoon();
}

void AccountSettings::slotSetSubFolderAvailability(Folder *folder, const QString &path, PinState state)
{
    if (!folder) {
        return;
    }
    // A failed pin change is only logged. The path is still queued for local discovery and the
    // folder scheduled, so the next run looks at that subtree again.
    if (!folder->vfs().setPinState(path, state)) {
        qCWarning(lcAccountSettings) << "Could not set pin state of" << path << "to" << state;
    }
    folder->schedulePathForLocalDiscovery(path);
    folder->scheduleSelfSoon();
}

void AccountSettings::slotEnableVfsCurrentFolder()
{
    const auto selected = _form->_folderList->selectionModel()->currentIndex();
    auto *folder = selectedFolder();
    if (!selected.isValid() || !folder) {
        return;
    }
    // The confirmation is answered later, possibly after the folder was removed, so the callback
    // continues only if the guarded pointer is still set.
    const QPointer<Folder> guard(folder);
    confirmExperimentalVirtualFiles(this, [this, guard](bool enable) {
        if (enable && guard) {
            switchVfs(guard, true);
        }
    });
}

void AccountSettings::slotDisableVfsCurrentFolder()
{
    const auto selected = _form->_folderList->selectionModel()->currentIndex();
    auto *folder = selectedFolder();
    if (!selected.isValid() || !folder) {
        return;
    }
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Question;
    request.title = tr("Disable virtual file support?");
    request.text = tr("This action will disable virtual file support. As a consequence contents of folders that "
                      "are currently marked as \"available online only\" will be downloaded.\n\nThe only "
                      "advantage of disabling virtual file support is that the selective sync feature will "
                      "become available again.\n\nThis action will abort any currently running synchronization.");
    request.buttons = QStringList {tr("Disable support"), tr("Cancel")};
    request.buttonRoles = {UserPrompt::ButtonRole::Accept, UserPrompt::ButtonRole::Reject};
    request.escapeButton = 1;
    const QPointer<Folder> guard(folder);
    UserPrompt::open(request, this, [this, guard](const QVariant &answer) {
        if (UserPrompt::clicked(answer, 0) && guard) {
            switchVfs(guard, false);
        }
    });
}

// Entry point for turning virtual files on or off. An idle folder is switched at once; a busy one
// has its sync terminated and is switched by runVfsSwitch when syncFinished arrives.
void AccountSettings::switchVfs(Folder *folder, bool enable)
{
    const QPointer<Folder> guard(folder);
    if (folder->isBusy()) {
        // Waits for the running sync to end; the pending mark keeps selective sync
        // and virtual files reported as off meanwhile.
        auto &connection = _vfsSwitchConnections[folder];
        // At most one switch waits per folder. Asking again while one is pending drops the earlier
        // connection, so the latest choice wins: enable followed by disable runs only the disable.
        QObject::disconnect(connection);
        connection = connect(folder, &Folder::syncFinished, this, [this, guard, enable] {
            if (guard) {
                runVfsSwitch(guard, enable);
            }
        });
        // The mark is set before the sync is terminated because runVfsSwitch clears it. Should
        // syncFinished come during slotTerminateSync, setting the mark afterwards would leave the
        // folder pending for good.
        folder->setVfsSwitchPending(true);
        folder->slotTerminateSync();
        _form->_folderList->doItemsLayout();
        return;
    }
    runVfsSwitch(folder, enable);
}

// Does the actual switch and expects that no sync is running. Either direction clears the pending
// mark, empties the block list and schedules a run with full local discovery.
void AccountSettings::runVfsSwitch(Folder *folder, bool enable)
{
    // Removes the waiting connection so that later syncs do not trigger the switch again. Without
    // an entry, take() returns an empty connection, and disconnecting that has no effect.
    QObject::disconnect(_vfsSwitchConnections.take(folder));
    if (enable) {
        qCInfo(lcAccountSettings) << "Enabling vfs support for folder" << folder->path();
        bool ok = false;
        // The block list is read up front because it is emptied further down, and its entries are
        // still needed there to mark the same folders as online only.
        const auto oldBlackList = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        folder->setVirtualFilesEnabled(true);
        folder->setVfsSwitchPending(false);
        // setVirtualFilesEnabled reports no result here, so success is read back from the folder.
        // The list is cleared only after this check; clearing it earlier would make a folder whose
        // switch was refused download everything the user had excluded.
        if (!folder->virtualFilesEnabled()) {
            // The plug-in refused: the folder keeps syncing as before, block list included.
            UserPrompt::notify(UserPrompt::Kind::Warning, tr("Virtual file support"),
                tr("Virtual file support could not be enabled for this folder."), this);
            _form->_folderList->doItemsLayout();
            return;
        }
        folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
        folder->setRootPinState(PinState::Unspecified);
        // Folders that were excluded now appear as online-only entries instead of being absent.
        // For an entry "Photos/", remote discovery is scheduled for "Photos/" so the next run
        // finds its contents, and the pin state OnlineOnly is set on "Photos" so they are not
        // downloaded.
        for (const auto &entry : oldBlackList) {
            folder->journalDb().schedulePathForRemoteDiscovery(entry);
            // Block-list entries end in "/"; pin states are kept by folder path.
            QString path = entry;
            if (path.endsWith(QLatin1Char('/'))) {
                path.chop(1);
            }
            if (!folder->vfs().setPinState(path, PinState::OnlineOnly)) {
                qCWarning(lcAccountSettings) << "Could not set pin state of" << entry << "to online only";
            }
        }
        folder->slotNextSyncFullLocalDiscovery();
        FolderMan::instance()->scheduleFolder(folder);
        _form->_folderList->doItemsLayout();
        // The bar for applying check-box changes belongs to selective sync, which is not available
        // with virtual files.
        _form->selectiveSyncStatus->setVisible(false);
    } else {
        qCInfo(lcAccountSettings) << "Disabling vfs support for folder" << folder->path();
        folder->setVirtualFilesEnabled(false);
        folder->setVfsSwitchPending(false);
        // With virtual files off, contents have to be present on disk, so the root is pinned as
        // always local. The block list is emptied too, which means the whole folder is synced
        // until the user excludes something again.
        folder->setRootPinState(PinState::AlwaysLocal);
        folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
        folder->slotNextSyncFullLocalDiscovery();
        FolderMan::instance()->scheduleFolder(folder);
        _form->_folderList->doItemsLayout();
    }
    // The rows depend on whether virtual files are on, so the model is rebuilt after a switch in
    // either direction. A refused switch returns before this.
    _model->resetFolders();
}

void AccountSettings::slotOpenMakeFolderDialog()
{
    const auto selected = _form->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid()) {
        qCWarning(lcAccountSettings) << "Selection model current folder index is not valid.";
        return;
    }
    const auto kind = _model->classify(selected);
    if (kind != FolderStatusModel::RootFolderItem && kind != FolderStatusModel::SubFolderItem) {
        return;
    }
    // Collects the local parent directory for the new folder: the row's own path for a subfolder,
    // the folder's root path for a top-level row. It stays empty when the folder is no longer
    // found, and then no dialog opens.
    QString fileName;
    if (kind == FolderStatusModel::SubFolderItem) {
        fileName = _model->data(selected, FolderStatusModel::FolderPathRole).toString();
    } else if (auto *folder = selectedFolder()) {
        fileName = folder->path();
    }
    // The dialog is given the parent without its trailing slash, so "/home/me/Sync/" is passed as
    // "/home/me/Sync".
    if (fileName.endsWith(QLatin1Char('/'))) {
        fileName.chop(1);
    }
    if (!fileName.isEmpty()) {
        auto *dialog = new FolderCreationDialog(fileName, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    }
}

void AccountSettings::slotEditCurrentIgnoredFiles()
{
    if (auto *folder = selectedFolder()) {
        openIgnoredFilesDialog(folder->path());
    }
}

void AccountSettings::slotEditCurrentLocalIgnoredFiles()
{
    const auto selected = _form->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid() || _model->classify(selected) != FolderStatusModel::SubFolderItem) {
        return;
    }
    openIgnoredFilesDialog(_model->data(selected, FolderStatusModel::FolderPathRole).toString());
}

void AccountSettings::openIgnoredFilesDialog(const QString &absFolderPath)
{
    // The file name is appended directly, so the path passed in must end with "/". Without it,
    // "/home/me/Sync" would give "/home/me/Sync.sync-exclude.lst", a file beside the folder
    // instead of in it.
    const QString ignoreFile = absFolderPath + QStringLiteral(".sync-exclude.lst");
    auto *layout = new QVBoxLayout;
    auto *ignoreListWidget = new IgnoreListTableWidget(this);
    ignoreListWidget->loadPatternFile(ignoreFile, false);
    layout->addWidget(ignoreListWidget);
    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttonBox);
    auto *dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The layout was made without a parent; the dialog takes it over here, along with the widgets
    // in it, so all of them are deleted when the dialog closes.
    dialog->setLayout(layout);
    ignoreListWidget->setParent(dialog);
    // Only the OK button has the accept role, so the patterns are written on OK and dropped on
    // Cancel. Writing comes before close(), since closing schedules the dialog and the list widget
    // in it for deletion.
    connect(buttonBox, &QDialogButtonBox::clicked, dialog, [=](QAbstractButton *button) {
        if (buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole) {
            ignoreListWidget->slotWriteIgnoreFile(ignoreFile);
        }
        dialog->close();
    });
    connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    dialog->open();
}

} // namespace TBK
