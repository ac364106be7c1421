/*
 * Resolves a name to an existing path below a folder and judges whether opening a path could start
 * a program, both by asking the disk afresh at each call without keeping any state.
 */
#include "activitypaths.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>

namespace TBK {

QString ActivityPaths::resolveInsideFolder(const QString &folderPath, const QString &relativePath)
{
    if (folderPath.isEmpty() || relativePath.contains(QChar(0)) || relativePath.contains(QLatin1Char('\\')))
        return QString();
    // Empty parts vanish, so "a//b/" becomes "a/b", and an empty name stands for the folder
    // itself.
    const QStringList parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const auto &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return QString();
    }
    const QString root = QFileInfo(folderPath).canonicalFilePath();
    if (root.isEmpty())
        return QString();
    const QFileInfo target(root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    const QString canonical = target.canonicalFilePath();
    if (canonical.isEmpty())
        return QString();
    // The added slash keeps siblings out: for root "/s/Docs", the path "/s/Docs2/a" fails the
    // prefix test.
    const QString rootWithSlash = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (canonical != root && !canonical.startsWith(rootWithSlash))
        return QString();
    return canonical;
}

bool ActivityPaths::couldRunWhenOpened(const QString &path)
{
    const QFileInfo info(path);
    // Folders come first because on Unix they usually carry the execute bit, which isExecutable
    // would report.
    if (info.isDir())
        return false;
    if (info.isExecutable())
        return true;
    static const char *const launchers[] = {"application/x-desktop", "application/x-executable",
        "application/x-sharedlib", "application/x-shellscript", "application/x-ms-dos-executable",
        "application/x-msdownload", "application/vnd.microsoft.portable-executable", "application/x-perl",
        "text/x-python", "application/x-python-code", "application/x-java-archive", "application/x-jar",
        "application/vnd.appimage", "application/x-iso9660-appimage", "application/x-deb", "application/x-rpm",
        "application/x-flatpak", "application/x-flatpakref"};
    const QMimeDatabase db;
    // Name and content are judged apart, so a script with a harmless extension can still match by
    // content; inherits also covers subtypes of a listed type.
    const QMimeType byName = db.mimeTypeForFile(info, QMimeDatabase::MatchExtension);
    const QMimeType byContent = db.mimeTypeForFile(info, QMimeDatabase::MatchContent);
    for (const char *launcher : launchers) {
        const QLatin1String name(launcher);
        if (byName.inherits(name) || byContent.inherits(name))
            return true;
    }
    return false;
}

} // namespace TBK
