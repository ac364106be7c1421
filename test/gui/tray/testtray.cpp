// The tray controller: where its window opens, its menu, pausing and resuming every
// folder, the image providers of its QML, and the tray window itself, loaded without a
// single QML warning and drawn with an activity list from the development server.
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activityhandler.h"
#include "base/openexternal.h"
#include "base/trayimagesource.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/webflowcredentials.h"
#include "devserver.h"
#include "faketrayhost.h"
#include "filedetails/filedetails.h"
#include "filedetails/filetagmodel.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "logcapture.h"
#include "networkjobs/avatarjob.h"
#include "picturebomb.h"
#include "procstatus.h"
#include "propagation/tamberlypropagator.h"
#include "quicktestmain.h"
#include "rawkeychain.h"
#include "screenshot.h"
#include "services/ocsprofileconnector.h"
#include "settings/accountsettings.h"
#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"
#include "settings/folderstatusview.h"
#include "settings/settingsdialog.h"
#include "socketapi/socketapi.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"
#include "tray/activitylistmodel.h"
#include "tray/svgimageprovider.h"
#include "tray/syncstatussummary.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"
#include "tray/trayimageprovider.h"
#include "tray/user.h"
#include "tray/userappsmodel.h"
#include "tray/usermodel.h"
#include "ui_accountsettings.h"
#include "utility.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QDir>
#include <QFileIconProvider>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMenu>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QWheelEvent>

#include <memory>

#include <sys/resource.h>

using namespace TBK;

namespace {
const QString user = QStringLiteral("alice");
using Screen = Systray::ScreenInfo;
using Edge = Systray::TaskBarPosition;

QStringList qmlWarnings;

// Collects what the engine warns from here on into qmlWarnings.
void collectQmlWarnings(QQmlEngine *engine)
{
    QObject::connect(engine, &QQmlEngine::warnings, [](const QList<QQmlError> &warnings) {
        for (const auto &warning : warnings)
            qmlWarnings << warning.toString();
    });
    qmlWarnings.clear();
}

// The texts and states of the menu's pause and resume entries as the user sees them.
QString menuState()
{
    QMenu *menu = Systray::instance()->trayContextMenu();
    emit menu->aboutToShow();
    QStringList parts;
    for (auto *action : menu->actions()) {
        if (action->isVisible())
            parts << action->text();
    }
    return parts.join(QLatin1Char('|'));
}

// The image the tray's provider answers @p id with (the part after its name); a null
// image when it answers with none, "timeout" when it does not answer.
QImage trayImage(const QString &id, const QSize &size = QSize(16, 16))
{
    TrayImageProvider provider;
    std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(id, size));
    QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
    if (!finished.wait(60000))
        return QImage(QStringLiteral("timeout"));
    std::unique_ptr<QQuickTextureFactory> texture(response->textureFactory());
    return texture ? texture->image() : QImage();
}

// The id of TrayImageSource::url(@p sources, @p colour): the part after the provider's name.
QString trayId(const QStringList &sources, const QColor &colour = QColor())
{
    return TrayImageSource::url(sources, colour).mid(QStringLiteral("image://tray-image-provider/").size());
}

// The tray's provider, noting the ids the image engine hands it.
class IdRecordingProvider : public TrayImageProvider
{
public:
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override
    {
        QMutexLocker lock(&_mutex);
        _ids << id;
        return TrayImageProvider::requestImageResponse(id, requestedSize);
    }
    QStringList ids()
    {
        QMutexLocker lock(&_mutex);
        return _ids;
    }

private:
    QMutex _mutex;
    QStringList _ids;
};

// The id the tray's provider gets when a QML image shows @p source: the engine's own
// round trip, which undoes part of the URL's escaping. Empty when none came.
QString idAfterTheEngine(const QString &source)
{
    QQmlEngine engine;
    auto *provider = new IdRecordingProvider; // the engine's
    engine.addImageProvider(QStringLiteral("tray-image-provider"), provider);
    QQmlComponent component(&engine);
    component.setData("import QtQuick 2.15\nImage { sourceSize.width: 16; sourceSize.height: 16 }", QUrl());
    std::unique_ptr<QObject> image(component.create());
    if (!image)
        return QString();
    image->setProperty("source", source);
    // Ready or Error: the provider has answered.
    const bool answered = QTest::qWaitFor(
        [&image] {
            const int status = image->property("status").toInt();
            return status == 1 || status == 3;
        },
        60000);
    return answered && !provider->ids().isEmpty() ? provider->ids().first() : QString();
}

/// A figure of this process's /proc status ("VmHWM", the most memory it has held; "VmSize",
/// its address space), in bytes.
qint64 processFigure(const QByteArray &name)
{
    return procStatusFigure(QStringLiteral("/proc/self/status"), name);
}

/// While it lives, the process's address space may grow by `headroom` at most: a decoder
/// that ignores the rule for server pictures fails its test instead of taking the machine's
/// memory.
class AddressSpaceCap
{
public:
    explicit AddressSpaceCap(qint64 headroom)
    {
        getrlimit(RLIMIT_AS, &_saved);
        rlimit capped = _saved;
        const auto wanted = rlim_t(processFigure("VmSize") + headroom);
        if (capped.rlim_max == RLIM_INFINITY || wanted < capped.rlim_max)
            capped.rlim_cur = wanted;
        setrlimit(RLIMIT_AS, &capped);
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &_saved); }
    AddressSpaceCap(const AddressSpaceCap &) = delete;
    AddressSpaceCap &operator=(const AddressSpaceCap &) = delete;

private:
    rlimit _saved {};
};

QColor opaquePixelColour(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255)
                return c;
        }
    }
    return QColor();
}

// Every item of the window's scene (popups and drawers included) with this name, top
// to bottom; only the visible ones when asked.
QList<QQuickItem *> findItems(QQuickItem *root, const QString &name, bool visibleOnly = false)
{
    QList<QQuickItem *> found;
    QList<QQuickItem *> items {root};
    while (!items.isEmpty()) {
        QQuickItem *item = items.takeFirst();
        if (item->objectName() == name && (!visibleOnly || item->isVisible()))
            found << item;
        items << item->childItems();
    }
    std::sort(found.begin(), found.end(),
        [](QQuickItem *a, QQuickItem *b) { return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y(); });
    return found;
}

QQuickItem *findItem(QQuickWindow *window, const QString &name, bool visibleOnly = false)
{
    const auto found = findItems(window->contentItem(), name, visibleOnly);
    return found.isEmpty() ? nullptr : found.first();
}

// A left click in the middle of the item, as a user makes it: the pointer goes there
// first (menus that pop up open where it is).
void click(QQuickWindow *window, QQuickItem *item)
{
    QVERIFY(item);
    QVERIFY2(item->isVisible(), qPrintable(item->objectName() + QStringLiteral(" is hidden")));
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QCursor::setPos(window->mapToGlobal(centre));
    QTest::mouseMove(window, centre);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
}

bool isShown(QObject *popup)
{
    return popup && popup->property("visible").toBool();
}

// Opens the account menu (unless it shows) and then the "more" menu of account row @p row
// with the mouse, and hands that menu back at once: a user's next click may come before
// the window has drawn again. The menu goes with its row when the account menu closes.
void openRowMenu(QQuickWindow *window, int row, QPointer<QObject> *menu)
{
    *menu = nullptr;
    QObject *accountMenu = window->findChild<QObject *>(QStringLiteral("accountMenu"));
    QVERIFY(accountMenu);
    if (!isShown(accountMenu))
        click(window, findItem(window, QStringLiteral("currentAccountButton")));
    QVERIFY(accountMenu->property("opened").toBool());
    const auto rows = findItems(window->contentItem(), QStringLiteral("userLine"), true);
    QVERIFY2(
        row < rows.size(), qPrintable(QStringLiteral("expected a row %1, found %2 rows").arg(row).arg(rows.size())));
    click(window, rows.at(row)->findChild<QQuickItem *>(QStringLiteral("userMoreButton")));
    *menu = rows.at(row)->findChild<QObject *>(QStringLiteral("userMoreButtonMenu"));
    QVERIFY(*menu);
    QVERIFY2((*menu)->property("opened").toBool(), "expected the row's menu to open on the click");
}

// Opens the "more" menu of account row @p row as openRowMenu does and hands back its entry
// @p entryName; null, with the test failed, when either is missing.
QQuickItem *rowMenuEntry(QQuickWindow *window, int row, QPointer<QObject> *menu, const QString &entryName)
{
    openRowMenu(window, row, menu);
    if (QTest::currentTestFailed())
        return nullptr;
    QQuickItem *entry = findItem(window, entryName, true);
    if (!entry)
        QTest::qFail(qPrintable(QStringLiteral("no entry %1 in the row's menu").arg(entryName)), __FILE__, __LINE__);
    return entry;
}

// The accessibility press action, as a screen reader sends it.
bool accessiblePress(QQuickItem *item)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    if (!iface || !iface->actionInterface())
        return false;
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
}

// What the program opens (links, files, folders) while it lives, in place of opening it.
struct OpenedUrls
{
    QList<QUrl> urls;

    OpenedUrls()
    {
        OpenExternal::setHandler([this](const QUrl &url) {
            urls << url;
            return true;
        });
    }
    ~OpenedUrls() { OpenExternal::setHandler({}); }
    OpenedUrls(const OpenedUrls &) = delete;
    OpenedUrls &operator=(const OpenedUrls &) = delete;
};

// A start of this test with this variable set plays a desktop's tray host over D-Bus: the
// tray window is then a popup with rounded corners.
const char trayHostVariable[] = "TAMBERLY_TEST_TRAY_HOST";

// Whether @p window draws shader effects (with OpenGL; not in software).
bool drawsShaders(QQuickWindow *window)
{
    const auto api = window->rendererInterface()->graphicsApi();
    return api != QSGRendererInterface::Software && api != QSGRendererInterface::Unknown;
}

// What @p item draws, on its own and at its own origin; null when nothing came.
QImage drawnImage(QQuickItem *item)
{
    const QSharedPointer<QQuickItemGrabResult> grab = item->grabToImage();
    if (!grab)
        return QImage();
    QSignalSpy ready(grab.data(), &QQuickItemGrabResult::ready);
    if (!ready.wait(30000))
        return QImage();
    return grab->image();
}

// A wheel notch away from the user (the content moves up) at @p item's middle, as the
// window gets it.
void wheelOver(QQuickWindow *window, QQuickItem *item)
{
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QWheelEvent wheel(at, window->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
        Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(window, &wheel);
}
} // namespace

Q_DECLARE_METATYPE(Systray::ScreenInfo)

class TestTray : public QObject, public GuiTest::World
{
    Q_OBJECT

    void addAccount()
    {
        if (accountState)
            return;
        QVERIFY(registerAccount(GuiTest::devServerAccount(*server, user)));
        QTRY_VERIFY_WITH_TIMEOUT(accountState->isConnected(), 60000);
    }

    Folder *addFolder(const QString &alias)
    {
        if (Folder *existing = folderMan->folder(alias))
            return existing;
        const QString path = dir->path() + QLatin1Char('/') + alias;
        if (!QDir().mkpath(path))
            return nullptr;
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::prepareLocalPath(path);
        definition.targetPath = QLatin1Char('/') + alias;
        return folderMan->addFolder(accountState.data(), definition);
    }

    /// The conflict of Plan.odt in @p folder, as the activity list holds it after a run.
    void listPlanConflict(ActivityListModel *model, Folder *folder)
    {
        Activity conflict;
        conflict.type = Activity::SyncFileItemType;
        conflict.objectType = QStringLiteral("files");
        conflict.itemStatus = SyncFileItem::Conflict;
        conflict.accountName = accountState->account()->displayName();
        conflict.folderAlias = folder->alias();
        conflict.file = QStringLiteral("Plan (conflicted copy 2026-12-14 081500).odt");
        conflict.message = conflict.file;
        conflict.subject = QStringLiteral("Both the server and this computer changed Plan.odt");
        conflict.dateTime = QDateTime::currentDateTime();
        model->addErrorToActivityList(conflict, ActivityListModel::ErrorType::SyncError);
    }

    /// @p count rows of changed files, by default more than the tray window shows at once;
    /// their ids start at @p firstId and their names at @p name.
    ActivityList addRowsToScroll(ActivityListModel *model, qint64 firstId, const QString &name, int count = 15)
    {
        ActivityList added;
        for (int i = 0; i < count; ++i) {
            Activity synced;
            synced.type = Activity::SyncFileItemType;
            synced.objectType = QStringLiteral("files");
            synced.serverType = QStringLiteral("file_changed");
            synced.accountName = accountState->account()->displayName();
            synced.id = firstId + i;
            synced.message = QStringLiteral("You changed %1 %2.txt").arg(name).arg(i);
            synced.dateTime = QDateTime::currentDateTime();
            model->addSyncFileItemToActivityList(synced);
            added << synced;
        }
        return added;
    }

