/*
 * Reads and writes the program's INI settings file, finds or migrates the folder that holds it,
 * and picks the exclude list. Getters and setters open a short-lived ConfigSettings on
 * configFile(): its constructor keeps a copy of a file that does not parse, its destructor writes
 * pending changes and reports a failed write. A value comes from the file, else for some settings
 * from the machine's registry defaults, else from the built-in default; a policy, where one is
 * asked for, outranks them. Passwords go to the credential store through blocking helpers. The
 * folder path, the copies kept and the failure state are shared by the whole process.
 */
#include "config/configfile.h"

#include "excludedfiles.h"

#include "asserts.h"
#include "config/keychainchunk.h"
#include "config/theme.h"
#include "dravikversion.h"
#include "filesystembase.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QSaveFile>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>

#include <functional>
#include <limits>

// Set by the build for this file alone, from the installation layout.
#ifndef DRAVIK_CONFIGDIR_FROM_BINDIR
#error "DRAVIK_CONFIGDIR_FROM_BINDIR is not defined: the build sets it for this file"
#endif

using namespace std::chrono_literals;

namespace {

Q_LOGGING_CATEGORY(lcConfigFile, "pellaris.sync.configfile", QtInfoMsg)

const QSet<QString> validUpdateChannels = {QStringLiteral("stable"), QStringLiteral("beta")};

// The names below are the keys in users' settings files, and those read through getValue or
// getPolicySetting name registry values too. Renaming one makes the stored value unreachable, so
// the default silently comes back.
const QString remotePollIntervalC = QStringLiteral("remotePollInterval");
const QString forceSyncIntervalC = QStringLiteral("forceSyncInterval");
const QString fullLocalDiscoveryIntervalC = QStringLiteral("fullLocalDiscoveryInterval");
const QString notificationRefreshIntervalC = QStringLiteral("notificationRefreshInterval");
const QString updateCheckIntervalC = QStringLiteral("updateCheckInterval");
const QString autoUpdateCheckC = QStringLiteral("autoUpdateCheck");
const QString skipUpdateCheckC = QStringLiteral("skipUpdateCheck");
const QString geometryC = QStringLiteral("geometry");
// QSettings takes the part before '/' as a group, so this is the entry "type" in the section
// [Proxy] of the file; registryLocation turns the same part into a sub-key.
const QString proxyTypeC = QStringLiteral("Proxy/type");
const QString proxyHostC = QStringLiteral("Proxy/host");
const QString proxyPortC = QStringLiteral("Proxy/port");
const QString proxyUserC = QStringLiteral("Proxy/user");
const QString proxyPassC = QStringLiteral("Proxy/pass");
const QString proxyNeedsAuthC = QStringLiteral("Proxy/needsAuth");
const QString useDownloadLimitC = QStringLiteral("BWLimit/useDownloadLimit");
const QString useUploadLimitC = QStringLiteral("BWLimit/useUploadLimit");
const QString downloadLimitC = QStringLiteral("BWLimit/downloadLimit");
const QString uploadLimitC = QStringLiteral("BWLimit/uploadLimit");
const QString newBigFolderSizeLimitC = QStringLiteral("newBigFolderSizeLimit");
const QString useNewBigFolderSizeLimitC = QStringLiteral("useNewBigFolderSizeLimit");
const QString notifyExistingFoldersOverLimitC = QStringLiteral("notifyExistingFoldersOverLimit");
const QString stopSyncingExistingFoldersOverLimitC = QStringLiteral("stopSyncingExistingFoldersOverLimit");
const QString confirmExternalStorageC = QStringLiteral("confirmExternalStorage");
const QString moveToTrashC = QStringLiteral("moveToTrash");
const QString forceLoginV2C = QStringLiteral("forceLoginV2");
const QString certPathC = QStringLiteral("http_certificatePath");
const QString certPasswdC = QStringLiteral("http_certificatePasswd");
const QString optionalServerNotificationsC = QStringLiteral("optionalServerNotifications");
const QString showCallNotificationsC = QStringLiteral("showCallNotifications");
const QString updateChannelC = QStringLiteral("updateChannel");
const QString updateSegmentC = QStringLiteral("updateSegment");
const QString excludeFileNameC = QStringLiteral("sync-exclude.lst");

// A stored poll interval under the minimum is replaced by this default, not raised to the minimum;
// see remotePollInterval.
constexpr auto defaultRemotePollInterval = 30s;
constexpr auto minimumRemotePollInterval = 5s;

// Reads a count of milliseconds. The default stands in for a missing key only: text that is no
// number converts to 0, which callers with a lower limit then correct. The count is cast to
// qlonglong because QVariant has no constructor for a plain long, which the count is on 64-bit
// Linux.
std::chrono::milliseconds millisecondsValue(
    const QSettings &settings, const QString &key, std::chrono::milliseconds defaultValue)
{
    return std::chrono::milliseconds(settings.value(key, qlonglong(defaultValue.count())).toLongLong());
}

// Copies the files of `fromDir` that `takeFile` accepts and its sub-folders (whole),
// but those of `skippedFolders`.
bool copyDirRecursive(const QString &fromDir, const QString &toDir, const QStringList &skippedFolders = {},
    const std::function<bool(const QString &)> &takeFile = {})
{
    QDir dir;
    dir.setPath(fromDir);
    const QStringList files = dir.entryList(QDir::Files);
    for (const QString &file : files) {
        // Without takeFile every file is taken; otherwise a file it turns down is passed over and
        // does not count as a failure.
        if (takeFile && !takeFile(file)) {
            continue;
        }
        // QFile::copy does not overwrite: a target that exists ends the copy with false, and what
        // was copied before stays. This is why configPath moves a stale settings file aside first.
        if (!QFile::copy(fromDir + QLatin1Char('/') + file, toDir + QLatin1Char('/') + file)) {
            return false;
        }
    }
    const QStringList subDirs = dir.entryList(QDir::AllDirs | QDir::NoDotAndDotDot);
    for (const QString &subDir : subDirs) {
        if (skippedFolders.contains(subDir)) {
            continue;
        }
        const QString from = fromDir + QLatin1Char('/') + subDir;
        const QString to = toDir + QLatin1Char('/') + subDir;
        // mkpath also succeeds for a folder that is already there, so an existing target folder is
        // filled up, not refused.
        if (!dir.mkpath(to)) {
            return false;
        }
        // The recursion passes on neither the skipped names nor the filter, so both hold for the
        // top level alone. With "logs" skipped, logs is left out, but a folder sub/logs is copied
        // with its files.
        if (!copyDirRecursive(from, to)) {
            return false;
        }
    }
    return true;
}

// A copy of the settings file at `path` as it is now, beside it and named like the
// backups made for version changes; an identical earlier copy is reused. Empty when
// none could be made.
QString keptCopyOf(const QString &path, const QString &version)
{
    const QFileInfo info(path);
    QFile original(path);
    if (!original.open(QIODevice::ReadOnly)) {
        return QString();
    }
    const QByteArray content = original.readAll();
    const QDir folder = info.absoluteDir();
    const auto earlier = folder.entryList({info.fileName() + QStringLiteral(".backup_*")}, QDir::Files);
    for (const QString &name : earlier) {
        QFile backup(folder.filePath(name));
        // Sizes are compared first, so that a backup of another length is not read at all. The
        // match may also be a backup that ConfigFile::backup made, as both use the same name
        // pattern.
        if (backup.size() == content.size() && backup.open(QIODevice::ReadOnly) && backup.readAll() == content) {
            return backup.fileName();
        }
    }
    // An empty version leaves out its "_" as well. QFile::copy refuses an existing target, so if a
    // different copy already has this name from the same second, the result is empty and that copy
    // stays.
    const QString backupPath = QStringLiteral("%1.backup_%2%3")
                                   .arg(path, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")),
                                       version.isEmpty() ? QString() : QLatin1Char('_') + version);
    return QFile::copy(path, backupPath) ? backupPath : QString();
}

QMutex unparsableMutex;
// The files found unparsable by this process, with the copy kept of each (empty when
// none could be made); under unparsableMutex.
QHash<QString, QString> unparsableCopies;
// The first backup of the settings file this process made: a version change backs the
// file up before it changes anything in it, so this is the file as the process found it.
// Under unparsableMutex.
QString settingsFileBackupAsFound;

// A settings file that does not parse would lose its broken lines at the next write:
// a copy is kept first. One copy per state of the file; an unchanged broken file is
// not copied again.
void keepCopyIfUnparsable(const QSettings &settings)
{
    // The file is read on the first access; its status is known only after that.
    settings.contains(QStringLiteral("clientVersion"));
    if (settings.status() != QSettings::FormatError) {
        return;
    }
    const QString path = settings.fileName();
    const QFileInfo info(path);
    static QSet<QString> copied;
    // A state is path, size and modification time, as in "/a/x.cfg|120|5000". A broken file whose
    // size or time has changed is a new state and is looked at again.
    const QString state = path + QLatin1Char('|') + QString::number(info.size()) + QLatin1Char('|') +
        QString::number(info.lastModified().toMSecsSinceEpoch());
    {
        QMutexLocker locker(&unparsableMutex);
        if (copied.contains(state)) {
            return;
        }
        // The state goes in before the copy is made, so that a second settings object opened
        // meanwhile does not copy too. The lock is released for the copying itself, which reads
        // and writes files.
        copied.insert(state);
    }
    const QString copy = keptCopyOf(path, settings.value(QStringLiteral("clientVersion")).toString());
    {
        QMutexLocker locker(&unparsableMutex);
        // An empty copy is recorded as well: takeSettingsFileDamage then still reports the damage,
        // with no copy to name.
        unparsableCopies.insert(path, copy);
    }
    if (!copy.isEmpty()) {
        qCWarning(lcConfigFile) << "Settings file" << path << "could not be parsed; a copy of it is kept in" << copy;
    } else {
        qCWarning(lcConfigFile) << "Settings file" << path << "could not be parsed and no copy could be made";
    }
}

QMutex saveFailureMutex;
// Told when a write of the settings fails; under saveFailureMutex, as is saveFailing.
std::function<void(const QString &)> saveFailureHandler;
// Whether the last write failed: the handler is told once until a write works again.
bool saveFailing = false;

// Turns the status of a settings object into one call of the handler per run of failures. For the
// results failed, failed, written, failed, the handler is called at the first and at the last,
// since the third cleared saveFailing.
void noteSaveResult(const QSettings &settings)
{
    if (settings.status() == QSettings::FormatError) {
        return; // a file that does not parse, told at start; says nothing of the write
    }
    const bool failed = settings.status() == QSettings::AccessError;
    bool newFailure = false;
    std::function<void(const QString &)> handler;
    {
        QMutexLocker locker(&saveFailureMutex);
        newFailure = failed && !saveFailing;
        if (newFailure) {
            // The handler is copied here and called after the lock is gone: it may then open
            // settings or set another handler without a deadlock on this mutex, which is not
            // recursive. saveFailing is already set by then, so a further failure inside the
            // handler is not told again.
            handler = saveFailureHandler;
        }
        saveFailing = failed;
    }
    if (!newFailure) {
        return;
    }
    qCWarning(lcConfigFile) << "The settings could not be written to" << settings.fileName();
    if (handler) {
        handler(settings.fileName());
    }
}

// Every access to the settings file goes through this, so that a file that does
// not parse is copied before anything is written to it, and a write that fails is
// told.
class ConfigSettings : public QSettings
{
public:
    explicit ConfigSettings(const QString &path, QObject *parent = nullptr)
        : QSettings(path, QSettings::IniFormat, parent)
    {
        keepCopyIfUnparsable(*this);
    }

