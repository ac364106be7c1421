#include "excludedfiles.h"

#include "dravikversion.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

Q_LOGGING_CATEGORY(lcExcludedFiles, "pellaris.sync.excludedfiles", QtInfoMsg)

namespace {

const QString syncExcludeFileName = QStringLiteral(".sync-exclude.lst");

// A list is read whole into the rules; anything longer is not a list someone wrote.
constexpr qint64 maxExcludeListSize = 1024 * 1024;

enum class ListOpen { Opened, Refused, Failed };

/// Opens an exclude list for reading. Only a regular file of at most 1 MiB is read:
/// a FIFO would block the check, a device would never end. A list inside the synced
/// folder is never a link and lies below the folder's real path, so a list from
/// elsewhere cannot apply to it. @p reason says why a list was not opened.
ListOpen openExcludeList(const QString &path, const QString &localPath, QFile *file, QString *reason)
{
    const bool insideFolder = path.startsWith(localPath) && localPath.size() > 1;
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (insideFolder ? O_NOFOLLOW : 0);
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    if (fd < 0) {
        if (errno == ELOOP) {
            qCWarning(lcExcludedFiles) << "Exclude list refused, it is a link:" << path;
            *reason = QStringLiteral("it is a symbolic link inside the synced folder");
            return ListOpen::Refused;
        }
        *reason = QString::fromLocal8Bit(::strerror(errno));
        qCWarning(lcExcludedFiles) << "Exclude list file could not be opened:" << path << *reason;
        return ListOpen::Failed;
    }
    struct stat st
    {
    };
    QString refusal;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refusal = QStringLiteral("it is not a regular file");
    } else if (st.st_size > maxExcludeListSize) {
        refusal = QStringLiteral("it is larger than %1 bytes").arg(maxExcludeListSize);
    } else if (insideFolder) {
        const QString realFolder = QFileInfo(localPath).canonicalFilePath();
        const QString realList = QFileInfo(path).canonicalFilePath();
        if (realFolder.isEmpty() || !realList.startsWith(realFolder + QLatin1Char('/')))
            refusal = QStringLiteral("it lies outside the synced folder");
    }
    if (!refusal.isEmpty()) {
        ::close(fd);
        qCWarning(lcExcludedFiles) << "Exclude list refused," << refusal << ':' << path;
        *reason = refusal;
        return ListOpen::Refused;
    }
    // Reads block from here on, as for any regular file.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *reason = file->errorString();
        qCWarning(lcExcludedFiles) << "Exclude list file could not be opened:" << path << *reason;
        return ListOpen::Failed;
    }
    return ListOpen::Opened;
}

// Never matches: keeps the templates valid when a kind of pattern is absent.
const QString neverMatches = QStringLiteral("a^");

/// The path cut after the "/" that precedes its last character: the parent
/// directory with its trailing "/".
QString leftIncludeLast(const QString &path, QChar c)
{
    return path.left(path.lastIndexOf(c, path.size() - 2) + 1);
}

/// Hands visit the entry of a per-directory map for each directory on the way from the
/// deepest one of the path (relative to localPath) up to localPath itself, as long as
/// visit returns false.
template<typename Map, typename Visit>
void forEachAncestor(const Map &map, const QString &localPath, const QString &path, Visit visit)
{
    QString basePath = localPath + path;
    while (basePath.size() > localPath.size()) {
        basePath = leftIncludeLast(basePath, QLatin1Char('/'));
        const auto level = map.constFind(basePath);
        if (level != map.cend() && visit(*level))
            return;
    }
}

QStringRef baseName(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringRef(&path) : path.midRef(slash + 1);
}

QRegularExpression::PatternOptions patternOptions()
{
    return TBK::Utility::fsCasePreserving() ? QRegularExpression::CaseInsensitiveOption
                                            : QRegularExpression::NoPatternOption;
}

/// A name as the name sets hold it: folded where the file system ignores case.
QString foldedName(const QString &name)
{
    return TBK::Utility::fsCasePreserving() ? name.toCaseFolded() : name;
}

