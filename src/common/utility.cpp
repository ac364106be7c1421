/*
 * Turns names, paths, URLs, sizes, times and ETags into the forms that the rest of the program
 * compares, stores or shows. Conflict names make a round trip: the two makers build a marker and
 * hand it to insertBeforeExtension, while the recognisers and conflictFileBaseNameFromPattern
 * search for the same literal text, so those strings must change together. Both duration texts
 * draw on one table of units, and the account origin check combines two narrower URL tests. Apart
 * from values computed once, such as the case-preservation flag, the functions keep no state
 * between calls; StopWatch holds its own, per object.
 */
#include "utility.h"

#include "dravikversion.h"
#include "filesystembase.h"
#include "platform/volumeinfo.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace TBK {

Q_LOGGING_CATEGORY(lcUtility, "pellaris.sync.utility", QtInfoMsg)

namespace {
// File systems here compare names case-sensitively; tests of case-clash handling
// switch case preservation on through the environment.
bool casePreservingFromEnvironment()
{
    // Only a non-zero integer switches the flag on: "1" does, while "0" and text such as "true",
    // which toInt reads as 0, leave it off.
    const auto env = qgetenv("TAMBERLY_TEST_CASE_PRESERVING");
    if (env.isEmpty())
        return false;
    return env.toInt() != 0;
}
const bool casePreservingFlag = casePreservingFromEnvironment();

struct DurationUnit
{
    const char *name;
    quint64 msecs;
};
// Must stay sorted from longest to shortest: unitIndexFor takes the first entry that fits, and
// durationToDescriptiveString2 treats the next entry as the smaller unit. Years and months have
// fixed lengths of 365 and 30 days, not calendar ones. The names are only marked for translation
// here; unitText looks them up under the same "Utility" context.
constexpr DurationUnit durationUnits[] = {
    {QT_TRANSLATE_N_NOOP("Utility", "%n year(s)"), 365ull * 24 * 3600 * 1000},
    {QT_TRANSLATE_N_NOOP("Utility", "%n month(s)"), 30ull * 24 * 3600 * 1000},
    {QT_TRANSLATE_N_NOOP("Utility", "%n day(s)"), 24ull * 3600 * 1000},
    {QT_TRANSLATE_N_NOOP("Utility", "%n hour(s)"), 3600ull * 1000},
    {QT_TRANSLATE_N_NOOP("Utility", "%n minute(s)"), 60ull * 1000},
    {QT_TRANSLATE_N_NOOP("Utility", "%n second(s)"), 1000ull},
};
constexpr int durationUnitCount = int(sizeof(durationUnits) / sizeof(durationUnits[0]));

// Index of the longest unit that fits at least once. Below one second nothing fits and the last
// entry, seconds, is returned, so callers must expect a count of 0.
int unitIndexFor(quint64 msecs)
{
    for (int i = 0; i < durationUnitCount; ++i) {
        if (durationUnits[i].msecs <= msecs)
            return i;
    }
    return durationUnitCount - 1;
}

// Integer division rounding half up: 90 s in minutes is 1 remainder 30, and 30 * 2 >= 60 makes it
// 2.
quint64 roundedQuotient(quint64 value, quint64 divisor)
{
    return value / divisor + ((value % divisor) * 2 >= divisor ? 1 : 0);
}

QString unitText(int unit, quint64 n)
{
    // The plural count is an int, so larger values are capped instead of wrapping to a negative
    // number.
    return QCoreApplication::translate("Utility", durationUnits[unit].name, nullptr, int(qMin<quint64>(n, INT_MAX)));
}

int conflictInsertionPoint(const QString &fn)
{
    const int dot = fn.lastIndexOf(QLatin1Char('.'));
    const int slash = fn.lastIndexOf(QLatin1Char('/'));
    // A dot in a folder name ("dir.d/file") or at the start of the last name (".profile") begins
    // no extension, so the marker then goes at the very end. With several dots the last one
    // counts: "a.tar.gz" is split before ".gz".
    if (dot == -1 || dot <= slash + 1)
        return fn.size();
    return dot;
}

QString lastPathComponent(const QString &name)
{
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole name; a name ending in a
    // slash gives an empty string.
    return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

// The longest name, in UTF-8 bytes, that common file systems (ext4, NTFS in practice, the
// servers' own limit) take.
constexpr int maxNameBytes = 255;

// " 2", " 3", ... inside a marker's parentheses tells apart copies made in the same second.
QString copyNumber(int copy)
{
    return copy > 1 ? QLatin1Char(' ') + QString::number(copy) : QString();
}
} // namespace

// Splits the name into folder, base and extension, and lets only the base shrink. With a 36-byte
// marker, ".txt" and nothing reserved, the base may keep 255 - 36 - 4 = 215 bytes. The folder part
// is passed through and doesn't count towards the limit.
QString Utility::insertBeforeExtension(const QString &fn, const QString &marker, int reservedBytes, int *markerAt)
{
    const int slash = fn.lastIndexOf(QLatin1Char('/'));
    const int point = conflictInsertionPoint(fn);
    QString base = fn.mid(slash + 1, point - slash - 1);
    QString extension = fn.mid(point);
    const int added = marker.toUtf8().size() + reservedBytes;
    // Marker, reserve and extension would leave no byte for the base. The extension is then joined
    // to the base and cut along with it.
    if (added + extension.toUtf8().size() >= maxNameBytes) {
        base += extension;
        extension.clear();
    }
    base = Utility::leftUtf8Bytes(base, maxNameBytes - added - extension.toUtf8().size());
    // Counted in QString units from the start of the whole path, not in UTF-8 bytes, so it can be
    // used directly with mid() or left() on the result.
    if (markerAt)
        *markerAt = slash + 1 + base.size();
    return fn.left(slash + 1) + base + marker + extension;
}

QByteArray Utility::userAgentString()
{
    // Every request carries it: the system's name (read from a file) and kernel version
    // are looked up once; the application's name may change and is taken each time.
    static const QString productType = QSysInfo::productType();
    static const QString kernelVersion = QSysInfo::kernelVersion();
    // The strings are passed in one arg() call, which fills all places in a single pass: a "%1"
    // inside the application's name is not replaced in turn.
    return QStringLiteral("Mozilla/5.0 (%1) Kestrune/%2 (%3, %4-%5 ClientArchitecture: %6 OsArchitecture: %7)")
        .arg(QStringLiteral(DRAVIK_PLATFORM_NAME), QStringLiteral(DRAVIK_VERSION_STRING),
            QCoreApplication::applicationName(), productType, kernelVersion, QSysInfo::buildCpuArchitecture(),
            QSysInfo::currentCpuArchitecture())
        .toLatin1();
}

QByteArray Utility::friendlyUserAgentString()
{
    // Encoded as UTF-8, unlike userAgentString, so a host name with characters outside Latin-1 is
    // kept.
    return QStringLiteral("%1 (Desktop Client - %2)")
        .arg(QSysInfo::machineHostName(), QStringLiteral(DRAVIK_PLATFORM_NAME))
        .toUtf8();
}

// Drops characters from the end and measures again until the text fits. A limit of zero or less
// gives an empty string, which insertBeforeExtension relies on when the marker uses up all the
// room.
QString Utility::leftUtf8Bytes(const QString &text, int maxBytes)
{
    QString result = text;
    while (!result.isEmpty() && result.toUtf8().size() > maxBytes) {
        // A surrogate pair is one character: never keep half of it.
        const int last = result.size() - 1;
        const bool pair = last >= 1 && result.at(last).isLowSurrogate() && result.at(last - 1).isHighSurrogate();
        result.chop(pair ? 2 : 1);
    }
    return result;
}

// For "a/b.txt" and user "Ann" the result has the form "a/b (conflicted copy Ann 2024-01-02
// 030405).txt". An empty user leaves out the name together with its space.
QString Utility::makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user, int copy)
{
    QString marker = QStringLiteral(" (conflicted copy ");
    if (!user.isEmpty()) {
        // Sanitising removes "/", which would otherwise split the marker into two path components.
        auto userName = sanitizeForFileName(user);
        // conflictFileBaseNameFromPattern ends the marker at its first ")", so a parenthesis in
        // the user's name would cut it short and leave the rest in the restored name.
        userName.replace(QLatin1Char('('), QLatin1Char('_'));
        userName.replace(QLatin1Char(')'), QLatin1Char('_'));
        marker += userName + QLatin1Char(' ');
    }
    marker += dt.toString(QStringLiteral("yyyy-MM-dd hhmmss")) + copyNumber(copy) + QLatin1Char(')');
    return insertBeforeExtension(fn, marker);
}

