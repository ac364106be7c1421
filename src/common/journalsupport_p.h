#pragma once

// Internal helpers of the journal and its SQL layer, kept until the shared
// assertion macros and file-system helpers of the base library are available.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStorageInfo>
#include <QThread>

#include <cstdlib>

// A broken invariant: logged at critical level, the process goes on.
#define JOURNAL_ASSERT(cond)                                                                                           \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            qCritical("ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);                                \
    } while (false)

// A programming error that must not go on: logged as fatal, which ends the process.
#define JOURNAL_ENFORCE(cond, message)                                                                                 \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            qFatal("ENFORCE: \"%s\" in file %s, line %d: %s", #cond, __FILE__, __LINE__, message);                     \
    } while (false)

namespace TBK {
namespace JournalSupport {

inline void usleep(int usec)
{
    QThread::usleep(static_cast<unsigned long>(usec));
}

inline qint64 freeDiskSpace(const QString &path)
{
    QStorageInfo info(path);
    if (!info.isValid())
        return -1;
    return info.bytesAvailable();
}

inline bool fileExists(const QString &fileName)
{
    return QFileInfo::exists(fileName);
}

inline bool removeFile(const QString &fileName, QString *errorString = nullptr)
{
    QFile f(fileName);
    if (!f.remove()) {
        if (errorString)
            *errorString = f.errorString();
        return false;
    }
    return true;
}

} // namespace JournalSupport
} // namespace TBK
