#include "application.h"

#include "account/account.h"
#include "account/clientproxy.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "accounts/networkchangewatcher.h"
#include "accountsetupcommandlinemanager.h"
#include "base/guiclock.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/webflowcredentialsdialog.h"
#include "dialogs/logbrowser.h"
#include "folders/folderman.h"
#include "networkjobs/abstractnetworkjob.h"
#include "quitsignals.h"
#include "settings/mnemonicprompt.h"
#include "settings/settingsdialog.h"
#include "socketapi/editlocallymanager.h"
#include "socketapi/editlocallyui.h"
#include "socketapi/shellextensionsserver.h"
#include "socketapi/socketapi.h"
#include "tls/ssldialogerrorhandler.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"
#include "tray/trayhost.h"
#include "updater/updaterscheduler.h"
#include "utility.h"
#include "vfs.h"
#include "widgets/desktopcolourscheme.h"
#include "windowreport.h"
#include "wizard/certificateapprovals.h"
#include "wizard/tamberlysetupwizard.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QSystemTrayIcon>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcApplication, "pellaris.gui.application", QtInfoMsg)

namespace TBK {

namespace {
// The reverse-domain id of the program: organisation domain and desktop file name.
const QString reverseDomainId = QStringLiteral("com.pellaris.dravikraroz");

QString programFileName()
{
    static const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return name;
}
} // namespace

const QString Application::virtualFileSuffix = QStringLiteral(".DravikRaroz_virtual");

Application::Application(int &argc, char **argv)
    : SharedTools::QtSingleApplication(Theme::instance()->appName(), argc, argv)
    , theme(Theme::instance())
{
    startedAt = GuiClock::monotonicMs();

    setOrganizationDomain(reverseDomainId);
    setDesktopFileName(reverseDomainId + QStringLiteral(".dravik_raroz.desktop"));
    // The settings folder, the keychain entries and the User-Agent all follow this
    // one name, shared with the command-line client.
    setApplicationName(theme->appNameGUI());
    setWindowIcon(theme->applicationIcon());

    if (ConfigFile().exists())
        setupConfigFile();

    // Also the box of --help and --version is reported.
    WindowReport::installIfRequested(this);
    if (!parseOptions(arguments()))
        return;
    if (options.helpOnly || options.versionOnly)
        return;
    if (options.quitInstance) {
        QTimer::singleShot(0, this, &QCoreApplication::quit);
        return;
    }
    if (isRunning())
        return;
    // From here on this process serves the channel; a message read during start-up (a
    // question box runs the event loop) is handled, never acknowledged and dropped.
    connect(this, &QtSingleApplication::messageReceived, this, &Application::slotParseMessage);

    setupLogging();
    setupTranslations();
    OpenExternal::recordToFileIfRequested();

    if (!configVersionMigration()) {
        // The user chose to quit rather than run on settings of another version.
        qCWarning(lcApplication) << "Config version migration was not possible.";
        exitCode = 0;
        return;
    }

    {
        ConfigFile cfg;
        if (!options.overrideServerUrl.isEmpty())
            cfg.setOverrideServerUrl(options.overrideServerUrl);
        if (!options.overrideLocalDir.isEmpty())
            cfg.setOverrideLocalDir(options.overrideLocalDir);
        cfg.setVfsEnabled(AccountSetupCommandLineManager::instance()->isVfsEnabled());
        if (!options.overrideServerUrl.isEmpty() || !options.overrideLocalDir.isEmpty()) {
            // The account wizard reads the stored values at the next start.
            exitCode = 0;
            return;
        }
    }

    // TAMBERLY_TIMEOUT, when set, wins over the setting.
    if (AbstractNetworkJob::httpTimeout == 0)
        AbstractNetworkJob::httpTimeout = ConfigFile().timeout();
    // Folders that need a missing plug-in fail when they are set up; here it is only told.
    if (theme->showVirtualFilesOption() && bestAvailableVfsMode() == Vfs::Off)
        qCWarning(lcApplication) << "Theme wants to show vfs mode, but no vfs plugins are available";
    if (isVfsPluginAvailable(Vfs::WindowsCfApi))
        qCInfo(lcApplication) << "VFS windows plugin is available";
    if (isVfsPluginAvailable(Vfs::WithSuffix))
        qCInfo(lcApplication) << "VFS suffix plugin is available";
    // The tray's icons as the General page left them; a change there is drawn at once.
    theme->setSystrayUseMonoIcons(ConfigFile().monoIcons());
    connect(theme, &Theme::systrayUseMonoIconsChanged, this, &Application::slotUseMonoIconsChanged);
    // Every account connects through the proxy saved on the Network page. Set before any
    // account exists: reading a proxy's password from the keychain runs an event loop,
    // in which an account's first check would go out without the proxy.
    ClientProxy().setupQtProxyFromConfig();

    setupAccountsAndFolders();
    // From here on a settings file that cannot be written is told: at start it was told
    // (and ended the start) while the accounts were read.
    ConfigFile::setSaveFailureHandler([self = QPointer<Application>(this)](const QString &file) {
        // Told from the event loop: the write may come from any thread, in the middle of
        // anything.
        QMetaObject::invokeMethod(
            qApp,
            [self, file] {
                if (self)
                    self->tellSettingsNotSaved(file);
            },
            Qt::QueuedConnection);
    });
    setupGui();
    if (options.showLogWindow)
        _gui->slotToggleLogBrowser();

    setQuitOnLastWindowClosed(false);

    connect(&checkConnectionTimer, &QTimer::timeout, this, &Application::slotCheckConnection);
    checkConnectionTimer.setInterval(62000);
    checkConnectionTimer.start();
    QTimer::singleShot(0, this, &Application::slotCheckConnection);
    connect(new NetworkChangeWatcher(QDBusConnection::systemBus(), this), &NetworkChangeWatcher::networkChanged, this,
        &Application::slotSystemOnlineConfigurationChanged);

    connect(this, &QCoreApplication::aboutToQuit, this, &Application::slotCleanup);
    // SIGTERM (log-out, shut-down, a service manager) ends the program the same way.
    new QuitSignals(this);

    applyParsedOptions();

    // A set-up from the command line ends the program once done: it needs no wizard.
    _settingUpFromCommandLine = AccountSetupCommandLineManager::instance()->isCommandLineParsed();
    AccountSetupCommandLineManager::instance()->setupAccountFromCommandLine();
    AccountSetupCommandLineManager::destroy();

    _gui->createTray();
    if (!socketApi->isListening()) {
        // Nothing else would show it: the file manager just stays without our states.
        UserPrompt::notify(UserPrompt::Kind::Warning, tr("File manager integration"),
            tr("The file manager cannot show sync states or offer this program's menu entries: %1")
                .arg(socketApi->startError()));
    }
}

void Application::setupGui()
{
    // Every window, not only the tray window, in the desktop's colour scheme.
    new DesktopColourScheme(this);
    _gui = new TamberlyGui(this);
    connect(_gui.data(), &TamberlyGui::isShowingSettingsDialog, this, &Application::slotGuiIsShowingSettings);
    _gui->setSettingsDialogFactory([this]() -> QWidget * { return new SettingsDialog(_gui.data()); });
    // The account wizard switches syncing off while it runs; its end switches it on again.
    _gui->setWizardRunner([this] {
        TamberlySetupWizard::runWizard(
            [this](int result) {
                if (folderManager)
                    folderManager->setSyncEnabled(true);
                if (result == 1) {
                    checkConnectionTimer.start();
                    slotCheckConnection();
                    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), true);
                }
            },
            this);
    });
    _gui->setWizardRaiser([] { return TamberlySetupWizard::raiseWizardIfOpen(); });
    // A re-login dialog comes back over the settings window whenever that comes to the front.
    WebFlowCredentialsDialog::setCreatedHook([this](WebFlowCredentialsDialog *dialog) {
        connect(this, &Application::isShowingSettingsDialog, dialog, &WebFlowCredentialsDialog::slotShowSettingsDialog);
    });
    // The wizard asks about an untrusted certificate with the same dialog as a running
    // account; the wizard itself records what was approved, for which host and errors.
    CertificateApprovals::setAsker([](const CertificateApprovals::Question &question) {
        QList<QSslCertificate> approved;
        return SslDialogErrorHandler::askForHost(question.host, question.chain, question.errors, &approved);
    });
    // A top-level window without parent; it goes with the controller.
    _gui->setLogBrowserFactory([this]() -> QWidget * {
        auto *logBrowser = new LogBrowser;
        connect(_gui.data(), &QObject::destroyed, logBrowser, [logBrowser]() { delete logBrowser; });
        return logBrowser;
    });
    auto *accountManager = AccountManager::instance();
    const auto watchAccount = [this](AccountState *accountState) {
        connect(accountState, &AccountState::stateChanged, _gui.data(), &TamberlyGui::slotAccountStateChanged);
        connect(accountState->account().data(), &Account::serverVersionChanged, _gui.data(),
            &TamberlyGui::slotTrayMessageIfServerUnsupported);
        _gui->slotTrayMessageIfServerUnsupported(accountState->account().data());
        connect(accountState, &AccountState::connectionIssue, _gui.data(), &TamberlyGui::slotShowConnectionIssue);
        connect(accountState, &AccountState::connectionRestored, _gui.data(), &TamberlyGui::slotShowTrayMessage);
        _gui->slotComputeOverallSyncStatus();
    };
    for (const auto &accountState : accountManager->accounts())
        watchAccount(accountState.data());
    connect(accountManager, &AccountManager::accountAdded, _gui.data(), watchAccount);
    connect(accountManager, &AccountManager::accountRemoved, _gui.data(), &TamberlyGui::slotComputeOverallSyncStatus);
    connect(accountManager, &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    connect(folderManager.get(), &FolderMan::folderListChanged, _gui.data(), &TamberlyGui::slotFoldersChanged);

    // The file manager's "share" and "activity" commands open the file-details window
    // through the tray, which raises that window when its icon is clicked.
    connect(socketApi.get(), &SocketApi::shareCommandReceived, _gui.data(), &TamberlyGui::slotShowShareDialog);
    connect(socketApi.get(), &SocketApi::fileActivityCommandReceived, _gui.data(),
        &TamberlyGui::slotShowFileActivityDialog);

    auto *updaterScheduler = new UpdaterScheduler(this);
    connect(
        updaterScheduler, &UpdaterScheduler::updaterAnnouncement, _gui.data(), &TamberlyGui::slotShowTrayUpdateMessage);
    connectUpdaterScheduler(updaterScheduler, folderManager.get());

    _gui->slotComputeOverallSyncStatus();

    // Edit-locally's loading dialog and lock balloons are the tray's.
    EditLocallyUi::Hooks editLocallyHooks;
    editLocallyHooks.showLoadingDialog = [](const QString &fileName) {
        Systray::instance()->createEditFileLocallyLoadingDialog(fileName);
    };
    editLocallyHooks.closeLoadingDialog = [] { Systray::instance()->destroyEditFileLocallyLoadingDialog(); };
    editLocallyHooks.showMessage = [](const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon) {
        Systray::instance()->showMessage(title, message, icon);
    };
    EditLocallyUi::setHooks(std::move(editLocallyHooks));
}

