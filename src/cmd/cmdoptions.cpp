/*
 * Turns the words of the command line into a CmdOptions record and interprets the server URL, the
 * proxy, the unsynced-folders list and the login. parseOptions comes first: it leaves the URL, the
 * proxy and the file names as raw text, which the later helpers take apart. serverUrlFromArgument
 * yields the login held in the URL, and resolveCredentials weighs it against the options and the
 * netrc entry. Nothing is printed here: texts and outcomes go back to the caller, and results
 * travel through pointers, of which only the error pointer of parseOptions may be null. The disk
 * is touched only to check the source folder.
 */
#include "cmdoptions.h"

#include "netrcparser.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

const QString programName = QStringLiteral("dravik_drivecmd");
// Built from programName, so it has to stay below it: constants in one source file are initialised
// in the order they are defined.
const QString usageLine =
    QStringLiteral("Usage: ") + programName + QStringLiteral(" [OPTION] <source_dir> <server_url>");

/// The value of the option at @p i: the next word, when there is one and it does not
/// begin with "-". Advances @p i past the value.
bool takeValue(const QStringList &words, int *i, QString *value)
{
    // On failure neither the index nor the value changes. Refusing a word that begins with "-"
    // makes "--user --silent" an error about --user instead of a login named "--silent".
    if (*i + 1 >= words.size() || words.at(*i + 1).startsWith(QLatin1Char('-')))
        return false;
    *value = words.at(++*i);
    return true;
}

} // namespace

// The text is written by hand and not derived from parseOptions, so an option added or changed
// there has to be changed here too.
QString helpText()
{
    QString text;
    const auto line = [&text](const QString &s) { text += s + QLatin1Char('\n'); };
    line(programName + QStringLiteral(" - command line Dravik Derod client tool"));
    line(QString());
    line(usageLine);
    line(QString());
    line(QStringLiteral("A proxy can either be set manually using --httpproxy."));
    line(QStringLiteral("Otherwise, the setting from a configured sync client will be used."));
    line(QString());
    line(QStringLiteral("Exit code 0: the folder is in sync. 1: it is not, and standard error says why"));
    line(QStringLiteral("(including each file that cannot be synced because of its name)."));
    line(QStringLiteral("End-to-end encrypted folders are left as they are (this program has no encryption"));
    line(QStringLiteral("keys) and named on standard error; a local change inside one gives exit code 1."));
    line(QStringLiteral("A server folder (--path) that is one, or lies inside one, is not synced at all:"));
    line(QStringLiteral("nothing is sent, fetched or removed, and the exit code is 1."));
    line(QStringLiteral("One sync of a folder runs at a time: started while another sync of the same"));
    line(QStringLiteral("folder runs, the program stops at once with exit code 1 and says so."));
    line(QString());
    line(QStringLiteral("Options:"));
    line(QStringLiteral("  --silent, -s           Don't be so verbose"));
    line(QStringLiteral("  --httpproxy [proxy]    Specify a http proxy to use."));
    line(QStringLiteral("                         Proxy is http://server:port"));
    line(QStringLiteral("  --trust                Trust the SSL certification."));
    line(QStringLiteral("  --exclude [file]       Exclude list file"));
    line(QStringLiteral(
        "  --unsyncedfolders [file]    File containing the list of unsynced remote folders (selective sync)"));
    line(QStringLiteral("  --user, -u [name]      Use [name] as the login name"));
    line(QStringLiteral("  --password, -p [pass]  Use [pass] as password"));
    line(QStringLiteral("                         Other local users can read it in the process list:"));
    line(QStringLiteral("                         prefer -n or the password prompt."));
    line(QStringLiteral("  -n                     Use netrc (5) for login"));
    line(QStringLiteral("  --non-interactive      Do not block execution with interaction"));
    line(QStringLiteral("  --max-sync-retries [n] Retries maximum n times (default to 3)"));
    line(QStringLiteral("  --uplimit [n]          Limit the upload speed of files to n KB/s"));
    line(QStringLiteral("  --downlimit [n]        Limit the download speed of files to n KB/s"));
    line(QStringLiteral("  -h                     Sync hidden files, do not ignore them"));
    line(QStringLiteral("  --version, -v          Display version and exit"));
    line(QStringLiteral("  --help                 Display this help and exit"));
    line(QStringLiteral("  --logdebug             More verbose logging"));
    line(QStringLiteral("  --path                 Path to a folder on a remote server"));
    line(QString());
    return text;
}

// The arg() call binds to the last literal only, before the pieces are joined. A "%1" inside the
// error, which may quote what the user typed, is therefore left alone.
QString usageErrorText(const QString &error)
{
    return programName + QStringLiteral(": ") + error + QLatin1Char('\n') + usageLine + QLatin1Char('\n') +
        QStringLiteral("Try '%1 --help' for more information.\n").arg(programName);
}