    /// A further account, of the development server's user @p name, once connected;
    /// nullptr when it does not connect.
    AccountState *addSecondAccount(const QString &name)
    {
        server->addUser(name, QStringLiteral("pw"), name.toUpper());
        AccountState *state = AccountManager::instance()->addAccount(GuiTest::devServerAccount(*server, name));
        if (state && !QTest::qWaitFor([state] { return state->isConnected(); }, 60000))
            return nullptr;
        return state;
    }

    /// An account of a further user that signs in as the program's own do: an app
    /// password in web-flow credentials (kept in the keychain), saved in the settings.
    AccountState *addAppPasswordAccount(const QString &name, QString *appPassword)
    {
        server->addUser(name, QStringLiteral("pw"), name.toUpper());
        *appPassword = server->createAppPassword(name);
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(server->url());
        account->setDavUser(name);
        account->setCredentials(new WebFlowCredentials(name, *appPassword));
        account->setCapabilities(server->capabilities().toVariantMap());
        account->setServerVersion(DevServerOptions().serverVersion);
        AccountState *state = AccountManager::instance()->addAccount(account);
        if (!QTest::qWaitFor([state] { return state->isConnected(); }, 60000))
            return nullptr;
        AccountManager::instance()->save(true);
        return state;
    }

    /// Whether the server takes @p password for @p name, asked by a request of its own.
    bool serverTakes(const QString &name, const QString &password)
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(server->davUrl(name));
        request.setRawHeader("Depth", "0");
        request.setRawHeader("Authorization", "Basic " + (name + QLatin1Char(':') + password).toUtf8().toBase64());
        QNetworkReply *reply = manager.sendCustomRequest(request, "PROPFIND");
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished() && !finished.wait(60000))
            return false;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status == 207;
    }

    /// The account groups of the settings file, as the next start reads them.
    static QStringList accountGroups()
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        return settings.childGroups();
    }

    std::unique_ptr<GuiTest::FakeStatusNotifierWatcher> trayHost;

    /// The tray window over a list of 150 rows, scrolled to its end: far below one flick's
    /// reach. The rows added go with it.
    struct LongList
    {
        QQuickWindow *window = nullptr;
        QQuickItem *list = nullptr; // the scroll view
        QQuickItem *view = nullptr; // its list view
        QPointer<ActivityListModel> model;
        ActivityList added;

        LongList() = default;
        LongList(const LongList &) = delete;
        LongList &operator=(const LongList &) = delete;
        ~LongList()
        {
            for (const auto &row : qAsConst(added)) {
                if (model)
                    model->removeActivityFromActivityList(row);
            }
        }
    };
    /// Whether the long list shows, its row ids starting at @p firstId.
    bool showLongList(QQmlApplicationEngine &parentEngine, LongList *shown, qint64 firstId)
    {
        addAccount();
        shown->model = UserModel::instance()->currentActivityModel();
        if (!shown->model)
            return false;
        shown->added = addRowsToScroll(shown->model, firstId, QStringLiteral("long"), 150);
        if (!(shown->window = showTrayWindow(parentEngine)))
            return false;
        shown->list = findItem(shown->window, QStringLiteral("activityList"));
        QQuickItem *view = shown->view = findItem(shown->window, QStringLiteral("activityListView"));
        if (!shown->list || !view)
            return false;
        // A flick of the fastest kind carries a list some 2,000 pixels.
        if (!QTest::qWaitFor([view] { return view->property("contentHeight").toReal() > 6000; }, 30000))
            return false;
        QMetaObject::invokeMethod(view, "positionViewAtEnd");
        return QTest::qWaitFor([view] { return view->property("atYEnd").toBool(); }, 30000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Before anything asks about the tray: Qt keeps its first answer.
        if (qEnvironmentVariableIsSet(trayHostVariable)) {
            trayHost = std::make_unique<GuiTest::FakeStatusNotifierWatcher>();
            QVERIFY(trayHost->isRegistered());
        }
        // The program's own style: its menus and controls measure themselves differently.
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        TamberlyGui::registerQmlTypes();
        displayName = QStringLiteral("Alice Liddell");
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        dir = std::make_unique<QTemporaryDir>();
        server->activityApp();
        server->setCapability({QStringLiteral("notifications"), QStringLiteral("ocs-endpoints")},
            QJsonArray {QStringLiteral("list"), QStringLiteral("get"), QStringLiteral("delete")});
        // The status drawer and the sharing page need the server to offer them.
        server->announceUserStatus(true);
        server->setCapability({QStringLiteral("files_sharing"), QStringLiteral("api_enabled")}, true);
        TamberlyPropagator::installAsDefault();
        startFolderMan().setSyncEnabled(false);
    }

    void cleanupTestCase()
    {
        OpenExternal::setHandler({});
        tearDown();
        trayHost.reset();
    }

    /// The tray window, loaded into a tray engine under @p parentEngine and shown;
    /// whatever QML warns from here on goes into qmlWarnings.
    QQuickWindow *showTrayWindow(QQmlApplicationEngine &parentEngine)
    {
        auto *tray = Systray::instance();
        tray->setTrayEngine(&parentEngine);
        collectQmlWarnings(tray->trayEngine());
        tray->create();
        QQuickWindow *window = tray->trayWindow();
        if (!window)
            return nullptr;
        tray->showWindow();
        if (!QTest::qWaitForWindowExposed(window))
            return nullptr;
        return window;
    }

    // ---- Placement ----

    void windowPlacement_data()
    {
        QTest::addColumn<Screen>("screen");
        QTest::addColumn<int>("edge");
        QTest::addColumn<QPoint>("reference");
        QTest::addColumn<QPoint>("position");

        const QRect full(0, 0, 1920, 1080);
        // Panel at the bottom; the window would reach past the right edge and moves left.
        QTest::newRow("bottom") << Screen {full, QRect(0, 0, 1920, 1040), QPoint(1800, 1060), QRect()}
                                << int(Edge::Bottom) << QPoint(1800, 1035) << QPoint(1515, 525);
        QTest::newRow("top") << Screen {full, QRect(0, 32, 1920, 1048), QPoint(1800, 16), QRect()} << int(Edge::Top)
                             << QPoint(1800, 36) << QPoint(1515, 36);
        // Panel on the left: the corner is the reference point, moved up to stay on screen.
        QTest::newRow("left") << Screen {full, QRect(48, 0, 1872, 1080), QPoint(24, 1000), QRect()} << int(Edge::Left)
                              << QPoint(52, 1000) << QPoint(52, 565);
        QTest::newRow("right") << Screen {full, QRect(0, 0, 1872, 1080), QPoint(1896, 300), QRect()} << int(Edge::Right)
                               << QPoint(1867, 300) << QPoint(1467, 300);
        // No space reserved: the edge nearest to the icon the host reports.
        QTest::newRow("auto-hidden panel on the right")
            << Screen {full, full, QPoint(1910, 500), QRect(1900, 490, 20, 20)} << int(Edge::Right) << QPoint(1915, 500)
            << QPoint(1515, 500);
        // No space reserved and no icon geometry: the edge nearest to the pointer that clicked.
        QTest::newRow("pointer in the middle: bottom") << Screen {full, full, QPoint(960, 540), QRect()}
                                                       << int(Edge::Bottom) << QPoint(960, 1075) << QPoint(760, 565);
        QTest::newRow("pointer at the top right")
            << Screen {full, full, QPoint(1800, 10), QRect()} << int(Edge::Top) << QPoint(1800, 4) << QPoint(1515, 4);
        QTest::newRow("pointer at the left")
            << Screen {full, full, QPoint(5, 300), QRect()} << int(Edge::Left) << QPoint(4, 300) << QPoint(4, 300);
        // Panels at the bottom and on the left: the window stays off both.
        QTest::newRow("second panel on the left") << Screen {full, QRect(30, 0, 1890, 1040), QPoint(50, 1060), QRect()}
                                                  << int(Edge::Bottom) << QPoint(50, 1035) << QPoint(34, 525);
    }
    void windowPlacement()
    {
        QFETCH(Screen, screen);
        QFETCH(int, edge);
        QFETCH(QPoint, reference);
        QFETCH(QPoint, position);
        QCOMPARE(int(Systray::taskbarOrientation(screen)), edge);
        QCOMPARE(Systray::computeWindowReferencePoint(screen), reference);
        QCOMPARE(Systray::computeWindowPosition(screen, 400, 510), position);
    }

    void notificationPlacement_data()
    {
        QTest::addColumn<Screen>("screen");
        QTest::addColumn<int>("position");
        QTest::addColumn<QPoint>("corner");
        const QRect full(0, 0, 1920, 1080);
        const Screen bottom {full, QRect(0, 0, 1920, 1040), QPoint(1800, 1060), QRect()};
        QTest::newRow("next to the tray") << bottom << int(Systray::NotificationPosition::Default) << QPoint(1499, 819);
        QTest::newRow("top left") << bottom << int(Systray::NotificationPosition::TopLeft) << QPoint(20, 20);
        QTest::newRow("right panel, lower half") << Screen {full, QRect(0, 0, 1872, 1080), QPoint(1896, 900), QRect()}
                                                 << int(Systray::NotificationPosition::Default) << QPoint(1451, 859);
    }
    void notificationPlacement()
    {
        QFETCH(Screen, screen);
        QFETCH(int, position);
        QFETCH(QPoint, corner);
        QCOMPARE(Systray::computeNotificationPosition(
                     screen, 400, 200, 20, static_cast<Systray::NotificationPosition>(position)),
            corner);
    }

    // ---- Menu, pause and resume ----

    void menuFollowsAccountsAndFolders()
    {
        auto *tray = Systray::instance();
        if (AccountManager::instance()->accounts().isEmpty()) {
            QCOMPARE(tray->trayContextMenu()->actions().first()->text(), QStringLiteral("Add account"));
            QSignalSpy wizard(tray, &Systray::openAccountWizard);
            tray->trayContextMenu()->actions().first()->trigger();
            QCOMPARE(wizard.count(), 1);
        }
        addAccount();
        // No folder: neither pause nor resume.
        QCOMPARE(menuState(), QStringLiteral("Open main dialog|Settings|Exit Dravik Derod"));

        Folder *first = addFolder(QStringLiteral("One"));
        QVERIFY(first);
        QCOMPARE(menuState(), QStringLiteral("Open main dialog|Pause sync|Settings|Exit Dravik Derod"));
        Folder *second = addFolder(QStringLiteral("Two"));
        QVERIFY(second);
        QCOMPARE(menuState(), QStringLiteral("Open main dialog|Pause sync for all|Settings|Exit Dravik Derod"));

        second->setSyncPaused(true);
        QCOMPARE(menuState(),
            QStringLiteral("Open main dialog|Pause sync for all|Resume sync for all|Settings|Exit Dravik Derod"));

        // Pause and resume reach every folder, and the tray's flag follows the folders.
        tray->create();
        QSignalSpy pausedChanged(tray, &Systray::syncIsPausedChanged);
        tray->slotPauseAllFolders();
        QVERIFY(first->syncPaused() && second->syncPaused());
        QVERIFY(tray->syncIsPaused());
        QCOMPARE(menuState(), QStringLiteral("Open main dialog|Resume sync for all|Settings|Exit Dravik Derod"));
        tray->setSyncIsPaused(false);
        QVERIFY(!first->syncPaused() && !second->syncPaused());
        QVERIFY(!tray->syncIsPaused());
        QVERIFY(pausedChanged.count() >= 2);
    }

    // ---- Image providers ----

    void svgImagesInAnyColour_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QColor>("colour"); // invalid: a null image
        QTest::newRow("no colour is black") << "change.svg/" << QColor(Qt::black);
        QTest::newRow("red") << "change.svg/#ff0000" << QColor(Qt::red);
        QTest::newRow("named colour") << "clear.svg/green" << QColor(QStringLiteral("green"));
        QTest::newRow("white variant") << "change.svg/#ffffff" << QColor(Qt::white);
        QTest::newRow("not in the theme") << "no-such-icon.svg/red" << QColor();
        QTest::newRow("a path out of the theme") << "../../etc/icon.svg/red" << QColor();
        QTest::newRow("bad colour") << "change.svg/notacolour" << QColor();
        QTest::newRow("empty") << "" << QColor();
    }
    void svgImagesInAnyColour()
    {
        QFETCH(QString, id);
        QFETCH(QColor, colour);
        Ui::SvgImageProvider provider;
        QSize size;
        const QImage image = provider.requestImage(id, &size, QSize(32, 32));
        if (!colour.isValid()) {
            QVERIFY(image.isNull());
            return;
        }
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(32, 32));
        QCOMPARE(opaquePixelColour(image).rgb(), colour.rgb());
    }

    void trayImagesComeOnlyFromTheAccountsServer()
    {
        addAccount();
        TinyHttpServer other;
        QVERIFY(other.start());
        const auto load = [](const QString &source, const QColor &colour = QColor()) {
            return trayImage(trayId({source}, colour));
        };
        // An icon on the account's server, then one elsewhere with the same start.
        QVERIFY(!load(server->url().toString() + QStringLiteral("index.php/core/preview?fileId=5&x=16&y=16")).isNull());
        QVERIFY(load(other.url(QStringLiteral("/icon.png")).toString()).isNull());
        QCOMPARE(other.requests().size(), 0);
        QVERIFY(!load(QStringLiteral(":/client/theme/black/change.svg")).isNull());
        QVERIFY(!load(QStringLiteral("qrc:///client/theme/colored/add.svg"), Qt::black).isNull());
        // A server icon drawn in the colour the id ends with.
        const QImage recoloured =
            load(server->url().toString() + QStringLiteral("apps/files/img/add-color.svg"), Qt::red);
        QCOMPARE(opaquePixelColour(recoloured).rgb(), QColor(Qt::red).rgb());
        QVERIFY(trayImage(QString()).isNull());
        // An id the provider did not write, or a path that a dot segment would leave, asks
        // nothing.
        QVERIFY(trayImage(server->url().toString() + QStringLiteral("index.php/core/preview?fileId=6")).isNull());
        QVERIFY(
            load(server->url().toString() + QStringLiteral("index.php/avatar/../../index.php/core/preview?fileId=7"))
                .isNull());
        for (const auto &request : server->requestLog())
            QVERIFY2(!request.target.contains("fileId=6") && !request.target.contains("fileId=7"),
                request.target.constData());
    }

    // An id written for the tray's provider reaches it as it was written, through the image
    // engine's round trip: a server's id that is one escaped segment of a URL stays one,
    // whatever separators, escapes or colours it spells.
    void trayImageIdsSurviveTheEngine_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::newRow("a caller id leaving its path") << "../../x?y#z";
        QTest::newRow("escapes") << "a%2Fb%25c%41 d";
        QTest::newRow("separators of the id") << "red;https://other.example/#abc/white";
        QTest::newRow("letters of any script") << QStringLiteral("\u00dcrs\u00fcla \u4e2d");
    }
    void trayImageIdsSurviveTheEngine()
    {
        QFETCH(QString, segment);
        const QString avatar =
            Utility::concatUrlPathSegment(QUrl(QStringLiteral("https://cloud.example/index.php/avatar")), segment)
                .toString(QUrl::FullyEncoded) +
            QStringLiteral("/128");
        for (const QColor &colour : {QColor(), QColor(Qt::white)}) {
            const QString source =
                TrayImageSource::url({avatar, QStringLiteral(":/client/theme/black/user.svg")}, colour);
            const QString id = idAfterTheEngine(source);
            QStringList sources;
            QColor drawIn;
            QVERIFY2(TrayImageSource::parse(id, &sources, &drawIn), qPrintable(id));
            QCOMPARE(sources, (QStringList {avatar, QStringLiteral(":/client/theme/black/user.svg")}));
            QCOMPARE(drawIn, colour);
        }
    }

    // A file's icon in the tray and the file-details window, whatever the file is named: the
    // name neither picks a colour nor splits into sources, nor loses part of itself.
    void fileIconsShowForAnyName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("folder");
        QTest::newRow("named as a colour") << "red" << false;
        QTest::newRow("named as a colour code") << "#abc" << false;
        QTest::newRow("with the sources' separator") << "a;b" << true;
        QTest::newRow("with a question mark") << "what?" << true;
        QTest::newRow("with a number sign") << "x#y" << true;
        QTest::newRow("with an escape") << "%41" << true;
        QTest::newRow("with an escaped slash") << "a%2Fb" << true;
        QTest::newRow("with spaces and accents") << QStringLiteral("caf\u00e9 menu") << true;
    }
    void fileIconsShowForAnyName()
    {
        QFETCH(QString, name);
        QFETCH(bool, folder);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(name);
        if (folder) {
            QVERIFY(QDir().mkdir(path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QFileIconProvider icons;
        const QImage expected = icons.icon(QFileInfo(path)).pixmap(QSize(16, 16)).toImage();
        // Else the rows could not tell a file's icon from its folder's.
        const QImage folderIcon = icons.icon(QFileInfo(dir.path())).pixmap(QSize(16, 16)).toImage();
        const QImage missingIcon =
            icons.icon(QFileInfo(dir.filePath(QStringLiteral("missing")))).pixmap(QSize(16, 16)).toImage();
        QVERIFY(folder ? expected != missingIcon : expected != folderIcon);

        FileDetails details;
        details.setLocalPath(path);
        const QString id = idAfterTheEngine(details.iconUrl());
        QVERIFY(!id.isEmpty());
        QVERIFY(trayImage(id) == expected);
    }

    // ---- Pictures from the server ----

    void everyServerPictureIsCheckedBeforeItIsDecoded_data()
    {
        QTest::addColumn<QByteArray>("picture");
        QTest::addColumn<bool>("shows");

        QImage red(40, 40, QImage::Format_ARGB32);
        red.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        red.save(&buffer, "PNG");
        QTest::newRow("PNG") << png << true;
        QTest::newRow("drawing") << PictureBomb::svg(16, 16) << true;
        QTest::newRow("drawing claiming 100000 a side") << PictureBomb::svg(100000, 100000) << true;
        // Each of these decodes to 550 MB or more.
        const QByteArray huge = PictureBomb::png(12000, 12000);
        QTest::newRow("PNG claiming 12000 a side") << huge << false;
        QTest::newRow("GIF claiming a screen of 12000 a side") << PictureBomb::gif(12000, 12000) << false;
        QTest::newRow("icon file holding a PNG of 12000 a side") << PictureBomb::ico(huge) << false;
        QTest::newRow("drawing embedding a PNG of 12000 a side") << PictureBomb::svgEmbedding(huge) << false;
        QTest::newRow("compressed drawing inflating to 512 MB") << PictureBomb::svgz(qint64(512) << 20) << false;
    }

    // Every decoder of server pictures: the account's avatar (settings window, tray, wizard),
    // the tray's provider (activity icons and previews, search thumbnails, app icons, share
    // and call avatars) and the hovercard's action icons (drawings only).
    void everyServerPictureIsCheckedBeforeItIsDecoded()
    {
        QFETCH(QByteArray, picture);
        QFETCH(bool, shows);
        addAccount();
        const auto clearFaults = qScopeGuard([this] { server->clearFaults(); });
        const auto serve = [this](const QString &pathPattern, const QByteArray &body, const QByteArray &type) {
            DevServerFault fault;
            fault.verb = "GET";
            fault.pathPattern = pathPattern;
            fault.count = -1;
            fault.status = 200;
            fault.body = body;
            fault.contentType = type;
            server->addFault(fault);
        };
        const QString pictureUrl = server->url().resolved(QUrl(QStringLiteral("/pictures/picture"))).toString();
        serve(QStringLiteral("/remote\\.php/dav/avatars/alice/.*"), picture, "image/png");
        serve(QStringLiteral("/pictures/picture"), picture, "image/svg+xml");
        serve(QStringLiteral("/ocs/v2\\.php/hovercard/v1/alice"),
            QJsonDocument(QJsonObject {{QStringLiteral("ocs"),
                              QJsonObject {{QStringLiteral("meta"), QJsonObject {{QStringLiteral("statuscode"), 200}}},
                                  {QStringLiteral("data"),
                                      QJsonObject {{QStringLiteral("actions"),
                                          QJsonArray {QJsonObject {{QStringLiteral("title"), QStringLiteral("Talk")},
                                              {QStringLiteral("icon"), pictureUrl}}}}}}}}})
                .toJson(QJsonDocument::Compact),
            "application/json");

        const qint64 before = processFigure("VmHWM");
        const auto heldNoMore = [before](const char *decoder) {
            const qint64 grown = processFigure("VmHWM") - before;
            return grown < (qint64(150) << 20)
                ? QString()
                : QStringLiteral("%1: the process held %2 MB more").arg(QLatin1String(decoder)).arg(grown >> 20);
        };
        // A decoder that ignores the rule fails on what it held, not on the machine's memory.
        AddressSpaceCap cap(qint64(3) << 29);

        auto *job = new AvatarJob(accountState->account(), user, 128);
        QSignalSpy avatar(job, &AvatarJob::avatarPixmap);
        job->start();
        QVERIFY(avatar.wait(60000));
        const QImage avatarImage = avatar.first().first().value<QImage>();
        QVERIFY2(heldNoMore("avatar").isEmpty(), qPrintable(heldNoMore("avatar")));
        QCOMPARE(!avatarImage.isNull(), shows);
        QVERIFY(avatarImage.width() <= 128 && avatarImage.height() <= 128);

        TrayImageProvider provider;
        std::unique_ptr<QQuickImageResponse> response(
            provider.requestImageResponse(trayId({pictureUrl}), QSize(32, 32)));
        QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
        QVERIFY(finished.wait(60000));
        std::unique_ptr<QQuickTextureFactory> texture(response->textureFactory());
        const QImage trayImage = texture ? texture->image() : QImage();
        QVERIFY2(heldNoMore("tray image provider").isEmpty(), qPrintable(heldNoMore("tray image provider")));
        QCOMPARE(!trayImage.isNull(), shows);
        QVERIFY(trayImage.width() <= 32 && trayImage.height() <= 32);

        if (!picture.startsWith("<svg"))
            return; // the hovercard draws only drawings
        LogCapture log;
        qRegisterMetaType<std::size_t>("std::size_t");
        OcsProfileConnector hovercard(accountState->account());
        QSignalSpy iconLoaded(&hovercard, &OcsProfileConnector::iconLoaded);
        hovercard.fetchHovercard(user);
        // The icon shows, or its bytes are refused with a warning.
        QTRY_VERIFY_WITH_TIMEOUT(iconLoaded.count() + log.count(QStringLiteral("Could not load Svg icon")) > 0, 60000);
        QVERIFY2(heldNoMore("hovercard").isEmpty(), qPrintable(heldNoMore("hovercard")));
        QCOMPARE(iconLoaded.count(), shows ? 1 : 0);
    }

    // ---- The window ----

    void trayWindowShowsTheAccountAndItsActivities()
    {
        addAccount();
        for (int i = 0; i < 4; ++i) {
            server->activityApp().addFileActivity(user,
                i % 2 ? QStringLiteral("file_created") : QStringLiteral("file_changed"),
                QStringLiteral("Documents/Report %1.odt").arg(i), QDateTime::currentDateTimeUtc().addSecs(-600 * i),
                i % 2 ? 0 : 10 + i);
        }
        server->activityApp().addFileActivity(user, QStringLiteral("file_deleted"), QStringLiteral("old notes.txt"),
            QDateTime::currentDateTimeUtc().addDays(-2));

        auto *tray = Systray::instance();
        QQmlApplicationEngine parentEngine;
        tray->setTrayEngine(&parentEngine);
        collectQmlWarnings(tray->trayEngine());
        tray->create();
        QVERIFY(tray->trayWindow());
        tray->setToolTip(QStringLiteral("Last sync was successful."));
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QVERIFY(model);
        tray->showWindow();
        QVERIFY(tray->isOpen());
        QVERIFY(QTest::qWaitForWindowExposed(tray->trayWindow()));
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 5, 30000);

        // Two server notifications with actions join the list.
        User *trayUser = UserModel::instance()->currentUser();
        QVERIFY(trayUser);
        QTRY_VERIFY_WITH_TIMEOUT(!trayUser->isNotificationFetchRunning(), 30000);
        for (const auto &subject :
            {QStringLiteral("Bob shared \"Holiday photos\" with you"), QStringLiteral("Your storage is almost full")}) {
            server->activityApp().addNotification(user,
                QJsonObject {{QStringLiteral("app"), QStringLiteral("admin_notifications")},
                    {QStringLiteral("subject"), subject},
                    {QStringLiteral("actions"),
                        QJsonArray {QJsonObject {{QStringLiteral("label"), QStringLiteral("View")},
                            {QStringLiteral("link"), QStringLiteral("/index.php/apps/files/")},
                            {QStringLiteral("type"), QStringLiteral("WEB")}, {QStringLiteral("primary"), true}}}}});
        }
        trayUser->slotRefreshNotifications();
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 7, 30000);

        auto *list = tray->trayWindow()->findChild<QQuickItem *>(QStringLiteral("activityList"));
        QVERIFY(list);
        QTRY_COMPARE(list->property("count").toInt(), 7);
        auto *status = tray->trayWindow()->findChild<QQuickItem *>(QStringLiteral("syncStatusText"));
        QVERIFY(status);
        // The header row shows the sync summary of the current account.
        auto *summary = tray->trayWindow()
                            ->findChild<QQuickItem *>(QStringLiteral("syncStatus"))
                            ->property("model")
                            .value<QObject *>();
        QVERIFY(summary);
        QVERIFY(!summary->property("syncStatusString").toString().isEmpty());
        QCOMPARE(status->property("text").toString(), summary->property("syncStatusString").toString());
        QCOMPARE(tray->trayWindow()->title(), QStringLiteral("Dravik Derod"));
        // "Sync now" and "Resolve conflicts" are never offered together; with no conflict
        // listed, the first follows the summary's syncing state.
        auto *syncNow = tray->trayWindow()->findChild<QQuickItem *>(QStringLiteral("syncNowButton"));
        auto *resolve = tray->trayWindow()->findChild<QQuickItem *>(QStringLiteral("resolveConflictsButton"));
        QVERIFY(syncNow);
        QVERIFY(resolve);
        QVERIFY(!(syncNow->isVisible() && resolve->isVisible()));
        if (!resolve->isVisible() && !summary->property("syncing").toBool() && syncNow->isVisible())
            QVERIFY(syncNow->isEnabled());

        // A picture needs a real X server; offscreen, the window is only loaded and shown.
        if (GuiTest::drawsOnXServer()) {
            QVERIFY(tray->useNormalWindow()); // no tray host under a bare Xvfb
            // The icons and previews arrive from the server before the picture is taken.
            QTRY_COMPARE_WITH_TIMEOUT(GuiTest::loadingImages(tray->trayWindow()), 0, 30000);
            QVERIFY(GuiTest::saveScreenshot(tray->trayWindow(), QStringLiteral("tray-window")));
        }

        tray->hideWindow();
        QVERIFY(!tray->isOpen());
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void editLocallyLoadingDialog()
    {
        auto *tray = Systray::instance();
        QQmlApplicationEngine parentEngine;
        tray->setTrayEngine(&parentEngine);
        collectQmlWarnings(tray->trayEngine());

        // First without a name: the server has not confirmed the request yet.
        tray->createEditFileLocallyLoadingDialog(QString());
        QPointer<QQuickWindow> dialog = tray->editFileLocallyLoadingDialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->width(), 320);
        auto *name = dialog->findChild<QQuickItem *>(QStringLiteral("editLocallyFileName"));
        QVERIFY(name);
        QVERIFY(!name->isVisible());

        // Asked again while it is open (another request): nothing changes in it.
        tray->createEditFileLocallyLoadingDialog(QStringLiteral("other.odt"));
        QCOMPARE(tray->editFileLocallyLoadingDialog(), dialog.data());
        QVERIFY(!name->isVisible());
        QCOMPARE(name->property("text").toString(), QString());

        tray->destroyEditFileLocallyLoadingDialog();
        QVERIFY(!tray->editFileLocallyLoadingDialog());
        QTRY_VERIFY(!dialog);
        tray->destroyEditFileLocallyLoadingDialog(); // closing a closed one does nothing

        // Closed and opened anew with the name once the server confirmed the request.
        tray->createEditFileLocallyLoadingDialog(QStringLiteral("Report <1>.odt"));
        dialog = tray->editFileLocallyLoadingDialog();
        QVERIFY(dialog);
        name = dialog->findChild<QQuickItem *>(QStringLiteral("editLocallyFileName"));
        QVERIFY(name && name->isVisible());
        QCOMPARE(name->property("text").toString(), QStringLiteral("Report <1>.odt"));
        QCOMPARE(name->property("textFormat").toInt(), int(Qt::PlainText));
        tray->destroyEditFileLocallyLoadingDialog();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // ---- The window's drawers, menus and buttons ----

    void fileDetailsDrawerShowsTheFileItWasAskedFor()
    {
        addAccount();
        Folder *folder = addFolder(QStringLiteral("Details"));
        QVERIFY(folder);
        const QString report = folder->cleanPath() + QStringLiteral("/report.txt");
        const QString notes = folder->cleanPath() + QStringLiteral("/notes.txt");
        // Here and on the server, as after a run.
        server->mkdir(user, QStringLiteral("Details"));
        for (const auto &path : {report, notes}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("words");
            QVERIFY(server->putFile(user, QStringLiteral("Details/") + QFileInfo(path).fileName(), "words"));
        }

        auto *tray = Systray::instance();
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QObject *drawer = window->findChild<QObject *>(QStringLiteral("fileDetailsDrawer"));
        QVERIFY(drawer);
        QVERIFY(!findItem(window, QStringLiteral("fileDetailsView")));

        // Asked for the sharing of a file: the drawer opens on it and tells its page.
        QSignalSpy pages(tray, &Systray::showFileDetailsPage);
        tray->presentShareViewInTray(report);
        QVERIFY(isShown(drawer));
        QTRY_VERIFY(drawer->property("opened").toBool());
        QQuickItem *view = findItem(window, QStringLiteral("fileDetailsView"));
        QVERIFY(view);
        QCOMPARE(view->property("localPath").toString(), report);
        QCOMPARE(pages.count(), 1);
        QCOMPARE(pages.at(0).at(0).toString(), report);
        QCOMPARE(pages.at(0).at(1).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Sharing);
        QQuickItem *swipe = findItem(window, QStringLiteral("fileDetailsSwipeView"));
        QVERIFY(swipe);
        QTRY_COMPARE(swipe->property("currentIndex").toInt(), 1);

        // Asked for another file while open: it stays open and shows that file, built
        // afresh, on the page asked for.
        QPointer<QQuickItem> reportView = view;
        emit tray->showFileDetails(accountState.data(), notes, Systray::FileDetailsPage::Activity);
        QVERIFY(isShown(drawer));
        QVERIFY(drawer->property("opened").toBool());
        QTRY_VERIFY(!reportView);
        QCOMPARE(findItems(window->contentItem(), QStringLiteral("fileDetailsView")).size(), 1);
        view = findItem(window, QStringLiteral("fileDetailsView"));
        QVERIFY(view);
        QCOMPARE(view->property("localPath").toString(), notes);
        QCOMPARE(pages.count(), 2);
        QCOMPARE(pages.at(1).at(0).toString(), notes);
        QCOMPARE(pages.at(1).at(1).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Activity);
        swipe = findItem(window, QStringLiteral("fileDetailsSwipeView"));
        QVERIFY(swipe);
        QTRY_COMPARE(swipe->property("currentIndex").toInt(), 0);

        // The same file again: the same content turns to the page asked for.
        emit tray->showFileDetails(accountState.data(), notes, Systray::FileDetailsPage::Sharing);
        QCOMPARE(findItem(window, QStringLiteral("fileDetailsView")), view);
        QCOMPARE(pages.count(), 3);
        QTRY_COMPARE(swipe->property("currentIndex").toInt(), 1);

        // A picture needs a real X server.
        if (GuiTest::drawsOnXServer()) {
            QQuickItem *shares = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((shares = findItem(window, QStringLiteral("shareView"))), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!shares->property("loading").toBool(), 30000);
            // The page has slid into place.
            QTRY_VERIFY(qAbs(shares->mapToScene(QPointF()).x() - view->mapToScene(QPointF()).x()) < 0.5);
            QVERIFY(GuiTest::saveScreenshot(window, QStringLiteral("tray-file-details")));
        }

        // Its close button closes it, and its content goes with it.
        click(window, findItem(window, QStringLiteral("fileDetailsCloseButton"), true));
        QTRY_VERIFY(!isShown(drawer));
        QTRY_VERIFY(!findItem(window, QStringLiteral("fileDetailsView")));

        tray->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void userStatusDrawerEditsTheAccountItWasOpenedFor()
    {
        addAccount();
        // A second account, so that the row asked for matters.
        server->addUser(QStringLiteral("bob"), QStringLiteral("pw"), QStringLiteral("Bob"));
        AccountState *bob =
            AccountManager::instance()->addAccount(GuiTest::devServerAccount(*server, QStringLiteral("bob")));
        QVERIFY(bob);
        const auto removeBob = qScopeGuard([bob] { AccountManager::instance()->deleteAccountKeepingAppPassword(bob); });
        QTRY_VERIFY_WITH_TIMEOUT(bob->isConnected(), 60000);
        QCOMPARE(UserModel::instance()->rowCount(), 2);

        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QObject *drawer = window->findChild<QObject *>(QStringLiteral("userStatusDrawer"));
        QObject *accountMenu = window->findChild<QObject *>(QStringLiteral("accountMenu"));
        QVERIFY(drawer && accountMenu);
        QVERIFY(!findItem(window, QStringLiteral("userStatusSelectorPage")));

        // The second account's row of the account menu asks for its status.
        QPointer<QObject> rowMenu;
        QQuickItem *setStatus = rowMenuEntry(window, 1, &rowMenu, QStringLiteral("setStatusItem"));
        if (!setStatus)
            return;
        click(window, setStatus);

        QTRY_VERIFY(drawer->property("opened").toBool());
        QCOMPARE(drawer->property("userIndex").toInt(), 1);
        QTRY_VERIFY(!isShown(accountMenu));
        QQuickItem *page = findItem(window, QStringLiteral("userStatusSelectorPage"));
        QVERIFY(page);
        QCOMPARE(page->property("userIndex").toInt(), 1);

        // The page is done (here: cancelled): the drawer closes and the page goes.
        click(window, findItem(window, QStringLiteral("cancelButton"), true));
        QTRY_VERIFY(!isShown(drawer));
        QTRY_VERIFY(!findItem(window, QStringLiteral("userStatusSelectorPage")));

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void rowMenuLogsTheAccountOutAndInOnce()
    {
        addAccount();
        AccountState *bob = addSecondAccount(QStringLiteral("bob"));
        QVERIFY(bob);
        const auto removeBob = qScopeGuard([bob] { AccountManager::instance()->deleteAccountKeepingAppPassword(bob); });
        QCOMPARE(UserModel::instance()->rowCount(), 2);
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QObject *accountMenu = window->findChild<QObject *>(QStringLiteral("accountMenu"));
        QVERIFY(accountMenu);
        QSignalSpy states(bob, &AccountState::stateChanged);
        const auto stateList = [&states] {
            QList<AccountState::State> list;
            for (const auto &args : states)
                list << args.at(0).value<AccountState::State>();
            return list;
        };

        // "Log out" acts once, on the press: the account stays logged out, and the
        // account menu closes.
        QPointer<QObject> rowMenu;
        QQuickItem *entry = rowMenuEntry(window, 1, &rowMenu, QStringLiteral("logInOutItem"));
        if (!entry)
            return;
        QCOMPARE(entry->property("text").toString(), QStringLiteral("Log out"));
        click(window, entry);
        QCOMPARE(stateList(), QList<AccountState::State> {AccountState::SignedOut});
        QTRY_VERIFY(!isShown(accountMenu));
        QVERIFY(accountState->isConnected());

        // A double click on "more" opens and closes its menu, and chooses nothing.
        click(window, findItem(window, QStringLiteral("currentAccountButton")));
        QVERIFY(accountMenu->property("opened").toBool());
        QList<QQuickItem *> rows = findItems(window->contentItem(), QStringLiteral("userLine"), true);
        QCOMPARE(rows.size(), 2);
        QQuickItem *more = rows.at(1)->findChild<QQuickItem *>(QStringLiteral("userMoreButton"));
        click(window, more);
        click(window, more);
        QVERIFY(bob->isSignedOut());
        QVERIFY(isShown(accountMenu));

        // Logged out, the same entry logs in.
        entry = rowMenuEntry(window, 1, &rowMenu, QStringLiteral("logInOutItem"));
        if (!entry)
            return;
        QCOMPARE(entry->property("text").toString(), QStringLiteral("Log in"));
        click(window, entry);
        QVERIFY(!bob->isSignedOut());
        QTRY_VERIFY(!isShown(accountMenu));
        QTRY_VERIFY_WITH_TIMEOUT(bob->isConnected(), 60000);

        // A screen reader's press action acts as the click does, once.
        states.clear();
        QAccessible::setActive(true);
        const auto inactive = qScopeGuard([] { QAccessible::setActive(false); });
        entry = rowMenuEntry(window, 1, &rowMenu, QStringLiteral("logInOutItem"));
        if (!entry)
            return;
        QVERIFY(accessiblePress(entry));
        QCOMPARE(stateList(), QList<AccountState::State> {AccountState::SignedOut});
        QTRY_VERIFY(!isShown(accountMenu));

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void rowMenuRemovesThatAccountOnceConfirmed()
    {
        addAccount();
        AccountState *carol = addSecondAccount(QStringLiteral("carol"));
        QVERIFY(carol);
        const auto removeCarol =
            qScopeGuard([carol] { AccountManager::instance()->deleteAccountKeepingAppPassword(carol); });
        QCOMPARE(UserModel::instance()->rowCount(), 2);
        QList<UserPrompt::Request> asked;
        int answer = 1;
        UserPrompt::setHandler([&](const UserPrompt::Request &request) {
            asked << request;
            return QVariant(answer);
        });
        const auto restore = qScopeGuard([] { UserPrompt::setHandler({}); });
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QObject *accountMenu = window->findChild<QObject *>(QStringLiteral("accountMenu"));
        QVERIFY(accountMenu);

        // Asked first; "Cancel" keeps the account.
        QPointer<QObject> rowMenu;
        QQuickItem *remove = rowMenuEntry(window, 1, &rowMenu, QStringLiteral("removeAccountItem"));
        if (!remove)
            return;
        click(window, remove);
        QTRY_COMPARE(asked.size(), 1);
        QCOMPARE(asked.first().kind, UserPrompt::Kind::Question);
        QVERIFY2(asked.first().text.contains(carol->account()->prettyName()), qPrintable(asked.first().text));
        QTRY_VERIFY(!isShown(accountMenu));
        QCOMPARE(AccountManager::instance()->accounts().size(), 2);

        // Confirmed, that account goes and the first one stays.
        answer = 0;
        remove = rowMenuEntry(window, 1, &rowMenu, QStringLiteral("removeAccountItem"));
        if (!remove)
            return;
        click(window, remove);
        QTRY_COMPARE(asked.size(), 2);
        QTRY_VERIFY(!isShown(accountMenu));
        QTRY_COMPARE(AccountManager::instance()->accounts().size(), 1);
        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        QCOMPARE(accounts.first().data(), accountState.data());
        QTRY_COMPARE(UserModel::instance()->rowCount(), 1);
        click(window, findItem(window, QStringLiteral("currentAccountButton")));
        QTRY_COMPARE(findItems(window->contentItem(), QStringLiteral("userLine"), true).size(), 1);

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // The account rows are made when the account menu opens and go when it closes: made
    // with the window, they cost a start with many accounts seconds. The server line under
    // the current account's name still follows how many accounts there are.
    void accountRowsExistOnlyWhileTheMenuShows()
    {
        addAccount();
        AccountState *dave = addSecondAccount(QStringLiteral("dave"));
        QVERIFY(dave);
        auto removeDave = qScopeGuard([dave] { AccountManager::instance()->deleteAccountKeepingAppPassword(dave); });
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QObject *accountMenu = window->findChild<QObject *>(QStringLiteral("accountMenu"));
        QVERIFY(accountMenu);
        // Shown or not: the rows of a closed menu are in no item tree of the window.
        const auto rows = [window] { return window->findChildren<QQuickItem *>(QStringLiteral("userLine")).size(); };
        const auto serverShown = [window] { return findItem(window, QStringLiteral("currentAccountServer"), true); };
        QCOMPARE(rows(), 0);
        QVERIFY2(serverShown(), "the server line is hidden with two accounts");

        click(window, findItem(window, QStringLiteral("currentAccountButton")));
        QVERIFY(accountMenu->property("opened").toBool());
        QCOMPARE(findItems(window->contentItem(), QStringLiteral("userLine"), true).size(), 2);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!isShown(accountMenu));
        QTRY_COMPARE(rows(), 0);

        removeDave.dismiss();
        AccountManager::instance()->deleteAccountKeepingAppPassword(dave);
        QTRY_VERIFY2(!serverShown(), "the server line shows with one account");
        QCOMPARE(rows(), 0);

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // Every entry of an account row's menu shows its whole text ("Remove account" is the
    // widest), whatever the menu's own frame takes.
    void rowMenuShowsItsEntriesWhole()
    {
        addAccount();
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QPointer<QObject> rowMenu;
        openRowMenu(window, 0, &rowMenu);
        if (QTest::currentTestFailed())
            return;
        const QStringList entries {
            QStringLiteral("setStatusItem"), QStringLiteral("logInOutItem"), QStringLiteral("removeAccountItem")};
        for (const QString &name : entries) {
            auto *entry = findItem(window, name, true);
            QVERIFY2(entry, qPrintable(name));
            if (!entry->isVisible())
                continue;
            auto *content = entry->property("contentItem").value<QQuickItem *>();
            QVERIFY(content);
            QVERIFY2(entry->property("availableWidth").toReal() >= content->implicitWidth(),
                qPrintable(QStringLiteral("%1: %2 of %3 pixels")
                               .arg(entry->property("text").toString())
                               .arg(entry->property("availableWidth").toReal())
                               .arg(content->implicitWidth())));
        }
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void rowMenuClosesOnEscapeAndOnAPressOutside()
    {
        addAccount();
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QObject *accountMenu = window->findChild<QObject *>(QStringLiteral("accountMenu"));
        QVERIFY(accountMenu);

        // Escape closes the row's menu and leaves the account menu open.
        QPointer<QObject> rowMenu;
        openRowMenu(window, 0, &rowMenu);
        if (QTest::currentTestFailed())
            return;
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!isShown(rowMenu));
        QVERIFY(isShown(accountMenu));

        // A press outside both closes both.
        openRowMenu(window, 0, &rowMenu);
        if (QTest::currentTestFailed())
            return;
        QQuickItem *search = findItem(window, QStringLiteral("unifiedSearchArea"), true);
        QVERIFY(search);
        const QPoint outside = search->mapToScene(QPointF(search->width() - 10, search->height() / 2)).toPoint();
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, outside);
        QTRY_VERIFY(!isShown(rowMenu));
        QTRY_VERIFY(!isShown(accountMenu));

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // The keyboard: tabbing reaches the header and shows where the focus is; Escape
    // closes the window.
    void headerShowsTheKeyboardFocusAndEscapeCloses()
    {
        addAccount();
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem *accountButton = findItem(window, QStringLiteral("currentAccountButton"), true);
        QVERIFY(accountButton);
        const auto frames = findItems(accountButton, QStringLiteral("headerFocusFrame"));
        QCOMPARE(frames.size(), 1);
        QVERIFY(!frames.first()->isVisible());
        for (int i = 0; i < 20 && window->activeFocusItem() != accountButton; ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem(), accountButton);
        QVERIFY(frames.first()->isVisible());
        // On to the next control: the frame goes with the focus.
        QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(window->activeFocusItem() != accountButton);
        QVERIFY(!frames.first()->isVisible());

        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!Systray::instance()->isOpen());
        QVERIFY(!window->isVisible());
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // The window opens at the top of the list, wherever it was left.
    void activityListOpensAtTheTop()
    {
        addAccount();
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QVERIFY(model);
        const ActivityList added = addRowsToScroll(model, 5000, QStringLiteral("note"));
        auto removeRows = qScopeGuard([model, added] {
            for (const auto &row : added)
                model->removeActivityFromActivityList(row);
        });
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QQuickItem *view = findItem(window, QStringLiteral("activityListView"));
        QVERIFY(view);
        const qreal top = view->property("originY").toReal();
        QTRY_VERIFY(view->property("contentHeight").toReal() > view->height() + 200);
        view->setProperty("contentY", top + 200);
        QCOMPARE(view->property("contentY").toReal(), top + 200);

        Systray::instance()->hideWindow();
        Systray::instance()->showWindow();
        QTRY_COMPARE(view->property("contentY").toReal(), view->property("originY").toReal());
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // A change of the desktop's colours leaves the list where the user scrolled it.
    void activityListKeepsItsPlaceWhenTheColoursChange()
    {
        addAccount();
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QVERIFY(model);
        const ActivityList added = addRowsToScroll(model, 6000, QStringLiteral("list"));
        auto removeRows = qScopeGuard([model, added] {
            for (const auto &row : added)
                model->removeActivityFromActivityList(row);
        });
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QQuickItem *view = findItem(window, QStringLiteral("activityListView"));
        QVERIFY(view);
        QTRY_VERIFY(view->property("contentHeight").toReal() > view->height() + 200);
        const qreal scrolled = view->property("originY").toReal() + 200;
        view->setProperty("contentY", scrolled);
        auto *background = window->property("background").value<QQuickItem *>();
        QVERIFY(background);
        const auto drawnDark = [background] {
            return Theme::isDarkColor(background->property("color").value<QColor>());
        };
        QVERIFY(!drawnDark());

        {
            GuiTest::DarkDesktop desktop;
            QVERIFY(desktop.isDark());
            QTRY_VERIFY(drawnDark());
            QCOMPARE(view->property("contentY").toReal(), scrolled);
        }
        QTRY_VERIFY(!drawnDark());
        QCOMPARE(view->property("contentY").toReal(), scrolled);
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // What a screen reader says of the window and its header.
    void windowNamesItsPartsForScreenReaders_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("name");
        QTest::newRow("window") << "trayWindowMainItem"
                                << "Pellaris desktop main dialog";
        QTest::newRow("account button") << "currentAccountButton"
                                        << "Current account";
        QTest::newRow("avatar") << "currentAccountAvatar"
                                << "Current account avatar";
        QTest::newRow("chat button") << "chirrowButton"
                                     << "Open Pellaris Chirrow in browser";
        QTest::newRow("apps button") << "appsButton"
                                     << "More apps";
    }
    void windowNamesItsPartsForScreenReaders()
    {
        QFETCH(QString, item);
        QFETCH(QString, name);
        addAccount();
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QQuickItem *found = findItem(window, item);
        QVERIFY(found);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(found);
        QVERIFY(iface);
        QCOMPARE(iface->text(QAccessible::Name), name);
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // An account without an avatar shows the white user picture in the header.
    void accountWithoutAvatarShowsTheWhiteFallback()
    {
        addAccount();
        AccountPtr account = accountState->account();
        const QImage kept = account->avatar();
        const auto restore = qScopeGuard([account, kept] { account->setAvatar(kept); });
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QQuickItem *avatar = findItem(window, QStringLiteral("currentAccountAvatar"));
        QVERIFY(avatar);

        account->setAvatar(QImage());
        QTRY_COMPARE(avatar->property("source").toUrl(), QUrl(QStringLiteral("image://avatars/fallbackWhite")));
        QTRY_COMPARE(avatar->property("status").toInt(), 1 /* Image.Ready */);
        // The account's own picture takes its place once there is one.
        QImage picture(64, 64, QImage::Format_ARGB32);
        picture.fill(Qt::darkGreen);
        account->setAvatar(picture);
        QTRY_COMPARE(avatar->property("source").toUrl(), QUrl(QStringLiteral("image://avatars/") + account->id()));
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // Nothing of the content draws over the popup's rounded corners, where shaders draw
    // the mask; without them the content draws all the same.
    void contentIsCutToTheWindowsRoundedCorners()
    {
        if (!GuiTest::drawsOnXServer())
            QSKIP("pictures are taken on an X server (testtray_masks, testtray_masks_software)");
        addAccount();
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        const bool masked = drawsShaders(window) && trayHost;
        if (trayHost)
            QVERIFY2(!Systray::instance()->useNormalWindow(), "with a tray host the window is a popup");
        QQuickItem *content = findItem(window, QStringLiteral("trayWindowMainItem"));
        QVERIFY(content);
        // Content that fills it to the edges, as a highlighted row at the bottom does.
        QQmlComponent component(Systray::instance()->trayEngine());
        component.setData("import QtQuick 2.15\nRectangle { color: \"red\"; z: 1000 }", QUrl());
        std::unique_ptr<QQuickItem> fill(qobject_cast<QQuickItem *>(component.create()));
        QVERIFY2(fill, qPrintable(component.errorString()));
        fill->setParentItem(content);
        fill->setSize(content->size());

        const QPoint middle(window->width() / 2, window->height() / 2);
        QImage shot;
        QTRY_COMPARE_WITH_TIMEOUT((shot = window->grabWindow()).pixelColor(middle), QColor(Qt::red), 30000);
        if (masked) {
            const QRect inside = content->mapRectToScene(QRectF(QPointF(), content->size())).toRect();
            for (const QPoint &corner :
                {inside.topLeft(), inside.topRight(), inside.bottomLeft(), inside.bottomRight()}) {
                QVERIFY2(shot.pixelColor(corner).alpha() == 0,
                    qPrintable(QStringLiteral("the corner at %1,%2 shows %3 where the window is round")
                                   .arg(corner.x())
                                   .arg(corner.y())
                                   .arg(shot.pixelColor(corner).name(QColor::HexArgb))));
            }
        }
        fill.reset();
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // The pictures of rows are drawn through a rounded mask where shaders draw: a user's
    // avatar round, any other picture with slightly rounded corners. Without shaders they
    // show whole.
    void thumbnailsAreDrawnThroughTheirMask()
    {
        if (!GuiTest::drawsOnXServer())
            QSKIP("pictures are taken on an X server (testtray_masks, testtray_masks_software)");
        addAccount();
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QVERIFY(model);
        // The user's avatar on the account's server: a square of one colour.
        const QString picture = server->url().toString() + QStringLiteral("index.php/avatar/") + user + "/64";
        Activity mention;
        mention.type = Activity::NotificationType;
        mention.objectType = QStringLiteral("chat");
        mention.accountName = accountState->account()->displayName();
        mention.id = 8101;
        mention.subject = QStringLiteral("Bob mentioned you");
        mention.dateTime = QDateTime::currentDateTime();
        mention.chirrowNotificationData.userAvatar = picture;
        Activity synced;
        synced.type = Activity::SyncFileItemType;
        synced.objectType = QStringLiteral("files");
        synced.serverType = QStringLiteral("file_changed");
        synced.accountName = mention.accountName;
        synced.id = 8102;
        synced.message = QStringLiteral("You changed photo.png");
        synced.dateTime = QDateTime::currentDateTime();
        PreviewData preview;
        preview.source = picture;
        synced.previews = {preview};
        model->addNotificationToActivityList(mention);
        model->addSyncFileItemToActivityList(synced);
        const auto removeRows = qScopeGuard([model, mention, synced] {
            model->removeActivityFromActivityList(mention);
            model->removeActivityFromActivityList(synced);
        });
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        const bool masked = drawsShaders(window);

        // The slot of each row's picture, once the picture is there: the avatar's first.
        const auto loadedSlots = [window] {
            QList<QQuickItem *> found;
            for (QQuickItem *image : findItems(window->contentItem(), QStringLiteral("activityThumbnail"))) {
                const QVariantMap thumbnail = image->parentItem()->property("thumbnail").toMap();
                const bool ours =
                    thumbnail.value(QStringLiteral("source")).toString().contains(QLatin1String("avatar"));
                if (image->property("status").toInt() == 1 /* Image.Ready */ && ours)
                    found.insert(thumbnail.value(QStringLiteral("isUserAvatar")).toBool() ? 0 : found.size(), image);
            }
            return found;
        };
        QList<QQuickItem *> images;
        QTRY_COMPARE_WITH_TIMEOUT((images = loadedSlots()).size(), 2, 30000);
        for (int i = 0; i < images.size(); ++i) {
            QQuickItem *image = images.at(i);
            const QImage drawn = drawnImage(image->parentItem());
            QVERIFY(!drawn.isNull());
            // Where the picture lies in its slot, in the slot's own pixels.
            const QRect area = image->mapRectToItem(image->parentItem(), QRectF(QPointF(), image->size())).toRect();
            const QColor middle = drawn.pixelColor(area.center());
            QVERIFY2(middle.alpha() == 255, "the picture should show in its slot");
            if (!masked)
                continue;
            // The avatar's circle leaves a corner well outside it; a radius of 3 only the
            // corner pixel.
            const QPoint corner = area.topLeft() + (i == 0 ? QPoint(2, 2) : QPoint(0, 0));
            QVERIFY2(drawn.pixelColor(corner).alpha() < 64,
                qPrintable(QStringLiteral("%1: the corner shows %2 where the mask cuts it off")
                               .arg(i == 0 ? QStringLiteral("avatar") : QStringLiteral("preview"),
                                   drawn.pixelColor(corner).name(QColor::HexArgb))));
        }
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // "New activities" over a list scrolled far down takes it all the way to its top,
    // however long the list.
    void newActivitiesTakesALongListToItsTop()
    {
        QQmlApplicationEngine parentEngine;
        LongList shown;
        QVERIFY(showLongList(parentEngine, &shown, 7000));

        // A notification to act on comes while the list is scrolled down.
        Activity notification;
        notification.type = Activity::NotificationType;
        notification.accountName = accountState->account()->displayName();
        notification.id = 7999;
        notification.subject = QStringLiteral("Bob shared \"Plans\" with you");
        notification.dateTime = QDateTime::currentDateTime();
        ActivityLink view;
        view.label = QStringLiteral("View");
        view.link = server->url().toString();
        view.verb = ActivityVerbs::web;
        notification.links = {view};
        shown.model->addNotificationToActivityList(notification);
        shown.added << notification;
        QQuickItem *button = nullptr;
        QTRY_VERIFY((button = findItem(shown.window, QStringLiteral("newActivitiesButton"), true)));
        click(shown.window, button);
        QTRY_VERIFY_WITH_TIMEOUT(shown.list->property("atYBeginning").toBool(), 60000);
        QTRY_VERIFY(!shown.list->property("scrollingToTop").toBool());
        QVERIFY(!findItem(shown.window, QStringLiteral("newActivitiesButton"), true));
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // The user's wheel stops a scroll to the top where the list is.
    void wheelTakesOverFromTheScrollToTheTop()
    {
        QQmlApplicationEngine parentEngine;
        LongList shown;
        QVERIFY(showLongList(parentEngine, &shown, 8000));

        // No event is handled between the two: the scroll has not moved yet.
        QVERIFY(QMetaObject::invokeMethod(shown.list, "scrollToTop"));
        QVERIFY(shown.list->property("scrollingToTop").toBool());
        wheelOver(shown.window, shown.view);
        QVERIFY2(!shown.list->property("scrollingToTop").toBool(), "the wheel should end the scroll to the top");
        QTRY_VERIFY(!shown.view->property("moving").toBool());
        QVERIFY(!shown.list->property("atYBeginning").toBool());
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // A notification's fourth action is a button of its own, and does what it says.
    void fourthActionOfANotificationIsAButton()
    {
        addAccount();
        OpenedUrls opened;
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        User *trayUser = UserModel::instance()->currentUser();
        QVERIFY(trayUser);
        QTRY_VERIFY_WITH_TIMEOUT(!trayUser->isNotificationFetchRunning(), 30000);
        QJsonArray actions;
        for (const char *name : {"first", "second", "third", "fourth"}) {
            actions.append(QJsonObject {{QStringLiteral("label"), QString::fromLatin1(name)},
                {QStringLiteral("link"), QStringLiteral("/index.php/apps/%1/").arg(QString::fromLatin1(name))},
                {QStringLiteral("type"), QStringLiteral("WEB")}, {QStringLiteral("primary"), false}});
        }
        const qint64 id = server->activityApp().addNotification(user,
            QJsonObject {{QStringLiteral("app"), QStringLiteral("admin_notifications")},
                {QStringLiteral("subject"), QStringLiteral("Four ways to go")}, {QStringLiteral("actions"), actions}});
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        // Dismissed on the server too, so that no later fetch brings it back.
        const auto dismiss = qScopeGuard([model, id] {
            for (int row = 0; row < model->rowCount(); ++row) {
                if (model->index(row).data(ActivityListModel::ActivityRole).value<Activity>().id == id)
                    model->slotTriggerDismiss(row);
            }
        });
        trayUser->slotRefreshNotifications();
        const auto button = [window](const QString &text) {
            for (QQuickItem *item : findItems(window->contentItem(), QString(), true)) {
                if (item->inherits("QQuickAbstractButton") && item->property("text").toString() == text)
                    return item;
            }
            return static_cast<QQuickItem *>(nullptr);
        };
        QQuickItem *fourth = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((fourth = button(QStringLiteral("fourth"))), 30000);
        click(window, fourth);
        QCOMPARE(opened.urls, QList<QUrl> {server->url().resolved(QUrl(QStringLiteral("/index.php/apps/fourth/")))});
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // Rows of files of the same name in different folders say which folder they are in.
    void rowsOfSameNamedFilesShowTheirFolder()
    {
        addAccount();
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QVERIFY(model);
        ActivityList added;
        QList<Folder *> folders;
        auto removeFolders = qScopeGuard([this, &folders] {
            for (auto *folder : folders)
                folderMan->removeFolder(folder);
        });
        for (const QString &alias : {QStringLiteral("Home"), QStringLiteral("Work")}) {
            Folder *folder = addFolder(alias);
            QVERIFY(folder);
            folders << folder;
            QFile file(folder->path() + QStringLiteral("report.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            Activity synced;
            synced.type = Activity::SyncFileItemType;
            synced.objectType = QStringLiteral("files");
            synced.serverType = QStringLiteral("file_changed");
            synced.accountName = accountState->account()->displayName();
            synced.folderAlias = alias;
            synced.file = QStringLiteral("report.txt");
            synced.message = QStringLiteral("You changed report.txt");
            synced.dateTime = QDateTime::currentDateTime();
            model->addSyncFileItemToActivityList(synced);
            added << synced;
        }
        auto removeRows = qScopeGuard([model, added] {
            for (const auto &row : added)
                model->removeActivityFromActivityList(row);
        });
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        const auto shown = [window] {
            QStringList texts;
            for (auto *label : findItems(window->contentItem(), QStringLiteral("activityTextLocation"), true))
                texts << label->property("text").toString();
            texts.sort();
            return texts;
        };
        QTRY_COMPARE(shown(), (QStringList {QStringLiteral("In Home"), QStringLiteral("In Work")}));
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // The folder badge in the header shows the state of the account's folders, as the
    // status row does, not only whether the account is connected.
    void folderBadgeFollowsTheFoldersState()
    {
        addAccount();
        Folder *folder = addFolder(QStringLiteral("Badge"));
        QVERIFY(folder);
        auto unpause = qScopeGuard([folder] { folder->setSyncPaused(false); });
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QQuickItem *badge = findItem(window, QStringLiteral("folderStateIndicator"));
        QVERIFY(badge);
        QObject *summary = findItem(window, QStringLiteral("syncStatus"))->property("model").value<QObject *>();
        QVERIFY(summary);
        QTRY_COMPARE(badge->property("source").toUrl(), summary->property("syncIcon").toUrl());

        folder->setSyncPaused(true);
        QTRY_COMPARE(summary->property("syncIcon").toUrl(), Theme::instance()->syncStatusPause());
        QCOMPARE(badge->property("source").toUrl(), Theme::instance()->syncStatusPause());

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // A row whose preview did not load shows its own icon in full, not an empty square
    // with a small icon in its corner.
    void anActivityWhosePreviewDidNotLoadShowsItsIcon()
    {
        addAccount();
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QVERIFY(model);
        Activity synced;
        synced.type = Activity::SyncFileItemType;
        synced.objectType = QStringLiteral("files");
        synced.serverType = QStringLiteral("file_changed");
        synced.accountName = accountState->account()->displayName();
        synced.message = QStringLiteral("You changed gone.odt");
        synced.dateTime = QDateTime::currentDateTime();
        PreviewData preview;
        preview.source = server->url().toString() + QStringLiteral("index.php/no-such-preview.svg");
        preview.isMimeTypeIcon = true;
        synced.previews = {preview};
        model->addSyncFileItemToActivityList(synced);
        auto removeRow = qScopeGuard([model, synced] { model->removeActivityFromActivityList(synced); });

        QQuickItem *thumbnail = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (thumbnail =
                    [window] {
                        for (QQuickItem *item : findItems(window->contentItem(), QStringLiteral("activityThumbnail"))) {
                            if (item->property("source").toString().contains(QLatin1String("no-such-preview")))
                                return item;
                        }
                        return static_cast<QQuickItem *>(nullptr);
                    }()) &&
                (thumbnail->property("status").toInt() == 1 /* Image.Ready */ ||
                    thumbnail->property("status").toInt() == 3 /* Image.Error */),
            30000);
        QVERIFY(!thumbnail->isVisible());
        QQuickItem *slot = thumbnail->parentItem();
        const auto icons = findItems(slot, QStringLiteral("activityIcon"));
        QCOMPARE(icons.size(), 1);
        QCOMPARE(icons.first()->width(), slot->property("reducedSize").toReal());
        QVERIFY(icons.first()->width() > 0);
        Systray::instance()->hideWindow();
        // The engine reports the preview that did not load; nothing else.
        for (const QString &warning : qAsConst(qmlWarnings))
            QVERIFY2(warning.contains(QLatin1String("no-such-preview")), qPrintable(warning));
        qmlWarnings.clear();
    }

    // The window in the states a day of use brings: a run with its progress, paused,
    // a conflict to resolve, offline. The headline and the header's badge agree; under
    // Xvfb each state is also drawn for the README.
    void dailyStates_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QUrl>("icon");
        const auto *theme = Theme::instance();
        QTest::newRow("syncing") << "syncing"
                                 << "Syncing file 4 of 10" << theme->syncStatusRunning();
        QTest::newRow("paused") << "paused"
                                << "Sync paused" << theme->syncStatusPause();
        QTest::newRow("conflict") << "conflict"
                                  << "Sync conflicts to resolve" << theme->syncStatusWarning();
        QTest::newRow("offline") << "offline"
                                 << "Offline" << theme->folderOffline();
    }
    void dailyStates()
    {
        QFETCH(QString, state);
        QFETCH(QString, headline);
        QFETCH(QUrl, icon);
        addAccount();
        Folder *folder = addFolder(QStringLiteral("Daily"));
        QVERIFY(folder);
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        auto *summary = qobject_cast<SyncStatusSummary *>(
            findItem(window, QStringLiteral("syncStatus"))->property("model").value<QObject *>());
        QVERIFY(summary);
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QVERIFY(model);
        auto restore = qScopeGuard([this, folder, model] {
            folder->setSyncPaused(false);
            if (!accountState->isConnected())
                accountState->setState(AccountState::Connected);
            for (const auto &conflict : model->allConflicts())
                model->removeActivityFromActivityList(conflict);
        });

        if (state == QLatin1String("syncing")) {
            SyncResult running;
            running.setStatus(SyncResult::SyncRunning);
            summary->applySyncResult(folder->alias(), running);
            ProgressInfo progress;
            for (int i = 0; i < 10; ++i) {
                SyncFileItem item;
                item._file = QStringLiteral("Photos/IMG_%1.jpg").arg(4100 + i);
                item._size = 3 * 1024 * 1024;
                item._instruction = DOdadEnums::DODAD_INSTRUCTION_NEW;
                item._type = DOdadEnums::ItemTypeFile;
                progress.adjustTotalsForFile(item);
                if (i < 3)
                    progress.setProgressComplete(item);
                else if (i == 3)
                    progress.setProgressItem(item, item._size / 2);
            }
            summary->applyProgressInfo(progress);
        } else if (state == QLatin1String("paused")) {
            folder->setSyncPaused(true);
        } else if (state == QLatin1String("conflict")) {
            listPlanConflict(model, folder);
            SyncResult done;
            done.setStatus(SyncResult::Success);
            done.setNumOldConflictItems(1);
            summary->applySyncResult(folder->alias(), done);
        } else {
            accountState->setState(AccountState::Disconnected);
            summary->applySyncResult(folder->alias(), folder->syncResult());
        }
        QTRY_COMPARE(summary->syncStatusString(), headline);
        QCOMPARE(summary->syncIcon(), icon);
        QQuickItem *badge = findItem(window, QStringLiteral("folderStateIndicator"));
        QVERIFY(badge);
        QTRY_COMPARE(badge->property("source").toUrl(), icon);

        if (GuiTest::drawsOnXServer()) {
            QTRY_COMPARE_WITH_TIMEOUT(GuiTest::loadingImages(window), 0, 30000);
            QTest::qWait(100); // the progress bar's animation settles
            QVERIFY(GuiTest::saveScreenshot(window, QStringLiteral("tray-") + state));
        }
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // The status row's buttons are drawn in the account's header colours; their text reads
    // on them (4.5:1 at least) on a light desktop and on a dark one.
    void statusRowButtonsReadOnEitherPalette_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("button");
        QTest::newRow("Sync now, light") << false << QStringLiteral("syncNowButton");
        QTest::newRow("Sync now, dark") << true << QStringLiteral("syncNowButton");
        QTest::newRow("Resolve conflicts, light") << false << QStringLiteral("resolveConflictsButton");
        QTest::newRow("Resolve conflicts, dark") << true << QStringLiteral("resolveConflictsButton");
    }

    void statusRowButtonsReadOnEitherPalette()
    {
        if (!GuiTest::drawsOnXServer())
            QSKIP("the window is drawn and measured under Xvfb by testtray_daily_screenshots");
        QFETCH(bool, dark);
        QFETCH(QString, button);
        std::unique_ptr<GuiTest::DarkDesktop> desktop;
        if (dark) {
            desktop = std::make_unique<GuiTest::DarkDesktop>();
            QVERIFY(desktop->isDark());
        }
        addAccount();
        Folder *folder = addFolder(QStringLiteral("Buttons"));
        QVERIFY(folder);
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QVERIFY(model);
        auto removeConflicts = qScopeGuard([model] {
            for (const auto &conflict : model->allConflicts())
                model->removeActivityFromActivityList(conflict);
        });
        if (button == QLatin1String("resolveConflictsButton")) {
            listPlanConflict(model, folder);
        }
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        auto hide = qScopeGuard([] { Systray::instance()->hideWindow(); });
        // The folder's run is over, with its conflict where there is one.
        auto *summary = qobject_cast<SyncStatusSummary *>(
            findItem(window, QStringLiteral("syncStatus"))->property("model").value<QObject *>());
        QVERIFY(summary);
        SyncResult done;
        done.setStatus(SyncResult::Success);
        if (button == QLatin1String("resolveConflictsButton"))
            done.setNumOldConflictItems(1);
        summary->applySyncResult(folder->alias(), done);
        QQuickItem *item = findItem(window, button);
        QVERIFY(item);
        QTRY_VERIFY(item->isVisible() && item->width() > 0);
        if (button == QLatin1String("resolveConflictsButton")) {
            // As wide as its text in the "Sync now" button's font, its paddings and twice the
            // standard spacing.
            QQuickItem *syncNow = findItem(window, QStringLiteral("syncNowButton"));
            QVERIFY(syncNow);
            QQmlExpression spacing(qmlContext(item), item, QStringLiteral("Style.standardSpacing"));
            const qreal expected = QFontMetricsF(syncNow->property("font").value<QFont>())
                                       .boundingRect(item->property("text").toString())
                                       .width() +
                item->property("leftPadding").toReal() + item->property("rightPadding").toReal() +
                2 * spacing.evaluate().toReal();
            QVERIFY2(qAbs(item->width() - expected) < 1,
                qPrintable(QStringLiteral("%1 wide, not %2").arg(item->width()).arg(expected)));
        }
        auto *background = window->property("background").value<QQuickItem *>();
        QVERIFY(background);
        QTRY_COMPARE(Theme::isDarkColor(background->property("color").value<QColor>()), dark);

        const QImage image = window->grabWindow();
        QVERIFY(!image.isNull());
        const qreal ratio = image.devicePixelRatio();
        // The text's own area: the button's face behind it and its strokes, no frame, no
        // window around the face.
        auto *label = item->property("contentItem").value<QQuickItem *>();
        QVERIFY(label);
        const QRectF area = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
        const QRect face =
            QRect(QPointF(area.topLeft() * ratio).toPoint(), QPointF(area.bottomRight() * ratio).toPoint());
        const double contrast = GuiTest::drawnContrast(image, face);
        QVERIFY2(contrast >= 4.5,
            qPrintable(QStringLiteral("\"%1\" drawn at %2:1")
                           .arg(item->property("text").toString())
                           .arg(contrast, 0, 'f', 2)));
        if (GuiTest::drawsOnXServer() && dark && button == QLatin1String("syncNowButton")) {
            QTRY_COMPARE_WITH_TIMEOUT(GuiTest::loadingImages(window), 0, 30000);
            QVERIFY(GuiTest::saveScreenshot(window, QStringLiteral("tray-dark")));
        }
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void drawersCloseWhenTheWindowOpensOrCloses()
    {
        addAccount();
        Folder *folder = addFolder(QStringLiteral("Details"));
        QVERIFY(folder);
        auto *tray = Systray::instance();
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QObject *fileDetails = window->findChild<QObject *>(QStringLiteral("fileDetailsDrawer"));
        QObject *userStatus = window->findChild<QObject *>(QStringLiteral("userStatusDrawer"));
        QVERIFY(fileDetails && userStatus);

        const auto openBoth = [&] {
            QMetaObject::invokeMethod(userStatus, "openUserStatusDrawer", Q_ARG(QVariant, 0));
            emit tray->showFileDetails(accountState.data(), folder->cleanPath(), Systray::FileDetailsPage::Activity);
            return isShown(userStatus) && isShown(fileDetails);
        };
        QVERIFY(openBoth());
        tray->hideWindow();
        QTRY_VERIFY(!isShown(userStatus) && !isShown(fileDetails));
        QTRY_VERIFY(!findItem(window, QStringLiteral("fileDetailsView")));
        QTRY_VERIFY(!findItem(window, QStringLiteral("userStatusSelectorPage")));

        // Opened again while they show, as the window is when another window took it.
        tray->showWindow();
        QVERIFY(openBoth());
        tray->setIsOpen(true);
        QTRY_VERIFY(!isShown(userStatus) && !isShown(fileDetails));

        tray->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void appsMenuOpensTheChosenApp()
    {
        addAccount();
        OpenedUrls opened;
        const auto serveApps = [this](const QJsonArray &apps) {
            return GuiTest::serveNavigationApps(*server, accountState.data(), apps);
        };
        const auto app = [](const QString &id, const QString &name) {
            return QJsonObject {{QStringLiteral("id"), id}, {QStringLiteral("name"), name},
                {QStringLiteral("href"), QStringLiteral("/index.php/apps/%1/").arg(id)},
                {QStringLiteral("icon"), QStringLiteral("/apps/%1/img/app.svg").arg(id)}};
        };
        // The window's user is there before the apps arrive, as in the program.
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QVERIFY(server->putFile(user, QStringLiteral("white.svg"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
            "<rect width=\"16\" height=\"16\" fill=\"#ffffff\"/></svg>"));
        QJsonObject files = app(QStringLiteral("files"), QStringLiteral("Files"));
        files.insert(QStringLiteral("icon"), QStringLiteral("/remote.php/dav/files/%1/white.svg").arg(user));
        QVERIFY(serveApps(QJsonArray {files, app(QStringLiteral("mail"), QStringLiteral("Mail")),
            app(QStringLiteral("calendar"), QStringLiteral("<b>Calendar</b>"))}));
        QObject *menu = window->findChild<QObject *>(QStringLiteral("appsMenu"));
        // Not in the scene while the menu is closed: found as the window's child.
        auto *list = window->findChild<QQuickItem *>(QStringLiteral("appsMenuListView"));
        QVERIFY(menu && list);
        QTRY_COMPARE(list->property("count").toInt(), 3);

        click(window, findItem(window, QStringLiteral("appsButton")));
        QTRY_VERIFY(menu->property("opened").toBool());
        QList<QQuickItem *> entries;
        QTRY_COMPARE((entries = findItems(window->contentItem(), QStringLiteral("appEntry"), true)).size(), 3);
        QCOMPARE(entries.at(1)->property("text").toString(), QStringLiteral("Mail"));
        // The server draws its app icons for its own dark header: the menu shows the white
        // one in its text colour, as the scene graph draws it.
        const auto icons = findItems(entries.first(), QStringLiteral("appEntryIcon"));
        QCOMPARE(icons.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(icons.first()->property("status").toInt(), 1 /* Image.Ready */, 30000);
        const QImage drawn = drawnImage(icons.first());
        QVERIFY(!drawn.isNull());
        const QColor textColour = window->property("palette").value<QPalette>().color(QPalette::ButtonText);
        QCOMPARE(drawn.pixelColor(drawn.rect().center()).rgb(), textColour.rgb());
        // A name from the server is shown as it is, never read as markup.
        const auto names = findItems(window->contentItem(), QStringLiteral("appEntryName"), true);
        QCOMPARE(names.size(), 3);
        QCOMPARE(names.at(2)->property("text").toString(), QStringLiteral("<b>Calendar</b>"));
        QCOMPARE(names.at(2)->property("textFormat").toInt(), int(Qt::PlainText));
        click(window, entries.at(1));
        QCOMPARE(opened.urls, QList<QUrl> {server->url().resolved(QUrl(QStringLiteral("/index.php/apps/mail/")))});
        QTRY_VERIFY(!isShown(menu));

        // Without any app the button opens the server's web page, and no menu.
        opened.urls.clear();
        QVERIFY(serveApps(QJsonArray()));
        QTRY_COMPARE(list->property("count").toInt(), 0);
        click(window, findItem(window, QStringLiteral("appsButton")));
        QCOMPARE(opened.urls, QList<QUrl> {server->url()});
        QVERIFY(!isShown(menu));

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // The search field's border, while it has the keyboard, is in the account's accent colour.
    void searchFieldTakesTheAccountsAccent()
    {
        addAccount();
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        auto *area = findItem(window, QStringLiteral("unifiedSearchArea"));
        QVERIFY(area);
        QQuickItem *field = nullptr;
        for (auto *item : area->childItems()) {
            if (QString::fromLatin1(item->metaObject()->className())
                    .startsWith(QLatin1String("UnifiedSearchInputContainer")))
                field = item;
        }
        QVERIFY(field);
        const QColor accent = UserModel::instance()->currentUser()->accentColor();
        QVERIFY(accent.isValid());
        QTRY_COMPARE(field->property("accentColor").value<QColor>(), accent);
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void appIconsComeOnlyFromTheAccountsServer()
    {
        addAccount();
        // Another server that would learn who asks, and a picture on the local disk.
        TinyHttpServer other;
        QVERIFY(other.start());
        QTemporaryDir disk;
        const QString localIcon = disk.filePath(QStringLiteral("local.png"));
        QImage picture(16, 16, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(localIcon));
        const auto app = [](const QString &id, const QString &icon) {
            return QJsonObject {{QStringLiteral("id"), id}, {QStringLiteral("name"), id},
                {QStringLiteral("href"), QStringLiteral("/index.php/apps/%1/").arg(id)},
                {QStringLiteral("icon"), icon}};
        };
        QUrl otherPort = server->url();
        otherPort.setPort(other.url().port());
        otherPort.setPath(QStringLiteral("/other-port.svg"));
        server->setNavigationApps(QJsonArray {
            app(QStringLiteral("files"), server->url().resolved(QUrl(QStringLiteral("/own.svg"))).toString()),
            app(QStringLiteral("tracker"), other.url(QStringLiteral("/other-host.svg")).toString()),
            app(QStringLiteral("port"), otherPort.toString()),
            app(QStringLiteral("disk"), QUrl::fromLocalFile(localIcon).toString())});

        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        accountState->fetchNavigationApps();
        // The connection's own fetches may still be answered after this one's is asked.
        QTRY_COMPARE_WITH_TIMEOUT(accountState->appList().size(), 4, 30000);
        auto *list = window->findChild<QQuickItem *>(QStringLiteral("appsMenuListView"));
        QVERIFY(list);
        QTRY_COMPARE(list->property("count").toInt(), 4);
        click(window, findItem(window, QStringLiteral("appsButton")));
        QList<QQuickItem *> entries;
        QTRY_COMPARE((entries = findItems(window->contentItem(), QStringLiteral("appEntry"), true)).size(), 4);

        // The own server's icon is asked for; nothing goes anywhere else, and the file on
        // the disk is not drawn.
        const auto ownIconRequests = [this] {
            int n = 0;
            for (const auto &r : server->requestLog())
                n += r.path == QLatin1String("/own.svg");
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(ownIconRequests() > 0, 30000);
        QVERIFY2(other.requests().isEmpty(), "an icon was fetched from another host or port");
        const auto images = findItems(entries.at(3), QStringLiteral("appEntryIcon"));
        QCOMPARE(images.size(), 1);
        QVERIFY2(images.first()->property("status").toInt() != 1, "the local file was drawn as an icon");
        QVERIFY(images.first()->property("source").toUrl().scheme() != QLatin1String("file"));

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void removedAccountsAppPasswordIsRevoked_data()
    {
        QTest::addColumn<int>("revocationStatus");
        QTest::newRow("revoked") << 0;
        // The server refuses: the user hears of it, and the account goes all the same.
        QTest::newRow("refused") << 500;
    }

    void removedAccountsAppPasswordIsRevoked()
    {
        QFETCH(int, revocationStatus);
        addAccount();
        const QString name = revocationStatus ? QStringLiteral("grace") : QStringLiteral("frank");
        QString appPassword;
        AccountState *removed = addAppPasswordAccount(name, &appPassword);
        QVERIFY(removed);
        const QString id = removed->account()->id();
        const QString keychainKey =
            AbstractCredentials::keychainKey(removed->account()->url().toString(), name, removed->account()->id());
        QVERIFY(accountGroups().contains(id));
        QVERIFY(serverTakes(name, appPassword));
        if (revocationStatus) {
            server->addFault({"DELETE", QStringLiteral("/ocs/v2\\.php/core/apppassword"), 1, revocationStatus});
        }
        QList<UserPrompt::Request> asked;
        UserPrompt::setHandler([&](const UserPrompt::Request &request) {
            asked << request;
            return QVariant(0);
        });
        const auto restore = qScopeGuard([] { UserPrompt::setHandler({}); });
        LogCapture logs;

        // "Remove account" in the account's row, confirmed.
        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        const int row = UserModel::instance()->findUserIdForAccount(removed);
        QVERIFY(row >= 0);
        QPointer<QObject> rowMenu;
        QQuickItem *remove = rowMenuEntry(window, row, &rowMenu, QStringLiteral("removeAccountItem"));
        if (!remove)
            return;
        click(window, remove);
        QTRY_VERIFY(!asked.isEmpty());
        QTRY_COMPARE(AccountManager::instance()->accounts().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(logs.count(QStringLiteral("app password of the removed account")) > 0, 60000);

        if (revocationStatus) {
            // Told, once the server refused.
            QTRY_COMPARE(asked.size(), 2);
            QCOMPARE(asked.last().kind, UserPrompt::Kind::Warning);
            QVERIFY2(asked.last().text.contains(QStringLiteral("could not be revoked")), qPrintable(asked.last().text));
            QVERIFY(serverTakes(name, appPassword));
        } else {
            // The server no longer takes the app password.
            QVERIFY2(!serverTakes(name, appPassword), "the removed account's app password still works");
            QCOMPARE(asked.size(), 1);
        }
        // Nothing of the account is left for the next start: its password left the
        // keychain once the server answered, and its settings group stays gone.
        QByteArray stored;
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(keychainKey, &stored), QKeychain::EntryNotFound, 30000);
        QTest::qWait(0);
        QVERIFY2(!accountGroups().contains(id), qPrintable(accountGroups().join(QLatin1Char(' '))));

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void settingsErrorListOpensTheTrayAtThatAccount()
    {
        addAccount();
        AccountState *other = addSecondAccount(QStringLiteral("heidi"));
        QVERIFY(other);
        const auto removeOther =
            qScopeGuard([other] { AccountManager::instance()->deleteAccountKeepingAppPassword(other); });
        // A folder of the first account whose last run failed on one file.
        Folder *folder = addFolder(QStringLiteral("Problems"));
        QVERIFY(folder);
        server->mkdir(user, QStringLiteral("Problems"));
        QVERIFY(server->putFile(user, QStringLiteral("Problems/broken.txt"), "contents"));
        server->addFault({"GET", QStringLiteral("/remote\\.php/dav/files/alice/Problems/broken\\.txt"), -1, 500});
        const auto clearFault = qScopeGuard([this] { server->clearFaults(); });
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->setSyncEnabled(true);
        const auto disable = qScopeGuard([this] {
            folderMan->setSyncEnabled(false);
            (void)QTest::qWaitFor([this] { return !folderMan->isAnySyncRunning(); }, 60000);
        });
        folderMan->scheduleFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->syncResult().errorStrings().isEmpty(), 60000);
        folderMan->setSyncEnabled(false);

        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        auto *users = UserModel::instance();
        users->setCurrentUserId(users->findUserIdForAccount(other));
        Systray::instance()->hideWindow();
        QVERIFY(!Systray::instance()->isOpen());

        SettingsDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        AccountSettings *page = nullptr;
        for (auto *candidate : dialog.findChildren<AccountSettings *>()) {
            if (candidate->accountsState() == accountState.data())
                page = candidate;
        }
        QVERIFY(page);
        auto *stack = dialog.findChild<QStackedWidget *>(QStringLiteral("stack"));
        QVERIFY(stack);
        stack->setCurrentWidget(page);
        QTreeView *list = page->form()._folderList;
        QModelIndex index;
        for (int row = 0; row < page->model()->rowCount(); ++row) {
            const auto candidate = page->model()->index(row, 0);
            if (candidate.data(FolderStatusModel::FolderAliasRole).toString() == QLatin1String("Problems"))
                index = candidate;
        }
        QVERIFY(index.isValid());
        QTRY_VERIFY(!FolderStatusDelegate::errorsListRect(list->visualRect(index)).isEmpty());

        // A click on the row's list of errors, scrolled into view as a user would (earlier
        // tests leave folders above it).
        list->scrollTo(index);
        QTRY_VERIFY(list->viewport()->rect().contains(list->visualRect(index)));
        const QRect errors = FolderStatusDelegate::errorsListRect(list->visualRect(index));
        const QPoint point = errors.center();
        QCursor::setPos(list->viewport()->mapToGlobal(point));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
        QTRY_VERIFY(Systray::instance()->isOpen());
        QCOMPARE(users->currentUser()->account().data(), accountState.data());

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void refusedLockFromTheFileManagerIsShownInTheWindow()
    {
        // The file manager's "Lock file" goes through the socket API; the server refuses
        // it, and the user, whose tray window is closed, is told why.
        addAccount();
        Folder *folder = addFolder(QStringLiteral("Locks"));
        QVERIFY(folder);
        const QString remoteFolder = folder->remotePath().mid(1);
        server->mkdir(user, remoteFolder);
        QVERIFY(server->putFile(user, remoteFolder + QStringLiteral("/plan.odt"), "plan"));
        const QString local = folder->cleanPath() + QStringLiteral("/plan.odt");
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("plan");
        file.close();
        DevServerFault refuse;
        refuse.verb = "LOCK";
        refuse.pathPattern = QStringLiteral(".*/plan\\.odt");
        refuse.status = 403;
        server->addFault(refuse);

        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        Systray::instance()->hideWindow();
        QObject *errorDialog = window->findChild<QObject *>(QStringLiteral("errorDialog"));
        QVERIFY(errorDialog);
        QVERIFY(!isShown(errorDialog));

        QLocalSocket fileManager;
        fileManager.connectToServer(startSocketApi().socketPath());
        QVERIFY(fileManager.waitForConnected(30000));
        fileManager.write("LOCK_FILE:" + local.toUtf8() + '\n');
        QTRY_VERIFY_WITH_TIMEOUT(isShown(errorDialog), 60000);
        QVERIFY(Systray::instance()->isOpen());
        const QString expected = QStringLiteral("Lock operation on %1/plan.odt failed with error ").arg(remoteFolder);
        QVERIFY2(errorDialog->property("text").toString().startsWith(expected),
            qPrintable(errorDialog->property("text").toString()));
        QVERIFY(!server->fileLock(user, remoteFolder + QStringLiteral("/plan.odt")));

        QMetaObject::invokeMethod(errorDialog, "close");
        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void syncNowStartsARunOfTheCurrentAccount()
    {
        addAccount();
        QVERIFY(addFolder(QStringLiteral("Details")));
        User *current = UserModel::instance()->currentUser();
        QVERIFY(current);
        QCOMPARE(current->account().data(), accountState.data());
        Folder *folder = current->getFolder();
        QVERIFY(folder);
        // Paused, the folder runs for nothing but the button (which resumes it). The
        // account's other folders, left by earlier cases, are paused too: the scheduler
        // retries one whose last run failed every few seconds, and while it runs the
        // account is syncing and offers no button. Whatever was running ends first.
        QList<Folder *> paused;
        for (Folder *other : folderMan->map()) {
            if (!other->syncPaused()) {
                other->setSyncPaused(true);
                paused.append(other);
            }
        }
        folderMan->setSyncEnabled(true);
        const auto disable = qScopeGuard([this, paused] {
            folderMan->setSyncEnabled(false);
            (void)QTest::qWaitFor([this] { return !folderMan->isAnySyncRunning(); }, 60000);
            for (Folder *other : paused) {
                other->setSyncPaused(false);
            }
        });
        QVERIFY(QTest::qWaitFor(
            [this] { return !folderMan->isAnySyncRunning() && folderMan->scheduleQueue().isEmpty(); }, 60000));
        // Something to bring down, so that the run shows it reached the server.
        const QString remoteFolder = folder->remotePath().mid(1);
        server->mkdir(user, remoteFolder);
        QVERIFY(server->putFile(user, remoteFolder + QStringLiteral("/fromServer.txt"), "server words"));

        QQmlApplicationEngine parentEngine;
        QQuickWindow *window = showTrayWindow(parentEngine);
        QVERIFY(window);
        QQuickItem *syncNow = findItem(window, QStringLiteral("syncNowButton"));
        QVERIFY(syncNow);
        QTRY_VERIFY_WITH_TIMEOUT(syncNow->isVisible() && syncNow->isEnabled(), 60000);

        QSignalSpy started(folder, &Folder::syncStarted);
        QSignalSpy finished(folder, &Folder::syncFinished);
        click(window, syncNow);
        QTRY_VERIFY_WITH_TIMEOUT(started.count() > 0, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() > 0, 60000);
        QVERIFY(!folder->syncPaused());
        QVERIFY(QFile::exists(folder->cleanPath() + QStringLiteral("/fromServer.txt")));

        Systray::instance()->hideWindow();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }
};

DRAVIK_QUICK_TEST_MAIN(TestTray)

#include "testtray.moc"