    ~ConfigSettings() override
    {
        // Every settings object of the file shares what is still unwritten, and a write
        // that failed stays so: each object that ends tries it again, and the first
        // failure after a write that worked is told.
        sync();
        // The status has to be read here, after the write: the base class also writes when it is
        // destroyed, but then there is no object left whose status could be asked.
        noteSaveResult(*this);
    }
};

// The folder below $XDG_STATE_HOME (default ~/.local/state) for this application.
QString stateLocation()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME counts as unset, since the result would depend on the folder the
    // program was started in: "state" gives ~/.local/state.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return base + QLatin1Char('/') + TBK::Theme::instance()->appNameGUI();
}

// Secrets live in the operating system's credential store, never in the file.
// The calls block in a local event loop: the callers are plain getters and setters.
bool writeToCredentialStore(const QString &key, const QByteArray &value)
{
    // The job lies on the stack, so it must not delete itself when done; the same holds for the
    // two jobs below. While exec() waits, other events of this thread can be handled, so a caller
    // must not hold a mutex that their handlers could want.
    TBK::KeychainChunk::WriteJob job(key, value);
    job.setAutoDelete(false);
    return job.exec();
}

bool readFromCredentialStore(const QString &key, QString *value)
{
    TBK::KeychainChunk::ReadJob job(key);
    job.setAutoDelete(false);
    // On failure *value is left as it was, so a caller that starts with an empty string still has
    // an empty string.
    if (!job.exec()) {
        return false;
    }
    *value = job.textData();
    return true;
}

void deleteFromCredentialStore(const QString &key)
{
    TBK::KeychainChunk::DeleteJob job(key);
    job.setAutoDelete(false);
    // The result is dropped: callers are not told whether an entry was there or could be deleted.
    job.exec();
}

// The registry key that holds a settings key: groups and the key's parts
// before its last '/' become sub-keys, the last part is the value name.
void registryLocation(
    const QString &root, const QString &group, const QString &key, QString *subKey, QString *valueName)
{
    // Example: root "R", group "a/b" and key "Proxy/type" give the parts a, b, Proxy and type;
    // type becomes the value name and R\a\b\Proxy the sub-key. Empty parts are skipped, so doubled
    // or leading slashes add no sub-key. With no parts at all the value name is empty and the
    // sub-key is the root.
    QStringList parts = group.isEmpty() ? QStringList() : group.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts += key.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    *valueName = parts.isEmpty() ? QString() : parts.takeLast();
    *subKey = root;
    for (const QString &part : qAsConst(parts)) {
        *subKey += QLatin1Char('\\') + part;
    }
}

} // namespace