bool hasWildcardOrEscape(const QStringRef &pattern)
{
    for (const QChar c : pattern) {
        if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[') || c == QLatin1Char('\\'))
            return true;
    }
    return false;
}

DODAD_EXCLUDE_TYPE matchResult(const QRegularExpressionMatch &m)
{
    if (m.capturedStart(QStringLiteral("exclude")) != -1)
        return DODAD_EXCLUDE_PATTERN;
    if (m.capturedStart(QStringLiteral("excluderemove")) != -1)
        return DODAD_EXCLUDE_REMOVABLE;
    return DODAD_EXCLUDE_NONE;
}

/// The result of one directory's expressions for a name: a keeping exclusion in any
/// of them wins over a removable one, as it does inside one expression. *triggered
/// tells whether a full-path pattern's trigger matched.
DODAD_EXCLUDE_TYPE matchAll(const QVector<QRegularExpression> &regexes, const QString &subject, bool *triggered)
{
    DODAD_EXCLUDE_TYPE result = DODAD_EXCLUDE_NONE;
    for (const QRegularExpression &regex : regexes) {
        const QRegularExpressionMatch m = regex.match(subject);
        if (!m.hasMatch())
            continue;
        const DODAD_EXCLUDE_TYPE type = matchResult(m);
        if (type == DODAD_EXCLUDE_PATTERN)
            return type;
        if (type == DODAD_EXCLUDE_REMOVABLE)
            result = type;
        else if (triggered)
            *triggered = true;
    }
    return result;
}

/// The rules no list can switch off. The name rules follow the folder's file system:
/// a name it can hold is synced, one it cannot is reported, never skipped in silence.
DODAD_EXCLUDE_TYPE builtInRules(
    const QString &path, bool excludeConflictFiles, ExcludedFiles::NameRules nameRules, int maxNameBytes)
{
    const QStringRef bname = baseName(path);

    // The journal database with its side files, and the sync logs.
    if (bname.size() >= 9 && bname.at(0) == QLatin1Char('.')) {
        if (bname.contains(QLatin1String(".db"))) {
            if (bname.startsWith(QLatin1String("._sync_"), Qt::CaseInsensitive) ||
                bname.startsWith(QLatin1String(".sync_"), Qt::CaseInsensitive) ||
                bname.startsWith(QLatin1String(".dodad_journal.db"), Qt::CaseInsensitive)) {
                return DODAD_EXCLUDE_SILENT;
            }
        }
        if (bname.startsWith(QLatin1String(".tamberlysync.log"), Qt::CaseInsensitive) ||
            bname.startsWith(QLatin1String(".pellarissync.log"), Qt::CaseInsensitive)) {
            return DODAD_EXCLUDE_SILENT;
        }
    }

    if (nameRules == ExcludedFiles::NameRules::Posix) {
        if (bname.toUtf8().size() > maxNameBytes)
            return DODAD_EXCLUDE_NAME_TOO_LONG;
        if (path.contains(QChar(0)))
            return DODAD_EXCLUDE_BAD_CHAR;
    } else {
        if (bname.size() > 254)
            return DODAD_EXCLUDE_NAME_TOO_LONG;

        if (bname.size() >= 2 && bname.endsWith(QLatin1Char('.')))
            return DODAD_EXCLUDE_BAD_CHAR;

        // The recycle bin is the system's own folder; a device name is a user's file
        // that this file system cannot hold, and is reported.
        if (bname.compare(QLatin1String("$Recycle.Bin"), Qt::CaseInsensitive) == 0)
            return DODAD_EXCLUDE_SILENT;
        if (dodad_is_windows_reserved_word(bname))
            return DODAD_EXCLUDE_BAD_CHAR;

        for (const QChar c : path) {
            switch (c.unicode()) {
            case '"':
            case '*':
            case ':':
            case '<':
            case '>':
            case '?':
            case '\\':
            case '|':
                return DODAD_EXCLUDE_BAD_CHAR;
            default:
                if (c.unicode() < 32)
                    return DODAD_EXCLUDE_BAD_CHAR;
            }
        }
    }

    if (bname.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0)
        return DODAD_EXCLUDE_SILENT;

    if (excludeConflictFiles) {
        if (TBK::Utility::isCaseClashConflictFile(path))
            return DODAD_EXCLUDE_IS_CASE_CLASH;
        if (TBK::Utility::isConflictFile(path))
            return DODAD_EXCLUDE_IS_CONFLICT;
    }
    return DODAD_EXCLUDE_NONE;
}

} // namespace

void dodad_exclude_expand_escapes(QByteArray &input)
{
    const char *in = input.constData();
    const int size = input.size();
    QByteArray out;
    out.reserve(size + 1);

    for (int i = 0; i < size; ++i) {
        if (in[i] != '\\') {
            out.append(in[i]);
            continue;
        }
        // At the very end this is the terminating NUL: the pair is kept as it is,
        // so the pattern ends in a NUL character and matches no name.
        const char next = in[i + 1];
        switch (next) {
        case '"':
        case '#':
        case '\'':
        case '?':
            out.append(next);
            break;
        case 'a':
            out.append('\a');
            break;
        case 'b':
            out.append('\b');
            break;
        case 'f':
            out.append('\f');
            break;
        case 'n':
            out.append('\n');
            break;
        case 'r':
            out.append('\r');
            break;
        case 't':
            out.append('\t');
            break;
        case 'v':
            out.append('\v');
            break;
        default:
            out.append('\\');
            out.append(next);
            break;
        }
        ++i;
    }
    input = out;
}

