/*
 * Tests the branding, texts, icons, colours and dark mode of the theme by setting up a desktop
 * around it and reading back what it reports. That desktop has three parts: an application palette
 * swapped in for a while, registry values written to hive files in the program's own folder, and a
 * fake settings portal served on the real session bus. A typical test puts these in place first,
 * then creates a theme of its own and compares its answers. The palette, the registry and the bus
 * name are shared by the whole process, so scope objects restore the palette and give up the name,
 * and the registry tree is emptied before each test. Tests that need a bus skip themselves when
 * there is none.
 */
#include "config/theme.h"

#include "dravikversion.h"
#include "testenvironment.h"
#include "utility.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QtTest>

#include <memory>

using namespace TBK;

namespace {

// Holds both values that the tests write, SystemUsesLightTheme for the tray and AppsUseLightTheme
// for dark mode. It lies below "Software", the tree that init() deletes, so a value from one data
// row does not reach the next.
const QString personalizeKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

// Reaches the protected icon look-up of a theme of its own.
class ProbeTheme : public Theme
{
public:
    using Theme::themeIcon;
    using Theme::themeImagePath;
};

// Name and path are used both to serve the fake and to build its signals; the two uses must agree,
// or the news would seem to come from another object.
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");

/// Notes that a signal of the test's own arrived.
class SentinelReceiver : public QObject
{
    Q_OBJECT
public:
    // Polled by QTRY_VERIFY, whose waiting runs the event loop that delivers the signal.
    bool received = false;
public slots:
    // Has to stay a declared slot: it is connected by its text through SLOT(), which finds it in
    // the meta-object at run time.
    void done() { received = true; }
};

/// The portal's news that the appearance setting `key` is now `value`.
QDBusMessage settingNews(const QString &key, uint value)
{
    // A signal made this way names no receiver, so the bus passes it to whoever has subscribed.
    // Its sender is the connection that sends it, which lets a test send the same news as the
    // portal or as a stranger.
    QDBusMessage signal = QDBusMessage::createSignal(
        portalPath, QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    // The arguments are namespace, key and value in that order. The value is wrapped in a
    // QDBusVariant so that it travels as a D-Bus variant; a bare uint would change the signature
    // of the signal from "ssv" to "ssu".
    signal << QStringLiteral("org.freedesktop.appearance") << key
           << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
    return signal;
}

/// The freedesktop settings portal as a desktop runs it, answering "color-scheme" with the
/// value it is given. Without ReadOne it is an older portal that has only Read.
class FakeSettingsPortal : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // In the tests' rows 1 is dark, 2 is light and 0 is no preference. Another number, such as 7,
    // is expected to count as no preference too.
    uint colorScheme = 0;
    // Set to false, ReadOne answers with an UnknownMethod error, and the theme has to fall back on
    // Read to learn the scheme.
    bool hasReadOne = true;

public slots:
    // The name of the slot is the name of the method on the bus, because the object is exported
    // with its slots. Renaming it would take the method away from callers.
    QDBusVariant ReadOne(const QString &ns, const QString &key)
    {
        if (!hasReadOne) {
            // Sending the error marks the call as answered, so the empty value returned next is
            // not sent as a second reply.
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method"));
            return {};
        }
        return value(ns, key);
    }
    // Wraps the value once more than ReadOne does: a scheme of 1 arrives as a variant that holds a
    // variant that holds the uint 1. The caller has to unwrap both layers to see the number.
    QDBusVariant Read(const QString &ns, const QString &key)
    {
        return QDBusVariant(QVariant::fromValue(value(ns, key)));
    }

private:
    // Shared by both read methods. It must run inside a call from the bus, since sendErrorReply()
    // answers the message being handled. For an unknown namespace or key the error is the reply,
    // and the empty result is dropped.
    QDBusVariant value(const QString &ns, const QString &key)
    {
        if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("No such setting"));
            return {};
        }
        // The uint type is kept inside the variant, so it travels as "u"; making the field an int
        // would change the type that callers receive.
        return QDBusVariant(QVariant::fromValue(colorScheme));
    }
};

/// The platform palette with `window` as its window colour while it lives, as a desktop
/// theme hands it to Qt.
class PlatformWindowColour
{
public:
    explicit PlatformWindowColour(const QColor &window)
        : _before(QGuiApplication::palette())
    {
        // Starts from the current palette and changes the Window role alone, for all colour
        // groups, so a theme that judges the desktop by its window colour sees the change while
        // the other roles stay as they were.
        QPalette platform = _before;
        platform.setColor(QPalette::Window, window);
        QGuiApplication::setPalette(platform);
    }
    // Runs also when a failing check or a skip returns early from the test, so the next data row
    // starts from the former palette. Nested objects have to end in reverse order for this to
    // hold.
    ~PlatformWindowColour() { QGuiApplication::setPalette(_before); }
    // A copy would put the old palette back a second time, perhaps while the original is still
    // meant to be in force.
    PlatformWindowColour(const PlatformWindowColour &) = delete;
    PlatformWindowColour &operator=(const PlatformWindowColour &) = delete;

private:
    QPalette _before;
};

