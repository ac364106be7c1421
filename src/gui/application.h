#pragma once

#include "commandlineoptions.h"
#include "qtsingleapplication.h"
#include "tray/tamberlygui.h"

#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

namespace TBK {

class FolderMan;
class SocketApi;
class ShellExtensionsServer;
class Theme;
class UpdaterScheduler;

/**
 * The GUI program's application object. Its constructor is the start-up: in the first
 * instance it sets up logging, translations and the settings and starts the program's
 * work; a second start, or one that only asks for help or the version, stops early and
 * main() routes it.
 *
 * The accounts, folders and tray of the GUI hang off this object once they exist; until
 * then start-up goes straight from the settings to the event loop.
 */
class Application : public SharedTools::QtSingleApplication
{
    Q_OBJECT

public:
    /// The virtual-file placeholder suffix the program opens.
    static const QString virtualFileSuffix;
    /// How long after start a "show the main dialog" message is taken for a double start
    /// by session restore and auto start, and ignored.
    static constexpr qint64 showMainDialogGraceMs = 10000;

    explicit Application(int &argc, char **argv);
    ~Application() override;

    bool helpOnly() const { return options.helpOnly; }
    bool versionOnly() const { return options.versionOnly; }
    bool quitOnly() const { return options.quitInstance; }
    bool backgroundMode() const { return options.backgroundMode; }
    /// The GUI controller; null before start-up made it and after shut-down.
    TamberlyGui *gui() const { return _gui; }
    /// The exit code start-up asks main() to end the process with; -1 to go on.
    int startupExitCode() const { return exitCode; }

    /// Print the help or the version; true when a box shows it as well, which ends the
    /// program once it is closed (the caller runs the event loop for it).
    bool showHelp();
    bool showVersion();
    void showMainDialog();

    /// The arguments a later start hands to the running instance: its own, with an app
    /// password read from standard input or a file put in (the running instance must
    /// not read either).
    QStringList argumentsToForward() const;

    /// The message a later start sends to the first instance.
    static QString messageForArguments(const QStringList &arguments);

    /// Backs up the settings files when the version that wrote them differs from this
    /// one, asks whether to go on when the settings ask for that warning, and records
    /// this version. False when the user chose to quit: nothing is recorded then, so
    /// the question comes again at the next start.
    static bool configVersionMigration();
    /// Whether a "show the main dialog" message that arrives `uptimeMs` after start is
    /// taken for a double start by session restore and auto start.
    static bool isDoubleStartMessage(qint64 uptimeMs) { return uptimeMs < showMainDialogGraceMs; }
    /// What the update scheduler asks of the folder manager: a restart, once no folder syncs.
    static void connectUpdaterScheduler(UpdaterScheduler *updaterScheduler, FolderMan *folderManager);
    /// What the box after an import of another client's accounts says: how many
    /// accounts and folders, and one line per account's name; then the accounts whose
    /// client certificate could not be taken over, if any; then the accounts and folders
    /// of the other client that were not imported, and why, if any: its files of folders
    /// that could not be read ("file: why"), and what the bounds of an import left out.
    static QString legacyImportText(const QStringList &accountNames, int folders,
        const QStringList &withoutCertificate = QStringList(), const QStringList &accountsNotRead = QStringList(),
        const QStringList &foldersNotImported = QStringList(), const QStringList &folderFilesNotRead = QStringList(),
        int accountsLeftOut = 0, int foldersLeftOut = 0);

public Q_SLOTS:
    void openVirtualFile(const QString &filename);
    void tryTrayAgain();
    void slotParseMessage(const QString &message, QObject *socket);
    void slotCheckConnection();
    /// The computer's network changed: every account checks its connection again.
    void slotSystemOnlineConfigurationChanged(uint state);
    /// Opens the account wizard when the last account went.
    void slotAccountStateRemoved();
    void slotCleanup();
    /// The tray's icons change between colour and monochrome: drawn again at once.
    void slotUseMonoIconsChanged();
    /// The settings window came to the front: told to the windows that keep themselves
    /// over it (a re-login dialog).
    void slotGuiIsShowingSettings();

Q_SIGNALS:
    /// The settings window came to the front.
    void isShowingSettingsDialog();

protected:
    bool event(QEvent *event) override;

private:
    /// Start-up: false when the options are invalid (the hint is then printed and
    /// exitCode is 1).
    bool parseOptions(const QStringList &arguments);
    void showHint(const QString &errorMessage);
    bool displayHelpText(const QString &text);
    void applyParsedOptions();

    void setupConfigFile();
    void setupLogging();
    void setupTranslations();
    void setupAccountsAndFolders();
    /// Tells the user which accounts the settings did not give, and where the copy of
    /// the damaged file is.
    void tellRestoreProblems();
    /// After the accounts and folders were set up: the box that tells what was imported
    /// from another client, or the log lines that say nothing was.
    void reportAccountsRestore(int result, int folders);
    /// Sets the folders of the settings up and then reports the restore.
    void setUpFoldersAndReport(int restoreResult);
    /// Runs @p action now, or once the folders of the settings are all set up.
    void whenFoldersSetUp(const std::function<void()> &action);
    /// The settings file could not be read twice: says so and quits.
    void tellSettingsUnreadable();
    /// A write of the settings failed while running (the file made read-only, say): says
    /// so, as a failure at start does, and runs on.
    void tellSettingsNotSaved(const QString &file);
    void setupGui();

    Theme *theme;
    CommandLineOptions options;
    qint64 startedAt = 0;
    int exitCode = -1;
    bool _settingUpFromCommandLine = false;
    bool _shuttingDown = false;
    QTimer checkConnectionTimer;
    std::unique_ptr<FolderMan> folderManager;
    // After the folder manager: the file managers' server of its folders, gone first.
    std::unique_ptr<SocketApi> socketApi;
    // After the folder manager: gone before the folders it reads.
    std::unique_ptr<ShellExtensionsServer> shellExtensionsServer;
    QPointer<TamberlyGui> _gui;

public:
    static QString applicationTrPath();
};

} // namespace TBK
