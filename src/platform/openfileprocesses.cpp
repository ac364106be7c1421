// Replaces the system's Restart Manager query with a scan of /proc/<pid>/fd for the file's device and inode.

#include "platform/openfileprocesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>

namespace TBK {
namespace Platform {

namespace {
// Finds open files by walking the numeric folders in /proc and calling stat on the entries of
// their fd folders. One entry point collects the device and inode pairs for later look-ups; the
// other compares them with a single file and names the matching processes. No state is kept
// between calls, so a result is a snapshot that can be outdated as soon as it is returned. A
// folder the caller may not read lists as empty and contributes nothing.
bool holdsFile(const QString &fdDir, dev_t device, ino_t inode)
{
    const auto fds = QDir(fdDir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const auto &fd : fds) {
        struct stat st
        {
        };
        // stat follows the descriptor's link to the open file itself, so renamed or
        // hard-linked paths still match.
        if (::stat(QFile::encodeName(fdDir + QLatin1Char('/') + fd).constData(), &st) == 0 && st.st_dev == device &&
            st.st_ino == inode) {
            return true;
        }
    }
    return false;
}

// Prefers the link to the program image and falls back to the short command name, because comm
// stays readable where the exe link of another user's process is not. Empty when both fail, for
// example after the process has ended.
QString executableOf(const QString &procDir)
{
    auto exe = QFile::symLinkTarget(procDir + QStringLiteral("/exe"));
    if (!exe.isEmpty()) {
        // Linux appends this mark once the program file was removed or replaced, so "/usr/bin/app
        // (deleted)" is cut back to "/usr/bin/app".
        const auto deleted = QStringLiteral(" (deleted)");
        if (exe.endsWith(deleted))
            exe.chop(deleted.size());
        return exe;
    }
    QFile comm(procDir + QStringLiteral("/comm"));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromLocal8Bit(comm.readAll()).trimmed();
    return QString();
}
} // namespace

QSet<QPair<quint64, quint64>> openFileIdentities()
{
    QSet<QPair<quint64, quint64>> result;
    const auto procEntries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const auto &entry : procEntries) {
        bool ok = false;
        // Process folders have purely numeric names: "1234" converts, "self" and "sys" do not.
        entry.toUInt(&ok);
        if (!ok)
            continue;
        const QString fdDir = QStringLiteral("/proc/") + entry + QStringLiteral("/fd");
        const auto fds = QDir(fdDir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        for (const auto &fd : fds) {
            struct stat st
            {
            };
            if (::stat(QFile::encodeName(fdDir + QLatin1Char('/') + fd).constData(), &st) == 0)
                result.insert({quint64(st.st_dev), quint64(st.st_ino)});
        }
    }
    return result;
}

QVector<OpenFileHolder> processesHoldingFile(const QString &filePath)
{
    QVector<OpenFileHolder> result;
    struct stat target
    {
    };
    if (filePath.isEmpty() || ::stat(QFile::encodeName(filePath).constData(), &target) != 0)
        return result;

    const auto procEntries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVector<quint32> pids;
    for (const auto &entry : procEntries) {
        bool ok = false;
        const auto pid = entry.toUInt(&ok);
        if (ok)
            pids.append(pid);
    }
    // The listing is ordered as text, which puts 10 before 9; sorting the numbers gives ascending
    // process ids.
    std::sort(pids.begin(), pids.end());

    for (const auto pid : qAsConst(pids)) {
        const auto procDir = QStringLiteral("/proc/%1").arg(pid);
        if (!holdsFile(procDir + QStringLiteral("/fd"), target.st_dev, target.st_ino))
            continue;
        const auto exe = executableOf(procDir);
        if (!exe.isEmpty())
            result.append(OpenFileHolder {pid, exe});
    }
    return result;
}

} // namespace Platform
} // namespace TBK
