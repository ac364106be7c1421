#pragma once

#include "accounts/accountstate.h"
#include "folders/folderman.h"
#include "items/progressdispatcher.h"
#include "items/syncresult.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWidget>

#include <functional>

namespace TBK {

class Account;
class Folder;
class Systray;

/**
 * The GUI's controller for what the user sees: the tray icon and its tool tip, which
 * sum up every account and folder, the tray's and the windows' requests, and the QML
 * module through which the QML files reach the program's classes.
 *
 * The settings window, the log window and the account wizard are made through
 * factories the application installs, so that each stays a single instance here
 * (a second request raises the open one). One per application; GUI thread only.
 */
class TamberlyGui : public QObject
{
    Q_OBJECT

public:
    /// What the tray shows, computed from the accounts and folders.
    struct TrayStatus
    {
        bool offline = true; // the offline icon rather than a status icon
        SyncResult::Status iconStatus = SyncResult::Undefined;
        QString toolTip;
    };
    struct AccountSummary
    {
        QString displayName;
        bool signedOut = false;
        bool connected = false;
    };
    static TrayStatus computeTrayStatus(
        const QList<AccountSummary> &accounts, const QList<FolderMan::FolderTrayState> &folders);

    using WidgetFactory = std::function<QWidget *()>;
    using WizardRunner = std::function<void()>;
    /// The settings window: made on first demand, deleted when closed.
    void setSettingsDialogFactory(WidgetFactory factory) { _settingsDialogFactory = std::move(factory); }
    /// The log window: made on first demand, hidden (not deleted) when toggled off.
    void setLogBrowserFactory(WidgetFactory factory) { _logBrowserFactory = std::move(factory); }
    /// Runs the account wizard, or raises it when it is already open.
    void setWizardRunner(WizardRunner runner) { _wizardRunner = std::move(runner); }
    /// Brings an open account wizard to the front; false when none is open.
    void setWizardRaiser(std::function<bool()> raiser) { _wizardRaiser = std::move(raiser); }

    explicit TamberlyGui(QObject *parent = nullptr);
    ~TamberlyGui() override;

    void createTray();
    void reshowTrayIcon();
    static void raiseDialog(QWidget *raiseWidget);

    /// Registers the program's QML module; made once per process, also by tests.
    static void registerQmlTypes();

    QWidget *settingsDialog() const { return _settingsDialog; }
    QWidget *logBrowser() const { return _logBrowser; }

signals:
    void isShowingSettingsDialog();

public Q_SLOTS:
    // overall status and messages
    void slotComputeOverallSyncStatus();
    void slotFoldersChanged();
    void slotAccountStateChanged();
    void slotSyncStateChange(TBK::Folder *folder);
    void slotUpdateProgress(const QString &folder, const TBK::ProgressInfo &progress);
    void slotShowTrayMessage(const QString &title, const QString &msg);
    /// A failed connection check, shown with the warning icon.
    void slotShowConnectionIssue(const QString &title, const QString &msg);
    void slotShowTrayUpdateMessage(const QString &title, const QString &msg, const QUrl &webUrl);
    void slotShowGuiMessage(const QString &title, const QString &message);
    void slotTrayMessageIfServerUnsupported(TBK::Account *account);

    // actions
    void slotTrayClicked(QSystemTrayIcon::ActivationReason reason);
    void slotOpenSettingsDialog();
    void slotShowSettings();
    void slotShowSyncProtocol();
    void slotSettingsDialogActivated();
    void slotToggleLogBrowser();
    void slotNewAccountWizard();
    void slotOpenMainDialog();
    void slotHelp();
    void slotOpenPath(const QString &path);
    void slotFolderOpenAction(const QString &alias);
    void slotOpenTamberly();
    void slotLogin();
    void slotLogout();
    void slotShowShareDialog(const QString &localPath);
    void slotShowFileActivityDialog(const QString &localPath);
    void slotShutdown();

private:
    void runWizard();

    QPointer<Systray> _tray;
    QPointer<QWidget> _settingsDialog;
    QPointer<QWidget> _logBrowser;

    WidgetFactory _settingsDialogFactory;
    WidgetFactory _logBrowserFactory;
    WizardRunner _wizardRunner;
    std::function<bool()> _wizardRaiser;
};

} // namespace TBK
