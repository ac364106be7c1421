#pragma once

#include "dodadenums.h"
#include "dodadlib.h"

#include <QMap>
#include <QObject>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QStringRef>
#include <QVector>

#include <tuple>

class QFile;

/// How the exclude rules classify a path. Discovery produces the values these
/// rules do not (trailing blanks, hidden items, stat errors, ...) for the same purpose.
enum DODAD_EXCLUDE_TYPE : int {
    DODAD_EXCLUDE_NONE = 0,
    DODAD_EXCLUDE_SILENT = 1,
    DODAD_EXCLUDE_REMOVABLE = 2,
    DODAD_EXCLUDE_PATTERN = 3,
    DODAD_EXCLUDE_BAD_CHAR = 4,
    DODAD_EXCLUDE_TRAILING_BLANK = 5,
    DODAD_EXCLUDE_NAME_TOO_LONG = 6,
    DODAD_EXCLUDE_IS_HIDDEN = 7,
    DODAD_EXCLUDE_STAT_ERROR = 8,
    DODAD_EXCLUDE_IS_CONFLICT = 9,
    DODAD_EXCLUDE_IS_CASE_CLASH = 10,
    DODAD_EXCLUDE_UNENCODABLE = 11,
    DODAD_EXCLUDE_SERVER_LIST = 12,
    DODAD_EXCLUDE_LEADING_BLANK = 13,
    DODAD_EXCLUDE_BOTH_BLANKS = 14,
};

/// Expands the escapes of one exclude-list line in place.
DODAD_EXPORT void dodad_exclude_expand_escapes(QByteArray &input);

/// True for names Windows reserves for devices and drives ("CON", "COM1.txt", "c:", ...).
DODAD_EXPORT bool dodad_is_windows_reserved_word(const QStringRef &filename);

/// Decides which paths of one synced folder take part in syncing: built-in rules,
/// exclude-list files (global ones and ".sync-exclude.lst" in any directory) and
/// manual excludes. Plain names and "*suffix" patterns, the bulk of long lists, are
/// looked up in hash sets; the other patterns of a directory are merged into a few
/// precompiled expressions, so one test costs a handful of lookups and matches.
class DODAD_EXPORT ExcludedFiles : public QObject
{
    Q_OBJECT
public:
    /// A directory path that always ends with "/"; keys every per-directory map.
    class BasePathString : public QString
    {
    public:
        BasePathString(const QString &path)
            : QString(path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/'))
        { }
    };
    using Version = std::tuple<int, int, int>;

    /// localPath: the folder root, ending with "/".
    explicit ExcludedFiles(const QString &localPath = QStringLiteral("/"));
    ~ExcludedFiles() override;

    /// Where a list comes from: that, not its name or place, decides how it is treated.
    enum class ListOrigin {
        /// A list the user or the system named (the command line's list, the user's
        /// ignore list, the system list), whatever its name and wherever it lies, even
        /// as ".sync-exclude.lst" inside the folder. It applies at every depth, whatever
        /// the folder's own lists say, and one that cannot be read (missing included)
        /// fails the reload: taken as empty, it would let through what the user keeps
        /// out of every sync.
        Named,
        /// A ".sync-exclude.lst" found in the folder's tree: an ordinary file of the
        /// folder, written by whoever shares it. The deepest of these decides for the
        /// names below it; one that cannot be read is passed over (`passedOverLists`),
        /// one that is gone is forgotten.
        FolderTree,
    };

    /// Registers a list file; a file named "sync-exclude.lst" applies to the whole
    /// folder, any other to the directory that holds it. Read at the next reload. A
    /// path registered with both origins is a named one.
    void addExcludeFilePath(const QString &path, ListOrigin origin = ListOrigin::Named);
    /// Forgets a registered list (the user's list that another file has replaced).
    void removeExcludeFilePath(const QString &path);

    /// Appends a pattern for basePath (default: the folder root) and recompiles it.
    void addManualExclude(const QString &expr);
    void addManualExclude(const QString &expr, const QString &basePath);
    void clearManualExcludes();

    /// Which names the folder's file system can hold, for the built-in rules.
    enum class NameRules {
        /// FAT, exFAT, NTFS, SMB shares: no reserved device names, none of the
        /// characters \ : ? * " < > | or control characters, no trailing "." or
        /// blank, at most 254 characters. The default.
        Windows,
        /// Any name but "/" and NUL, up to the file system's length limit in bytes.
        Posix,
    };
    /// maxNameBytes: the longest name the file system accepts, for NameRules::Posix.
    void setNameRules(NameRules rules, int maxNameBytes = 255);
    NameRules nameRules() const { return _nameRules; }

    void setExcludeConflictFiles(bool onoff);
    void setWildcardsMatchSlash(bool onoff);
    /// The version "#!version" directives compare against; used from the next reload.
    void setClientVersion(Version version);

