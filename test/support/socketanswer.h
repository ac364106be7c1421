#pragma once

// How long a program's socket API takes to answer, as a file manager asks it: for tests and
// benchmarks that bound or measure what holds the program's GUI thread.

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QString>

/// How long the program's socket (at @p socketPath) takes to answer the file manager's
/// "VERSION:" on a new connection, in milliseconds; -1 when no answer came within
/// @p withinMs.
inline qint64 socketAnswerMs(const QString &socketPath, int withinMs)
{
    QElapsedTimer timer;
    timer.start();
    QLocalSocket fileManager;
    fileManager.connectToServer(socketPath);
    if (!fileManager.waitForConnected(withinMs))
        return -1;
    fileManager.write("VERSION:\n");
    while (timer.elapsed() < withinMs) {
        while (fileManager.canReadLine()) {
            if (fileManager.readLine().startsWith("VERSION:"))
                return timer.elapsed();
        }
        if (fileManager.state() != QLocalSocket::ConnectedState)
            return -1;
        fileManager.waitForReadyRead(int(qMax<qint64>(1, withinMs - timer.elapsed())));
    }
    return -1;
}
