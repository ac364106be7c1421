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

class KMessageWidget;
class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTreeView;

namespace TBK {

class AccountState;
class Folder;
class FolderDefinition;
class FolderStatusDelegate;
class FolderStatusView;
class SslButton;

/// The widgets of one account page, named as the page's designer form names them.
struct AccountSettingsForm
{
    QWidget *accountStatus = nullptr;
    SslButton *sslButton = nullptr;
    QLabel *connectLabel = nullptr;
    KMessageWidget *encryptionMessage = nullptr;
    QLabel *quotaInfoLabel = nullptr;
    QProgressBar *quotaProgressBar = nullptr;
    QTabWidget *tabWidget = nullptr;
    FolderStatusView *_folderList = nullptr;
    QWidget *selectiveSyncStatus = nullptr;
    QLabel *selectiveSyncLabel = nullptr;
    QWidget *selectiveSyncButtons = nullptr;
    QPushButton *selectiveSyncCancel = nullptr;
    QPushButton *selectiveSyncApply = nullptr;
    QWidget *bigFolderUi = nullptr;
    QLabel *selectiveSyncNotification = nullptr;
    QPushButton *bigFolderSyncAll = nullptr;
    QPushButton *bigFolderSyncNone = nullptr;
    QPushButton *bigFolderApply = nullptr;

    void setupUi(QWidget *page);
};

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
    bool canEncryptOrDecrypt(const FolderStatusModel::SubFolderInfo *folderInfo);

    /// The page's widgets and model, for the settings dialog and tests.
    const AccountSettingsForm &form() const { return *_form; }
    FolderStatusModel *model() const { return _model; }

    /// The folder-wizard step after "Add folder": the local folder is created when
    /// missing and the folder added. Returns the new folder, null on failure (an
    /// error is shown and syncing is switched on again).
    /// Tests: the mnemonic dialog goes to `hook` instead of running modally.
    static void setMnemonicDialogHook(std::function<void(QDialog *)> hook);

    Folder *addFolderFromWizard(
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
    void slotMarkSubfolderEncrypted(TBK::FolderStatusModel::SubFolderInfo *folderInfo);
    void slotSubfolderContextMenuRequested(const QModelIndex &idx, const QPoint &point);
    void slotCustomContextMenuRequested(const QPoint &);
    void slotFolderListClicked(const QModelIndex &indx);
    void doExpand();
    void slotLinkActivated(const QString &link);
    void slotE2eEncryptionMnemonicReady();
    void slotE2eEncryptionGenerateKeys();
    void slotE2eEncryptionInitializationFinished(bool isNewMnemonicGenerated);
    void slotEncryptFolderFinished(int status);
    void slotSelectiveSyncChanged(
        const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles);
    void slotPossiblyUnblacklistE2EeFoldersAndRestartSync();

private slots:
    void updateBlackListAndScheduleFolderSync(
        const QStringList &blackList, TBK::Folder *folder, const QStringList &foldersToRemoveFromBlacklist) const;
    void folderTerminateSyncAndUpdateBlackList(
        const QStringList &blackList, TBK::Folder *folder, const QStringList &foldersToRemoveFromBlacklist);

public slots:
    /// Shows the mnemonic on request; never logged.
    void displayMnemonic(const QString &mnemonic);
    void disableEncryptionForAccount(const TBK::AccountPtr &account) const;
    void showConnectionLabel(const QString &message, QStringList errors = QStringList());
    void openIgnoredFilesDialog(const QString &absFolderPath);
    void customizeStyle();
    void initializeE2eEncryption();
    void resetE2eEncryption();
    void checkClientSideEncryptionState();
    void removeActionFromEncryptionMessage(const QString &actionId);

protected:
    bool event(QEvent *) override;

private:
    Folder *selectedFolder(QString *alias = nullptr) const;
    void switchVfs(Folder *folder, bool enable);
    void runVfsSwitch(Folder *folder, bool enable);
    QAction *addActionToEncryptionMessage(const QString &text, const QString &actionId, bool *created = nullptr);
    void initializeE2eEncryptionSettingsMessage();
    /// A folder lists `userId` with a certificate whose key is not the one known for them:
    /// the encryption message warns and offers to accept it, after the user confirmed.
    void showChangedUserCertificate(const QString &userId, const QString &folderPath);
    void acceptChangedUserCertificate(const QString &userId);

    std::unique_ptr<AccountSettingsForm> _form;
    FolderStatusModel *_model = nullptr;
    AccountState *_accountState = nullptr;
    UserInfo _userInfo;
    QHash<QString, QMetaObject::Connection> _terminatingFolders;
    QHash<Folder *, QMetaObject::Connection> _vfsSwitchConnections;
    FolderStatusDelegate *_delegate = nullptr;
    static std::function<void(QDialog *)> _mnemonicDialogHook;
};

} // namespace TBK
