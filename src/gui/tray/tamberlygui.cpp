/*
 * Wires the tray, the sync engine's notices and the log to the GUI controller's slots, and makes
 * the C++ types known to QML. The constructor takes the process-wide tray, hands it a QML engine
 * and an opener for file details, connects the signals and registers the types. `createTray` is a
 * separate, later step, so that the engine, the connections and the types are in place when the
 * tray loads its window. The controller owns the engine and the opener as their QObject parent,
 * while the tray is shared and may be null here.
 */
#include "tamberlygui.h"

#include "activity.h"
#include "activitylistmodel.h"
#include "base/qmlmodule.h"
#include "callstatechecker.h"
#include "config/logger.h"
#include "config/theme.h"
#include "fileactivitylistmodel.h"
#include "filedetails/filedetailsopener.h"
#include "services/userstatusconnector.h"
#include "sharing/share.h"
#include "sharing/sharee.h"
#include "sortedactivitylistmodel.h"
#include "syncconflictsmodel.h"
#include "syncstatussummary.h"
#include "systray.h"
#include "trayresources.h"
#include "unifiedsearchresultslistmodel.h"
#include "user.h"
#include "userappsmodel.h"
#include "usermodel.h"
#include "userstatus/userstatusqml.h"
#include "wheelhandler.h"

#include <QAbstractItemModel>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QWidget>
#include <QtQml>

Q_DECLARE_LOGGING_CATEGORY(lcApplication)
Q_LOGGING_CATEGORY(lcTamberlyGui, "pellaris.gui.controller", QtDebugMsg)

namespace TBK {

namespace {
// A singleton the engine hands out but never deletes: it belongs to the program.
template<typename T> void registerProgramSingleton(const char *name, T *(*instance)())
{
    // The getter runs when an engine first asks for the singleton, not at registration. By default
    // an engine takes over the object it gets from such a callback and deletes it with itself;
    // here the same instance may serve several engines, so the ownership has to be set before it
    // is returned.
    qmlRegisterSingletonType<T>(qmlModuleUri, 1, 0, name, [instance](QQmlEngine *, QJSEngine *) {
        QObject *object = instance();
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
        return object;
    });
}
} // namespace

TamberlyGui::TamberlyGui(QObject *parent)
    : QObject(parent)
    , _tray(Systray::instance())
{
    auto *engine = new QQmlApplicationEngine(this);
    if (_tray) {
        _tray->setTrayEngine(engine);
        // Image and visibility may be set before a tray host has answered; the tray keeps them for
        // the icon.
        _tray->setIcon(Theme::instance()->folderOfflineIcon(true));
        _tray->show();

        // Connected before `createTray`, because `Systray::create` itself emits `activated` with
        // Unknown, which then reaches `slotTrayClicked` as well.
        connect(_tray.data(), &Systray::activated, this, &TamberlyGui::slotTrayClicked);
        connect(_tray.data(), &Systray::openHelp, this, &TamberlyGui::slotHelp);
        connect(_tray.data(), &Systray::openAccountWizard, this, &TamberlyGui::slotNewAccountWizard);
        connect(_tray.data(), &Systray::openSettings, this, &TamberlyGui::slotShowSettings);
        connect(_tray.data(), &Systray::shutdown, this, &TamberlyGui::slotShutdown);
        // The file-details window goes with the controller at the quit, as the tray window
        // does: a QML engine deleted after the application object waits for ever on its
        // image thread.
        _tray->setFileDetailsOpener(new FileDetailsOpener(this));
    }
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this, &TamberlyGui::slotUpdateProgress);
    // The folder manager has to exist before the controller: when it is null here, this connection
    // is left out and the constructor does not try again later.
    if (auto *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &TamberlyGui::slotSyncStateChange);
    connect(Logger::instance(), &Logger::guiLog, this, &TamberlyGui::slotShowTrayMessage);
    connect(Logger::instance(), &Logger::guiMessage, this, &TamberlyGui::slotShowGuiMessage);

    registerQmlTypes();
}

// The engine and the file-details opener are children and go with the QObject base.
TamberlyGui::~TamberlyGui() = default;