QString Utility::makeCaseClashConflictFileName(const QString &filename, const QDateTime &datetime, int copy)
{
    const QString marker = QStringLiteral(" (case clash from ") +
        datetime.toString(QStringLiteral("yyyy-MM-dd hhmmss")) + copyNumber(copy) + QLatin1Char(')');
    return insertBeforeExtension(filename, marker);
}

bool Utility::isCaseClashConflictFile(const QString &name)
{
    // Only the last component is examined: an ordinary file inside a folder that carries the
    // marker is no conflict file. The text has to match the one makeCaseClashConflictFileName
    // writes.
    return lastPathComponent(name).contains(QLatin1String("(case clash from"));
}

bool Utility::isConflictFile(const QString &name)
{
    const auto bname = lastPathComponent(name);
    // Accepts the "_conflict-" form as well, which makeConflictFileName doesn't produce but
    // conflictFileBaseNameFromPattern can also undo.
    return bname.contains(QLatin1String("_conflict-")) || bname.contains(QLatin1String("(conflicted copy")) ||
        isCaseClashConflictFile(name);
}

bool Utility::isOwnTemporaryFileName(const QString &path)
{
    // Neither the name part nor the digits can contain a slash, so the match is confined to the
    // last component: "d/.a.txt.~1f" matches, "d/.a.~1F" and "d/.a.~1f/x" do not.
    static const QRegularExpression ownTemporary(QStringLiteral("(^|/)\\.[^/]+\\.~[0-9a-f]{1,8}$"));
    return ownTemporary.match(path).hasMatch();
}

