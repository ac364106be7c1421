#pragma once

// Replaces the system's Restart Manager query with a scan of /proc/<pid>/fd for the file's device and inode.

#include "dodadlib.h"

#include <QPair>
#include <QSet>
#include <QString>
#include <QVector>

namespace TBK {
namespace Platform {

struct OpenFileHolder
{
    quint32 pid = 0;
    QString executablePath; // full path of the process image, or its command name when unreadable
};

/// The processes (visible to the caller) with an open descriptor on the file, in
/// ascending process-id order. A missing file yields an empty list.
DODAD_EXPORT QVector<OpenFileHolder> processesHoldingFile(const QString &filePath);

/// The (device, inode) of every file a process visible to the caller holds open: one scan
/// for asking about many files at once.
DODAD_EXPORT QSet<QPair<quint64, quint64>> openFileIdentities();

} // namespace Platform
} // namespace TBK
