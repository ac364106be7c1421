#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

namespace TBK {

/// One file copied into a debug archive.
struct DebugArchiveEntry
{
    QString localPath;
    QString archivePath;
};

/**
 * The debug archive the General page writes for support: the settings file, the logs,
 * the journals of the synced folders, the program's command line and its build
 * information, in one ZIP file. No secret goes in: values of options and settings
 * that name a password, secret or token are replaced, and so is a password inside a
 * URL.
 */
namespace DebugArchive {

/// The files to copy, in archive order: the settings file, the logs, the journals.
QList<DebugArchiveEntry> entries();
/// The command line as it goes into the archive, secrets replaced.
QString redactedArguments(const QStringList &arguments);
/// The settings file's content as it goes into the archive, secrets removed.
QByteArray redactedSettings(const QByteArray &content);
/// Writes the archive; false with `error` set when any part could not be written
/// (the file is then left as it was).
bool write(const QString &fileName, QString *error = nullptr);

} // namespace DebugArchive
} // namespace TBK
