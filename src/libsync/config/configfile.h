#pragma once

#include "vedurazerlib.h"

#include "asserts.h"

#include <QPair>
#include <QSet>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>

class QHeaderView;
class QObject;
class QSettings;
class QWidget;

class ExcludedFiles;

namespace TBK {

/**
 * The one way to read and write settings. Holds no state: every accessor
 * opens the settings file, touches one or a few keys and closes it again, so
 * a value written anywhere is seen everywhere at once. Machine defaults and
 * policies in the registry complete and override the file.
 */
class VEDURAZER_EXPORT ConfigFile
{
    // Keeps a template parameter out of deduction, so a call names the type it takes.
    template<class T> struct Fixed
    {
        using Type = T;
    };

public:
    ConfigFile();

    enum Scope {
        UserScope = 0,
        SystemScope = 1,
        LegacyScope = 2,
    };

    // Location and lifecycle.
    static bool setConfDir(const QString &value);
    QString configPath() const;
    QString configFile() const;
    bool exists();
    static QString discoveredLegacyConfigPath();
    static void setDiscoveredLegacyConfigPath(const QString &discoveredLegacyConfigPath);
    QString defaultConnection() const;
    QString backup(const QString &fileName) const;
    /// A copy of the settings file as this process found it, beside it and named like a
    /// backup: the backup made before a version change touched it, else a copy of the file
    /// as it is now (an identical earlier copy is reused). For a file found damaged. Empty
    /// when none could be made.
    static QString keepCopyOfSettingsFile();
    /// Whether this process found the settings file unparsable (cut short, say) since
    /// the last call, with the copy kept of it then in *copy (empty when none could be
    /// made). Later writes drop what did not parse: the copy is all that is left of it.
    static bool takeSettingsFileDamage(QString *copy = nullptr);
    /// Whether a file of that name in the configuration folder belongs to the settings
    /// (settings files and their backups, ignore lists, cookies, what end-to-end
    /// encryption has seen): what moves along when an old settings folder is taken
    /// over. Run logs and other logs stay where they are.
    static bool isSettingsFileName(const QString &fileName);
    static std::unique_ptr<QSettings> settingsWithGroup(const QString &group, QObject *parent = nullptr);
    /// Told, in the thread that wrote, when the settings file could not be written (made
    /// read-only, or the disk full); once, until a write works again. The settings stay
    /// as they were changed in memory, and every later write tries them again.
    static void setSaveFailureHandler(std::function<void(const QString &settingsFile)> handler);

    // Exclude lists.
    QString excludeFile(Scope scope) const;
    // The system list: "sync-exclude.lst" beside the program, else the one in the
    // installation's configuration folder; the path beside the program when neither exists.
    static QString excludeFileFromSystem();
    // The same for a program in the given folder.
    static QString excludeFileFromSystem(const QString &programFolder);
    // Makes sure the user's list exists (copied from the legacy or the system
    // list when missing) and returns the list the exclude rules should load.
    static QString prepareDefaultExcludeFile();
    // Adds exactly one list, the one prepareDefaultExcludeFile() chose, to the rules, and
    // returns it (empty when there is none). Called again before a later run, with what it
    // returned before as registeredBefore, it follows the user's list as it is then: one
    // removed meanwhile is made again from the defaults, and a list no longer chosen is
    // forgotten.
    static QString setupDefaultExcludeFilePaths(
        ExcludedFiles &excludedFiles, const QString &registeredBefore = QString());

    // Data inside a group of the file; an empty group is the default connection.
    void storeData(const QString &group, const QString &key, const QVariant &value);
    QVariant retrieveData(const QString &group, const QString &key) const;
    void removeData(const QString &group, const QString &key);
    bool dataExists(const QString &group, const QString &key) const;

    // Window geometry. Templates whose parameter is fixed (QWidget, QHeaderView) rather
    // than deduced: they are compiled in the program that passes a widget, which links
    // Qt Widgets anyway, so this library and the command-line client need none.
    template<class Widget = QWidget> void saveGeometry(typename Fixed<Widget>::Type *w)
    {
        ASSERT(!w->objectName().isNull());
        storeGeometry(w->objectName(), w->saveGeometry());
    }
    template<class Widget = QWidget> void restoreGeometry(typename Fixed<Widget>::Type *w)
    {
        w->restoreGeometry(storedGeometry(w->objectName(), true));
    }
    template<class Header = QHeaderView> void saveGeometryHeader(typename Fixed<Header>::Type *header)
    {
        if (!header) {
            return;
        }
        ASSERT(!header->objectName().isEmpty());
        storeGeometry(header->objectName(), header->saveState());
    }
    template<class Header = QHeaderView> void restoreGeometryHeader(typename Fixed<Header>::Type *header)
    {
        if (!header) {
            return;
        }
        ASSERT(!header->objectName().isNull());
        header->restoreState(storedGeometry(header->objectName(), false));
    }

