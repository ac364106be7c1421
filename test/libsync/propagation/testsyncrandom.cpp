// A seeded random walk over two local folders and the server: files and folders are
// created, edited, renamed, moved and deleted on any of the three, either folder syncs,
// and now and then a request or a local operation fails. After every sync an oracle
// checks that nothing was lost that no user replaced or deleted; after a quiet final
// round the three trees must be equal.
//
// Files become folders and folders files, names change their letter case only, and now
// and then both folders change one item (or create the same new name), B's whole run inside
// A's. Files of one size written in one second are swapped or renamed in a chain or a cycle,
// and a rename races another computer's new item at the old name. Names are made beside
// their case twins: new files, edits, renames and moves onto a twin of a known name, a file
// beside a folder of its twin and a folder beside a file of its twin. On a server that tells
// case apart they are names like any other, and the final trees hold them; on one that
// ignores case the client keeps each content and names what the server cannot hold, and
// the user renames those in the final rounds. Names start with letters beyond ASCII too
// (ä/Ä, ß/ẞ, ı/I), which the server that ignores case here (it folds ASCII letters only)
// holds as two; and now and then the item a run asks for in other letters, to learn whether
// the server takes the two spellings for one, went or was replaced meanwhile.
//
// The suite walks twelve fixed seeds for 60 steps each, against a server that tells names
// differing in case apart and against one that ignores case, and replays long walks that once
// lost a file. DRAVIK_RANDOM_SEED replays seeds:
// one number, a list ("4,9"), a range ("1-12"), or "random" for a new one; DRAVIK_RANDOM_SERVER
// ("case-sensitive" or "ignore-case") keeps to one kind of server; DRAVIK_RANDOM_STEPS makes
// the walk longer (a few hundred by hand).

#include "secondsyncclient.h"
#include "syncenginefixture.h"

#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "localfaults.h"
#include "syncjournaldb.h"
#include "testcredentials.h"
#include "utility.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <functional>

using namespace TBK;

namespace {

using SecondClient = SecondSyncClient;

bool isOwnFile(const QString &name)
{
    return name.startsWith(QLatin1String(".sync_")) || name.contains(QLatin1String(".~"));
}

/// Every file below root: relative path -> content.
QMap<QString, QByteArray> localTree(const QString &root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(root.size());
        if (isOwnFile(QFileInfo(path).fileName())) {
            continue;
        }
        QFile f(path);
        tree.insert(rel, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
    }
    return tree;
}

} // namespace

