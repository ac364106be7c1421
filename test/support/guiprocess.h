#pragma once

// The GUI program as a user starts it: one desktop session's private folders (home,
// configuration, data, cache, state, runtime and the registry stand-in), the offscreen
// platform, English texts, no update check, and the session bus and keychain of the
// test's own environment.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace TBK {
namespace GuiTest {

/// Whether `process` ends within `ms`, waited for with the event loop running: a running
/// instance the test started writes its log into a pipe that only the event loop empties,
/// and the test's own servers answer only from it. Blocked in QProcess::waitForFinished
/// instead, the pipe filled, the running instance stopped at its next log line, and a
/// "--quit" sent by the start waited for went unanswered.
inline bool endedServing(QProcess *process, int ms)
{
    return QTest::qWaitFor([process] { return process->state() == QProcess::NotRunning; }, ms);
}

class ProgramSession
{
public:
    static constexpr int processTimeoutMs = 120000;

    explicit ProgramSession(const QString &programPath)
        : _program(programPath)
    {
        QDir(home.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QTemporaryDir home {QStringLiteral("/tmp/dravik-session-XXXXXX")};

    QString configDir() const { return home.filePath(QStringLiteral("config/Dravik Derod")); }
    QString settingsFile() const { return configDir() + QStringLiteral("/dravik-raroz.cfg"); }

    /// The session's environment, with @p extra on top.
    QProcessEnvironment environment(const QMap<QString, QString> &extra = {}) const
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("DRAVIK_REGISTRY_HKCU"), home.filePath(QStringLiteral("registry/hkcu.json")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
        // No update check leaves the machine.
        env.insert(QStringLiteral("TBK_UPDATE_URL"), QStringLiteral("http://./"));
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    std::unique_ptr<QProcess> start(const QStringList &arguments, const QMap<QString, QString> &extra = {}) const
    {
        // What an earlier run reported would pass for this run's windows until the program
        // writes its own report.
        const QString report = extra.value(QStringLiteral("DRAVIK_WINDOW_REPORT"));
        if (!report.isEmpty())
            QFile::remove(report);
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment(extra));
        process->setWorkingDirectory(home.path());
        process->start(_program, arguments);
        process->waitForStarted(processTimeoutMs);
        return process;
    }

    struct Outcome
    {
        int exitCode = -2;
        QString out;
        QString err;
    };
    /// Runs the program to its end with @p input on its standard input (and @p extra in
    /// its environment).
    Outcome run(
        const QStringList &arguments, const QByteArray &input = {}, const QMap<QString, QString> &extra = {}) const
    {
        auto process = start(arguments, extra);
        if (!input.isEmpty())
            process->write(input);
        process->closeWriteChannel();
        Outcome outcome;
        if (!endedServing(process.get(), processTimeoutMs) || process->exitStatus() != QProcess::NormalExit)
            return outcome;
        outcome.exitCode = process->exitCode();
        outcome.out = QString::fromUtf8(process->readAllStandardOutput());
        outcome.err = QString::fromUtf8(process->readAllStandardError());
        return outcome;
    }

private:
    QString _program;
};

/// Whether `process` has ended, waiting up to `ms`. QProcess::waitForFinished answers false
/// for a process whose end an event loop has already taken in (a `run`, which waits with the
/// event loop running, or a QTRY_* wait), and "--quit" often ends the running instance
/// before the start that sent it ends.
inline bool ended(QProcess *process, int ms = ProgramSession::processTimeoutMs)
{
    return process->state() == QProcess::NotRunning || process->waitForFinished(ms);
}
inline bool ended(const std::unique_ptr<QProcess> &process, int ms = ProgramSession::processTimeoutMs)
{
    return ended(process.get(), ms);
}

} // namespace GuiTest
} // namespace TBK
