#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>

#include <unistd.h>

namespace TestSupport {

/// Runs one test function of the running test program again in a child process
/// with extra environment variables, for switches the code reads once per process.
/// True when the child's test function passed. Waits without a bound of its own: on a
/// loaded machine a child may take longer than any guess, and the test program's own
/// time limit still ends one that hangs.
inline bool runTestFunctionInChild(const QString &function, const QMap<QString, QString> &environment)
{
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {function});
    return child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

/// Runs the current test function (with its current data row) again in a child process
/// with `environment` added: the environment is set only before a test program's first
/// thread starts, so a case that needs other values of it runs in a process of its own.
/// True when the child's case passed.
inline bool runCurrentCaseInChild(const QMap<QString, QString> &environment)
{
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    return runTestFunctionInChild(tag.isEmpty() ? function : function + QLatin1Char(':') + tag, environment);
}

/// Whether this process runs as the superuser, whom file permissions do not bind.
inline bool runningAsRoot()
{
    return ::geteuid() == 0;
}

/// Runs one test function (optionally "function:row") of the running test program
/// again in a child process as the unprivileged user "nobody", so that tests of
/// permission checks really run when the tests run as root (as in CI). The child is
/// started through setpriv with no supplementary groups and no capabilities. True when
/// the child's test function passed. Its files belong in QTemporaryDir folders of its
/// own, as the parent's private folders are closed to it.
inline bool runTestFunctionAsUnprivilegedUser(const QString &function)
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) {
        qWarning("setpriv (util-linux) is needed to run permission tests as an unprivileged user");
        return false;
    }
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    // The parent's per-test folders belong to root; the child keeps to /tmp.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
             "DRAVIK_REGISTRY_HKCU", "DRAVIK_REGISTRY_HKLM", "DRAVIK_REGISTRY_HKCU_POLICY"}) {
        env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(QStringLiteral("/tmp"));
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(setpriv,
        {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
            QStringLiteral("--inh-caps=-all"), QStringLiteral("--bounding-set=-all"), QStringLiteral("--"),
            QCoreApplication::applicationFilePath(), function});
    return child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

/// Gives a folder a test closed back to its owner when the test ends, whatever check
/// failed, so that its temporary folder can be removed.
struct RestoreOwnerPermissions
{
    QString path;
    ~RestoreOwnerPermissions()
    {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

} // namespace TestSupport

/// For a test of permission checks: when the test runs as root, the current test
/// function (and data row) runs again as the unprivileged user in a child, and the
/// calling function returns with the child's verdict; otherwise nothing happens.
#define DRAVIK_RUN_UNPRIVILEGED()                                                                                      \
    do {                                                                                                               \
        if (TestSupport::runningAsRoot()) {                                                                            \
            QString function_ = QString::fromLatin1(QTest::currentTestFunction());                                     \
            if (QTest::currentDataTag())                                                                               \
                function_ += QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag());                          \
            QVERIFY2(TestSupport::runTestFunctionAsUnprivilegedUser(function_),                                        \
                "the test failed when run as the unprivileged user");                                                  \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)