    // Sync tuning.
    qint64 chunkSize() const;
    qint64 minChunkSize() const;
    qint64 maxChunkSize() const;
    std::chrono::milliseconds targetChunkUploadDuration() const;
    /// Seconds of silence after which a network job gives up (default 300). A value that
    /// is not a positive number counts as the default; a larger one is cut to what a
    /// timer in milliseconds can hold.
    int timeout() const;

    // Per-connection intervals; an empty connection is the default one.
    std::chrono::milliseconds remotePollInterval(const QString &connection = QString()) const;
    void setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection = QString());
    std::chrono::milliseconds forceSyncInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds notificationRefreshInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds updateCheckInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds fullLocalDiscoveryInterval() const;
    bool autoUpdateCheck(const QString &connection = QString()) const;
    void setAutoUpdateCheck(bool autoCheck, const QString &connection = QString());
    bool skipUpdateCheck(const QString &connection = QString()) const;
    void setSkipUpdateCheck(bool skip, const QString &connection = QString());

    // Application switches.
    QString clientVersionString() const;
    void setClientVersionString(const QString &version);
    bool crashReporter() const;
    void setCrashReporter(bool enabled);
    bool isVfsEnabled() const;
    void setVfsEnabled(bool enabled);
    bool launchOnSystemStartup() const;
    void setLaunchOnSystemStartup(bool autostart);
    bool automaticLogDir() const;
    void setAutomaticLogDir(bool enabled);
    bool logDebug() const;
    void setLogDebug(bool enabled);
    QString logDir() const;
    void setLogDir(const QString &dir);
    int logExpire() const;
    void setLogExpire(int hours);
    bool logFlush() const;
    void setLogFlush(bool enabled);
    bool monoIcons() const;
    void setMonoIcons(bool useMonoIcons);
    bool optionalServerNotifications() const;
    void setOptionalServerNotifications(bool show);
    bool showCallNotifications() const;
    void setShowCallNotifications(bool show);
    bool showExperimentalOptions() const;
    bool showInExplorerNavigationPane() const;
    void setShowInExplorerNavigationPane(bool show);
    QString overrideLocalDir() const;
    void setOverrideLocalDir(const QString &localDir);
    QString overrideServerUrl() const;
    void setOverrideServerUrl(const QString &url);
    bool promptDeleteFiles() const;
    void setPromptDeleteFiles(bool promptDeleteFiles);
    QString updateChannel() const;
    void setUpdateChannel(const QString &channel);
    int updateSegment() const;

    // Client certificate. Its password belongs in the credential store: it is
    // never written to or read from the settings file.
    QString certificatePath() const;
    void setCertificatePath(const QString &cPath);
    QString certificatePasswd() const;
    void setCertificatePasswd(const QString &cPasswd);

    // Keys with machine defaults (and policies).
    bool forceLoginV2() const;
    void setForceLoginV2(bool value);
    bool moveToTrash() const;
    void setMoveToTrash(bool value);
    bool showConfigBackupWarning() const;
    bool showMainDialogAsNormalWindow() const;
    bool confirmExternalStorage() const;
    void setConfirmExternalStorage(bool value);
    QPair<bool, qint64> newBigFolderSizeLimit() const;
    void setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes);
    bool useNewBigFolderSizeLimit() const;
    bool notifyExistingFoldersOverLimit() const;
    void setNotifyExistingFoldersOverLimit(bool notify);
    bool stopSyncingExistingFoldersOverLimit() const;
    void setStopSyncingExistingFoldersOverLimit(bool stopSyncing);

    // Bandwidth.
    int useDownloadLimit() const;
    void setUseDownloadLimit(int mode);
    int downloadLimit() const;
    void setDownloadLimit(int kbytes);
    int useUploadLimit() const;
    void setUseUploadLimit(int mode);
    int uploadLimit() const;
    void setUploadLimit(int kbytes);

    // Proxy.
    int proxyType() const;
    QString proxyHostName() const;
    int proxyPort() const;
    bool proxyNeedsAuth() const;
    QString proxyUser() const;
    QString proxyPassword() const;
    void setProxyType(int proxyType, const QString &host = QString(), int port = 0, bool needsAuth = false,
        const QString &user = QString(), const QString &pass = QString());
    static QString keychainProxyPasswordKey() { return QStringLiteral("proxy-password"); }

protected:
    QVariant getPolicySetting(const QString &policy, const QVariant &defaultValue = QVariant()) const;
    QVariant getValue(
        const QString &param, const QString &group = QString(), const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);

private:
    QVariant fileValue(const QString &key, const QVariant &defaultValue) const;
    QVariant machineDefault(const QString &group, const QString &key, const QVariant &defaultValue) const;
    QString connectionGroup(const QString &connection) const;
    QString defaultUpdateChannel() const;
    // The widget-free halves of the geometry helpers: "geometry" in the group named after
    // the object, read with the machine default as a fallback or from the file alone.
    void storeGeometry(const QString &objectName, const QByteArray &state);
    QByteArray storedGeometry(const QString &objectName, bool withMachineDefault) const;

    static QString _confDir;
    static QString _discoveredLegacyConfigPath;
};

} // namespace TBK
