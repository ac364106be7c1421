#pragma once

#include "accounts/accountstate.h"
#include "tray/activity.h"

#include <QIcon>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QRect>
#include <QSet>
#include <QSystemTrayIcon>
#include <QUrl>

#include <memory>

class QAction;
class QMenu;

namespace TBK {

class AccessManagerFactory;
class DesktopNotifications;
class FileDetailsOpener;

/**
 * The tray icon and the host of the tray's QML windows: a StatusNotifierItem where the
 * desktop has a host for one, Qt's XEmbed icon otherwise; without any tray host the tray
 * window shows as a normal window (`useNormalWindow`). The icon itself (a QSystemTrayIcon)
 * is made only once the tray host answers (TrayHost): until then, and for good without a
 * tray, what is set here is kept and given to the icon when it comes.
 *
 * It owns the tray's QML engine (a child of the engine the GUI controller hands in) and
 * the tray window loaded into it, builds the icon's context menu, places the window next
 * to the panel, pauses and resumes every folder and shows desktop notifications (through
 * the desktop's notification service whenever one exists, tray host or not). The icon
 * itself is the GUI controller's. One per process (`instance`); GUI thread only.
 */
class Systray : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(bool useNormalWindow READ useNormalWindow CONSTANT)
    Q_PROPERTY(bool syncIsPaused READ syncIsPaused WRITE setSyncIsPaused NOTIFY syncIsPausedChanged)
    Q_PROPERTY(bool isOpen READ isOpen WRITE setIsOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool enableAddAccount READ enableAddAccount CONSTANT)
    Q_PROPERTY(QString toolTipText READ toolTipText NOTIFY toolTipTextChanged)

public:
    enum class WindowPosition { Default, Center };
    Q_ENUM(WindowPosition)
    enum class FileDetailsPage { Activity, Sharing };
    Q_ENUM(FileDetailsPage)
    enum class TaskBarPosition { Bottom, Left, Top, Right };
    Q_ENUM(TaskBarPosition)
    enum class NotificationPosition { Default, TopLeft, TopRight, BottomLeft, BottomRight };
    Q_ENUM(NotificationPosition)

    static Systray *instance();
    /// The tray when it was made; null before (never makes one).
    static Systray *existingInstance();
    ~Systray() override;

    QString windowTitle() const;
    bool useNormalWindow() const;
    bool syncIsPaused() const { return _syncIsPaused; }
    bool isOpen() const { return _isOpen; }
    bool enableAddAccount() const { return true; }

    QQmlApplicationEngine *trayEngine() const { return _trayEngine; }
    QQuickWindow *trayWindow() const { return _trayWindow; }
    /// The QML file of the tray window; `create` loads it.
    void setTrayWindowSource(const QUrl &source) { _trayWindowSource = source; }
    QMenu *trayContextMenu() const;
    QMenu *contextMenu() const { return trayContextMenu(); }

    // The icon's state, kept while there is no icon.
    void setIcon(const QIcon &icon);
    QIcon icon() const { return _iconImage; }
    QString toolTip() const { return _iconToolTip; }
    void setVisible(bool visible);
    void show() { setVisible(true); }
    bool isVisible() const { return _iconVisible; }
    /// Where the icon is on the screen; invalid without an icon or when the host does not tell.
    QRect geometry() const;
    /// Whether the icon is up (a tray host answered and the icon was made).
    bool hasIcon() const { return _icon; }

    /// Brings an open file-details window to the front; false when none shows.
    bool raiseDialogs();
    /// The owner of the file-details window, which the share and activity requests open
    /// and a click on the icon raises; the GUI controller sets it.
    void setFileDetailsOpener(FileDetailsOpener *opener);

    /// The text last given to `setToolTip`, without the application name.
    QString toolTipText() const { return _toolTipText; }

    // Placement. The panel's edge is inferred from what the panel takes off the screen
    // (the screen's geometry against its available geometry), else from where the tray
    // icon sits or, when the host does not tell, where the pointer is; the tray window
    // stays inside the available geometry. The arithmetic works on given rectangles, so
    // that it can be checked for any screen.
    struct ScreenInfo
    {
        QRect full; // the screen's geometry
        QRect available; // without the panel
        QPoint trayIconCenter; // the icon's centre, or the cursor when the host does not tell
        QRect trayIconGeometry; // invalid when the host does not tell
    };
    static TaskBarPosition taskbarOrientation(const ScreenInfo &screen);
    static QPoint computeWindowReferencePoint(const ScreenInfo &screen);
    static QPoint computeWindowPosition(const ScreenInfo &screen, int width, int height);
    static QPoint computeNotificationReferencePoint(
        const ScreenInfo &screen, int spacing, NotificationPosition position);
    static QPoint computeNotificationPosition(
        const ScreenInfo &screen, int width, int height, int spacing, NotificationPosition position);
    static QRect moveInsideScreen(const QRect &rect, const QRect &full, int margin);
    /// The screen under the cursor (the primary one when none) with the tray icon on it.
    ScreenInfo currentScreenInfo() const;
    TaskBarPosition taskbarOrientation() const { return taskbarOrientation(currentScreenInfo()); }
    QPoint computeWindowPosition(int width, int height) const
    {
        return computeWindowPosition(currentScreenInfo(), width, height);
    }