namespace TBK {

// The configuration folder, shared by all ConfigFile objects. It is empty until setConfDir sets it
// or configPath first works it out; once it is filled, configPath does not try the migration
// again.
QString ConfigFile::_confDir;
// While this is empty, excludeFile gives no path for the legacy scope.
QString ConfigFile::_discoveredLegacyConfigPath;

ConfigFile::ConfigFile()
{
    // The application name picks the standard location of the configuration
    // folder, so it must be set before that folder is first computed.
    QCoreApplication::setApplicationName(Theme::instance()->appNameGUI());
    QSettings::setDefaultFormat(QSettings::IniFormat);
    // No value is read here. Opening the file is enough to run the check for one that does not
    // parse, which is why takeSettingsFileDamage can look for a result right after it constructs a
    // ConfigFile.
    ConfigSettings settings(configFile());
    settings.beginGroup(defaultConnection());
}

// Makes `value` the configuration folder, creating it with its parents if it is missing. An empty
// path, one that cannot be created or one that names a file gives false and leaves the former
// folder in place. It has to run before the first settingsWithGroup, which remembers the file's
// path for the rest of the process.
bool ConfigFile::setConfDir(const QString &value)
{
    QString dirPath = value;
    if (dirPath.isEmpty()) {
        return false;
    }
    QFileInfo fi(dirPath);
    if (!fi.exists()) {
        QDir().mkpath(dirPath);
        // QFileInfo caches what it has read, so it is set again to see the folder just created.
        fi.setFile(dirPath);
    }
    if (fi.exists() && fi.isDir()) {
        dirPath = fi.absoluteFilePath();
        qCInfo(lcConfigFile) << "Using custom config dir " << dirPath;
        _confDir = dirPath;
        return true;
    }
    return false;
}

// Gives the folder in a form to which callers append a file name directly. The first call with no
// folder set picks the standard one and may copy files from the data folder; later calls only read
// _confDir.
QString ConfigFile::configPath() const
{
    if (_confDir.isEmpty()) {
        // Settings belong in the configuration folder ($XDG_CONFIG_HOME). Earlier
        // versions kept them in the data folder: those are copied over once.
        const QString newLocation = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        const QString oldLocation = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        const QString fileName = Theme::instance()->configFileName();
        const QFileInfo newFile(newLocation + QLatin1Char('/') + fileName);
        const QFileInfo oldFile(oldLocation + QLatin1Char('/') + fileName);
        // A configuration folder left from before the data-folder versions holds older
        // settings than the data folder: the newer ones win, the older file is kept aside.
        const bool newFolderMissing = !QFileInfo(newLocation).isDir();
        // Stale means that the old file exists and the new one is missing or older; equal times
        // are not stale. With the old file changed at 200 and the new one at 100, the old one is
        // copied. The copy is not older than its source, so the next start does not copy again.
        const bool newFileStale =
            oldFile.exists() && (!newFile.exists() || newFile.lastModified() < oldFile.lastModified());
        if (QFileInfo(oldLocation).isDir() && (newFolderMissing || newFileStale)) {
            QDir().mkpath(newLocation);
            // The stale file must be out of the way, or QFile::copy would refuse its name and the
            // older settings would stay in use.
            if (newFile.exists()) {
                QFile::rename(newFile.filePath(),
                    newFile.filePath() + QStringLiteral(".backup_") +
                        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")));
            }
            // Whatever could be copied is kept; the old folder stays as it was.
            // The old logs stay behind, and so do the folders' run logs beside the
            // settings: logs have places of their own now.
            copyDirRecursive(oldLocation, newLocation, {QStringLiteral("logs")}, &ConfigFile::isSettingsFileName);
        }
        // Set whether or not the copying worked: a failed copy does not keep the program from
        // using the new folder.
        _confDir = newLocation;
    }
    return Utility::trailingSlashPath(_confDir);
}

QString ConfigFile::configFile() const
{
    return configPath() + Theme::instance()->configFileName();
}

bool ConfigFile::exists()
{
    return QFile::exists(configFile());
}

QString ConfigFile::discoveredLegacyConfigPath()
{
    return _discoveredLegacyConfigPath;
}

void ConfigFile::setDiscoveredLegacyConfigPath(const QString &discoveredLegacyConfigPath)
{
    if (_discoveredLegacyConfigPath == discoveredLegacyConfigPath) {
        return;
    }
    _discoveredLegacyConfigPath = discoveredLegacyConfigPath;
}

QString ConfigFile::defaultConnection() const
{
    return Theme::instance()->appName();
}

// An empty connection name stands for the default one, so an empty group given to storeData or
// retrieveData means the group named after the theme's appName(), not the top level of the file.
QString ConfigFile::connectionGroup(const QString &connection) const
{
    return connection.isEmpty() ? defaultConnection() : connection;
}

// Copies a file of the configuration folder to a name made of its own name, the time and the
// version stored in the settings. A caller that updates clientVersion has to make the backup
// first, or the name carries the new version. The path is returned whether or not the copy could
// be made; a failure is logged.
QString ConfigFile::backup(const QString &fileName) const
{
    const QString baseFilePath = configPath() + fileName;
    const QString version = clientVersionString();
    const QString versionString = version.isEmpty() ? QString() : QLatin1Char('_') + version;
    const QString backupFile =
        QStringLiteral("%1.backup_%2%3")
            .arg(baseFilePath, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")), versionString);

    // An earlier backup of the same second stays as it is. The copy appears whole or
    // not at all, and is closed to other users from the start like the settings file.
    if (QFileInfo::exists(backupFile) || QFileInfo(backupFile).isSymLink()) {
        // A name already taken means that the same file was backed up under the same version
        // within this second. isSymLink is asked separately because exists() follows a link and is
        // false for one whose target is missing.
        return backupFile;
    }
    QFile original(baseFilePath);
    QSaveFile copy(backupFile);
    QString error;
    // The steps stop at the first that fails. Permissions are narrowed before any content is
    // written, and original.error() is looked at after readAll(), which gives shorter data rather
    // than a failure when reading breaks off. Without a commit QSaveFile drops its temporary file,
    // so no half-written backup remains.
    const bool copied = original.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly) &&
        copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        FileSystem::writeAll(copy, original.readAll(), &error) && original.error() == QFileDevice::NoError &&
        FileSystem::commit(copy, &error);
    if (!copied) {
        qCWarning(lcConfigFile) << "Failed to create a backup of the config file" << baseFilePath
                                << (error.isEmpty() ? original.errorString() : error);
    } else if (QFileInfo(baseFilePath) == QFileInfo(configFile())) {
        QMutexLocker locker(&unparsableMutex);
        if (settingsFileBackupAsFound.isEmpty()) {
            settingsFileBackupAsFound = backupFile;
        }
    }
    return backupFile;
}

// The filter configPath uses for the files at the top of the old data folder; sub-folders are not
// put to it. A new kind of file kept beside the settings has to be added here to be carried over.
// "cookies7.db" passes through `between`, "cookies7.db-wal" does not.
bool ConfigFile::isSettingsFileName(const QString &fileName)
{
    const auto between = [&fileName](const char *prefix, const char *suffix) {
        return fileName.startsWith(QLatin1String(prefix)) && fileName.endsWith(QLatin1String(suffix));
    };
    return fileName.endsWith(QLatin1String(".cfg")) || fileName.contains(QLatin1String(".cfg.backup_")) ||
        fileName == excludeFileNameC || fileName == QLatin1String("exclude.lst") || between("cookies", ".db") ||
        between("e2ee-seen-metadata-", ".json") || between(".userdata_", ".db");
}

bool ConfigFile::takeSettingsFileDamage(QString *copy)
{
    // Constructing the ConfigFile may itself find the damage and lock unparsableMutex, so the path
    // is fetched before the lock is taken here.
    const QString path = ConfigFile().configFile();
    QMutexLocker locker(&unparsableMutex);
    const auto it = unparsableCopies.find(path);
    if (it == unparsableCopies.end()) {
        return false;
    }
    // An empty *copy together with true means that the file did not parse and no copy of it could
    // be made.
    if (copy) {
        *copy = *it;
    }
    // The entry is taken out, so the damage is reported once. An unchanged file does not come
    // back, since keepCopyIfUnparsable knows its state already; a broken file with another size or
    // time does.
    unparsableCopies.erase(it);
    return true;
}

QString ConfigFile::keepCopyOfSettingsFile()
{
    const ConfigFile cfg;
    {
        // The file as it is now may have lost what a version change removed or rewrote.
        QMutexLocker locker(&unparsableMutex);
        // The disk is checked too, as the recorded backup may have been deleted since; a copy of
        // the present file is then made instead.
        if (!settingsFileBackupAsFound.isEmpty() && QFileInfo::exists(settingsFileBackupAsFound)) {
            return settingsFileBackupAsFound;
        }
    }
    // This has to stay outside the lock: clientVersionString() opens the settings, which can lock
    // unparsableMutex, and a second lock by the same thread would hang.
    return keptCopyOf(cfg.configFile(), cfg.clientVersionString());
}

void ConfigFile::setSaveFailureHandler(std::function<void(const QString &settingsFile)> handler)
{
    QMutexLocker locker(&saveFailureMutex);
    saveFailureHandler = std::move(handler);
    // Cleared so that a new handler hears of the next failed write even if writes were already
    // failing before it was set.
    saveFailing = false;
}

// Hands out a settings object already inside `group`; the caller owns it. It is a ConfigSettings
// behind the base type, so releasing it writes what is pending and reports a failure.
std::unique_ptr<QSettings> ConfigFile::settingsWithGroup(const QString &group, QObject *parent)
{
    // Worked out on the first call and kept, so a folder set by setConfDir after that is not seen
    // here, while the other methods follow it.
    static const QString configPath = [] {
        ConfigFile cfg;
        return cfg.configFile();
    }();
    std::unique_ptr<QSettings> settings = std::make_unique<ConfigSettings>(configPath, parent);
    settings->beginGroup(group);
    return settings;
}

QString ConfigFile::excludeFileFromSystem()
{
    return excludeFileFromSystem(QCoreApplication::applicationDirPath());
}

QString ConfigFile::excludeFileFromSystem(const QString &programFolder)
{
    // A list beside the program wins; an installed program finds the one of its
    // installation's configuration folder, wherever the installation's prefix is.
    const QDir folder(programFolder);
    const QFileInfo beside(folder, excludeFileNameC);
    if (beside.exists()) {
        return beside.absoluteFilePath();
    }
    // The configured path is taken relative to the program folder, and cleanPath below takes out
    // the ".." parts: "/opt/x/bin" with "../etc" gives a list in "/opt/x/etc".
    const QFileInfo installed(QDir(folder.filePath(QStringLiteral(DRAVIK_CONFIGDIR_FROM_BINDIR))), excludeFileNameC);
    if (installed.exists()) {
        return QDir::cleanPath(installed.absoluteFilePath());
    }
    // With no list in either place the path beside the program is returned all the same, so
    // callers have to check that it exists.
    return beside.absoluteFilePath();
}

QString ConfigFile::excludeFile(Scope scope) const
{
    if (scope == SystemScope) {
        return excludeFileFromSystem();
    }
    // Without a legacy configuration folder there is no legacy list: the working folder
    // is wherever the program was started, and a list found there is not the user's.
    if (scope == LegacyScope && _discoveredLegacyConfigPath.isEmpty()) {
        return QString();
    }
    const QString dir = scope == LegacyScope ? _discoveredLegacyConfigPath : configPath();
    // The old name counts only where the list of the current name is not there at all:
    // a list of the current name that cannot be read (a link to a missing file, a file the
    // program may not read) is still the user's list, and says so when it is loaded,
    // rather than having an older list take its place unseen.
    const auto present = [](const QFileInfo &fi) { return fi.exists() || fi.isSymLink(); };
    QFileInfo fi(QDir(dir), excludeFileNameC);
    if (!present(fi)) {
        fi.setFile(QDir(dir), QStringLiteral("exclude.lst"));
    }
    // Neither name is there: go back to the current one, so that a list created at this path gets
    // the current name.
    if (!present(fi)) {
        fi.setFile(QDir(dir), excludeFileNameC);
    }
    return fi.absoluteFilePath();
}

QString ConfigFile::prepareDefaultExcludeFile()
{
    const ConfigFile cfg;
    const QString systemList = cfg.excludeFile(SystemScope);
    const QString userList = cfg.excludeFile(UserScope);
    const QString legacyList = cfg.excludeFile(LegacyScope);

    // A link is the user's list even when what it leads to is missing: it is never
    // replaced, and loading it says why it cannot be read.
    const auto present = [](const QString &path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); };
    // With no user list, one is made from the legacy list or, if that is missing or cannot be
    // copied, from the system list. legacyList is empty without a legacy folder, and QFile::exists
    // is false for an empty path.
    if (!present(userList)) {
        qCInfo(lcConfigFile) << "User defined ignore list does not exist:" << userList;
        if (QFile::exists(legacyList) && QFile::copy(legacyList, userList)) {
            qCInfo(lcConfigFile) << "Migrating legacy list" << legacyList << "to user list" << userList;
        } else if (QFile::copy(systemList, userList)) {
            qCInfo(lcConfigFile) << "Migrating system list" << systemList << "to user list" << userList;
        }
    }

    // Asked again because the copying above may have failed; the system list is then used where it
    // lies.
    if (present(userList)) {
        qCInfo(lcConfigFile) << "Adding user defined ignore list to dodad:" << userList;
        return userList;
    }
    qCInfo(lcConfigFile) << "Adding system ignore list to dodad:" << systemList;
    return systemList;
}

// Registers the list in use and returns its path, or an empty string when there is none. Passing
// the last result as registeredBefore lets the next call swap lists: if the choice has moved from
// the system list to a user list, the system list is removed before the user list is added.
QString ConfigFile::setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles, const QString &registeredBefore)
{
    const QString list = prepareDefaultExcludeFile();
    if (!registeredBefore.isEmpty() && registeredBefore != list)
        excludedFiles.removeExcludeFilePath(registeredBefore);
    // Without a system list (a program that was not installed) and no user's list that
    // could be made from it, there is no list to read, as at a first start.
    if (!QFileInfo(list).exists() && !QFileInfo(list).isSymLink())
        return QString();
    excludedFiles.addExcludeFilePath(list);
    return list;
}

