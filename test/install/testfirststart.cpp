// The GUI program as a new user meets it: installed with `cmake --install` into a
// temporary prefix and started by its name, with a fresh home, the shipped branding, the
// Secret Service of the test command, on an X server without any tray host (and once
// with a classic panel's tray, once with a tray host over D-Bus that the test plays).
// The user's typing and clicks reach the program as key presses and button presses of
// the X server (XTEST).
//
// What shows is read from two sides: the X server's own list of mapped top-level windows
// (what a window manager would show the user), and the program's report of its windows
// (DRAVIK_WINDOW_REPORT), which names the widget that takes the keyboard, the fields and
// buttons, and every widget that does not fit. The wizard's picture is taken off the X
// screen.
#include "activityhandler.h"
#include "devserver.h"
#include "faketrayhost.h"
#include "guitestserver.h"
#include "picturebomb.h"
#include "procstatus.h"
#include "screenshot.h"
#include "socketanswer.h"
#include "testkeyring.h"
#include "tinyhttpserver.h"

#include <QClipboard>
#include <QColor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QSettings>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include <unistd.h>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {

const QString wizardTitle = QStringLiteral("Add Dravik Derod account");
const QString mainDialogTitle = QStringLiteral("Dravik Derod");
const QString user = QStringLiteral("alice");
// A window a user waits for; the wizard has to be there sooner (see firstStart...).
constexpr int appearsMs = 60000;
// How long a click may take to show what it does before the user clicks again: without a
// window manager a click can land before the window takes it, but a click that was only
// slow (a busy machine) and is clicked again undoes itself (a menu opens and closes).
constexpr int clickTakesMs = 20000;
// How long a quit may take before the program counts as hanging. On its way out it writes
// its settings and closes its journals, each waiting for the disk, and beside a machine's
// heavy disk writes a quit that ended after a second was once seen ten seconds long.
constexpr int hangsMs = 30000;
// How long a quit may take when what it shows must not hold it (pictures that still come).
constexpr int quitMs = 10000;

struct XWindow
{
    QString title;
    QRect geometry;
    // The class half of WM_CLASS, which a desktop matches to a launcher's StartupWMClass.
    QString windowClass;
};

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return result;
}

// A window's title (_NET_WM_NAME); empty when it has none.
QString xWindowTitle(xcb_connection_t *connection, xcb_window_t window)
{
    const xcb_atom_t netWmName = internAtom(connection, "_NET_WM_NAME");
    const xcb_atom_t utf8 = internAtom(connection, "UTF8_STRING");
    QString title;
    if (xcb_get_property_reply_t *name = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, netWmName, utf8, 0, 1024), nullptr)) {
        title = QString::fromUtf8(
            static_cast<const char *>(xcb_get_property_value(name)), xcb_get_property_value_length(name));
        free(name);
    }
    return title;
}

// Whether the X server shows the window (mapped, and its parents too).
bool xViewable(xcb_connection_t *connection, xcb_window_t window)
{
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    return viewable;
}

// The first top-level window of that title that the X server shows, as the user sees it
// (the program may hold another of that title that is not shown); XCB_NONE when there is
// none.
xcb_window_t xWindowTitled(xcb_connection_t *connection, const QString &title)
{
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
    if (!tree)
        return XCB_NONE;
    xcb_window_t found = XCB_NONE;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
        if (xWindowTitle(connection, children[i]) == title && xViewable(connection, children[i]))
            found = children[i];
    }
    free(tree);
    return found;
}

// Every top-level window of that title, shown or not, with its id: what a failure names.
QString xWindowsTitled(const QString &title)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    QStringList found;
    if (!xcb_connection_has_error(connection)) {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        if (xcb_query_tree_reply_t *tree =
                xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr)) {
            const xcb_window_t *children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                if (xWindowTitle(connection, children[i]) == title)
                    found << QStringLiteral("0x%1 %2")
                                 .arg(children[i], 0, 16)
                                 .arg(xViewable(connection, children[i]) ? QStringLiteral("shown")
                                                                         : QStringLiteral("not shown"));
            }
            free(tree);
        }
    }
    xcb_disconnect(connection);
    return QStringLiteral("X windows titled \"%1\": %2").arg(title, found.join(QStringLiteral(", ")));
}

// The top-level windows the X server shows (mapped and viewable), as the user sees them.
QList<XWindow> viewableXWindows()
{
    QList<XWindow> windows;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return windows;
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
    if (tree) {
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t window = children[i];
            xcb_get_window_attributes_reply_t *attributes =
                xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (!viewable)
                continue;
            XWindow entry;
            if (xcb_get_geometry_reply_t *geometry =
                    xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr)) {
                entry.geometry = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
                free(geometry);
            }
            entry.title = xWindowTitle(connection, window);
            if (xcb_get_property_reply_t *wmClass = xcb_get_property_reply(connection,
                    xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024), nullptr)) {
                // Two strings, each ending in a NUL: the instance, then the class.
                const QByteArray value(
                    static_cast<const char *>(xcb_get_property_value(wmClass)), xcb_get_property_value_length(wmClass));
                const QList<QByteArray> parts = value.split('\0');
                if (parts.size() >= 2)
                    entry.windowClass = QString::fromUtf8(parts.at(1));
                free(wmClass);
            }
            windows.append(entry);
        }
        free(tree);
    }
    xcb_disconnect(connection);
    return windows;
}

// Whether any tray host is there: a StatusNotifier watcher on the session bus, or an X
// system tray (the selection of the screen's tray).
bool trayHostPresent()
{
    const auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")))
        return true;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(connection)) {
        const xcb_atom_t selection = internAtom(connection, "_NET_SYSTEM_TRAY_S0");
        xcb_get_selection_owner_reply_t *owner =
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
        owned = owner && owner->owner != XCB_NONE;
        free(owner);
    }
    xcb_disconnect(connection);
    return owned;
}

bool xShows(const QString &title)
{
    const auto windows = viewableXWindows();
    return std::any_of(windows.cbegin(), windows.cend(), [&title](const XWindow &w) { return w.title == title; });
}