bool dodad_is_windows_reserved_word(const QStringRef &filename)
{
    const int len = filename.size();

    // Drive names.
    if (len == 2 && filename.at(1) == QLatin1Char(':')) {
        const ushort c = filename.at(0).unicode();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return true;
    }

    if (len == 3 || (len > 3 && filename.at(3) == QLatin1Char('.'))) {
        for (const char *word : {"CON", "PRN", "AUX", "NUL"}) {
            if (filename.left(3).compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
                return true;
        }
    }

    if (len == 4 || (len > 4 && filename.at(4) == QLatin1Char('.'))) {
        for (const char *word : {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",
                 "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"}) {
            if (filename.left(4).compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
                return true;
        }
    }

    return filename.compare(QLatin1String("CLOCK$"), Qt::CaseInsensitive) == 0 ||
        filename.compare(QLatin1String("$Recycle.Bin"), Qt::CaseInsensitive) == 0;
}

ExcludedFiles::ExcludedFiles(const QString &localPath)
    : _localPath(BasePathString(localPath))
    , _clientVersion(DRAVIK_VERSION_MAJOR, DRAVIK_VERSION_MINOR, DRAVIK_VERSION_PATCH)
{ }

ExcludedFiles::~ExcludedFiles() = default;

void ExcludedFiles::addExcludeFilePath(const QString &path, ListOrigin origin)
{
    if (origin == ListOrigin::Named)
        _namedLists.insert(path);
    const QFileInfo excludeFileInfo(path);
    const QString listDir = leftIncludeLast(path, QLatin1Char('/'));
    // A list outside the folder (the command line's --exclude) applies to the whole
    // folder: keyed by its own directory it would never be consulted.
    const BasePathString basePath =
        excludeFileInfo.fileName().compare(QLatin1String("sync-exclude.lst"), Qt::CaseInsensitive) == 0 ||
            !listDir.startsWith(_localPath)
        ? _localPath
        : listDir;
    QStringList &files = _excludeFiles[basePath];
    if (!files.contains(path))
        files.append(path);
}

void ExcludedFiles::removeExcludeFilePath(const QString &path)
{
    _namedLists.remove(path);
    for (auto it = _excludeFiles.begin(); it != _excludeFiles.end();) {
        it.value().removeAll(path);
        it = it.value().isEmpty() ? _excludeFiles.erase(it) : std::next(it);
    }
}

void ExcludedFiles::setNameRules(NameRules rules, int maxNameBytes)
{
    _nameRules = rules;
    _maxNameBytes = maxNameBytes;
}

void ExcludedFiles::setExcludeConflictFiles(bool onoff)
{
    _excludeConflictFiles = onoff;
}

void ExcludedFiles::addManualExclude(const QString &expr)
{
    addManualExclude(expr, _localPath);
}

void ExcludedFiles::addManualExclude(const QString &expr, const QString &basePath)
{
    const BasePathString base(basePath);
    _manualExcludes[base].append(expr);
    _allExcludes[Standing][base].append(expr);
    prepare(Standing, base);
}

void ExcludedFiles::clearManualExcludes()
{
    _manualExcludes.clear();
    reloadExcludeFiles();
}

void ExcludedFiles::setWildcardsMatchSlash(bool onoff)
{
    _wildcardsMatchSlash = onoff;
    prepare();
}

void ExcludedFiles::setClientVersion(Version version)
{
    _clientVersion = version;
}

bool ExcludedFiles::versionDirectiveKeepNextLine(const QByteArray &directive) const
{
    if (!directive.startsWith("#!version"))
        return true;
    const QByteArrayList args = directive.split(' ');
    if (args.size() != 3)
        return true;
    const QByteArray &op = args[1];
    const QByteArrayList argVersions = args[2].split('.');
    if (argVersions.size() != 3)
        return true;

    // A part that is not a number reads as 0.
    const Version argVersion(argVersions[0].toInt(), argVersions[1].toInt(), argVersions[2].toInt());
    if (op == "<=")
        return _clientVersion <= argVersion;
    if (op == "<")
        return _clientVersion < argVersion;
    if (op == ">")
        return _clientVersion > argVersion;
    if (op == ">=")
        return _clientVersion >= argVersion;
    if (op == "==")
        return _clientVersion == argVersion;
    return true;
}

void ExcludedFiles::loadExcludeFilePatterns(const BasePathString &basePath, QFile &file, bool folderOwn)
{
    QStringList patterns;
    // The list is read at once, within its bound: a read per line with room for the
    // longest line would allocate (and map) that room for every line.
    QByteArray content = file.read(maxExcludeListSize);
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is not
    // part of the first rule.
    if (content.startsWith(QByteArrayLiteral("\xef\xbb\xbf")))
        content.remove(0, 3);
    const QList<QByteArray> lines = content.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i).trimmed();
        if (line.startsWith("#!version")) {
            if (!versionDirectiveKeepNextLine(line))
                ++i;
            continue;
        }
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        dodad_exclude_expand_escapes(line);
        patterns.append(QString::fromUtf8(line.constData(), line.size()));
    }

    const Scope scope = folderOwn ? FolderOwn : Standing;
    QStringList &all = _allExcludes[scope][basePath];
    all.append(patterns);
    if (!all.isEmpty())
        prepare(scope, basePath);
}

