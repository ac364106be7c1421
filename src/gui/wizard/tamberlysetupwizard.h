#pragma once

#include "account/accountfwd.h"

#include <QJsonObject>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

class QNetworkReply;

namespace TBK {

class AccountState;
class TamberlyWizard;

/**
 * The account setup wizard's controller. It owns the wizard dialog and does all of the
 * set-up's network work: turns the typed address into a server URL, finds the server
 * (following permanent redirects only), asks which login the server wants, tests the
 * credentials a sign-in page produced, checks and creates the first remote folder, and
 * finally hands the account to the account manager and defines the first synced folder.
 *
 * One controller at a time (`runWizard`); it deletes itself once its dialog finished.
 * GUI thread only.
 */
class TamberlySetupWizard : public QObject
{
    Q_OBJECT
public:
    /// Opens the wizard, or raises the open one; `done` gets its result on `context`.
    static void runWizard(std::function<void(int)> done, QObject *context);
    static bool raiseWizardIfOpen();
    /// Closes the open wizard (result 0) when it was opened while there was no account
    /// and still asks for the server: an account set up meanwhile by other means (the
    /// command line) has made it needless. Whether it closed.
    static bool closeIfAskingForFirstAccount();

    /// Tests: the open controller, if any.
    static TamberlySetupWizard *instance();
    TamberlyWizard *wizard() const { return _tbWizard; }

    ~TamberlySetupWizard() override;

signals:
    /// 1: an account was added (with or without a folder); 0: the wizard was closed.
    void tamberlyWizardDone(int);

private slots:
    void slotCheckServer(const QString &);
    void slotSystemProxyLookupDone(const QNetworkProxy &proxy);

    void slotFindServer();
    void slotFindServerBehindRedirect();
    void slotFoundServer(const QUrl &, const QJsonObject &);
    void slotNoServerFound(QNetworkReply *reply);
    void slotNoServerFoundTimeout(const QUrl &url);

    void slotDetermineAuthType();

    void slotConnectToTBUrl(const QString &);
    void slotAuthError();

    void slotCreateLocalAndRemoteFolders(const QString &, const QString &);
    void slotRemoteFolderExists(QNetworkReply *);
    void slotCreateRemoteFolderFinished(QNetworkReply *reply);
    void slotAssistantFinished(int);
    void slotSkipFolderConfiguration();

private:
    explicit TamberlySetupWizard(QObject *parent = nullptr);
    void startWizard();
    void testTBConnect();
    bool checkDowngradeAdvised(QNetworkReply *reply);
    AccountState *applyAccountChanges();
    void createRemoteFolder();
    void finalizeSetup(bool success);
    /// The folder the user chose is moved aside first (asking again while that fails).
    void startFromScratchThenAddFolder(const QPointer<AccountState> &accountState, const QString &localFolder);
    void addWizardFolder(const QPointer<AccountState> &accountState, const QString &localFolder);
    /// Closes the wizard and tells how it ended.
    void endAssistant(int result);

    TamberlyWizard *_tbWizard = nullptr;
    QString _initLocalFolder;
    QString _remoteFolder;
    int _davRedirects = 0;
    // Whether there was no account when the wizard opened.
    bool _openedWithoutAccount = false;
    // Bumped by every new server check: answers of an older check are ignored.
    quint64 _checkGeneration = 0;
};

} // namespace TBK
