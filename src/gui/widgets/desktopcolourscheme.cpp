#include "widgets/desktopcolourscheme.h"

#include "config/theme.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QSignalBlocker>

namespace TBK {

Q_LOGGING_CATEGORY(lcDesktopColourScheme, "pellaris.gui.colourscheme", QtInfoMsg)

DesktopColourScheme::DesktopColourScheme(QObject *parent)
    : QObject(parent)
    , _platformPalette(QGuiApplication::palette())
{
    connect(Theme::instance(), &Theme::darkModeChanged, this, &DesktopColourScheme::apply);
    apply();
}

void DesktopColourScheme::apply()
{
    // Setting the palette announces a palette change, which asks here again.
    if (_applying)
        return;
    _applying = true;
    auto *theme = Theme::instance();
    const bool platformDark = Theme::isDarkColor(_platformPalette.color(QPalette::Window));
    bool dark = false;
    if (_overriding) {
        // The theme takes a dark application palette for the desktop's own: it is asked
        // with the platform's palette in place, quietly, and the dark one comes back.
        const QSignalBlocker quiet(QCoreApplication::instance());
        const QPalette current = QGuiApplication::palette();
        QGuiApplication::setPalette(_platformPalette);
        dark = theme->darkMode();
        QGuiApplication::setPalette(current);
    } else {
        dark = theme->darkMode();
    }
    if (dark && !_overriding && !platformDark) {
        qCInfo(lcDesktopColourScheme) << "The desktop asks for dark windows: using the dark palette";
        _overriding = true;
        QGuiApplication::setPalette(theme->systemPalette());
    } else if (!dark && _overriding) {
        qCInfo(lcDesktopColourScheme) << "The desktop asks for light windows: using the platform's palette";
        _overriding = false;
        QGuiApplication::setPalette(_platformPalette);
    }
    _applying = false;
}

} // namespace TBK
