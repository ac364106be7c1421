#pragma once

#include <QString>
#include <QtGlobal>

// Invariant guards. ASSERT reports a broken invariant at critical level and lets the
// caller carry on to its failure path; ENFORCE is for invariants whose breach would
// corrupt data, so it ends the process through the fatal log handler.

#define DRAVIK_ASSERT_1(cond)                                                                                          \
    do {                                                                                                               \
        if (Q_UNLIKELY(!(cond)))                                                                                       \
            qCritical("ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);                                \
    } while (false)

#define DRAVIK_ASSERT_2(cond, message)                                                                                 \
    do {                                                                                                               \
        if (Q_UNLIKELY(!(cond)))                                                                                       \
            qCritical("ASSERT: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__, __LINE__,                \
                qUtf8Printable(QString(message)));                                                                     \
    } while (false)

#define DRAVIK_ENFORCE_1(cond) DRAVIK_ENFORCE_2(cond, "")

#define DRAVIK_ENFORCE_2(cond, message)                                                                                \
    do {                                                                                                               \
        if (Q_UNLIKELY(!(cond)))                                                                                       \
            qFatal("ENFORCE: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__, __LINE__,                  \
                qUtf8Printable(QString(message)));                                                                     \
    } while (false)

#define DRAVIK_GUARD_PICK(_1, _2, NAME, ...) NAME

// ASSERT(condition) or ASSERT(condition, message)
#ifndef ASSERT
#define ASSERT(...) DRAVIK_GUARD_PICK(__VA_ARGS__, DRAVIK_ASSERT_2, DRAVIK_ASSERT_1, unused)(__VA_ARGS__)
#endif

// ENFORCE(condition) or ENFORCE(condition, message)
#ifndef ENFORCE
#define ENFORCE(...) DRAVIK_GUARD_PICK(__VA_ARGS__, DRAVIK_ENFORCE_2, DRAVIK_ENFORCE_1, unused)(__VA_ARGS__)
#endif
