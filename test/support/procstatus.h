#pragma once

// A figure of a process's /proc status, for tests that bound what a process holds.

#include <QByteArray>
#include <QFile>
#include <QString>

/// A figure of the /proc status at @p statusPath ("/proc/self/status", "/proc/<pid>/status")
/// such as "VmHWM" (the most memory the process has held) or "VmSize" (its address space),
/// in bytes; -1 when it cannot be read.
inline qint64 procStatusFigure(const QString &statusPath, const QByteArray &name)
{
    QFile status(statusPath);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}