bool ExcludedFiles::reloadExcludeFiles()
{
    for (auto &patterns : _allExcludes)
        patterns.clear();
    clearCompiled();
    _loadError.clear();
    _passedOverLists.clear();

    bool success = true;
    for (auto it = _excludeFiles.begin(); it != _excludeFiles.end(); ++it) {
        const BasePathString &basePath = it.key();
        QStringList &files = it.value();
        for (auto fileIt = files.begin(); fileIt != files.end();) {
            // What a list may do follows from who named it, never from its name or place:
            // a named list called ".sync-exclude.lst" inside the folder is still the user's.
            const bool named = _namedLists.contains(*fileIt);
            QFile file;
            // A named list stays registered when it is gone: it fails this reload (opening
            // it says why) and is read again once it is back.
            if (!named && !QFileInfo(*fileIt).exists() && !QFileInfo(*fileIt).isSymLink()) {
                fileIt = files.erase(fileIt);
                continue;
            }
            QString reason;
            if (openExcludeList(*fileIt, _localPath, &file, &reason) == ListOpen::Opened) {
                loadExcludeFilePatterns(basePath, file, !named);
            } else if (!named) {
                // Server content, written by whoever shares the folder: passed over, and said so.
                _passedOverLists.append({*fileIt, reason});
            } else if (success) {
                // A list the user or the system keeps: taken as empty, it would let through
                // what the user keeps out of every sync.
                success = false;
                _loadError = QStringLiteral("'%1': %2").arg(*fileIt, reason);
            }
            ++fileIt;
        }
    }

    for (auto it = _manualExcludes.cbegin(); it != _manualExcludes.cend(); ++it) {
        _allExcludes[Standing][it.key()].append(it.value());
        prepare(Standing, it.key());
    }
    return success;
}

QByteArray ExcludedFiles::rulesFingerprint(const QStringList &folderLists) const
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // The version picks the lines of "#!version" directives in the folder's lists.
    stream << std::get<0>(_clientVersion) << std::get<1>(_clientVersion) << std::get<2>(_clientVersion)
           << _excludeConflictFiles << _wildcardsMatchSlash << static_cast<int>(_nameRules) << _maxNameBytes;
    for (auto it = _allExcludes[Standing].cbegin(); it != _allExcludes[Standing].cend(); ++it)
        stream << static_cast<const QString &>(it.key()) << it.value();
    QStringList lists = folderLists;
    lists.sort();
    lists.removeDuplicates();
    for (const QString &path : qAsConst(lists)) {
        QFile file;
        QString reason;
        if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
            stream << path << false << QString();
        else if (openExcludeList(path, _localPath, &file, &reason) == ListOpen::Opened)
            stream << path << true << file.read(maxExcludeListSize);
        else
            stream << path << false << reason;
    }
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

bool ExcludedFiles::hasPatterns() const
{
    for (const auto &scope : _allExcludes) {
        for (const auto &patterns : scope) {
            if (!patterns.isEmpty())
                return true;
        }
    }
    return false;
}

DODAD_EXCLUDE_TYPE ExcludedFiles::traversalPatternMatch(const QString &path, DOdadEnums::ItemType filetype)
{
    const DODAD_EXCLUDE_TYPE builtIn = builtInRules(path, _excludeConflictFiles, _nameRules, _maxNameBytes);
    if (builtIn != DODAD_EXCLUDE_NONE)
        return builtIn;
    if (!hasPatterns())
        return DODAD_EXCLUDE_NONE;

    // Directories are visited before their contents, so a directory's own list
    // applies to everything below it in the same run. A list registered earlier
    // was read by the reload that starts every run.
    if (filetype == DOdadEnums::ItemTypeDirectory) {
        const QString absoluteListPath = _localPath + path + QLatin1Char('/') + syncExcludeFileName;
        const QFileInfo listInfo(absoluteListPath);
        // One that cannot be read (a link, too long, not readable) is passed over, and said so.
        if (listInfo.exists() || listInfo.isSymLink()) {
            const BasePathString listBase = leftIncludeLast(absoluteListPath, QLatin1Char('/'));
            if (!_excludeFiles.value(listBase).contains(absoluteListPath)) {
                addExcludeFilePath(absoluteListPath, ListOrigin::FolderTree);
                // Only this directory's rules change: the lists compiled before stay
                // as they are, so a new list costs what its own patterns cost.
                QFile file;
                QString reason;
                if (openExcludeList(absoluteListPath, _localPath, &file, &reason) == ListOpen::Opened)
                    loadExcludeFilePatterns(listBase, file, true);
                else
                    _passedOverLists.append({absoluteListPath, reason});
            }
        }
    }

    if (filetype != DOdadEnums::ItemTypeDirectory && filetype != DOdadEnums::ItemTypeFile)
        return DODAD_EXCLUDE_NONE;
    const bool isDir = filetype == DOdadEnums::ItemTypeDirectory;

    // The deepest of the folder's own lists decides only among those lists; the lists
    // registered from outside the folder apply at every depth. A ".sync-exclude.lst"
    // is an ordinary file of the folder and may come from the server, written by
    // whoever shares the folder: if it decided over every list, one dummy pattern in
    // it would switch off, below it, the user's own ignore list and the system list,
    // and the files the user keeps out of every sync ("*.kdbx", ".env") would be
    // uploaded into someone else's folder. For the same reason a removable exclusion
    // of a folder's own list never weakens what a standing list keeps.
    const DODAD_EXCLUDE_TYPE own = traversalMatch(FolderOwn, path, isDir);
    if (own == DODAD_EXCLUDE_PATTERN)
        return own;
    const DODAD_EXCLUDE_TYPE standing = traversalMatch(Standing, path, isDir);
    return standing != DODAD_EXCLUDE_NONE ? standing : own;
}