Application::~Application()
{
    ConfigFile::setSaveFailureHandler({});
    WebFlowCredentialsDialog::setCreatedHook({});
    shellExtensionsServer.reset();
    if (folderManager) {
        folderManager->unloadAndDeleteAllFolders();
    }
    socketApi.reset();
    folderManager.reset();
}

void Application::connectUpdaterScheduler(UpdaterScheduler *updaterScheduler, FolderMan *folderManager)
{
    connect(updaterScheduler, &UpdaterScheduler::requestRestart, folderManager, &FolderMan::slotScheduleAppRestart);
}

void Application::setupAccountsAndFolders()
{
    folderManager = std::make_unique<FolderMan>();
    socketApi = std::make_unique<SocketApi>(folderManager.get());
    shellExtensionsServer = std::make_unique<ShellExtensionsServer>();
    // Every account's connection state decides whether its folders sync; connected
    // before the restore, which announces each account.
    auto *accountManager = AccountManager::instance();
    const auto watchAccount = [this](AccountState *accountState) {
        connect(accountState, &AccountState::stateChanged, folderManager.get(), &FolderMan::slotAccountStateChanged);
        connect(accountState->account().data(), &Account::serverVersionChanged, folderManager.get(),
            &FolderMan::slotServerVersionChanged);
    };
    connect(accountManager, &AccountManager::accountAdded, this, watchAccount);
    // Restoring the encryption keys on this computer asks the user for the mnemonic.
    MnemonicPrompt::installForAccounts(accountManager);
    connect(accountManager, &AccountManager::accountRemoved, this, [this](AccountState *accountState) {
        disconnect(accountState, nullptr, folderManager.get(), nullptr);
        disconnect(accountState->account().data(), nullptr, folderManager.get(), nullptr);
    });

    accountManager->setForceLegacyImport(options.forceLegacyImport);
    // With a server given by the branding or the settings, accounts of another client are
    // not the ones to import.
    const bool legacyImportAllowed = ConfigFile().overrideServerUrl().isEmpty();
    const auto result = accountManager->restore(legacyImportAllowed);
    if (result == AccountManager::RestoreFailed) {
        // The settings file may be held by another program for a moment; one more try.
        QTimer::singleShot(5000, this, [this, legacyImportAllowed] {
            const auto retried = AccountManager::instance()->restore(legacyImportAllowed);
            if (retried == AccountManager::RestoreFailed) {
                tellSettingsUnreadable();
                return;
            }
            tellRestoreProblems();
            setUpFoldersAndReport(retried);
            folderManager->setSyncEnabled(true);
        });
        return;
    }
    tellRestoreProblems();
    setUpFoldersAndReport(result);
    folderManager->setSyncEnabled(true);
}

