// The tray icon and tool tip as a summary of all accounts and folders, and the messages
// other parts of the program show through the tray.
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "config/logger.h"
#include "config/theme.h"
#include "folders/folder.h"
#include "systray.h"
#include "tamberlygui.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QMessageBox>
#include <QTimer>

// Reduces all accounts and folders to one icon and one tool tip, and passes messages on to the
// tray. Account, folder and sync changes lead to slotComputeOverallSyncStatus(), which copies the
// current state into plain values, lets computeTrayStatus() decide, and applies the result to the
// tray. Nothing is kept between calls, so an extra recomputation does no harm. Without a tray the
// status is dropped, and tray messages go to the log instead.
Q_DECLARE_LOGGING_CATEGORY(lcApplication)
Q_DECLARE_LOGGING_CATEGORY(lcTamberlyGui)

namespace TBK {

namespace {
// A finished run has settled the folder's state only after its last notifications.
constexpr int recomputeAfterRunMs = 2000;
} // namespace

// Works on its arguments alone, so it can be called without a tray or managers. The first matching
// case wins, and account trouble comes before folder state: with A connected and B not, the result
// is the offline icon and "Disconnected from B", whatever the folders report.
TamberlyGui::TrayStatus TamberlyGui::computeTrayStatus(
    const QList<AccountSummary> &accounts, const QList<FolderMan::FolderTrayState> &folders)
{
    bool allSignedOut = true;
    QStringList problemAccounts;
    for (const auto &account : accounts) {
        if (!account.signedOut)
            allSignedOut = false;
        if (!account.connected)
            problemAccounts.append(account.displayName);
    }
    // Starts as false for an empty list, so having no folders is not mistaken for having all of
    // them paused. That case reaches the last branch and its own tool tip.
    bool allPaused = !folders.isEmpty();
    for (const auto &folder : folders) {
        if (!folder.paused)
            allPaused = false;
    }

    TrayStatus result;
    if (accounts.isEmpty()) {
        result.offline = true;
        result.toolTip = tr("No account yet. Add an account to start syncing.");
    } else if (!problemAccounts.isEmpty()) {
        result.offline = true;
        result.toolTip = tr("Disconnected from %1").arg(problemAccounts.join(QStringLiteral(", ")));
    } else if (allSignedOut) {
        result.offline = true;
        result.toolTip = tr("Please sign in");
    } else if (allPaused) {
        result.offline = false;
        result.iconStatus = SyncResult::Paused;
        result.toolTip = tr("Account synchronization is disabled");
    } else {
        SyncResult::Status overall = SyncResult::Undefined;
        bool conflicts = false;
        FolderMan::trayOverallStatusOf(folders, &overall, &conflicts);
        result.offline = false;
        result.iconStatus = overall;
        // Only the icon is changed here. The tool tip still gets the unmodified overall status
        // together with the conflict flag, so Success with conflicts shows the Problem icon while
        // the text is built from Success.
        if (overall == SyncResult::Success && conflicts)
            result.iconStatus = SyncResult::Problem;
        // An undefined overall status has no icon of its own in the tray and is shown as Problem.
        if (overall == SyncResult::Undefined)
            result.iconStatus = SyncResult::Problem;
        result.toolTip = folders.isEmpty() ? tr("There are no sync folders configured.")
                                           : FolderMan::trayTooltipStatusString(overall, conflicts, false);
    }
    return result;
}

void TamberlyGui::slotComputeOverallSyncStatus()
{
    QList<AccountSummary> accounts;
    const auto accountStates = AccountManager::instance()->accounts();
    for (const auto &state : accountStates) {
        accounts.append({state->account()->displayName(), state->isSignedOut(), state->isConnected()});
    }
    QList<FolderMan::FolderTrayState> folders;
    // With no folder manager the list stays empty, and the status is then computed from the
    // accounts alone.
    if (auto *folderMan = FolderMan::instance()) {
        for (auto *folder : folderMan->map()) {
            if (folder) {
                folders.append({folder->syncPaused(), folder->syncResult().status(),
                    folder->syncResult().hasUnresolvedConflicts()});
            }
        }
    }
    const TrayStatus status = computeTrayStatus(accounts, folders);
    if (!_tray)
        return;
    auto *theme = Theme::instance();
    // The icon status counts only when the result is not offline; in the offline cases it keeps
    // its default and is not read.
    _tray->setIcon(status.offline ? theme->folderOfflineIcon(true) : theme->syncStateIcon(status.iconStatus, true));
    _tray->setToolTip(status.toolTip);
}

void TamberlyGui::slotFoldersChanged()
{
    slotComputeOverallSyncStatus();
}

void TamberlyGui::slotAccountStateChanged()
{
    slotComputeOverallSyncStatus();
}

// The tray is refreshed even for a null folder; only the logging part needs the folder itself.
void TamberlyGui::slotSyncStateChange(Folder *folder)
{
    slotComputeOverallSyncStatus();
    if (!folder)
        return;
    const SyncResult result = folder->syncResult();
    qCInfo(lcApplication) << "Sync state changed for folder " << folder->remoteUrl().toString() << ": "
                          << result.statusString();
    // These four results move the logger on to its next file. Other states, such as Paused or
    // Undefined, keep writing to the current one.
    switch (result.status()) {
    case SyncResult::Success:
    case SyncResult::Problem:
    case SyncResult::SyncAbortRequested:
    case SyncResult::Error:
        Logger::instance()->enterNextLogFile();
        break;
    default:
        break;
    }
}

void TamberlyGui::slotUpdateProgress(const QString &folder, const ProgressInfo &progress)
{
    // Only completion matters here, whichever folder it came from. The tray is recomputed 2000 ms
    // later, once the folder has settled; passing this object as context cancels the call if the
    // object is destroyed first. Several completions each start their own timer, which merely
    // repeats the computation.
    Q_UNUSED(folder)
    if (progress.status() == ProgressInfo::Completed)
        QTimer::singleShot(recomputeAfterRunMs, this, &TamberlyGui::slotComputeOverallSyncStatus);
}

void TamberlyGui::slotShowTrayMessage(const QString &title, const QString &msg)
{
    qCDebug(lcTamberlyGui).nospace() << "Going to show notification with title: '" << title << "' and message: '" << msg
                                     << "'";
    if (_tray) {
        _tray->showMessage(title, msg, QSystemTrayIcon::Information);
    } else {
        qCWarning(lcApplication) << "Tray not ready: " << msg;
    }
}

// Differs from slotShowTrayMessage() in the warning icon.
void TamberlyGui::slotShowConnectionIssue(const QString &title, const QString &msg)
{
    if (_tray) {
        _tray->showMessage(title, msg, QSystemTrayIcon::Warning);
    } else {
        qCWarning(lcApplication) << "Tray not ready: " << msg;
    }
}

void TamberlyGui::slotShowTrayUpdateMessage(const QString &title, const QString &msg, const QUrl &webUrl)
{
    if (_tray) {
        _tray->showUpdateMessage(title, msg, webUrl);
    } else {
        qCWarning(lcApplication) << "Tray not ready: " << msg;
    }
}

void TamberlyGui::slotShowGuiMessage(const QString &title, const QString &message)
{
    // The box has no parent and open() returns at once, so it must outlive this call. The
    // delete-on-close attribute frees it when the user dismisses it.
    auto *box = new QMessageBox;
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The default text format guesses, and would render a message that looks like markup as rich
    // text. Plain text shows it literally.
    box->setTextFormat(Qt::PlainText);
    // Bidirectional control characters can make text appear in a different order than it is
    // stored, so they are removed before display.
    box->setText(Utility::withoutBidiControls(message));
    box->setWindowTitle(title);
    box->setIcon(QMessageBox::Information);
    box->open();
}

void TamberlyGui::slotTrayMessageIfServerUnsupported(Account *account)
{
    if (!account || !account->serverVersionUnsupported())
        return;
    // Both values go into a single arg() call, which fills the placeholders in one pass. A display
    // name that itself contains "%2" is therefore left as it is.
    slotShowTrayMessage(tr("Unsupported Server Version"),
        tr("The server on account %1 runs an unsupported version %2. Using this client with unsupported server "
           "versions is untested and potentially dangerous. Proceed at your own risk.")
            .arg(account->displayName(), account->serverVersion()));
}

} // namespace TBK
