#pragma once

// Replaces the per-session security of named pipes: local sockets live in a folder only
// the user can enter, and a connection counts only when its peer runs as the same user.

#include "dodadlib.h"

#include <QString>

namespace TBK {
namespace Platform {

/// The folder `name` below $XDG_RUNTIME_DIR (or, without one, below the user's cache
/// folder), created with mode 0700 when missing and set back to 0700 when it is the
/// user's own but open to others. Returns an empty text, with the reason
/// in *error, when the folder or its base is not a real folder owned by this user and
/// closed to everybody else: a socket placed there could be reached or replaced by others.
DODAD_EXPORT QString privateSocketFolder(const QString &name, QString *error = nullptr);

/// Whether the other end of the connected local socket `fd` runs as this user (SO_PEERCRED).
DODAD_EXPORT bool socketPeerIsThisUser(qintptr fd);

} // namespace Platform
} // namespace TBK
