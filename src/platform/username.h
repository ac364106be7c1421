#pragma once

// Replaces the system's current-user-name call with getpwuid_r on the effective user id.

#include "dodadlib.h"

#include <QString>

namespace TBK {
namespace Platform {

/// Login name of the effective user; empty on failure, with the errno value in *errorNumber
/// (0 when the user id has no entry in the user database).
DODAD_EXPORT QString currentUserName(int *errorNumber = nullptr);

} // namespace Platform
} // namespace TBK
