#pragma once

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace TestSupport {

/// Runs one test function of the running test program again in a child process
/// with extra environment variables, for switches the code reads once per process.
/// True when the child's test function passed.
inline bool runTestFunctionInChild(const QString &function, const QMap<QString, QString> &environment)
{
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {function});
    return child.waitForFinished(120000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

} // namespace TestSupport