void ConfigFile::storeData(const QString &group, const QString &key, const QVariant &value)
{
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(group));
    settings.setValue(key, value);
    settings.sync();
}

// A missing key gives an invalid QVariant, which converts to an empty string, 0 or false.
QVariant ConfigFile::retrieveData(const QString &group, const QString &key) const
{
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(group));
    return settings.value(key);
}

// No sync() is called here: the destructor of ConfigSettings writes the removal.
void ConfigFile::removeData(const QString &group, const QString &key)
{
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(group));
    settings.remove(key);
}

bool ConfigFile::dataExists(const QString &group, const QString &key) const
{
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(group));
    return settings.contains(key);
}

// Looks for a default set for the whole machine, in HKEY_LOCAL_MACHINE below the company and
// application names, with group and key laid out by registryLocation. A null value counts as not
// set.
QVariant ConfigFile::machineDefault(const QString &group, const QString &key, const QVariant &defaultValue) const
{
    QString subKey;
    QString valueName;
    registryLocation(
        QStringLiteral("Software\\%1\\%2").arg(QStringLiteral(DRAVIK_COMPANY_NAME), Theme::instance()->appNameGUI()),
        group, key, &subKey, &valueName);
    const QVariant value = Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, subKey, valueName);
    return value.isNull() ? defaultValue : value;
}

