#pragma once

#include <QString>
#include <QSystemTrayIcon>

#include <functional>

namespace TBK {

/**
 * What an edit-locally request shows on the desktop besides its error box: the loading
 * dialog while the file is checked, synced and locked, and the tray's balloon messages
 * about the lock. The application wires these to the tray; tests record them. A hook
 * that is not set does nothing, so a request never depends on a tray being there.
 * GUI thread only.
 */
class EditLocallyUi
{
public:
    struct Hooks
    {
        /// Opens the loading dialog, or changes the name it shows; empty: no name yet.
        std::function<void(const QString &fileName)> showLoadingDialog;
        /// Closes the loading dialog; closing a closed one does nothing.
        std::function<void()> closeLoadingDialog;
        std::function<void(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)>
            showMessage;
    };

    static void setHooks(Hooks hooks);

    static void showLoadingDialog(const QString &fileName);
    static void closeLoadingDialog();
    static void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon);
};

} // namespace TBK
