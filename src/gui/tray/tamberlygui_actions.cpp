// What the user asks for through the tray, the windows and a second start of the program.
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "base/openexternal.h"
#include "config/theme.h"
#include "folders/folder.h"
#include "systray.h"
#include "tamberlygui.h"
#include "user.h"
#include "usermodel.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QWidget>

// Turns user requests into windows, opened paths and account sign-in or sign-out. The tray,
// settings and log windows are held in guarded pointers that become null once the object is
// destroyed, so each use tests them first. Settings and log windows come from installed factories
// on first demand, and a settings request without an account goes to the wizard instead. Requests
// about one account find it in a property of the signal's sender.
Q_DECLARE_LOGGING_CATEGORY(lcApplication)
Q_DECLARE_LOGGING_CATEGORY(lcTamberlyGui)

namespace TBK {

// Handles just two kinds of click: a double click opens the local folder, and a plain click
// toggles the tray window. Other reasons, such as a context menu request, are ignored.
void TamberlyGui::slotTrayClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick) {
        // The folder of the account the tray window shows, not of the first account.
        auto *users = UserModel::instance();
        const User *user = users->currentUser();
        if (user && user->hasLocalFolder())
            users->openCurrentAccountLocalFolder();
        return;
    }
    if (reason != QSystemTrayIcon::Trigger)
        return;
    // An open wizard takes the click before anything else, even when there is no tray object. The
    // first test is needed because calling an empty std::function throws.
    if (_wizardRaiser && _wizardRaiser())
        return;
    if (!_tray)
        return;
    if (_tray->raiseDialogs())
        return;
    if (_tray->isOpen()) {
        _tray->hideWindow();
    } else if (AccountManager::instance()->accounts().isEmpty()) {
        slotOpenSettingsDialog();
    } else {
        _tray->showWindow(Systray::WindowPosition::Default);
    }
}

// Acts as a toggle: if the settings window is already the active one, the request closes it. If it
// is open but behind another window, the call falls through and raises it.
void TamberlyGui::slotOpenSettingsDialog()
{
    if (AccountManager::instance()->accounts().isEmpty()) {
        qCInfo(lcApplication) << "No configured folders yet, starting setup wizard";
        runWizard();
        return;
    }
    if (_settingsDialog && QApplication::activeWindow() == _settingsDialog) {
        _settingsDialog->close();
        return;
    }
    slotShowSettings();
}

void TamberlyGui::slotShowSettings()
{
    if (!_settingsDialog) {
        if (!_settingsDialogFactory) {
            qCWarning(lcTamberlyGui) << "No settings window in this program";
            return;
        }
        _settingsDialog = _settingsDialogFactory();
        if (!_settingsDialog)
            return;
        // Closing the window deletes it, which clears the guarded pointer, so the next request
        // calls the factory again and gets a new window.
        _settingsDialog->setAttribute(Qt::WA_DeleteOnClose);
        _settingsDialog->show();
    }
    raiseDialog(_settingsDialog);
}

void TamberlyGui::slotShowSyncProtocol()
{
    slotShowSettings();
}

void TamberlyGui::slotSettingsDialogActivated()
{
    emit isShowingSettingsDialog();
}

void TamberlyGui::slotToggleLogBrowser()
{
    if (!_logBrowser) {
        if (!_logBrowserFactory) {
            qCWarning(lcTamberlyGui) << "No log window in this program";
            return;
        }
        _logBrowser = _logBrowserFactory();
        if (!_logBrowser)
            return;
    }
    // Hiding keeps the object, so the next toggle shows the same log window again without another
    // factory call.
    if (_logBrowser->isVisible()) {
        _logBrowser->hide();
    } else {
        raiseDialog(_logBrowser);
    }
}

void TamberlyGui::runWizard()
{
    if (_wizardRunner) {
        _wizardRunner();
    } else {
        qCWarning(lcTamberlyGui) << "No account wizard in this program";
    }
}

void TamberlyGui::slotNewAccountWizard()
{
    runWizard();
}

void TamberlyGui::slotOpenMainDialog()
{
    if (_tray)
        _tray->showWindow(Systray::WindowPosition::Default);
}

void TamberlyGui::slotHelp()
{
    const QString helpUrl = Theme::instance()->helpUrl();
    if (!helpUrl.isEmpty()) {
        OpenExternal::openUrl(QUrl(helpUrl));
    }
}

void TamberlyGui::slotOpenPath(const QString &path)
{
    // The folder that holds the item: file managers open a folder, not a selection.
    const QFileInfo info(path);
    // For a file "/data/a/b.txt" this opens "/data/a", while the directory "/data/a" opens itself.
    // A path that does not exist is treated like a file, so its parent is opened.
    OpenExternal::openLocalFile(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

void TamberlyGui::slotFolderOpenAction(const QString &alias)
{
    auto *folderMan = FolderMan::instance();
    auto *folder = folderMan ? folderMan->folder(alias) : nullptr;
    if (!folder)
        return;
    qCInfo(lcApplication) << "opening local url " << folder->path();
    OpenExternal::openUrl(QUrl::fromLocalFile(folder->path()));
}

void TamberlyGui::slotOpenTamberly()
{
    // Called directly there is no sender, and a sender without the property yields a null pointer.
    // In both cases nothing is opened.
    const auto account = sender() ? sender()->property("tb_account").value<AccountPtr>() : AccountPtr();
    if (account)
        OpenExternal::openUrl(account->url());
}

void TamberlyGui::slotLogin()
{
    // A sender carrying an account state limits the sign-in to that account; otherwise all
    // accounts are signed in below.
    const auto state = sender() ? sender()->property("tb_account").value<AccountStatePtr>() : AccountStatePtr();
    if (state) {
        // Earlier certificate rejections are cleared before signing in, so that the new attempt
        // does not start with them.
        state->account()->resetRejectedCertificates();
        state->signIn();
        return;
    }
    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &accountState : accounts)
        accountState->signIn();
}

void TamberlyGui::slotLogout()
{
    const auto state = sender() ? sender()->property("tb_account").value<AccountStatePtr>() : AccountStatePtr();
    if (state) {
        state->signOut();
        return;
    }
    // The loop runs over a local copy of the list, so a change to the manager's list during
    // sign-out does not disturb it.
    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &accountState : accounts)
        accountState->signOut();
}

void TamberlyGui::slotShowShareDialog(const QString &localPath)
{
    if (_tray)
        _tray->createShareDialog(localPath);
}

void TamberlyGui::slotShowFileActivityDialog(const QString &localPath)
{
    if (_tray)
        _tray->createFileActivityDialog(localPath);
}

void TamberlyGui::slotShutdown()
{
    if (_settingsDialog)
        _settingsDialog->close();
    // The log window has no delete-on-close attribute set here, so closing it would not be enough.
    // Deletion is deferred to the event loop rather than done inside this call.
    if (_logBrowser)
        _logBrowser->deleteLater();
    QCoreApplication::quit();
}

} // namespace TBK
