#pragma once

// Replaces the system's Restart Manager query with a scan of /proc/<pid>/fd for the file's device and inode.

#include "dodadlib.h"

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

} // namespace Platform
} // namespace TBK