// Gives the first that is set of the entry in the file, the machine default and defaultValue. The
// file wins, so a user's choice overrides the machine default; a value that must not be overridden
// has to go through getPolicySetting. An empty group reads the top level of the file, unlike in
// retrieveData, where it means the default connection.
QVariant ConfigFile::getValue(const QString &param, const QString &group, const QVariant &defaultValue) const
{
    const QVariant systemSetting = machineDefault(group, param, defaultValue);

    ConfigSettings settings(configFile());
    if (!group.isEmpty()) {
        settings.beginGroup(group);
    }
    return settings.value(param, systemSetting);
}

// Looks for an enforced value, first in the policy for this user, then in the one for the machine;
// the first that is not null wins. Callers pass the value they would otherwise use as
// defaultValue, which is how a policy comes to outrank the file.
QVariant ConfigFile::getPolicySetting(const QString &policy, const QVariant &defaultValue) const
{
    QString subKey;
    QString valueName;
    registryLocation(QStringLiteral("Software\\Policies\\%1\\%2")
                         .arg(QStringLiteral(DRAVIK_COMPANY_NAME), Theme::instance()->appNameGUI()),
        QString(), policy, &subKey, &valueName);
    // The per-user layer is the administrator's file for this user, never the user's
    // own hive, which the user could write.
    for (const HKEY &hive : {HKEY_CURRENT_USER_POLICY, HKEY_LOCAL_MACHINE}) {
        const QVariant value = Utility::registryGetKeyValue(hive, subKey, valueName);
        if (!value.isNull()) {
            return value;
        }
    }
    return defaultValue;
}

// Writes at the top level, outside the connections' groups, which is where fileValue and a
// getValue with an empty group read. The value is written out when `settings` is destroyed.
void ConfigFile::setValue(const QString &key, const QVariant &value)
{
    ConfigSettings settings(configFile());
    settings.setValue(key, value);
}

void ConfigFile::storeGeometry(const QString &objectName, const QByteArray &state)
{
    ConfigSettings settings(configFile());
    settings.beginGroup(objectName);
    settings.setValue(geometryC, state);
    settings.sync();
}

// Without withMachineDefault only the file is asked, and a window with no stored state gets an
// empty array. With it, a machine default for the same group and key can stand in.
QByteArray ConfigFile::storedGeometry(const QString &objectName, bool withMachineDefault) const
{
    if (withMachineDefault) {
        return getValue(geometryC, objectName).toByteArray();
    }
    ConfigSettings settings(configFile());
    settings.beginGroup(objectName);
    return settings.value(geometryC).toByteArray();
}

// The defaults of the three sizes are decimal: 10,000,000 here, 5,000,000 and 5,000,000,000 below.
// Each is read by itself, and nothing here compares them with one another.
qint64 ConfigFile::chunkSize() const
{
    ConfigSettings settings(configFile());
    return settings.value(QStringLiteral("chunkSize"), 10LL * 1000 * 1000).toLongLong();
}

qint64 ConfigFile::minChunkSize() const
{
    ConfigSettings settings(configFile());
    return settings.value(QStringLiteral("minChunkSize"), 5LL * 1000 * 1000).toLongLong();
}

qint64 ConfigFile::maxChunkSize() const
{
    ConfigSettings settings(configFile());
    // The LL suffix makes the whole product 64 bits wide; 5,000,000,000 does not fit in a 32-bit
    // int.
    return settings.value(QStringLiteral("maxChunkSize"), 5LL * 1000 * 1000 * 1000).toLongLong();
}

std::chrono::milliseconds ConfigFile::targetChunkUploadDuration() const
{
    ConfigSettings settings(configFile());
    return millisecondsValue(settings, QStringLiteral("targetChunkUploadDuration"), 1min);
}

int ConfigFile::timeout() const
{
    constexpr int defaultTimeout = 300;
    // The cap lets the result be multiplied by 1000 without overflowing an int: 2147483647 / 1000
    // is 2147483, and 2147483000 still fits.
    constexpr qlonglong largestTimeout = std::numeric_limits<int>::max() / 1000;
    ConfigSettings settings(configFile());
    bool ok = false;
    const qlonglong value = settings.value(QStringLiteral("timeout"), defaultTimeout).toLongLong(&ok);
    // Text that is no number, 0 and negative values all give 300. A stored 3000000 passes this
    // test and is cut to 2147483 below.
    if (!ok || value <= 0) {
        return defaultTimeout;
    }
    return int(qMin(value, largestTimeout));
}