// Cuts the marker out and joins what stands before and after it: "b (conflicted copy Ann
// 2024-01-02 030405).txt" and "b_conflict-20240102.txt" both give "b.txt". A name with neither
// marker, which includes case-clash copies, gives an empty array.
QByteArray Utility::conflictFileBaseNameFromPattern(const QByteArray &conflictName)
{
    const int a = conflictName.lastIndexOf("_conflict-");
    int b = conflictName.lastIndexOf("(conflicted copy");
    // The space before the parenthesis belongs to the marker; left in place, it would end up in
    // the restored name as "b .txt".
    if (b > 0 && conflictName.at(b - 1) == ' ')
        --b;
    // The marker furthest to the right is the one added last, so a conflict copy of a conflict
    // copy loses one marker per call.
    const int start = qMax(a, b);
    if (start == -1)
        return QByteArray();

    const int dot = conflictName.lastIndexOf('.');
    int end = dot > start ? dot : conflictName.size();
    // The closing parenthesis is a surer end than the last dot: with user "A.Lee" and a file
    // without extension, the last dot lies inside the marker.
    if (start == b) {
        const int paren = conflictName.indexOf(')', start);
        if (paren != -1)
            end = paren + 1;
    }
    return conflictName.left(start) + conflictName.mid(end);
}

QString Utility::octetsToString(qint64 octets)
{
    constexpr qint64 kb = 1024;
    constexpr qint64 mb = kb * 1024;
    constexpr qint64 gb = mb * 1024;
    constexpr qint64 tb = gb * 1024;

    // A negative count is shown as its size with a minus sign: rounding half up
    // must not move it towards zero.
    const bool negative = octets < 0;
    // Converted to double before negating, because the smallest qint64 has no positive counterpart
    // in that type.
    const double magnitude = negative ? -double(octets) : double(octets);
    QString format;
    double value = magnitude;
    bool alwaysRound = false;
    if (magnitude >= double(tb)) {
        format = QCoreApplication::translate("Utility", "%L1 TB");
        value /= double(tb);
    } else if (magnitude >= double(gb)) {
        format = QCoreApplication::translate("Utility", "%L1 GB");
        value /= double(gb);
    } else if (magnitude >= double(mb)) {
        format = QCoreApplication::translate("Utility", "%L1 MB");
        value /= double(mb);
    } else if (magnitude >= double(kb)) {
        format = QCoreApplication::translate("Utility", "%L1 KB");
        value /= double(kb);
        alwaysRound = true;
    } else {
        format = QCoreApplication::translate("Utility", "%L1 B");
        alwaysRound = true;
    }

    const double sign = negative ? -1.0 : 1.0;
    // Bytes, KB and values above 9.95 are shown whole, the rest with two significant digits: 1536
    // bytes give 2 KB, 1.5 * 1024 * 1024 bytes give 1.5 MB. Two digits in 'g' format would turn
    // 123 into "1.2e+02". The sign is applied after rounding, so -1536 gives -2 KB, not -1 KB.
    if (alwaysRound || value > 9.95)
        return format.arg(qint64(sign * std::floor(value + 0.5)));
    return format.arg(sign * value, 0, 'g', 2);
}