/// Takes the portal's name on `bus`, and returns once the theme's connection has seen the
/// name's new owner. News sent sooner can come in with the owner's change and be taken
/// for another program's: Qt's connection learns an owner after the messages read with
/// the change.
bool takePortalName(QDBusConnection &bus)
{
    // Watches from the shared session connection, not from `bus`, because the two differ when the
    // portal has a connection of its own. It is set up before the name is requested; a watcher
    // made afterwards could miss the registration and wait in vain.
    QDBusServiceWatcher watcher(
        portalService, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForRegistration);
    bool seen = false;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, [&seen] { seen = true; });
    // A name that cannot be registered gives false at once, without waiting. Otherwise the wait
    // runs the event loop until the watcher reports, and gives false when the time limit passes
    // first.
    return bus.registerService(portalService) && QTest::qWaitFor([&seen] { return seen; }, LoadedWait::defaultMs);
}

/// The fake portal, served under the portal's name on `bus` while it lives.
class ServedPortal
{
public:
    // The portal object is not owned and has to outlive this one; the tests declare the fake first
    // for that reason. The connection is a handle, so the copy kept here refers to the same bus
    // connection as the caller's.
    ServedPortal(const QDBusConnection &bus, FakeSettingsPortal *portal)
        : _bus(bus)
    {
        // The object is registered only when the name was obtained. The flag is true only if both
        // steps worked, and callers must check it before relying on the portal.
        _served = takePortalName(_bus) && _bus.registerObject(portalPath, portal, QDBusConnection::ExportAllSlots);
    }
    // Gives back path and name so that a later row without a portal finds none. The connection
    // must still be open here, which is why tests that use a named connection create its
    // disconnecting guard before this object.
    ~ServedPortal()
    {
        _bus.unregisterObject(portalPath);
        _bus.unregisterService(portalService);
    }
    ServedPortal(const ServedPortal &) = delete;
    ServedPortal &operator=(const ServedPortal &) = delete;

    bool served() const { return _served; }
    QString error() const { return _bus.lastError().message(); }

private:
    QDBusConnection _bus;
    bool _served = false;
};

} // namespace

// The registry stand-in's hives of this program alone.
DRAVIK_TEST_ENVIRONMENT({
    const QString folder = TestSupport::programFolder();
    qputenv("DRAVIK_REGISTRY_HKCU", QFile::encodeName(folder + QStringLiteral("/hkcu.json")));
    qputenv("DRAVIK_REGISTRY_HKLM", QFile::encodeName(folder + QStringLiteral("/hklm.json")));
})