// The user closes the top-level window of that title with its close button, as the window
// manager hands the click on (WM_DELETE_WINDOW); whether there was such a window.
bool closeXWindow(const QString &title)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_window_t found = xWindowTitled(connection, title);
    if (found != XCB_NONE) {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = found;
        event.type = internAtom(connection, "WM_PROTOCOLS");
        event.data.data32[0] = internAtom(connection, "WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, 0, found, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
        // A round trip before hanging up: the X server drops the requests of a client that
        // hung up before it read them (on a busy machine it reads late), and the close would
        // never reach the program.
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    xcb_disconnect(connection);
    return found != XCB_NONE;
}

/// A classic panel's tray on the X screen while it lives: the owner of the screen's
/// system-tray selection, announced as a new tray manager. It embeds nothing.
class XTrayHost
{
public:
    XTrayHost()
        : _connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(_connection))
            return;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
        _window = xcb_generate_id(_connection);
        xcb_create_window(_connection, XCB_COPY_FROM_PARENT, _window, screen->root, -1, -1, 1, 1, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const xcb_atom_t selection = internAtom(_connection, "_NET_SYSTEM_TRAY_S0");
        xcb_set_selection_owner(_connection, _window, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = screen->root;
        event.type = internAtom(_connection, "MANAGER");
        event.data.data32[0] = XCB_CURRENT_TIME;
        event.data.data32[1] = selection;
        event.data.data32[2] = _window;
        xcb_send_event(
            _connection, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char *>(&event));
        xcb_flush(_connection);
    }
    ~XTrayHost() { xcb_disconnect(_connection); }
    XTrayHost(const XTrayHost &) = delete;
    XTrayHost &operator=(const XTrayHost &) = delete;

private:
    xcb_connection_t *_connection;
    xcb_window_t _window = XCB_NONE;
};

/// The user's keyboard and mouse: key presses and pointer moves the X server takes as
/// real ones (XTEST), so that the program gets them as from a person.
class XUser
{
public:
    XUser()
        : _connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(_connection))
            return;
        const xcb_setup_t *setup = xcb_get_setup(_connection);
        _root = xcb_setup_roots_iterator(setup).data->root;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t *mapping = xcb_get_keyboard_mapping_reply(
            _connection, xcb_get_keyboard_mapping(_connection, setup->min_keycode, uint8_t(count)), nullptr);
        if (!mapping)
            return;
        const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
        const int perKeycode = mapping->keysyms_per_keycode;
        // The first two columns: the key alone, and with Shift.
        for (int column = 0; column < qMin(perKeycode, 2); ++column) {
            for (int i = 0; i < count; ++i) {
                const xcb_keysym_t keysym = keysyms[i * perKeycode + column];
                if (keysym != 0 && !_keys.contains(keysym))
                    _keys.insert(keysym, Key {xcb_keycode_t(setup->min_keycode + i), column == 1});
            }
        }
        free(mapping);
    }
    ~XUser() { xcb_disconnect(_connection); }
    XUser(const XUser &) = delete;
    XUser &operator=(const XUser &) = delete;

    static constexpr xcb_keysym_t tab = 0xff09;
    static constexpr xcb_keysym_t enter = 0xff0d;

    /// Moves the pointer to a point of the screen (in its own pixels).
    void pointTo(const QPoint &point)
    {
        xcb_test_fake_input(
            _connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, _root, int16_t(point.x()), int16_t(point.y()), 0);
        sync();
    }

    /// Gives the keyboard to the top-level window of that title, as a window manager does
    /// when a window opens (here there is none); whether there was such a window.
    bool focus(const QString &title)
    {
        const xcb_window_t window = xWindowTitled(_connection, title);
        if (window != XCB_NONE)
            xcb_set_input_focus(_connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        sync();
        return window != XCB_NONE;
    }

    /// Clicks the left button at a point of the screen.
    void click(const QPoint &point)
    {
        pointTo(point);
        xcb_test_fake_input(_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    /// Presses and releases the key of `keysym` (with Shift where the keyboard needs it).
    bool press(xcb_keysym_t keysym)
    {
        const auto it = _keys.constFind(keysym);
        const auto shift = _keys.constFind(0xffe1); // Shift_L
        if (it == _keys.cend() || (it->shifted && shift == _keys.cend()))
            return false;
        if (it->shifted)
            fake(XCB_KEY_PRESS, shift->code);
        fake(XCB_KEY_PRESS, it->code);
        fake(XCB_KEY_RELEASE, it->code);
        if (it->shifted)
            fake(XCB_KEY_RELEASE, shift->code);
        sync();
        return true;
    }

    /// Types printable ASCII text.
    bool type(const QString &text)
    {
        return std::all_of(text.cbegin(), text.cend(), [this](QChar c) { return press(xcb_keysym_t(c.unicode())); });
    }

private:
    struct Key
    {
        xcb_keycode_t code;
        bool shifted;
    };

    void fake(uint8_t type, xcb_keycode_t code)
    {
        xcb_test_fake_input(_connection, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    // Every event reached the server before the next one is sent.
    void sync() { free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr)); }

    xcb_connection_t *_connection;
    xcb_window_t _root = XCB_NONE;
    QHash<xcb_keysym_t, Key> _keys;
};

/// Where each thread of a process that does not end waits, for the failure's report
/// (empty without gdb).
QString threadStacks(qint64 pid)
{
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start(QStringLiteral("gdb"),
        {QStringLiteral("-p"), QString::number(pid), QStringLiteral("-batch"), QStringLiteral("-ex"),
            QStringLiteral("thread apply all bt 30")});
    if (!gdb.waitForFinished(appearsMs)) {
        gdb.kill();
        gdb.waitForFinished();
    }
    return QString::fromUtf8(gdb.readAll());
}

/// For a report: each thread of the process @p pid with the kernel's letter for its state
/// (R running or ready, S sleeping, D waiting for the disk, T stopped), then how long the
/// main thread has run and has waited for a processor. A main thread found in a sleep
/// that has run little and waited long was ready, not asleep.
QString threadStates(qint64 pid)
{
    QStringList states;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        const int open = line.indexOf('(');
        if (open < 0 || close < open || close + 2 >= line.size())
            continue;
        states << QStringLiteral("%1 %2 %3")
                      .arg(task, QString::fromUtf8(line.mid(open + 1, close - open - 1)), QChar(line.at(close + 2)));
    }
    // The process's age, from its start time (in clock ticks after boot, the 20th field
    // after the state) and the time since boot, and its command line: a pid the test still
    // holds may be another program's once the one it started has ended unseen.
    QString age = QStringLiteral("?");
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (stat.open(QIODevice::ReadOnly) && uptime.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        const double sinceBoot = uptime.readAll().split(' ').value(0).toDouble();
        if (fields.size() > 19)
            age = QString::number(qint64(sinceBoot * 1000 - fields.at(19).toDouble() * 1000 / ::sysconf(_SC_CLK_TCK)));
    }
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    const QString command =
        cmdline.open(QIODevice::ReadOnly) ? QString::fromUtf8(cmdline.readAll().replace('\0', ' ')) : QString();
    const auto schedule = mainThreadSchedule(pid);
    return QStringLiteral("process %1 ms old (%2); main thread ran %3 ms and waited %4 ms for a processor; thread "
                          "states: %5")
        .arg(age, command.trimmed())
        .arg(schedule.first)
        .arg(schedule.second)
        .arg(states.join(QStringLiteral(", ")));
}

/// One user's fresh home and the installed program started in it.
class Session
{
public:
    explicit Session(const QString &program, const QMap<QString, QString> &extra = {})
        : _program(program)
        , _extra(extra)
    {
        QDir(_home.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(_home.filePath(QStringLiteral("runtime")),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    ~Session() { stop(); }

    QString path(const QString &relative) const { return _home.filePath(relative); }

    QProcessEnvironment environment() const
    {
        // An ordinary user's session: nothing points into the build tree.
        auto env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"LD_LIBRARY_PATH", "LD_PRELOAD", "QT_PLUGIN_PATH", "QT_SCALE_FACTOR"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), _home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        env.insert(QStringLiteral("DRAVIK_REGISTRY_HKCU"), path(QStringLiteral("registry/hkcu.json")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("DRAVIK_WINDOW_REPORT"), reportPath());
        for (auto it = _extra.cbegin(); it != _extra.cend(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    /// Starts the program as the desktop's menu does, by its name and without arguments;
    /// its output is read unless `launcherOutput`, where it goes nowhere, as a launcher
    /// that starts it without a terminal leaves it.
    void start(const QStringList &arguments = {}, bool launcherOutput = false)
    {
        // What an earlier run reported would pass for this run's windows until the program
        // writes its own report: the window "shown", its status "All synced!".
        QFile::remove(reportPath());
        _process = std::make_unique<QProcess>();
        _process->setProcessEnvironment(environment());
        _process->setWorkingDirectory(_home.path());
        _process->setProcessChannelMode(QProcess::MergedChannels);
        if (launcherOutput) {
            _process->setStandardInputFile(QProcess::nullDevice());
            _process->setStandardOutputFile(QProcess::nullDevice());
        }
        if (_dataLimit > 0) {
            // The shell sets the limit for itself and then becomes the program.
            _process->start(QStringLiteral("/bin/sh"),
                QStringList {QStringLiteral("-c"),
                    QStringLiteral("ulimit -d %1 && exec \"$0\" \"$@\"").arg(_dataLimit / 1024), _program} +
                    arguments);
        } else {
            _process->start(_program, arguments);
        }
        _process->waitForStarted(appearsMs);
    }

    /// Starts after this one run with at most @p bytes of data (the memory it writes; the
    /// address space it only reserves is free), so that a program that takes memory without
    /// end fails its test and not the machine.
    void setDataLimit(qint64 bytes) { _dataLimit = bytes; }

    /// A figure of the running program's /proc status ("VmHWM", "VmSize" ...) in bytes; -1
    /// when it does not run.
    qint64 statusFigure(const QByteArray &name) const
    {
        if (!running())
            return -1;
        return procStatusFigure(QStringLiteral("/proc/%1/status").arg(_process->processId()), name);
    }

    /// How long the running program's main thread has run and has waited to run, in ms;
    /// {-1, -1} when it does not run.
    QPair<qint64, qint64> mainThreadSchedule() const
    {
        return running() ? ::mainThreadSchedule(_process->processId()) : QPair<qint64, qint64>(-1, -1);
    }

    /// A further start that ends by itself (a second start, the command-line set-up);
    /// the event loop runs meanwhile, for a server in this process. Its exit code, or -1.
    int run(const QStringList &arguments, const QByteArray &input = {}, QString *output = nullptr)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setWorkingDirectory(_home.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(_program, arguments);
        if (!process.waitForStarted(appearsMs))
            return -1;
        if (!input.isNull())
            process.write(input);
        process.closeWriteChannel();
        const bool ended = QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, appearsMs);
        if (output)
            *output = QString::fromUtf8(process.readAll());
        if (!ended) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    bool running() const { return _process && _process->state() == QProcess::Running; }

    /// For a failure's report: whether the program still runs, with where each of its
    /// threads waits, or how it ended; then what it printed.
    QString state() const
    {
        // The threads' states as the test found them, before its own event loop runs again.
        const QString states = running() ? threadStates(_process->processId()) : QString();
        // The process is seen to end, and its output read, from the event loop.
        QTest::qWait(500);
        QString text;
        if (!_process)
            text = QStringLiteral("the program was not started");
        else if (running())
            text = QStringLiteral("the program still runs (found with %1); its threads:\n").arg(states) +
                threadStacks(_process->processId());
        else if (_process->exitStatus() == QProcess::CrashExit)
            text = QStringLiteral("the program was ended by a signal");
        else
            text = QStringLiteral("the program ended with exit code %1").arg(_process->exitCode());
        return text + QStringLiteral("\nits output:\n") + output().right(4000);
    }

    /// Quits the program as the user does (`--quit`, handed to it by a second start), or
    /// with SIGTERM as a log-out does. A program that has not ended `withinMs` after the
    /// handover fails the test, and is killed so that nothing of it is left.
    void stop(int withinMs = hangsMs, bool bySignal = false)
    {
        if (!running())
            return;
        const QString how = bySignal ? QStringLiteral("SIGTERM") : QStringLiteral("--quit");
        QElapsedTimer quitting;
        quitting.start();
        if (bySignal)
            _process->terminate();
        else
            run({QStringLiteral("--quit")});
        // A --quit is handed over by a second start, which may itself take a while.
        const qint64 handedOverMs = quitting.elapsed();
        if (QTest::qWaitFor([this] { return !running(); }, withinMs)) {
            const qint64 quitTookMs = quitting.elapsed() - handedOverMs;
            qInfo().noquote() << QStringLiteral("the program ended %1 ms after %2 (handed over in %3 ms)")
                                     .arg(quitTookMs)
                                     .arg(how)
                                     .arg(handedOverMs);
            // Where a slow quit spent its time, with the times of the program's own log.
            if (quitTookMs > quitMs)
                qInfo().noquote() << "the program's log, to its last 4000 bytes:\n" << programLog().right(4000);
            return;
        }
        const QString stacks = threadStacks(_process->processId());
        _process->kill();
        _process->waitForFinished();
        // The report is longer than a failure message holds.
        qInfo().noquote() << output() << stacks << "\nthe program's log, to its last 8000 bytes:\n"
                          << programLog().right(8000);
        QTest::qFail(qPrintable(QStringLiteral("the program did not end within %1 ms of %2").arg(withinMs).arg(how)),
            __FILE__, __LINE__);
    }

    /// The program's own log of its latest start, as it writes it by default.
    QString programLog() const
    {
        QString newest;
        QDateTime newestTime;
        QDirIterator it(path(QStringLiteral("state")), {QStringLiteral("*pellaris.log.*")}, QDir::Files,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (!file.endsWith(QLatin1String(".gz")) &&
                (newest.isEmpty() || it.fileInfo().lastModified() > newestTime)) {
                newest = file;
                newestTime = it.fileInfo().lastModified();
            }
        }
        QFile log(newest);
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    QString output() const { return _process ? QString::fromUtf8(_process->readAll()) : QString(); }

    /// The program's report of its visible windows.
    QJsonArray windows() const
    {
        QFile file(reportPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).array();
    }

    QJsonObject window(const QString &title) const
    {
        for (const auto &value : windows()) {
            if (value.toObject().value(QStringLiteral("title")).toString() == title)
                return value.toObject();
        }
        return {};
    }

    QString reportPath() const { return path(QStringLiteral("windows.json")); }

    /// The settings file the program reads, as the user's configuration folder has it.
    QString settingsPath() const { return path(QStringLiteral("config/Dravik Derod/dravik-raroz.cfg")); }

    /// Writes the settings file before the first start, as a user or an administrator
    /// leaves it; whether it was written.
    bool writeSettings(const QByteArray &text) const
    {
        QDir().mkpath(QFileInfo(settingsPath()).path());
        QFile file(settingsPath());
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    }

private:
    QTemporaryDir _home {QStringLiteral("/tmp/dravik-firststart-XXXXXX")};
    QString _program;
    QMap<QString, QString> _extra;
    std::unique_ptr<QProcess> _process;
    qint64 _dataLimit = 0;
};

// The wizard as the user meets it: shown, exposed, the address field taking the keyboard
// and editable, everything inside the window.
bool wizardReady(const QJsonObject &wizard)
{
    const QJsonObject focus = wizard.value(QStringLiteral("focus")).toObject();
    return wizard.value(QStringLiteral("exposed")).toBool() && focus.value(QStringLiteral("name")) == "leUrl" &&
        focus.value(QStringLiteral("enabled")).toBool() && focus.value(QStringLiteral("visible")).toBool() &&
        !focus.value(QStringLiteral("readOnly")).toBool() && wizard.value(QStringLiteral("cut")).toArray().isEmpty();
}

QString describe(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
}

QRect rectOf(const QJsonValue &value)
{
    const QJsonObject r = value.toObject();
    return QRect(r.value(QStringLiteral("x")).toInt(), r.value(QStringLiteral("y")).toInt(),
        r.value(QStringLiteral("width")).toInt(), r.value(QStringLiteral("height")).toInt());
}

// Where on the screen the middle of a window's named item (of a Qt Quick window) or of
// its button or label with that text (of a widget window) is; a null point while there is
// none or it is disabled.
QPoint screenPointOf(const QJsonObject &window, const QString &name)
{
    const QPoint origin = rectOf(window.value(QStringLiteral("geometry"))).topLeft();
    for (const QString &list : {QStringLiteral("items"), QStringLiteral("buttons"), QStringLiteral("labels")}) {
        for (const auto &value : window.value(list).toArray()) {
            const QJsonObject entry = value.toObject();
            const bool named = entry.value(QStringLiteral("name")).toString() == name ||
                entry.value(QStringLiteral("text")).toString() == name;
            if (named && entry.value(QStringLiteral("enabled")).toBool())
                return origin + rectOf(entry.value(QStringLiteral("geometry"))).center();
        }
    }
    return {};
}

// The named label of a window, as its report gives it (empty while there is none).
QJsonObject labelOf(const QJsonObject &window, const QString &name)
{
    for (const auto &value : window.value(QStringLiteral("labels")).toArray()) {
        if (value.toObject().value(QStringLiteral("name")).toString() == name)
            return value.toObject();
    }
    return {};
}

// The seconds of a countdown "Waiting for authorization… (N)"; -1 for any other text.
int countdownOf(const QString &status)
{
    const QString prefix = QStringLiteral("Waiting for authorization\u2026 (");
    if (!status.startsWith(prefix) || !status.endsWith(QLatin1Char(')')))
        return -1;
    bool ok = false;
    const int seconds = status.mid(prefix.size(), status.size() - prefix.size() - 1).toInt(&ok);
    return ok ? seconds : -1;
}

// The items of the Secret Service on the test's session bus whose label or attributes
// mention `text` (the server's address, which every key of an account holds), each as its
// label and attributes; "no Secret Service" when it does not answer. One question per
// item, and all of them within a bound: a keyring that many tests filled, on a loaded
// machine, could otherwise keep a wait on it going far past its own time-out.
QStringList keyringItemsMentioning(const QString &text)
{
    static const int attributesType = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(attributesType)
    constexpr int listingMs = 30000;
    QElapsedTimer listing;
    listing.start();
    const QString service = QStringLiteral("org.freedesktop.secrets");
    auto bus = QDBusConnection::sessionBus();
    auto search = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search.setArguments({QVariant::fromValue(QMap<QString, QString>())});
    const QDBusMessage found = bus.call(search, QDBus::Block, listingMs);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2)
        return {QStringLiteral("no Secret Service: ") + found.errorMessage()};
    QStringList items;
    for (const auto &list : found.arguments()) {
        for (const auto &path : qdbus_cast<QList<QDBusObjectPath>>(list)) {
            const qint64 left = listingMs - listing.elapsed();
            if (left <= 0)
                return {QStringLiteral("the keyring took more than %1 ms to list").arg(listingMs)};
            auto call = QDBusMessage::createMethodCall(
                service, path.path(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
            call.setArguments({QStringLiteral("org.freedesktop.Secret.Item")});
            const QDBusMessage reply = bus.call(call, QDBus::Block, int(left));
            const QVariantMap properties =
                reply.arguments().isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(reply.arguments().first());
            QString description = properties.value(QStringLiteral("Label")).toString();
            const auto attributes = qdbus_cast<QMap<QString, QString>>(properties.value(QStringLiteral("Attributes")));
            for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
                description += QStringLiteral(" %1=%2").arg(it.key(), it.value());
            if (description.contains(text))
                items.append(description);
        }
    }
    return items;
}

// The user clicks the window's named item or button once it is there; whether it came.
bool clickWhenThere(XUser &person, const Session &session, const QString &windowTitle, const QString &name)
{
    QPoint point;
    const bool there = QTest::qWaitFor(
        [&] { return !(point = screenPointOf(session.window(windowTitle), name)).isNull(); }, appearsMs);
    if (there)
        person.click(point);
    return there;
}

// The user's check of an app password: the server takes it for a listing of the files.
bool serverTakes(const DevServer &server, const QString &name, const QString &password)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(server.davUrl(name));
    request.setRawHeader("Depth", "0");
    request.setRawHeader("Authorization", "Basic " + (name + QLatin1Char(':') + password).toUtf8().toBase64());
    QNetworkReply *reply = manager.sendCustomRequest(request, "PROPFIND");
    const bool answered = QTest::qWaitFor([reply] { return reply->isFinished(); }, appearsMs);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return answered && status == 207;
}

// The text of a Qt Quick window's named item (the main window's status line, say);
// empty while there is none.
QString itemText(const QJsonObject &window, const QString &name)
{
    for (const auto &value : window.value(QStringLiteral("items")).toArray()) {
        if (value.toObject().value(QStringLiteral("name")).toString() == name)
            return value.toObject().value(QStringLiteral("text")).toString();
    }
    return QString();
}

// The user shares a file of theirs with another user on the server's web page (its
// sharing API); whether the server took it.
bool shareOnTheServer(const ServerWorld &world, const QString &path, const QString &with)
{
    QNetworkAccessManager manager;
    QUrl url = world.server->url().resolved(QUrl(QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/shares")));
    url.setQuery(QStringLiteral("format=json"));
    QNetworkRequest request(url);
    request.setRawHeader("OCS-APIRequest", "true");
    request.setRawHeader(
        "Authorization", "Basic " + (world.user + QLatin1Char(':') + world.password).toUtf8().toBase64());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("path"), path);
    form.addQueryItem(QStringLiteral("shareType"), QStringLiteral("0"));
    form.addQueryItem(QStringLiteral("shareWith"), with);
    QNetworkReply *reply = manager.post(request, form.toString(QUrl::FullyEncoded).toUtf8());
    const bool answered = QTest::qWaitFor([reply] { return reply->isFinished(); }, appearsMs);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return answered && status == 200;
}

/// What a fake settings portal serves: the colour scheme it was given (1 dark, 2 light).
class SettingsPortalObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    explicit SettingsPortalObject(uint scheme)
        : _scheme(scheme)
    { }

    /// Called in the object's thread: the bus relays only the signals emitted there.
    void setScheme(uint scheme)
    {
        _scheme = scheme;
        emit SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
            QDBusVariant(QVariant::fromValue(scheme)));
    }

public Q_SLOTS:
    // The program asks only for the colour scheme.
    QDBusVariant ReadOne(const QString &, const QString &) { return QDBusVariant(QVariant::fromValue(_scheme)); }

Q_SIGNALS:
    void SettingChanged(const QString &space, const QString &key, const QDBusVariant &value);

private:
    uint _scheme;
};

/// A desktop's settings portal while it lives: it tells the colour scheme it was given and
/// announces each change, as a desktop does when the user switches. Served from a thread
/// of its own: the program gives the portal a fraction of a second.
class FakeSettingsPortal
{
public:
    explicit FakeSettingsPortal(uint scheme)
        : _served(QStringLiteral("settings-portal"), QStringLiteral("org.freedesktop.portal.Desktop"),
              QStringLiteral("/org/freedesktop/portal/desktop"),
              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals,
              [scheme] { return new SettingsPortalObject(scheme); })
    { }

    bool isRegistered() const { return _served.isRegistered(); }

    void setScheme(uint scheme)
    {
        _served.inObjectThread([scheme](SettingsPortalObject *portal) { portal->setScheme(scheme); });
    }

private:
    ServedInThread<SettingsPortalObject> _served;
};

/// A secure server that lets in only a peer with the certificate it was given, as a private
/// server that wants a client certificate does. It notes the name of each certificate a
/// peer proved to hold, then hangs up without an answer.
class ClientCertificateServer : public QTcpServer
{
public:
    ClientCertificateServer(const QSslCertificate &certificate, const QSslKey &key, const QSslCertificate &client)
    {
        _configuration = QSslConfiguration::defaultConfiguration();
        _configuration.setLocalCertificate(certificate);
        _configuration.setPrivateKey(key);
        _configuration.setCaCertificates({client});
        _configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    }

    QStringList admitted;

protected:
    void incomingConnection(qintptr handle) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(_configuration);
        connect(socket, &QSslSocket::encrypted, this, [this, socket] {
            admitted << socket->peerCertificate().subjectInfo(QSslCertificate::CommonName).value(0);
            socket->disconnectFromHost();
        });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    QSslConfiguration _configuration;
};

// A desktop that asks for dark windows, as the program reads it on this platform: the
// registry stand-in of the session (DRAVIK_REGISTRY_HKCU) with "AppsUseLightTheme" 0.
bool writeDarkDesktopSetting(const QString &hiveFile)
{
    QJsonObject key {{QStringLiteral("name"), QStringLiteral("Personalize")},
        {QStringLiteral("values"),
            QJsonArray {QJsonObject {{QStringLiteral("name"), QStringLiteral("AppsUseLightTheme")},
                {QStringLiteral("type"), 4}, // REG_DWORD, little-endian
                {QStringLiteral("data"), QString::fromLatin1(QByteArray(4, '\0').toBase64())}}}},
        {QStringLiteral("keys"), QJsonArray()}};
    for (const char *parent : {"Themes", "CurrentVersion", "Windows", "Microsoft", "Software", ""}) {
        key = QJsonObject {{QStringLiteral("name"), QString::fromLatin1(parent)},
            {QStringLiteral("values"), QJsonArray()}, {QStringLiteral("keys"), QJsonArray {key}}};
    }
    const QJsonObject hive {{QStringLiteral("format"), QStringLiteral("dravik-registry")},
        {QStringLiteral("version"), 1}, {QStringLiteral("root"), key}};
    QDir().mkpath(QFileInfo(hiveFile).absolutePath());
    QFile file(hiveFile);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(hive).toJson()) > 0;
}

// The texts of a window's named items of that name, in the order the report lists them.
QStringList itemTexts(const QJsonObject &window, const QString &name)
{
    QStringList texts;
    for (const auto &value : window.value(QStringLiteral("items")).toArray()) {
        const QJsonObject item = value.toObject();
        if (item.value(QStringLiteral("name")).toString() == name)
            texts << item.value(QStringLiteral("text")).toString();
    }
    return texts;
}

// The names of a window's named items, in the order the report lists them: what a failure
// says the window showed.
QString itemNames(const QJsonObject &window)
{
    QStringList names;
    for (const auto &value : window.value(QStringLiteral("items")).toArray())
        names << value.toObject().value(QStringLiteral("name")).toString();
    return names.join(QLatin1Char(' '));
}

// Where on the screen a window's named item is; empty while there is none.
QRect screenRectOf(const QJsonObject &window, const QString &name)
{
    const QPoint origin = rectOf(window.value(QStringLiteral("geometry"))).topLeft();
    for (const auto &value : window.value(QStringLiteral("items")).toArray()) {
        const QJsonObject item = value.toObject();
        if (item.value(QStringLiteral("name")).toString() == name)
            return rectOf(item.value(QStringLiteral("geometry"))).translated(origin);
    }
    return {};
}

// The file manager's "Share" entry for `file`, through the program's socket, until the
// program takes it: the file is on disk a moment before its sync is recorded, and the
// account may still be connecting (NOTSYNCED, NOTCONNECTED), so the user asks again.
// Empty when it was taken, else the last answer.
QByteArray askToShare(const Session &session, const QString &file)
{
    QLocalSocket fileManager;
    fileManager.connectToServer(session.path(QStringLiteral("runtime/dravik_raroz/socketapi")));
    if (!fileManager.waitForConnected(appearsMs))
        return fileManager.errorString().toUtf8();
    QByteArray answer;
    const bool taken = QTest::qWaitFor(
        [&] {
            fileManager.write(QStringLiteral("SHARE:%1\n").arg(file).toUtf8());
            fileManager.waitForBytesWritten(appearsMs);
            answer.clear();
            while (!answer.startsWith("SHARE:") && fileManager.waitForReadyRead(5000)) {
                while (fileManager.canReadLine() && !answer.startsWith("SHARE:"))
                    answer = fileManager.readLine();
            }
            return answer.startsWith("SHARE:OK:");
        },
        appearsMs);
    return taken ? QByteArray() : answer + ' ';
}

// The titles of a report's windows, with whether each is active.
QString describeTitles(const QJsonArray &windows)
{
    QStringList titles;
    for (const auto &value : windows) {
        const QJsonObject window = value.toObject();
        titles << window.value(QStringLiteral("title")).toString() +
                (window.value(QStringLiteral("active")).toBool() ? QStringLiteral(" (active)") : QString());
    }
    return titles.join(QStringLiteral(", "));
}

// The program's report of its file-details window of `name`; empty while there is none.
QJsonObject detailsWindowOf(const Session &session, const QString &name)
{
    for (const auto &value : session.windows()) {
        if (value.toObject()
                .value(QStringLiteral("title"))
                .toString()
                .startsWith(QStringLiteral("File details of ") + name))
            return value.toObject();
    }
    return QJsonObject();
}

/// Another program's window over the whole screen, while it lives. It leaves the keyboard
/// where it is: without a window manager, a program's later request for the keyboard is
/// refused by the X server when another client took it meanwhile.
class XOtherWindow
{
public:
    XOtherWindow()
        : _connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(_connection))
            return;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
        _window = xcb_generate_id(_connection);
        const uint32_t white = screen->white_pixel;
        xcb_create_window(_connection, XCB_COPY_FROM_PARENT, _window, screen->root, 0, 0, screen->width_in_pixels,
            screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &white);
        const QByteArray name = title().toUtf8();
        xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _window, internAtom(_connection, "_NET_WM_NAME"),
            internAtom(_connection, "UTF8_STRING"), 8, uint32_t(name.size()), name.constData());
        xcb_map_window(_connection, _window);
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(_connection, _window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_flush(_connection);
    }
    ~XOtherWindow() { xcb_disconnect(_connection); }
    XOtherWindow(const XOtherWindow &) = delete;
    XOtherWindow &operator=(const XOtherWindow &) = delete;

    static QString title() { return QStringLiteral("Another program"); }

private:
    xcb_connection_t *_connection;
    xcb_window_t _window = XCB_NONE;
};

// The title of the topmost window the X server shows.
QString topmostXWindow()
{
    const auto windows = viewableXWindows();
    for (auto it = windows.crbegin(); it != windows.crend(); ++it) {
        if (!it->title.isEmpty())
            return it->title;
    }
    return QString();
}

bool writeLocalFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}
} // namespace

class TestFirstStart : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;
    QString _prefix;
    QString _program;

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server: run as testfirststart through ctest");
        QVERIFY2(!trayHostPresent(), "a tray host is running: these starts are the ones without");
        QVERIFY(_tmp.isValid());
        _prefix = _tmp.filePath(QStringLiteral("prefix"));
        const QString &prefix = _prefix;
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DESTDIR"));
        install.setProcessEnvironment(env);
        // The component every file is installed as, so that the list of installed files goes
        // to a file of its own, not into the user's build/install_manifest.txt.
        install.start(QStringLiteral(CMAKE_PROGRAM),
            {QStringLiteral("--install"), QStringLiteral(BUILD_DIR), QStringLiteral("--component"),
                QStringLiteral("Unspecified"), QStringLiteral("--prefix"), prefix});
        QVERIFY(install.waitForFinished(600000));
        QVERIFY2(install.exitCode() == 0, install.readAll().constData());
        _program = prefix + QStringLiteral("/" INSTALL_BINDIR "/dravik_raroz");
        QVERIFY(QFileInfo(_program).isExecutable());
    }

    void firstStartShowsTheWizard_data()
    {
        QTest::addColumn<QString>("scale");
        QTest::addColumn<bool>("withTray");
        QTest::newRow("default font") << QString() << false;
        QTest::newRow("150 %") << QStringLiteral("1.5") << false;
        QTest::newRow("a panel's tray") << QString() << true;
    }

    void firstStartShowsTheWizard()
    {
        QFETCH(QString, scale);
        QFETCH(bool, withTray);
        std::unique_ptr<XTrayHost> tray;
        if (withTray) {
            tray = std::make_unique<XTrayHost>();
            QVERIFY(trayHostPresent());
        }
        QMap<QString, QString> extra;
        if (!scale.isEmpty())
            extra.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
        Session session(_program, extra);
        session.start();

        // The account wizard, the address field ready for the user's own server.
        const bool shown = QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs);
        QVERIFY2(shown,
            qPrintable(QStringLiteral("no wizard ready for typing within %1 ms; shown: %2\n%3")
                           .arg(appearsMs)
                           .arg(describe(session.windows()), session.output())));
        QTRY_VERIFY_WITH_TIMEOUT(xShows(wizardTitle), appearsMs);
        const QJsonObject wizard = session.window(wizardTitle);
        const auto inputs = wizard.value(QStringLiteral("inputs")).toArray();
        QCOMPARE(inputs.size(), 1);
        QVERIFY2(inputs.first().toObject().value(QStringLiteral("empty")).toBool(), "the address field is filled in");
        // The way on is there, waiting for an address.
        bool next = false;
        for (const auto &button : wizard.value(QStringLiteral("buttons")).toArray())
            next = next || button.toObject().value(QStringLiteral("text")).toString().contains(QStringLiteral("Next"));
        QVERIFY2(next, qPrintable(describe(wizard.value(QStringLiteral("buttons")))));

        // The whole window is on the screen.
        const QJsonObject g = wizard.value(QStringLiteral("geometry")).toObject();
        const QRect geometry(g.value(QStringLiteral("x")).toInt(), g.value(QStringLiteral("y")).toInt(),
            g.value(QStringLiteral("width")).toInt(), g.value(QStringLiteral("height")).toInt());
        QScreen *screen = QGuiApplication::primaryScreen();
        const qreal factor = scale.isEmpty() ? 1.0 : scale.toDouble();
        const QRect screenInProgram(QPoint(0, 0), screen->geometry().size() / factor);
        QVERIFY2(screenInProgram.contains(geometry),
            qPrintable(QStringLiteral("window %1,%2 %3x%4 on a screen of %5x%6")
                           .arg(geometry.x())
                           .arg(geometry.y())
                           .arg(geometry.width())
                           .arg(geometry.height())
                           .arg(screenInProgram.width())
                           .arg(screenInProgram.height())));

        if (scale.isEmpty() && !withTray) {
            // The desktop takes the window for the installed launcher's program, not for a
            // separate, unknown one: the window's class is the one the launcher names.
            QSettings launcher(_prefix + QStringLiteral("/" INSTALL_DATADIR "/applications/" GUI_APP_ID ".desktop"),
                QSettings::IniFormat);
            const QString startupClass = launcher.value(QStringLiteral("Desktop Entry/StartupWMClass")).toString();
            QVERIFY(!startupClass.isEmpty());
            const auto xWindows = viewableXWindows();
            const auto shownWizard = std::find_if(
                xWindows.cbegin(), xWindows.cend(), [](const XWindow &w) { return w.title == wizardTitle; });
            QVERIFY(shownWizard != xWindows.cend());
            QCOMPARE(shownWizard->windowClass, startupClass);

            // The picture of what the user sees, for the README.
            const QRect onScreen(geometry.topLeft() * factor, geometry.size() * factor);
            const QImage shot =
                screen->grabWindow(0, onScreen.x(), onScreen.y(), onScreen.width(), onScreen.height()).toImage();
            QSet<QRgb> colours;
            for (int y = 0; y < shot.height(); y += 4) {
                for (int x = 0; x < shot.width(); x += 4)
                    colours.insert(shot.pixel(x, y));
            }
            QVERIFY2(colours.size() > 8, "the wizard's area of the screen is blank");
            QVERIFY(saveScreenshot(shot, QStringLiteral("wizard-first-start")));
        }
    }

    // Started from a launcher, where nobody reads the output: the help shows in a box as
    // wide as its longest line (a message box cut it at its right edge), and OK ends it.
    void helpFromALauncherShowsWhole()
    {
        Session session(_program);
        session.start({QStringLiteral("--help")}, true);
        const QString title = QStringLiteral("Dravik Derod");
        QString text;
        const bool shown = QTest::qWaitFor(
            [&] {
                for (const auto &label : session.window(title).value(QStringLiteral("labels")).toArray()) {
                    if (label.toObject().value(QStringLiteral("name")) == "preformattedText")
                        text = label.toObject().value(QStringLiteral("text")).toString();
                }
                return !text.isEmpty() && xShows(title);
            },
            appearsMs);
        QVERIFY2(shown, qPrintable(describe(session.windows())));
        QVERIFY(text.contains(QStringLiteral("  --forcelegacyconfigimport  : forcefully import")));
        const QFontMetrics metrics(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        int widest = 0;
        for (const QString &line : text.split(QLatin1Char('\n')))
            widest = qMax(widest, metrics.horizontalAdvance(line));
        const QJsonObject box = session.window(title);
        QVERIFY2(rectOf(box.value(QStringLiteral("geometry"))).width() > widest,
            qPrintable(QStringLiteral("a box %1 pixels wide for a line of %2")
                           .arg(rectOf(box.value(QStringLiteral("geometry"))).width())
                           .arg(widest)));
        QVERIFY2(box.value(QStringLiteral("cut")).toArray().isEmpty(), qPrintable(describe(session.windows())));

        XUser person;
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(title), appearsMs);
        QVERIFY(clickWhenThere(person, session, title, QStringLiteral("OK")));
        QTRY_VERIFY_WITH_TIMEOUT(!session.running(), appearsMs);
    }

    void wizardReachesTheServer()
    {
        ServerWorld world;
        world.password = QStringLiteral("secret-pw");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        Session session(_program);
        session.start();
        signInThroughTheWizard(server, session, world.password);
        if (QTest::currentTestFailed())
            return;

        // The account is in the settings the next start reads (and its password is not).
        const auto settingsText = [&session] {
            QString text;
            QDirIterator it(session.path(QStringLiteral("config")), {QStringLiteral("*.cfg")}, QDir::Files,
                QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                if (file.open(QIODevice::ReadOnly))
                    text += QString::fromUtf8(file.readAll());
            }
            return text;
        };
        QTRY_VERIFY_WITH_TIMEOUT(settingsText().contains(QStringLiteral("dav_user=alice")), appearsMs);
        QVERIFY(settingsText().contains(server.url().host()));
        QVERIFY(!settingsText().contains(QStringLiteral("secret-pw")));
    }

    // The browser login as the user meets it: the settings file (a 20-second check) written
    // before the first start, the address typed; the login page fits the wizard, shows its
    // picture, the countdown, and the two links; "Copy Link" copies a link of the server,
    // says so for three countdown updates with the links disabled, and the login granted
    // there brings the wizard to its last page when the user comes back to it.
    void browserLoginInTheWizard()
    {
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        server.setBrowserLogin(true);
        const QString opened = _tmp.filePath(QStringLiteral("browser-login-opened.txt"));
        QFile::remove(opened);
        Session session(_program, {{QStringLiteral("DRAVIK_OPEN_EXTERNAL_RECORD"), opened}});
        QVERIFY(QDir().mkpath(session.path(QStringLiteral("config/Dravik Derod"))));
        QFile settings(session.path(QStringLiteral("config/Dravik Derod/dravik-raroz.cfg")));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[DravikRaroz]\nremotePollInterval=20000\n");
        settings.close();
        session.start();
        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows())));
        QTRY_VERIFY_WITH_TIMEOUT(xShows(wizardTitle), appearsMs);
        const int addressPageWidth = rectOf(session.window(wizardTitle).value(QStringLiteral("geometry"))).width();

        XUser person;
        const QRect first = rectOf(session.window(wizardTitle).value(QStringLiteral("geometry")));
        person.pointTo(first.center());
        QVERIFY(person.type(server.url().toString()));
        QVERIFY(person.press(XUser::enter));

        const auto status = [&session] {
            return labelOf(session.window(wizardTitle), QStringLiteral("statusLabel"))
                .value(QStringLiteral("text"))
                .toString();
        };
        QVERIFY2(QTest::qWaitFor([&] { return countdownOf(status()) > 0; }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QVERIFY2(countdownOf(status()) <= 20, qPrintable(status())); // the interval of the settings file
        const QJsonObject page = session.window(wizardTitle);
        QVERIFY(labelOf(page, QStringLiteral("logoLabel")).value(QStringLiteral("picture")).toBool());
        for (const auto &[name, text] :
            {std::pair {"openLinkLabel", "Reopen Browser"}, {"copyLinkLabel", "Copy Link"}}) {
            const QJsonObject link = labelOf(page, QString::fromLatin1(name));
            QCOMPARE(link.value(QStringLiteral("text")).toString(), QString::fromLatin1(text));
            QVERIFY(link.value(QStringLiteral("enabled")).toBool());
        }
        QVERIFY2(page.value(QStringLiteral("cut")).toArray().isEmpty(), qPrintable(describe(session.windows())));
        QVERIFY2(rectOf(page.value(QStringLiteral("geometry"))).width() <= addressPageWidth,
            qPrintable(QStringLiteral("the login page widened the wizard from %1 to %2 pixels")
                           .arg(addressPageWidth)
                           .arg(rectOf(page.value(QStringLiteral("geometry"))).width())));
        // The browser was asked to open the server's login page.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(opened).size() > 0, appearsMs);
        QFile openedFile(opened);
        QVERIFY(openedFile.open(QIODevice::ReadOnly));
        const QUrl loginPage(QString::fromUtf8(openedFile.readAll()).section(QLatin1Char('\n'), 0, 0));
        QCOMPARE(loginPage.host(), server.url().host());
        QCOMPARE(loginPage.port(), server.url().port());

        QVERIFY(person.focus(wizardTitle));
        QVERIFY(clickWhenThere(person, session, wizardTitle, QStringLiteral("Copy Link")));
        const QString copied = QStringLiteral("Link copied to clipboard.");
        QVERIFY2(QTest::qWaitFor([&] { return status() == copied; }, appearsMs), qPrintable(status()));
        for (const char *name : {"openLinkLabel", "copyLinkLabel"}) {
            QVERIFY(!labelOf(session.window(wizardTitle), QString::fromLatin1(name))
                         .value(QStringLiteral("enabled"))
                         .toBool());
        }
        // The message stays for three countdown updates: the first countdown shown after it
        // is at most the interval less four.
        QVERIFY2(QTest::qWaitFor([&] { return countdownOf(status()) > 0; }, appearsMs), qPrintable(status()));
        QVERIFY2(countdownOf(status()) <= 16, qPrintable(status()));
        QTRY_VERIFY_WITH_TIMEOUT(labelOf(session.window(wizardTitle), QStringLiteral("copyLinkLabel"))
                                     .value(QStringLiteral("enabled"))
                                     .toBool(),
            appearsMs);
        const QUrl link(QGuiApplication::clipboard()->text());
        QCOMPARE(link.host(), server.url().host());
        QVERIFY2(link.path().startsWith(QStringLiteral("/index.php/login/v2/flow/")), qPrintable(link.toString()));

        // Granted in the browser; back in the wizard, it checks at once and goes on.
        QVERIFY(server.grantLoginFlow(user, link.toString()));
        QVERIFY(person.focus(wizardTitle));
        QVERIFY2(QTest::qWaitFor(
                     [&] { return !labelOf(session.window(wizardTitle), QStringLiteral("localPathLabel")).isEmpty(); },
                     appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
    }

    // The desktop turns dark and light again while the wizard shows: its softened help text
    // is read each time against the window's new colours, never left from the old ones.
    void wizardHelpTextFollowsTheDesktop()
    {
        FakeSettingsPortal portal(2);
        QVERIFY(portal.isRegistered());
        Session session(_program);
        session.start();
        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows())));
        const auto readable = [&session](bool dark) {
            const QJsonObject window = session.window(wizardTitle);
            return window.value(QStringLiteral("dark")).toBool() == dark &&
                labelOf(window, QStringLiteral("serverAddressDescriptionLabel"))
                    .value(QStringLiteral("contrast"))
                    .toDouble() >= 4.5;
        };
        for (const bool dark : {false, true, false}) {
            portal.setScheme(dark ? 1 : 2);
            QVERIFY2(QTest::qWaitFor([&] { return readable(dark); }, appearsMs),
                qPrintable(QStringLiteral("dark %1: ").arg(dark) +
                    QString::fromUtf8(QJsonDocument(session.window(wizardTitle)).toJson(QJsonDocument::Compact))));
        }
    }

    // A secure address that fails to connect, as one that wants a client certificate does:
    // the user chooses "Configure client-side TLS certificate" and gets the certificate
    // dialog (its advice, the bundle and its password). A file that is no bundle shows the
    // dialog again with the reason, the path kept; a good bundle closes it and the server is
    // checked again with it: the program proves that it holds the bundle's certificate, and
    // trusts the private server named by the bundle's CA certificate.
    void clientCertificateFromTheWizard()
    {
        // A port nothing listens on, for now.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        Session session(_program);
        const QString notABundle = session.path(QStringLiteral("notes.p12"));
        const QString bundle = session.path(QStringLiteral("client.p12"));
        {
            QFile file(notABundle);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a certificate");
        }
        const auto runOpenssl = [&session](const QStringList &arguments) {
            QProcess openssl;
            openssl.setProcessChannelMode(QProcess::MergedChannels);
            openssl.setWorkingDirectory(session.path(QString()));
            openssl.start(QStringLiteral("openssl"), arguments);
            return openssl.waitForFinished(appearsMs) && openssl.exitCode() == 0 ? QByteArray()
                                                                                 : openssl.readAll() + "failed";
        };
        const auto selfSigned = [&runOpenssl](const QString &name, const QString &prefix, const QStringList &more) {
            return runOpenssl(QStringList {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                  QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-subj"),
                                  QStringLiteral("/CN=") + name, QStringLiteral("-days"), QStringLiteral("2"),
                                  QStringLiteral("-keyout"), prefix + QStringLiteral("key.pem"), QStringLiteral("-out"),
                                  prefix + QStringLiteral("cert.pem")} +
                more);
        };
        QByteArray failed = selfSigned(QStringLiteral("alice"), QString(), {});
        QVERIFY2(failed.isEmpty(), failed.constData());
        // The private server's own certificate, which no system trusts.
        failed = selfSigned(QStringLiteral("127.0.0.1"), QStringLiteral("server-"),
            {QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
        QVERIFY2(failed.isEmpty(), failed.constData());
        failed = runOpenssl({QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"),
            QStringLiteral("cert.pem"), QStringLiteral("-inkey"), QStringLiteral("key.pem"),
            QStringLiteral("-certfile"), QStringLiteral("server-cert.pem"), QStringLiteral("-out"), bundle,
            QStringLiteral("-passout"), QStringLiteral("pass:s3cret")});
        QVERIFY2(failed.isEmpty(), failed.constData());
        const auto pem = [&session](const char *name) {
            QFile file(session.path(QString::fromLatin1(name)));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        ClientCertificateServer secure(QSslCertificate(pem("server-cert.pem")),
            QSslKey(pem("server-key.pem"), QSsl::Rsa), QSslCertificate(pem("cert.pem")));

        session.start();
        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows())));
        QTRY_VERIFY_WITH_TIMEOUT(xShows(wizardTitle), appearsMs);
        XUser person;
        person.pointTo(rectOf(session.window(wizardTitle).value(QStringLiteral("geometry"))).center());
        QVERIFY(person.type(QStringLiteral("https://127.0.0.1:%1").arg(port)));
        QVERIFY(person.press(XUser::enter));

        const QString method = QStringLiteral("Connection failed");
        const QString choice = QStringLiteral("Configure client-side TLS certificate");
        QVERIFY2(QTest::qWaitFor([&] { return !screenPointOf(session.window(method), choice).isNull(); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(method), appearsMs);
        QVERIFY(clickWhenThere(person, session, method, choice));

        const QString title = QStringLiteral("SSL client certificate authentication");
        QVERIFY2(
            QTest::qWaitFor([&] { return session.window(title).value(QStringLiteral("exposed")).toBool(); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QCOMPARE(labelOf(session.window(title), QStringLiteral("labelErrorMessage")).value(QStringLiteral("text")),
            QStringLiteral("This server probably requires a SSL client certificate."));
        const auto fieldPoint = [&session, &title](const char *name) {
            const QJsonObject window = session.window(title);
            for (const auto &value : window.value(QStringLiteral("inputs")).toArray()) {
                if (value.toObject().value(QStringLiteral("name")).toString() == QLatin1String(name))
                    return rectOf(window.value(QStringLiteral("geometry"))).topLeft() +
                        rectOf(value.toObject().value(QStringLiteral("geometry"))).center();
            }
            return QPoint();
        };
        const auto fillIn = [&](const QString &path, const QString &password) {
            QTRY_VERIFY_WITH_TIMEOUT(person.focus(title), appearsMs);
            person.click(fieldPoint("lineEditCertificatePath"));
            QVERIFY(person.type(path));
            person.click(fieldPoint("lineEditPWDCertificate"));
            QVERIFY(person.type(password));
            QVERIFY(clickWhenThere(person, session, title, QStringLiteral("OK")));
        };
        fillIn(notABundle, QStringLiteral("s3cret"));
        if (QTest::currentTestFailed())
            return;
        // Shown again, with the reason and the path kept for another try.
        const auto certificateError = [&] {
            return labelOf(session.window(title), QStringLiteral("labelErrorCertif"))
                .value(QStringLiteral("text"))
                .toString();
        };
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return certificateError() ==
                             QLatin1String("Could not load certificate. Maybe wrong password?") &&
                             session.window(title).value(QStringLiteral("exposed")).toBool();
                     },
                     appearsMs),
            qPrintable(describe(session.windows()) + session.output()));

        // The two fields emptied (End, then BackSpace), then a good bundle.
        const auto empty = [&](const char *field, int length) {
            person.click(fieldPoint(field));
            QVERIFY(person.press(0xff57));
            for (int i = 0; i < length; ++i)
                QVERIFY(person.press(0xff08));
        };
        empty("lineEditCertificatePath", notABundle.size());
        empty("lineEditPWDCertificate", 6);
        // The server is there now; it lets in only the bundle's certificate.
        QVERIFY(secure.listen(QHostAddress::LocalHost, port));
        fillIn(bundle, QStringLiteral("s3cret"));
        if (QTest::currentTestFailed())
            return;
        // Taken: the dialog goes and the server is checked again, with the certificate.
        QVERIFY2(QTest::qWaitFor([&] { return session.window(title).isEmpty(); }, appearsMs),
            qPrintable(certificateError() + describe(session.window(title).value(QStringLiteral("inputs"))) +
                session.output()));
        QVERIFY2(QTest::qWaitFor([&] { return secure.admitted.contains(QStringLiteral("alice")); }, appearsMs),
            qPrintable(secure.admitted.join(QLatin1Char(',')) + describe(session.windows()) + session.output()));
        // The server hung up without an answer: the wizard asks how to go on once more.
        QVERIFY2(QTest::qWaitFor([&] { return !screenPointOf(session.window(method), choice).isNull(); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(method), appearsMs);
        QVERIFY(clickWhenThere(person, session, method, QStringLiteral("Select a different URL")));
        QTRY_VERIFY_WITH_TIMEOUT(session.window(method).isEmpty(), appearsMs);
    }

    void withoutATrayAWindowShows()
    {
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        Session session(_program);
        setUpAccount(server, session, false);
        if (QTest::currentTestFailed())
            return;

        // Started in the background, as at log-on: no window; the user's own start in
        // the first seconds is not taken for a double start, there being no tray icon.
        session.start({QStringLiteral("--background")});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(session.reportPath()), appearsMs);
        QVERIFY2(session.windows().isEmpty(), qPrintable(describe(session.windows()) + session.output()));
        QCOMPARE(session.run({}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(), appearsMs);
        QTRY_VERIFY_WITH_TIMEOUT(xShows(mainDialogTitle), appearsMs);
        session.stop();

        // An ordinary start shows the main window by itself.
        session.start();
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QVERIFY2(QTest::qWaitFor([] { return xShows(mainDialogTitle); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
    }

    // A tray host that owns the watcher's name on the bus but never answers (one that
    // hangs) costs the first start no D-Bus time-out: the wizard shows within seconds of
    // when it shows without any tray host.
    void silentTrayHostHoldsNoWindowBack()
    {
        const auto msUntilTheWizard = [this] {
            Session session(_program);
            QElapsedTimer started;
            started.start();
            session.start();
            if (!QTest::qWaitFor([] { return xShows(wizardTitle); }, appearsMs))
                return qint64(-1);
            return started.elapsed();
        };
        // Starts with and without the host take turns, and the quicker of each pair is
        // compared: a busy machine slows single starts by seconds, while waiting for the
        // silent host would add the bus's 25 s time-out to every start beside it.
        constexpr qint64 busTimeOutMs = 25000;
        qint64 withoutHost = std::numeric_limits<qint64>::max();
        qint64 withSilentHost = std::numeric_limits<qint64>::max();
        QStringList times;
        for (int round = 0; round < 2; ++round) {
            const qint64 without = msUntilTheWizard();
            QVERIFY2(without >= 0, "no wizard without a tray host");
            FakeStatusNotifierWatcher host(FakeStatusNotifierWatcher::Answers::Never);
            QVERIFY(host.isRegistered());
            const qint64 withHost = msUntilTheWizard();
            QVERIFY2(withHost >= 0, "no wizard beside a tray host that never answers");
            withoutHost = std::min(withoutHost, without);
            withSilentHost = std::min(withSilentHost, withHost);
            times << QStringLiteral("%1 ms without a tray host, %2 ms beside a silent one").arg(without).arg(withHost);
        }
        qInfo().noquote() << "the wizard showed after" << times.join(QLatin1String("; "));
        QVERIFY2(withSilentHost < withoutHost + busTimeOutMs / 2, qPrintable(times.join(QLatin1String("; "))));
    }

    void lastAccountGoneShowsTheWizard()
    {
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        Session session(_program);
        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        session.start();
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(), appearsMs);

        // The server has the account wiped from this computer; the next request of the
        // account (a change in its folder starts one) learns of it.
        QCOMPARE(server.orderRemoteWipe(user), 1);
        {
            QFile file(session.path(QStringLiteral("Sync/new.txt")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("new");
        }
        const bool shown = QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, 4 * appearsMs);
        QVERIFY2(shown, qPrintable(describe(session.windows()) + session.output()));
        QTRY_VERIFY_WITH_TIMEOUT(xShows(wizardTitle), appearsMs);
        QTRY_COMPARE_WITH_TIMEOUT(server.remoteWipesDone(user), 1, appearsMs);
    }

    void withATrayHostOverDBus_data()
    {
        QTest::addColumn<bool>("withAccount");
        QTest::newRow("first start") << false;
        QTest::newRow("with an account") << true;
    }

    // A desktop whose tray host speaks D-Bus: the program's icon goes there, a first start
    // still shows the wizard, a start with an account shows nothing until the user
    // activates the icon, which opens the main window.
    void withATrayHostOverDBus()
    {
        QFETCH(bool, withAccount);
        std::unique_ptr<Keyring> keyring;
        ServerWorld world;
        Session session(_program);
        if (withAccount) {
            keyring = std::make_unique<Keyring>();
            QVERIFY2(keyring->ready(), "no keyring on the test's bus (gnome-keyring-daemon)");
            QString error;
            QVERIFY2(world.startServer(&error), qPrintable(error));
            DevServer &server = *world.server;
            setUpAccount(server, session, true);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(server.putFile(user, QStringLiteral("hello.txt"), "hello"));
        }
        FakeStatusNotifierWatcher host;
        QVERIFY(host.isRegistered());
        QVERIFY(trayHostPresent());
        session.start();

        QTRY_COMPARE_WITH_TIMEOUT(host.registeredStatusNotifierItems().size(), 1, appearsMs);
        if (!withAccount) {
            QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
                qPrintable(describe(session.windows()) + session.output()));
            QTRY_VERIFY_WITH_TIMEOUT(xShows(wizardTitle), appearsMs);
            return;
        }
        // In the tray only, once it has synced: no window of its own.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(session.path(QStringLiteral("Sync/hello.txt"))), 2 * appearsMs);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(session.reportPath()), appearsMs);
        QVERIFY2(session.windows().isEmpty(), qPrintable(describe(session.windows()) + session.output()));

        // The user clicks the icon: the main window, and only it.
        QVERIFY(host.activate(0));
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(), appearsMs);
        QTRY_VERIFY_WITH_TIMEOUT(xShows(mainDialogTitle), appearsMs);
        QCOMPARE(session.windows().size(), 1);
    }

    void removingTheAccountInTheTrayWindow()
    {
        // A keyring of this test's own: the suite's shared one holds every other test's items.
        Keyring keyring;
        QVERIFY2(keyring.ready(), "no keyring on the test's bus (gnome-keyring-daemon)");
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        // Items an earlier test left with a server of the same address are not this one's.
        const QString address = server.url().authority();
        const QStringList keyringBefore = keyringItemsMentioning(address);
        Session session(_program);
        const QString appPassword = setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(serverTakes(server, user, appPassword));
        QVERIFY2(keyringItemsMentioning(address) != keyringBefore, "the keyring shows nothing of the account");
        session.start();
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(), appearsMs);

        removeTheAccountInTheMainWindow(session);
        if (QTest::currentTestFailed())
            return;

        // The server no longer takes the app password, and the wizard asks for an account.
        QVERIFY2(QTest::qWaitFor([&] { return server.appPasswordCount(user) == 0; }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QVERIFY2(!serverTakes(server, user, appPassword), "the removed account's app password still works");
        // Nor does the keyring keep anything of the account, the revoked password neither.
        QVERIFY2(QTest::qWaitFor([&] { return keyringItemsMentioning(address) == keyringBefore; }, appearsMs),
            qPrintable(keyringItemsMentioning(address).join(QLatin1Char('\n'))));
        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        session.stop();

        // The next start knows of no account.
        session.start();
        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QVERIFY2(session.window(mainDialogTitle).isEmpty(), qPrintable(describe(session.windows())));
    }

    // An account made in the wizard with the user's own password and used over a restart
    // (its credentials are then the login flow's), removed in the main window: its password
    // leaves the keyring, where it was never kept a second time, and nothing is revoked or
    // said about an app password it never had.
    void removingAPasswordAccountLeavesNoSecret()
    {
        // A keyring of this test's own: the suite's shared one holds every other test's items.
        Keyring keyring;
        QVERIFY2(keyring.ready(), "no keyring on the test's bus (gnome-keyring-daemon)");
        ServerWorld world;
        world.password = QStringLiteral("secret-pw");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        const QString address = server.url().authority();
        const QStringList keyringBefore = keyringItemsMentioning(address);
        Session session(_program);
        session.start();
        signInThroughTheWizard(server, session, world.password);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(keyringItemsMentioning(address) != keyringBefore, appearsMs);
        session.stop();
        session.start();
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(), appearsMs);
        removeTheAccountInTheMainWindow(session);
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QVERIFY2(QTest::qWaitFor([&] { return keyringItemsMentioning(address) == keyringBefore; }, appearsMs),
            qPrintable(keyringItemsMentioning(address).join(QLatin1Char('\n'))));
        for (const auto &request : server.requestLog()) {
            QVERIFY2(!(request.method == "DELETE" && request.path.endsWith(QLatin1String("/core/apppassword"))),
                "the user's login password was sent to be revoked as an app password");
        }
        QVERIFY2(session.window(QStringLiteral("App password not revoked")).isEmpty(),
            qPrintable(describe(session.windows())));
    }

    // The account removed and set up again in the wizard: the user chooses the folder the
    // first connection left in place of the new one proposed; its files stay (one written
    // while there was no account goes up), nothing is doubled, and no second folder is made.
    void addingTheAccountAgainTakesItsFolderWhenChosen()
    {
        ServerWorld world;
        world.password = QStringLiteral("secret-pw");
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        QVERIFY(server.putFile(user, QStringLiteral("notes.txt"), "the server's notes"));
        Session session(_program);
        session.start();
        signInThroughTheWizard(server, session, world.password);
        if (QTest::currentTestFailed())
            return;
        const QString folder = session.path(QStringLiteral("DravikRaroz"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + QStringLiteral("/notes.txt")), appearsMs);
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(), appearsMs);
        removeTheAccountInTheMainWindow(session);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        {
            QFile mine(folder + QStringLiteral("/mine.txt"));
            QVERIFY(mine.open(QIODevice::WriteOnly));
            mine.write("written while there was no account");
        }

        signInThroughTheWizard(server, session, world.password, folder);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return server.fileContent(user, QStringLiteral("mine.txt")) ==
                             "written while there was no account";
                     },
                     appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QVERIFY2(!QFileInfo::exists(folder + QLatin1Char('2')), "a second folder was made");
        QFile notes(folder + QStringLiteral("/notes.txt"));
        QVERIFY(notes.open(QIODevice::ReadOnly));
        QCOMPARE(notes.readAll(), QByteArray("the server's notes"));
        const QStringList entries = QDir(folder).entryList(QDir::Files);
        QCOMPARE(entries, (QStringList {QStringLiteral("mine.txt"), QStringLiteral("notes.txt")}));
    }

    // A second folder connection beside the first, which syncs the whole account as the
    // set-up makes it: the folder wizard, opened on the account page, warns about the
    // overlap and lets the user go on; the experimental virtual files are not offered,
    // and the wizard says how to offer them.
    void secondFolderConnectionBesideTheWholeAccount()
    {
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        QVERIFY(server.mkdir(user, QStringLiteral("Docs")));
        QVERIFY(server.putFile(user, QStringLiteral("Docs/report.txt"), "report"));
        Session session(_program);
        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        session.start();
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(), appearsMs);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(session.path(QStringLiteral("Sync/Docs/report.txt"))), appearsMs);

        XUser person;
        const auto clickOn = [&](const QString &windowTitle, const QString &name) {
            return clickWhenThere(person, session, windowTitle, name);
        };
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(mainDialogTitle), appearsMs);
        QVERIFY(clickOn(mainDialogTitle, QStringLiteral("currentAccountButton")));
        // A menu that did not open is clicked open again, as a user would.
        for (int again = 0; again < 3 &&
             !QTest::qWaitFor(
                 [&] { return !screenPointOf(session.window(mainDialogTitle), QStringLiteral("Settings")).isNull(); },
                 clickTakesMs);
             ++again)
            clickOn(mainDialogTitle, QStringLiteral("currentAccountButton"));
        QVERIFY2(clickOn(mainDialogTitle, QStringLiteral("Settings")), qPrintable(describe(session.windows())));

        // The account page's folder list ends in the row that adds a connection.
        const QString settingsTitle = QStringLiteral("Dravik Derod Settings");
        // Where the row that adds a connection is on the screen now; null while not listed.
        const auto addRowPoint = [&] {
            const QJsonObject settings = session.window(settingsTitle);
            for (const auto &view : settings.value(QStringLiteral("views")).toArray()) {
                const auto rows = view.toObject().value(QStringLiteral("rows")).toArray();
                if (view.toObject().value(QStringLiteral("name")) == "_folderList" && rows.size() == 2) {
                    const QRect row = rectOf(rows.last().toObject());
                    return rectOf(settings.value(QStringLiteral("geometry"))).topLeft() +
                        QPoint(row.left() + 20, row.center().y());
                }
            }
            return QPoint();
        };
        QVERIFY2(QTest::qWaitFor([&] { return !addRowPoint().isNull(); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(settingsTitle), appearsMs);
        const QString wizardTitle = QStringLiteral("Add Folder Sync Connection");
        // Without a window manager a click can land before the window takes it: clicked
        // again after a while, as a user would, where the row is then (the program may have
        // placed or laid out the window again meanwhile).
        for (int again = 0; again < 3 && !xShows(wizardTitle); ++again) {
            person.click(addRowPoint());
            (void)QTest::qWaitFor([&] { return xShows(wizardTitle); }, clickTakesMs);
        }
        if (!QTest::qWaitFor([&] { return xShows(wizardTitle); }, appearsMs)) {
            // The report is longer than a failure message holds.
            QStringList xWindows;
            for (const auto &w : viewableXWindows())
                xWindows << QStringLiteral("%1 at %2,%3 %4x%5")
                                .arg(w.title)
                                .arg(w.geometry.x())
                                .arg(w.geometry.y())
                                .arg(w.geometry.width())
                                .arg(w.geometry.height());
            qInfo().noquote() << describe(session.windows()) << session.output()
                              << "\nthe X windows:" << xWindows.join(QStringLiteral("; ")) << "\nclicked at"
                              << addRowPoint() << "\nthe program's log, to its last 8000 bytes:\n"
                              << session.programLog().right(8000);
            QFAIL(qPrintable(QStringLiteral("\"%1\" did not open").arg(wizardTitle)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(wizardTitle), appearsMs);
        const auto wizard = [&] { return session.window(wizardTitle); };
        const auto labelText = [&](const QString &name) {
            for (const auto &label : wizard().value(QStringLiteral("labels")).toArray()) {
                if (label.toObject().value(QStringLiteral("name")).toString() == name)
                    return label.toObject().value(QStringLiteral("text")).toString();
            }
            return QString();
        };
        const auto clickButton = [&](const QString &text) {
            QPoint point;
            const bool there = QTest::qWaitFor(
                [&] {
                    const QJsonObject window = wizard();
                    for (const auto &value : window.value(QStringLiteral("buttons")).toArray()) {
                        const QJsonObject button = value.toObject();
                        if (button.value(QStringLiteral("text")).toString().remove(QLatin1Char('&')) == text &&
                            button.value(QStringLiteral("enabled")).toBool())
                            point = rectOf(window.value(QStringLiteral("geometry"))).topLeft() +
                                rectOf(button.value(QStringLiteral("geometry"))).center();
                    }
                    return !point.isNull();
                },
                appearsMs);
            if (there)
                person.click(point);
            else // the report is longer than a failure message holds
                qInfo().noquote() << describe(session.windows()) << session.output();
            return there;
        };
        // The local folder the wizard proposes, then the server's root, which the first
        // connection syncs already: a warning, and the way on stays open.
        QVERIFY2(clickButton(QStringLiteral("Next >")), qPrintable(describe(session.windows())));
        QJsonObject root;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (const auto &view : wizard().value(QStringLiteral("views")).toArray()) {
                             const auto rows = view.toObject().value(QStringLiteral("rows")).toArray();
                             if (view.toObject().value(QStringLiteral("name")) == "folderTreeWidget" && !rows.isEmpty())
                                 root = rows.first().toObject();
                         }
                         return !root.isEmpty();
                     },
                     appearsMs),
            qPrintable(describe(session.windows())));
        const auto warned = [&] {
            return labelText(QStringLiteral("warnLabel")).contains("This folder is already being synced.");
        };
        for (int again = 0; again < 3 && !warned(); ++again) {
            person.click(rectOf(wizard().value(QStringLiteral("geometry"))).topLeft() + rectOf(root).center());
            (void)QTest::qWaitFor(warned, clickTakesMs);
        }
        QVERIFY2(QTest::qWaitFor(warned, appearsMs), qPrintable(describe(session.windows())));
        QVERIFY2(clickButton(QStringLiteral("Next >")), qPrintable(describe(session.windows())));

        // Selective sync; virtual files only with the setting the page names.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return labelText(QStringLiteral("virtualFilesHint"))
                             .contains(QStringLiteral("\"showExperimentalOptions=true\" to the [General] section"));
                     },
                     appearsMs),
            qPrintable(describe(session.windows())));
        QVERIFY2(clickButton(QStringLiteral("Add Sync Connection")), qPrintable(describe(session.windows())));

        // The second connection syncs the server's files into its own folder.
        const auto copies = [&session] {
            int count = 0;
            QDirIterator it(
                session.path(QString()), {QStringLiteral("report.txt")}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                ++count;
            }
            return count;
        };
        QVERIFY2(QTest::qWaitFor([&] { return copies() == 2; }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
    }

    void placeholderOpensFromTheFileManager()
    {
        // The installed MIME type and desktop entry in the installation's databases, as a
        // package's triggers build them, and a desktop whose file manager asks them (GNOME's).
        const QString share = _prefix + QStringLiteral("/" INSTALL_DATADIR);
        for (const auto &[tool, folder] :
            {std::pair {"update-mime-database", "/mime"}, std::pair {"update-desktop-database", "/applications"}}) {
            QProcess database;
            database.setProcessChannelMode(QProcess::MergedChannels);
            database.start(QString::fromLatin1(tool), {share + QLatin1String(folder)});
            QVERIFY(database.waitForFinished(appearsMs));
            QVERIFY2(database.exitStatus() == QProcess::NormalExit && database.exitCode() == 0,
                qPrintable(QString::fromLatin1(tool) + QString::fromUtf8(database.readAll())));
        }
        const QString opened = _tmp.filePath(QStringLiteral("opened.txt"));
        Session session(_program,
            {{QStringLiteral("XDG_DATA_DIRS"), share + QStringLiteral(":/usr/share")},
                {QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME")},
                {QStringLiteral("PATH"),
                    _prefix + QStringLiteral("/" INSTALL_BINDIR ":") + qEnvironmentVariable("PATH")},
                // What the desktop would open is written down instead.
                {QStringLiteral("DRAVIK_OPEN_EXTERNAL_RECORD"), opened}});
        // A tool's output goes to a file, as a desktop session's goes to its journal: what
        // `gio open` starts keeps gio's output and writes to it after gio has ended, which
        // on a pipe closed with gio ends the started program (SIGPIPE) before it hands the
        // file over. Null when the tool fails; the output is then part of the failure.
        int toolRuns = 0;
        const auto runTool = [&session, &toolRuns](const QString &program, const QStringList &arguments) {
            const QString outputFile = session.path(QStringLiteral("tool-%1.txt").arg(++toolRuns));
            QProcess process;
            process.setProcessEnvironment(session.environment());
            process.setWorkingDirectory(session.path(QString()));
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.setStandardOutputFile(outputFile);
            process.start(program, arguments);
            const bool ended = process.waitForFinished(appearsMs);
            QFile file(outputFile);
            const QString output =
                file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
            if (!ended || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
                QTest::qFail(qPrintable(program + QLatin1String(": ") + output), __FILE__, __LINE__);
            return output;
        };

        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        QVERIFY(server.putFile(user, QStringLiteral("report.txt"), "the real content"));
        setUpAccount(server, session, true, {QStringLiteral("--isvfsenabled"), QStringLiteral("1")});
        // Its log on its output: a failure shows what the program did.
        session.start({QStringLiteral("--background"), QStringLiteral("--logfile"), QStringLiteral("-")});
        const QString placeholder = session.path(QStringLiteral("Sync/report.txt.DravikRaroz_virtual"));
        QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(placeholder); }, appearsMs), qPrintable(session.output()));
        QCOMPARE(
            runTool(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("filetype"), placeholder}),
            QStringLiteral("application/x-dravikraroz-virtual"));

        // Opened as the file manager opens it: its default application, started with the
        // file, hands it to the running program, which downloads and opens the real file.
        runTool(QStringLiteral("gio"), {QStringLiteral("open"), placeholder});
        if (QTest::currentTestFailed())
            return;
        const QString real = session.path(QStringLiteral("Sync/report.txt"));
        const auto content = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QVERIFY2(
            QTest::qWaitFor([&] { return content(opened).contains(".txt"); }, appearsMs), qPrintable(session.output()));
        QCOMPARE(content(opened), QUrl::fromLocalFile(real).toEncoded() + '\n');
        QCOMPARE(content(real), QByteArray("the real content"));
        QVERIFY(!QFile::exists(placeholder));

        // A placeholder outside the synced folder: the user is told why nothing opens.
        const QString stray = session.path(QStringLiteral("stray.txt.DravikRaroz_virtual"));
        {
            QFile file(stray);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(" ");
        }
        runTool(QStringLiteral("gio"), {QStringLiteral("open"), stray});
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(!session.window(QStringLiteral("Cannot open file")).isEmpty(), appearsMs);
        QTRY_VERIFY_WITH_TIMEOUT(xShows(QStringLiteral("Cannot open file")), appearsMs);
        QCOMPARE(content(opened), QUrl::fromLocalFile(real).toEncoded() + '\n');
    }

    // The file manager asked for a file's sharing and the file-details window showed the
    // share with the recipient's avatar; then the user quits: the program ends within
    // seconds, and the next start is a first instance again.
    void quitAfterAShareWasShown_data()
    {
        QTest::addColumn<bool>("avatarLoading");
        QTest::addColumn<bool>("bySignal");
        QTest::newRow("--quit once the avatar was sent") << false << false;
        QTest::newRow("--quit while the avatar loads") << true << false;
        QTest::newRow("SIGTERM while the avatar loads") << true << true;
    }

    void quitAfterAShareWasShown()
    {
        QFETCH(bool, avatarLoading);
        QFETCH(bool, bySignal);
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        if (avatarLoading) {
            // The server takes its time with the picture: the quit comes while it loads.
            DevServerFault slowAvatar;
            slowAvatar.pathPattern = QStringLiteral(".*/avatars/.*");
            slowAvatar.count = -1;
            slowAvatar.delayMs = 120000;
            server.addFault(slowAvatar);
        }
        QVERIFY(server.addUser(QStringLiteral("bob"), QStringLiteral("pw"), QStringLiteral("Bob")));
        server.setCapability({QStringLiteral("files_sharing"), QStringLiteral("api_enabled")}, true);
        QVERIFY(server.putFile(user, QStringLiteral("report.txt"), "report"));
        QVERIFY(shareOnTheServer(world, QStringLiteral("/report.txt"), QStringLiteral("bob")));
        Session session(_program);
        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        session.start();
        const QString file = session.path(QStringLiteral("Sync/report.txt"));
        QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(file); }, appearsMs), qPrintable(session.output()));

        // The file manager's "share" entry, through the program's socket.
        const QByteArray refused = askToShare(session, file);
        QVERIFY2(refused.isEmpty(), refused.constData());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QJsonObject details = detailsWindowOf(session, QStringLiteral("report.txt"));
                         return !screenPointOf(details, QStringLiteral("shareIcon")).isNull() &&
                             details.value(QStringLiteral("exposed")).toBool();
                     },
                     appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        const auto avatarSent = [&server] {
            const auto log = server.requestLog();
            return std::any_of(log.cbegin(), log.cend(), [](const DevServerRequestRecord &request) {
                return request.path.contains(QLatin1String("/avatars/bob/")) && request.status == 200;
            });
        };
        if (!avatarLoading)
            QVERIFY2(QTest::qWaitFor(avatarSent, appearsMs), qPrintable(session.output()));

        session.stop(quitMs, bySignal);
        if (QTest::currentTestFailed())
            return;
        // Its single-instance socket went with it: a new start is the first instance.
        session.start();
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(), appearsMs);
    }

    // The user opened a share's details in the file-details window and closed the window.
    // The file manager's next "share" for the file shows a new window on the file's shares,
    // not the details page the closed one was left on.
    void closedFileDetailsOpenAnew()
    {
        Keyring keyring;
        QVERIFY2(keyring.ready(), "no keyring on the test's bus (gnome-keyring-daemon)");
        ServerWorld world;
        Session session(_program);
        std::unique_ptr<FakeStatusNotifierWatcher> host;
        const QString file = startWithASharedReport(world, session, &host, QStringLiteral("bob"));
        if (QTest::currentTestFailed())
            return;
        const auto details = [&session] { return detailsWindowOf(session, QStringLiteral("report.txt")); };
        // The page slides in from the activity page: its buttons are where a click finds
        // them once it has come to rest where the swipe view is.
        const auto showsTheShares = [&details] {
            const QJsonObject window = details();
            return window.value(QStringLiteral("exposed")).toBool() &&
                !screenPointOf(window, QStringLiteral("moreButton")).isNull() &&
                screenRectOf(window, QStringLiteral("shareView")).topLeft() ==
                screenRectOf(window, QStringLiteral("fileDetailsSwipeView")).topLeft();
        };

        QByteArray refused = askToShare(session, file);
        QVERIFY2(refused.isEmpty(), refused.constData());
        QVERIFY2(
            QTest::qWaitFor(showsTheShares, appearsMs), qPrintable(describe(session.windows()) + session.output()));
        const QString title = details().value(QStringLiteral("title")).toString();
        XUser person;
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(title), appearsMs);
        const auto showsTheShareDetails = [&details] {
            return !screenPointOf(details(), QStringLiteral("closeShareDetailsButton")).isNull();
        };
        // Without a window manager a click can land before the window takes it.
        for (int again = 0; again < 3 && !showsTheShareDetails(); ++again) {
            clickWhenThere(person, session, title, QStringLiteral("moreButton"));
            (void)QTest::qWaitFor(showsTheShareDetails, clickTakesMs);
        }
        QVERIFY2(QTest::qWaitFor(showsTheShareDetails, appearsMs), qPrintable(itemNames(details())));
        QVERIFY(closeXWindow(title));
        QVERIFY2(QTest::qWaitFor([&] { return details().isEmpty() && !xShows(title); }, appearsMs),
            qPrintable(describe(session.windows()) + xWindowsTitled(title) + session.output()));

        refused = askToShare(session, file);
        QVERIFY2(refused.isEmpty(), refused.constData());
        QVERIFY2(QTest::qWaitFor(showsTheShares, appearsMs), qPrintable(itemNames(details())));
        QVERIFY2(screenRectOf(details(), QStringLiteral("closeShareDetailsButton")).isEmpty(),
            qPrintable(itemNames(details())));
    }

    // The file manager opened a file's sharing; another program's window came over it.
    // The user clicks the tray icon: the file's details come to the front, and no other
    // window of the program opens beside them (the main window would come over them).
    void trayClickRaisesTheFileDetails()
    {
        Keyring keyring;
        QVERIFY2(keyring.ready(), "no keyring on the test's bus (gnome-keyring-daemon)");
        ServerWorld world;
        Session session(_program);
        std::unique_ptr<FakeStatusNotifierWatcher> host;
        const QString file = startWithASharedReport(world, session, &host);
        if (QTest::currentTestFailed())
            return;

        const QByteArray refused = askToShare(session, file);
        QVERIFY2(refused.isEmpty(), refused.constData());
        const auto details = [&session] { return detailsWindowOf(session, QStringLiteral("report.txt")); };
        QVERIFY2(QTest::qWaitFor([&] { return details().value(QStringLiteral("active")).toBool(); }, appearsMs),
            qPrintable(describeTitles(session.windows()) + session.output()));
        const QString detailsTitle = details().value(QStringLiteral("title")).toString();

        XOtherWindow other;
        QTRY_COMPARE_WITH_TIMEOUT(topmostXWindow(), XOtherWindow::title(), appearsMs);

        QVERIFY(host->activate(0));
        const bool raised = QTest::qWaitFor([&] { return topmostXWindow() == detailsTitle; }, appearsMs);
        QVERIFY2(raised,
            qPrintable(QStringLiteral("topmost: \"%1\", the program's windows: %2")
                           .arg(topmostXWindow(), describeTitles(session.windows()))));
        QVERIFY(details().value(QStringLiteral("active")).toBool());
        QVERIFY2(session.window(mainDialogTitle).isEmpty(), qPrintable(describeTitles(session.windows())));
        QVERIFY(!xShows(mainDialogTitle));
        QCOMPARE(session.windows().size(), 1);
    }

    // The server sends, as the user's avatar, 1 MB that claims 16000 x 16000 pixels (1 GB
    // decoded). The program asks for the avatar at every start and must stay as small as
    // it was: the picture is refused unread. Its memory is capped at 1.5 GB, so that a
    // program that decodes the picture fails here instead of taking the machine's memory.
    void avatarClaimingAHugeSizeIsNotDecoded()
    {
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        Session session(_program);
        setUpAccount(server, session, false);
        if (QTest::currentTestFailed())
            return;
        DevServerFault bomb;
        bomb.verb = "GET";
        bomb.pathPattern = QStringLiteral(".*/avatars/alice/.*");
        bomb.count = -1;
        bomb.status = 200;
        bomb.body = PictureBomb::png(16000, 16000);
        bomb.contentType = "image/png";
        server.addFault(bomb);

        constexpr qint64 bound = qint64(600) << 20;
        session.setDataLimit(qint64(3) << 29);
        const QString logPath = session.path(QStringLiteral("program.log"));
        session.start({QStringLiteral("--logfile"), logPath, QStringLiteral("--logflush")});
        const auto log = [&logPath] {
            QFile file(logPath);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        const auto avatarSent = [&server] {
            const auto log = server.requestLog();
            return std::any_of(log.cbegin(), log.cend(), [](const DevServerRequestRecord &request) {
                return request.path.contains(QLatin1String("/avatars/alice/")) && request.status == 200;
            });
        };
        QVERIFY2(QTest::qWaitFor(avatarSent, appearsMs), qPrintable(session.output()));
        // Until the program told it refused the picture, or held too much, or died.
        const bool told = QTest::qWaitFor(
            [&] {
                return log().contains(
                           QLatin1String("Not decoding a \"png\" picture that claims QSize(16000, 16000)")) ||
                    session.statusFigure("VmHWM") > bound || !session.running();
            },
            appearsMs);
        const qint64 held = session.statusFigure("VmHWM");
        QVERIFY2(session.running(), qPrintable(QStringLiteral("the program ended:\n") + session.output().right(4000)));
        QVERIFY2(held > 0 && held < bound,
            qPrintable(QStringLiteral("the program held %1 MB, more than %2 MB").arg(held >> 20).arg(bound >> 20)));
        QVERIFY2(told, qPrintable(log().right(4000)));
    }

    // A hostile server answers the user's avatar and the tray's pictures (the activities'
    // icons and previews) with pictures that cost gigabytes or minutes when read whole or
    // only asked for their size, or seconds within the bounds of their sides. The program
    // reads what it shows of them, away from its GUI thread: it stays small, and the file
    // manager's socket keeps answering.
    void hostilePicturesLeaveTheProgramAnswering_data()
    {
        QTest::addColumn<QByteArray>("picture");
        // The PNG library inflates text chunks of up to 8 MB; 40 of them in 300 KB.
        QTest::newRow("PNG with 40 compressed text chunks") << PictureBomb::pngWithText(40, 7900000);
        QTest::newRow("PNG with 999 compressed text chunks in 7.7 MB") << PictureBomb::pngWithText(999, 7900000);
        // Its directory takes 1 MB; every entry names the same 6.6 MB.
        QByteArray pictures = PictureBomb::pngOf(16, 16, 6, 8, false, 0x80);
        pictures += QByteArray(7700000 - 6 - 16 * 65000 - pictures.size(), 0);
        QTest::newRow("icon file of 65000 pictures") << PictureBomb::ico(pictures, 65000);
        QTest::newRow("16-bit PNG of 4096 a side") << PictureBomb::png(4096, 4096, 16);
        // Each scan passes over every block: seconds of work in 37 KB, refused; with 16 scans,
        // most of a second each, decoded.
        QTest::newRow("progressive JPEG of 4096 a side with 100 scans")
            << PictureBomb::jpegRefinedScans(4096, 4096, 100);
        QTest::newRow("progressive JPEG of 4096 a side with 16 scans") << PictureBomb::jpegRefinedScans(4096, 4096, 16);
        // Within every bound: a second or more each to draw.
        QTest::newRow("drawing of 4 MB of squares") << PictureBomb::svgOfSquares(4 << 20);
    }
    void hostilePicturesLeaveTheProgramAnswering()
    {
        QFETCH(QByteArray, picture);
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        Session session(_program);
        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < 6; ++i) {
            server.activityApp().addFileActivity(user, QStringLiteral("file_changed"),
                QStringLiteral("Report %1.png").arg(i), now.addSecs(-60 * i), 100 + i, QStringLiteral("image/png"));
        }
        for (int i = 0; i < 3; ++i) {
            server.activityApp().addActivity(user,
                QJsonObject {{QStringLiteral("app"), QStringLiteral("announcementcenter")},
                    {QStringLiteral("type"), QStringLiteral("announcementcenter")},
                    {QStringLiteral("subject"), QStringLiteral("Announcement %1").arg(i)},
                    {QStringLiteral("icon"), QStringLiteral("/pictures/announcement-%1.png").arg(i)},
                    {QStringLiteral("datetime"), now.addSecs(-30 - 60 * i).toString(Qt::ISODate)}});
        }
        const QString avatarPaths = QStringLiteral("/remote\\.php/dav/avatars/alice/.*");
        const QString trayPaths = QStringLiteral("/apps/files/img/.*|/index\\.php/core/preview|/pictures/.*");
        DevServerFault hostile;
        hostile.verb = "GET";
        hostile.pathPattern = avatarPaths + QLatin1Char('|') + trayPaths;
        hostile.count = -1;
        hostile.status = 200;
        hostile.body = picture;
        hostile.contentType = "image/png";
        server.addFault(hostile);
        // How many pictures the server answered at `paths`.
        const auto sent = [&server](const QString &paths) {
            const QRegularExpression pattern(QRegularExpression::anchoredPattern(paths));
            const auto log = server.requestLog();
            return int(std::count_if(log.cbegin(), log.cend(), [&pattern](const DevServerRequestRecord &r) {
                return r.status == 200 && pattern.match(r.path).hasMatch();
            }));
        };

        // A program that reads the pictures whole fails on what it held, not the machine.
        constexpr qint64 bound = qint64(500) << 20;
        // An answer that takes longer counts as none.
        constexpr int noAnswerMs = 20000;
        session.setDataLimit(qint64(3) << 29);
        // The log says, with its times, where a start that does not answer spends its time.
        const QString logPath = session.path(QStringLiteral("program.log"));
        session.start({QStringLiteral("--logfile"), logPath, QStringLiteral("--logflush")});
        const QString socketPath = session.path(QStringLiteral("runtime/dravik_raroz/socketapi"));
        QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(socketPath); }, appearsMs), qPrintable(session.output()));

        // The file manager asks once the program is up (its start is not timed), then again
        // and again while the pictures come, until a few seconds after the last one. Beside
        // the full load a start was once still on its way to its event loop a minute after
        // making its socket (its GUI thread was found in the wait for a tray): the first answer
        // may take longer than the test's usual wait.
        const int upMs = 3 * appearsMs;
        QString noAnswer;
        const qint64 firstAnswerMs = socketAnswerMs(socketPath, upMs, &noAnswer);
        if (firstAnswerMs < 0) {
            // The report is longer than a failure message holds.
            qInfo().noquote() << session.state();
            QFile programLog(logPath);
            if (programLog.open(QIODevice::ReadOnly))
                qInfo().noquote() << "the program's log, to its last 8000 bytes:\n"
                                  << QString::fromUtf8(programLog.readAll().right(8000));
            QFAIL(qPrintable(QStringLiteral("the socket did not answer once it appeared: %1").arg(noAnswer)));
        }
        const auto scheduleBefore = session.mainThreadSchedule();
        qint64 slowest = 0;
        bool answered = true;
        int pictures = 0;
        QElapsedTimer sinceLastPicture;
        sinceLastPicture.start();
        QElapsedTimer overall;
        overall.start();
        while (session.running() && overall.elapsed() < 2 * appearsMs) {
            const qint64 answerMs = socketAnswerMs(socketPath, noAnswerMs, &noAnswer);
            answered = answerMs >= 0;
            if (!answered)
                break;
            slowest = qMax(slowest, answerMs);
            const int nowSent = sent(avatarPaths) + sent(trayPaths);
            if (nowSent != pictures) {
                pictures = nowSent;
                sinceLastPicture.restart();
            }
            if (sent(avatarPaths) > 0 && sent(trayPaths) > 0 && sinceLastPicture.elapsed() > 3000)
                break;
            QTest::qWait(100);
        }
        const auto scheduleAfter = session.mainThreadSchedule();
        // What an answer takes once the pictures are done, on this machine in this run: the
        // bound measures what the pictures cost the program, not how busy the machine is.
        // Decoded on the GUI thread, they held the answers for seconds (a dozen pictures of
        // up to a second each, coming at once); decoded beside it, they cost them nothing.
        // While they come, the GUI thread still takes in their bytes, and on a machine whose
        // processors are taken by others it waits to run for most of that time (the tests
        // beside busy loops run it for a tenth of the time it waits): an answer queued behind
        // that work takes as much longer.
        const qint64 ran = qMax<qint64>(1, scheduleAfter.first - scheduleBefore.first);
        const qint64 waited = qMax<qint64>(0, scheduleAfter.second - scheduleBefore.second);
        const double starved = scheduleBefore.first < 0 || scheduleAfter.first < 0 ? 1.0 : double(ran + waited) / ran;
        qint64 quiet = 0;
        for (int i = 0; answered && i < 20; ++i) {
            const qint64 answerMs = socketAnswerMs(socketPath, noAnswerMs, &noAnswer);
            answered = answerMs >= 0;
            quiet = qMax(quiet, answerMs);
            QTest::qWait(100);
        }
        const qint64 answerBoundMs = qint64((3000 + 4 * quiet) * qMax(1.0, starved));
        const qint64 held = session.statusFigure("VmHWM");
        qInfo("%d pictures sent; the program held %lld MB at most; its socket answered first after %lld ms, then "
              "within %lld ms%s, and within %lld ms once they were done; meanwhile its GUI thread ran %lld ms and "
              "waited %lld ms for a processor",
            pictures, held >> 20, firstAnswerMs, slowest, answered ? "" : ", then no more", quiet, ran, waited);
        // The report attaches a debugger: only for a failure (QVERIFY2 would build it always).
        if (held <= 0)
            QFAIL(qPrintable(session.state()));
        QVERIFY2(held < bound,
            qPrintable(QStringLiteral("the program held %1 MB, more than %2 MB").arg(held >> 20).arg(bound >> 20)));
        QVERIFY2(answered,
            qPrintable(QStringLiteral("the socket did not answer within %1 ms: %2").arg(noAnswerMs).arg(noAnswer)));
        QVERIFY2(slowest < answerBoundMs,
            qPrintable(QStringLiteral("the socket answered after %1 ms while the pictures came, within %2 ms after "
                                      "(at most %3 ms allowed)")
                           .arg(slowest)
                           .arg(quiet)
                           .arg(answerBoundMs)));
        QVERIFY2(sent(avatarPaths) > 0 && sent(trayPaths) > 0, "the program asked for no avatar or no tray picture");
    }

    // A deployment script sets the account up while the wizard of the first start waits
    // for a server: the handed-over set-up syncs at once, and the wizard goes.
    void setUpHandedOverWhileTheWizardIsOpen()
    {
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        QVERIFY(server.putFile(user, QStringLiteral("hello.txt"), "hello"));
        Session session(_program);
        session.start();
        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));

        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(
            QTest::qWaitFor([&] { return QFile::exists(session.path(QStringLiteral("Sync/hello.txt"))); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QVERIFY2(QTest::qWaitFor([&] { return session.window(wizardTitle).isEmpty(); }, appearsMs),
            qPrintable(describe(session.windows())));
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("exposed")).toBool(), appearsMs);
    }

    // A file saved slowly, piece by piece, keeps changing while the runs try to send it:
    // until it is on the server, the main window never says that all is synced, and says
    // that it waits for the write.
    void slowWriteIsNotCalledSynced()
    {
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        QVERIFY(server.putFile(user, QStringLiteral("ready.txt"), "ready"));
        Session session(_program);
        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        session.start();
        const auto status = [&session] {
            return itemText(session.window(mainDialogTitle), QStringLiteral("syncStatusText"));
        };
        // The first run is over.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(session.path(QStringLiteral("Sync/ready.txt"))), appearsMs);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("All synced!"), appearsMs);

        // What the window said, in order; once the program has noticed the file, "All
        // synced!" with no such file on the server is the fault.
        QStringList said;
        bool noticed = false;
        QString fault;
        const auto watch = [&] {
            const QString now = status();
            if (said.isEmpty() || said.last() != now)
                said << now;
            if (now != QLatin1String("All synced!"))
                noticed = true;
            else if (noticed && fault.isEmpty() && !server.stat(user, QStringLiteral("video.bin")))
                fault = QStringLiteral("\"All synced!\" while the server has no video.bin");
        };
        const auto watchFor = [&](int ms) {
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < ms) {
                watch();
                QTest::qWait(50);
            }
        };

        const auto waitingSaid = [&said] { return said.contains(QLatin1String("Waiting for 1 file to be written")); };
        QFile video(session.path(QStringLiteral("Sync/video.bin")));
        QVERIFY(video.open(QIODevice::WriteOnly));
        QByteArray written;
        // A piece every quarter of a second, so that the file is always younger than the
        // upload's minimum age, until the window says it waits for it (or the time is up):
        // on a busy machine the program's first run can come many seconds after the first
        // piece, and the test's own pauses between pieces grow.
        QElapsedTimer writing;
        writing.start();
        for (int piece = 0; !waitingSaid() && writing.elapsed() < appearsMs; ++piece) {
            const QByteArray bytes(64 * 1024, char('a' + piece % 26));
            QCOMPARE(video.write(bytes), qint64(bytes.size()));
            QVERIFY(video.flush());
            written += bytes;
            watchFor(250);
        }
        video.close();
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         watch();
                         return server.fileContent(user, QStringLiteral("video.bin")) == written;
                     },
                     4 * appearsMs),
            qPrintable(said.join(QStringLiteral(" | ")) + session.output()));
        QVERIFY2(fault.isEmpty(), qPrintable(fault + QStringLiteral(": ") + said.join(QStringLiteral(" | "))));
        QVERIFY2(waitingSaid(), qPrintable(said.join(QStringLiteral(" | "))));
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("All synced!"), appearsMs);
    }

    // A user of Debian's default C locale, on a dark desktop, with the same file name
    // changed on both sides in two folders: the main window counts the files in plain
    // English, its "Resolve conflicts" reads on the dark header colour, and the dialog says
    // which folder each file001.txt is in.
    void conflictsInTwoFoldersOnADarkDesktop()
    {
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        const QStringList names {QStringLiteral("Home/file001.txt"), QStringLiteral("Work/file001.txt")};
        for (const auto &name : names) {
            QVERIFY(server.mkdir(user, QFileInfo(name).path()));
            QVERIFY(server.putFile(user, name, "the server's version"));
        }
        // No language chosen: the C locale's messages, as on a fresh Debian.
        Session session(_program, {{QStringLiteral("LANGUAGE"), QString()}});
        QVERIFY(writeDarkDesktopSetting(session.path(QStringLiteral("registry/hkcu.json"))));
        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        for (const auto &name : names)
            QVERIFY(writeLocalFile(session.path(QStringLiteral("Sync/") + name), "this computer's version, longer"));
        session.start();

        const auto main = [&session] { return session.window(mainDialogTitle); };
        // However many runs counted them: "files", never "file(s)".
        const QRegularExpression detail(QStringLiteral(
            "^Both versions of [0-9]+ files were kept\\. Choose which to keep with \"Resolve conflicts\"\\.$"));
        QString shown;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QStringList texts = itemTexts(main(), QStringLiteral("syncStatusDetailText"));
                         shown = texts.join(QLatin1Char('|'));
                         return texts.size() == 1 && texts.first().startsWith(QLatin1String("Both versions"));
                     },
                     2 * appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QVERIFY2(detail.match(shown).hasMatch(), qPrintable(shown));

        // The button's text against its face, as the screen shows it.
        QTRY_VERIFY_WITH_TIMEOUT(xShows(mainDialogTitle), appearsMs);
        QRect button;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(button = screenRectOf(main(), QStringLiteral("resolveConflictsButton"))).isEmpty(), appearsMs);
        QTest::qWait(500); // the window has drawn what it reported
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        // The middle of the button: its face and its text, no frame, no window around it.
        const double contrast = drawnContrast(
            shot, button.adjusted(button.width() / 6, button.height() / 3, -button.width() / 6, -button.height() / 3));
        QVERIFY2(contrast >= 4.5, qPrintable(QStringLiteral("\"Resolve conflicts\" drawn at %1:1").arg(contrast)));

        XUser person;
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(mainDialogTitle), appearsMs);
        const QString dialogTitle = QStringLiteral("Solve sync conflicts");
        // Without a window manager a click can land before the window takes it.
        for (int again = 0; again < 3 && session.window(dialogTitle).isEmpty(); ++again) {
            clickWhenThere(person, session, mainDialogTitle, QStringLiteral("resolveConflictsButton"));
            (void)QTest::qWaitFor([&] { return !session.window(dialogTitle).isEmpty(); }, clickTakesMs);
        }
        QStringList folders;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         folders = itemTexts(session.window(dialogTitle), QStringLiteral("conflictFolder"));
                         folders.sort();
                         return folders.size() == 2;
                     },
                     appearsMs),
            qPrintable(describe(session.windows())));
        QCOMPARE(folders,
            (QStringList {session.path(QStringLiteral("Sync/Home")), session.path(QStringLiteral("Sync/Work"))}));
        QCOMPARE(itemTexts(session.window(dialogTitle), QStringLiteral("conflictFileName")),
            (QStringList {QStringLiteral("file001.txt"), QStringLiteral("file001.txt")}));
    }

    // Files deleted in two folders and one renamed, on the user's computer: the main
    // window's activity rows say where each was and, for the rename, both names.
    void deletedAndRenamedFilesKeepTheirFolder()
    {
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        for (const auto &name : {QStringLiteral("Home/file010.txt"), QStringLiteral("Work/file010.txt"),
                 QStringLiteral("Home/file011.txt")}) {
            server.mkdir(user, QFileInfo(name).path());
            // An hour old: a file written in the second its record was made is compared by
            // content, and a rename of it could be taken for a removal and a new file.
            QVERIFY(server.putFile(user, name, name.toUtf8(), QDateTime::currentSecsSinceEpoch() - 3600));
        }
        Session session(_program);
        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        session.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(session.path(QStringLiteral("Sync/Home/file010.txt"))) &&
                QFile::exists(session.path(QStringLiteral("Sync/Work/file010.txt"))) &&
                QFile::exists(session.path(QStringLiteral("Sync/Home/file011.txt"))),
            2 * appearsMs);
        // Changed only once their sync is recorded: a file renamed before would be new.
        QTRY_COMPARE_WITH_TIMEOUT(itemText(session.window(mainDialogTitle), QStringLiteral("syncStatusText")),
            QStringLiteral("All synced!"), appearsMs);
        QVERIFY(QFile::remove(session.path(QStringLiteral("Sync/Home/file010.txt"))));
        QVERIFY(QFile::remove(session.path(QStringLiteral("Sync/Work/file010.txt"))));
        QVERIFY(QFile::rename(session.path(QStringLiteral("Sync/Home/file011.txt")),
            session.path(QStringLiteral("Sync/Home/file012.txt"))));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return server.stat(user, QStringLiteral("Home/file012.txt")).has_value() &&
                             !server.stat(user, QStringLiteral("Home/file010.txt")).has_value() &&
                             !server.stat(user, QStringLiteral("Work/file010.txt")).has_value();
                     },
                     2 * appearsMs),
            qPrintable(session.output()));

        // Each row: its text and the folder line below it, paired by their place.
        const auto rows = [&session] {
            const QJsonObject window = session.window(mainDialogTitle);
            QStringList found;
            for (const auto &value : window.value(QStringLiteral("items")).toArray()) {
                const QJsonObject title = value.toObject();
                const QString text = title.value(QStringLiteral("text")).toString();
                if (title.value(QStringLiteral("name")) != "activityTextTitle" ||
                    !(text.startsWith(QLatin1String("You deleted")) || text.startsWith(QLatin1String("You renamed"))))
                    continue;
                const QRect titleRect = rectOf(title.value(QStringLiteral("geometry")));
                QString location;
                for (const auto &other : window.value(QStringLiteral("items")).toArray()) {
                    const QJsonObject line = other.toObject();
                    const QRect lineRect = rectOf(line.value(QStringLiteral("geometry")));
                    if (line.value(QStringLiteral("name")) == "activityTextLocation" &&
                        lineRect.top() >= titleRect.bottom() && lineRect.top() - titleRect.bottom() < 30)
                        location = line.value(QStringLiteral("text")).toString();
                }
                found << text + QStringLiteral(" | ") + location;
            }
            found.sort();
            return found;
        };
        const QStringList expected {QStringLiteral("You deleted file010.txt | In Home"),
            QStringLiteral("You deleted file010.txt | In Work"),
            QStringLiteral("You renamed file011.txt to file012.txt | In Home")};
        QVERIFY2(QTest::qWaitFor([&] { return rows() == expected; }, appearsMs),
            qPrintable(rows().join(QLatin1Char('\n')) + describe(session.windows())));
    }

    // What the settings file (or the command line) of a first start asks for is there from
    // the start. Each test writes the settings before the program first starts.

    // The proxy saved on the Network page carries the accounts' requests from the start:
    // an account on a server only a proxy can reach asks the proxy for it.
    void savedProxyCarriesTheAccountsFromTheStart()
    {
        TinyHttpServer proxy;
        QVERIFY(proxy.start());
        proxy.setHandler([](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.status = 502;
            response.reason = "Bad Gateway";
            return response;
        });
        Session session(_program);
        QVERIFY(session.writeSettings("[Accounts]\nversion=2\n0\\authType=webflow\n0\\dav_user=alice\n"
                                      "0\\url=http://cloud.example.invalid/\n0\\version=1\n0\\webflow_user=alice\n"
                                      "[Proxy]\ntype=3\nhost=127.0.0.1\nport=" +
            QByteArray::number(proxy.serverPort()) + "\n"));
        session.start();
        QVERIFY2(QTest::qWaitFor([&] { return !proxy.requests().isEmpty(); }, appearsMs), qPrintable(session.output()));
        const QByteArray target = proxy.requests().first().target;
        QVERIFY2(target.startsWith("http://cloud.example.invalid/"), target.constData());
    }

    // The network time-out of the settings file holds for the program's requests: a
    // listing the server never answers is given up after it, not after five minutes.
    void networkTimeoutFromTheSettings()
    {
        QVERIFY2(!qEnvironmentVariableIsSet("TAMBERLY_TIMEOUT"), "the environment's time-out would win");
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        Session session(_program);
        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return;
        QSettings(session.settingsPath(), QSettings::IniFormat).setValue(QStringLiteral("timeout"), 3);
        DevServerFault silence;
        silence.verb = "PROPFIND";
        silence.depth = "1";
        silence.count = -1;
        silence.delayMs = 10 * appearsMs;
        server.addFault(silence);
        session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        QString log;
        const bool gaveUp = QTest::qWaitFor(
            [&] {
                log += session.output();
                return log.contains(QStringLiteral("Network job timeout"));
            },
            appearsMs);
        server.clearFaults();
        QVERIFY2(gaveUp, qPrintable(log.right(8000)));
    }

    // "--logwindow" opens the log window at the first start too, beside the wizard.
    void logWindowOnAFirstStart()
    {
        Session session(_program);
        session.start({QStringLiteral("--logwindow")});
        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QTRY_VERIFY_WITH_TIMEOUT(!session.window(QStringLiteral("Log Output")).isEmpty(), appearsMs);
        QTRY_VERIFY_WITH_TIMEOUT(xShows(QStringLiteral("Log Output")), appearsMs);
    }

    void widgetStyleFollowsThePixelRatio_data()
    {
        QTest::addColumn<QString>("scale");
        QTest::addColumn<QString>("style");
        QTest::newRow("pixel ratio 1: the desktop's own") << QStringLiteral("1") << QStringLiteral("windows");
        QTest::newRow("pixel ratio 2: Fusion") << QStringLiteral("2") << QStringLiteral("fusion");
    }

    // On a high-density screen the widget windows are drawn in Fusion, as the QML windows
    // are, whatever style the desktop asks for.
    void widgetStyleFollowsThePixelRatio()
    {
        QFETCH(QString, scale);
        QFETCH(QString, style);
        // A desktop that asks for a style of its own.
        Session session(_program,
            {{QStringLiteral("QT_SCALE_FACTOR"), scale},
                {QStringLiteral("QT_STYLE_OVERRIDE"), QStringLiteral("windows")}});
        session.start();
        QVERIFY2(QTest::qWaitFor([&] { return !session.window(wizardTitle).isEmpty(); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QCOMPARE(session.window(wizardTitle).value(QStringLiteral("style")).toString(), style);
    }

    // The tray icon is drawn in one colour from the first start when the settings ask for
    // monochrome icons.
    void monochromeTrayIconFromTheSettings()
    {
        FakeStatusNotifierWatcher host;
        QVERIFY(host.isRegistered());
        Session session(_program);
        QVERIFY(session.writeSettings("[General]\nmonoIcons=true\n"));
        session.start();
        QTRY_COMPARE_WITH_TIMEOUT(host.registeredStatusNotifierItems().size(), 1, appearsMs);
        QImage icon;
        QTRY_VERIFY_WITH_TIMEOUT(!(icon = host.iconOf(0)).isNull(), appearsMs);
        QSet<QRgb> opaque;
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                if (qAlpha(icon.pixel(x, y)) == 255)
                    opaque.insert(icon.pixel(x, y));
            }
        }
        QStringList colours;
        for (const QRgb colour : qAsConst(opaque))
            colours << QColor::fromRgba(colour).name();
        QVERIFY2(opaque == QSet<QRgb> {qRgb(255, 255, 255)} || opaque == QSet<QRgb> {qRgb(0, 0, 0)},
            qPrintable(QStringLiteral("the tray icon's colours: ") + colours.join(QLatin1Char(' '))));
    }

    // A login waits in its dialog while the user opens the settings: the dialog comes
    // back over the settings window, which would hide it.
    void reloginDialogComesBackOverTheSettings()
    {
        // An empty keyring of the test's own: the program finds no password, whatever other
        // tests have stored.
        Keyring keyring;
        QVERIFY2(keyring.ready(), "no keyring on the test's bus (gnome-keyring-daemon)");
        ServerWorld world;
        QString error;
        QVERIFY2(world.startServer(&error), qPrintable(error));
        DevServer &server = *world.server;
        Session session(_program, {{QStringLiteral("DRAVIK_OPEN_EXTERNAL_RECORD"), QStringLiteral("opened.txt")}});
        // An account whose app password the keyring does not have (any more): its login
        // runs again in the login dialog.
        QVERIFY(session.writeSettings("[Accounts]\nversion=2\n0\\authType=webflow\n0\\dav_user=alice\n0\\url=" +
            server.url().toEncoded() + "\n0\\version=1\n0\\webflow_user=alice\n[General]\nforceLoginV2=true\n"));
        session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});

        const QString loginTitle = QStringLiteral("Login");
        if (!QTest::qWaitFor([&] { return xShows(loginTitle) && xShows(mainDialogTitle); }, 2 * appearsMs)) {
            // The report is longer than a failure message holds.
            qInfo().noquote() << describe(session.windows()) << session.output();
            QFAIL("no login dialog beside the main window");
        }

        XUser person;
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(mainDialogTitle), appearsMs);
        QVERIFY(clickWhenThere(person, session, mainDialogTitle, QStringLiteral("currentAccountButton")));
        // A menu that did not open is clicked open again, as a user would.
        for (int again = 0; again < 3 &&
             !QTest::qWaitFor(
                 [&] { return !screenPointOf(session.window(mainDialogTitle), QStringLiteral("Settings")).isNull(); },
                 clickTakesMs);
             ++again)
            clickWhenThere(person, session, mainDialogTitle, QStringLiteral("currentAccountButton"));
        QVERIFY2(clickWhenThere(person, session, mainDialogTitle, QStringLiteral("Settings")),
            qPrintable(describe(session.windows())));
        const QString settingsTitle = QStringLiteral("Dravik Derod Settings");
        QTRY_VERIFY_WITH_TIMEOUT(xShows(settingsTitle), appearsMs);
        const bool loginInFront = QTest::qWaitFor(
            [&] {
                return session.window(loginTitle).value(QStringLiteral("active")).toBool() &&
                    !session.window(settingsTitle).isEmpty();
            },
            appearsMs);
        if (!loginInFront) {
            qInfo().noquote() << describe(session.windows()) << session.output();
            QFAIL("the login dialog stays behind the settings window");
        }
    }

