/*
 * Builds one ZIP file for support, with write() as the driver. It asks entries() for the files to
 * copy, passes the first through redactedSettings(), adds the others with addLocalFile(), and then
 * writes two generated texts, one of them from redactedArguments(). Both redacting functions rest
 * on the same two helpers, one judging a name and one rewriting a URL, so a change to either
 * helper alters both outputs.
 */
#include "settings/debugarchive.h"

#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "filesystembase.h"
#include "folders/folder.h"
#include "folders/folderman.h"

#include <KZip>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QUrl>

namespace TBK {
namespace DebugArchive {

namespace {
const QString redacted = QStringLiteral("<redacted>");

// Names of options and settings keys whose values are secrets.
bool namesSecret(const QString &name)
{
    // The words match anywhere in the name and in any case, so "--authToken" counts. So loose a
    // match also takes the value of a harmless name such as "compass".
    static const QRegularExpression secretName(
        QStringLiteral("pass|secret|token|mnemonic|privatekey|private_key"), QRegularExpression::CaseInsensitiveOption);
    return secretName.match(name).hasMatch();
}

// A URL with a password in it keeps everything but the password.
QString withoutUrlPassword(const QString &text)
{
    // Text without a scheme or a password, or that is no strict URL, comes back exactly as given.
    // redactedSettings() relies on that to see whether a value changed.
    const QUrl url(text, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty() && !url.password().isEmpty()) {
        QUrl clean = url;
        clean.setPassword(redacted);
        return clean.toString();
    }
    return text;
}

bool writeGenerated(KZip &zip, const QString &name, const QByteArray &data)
{
    return zip.writeFile(name, data, 0100644, QString(), QString());
}
} // namespace

QString redactedArguments(const QStringList &arguments)
{
    QStringList out;
    bool nextIsSecret = false;
    // The flag carries over from an option to the word after it. "--token abc" arrives as two
    // arguments and becomes "--token <redacted>", while "--token=abc" is dealt with in one pass
    // and becomes "--token=<redacted>".
    for (const auto &arg : arguments) {
        if (nextIsSecret && !arg.startsWith(QLatin1String("--"))) {
            out << redacted;
            nextIsSecret = false;
            continue;
        }
        nextIsSecret = false;
        if (arg.startsWith(QLatin1Char('-'))) {
            const int eq = arg.indexOf(QLatin1Char('='));
            const QString name = eq < 0 ? arg : arg.left(eq);
            if (namesSecret(name)) {
                if (eq < 0) {
                    out << arg;
                    nextIsSecret = true;
                } else {
                    out << name + QLatin1Char('=') + redacted;
                }
                continue;
            }
            // An option with a harmless name can still hold a URL. Only the part after the first
            // equals sign is tested, because the whole argument would not parse as one.
            if (eq >= 0) {
                out << name + QLatin1Char('=') + withoutUrlPassword(arg.mid(eq + 1));
                continue;
            }
        }
        out << withoutUrlPassword(arg);
    }
    return out.join(QLatin1Char(' '));
}

QByteArray redactedSettings(const QByteArray &content)
{
    QList<QByteArray> lines = content.split('\n');
    for (auto &line : lines) {
        const int eq = line.indexOf('=');
        // A line with no equals sign, with nothing before it, or that opens a section holds no key
        // and passes through untouched. In "token=a=b" the first sign splits, so the whole "a=b"
        // is replaced.
        if (eq <= 0 || line.startsWith('[')) {
            continue;
        }
        const QString key = QString::fromUtf8(line.left(eq));
        if (namesSecret(key)) {
            line = line.left(eq + 1) + redacted.toUtf8();
            continue;
        }
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        const QString clean = withoutUrlPassword(value);
        if (clean != value) {
            line = line.left(eq + 1) + clean.toUtf8();
        }
    }
    return lines.join('\n');
}

QList<DebugArchiveEntry> entries()
{
    QList<DebugArchiveEntry> result;
    ConfigFile cfg;
    const QFileInfo settingsFile(cfg.configFile());
    // Must stay the first entry: write() knows the settings file only by index 0, and a file put
    // before it would be redacted in its place.
    result.append({settingsFile.absoluteFilePath(), settingsFile.fileName()});

    auto *logger = Logger::instance();
    const QString logDir = logger ? logger->logDir() : QString();
    const QString logFile = logger ? logger->logFile() : QString();
    // The folder takes precedence over the single file. Without a logger both names are empty and
    // no log is listed.
    if (!logDir.isEmpty()) {
        // Regular files directly in the folder; a link could point anywhere.
        const QDir dir(logDir);
        for (const auto &info : dir.entryInfoList(QDir::Files | QDir::NoSymLinks)) {
            result.append({info.absoluteFilePath(), QStringLiteral("logs/") + info.fileName()});
        }
    } else if (!logFile.isEmpty() && logFile != QLatin1String("-")) {
        const QFileInfo info(logFile);
        result.append({info.absoluteFilePath(), info.fileName()});
    }

    if (auto *folderMan = FolderMan::instance()) {
        for (auto *folder : folderMan->map()) {
            const QFileInfo journal(folder->journalDb().databaseFilePath());
            result.append({journal.absoluteFilePath(), journal.fileName()});
        }
    }
    return result;
}

bool write(const QString &fileName, QString *error)
{
    QString err;
    const auto fail = [&](const QString &message) {
        if (error) {
            *error = message;
        }
        return false;
    };
    const QFileInfo target(fileName);
    if (!QFileInfo(target.absolutePath()).isWritable()) {
        return fail(QCoreApplication::translate(
            "TBK::GeneralSettings", "Could not create debug archive in selected location!"));
    }

    // The archive goes to a temporary file beside the target that replaces it only when
    // every entry was written: a failed archive never leaves a half file behind. The
    // temporary file is created readable by the user alone: logs and journals are the
    // user's business.
    QTemporaryFile tmp(target.absolutePath() + QStringLiteral("/.debug-archive-XXXXXX.part"));
    if (!tmp.open()) {
        return fail(tmp.errorString());
    }
    bool ok = true;
    {
        KZip zip(&tmp);
        if (!zip.open(QIODevice::WriteOnly)) {
            return fail(zip.errorString());
        }
        const auto list = entries();
        for (int i = 0; ok && i < list.size(); ++i) {
            const auto &entry = list.at(i);
            if (i == 0) {
                // The settings file goes in without its secrets.
                QFile settings(entry.localPath);
                if (settings.open(QIODevice::ReadOnly)) {
                    ok = zip.writeFile(entry.archivePath, redactedSettings(settings.readAll()), 0100600);
                }
                continue;
            }
            if (!QFileInfo::exists(entry.localPath)) {
                continue; // a log rotated away meanwhile
            }
            ok = zip.addLocalFile(entry.localPath, entry.archivePath);
            if (!ok) {
                err = QCoreApplication::translate("TBK::GeneralSettings", "Could not add %1 to the archive.")
                          .arg(entry.localPath);
            }
        }
        ok = ok &&
            writeGenerated(zip, QStringLiteral("__pellaris_client_parameters.txt"),
                redactedArguments(QCoreApplication::arguments()).toUtf8());
        ok = ok &&
            writeGenerated(zip, QStringLiteral("__pellaris_client_buildinfo.txt"),
                (Theme::instance()->aboutInfo() + QStringLiteral("\n\n") + Theme::instance()->aboutDetails()).toUtf8());
        // Closing the archive writes its directory and closes the temporary file.
        if (!zip.close()) {
            ok = false;
        }
        // A message set for a failing local file names that file and is kept; other failures take
        // the text of the ZIP object.
        if (!ok && err.isEmpty()) {
            err = zip.errorString();
        }
    }
    if (!ok) {
        return fail(err);
    }
    // Sync comes before the rename, so the old file at the target is replaced only after that step
    // succeeded. If either fails, tmp deletes its file when it goes out of scope.
    if (!FileSystem::syncFileData(tmp.fileName(), &err) ||
        !FileSystem::uncheckedRenameReplace(tmp.fileName(), fileName, &err)) {
        return fail(err);
    }
    // After the rename the temporary name belongs to nothing, so the destructor must not try to
    // delete it.
    tmp.setAutoRemove(false);
    return true;
}

} // namespace DebugArchive
} // namespace TBK
