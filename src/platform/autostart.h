#pragma once

// Replaces the per-user and machine-wide "Run" registry keys with XDG autostart desktop entries.

#include "dodadlib.h"

#include <QString>

namespace TBK {
namespace Platform {

/// $XDG_CONFIG_HOME/autostart/<appName>.desktop
DODAD_EXPORT QString userAutostartFile(const QString &appName);

/// Whether the user's autostart folder holds an enabled entry for appName.
DODAD_EXPORT bool hasUserAutostart(const QString &appName);
/// Whether one of the system configuration folders ($XDG_CONFIG_DIRS, /etc/xdg by
/// default) holds an enabled autostart entry for appName.
DODAD_EXPORT bool hasSystemAutostart(const QString &appName);

/// Writes the user's autostart entry that runs executable (enable), or one that is
/// hidden, which also overrides a machine-wide entry of the same name. The entry is
/// tried only while executable exists (TryExec), so one left behind by an uninstalled
/// program starts nothing; icon and comment are written when given.
DODAD_EXPORT bool setUserAutostart(const QString &appName, const QString &displayName, const QString &executable,
    bool enable, const QString &icon = QString(), const QString &comment = QString());

} // namespace Platform
} // namespace TBK
