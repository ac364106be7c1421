#pragma once

#include "account/accountfwd.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>

class QNetworkReply;

namespace TBK {

class AccountState;
class Folder;
struct FolderDefinition;

/**
 * Sets one account (and optionally one synced folder) up from the command line: checks
 * the local folder, asks the server for the user's id with the app password, checks an
 * authenticated PROPFIND (following a redirect to the server's real base once it ends in
 * the DAV path), stores the account and its credentials and adds the folder.
 *
 * Started by the program itself (`Mode::EndProgram`), it switches syncing off and ends the
 * program once done, with exit code 0 on success and 1 on failure. Handed over to a running
 * instance by a second start (`Mode::KeepRunning`), it leaves syncing and the instance as
 * they are: the new folder simply joins the others.
 *
 * Nothing is written before the app password is in the keychain: it is stored and read
 * back first, with a bound on the wait (a locked keyring may never answer), and only then
 * are the account and the folder written to the settings, whose write is checked. Any
 * failure after the account was registered removes it again, folder included, so no
 * half-made account is left behind. Without a display, a certificate the system does
 * not trust is refused at once, with its fingerprint, instead of asking in a dialog no
 * one can see.
 *
 * Deletes itself once finished; `finished` is emitted exactly once before that.
 */
class AccountSetupFromCommandLineJob : public QObject
{
    Q_OBJECT

public:
    enum class Mode { EndProgram, KeepRunning };

    AccountSetupFromCommandLineJob(const QString &appPassword, const QString &userId, const QUrl &serverUrl,
        const QString &localDirPath, bool isVfsEnabled, const QString &remoteDirPath, QObject *parent = nullptr);

    void setMode(Mode mode) { _mode = mode; }

    /// How long the keychain may take to store the app password and give it back.
    static constexpr int keychainTimeoutMs = 20000;

signals:
    void finished(bool failed, const QString &status);

public Q_SLOTS:
    void handleAccountSetupFromCommandLine();
    void checkLastModifiedWithPropfind();
    void accountSetupFromCommandLinePropfindHandleSuccess();
    void accountSetupFromCommandLinePropfindHandleFailure(QNetworkReply *reply);
    void setupLocalSyncFolder(TBK::AccountState *accountState);
    void printAccountSetupFromCommandLineStatusAndExit(const QString &status, bool isFailure);
    void fetchUserName();

private:
    /// The folder of the set-up was added (null: it could not be).
    void localSyncFolderAdded(Folder *folder, const FolderDefinition &definition);
    /// The folder wizard's rule, before anything is kept: a server folder that is, or lies
    /// inside, an end-to-end encrypted folder (or that is a file) becomes no sync root.
    void checkRemoteFolder();
    void storeAppPassword();
    void readBackAppPassword();
    void keychainFailed(const QString &reason);
    void saveAccount();
    /// Fails (removing the account again) when the settings file could not be written.
    bool checkSettingsWritten();
    /// Whether the keychain holds the app password when the set-up fails.
    enum class Keychain { Untouched, HoldsPassword };
    /// Removes the account (and the app password the keychain holds for it), then ends
    /// with `status`.
    void failAndRemoveAccount(Keychain keychain, const QString &status);
    QString failedWith(const QString &error) const;
    QString keychainKey() const;

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    QString _remoteDirPath;
    AccountPtr _account;

    QPointer<AccountState> _accountState;
    QTimer _keychainTimer;
    /// What a refused certificate looked like, when one was refused without a display.
    std::shared_ptr<QString> _refusedCertificate;

    Mode _mode = Mode::EndProgram;
    int _davRedirects = 0;
    bool _done = false;
    bool _remoteFolderChecked = false;
};

} // namespace TBK
