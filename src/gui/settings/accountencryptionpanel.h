#pragma once

#include "account/accountfwd.h"
#include "settings/folderstatusmodel.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>
#include <QObject>

#include <functional>

class KMessageWidget;
class QAction;
class QDialog;
class QWidget;

namespace TBK {

class AccountState;
class EncryptFolderJob;
class Folder;

/**
 * End-to-end encryption on an account page: the encryption message with its actions
 * (set up, display the mnemonic, disable, accept a user's changed certificate),
 * encrypting an empty sub-folder, and taking encrypted folders off the block list once
 * the keys are there.
 *
 * The page (AccountSettings) owns the panel, lays out the message widget and asks the
 * panel for what concerns encryption; the panel's questions and dialogs open over the
 * page. GUI thread only.
 */
class AccountEncryptionPanel : public QObject
{
    Q_OBJECT

public:
    /// `message` is the page's encryption message; `page` is parent and owner.
    AccountEncryptionPanel(AccountState *accountState, KMessageWidget *message, QWidget *page);

    /// Tests: the mnemonic dialog goes to `hook` instead of running modally.
    static void setMnemonicDialogHook(std::function<void(QDialog *)> hook);

    /// Looks for this device's keys, without making any, and sets the message up.
    void initializeE2eEncryption();
    /// Shows the message once the server offers end-to-end encryption.
    void checkClientSideEncryptionState();

    /// Whether the sub-folder can be encrypted now; if not, the user is told why (and
    /// offered to set encryption up when this device has no keys).
    bool canEncryptOrDecrypt(const FolderStatusModel::SubFolderInfo *folderInfo);
    /// Asks the user, then encrypts the empty sub-folder on the server;
    /// subFolderEncryptionFinished follows when the server has answered.
    void markSubfolderEncrypted(FolderStatusModel::SubFolderInfo *folderInfo);

    /// Shows the mnemonic on request; never logged.
    void displayMnemonic(const QString &mnemonic);
    /// Asks, then forgets this device's keys for `account`.
    void disableEncryptionForAccount(const AccountPtr &account) const;
    /// Back to the "set up" message once the keys are gone; removes the local copies of
    /// encrypted files when this device has no mnemonic any more.
    void resetE2eEncryption();
    void removeActionFromEncryptionMessage(const QString &actionId);

signals:
    /// A sub-folder's encryption job ended, with or without an error: the listing of
    /// its parent is stale.
    void subFolderEncryptionFinished(TBK::Folder *folder, const QString &path);

private:
    // The panel's texts came from the account page and keep its translation context,
    // so the catalogues' entries for them still apply.
    struct Text
    {
        Q_DECLARE_TR_FUNCTIONS(TBK::AccountSettings)
    };

    QAction *addActionToEncryptionMessage(const QString &text, const QString &actionId, bool *created = nullptr);
    void initializeE2eEncryptionSettingsMessage();
    /// A folder lists `userId` with a certificate whose key is not the one known for them:
    /// the encryption message warns and offers to accept it, after the user confirmed.
    void showChangedUserCertificate(const QString &userId, const QString &folderPath);
    /// Asks whether to accept the changed certificate of `userId` or to take them out of
    /// the folder that listed it; nothing is kept, and no folder syncs, before that choice.
    void acceptChangedUserCertificate(const QString &userId);
    /// Takes `userId` out of the encrypted folder `folderPath` (a server path) without
    /// accepting their changed certificate; the folder syncs again once it is done.
    void removeUserWithChangedCertificate(const QString &userId, const QString &folderPath);
    /// After the user's decision on the changed certificate of `userId`.
    void changedCertificateDecided(const QString &userId);
    void e2eEncryptionMnemonicReady();
    void e2eEncryptionGenerateKeys();
    void e2eEncryptionInitializationFinished(bool isNewMnemonicGenerated);
    /// After the user confirmed: the sub-folder at `path` of the folder `alias`, if it is
    /// still there.
    void encryptSubfolder(const QString &alias, const QString &path, const QByteArray &fileId);
    void encryptFolderFinished(EncryptFolderJob *job, int status);
    void possiblyUnblacklistE2EeFoldersAndRestartSync();
    void updateBlackListAndScheduleFolderSync(
        const QStringList &blackList, Folder *folder, const QStringList &foldersToRemoveFromBlacklist) const;
    void folderTerminateSyncAndUpdateBlackList(
        const QStringList &blackList, Folder *folder, const QStringList &foldersToRemoveFromBlacklist);

    AccountState *_accountState = nullptr;
    KMessageWidget *_message = nullptr;
    QWidget *_page = nullptr;
    QHash<QString, QMetaObject::Connection> _terminatingFolders;
    /// The folder (server path) that last listed each user with a changed certificate.
    QHash<QString, QString> _changedCertificateFolders;
    static std::function<void(QDialog *)> _mnemonicDialogHook;
};

} // namespace TBK
