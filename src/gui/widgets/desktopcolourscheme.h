#pragma once

#include <QObject>
#include <QPalette>

namespace TBK {

/**
 * Keeps every window of the program in the desktop's colour scheme. Where the desktop
 * asks for dark windows (its settings portal, or the registry stand-in) but hands Qt a
 * light palette (no dark platform theme installed), the application's palette becomes
 * the theme's dark one, so that the settings window, the wizard and the dialogs follow
 * the tray window; when the desktop turns light again, the platform's palette comes
 * back. A dark platform palette is the desktop's own and is left as it is. GUI thread only.
 */
class DesktopColourScheme : public QObject
{
    Q_OBJECT
public:
    explicit DesktopColourScheme(QObject *parent = nullptr);

    /// Whether the application's palette is the theme's dark one in place of the platform's.
    bool overridesPalette() const { return _overriding; }

public Q_SLOTS:
    /// Asks the desktop again and sets the application's palette to match.
    void apply();

private:
    QPalette _platformPalette;
    bool _overriding = false;
    bool _applying = false;
};

} // namespace TBK