    QQuickWindow *editFileLocallyLoadingDialog() const { return _editFileLocallyLoadingDialog; }
    /// Where the balloon messages go: the desktop's notification service, else the icon.
    DesktopNotifications *notifications() const { return _notifications; }

    /// The image providers the tray's QML and the windows that use its controls load
    /// their images through.
    static void addImageProviders(QQmlEngine *engine);

public Q_SLOTS:
    void setTrayEngine(QQmlApplicationEngine *trayEngine);
    void create();
    void showMessage(
        const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information);
    /// An update balloon; clicking it opens `webUrl` (a web page only) in the browser.
    void showUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl);
    /// A chat message's balloon; the reply target, the conversation token and the
    /// account are not shown (nothing secret reaches the desktop's notifications).
    void showChirrowMessage(const QString &title, const QString &message, const QString &replyTo, const QString &token,
        const TBK::AccountStatePtr &accountState);
    /// Shows "<application name>: <text>".
    void setToolTip(const QString &tip);
    void slotCurrentUserChanged();
    void forceWindowInit(QQuickWindow *window) const;
    void positionWindowAtTray(QQuickWindow *window) const;
    void positionWindowAtScreenCenter(QQuickWindow *window) const;
    void positionNotificationWindow(QQuickWindow *window) const;
    void destroyDialog(QQuickWindow *window) const;
    void showWindow(TBK::Systray::WindowPosition position = WindowPosition::Default);
    void hideWindow();
    void setSyncIsPaused(bool syncIsPaused);
    void setIsOpen(bool isOpen);
    void createShareDialog(const QString &localPath);
    void createFileActivityDialog(const QString &localPath);
    /// A ringing dialog for a call notification; at most one per notification id and run.
    void createCallDialog(const TBK::Activity &callNotification, const TBK::AccountStatePtr accountState);
    /// Opens the resolve-conflicts dialog for these conflict activities.
    void createResolveConflictsDialog(const TBK::ActivityList &allConflicts);
    /// The small window shown while a file asked for local editing is prepared; creating
    /// it again while it is open only changes the name it shows.
    void createEditFileLocallyLoadingDialog(const QString &fileName);
    void destroyEditFileLocallyLoadingDialog();
    void presentShareViewInTray(const QString &localPath);
    void slotUpdateSyncPausedState();
    void slotUnpauseAllFolders();
    void slotPauseAllFolders();

Q_SIGNALS:
    /// The icon was clicked (also emitted by `create` with Unknown).
    void activated(QSystemTrayIcon::ActivationReason reason);
    /// The icon's own balloon was clicked.
    void messageClicked();
    void currentUserChanged();
    void openAccountWizard();
    void openSettings();
    void openHelp();
    void shutdown();
    void showFileDetailsPage(const QString &fileLocalPath, TBK::Systray::FileDetailsPage page);
    void showFileDetails(
        TBK::AccountState *accountState, const QString &localPath, TBK::Systray::FileDetailsPage fileDetailsPage);
    void showErrorMessageDialog(const QString &error);
    void resolveConflictsDialogCreated(QQuickWindow *dialog);
    void syncIsPausedChanged();
    void isOpenChanged();
    void toolTipTextChanged();

private:
    Systray();
    /// Makes the icon, with what was set meanwhile, once the tray host answers.
    void installIcon();
    void setupContextMenu();
    void updatePauseResumeActions();
    void pauseResumeSync(bool pause);
    bool placesWindows() const;

    bool _isOpen = false;
    bool _syncIsPaused = true;
    QPointer<QQmlApplicationEngine> _trayEngine;
    QPointer<QMenu> _contextMenu;
    QPointer<QSystemTrayIcon> _icon; // child; null until the tray host answers
    QIcon _iconImage;
    QString _iconToolTip;
    bool _iconVisible = false;
    QPointer<QQuickWindow> _trayWindow;
    std::unique_ptr<AccessManagerFactory> _accessManagerFactory;
    QPointer<FileDetailsOpener> _fileDetailsOpener;
    QSet<qint64> _callsAlreadyNotified; // call notifications that got a dialog
    QPointer<QQuickWindow> _editFileLocallyLoadingDialog;
    QUrl _trayWindowSource = QUrl(QStringLiteral("qrc:/qml/tray/Window.qml"));
    QPointer<QAction> _pauseAction;
    QPointer<QAction> _resumeAction;
    QString _toolTipText;
    DesktopNotifications *_notifications = nullptr; // child
};

} // namespace TBK
