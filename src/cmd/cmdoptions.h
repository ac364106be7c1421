#pragma once

#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

/// The command-line client's options, one record for the whole process.
struct CmdOptions
{
    QString sourceDir; // after parsing an absolute path ending in "/"
    QString targetUrl; // the server URL exactly as given
    QString remotePath = QStringLiteral("/");
    QString user;
    QString password;
    QString proxy;
    bool silent = false;
    bool trustSsl = false;
    bool useNetrc = false;
    bool interactive = true;
    bool ignoreHiddenFiles = false;
    QString exclude;
    QString unsyncedFolders;
    int restartTimes = 3;
    int downlimit = 0; // bytes per second, 0 for none
    int uplimit = 0;
    bool logDebug = false; // --logdebug: log everything to standard output
};

/// What the command line asks the program to do.
enum class ParseOutcome {
    Run,
    ShowHelp,
    ShowVersion,
    SourceMissing, // the source folder does not exist
    SourceNotFolder, // something other than a folder is at the source path
    UsageError, // an unknown option, an option without its value or missing arguments
};

/// Fills @p options from @p arguments (the program name first, the source folder and
/// the server URL last). Touches no global state: --logdebug only sets logDebug.
/// For UsageError, @p error (when given) says in one line what is wrong, naming the
/// option concerned.
ParseOutcome parseOptions(const QStringList &arguments, CmdOptions *options, QString *error = nullptr);

/// The usage text, each line ending in a line feed.
QString helpText();

/// What a usage error prints: the error, the usage line and where to find the options,
/// each line ending in a line feed.
QString usageErrorText(const QString &error);

/// Whether @p targetUrl names a WebDAV path ("/dav" or "/webdav" anywhere in its path,
/// any case): the program wants the server's base URL.
bool urlNamesDavPath(const QString &targetUrl);

/// The server URL of the command line: one trailing "/" or "\" removed, read as a
/// user types a URL (no scheme means http), "tamberly"/"tamberlys" schemes mapped to
/// http/https. The user name and password it may hold are moved into @p user and
/// @p password (fully decoded) and removed from the URL.
QUrl serverUrlFromArgument(const QString &targetUrl, QString *user, QString *password);

/// An --httpproxy value "scheme://host:port": false unless it has exactly two ":".
/// A port that is not a number is 0.
bool parseProxy(const QString &proxy, QString *host, quint16 *port);

/// The lines of an unsynced-folders file that name a folder: blank lines and lines
/// beginning with "#" are left out, a carriage return before the line feed is dropped
/// and every folder ends in "/".
QStringList parseUnsyncedFolders(const QByteArray &content);

/// Largest unsynced-folders file read.
constexpr qint64 MaxUnsyncedFoldersFileSize = 16 * 1024 * 1024;

namespace TBK {
class NetrcParser;
}

/// Settles the login from its sources, each overriding the one before: the user
/// information of the URL, --user/--password when not empty, and with -n the netrc
/// entry of @p host (or its default entry). @p netrc is null when -n was not given or
/// the file did not parse; a netrc that parses gives both, empty when it has neither
/// an entry for the host nor a default.
void resolveCredentials(const QString &urlUser, const QString &urlPassword, const CmdOptions &options,
    const TBK::NetrcParser *netrc, const QString &host, QString *user, QString *password);