void Application::setUpFoldersAndReport(int restoreResult)
{
    // Reported once the folders are set up, which for hundreds of them goes on from the
    // event loop.
    auto reported = std::make_shared<QMetaObject::Connection>();
    *reported =
        connect(folderManager.get(), &FolderMan::foldersSetUp, this, [this, reported, restoreResult](int count) {
            disconnect(*reported);
            reportAccountsRestore(restoreResult, count);
        });
    folderManager->setupFoldersSoon();
}

void Application::whenFoldersSetUp(const std::function<void()> &action)
{
    if (!folderManager || !folderManager->isSettingUpFolders()) {
        action();
        return;
    }
    // A file or link to open finds its folder only once that is set up.
    auto done = std::make_shared<QMetaObject::Connection>();
    *done = connect(folderManager.get(), &FolderMan::foldersSetUp, this, [done, action] {
        disconnect(*done);
        action();
    });
}

void Application::reportAccountsRestore(int result, int folders)
{
    auto *accountManager = AccountManager::instance();
    // The accounts this import took, in its order: a second import names only those it added.
    const QStringList imported = accountManager->legacyImportedAccounts();
    if (result == AccountManager::RestoreLegacyImported && !imported.isEmpty()) {
        QStringList names;
        QStringList withoutCertificate;
        const QStringList certificateLost = accountManager->legacyImportsWithoutCertificate();
        QHash<QString, QString> nameOf;
        for (const auto &accountState : accountManager->accounts())
            nameOf.insert(accountState->account()->id(), accountState->account()->prettyName());
        for (const QString &id : imported) {
            if (!nameOf.contains(id))
                continue;
            names << nameOf.value(id);
            if (certificateLost.contains(id))
                withoutCertificate << nameOf.value(id);
        }
        // A box of its own that nothing waits for: start-up goes on behind it.
        UserPrompt::notify(UserPrompt::Kind::Information, tr("Legacy import"),
            legacyImportText(names, folderManager ? folderManager->legacyFoldersImported() : 0, withoutCertificate,
                accountManager->legacyAccountsNotRead(),
                folderManager ? folderManager->legacyFoldersNotImported() : QStringList(),
                folderManager ? folderManager->legacyFolderFilesNotRead() : QStringList(),
                accountManager->legacyAccountsLeftOut(),
                accountManager->legacyFoldersOfAccountsLeftOut() +
                    (folderManager ? folderManager->legacyFoldersLeftOut() : 0)));
        return;
    }
    const char *name = QMetaEnum::fromType<AccountManager::AccountsRestoreResult>().valueToKey(result);
    qCWarning(lcApplication).nospace() << "Migration result AccountManager::AccountsRestoreResult: "
                                       << (name ? name : "unknown");
    qCWarning(lcApplication).nospace() << "Folders migrated: " << folders;
    qCWarning(lcApplication)
        << "No accounts were migrated, prompting user to set up accounts and folders from scratch.";
}