/// The traversal test against the patterns of one scope: the basename phase from the
/// deepest directory with patterns up to the folder root, then, when a full-path
/// pattern's trigger matched on the way, the full-path phase.
DODAD_EXCLUDE_TYPE ExcludedFiles::traversalMatch(Scope scope, const QString &path, bool isDir) const
{
    const RulesMap &rules = _rules[scope];
    if (rules.isEmpty())
        return DODAD_EXCLUDE_NONE;

    // In the folder's own lists the deepest decides: a name it does not match at all
    // is not excluded, and the lists above it are not asked. Standing lists all apply,
    // the deepest first.
    const bool deepestDecides = scope == FolderOwn;
    const QString bname = baseName(path).toString();
    QString folded;
    bool triggeredBelow = false;
    bool decided = false;
    DODAD_EXCLUDE_TYPE result = DODAD_EXCLUDE_NONE;
    forEachAncestor(rules, _localPath, path, [&](const Rules &level) {
        result = DODAD_EXCLUDE_NONE;
        if (level.hasNameSets) {
            if (folded.isNull())
                folded = foldedName(bname);
            result = matchNameSets(level.nameSets, folded, isDir);
            if (result == DODAD_EXCLUDE_PATTERN)
                return decided = true;
        }
        bool triggered = false;
        const DODAD_EXCLUDE_TYPE fromRegexes =
            matchAll(isDir ? level.bnameTraversalDir : level.bnameTraversalFile, bname, &triggered);
        if (fromRegexes != DODAD_EXCLUDE_NONE)
            result = fromRegexes;
        if (result != DODAD_EXCLUDE_NONE)
            return decided = true;
        // A name that only triggers a full-path pattern goes on up. Once a list below
        // has triggered, a list further up that matches nothing does not end the test:
        // otherwise the full-path patterns of a directory's own list would never apply
        // wherever a folder list above it holds anything at all.
        if (deepestDecides && !triggered && !triggeredBelow)
            return decided = true;
        triggeredBelow = triggeredBelow || triggered;
        return false;
    });
    // The costly full-path test runs only when a full-path pattern could apply.
    if (decided || !triggeredBelow)
        return result;

    forEachAncestor(rules, _localPath, path, [&](const Rules &level) {
        result = matchAll(isDir ? level.fullTraversalDir : level.fullTraversalFile, path, nullptr);
        return result != DODAD_EXCLUDE_NONE;
    });
    return result;
}

bool ExcludedFiles::isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const
{
    const Qt::CaseSensitivity cs = TBK::Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (!filePath.startsWith(basePath, cs))
        return true;

    if (excludeHidden) {
        QString path = filePath;
        while (path.size() > basePath.size()) {
            const QFileInfo fi(path);
            const QString name = fi.fileName();
            if (name != syncExcludeFileName && (fi.isHidden() || name.startsWith(QLatin1Char('.'))))
                return true;
            path = fi.absolutePath();
        }
    }

    const QFileInfo fi(filePath);
    const auto type = fi.isDir() ? DOdadEnums::ItemTypeDirectory : DOdadEnums::ItemTypeFile;
    QString relativePath = filePath.mid(basePath.size());
    if (relativePath.endsWith(QLatin1Char('/')))
        relativePath.chop(1);
    return fullPatternMatch(relativePath, type) != DODAD_EXCLUDE_NONE;
}

DODAD_EXCLUDE_TYPE ExcludedFiles::fullPatternMatch(const QString &p, DOdadEnums::ItemType filetype) const
{
    const DODAD_EXCLUDE_TYPE builtIn = builtInRules(p, _excludeConflictFiles, _nameRules, _maxNameBytes);
    if (builtIn != DODAD_EXCLUDE_NONE)
        return builtIn;
    if (!hasPatterns())
        return DODAD_EXCLUDE_NONE;

    if (filetype != DOdadEnums::ItemTypeDirectory && filetype != DOdadEnums::ItemTypeFile)
        return DODAD_EXCLUDE_NONE;
    const bool isDir = filetype == DOdadEnums::ItemTypeDirectory;

    const QString path = p.startsWith(_localPath) ? p.mid(_localPath.size()) : p;
    const QVector<QStringRef> parts = path.splitRef(QLatin1Char('/'), Qt::SkipEmptyParts);

    // The lists registered from outside the folder apply at every depth: any name on the
    // way matches a name pattern, as a folder if something follows it.
    QStringList names;
    for (const QStringRef &name : parts)
        names.append(foldedName(name.toString()));
    DODAD_EXCLUDE_TYPE found = DODAD_EXCLUDE_NONE;
    forEachAncestor(_rules[Standing], _localPath, path, [&](const Rules &level) {
        DODAD_EXCLUDE_TYPE result = DODAD_EXCLUDE_NONE;
        if (level.hasNameSets) {
            for (int i = 0; i < names.size() && result != DODAD_EXCLUDE_PATTERN; ++i) {
                const DODAD_EXCLUDE_TYPE byName =
                    matchNameSets(level.nameSets, names[i], isDir || i + 1 < names.size());
                if (byName != DODAD_EXCLUDE_NONE)
                    result = byName;
            }
        }
        if (result != DODAD_EXCLUDE_PATTERN) {
            const DODAD_EXCLUDE_TYPE fromRegexes = matchAll(isDir ? level.fullDir : level.fullFile, p, nullptr);
            if (fromRegexes != DODAD_EXCLUDE_NONE)
                result = fromRegexes;
        }
        found = result;
        return result != DODAD_EXCLUDE_NONE;
    });
    if (found == DODAD_EXCLUDE_PATTERN || _rules[FolderOwn].isEmpty())
        return found;

    // The folder's own lists answer as a run does, where the deepest of them decides for
    // each item: the path is excluded when it, or a folder on its way, would be left out.
    // Every list on the way would exclude here a file that a folder's list takes back: the
    // run syncs it, while its changes reported by the file system would be dropped as
    // excluded and the file shown as such.
    QString item;
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            item += QLatin1Char('/');
        item += parts[i];
        const DODAD_EXCLUDE_TYPE own = traversalMatch(FolderOwn, item, isDir || i + 1 < parts.size());
        if (own != DODAD_EXCLUDE_NONE)
            return found != DODAD_EXCLUDE_NONE && own != DODAD_EXCLUDE_PATTERN ? found : own;
    }
    return found;
}