// Gives one unit, rounded half up: 5,400,000 ms is 1.5 hours and is shown as 2 hours.
QString Utility::durationToDescriptiveString1(quint64 msecs)
{
    const int unit = unitIndexFor(msecs);
    // Less than a second is shown as no time at all rather than rounded up to a second.
    if (msecs < durationUnits[unit].msecs)
        return unitText(unit, 0);
    return unitText(unit, roundedQuotient(msecs, durationUnits[unit].msecs));
}

// Gives two neighbouring units. The first is truncated, since the second carries the remainder,
// and only the second is rounded: 3,690,000 ms is 1 hour with 90 s left, shown as 1 hour and 2
// minutes.
QString Utility::durationToDescriptiveString2(quint64 msecs)
{
    const int unit = unitIndexFor(msecs);
    const quint64 unitLength = durationUnits[unit].msecs;
    const QString first = unitText(unit, msecs / unitLength);
    // Seconds have no smaller unit; without this check the next lookup would read past the table.
    if (unit + 1 >= durationUnitCount)
        return first;
    const quint64 second = roundedQuotient(msecs % unitLength, durationUnits[unit + 1].msecs);
    if (second == 0)
        return first;
    return QCoreApplication::translate("Utility", "%1 %2").arg(first, unitText(unit + 1, second));
}

// Tests run from the coarsest unit to the finest, and the first that applies decides. An invalid
// `from` means the current time; an invalid `dt` ends up as "now", because Qt reports a distance
// of 0 for it.
QString Utility::timeAgoInWords(const QDateTime &dt, const QDateTime &from)
{
    const QDateTime now = from.isValid() ? from : QDateTime::currentDateTimeUtc();

    // Calendar days are counted in UTC: two time zones would otherwise see a date
    // change where there is none.
    const qint64 days = dt.toUTC().date().daysTo(now.toUTC().date());
    if (days >= 1)
        return QObject::tr("%nd", "delay in days after an activity", int(qMin<qint64>(days, INT_MAX)));

    const qint64 secs = dt.secsTo(now);
    if (secs < 0)
        return QObject::tr("in the future");

    const qint64 hours = secs / 3600;
    if (hours > 0)
        return QObject::tr("%nh", "delay in hours after an activity", int(hours));

    // Hours were truncated, but minutes are rounded: 30 to 89 seconds give 1. The 5 to 29 seconds
    // that round to 0 are still shown as "1m" below, and only less than 5 seconds is "now".
    const qint64 minutes = (secs + 30) / 60;
    if (minutes != 0)
        return QObject::tr("%nm", "delay in minutes after an activity", int(minutes));
    if (secs >= 5)
        return QObject::tr("1m", "one minute after activity date and time");
    return QObject::tr("now");
}

QString Utility::compactFormatDouble(double value, int prec, const QString &unit)
{
    const QLocale locale = QLocale::system();
    const QChar decimalPoint = locale.decimalPoint();
    QString str = locale.toString(value, 'f', prec);
    while (str.endsWith(QLatin1Char('0')) || str.endsWith(decimalPoint)) {
        // Reaching the decimal point ends the trimming, so the whole part keeps its zeros: with
        // two decimals, 10.00 becomes "10" and 1.50 becomes "1.5".
        if (str.endsWith(decimalPoint)) {
            str.chop(1);
            break;
        }
        str.chop(1);
    }
    if (!unit.isEmpty())
        str += QLatin1Char(' ') + unit;
    return str;
}

QString Utility::escape(const QString &in)
{
    return in.toHtmlEscaped();
}

// Expects hexadecimal text, not raw bytes, and groups it in pairs: "a1b2c3" becomes "a1:b2:c3". An
// odd last character is dropped.
QString Utility::formatFingerprint(const QByteArray &fmhash, bool colonSeparated)
{
    QByteArray hash;
    const int steps = fmhash.length() / 2;
    for (int i = 0; i < steps; ++i) {
        if (i > 0)
            hash.append(' ');
        hash.append(fmhash.mid(i * 2, 2));
    }
    QString fp = QString::fromLatin1(hash);
    if (colonSeparated)
        fp.replace(QLatin1Char(' '), QLatin1Char(':'));
    return fp;
}

