#pragma once

#include "account/accountfwd.h"
#include "accounts/userinfo.h"
#include "pinstate.h"
#include "settings/folderstatusmodel.h"

#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QTreeView;

namespace TBK {

class AccountEncryptionPanel;
class AccountState;
class Folder;
class FolderDefinition;
class FolderStatusDelegate;

namespace Ui {
class AccountSettings;
}

/// Sets the pointing-hand cursor over the folder rows' buttons.
class MouseCursorChanger : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override;

    QTreeView *folderList = nullptr;
    FolderStatusModel *model = nullptr;
};

/**
 * The settings window's page for one account: connection line, end-to-end-encryption
 * message, storage line, the folder tree with selective sync, and the bars to apply
 * check-box changes and to decide about new big folders. GUI thread only.
 */
class AccountSettings : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(AccountState *accountState MEMBER _accountState)

public:
    explicit AccountSettings(AccountState *accountState, QWidget *parent = nullptr);
    ~AccountSettings() override;
    QSize sizeHint() const override { return {800, 500}; }

    /// The page's widgets (accountsettings.ui, uic's ui_accountsettings.h), model and
    /// encryption panel, for the settings dialog and tests.
    const Ui::AccountSettings &form() const { return *_form; }
    FolderStatusModel *model() const { return _model; }
    AccountEncryptionPanel *encryptionPanel() const { return _encryptionPanel; }

    /// The folder-wizard step after "Add folder": the local folder is created when
    /// missing and the folder added (once a question about an old journal in its place
    /// is answered, should one be asked). False when the local folder cannot be created
    /// (an error is shown and syncing is switched on again).
    bool addFolderFromWizard(
        const QString &sourceFolder, const QString &targetPath, bool useVirtualFiles, const QStringList &blackList);

signals:
    void folderChanged();
    void openFolderAlias(const QString &alias);
    void showIssuesList(TBK::AccountState *account);
    void requestMnemonic();
    void removeAccountFolders(TBK::AccountState *account);
    void styleChanged();

public slots:
    void slotOpenTB();
    void slotUpdateQuota(qint64 total, qint64 used);
    void slotAccountStateChanged();
    void slotStyleChanged();
    AccountState *accountsState() { return _accountState; }
    void slotHideSelectiveSyncWidget();

protected slots:
    void slotAddFolder();
    void slotEnableCurrentFolder(bool terminate = false);
    void slotScheduleCurrentFolder();
    void slotScheduleCurrentFolderForceRemoteDiscovery();
    void slotForceSyncCurrentFolder();
    void slotRemoveCurrentFolder();
    void slotOpenCurrentFolder();
    void slotOpenCurrentLocalSubFolder();
    void slotEditCurrentIgnoredFiles();
    void slotOpenMakeFolderDialog();
    void slotEditCurrentLocalIgnoredFiles();
    void slotEnableVfsCurrentFolder();
    void slotDisableVfsCurrentFolder();
    void slotSetCurrentFolderAvailability(TBK::PinState state);
    void slotSetSubFolderAvailability(TBK::Folder *folder, const QString &path, TBK::PinState state);
    void slotFolderWizardAccepted();
    void slotFolderWizardRejected();
    void slotToggleSignInState();
    void refreshSelectiveSyncStatus();
    void slotSubfolderContextMenuRequested(const QModelIndex &idx, const QPoint &point);
    void slotCustomContextMenuRequested(const QPoint &);
    void slotFolderListClicked(const QModelIndex &indx);
    void doExpand();
    void slotLinkActivated(const QString &link);
    void slotSelectiveSyncChanged(
        const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles);
    void slotApplySelectiveSync();

public slots:
    void showConnectionLabel(const QString &message, QStringList errors = QStringList());
    void openIgnoredFilesDialog(const QString &absFolderPath);
    void customizeStyle();

protected:
    bool event(QEvent *) override;

private:
    Folder *selectedFolder(QString *alias = nullptr) const;
    /// Before the check states are applied: when a folder they take back into a sync is
    /// synced already by another connection of the account, the user is asked first.
    /// Runs `apply` at once when nothing is asked, else once the user agreed; never when
    /// the user went back or the page went while the box was open.
    void confirmSelectiveSyncApply(const std::function<void()> &apply);
    void switchVfs(Folder *folder, bool enable);
    void runVfsSwitch(Folder *folder, bool enable);

    std::unique_ptr<Ui::AccountSettings> _form;
    FolderStatusModel *_model = nullptr;
    AccountState *_accountState = nullptr;
    UserInfo _userInfo;
    QHash<Folder *, QMetaObject::Connection> _vfsSwitchConnections;
    FolderStatusDelegate *_delegate = nullptr;
    AccountEncryptionPanel *_encryptionPanel = nullptr;
};

} // namespace TBK
