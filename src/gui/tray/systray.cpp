/*
 * Keeps the tray icon, its menu and the tray window in step with accounts, users and folders. The
 * icon may come later than the calls that describe it, so its image, tooltip, menu and visibility
 * are held in fields that `installIcon` hands over. The window needs an order of calls:
 * `setTrayEngine` makes the engine, `create` loads the window into it, and until then `showWindow`
 * and `hideWindow` do nothing. Pausing from the menu or the property ends in `pauseResumeSync`,
 * and the folders' own signals bring the overall state back through `slotUpdateSyncPausedState`.
 */
#include "systray.h"

#include "accessmanagerfactory.h"
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activitylistmodel.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "desktopnotifications.h"
#include "filedetails/filedetailsopener.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "imageprovider.h"
#include "notificationbody.h"
#include "svgimageprovider.h"
#include "trayhost.h"
#include "trayimageprovider.h"
#include "trayresources.h"
#include "usermodel.h"
#include "utility.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSGRendererInterface>

Q_LOGGING_CATEGORY(lcSystray, "pellaris.gui.systray", QtInfoMsg)

namespace TBK {

namespace {
// A QPointer turns null by itself when the application deletes the tray, so `existingInstance`
// then answers null rather than a dangling pointer.
QPointer<Systray> trayInstance;
}

Systray *Systray::instance()
{
    if (!trayInstance) {
        // Owned by the application, so that it goes before the platform's tray host
        // connection does.
        trayInstance = new Systray;
    }
    return trayInstance;
}

Systray *Systray::existingInstance()
{
    return trayInstance;
}

// The parent is taken from the running application, so the application object has to exist before
// the first call of `instance`.
Systray::Systray()
    : QObject(QCoreApplication::instance())
    , _accessManagerFactory(std::make_unique<AccessManagerFactory>())
{
    initTrayResources();
    NotificationBody::refresh();
    auto *manager = AccountManager::instance();
    // The menu's first entry depends on whether there is an account, hence a rebuild whenever one
    // comes or goes.
    connect(manager, &AccountManager::accountAdded, this, &Systray::setupContextMenu);
    connect(manager, &AccountManager::accountRemoved, this, &Systray::setupContextMenu);
    setupContextMenu();

    // The window lets go of a removed user's activity list here, before the list goes.
    connect(UserModel::instance(), &UserModel::currentUserChanged, this, &Systray::slotCurrentUserChanged);
    connect(UserModel::instance(), &UserModel::addAccount, this, &Systray::openAccountWizard);
    // A lambda, because the signal's account is no window position. Before `create` has made a
    // window, `showWindow` simply returns.
    connect(manager, &AccountManager::accountAdded, this, [this] { showWindow(); });

    // A Lock or Unlock asked for from the file manager's menu reports its failure only
    // through the account; the window tells it to the user. The tray connects every
    // account itself because the account manager sits below it.
    const auto showLockErrors = [this](AccountState *accountState) {
        connect(accountState->account().data(), &Account::lockFileError, this, &Systray::showErrorMessageDialog,
            Qt::UniqueConnection);
    };
    // Accounts that exist already are connected here, later ones by the signal below; an account
    // met on both ways is still connected once.
    for (const auto &accountState : manager->accounts())
        showLockErrors(accountState.data());
    connect(manager, &AccountManager::accountAdded, this, showLockErrors);
    // The folders lock and unlock office documents with requests of their own, each
    // outcome kept with its file; their refusals are told in the same window.
    if (auto *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::lockFileError, this, &Systray::showErrorMessageDialog);

    // Notifications go to the desktop's notification service whenever there is one;
    // the icon's own balloon is the last resort, where no service answers.
    _notifications = new DesktopNotifications(this);
    // The icon is looked up when a message is shown, not now, since it may be installed later.
    // While there is none, the fallback shows nothing.
    _notifications->setFallback([this](const QString &title, const QString &body, QSystemTrayIcon::MessageIcon icon) {
        if (_icon)
            _icon->showMessage(title, body, icon, DesktopNotifications::timeoutMs);
    });

    // Qt asks a tray host at length before it makes an icon: the icon waits for a host
    // that answers.
    auto *host = TrayHost::instance();
    if (host->mayAsk())
        installIcon();
    else
        connect(host, &TrayHost::answered, this, &Systray::installIcon);
}

void Systray::installIcon()
{
    // A host may answer more than once; only the first answer makes an icon.
    if (_icon)
        return;
    _icon = new QSystemTrayIcon(this);
    // Hands over what the setters and `setupContextMenu` stored while there was no icon.
    // Visibility comes last, so that the icon appears complete.
    _icon->setIcon(_iconImage);
    _icon->setToolTip(_iconToolTip);
    _icon->setContextMenu(_contextMenu);
    connect(_icon.data(), &QSystemTrayIcon::activated, this, &Systray::activated);
    connect(_icon.data(), &QSystemTrayIcon::messageClicked, this, &Systray::messageClicked);
    _icon->setVisible(_iconVisible);
}

void Systray::setIcon(const QIcon &icon)
{
    // Stored as well as passed on, as in `setVisible` and `setToolTip`: without the stored copy, a
    // value set before the icon exists would be lost.
    _iconImage = icon;
    if (_icon)
        _icon->setIcon(icon);
}

void Systray::setVisible(bool visible)
{
    _iconVisible = visible;
    if (_icon)
        _icon->setVisible(visible);
}

QRect Systray::geometry() const
{
    // An empty rectangle as long as no icon is installed.
    return _icon ? _icon->geometry() : QRect();
}

Systray::~Systray()
{
    // The icon is a child of the tray and goes only after this destructor body, so it must let go
    // of the menu first. The menu has no parent and is deleted by hand.
    if (_icon)
        _icon->setContextMenu(nullptr);
    delete _contextMenu;
}

QMenu *Systray::trayContextMenu() const
{
    return _contextMenu;
}

QString Systray::windowTitle() const
{
    return Theme::instance()->appNameGUI();
}

bool Systray::useNormalWindow() const
{
    if (!TrayHost::instance()->isTrayAvailable())
        return true;
    return ConfigFile().showMainDialogAsNormalWindow();
}

// The exact opposite of `useNormalWindow`: true only with a tray available and the normal window
// not chosen. A change to one condition has to be made in both.
bool Systray::placesWindows() const
{
    return TrayHost::instance()->isTrayAvailable() && !ConfigFile().showMainDialogAsNormalWindow();
}

void Systray::setupContextMenu()
{
    if (_contextMenu) {
        if (_icon)
            _icon->setContextMenu(nullptr);
        // Deleted from the event loop and not at once, because the rebuild may have been set off
        // by an action of this very menu that has yet to return. The icon lets go of it
        // beforehand.
        _contextMenu->deleteLater();
    }
    _contextMenu = new QMenu; // no parent: deleted by the next rebuild or with the tray
    if (_icon)
        _icon->setContextMenu(_contextMenu);

    if (AccountManager::instance()->accounts().isEmpty()) {
        _contextMenu->addAction(tr("Add account"), this, &Systray::openAccountWizard);
    } else {
        _contextMenu->addAction(tr("Open main dialog"), this, [this] { showWindow(); });
    }
    // Both pointers are replaced with each rebuild, so that `updatePauseResumeActions` works on
    // the current menu and not on the discarded one.
    _pauseAction = _contextMenu->addAction(tr("Pause sync"), this, &Systray::slotPauseAllFolders);
    _resumeAction = _contextMenu->addAction(tr("Resume sync"), this, &Systray::slotUnpauseAllFolders);
    _contextMenu->addAction(tr("Settings"), this, &Systray::openSettings);
    if (!Theme::instance()->helpUrl().isEmpty()) {
        _contextMenu->addAction(tr("Help"), this, &Systray::openHelp);
    }
    _contextMenu->addAction(tr("Exit %1").arg(Theme::instance()->appNameGUI()), this, &Systray::shutdown);
    // The menu itself is the context object, so the connection ends with it at the next rebuild.
    // The direct call brings the two entries up to date before the menu is drawn.
    connect(
        _contextMenu.data(), &QMenu::aboutToShow, _contextMenu.data(), [this] { updatePauseResumeActions(); },
        Qt::DirectConnection);
    updatePauseResumeActions();
}

// Each entry appears only if it would have an effect. With three folders of which one is paused,
// both show, worded "for all"; with no folders, neither does.
void Systray::updatePauseResumeActions()
{
    if (!_pauseAction || !_resumeAction)
        return;
    auto *folderMan = FolderMan::instance();
    const auto folders = folderMan ? folderMan->map() : Folder::Map();
    bool anyPaused = false;
    bool anyRunning = false;
    for (auto *folder : folders) {
        if (!folder)
            continue;
        if (folder->syncPaused())
            anyPaused = true;
        else
            anyRunning = true;
    }
    const bool several = folders.size() >= 2;
    _pauseAction->setText(several ? tr("Pause sync for all") : tr("Pause sync"));
    _resumeAction->setText(several ? tr("Resume sync for all") : tr("Resume sync"));
    _pauseAction->setVisible(anyRunning);
    _pauseAction->setEnabled(anyRunning);
    _resumeAction->setVisible(anyPaused);
    _resumeAction->setEnabled(anyPaused);
}

void Systray::setTrayEngine(QQmlApplicationEngine *trayEngine)
{
    // The previous engine goes with its windows; the new one is a child of the given
    // engine and deleted with it, or when it is replaced here.
    // Platforms without a screen have no OpenGL: the scene graph draws in software there
    // rather than ending the program when the tray window shows.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    // The window goes before the engine, since its QML objects live in that engine. Deleting null
    // is harmless on the first call.
    delete _trayWindow;
    delete _trayEngine;
    _trayEngine = new QQmlApplicationEngine(trayEngine);
    // The engine does not take over the factory: the tray owns it and reuses it for each engine.
    // It has to be set before the engine loads anything.
    _trayEngine->setNetworkAccessManagerFactory(_accessManagerFactory.get());
    addImageProviders(_trayEngine);
}

// An engine owns its image providers and deletes them, so each engine gets new ones. They must be
// registered before the window's QML asks for images by these names.
void Systray::addImageProviders(QQmlEngine *engine)
{
    engine->addImageProvider(QStringLiteral("avatars"), new ImageProvider);
    engine->addImageProvider(QStringLiteral("svgimage-custom-color"), new Ui::SvgImageProvider);
    engine->addImageProvider(QStringLiteral("tray-image-provider"), new TrayImageProvider);
}

void Systray::create()
{
    if (_trayEngine) {
        // Set before the component is created, so that the window's bindings find the model while
        // they are first evaluated.
        _trayEngine->rootContext()->setContextProperty(
            QStringLiteral("activityModel"), static_cast<QObject *>(UserModel::instance()->currentActivityModel()));
        QQmlComponent component(_trayEngine, _trayWindowSource);
        if (component.isError()) {
            qCWarning(lcSystray) << component.errorString();
        } else if (auto *window = qobject_cast<QQuickWindow *>(component.create())) {
            delete _trayWindow;
            _trayWindow = window;
            // Without this the QML garbage collector could claim the window while `_trayWindow`
            // still points to it.
            QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
            // The window goes with the engine it lives in.
            QPointer<QQuickWindow> guarded(window);
            // The window is also the context object: if `setTrayEngine` or a second `create`
            // deletes it first, the connection goes with it and nothing is deleted twice.
            connect(_trayEngine.data(), &QObject::destroyed, window, [guarded] { delete guarded.data(); });
        } else {
            qCWarning(lcSystray) << "The tray window is not a window:" << _trayWindowSource;
        }
    }
    // The window starts hidden whatever its QML says, which makes the closed state announced next
    // true.
    if (_trayWindow)
        _trayWindow->hide();
    setIsOpen(false);
    emit activated(QSystemTrayIcon::Unknown);
    slotUpdateSyncPausedState();
    if (auto *folderMan = FolderMan::instance()) {
        // `create` runs again for a new engine; the unique connection keeps the slot from being
        // called twice per change.
        connect(
            folderMan, &FolderMan::folderListChanged, this, &Systray::slotUpdateSyncPausedState, Qt::UniqueConnection);
    }
}

void Systray::slotCurrentUserChanged()
{
    if (_trayEngine) {
        // The new user's model is in place before the signal goes out, so receivers in QML already
        // see it.
        _trayEngine->rootContext()->setContextProperty(
            QStringLiteral("activityModel"), static_cast<QObject *>(UserModel::instance()->currentActivityModel()));
    }
    emit currentUserChanged();
}

void Systray::showWindow(WindowPosition position)
{
    // An open window is neither moved nor raised again.
    if (_isOpen || !_trayWindow)
        return;
    // A request for the centre is followed whatever the settings. Otherwise the window is placed
    // at the tray only if `placesWindows` allows it, and is else left to the window system.
    if (position == WindowPosition::Center) {
        positionWindowAtScreenCenter(_trayWindow);
    } else if (placesWindows()) {
        positionWindowAtTray(_trayWindow);
    }
    _trayWindow->show();
    _trayWindow->raise();
    _trayWindow->requestActivate();
    _isOpen = true;
    emit isOpenChanged();
    UserModel::instance()->fetchCurrentActivityModel();
}

void Systray::hideWindow()
{
    if (!_isOpen || !_trayWindow)
        return;
    _trayWindow->hide();
    _isOpen = false;
    emit isOpenChanged();
}

// Only records and announces the state; showing and hiding is up to the caller. Unlike
// `showWindow` and `hideWindow`, it emits even if nothing changed.
void Systray::setIsOpen(bool isOpen)
{
    _isOpen = isOpen;
    emit isOpenChanged();
}

void Systray::forceWindowInit(QQuickWindow *window) const
{
    if (!window)
        return;
    // The native window exists from here on, so that it can be placed before it shows.
    window->show();
    window->hide();
}

void Systray::destroyDialog(QQuickWindow *window) const
{
    if (!window)
        return;
    // The native window is released at once, the object only from the event loop, so that a dialog
    // can ask for this from its own QML without being deleted in the middle of the call.
    window->destroy();
    window->deleteLater();
}

bool Systray::raiseDialogs()
{
    return _fileDetailsOpener && _fileDetailsOpener->raise();
}

// Until an opener is set, `raiseDialogs` answers false and the share and activity dialogs end in a
// logged warning.
void Systray::setFileDetailsOpener(FileDetailsOpener *opener)
{
    _fileDetailsOpener = opener;
}

void Systray::createEditFileLocallyLoadingDialog(const QString &fileName)
{
    // One dialog at a time: a second request while it is there is dropped, and the first file name
    // stays.
    if (_editFileLocallyLoadingDialog) {
        return;
    }
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open the local editing dialog: no tray engine";
        return;
    }
    qCDebug(lcSystray) << "Opening a file local editing dialog...";
    QQmlComponent component(_trayEngine, QUrl(QStringLiteral("qrc:/qml/tray/EditFileLocallyLoadingDialog.qml")));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // The file name is given at creation, so that bindings never see the dialog without it.
    QObject *object = component.createWithInitialProperties({{QStringLiteral("fileName"), fileName}});
    _editFileLocallyLoadingDialog = qobject_cast<QQuickWindow *>(object);
    // An object that is no window is held by nobody after the failed cast, so it is deleted here.
    // After a failed creation this deletes null, which does nothing.
    if (!_editFileLocallyLoadingDialog)
        delete object;
}