private:
    /// The user waits until the main window says the folder is synced, then removes the
    /// account there: its button, "more" in its row, "Remove account", and the
    /// confirmation's "Remove connection".
    void removeTheAccountInTheMainWindow(Session &session)
    {
        QTRY_COMPARE_WITH_TIMEOUT(itemText(session.window(mainDialogTitle), QStringLiteral("syncStatusText")),
            QStringLiteral("All synced!"), appearsMs);
        XUser person;
        // The program tells of its window before the X server lists it by its title.
        QTRY_VERIFY_WITH_TIMEOUT(person.focus(mainDialogTitle), appearsMs);
        QTRY_VERIFY_WITH_TIMEOUT(session.window(mainDialogTitle).value(QStringLiteral("active")).toBool(), appearsMs);
        const auto clickOn = [&](const QString &windowTitle, const QString &name) {
            return clickWhenThere(person, session, windowTitle, name);
        };
        const QStringList steps {
            QStringLiteral("currentAccountButton"), QStringLiteral("userMoreButton"), QStringLiteral("Remove account")};
        for (int step = 0; step < steps.size(); ++step) {
            const QString &name = steps.at(step);
            // Without a window manager a click can land before the window takes it: a menu
            // that did not open is clicked open again, as a user would.
            for (int again = 0;
                 again < 3 && step > 0 && screenPointOf(session.window(mainDialogTitle), name).isNull() &&
                 !QTest::qWaitFor(
                     [&] { return !screenPointOf(session.window(mainDialogTitle), name).isNull(); }, clickTakesMs);
                 ++again)
                clickOn(mainDialogTitle, steps.at(step - 1));
            if (!clickOn(mainDialogTitle, name)) {
                // The report is longer than a failure message holds.
                qInfo().noquote() << describe(session.windows()) << session.output();
                for (const auto &w : viewableXWindows())
                    qInfo() << "X window" << w.title << w.geometry;
                QFAIL(qPrintable(QStringLiteral("no %1 to click in the main window").arg(name)));
            }
        }
        const QString confirmTitle = QStringLiteral("Confirm Account Removal");
        QVERIFY2(clickOn(confirmTitle, QStringLiteral("Remove connection")),
            qPrintable(describe(session.windows()) + session.output()));
        // The same for the confirmation: one still there after a while is clicked again.
        for (int again = 0;
             again < 3 && !QTest::qWaitFor([&] { return session.window(confirmTitle).isEmpty(); }, clickTakesMs) &&
             !screenPointOf(session.window(confirmTitle), QStringLiteral("Remove connection")).isNull();
             ++again)
            clickOn(confirmTitle, QStringLiteral("Remove connection"));
    }

    /// The user types the address of their server, then their name and password, on the
    /// keyboard, and takes the folder the wizard proposes, or first clicks the last page's
    /// button `folderButton`: the account is made.
    void signInThroughTheWizard(
        DevServer &server, Session &session, const QString &password, const QString &chosenFolder = {})
    {
        QVERIFY2(QTest::qWaitFor([&] { return wizardReady(session.window(wizardTitle)); }, appearsMs),
            qPrintable(describe(session.windows())));
        QTRY_VERIFY_WITH_TIMEOUT(xShows(wizardTitle), appearsMs);

        XUser person;
        const QJsonObject g = session.window(wizardTitle).value(QStringLiteral("geometry")).toObject();
        person.pointTo(QPoint(g.value(QStringLiteral("x")).toInt() + g.value(QStringLiteral("width")).toInt() / 2,
            g.value(QStringLiteral("y")).toInt() + g.value(QStringLiteral("height")).toInt() / 2));
        QVERIFY(person.type(server.url().toString()));
        QVERIFY(person.press(XUser::enter));

        // The server answered: its sign-in page asks for the name.
        const auto focusIs = [&session](const QString &window, const char *name) {
            return session.window(window)
                       .value(QStringLiteral("focus"))
                       .toObject()
                       .value(QStringLiteral("name"))
                       .toString() == QLatin1String(name);
        };
        QVERIFY2(QTest::qWaitFor([&] { return focusIs(wizardTitle, "leUsername"); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        QVERIFY(person.type(user));
        QVERIFY(person.press(XUser::tab));
        QTRY_VERIFY_WITH_TIMEOUT(focusIs(wizardTitle, "lePassword"), appearsMs);
        QVERIFY(person.type(password));
        QVERIFY(person.press(XUser::enter));

        // Signed in: the last page proposes a folder; Enter finishes.
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return !focusIs(wizardTitle, "lePassword") && !focusIs(wizardTitle, "leUsername"); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
        if (chosenFolder.isEmpty()) {
            // Enter finishes once the last page has put the keyboard on its "Connect": pressed
            // while the pages change over, on a busy machine, it goes nowhere.
            QVERIFY2(QTest::qWaitFor([&] { return focusIs(wizardTitle, "qt_wizard_finish"); }, appearsMs),
                qPrintable(describe(session.windows())));
            QVERIFY(person.press(XUser::enter));
        } else {
            // Another folder: its path typed into the folder dialog, then "Connect".
            const QString dialog = QStringLiteral("Local Sync Folder");
            QVERIFY2(clickWhenThere(person, session, wizardTitle, QStringLiteral("Choose different folder")),
                qPrintable(describe(session.windows())));
            QVERIFY2(QTest::qWaitFor(
                         [&] { return session.window(dialog).value(QStringLiteral("exposed")).toBool(); }, appearsMs),
                qPrintable(describe(session.windows()) + session.output()));
            QTRY_VERIFY_WITH_TIMEOUT(person.focus(dialog), appearsMs);
            QVERIFY2(QTest::qWaitFor([&] { return focusIs(dialog, "fileNameEdit"); }, appearsMs),
                qPrintable(describe(session.windows())));
            QVERIFY(person.type(chosenFolder));
            QVERIFY(person.press(XUser::enter));
            QVERIFY2(QTest::qWaitFor([&] { return session.window(dialog).isEmpty(); }, appearsMs),
                qPrintable(describe(session.windows())));
            QTRY_VERIFY_WITH_TIMEOUT(person.focus(wizardTitle), appearsMs);
            QVERIFY2(clickWhenThere(person, session, wizardTitle, QStringLiteral("Connect")),
                qPrintable(describe(session.windows())));
        }
        QVERIFY2(QTest::qWaitFor([&] { return session.window(wizardTitle).isEmpty(); }, appearsMs),
            qPrintable(describe(session.windows()) + session.output()));
    }

    /// The server's "report.txt" (shared with @p recipient, when given) synced by the program
    /// started with an account beside a tray host, so that no main window shows; its local
    /// path once it is there. The test has failed when it did not come.
    QString startWithASharedReport(ServerWorld &world, Session &session,
        std::unique_ptr<FakeStatusNotifierWatcher> *host, const QString &recipient = {})
    {
        QString error;
        if (!world.startServer(&error)) {
            QTest::qFail(qPrintable(error), __FILE__, __LINE__);
            return {};
        }
        DevServer &server = *world.server;
        server.setCapability({QStringLiteral("files_sharing"), QStringLiteral("api_enabled")}, true);
        if (!server.putFile(user, QStringLiteral("report.txt"), "report") ||
            (!recipient.isEmpty() &&
                (!server.addUser(recipient, QStringLiteral("pw"), recipient) ||
                    !shareOnTheServer(world, QStringLiteral("/report.txt"), recipient)))) {
            QTest::qFail("the server took no file or share", __FILE__, __LINE__);
            return {};
        }
        setUpAccount(server, session, true);
        if (QTest::currentTestFailed())
            return {};
        // Only now: the set-up run would leave its own icon with a host already there.
        *host = std::make_unique<FakeStatusNotifierWatcher>();
        if (!(*host)->isRegistered()) {
            QTest::qFail("no tray host on the test's bus", __FILE__, __LINE__);
            return {};
        }
        session.start();
        const QString file = session.path(QStringLiteral("Sync/report.txt"));
        if (!QTest::qWaitFor([&] { return (*host)->registeredStatusNotifierItems().size() == 1; }, appearsMs) ||
            !QTest::qWaitFor([&] { return QFile::exists(file); }, 2 * appearsMs))
            QTest::qFail(
                qPrintable(QStringLiteral("no tray icon or no file: ") + session.output()), __FILE__, __LINE__);
        return file;
    }

    /// Sets an account of the server's user up, as a deployment script does, with an app
    /// password on standard input (and a synced folder when asked); returns the password.
    QString setUpAccount(DevServer &server, Session &session, bool withFolder, const QStringList &extra = {})
    {
        const QString appPassword = server.createAppPassword(user);
        QStringList arguments {QStringLiteral("--serverurl"), server.url().toString(), QStringLiteral("--userid"), user,
            QStringLiteral("--apppassword"), QStringLiteral("-")};
        if (withFolder)
            arguments << QStringLiteral("--localdirpath") << session.path(QStringLiteral("Sync"));
        arguments << extra;
        QString output;
        const int exitCode = session.run(arguments, appPassword.toUtf8() + '\n', &output);
        if (exitCode != 0)
            QTest::qFail(qPrintable(output), __FILE__, __LINE__);
        return appPassword;
    }
};

QTEST_MAIN(TestFirstStart)
#include "testfirststart.moc"