// Works from both ends: the last two words are taken off as URL and folder, then the rest is read
// as options from left to right. An option given twice keeps its last value. The record is filled
// along the way, so after a UsageError it may be partly changed.
ParseOutcome parseOptions(const QStringList &arguments, CmdOptions *options, QString *error)
{
    // Stores the message and yields the outcome in one expression, so that a failing check is a
    // single return statement.
    const auto usageError = [error](const QString &text) {
        if (error)
            *error = text;
        return ParseOutcome::UsageError;
    };

    // Whoever types --help wants the help, wherever it stands; "-h" alone (without
    // folder and URL it cannot mean hidden files) asks for it too.
    if (arguments.mid(1).contains(QLatin1String("--help")) ||
        (arguments.size() == 2 && arguments.at(1) == QLatin1String("-h"))) {
        return ParseOutcome::ShowHelp;
    }
    // The version is shown only when asked for alone. Together with a folder and a URL, the same
    // option reaches the loop below and is refused there.
    if (arguments.size() == 2 &&
        (arguments.at(1) == QLatin1String("-v") || arguments.at(1) == QLatin1String("--version"))) {
        return ParseOutcome::ShowVersion;
    }
    // Program name, folder and URL make three words at the least. A single word without "-" is
    // taken for the folder, so the message asks only for the URL.
    if (arguments.size() < 3) {
        if (arguments.size() == 2 && !arguments.at(1).startsWith(QLatin1Char('-')))
            return usageError(QStringLiteral("missing <server_url> after '%1'").arg(arguments.at(1)));
        return usageError(QStringLiteral("missing <source_dir> and <server_url>"));
    }

    QStringList words = arguments;
    options->targetUrl = words.takeLast();
    const QString sourceArgument = words.takeLast();
    if (sourceArgument.startsWith(QLatin1Char('-')) || options->targetUrl.startsWith(QLatin1Char('-')))
        return usageError(QStringLiteral("missing <source_dir> and <server_url> after the options"));
    // An empty word would otherwise become "/", the whole file system.
    if (sourceArgument.isEmpty())
        return usageError(QStringLiteral("<source_dir> is empty"));
    if (options->targetUrl.isEmpty())
        return usageError(QStringLiteral("<server_url> is empty"));

    // Starts at 1 to skip the program name. The list is not changed inside the loop, so the
    // reference to the current option stays valid while the index moves on.
    for (int i = 1; i < words.size(); ++i) {
        const QString &option = words.at(i);
        QString value;
        // Captures the index by reference: for "--user" at 1, takeValue moves it to 2 and the loop
        // goes on at 3. An empty word counts as a value.
        const auto needsValue = [&](const char *what) {
            if (takeValue(words, &i, &value))
                return true;
            if (error)
                *error = QStringLiteral("option '%1' needs a value (%2)").arg(option, QLatin1String(what));
            return false;
        };
        if (option == QLatin1String("--httpproxy")) {
            if (!needsValue("http://host:port"))
                return ParseOutcome::UsageError;
            options->proxy = value;
        } else if (option == QLatin1String("-s") || option == QLatin1String("--silent")) {
            options->silent = true;
        } else if (option == QLatin1String("--trust")) {
            options->trustSsl = true;
        } else if (option == QLatin1String("-n")) {
            options->useNetrc = true;
        } else if (option == QLatin1String("-h")) {
            options->ignoreHiddenFiles = false;
        } else if (option == QLatin1String("--non-interactive")) {
            options->interactive = false;
        } else if (option == QLatin1String("-u") || option == QLatin1String("--user")) {
            if (!needsValue("a user name"))
                return ParseOutcome::UsageError;
            options->user = value;
        } else if (option == QLatin1String("-p") || option == QLatin1String("--password")) {
            if (!needsValue("a password"))
                return ParseOutcome::UsageError;
            options->password = value;
        } else if (option == QLatin1String("--exclude")) {
            if (!needsValue("a file"))
                return ParseOutcome::UsageError;
            options->exclude = value;
        } else if (option == QLatin1String("--unsyncedfolders")) {
            if (!needsValue("a file"))
                return ParseOutcome::UsageError;
            options->unsyncedFolders = value;
        } else if (option == QLatin1String("--max-sync-retries")) {
            if (!needsValue("a number"))
                return ParseOutcome::UsageError;
            options->restartTimes = value.toInt();
        } else if (option == QLatin1String("--uplimit")) {
            if (!needsValue("a number"))
                return ParseOutcome::UsageError;
            // Given in KB/s and stored in bytes per second, with 1000 bytes to the KB: "--uplimit
            // 50" becomes 50000.
            options->uplimit = value.toInt() * 1000;
        } else if (option == QLatin1String("--downlimit")) {
            if (!needsValue("a number"))
                return ParseOutcome::UsageError;
            options->downlimit = value.toInt() * 1000;
        } else if (option == QLatin1String("--logdebug")) {
            options->logDebug = true;
        } else if (option == QLatin1String("--path")) {
            if (!needsValue("a remote folder"))
                return ParseOutcome::UsageError;
            options->remotePath = value;
        } else if (option == QLatin1String("-v") || option == QLatin1String("--version")) {
            return usageError(QStringLiteral("option '%1' is only allowed alone").arg(option));
        } else if (option.startsWith(QLatin1Char('-'))) {
            return usageError(QStringLiteral("unknown option '%1'").arg(option));
        } else {
            return usageError(QStringLiteral("unexpected argument '%1' (the options come first, then <source_dir> "
                                             "and <server_url>)")
                                  .arg(option));
        }
    }

    // The path as given, without the "/" that marks it as a folder: with one, a file
    // would look as if nothing existed there.
    QString sourcePath = sourceArgument;
    // Stops at one character so that "/" itself survives; "/data//" becomes "/data".
    while (sourcePath.size() > 1 && sourcePath.endsWith(QLatin1Char('/')))
        sourcePath.chop(1);
    // Set before the checks, so for SourceMissing and SourceNotFolder the record holds the folder
    // as the user typed it, ending in "/".
    options->sourceDir = sourceArgument;
    if (!options->sourceDir.endsWith(QLatin1Char('/')))
        options->sourceDir.append(QLatin1Char('/'));
    const QFileInfo source(sourcePath);
    if (!source.exists())
        return ParseOutcome::SourceMissing;
    if (!source.isDir())
        return ParseOutcome::SourceNotFolder;
    // A relative folder is resolved against the current directory here, so a later change of
    // directory does not affect it. Symbolic links in the path are kept as they are.
    options->sourceDir = source.absoluteFilePath();
    // The root folder already ends in "/" and must not get a second one.
    if (!options->sourceDir.endsWith(QLatin1Char('/')))
        options->sourceDir.append(QLatin1Char('/'));
    return ParseOutcome::Run;
}