void Systray::destroyEditFileLocallyLoadingDialog()
{
    if (!_editFileLocallyLoadingDialog)
        return;
    qCDebug(lcSystray) << "Closing a file local editing dialog...";
    _editFileLocallyLoadingDialog->hide();
    _editFileLocallyLoadingDialog->deleteLater();
    // Cleared at once, because the object lives on until the event loop deletes it;
    // `createEditFileLocallyLoadingDialog` would otherwise still find it and refuse a new dialog.
    _editFileLocallyLoadingDialog.clear();
}

void Systray::createShareDialog(const QString &localPath)
{
    if (!_fileDetailsOpener) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath << "in this program";
        return;
    }
    _fileDetailsOpener->open(localPath, FileDetailsOpener::Page::Sharing);
}

void Systray::createFileActivityDialog(const QString &localPath)
{
    if (!_fileDetailsOpener) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath << "in this program";
        return;
    }
    _fileDetailsOpener->open(localPath, FileDetailsOpener::Page::Activity);
}

// Unlike `createShareDialog`, this needs no opener: it emits a signal with the account of the
// folder that holds the file. A path outside all folders is only logged.
void Systray::presentShareViewInTray(const QString &localPath)
{
    auto *folderMan = FolderMan::instance();
    auto *folder = folderMan ? folderMan->folderForPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcSystray) << "Could not open file details view in tray for" << localPath
                             << "no responsible folder found";
        return;
    }
    qCDebug(lcSystray) << "Opening file details view in tray for " << localPath;
    emit showFileDetails(folder->accountState(), localPath, FileDetailsPage::Sharing);
}