QString Utility::platformName()
{
    return QSysInfo::prettyProductName();
}

namespace {
// The percent-encoded form QUrl would give @p decodedPath when set in decoded mode.
QString encodedUrlPath(const QString &decodedPath)
{
    // With an authority and a leading "/", no path ("a:b", "//x") is read as anything but a path.
    QUrl encoder(QStringLiteral("http://h"));
    // In decoded mode a "%" is an ordinary character and becomes "%25", so a file name that
    // contains "%2F" is not mistaken for an encoded slash.
    encoder.setPath(QLatin1Char('/') + decodedPath, QUrl::DecodedMode);
    return encoder.path(QUrl::FullyEncoded).mid(1);
}
} // namespace

QUrl Utility::concatUrlPath(const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems)
{
    // The base path is kept as it is encoded: a segment that carries an encoded
    // "/" (a user id, say) must stay one segment.
    QString path = url.path(QUrl::FullyEncoded);
    if (!concatPath.isEmpty()) {
        // Ensures a single slash at the joint: "/dav/" with "/a" and "/dav" with "a" both give
        // "/dav/a".
        const bool urlSlash = path.endsWith(QLatin1Char('/'));
        const bool concatSlash = concatPath.startsWith(QLatin1Char('/'));
        if (urlSlash && concatSlash)
            path.chop(1);
        else if (!urlSlash && !concatSlash)
            path += QLatin1Char('/');
        path += encodedUrlPath(concatPath);
    }

    QUrl result(url);
    // Both parts are already percent-encoded; decoded mode would encode each "%" a second time.
    result.setPath(path, QUrl::TolerantMode);
    // The query of the base URL is never carried over: it is replaced by the given items or, when
    // there are none, removed.
    if (queryItems.isEmpty())
        result.setQuery(QString());
    else
        result.setQuery(queryItems);
    return result;
}

QUrl Utility::concatUrlPathSegment(const QUrl &url, const QString &segment)
{
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
        // A URL cannot carry these as a name: "%2E" is read back as ".".
        return QUrl();
    }
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    // The listed characters may stand unencoded in a path segment. "/" is not among them, so "a/b"
    // becomes "a%2Fb" and stays one segment. Unlike concatUrlPath, this function leaves the base
    // URL's query in place.
    path += QString::fromLatin1(QUrl::toPercentEncoding(segment, QByteArrayLiteral("!$&'()*+,;=:@")));
    QUrl result(url);
    result.setPath(path, QUrl::TolerantMode);
    return result;
}

bool Utility::isSameOrigin(const QUrl &a, const QUrl &b)
{
    const QString scheme = a.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return scheme == b.scheme().toLower() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
        a.port(defaultPort) == b.port(defaultPort);
}

bool Utility::isHttpsUpgradeOf(const QUrl &origin, const QUrl &url)
{
    if (origin.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0 ||
        url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || origin.host().isEmpty() ||
        origin.host().compare(url.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    const int from = origin.port(80);
    const int to = url.port(443);
    return from == to || (from == 80 && to == 443);
}

bool Utility::isAccountOrigin(const QUrl &accountUrl, const QUrl &url)
{
    // The order of the arguments matters: an http account accepts its https counterpart, but an
    // https account never accepts http.
    return isSameOrigin(accountUrl, url) || isHttpsUpgradeOf(accountUrl, url);
}

QString Utility::redactedUrl(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveUserInfo);
}

QString Utility::trailingSlashPath(const QString &path)
{
    const QLatin1Char slash('/');
    return path.endsWith(slash) ? path : path + slash;
}

QString Utility::leadingSlashPath(const QString &path)
{
    const QLatin1Char slash('/');
    return path.startsWith(slash) ? path : slash + path;
}

QString Utility::noTrailingSlashPath(const QString &path)
{
    const QLatin1Char slash('/');
    // A lone "/" is kept, since removing it would turn the root into an empty path. Only one slash
    // is removed per call.
    return path.size() > 1 && path.endsWith(slash) ? path.left(path.size() - 1) : path;
}

QString Utility::noLeadingSlashPath(const QString &path)
{
    const QLatin1Char slash('/');
    return path.size() > 1 && path.startsWith(slash) ? path.mid(1) : path;
}

bool Utility::isContainedRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    // Empty parts are kept by the split, so "a//b" and a trailing slash as in "a/" are refused
    // too.
    const auto parts = path.splitRef(QLatin1Char('/'));
    return std::none_of(parts.cbegin(), parts.cend(), [](const QStringRef &part) {
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
    });
}

