// Replaces the system's free-space and volume-information calls with statvfs, statfs and /proc/self/mountinfo.

#include "platform/volumeinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace TBK {
namespace Platform {

namespace {
// Magic numbers from statfs(2). The first three get the names the rest of the client
// knows them by; the others are only used when the mount table cannot be read.
struct KnownFileSystem
{
    quint64 magic;
    const char *name;
};
// Order matters: fileSystemName() compares the first windowsNamedFileSystems rows before it reads
// the mount table, so the FAT32, exFAT and NTFS rows have to stay in front.
constexpr KnownFileSystem knownFileSystems[] = {
    {0x4d44, "FAT32"}, // msdos and vfat
    {0x2011BAB0, "exFAT"},
    {0x5346544e, "NTFS"}, // ntfs and ntfs3
    {0xEF53, "ext4"}, // ext2, ext3 and ext4 share one magic number
    {0x01021994, "tmpfs"},
    {0x9123683E, "btrfs"},
    {0x58465342, "xfs"},
    {0x794c7630, "overlay"},
};
constexpr int windowsNamedFileSystems = 3;

// Climbs from the cleaned path to the first ancestor that exists and resolves its symbolic links,
// the form mountTypeOf() needs for comparing with mount points. With only /home/a present,
// /home/a/new/x.txt gives /home/a. A link whose target is missing counts as absent. A path that is
// its own parent ends the climb with an empty result.
QString nearestExistingPath(const QString &path)
{
    QString current = QDir::cleanPath(path);
    while (!QFileInfo::exists(current)) {
        const auto parent = QFileInfo(current).path();
        if (parent == current)
            return QString();
        current = parent;
    }
    return QFileInfo(current).canonicalFilePath();
}

// Turns "My\040Disk" into "My Disk": octal 040 is 32, the space. A backslash that no octal number
// follows is copied as it stands.
QString unescapeMountField(const QString &field)
{
    // mountinfo writes space, tab, newline and backslash as three octal digits.
    QString out;
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == QLatin1Char('\\') && i + 3 < field.size()) {
            bool ok = false;
            const auto code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(QChar(code));
                i += 3;
                continue;
            }
        }
        out.append(field.at(i));
    }
    return out;
}

// The type of the mount with the longest mount point that contains the path.
QString mountTypeOf(const QString &canonicalPath)
{
    QFile mountinfo(QStringLiteral("/proc/self/mountinfo"));
    if (!mountinfo.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QString bestType;
    int bestLength = -1;
    const auto lines = QString::fromLocal8Bit(mountinfo.readAll()).split(QLatin1Char('\n'));
    for (const auto &line : lines) {
        const auto fields = line.split(QLatin1Char(' '));
        // The number of fields before the "-" varies, so the type is found from the separator,
        // while the mount point sits at the fixed index 4.
        const auto separator = fields.indexOf(QStringLiteral("-"));
        if (fields.size() < 5 || separator < 0 || separator + 1 >= fields.size())
            continue;
        const auto mountPoint = unescapeMountField(fields.at(4));
        // The added slash keeps /mnt/data from matching /mnt/database. The root needs its own
        // test, because "/" plus a slash starts no canonical path.
        const bool contains = mountPoint == QLatin1String("/") || canonicalPath == mountPoint ||
            canonicalPath.startsWith(mountPoint + QLatin1Char('/'));
        // On equal length the later line wins, so of two mounts on one point the last listed gives
        // the type.
        if (contains && mountPoint.size() >= bestLength) {
            bestLength = mountPoint.size();
            bestType = fields.at(separator + 1);
        }
    }
    return bestType;
}
} // namespace

// Does not climb to an existing parent as fileSystemName() does, so a missing path gives -1. The
// result is blocks times f_frsize: 1000 blocks of 4096 give 4096000 bytes.
qint64 availableDiskSpace(const QString &path)
{
    struct statvfs st
    {
    };
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

QString fileSystemName(const QString &path)
{
    if (!QDir::isAbsolutePath(path))
        return QString();
    const QString forced = qEnvironmentVariable("DRAVIK_TEST_FILESYSTEM_TYPE");
    if (!forced.isEmpty())
        return forced;
    const auto existing = nearestExistingPath(path);
    if (existing.isEmpty())
        return QString();
    struct statfs st
    {
    };
    if (::statfs(QFile::encodeName(existing).constData(), &st) != 0)
        return QString();
    for (int i = 0; i < windowsNamedFileSystems; ++i) {
        if (quint64(st.f_type) == knownFileSystems[i].magic)
            return QString::fromLatin1(knownFileSystems[i].name);
    }
    // The ext family shares one magic number, so the mount table is asked before the remaining
    // rows: an ext3 mount yields "ext3" here, and "ext4" only in the last fallback.
    const auto type = mountTypeOf(existing);
    if (type == QLatin1String("ntfs") || type == QLatin1String("ntfs3"))
        return QStringLiteral("NTFS");
    if (type == QLatin1String("vfat") || type == QLatin1String("msdos"))
        return QStringLiteral("FAT32");
    if (type == QLatin1String("exfat"))
        return QStringLiteral("exFAT");
    if (!type.isEmpty())
        return type;
    for (const auto &known : knownFileSystems) {
        if (quint64(st.f_type) == known.magic)
            return QString::fromLatin1(known.name);
    }
    return QString();
}

// The SMB names have no row in the magic table; they come from the mount table. An empty name,
// meaning unknown, answers false.
bool hasWindowsFileNameRules(const QString &path)
{
    const QString name = fileSystemName(path);
    return name == QLatin1String("FAT32") || name == QLatin1String("exFAT") || name == QLatin1String("NTFS") ||
        name == QLatin1String("cifs") || name == QLatin1String("smb3") || name == QLatin1String("smbfs");
}

int maxFileNameBytes(const QString &path)
{
    constexpr int usual = 255;
    const auto existing = QDir::isAbsolutePath(path) ? nearestExistingPath(path) : QString();
    struct statfs st
    {
    };
    if (existing.isEmpty() || ::statfs(QFile::encodeName(existing).constData(), &st) != 0 || st.f_namelen <= 0)
        return usual;
    // Capped before the narrowing to int.
    return int(qMin<qint64>(st.f_namelen, 4096));
}

} // namespace Platform
} // namespace TBK
