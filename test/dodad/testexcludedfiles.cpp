/*
 * Checks which names and paths the exclude rules keep out of a sync, by running ExcludedFiles
 * against tables of patterns, list files and directory trees. Most tests are pairs: a function
 * ending in _data fills a table, and QTest then calls its partner once per row with a fresh
 * object. A test typically writes list files into a temporary folder, registers lists or manual
 * excludes, reloads, and compares the verdict for a relative path or the yes/no answer for an
 * absolute one. Where a subdirectory has its own list, the order of calls matters, because asking
 * about the directory itself is what loads that list.
 */
#include "childtestrun.h"
#include "excludedfiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using Type = DOdadEnums::ItemType;

// Makes the enum storable in a QVariant, which addColumn and QFETCH need for their typed columns.
// It has to stand at global scope, before the first addColumn that uses the type.
Q_DECLARE_METATYPE(DODAD_EXCLUDE_TYPE)

class TestExcludedFiles : public QObject
{
    Q_OBJECT

    static void writeFile(const QString &path, const QByteArray &content)
    {
        // Creates the parent folders, so a test can write "sub/.sync-exclude.lst" without making
        // "sub" first. If this fails, the open below fails too and ends the run.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // Truncate matters because several tests rewrite a list with other content. A short write
        // counts as a failure as well. The helper aborts through qFatal because a QVERIFY here
        // would only leave the helper and let the test go on with a broken fixture.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
            qFatal("cannot write fixture %s", qPrintable(path));
    }

    // A synced folder that exists for one test. Declare it before the ExcludedFiles object that
    // uses it, so that the directory outlives that object.
    struct Folder
    {
        // The directory and everything in it is deleted when the object goes out of scope, also
        // when a failed check returns early.
        QTemporaryDir dir;
        // QTemporaryDir::path() has no final slash. The tests append relative names straight to
        // root(), so the slash has to be added here.
        QString root() const { return dir.path() + QLatin1Char('/'); }
    };

    // Collects the warnings logged while it lives.
    struct WarningCollector
    {
        // The list is static because a message handler is a plain function pointer: the lambda
        // below can capture nothing and so cannot reach a member. All collectors share this list,
        // so use only one at a time.
        static QStringList &warnings()
        {
            static QStringList list;
            return list;
        }
        // The handler that was active before, put back by the destructor.
        QtMessageHandler previous;
        WarningCollector()
        {
            // Drops what an earlier row collected; otherwise its warnings would count for this row
            // as well.
            warnings().clear();
            // Messages are not passed on to the previous handler, so QTest neither prints them nor
            // matches them against ignoreMessage while a collector lives. Messages of other types
            // are dropped.
            previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
                if (type == QtWarningMsg)
                    warnings().append(msg);
            });
        }
        // Restoring in the destructor also covers a QCOMPARE that fails and returns from the
        // middle of a test.
        ~WarningCollector() { qInstallMessageHandler(previous); }
    };

