// Settings location and version migration of the application's start-up.
#include "application.h"

#include "accounts/accountmanager.h"

#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "filesystembase.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QStandardPaths>
#include <QVersionNumber>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcApplication)

namespace TBK {

namespace {
QString withoutTrailingSlash(QString path)
{
    if (path.endsWith(QLatin1Char('/')) && path.size() > 1)
        path.chop(1);
    return path;
}

bool sameFolder(const QString &a, const QString &b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    const QString cb = QFileInfo(b).canonicalFilePath();
    return !ca.isEmpty() && ca == cb;
}

// File names inside the program's own markup, one a line.
QString escapedLines(const QStringList &lines)
{
    QStringList escaped;
    for (const auto &line : lines)
        escaped << Utility::escape(line);
    return escaped.join(QStringLiteral("<br>"));
}
} // namespace

void Application::setupConfigFile()
{
    // Settings an earlier version kept in the data folder. The settings file exists in
    // the configuration folder (or this would not run), so that folder is live: it is
    // never replaced by the old one; only settings files it lacks are moved over.
    const QString oldDir = withoutTrailingSlash(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    const QFileInfo oldInfo(oldDir);
    if (!oldInfo.isDir() || oldInfo.isSymLink())
        return;
    const QString confDir = withoutTrailingSlash(ConfigFile().configPath());
    if (sameFolder(oldDir, confDir))
        return;
    if (!QFileInfo(confDir).isDir()) {
        // A missing configuration folder can take the old one as a whole.
        qCInfo(lcApplication) << "Migrating old config from" << oldDir << "to" << confDir;
        if (QDir().rename(oldDir, confDir))
            return;
        qCWarning(lcApplication) << "Failed to move the old config directory to its new location (" << oldDir << "to"
                                 << confDir << ")";
        if (!QDir().mkdir(confDir))
            return;
    }
    // Only settings, and only those the configuration folder lacks (the copy made when
    // it was set up leaves the old ones in place): the folders' run logs live in the
    // data folder to this day.
    QStringList files = QDir(oldDir).entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden);
    files.erase(std::remove_if(files.begin(), files.end(),
                    [&confDir](const QString &name) {
                        return !ConfigFile::isSettingsFileName(name) ||
                            QFileInfo(confDir + QLatin1Char('/') + name).exists() ||
                            QFileInfo(confDir + QLatin1Char('/') + name).isSymLink();
                    }),
        files.end());
    // The data folder stays for the run logs: only a start that moves something says so.
    if (files.isEmpty())
        return;
    qCInfo(lcApplication) << "Migrating old config from" << oldDir << "to" << confDir;
    qCInfo(lcApplication) << "Will move the individual files" << files;
    for (const QString &name : files) {
        QString error;
        // Never replaces a file of the configuration folder.
        if (!FileSystem::rename(oldDir + QLatin1Char('/') + name, confDir + QLatin1Char('/') + name, &error))
            qCWarning(lcApplication) << "Fallback move of " << name << "also failed" << error;
    }
}

bool Application::configVersionMigration()
{
    // Keys a newer client wrote, to delete or to ignore.
    QStringList deleteKeys;
    QStringList ignoreKeys;
    AccountManager::newerVersionSettingsKeys(&deleteKeys, &ignoreKeys);
    FolderMan::collectBackwardMigrationKeys(&deleteKeys, &ignoreKeys);

    ConfigFile configFile;
    Theme *theme = Theme::instance();
    const QVersionNumber currentVersion = QVersionNumber::fromString(theme->version());
    const QVersionNumber previousVersion = QVersionNumber::fromString(configFile.clientVersionString());
    const bool versionChanged = previousVersion != currentVersion;
    const bool downgrading = previousVersion > currentVersion;

    // Keys of a newer client are only ever deleted after the question: with the question
    // switched off they leave this version's start with nothing to migrate. Run for them
    // anyway, the migration backed the settings up at every start, for as long as the
    // settings held such keys.
    if (!versionChanged && (deleteKeys.isEmpty() || !configFile.showConfigBackupWarning()))
        return true;

    // Every settings file is backed up before anything in it changes. A file whose
    // backup could not be written is left as it is, and no key is deleted without
    // a backup of the settings file.
    QStringList backupFilesList;
    bool settingsFileBackedUp = false;
    const QDir configDir(configFile.configPath());
    const QString settingsFile = configFile.configFile();
    const auto cfgFiles = configDir.entryInfoList({QStringLiteral("*.cfg")}, QDir::Files | QDir::NoSymLinks);
    for (const QFileInfo &file : cfgFiles) {
        const QString backupFile = configFile.backup(file.fileName());
        if (!QFileInfo::exists(backupFile))
            continue;
        backupFilesList.append(backupFile);
        if (file.absoluteFilePath() == settingsFile) {
            settingsFileBackedUp = true;
        } else {
            QString error;
            if (!FileSystem::rename(file.absoluteFilePath(), settingsFile, &error))
                qCWarning(lcApplication) << "Failed to rename configuration file from" << file.absoluteFilePath()
                                         << "to" << settingsFile << error;
        }
    }

    configFile.setLaunchOnSystemStartup(configFile.launchOnSystemStartup());
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), configFile.launchOnSystemStartup());

    if (configFile.showConfigBackupWarning() && !backupFilesList.isEmpty()) {
        const QString versionText =
            downgrading ? tr("newer", "newer software version") : tr("older", "older software version");
        UserPrompt::Request question;
        question.kind = UserPrompt::Kind::Warning;
        question.title = QStringLiteral("DravikRaroz");
        question.text = tr("Some settings were configured in %1 versions of this client and "
                           "use features that are not available in this version.<br>"
                           "<br>"
                           "Continuing will mean <b>%2 these settings</b>.<br>"
                           "<br>"
                           "The current configuration file was already backed up to <i>%3</i>.")
                            .arg(versionText, deleteKeys.isEmpty() ? tr("ignoring") : tr("deleting"),
                                escapedLines(backupFilesList));
        question.textFormat = Qt::RichText;
        question.buttons = QStringList {tr("Quit"), tr("Continue")};
        question.escapeButton = 0;
        if (!deleteKeys.isEmpty())
            question.deletingButton = 1;
        // Asked before the accounts and folders are set up: the start waits for the answer,
        // and nothing it holds can go meanwhile.
        if (UserPrompt::askAndWait(question) != 1)
            return false;
        if (settingsFileBackedUp) {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("foo"));
            settings->endGroup();
            for (const QString &key : qAsConst(deleteKeys))
                settings->remove(key);
        }
    }

    configFile.setClientVersionString(theme->version());
    return true;
}

} // namespace TBK