namespace {
// The names come from another program's settings file: each stays on its one line (a line
// break in one would pass for another account) and within reason in length. Every account
// of a user's file is named (25 were seen in one); a list taller than a screen ends with how
// many more there are. The box shows plain text.
QString accountLines(const QStringList &accountNames)
{
    constexpr int maxNameLength = 100;
    constexpr int maxListed = 30;
    QStringList lines;
    for (const QString &name : accountNames.mid(0, maxListed)) {
        QString line = Utility::onOneLine(name);
        if (line.size() > maxNameLength) {
            // Never half of a character that takes two UTF-16 units.
            const int kept = line.at(maxNameLength - 2).isHighSurrogate() ? maxNameLength - 2 : maxNameLength - 1;
            line = line.left(kept) + QChar(0x2026);
        }
        lines << QStringLiteral("- ") + line;
    }
    if (accountNames.size() > maxListed)
        lines << Application::tr("- … and %1 more").arg(accountNames.size() - maxListed);
    return lines.join(QLatin1Char('\n'));
}
} // namespace

QString Application::legacyImportText(const QStringList &accountNames, int folders,
    const QStringList &withoutCertificate, const QStringList &accountsNotRead, const QStringList &foldersNotImported,
    const QStringList &folderFilesNotRead, int accountsLeftOut, int foldersLeftOut)
{
    const QString accounts = accountNames.size() == 1
        ? tr("1 account")
        : tr("%1 accounts", "number of accounts imported").arg(accountNames.size());
    // No folder is "0 folders", not "1 folder".
    const QString folderText =
        folders == 1 ? tr("1 folder") : tr("%1 folders", "number of folders imported").arg(folders);
    QString text = tr("Imported %1 and %2 from a legacy desktop client.\n%3",
        "number of accounts and folders imported. list of users.")
                       .arg(accounts, folderText, accountLines(accountNames));
    // The other client's keychain holds what opens their certificates: an import that
    // could not take one over says so, or the account would fail with no word why.
    if (!withoutCertificate.isEmpty()) {
        text += QStringLiteral("\n\n") +
            tr("The client certificate of these accounts could not be imported; remove each and add it again "
               "to configure its certificate:\n%1")
                .arg(accountLines(withoutCertificate));
    }
    // What the other client held and is not here: said, or the user would look for it.
    if (!accountsNotRead.isEmpty()) {
        text += QStringLiteral("\n\n") +
            tr("These accounts of the legacy desktop client name no server and were not imported:\n%1")
                .arg(accountLines(accountsNotRead));
    }
    if (!foldersNotImported.isEmpty()) {
        text += QStringLiteral("\n\n") +
            tr("These folders of the legacy desktop client were not imported, as a folder synced here already is, "
               "holds or lies inside them:\n%1")
                .arg(accountLines(foldersNotImported));
    }
    if (!folderFilesNotRead.isEmpty()) {
        text += QStringLiteral("\n\n") +
            tr("These settings files of the legacy desktop client could not be read, and their folders were not "
               "imported:\n%1")
                .arg(accountLines(folderFilesNotRead));
    }
    if (accountsLeftOut > 0 || foldersLeftOut > 0) {
        text += QStringLiteral("\n\n") + AccountManager::legacyLeftOutText(accountsLeftOut, foldersLeftOut);
    }
    return text;
}

