#pragma once

#include "account/accountfwd.h"
#include "accounts/accountstate.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class QSettings;

namespace TBK {

/// The GUI program's registry of accounts: one AccountState per configured account.
/// Creates accounts with the GUI's handlers attached, hands out free ids, removes
/// accounts with everything they left behind and keeps them in the settings file
/// (group "Accounts"). GUI thread only.
class AccountManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool forceLegacyImport READ forceLegacyImport WRITE setForceLegacyImport NOTIFY forceLegacyImportChanged)

public:
    enum AccountsRestoreResult {
        RestoreFailed = 0,
        RestoreDone,
        RestoreLegacyImported,
        RestoreNewerSkipped,
    };
    Q_ENUM(AccountsRestoreResult)

    static AccountManager *instance();
    ~AccountManager() override = default;

    /// Loads every account of the settings; may import a legacy client's accounts.
    AccountsRestoreResult restore(bool alsoRestoreLegacySettings = true);

    /// What the last restore could not read: the user is to be told.
    struct RestoreProblems
    {
        bool damagedFile = false; ///< the file does not parse whole; what it held beyond is lost
        QStringList unreadableAccounts; ///< "account 1 of alice", one per group that gave no account
        QString copyOfFile; ///< the copy of the file as it was, beside it; empty when none could be made

        bool any() const { return damagedFile || !unreadableAccounts.isEmpty(); }
    };
    RestoreProblems restoreProblems() const { return _restoreProblems; }
    /// The last restore's problems in words for the user (rich text); empty when none.
    QString restoreProblemsText() const;

    /// Appends the settings paths a newer client wrote: paths to delete to
    /// @p deleteKeys, paths to leave alone to @p ignoreKeys.
    static void newerVersionSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);

    QList<AccountStatePtr> accounts() const { return _accounts; }
    AccountStatePtr account(const QString &name);
    AccountStatePtr accountFromUserId(const QString &id) const;

    /// Registers @p newAccount under a free id and starts its connection checks.
    AccountState *addAccount(const AccountPtr &newAccount);

    /// A new account with the GUI's handlers attached, not registered.
    static AccountPtr createAccount();

    bool forceLegacyImport() const { return _forceLegacyImport; }

    /// The ids restore left alone: groups a newer client wrote, and groups that gave no
    /// account (their other settings stay in the file).
    QSet<QString> blockedIds() const { return _additionalBlockedAccountIds; }

    /// The ids of the accounts the last restore imported from a legacy client without the
    /// client certificate that client kept for them: it cannot be opened here, and is to be
    /// configured again.
    QStringList legacyImportsWithoutCertificate() const { return _legacyImportsWithoutCertificate; }

    /// The ids of the accounts the last restore imported from a legacy client, in the order
    /// it took them (the numeric order of their groups there).
    QStringList legacyImportedAccounts() const { return _legacyImportedAccounts; }
    /// The accounts of the legacy settings the last restore could not read ("account 5 of
    /// alice"), for the user.
    QStringList legacyAccountsNotRead() const { return _legacyAccountsNotRead; }
    /// The accounts of the legacy settings the last restore left out for the bound below.
    int legacyAccountsLeftOut() const { return _legacyAccountsLeftOut; }
    /// The folders those accounts had in the legacy settings.
    int legacyFoldersOfAccountsLeftOut() const { return _legacyFoldersOfAccountsLeftOut; }

    /// What an import takes of a legacy client's settings at most: its first accounts (in
    /// the order that client numbered them) and, of those, their first folders. A desktop
    /// client is used with a handful of accounts (the largest file of a user met held 25)
    /// and a few folders each: every account signs in on its own, and every account and
    /// folder costs a share of each start (its row in the tray, its journal) and open files.
    /// A file with far more was not written by a client in use; taken whole, its thousands
    /// of accounts held the start for minutes and took gigabytes. The bounds are twice the
    /// largest file met, and four folders for each of those accounts.
    static constexpr int maxLegacyAccounts = 50;
    static constexpr int maxLegacyFolders = 200;
    /// What the bounds left out of a legacy client's settings, and why, for the user.
    static QString legacyLeftOutText(int accountsLeftOut, int foldersLeftOut);
    /// The group under which the legacy settings held the account of @p accountId (whose
    /// folders are there too); @p accountId itself for an account not imported so.
    QString legacyAccountGroup(const QString &accountId) const
    {
        return _legacyAccountGroups.value(accountId, accountId);
    }

    /// A legacy client's settings file (accounts or folders), read as that client wrote
    /// it, a symbolic link followed; null when it is not there or is not read (no file,
    /// not readable, too large: then @p whyNot says why, for the user, and
    /// @p refusedForSize tells the last apart).
    static std::unique_ptr<QSettings> openLegacyFile(
        const QString &path, QString *whyNot = nullptr, bool *refusedForSize = nullptr);

signals:
    void accountAdded(TBK::AccountState *account);
    void accountRemoved(TBK::AccountState *account);
    void accountSyncConnectionRemoved(TBK::AccountState *account);
    void removeAccountFolders(TBK::AccountState *account);
    void forceLegacyImportChanged();

public slots:
    void saveAccount(TBK::Account *account);
    void saveAccountState(TBK::AccountState *accountState);
    void save(bool saveCredentials = true);
    void deleteAccount(TBK::AccountState *account);
    /// Removes an account whose app password the user still holds elsewhere (one given on
    /// the command line): everything deleteAccount removes, but the app password is not
    /// revoked on the server.
    void deleteAccountKeepingAppPassword(TBK::AccountState *account);
    /// Lets every account go (the program ends): each is announced as removed, its
    /// sign-in ends, and nothing is removed from the settings or the keychain.
    void shutdown();
    void setForceLegacyImport(bool forceLegacyImport);

private:
    AccountManager() = default;

    void removeAccount(AccountState *account, bool revokeAppPassword);
    /// A removed account's app password still works on the server: its revocation got
    /// `httpCode` (0: no answer). The account is gone here all the same.
    static void tellAppPasswordNotRevoked(const QString &accountName, int httpCode);
    void saveAccountHelper(Account *account, QSettings &settings, bool saveCredentials = true);
    AccountPtr loadAccountHelper(QSettings &settings);
    static QString describeUnreadableAccount(const QSettings &settings, const QString &accountId);
    bool restoreFromLegacySettings();
    /// Takes the key material out of an account read from a legacy client's settings: what
    /// the credentials can open goes on to the keychain, the rest is dropped.
    void takeLegacyKeyMaterial(const AccountPtr &account);
    /// Whether a setting holds key material (a client certificate's PKCS#12 bundle, a
    /// private key), which the settings file never receives.
    static bool isKeyMaterial(const QString &key, const QVariant &value);
    bool isAccountIdAvailable(const QString &id) const;
    QString generateFreeAccountId() const;
    void addAccountState(AccountState *accountState);

    QList<AccountStatePtr> _accounts;
    QSet<QString> _additionalBlockedAccountIds;
    RestoreProblems _restoreProblems;
    QStringList _legacyImportsWithoutCertificate;
    QStringList _legacyImportedAccounts;
    QStringList _legacyAccountsNotRead;
    int _legacyAccountsLeftOut = 0;
    int _legacyFoldersOfAccountsLeftOut = 0;
    /// Account id -> its group in the legacy settings, for the accounts the last restore
    /// imported from there.
    QHash<QString, QString> _legacyAccountGroups;
    bool _forceLegacyImport = false;
    /// While save() writes every account: one account's own save waits for it.
    bool _savingAll = false;
};

} // namespace TBK