void Systray::pauseResumeSync(bool pause)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    const auto accounts = AccountManager::instance()->accounts();
    for (auto *folder : folderMan->map()) {
        if (!folder)
            continue;
        // Only folders whose account the account manager still lists are touched.
        const bool ours = std::any_of(accounts.cbegin(), accounts.cend(),
            [folder](const AccountStatePtr &state) { return state.data() == folder->accountState(); });
        if (!ours)
            continue;
        folder->setSyncPaused(pause);
        // Pausing also ends a sync that is under way; resuming has nothing to stop.
        if (pause)
            folder->slotTerminateSync();
    }
}

void Systray::slotPauseAllFolders()
{
    pauseResumeSync(true);
}

void Systray::slotUnpauseAllFolders()
{
    pauseResumeSync(false);
}

void Systray::setSyncIsPaused(bool syncIsPaused)
{
    // Set ahead of the folders. A folder that reports its change on the way makes
    // `slotUpdateSyncPausedState` work the value out anew: with two folders being paused, it is
    // false after the first and true after the second.
    _syncIsPaused = syncIsPaused;
    pauseResumeSync(syncIsPaused);
    emit syncIsPausedChanged();
}

void Systray::slotUpdateSyncPausedState()
{
    auto *folderMan = FolderMan::instance();
    // Stays true if there are no folders to say otherwise.
    bool allPaused = true;
    if (folderMan) {
        for (auto *folder : folderMan->map()) {
            if (!folder)
                continue;
            // Stopping at the first running folder may leave later ones unconnected, and that is
            // enough: they cannot change the answer while this one runs. Once it is paused or the
            // folder list changes, the slot runs again and connects further.
            connect(
                folder, &Folder::syncPausedChanged, this, &Systray::slotUpdateSyncPausedState, Qt::UniqueConnection);
            if (!folder->syncPaused()) {
                allPaused = false;
                break;
            }
        }
    }
    _syncIsPaused = allPaused;
    emit syncIsPausedChanged();
}

void Systray::setToolTip(const QString &tip)
{
    // The icon's tooltip carries the program name in front, while the property keeps the bare
    // text. Both values go into one `arg` call, so a "%1" inside the tip is not replaced.
    _iconToolTip = tr("%1: %2").arg(Theme::instance()->appNameGUI(), tip);
    if (_icon)
        _icon->setToolTip(_iconToolTip);
    if (_toolTipText != tip) {
        _toolTipText = tip;
        emit toolTipTextChanged();
    }
}

void Systray::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    // Bidirectional control characters in a title could reorder the text shown around them, so
    // they are taken out before any notification is shown.
    _notifications->show(Utility::withoutBidiControls(title), message, icon);
}

void Systray::showChirrowMessage(const QString &title, const QString &message, const QString &replyTo,
    const QString &token, const AccountStatePtr &accountState)
{
    Q_UNUSED(replyTo)
    Q_UNUSED(token)
    Q_UNUSED(accountState)
    showMessage(title, message, QSystemTrayIcon::Information);
}

void Systray::showUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl)
{
    Q_UNUSED(webUrl)
    showMessage(title, message, QSystemTrayIcon::Information);
}

} // namespace TBK