bool urlNamesDavPath(const QString &targetUrl)
{
    // Only the path counts: a server whose host name begins with "dav" is fine.
    const QString path = QUrl::fromUserInput(targetUrl).path();
    // Both tests are needed: "/webdav" does not contain "/dav", because the slash stands before
    // "web".
    return path.contains(QLatin1String("/webdav"), Qt::CaseInsensitive) ||
        path.contains(QLatin1String("/dav"), Qt::CaseInsensitive);
}

// The login has to be read before setUserInfo clears it, since afterwards the URL no longer holds
// it. Both outputs are overwritten in any case, and are empty when the URL names no login.
QUrl serverUrlFromArgument(const QString &targetUrl, QString *user, QString *password)
{
    QString text = targetUrl;
    if (text.endsWith(QLatin1Char('/')) || text.endsWith(QLatin1Char('\\')))
        text.chop(1);
    QUrl url = QUrl::fromUserInput(text);
    *user = url.userName(QUrl::FullyDecoded);
    *password = url.password(QUrl::FullyDecoded);
    url.setUserInfo(QString());
    QString scheme = url.scheme();
    // Replaces only the matching part of the scheme, so a final "s" stays: "tamberlys" becomes
    // "https". Other schemes pass unchanged.
    scheme.replace(QLatin1String("tamberly"), QLatin1String("http"));
    url.setScheme(scheme);
    return url;
}

bool parseProxy(const QString &proxy, QString *host, quint16 *port)
{
    const QStringList parts = proxy.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return false;
    QString h = parts.at(1);
    if (h.startsWith(QLatin1String("//")))
        h.remove(0, 2);
    *host = h;
    bool ok = false;
    // The conversion also fails above 65535, so "70000" gives port 0 just as "abc" does. The
    // function still returns true then, and the caller can tell by the 0.
    const quint16 p = parts.at(2).toUShort(&ok);
    *port = ok ? p : 0;
    return true;
}

QStringList parseUnsyncedFolders(const QByteArray &content)
{
    QStringList folders;
    const QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    static const QRegularExpression nonBlank(QStringLiteral("\\S"));
    for (QString line : lines) {
        // A list written with Windows line ends would otherwise name folders ending in a
        // carriage return, which exist nowhere: every folder it meant would be synced.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Also drops the empty piece that split() yields after a final line feed. Spaces are not
        // trimmed: a "#" after a leading space does not start a comment, and spaces around a
        // folder name remain part of it.
        if (!line.contains(nonBlank) || line.startsWith(QLatin1Char('#')))
            continue;
        if (!line.endsWith(QLatin1Char('/')))
            line.append(QLatin1Char('/'));
        folders.append(line);
    }
    return folders;
}

void resolveCredentials(const QString &urlUser, const QString &urlPassword, const CmdOptions &options,
    const TBK::NetrcParser *netrc, const QString &host, QString *user, QString *password)
{
    *user = urlUser;
    *password = urlPassword;
    // User and password are overridden separately: with "anna" and "x" in the URL and only "--user
    // ben" given, the result is "ben" with "x". An empty option value counts as not given.
    if (!options.user.isEmpty())
        *user = options.user;
    if (!options.password.isEmpty())
        *password = options.password;
    // The netrc file, once it parses, has the last word: what it holds for the host,
    // even nothing (then both are asked, or the run stops without a terminal).
    if (options.useNetrc && netrc) {
        const auto pair = netrc->find(host);
        *user = pair.first;
        *password = pair.second;
    }
}