void Application::tellRestoreProblems()
{
    const QString text = AccountManager::instance()->restoreProblemsText();
    if (text.isEmpty()) {
        return;
    }
    qCWarning(lcApplication) << "Told the user:" << text;
    // Markup of our own, with the names and paths in it escaped. Start-up goes on meanwhile.
    UserPrompt::notify(UserPrompt::Kind::Warning, tr("Settings could not be read"), text, nullptr, Qt::RichText);
}

void Application::tellSettingsUnreadable()
{
    const QString file = ConfigFile().configFile();
    qCCritical(lcApplication) << "Could not read the account settings, quitting:" << file;
    UserPrompt::Request box;
    box.kind = UserPrompt::Kind::Critical;
    box.title = tr("Error accessing the configuration file");
    box.text = tr("There was an error while accessing the configuration file at %1. Please make sure the file can "
                  "be accessed by your system account.")
                   .arg(file);
    box.buttons = QStringList {tr("Quit %1").arg(theme->appNameGUI())};
    box.escapeButton = 0;
    UserPrompt::open(box, this, [](const QVariant &) { QCoreApplication::quit(); });
}

void Application::tellSettingsNotSaved(const QString &file)
{
    const QString text = tr("The settings could not be saved to %1. Please make sure the file can be written by your "
                            "system account. Until then, changed settings are lost when %2 quits.")
                             .arg(QDir::toNativeSeparators(file), theme->appNameGUI());
    qCWarning(lcApplication) << "Told the user:" << text;
    UserPrompt::notify(UserPrompt::Kind::Warning, tr("Error accessing the configuration file"), text);
}

