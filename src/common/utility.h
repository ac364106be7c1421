#pragma once

#include "dodadlib.h"
#include "platform/filetime.h"
#include "platform/registry.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMap>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>
#include <QVector>

#include <functional>

namespace TBK {

/// Small stateless helpers shared by every library and program.
namespace Utility {

// User-Agent texts sent to the server.
DODAD_EXPORT QByteArray userAgentString();
DODAD_EXPORT QByteArray friendlyUserAgentString();

// Conflict copies.
/// The longest start of `text` whose UTF-8 form has at most `maxBytes` bytes, ending
/// between characters: file systems count a name's length in bytes.
DODAD_EXPORT QString leftUtf8Bytes(const QString &text, int maxBytes);
/// `fn` with `marker` inserted before the extension of its last name. Names near the limit
/// get room for the marker and `reservedBytes` more (a prefix or suffix the caller adds):
/// the base is shortened by whole characters so that the last name fits 255 bytes in
/// UTF-8, the extension kept unless it alone leaves no room, then the name is shortened as
/// a whole. `markerAt`, when given, receives the marker's position in the result.
DODAD_EXPORT QString insertBeforeExtension(
    const QString &fn, const QString &marker, int reservedBytes = 0, int *markerAt = nullptr);
// The last name of a conflict copy fits 255 bytes: a long base is shortened, the extension
// kept. `copy` above 1 numbers further copies of the same file made in the same second.
DODAD_EXPORT QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user, int copy = 1);
DODAD_EXPORT QString makeCaseClashConflictFileName(const QString &filename, const QDateTime &datetime, int copy = 1);
DODAD_EXPORT bool isConflictFile(const QString &name);
DODAD_EXPORT bool isCaseClashConflictFile(const QString &name);
DODAD_EXPORT QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName);

// The client's own files in a synced folder.
/// Whether the last component of @p path has the form of the hidden temporary file the
/// sync engine writes a download (or a copy on its way) to, beside its target:
/// "." + name + ".~" + up to eight lower-case hexadecimal digits (what
/// createDownloadTmpFileName gives). Such a file is the client's own: never a user's file
/// to sync, and no local change to react to.
DODAD_EXPORT bool isOwnTemporaryFileName(const QString &path);

// Texts for the user.
DODAD_EXPORT QString octetsToString(qint64 octets);
DODAD_EXPORT QString durationToDescriptiveString1(quint64 msecs);
DODAD_EXPORT QString durationToDescriptiveString2(quint64 msecs);
DODAD_EXPORT QString timeAgoInWords(const QDateTime &dt, const QDateTime &from = QDateTime());
DODAD_EXPORT QString compactFormatDouble(double value, int prec, const QString &unit = QString());
DODAD_EXPORT QString escape(const QString &);
/// @p text without the characters that reorder what follows them (right-to-left and
/// left-to-right marks, embeddings, overrides and isolates): shown as it is, a name such as
/// "\u202Egnp.exe" would read "exe.png". For names and server text shown to the user.
DODAD_EXPORT QString withoutBidiControls(const QString &text);
/// Whether @p c is one of the characters withoutBidiControls removes.
DODAD_EXPORT bool isBidiControl(QChar c);
/// @p text with each control character, line and paragraph separator as a space: a name
/// from elsewhere stays on the one line it is shown on.
DODAD_EXPORT QString onOneLine(const QString &text);
DODAD_EXPORT QString formatFingerprint(const QByteArray &, bool colonSeparated = true);
DODAD_EXPORT QString platformName();

// Paths and URLs.
DODAD_EXPORT QUrl concatUrlPath(const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems = {});
/// @p url with @p segment appended as one path segment, encoded once ("/" becomes "%2F").
/// Empty, "." and ".." cannot be one segment of a URL: the result is then an empty URL.
DODAD_EXPORT QUrl concatUrlPathSegment(const QUrl &url, const QString &segment);
/// @p url as a log line may show it: without user name and password.
DODAD_EXPORT QString redactedUrl(const QUrl &url);
/// Whether @p a and @p b have the same scheme, host and port (a missing port is the
/// scheme's default).
DODAD_EXPORT bool isSameOrigin(const QUrl &a, const QUrl &b);
/// Whether @p url is the server of @p origin moved to TLS: @p origin is "http", @p url
/// "https" on the same host, and on the same port or from the default port to the default
/// port. Such a move sends nothing to anyone new.
DODAD_EXPORT bool isHttpsUpgradeOf(const QUrl &origin, const QUrl &url);
/// Where an account's credentials, cookies and requests may go: the origin of the
/// account's URL, or that origin moved to TLS (isHttpsUpgradeOf).
DODAD_EXPORT bool isAccountOrigin(const QUrl &accountUrl, const QUrl &url);
DODAD_EXPORT QString trailingSlashPath(const QString &path);
DODAD_EXPORT QString leadingSlashPath(const QString &path);
DODAD_EXPORT QString noTrailingSlashPath(const QString &path);
DODAD_EXPORT QString noLeadingSlashPath(const QString &path);
/// Whether a path relative to a folder stays inside it: not empty, not absolute, and no
/// empty, "." or ".." component.
DODAD_EXPORT bool isContainedRelativePath(const QString &path);
DODAD_EXPORT QString fullRemotePathToRemoteSyncRootRelative(
    const QString &fullRemotePath, const QString &remoteSyncRoot);
