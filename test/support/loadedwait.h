#pragma once

// Included first in every test program (the build forces it): a QTRY_* wait that names no
// time-out of its own waits as long as a loaded machine may need, not Qt's five seconds,
// which a busy machine's disk or scheduler can use up before a loopback server answers or
// the keyring has written. A wait still ends as soon as its condition holds; only a wait
// that fails takes longer to say so.

#include <QtTest/qtestcase.h>

namespace LoadedWait {
/// How long a QTRY_* wait without a time-out of its own waits for its condition.
constexpr int defaultMs = 30000;
} // namespace LoadedWait

#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT((expr), LoadedWait::defaultMs)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression)                                                                          \
    QTRY_VERIFY2_WITH_TIMEOUT((expr), (messageExpression), LoadedWait::defaultMs)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT((expr), expected, LoadedWait::defaultMs)
