// The program's widgets (settings, wizard, dialogs) follow the desktop's colour scheme,
// as the tray window does, also where the desktop hands Qt no dark palette of its own.
#include "config/theme.h"
#include "utility.h"
#include "widgets/desktopcolourscheme.h"

#include <QApplication>
#include <QDialog>
#include <QtTest>

using namespace TBK;

namespace {
const QString personalizeKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

bool setAppsUseLightTheme(bool light)
{
    return Utility::registrySetKeyValue(
        HKEY_CURRENT_USER, personalizeKey, QStringLiteral("AppsUseLightTheme"), REG_DWORD, QVariant(light ? 1 : 0));
}
} // namespace

class TestDesktopColourScheme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void windowsFollowTheDesktopBothWays()
    {
        const QPalette platform = QGuiApplication::palette();
        QVERIFY(!Theme::isDarkColor(platform.color(QPalette::Window)));

        QVERIFY(setAppsUseLightTheme(false));
        DesktopColourScheme scheme;
        QVERIFY(scheme.overridesPalette());
        QDialog dark;
        QVERIFY(Theme::isDarkColor(dark.palette().color(QPalette::Window)));
        QVERIFY(!Theme::isDarkColor(dark.palette().color(QPalette::WindowText)));
        QVERIFY(Theme::isDarkColor(dark.palette().color(QPalette::Base)));
        // Asking again changes nothing.
        scheme.apply();
        QVERIFY(scheme.overridesPalette());

        // The desktop turns light again.
        QVERIFY(setAppsUseLightTheme(true));
        emit Theme::instance()->darkModeChanged();
        QVERIFY(!scheme.overridesPalette());
        QCOMPARE(QGuiApplication::palette(), platform);
        QDialog light;
        QVERIFY(!Theme::isDarkColor(light.palette().color(QPalette::Window)));
    }
};

QTEST_MAIN(TestDesktopColourScheme)
#include "testdesktopcolourscheme.moc"