std::chrono::milliseconds ConfigFile::remotePollInterval(const QString &connection) const
{
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(connection));

    auto remoteInterval = millisecondsValue(settings, remotePollIntervalC, defaultRemotePollInterval);
    // A stored 4999 is below the minimum and gives 30000, the default; 5000 is kept.
    if (remoteInterval < minimumRemotePollInterval) {
        qCWarning(lcConfigFile) << "Remote Interval is less than 5 seconds, reverting to"
                                << std::chrono::milliseconds(defaultRemotePollInterval).count();
        remoteInterval = defaultRemotePollInterval;
    }
    return remoteInterval;
}

void ConfigFile::setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection)
{
    // A refused interval leaves the stored one as it was. Storing it would have no effect, since
    // remotePollInterval would replace it on reading.
    if (interval < minimumRemotePollInterval) {
        qCWarning(lcConfigFile) << "Remote Poll interval of " << interval.count() << " is below five seconds.";
        return;
    }
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(connection));
    settings.setValue(remotePollIntervalC, qlonglong(interval.count()));
    settings.sync();
}

std::chrono::milliseconds ConfigFile::forceSyncInterval(const QString &connection) const
{
    const auto pollInterval = remotePollInterval(connection);

    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(connection));
    auto interval = millisecondsValue(settings, forceSyncIntervalC, 2h);
    // The forced sync may not have a shorter interval than the poll. With a poll interval of
    // 10800000 (3 h) and no entry for this one, the default of 2 h is raised to 3 h.
    if (interval < pollInterval) {
        qCWarning(lcConfigFile) << "Force sync interval is less than the remote poll interval, reverting to"
                                << pollInterval.count();
        interval = pollInterval;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::notificationRefreshInterval(const QString &connection) const
{
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(connection));
    auto interval = millisecondsValue(settings, notificationRefreshIntervalC, 1min);
    // A value that is too small is raised to the limit, unlike the poll interval, which goes back
    // to its default: 20000 gives 60000.
    if (interval < 1min) {
        qCWarning(lcConfigFile) << "Notification refresh interval smaller than one minute, setting to one minute";
        interval = 1min;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::updateCheckInterval(const QString &connection) const
{
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(connection));
    auto interval = millisecondsValue(settings, updateCheckIntervalC, 10h);
    // Text that is no number was read as 0 and ends up here as well, giving 300000 and not the
    // default of 10 h.
    if (interval < 5min) {
        qCWarning(lcConfigFile) << "Update check interval less than five minutes, resetting to 5 minutes";
        interval = 5min;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::fullLocalDiscoveryInterval() const
{
    ConfigSettings settings(configFile());
    settings.beginGroup(defaultConnection());
    // No lower limit is applied here: a stored 0 or negative count is returned as it is.
    return millisecondsValue(settings, fullLocalDiscoveryIntervalC, 1h);
}

bool ConfigFile::autoUpdateCheck(const QString &connection) const
{
    // From strongest to weakest the sources are the policy, the top level of the file, the machine
    // default without a group, the connection's group in the file, the machine default for that
    // group, and true. Each look-up passes its result on as the default of the next. A top-level
    // entry thus outranks what setAutoUpdateCheck stores in the connection's group.
    QVariant value = getValue(autoUpdateCheckC, connectionGroup(connection), true);
    value = getValue(autoUpdateCheckC, QString(), value);
    return getPolicySetting(autoUpdateCheckC, value).toBool();
}

void ConfigFile::setAutoUpdateCheck(bool autoCheck, const QString &connection)
{
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(connection));
    settings.setValue(autoUpdateCheckC, autoCheck);
    settings.sync();
}

bool ConfigFile::skipUpdateCheck(const QString &connection) const
{
    // The same order of sources as in autoUpdateCheck, ending in false.
    QVariant value = getValue(skipUpdateCheckC, connectionGroup(connection), false);
    value = getValue(skipUpdateCheckC, QString(), value);
    return getPolicySetting(skipUpdateCheckC, value).toBool();
}

void ConfigFile::setSkipUpdateCheck(bool skip, const QString &connection)
{
    ConfigSettings settings(configFile());
    settings.beginGroup(connectionGroup(connection));
    settings.setValue(skipUpdateCheckC, skip);
    settings.sync();
}

bool ConfigFile::isVfsEnabled() const
{
    return fileValue(QStringLiteral("isVfsEnabled"), false).toBool();
}

void ConfigFile::setVfsEnabled(bool value)
{
    setValue(QStringLiteral("isVfsEnabled"), value);
}

bool ConfigFile::launchOnSystemStartup() const
{
    return fileValue(QStringLiteral("launchOnSystemStartup"), true).toBool();
}

void ConfigFile::setLaunchOnSystemStartup(bool value)
{
    setValue(QStringLiteral("launchOnSystemStartup"), value);
}

bool ConfigFile::automaticLogDir() const
{
    // The key differs from the method's name, as it does for promptDeleteFiles below. Existing
    // files hold the key, so it has to stay even if the method is renamed.
    return fileValue(QStringLiteral("logToTemporaryLogDir"), false).toBool();
}

void ConfigFile::setAutomaticLogDir(bool value)
{
    setValue(QStringLiteral("logToTemporaryLogDir"), value);
}

bool ConfigFile::logDebug() const
{
    return fileValue(QStringLiteral("logDebug"), false).toBool();
}

void ConfigFile::setLogDebug(bool value)
{
    setValue(QStringLiteral("logDebug"), value);
}

int ConfigFile::logExpire() const
{
    // The 24 stands in for a missing key only; text that is no number gives 0.
    return fileValue(QStringLiteral("logExpire"), 24).toInt();
}

void ConfigFile::setLogExpire(int value)
{
    setValue(QStringLiteral("logExpire"), value);
}

bool ConfigFile::logFlush() const
{
    return fileValue(QStringLiteral("logFlush"), false).toBool();
}

void ConfigFile::setLogFlush(bool value)
{
    setValue(QStringLiteral("logFlush"), value);
}

bool ConfigFile::monoIcons() const
{
    return fileValue(QStringLiteral("monoIcons"), false).toBool();
}

void ConfigFile::setMonoIcons(bool value)
{
    setValue(QStringLiteral("monoIcons"), value);
}

bool ConfigFile::promptDeleteFiles() const
{
    return fileValue(QStringLiteral("promptDeleteAllFiles"), false).toBool();
}

void ConfigFile::setPromptDeleteFiles(bool value)
{
    setValue(QStringLiteral("promptDeleteAllFiles"), value);
}

QString ConfigFile::overrideLocalDir() const
{
    return fileValue(QStringLiteral("overrideLocalDir"), QString()).toString();
}

void ConfigFile::setOverrideLocalDir(const QString &value)
{
    setValue(QStringLiteral("overrideLocalDir"), value);
}

QString ConfigFile::overrideServerUrl() const
{
    return fileValue(QStringLiteral("overrideServerUrl"), QString()).toString();
}

void ConfigFile::setOverrideServerUrl(const QString &value)
{
    setValue(QStringLiteral("overrideServerUrl"), value);
}

// The version last stored in the file, which need not be that of the running program. While it is
// empty, backup leaves the version out of the names it makes.
QString ConfigFile::clientVersionString() const
{
    return fileValue(QStringLiteral("clientVersion"), QString()).toString();
}

void ConfigFile::setClientVersionString(const QString &value)
{
    setValue(QStringLiteral("clientVersion"), value);
}

// Reads the top level of the file alone: unlike getValue, it does not ask for a machine default.
// The INI format gives stored values back as text, so callers convert them; toBool() takes
// "false", "0" and empty text as false and other text as true.
QVariant ConfigFile::fileValue(const QString &key, const QVariant &defaultValue) const
{
    ConfigSettings settings(configFile());
    return settings.value(key, defaultValue);
}

bool ConfigFile::crashReporter() const
{
    // The policy outranks the file here, and the file outranks the built-in true. A machine
    // default is not asked for, as the inner look-up is fileValue.
    return getPolicySetting(QStringLiteral("crashReporter"), fileValue(QStringLiteral("crashReporter"), true)).toBool();
}

void ConfigFile::setCrashReporter(bool enabled)
{
    setValue(QStringLiteral("crashReporter"), enabled);
}

QString ConfigFile::logDir() const
{
    // The default is worked out at each call and not stored, so it follows XDG_STATE_HOME; a
    // folder set with setLogDir does not.
    return fileValue(QStringLiteral("logDir"), QString(stateLocation() + QStringLiteral("/logs"))).toString();
}

void ConfigFile::setLogDir(const QString &dir)
{
    setValue(QStringLiteral("logDir"), dir);
}

bool ConfigFile::optionalServerNotifications() const
{
    return fileValue(optionalServerNotificationsC, true).toBool();
}

void ConfigFile::setOptionalServerNotifications(bool show)
{
    ConfigSettings settings(configFile());
    settings.setValue(optionalServerNotificationsC, show);
    settings.sync();
}

bool ConfigFile::showCallNotifications() const
{
    // Switching the optional notifications off silences calls too, but leaves the stored choice
    // for calls alone, so it counts again once they are switched on.
    return fileValue(showCallNotificationsC, true).toBool() && optionalServerNotifications();
}

void ConfigFile::setShowCallNotifications(bool show)
{
    ConfigSettings settings(configFile());
    settings.setValue(showCallNotificationsC, show);
    settings.sync();
}

bool ConfigFile::showExperimentalOptions() const
{
    return fileValue(QStringLiteral("showExperimentalOptions"), false).toBool();
}

bool ConfigFile::showInExplorerNavigationPane() const
{
    // The folders' file-manager sidebar entries go into the user's own bookmarks: only
    // when asked for.
    return fileValue(QStringLiteral("showInExplorerNavigationPane"), false).toBool();
}

void ConfigFile::setShowInExplorerNavigationPane(bool show)
{
    ConfigSettings settings(configFile());
    settings.setValue(QStringLiteral("showInExplorerNavigationPane"), show);
    settings.sync();
}

QString ConfigFile::defaultUpdateChannel() const
{
    const QString version = Theme::instance()->version();
    // The suffix is what follows the short version, up to the first space: if "rc1 (x)" is left
    // over, it is "rc1", which starts with "rc" and gives "beta". An empty suffix matches no
    // prefix and gives "stable". The cut goes by length, so it relies on version() beginning with
    // DRAVIK_VERSION_SHORT.
    const QString suffix = version.mid(QStringLiteral(DRAVIK_VERSION_SHORT).size()).section(QLatin1Char(' '), 0, 0);
    for (const char *prefix : {"daily", "nightly", "alpha", "rc", "beta"}) {
        if (suffix.startsWith(QLatin1String(prefix))) {
            return QStringLiteral("beta");
        }
    }
    return QStringLiteral("stable");
}

QString ConfigFile::updateChannel() const
{
    const QString defaultChannel = defaultUpdateChannel();
    const QString channel = fileValue(updateChannelC, defaultChannel).toString();
    // The comparison minds case, so an entry "Beta" is turned down. It stays in the file, and the
    // default for the running build is used until a valid channel is stored.
    if (!validUpdateChannels.contains(channel)) {
        qCWarning(lcConfigFile) << "Received invalid update channel from confog:" << channel
                                << "defaulting to:" << defaultChannel;
        return defaultChannel;
    }
    return channel;
}

void ConfigFile::setUpdateChannel(const QString &channel)
{
    if (!validUpdateChannels.contains(channel)) {
        qCWarning(lcConfigFile) << "Received invalid update channel:" << channel
                                << "can only accept 'stable' or 'beta'. Ignoring.";
        return;
    }
    setValue(updateChannelC, channel);
}

int ConfigFile::updateSegment() const
{
    ConfigSettings settings(configFile());
    int segment = settings.value(updateSegmentC, -1).toInt();
    // The default of -1 is outside the accepted range, so the first call draws a number and stores
    // it, and later calls return that one. The getter therefore writes to the file.
    if (segment < 0 || segment > 99) {
        segment = Utility::rand() % 99;
        settings.setValue(updateSegmentC, segment);
    }
    return segment;
}

QString ConfigFile::certificatePath() const
{
    return retrieveData(QString(), certPathC).toString();
}

void ConfigFile::setCertificatePath(const QString &cPath)
{
    ConfigSettings settings(configFile());
    settings.setValue(certPathC, cPath);
    settings.sync();
}

QString ConfigFile::certificatePasswd() const
{
    // A password found in the file is never trusted as one: it was stored in clear.
    QString password;
    // If the store has no entry or cannot be read, the password stays empty, and that is the
    // answer.
    readFromCredentialStore(certPasswdC, &password);
    return password;
}

void ConfigFile::setCertificatePasswd(const QString &cPasswd)
{
    if (cPasswd.isEmpty()) {
        deleteFromCredentialStore(certPasswdC);
    } else if (!writeToCredentialStore(certPasswdC, cPasswd.toUtf8())) {
        qCWarning(lcConfigFile) << "Could not store the client certificate password in the keychain";
    }
    // Drop what an older version may have left in clear.
    ConfigSettings settings(configFile());
    // Both the top level and the default connection's group are cleared. This also happens when
    // the store refused the password: no clear copy is kept as a fallback.
    settings.remove(certPasswdC);
    settings.beginGroup(defaultConnection());
    settings.remove(certPasswdC);
    settings.endGroup();
    settings.sync();
}

bool ConfigFile::forceLoginV2() const
{
    // The empty group makes getValue read the top level, where setForceLoginV2 writes, with a
    // machine default behind it. The three getters below look their values up in the same way.
    return getValue(forceLoginV2C, QString(), false).toBool();
}

void ConfigFile::setForceLoginV2(bool value)
{
    setValue(forceLoginV2C, value);
}

bool ConfigFile::moveToTrash() const
{
    return getValue(moveToTrashC, QString(), false).toBool();
}

void ConfigFile::setMoveToTrash(bool value)
{
    setValue(moveToTrashC, value);
}

bool ConfigFile::showConfigBackupWarning() const
{
    return getValue(QStringLiteral("showConfigBackupWarning"), QString(), false).toBool();
}

bool ConfigFile::showMainDialogAsNormalWindow() const
{
    return getValue(QStringLiteral("showMainDialogAsNormalWindow"), QString(), false).toBool();
}

bool ConfigFile::confirmExternalStorage() const
{
    // From strongest to weakest: policy, file, machine default, true. The getters for the
    // big-folder limit below nest the two look-ups in the same way.
    const QVariant fallback = getValue(confirmExternalStorageC, QString(), true);
    return getPolicySetting(confirmExternalStorageC, fallback).toBool();
}

void ConfigFile::setConfirmExternalStorage(bool value)
{
    setValue(confirmExternalStorageC, value);
}

bool ConfigFile::useNewBigFolderSizeLimit() const
{
    const QVariant fallback = getValue(useNewBigFolderSizeLimitC, QString(), true);
    return getPolicySetting(useNewBigFolderSizeLimitC, fallback).toBool();
}

QPair<bool, qint64> ConfigFile::newBigFolderSizeLimit() const
{
    const QVariant fallback = getValue(newBigFolderSizeLimitC, QString(), Theme::instance()->newBigFolderSizeLimit());
    const qint64 value = getPolicySetting(newBigFolderSizeLimitC, fallback).toLongLong();
    // A negative size switches the limit off whatever the other setting says, and comes back as 0:
    // -1 gives (false, 0), while 500 with the limit in use gives (true, 500). A size of 0 is a
    // limit like others.
    const bool use = value >= 0 && useNewBigFolderSizeLimit();
    return qMakePair(use, qMax<qint64>(0, value));
}

void ConfigFile::setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes)
{
    // The number is stored even when isChecked is false, so it is still there when the limit is
    // switched on again.
    setValue(newBigFolderSizeLimitC, mbytes);
    setValue(useNewBigFolderSizeLimitC, isChecked);
}

bool ConfigFile::notifyExistingFoldersOverLimit() const
{
    const QVariant fallback = getValue(notifyExistingFoldersOverLimitC, QString(), false);
    return getPolicySetting(notifyExistingFoldersOverLimitC, fallback).toBool();
}

void ConfigFile::setNotifyExistingFoldersOverLimit(bool notify)
{
    setValue(notifyExistingFoldersOverLimitC, notify);
}

bool ConfigFile::stopSyncingExistingFoldersOverLimit() const
{
    const bool notifyExistingFolders = notifyExistingFoldersOverLimit();
    // This follows the notify setting until it has a value of its own: with notify on and nothing
    // stored for this key, the fallback is true.
    const QVariant fallback = getValue(stopSyncingExistingFoldersOverLimitC, QString(), notifyExistingFolders);
    return getPolicySetting(stopSyncingExistingFoldersOverLimitC, fallback).toBool();
}

void ConfigFile::setStopSyncingExistingFoldersOverLimit(bool stopSyncing)
{
    setValue(stopSyncingExistingFoldersOverLimitC, stopSyncing);
}

int ConfigFile::useDownloadLimit() const
{
    // The mode is stored apart from the number in downloadLimit, so a change of mode leaves the
    // number as it was. The upload pair works the same way.
    return getValue(useDownloadLimitC, QString(), 0).toInt();
}

void ConfigFile::setUseDownloadLimit(int mode)
{
    setValue(useDownloadLimitC, mode);
}

int ConfigFile::downloadLimit() const
{
    return getValue(downloadLimitC, QString(), 80).toInt();
}

void ConfigFile::setDownloadLimit(int kbytes)
{
    setValue(downloadLimitC, kbytes);
}

int ConfigFile::useUploadLimit() const
{
    return getValue(useUploadLimitC, QString(), 0).toInt();
}

void ConfigFile::setUseUploadLimit(int mode)
{
    setValue(useUploadLimitC, mode);
}

int ConfigFile::uploadLimit() const
{
    return getValue(uploadLimitC, QString(), 10).toInt();
}

void ConfigFile::setUploadLimit(int kbytes)
{
    setValue(uploadLimitC, kbytes);
}

int ConfigFile::proxyType() const
{
    // Asked before the file, so a stored type has no effect under such a theme. The getters for
    // host, port and user below do not ask the theme and still return what is stored.
    if (Theme::instance()->forceSystemNetworkProxy()) {
        return 0; // the system proxy
    }
    return getValue(proxyTypeC).toInt();
}

QString ConfigFile::proxyHostName() const
{
    return getValue(proxyHostC).toString();
}

int ConfigFile::proxyPort() const
{
    return getValue(proxyPortC).toInt();
}

bool ConfigFile::proxyNeedsAuth() const
{
    return getValue(proxyNeedsAuthC).toBool();
}

QString ConfigFile::proxyUser() const
{
    return getValue(proxyUserC).toString();
}

// This getter can change things: a password still found in the file, held there as Base64, is
// moved to the credential store on the way. It may also block while the store answers.
QString ConfigFile::proxyPassword() const
{
    const QByteArray passEncoded = getValue(proxyPassC).toByteArray();
    const QString password = QString::fromUtf8(QByteArray::fromBase64(passEncoded));
    const QString key = keychainProxyPasswordKey();

    // The entry in the file comes first and overwrites the one in the store. It is removed only
    // after the store took the password; otherwise it stays, the password is still returned, and
    // the next call tries the move again.
    if (!password.isEmpty()) {
        // A password from an older version, kept in the file: move it.
        if (writeToCredentialStore(key, password.toUtf8())) {
            ConfigSettings settings(configFile());
            settings.remove(proxyPassC);
            qCInfo(lcConfigFile) << "Migrated proxy password to keychain";
        }
        return password;
    }

    QString stored;
    if (readFromCredentialStore(key, &stored)) {
        return stored;
    }
    return QString();
}

void ConfigFile::setProxyType(
    int proxyType, const QString &host, int port, bool needsAuth, const QString &user, const QString &pass)
{
    ConfigSettings settings(configFile());
    // The type is stored whatever it is. For types other than 1 and 3 the block below is skipped,
    // so the former host, port, user and password remain for a later change back.
    settings.setValue(proxyTypeC, proxyType);

    if (proxyType == 3 || proxyType == 1) { // HTTP or SOCKS5
        settings.setValue(proxyHostC, host);
        settings.setValue(proxyPortC, port);
        settings.setValue(proxyNeedsAuthC, needsAuth);
        settings.setValue(proxyUserC, user);

        // An empty password clears both places. Otherwise the old entry in the file goes once the
        // store has the new password: if it were left there, proxyPassword would read it first and
        // put the old password back into the store.
        if (pass.isEmpty()) {
            settings.remove(proxyPassC);
            deleteFromCredentialStore(keychainProxyPasswordKey());
        } else if (writeToCredentialStore(keychainProxyPasswordKey(), pass.toUtf8())) {
            settings.remove(proxyPassC);
        }
    }
    settings.sync();
}

} // namespace TBK