void TamberlyGui::registerQmlTypes()
{
    // QML registrations hold for the whole process, so a second controller finds them done. The
    // plain flag relies on the GUI thread being the sole caller.
    static bool registered = false;
    if (registered)
        return;
    registered = true;

    // Models of the tray window, the file details and the user status register here,
    // under the same URI and version, as their classes join the program.
    qmlRegisterUncreatableType<QAbstractItemModel>(
        qmlModuleUri, 1, 0, "QAbstractItemModel", QStringLiteral("QAbstractItemModel"));

    // The text must match the way signal and slot signatures spell the type, since Qt looks up the
    // arguments of queued and string-based calls by that name.
    qRegisterMetaType<TBK::AccountStatePtr>("AccountStatePtr");
    qRegisterMetaType<TBK::Systray::WindowPosition>("TBK::Systray::WindowPosition");

    registerProgramSingleton<Theme>("Theme", &Theme::instance);
    registerProgramSingleton<Systray>("Systray", &Systray::instance);

    // The tray window and its activity list.
    initTrayResources();
    qRegisterMetaType<TBK::Activity>("TBK::Activity");
    qRegisterMetaType<TBK::ActivityList>("TBK::ActivityList");
    qRegisterMetaType<TBK::ActivityLink>("TBK::ActivityLink");
    qRegisterMetaType<TBK::PreviewData>("TBK::PreviewData");
    qRegisterMetaType<TBK::RichSubjectParameter>("TBK::Activity::RichSubjectParameter");
    qRegisterMetaType<TBK::ChirrowNotificationData>("TBK::ChirrowNotificationData");
    qRegisterMetaType<TBK::AccountState *>("TBK::AccountState*");
    qRegisterMetaType<TBK::ActivityListModel *>("TBK::ActivityListModel*");
    qRegisterMetaType<TBK::Systray::FileDetailsPage>("TBK::Systray::FileDetailsPage");
    qmlRegisterType<ActivityListModel>(qmlModuleUri, 1, 0, "ActivityListModel");
    qmlRegisterType<SortedActivityListModel>(qmlModuleUri, 1, 0, "SortedActivityListModel");
    // One file's activities, for the file-details window.
    qmlRegisterType<FileActivityListModel>(qmlModuleUri, 1, 0, "FileActivityListModel");
    qmlRegisterType<WheelHandler>(qmlModuleUri, 1, 0, "WheelHandler");
    // Uncreatable types can be named in QML, for instance to reach their enums, but making one
    // there fails with the given message.
    qmlRegisterUncreatableType<Activity>(qmlModuleUri, 1, 0, "Activity", QStringLiteral("Activity"));
    qmlRegisterUncreatableType<ChirrowNotificationData>(
        qmlModuleUri, 1, 0, "ChirrowNotificationData", QStringLiteral("ChirrowNotificationData"));
    qRegisterMetaType<TBK::User *>("TBK::User*");
    qRegisterMetaType<TBK::TrayFolderInfo>("TBK::TrayFolderInfo");
    qmlRegisterUncreatableType<User>(qmlModuleUri, 1, 0, "User", QStringLiteral("Users come from the user model"));
    // One shared instance for the program, whereas the types registered with `qmlRegisterType` get
    // a new object wherever QML declares one.
    registerProgramSingleton<UserModel>("UserModel", &UserModel::instance);
    // Incoming calls and the header's apps menu.
    qmlRegisterType<CallStateChecker>(qmlModuleUri, 1, 0, "CallStateChecker");
    registerProgramSingleton<UserAppsModel>("UserAppsModel", &UserAppsModel::instance);
    qmlRegisterType<SyncConflictsModel>(qmlModuleUri, 1, 0, "SyncConflictsModel");
    qmlRegisterType<SyncStatusSummary>(qmlModuleUri, 1, 0, "SyncStatusSummary");
    // The user is looked up at the time of the call, not captured here, so a change of the current
    // user needs no new registration. Without a user the provider answers with an empty pointer.
    SyncStatusSummary::setCurrentAccountProvider([] {
        const User *user = UserModel::instance()->currentUser();
        return user ? user->account() : AccountStatePtr();
    });
    UserStatusQml::registerTypes(qmlModuleUri);
    FileDetailsOpener::registerQmlTypes();
    // `addImageProviders` is static and takes the engine as its argument, so it can be handed over
    // without a tray instance.
    FileDetailsOpener::setEngineSetup(&Systray::addImageProviders);
    qRegisterMetaType<TBK::UnifiedSearchResultsListModel *>("TBK::UnifiedSearchResultsListModel*");
    // Short names, so signals, queued calls and QML can carry these values under them.
    qRegisterMetaType<TBK::UnifiedSearchResultsListModel *>("UnifiedSearchResultsListModel*");
    qRegisterMetaType<TBK::UserStatus>("UserStatus");
    qRegisterMetaType<TBK::SharePtr>("SharePtr");
    qRegisterMetaType<TBK::ShareePtr>("ShareePtr");
    qRegisterMetaType<TBK::Sharee>("Sharee");
    qRegisterMetaType<TBK::ActivityList>("ActivityList");
    qmlRegisterUncreatableType<UnifiedSearchResultsListModel>(
        qmlModuleUri, 1, 0, "UnifiedSearchResultsListModel", QStringLiteral("UnifiedSearchResultsListModel"));
}

// Does nothing without a tray.
void TamberlyGui::createTray()
{
    if (_tray)
        _tray->create();
}

void TamberlyGui::reshowTrayIcon()
{
    if (!_tray)
        return;
    // Goes through hidden and back, so that asking for visible is a change even when the icon
    // already shows. An icon that was hidden before is asked to show too.
    _tray->setVisible(false);
    _tray->setVisible(true);
}

void TamberlyGui::raiseDialog(QWidget *raiseWidget)
{
    // Widgets with a parent are left alone, and that includes dialogs opened on top of another
    // window.
    if (!raiseWidget || raiseWidget->parentWidget())
        return;
    // The window manager decides about focus; asking for activation is all a client
    // may do on X11 and Wayland.
    raiseWidget->showNormal();
    // Shown first, since raising and activating have no use for a hidden window; `showNormal` also
    // brings a minimized window back, and takes a maximized one out of that state.
    raiseWidget->raise();
    raiseWidget->activateWindow();
}

} // namespace TBK
