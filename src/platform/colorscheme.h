#pragma once

// Replaces the registry's light-theme values (Themes\Personalize) with what a Linux desktop
// tells: the settings portal's colour scheme, then the darkness of the platform palette.

#include "dodadlib.h"

#include <QObject>

#include <optional>

class QColor;
class QDBusVariant;

namespace TBK {
namespace Platform {

/// Whether the desktop is dark, as it says itself, kept by one asker: the freedesktop
/// settings portal's "color-scheme" on the session bus where it states a preference; else
/// true when the platform palette is dark (a dark GTK or KDE theme hands Qt its colours;
/// only a GUI application has one); else no word (the caller falls back to the registry
/// stand-in). The portal is asked while it answers within 200 ms (the question blocks the
/// caller). A question that timed out is asked again without waiting, and the portal's
/// late answer and each SettingChanged news of the scheme are its word from then on; each
/// tells changed(). A slow portal is thus never taken for a silent one for good. GUI
/// thread only.
class DODAD_EXPORT DesktopColorScheme : public QObject
{
    Q_OBJECT
public:
    explicit DesktopColorScheme(QObject *parent = nullptr);

    std::optional<bool> isDark();

signals:
    void changed();

private slots:
    void settingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    void askWithoutWaiting(const QString &method);
    void takePortalWord(const std::optional<bool> &dark);

    enum class Portal { Ask, Waiting, Known };
    Portal _portal = Portal::Ask;
    std::optional<bool> _portalDark;
};

/// Whether the application's platform palette has a dark window colour; false outside
/// a GUI application.
DODAD_EXPORT bool hasDarkPlatformPalette();

/// How dark a colour looks, from 0 (white) to 1 (black): its channels weighted by how
/// bright each looks to the eye.
DODAD_EXPORT double colorDarkness(const QColor &color);

} // namespace Platform
} // namespace TBK