    /// Classifies a path relative to the folder root while discovery walks the tree
    /// (directories before their contents).
    DODAD_EXCLUDE_TYPE traversalPatternMatch(const QString &path, DOdadEnums::ItemType filetype);

    /// Whether an absolute local path is excluded; hidden items too when excludeHidden.
    bool isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const;

    /// A digest of the rules a run starts with: the patterns of the named lists and the
    /// manual excludes as the last reload made them, the settings of the built-in rules,
    /// and the bytes of the folder's own lists at folderLists (absolute paths; one that
    /// cannot be read counts by its reason). Runs that start with equal digests exclude
    /// the same paths, as far as the folder's lists known at the start decide.
    QByteArray rulesFingerprint(const QStringList &folderLists) const;

    /// The list that made the last reload fail, and why; empty when none did.
    QString loadError() const { return _loadError; }
    /// The folder's own lists that could not be read since the last reload (their rules do
    /// not apply), each with the reason.
    QVector<QPair<QString, QString>> passedOverLists() const { return _passedOverLists; }

    /// Translates one wildcard pattern into expression syntax.
    static QString convertToRegexpSyntax(QString exp, bool wildcardsMatchSlash);
    /// The basename part of a full-path pattern that makes a full-path test worth running.
    static QString extractBnameTrigger(const QString &exp, bool wildcardsMatchSlash);

public slots:
    /// Rebuilds every rule from the registered files and the manual excludes; false
    /// when a named list cannot be read: missing, unreadable, or refused (`loadError`
    /// says which and why). A list of the folder's tree that cannot be read is passed
    /// over (`passedOverLists`).
    bool reloadExcludeFiles();
    /// folderOwn: the file is one of the lists found in the folder's tree.
    void loadExcludeFilePatterns(const BasePathString &basePath, QFile &file, bool folderOwn = false);

private:
    /// Where a directory's patterns come from, which decides how far they reach.
    enum Scope {
        /// Named lists (the system list, the user's list, the command line's list) and
        /// manual excludes: they apply at every depth below their directory.
        Standing = 0,
        /// The lists of the folder's tree, the root's own included: the deepest one on
        /// a name's way decides for it.
        FolderOwn = 1,
    };
    static constexpr int scopeCount = 2;

    // A directory's patterns without wildcards ("Thumbs.db", "build/") and those that
    // are a star and a plain suffix ("*.tmp"), matched against one name by lookup.
    struct NameSets
    {
        // Indexed by [removable][folders only]; case-folded where names are compared
        // without case.
        QSet<QString> names[2][2];
        QSet<QString> suffixes[2][2];
        QVector<int> suffixLengths; // every length in suffixes, ascending
        bool isEmpty() const;
    };
    static DODAD_EXCLUDE_TYPE matchNameSets(const NameSets &sets, const QString &foldedName, bool isDir);

    // One expression per kind and directory would outgrow what the expression engine
    // accepts with a long list; each directory's patterns are therefore split over as
    // many expressions as needed, all of which apply.
    using RegexList = QVector<QRegularExpression>;
    /// The compiled patterns of one directory in one scope. A directory has an entry
    /// exactly when patterns were compiled for it, even if none of them survived.
    struct Rules
    {
        NameSets nameSets;
        bool hasNameSets = false;
        RegexList bnameTraversalFile;
        RegexList bnameTraversalDir;
        RegexList fullTraversalFile;
        RegexList fullTraversalDir;
        RegexList fullFile;
        RegexList fullDir;
    };
    using RulesMap = QMap<BasePathString, Rules>;

    DODAD_EXCLUDE_TYPE traversalMatch(Scope scope, const QString &path, bool isDir) const;
    DODAD_EXCLUDE_TYPE fullPatternMatch(const QString &path, DOdadEnums::ItemType filetype) const;
    bool versionDirectiveKeepNextLine(const QByteArray &directive) const;
    bool hasPatterns() const;
    void clearCompiled();
    void prepare();
    void prepare(Scope scope, const BasePathString &basePath);
    struct TranslatedPattern;
    static bool prepareChunk(Rules &rules, const TranslatedPattern *begin, const TranslatedPattern *end);

    QString _localPath;
    QMap<BasePathString, QStringList> _excludeFiles;
    // The registered lists of origin ListOrigin::Named; every other one is of the tree.
    QSet<QString> _namedLists;
    QMap<BasePathString, QStringList> _manualExcludes;
    QMap<BasePathString, QStringList> _allExcludes[scopeCount];
    RulesMap _rules[scopeCount];

    QString _loadError;
    QVector<QPair<QString, QString>> _passedOverLists;

    bool _excludeConflictFiles = true;
    bool _wildcardsMatchSlash = true;
    NameRules _nameRules = NameRules::Windows;
    int _maxNameBytes = 255;
    Version _clientVersion;
};