void Application::applyParsedOptions()
{
    for (const QString &file : qAsConst(options.virtualFilesToOpen))
        QTimer::singleShot(0, this, [this, file] { openVirtualFile(file); });
    options.virtualFilesToOpen.clear();
    if (options.editFileLocallyUrl.isValid()) {
        const QUrl url = options.editFileLocallyUrl;
        options.editFileLocallyUrl.clear();
        QTimer::singleShot(
            0, this, [this, url] { whenFoldersSetUp([url] { EditLocallyManager::instance()->editLocally(url); }); });
    }
}

bool Application::parseOptions(const QStringList &arguments)
{
    QString error;
    if (!CommandLineOptions::parse(arguments, CommandLineOptions::Source::CommandLine, options, &error)) {
        showHint(error);
        return false;
    }
    return true;
}

void Application::showHint(const QString &errorMessage)
{
    const QByteArray text = errorMessage.toUtf8() + '\n' +
        QStringLiteral("Try '%1 --help' for more information").arg(programFileName()).toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
    exitCode = 1;
}

QStringList Application::argumentsToForward() const
{
    QStringList result = arguments();
    auto *setup = AccountSetupCommandLineManager::instance();
    for (int i = 1; i + 1 < result.size(); ++i) {
        if (result.at(i) == QLatin1String("--apppassword") && !result.at(i + 1).startsWith(QLatin1String("--"))) {
            result[++i] = setup->appPassword();
        } else if (result.at(i) == QLatin1String("--localdirpath") &&
            !result.at(i + 1).startsWith(QLatin1String("--"))) {
            // The running instance works in another folder: a relative path means this one's.
            ++i;
            result[i] = QDir::cleanPath(QDir::current().absoluteFilePath(result.at(i)));
        }
    }
    // The same for a placeholder to open; a "file:" URL is absolute already.
    for (int i = 1; i < result.size(); ++i) {
        const QString &argument = result.at(i);
        if (argument.endsWith(virtualFileSuffix) && !argument.startsWith(QLatin1String("--")) &&
            !argument.startsWith(QLatin1String("file:")))
            result[i] = QDir::cleanPath(QDir::current().absoluteFilePath(argument));
    }
    return result;
}

bool Application::showHelp()
{
    options.helpOnly = true;
    QString helpText;
    QTextStream stream(&helpText);
    stream << theme->appName() << QLatin1String(" version ") << theme->version() << '\n'
           << QLatin1String("File synchronisation desktop utility.") << '\n'
           << '\n'
           << QLatin1String(
                  "Options:\n"
                  "  --help, -h                 : show this help screen.\n"
                  "  --version, -v              : show version information.\n"
                  "  -q --quit                  : quit the running instance\n"
                  "  --logwindow, -l            : open a window to show log output.\n"
                  "  --logfile <filename>       : write log output to file <filename>.\n"
                  "  --logdir <name>            : write each sync log output in a new file\n"
                  "                               in folder <name>.\n"
                  "  --logexpire <hours>        : removes logs older than <hours> hours.\n"
                  "                               (to be used with --logdir)\n"
                  "  --logflush                 : flush the log file after every write.\n"
                  "  --logdebug                 : also output debug-level messages in the log.\n"
                  "  --confdir <dirname>        : Use the given configuration folder.\n"
                  "  --background               : launch the application in the background.\n"
                  "  --overrideserverurl        : specify a server URL to use for the force override to be used in the "
                  "account setup wizard.\n"
                  "  --overridelocaldir         : specify a local dir to be used in the account setup wizard.\n"
                  "  --userid                   : userId (username as on the server) to pass when creating an account "
                  "via command-line.\n"
                  "  --apppassword              : appPassword to pass when creating an account via command-line.\n"
                  "                               (\"-\" reads it from standard input, \"@file\" from a file)\n"
                  "  --localdirpath             : (optional) path where to create a local sync folder when creating an "
                  "account via command-line.\n"
                  "  --isvfsenabled             : whether to set a VFS or non-VFS folder (1 for 'yes' or 0 for 'no') "
                  "when creating an account via command-line.\n"
                  "  --remotedirpath            : (optional) path to a remote subfolder when creating an account via "
                  "command-line.\n"
                  "  --serverurl                : a server URL to use when creating an account via command-line.\n"
                  "  --forcelegacyconfigimport  : forcefully import account configurations from legacy clients (if "
                  "available).\n");
    stream.flush();
    return displayHelpText(helpText);
}

