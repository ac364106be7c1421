#pragma once

// Replaces the system's message-table look-up for error codes with strerror_r on errno values.

#include "dodadlib.h"

#include <QString>

namespace TBK {
namespace Platform {

/// The C library's text for an errno value ("Permission denied"), in the user's language.
DODAD_EXPORT QString systemErrorText(int errorNumber);

} // namespace Platform
} // namespace TBK
