#pragma once

// A test program's environment is written before main() runs, so before any thread: QTest
// runs a watchdog thread from the first test function on, and servers, transfers and the X
// connection start threads of their own; any of them may read the environment at any time,
// and a write beside a read is undefined behaviour. The environment guard every test runs
// with (environmentguard.c) aborts a write while threads run. A value that differs between
// cases goes to a child process (childtestrun.h, runTestFunctionInChild).

#include <QDir>
#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

/// A folder of this test program alone, made on first use (before main() when the
/// environment names it); removed when the program ends.
inline const QString &programFolder()
{
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/dravik-test-XXXXXX"));
    static const QString path = folder.path();
    return path;
}

} // namespace TestSupport

#define DRAVIK_TEST_ENVIRONMENT_JOIN2(a, b) a##b
#define DRAVIK_TEST_ENVIRONMENT_JOIN(a, b) DRAVIK_TEST_ENVIRONMENT_JOIN2(a, b)

/// Runs `statements` once before main(), at namespace scope: the environment the whole test
/// program runs in.
#define DRAVIK_TEST_ENVIRONMENT(...)                                                                                   \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool DRAVIK_TEST_ENVIRONMENT_JOIN(dravikTestEnvironment, __LINE__) = [] {                   \
        __VA_ARGS__;                                                                                                   \
        return true;                                                                                                   \
    }();                                                                                                               \
    }