// Root "/Docs" and path "/Docs/a/b" are compared as "Docs/" and "Docs/a/b", which gives "a/b". The
// slash added to the root keeps "/Docsold/x" from matching. A path that isn't below the root comes
// back unchanged.
QString Utility::fullRemotePathToRemoteSyncRootRelative(const QString &fullRemotePath, const QString &remoteSyncRoot)
{
    const auto root = trailingSlashPath(noLeadingSlashPath(remoteSyncRoot));
    const auto full = noLeadingSlashPath(fullRemotePath);

    // An empty root and "/" both arrive here as "/"; the prefix test would fail for them because
    // `full` has lost its leading slash.
    if (root == QLatin1String("/"))
        return noLeadingSlashPath(noTrailingSlashPath(fullRemotePath));

    if (full.startsWith(root)) {
        auto rest = full.mid(root.size());
        if (rest.size() >= 2 && rest.endsWith(QLatin1Char('/')))
            rest.chop(1);
        return noLeadingSlashPath(rest);
    }
    return fullRemotePath;
}

bool Utility::isPathWindowsRarozPartitionRoot(const QString &path)
{
    if (path.size() == 2)
        return path.at(0).isLetter() && path.at(1) == QLatin1Char(':');
    if (path.size() == 3) {
        return path.at(0).isLetter() && path.at(1) == QLatin1Char(':') &&
            (path.at(2) == QLatin1Char('/') || path.at(2) == QLatin1Char('\\'));
    }
    return false;
}