QString ExcludedFiles::convertToRegexpSyntax(QString exp, bool wildcardsMatchSlash)
{
    // Runs of ordinary characters are escaped together when a special one is met.
    QString regex;
    int i = 0;
    int charsToEscape = 0;
    const auto flush = [&]() {
        regex.append(QRegularExpression::escape(exp.mid(i - charsToEscape, charsToEscape)));
        charsToEscape = 0;
    };
    const int len = exp.size();
    for (; i < len; ++i) {
        switch (exp[i].unicode()) {
        case '*':
            flush();
            regex.append(wildcardsMatchSlash ? QLatin1String(".*") : QLatin1String("[^/]*"));
            break;
        case '?':
            flush();
            regex.append(wildcardsMatchSlash ? QLatin1String(".") : QLatin1String("[^/]"));
            break;
        case '[': {
            flush();
            int j = i + 1;
            for (; j < len; ++j) {
                if (exp[j] == QLatin1Char(']') && exp[j - 1] != QLatin1Char('\\'))
                    break;
            }
            if (j == len) {
                // Without a closing bracket it is a literal bracket.
                regex.append(QLatin1String("\\["));
                break;
            }
            QString bracketExpr = exp.mid(i, j - i + 1);
            if (bracketExpr.startsWith(QLatin1String("[!")))
                bracketExpr[1] = QLatin1Char('^');
            regex.append(bracketExpr);
            i = j;
            break;
        }
        case '\\':
            flush();
            if (i == len - 1) {
                regex.append(QLatin1String("\\\\"));
                break;
            }
            switch (exp[i + 1].unicode()) {
            case '*':
            case '?':
            case '[':
            case '\\':
                regex.append(QRegularExpression::escape(exp.mid(i + 1, 1)));
                break;
            default:
                // Both characters literally; the next flush picks them up.
                charsToEscape += 2;
                break;
            }
            ++i;
            break;
        default:
            ++charsToEscape;
            break;
        }
    }
    flush();
    return regex;
}

QString ExcludedFiles::extractBnameTrigger(const QString &exp, bool wildcardsMatchSlash)
{
    const QString pattern = exp.mid(exp.lastIndexOf(QLatin1Char('/')) + 1);
    if (!wildcardsMatchSlash)
        return pattern;

    const auto isWildcard = [](QChar c) { return c == QLatin1Char('*') || c == QLatin1Char('?'); };
    int i = pattern.size() - 1;
    while (i >= 0 && isWildcard(pattern[i]))
        --i;
    while (i >= 0 && !isWildcard(pattern[i]))
        --i;
    if (i < 0)
        return pattern;
    return QLatin1Char('*') + pattern.mid(i + 1);
}

void ExcludedFiles::clearCompiled()
{
    for (auto &rules : _rules)
        rules.clear();
}

void ExcludedFiles::prepare()
{
    clearCompiled();
    for (const Scope scope : {Standing, FolderOwn}) {
        const auto &all = _allExcludes[scope];
        for (auto it = all.cbegin(); it != all.cend(); ++it) {
            if (!it.value().isEmpty())
                prepare(scope, it.key());
        }
    }
}

struct ExcludedFiles::TranslatedPattern
{
    QString pattern; // as written, without the "]" and folder marks
    QString regex; // full-path patterns: anchored at the list's directory
    QString trigger; // full-path patterns: the basename that makes the full test worth it
    bool fullPath = false;
    bool removeExcluded = false;
    bool matchDirOnly = false;
};

bool ExcludedFiles::NameSets::isEmpty() const
{
    for (const auto &byKind : names) {
        for (const QSet<QString> &set : byKind) {
            if (!set.isEmpty())
                return false;
        }
    }
    return suffixLengths.isEmpty();
}