DODAD_EXPORT bool isPathWindowsRarozPartitionRoot(const QString &path);
DODAD_EXPORT bool fileNamesEqual(const QString &fn1, const QString &fn2);
/// Whether the local file system keeps the case of names but compares them
/// case-insensitively. Set once at load time from TAMBERLY_TEST_CASE_PRESERVING.
DODAD_EXPORT bool fsCasePreserving();
/// A file name as the user is shown it: without bidirectional control characters.
DODAD_EXPORT QString fileNameForGuiUse(const QString &fName);
DODAD_EXPORT QString sanitizeForFileName(const QString &name);
DODAD_EXPORT void sortFilenames(QStringList &fileNames);

// Other helpers.
DODAD_EXPORT QByteArray normalizeEtag(QByteArray etag);
/// Bytes available to the calling user on the volume holding path, -1 on failure.
DODAD_EXPORT qint64 freeDiskSpace(const QString &path);
DODAD_EXPORT int rand();
DODAD_EXPORT bool writeRandomFile(const QString &fname, int size = -1);
DODAD_EXPORT void sleep(int sec);
DODAD_EXPORT void usleep(int usec);
DODAD_EXPORT QDateTime qDateTimeFromTime_t(qint64 t);
DODAD_EXPORT qint64 qDateTimeToTime_t(const QDateTime &t);
DODAD_EXPORT int convertSizeToInt(size_t &convertSize);
DODAD_EXPORT unsigned int convertSizeToUint(size_t &convertSize);
DODAD_EXPORT QByteArray versionOfInstalledBinary(const QString &command = QString());
/// Ends the process at once, without any clean-up.
[[noreturn]] DODAD_EXPORT void crash();

/// A lap timer in milliseconds.
class DODAD_EXPORT StopWatch
{
public:
    void start();
    quint64 stop();
    quint64 addLapTime(const QString &lapName);
    void reset();

    QDateTime startTime() const;
    QDateTime timeOfLap(const QString &lapName) const;
    quint64 durationOfLap(const QString &lapName) const;

private:
    QMap<QString, quint64> _lapTimes;
    QDateTime _startTime;
    QElapsedTimer _timer;
};

// Platform services: the system registry (a file-backed store here), start at
// log-on, desktop integration, processes holding files, user name, error texts.

DODAD_EXPORT bool registryKeyExists(HKEY hRootKey, const QString &subKey);
DODAD_EXPORT QVariant registryGetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName);
DODAD_EXPORT bool registrySetKeyValue(
    HKEY hRootKey, const QString &subKey, const QString &valueName, quint32 type, const QVariant &value);
DODAD_EXPORT bool registryDeleteKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName);
DODAD_EXPORT bool registryDeleteKeyTree(HKEY hRootKey, const QString &subKey);
DODAD_EXPORT bool registryWalkSubKeys(
    HKEY hRootKey, const QString &key, const std::function<void(HKEY, const QString &)> &callback);
DODAD_EXPORT bool registryWalkValues(
    HKEY hRootKey, const QString &key, const std::function<void(const QString &, bool *)> &callback);

DODAD_EXPORT bool hasLaunchOnStartup(const QString &appName);
DODAD_EXPORT bool hasSystemLaunchOnStartup(const QString &appName);
DODAD_EXPORT void setLaunchOnStartup(const QString &appName, const QString &guiName, bool launch);

DODAD_EXPORT void setupFavLink(const QString &folder);
DODAD_EXPORT void removeFavLink(const QString &folder);
DODAD_EXPORT QRect getTaskbarDimensions();
DODAD_EXPORT bool hasDarkSystray();

DODAD_EXPORT QString getCurrentUserName();

struct ProcessInfosForOpenFile
{
    quint32 pid = 0;
    QString executableName;
};
DODAD_EXPORT QVector<ProcessInfosForOpenFile> queryProcessInfosKeepingFileOpen(const QString &filePath);

DODAD_EXPORT bool canCreateFileInPath(const QString &path);

/// The system's text for an error number (errno), such as "File name too long".
DODAD_EXPORT QString formatWinError(long error);

DODAD_EXPORT void FiletimeToLargeIntegerFiletime(const FILETIME *filetime, LARGE_INTEGER *hundredNSecs);
DODAD_EXPORT void UnixTimeToFiletime(qint64 t, FILETIME *filetime);
DODAD_EXPORT void UnixTimeToLargeIntegerFiletime(qint64 t, LARGE_INTEGER *hundredNSecs);

/// Kept so callers can scope permission look-ups; the file-information class here
/// always reports the POSIX permissions, so the guard has nothing to switch.
class DODAD_EXPORT NtfsPermissionLookupRAII
{
public:
    NtfsPermissionLookupRAII();
    ~NtfsPermissionLookupRAII();
    Q_DISABLE_COPY(NtfsPermissionLookupRAII)
};

} // namespace Utility
} // namespace TBK