private slots:
    // No patterns are involved here: every verdict comes from the rules built into the matcher,
    // under the name rules a new object starts with, which are the Windows ones.
    void builtInRules_data()
    {
        QTest::addColumn<QString>("path");
        // The item type travels as an int, because only the exclude enum is declared as a metatype
        // here. The test casts it back with Type(type).
        QTest::addColumn<int>("type");
        QTest::addColumn<DODAD_EXCLUDE_TYPE>("expected");

        const int file = Type::ItemTypeFile;
        const int dir = Type::ItemTypeDirectory;
        // A suffix after ".db" still counts as the journal, so its companion files are left out in
        // silence too.
        QTest::newRow("journal wal") << ".sync_0123456789ab.db-wal" << file << DODAD_EXCLUDE_SILENT;
        QTest::newRow("journal in subfolder") << "a/._sync_0123456789ab.db" << file << DODAD_EXCLUDE_SILENT;
        QTest::newRow("old journal, any case") << ".DODAD_journal.db" << file << DODAD_EXCLUDE_SILENT;
        QTest::newRow("sync log") << ".TamberlySync.log.1" << file << DODAD_EXCLUDE_SILENT;
        QTest::newRow("other sync log") << ".pellarissync.log" << file << DODAD_EXCLUDE_SILENT;
        // This row and the next mark the limits of the journal rule: the ".sync_" prefix alone is
        // not enough, the name also has to go on as a journal name does and contain ".db".
        QTest::newRow("too short for a journal") << ".sync_a" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("journal prefix without .db") << ".sync_abcdefgh" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("trailing dot") << "report." << file << DODAD_EXCLUDE_BAD_CHAR;
        // The last component is ".", which would otherwise fall under the rule for trailing dots.
        QTest::newRow("single dot is no name") << "a/." << dir << DODAD_EXCLUDE_NONE;
        QTest::newRow("colon") << "a:b" << file << DODAD_EXCLUDE_BAD_CHAR;
        // The refused character is in the parent, yet the child is refused as well. The conflict
        // rule below differs: it looks at the last component only.
        QTest::newRow("bad char in a parent") << "x|y/file" << file << DODAD_EXCLUDE_BAD_CHAR;
        QTest::newRow("control character") << "a\tb" << file << DODAD_EXCLUDE_BAD_CHAR;
        QTest::newRow("backslash") << "a\\b" << file << DODAD_EXCLUDE_BAD_CHAR;
        // A name this file system cannot hold is reported, not skipped in silence.
        QTest::newRow("reserved device with extension") << "COM1.txt" << file << DODAD_EXCLUDE_BAD_CHAR;
        QTest::newRow("reserved device, lower case") << "sub/nul" << dir << DODAD_EXCLUDE_BAD_CHAR;
        // A device name is reserved as a whole or before an extension, as in "COM1.txt". "console"
        // merely begins with "con", and "COM10" merely begins with "COM1", so both pass.
        QTest::newRow("reserved prefix of a longer name") << "console" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("COM10 is not reserved") << "COM10" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("drive name") << "c:" << dir << DODAD_EXCLUDE_BAD_CHAR;
        QTest::newRow("clock device") << "clock$" << file << DODAD_EXCLUDE_BAD_CHAR;
        QTest::newRow("recycle bin") << "$RECYCLE.BIN" << dir << DODAD_EXCLUDE_SILENT;
        QTest::newRow("desktop.ini") << "x/Desktop.INI" << file << DODAD_EXCLUDE_SILENT;
        // Under the Windows rules the longest accepted name has 254 characters: 255 is refused
        // here and 254 passes in the next row.
        QTest::newRow("255 characters") << QString(255, QLatin1Char('a')) << file << DODAD_EXCLUDE_NAME_TOO_LONG;
        QTest::newRow("254 characters") << QString(254, QLatin1Char('a')) << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("conflict copy") << "d/a_conflict-20240101-101010.txt" << file << DODAD_EXCLUDE_IS_CONFLICT;
        QTest::newRow("conflicted copy") << "a (conflicted copy 2024-01-01).txt" << file << DODAD_EXCLUDE_IS_CONFLICT;
        QTest::newRow("case clash copy") << "A (case clash from 2024-01-01).txt" << file << DODAD_EXCLUDE_IS_CASE_CLASH;
        // Only the file's own name is searched for the marker, so "file.txt" is synced although
        // its folder's name contains "_conflict-".
        QTest::newRow("conflict marker in a parent only") << "x_conflict-y/file.txt" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("plain file") << "docs/readme.md" << file << DODAD_EXCLUDE_NONE;
    }
    void builtInRules()
    {
        QFETCH(QString, path);
        QFETCH(int, type);
        QFETCH(DODAD_EXCLUDE_TYPE, expected);

        // The folder does not exist, and need not: these rules judge the path text and the item
        // type that is passed in.
        ExcludedFiles excluded(QStringLiteral("/nonexistent/"));
        QCOMPARE(excluded.traversalPatternMatch(path, Type(type)), expected);

        // Conflict copies are synced when the engine asks for it; the other rules stay.
        excluded.setExcludeConflictFiles(false);
        // The switch covers both kinds of copies, those from edit conflicts and those from case
        // clashes.
        const bool conflictRule = expected == DODAD_EXCLUDE_IS_CONFLICT || expected == DODAD_EXCLUDE_IS_CASE_CLASH;
        // The same object is asked again without a reload, so the switch has to act at once. For
        // "d/a_conflict-20240101-101010.txt" the verdict goes from DODAD_EXCLUDE_IS_CONFLICT to
        // DODAD_EXCLUDE_NONE, while "a:b" stays DODAD_EXCLUDE_BAD_CHAR.
        QCOMPARE(excluded.traversalPatternMatch(path, Type(type)), conflictRule ? DODAD_EXCLUDE_NONE : expected);
    }

    // On a file system without Windows' rules a name is refused only when the file
    // system itself cannot hold it; with them, the same names are reported.
    void nameRulesFollowTheFileSystem_data()
    {
        // Each row holds one name and its verdict under both rule sets, so a change that moves a
        // rule from one set to the other shows up as a single wrong column.
        QTest::addColumn<QString>("path");
        QTest::addColumn<DODAD_EXCLUDE_TYPE>("posix");
        QTest::addColumn<DODAD_EXCLUDE_TYPE>("windows");

        const auto none = DODAD_EXCLUDE_NONE;
        const auto bad = DODAD_EXCLUDE_BAD_CHAR;
        const auto tooLong = DODAD_EXCLUDE_NAME_TOO_LONG;
        // Written as escaped bytes, so the string does not depend on the encoding the compiler
        // assumes for the source.
        const QString e = QString::fromUtf8("\xc3\xa9"); // two bytes in UTF-8
        QTest::newRow("device name") << "aux.c" << none << bad;
        QTest::newRow("device name in a folder") << "src/con.h" << none << bad;
        QTest::newRow("colon and space") << "meeting 10:30.txt" << none << bad;
        QTest::newRow("trailing dot") << "ends-with-dot." << none << bad;
        QTest::newRow("Windows characters") << "a\\b|c?d*e\"f<g>" << none << bad;
        QTest::newRow("line feed") << "two\nlines" << none << bad;
        // The next four rows separate bytes from characters. Posix rules count UTF-8 bytes against
        // the limit of 255 set in the test: 255 passes and 256 does not. Windows rules count
        // characters and stop at 254, so 255 letters are already too long there.
        QTest::newRow("255 bytes") << QString(255, QLatin1Char('a')) << none << tooLong;
        QTest::newRow("256 bytes") << QString(256, QLatin1Char('a')) << tooLong << tooLong;
        // 128 characters of two bytes make 256 bytes, one more than the Posix limit, but only 128
        // characters for the Windows rules. With 127 characters it is 254 bytes, and both accept
        // the name.
        QTest::newRow("128 characters of 256 bytes") << e.repeated(128) << tooLong << none;
        QTest::newRow("127 characters of 254 bytes") << e.repeated(127) << none << none;
        // The journal and conflict copies are left out under either rule set, because they concern
        // the sync itself. The recycle bin is special only under the Windows rules.
        QTest::newRow("journal") << ".sync_0123456789ab.db" << DODAD_EXCLUDE_SILENT << DODAD_EXCLUDE_SILENT;
        QTest::newRow("recycle bin") << "$Recycle.Bin" << none << DODAD_EXCLUDE_SILENT;
        QTest::newRow("conflict copy") << "a_conflict-20240101-101010.txt" << DODAD_EXCLUDE_IS_CONFLICT
                                       << DODAD_EXCLUDE_IS_CONFLICT;
    }
    void nameRulesFollowTheFileSystem()
    {
        QFETCH(QString, path);
        QFETCH(DODAD_EXCLUDE_TYPE, posix);
        QFETCH(DODAD_EXCLUDE_TYPE, windows);

        const QString root = QStringLiteral("/nonexistent/");
        ExcludedFiles excluded(root);
        // The second argument is the longest name the file system can hold, in bytes.
        excluded.setNameRules(ExcludedFiles::NameRules::Posix, 255);
        QCOMPARE(excluded.traversalPatternMatch(path, Type::ItemTypeFile), posix);
        // isExcluded takes an absolute path and the base path and answers only yes or no. It has
        // to say yes for exactly those names the traversal gives a reason for. The last argument
        // is false so that names with a leading dot are not left out merely for being hidden.
        QCOMPARE(excluded.isExcluded(root + path, root, false), posix != DODAD_EXCLUDE_NONE);

        // Switches the same object over. The limit of 255 given for Posix must not linger: a name
        // of 255 letters is too long from here on.
        excluded.setNameRules(ExcludedFiles::NameRules::Windows);
        QCOMPARE(excluded.traversalPatternMatch(path, Type::ItemTypeFile), windows);
        QCOMPARE(excluded.isExcluded(root + path, root, false), windows != DODAD_EXCLUDE_NONE);
    }

    // These are the escapes of a list line, handled before the line is read as a pattern. The
    // doubled backslashes are C++ spelling: "\\#" is the two characters backslash and number sign.
    void expandEscapes_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("expanded");
        QTest::newRow("quotes and number sign") << QByteArray("\\\"a\\'\\#") << QByteArray("\"a'#");
        // Quotes and the number sign need the escape only to get through the list syntax, so the
        // backslash is dropped.
        QTest::newRow("question mark keeps its wildcard") << QByteArray("a\\?b") << QByteArray("a?b");
        QTest::newRow("control characters") << QByteArray("\\a\\b\\f\\n\\r\\t\\v") << QByteArray("\a\b\f\n\r\t\v");
        // Escapes that mean something to the pattern itself must keep their backslash. If it were
        // dropped here, an escaped star would turn into a wildcard.
        QTest::newRow("pattern escapes pass through") << QByteArray("\\*\\[\\\\x") << QByteArray("\\*\\[\\\\x");
        QTest::newRow("unknown escape kept") << QByteArray("\\q") << QByteArray("\\q");
        // The expected value has four bytes: a, b, a backslash and a NUL. The explicit size is
        // needed because the constructor without one stops at the first NUL.
        QTest::newRow("trailing backslash") << QByteArray("ab\\") << QByteArray("ab\\\0", 4);
        QTest::newRow("no escapes") << QByteArray("plain") << QByteArray("plain");
    }
    void expandEscapes()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, expanded);
        // The function rewrites its argument in place, which is why the fetched line itself is
        // compared afterwards.
        dodad_exclude_expand_escapes(line);
        QCOMPARE(line, expanded);
    }

    // A trigger is a pattern for the last path component, derived from a full-path pattern. A name
    // that does not match the trigger cannot be hit by that full-path pattern while its folders
    // are walked one by one.
    void bnameTrigger_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("wildcardsMatchSlash");
        QTest::addColumn<QString>("trigger");
        // The part after the last slash is "a*b?c*". Its inner wildcards may themselves cover a
        // slash, so the file name could start at any of them. Only the text after the last inner
        // wildcard is certain, with a star in front: "*c*".
        QTest::newRow("inner wildcards") << "x/a*b?c*" << true << "*c*";
        QTest::newRow("extension") << "x/*.txt" << true << "*.txt";
        // The only wildcard is at the end with nothing after it, so the whole name part is kept.
        QTest::newRow("prefix") << "docs/foo*" << true << "foo*";
        QTest::newRow("star") << "a/*" << true << "*";
        // When wildcards stop at a slash, the file name has to match the complete part after the
        // last slash, so nothing is shortened.
        QTest::newRow("no slash matching keeps the name part") << "x/a*b?c*" << false << "a*b?c*";
    }
    void bnameTrigger()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, wildcardsMatchSlash);
        QFETCH(QString, trigger);
        QCOMPARE(ExcludedFiles::extractBnameTrigger(pattern, wildcardsMatchSlash), trigger);
    }

    // Patterns given as manual excludes of the folder root.
    void patterns_data()
    {
        // Each row gives a list of patterns, the slash switch, a path relative to the folder root,
        // its item type and the verdict.
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<bool>("wildcardsMatchSlash");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("type");
        QTest::addColumn<DODAD_EXCLUDE_TYPE>("expected");

        const int file = Type::ItemTypeFile;
        const int dir = Type::ItemTypeDirectory;
        const QStringList tmp {"*.tmp"};
        // A pattern without a slash is compared with the last component, so it works at every
        // depth.
        QTest::newRow("basename at any depth") << tmp << true << "a/b/c.tmp" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("basename no match") << tmp << true << "a/b/c.txt" << file << DODAD_EXCLUDE_NONE;
        // A leading "]" is not part of the pattern. It marks the match as removable, so "]*.tmp"
        // matches the same names as "*.tmp" with another verdict.
        QTest::newRow("removable") << QStringList {"]*.tmp"} << true << "a/c.tmp" << file << DODAD_EXCLUDE_REMOVABLE;
        // A trailing slash limits the pattern to folders. The next row asks about a file of the
        // same name and gets no match.
        QTest::newRow("folder only: folder")
            << QStringList {"build/"} << true << "x/build" << dir << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("folder only: file") << QStringList {"build/"} << true << "x/build" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("removable folder")
            << QStringList {"]build/"} << true << "build" << dir << DODAD_EXCLUDE_REMOVABLE;
        // A slash inside the pattern ties it to the root: "docs/draft*" hits "docs/draft1.txt" but
        // not "x/docs/draft1.txt".
        QTest::newRow("full path") << QStringList {"docs/draft*"} << true << "docs/draft1.txt" << file
                                   << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("full path only from the root")
            << QStringList {"docs/draft*"} << true << "x/docs/draft1.txt" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("full path covers the contents")
            << QStringList {"a/b"} << true << "a/b" << dir << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("leading slash never matches") << QStringList {"/a"} << true << "a" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("star crosses slash")
            << QStringList {"a/*/z"} << true << "a/b/c/z" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("star stops at slash")
            << QStringList {"a/*/z"} << false << "a/b/c/z" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("one level either way")
            << QStringList {"a/*/z"} << false << "a/b/z" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("question mark") << QStringList {"?.o"} << true << "x.o" << file << DODAD_EXCLUDE_PATTERN;
        // A bracket that is never closed opens no character class, so the pattern matches the name
        // "[abc" itself.
        QTest::newRow("unclosed bracket is literal")
            << QStringList {"[abc"} << true << "[abc" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("negated class matches")
            << QStringList {"[!a]x"} << true << "bx" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("negated class excludes") << QStringList {"[!a]x"} << true << "ax" << file << DODAD_EXCLUDE_NONE;
        // The pattern is a, backslash, star. It stands for a name with a real star in it, so "ab"
        // must not match.
        QTest::newRow("escaped star is literal") << QStringList {"a\\*"} << true << "ab" << file << DODAD_EXCLUDE_NONE;
        // Characters that are special in regular expressions but not in exclude patterns, such as
        // the dot and the plus, have to be escaped in the translation. Unescaped, "a.b" would
        // match "axb".
        QTest::newRow("dots are literal") << QStringList {"a.b"} << true << "axb" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("plus is literal") << QStringList {"c++"} << true << "c++" << dir << DODAD_EXCLUDE_PATTERN;
        // Both patterns match "a.tmp". The one that keeps wins even though the removable one was
        // added first, so the order in a list cannot turn a kept file into a deletable one.
        QTest::newRow("keep wins over removable")
            << QStringList {"]*.tmp", "a.*"} << true << "a.tmp" << file << DODAD_EXCLUDE_PATTERN;
        // Even a lone star leaves a symbolic link alone: patterns apply to files and directories.
        QTest::newRow("other item types are never matched")
            << QStringList {"*"} << true << "link" << int(Type::ItemTypeSoftLink) << DODAD_EXCLUDE_NONE;
        // The name check comes before the patterns, so the verdict is a bad character although the
        // pattern spells the same name.
        QTest::newRow("a line feed in a name is a bad character whatever the patterns")
            << QStringList {"\nx"} << true << "\nx" << file << DODAD_EXCLUDE_BAD_CHAR;
        QTest::newRow("star matches an empty run") << tmp << true << ".tmp" << file << DODAD_EXCLUDE_PATTERN;
        // The suffix ".tmp" has four characters and the name "tmp" only three. A comparison of
        // endings has to check the length first.
        QTest::newRow("suffix longer than the name") << tmp << true << "tmp" << file << DODAD_EXCLUDE_NONE;
        QTest::newRow("plain name is the whole name")
            << QStringList {"Thumbs.db"} << true << "a/Thumbs.db.old" << file << DODAD_EXCLUDE_NONE;
        // This row and the next mix a plain name with a wildcard pattern, each time with the
        // removable one first. The keeping pattern has to win whichever of the two kinds it is.
        QTest::newRow("keep by expression wins over a removable plain name")
            << QStringList {"]a.tmp", "a.*"} << true << "a.tmp" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("keep by plain name wins over a removable expression")
            << QStringList {"]a.*", "a.tmp"} << true << "a.tmp" << file << DODAD_EXCLUDE_PATTERN;
        // "]build/" and "*ld/" both match the folder "build". The keeping one wins for folders
        // just as it does for files.
        QTest::newRow("removable folder by name, kept by suffix")
            << QStringList {"]build/", "*ld/"} << true << "build" << dir << DODAD_EXCLUDE_PATTERN;
        // A full-path pattern that cannot be turned into an expression is compared character by
        // character instead of being lost.
        QTest::newRow("untranslatable full path taken literally")
            << QStringList {"d/[[=a=]"} << true << "d/[[=a=]" << file << DODAD_EXCLUDE_PATTERN;
        // The first pattern is a class without its closing bracket and cannot be translated. It
        // must not take the valid "*.tmp" down with it.
        QTest::newRow("untranslatable pattern spares the others")
            << QStringList {"[[:alpha:]", "*.tmp"} << true << "a.tmp" << file << DODAD_EXCLUDE_PATTERN;
    }
    void patterns()
    {
        QFETCH(QStringList, patterns);
        QFETCH(bool, wildcardsMatchSlash);
        QFETCH(QString, path);
        QFETCH(int, type);
        QFETCH(DODAD_EXCLUDE_TYPE, expected);

        // The folder stays empty. traversalPatternMatch gets the item type from the caller, so the
        // path does not have to exist.
        Folder folder;
        ExcludedFiles excluded(folder.root());
        excluded.setWildcardsMatchSlash(wildcardsMatchSlash);
        // Manual excludes take effect as they are added; no reload is called here.
        for (const auto &p : patterns)
            excluded.addManualExclude(p);
        QCOMPARE(excluded.traversalPatternMatch(path, Type(type)), expected);
    }

    // A pattern that starts with a line feed or a carriage return is never even
    // translated: an untranslatable one would otherwise be reported.
    void patternsStartingWithALineBreakAreSkipped_data()
    {
        // Each pattern ends in a class that cannot be translated, so a warning proves that
        // translation was tried and silence proves that the pattern was skipped.
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("skipped");
        QTest::newRow("line feed") << "\n[[:alpha:]" << true;
        QTest::newRow("carriage return") << "\r[[:alpha:]" << true;
        // Here the line feed is not at the start, so the pattern is translated after all and the
        // warning is expected.
        QTest::newRow("line feed inside") << "a\n[[:alpha:]" << false;
    }
    void patternsStartingWithALineBreakAreSkipped()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, skipped);
        Folder folder;
        ExcludedFiles excluded(folder.root());
        {
            // The inner scope limits the collector to the calls that add patterns, and gives the
            // messages back to QTest afterwards.
            WarningCollector collector;
            excluded.addManualExclude(pattern);
            excluded.addManualExclude(QStringLiteral("*.tmp"));
            // The check comes before any match, so the warning has to appear while the pattern is
            // added. The filter leaves only this kind of warning: the result is empty for a
            // skipped pattern and not empty for a translated one.
            QCOMPARE(WarningCollector::warnings().filter(QStringLiteral("cannot be translated")).isEmpty(), skipped);
        }
        // A pattern added after the odd one still works, so neither skipping nor failing stops the
        // rest.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.tmp"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
    }

    // A list of any length applies whole: too many patterns for one expression are
    // spread over several.
    void longListsApplyWhole_data()
    {
        // The rows pick patterns from the start, the middle and the end of the list, of each kind,
        // so that a part lost in splitting shows up.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("type");
        QTest::addColumn<DODAD_EXCLUDE_TYPE>("expected");
        const int file = Type::ItemTypeFile;
        const int dir = Type::ItemTypeDirectory;
        QTest::newRow("early pattern") << "a/x.tmp" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("late pattern") << "a/file-9999.dat" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("middle pattern") << "file-5000.dat" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("late full-path pattern") << "docs/9998/x" << file << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("late folder pattern") << "build-9997" << dir << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("late removable pattern") << "cache-9996.bin" << file << DODAD_EXCLUDE_REMOVABLE;
        // "keep.bak" matches "keep.*" on the second line and "]*.bak" close to the end. Keeping
        // has to win even when the two end up in different expressions.
        QTest::newRow("early keep wins over late removable") << "keep.bak" << file << DODAD_EXCLUDE_PATTERN;
        // The list holds the numbers 0 to 9999, so 10001 is matched by nothing. This guards
        // against an expression that matches too much.
        QTest::newRow("no pattern") << "file-10001.dat" << file << DODAD_EXCLUDE_NONE;
    }
    void longListsApplyWhole()
    {
        QFETCH(QString, path);
        QFETCH(int, type);
        QFETCH(DODAD_EXCLUDE_TYPE, expected);

        // Built once and shared by all rows, since the function runs again for each of them.
        static const QByteArray list = [] {
            QByteArray l = "*.tmp\nkeep.*\n";
            for (int i = 0; i < 10000; ++i) {
                l += "file-" + QByteArray::number(i) + ".dat\n";
                // The special patterns go in near the end on purpose, behind more than 9990
                // others.
                if (i == 9996)
                    l += "]cache-9996.bin\n]*.bak\n";
                if (i == 9997)
                    l += "build-9997/\n";
                if (i == 9998)
                    l += "docs/9998/*\n";
            }
            return l;
        }();
        Folder folder;
        const QString listPath = folder.root() + QStringLiteral("sync-exclude.lst");
        writeFile(listPath, list);
        ExcludedFiles excluded(folder.root());
        excluded.addExcludeFilePath(listPath);
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(path, Type(type)), expected);
        // "build-9997/" matches folders only, and isExcluded gets no item type: it looks on disk.
        // The folder must therefore exist before the check below, while the files of the other
        // rows need not.
        if (type == Type::ItemTypeDirectory)
            QVERIFY(QDir().mkpath(folder.root() + path));
        QCOMPARE(excluded.isExcluded(folder.root() + path, folder.root(), false), expected != DODAD_EXCLUDE_NONE);
    }

    void aPatternTooLargeForTheEngineIsLeftOutWithAWarning()
    {
        Folder folder;
        ExcludedFiles excluded(folder.root());
        // 40000 times "a*" gives a pattern of 80000 characters, too large for one expression even
        // on its own, so splitting the list cannot help.
        QString huge;
        for (int i = 0; i < 40000; ++i)
            huge += QStringLiteral("a*");
        // Has to be set before the pattern is added. ignoreMessage also demands the message: the
        // test fails if the warning does not come.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^Exclude pattern left out, it is too large")));
        excluded.addManualExclude(huge);
        excluded.addManualExclude(QStringLiteral("*.tmp"));
        // Leaving out the huge pattern must not cost the others.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.tmp"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
    }

    // Only regular files inside the folder are read as its lists: nothing blocks or
    // reads without end, and no list from elsewhere applies.
    void directoryListsMustBeRegularFilesInside_data()
    {
        // Each row names a way to build "sub/.sync-exclude.lst" that must not be read as a list.
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("link to an endless device") << "zero";
        QTest::newRow("link to a list outside") << "outside";
        QTest::newRow("larger than 1 MiB") << "large";
        QTest::newRow("folder") << "folder";
    }
    void directoryListsMustBeRegularFilesInside()
    {
        QFETCH(QString, kind);
        Folder folder;
        QTemporaryDir outside;
        const QString list = folder.root() + QStringLiteral("sub/.sync-exclude.lst");
        QVERIFY(QDir().mkpath(folder.root() + QStringLiteral("sub")));
        if (kind == QLatin1String("fifo")) {
            // Opening a fifo for reading waits for a writer, and here there is none. A reader that
            // does not check the file type first would hang in this row.
            QCOMPARE(::mkfifo(QFile::encodeName(list).constData(), 0644), 0);
        } else if (kind == QLatin1String("zero")) {
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), list));
        } else if (kind == QLatin1String("outside")) {
            // The list at the other end of the link is valid and would exclude "*.doc". If the
            // link were followed, the check on "sub/a.doc" below would fail.
            writeFile(outside.filePath(QStringLiteral("list")), "*.doc\n");
            QVERIFY(QFile::link(outside.filePath(QStringLiteral("list")), list));
        } else if (kind == QLatin1String("large")) {
            // Six bytes of rule and 1048576 bytes of comment come to 1048582, just over 1 MiB. The
            // rule stands first, so reading only the beginning of the file would be noticed as
            // well.
            writeFile(list, "*.doc\n" + QByteArray(1024 * 1024, '#'));
        } else {
            QVERIFY(QDir().mkpath(list));
        }

        ExcludedFiles excluded(folder.root());
        // This pattern is more than a control: without any pattern at all, directory lists are not
        // looked at, and the test would pass without testing anything.
        excluded.addManualExclude(QStringLiteral("*.tmp"));
        // A folder of that name is passed over without a warning. Expecting one there would fail
        // the row.
        if (kind != QLatin1String("folder"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Exclude list refused")));
        // Asking about the directory is what makes the matcher look for its list, so the warning
        // belongs to this call and the two checks below rely on it.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub"), Type::ItemTypeDirectory), DODAD_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.doc"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
        QCOMPARE(
            excluded.traversalPatternMatch(QStringLiteral("sub/a.tmp"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
    }

    void listFile_data()
    {
        // The raw bytes of a list file, a path to ask about, and the verdict after the file was
        // loaded.
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<DODAD_EXCLUDE_TYPE>("expected");

        // Blanks, tabs and the carriage return around a pattern are removed, so lists with Windows
        // line ends work.
        QTest::newRow("trimmed lines") << QByteArray("  *.tmp \t\r\n") << "a.tmp" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("comment") << QByteArray("#keep\n") << "#keep" << DODAD_EXCLUDE_NONE;
        // The backslash keeps the line from being a comment and is then dropped, which leaves the
        // pattern "#keep".
        QTest::newRow("escaped number sign") << QByteArray("\\#keep\n") << "#keep" << DODAD_EXCLUDE_PATTERN;
        // A version directive governs the line after it: that line is kept only if the comparison
        // holds for the client's version. Here "< 3.0.0" does not hold, so "old-pattern" is
        // dropped.
        QTest::newRow("older client rule dropped")
            << QByteArray("#!version < 3.0.0\nold-pattern\n") << "old-pattern" << DODAD_EXCLUDE_NONE;
        QTest::newRow("rule for this version kept")
            << QByteArray("#!version >= 3.13.0\nold-pattern\n") << "old-pattern" << DODAD_EXCLUDE_PATTERN;
        // This row holds only while the default client version is exactly 3.13.0, so it has to
        // follow a change of that version.
        QTest::newRow("equal version kept") << QByteArray("#!version == 3.13.0\nx\n") << "x" << DODAD_EXCLUDE_PATTERN;
        // A directive that cannot be understood, by its operator here or by a version of two parts
        // in the next row, lets the line through. The rule stays in force rather than vanishing
        // quietly.
        QTest::newRow("unknown operator keeps the line")
            << QByteArray("#!version ~ 1.2.3\nold-pattern\n") << "old-pattern" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("malformed version keeps the line")
            << QByteArray("#!version < 3.0\nold-pattern\n") << "old-pattern" << DODAD_EXCLUDE_PATTERN;
        // The first directive fails and drops the next line, which is itself a directive. Being
        // dropped, it has no say over "second", which therefore stays.
        QTest::newRow("dropped line is not read as a directive")
            << QByteArray("#!version > 9.0.0\n#!version > 9.0.0\nsecond\n") << "second" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("removable from a list") << QByteArray("]*.bak\n") << "x.bak" << DODAD_EXCLUDE_REMOVABLE;
        // The list holds the two UTF-8 bytes of the letter and the path holds the one character
        // U+00E4; they match only if the list is decoded as UTF-8.
        QTest::newRow("utf-8 pattern") << QByteArray("f\xc3\xa4hre.txt\n") << QStringLiteral("f\u00e4hre.txt")
                                       << DODAD_EXCLUDE_PATTERN;
        // The three bytes of the mark must go before the first line is read. Otherwise they would
        // become part of the pattern here, and would hide the number sign of the directive in the
        // next row.
        QTest::newRow("byte-order mark before the first rule")
            << QByteArray("\xef\xbb\xbf*.tmp\n") << "a.tmp" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("byte-order mark before a directive")
            << QByteArray("\xef\xbb\xbf#!version < 3.0.0\nold\n") << "old" << DODAD_EXCLUDE_NONE;
        // The line expands to ab, a backslash and a NUL, as the escape test shows, and that does
        // not match the name "ab".
        QTest::newRow("trailing backslash matches nothing") << QByteArray("ab\\\n") << "ab" << DODAD_EXCLUDE_NONE;
    }
    void listFile()
    {
        QFETCH(QByteArray, list);
        QFETCH(QString, path);
        QFETCH(DODAD_EXCLUDE_TYPE, expected);

        Folder folder;
        // The list lies in "config", but a list called "sync-exclude.lst" applies to the whole
        // folder, so the rows can use paths at the root.
        const QString listPath = folder.dir.filePath(QStringLiteral("config/sync-exclude.lst"));
        writeFile(listPath, list);
        ExcludedFiles excluded(folder.root());
        excluded.addExcludeFilePath(listPath);
        // Registering a list only notes its path; the reload reads it, and its result tells
        // whether the lists could be loaded.
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(path, Type::ItemTypeFile), expected);
    }

    void versionDirectivesFollowTheClientVersion()
    {
        Folder folder;
        const QString listPath = folder.dir.filePath(QStringLiteral("sync-exclude.lst"));
        writeFile(listPath, "#!version < 3.0.0\nold\n");
        ExcludedFiles excluded(folder.root());
        excluded.addExcludeFilePath(listPath);
        // Set before the reload, because directives are judged while the list is read. With 2.9.9
        // the condition "< 3.0.0" holds, so the same lines that lose their rule under the default
        // version keep it here.
        excluded.setClientVersion({2, 9, 9});
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("old"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
    }

    void perDirectoryLists()
    {
        Folder folder;
        // The root's list and the one in "sub" each have a name pattern and a full-path pattern.
        // The checks below depend on which of the two lists gets to answer.
        writeFile(folder.root() + QStringLiteral(".sync-exclude.lst"), "*.tmp\nsub/deeper/*.o\n");
        writeFile(folder.root() + QStringLiteral("sub/.sync-exclude.lst"), "*.log\ngen/*.o\n");
        QDir().mkpath(folder.root() + QStringLiteral("sub/deeper"));

        ExcludedFiles excluded(folder.root());
        // As the engine registers the root's own list at the start of a run.
        excluded.addExcludeFilePath(
            folder.root() + QStringLiteral(".sync-exclude.lst"), ExcludedFiles::ListOrigin::FolderTree);
        QVERIFY(excluded.reloadExcludeFiles());

        // Before discovery visits "sub", its list is unknown.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.log"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
        // This visit loads the list of "sub". The same question about "sub/a.log" was answered
        // with no match just before and is a match just after.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub"), Type::ItemTypeDirectory), DODAD_EXCLUDE_NONE);
        QCOMPARE(
            excluded.traversalPatternMatch(QStringLiteral("sub/a.log"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        // The list also covers directories further down that have no list of their own.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/deeper/b.log"), Type::ItemTypeFile),
            DODAD_EXCLUDE_PATTERN);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.log"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
        // Below a directory with a list, that list decides: a name it matches nothing
        // of is synced, whatever the folder's lists above say.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.tmp"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        // The list of "sub" has nothing for "x.tmp", and the root's "*.tmp" is not asked any more.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/x.tmp"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
        QCOMPARE(
            excluded.traversalPatternMatch(QStringLiteral("sub/deeper/x.tmp"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
        // A name that only triggers a full-path pattern there is handed up: the folder's
        // full-path pattern then decides.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/deeper/c.o"), Type::ItemTypeFile),
            DODAD_EXCLUDE_PATTERN);
        // Below "gen" the list of "sub" matches by itself. In the next check neither full-path
        // pattern fits "sub/other", so being handed up alone excludes nothing.
        QCOMPARE(
            excluded.traversalPatternMatch(QStringLiteral("sub/gen/c.o"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        QCOMPARE(
            excluded.traversalPatternMatch(QStringLiteral("sub/other/c.o"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
        // The absolute-path test has to follow the same precedence, including the case where the
        // list of "sub" takes a name back.
        QVERIFY(excluded.isExcluded(folder.root() + QStringLiteral("x.tmp"), folder.root(), false));
        QVERIFY(!excluded.isExcluded(folder.root() + QStringLiteral("sub/x.tmp"), folder.root(), false));
        QVERIFY(excluded.isExcluded(folder.root() + QStringLiteral("sub/deeper/b.log"), folder.root(), false));

        // The list stays registered for later runs while it exists, and is dropped with its file.
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(
            excluded.traversalPatternMatch(QStringLiteral("sub/a.log"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        // A list of the tree that has disappeared does not make the reload fail; its rules simply
        // end.
        QVERIFY(QFile::remove(folder.root() + QStringLiteral("sub/.sync-exclude.lst")));
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.log"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
    }

    // A ".sync-exclude.lst" is a file of the folder and may come from whoever shares
    // it: below it, the lists registered from outside the folder (the system list, the
    // user's list, the command line's list, manual excludes) still apply, and a
    // removable exclusion there does not weaken what they keep.
    void standingListsApplyBelowEveryFolderList_data()
    {
        // The rows name whose rule should decide: the user's list, a manual exclude, the root's
        // own list or the list in "shared".
        QTest::addColumn<QString>("path");
        QTest::addColumn<DODAD_EXCLUDE_TYPE>("expected");
        QTest::newRow("user's name pattern at the root") << "x.secret" << DODAD_EXCLUDE_PATTERN;
        // Two rules meet here: the user's "*.secret", which keeps, and the "]*.secret" of the
        // shared folder, which would allow removal. The user's rule wins.
        QTest::newRow("user's name pattern in the shared folder") << "shared/x.secret" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("user's name pattern deeper down") << "shared/deep/x.secret" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("user's plain name in the shared folder") << "shared/.env" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("user's full-path pattern below the list") << "shared/private/a.key" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("manual exclude in the shared folder") << "shared/x.manual" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("shared folder's own pattern") << "shared/dummy" << DODAD_EXCLUDE_PATTERN;
        // Below the root a folder's own list cannot allow deletion: it may come from the
        // folder's other users, and the user's local files would go with the folder.
        QTest::newRow("shared folder's removable pattern keeps") << "shared/x.old" << DODAD_EXCLUDE_PATTERN;
        QTest::newRow("root's own removable pattern") << "x.tmp" << DODAD_EXCLUDE_REMOVABLE;
        // Among the folder's own lists the deepest still decides.
        QTest::newRow("root's own list at the root") << "x.bak" << DODAD_EXCLUDE_PATTERN;
        // The counterpart of the user's rules: the root's own list belongs to the tree, so the
        // list in "shared" replaces it there, and "*.bak" has no effect.
        QTest::newRow("root's own list below the shared folder's list") << "shared/x.bak" << DODAD_EXCLUDE_NONE;
        QTest::newRow("matched by no list") << "shared/x.txt" << DODAD_EXCLUDE_NONE;
    }
    void standingListsApplyBelowEveryFolderList()
    {
        QFETCH(QString, path);
        QFETCH(DODAD_EXCLUDE_TYPE, expected);

        // A separate directory, so that the user's list really lies outside the synced folder.
        QTemporaryDir config;
        const QString userList = config.path() + QStringLiteral("/sync-exclude.lst");
        writeFile(userList, "*.secret\n.env\nshared/private/*.key\n");
        Folder folder;
        const QString rootList = folder.root() + QStringLiteral(".sync-exclude.lst");
        writeFile(rootList, "*.bak\n]*.tmp\n");
        writeFile(folder.root() + QStringLiteral("shared/.sync-exclude.lst"), "dummy\n]*.secret\n]*.old\n");
        QDir().mkpath(folder.root() + QStringLiteral("shared/deep"));

        ExcludedFiles excluded(folder.root());
        excluded.addExcludeFilePath(userList);
        // The origin decides the precedence. As part of the tree this list gives way below
        // "shared", whereas the lists registered from outside apply everywhere.
        excluded.addExcludeFilePath(rootList, ExcludedFiles::ListOrigin::FolderTree);
        excluded.addManualExclude(QStringLiteral("*.manual"));
        QVERIFY(excluded.reloadExcludeFiles());
        // Loads the list in "shared", as a run would before it looks at the contents. Without this
        // call the rows on that list's own patterns would find nothing.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("shared"), Type::ItemTypeDirectory), DODAD_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(path, Type::ItemTypeFile), expected);
    }

    // The absolute-path test (file-watcher events, the file manager's status) answers what
    // discovery decides: a path is excluded when it, or a folder on its way, would be left
    // out by a run. A file a folder's own list takes back is synced, so a change to it
    // must not be dropped as excluded.
    void absolutePathTestAgreesWithTheRun_data()
    {
        // Each row has one expected answer that two ways of asking must give: the walk from the
        // root down, and the single question with an absolute path.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<bool>("excluded");
        QTest::newRow("root list at the root") << "x.tmp" << false << true;
        QTest::newRow("taken back by the shared folder's list") << "shared/x.tmp" << false << false;
        QTest::newRow("taken back deeper down") << "shared/deep/x.tmp" << false << false;
        // "build/" stands in the root's list, but "shared" has a list of its own that says nothing
        // about it, so the folder and what lies in it are synced. "build" at the root stays
        // excluded.
        QTest::newRow("a folder taken back") << "shared/build" << true << false;
        QTest::newRow("below a folder taken back") << "shared/build/a.o" << false << false;
        QTest::newRow("below a folder of the root list") << "build/a.o" << false << true;
        QTest::newRow("the shared folder's own name") << "shared/dummy" << false << true;
        QTest::newRow("below a folder of the shared folder's list") << "shared/dummy/a.txt" << false << true;
        QTest::newRow("root full-path pattern below the shared list") << "shared/gen/a.h" << false << false;
        QTest::newRow("shared folder's full-path pattern") << "shared/out/a.o" << false << true;
        QTest::newRow("user's list in the shared folder") << "shared/x.secret" << false << true;
        QTest::newRow("below a folder of the user's list") << "shared/cache/a.txt" << false << true;
        QTest::newRow("matched by nothing") << "shared/a.txt" << false << false;
    }
    void absolutePathTestAgreesWithTheRun()
    {
        QFETCH(QString, path);
        QFETCH(bool, isDir);
        QFETCH(bool, excluded);

        QTemporaryDir config;
        const QString userList = config.path() + QStringLiteral("/sync-exclude.lst");
        writeFile(userList, "*.secret\ncache/\n");
        Folder folder;
        const QString rootList = folder.root() + QStringLiteral(".sync-exclude.lst");
        writeFile(rootList, "*.tmp\nbuild/\nshared/gen/*.h\n");
        writeFile(folder.root() + QStringLiteral("shared/.sync-exclude.lst"), "dummy\nout/*.o\n");
        QDir().mkpath(folder.root() + QStringLiteral("shared/deep"));
        // isExcluded finds out on disk whether the path is a folder, so the folder has to be there
        // for that row.
        if (isDir)
            QDir().mkpath(folder.root() + path);

        ExcludedFiles engine(folder.root());
        engine.addExcludeFilePath(userList);
        engine.addExcludeFilePath(rootList, ExcludedFiles::ListOrigin::FolderTree);
        QVERIFY(engine.reloadExcludeFiles());
        // What a run decides, item by item on the way, as discovery visits them.
        bool leftOut = false;
        const QStringList names = path.split(QLatin1Char('/'));
        // Asks about each prefix in turn and stops at the first one left out, since a run does not
        // enter an excluded folder. For "shared/dummy/a.txt" it asks about "shared", which loads
        // the list there, then about "shared/dummy", which matches, and never gets to the file.
        for (int i = 0; i < names.size() && !leftOut; ++i) {
            const bool last = i + 1 == names.size();
            // Every component before the last is a directory. The last one is a file unless the
            // row says otherwise.
            leftOut = engine.traversalPatternMatch(names.mid(0, i + 1).join(QLatin1Char('/')),
                          last && !isDir ? Type::ItemTypeFile : Type::ItemTypeDirectory) != DODAD_EXCLUDE_NONE;
        }
        // Checks the table itself against the walk first. If this fails, the expectation or the
        // traversal is wrong, not the absolute-path test.
        QCOMPARE(leftOut, excluded);
        QCOMPARE(engine.isExcluded(folder.root() + path, folder.root(), false), excluded);
    }

    // A list found during a run adds its own rules only: the lists read when the run
    // started are neither read nor compiled again, so the run keeps the rules it began
    // with, even when another list changed or went away on disk since.
    void aDirectoryListFoundDuringARunLeavesTheOtherListsAsTheyWere()
    {
        Folder folder;
        const QString rootList = folder.root() + QStringLiteral("sync-exclude.lst");
        writeFile(rootList, "*.tmp\n");
        writeFile(folder.root() + QStringLiteral("a/.sync-exclude.lst"), "*.log\n");
        writeFile(folder.root() + QStringLiteral("b/.sync-exclude.lst"), "*.bak\n");

        ExcludedFiles excluded(folder.root());
        excluded.addExcludeFilePath(rootList);
        QVERIFY(excluded.reloadExcludeFiles());
        // Loads the list of "a" while it still exists.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a"), Type::ItemTypeDirectory), DODAD_EXCLUDE_NONE);
        // The disk changes in the middle of the run: the named list gets another rule and the list
        // of "a" goes away. Neither may be noticed before the next reload.
        writeFile(rootList, "*.doc\n");
        QVERIFY(QFile::remove(folder.root() + QStringLiteral("a/.sync-exclude.lst")));
        // Finding the list of "b" is the moment at which a full reload would wrongly pick up both
        // changes.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b"), Type::ItemTypeDirectory), DODAD_EXCLUDE_NONE);

        // "*.tmp" is still in force and "*.doc" is not yet, and the list of "a" applies although
        // its file is gone. The new list of "b" applies next to them.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.tmp"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.doc"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.log"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/x.bak"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);

        // The next run starts from what is on disk.
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.doc"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        // The reload finds no list in "a" any more, so its rule ends only now.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.log"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
    }

    void perDirectoryFullPathPatternsAreAnchoredThere()
    {
        Folder folder;
        // The directory name contains brackets on purpose. It becomes part of an anchored pattern
        // and has to be escaped there; as a character class, "s[1]" would stand for "s1".
        writeFile(folder.root() + QStringLiteral("s[1]/.sync-exclude.lst"), "out/*.o\n");
        ExcludedFiles excluded(folder.root());
        // Without at least one pattern the directory's list would not be read.
        excluded.addManualExclude(QStringLiteral("*.tmp"));
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("s[1]"), Type::ItemTypeDirectory), DODAD_EXCLUDE_NONE);
        QCOMPARE(
            excluded.traversalPatternMatch(QStringLiteral("s[1]/out/a.o"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("out/a.o"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
    }

    void directoryListIgnoredWithoutAnyPattern()
    {
        Folder folder;
        writeFile(folder.root() + QStringLiteral("sub/.sync-exclude.lst"), "*.log\n");
        // No list and no manual exclude is registered. In that state the visit to "sub" does not
        // take up the list there, and "sub/a.log" is synced.
        ExcludedFiles excluded(folder.root());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub"), Type::ItemTypeDirectory), DODAD_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.log"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
    }

    void listFileRegistration()
    {
        Folder folder;
        const QString other = folder.root() + QStringLiteral("sub/other.lst");
        writeFile(other, "*.x\n");
        ExcludedFiles excluded(folder.root());
        excluded.addExcludeFilePath(other);
        // Registering the same list twice is allowed, and the reload still succeeds.
        excluded.addExcludeFilePath(other);
        QVERIFY(excluded.reloadExcludeFiles());
        // A list not named "sync-exclude.lst" applies to its own directory only.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.x"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.x"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
    }

    void listFileOutsideTheFolderAppliesToAllOfIt()
    {
        // Such as the command line's --exclude: a list beside the folder, not in it.
        QTemporaryDir outside;
        // Its name is not "sync-exclude.lst", which inside the folder would limit it to its own
        // directory. Outside the folder there is no such directory, so it covers the whole folder.
        const QString list = outside.path() + QStringLiteral("/my-excludes.lst");
        writeFile(list, "*.x\nbuild/\n");
        Folder folder;
        ExcludedFiles excluded(folder.root());
        excluded.addExcludeFilePath(list);
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.x"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        // The rules reach into subfolders too, and the folder-only pattern "build/" works from
        // there as well.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.x"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        QCOMPARE(
            excluded.traversalPatternMatch(QStringLiteral("build"), Type::ItemTypeDirectory), DODAD_EXCLUDE_PATTERN);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.y"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
    }

    // Who named a list decides what a list that cannot be read does, never its name or
    // place: a named list fails the reload, saying which and why, even as the folder's
    // ".sync-exclude.lst" (a link to the user's own file, say); only a list of the folder's
    // tree is passed over. A named list that was missing is read again once it is back.
    void whereAListComesFromDecidesWhatAnUnreadableOneDoes_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("spoilt");
        // With 2, the list is registered under both origins, and the stricter behaviour of a named
        // list has to win.
        QTest::addColumn<int>("origin"); // 0 named, 1 the folder's tree, 2 both
        QTest::addColumn<QString>("reason");
        // These texts are compared exactly, since they are what the caller gets as the reason.
        // 1048576 is 1024 * 1024, the size limit for a list.
        const QString link = QStringLiteral("it is a symbolic link inside the synced folder");
        const QString large = QStringLiteral("it is larger than 1048576 bytes");
        const QString missing = QStringLiteral("No such file or directory");
        QTest::newRow("named, outside the folder, a folder") << "../outside.lst"
                                                             << "folder" << 0 << "it is not a regular file";
        QTest::newRow("named, outside the folder, missing") << "../outside.lst"
                                                            << "missing" << 0 << missing;
        QTest::newRow("named .sync-exclude.lst at the root, a link") << ".sync-exclude.lst"
                                                                     << "link" << 0 << link;
        QTest::newRow("named .sync-exclude.lst at the root, too long") << ".sync-exclude.lst"
                                                                       << "large" << 0 << large;
        QTest::newRow("named .sync-exclude.lst at the root, missing") << ".sync-exclude.lst"
                                                                      << "missing" << 0 << missing;
        QTest::newRow("named .sync-exclude.lst one folder lower, a link") << "sub/.sync-exclude.lst"
                                                                          << "link" << 0 << link;
        QTest::newRow("named and found in the tree, a link") << ".sync-exclude.lst"
                                                             << "link" << 2 << link;
        QTest::newRow("the folder's own list, a link") << ".sync-exclude.lst"
                                                       << "link" << 1 << link;
        QTest::newRow("the folder's own list, too long") << ".sync-exclude.lst"
                                                         << "large" << 1 << large;
    }
    void whereAListComesFromDecidesWhatAnUnreadableOneDoes()
    {
        QFETCH(QString, list);
        QFETCH(QString, spoilt);
        QFETCH(int, origin);
        QFETCH(QString, reason);
        Folder folder;
        // The synced root is one level below the temporary directory. This leaves room for
        // "../outside.lst" and "real.lst", which are outside the synced folder but still deleted
        // with the fixture.
        const QString root = folder.root() + QStringLiteral("folder/");
        QVERIFY(QDir().mkpath(root + QStringLiteral("sub")));
        // Resolves the "..": "folder/../outside.lst" becomes "outside.lst" beside the folder. The
        // same cleaned path is expected in the error text and in the list of those passed over.
        const QString listPath = QDir::cleanPath(root + list);
        writeFile(folder.root() + QStringLiteral("real.lst"), "*.x\n");
        // "missing" has no branch: nothing is created at the path.
        if (spoilt == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(listPath));
        else if (spoilt == QLatin1String("link"))
            QVERIFY(QFile::link(folder.root() + QStringLiteral("real.lst"), listPath));
        else if (spoilt == QLatin1String("large"))
            writeFile(listPath, "*.x\n" + QByteArray(1024 * 1024, '#'));

        ExcludedFiles excluded(root);
        // A rule that does not depend on the list, used below to show that the failure of one
        // source leaves the others working.
        excluded.addManualExclude(QStringLiteral("*.y"));
        // The engine registers the root's own list as part of the tree, before or after
        // the command line's: the order does not matter.
        if (origin == 2)
            excluded.addExcludeFilePath(listPath, ExcludedFiles::ListOrigin::FolderTree);
        excluded.addExcludeFilePath(
            listPath, origin == 1 ? ExcludedFiles::ListOrigin::FolderTree : ExcludedFiles::ListOrigin::Named);
        if (origin == 2)
            excluded.addExcludeFilePath(listPath, ExcludedFiles::ListOrigin::FolderTree);
        // Takes the warnings without demanding any, unlike ignoreMessage, so all rows can share
        // it. It lives until the end of the function.
        const WarningCollector warnings;
        // A list of the tree does not fail the reload. It is reported with its path and reason,
        // and the load error stays empty.
        if (origin == 1) {
            QVERIFY(excluded.reloadExcludeFiles());
            QCOMPARE(excluded.passedOverLists().size(), 1);
            QCOMPARE(excluded.passedOverLists().first().first, listPath);
            QCOMPARE(excluded.passedOverLists().first().second, reason);
            QVERIFY(excluded.loadError().isEmpty());
        } else {
            QVERIFY(!excluded.reloadExcludeFiles());
            // The form with two arguments fills both places in one pass, so a percent sign in the
            // temporary path cannot be taken for a placeholder.
            QCOMPARE(excluded.loadError(), QStringLiteral("'%1': %2").arg(listPath, reason));
            QVERIFY(excluded.passedOverLists().isEmpty());
        }
        // The other rules still load.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.y"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        // What follows is about named lists, which must be tried again on each reload.
        if (origin == 1)
            return;

        // Mended, or back after it was gone: the next reload reads it, and again after that.
        if (spoilt == QLatin1String("folder"))
            QVERIFY(QDir(listPath).removeRecursively());
        else
            QFile::remove(listPath);
        writeFile(listPath, "*.x\n");
        // The second reload shows that the recovered list stays registered and is not read just
        // once.
        for (int run = 0; run < 2; ++run) {
            QVERIFY(excluded.reloadExcludeFiles());
            // A list in "sub" covers only what is below it, so "a.x" at the root is not matched in
            // that row. "sub/b/a.x" is covered by every list in the table.
            QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.x"), Type::ItemTypeFile),
                list.startsWith(QLatin1String("sub/")) ? DODAD_EXCLUDE_NONE : DODAD_EXCLUDE_PATTERN);
            QCOMPARE(
                excluded.traversalPatternMatch(QStringLiteral("sub/b/a.x"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        }
        // Gone again for one run: that run fails, it is not forgotten.
        QVERIFY(QFile::remove(listPath));
        // The failure must not drop the registration: the file is written again and the following
        // reload reads it without another addExcludeFilePath.
        QVERIFY(!excluded.reloadExcludeFiles());
        writeFile(listPath, "*.x\n");
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(
            excluded.traversalPatternMatch(QStringLiteral("sub/b/a.x"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
    }

    void unreadableListFailsTheReload_data()
    {
        QTest::addColumn<QString>("list");
        QTest::newRow("the system's name") << "sync-exclude.lst";
        QTest::newRow("named .sync-exclude.lst inside the folder") << ".sync-exclude.lst";
    }
    void unreadableListFailsTheReload()
    {
        DRAVIK_RUN_UNPRIVILEGED(); // file permissions do not bind the superuser
        QFETCH(QString, list);
        Folder folder;
        const QString listPath = folder.root() + list;
        writeFile(listPath, "*.x\n");
        // Leaves the owner only the right to write, so opening the file for reading is denied. It
        // has to come after writeFile.
        QVERIFY(QFile::setPermissions(listPath, QFileDevice::WriteOwner));
        ExcludedFiles excluded(folder.root());
        excluded.addExcludeFilePath(listPath);
        excluded.addManualExclude(QStringLiteral("*.y"));
        // Must be set before the reload, and fails the test if the warning does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not be opened")));
        QVERIFY(!excluded.reloadExcludeFiles());
        // The error has to carry the system's reason, not just the fact that reading failed.
        QVERIFY2(excluded.loadError().contains(QLatin1String("Permission denied")), qPrintable(excluded.loadError()));
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.y"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
    }

    void manualExcludesAndSlashSwitch()
    {
        Folder folder;
        ExcludedFiles excluded(folder.root());
        // The slash switch is still at its initial value here, under which a star crosses slashes.
        excluded.addManualExclude(QStringLiteral("a/*/z"));
        // A base path without its final "/" names the same directory.
        excluded.addManualExclude(QStringLiteral("*.x"), folder.root() + QStringLiteral("sub"));
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/b/c/z"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        // The switch has to act on patterns that were added before it, without a reload.
        excluded.setWildcardsMatchSlash(false);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/b/c/z"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
        // The pattern keeps its base directory through the switch: it matches in "sub" and, in the
        // next check, not at the root.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/f.x"), Type::ItemTypeFile), DODAD_EXCLUDE_PATTERN);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("f.x"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);

        // Manual excludes given for a subdirectory are cleared as well, and the effect is
        // immediate.
        excluded.clearManualExcludes();
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/f.x"), Type::ItemTypeFile), DODAD_EXCLUDE_NONE);
    }

    // Any change of what the rules let through changes the digest a run starts with,
    // whichever source it comes from; reading the same rules again does not.
    void rulesFingerprintFollowsEveryOrigin_data()
    {
        // Each row names one change made between two digests, and says whether the digest has to
        // differ.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("changes");
        QTest::newRow("nothing, read again") << "none" << false;
        QTest::newRow("a named list's line") << "named" << true;
        // A comment leaves the rules as they were, so the digest depends on the rules read and not
        // on the bytes of the file.
        QTest::newRow("a named list's comment") << "comment" << false;
        QTest::newRow("a manual exclude") << "manual" << true;
        QTest::newRow("a folder list one folder lower") << "folderlist" << true;
        QTest::newRow("a folder list gone") << "folderlistgone" << true;
        // The link is refused, so the rules of that list are gone even though something still
        // exists at its path.
        QTest::newRow("a folder list replaced by a link") << "folderlistlink" << true;
        QTest::newRow("conflict files let through") << "conflicts" << true;
        QTest::newRow("wildcards no longer match a slash") << "slash" << true;
        QTest::newRow("the file system's name rules") << "namerules" << true;
        // The version counts by itself: neither list in this test contains a version directive.
        QTest::newRow("the client version") << "version" << true;
    }
    void rulesFingerprintFollowsEveryOrigin()
    {
        QFETCH(QString, change);
        QFETCH(bool, changes);
        Folder folder;
        QTemporaryDir elsewhere;
        const QString named = elsewhere.filePath(QStringLiteral("user.lst"));
        const QString folderList = folder.root() + QStringLiteral("sub/.sync-exclude.lst");
        writeFile(named, "*.kdbx\n");
        writeFile(folderList, "*.log\n");
        ExcludedFiles excluded(folder.root());
        excluded.addExcludeFilePath(named);
        QVERIFY(excluded.reloadExcludeFiles());
        // The list in "sub" was neither registered nor found by a visit, so its path is handed
        // over for the digest to cover it.
        const QByteArray before = excluded.rulesFingerprint({folderList});
        QVERIFY(!before.isEmpty());

        // "none" has no branch, so that row only reloads.
        if (change == QLatin1String("named"))
            writeFile(named, "*.tmp\n");
        else if (change == QLatin1String("comment"))
            writeFile(named, "# mine\n*.kdbx\n");
        else if (change == QLatin1String("manual"))
            excluded.addManualExclude(QStringLiteral("*.bak"));
        else if (change == QLatin1String("folderlist"))
            writeFile(folderList, "*.bak\n");
        else if (change == QLatin1String("folderlistgone"))
            QVERIFY(QFile::remove(folderList));
        else if (change == QLatin1String("folderlistlink"))
            QVERIFY(QFile::remove(folderList) && QFile::link(named, folderList));
        else if (change == QLatin1String("conflicts"))
            excluded.setExcludeConflictFiles(false);
        else if (change == QLatin1String("slash"))
            excluded.setWildcardsMatchSlash(false);
        else if (change == QLatin1String("namerules"))
            excluded.setNameRules(ExcludedFiles::NameRules::Posix);
        else if (change == QLatin1String("version"))
            excluded.setClientVersion({99, 0, 0});
        // Only this change produces a refused list, and an expected message that does not come
        // would fail the other rows.
        if (change == QLatin1String("folderlistlink"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused")));
        // Changes made on disk count only after a reload. The setters are followed by it too, so
        // all rows take the same path.
        QVERIFY(excluded.reloadExcludeFiles());
        // The same path is passed even when the list is gone or has become a link, because its
        // absence is itself part of the comparison.
        QCOMPARE(excluded.rulesFingerprint({folderList}) != before, changes);
    }

    void isExcluded_data()
    {
        // Paths are relative here and get the folder root put in front in the test.
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<bool>("excludeHidden");
        QTest::addColumn<bool>("expected");
        QTest::newRow("plain file") << "dir/file.txt" << true << false;
        // With excludeHidden set, one component with a leading dot anywhere on the way is enough.
        QTest::newRow("hidden parent") << "dir/.hidden/file" << true << true;
        QTest::newRow("hidden parent, hidden allowed") << "dir/.hidden/file" << false << false;
        // The folder's own list begins with a dot but must be synced, so it is exempt from the
        // hidden rule.
        QTest::newRow("exclude list is not hidden") << "dir/.sync-exclude.lst" << true << false;
        QTest::newRow("basename pattern") << "dir/a.tmp" << false << true;
        // Neither "sub" nor "x.c" matches anything. The path is excluded because the folder
        // "build" on its way is.
        QTest::newRow("inside an excluded folder") << "build/sub/x.c" << false << true;
        QTest::newRow("folder-only pattern on the folder") << "build" << false << true;
        QTest::newRow("folder-only pattern on the folder, trailing slash") << "build/" << false << true;
        // "dir/build" exists as a regular file, so the folder-only pattern does not apply. The
        // difference comes from the disk, since isExcluded is not told the item type.
        QTest::newRow("folder-only pattern on a file") << "dir/build" << false << false;
        QTest::newRow("built-in rule") << "dir/.sync_0123456789ab.db" << false << true;
        QTest::newRow("plain name") << "dir/Thumbs.db" << false << true;
        QTest::newRow("plain name of a folder on the way") << "Thumbs.db/x.txt" << false << true;
        QTest::newRow("plain name, not the whole name") << "dir/Thumbs.dbx" << false << false;
    }
    void isExcluded()
    {
        QFETCH(QString, relativePath);
        QFETCH(bool, excludeHidden);
        QFETCH(bool, expected);

        Folder folder;
        // Both a folder "build" and a file "dir/build" are needed, to tell the folder-only rows
        // apart.
        QDir().mkpath(folder.root() + QStringLiteral("build/sub"));
        writeFile(folder.root() + QStringLiteral("dir/build"), "file, not a folder");
        ExcludedFiles excluded(folder.root());
        excluded.addManualExclude(QStringLiteral("*.tmp"));
        excluded.addManualExclude(QStringLiteral("build/"));
        excluded.addManualExclude(QStringLiteral("Thumbs.db"));
        QCOMPARE(excluded.isExcluded(folder.root() + relativePath, folder.root(), excludeHidden), expected);
    }

    void pathOutsideTheFolderIsExcluded()
    {
        // "/other/file" does not lie below the base path, so it is excluded without any pattern.
        ExcludedFiles excluded(QStringLiteral("/base/"));
        QVERIFY(excluded.isExcluded(QStringLiteral("/other/file"), QStringLiteral("/base/"), false));
        QVERIFY(!excluded.isExcluded(QStringLiteral("/base/file"), QStringLiteral("/base/"), false));
    }

    // The case-preserving switch is read once per process, so that case runs in a child.
    void caseHandling()
    {
        // Zero when the variable is unset, which is the normal run of this test. The child started
        // below sees 1.
        const bool casePreserving = qEnvironmentVariableIntValue("TAMBERLY_TEST_CASE_PRESERVING") != 0;
        ExcludedFiles excluded(QStringLiteral("/Base/"));
        excluded.addManualExclude(QStringLiteral("*.TMP"));
        const auto expected = casePreserving ? DODAD_EXCLUDE_PATTERN : DODAD_EXCLUDE_NONE;
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.tmp"), Type::ItemTypeFile), expected);
        // True for two different reasons. With case mattering, "/base/" is not "/Base/", so the
        // path is outside and excluded. In the child the path is inside, and "*.TMP" matches
        // "x.tmp".
        QCOMPARE(excluded.isExcluded(QStringLiteral("/base/x.tmp"), QStringLiteral("/Base/"), false), true);
        // No pattern covers "x.txt", so this check isolates the comparison of the base path:
        // excluded as outside in the parent, inside and synced in the child.
        QCOMPARE(excluded.isExcluded(QStringLiteral("/base/x.txt"), QStringLiteral("/Base/"), false), !casePreserving);

        // Only the parent starts a child. The child has the variable set and skips this, so the
        // test does not start processes without end.
        if (!casePreserving) {
            QVERIFY(TestSupport::runTestFunctionInChild(QString::fromLatin1(QTest::currentTestFunction()),
                {{QStringLiteral("TAMBERLY_TEST_CASE_PRESERVING"), QStringLiteral("1")}}));
        }
    }
};

// Runs on a QCoreApplication, so no display is needed. The include after it is required because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestExcludedFiles)
#include "testexcludedfiles.moc"
