#include "accounts/accountmanager.h"
#include "application.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/theme.h"
#include "heap.h"
#include "scenegraph.h"
#include "tray/trayhost.h"
#include "updater/updater.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSurfaceFormat>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#ifdef DRAVIK_HAVE_WEBVIEW
#include "webview/webview.h"
#endif

Q_DECLARE_LOGGING_CATEGORY(lcApplication)

namespace {

// Help, version and a quit need no window: without any display (a text console, a script
// of a package's removal) they still print, and a quit still reaches the running instance,
// which has a display of its own, or says that none runs.
void chooseOffscreenForPlainOutput(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY") ||
        qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        return;
    }
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-v" || arg == "--quit" || arg == "-q") {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            return;
        }
    }
}

// Only a configuration that ships with the program is used; none is looked for in the
// working folder.
void useShippedOpenSslConfiguration()
{
    const QString program = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const QString opensslConf = QFileInfo(program).absolutePath() + QStringLiteral("/openssl.cnf");
    if (!program.isEmpty() && QFileInfo::exists(opensslConf))
        TBK::OpenExternal::setForThisProgramOnly("OPENSSL_CONF", QFile::encodeName(opensslConf));
}

// The web engine keeps its sandbox; only root, whom the sandbox refuses, runs without.
void setWebEngineFlags()
{
    QByteArray flags = "--disable-gpu";
    if (::geteuid() == 0)
        flags += " --no-sandbox";
    TBK::OpenExternal::setForThisProgramOnly("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

// Every synced folder holds its lock file and, while it is in use, its journal open, and
// every account its connections: a few hundred folders need more descriptors than the
// usual soft limit of 1024. The hard limit is what the user (or the system) allows; the
// soft one is ours to raise up to it, before any thread starts.
void raiseOpenFileLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void waitForSystemTray(TBK::Application &app)
{
    if (TBK::TrayHost::instance()->isTrayAvailable() || qgetenv("QT_QPA_PLATFORMTHEME") == "appmenu-qt5")
        return;
    qCInfo(lcApplication) << "System tray is not available, waiting...";
    QThread::sleep(1);
    QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower();
    if (desktop.isEmpty())
        desktop = qEnvironmentVariable("DESKTOP_SESSION").toLower();
    if (desktop == QLatin1String("xfce")) {
        int attempts = 0;
        while (!TBK::TrayHost::instance()->isTrayAvailable()) {
            if (++attempts >= 30) {
                qCWarning(lcApplication) << "System tray unavailable (xfce)";
                TBK::UserPrompt::notify(TBK::UserPrompt::Kind::Critical,
                    QCoreApplication::translate("main.cpp", "System Tray not available"),
                    QCoreApplication::translate("main.cpp",
                        "%1 requires on a working system tray. If you are running XFCE, please follow "
                        "<a href=\"https://docs.xfce.org/xfce/xfce4-panel/systray\">these instructions</a>. "
                        "Otherwise, please install a system tray application such as \"trayer\" and try again.")
                        .arg(TBK::Theme::instance()->appNameGUI().toHtmlEscaped()),
                    nullptr, Qt::RichText);
                break;
            }
            QThread::sleep(1);
        }
    }
    if (TBK::TrayHost::instance()->isTrayAvailable()) {
        app.tryTrayAgain();
        return;
    }
    // Without a tray the icon is the user's only way in: a window shows instead (the
    // account wizard when there is no account yet, which the start-up opens), and the
    // tray is tried once more when the desktop's panel may have come up meanwhile.
    QTimer::singleShot(10000, &app, [&app] { app.tryTrayAgain(); });
    if (app.backgroundMode() || TBK::AccountManager::instance()->accounts().isEmpty())
        return;
    if (desktop == QLatin1String("ubuntu")) {
        qCInfo(lcApplication) << "System tray still not available, but assuming it's fine on 'ubuntu' desktop";
        return;
    }
    qCInfo(lcApplication) << "System tray still not available, showing window and trying again later";
    app.showMainDialog();
}

} // namespace

int main(int argc, char **argv)
{
    TBK::setUpHeap();
    raiseOpenFileLimit();
    // The environment is written here, before the first thread starts, and never again:
    // another thread may read it at any time (libcurl asks for proxy variables on its
    // transfer thread), and a write beside a read is undefined behaviour.
    chooseOffscreenForPlainOutput(argc, argv);
    useShippedOpenSslConfiguration();
    setWebEngineFlags();

    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setOption(QSurfaceFormat::ResetNotification);
    QSurfaceFormat::setDefaultFormat(format);
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    TBK::chooseSceneGraph();
#ifdef DRAVIK_HAVE_WEBVIEW
    // The web engine knows its login scheme before the application object exists.
    TBK::WebView::registerScheme();
#endif

    TBK::Application app(argc, argv);
    TBK::sceneGraphChosen();
    // On a high-density screen the widget windows take the QML windows' style (Fusion),
    // so that settings, wizards and dialogs look like the tray window at any scale.
    if (app.devicePixelRatio() > 1.0)
        QApplication::setStyle(QStringLiteral("fusion"));
#ifdef DRAVIK_HAVE_WEBVIEW
    TBK::WebView::install();
#endif

    if (app.startupExitCode() >= 0)
        return app.startupExitCode();
    if (app.helpOnly())
        return app.showHelp() ? app.exec() : 0;
    if (app.versionOnly())
        return app.showVersion() ? app.exec() : 0;

    // Every start that goes on looks at what an update left behind: a later one too,
    // before it hands its arguments over.
    if (auto *updater = TBK::Updater::instance())
        updater->handleStartup();

    if (app.isRunning()) {
        qCInfo(lcApplication) << "Already running, exiting...";
        if (app.isSessionRestored()) {
            qCInfo(lcApplication) << "Session was restored, don't notify app!";
            return -1;
        }
        const QString message = TBK::Application::messageForArguments(app.argumentsToForward());
        // The running instance answers from its event loop: one that is itself still
        // starting (a few seconds, more on a busy machine) answers only after that.
        return app.sendMessage(message, 30000) ? 0 : -1;
    }
    if (app.quitOnly()) {
        // Nothing to quit: the quit the constructor scheduled would only end this start,
        // after a wait for a tray that is of no use to it.
        const QByteArray text = QCoreApplication::translate("main.cpp", "No instance of %1 is running.")
                                    .arg(TBK::Theme::instance()->appNameGUI())
                                    .toLocal8Bit();
        std::fprintf(stderr, "%s\n", text.constData());
        return 0;
    }

    waitForSystemTray(app);
    return app.exec();
}
