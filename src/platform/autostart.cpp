// Replaces the per-user and machine-wide "Run" registry keys with XDG autostart desktop entries.

#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

namespace TBK {
namespace Platform {

Q_LOGGING_CATEGORY(lcAutostart, "pellaris.platform.autostart", QtInfoMsg)

namespace {
QString entryFileName(const QString &appName)
{
    return appName + QStringLiteral(".desktop");
}

// An entry counts unless it says it is hidden or switched off.
bool isEnabledEntry(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    while (!file.atEnd()) {
        const auto line = QString::fromUtf8(file.readLine()).trimmed();
        if (line == QLatin1String("Hidden=true") || line == QLatin1String("X-GNOME-Autostart-enabled=false"))
            return false;
    }
    return true;
}

// Exec quoting of desktop entries: the path in double quotes, with the quoting
// characters escaped, and then the string-value escape of backslashes.
QString quotedExec(const QString &executable)
{
    QString quoted;
    for (const auto c : executable) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The string-value escape of desktop entries.
QString escapedString(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return escaped;
}

bool hasControlCharacters(const QString &text)
{
    for (const auto c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}
} // namespace

QString userAutostartFile(const QString &appName)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/") +
        entryFileName(appName);
}

bool hasUserAutostart(const QString &appName)
{
    return isEnabledEntry(userAutostartFile(appName));
}

bool hasSystemAutostart(const QString &appName)
{
    auto dirs = qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (dirs.isEmpty())
        dirs.append(QStringLiteral("/etc/xdg"));
    const QString relativeName = QStringLiteral("/autostart/") + entryFileName(appName);
    for (const auto &dir : qAsConst(dirs)) {
        const QString file = dir + relativeName;
        if (QFileInfo::exists(file))
            return isEnabledEntry(file);
    }
    return false;
}

bool setUserAutostart(const QString &appName, const QString &displayName, const QString &executable, bool enable,
    const QString &icon, const QString &comment)
{
    const auto fileName = userAutostartFile(appName);
    const auto name = displayName.isEmpty() ? appName : displayName;
    // A line break would start a new key in the entry.
    if (hasControlCharacters(name) || hasControlCharacters(icon) || hasControlCharacters(comment) ||
        (enable && hasControlCharacters(executable))) {
        qCWarning(lcAutostart) << "Refusing to write an autostart entry for" << executable;
        return false;
    }
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    // QSaveFile would write through a link to wherever it points.
    if (QFileInfo(fileName).isSymLink() && !QFile::remove(fileName)) {
        qCWarning(lcAutostart) << "Could not remove the link at" << fileName;
        return false;
    }
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qCWarning(lcAutostart) << "Could not write autostart entry" << fileName << file.errorString();
        return false;
    }
    // Switched off, the user's entry stays as a hidden one: an entry of the same name
    // in a system folder (/etc/xdg/autostart) would otherwise start the program again.
    QString content = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\n").arg(escapedString(name));
    if (!comment.isEmpty())
        content += QStringLiteral("Comment=%1\n").arg(escapedString(comment));
    if (!icon.isEmpty())
        content += QStringLiteral("Icon=%1\n").arg(escapedString(icon));
    if (enable) {
        content += QStringLiteral("TryExec=%1\nExec=%2\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
                       .arg(escapedString(executable), quotedExec(executable));
    } else {
        content += QStringLiteral("Hidden=true\n");
    }
    file.write(content.toUtf8());
    if (!file.commit()) {
        qCWarning(lcAutostart) << "Could not write autostart entry" << fileName << file.errorString();
        return false;
    }
    return true;
}

} // namespace Platform
} // namespace TBK
