#pragma once

// Replaces the registry's light-theme values (Themes\Personalize) with what a Linux desktop
// tells: the settings portal's colour scheme, then the darkness of the platform palette.

#include "dodadlib.h"

#include <optional>

class QColor;

namespace TBK {
namespace Platform {

/// Whether the desktop is dark, as it says itself: the freedesktop settings portal's
/// "color-scheme" on the session bus where it states a preference; else true when the
/// platform palette is dark (a dark GTK or KDE theme hands Qt its colours; only a GUI
/// application has one); else no word (the caller falls back to the registry stand-in).
/// A portal that does not answer within 200 ms sets *portalUnresponsive, and one set
/// before is not asked again: the question blocks the caller. GUI thread only.
DODAD_EXPORT std::optional<bool> desktopIsDark(bool *portalUnresponsive);

/// Whether the application's platform palette has a dark window colour; false outside
/// a GUI application.
DODAD_EXPORT bool hasDarkPlatformPalette();

/// How dark a colour looks, from 0 (white) to 1 (black): its channels weighted by how
/// bright each looks to the eye.
DODAD_EXPORT double colorDarkness(const QColor &color);

} // namespace Platform
} // namespace TBK