class TestSyncRandom : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TamberlyPropagator::installAsDefault(); }

    void testRandomWalkLosesNothing_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<bool>("ignoreCase");
        QTest::addColumn<int>("steps"); // 0: 60, or DRAVIK_RANDOM_STEPS
        QTest::addColumn<bool>("twins"); // names made beside their case twins
        // Both kinds of server, or the one DRAVIK_RANDOM_SERVER names.
        const QByteArray server = qgetenv("DRAVIK_RANDOM_SERVER");
        QVERIFY2(server.isEmpty() || server == "case-sensitive" || server == "ignore-case",
            "DRAVIK_RANDOM_SERVER: \"case-sensitive\" or \"ignore-case\"");
        QList<bool> kinds;
        if (server != "ignore-case")
            kinds << false;
        if (server != "case-sensitive")
            kinds << true;
        const auto addRow = [](quint32 seed, bool ignoreCase) {
            QTest::newRow(qPrintable(QStringLiteral("seed %1%2").arg(seed).arg(ignoreCase ? ", ignoring case" : "")))
                << seed << ignoreCase << 0 << true;
        };
        // Fixed seeds keep the suite repeatable; DRAVIK_RANDOM_SEED picks one ("random": a new one).
        const QByteArray chosen = qgetenv("DRAVIK_RANDOM_SEED");
        if (chosen == "random") {
            const quint32 seed = QRandomGenerator::global()->generate();
            for (const bool ignoreCase : kinds) {
                addRow(seed, ignoreCase);
            }
        } else if (!chosen.isEmpty()) {
            for (const QByteArray &part : chosen.split(',')) {
                const QList<QByteArray> range = part.trimmed().split('-');
                bool okFirst = false;
                bool okLast = false;
                const quint32 first = range.first().toUInt(&okFirst);
                const quint32 last = range.size() == 2 ? range.last().toUInt(&okLast) : first;
                QVERIFY2(okFirst && (range.size() == 1 || (range.size() == 2 && okLast && last >= first)),
                    "DRAVIK_RANDOM_SEED: a number, a list, a range (1-12) or \"random\"");
                for (const bool ignoreCase : kinds) {
                    for (quint32 seed = first; seed <= last && seed >= first; ++seed) {
                        addRow(seed, ignoreCase);
                    }
                }
            }
        } else {
            for (const bool ignoreCase : kinds) {
                for (quint32 seed = 1; seed <= 12; ++seed) {
                    addRow(seed, ignoreCase);
                }
            }
            // Long walks that once lost a file, replayed as they went.
            if (kinds.contains(true)) {
                // A folder renamed in case only whose rename the server refused, its files
                // held back at the new name, and the old name removed.
                QTest::newRow("seed 71, ignoring case, 300 steps") << 71u << true << 300 << false;
            }
        }
    }

    void testRandomWalkLosesNothing()
    {
        QFETCH(quint32, seed);
        QFETCH(bool, ignoreCase);
        QFETCH(int, steps);
        QFETCH(bool, twins);
        if (steps == 0) {
            steps = qEnvironmentVariableIsSet("DRAVIK_RANDOM_STEPS")
                ? qEnvironmentVariableIntValue("DRAVIK_RANDOM_STEPS")
                : 60;
        }
        const char *server = ignoreCase ? "ignore-case" : "case-sensitive";
        qInfo("random walk: seed %u, %d steps, a %s server (replay with DRAVIK_RANDOM_SEED=%u DRAVIK_RANDOM_SERVER=%s "
              "DRAVIK_RANDOM_STEPS=%d)",
            seed, steps, server, seed, server, steps);
        const QByteArray replay = "seed " + QByteArray::number(seed) + ", " + QByteArray::number(steps) + " steps, " +
            server + " server (replay with DRAVIK_RANDOM_SEED, DRAVIK_RANDOM_SERVER and DRAVIK_RANDOM_STEPS)";
        QRandomGenerator rng(seed);
        // Where names are made beside their twins: a generator of its own, so that the walk
        // draws from `rng` as it did before twins were made; so for letters beyond ASCII and
        // odd answers to the question whether the server takes two names for one.
        QRandomGenerator twinRng(seed ^ 0x5eedu);
        QRandomGenerator letterRng(seed ^ 0x1e77e5u);

        DevServerOptions serverOptions;
        serverOptions.ignoreCase = ignoreCase;
        SyncEngineFixture a(serverOptions);
        QVERIFY2(a.setupError().isEmpty(), qPrintable(a.setupError()));
        a.enableBulkUpload();
        a.resetEngine();
        SecondClient b(a);

        const QStringList folderNames = {"docs", "docs/sub", "pics", "x"};
        const QStringList fileNames = {"a.txt", "b.txt", "c.md", "d.bin"};
        // Contents some user wrote and nobody replaced or deleted since: they must exist somewhere.
        QSet<QByteArray> mustSurvive;
        int counter = 0;
        qint64 mtime = 1700000000;

        // First letters beyond ASCII, each with its other case: a server that folds ASCII
        // letters only holds both as two files, as does one that tells case apart. No name of
        // the walk starts with "i", so "I" has one other case here.
        static const QList<QPair<QChar, QChar>> otherCases {
            {QChar(0xE4), QChar(0xC4)}, {QChar(0xDF), QChar(0x1E9E)}, {QChar(0x131), QChar('I')}};
        // The name with the letter case of its first letter turned.
        const auto toggledCase = [](const QString &path) {
            const int slash = path.lastIndexOf(QLatin1Char('/'));
            QString result = path;
            const QChar first = result.at(slash + 1);
            result[slash + 1] = first.isUpper() ? first.toLower() : first.toUpper();
            for (const auto &pair : otherCases) {
                if (first == pair.first || first == pair.second)
                    result[slash + 1] = first == pair.first ? pair.second : pair.first;
            }
            return result;
        };
        const auto randomPath = [&]() {
            const QString folder = rng.bounded(3) == 0 ? QString() : folderNames.at(rng.bounded(folderNames.size()));
            QString name = fileNames.at(rng.bounded(fileNames.size()));
            if (rng.bounded(6) == 0) {
                name = toggledCase(name); // the same name in other letters is another file
            }
            if (twins && letterRng.bounded(5) == 0) {
                const auto &pair = otherCases.at(letterRng.bounded(otherCases.size()));
                name[0] = letterRng.bounded(2) ? pair.first : pair.second;
            }
            return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
        };
        const auto serverContent = [&](const QString &path) -> std::optional<QByteArray> {
            const auto st = a.server().stat(a.user(), path);
            if (!st || st->isDir) {
                return std::nullopt;
            }
            return a.server().fileContent(a.user(), path);
        };
        // Every file on the server below folder with its content. A client's move takes files
        // to paths no step named (a folder moved locally, then a file written into the old
        // folder on the server), so the server is walked rather than asked for known paths.
        const std::function<QMap<QString, QByteArray>(const QString &)> serverTree = [&](const QString &folder) {
            QMap<QString, QByteArray> tree;
            for (const auto &item : a.server().children(a.user(), folder)) {
                if (item.isDir) {
                    tree.insert(serverTree(item.path));
                } else {
                    tree.insert(item.path, a.server().fileContent(a.user(), item.path));
                }
            }
            return tree;
        };
        // What the actor sees at path before changing it: replaced or deleted by the user.
        const auto forget = [&](int side, const QString &path) {
            if (side == 2) {
                if (const auto c = serverContent(path)) {
                    mustSurvive.remove(*c);
                }
                if (const auto st = a.server().stat(a.user(), path); st && st->isDir) {
                    for (const auto &c : serverTree(path)) {
                        mustSurvive.remove(c);
                    }
                }
                return;
            }
            const QString root = side == 0 ? a.localRoot() : b.root;
            const QFileInfo info(root + path);
            if (info.isDir()) {
                const auto tree = localTree(root);
                for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                    if (it.key().startsWith(path + QLatin1Char('/'))) {
                        mustSurvive.remove(it.value());
                    }
                }
            } else if (info.isFile()) {
                QFile f(info.filePath());
                if (f.open(QIODevice::ReadOnly)) {
                    mustSurvive.remove(f.readAll());
                }
            }
        };
        // `sameSecond`: a content of one fixed size, at the time of the write before.
        const auto writeOn = [&](int side, const QString &path, bool sameSecond = false) {
            // Only a file that is really replaced counts as replaced.
            if (side == 2) {
                if (const auto st = a.server().stat(a.user(), path); !st || !st->isDir) {
                    forget(side, path);
                }
            } else if (QFileInfo((side == 0 ? a.localRoot() : b.root) + path).isFile()) {
                forget(side, path);
            }
            ++counter;
            const QByteArray content = sameSecond
                ? QByteArray("same-size-") + QByteArray::number(counter).rightJustified(6, '0')
                : QByteArray("content-") + QByteArray::number(counter);
            mustSurvive.insert(content);
            if (!sameSecond)
                mtime += 10;
            if (side == 2) {
                const auto parts = path.split(QLatin1Char('/'));
                QString parent;
                for (int i = 0; i + 1 < parts.size(); ++i) {
                    parent = parent.isEmpty() ? parts[i] : parent + QLatin1Char('/') + parts[i];
                    const auto st = a.server().stat(a.user(), parent);
                    if (st && !st->isDir) {
                        mustSurvive.remove(content);
                        return; // a file stands where the folder would be
                    }
                    if (!st) {
                        a.server().mkdir(a.user(), parent);
                    }
                }
                if (const auto st = a.server().stat(a.user(), path); st && st->isDir) {
                    mustSurvive.remove(content);
                    return;
                }
                if (!a.server().putFile(a.user(), path, content, mtime)) {
                    mustSurvive.remove(content);
                }
                return;
            }
            const QString root = side == 0 ? a.localRoot() : b.root;
            const QString full = root + path;
            if (!QDir().mkpath(QFileInfo(full).absolutePath()) || QFileInfo(full).isDir()) {
                mustSurvive.remove(content);
                return;
            }
            QFile f(full);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                mustSurvive.remove(content);
                return;
            }
            f.write(content);
            f.close();
            FileSystem::setModTime(full, mtime);
        };
        const auto removeOn = [&](int side, const QString &path) {
            forget(side, path);
            if (side == 2) {
                a.server().remove(a.user(), path);
                return;
            }
            const QString full = (side == 0 ? a.localRoot() : b.root) + path;
            if (QFileInfo(full).isDir()) {
                QDir(full).removeRecursively();
            } else {
                QFile::remove(full);
            }
        };
        const auto moveOn = [&](int side, const QString &from, const QString &to) {
            if (side == 2) {
                const auto target = a.server().stat(a.user(), to);
                const auto source = a.server().stat(a.user(), from);
                // Ignoring case, a name differing in case only is the item itself: a change
                // of its letters.
                if (!target || (source && target->fileId == source->fileId && target->path != to)) {
                    a.server().move(a.user(), from, to);
                }
                return;
            }
            const QString root = side == 0 ? a.localRoot() : b.root;
            if (QFileInfo::exists(root + to) || !QFileInfo::exists(root + from)) {
                return;
            }
            QDir().mkpath(QFileInfo(root + to).absolutePath());
            QDir().rename(root + from, root + to);
        };

        // 0: nothing, 1: a file, 2: a folder.
        const auto kindOn = [&](int side, const QString &path) {
            if (side == 2) {
                const auto st = a.server().stat(a.user(), path);
                // Ignoring case is not the server's way here: the spelling must be the same.
                return !st || st->path != path ? 0 : st->isDir ? 2 : 1;
            }
            const QFileInfo info((side == 0 ? a.localRoot() : b.root) + path);
            return info.isDir() ? 2 : info.isFile() ? 1 : 0;
        };
        // The spelling an item already has anywhere, name by name: users reach an item by the
        // letters it shows. A second item whose name differs only in case would be refused
        // for upload by the client (an error it reports), so the walk makes one only where
        // it cannot know of the other.
        const auto spelled = [&](const QString &path) {
            QString resolved;
            for (const auto &part : path.split(QLatin1Char('/'))) {
                const QString candidate = resolved.isEmpty() ? part : resolved + QLatin1Char('/') + part;
                const QString twin = toggledCase(candidate);
                const bool known = kindOn(0, candidate) || kindOn(1, candidate) || kindOn(2, candidate);
                const bool twinKnown = kindOn(0, twin) || kindOn(1, twin) || kindOn(2, twin);
                resolved = !known && twinKnown ? twin : candidate;
            }
            return resolved;
        };
        // Now and then the name of a known item in other letters: a name of its own beside it.
        const auto aimed = [&](const QString &path) {
            const QString resolved = spelled(path);
            if (!twins || twinRng.bounded(4) != 0) {
                return resolved;
            }
            const QString twin = toggledCase(resolved);
            const bool known = kindOn(0, resolved) || kindOn(1, resolved) || kindOn(2, resolved);
            const bool twinKnown = kindOn(0, twin) || kindOn(1, twin) || kindOn(2, twin);
            return known && !twinKnown ? twin : resolved;
        };
        // A file becomes a folder holding a new file, a folder becomes a new file.
        const auto typeChangeOn = [&](int side, const QString &path) {
            const int kind = kindOn(side, path);
            if (kind == 0) {
                return;
            }
            removeOn(side, path);
            writeOn(side, kind == 2 ? path : path + QLatin1Char('/') + fileNames.at(rng.bounded(fileNames.size())));
        };

        // A sync of A with B's whole run between A's discovery and A's propagation.
        const auto syncAWithBInside = [&]() {
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = QObject::connect(
                &a.engine(), &SyncEngine::aboutToPropagate, &a.engine(), [&b, connection](SyncFileItemVector &) {
                    QObject::disconnect(*connection);
                    b.runSyncDuringAnotherRun();
                });
            a.runSync();
            QObject::disconnect(*connection);
        };

        const auto checkNothingLost = [&](const char *when) {
            QSet<QByteArray> present;
            for (const auto &c : localTree(a.localRoot())) {
                present.insert(c);
            }
            for (const auto &c : localTree(b.root)) {
                present.insert(c);
            }
            for (const auto &c : serverTree(QString())) {
                present.insert(c);
            }
            for (const auto &c : qAsConst(mustSurvive)) {
                QVERIFY2(present.contains(c),
                    qPrintable(QString::fromLatin1(c) + QStringLiteral(" lost ") + QString::fromLatin1(when) +
                        QLatin1Char(' ') + QString::fromLatin1(replay)));
            }
        };

        for (int step = 0; step < steps; ++step) {
            const int action = rng.bounded(100);
            const int side = rng.bounded(3); // 0: folder A, 1: folder B, 2: the server
            static const char *sideNames[] = {"A", "B", "server"};
            if (action < 33) {
                auto path = aimed(randomPath());
                if (twins && twinRng.bounded(8) == 0) {
                    // A file beside a folder of its twin, or a folder beside a file of its twin.
                    path = twinRng.bounded(2)
                        ? toggledCase(spelled(folderNames.at(twinRng.bounded(folderNames.size()))))
                        : toggledCase(spelled(randomPath())) + QLatin1Char('/') + fileNames.at(0);
                }
                writeOn(side, path);
                qInfo("step %d: write %s on %s -> content-%d", step, qPrintable(path), sideNames[side], counter);
            } else if (action < 42) {
                const auto path = spelled(randomPath());
                qInfo("step %d: remove %s on %s", step, qPrintable(path), sideNames[side]);
                removeOn(side, path);
            } else if (action < 48) {
                const auto from = spelled(randomPath());
                const auto to = aimed(randomPath());
                qInfo("step %d: move %s to %s on %s", step, qPrintable(from), qPrintable(to), sideNames[side]);
                moveOn(side, from, to);
            } else if (action < 51) {
                const auto folder = spelled(folderNames.at(rng.bounded(folderNames.size())));
                qInfo("step %d: remove folder %s on %s", step, qPrintable(folder), sideNames[side]);
                removeOn(side, folder);
            } else if (action < 54) {
                const auto folder = spelled(folderNames.at(rng.bounded(folderNames.size())));
                qInfo("step %d: move folder %s on %s", step, qPrintable(folder), sideNames[side]);
                moveOn(side, folder, QStringLiteral("moved%1").arg(step));
            } else if (action < 58) {
                const auto path =
                    spelled(rng.bounded(2) ? randomPath() : folderNames.at(rng.bounded(folderNames.size())));
                qInfo("step %d: type change of %s on %s", step, qPrintable(path), sideNames[side]);
                typeChangeOn(side, path);
            } else if (action < 61) {
                const auto path =
                    spelled(rng.bounded(2) ? randomPath() : folderNames.at(rng.bounded(folderNames.size())));
                qInfo("step %d: rename %s to %s on %s", step, qPrintable(path), qPrintable(toggledCase(path)),
                    sideNames[side]);
                moveOn(side, path, toggledCase(path));
            } else if (action < 65) {
                // Both computers change one item, and B's whole run falls between A's
                // discovery and A's propagation: an edit, a type change, a change of case
                // or a removal against an edit, a type change or a change of case.
                const auto path =
                    spelled(rng.bounded(2) ? randomPath() : folderNames.at(rng.bounded(folderNames.size())));
                static const char *changeNames[] = {"edit", "type change", "case change", "removal"};
                const auto changeOn = [&](int on, int how) {
                    if (how == 0) {
                        writeOn(on, kindOn(on, path) == 2 ? path + QLatin1Char('/') + fileNames.at(0) : path);
                    } else if (how == 1) {
                        typeChangeOn(on, path);
                    } else if (how == 2) {
                        moveOn(on, path, toggledCase(path));
                    } else {
                        removeOn(on, path);
                    }
                };
                const int howA = int(rng.bounded(4));
                const int howB = int(rng.bounded(3));
                qInfo("step %d: %s of %s on A while B makes a %s", step, changeNames[howA], qPrintable(path),
                    changeNames[howB]);
                changeOn(0, howA);
                changeOn(1, howB);
                syncAWithBInside();
                checkNothingLost("after a change of one item on both");
                if (QTest::currentTestFailed()) {
                    return;
                }
            } else if (action < 69) {
                // Both computers create one new name, and B's whole run falls between A's
                // discovery and A's upload: both contents must survive.
                const auto path = aimed(randomPath());
                if (QFileInfo::exists(a.localRoot() + path) || QFileInfo::exists(b.root + path) ||
                    a.server().stat(a.user(), path)) {
                    continue;
                }
                writeOn(0, path);
                writeOn(1, path);
                qInfo("step %d: create %s on A and B at once (content-%d, content-%d)", step, qPrintable(path),
                    counter - 1, counter);
                syncAWithBInside();
                checkNothingLost("after creating one name on both");
                if (QTest::currentTestFailed()) {
                    return;
                }
            } else if (action < 73) {
                // Files of one size written in one second on one computer and synced, then
                // swapped, renamed in a chain or in a cycle: size and time stay, only the
                // content (and the inode) tells the files apart.
                const int side = rng.bounded(2);
                const QString folder =
                    rng.bounded(2) ? QString() : folderNames.at(rng.bounded(folderNames.size())) + QLatin1Char('/');
                const int first = rng.bounded(fileNames.size());
                QStringList names;
                for (int i = 0; i < 3; ++i) {
                    names << spelled(folder + fileNames.at((first + i) % fileNames.size()));
                }
                static const char *howNames[] = {"swap", "chain", "cycle"};
                const int how = rng.bounded(3);
                const int written = how == 2 ? 3 : 2;
                const QString spare = spelled(folder + QStringLiteral("spare%1").arg(step));
                if (std::any_of(names.cbegin(), names.cend(), [&](const QString &n) { return kindOn(side, n) == 2; }) ||
                    kindOn(side, spare) != 0) {
                    continue;
                }
                if (how == 1) {
                    removeOn(side, names.at(2)); // the chain's end is a free name
                }
                for (int i = 0; i < written; ++i) {
                    writeOn(side, names.at(i), true);
                }
                qInfo("step %d: %s of %d files of one size and second in %s on %s", step, howNames[how], written,
                    qPrintable(folder.isEmpty() ? QStringLiteral("/") : folder), sideNames[side]);
                if (side == 0) {
                    a.runSync();
                } else {
                    b.runSync();
                }
                if (how == 0) {
                    moveOn(side, names.at(0), spare);
                    moveOn(side, names.at(1), names.at(0));
                    moveOn(side, spare, names.at(1));
                } else if (how == 1) {
                    moveOn(side, names.at(1), names.at(2));
                    moveOn(side, names.at(0), names.at(1));
                } else {
                    moveOn(side, names.at(0), spare);
                    moveOn(side, names.at(2), names.at(0));
                    moveOn(side, names.at(1), names.at(2));
                    moveOn(side, spare, names.at(1));
                }
                checkNothingLost("after renames of files of one size and second");
                if (QTest::currentTestFailed()) {
                    return;
                }
            } else if (action < 76) {
                // A renames a file while B removes it and puts a new file or a folder at the
                // old name, B's whole run inside A's: A's move must not take B's item, and
                // the renamed file stays (A still holds it).
                QStringList onBoth;
                for (const auto &path : localTree(a.localRoot()).keys()) {
                    if (kindOn(1, path) == 1 && !Utility::isConflictFile(path)) {
                        onBoth << path;
                    }
                }
                const auto to = aimed(randomPath());
                if (onBoth.isEmpty() || kindOn(0, to) != 0) {
                    continue;
                }
                const QString from = onBoth.at(rng.bounded(onBoth.size()));
                // Where the server ignores case, a new name in other letters only is the old
                // name there: B's new file is a new version of the renamed one, which it
                // replaces (the change of one item on both sides walks that).
                if (ignoreCase && from.compare(to, Qt::CaseInsensitive) == 0) {
                    continue;
                }
                QFile renamed(a.localRoot() + from);
                if (!renamed.open(QIODevice::ReadOnly)) {
                    continue;
                }
                const QByteArray mine = renamed.readAll();
                renamed.close();
                const bool folderThere = rng.bounded(2) == 0;
                moveOn(0, from, to);
                if (kindOn(0, to) != 1 || kindOn(0, from) != 0) {
                    continue; // a file stands where a folder of the new name would be
                }
                qInfo("step %d: rename %s to %s on A while B puts a %s at %s", step, qPrintable(from), qPrintable(to),
                    folderThere ? "folder" : "new file", qPrintable(from));
                removeOn(1, from);
                mustSurvive.insert(mine);
                writeOn(1, folderThere ? from + QLatin1Char('/') + fileNames.at(rng.bounded(fileNames.size())) : from);
                syncAWithBInside();
                checkNothingLost("after a rename racing a new item at the old name");
                if (QTest::currentTestFailed()) {
                    return;
                }
            } else {
                // A sync of one folder, sometimes with a failing request or local operation.
                const bool syncA = rng.bounded(2) == 0;
                const int fault = rng.bounded(10);
                std::unique_ptr<LocalFaults> localFaults;
                if (fault == 0) {
                    static const QByteArray verbs[] = {"GET", "PUT", "DELETE", "MOVE", "MKCOL", "POST"};
                    a.server().addFault({verbs[rng.bounded(6)], QString(), 1, 500, 0, -1, {}});
                } else if (fault == 1) {
                    localFaults = std::make_unique<LocalFaults>();
                    localFaults->failNth(FileSystem::Operation(rng.bounded(5)), 1 + int(rng.bounded(3)), EIO);
                }
                // Now and then the item a run asks for by a name in other letters (whether the
                // server takes them for one) went, or was replaced, just before: the first two
                // questions for a file by its name (the other spelling, then its own) find
                // nothing, or another item.
                const int oddAnswer = twins ? int(letterRng.bounded(8)) : 2;
                if (oddAnswer < 2) {
                    DevServerFault odd;
                    odd.verb = "PROPFIND";
                    odd.depth = "0";
                    odd.pathPattern = QStringLiteral(".*\\.(txt|md|bin)");
                    odd.count = 2;
                    odd.status = oddAnswer == 0 ? 404 : 207;
                    if (oddAnswer == 1) {
                        odd.body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
                                   "xmlns:oc=\"http://owncloud.org/ns\"><d:response><d:href>/x</d:href><d:propstat>"
                                   "<d:prop><oc:id>99999999odd</oc:id></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                                   "</d:propstat></d:response></d:multistatus>";
                        odd.contentType = "application/xml";
                    }
                    a.server().addFault(odd);
                }
                qInfo("step %d: sync %s, fault %d%s", step, syncA ? "A" : "B", fault,
                    oddAnswer == 0       ? ", an item asked for by name is gone"
                        : oddAnswer == 1 ? ", an item asked for by name was replaced"
                                         : "");
                if (syncA) {
                    a.runSync();
                } else {
                    b.runSync();
                }
                localFaults.reset();
                a.server().clearFaults();
                checkNothingLost(syncA ? "after a sync of A" : "after a sync of B");
                if (QTest::currentTestFailed()) {
                    return;
                }
            }
        }

        // On a server that ignores case, two names in one folder that differ only in case are
        // refused for upload (the client says so), and a run with them still syncs everything
        // else. A user who reads the message renames one of them, to a name that no other
        // item has in any spelling; then everything must settle. On a server that tells case
        // apart they are two names like any other, and stay.
        int renamedTwins = 0;
        const auto renameCaseTwins = [&](const QString &root) {
            if (!ignoreCase) {
                return false;
            }
            QStringList folders {root};
            QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                folders.append(it.next() + QLatin1Char('/'));
            }
            // Deepest first: a renamed folder changes the paths below it.
            std::sort(folders.begin(), folders.end(), [](const QString &x, const QString &y) {
                return x.count(QLatin1Char('/')) > y.count(QLatin1Char('/'));
            });
            bool renamed = false;
            for (const auto &folder : qAsConst(folders)) {
                QDir dir(folder);
                QMap<QString, QStringList> byLowerCase;
                for (const auto &name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
                    if (!isOwnFile(name)) {
                        byLowerCase[name.toLower()].append(name);
                    }
                }
                for (const auto &names : qAsConst(byLowerCase)) {
                    for (int i = 1; i < names.size(); ++i) {
                        // Numbered once for the whole walk: no other name is this one in any case.
                        const QString newName = names.at(i) + QStringLiteral("-renamed%1").arg(++renamedTwins);
                        qInfo("renaming %s%s to %s", qPrintable(folder.mid(root.size())), qPrintable(names.at(i)),
                            qPrintable(newName));
                        renamed = dir.rename(names.at(i), newName) || renamed;
                    }
                }
            }
            return renamed;
        };

        // The quiet final rounds: ignore times have passed, nothing changes any more. A
        // computer renames the twins it holds and syncs; B first takes what A did (A may have
        // renamed them already).
        //
        // The wait for a file to settle before its upload has passed too: a file whose time
        // could not be set after its download keeps the time it was written, and the whole
        // walk takes a few seconds, so moved to a new name it would still look too young to
        // send in every round.
        const auto minimumAge = TamberlyPropagator::minimumFileAgeForUpload;
        TamberlyPropagator::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        const auto restoreMinimumAge =
            qScopeGuard([minimumAge] { TamberlyPropagator::minimumFileAgeForUpload = minimumAge; });
        int quietRounds = 0;
        for (int round = 0; round < 15 && (round < 5 || quietRounds < 3); ++round) {
            bool renamed = renameCaseTwins(a.localRoot());
            a.journal().deleteStaleErrorBlacklistEntries({});
            a.runSync();
            b.journal->deleteStaleErrorBlacklistEntries({});
            b.runSync();
            if (renameCaseTwins(b.root)) {
                renamed = true;
                b.runSync();
            }
            quietRounds = renamed ? 0 : quietRounds + 1;
        }
        QVERIFY2(quietRounds >= 3,
            qPrintable(QStringLiteral("names differing only in case kept coming ") + QString::fromLatin1(replay)));
        checkNothingLost("after the final round");
        if (QTest::currentTestFailed()) {
            return;
        }

        // Conflict copies (also folders and what is in them) stay where they were made.
        const auto isConflictCopy = [](const QString &path) {
            const auto parts = path.split(QLatin1Char('/'));
            return std::any_of(
                parts.cbegin(), parts.cend(), [](const QString &part) { return Utility::isConflictFile(part); });
        };
        const auto withoutConflictCopies = [&](QMap<QString, QByteArray> tree) {
            for (auto it = tree.begin(); it != tree.end();) {
                it = isConflictCopy(it.key()) ? tree.erase(it) : std::next(it);
            }
            return tree;
        };
        const auto treeA = withoutConflictCopies(localTree(a.localRoot()));
        const auto treeB = withoutConflictCopies(localTree(b.root));
        const auto treeServer = withoutConflictCopies(serverTree(QString()));
        // The paths whose content differs, with both contents, or that only one tree has.
        const auto differences = [](const QMap<QString, QByteArray> &x, const QMap<QString, QByteArray> &y) {
            QStringList out;
            for (auto it = x.cbegin(); it != x.cend(); ++it) {
                if (!y.contains(it.key())) {
                    out << it.key() + QStringLiteral(" (first only)");
                } else if (y.value(it.key()) != it.value()) {
                    out << it.key() +
                            QStringLiteral(" (%1 / %2)")
                                .arg(QString::fromLatin1(it.value()), QString::fromLatin1(y.value(it.key())));
                }
            }
            for (auto it = y.cbegin(); it != y.cend(); ++it) {
                if (!x.contains(it.key())) {
                    out << it.key() + QStringLiteral(" (second only)");
                }
            }
            return out.join(QStringLiteral(", "));
        };
        QVERIFY2(treeA == treeB,
            qPrintable(QStringLiteral("the two folders differ: ") + differences(treeA, treeB) + QLatin1Char(' ') +
                QString::fromLatin1(replay)));
        QVERIFY2(treeA == treeServer,
            qPrintable(QStringLiteral("folder and server differ: ") + differences(treeA, treeServer) +
                QLatin1Char(' ') + QString::fromLatin1(replay)));
        qInfo("random walk: %d steps done", steps);
    }
};

QTEST_GUILESS_MAIN(TestSyncRandom)
#include "testsyncrandom.moc"