class TestTheme : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row. Rows with an
    // invalid QVariant write nothing and count on finding the key missing.
    void init() { Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, QStringLiteral("Software")); }

    void brandingValues()
    {
        Theme *theme = Theme::instance();
        // Checks the class name, with its namespace, through the meta-object, so the test needs no
        // header of the branded theme.
        QVERIFY(theme->inherits("TBK::PellarisTheme"));
        QCOMPARE(Theme::instance(), theme);
        QCOMPARE(theme->appName(), QStringLiteral("DravikRaroz"));
        QCOMPARE(theme->appNameGUI(), QStringLiteral("Dravik Derod"));
        QCOMPARE(theme->defaultClientFolder(), theme->appName());
        QCOMPARE(theme->configFileName(), QStringLiteral("dravik-raroz.cfg"));
        // The full version string is pinned here and again in texts(), so a change of version or
        // build date has to be made in both places.
        QCOMPARE(theme->version(), QStringLiteral("3.13.0stable-Linux (build 20240502)"));
        QVERIFY(theme->isBranded());
        QVERIFY2(theme->updateCheckUrl().isEmpty(), "the shipped program names no update server");
        QVERIFY(!theme->wizardUrlHint().isEmpty());
        QCOMPARE(theme->newBigFolderSizeLimit(), qint64(500));
        QCOMPARE(theme->defaultServerFolder(), QStringLiteral("/"));
        QCOMPARE(Theme::defaultColor(), QColor(QStringLiteral("#3653CC")));
        QCOMPARE(theme->wizardHeaderTitleColor(), QColor(QStringLiteral("#1E252B")));

        // The shipped build names no documentation: no page is linked, not even a dead one.
        QCOMPARE(theme->helpUrl(), QString());
        QCOMPARE(theme->conflictHelpUrl(), QString());
        QVERIFY(!theme->aboutInfo().contains(QLatin1String("<a ")));
        QVERIFY(!theme->aboutDetails().contains(QLatin1String("here</a>")));

        // QML reads these through the meta-object.
        QCOMPARE(theme->property("appNameGUI").toString(), theme->appNameGUI());
        QCOMPARE(theme->property("branded").toBool(), true);
    }

    void texts()
    {
        Theme *theme = Theme::instance();
        QCOMPARE(theme->about(), QStringLiteral("<p>Dravik Derod desktop client 3.13.0</p>"));
        const QString about = theme->aboutInfo();
        QVERIFY(about.startsWith(QLatin1String("<p>Dravik Derod Desktop Client</p><p>Version 3.13.0.")));
        // section() keeps the text before the first space: a platform name like "Debian GNU/Linux
        // 12" would have to appear as " (Debian)".
        QVERIFY(about.contains(QStringLiteral(" (%1)").arg(Utility::platformName().section(QLatin1Char(' '), 0, 0))));
        QVERIFY(theme->aboutDetails().contains(theme->version()));
        // The link target has to end in a full 40-digit revision while the visible text shows just
        // six hex digits.
        QVERIFY(
            QRegularExpression(QStringLiteral("Built from Git revision <a href=\"[^\"]+[0-9a-f]{40}\">[0-9a-f]{6}</a>"))
                .match(theme->gitSHA1())
                .hasMatch());
        const QStringList lines = theme->versionSwitchOutput().split(QLatin1Char('\n'));
        QCOMPARE(lines.first(), QStringLiteral("DravikRaroz version 3.13.0stable-Linux (build 20240502)"));
        QVERIFY(lines.at(1).startsWith(QLatin1String("Git revision ")));
        // Ties the test to Qt's offscreen platform plugin; started with another one, this check
        // fails.
        QVERIFY(lines.contains(QStringLiteral("Using Qt platform plugin 'offscreen'")));
    }

    // The statuses are given as plain numbers and cast to SyncResult::Status in the test, so
    // renumbering that enum means renumbering these rows. Number 10 has no text but must still
    // yield the error icon.
    void statusHeaderText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        QTest::newRow("undefined") << 0 << "Status undefined"
                                   << "state-warning";
        QTest::newRow("not yet started") << 1 << "Waiting to start sync"
                                         << "state-sync";
        QTest::newRow("prepare") << 2 << "Preparing to sync"
                                 << "state-ok";
        QTest::newRow("running") << 3 << "Sync is running"
                                 << "state-sync";
        QTest::newRow("abort requested") << 4 << "Aborting …"
                                         << "state-pause";
        QTest::newRow("success") << 5 << "Sync Success"
                                 << "state-ok";
        QTest::newRow("problem") << 6 << "Sync Success, some files were ignored."
                                 << "state-warning";
        QTest::newRow("error") << 7 << "Sync Error"
                               << "state-error";
        QTest::newRow("setup error") << 8 << "Setup Error"
                                     << "state-error";
        QTest::newRow("paused") << 9 << "Sync is paused"
                                << "state-pause";
        QTest::newRow("unknown") << 10 << ""
                                 << "state-error";
    }

    void statusHeaderText()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(QString, icon);
        ProbeTheme theme;
        QCOMPARE(theme.statusHeaderText(SyncResult::Status(status)), text);

        const QIcon stateIcon = theme.syncStateIcon(SyncResult::Status(status));
        QVERIFY(!stateIcon.isNull());
        // Equal cache keys mean that both icons share the same data. A second icon loaded from the
        // same file would have another key, so this also demands that the theme hands out one
        // shared icon for each look-up.
        QCOMPARE(stateIcon.cacheKey(), theme.themeIcon(icon).cacheKey());
    }

    void switchesSignalChanges()
    {
        ProbeTheme theme;
        QSignalSpy vfs(&theme, &Theme::vfsEnabledChanged);
        theme.setVfsEnabled(true);
        // Setting the same value again must stay silent, hence a count of 1 after two calls.
        theme.setVfsEnabled(true);
        QCOMPARE(vfs.count(), 1);
        QVERIFY(theme.property("isVfsEnabled").toBool());

        QSignalSpy url(&theme, &Theme::overrideServerUrlChanged);
        // setProperty() gives true only for a declared property; for an undeclared name it would
        // create a dynamic one and give false. The setter called next repeats the value and must
        // not signal again.
        QVERIFY(theme.setProperty("overrideServerUrl", QStringLiteral("https://other.example")));
        theme.setOverrideServerUrl(QStringLiteral("https://other.example"));
        QCOMPARE(url.count(), 1);

        QSignalSpy mono(&theme, &Theme::systrayUseMonoIconsChanged);
        theme.setSystrayUseMonoIcons(true);
        theme.setSystrayUseMonoIcons(true);
        // Unlike the two switches above, this setter signals on each call, even when the value
        // stays the same, so two calls count as two.
        QCOMPARE(mono.count(), 2);
    }

    void iconsFromTheResources()
    {
        ProbeTheme theme;
        const QIcon icon = theme.applicationIcon();
        QVERIFY(!icon.isNull());
        const auto sizes = icon.availableSizes();
        for (int size : {16, 32, 64, 128, 256}) {
            QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
        }
        QVERIFY(!theme.folderDisabledIcon().isNull());
        QVERIFY(!theme.folderOfflineIcon().isNull());

        // Unknown names give a null icon, and stay null.
        QVERIFY(theme.themeIcon(QStringLiteral("no-such-icon")).isNull());
        QVERIFY(theme.themeIcon(QStringLiteral("no-such-icon")).isNull());
    }

    // The monochrome tray icons are white on a dark panel and black on a light one. The
    // desktop tells which: its settings portal, then a dark platform palette; the registry
    // stand-in only where the desktop says nothing; light without any word.
    void trayIconsFollowTheTaskBar_data()
    {
        QTest::addColumn<uint>("portalScheme"); // 0: no portal on the bus
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QVariant>("systemUsesLightTheme"); // invalid: no registry value
        QTest::addColumn<QString>("flavor");
        const QColor light(240, 240, 240);
        const QColor dark(30, 30, 30);
        QTest::newRow("no word: light") << 0u << light << QVariant() << "black";
        QTest::newRow("portal says dark") << 1u << light << QVariant() << "white";
        // All three sources speak here and disagree: the portal says light (2), while palette and
        // registry both say dark. "black" shows that the portal comes first.
        QTest::newRow("portal says light over a dark palette") << 2u << dark << QVariant(0) << "black";
        QTest::newRow("dark palette") << 0u << dark << QVariant() << "white";
        QTest::newRow("registry: dark task bar") << 0u << light << QVariant(0) << "white";
        QTest::newRow("registry: light task bar") << 0u << light << QVariant(1) << "black";
    }

    void trayIconsFollowTheTaskBar()
    {
        QFETCH(uint, portalScheme);
        QFETCH(QColor, window);
        QFETCH(QVariant, systemUsesLightTheme);
        QFETCH(QString, flavor);
        // Rows without a portal still run when there is no bus. The skip comes before anything is
        // written or registered.
        if (portalScheme != 0 && !QDBusConnection::sessionBus().isConnected()) {
            QSKIP("needs a session bus, as tools/run-tests.sh gives");
        }
        if (systemUsesLightTheme.isValid()) {
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, personalizeKey,
                QStringLiteral("SystemUsesLightTheme"), REG_DWORD, systemUsesLightTheme));
        }
        // Palette and portal have to be in place before the questions below, which read the state
        // of the desktop at that moment.
        const PlatformWindowColour desktop(window);
        FakeSettingsPortal fake;
        fake.colorScheme = portalScheme;
        // Stays empty in rows without a portal. Declared after the fake, it is destroyed before
        // it, so the object leaves the bus while it still exists.
        std::unique_ptr<ServedPortal> served;
        if (portalScheme != 0) {
            served = std::make_unique<ServedPortal>(QDBusConnection::sessionBus(), &fake);
            QVERIFY2(served->served(), qPrintable(served->error()));
        }

        QCOMPARE(Utility::hasDarkSystray(), flavor == QLatin1String("white"));
        ProbeTheme theme;
        QCOMPARE(theme.systrayIconFlavor(true), flavor);
        // Without the wish for monochrome icons the flavour is "colored", whatever the desktop
        // says.
        QCOMPARE(theme.systrayIconFlavor(false), QStringLiteral("colored"));
        QVERIFY(theme.monoIconsAvailable());

        // The tray look-up gives a monochrome icon with this switch on; passing false below must
        // still give the coloured one, which the differing cache keys confirm.
        theme.setSystrayUseMonoIcons(true);
        const QIcon tray = theme.themeIcon(QStringLiteral("state-ok"), true);
        const QIcon colored = theme.themeIcon(QStringLiteral("state-ok"), false);
        QVERIFY(!tray.isNull());
        QVERIFY(!colored.isNull());
        QVERIFY(tray.cacheKey() != colored.cacheKey());

        // The monochrome icon has no coloured pixels; white or black as asked.
        const QImage image = tray.pixmap(64, 64).toImage();
        const QColor expected = flavor == QLatin1String("white") ? Qt::white : Qt::black;
        bool foundOpaque = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Just the fully opaque pixels are compared. Smoothed edges are partly
                // transparent, and their colour may be rounded when the image is converted.
                if (c.alpha() == 255) {
                    foundOpaque = true;
                    QCOMPARE(c.rgb(), expected.rgb());
                }
            }
        }
        // Without this, an empty or wholly transparent image would pass, as the loop would have
        // compared nothing.
        QVERIFY(foundOpaque);
    }

    void darkModeFromTheRegistry_data()
    {
        QTest::addColumn<QVariant>("appsUseLightTheme"); // invalid: the key is missing
        QTest::addColumn<bool>("dark");
        QTest::newRow("no key") << QVariant() << false;
        QTest::newRow("dark apps") << QVariant(0) << true;
        QTest::newRow("light apps") << QVariant(1) << false;
    }

    void darkModeFromTheRegistry()
    {
        QFETCH(QVariant, appsUseLightTheme);
        QFETCH(bool, dark);
        if (appsUseLightTheme.isValid()) {
            // REG_DWORD with 0 stands for dark apps and 1 for light ones; the flag tells whether
            // light is used, so its sense is the reverse of `dark`.
            QVERIFY(Utility::registrySetKeyValue(
                HKEY_CURRENT_USER, personalizeKey, QStringLiteral("AppsUseLightTheme"), REG_DWORD, appsUseLightTheme));
        }
        ProbeTheme theme;
        QCOMPARE(theme.darkMode(), dark);
        const QPalette palette = theme.systemPalette();
        if (dark) {
            QCOMPARE(palette.color(QPalette::Window), QColor(53, 53, 53));
            QCOMPARE(palette.color(QPalette::Base), QColor(42, 42, 42));
            QCOMPARE(palette.color(QPalette::Disabled, QPalette::Text), QColor(127, 127, 127));
            QCOMPARE(palette.color(QPalette::Link), QColor(42, 130, 218));
        } else {
            // In light mode the theme must hand on the application's palette as it is, without
            // colours of its own.
            QCOMPARE(palette, QGuiApplication::palette());
        }

        // Swaps the palette and puts it back, so the rows that follow are not affected. The checks
        // ask for at least one signal, since the two changes may be reported more than once.
        QSignalSpy paletteSpy(&theme, &Theme::systemPaletteChanged);
        QSignalSpy darkSpy(&theme, &Theme::darkModeChanged);
        const QPalette before = QGuiApplication::palette();
        QGuiApplication::setPalette(QPalette(Qt::darkGreen));
        QGuiApplication::setPalette(before);
        QVERIFY(paletteSpy.count() >= 1);
        QVERIFY(darkSpy.count() >= 1);
    }

    // A Linux desktop set to dark hands Qt a dark palette through its platform theme;
    // the registry stand-in has nothing to say there.
    void darkModeFromThePlatformPalette_data()
    {
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QVariant>("appsUseLightTheme"); // invalid: the key is missing
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark palette, no registry key") << QColor(30, 30, 30) << QVariant() << true;
        QTest::newRow("dark palette wins over a light registry") << QColor(30, 30, 30) << QVariant(1) << true;
        QTest::newRow("light palette, no registry key") << QColor(240, 240, 240) << QVariant() << false;
        // Together the rows say that either source is enough for dark: a registry value of 1 does
        // not undo a dark palette, but a value of 0 does darken a light one.
        QTest::newRow("light palette, dark registry") << QColor(240, 240, 240) << QVariant(0) << true;
    }

    void darkModeFromThePlatformPalette()
    {
        QFETCH(QColor, window);
        QFETCH(QVariant, appsUseLightTheme);
        QFETCH(bool, dark);
        if (appsUseLightTheme.isValid()) {
            QVERIFY(Utility::registrySetKeyValue(
                HKEY_CURRENT_USER, personalizeKey, QStringLiteral("AppsUseLightTheme"), REG_DWORD, appsUseLightTheme));
        }
        const PlatformWindowColour desktop(window);

        ProbeTheme theme;
        QCOMPARE(theme.darkMode(), dark);
        // The desktop's own dark colours are kept; a light one is replaced only on the registry's word.
        const QColor expectedWindow = window.lightness() < 128 || !dark ? window : QColor(53, 53, 53);
        QCOMPARE(theme.systemPalette().color(QPalette::Window), expectedWindow);
    }

    // The settings portal's colour scheme decides where it states a preference; without a
    // preference, a portal or a bus, and when the portal does not answer, the palette does.
    void darkModeFromTheSettingsPortal_data()
    {
        QTest::addColumn<QString>("portal"); // "none", "ReadOne", "Read" (an older portal), "silent"
        QTest::addColumn<uint>("colorScheme");
        QTest::addColumn<QColor>("window");
        QTest::addColumn<bool>("dark");
        const QColor darkWindow(30, 30, 30);
        const QColor lightWindow(240, 240, 240);
        QTest::newRow("portal says dark") << "ReadOne" << 1u << lightWindow << true;
        QTest::newRow("portal says light") << "ReadOne" << 2u << darkWindow << false;
        QTest::newRow("no preference, dark palette") << "ReadOne" << 0u << darkWindow << true;
        QTest::newRow("no preference, light palette") << "ReadOne" << 0u << lightWindow << false;
        // 7 has no meaning in the scheme, so the dark palette decides, just as with 0.
        QTest::newRow("undefined value, dark palette") << "ReadOne" << 7u << darkWindow << true;
        QTest::newRow("older portal says dark") << "Read" << 1u << lightWindow << true;
        QTest::newRow("older portal says light") << "Read" << 2u << darkWindow << false;
        QTest::newRow("no portal, dark palette") << "none" << 0u << darkWindow << true;
        QTest::newRow("no portal, light palette") << "none" << 0u << lightWindow << false;
        // The fake would say light (2), yet dark is expected: the result shows that the palette
        // was used and that the answer did not come in time.
        QTest::newRow("portal does not answer, dark palette") << "silent" << 2u << darkWindow << true;
    }

    void darkModeFromTheSettingsPortal()
    {
        QFETCH(QString, portal);
        QFETCH(uint, colorScheme);
        QFETCH(QColor, window);
        QFETCH(bool, dark);
        if (portal != QLatin1String("none") && !QDBusConnection::sessionBus().isConnected()) {
            QSKIP("needs a session bus, as tools/run-tests.sh gives");
        }
        const PlatformWindowColour desktop(window);

        FakeSettingsPortal fake;
        fake.colorScheme = colorScheme;
        // False just for the older portal. The silent one offers ReadOne too, but its connection
        // is not served while the theme waits.
        fake.hasReadOne = portal != QLatin1String("Read");
        // A portal that does not answer: registered on a connection of its own, which this
        // thread serves only once the question has timed out.
        const QString connectionName = QStringLiteral("silent-portal");
        QDBusConnection bus = portal == QLatin1String("silent")
            ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)
            : QDBusConnection::sessionBus();
        // Declared before `served`, so it runs after it: the portal first gives up path and name,
        // and then the named connection is closed. The shared session connection is left open for
        // the other tests.
        const auto disconnect = qScopeGuard([&] {
            if (portal == QLatin1String("silent")) {
                QDBusConnection::disconnectFromBus(connectionName);
            }
        });
        std::unique_ptr<ServedPortal> served;
        if (portal != QLatin1String("none")) {
            served = std::make_unique<ServedPortal>(bus, &fake);
            QVERIFY2(served->served(), qPrintable(served->error()));
        }

        ProbeTheme theme;
        QCOMPARE(theme.darkMode(), dark);
    }

    // A changed colour scheme reaches the theme's users at once, but only from the portal:
    // another program on the bus cannot make the client repaint, nor does another setting.
    void darkModeFollowsThePortalsNews()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            QSKIP("needs a session bus, as tools/run-tests.sh gives");
        }
        FakeSettingsPortal fake;
        QVERIFY2(takePortalName(bus), qPrintable(bus.lastError().message()));
        QVERIFY(bus.registerObject(portalPath, &fake, QDBusConnection::ExportAllSlots));
        const QString otherName = QStringLiteral("another-program");
        // A second connection has a unique bus name of its own, so its signals carry a sender
        // other than the owner of the portal's name, although they come from the same process.
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, otherName);
        const auto cleanUp = qScopeGuard([&] {
            bus.unregisterObject(portalPath);
            bus.unregisterService(portalService);
            QDBusConnection::disconnectFromBus(otherName);
        });
        QVERIFY(other.isConnected());

        ProbeTheme theme;
        // Asked once before the spy exists, so a signal raised by this first reading is not
        // counted below.
        theme.darkMode();
        QSignalSpy changed(&theme, &Theme::darkModeChanged);
        // The accent colour goes first and must leave no trace: had it been counted, the total
        // would be 2 when it is compared again after the sentinel.
        QVERIFY(bus.send(settingNews(QStringLiteral("accent-color"), 1)));
        QVERIFY(bus.send(settingNews(QStringLiteral("color-scheme"), 1)));
        QTRY_COMPARE(changed.count(), 1);

        // The same news from another program, then a sentinel from it: once the sentinel
        // is in, the news has been handled too.
        SentinelReceiver sentinel;
        // The empty service name accepts the signal from any sender, which is needed because the
        // sentinel comes from the other connection.
        QVERIFY(bus.connect(
            QString(), portalPath, QStringLiteral("test.Sentinel"), QStringLiteral("Done"), &sentinel, SLOT(done())));
        QVERIFY(other.send(settingNews(QStringLiteral("color-scheme"), 2)));
        QVERIFY(other.send(
            QDBusMessage::createSignal(portalPath, QStringLiteral("test.Sentinel"), QStringLiteral("Done"))));
        QTRY_VERIFY(sentinel.received);
        QCOMPARE(changed.count(), 1);
        // The fake still holds 0, so dark comes from the portal's news of 1. The stranger's 2,
        // which means light, has changed nothing.
        QVERIFY(theme.darkMode());
    }

    // A portal too slow for the first question is not taken for a silent one for good: its
    // late answer becomes its word, and so does its news of a new scheme, without a new
    // question (a busy portal would let that one time out too).
    void darkModeTakesASlowPortalsLateWord()
    {
        if (!QDBusConnection::sessionBus().isConnected()) {
            QSKIP("needs a session bus, as tools/run-tests.sh gives");
        }
        // With a light palette, a dark result in this test can come from the portal alone.
        const PlatformWindowColour desktop(QColor(240, 240, 240));
        FakeSettingsPortal fake;
        fake.colorScheme = 1;
        // Registered on a connection of its own, which this thread serves only once the
        // question has timed out.
        const QString connectionName = QStringLiteral("slow-portal");
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
        const auto disconnect = qScopeGuard([&] { QDBusConnection::disconnectFromBus(connectionName); });
        ServedPortal served(bus, &fake);
        QVERIFY2(served.served(), qPrintable(served.error()));

        ProbeTheme theme;
        QSignalSpy changed(&theme, &Theme::darkModeChanged);
        QVERIFY(!theme.darkMode()); // timed out: the light palette says nothing
        // Waiting runs the event loop, which at last lets the fake answer the old question with 1.
        // That late answer is the first change to be signalled.
        QTRY_COMPARE(changed.count(), 1);
        QVERIFY(theme.darkMode());

        // The field of the fake stays at 1 while the news says 2, so the light result below must
        // come from the news; asking the portal again could not give it. Sent on the connection
        // that owns the name, the signal counts as the portal's own.
        QVERIFY(bus.send(settingNews(QStringLiteral("color-scheme"), 2)));
        QTRY_COMPARE(changed.count(), 2);
        QVERIFY(!theme.darkMode());
        QVERIFY(bus.send(settingNews(QStringLiteral("color-scheme"), 1)));
        QTRY_COMPARE(changed.count(), 3);
        QVERIFY(theme.darkMode());
    }

    void colorAwareIconsFollowThePalette_data()
    {
        QTest::addColumn<QColor>("base");
        QTest::addColumn<QRgb>("expected");
        // The source file is drawn in black. A white base keeps it as it is, and a base of 42
        // counts as dark and turns 0, 0, 0 into 255, 255, 255.
        QTest::newRow("light palette keeps black") << QColor(Qt::white) << qRgb(0, 0, 0);
        QTest::newRow("dark palette inverts to white") << QColor(42, 42, 42) << qRgb(255, 255, 255);
    }

    void colorAwareIconsFollowThePalette()
    {
        QFETCH(QColor, base);
        QFETCH(QRgb, expected);
        QPalette palette;
        palette.setColor(QPalette::Base, base);
        const QString file = Theme::themePrefix + QStringLiteral("black/state-pause.svg");
        const QIcon icon = Theme::createColorAwareIcon(file, palette);
        // The pixel positions below belong to an image of 64 by 64, so another size would need
        // other positions.
        const QImage image = icon.pixmap(64, 64).toImage();
        // The middle of the left bar of the pause sign.
        QCOMPARE(image.pixelColor(25, 32).rgb(), expected);
        // The corner lies outside the sign and has to stay transparent: inverting the colours must
        // not touch the alpha channel.
        QCOMPARE(image.pixelColor(2, 2).alpha(), 0);
    }

    void imageSources()
    {
        ProbeTheme theme;
        // The same file in two notations: a "qrc:" URL here, and the ":/" path that QFile and
        // QIcon take in the next check.
        QCOMPARE(theme.stateOnlineImageSource(), QUrl(QStringLiteral("qrc:/client/theme/colored/state-ok.svg")));
        QCOMPARE(theme.themeImagePath(QStringLiteral("state-ok"), 16),
            QStringLiteral(":/client/theme/colored/state-ok.svg"));
        const QList<QUrl> urls = {theme.stateOfflineImageSource(), theme.statusOnlineImageSource(),
            theme.statusDoNotDisturbImageSource(), theme.statusAwayImageSource(), theme.statusInvisibleImageSource(),
            theme.folderOffline(), theme.syncStatusOk(), theme.syncStatusError(), theme.syncStatusRunning(),
            theme.syncStatusPause(), theme.syncStatusWarning()};
        for (const QUrl &url : urls) {
            QCOMPARE(url.scheme(), QStringLiteral("qrc"));
            // QFile does not take a "qrc:" URL, so the path is rebuilt: "qrc:/client/a.svg" has
            // the path "/client/a.svg" and becomes ":/client/a.svg".
            QVERIFY2(QFile::exists(QLatin1Char(':') + url.path()), qPrintable(url.toString()));
        }
        QVERIFY(!theme.wizardHeaderLogo().isNull());
        // The logo's lettering shows on the background it is drawn for.
        for (const bool dark : {false, true}) {
            const QImage logo = theme.wizardApplicationLogo(dark).toImage();
            QVERIFY(!logo.isNull());
            // Samples a spot given as a share of the size, so the logo may be scaled: at 200 by
            // 100 it is the pixel (150, 49). Moving the lettering in the artwork would need new
            // shares.
            const QColor lettering = logo.pixelColor(logo.width() * 3 / 4, logo.height() * 49 / 100);
            QCOMPARE(lettering.alpha(), 255);
            // `dark` describes the background, so the lettering has to be the opposite: light when
            // it is true, dark when it is false.
            QVERIFY2(Theme::isDarkColor(lettering) != dark, qPrintable(lettering.name()));
        }
        const QPixmap banner = theme.wizardHeaderBanner();
        QVERIFY(banner.width() >= 750 && banner.height() >= 78);
        QCOMPARE(banner.toImage().pixelColor(0, 0), QColor(QStringLiteral("#3653CC")));
        QVERIFY(!theme.customMedia(Theme::tBSetupTop).isValid());
        QVERIFY(!theme.uiThemeIcon(QStringLiteral("state-ok.svg"), true).isNull());
        // A name without a dot has no suffix to put a marker before, and comes back unchanged.
        QCOMPARE(Theme::hidpiFileName(QStringLiteral("nodot")), QStringLiteral("nodot"));
    }

    void colorsAndLinks_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        // A link without a style gets one put in; a single-quoted colour is replaced, not doubled;
        // a double-quoted style is neither changed nor given a second one.
        QTest::newRow("plain link") << "<a href='x'>x</a>"
                                    << "<a style='color:#123456;' href='x'>x</a>";
        QTest::newRow("coloured link") << "<a style='color:#aabbcc;' href='x'>x</a>"
                                       << "<a style='color:#123456;' href='x'>x</a>";
        QTest::newRow("double quotes left alone") << "<a style=\"color:#aabbcc;\" href='x'>x</a>"
                                                  << "<a style=\"color:#aabbcc;\" href='x'>x</a>";
    }

    void colorsAndLinks()
    {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        // Changes the string in place, which is why the fetched `html` is compared afterwards.
        Theme::replaceLinkColorString(html, QColor(QStringLiteral("#123456")));
        QCOMPARE(html, expected);

        // Darkness runs from 0.0 for white to 1.0 for black. These checks do not depend on the row
        // and simply run again with each.
        QCOMPARE(Theme::getColorDarkness(Qt::black), 1.0);
        QCOMPARE(Theme::getColorDarkness(Qt::white), 0.0);
        QVERIFY(Theme::isDarkColor(QColor(53, 53, 53)));
        // A dark background gets a fixed lighter blue, while a light one keeps the link colour of
        // the application's palette.
        QCOMPARE(Theme::getBackgroundAwareLinkColor(Qt::black), QColor(QStringLiteral("#6193dc")));
        QCOMPARE(Theme::getBackgroundAwareLinkColor(Qt::white), QGuiApplication::palette().color(QPalette::Link));
    }
};

// Creates the application object and runs the private slots as tests. The moc file included after
// it is needed because classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(TestTheme)
#include "testtheme.moc"