DODAD_EXCLUDE_TYPE ExcludedFiles::matchNameSets(const NameSets &sets, const QString &name, bool isDir)
{
    const int kinds = isDir ? 2 : 1;
    for (const int removable : {0, 1}) {
        for (int dirOnly = 0; dirOnly < kinds; ++dirOnly) {
            bool found = sets.names[removable][dirOnly].contains(name);
            const QSet<QString> &suffixes = sets.suffixes[removable][dirOnly];
            for (int i = 0; !found && !suffixes.isEmpty() && i < sets.suffixLengths.size(); ++i) {
                const int length = sets.suffixLengths[i];
                if (length > name.size())
                    break;
                found = suffixes.contains(QString::fromRawData(name.constData() + name.size() - length, length));
            }
            if (found)
                return removable ? DODAD_EXCLUDE_REMOVABLE : DODAD_EXCLUDE_PATTERN;
        }
    }
    return DODAD_EXCLUDE_NONE;
}

void ExcludedFiles::prepare(Scope scope, const BasePathString &basePath)
{
    // Full-path patterns of a list below the root are anchored at its directory.
    const QString relativeBase =
        basePath.startsWith(_localPath) ? QRegularExpression::escape(basePath.mid(_localPath.size())) : QString();

    NameSets sets;
    std::vector<TranslatedPattern> translated;
    for (QString exclude : _allExcludes[scope].value(basePath)) {
        if (exclude.isEmpty())
            continue;
        if (exclude[0] == QLatin1Char('\n') || exclude[0] == QLatin1Char('\r'))
            continue;

        TranslatedPattern t;
        t.matchDirOnly = exclude.endsWith(QLatin1Char('/'));
        if (t.matchDirOnly)
            exclude.chop(1);
        t.removeExcluded = exclude.startsWith(QLatin1Char(']'));
        if (t.removeExcluded)
            exclude.remove(0, 1);
        // Deletion is allowed only by the user's lists: the standing ones and the
        // folder root's own, which the folder's settings edit. A ".sync-exclude.lst"
        // further down may come from whoever shares that folder: honoured there, a "]*"
        // would let a removal of the folder on the server take with it the user's local
        // files that were never uploaded. Such a pattern keeps what it matches instead.
        if (scope == FolderOwn && basePath != _localPath)
            t.removeExcluded = false;

        t.fullPath = exclude.contains(QLatin1Char('/'));
        if (!t.fullPath) {
            // A star matches any run of characters within a name whether or not it
            // may cross a "/", so "*suffix" is the same test either way.
            if (!hasWildcardOrEscape(QStringRef(&exclude))) {
                sets.names[t.removeExcluded][t.matchDirOnly].insert(foldedName(exclude));
                continue;
            }
            if (exclude.size() > 1 && exclude[0] == QLatin1Char('*') && !hasWildcardOrEscape(exclude.midRef(1))) {
                const QString suffix = foldedName(exclude.mid(1));
                sets.suffixes[t.removeExcluded][t.matchDirOnly].insert(suffix);
                if (!sets.suffixLengths.contains(suffix.size()))
                    sets.suffixLengths.append(suffix.size());
                continue;
            }
        }

        t.pattern = exclude;
        if (t.fullPath) {
            t.regex = relativeBase + convertToRegexpSyntax(exclude, _wildcardsMatchSlash);
            t.trigger = convertToRegexpSyntax(extractBnameTrigger(exclude, _wildcardsMatchSlash), true);
        } else {
            t.regex = convertToRegexpSyntax(exclude, _wildcardsMatchSlash);
        }
        translated.push_back(std::move(t));
    }
    std::sort(sets.suffixLengths.begin(), sets.suffixLengths.end());
    Rules &rules = _rules[scope][basePath];
    rules = Rules();
    rules.hasNameSets = !sets.isEmpty();
    rules.nameSets = std::move(sets);
    if (translated.empty())
        return;
    TranslatedPattern *const begin = translated.data();
    if (prepareChunk(rules, begin, begin + translated.size()))
        return;

    // Halve until every part compiles. A single pattern that does not is either one
    // whose translation is not a valid expression, which is then taken literally, or
    // one too large for the expression engine, which is left out with a warning.
    std::vector<std::pair<TranslatedPattern *, TranslatedPattern *>> pending {{begin, begin + translated.size()}};
    while (!pending.empty()) {
        const auto [first, last] = pending.back();
        pending.pop_back();
        if (last - first == 1) {
            TranslatedPattern &t = *first;
            bool literal = false;
            if (!QRegularExpression(t.regex).isValid()) {
                const QString escaped = QRegularExpression::escape(t.pattern);
                t.regex = t.fullPath ? relativeBase + escaped : escaped;
                literal = true;
            }
            if (t.fullPath && !QRegularExpression(t.trigger).isValid()) {
                t.trigger = QRegularExpression::escape(t.pattern.mid(t.pattern.lastIndexOf(QLatin1Char('/')) + 1));
                literal = true;
            }
            if (literal) {
                qCWarning(lcExcludedFiles) << "Exclude pattern taken literally, it cannot be translated:" << t.pattern;
                if (prepareChunk(rules, first, last))
                    continue;
            }
            qCWarning(lcExcludedFiles) << "Exclude pattern left out, it is too large to be used:" << t.regex.left(200)
                                       << "..." << t.regex.size() << "characters";
            continue;
        }
        TranslatedPattern *middle = first + (last - first) / 2;
        // The second half is tried first so that the order of the expressions does not matter.
        for (const auto &part : {std::make_pair(middle, last), std::make_pair(first, middle)}) {
            if (!prepareChunk(rules, part.first, part.second))
                pending.push_back(part);
        }
    }
}

