// Messages from later starts of the program and open requests of the desktop.
#include "application.h"

#include "accountsetupcommandlinemanager.h"
#include "base/guiclock.h"
#include "folders/placeholderopener.h"
#include "socketapi/editlocallymanager.h"
#include "tray/tamberlygui.h"
#include "tray/trayhost.h"
#include "wizard/tamberlysetupwizard.h"

#include <QDir>
#include <QFileOpenEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcApplication)

namespace TBK {

namespace {
const QString parseOptionsPrefix = QStringLiteral("MSG_PARSEOPTIONS:");
const QString showMainDialogMessage = QStringLiteral("MSG_SHOWMAINDIALOG");

// The arguments travel as a JSON array of texts, so that no character inside an
// argument can split it. Null when the text is not such an array.
std::optional<QStringList> decodeArguments(const QString &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QStringList arguments;
    for (const QJsonValue &value : document.array()) {
        if (!value.isString())
            return std::nullopt;
        arguments.append(value.toString());
    }
    return arguments;
}
} // namespace

QString Application::messageForArguments(const QStringList &arguments)
{
    if (arguments.size() < 2)
        return showMainDialogMessage;
    return parseOptionsPrefix +
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact));
}

void Application::slotParseMessage(const QString &message, QObject *)
{
    if (message.startsWith(parseOptionsPrefix)) {
        const auto arguments = decodeArguments(message.mid(parseOptionsPrefix.size()));
        if (!arguments) {
            qCWarning(lcApplication)
                << "Ignoring a message from another start of the program: its arguments are unreadable";
            return;
        }
        qCInfo(lcApplication) << "Options from another start of the program:"
                              << CommandLineOptions::redacted(*arguments);

        CommandLineOptions received = options;
        received.showLogWindow = false;
        QString error;
        if (!CommandLineOptions::parse(*arguments, CommandLineOptions::Source::ForwardedMessage, received, &error)) {
            // A later start cannot end the running one.
            qCWarning(lcApplication) << "Ignoring the options of another start of the program:" << error;
            AccountSetupCommandLineManager::destroy();
            return;
        }
        options = received;
        setupLogging();
        if (options.showLogWindow && _gui)
            _gui->slotToggleLogBrowser();
        if (options.quitInstance) {
            quit();
            return;
        }
        applyParsedOptions();
        if (auto *job = AccountSetupCommandLineManager::instance()->setupAccountFromCommandLine(
                AccountSetupFromCommandLineJob::Mode::KeepRunning)) {
            connect(job, &AccountSetupFromCommandLineJob::finished, this, [this](bool failed) {
                // The account wizard shown for want of any account asks for what is there
                // now: the main window shows the new account instead.
                if (!failed && TamberlySetupWizard::closeIfAskingForFirstAccount())
                    showMainDialog();
            });
        }
        AccountSetupCommandLineManager::destroy();
    } else if (message.startsWith(showMainDialogMessage)) {
        const qint64 uptime = GuiClock::monotonicMs() - startedAt;
        qCInfo(lcApplication) << "Running for" << uptime / 1000.0 << "sec";
        // Without a tray icon to click, a start is the user's only way to a window.
        if (isDoubleStartMessage(uptime) && TrayHost::instance()->isTrayAvailable()) {
            qCWarning(lcApplication) << "Ignoring MSG_SHOWMAINDIALOG, possibly double-invocation of client via session "
                                        "restore and auto start";
            return;
        }
        showMainDialog();
    }
}

bool Application::event(QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        const auto *openEvent = static_cast<QFileOpenEvent *>(event);
        qCDebug(lcApplication) << "Received a QFileOpenEvent";
        if (!openEvent->file().isEmpty()) {
            const QString file = openEvent->file();
            qCDebug(lcApplication) << "QFileOpenEvent" << file;
            QTimer::singleShot(0, this, [this, file] { openVirtualFile(file); });
        } else {
            const QUrl url = openEvent->url();
            // A bad link from the desktop is reported; it never ends the running program.
            if (url.isEmpty() || !url.isValid()) {
                qCWarning(lcApplication).noquote()
                    << tr("The supplied url for local file editing '%1' is invalid!").arg(url.toString());
            } else {
                QTimer::singleShot(0, this,
                    [this, url] { whenFoldersSetUp([url] { EditLocallyManager::instance()->editLocally(url); }); });
            }
        }
    }
    return QtSingleApplication::event(event);
}

void Application::openVirtualFile(const QString &filename)
{
    whenFoldersSetUp([this, filename] { PlaceholderOpener::open(folderManager.get(), filename, virtualFileSuffix); });
}

} // namespace TBK
