/*
 * Walks an argument list once and gathers what it finds in a copy of the caller's options, which
 * replaces the original only when the walk reaches its end or --help. One iterator drives the
 * walk: an option with a value moves it onto that value, and an option the chain does not know
 * goes with it to AccountSetupCommandLineManager. The same loop serves this process's own
 * arguments and those of a later start, and the source decides what is ignored and how relative
 * paths are read. Apart from that, redacted() prepares an argument list for the log.
 */
#include "commandlineoptions.h"

#include "accountsetupcommandlinemanager.h"
#include "config/configfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCommandLineOptions, "pellaris.gui.application.options", QtInfoMsg)

namespace TBK {

namespace {
// Looks texts up in the "TBK::Application" context, so their translations have to be filed under
// that name.
QString tr(const char *text)
{
    return QCoreApplication::translate("TBK::Application", text);
}

const QString virtualFileSuffix = QStringLiteral(".DravikRaroz_virtual");
} // namespace

bool CommandLineOptions::parse(
    const QStringList &arguments, Source source, CommandLineOptions &target, QString *errorMessage)
{
    CommandLineOptions options = target;
    const bool forwarded = source == Source::ForwardedMessage;
    // Returns false so that a branch can report and leave in one statement; a null errorMessage
    // just drops the text.
    const auto fail = [errorMessage](const QString &message) {
        if (errorMessage)
            *errorMessage = message;
        return false;
    };

    const auto end = arguments.cend();
    auto it = arguments.cbegin();
    if (it != end)
        ++it; // the program path
    // The value of a value option: the next argument unless it is missing or an option.
    const auto takeValue = [&it, &end](QString *value) {
        // Needs `it` on an element, not at the end. For "--logdir --debug" it returns false and
        // `it` stays on --logdir; a single dash does not count as an option here, so "--logfile
        // -x" takes "-x".
        const auto next = it + 1;
        if (next == end || next->startsWith(QLatin1String("--")))
            return false;
        // Moving onto the value makes the loop's own increment step past it, so it is not read as
        // an option.
        it = next;
        *value = *it;
        return true;
    };

    for (; it != end; ++it) {
        // This refers to the list element, not to the iterator, so it still names the option after
        // takeValue() has moved on.
        const QString &option = *it;
        QString value;
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            // Ends the walk with success: what came before is kept, and later arguments are
            // neither applied nor checked.
            options.helpOnly = true;
            break;
        } else if (option == QLatin1String("--quit") || option == QLatin1String("-q")) {
            options.quitInstance = true;
        } else if (option == QLatin1String("--logwindow") || option == QLatin1String("-l")) {
            options.showLogWindow = true;
        } else if (option == QLatin1String("--logfile")) {
            if (!takeValue(&value))
                return fail(tr("Log file not specified"));
            // The value was taken above even if it is ignored here; left in place, it would be
            // read as the next option.
            if (forwarded)
                qCWarning(lcCommandLineOptions) << "Ignoring --logfile from another start of the program";
            else
                options.logFile = value;
        } else if (option == QLatin1String("--logdir")) {
            if (!takeValue(&value))
                return fail(tr("Log dir not specified"));
            if (forwarded)
                qCWarning(lcCommandLineOptions) << "Ignoring --logdir from another start of the program";
            else
                options.logDir = value;
        } else if (option == QLatin1String("--logexpire")) {
            if (!takeValue(&value))
                return fail(tr("Log expiration not specified"));
            // Text that is not a number gives 0, the same as no option at all.
            options.logExpire = value.toInt();
        } else if (option == QLatin1String("--logflush")) {
            options.logFlush = true;
        } else if (option == QLatin1String("--logdebug") || option == QLatin1String("--debug")) {
            options.logDebug = true;
        } else if (option == QLatin1String("--confdir")) {
            if (!takeValue(&value))
                return fail(tr("Path for confdir not specified"));
            // The folder goes straight to ConfigFile instead of the copy, as no member holds it.
            if (forwarded)
                qCWarning(lcCommandLineOptions) << "Ignoring --confdir from another start of the program";
            else if (!ConfigFile::setConfDir(value))
                return fail(tr("Invalid path passed to --confdir"));
        } else if (option == QLatin1String("--background")) {
            options.backgroundMode = true;
        } else if (option == QLatin1String("--version") || option == QLatin1String("-v")) {
            // Unlike --help this does not end the walk, so a later invalid option still fails the
            // parse.
            options.versionOnly = true;
        } else if (option.endsWith(virtualFileSuffix)) {
            // A relative path is this process's; a later start sends absolute ones.
            const bool relative =
                !forwarded && !option.startsWith(QLatin1String("file:")) && QDir::isRelativePath(option);
            // Started in /home/me, "a/b.DravikRaroz_virtual" becomes
            // "/home/me/a/b.DravikRaroz_virtual". Several files add up, whereas a second edit link
            // replaces the first.
            options.virtualFilesToOpen.append(relative ? QDir::current().absoluteFilePath(option) : option);
        } else if (option.startsWith(QLatin1String("pl://open"))) {
            const QUrl url = QUrl::fromUserInput(option);
            if (!url.isValid()) {
                const QString message = tr("The supplied url for local file editing '%1' is invalid!").arg(option);
                qCInfo(lcCommandLineOptions) << message;
                return fail(message);
            }
            options.editFileLocallyUrl = url;
        } else if (option == QLatin1String("--overrideserverurl")) {
            // takeValue() has to come first, since the prefix tests look at what it stored. They
            // are case-sensitive.
            const bool schemeOk = takeValue(&value) &&
                (value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://")));
            if (!schemeOk || !QUrl::fromUserInput(value).isValid())
                return fail(tr("Invalid URL passed to --overrideserverurl"));
            options.overrideServerUrl = value;
        } else if (option == QLatin1String("--overridelocaldir")) {
            if (!takeValue(&value))
                return fail(tr("Invalid URL passed to --overridelocaldir"));
            options.overrideLocalDir = value;
        } else if (option == QLatin1String("--forcelegacyconfigimport")) {
            options.forceLegacyImport = true;
        } else {
            QString setupError;
            const auto setupSource = forwarded ? AccountSetupCommandLineManager::Source::ForwardedMessage
                                               : AccountSetupCommandLineManager::Source::CommandLine;
            if (!AccountSetupCommandLineManager::instance()->parseCommandlineOption(
                    option, it, end, setupError, setupSource)) {
                // An empty setupError means the manager gave no reason of its own, so the option
                // is reported as unrecognized.
                return fail(setupError.isEmpty() ? tr("Unrecognized option '%1'").arg(option) : setupError);
            }
        }
    }
    target = options;
    return true;
}

QStringList CommandLineOptions::redacted(const QStringList &arguments)
{
    QStringList result = arguments;
    // Follows the rule of takeValue(): a following "--" argument is no value and stays. In "prog
    // --apppassword abc --debug" index 2 is replaced and the loop goes on at 3.
    for (int i = 1; i + 1 < result.size(); ++i) {
        if (result.at(i) == QLatin1String("--apppassword") && !result.at(i + 1).startsWith(QLatin1String("--")))
            result[++i] = QStringLiteral("<redacted>");
    }
    // An edit-locally link carries a one-time token: the link is kept, the token not.
    for (auto &argument : result) {
        if (argument.startsWith(QLatin1String("pl://open")) && argument.contains(QLatin1String("token="))) {
            argument = argument.section(QLatin1String("token="), 0, 0) + QStringLiteral("token=<redacted>");
        }
    }
    return result;
}

} // namespace TBK