// Compiles the expressions of one group of a directory's patterns and adds them to
// that directory's lists; false (and nothing added) when one would not compile.
bool ExcludedFiles::prepareChunk(Rules &rules, const TranslatedPattern *begin, const TranslatedPattern *end)
{
    QString bnameFileDirKeep, bnameFileDirRemove, bnameDirKeep, bnameDirRemove;
    QString fullFileDirKeep, fullFileDirRemove, fullDirKeep, fullDirRemove;
    QString bnameTriggerFileDir, bnameTriggerDir;

    const auto regexAppend = [](QString &fileDirPattern, QString &dirPattern, const QString &appendMe,
                                 bool dirPatternOnly) {
        QString &pattern = dirPatternOnly ? dirPattern : fileDirPattern;
        if (!pattern.isEmpty())
            pattern.append(QLatin1Char('|'));
        pattern.append(appendMe);
    };

    // Many full-path patterns share a trigger ("*.log"); each is needed once.
    QSet<QString> triggers[2];
    for (const TranslatedPattern *t = begin; t != end; ++t) {
        if (t->fullPath) {
            if (t->removeExcluded)
                regexAppend(fullFileDirRemove, fullDirRemove, t->regex, t->matchDirOnly);
            else
                regexAppend(fullFileDirKeep, fullDirKeep, t->regex, t->matchDirOnly);
            QSet<QString> &seen = triggers[t->matchDirOnly];
            if (!seen.contains(t->trigger)) {
                seen.insert(t->trigger);
                regexAppend(bnameTriggerFileDir, bnameTriggerDir, t->trigger, t->matchDirOnly);
            }
        } else {
            if (t->removeExcluded)
                regexAppend(bnameFileDirRemove, bnameDirRemove, t->regex, t->matchDirOnly);
            else
                regexAppend(bnameFileDirKeep, bnameDirKeep, t->regex, t->matchDirOnly);
        }
    }

    for (QString *s : {&bnameFileDirKeep, &bnameFileDirRemove, &bnameDirKeep, &bnameDirRemove, &fullFileDirKeep,
             &fullFileDirRemove, &fullDirKeep, &fullDirRemove, &bnameTriggerFileDir, &bnameTriggerDir}) {
        if (s->isEmpty())
            *s = neverMatches;
    }

    const QRegularExpression::PatternOptions options = patternOptions();
    const QRegularExpression regexes[] = {
        QRegularExpression(QStringLiteral("^(?P<exclude>%1)$|^(?P<excluderemove>%2)$|^(?P<trigger>%3)$")
                               .arg(bnameFileDirKeep, bnameFileDirRemove, bnameTriggerFileDir),
            options),
        QRegularExpression(QStringLiteral("^(?P<exclude>%1|%2)$|^(?P<excluderemove>%3|%4)$|^(?P<trigger>%5|%6)$")
                               .arg(bnameFileDirKeep, bnameDirKeep, bnameFileDirRemove, bnameDirRemove,
                                   bnameTriggerFileDir, bnameTriggerDir),
            options),
        QRegularExpression(QStringLiteral("^(?P<exclude>%1)(?:$|/)|^(?P<excluderemove>%2)(?:$|/)")
                               .arg(fullFileDirKeep, fullFileDirRemove),
            options),
        QRegularExpression(QStringLiteral("^(?P<exclude>%1|%2)(?:$|/)|^(?P<excluderemove>%3|%4)(?:$|/)")
                               .arg(fullFileDirKeep, fullDirKeep, fullFileDirRemove, fullDirRemove),
            options),
        QRegularExpression(QStringLiteral("(?P<exclude>^(?:%1)(?:$|/)|(?:^|/)(?:%2)(?:$|/)|(?:^|/)(?:%3)/)"
                                          "|(?P<excluderemove>^(?:%4)(?:$|/)|(?:^|/)(?:%5)(?:$|/)|(?:^|/)(?:%6)/)")
                               .arg(fullFileDirKeep, bnameFileDirKeep, bnameDirKeep, fullFileDirRemove,
                                   bnameFileDirRemove, bnameDirRemove),
            options),
        QRegularExpression(QStringLiteral("(?P<exclude>^(?:%1|%2)(?:$|/)|(?:^|/)(?:%3|%4)(?:$|/))"
                                          "|(?P<excluderemove>^(?:%5|%6)(?:$|/)|(?:^|/)(?:%7|%8)(?:$|/))")
                               .arg(fullFileDirKeep, fullDirKeep, bnameFileDirKeep, bnameDirKeep, fullFileDirRemove,
                                   fullDirRemove, bnameFileDirRemove, bnameDirRemove),
            options),
    };
    for (const QRegularExpression &regex : regexes) {
        if (!regex.isValid())
            return false;
    }
    RegexList *const lists[] = {&rules.bnameTraversalFile, &rules.bnameTraversalDir, &rules.fullTraversalFile,
        &rules.fullTraversalDir, &rules.fullFile, &rules.fullDir};
    for (int i = 0; i < 6; ++i) {
        QRegularExpression regex = regexes[i];
        regex.optimize();
        lists[i]->append(regex);
    }
    return true;
}