bool Application::showVersion()
{
    return displayHelpText(theme->versionSwitchOutput());
}

namespace {
// Whether nobody reads what the program prints: none of its standard streams is a
// terminal, and its output goes neither into a pipe nor into a file (a script reads those)
// but nowhere or into the desktop session's journal, as when a launcher started it.
bool outputUnread()
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::isatty(fd))
            return false;
    }
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat status = {};
        if (::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode)))
            return false;
    }
    return true;
}
} // namespace

bool Application::displayHelpText(const QString &text)
{
    // Printed, as every command-line program does; a box only where a person may have
    // started the program from a menu (a display, and nobody reading the output): a
    // script that asks must never wait for a click.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
    const QString platform = platformName();
    const bool hasDisplay = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    if (!hasDisplay || !outputUnread())
        return false;
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Information;
    request.title = theme->appNameGUI();
    request.text = text;
    request.preformatted = true;
    // The program ends once the box is closed: it runs nothing else meanwhile.
    UserPrompt::open(request, this, [](const QVariant &) { QCoreApplication::quit(); });
    return true;
}

void Application::showMainDialog()
{
    if (!_gui)
        return;
    if (AccountManager::instance()->accounts().isEmpty()) {
        _gui->slotNewAccountWizard();
    } else {
        _gui->slotOpenMainDialog();
    }
}

void Application::tryTrayAgain()
{
    qCInfo(lcApplication) << "Trying tray icon, tray available:" << TrayHost::instance()->isTrayAvailable();
    if (_gui)
        _gui->reshowTrayIcon();
}

void Application::slotCheckConnection()
{
    if (!AccountManager::instance()->accounts().isEmpty())
        return;
    // Nothing to connect: the user sets an account up first (the controller opens the
    // account wizard while there is none). The timer waits for the wizard's end.
    checkConnectionTimer.stop();
    if (_gui && !_settingUpFromCommandLine)
        _gui->slotOpenSettingsDialog();
}

void Application::slotSystemOnlineConfigurationChanged(uint state)
{
    qCInfo(lcApplication).noquote()
        << QStringLiteral("The network changed (state %1): checking every account's connection").arg(state);
    for (const auto &accountState : AccountManager::instance()->accounts())
        accountState->scheduleCheckAfterNetworkChange();
}

void Application::slotAccountStateRemoved()
{
    // The user removed the last account (or the server had it wiped): without any, the
    // next step is setting one up again.
    if (_shuttingDown || !_gui || !AccountManager::instance()->accounts().isEmpty())
        return;
    _gui->slotNewAccountWizard();
}

void Application::slotUseMonoIconsChanged()
{
    if (_gui)
        _gui->slotComputeOverallSyncStatus();
}

void Application::slotGuiIsShowingSettings()
{
    emit isShowingSettingsDialog();
}

void Application::slotCleanup()
{
    qCInfo(lcApplication) << "Shutting down";
    // The account manager's shut-down announces every account as removed: no wizard then.
    _shuttingDown = true;
    AccountManager::instance()->save();
    // Folders go before the accounts: the account manager's shut-down announces every
    // account as removed, and a folder still loaded then would be removed for good
    // (its settings and journal) instead of only unloaded.
    if (folderManager) {
        folderManager->unloadAndDeleteAllFolders();
    }
    // Every road out (the tray's Exit, "--quit", SIGTERM, SIGINT) ends here: the
    // controller closes its windows as the tray's Exit does, so the settings window keeps
    // its size and place.
    if (_gui)
        _gui->slotShutdown();
    AccountManager::instance()->shutdown();
    delete _gui;
}

} // namespace TBK
