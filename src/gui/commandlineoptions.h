#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace TBK {

/**
 * The GUI program's command-line options, as the application object keeps them.
 *
 * A parse only ever sets members, never resets them: the options of the start-up
 * command line and of every message from a later start add up. A parse that fails
 * leaves the target untouched (it works on a copy).
 */
struct CommandLineOptions
{
    enum class Source {
        CommandLine, ///< this process's own arguments
        ForwardedMessage, ///< arguments a later start handed to the running instance
    };

    bool helpOnly = false;
    bool versionOnly = false;
    bool quitInstance = false;
    bool showLogWindow = false;
    QString logFile;
    QString logDir;
    int logExpire = 0; ///< hours; 0 when not given
    bool logFlush = false;
    bool logDebug = false;
    bool backgroundMode = false;
    bool forceLegacyImport = false;
    QUrl editFileLocallyUrl;
    QString overrideServerUrl;
    QString overrideLocalDir;
    /// Arguments naming virtual-file placeholders, to be opened once the event loop runs.
    QStringList virtualFilesToOpen;

    /// Parses `arguments` (the first is the program path and skipped) into `options`.
    /// False with the message for the user in *errorMessage on the first invalid option;
    /// `options` is then unchanged. Forwarded "--confdir", "--logfile" and "--logdir" are
    /// ignored: they would re-point the running instance's settings or have it write (and
    /// expire old logs) in any folder; its logs stay in its own private folder.
    static bool parse(const QStringList &arguments, Source source, CommandLineOptions &options, QString *errorMessage);

    /// The argument list with the value of every "--apppassword" replaced, for logs.
    static QStringList redacted(const QStringList &arguments);
};

} // namespace TBK