bool Utility::fileNamesEqual(const QString &fn1, const QString &fn2)
{
    const QString a = QDir(fn1).canonicalPath();
    const QString b = QDir(fn2).canonicalPath();
    // canonicalPath resolves symbolic links and is empty for a path that doesn't exist. Without
    // this check two different missing paths would count as equal.
    if (a.isEmpty())
        return false;
    return a.compare(b, fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

bool Utility::fsCasePreserving()
{
    return casePreservingFlag;
}

QString Utility::fileNameForGuiUse(const QString &fName)
{
    return withoutBidiControls(fName);
}

bool Utility::isBidiControl(QChar c)
{
    const ushort u = c.unicode();
    // All these code points fit in one UTF-16 unit, so callers can test a string unit by unit
    // without joining surrogate pairs.
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

QString Utility::withoutBidiControls(const QString &text)
{
    if (std::none_of(text.cbegin(), text.cend(), isBidiControl))
        return text;
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        if (!isBidiControl(c))
            kept.append(c);
    }
    return kept;
}

QString Utility::onOneLine(const QString &text)
{
    QString line = text;
    for (QChar &c : line) {
        // Replaces one for one, so the length and the positions in the text stay the same; "\r\n"
        // becomes two spaces.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return line;
}

// Removes characters instead of replacing them, so "a/b:c" becomes "abc" and the result may be
// empty. It works on whole code points, because the category of a character outside the 16-bit
// range can't be read from half a surrogate pair.
QString Utility::sanitizeForFileName(const QString &name)
{
    static const QString invalid = QStringLiteral("/?<>\\:*|\"");
    const auto codePoints = name.toUcs4();
    QVector<uint> kept;
    kept.reserve(codePoints.size());
    for (const uint c : codePoints) {
        const auto category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        // The range check must come first: cut to 16 bits, U+1002F would look like "/" and be
        // dropped.
        if (c < 0x80 && invalid.contains(QChar(char16_t(c))))
            continue;
        kept.append(c);
    }
    return QString::fromUcs4(kept.constData(), kept.size());
}

// Numeric mode puts "file2" before "file10". Names that differ only in case may come out in either
// order, as std::sort isn't stable.
void Utility::sortFilenames(QStringList &fileNames)
{
    // The C locale has no collation rules, so its collator would ignore numeric mode.
    const QLocale locale = QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale();
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(fileNames.begin(), fileNames.end(), collator);
}

QByteArray Utility::normalizeEtag(QByteArray etag)
{
    // The one ETag normaliser of discovery and transfers: the same server state must
    // always give the same bytes, or a file looks changed on every run.
    // Weak ETags are fine for our use: the server never hands out strong ones for
    // collections anyway.
    if (etag.startsWith("W/"))
        etag.remove(0, 2);
    // Compressing proxies append "-gzip"; it does not change the content.
    etag.replace("-gzip", "");
    // Runs after the weak prefix is gone, as otherwise the text would not start with a quote:
    // W/"abc-gzip" ends as abc. The size check leaves a single quote character alone, which is
    // both start and end.
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"')) {
        etag.chop(1);
        etag.remove(0, 1);
    }
    etag.squeeze();
    return etag;
}

qint64 Utility::freeDiskSpace(const QString &path)
{
    return Platform::availableDiskSpace(path);
}

int Utility::rand()
{
    const quint64 r = QRandomGenerator::global()->generate();
    // Scales 32 random bits to 0 through 32766. The product needs up to 47 bits, hence the 64-bit
    // type of `r`.
    return int((r * 32767) >> 32);
}

bool Utility::writeRandomFile(const QString &fname, int size)
{
    // The default asks for a random length, from 0 to 32766 characters.
    if (size == -1)
        size = rand();
    QString randString;
    randString.reserve(size);
    for (int i = 0; i < size; ++i)
        randString.append(QChar(char16_t(rand() % 128)));

    QSaveFile file(fname);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << randString;
    // The stream buffers its text; it has to reach the file before the commit replaces the target.
    out.flush();
    return FileSystem::commit(file);
}

void Utility::sleep(int sec)
{
    QThread::sleep(static_cast<unsigned long>(sec));
}

void Utility::usleep(int usec)
{
    QThread::usleep(static_cast<unsigned long>(usec));
}

QDateTime Utility::qDateTimeFromTime_t(qint64 t)
{
    return QDateTime::fromMSecsSinceEpoch(t * 1000);
}

qint64 Utility::qDateTimeToTime_t(const QDateTime &t)
{
    // Division drops the milliseconds, truncating towards zero, so converting to seconds and back
    // is exact only for whole seconds.
    return t.toMSecsSinceEpoch() / 1000;
}

// Also lowers the caller's variable, so that it matches the returned value: a size of
// 3,000,000,000 leaves both at INT_MAX.
int Utility::convertSizeToInt(size_t &convertSize)
{
    if (convertSize > size_t(INT_MAX))
        convertSize = size_t(INT_MAX);
    return int(convertSize);
}

unsigned int Utility::convertSizeToUint(size_t &convertSize)
{
    if (convertSize > size_t(UINT_MAX))
        convertSize = size_t(UINT_MAX);
    return static_cast<unsigned int>(convertSize);
}

QByteArray Utility::versionOfInstalledBinary(const QString &)
{
    return QByteArray();
}

void Utility::crash()
{
    std::abort();
}

// StopWatch

void Utility::StopWatch::start()
{
    // The wall-clock time only anchors the laps to a date; durations come from QElapsedTimer. Laps
    // recorded earlier are kept until reset() clears them.
    _startTime = QDateTime::currentDateTimeUtc();
    _timer.start();
}

quint64 Utility::StopWatch::stop()
{
    // Read once: the total is the end lap, not a later reading a millisecond on.
    const quint64 duration = addLapTime(QStringLiteral("_STOPWATCH_END"));
    _timer.invalidate();
    return duration;
}

void Utility::StopWatch::reset()
{
    _timer.invalidate();
    _startTime = QDateTime::fromMSecsSinceEpoch(0);
    _lapTimes.clear();
}

// Starts a stopped or fresh watch by itself. The value is the time since the start, not since the
// previous lap: laps at 100 ms and 250 ms read 100 and 250. A repeated name overwrites the earlier
// value.
quint64 Utility::StopWatch::addLapTime(const QString &lapName)
{
    if (!_timer.isValid())
        start();
    const quint64 re = quint64(_timer.elapsed());
    _lapTimes[lapName] = re;
    return re;
}

QDateTime Utility::StopWatch::startTime() const
{
    return _startTime;
}

QDateTime Utility::StopWatch::timeOfLap(const QString &lapName) const
{
    const quint64 t = durationOfLap(lapName);
    // 0 is also what durationOfLap returns for an unknown name, so such a lap gives an invalid
    // date-time instead of the start time.
    if (t == 0)
        return QDateTime();
    return _startTime.addMSecs(qint64(t));
}

quint64 Utility::StopWatch::durationOfLap(const QString &lapName) const
{
    return _lapTimes.value(lapName, 0);
}

} // namespace TBK
