#pragma once

// How long a program's socket API takes to answer, as a file manager asks it: for tests and
// benchmarks that bound or measure what holds the program's GUI thread.

#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QPair>
#include <QString>

/// How long the program's socket (at @p socketPath) takes to answer the file manager's
/// "VERSION:" on a new connection, in milliseconds; -1 when no answer came within
/// @p withinMs, with what happened instead in *@p failure (a refused connection, say,
/// comes at once).
inline qint64 socketAnswerMs(const QString &socketPath, int withinMs, QString *failure = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    QLocalSocket fileManager;
    const auto failed = [&](const QString &what) {
        if (failure)
            *failure = QStringLiteral("%1 after %2 ms").arg(what).arg(timer.elapsed());
        return qint64(-1);
    };
    fileManager.connectToServer(socketPath);
    if (!fileManager.waitForConnected(withinMs))
        return failed(QStringLiteral("not connected (%1)").arg(fileManager.errorString()));
    fileManager.write("VERSION:\n");
    while (timer.elapsed() < withinMs) {
        while (fileManager.canReadLine()) {
            if (fileManager.readLine().startsWith("VERSION:"))
                return timer.elapsed();
        }
        if (fileManager.state() != QLocalSocket::ConnectedState)
            return failed(QStringLiteral("closed unanswered (%1)").arg(fileManager.errorString()));
        fileManager.waitForReadyRead(int(qMax<qint64>(1, withinMs - timer.elapsed())));
    }
    return failed(QStringLiteral("no answer"));
}

/// How long the main thread of the process @p pid has run and has waited to run (ready,
/// while the processors ran others), in ms, as the kernel counts them; {-1, -1} when it
/// cannot be read. A bound on an answer that grows with the waiting measures the program,
/// not how busy the machine is.
inline QPair<qint64, qint64> mainThreadSchedule(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return {-1, -1};
    const QList<QByteArray> figures = file.readAll().simplified().split(' ');
    if (figures.size() < 2)
        return {-1, -1};
    return {figures.at(0).toLongLong() / 1000000, figures.at(1).toLongLong() / 1000000};
}
