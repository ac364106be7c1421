/*
 * Runs the discovery step of a sync engine and checks which instruction and direction it decides
 * for each path. Most cases build a tree both sides know, change either side through short op
 * strings, run the engine and compare the reported items with the expected ones. Others feed
 * hand-written server listings through a small HTTP server, or start the directory jobs and path
 * helpers directly. A file system type or a memory limit holds for a whole process, so the cases
 * that need one run again in a child process, and the parent only judges how the child ended.
 */
#include "syncenginefixture.h"

#include "childtestrun.h"

#include "engine/discoveryonlypropagator.h"
#include "tinyhttpserver.h"

#include "discovery/discoveryphase.h"
#include "discovery/discoverysingledirectoryjob.h"
#include "discovery/discoverysinglelocaldirectoryjob.h"
#include "propagation/propagatedownload.h"
#include "testcredentials.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <sys/resource.h>

using namespace TBK;
using namespace DOdadEnums;

namespace {
// "path=EXPECTED Direction; path2=..." into pairs.
QVector<QPair<QString, QString>> parseExpectations(const QString &spec)
{
    // For example "a=NONE None; d/f=SYNC Down" gives ("a", "NONE None") and ("d/f", "SYNC Down").
    // Empty parts are skipped, so a closing semicolon does no harm.
    QVector<QPair<QString, QString>> result;
    for (const auto &part : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // The rows separate their parts with "; ", so without trimming each path after the first
        // would begin with a blank and match no item.
        const auto trimmed = part.trimmed();
        // The cut is at the first equals sign, so a path in an expectation cannot contain one. A
        // part without any gives -1, and then both halves are the whole part, which fails the
        // later comparison.
        const int eq = trimmed.indexOf(QLatin1Char('='));
        result.append({trimmed.left(eq), trimmed.mid(eq + 1)});
    }
    return result;
}
// A line of /proc/self/status ("VmSize", "VmHWM") in bytes; -1 when missing.
qint64 processStatusBytes(const QByteArray &key)
{
    // This is a Linux interface: elsewhere the open fails and the caller gets -1, which it must
    // check before calculating with the value.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The colon belongs to the match, so that a key which is only the beginning of a longer
        // one is not taken for it. The kernel counts in units of 1024 bytes: "VmHWM:   12345 kB"
        // is cut to "12345" and gives 12641280.
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}
} // namespace

// Whether the platform layer of this process answers `type` as every path's file system
// (DRAVIK_TEST_FILESYSTEM_TYPE, named for a whole process). When not, the current case ran
// in a child that does, and failed the test when it failed there.
bool onForcedFileSystem(const QByteArray &type)
{
    // The child is started with this variable set to the wanted type, so it stops here and does
    // not start a child of its own.
    if (qgetenv("DRAVIK_TEST_FILESYSTEM_TYPE") == type)
        return true;
    // qFail only records the failure and does not leave the calling case. That is why callers must
    // return at once when they get false, whether or not the child passed.
    if (!TestSupport::runCurrentCaseInChild(
            {{QStringLiteral("DRAVIK_TEST_FILESYSTEM_TYPE"), QString::fromLatin1(type)}}))
        QTest::qFail("the case failed in its child", __FILE__, __LINE__);
    return false;
}

// The cases share no fixture: what a case needs it builds itself, so that one of them can run
// alone, which the child runs rely on. A slot ending in _data supplies the rows for the slot of
// the same name without that ending.
class TestDiscovery : public QObject
{
    Q_OBJECT

private slots:
    // These tests look at what discovery decides: nothing is carried out.
    void initTestCase() { SyncEngine::setDefaultPropagatorFactory({}); }

    // Each row: the tree both sides had at the last sync, what changed on each side since,
    // and the instruction and direction discovery must decide per path ("-": no item).
    void scenarios_data()
    {
        // The op strings hold several operations separated by blanks: "+p=text" or "p=text" writes
        // a file, "p/" makes a folder, "-p" removes and "p>q" moves. File names with blanks
        // therefore cannot be written this way.
        QTest::addColumn<QString>("synced");
        QTest::addColumn<QString>("localOps");
        QTest::addColumn<QString>("serverOps");
        QTest::addColumn<QString>("expected");

        // The three files differ in content and in size (1, 2 and 3 bytes), so a moved file cannot
        // be mistaken for another one of the tree.
        const QString base = QStringLiteral("a=1 b=22 d/ d/f=333");
        // One side
        QTest::newRow("unchanged") << base << ""
                                   << ""
                                   << "a=NONE None; d=NONE None; d/f=NONE None";
        // The untouched file a is checked too, to show that a new neighbour does not change what
        // is decided for it.
        QTest::newRow("new local file") << base << "+n=1"
                                        << ""
                                        << "n=NEW Up; a=NONE None";
        QTest::newRow("new server file") << base << ""
                                         << "+n=1"
                                         << "n=NEW Down";
        QTest::newRow("new local folder") << base << "nd/ nd/x=1"
                                          << ""
                                          << "nd=NEW Up; nd/x=NEW Up";
        QTest::newRow("new server folder") << base << ""
                                           << "nd/ nd/x=1"
                                           << "nd=NEW Down; nd/x=NEW Down";
        QTest::newRow("changed locally") << base << "+a=changed"
                                         << ""
                                         << "a=SYNC Up";
        QTest::newRow("changed on server") << base << ""
                                           << "+a=changed"
                                           << "a=SYNC Down";
        QTest::newRow("removed locally") << base << "-a"
                                         << ""
                                         << "a=REMOVE Up; b=NONE None";
        QTest::newRow("removed on server") << base << ""
                                           << "-a"
                                           << "a=REMOVE Down";
        // A removed folder is reported together with its content: the folder and the file below it
        // each get their own item.
        QTest::newRow("folder removed locally") << base << "-d"
                                                << ""
                                                << "d=REMOVE Up; d/f=REMOVE Up";
        QTest::newRow("folder removed on server") << base << ""
                                                  << "-d"
                                                  << "d=REMOVE Down; d/f=REMOVE Down";
        // The folder on the way gets an item as well, but only to update its metadata. The
        // transfer is decided for the file alone.
        QTest::newRow("file in folder changed on server") << base << ""
                                                          << "+d/f=changed"
                                                          << "d=UPDATE_METADATA Down; d/f=SYNC Down";
        // Both sides
        QTest::newRow("changed on both sides") << base << "+a=local"
                                               << "+a=server!"
                                               << "a=CONFLICT None";
        // Both sides already agree that the file is gone, so there is nothing left to decide and
        // no item is reported.
        QTest::newRow("removed on both sides") << base << "-a"
                                               << "-a"
                                               << "a=-";
        // A change wins over a removal: the edited file goes up again as new instead of being
        // removed here. The next row is the same with the sides exchanged.
        QTest::newRow("changed locally, removed on server") << base << "+a=keep"
                                                            << "-a"
                                                            << "a=NEW Up";
        QTest::newRow("removed locally, changed on server") << base << "-a"
                                                            << "+a=newer"
                                                            << "a=NEW Down";
        QTest::newRow("new on both sides, different") << base << "+n=local"
                                                      << "+n=server!"
                                                      << "n=CONFLICT None";
        // A folder removed on one side while the other side added to it is recreated.
        QTest::newRow("folder removed locally, grew on server") << base << "-d"
                                                                << "+d/g=new"
                                                                << "d=NEW Down; d/g=NEW Down; d/f=REMOVE Up";
        // Only what is new brings the folder back. The file d/f was not changed here, so the
        // server's removal still applies to it, while d is created again to hold d/g.
        QTest::newRow("folder removed on server, grew locally") << base << "+d/g=new"
                                                                << "-d"
                                                                << "d=NEW Up; d/g=NEW Up; d/f=REMOVE Down";
        // However deep the change, no folder on the way is removed over it.
        const QString deep = QStringLiteral("a=1 d/ d/s/ d/s/x=1 d/y=2");
        // With d/f as its only content and that file changed, nothing of the local removal
        // remains: folder and file both come down as new.
        QTest::newRow("folder removed locally, file inside changed on server") << base << "-d"
                                                                               << "+d/f=changed!"
                                                                               << "d=NEW Down; d/f=NEW Down";
        // The change is two levels down, so d and d/s must both return to hold x. The file d/y did
        // not change on the server, and its local removal is still sent.
        QTest::newRow("folder removed locally, deep change on server")
            << deep << "-d"
            << "+d/s/x=changed!"
            << "d=NEW Down; d/s=NEW Down; d/s/x=NEW Down; d/y=REMOVE Up";
        // The new file n keeps d and d/s alive, but not its unchanged neighbours: x in the same
        // folder and y one level above still follow the server's removal.
        QTest::newRow("folder removed on server, deep new local file")
            << deep << "+d/s/n=new"
            << "-d"
            << "d=NEW Up; d/s=NEW Up; d/s/n=NEW Up; d/s/x=REMOVE Down; d/y=REMOVE Down";
        // The conflict copy exists only here and is not synced, so removing d would destroy it.
        // The folder stays with instruction NONE, while the synced d/y is removed.
        QTest::newRow("folder removed on server, conflict copy inside")
            << QStringLiteral("a=1 d/ d/y=2") << "d/y_conflict-20200101-000000=mine"
            << "-d"
            << "d=NONE Down; d/y=REMOVE Down; d/y_conflict-20200101-000000=IGNORE None";
        // The same one level deeper: the copy lies in d/s, so d/s and its parent d both have to
        // stay.
        QTest::newRow("folder removed on server, deep conflict copy")
            << deep << "d/s/x_conflict-20200101-000000=mine"
            << "-d"
            << "d=NONE Down; d/s=NONE Down; d/s/x=REMOVE Down; d/y=REMOVE Down; d/s/x_conflict-20200101-000000=IGNORE "
               "None";
        // A folder moved into a folder the other side removed: removed folders are walked
        // one after the other in the order of their names, so the moved folder's own
        // removal is decided before (c) or after (z) the move into d is found.
        QTest::newRow("folder removed locally, a folder walked before it moved into it on the server")
            << "a=1 c/ c/k=keep d/ d/f=333"
            << "-d"
            << "c>d/c"
            << "d=NEW Down; d/c=NEW Down; d/c/k=NEW Down; c=REMOVE Down; d/f=REMOVE Up";
        // When d/z is found, the removal of z is not decided yet, so it can still become a rename.
        // In the row above, c was already settled, so its content arrives as new below d and the
        // old c is removed.
        QTest::newRow("folder removed locally, a folder walked after it moved into it on the server")
            << "a=1 d/ d/f=333 z/ z/k=keep"
            << "-d"
            << "z>d/z"
            << "d=NEW Down; d/z=RENAME Down; d/f=REMOVE Up";
        QTest::newRow("folder removed on the server, a folder walked before it moved into it here")
            << "a=1 c/ c/k=keep d/ d/f=333"
            << "c>d/c"
            << "-d"
            << "d=NEW Up; d/c=NEW Up; d/c/k=NEW Up; c=REMOVE Up; d/f=REMOVE Down";
        QTest::newRow("folder removed on the server, a folder walked after it moved into it here")
            << "a=1 d/ d/f=333 z/ z/k=keep"
            << "z>d/z"
            << "-d"
            << "d=NEW Up; d/z=RENAME Up; d/f=REMOVE Down";
        // The order of the two operations matters: z must leave q before q is removed, or it would
        // be gone with the folder. The file is still recognised as renamed, and q itself is
        // removed separately.
        QTest::newRow("folder removed locally, a file moved into it from a folder removed on the server")
            << "a=1 d/ d/f=333 q/ q/z=keep"
            << "-d"
            << "q/z>d/z -q"
            << "d=NEW Down; d/z=RENAME Down; d/f=REMOVE Up; q=REMOVE Down";
        QTest::newRow("folder removed on the server, a file moved into it from a folder removed here")
            << "a=1 d/ d/f=333 q/ q/z=keep"
            << "q/z>d/z -q"
            << "-d"
            << "d=NEW Up; d/z=RENAME Up; d/f=REMOVE Down; q=REMOVE Up";
        // Type changes
        QTest::newRow("file became folder locally") << base << "-a a/"
                                                    << ""
                                                    << "a=TYPE_CHANGE Up";
        // The file has to go first, because a folder cannot take a name that is in use. One item
        // for the path covers both halves of the change, rather than a removal and a new entry.
        QTest::newRow("file became folder on server") << base << ""
                                                      << "-a a/"
                                                      << "a=TYPE_CHANGE Down";
        QTest::newRow("folder became file on server") << base << ""
                                                      << "-d d=x"
                                                      << "d=TYPE_CHANGE Down";
        // Renames
        QTest::newRow("renamed locally") << base << "a>z"
                                         << ""
                                         << "z=RENAME Up";
        // The name "0b" sorts before "b", while in the row above the old name "a" sorts before
        // "z". A rename must be recognised whichever of the two names is met first.
        QTest::newRow("renamed locally, target first") << base << "b>0b"
                                                       << ""
                                                       << "0b=RENAME Up";
        QTest::newRow("renamed on server") << base << ""
                                           << "a>z"
                                           << "z=RENAME Down";
        // The file inside gets a rename item of its own under its new path, although only the
        // folder was moved.
        QTest::newRow("folder renamed locally") << base << "d>e"
                                                << ""
                                                << "e=RENAME Up; e/f=RENAME Up";
        QTest::newRow("folder renamed on server") << base << ""
                                                  << "d>e"
                                                  << "e=RENAME Down; e/f=RENAME Down";
        // The moved file also got another content, so nothing ties z to the old a any more. It is
        // uploaded as new and a is removed on the server.
        QTest::newRow("renamed and changed locally is no rename") << base << "a>z +z=different"
                                                                  << ""
                                                                  << "z=NEW Up; a=REMOVE Up";
        // Moving the local file along would carry the user's edit to the new name. Instead the
        // server's z comes down and the edited a goes up as new, so both contents survive.
        QTest::newRow("renamed on server, changed locally is no rename") << base << "+a=mine"
                                                                         << "a>z"
                                                                         << "z=NEW Down; a=NEW Up";
    }

    void scenarios()
    {
        QFETCH(QString, synced);
        QFETCH(QString, localOps);
        QFETCH(QString, serverOps);
        QFETCH(QString, expected);
        // A new fixture for each row keeps one row's files and journal from influencing the next.
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        // This must come before the operations on either side: it sets the state both sides last
        // agreed on, and the later operations count as changes against it.
        f.syncedTree(synced);
        f.local(localOps);
        f.server(serverOps);
        f.runSync();
        // Errors are looked at before the items, so that a failed run shows its own message
        // instead of a list of unexpected instructions.
        QVERIFY2(f.syncErrors().isEmpty(), qPrintable(f.syncErrors().join(QLatin1Char('\n'))));
        // Only the paths named in the row are compared. An additional item for another path does
        // not fail this loop.
        for (const auto &e : parseExpectations(expected)) {
            // The fixture answers with instruction and direction as one text such as "NEW Up", or
            // "-" when no item was reported for the path.
            QVERIFY2(f.expect(e.first) == e.second,
                qPrintable(QStringLiteral("%1: expected %2, got %3").arg(e.first, e.second, f.expect(e.first))));
        }
        // This check does not depend on what the row lists: a non-empty answer describes a loss
        // and fails the row even if each named path was as expected.
        const QString lost = f.checkNothingLost();
        QVERIFY2(lost.isEmpty(), qPrintable(lost));
    }

    // Discovery only decides: nothing of the user's changes on either side is touched.
    void discoveryChangesNothing()
    {
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("a=1 d/ d/f=2"));
        // Together with the server's changes this gives a removal to send, a file changed on both
        // sides and a new file to download, so several kinds of action would show if any were
        // carried out.
        f.local(QStringLiteral("-a +d/f=local"));
        f.server(QStringLiteral("+d/f=server! +n=3"));
        // Taken after the tree was set up, so that only requests made from here on are judged.
        const auto requestsBefore = f.requests().size();
        // What discovery decided is checked, so nothing may be carried out.
        f.engine().setPropagatorFactory([](const PropagatorParams &params) {
            return QSharedPointer<AbstractPropagator>(new DiscoveryOnlyPropagator(params));
        });
        f.runSync();
        // The file was removed here and is still on the server. Both must stay so: neither brought
        // back here nor deleted there.
        QVERIFY(!QFileInfo::exists(f.localRoot() + QStringLiteral("a")));
        QCOMPARE(f.server().fileContent(f.user(), QStringLiteral("a")), QByteArray("1"));
        QFile local(f.localRoot() + QStringLiteral("d/f"));
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), QByteArray("local"));
        // PROPFIND only reads a listing. A GET, PUT, MOVE or DELETE after the recorded count would
        // mean that a decision was already being carried out.
        for (int i = requestsBefore; i < f.requests().size(); ++i)
            QVERIFY2(f.requests().at(i).method == "PROPFIND", f.requests().at(i).method.constData());
    }

    void renameKeepsTheSourcePaths()
    {
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("d/ d/f=1"));
        f.local(QStringLiteral("d>e"));
        f.runSync();
        // The item is looked up by its new path although its own file field still holds the old
        // one: _file stays "d" and _renameTarget is "e".
        const auto dir = f.item(QStringLiteral("e"));
        QVERIFY(dir);
        QCOMPARE(dir->_file, QStringLiteral("d"));
        QCOMPARE(dir->_renameTarget, QStringLiteral("e"));
        const auto child = f.item(QStringLiteral("e/f"));
        // The child was not renamed by itself, but it keeps the path it had before its parent
        // moved, here "d/f", since its present path no longer tells where it came from.
        QCOMPARE(child->_originalFile, QStringLiteral("d/f"));
        // The source's removal was taken back: nothing removes d on the server.
        for (const auto &item : f.propagatedItems())
            QVERIFY2(item->_instruction != DODAD_INSTRUCTION_REMOVE, qPrintable(item->_file));
    }

    void subFolderListingErrors_data()
    {
        // An error while listing one folder has one of two outcomes: that folder is left out and
        // the run goes on, or the whole run ends. Of these rows only status 400 ends it.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ignored");
        QTest::newRow("403 ignores the folder") << 403 << true;
        QTest::newRow("404 ignores the folder") << 404 << true;
        QTest::newRow("503 ignores the folder") << 503 << true;
        QTest::newRow("400 is fatal") << 400 << false;
    }

    void subFolderListingErrors()
    {
        QFETCH(int, status);
        QFETCH(bool, ignored);
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("a=1 d/ d/f=2"));
        // The folder gets an addition on the server and a removal here, so a decision made without
        // its listing would show in either direction.
        f.server(QStringLiteral("+d/g=new"));
        f.local(QStringLiteral("-d/f"));
        // The pattern accepts the folder's address with and without a closing slash, so the case
        // does not depend on how the client writes it.
        f.server().addFault({"PROPFIND", QStringLiteral(".*/d/?"), -1, status, 0, -1, {}});
        f.runSync();
        if (ignored) {
            QVERIFY2(f.syncErrors().isEmpty(), qPrintable(f.syncErrors().join(QLatin1Char('\n'))));
            // The folder is left out but not silently: its item carries an error text.
            QCOMPARE(f.item(QStringLiteral("d"))->_instruction, DODAD_INSTRUCTION_IGNORE);
            QVERIFY(!f.item(QStringLiteral("d"))->_errorString.isEmpty());
            // Nothing below the folder is decided, so the local removal is not sent.
            QCOMPARE(f.expect(QStringLiteral("d/f")), QStringLiteral("-"));
            // The server has this file, but its folder could not be listed, so it must not be
            // reported from a guess.
            QCOMPARE(f.expect(QStringLiteral("d/g")), QStringLiteral("-"));
        } else {
            // A fatal error is reported once and the run stops with nothing handed on for
            // propagation, not even for paths outside the folder.
            QCOMPARE(f.syncErrors().size(), 1);
            QVERIFY(f.syncErrors().first().startsWith(
                QStringLiteral("Server replied with an error while reading directory")));
            QVERIFY(f.propagatedItems().isEmpty());
        }
    }

    // Ignored folders give their listing budget back: with one listing at a time,
    // discovery still reaches every other folder.
    void ignoredFoldersNeverStallDiscovery()
    {
        SyncEngineFixture f;
        SyncOptions options;
        // With a single listing allowed at a time, one slot that is not given back is enough to
        // stop the whole discovery. With more slots the loss could pass unnoticed.
        options._parallelNetworkJobs = 1;
        // The options have to be in place before the tree is synced and the run started, because
        // they come with a newly set up engine.
        f.resetEngine(options);
        f.syncedTree(QStringLiteral("a/ a/x=1 b/ b/x=1 c/ c/x=1 d/ d/x=1 e/ e/x=1"));
        // Each folder gets something new, so a folder that was not reached shows up as an absent
        // item for its file n.
        f.server(QStringLiteral("+a/n=1 +b/n=1 +c/n=1 +d/n=1 +e/n=1"));
        // In the order of names a refused folder comes before b, and two in a row come before e.
        // Both of those must still be listed.
        f.server().addFault({"PROPFIND", QStringLiteral(".*/(a|c|d)/?"), -1, 403, 0, -1, {}});
        // The spy is connected before the start so that the signal cannot be missed. The wait is
        // limited, so a discovery that stalls fails the test after 30 seconds.
        QSignalSpy finished(&f.engine(), &SyncEngine::finished);
        f.engine().startSync();
        QVERIFY(finished.wait(30000));
        QCOMPARE(f.item(QStringLiteral("a"))->_instruction, DODAD_INSTRUCTION_IGNORE);
        QCOMPARE(f.expect(QStringLiteral("b/n")), QStringLiteral("NEW Down"));
        QCOMPARE(f.expect(QStringLiteral("e/n")), QStringLiteral("NEW Down"));
        // The refused folder c has a new file as well, but without a listing nothing may be
        // decided for it.
        QCOMPARE(f.expect(QStringLiteral("c/n")), QStringLiteral("-"));
    }

    void rootListingErrorIsFatal()
    {
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("a=1"));
        f.server().addFault({"PROPFIND", QString(), -1, 403, 0, -1, {}});
        // For a subfolder the same status 403 only leaves that folder out. Without the root
        // listing there is nothing to compare with, so the run fails and nothing is propagated.
        QVERIFY(!f.runSync());
        QCOMPARE(f.syncErrors().size(), 1);
        QVERIFY(
            f.syncErrors().first().startsWith(QStringLiteral("Server replied with an error while reading directory")));
        QVERIFY(f.propagatedItems().isEmpty());
    }

    void excludedNamesAreNotListed()
    {
        SyncEngineFixture f;
        QFile excludes(f.localRoot() + QStringLiteral(".sync-exclude.lst"));
        QVERIFY(excludes.open(QIODevice::WriteOnly));
        // One pattern for file names and one with a closing slash for a folder. The file is
        // written and closed before the run, which must already find it complete.
        excludes.write("*.tmp\nsecret/\n");
        excludes.close();
        // The .htaccess file matches no pattern of the list. It is refused for another reason,
        // which the different error text below proves.
        f.local(QStringLiteral("+x.tmp=1 secret/ secret/k=2 +.htaccess=3 +ok=4"));
        // This name exists only on the server: the list applies to both sides and must keep the
        // file from being downloaded.
        f.server(QStringLiteral("+y.tmp=1"));
        f.runSync();
        QCOMPARE(f.expect(QStringLiteral("ok")), QStringLiteral("NEW Up"));
        QCOMPARE(f.expect(QStringLiteral("x.tmp")), QStringLiteral("IGNORE None"));
        QCOMPARE(f.item(QStringLiteral("x.tmp"))->_errorString, QStringLiteral("File is listed on the ignore list."));
        QCOMPARE(f.expect(QStringLiteral("y.tmp")), QStringLiteral("IGNORE None"));
        QCOMPARE(f.expect(QStringLiteral("secret/k")), QStringLiteral("-")); // never listed
        QCOMPARE(f.item(QStringLiteral(".htaccess"))->_errorString,
            QStringLiteral("The filename is blacklisted on the server."));
        // Left out like a name of the ignore list, not offered for renaming.
        QCOMPARE(f.item(QStringLiteral(".htaccess"))->_status, SyncFileItem::NoStatus);
        // The journal itself is never part of the sync.
        for (const auto &path : f.items().keys())
            QVERIFY2(!path.startsWith(QStringLiteral(".sync_")), qPrintable(path));
        // Only the plain file and the shared exclude list itself are uploaded.
        for (const auto &item : f.propagatedItems()) {
            // Only NEW items matter here, since they would be transferred. The list file is among
            // them because the case itself created it.
            if (item->_instruction == DODAD_INSTRUCTION_NEW)
                QVERIFY2(item->_file == QLatin1String("ok") || item->_file == QLatin1String(".sync-exclude.lst"),
                    qPrintable(item->_file));
        }
    }

    // The client's own partial downloads are neither reported nor uploaded (and, left by an
    // interrupted run, removed); names that only look alike are the user's and sync as usual.
    void partialDownloadsAreNotSynced_data()
    {
        // The rows mark the limits of the form: a leading dot, a name, then ".~" and hexadecimal
        // digits at the end. One digit is enough and nine are too many, and a folder of that form
        // is an ordinary one.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // The name comes from the function that names real downloads, so this row follows along if
        // the naming changes. The fixed names further down do not.
        QTest::newRow("temporary name of a download") << createDownloadTmpFileName(QStringLiteral("report.pdf")) << "-";
        QTest::newRow("in a folder") << createDownloadTmpFileName(QStringLiteral("d/notes.txt")) << "-";
        QTest::newRow("shortest form") << ".a.~0"
                                       << "-";
        QTest::newRow("not hexadecimal") << ".report.pdf.~xyz"
                                         << "NEW Up";
        QTest::newRow("not hidden") << "report.pdf.~3f2a"
                                    << "NEW Up";
        QTest::newRow("too many digits") << ".report.pdf.~123456789"
                                         << "NEW Up";
        QTest::newRow("a folder of that form") << ".report.pdf.~3f2a/"
                                               << "NEW Up";
    }

    void partialDownloadsAreNotSynced()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        // The folder d must exist beforehand, because one row places its partial file inside it.
        f.syncedTree(QStringLiteral("d/ d/notes.txt=1"));
        // A closing slash is already the operation that makes a folder. Other names get a content
        // appended and so become files.
        f.local(name.endsWith(QLatin1Char('/')) ? name : name + QStringLiteral("=partial"));
        f.runSync();
        QVERIFY2(f.syncErrors().isEmpty(), qPrintable(f.syncErrors().join(QLatin1Char('\n'))));
        // Items carry their path without a closing slash, so it is cut off before looking one up:
        // ".report.pdf.~3f2a/" is looked up as ".report.pdf.~3f2a".
        const QString path = name.endsWith(QLatin1Char('/')) ? name.chopped(1) : name;
        QCOMPARE(f.expect(path), expected);
        if (expected == QLatin1String("-")) {
            for (const auto &item : f.propagatedItems())
                QVERIFY2(item->_file != path, qPrintable(item->_file));
            QVERIFY(!f.server().stat(f.user(), path));
        }
    }

    // On a file system with Windows' name rules (here a FAT one, as the platform layer
    // is told) names it cannot hold are reported, each with its reason.
    void invalidNames_data()
    {
        // Only names with spaces at an end can be accepted by the user. The others contain or are
        // something the file system cannot hold, so accepting them would not help.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("userCanAccept");
        QTest::newRow("trailing space") << "t " << int(SyncFileItem::FileNameInvalid)
                                        << "Filename contains trailing spaces." << true;
        QTest::newRow("leading space") << " l" << int(SyncFileItem::FileNameInvalid)
                                       << "Filename contains leading spaces." << true;
        QTest::newRow("both") << " b " << int(SyncFileItem::FileNameInvalid)
                              << "Filename contains leading and trailing spaces." << true;
        // A device name stays reserved with an extension behind it, so "aux.c" is refused like
        // "aux".
        QTest::newRow("device name") << "aux.c" << int(SyncFileItem::FileNameInvalid)
                                     << "The file name is a reserved name on this file system." << false;
        QTest::newRow("colon") << "meeting 10:30.txt" << int(SyncFileItem::FileNameInvalid)
                               << "File names containing the character \":\" are not supported on this file system."
                               << false;
        QTest::newRow("line feed") << "two\nlines" << int(SyncFileItem::FileNameInvalid)
                                   << "File names containing a control character are not supported on this file system."
                                   << false;
        QTest::newRow("trailing dot") << "ends-with-dot." << int(SyncFileItem::FileNameInvalid)
                                      << "File names ending with a period are not supported on this file system."
                                      << false;
    }

    void invalidNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, userCanAccept);
        // In the parent process the case has already run in the child at this point, so there is
        // nothing more to do here.
        if (!onForcedFileSystem(QByteArrayLiteral("FAT32")))
            return;
        SyncEngineFixture f;
        // The file is written directly and not through an op string, whose blanks separate
        // operations and would split names like " b ".
        f.writeFile(SyncEngineFixture::Side::Local, name, "x");
        f.runSync();
        QCOMPARE(f.expect(name), QStringLiteral("IGNORE None"));
        // QTEST compares with the column of the given name in the current row, so status and error
        // need no variable of their own.
        QTEST(int(f.item(name)->_status), "status");
        QTEST(f.item(name)->_errorString, "error");
        if (!userCanAccept)
            return;
        // Accepted by the user: synced like any other name.
        f.engine().addAcceptedInvalidFileName(f.localRoot() + name);
        // The name was accepted by its full local path. The same engine runs a second time, and
        // now the file has to be treated as an ordinary new one.
        f.runSync();
        QCOMPARE(f.expect(name), QStringLiteral("NEW Up"));
    }

    // Elsewhere only what the local file system itself refuses is left out.
    void windowsNamesSyncOnOtherFileSystems()
    {
        // The type is forced here too, so that the result does not depend on the file system the
        // tests happen to run on.
        if (!onForcedFileSystem(QByteArrayLiteral("ext4")))
            return;
        SyncEngineFixture f;
        // Each of these names is refused in the FAT case. Here they all lie in one folder and have
        // to go up in a single run.
        const QStringList names {QStringLiteral("t "), QStringLiteral(" l"), QStringLiteral("aux.c"),
            QStringLiteral("meeting 10:30.txt"), QStringLiteral("two\nlines"), QStringLiteral("ends-with-dot.")};
        for (const QString &name : names)
            f.writeFile(SyncEngineFixture::Side::Local, name, "x");
        f.runSync();
        for (const QString &name : names)
            QVERIFY2(
                f.expect(name) == QLatin1String("NEW Up"), qPrintable(name + QLatin1String(": ") + f.expect(name)));
    }

    void symlinksAreNotSynced()
    {
        SyncEngineFixture f;
        f.local(QStringLiteral("+target=1"));
        // The target exists and is an ordinary file, so the link is refused for being a link and
        // not for leading nowhere.
        QVERIFY(QFile::link(f.localRoot() + QStringLiteral("target"), f.localRoot() + QStringLiteral("link")));
        f.runSync();
        QCOMPARE(f.expect(QStringLiteral("link")), QStringLiteral("IGNORE None"));
        QCOMPARE(f.item(QStringLiteral("link"))->_errorString,
            QStringLiteral("Symbolic links are not supported in syncing."));
    }

    // A hostile server: names that are not one plain path segment never become local paths.
    void hostileNamesAreRefused()
    {
        TinyHttpServer server;
        QVERIFY(server.start());
        const QByteArray prefix = "/remote.php/dav/files/alice/";
        // The handler ignores the request and sends the same listing each time. Only the root
        // entry is marked as a folder, so one listing is enough.
        server.setHandler([&](const TinyHttpServer::Request &) {
            // The href goes into the reply as given and must already be percent-encoded. Only
            // far.txt and near.txt get a download address, one on another host and one on this
            // very server.
            auto entry = [&](const QByteArray &href, bool dir) -> QByteArray {
                return "<d:response><d:href>" + prefix + href + "</d:href><d:propstat><d:prop>" +
                    (dir ? QByteArray("<d:resourcetype><d:collection/></d:resourcetype>")
                         : QByteArray("<d:resourcetype/>")) +
                    "<d:getetag>\"e\"</d:getetag><d:getcontentlength>1</d:getcontentlength>"
                    "<d:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT</d:getlastmodified>"
                    "<tb:id>00000001ocx</tb:id><tb:permissions>RDNVW</tb:permissions>" +
                    (href == "far.txt" ? QByteArray("<tb:downloadURL>https://elsewhere.example/x</tb:downloadURL>")
                            : href == "near.txt"
                            ? QByteArray("<tb:downloadURL>" + server.url(QStringLiteral("/direct/near")).toEncoded() +
                                  "</tb:downloadURL>")
                            : QByteArray()) +
                    "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
            };
            TinyHttpServer::Response r;
            r.status = 207;
            r.reason = "Multi-Status";
            r.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
            // The last four entries are the refused ones: "a%2Fb" decodes to a name with a slash,
            // "sub/deeper" has two segments, "x/.." climbs back up and "nul%00" decodes to a name
            // with a null character.
            r.body =
                R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:tb="http://ns.dravik-derod.org/dav">)" +
                entry("", true) + entry("ok.txt", false) + entry("far.txt", false) + entry("near.txt", false) +
                entry("a%2Fb", false) + entry("sub/deeper", false) + entry("x/..", false) + entry("nul%00", false) +
                "</d:multistatus>";
            return r;
        });

        QTemporaryDir dir;
        const QString localRoot = dir.path() + QLatin1Char('/');
        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        // The journal is declared before the engine that holds a pointer to it. Locals are
        // destroyed in reverse order, so the engine goes first.
        SyncJournalDb journal(dir.filePath(QStringLiteral(".sync_h.db")));
        SyncEngine engine(account, localRoot, SyncOptions(), QStringLiteral("/"), &journal);
        QMap<QString, SyncFileItemPtr> items;
        // The run goes through the engine itself and not the fixture, so the items have to be
        // collected here as they are reported.
        connect(&engine, &SyncEngine::itemDiscovered, this,
            [&](const SyncFileItemPtr &item) { items.insert(item->_file, item); });
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        QVERIFY(finished.wait(30000));

        QVERIFY(items.contains(QStringLiteral("ok.txt")));
        QCOMPARE(items.value(QStringLiteral("ok.txt"))->_instruction, DODAD_INSTRUCTION_NEW);
        // A direct download link is kept only when it points to the account's own server.
        QVERIFY(items.value(QStringLiteral("far.txt"))->_directDownloadUrl.isEmpty());
        // The address on the account's own server must come through unchanged, which shows that
        // links are not simply dropped altogether.
        QCOMPARE(items.value(QStringLiteral("near.txt"))->_directDownloadUrl,
            server.url(QStringLiteral("/direct/near")).toString());
        // The refused entries are counted and not looked up, so the case does not depend on the
        // text under which such a name is reported.
        int refused = 0;
        for (const auto &item : qAsConst(items)) {
            if (item->_file == QLatin1String("ok.txt") || item->_file == QLatin1String("far.txt") ||
                item->_file == QLatin1String("near.txt"))
                continue;
            QCOMPARE(item->_instruction, DODAD_INSTRUCTION_IGNORE);
            QCOMPARE(item->_status, SyncFileItem::FileNameInvalid);
            ++refused;
        }
        // Each of the four must be reported. One that was dropped without an item would make the
        // count too small.
        QCOMPARE(refused, 4);
        // All entries, hidden ones included, are compared with the journal's own files. Equal
        // counts mean that none of the server's names created anything in the folder.
        QCOMPARE(QDir(localRoot).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).size(),
            QDir(localRoot).entryList({QStringLiteral(".sync_*")}, QDir::Hidden | QDir::Files).size());
    }

    // A server that never ends its listing of ordinary entries: the listing ends with a
    // clear error at the entry bound, and the client's memory stays under 512 MiB on the
    // way. It runs in a child process whose address space may grow by 512 MiB at most, so
    // that going beyond ends the child rather than passing unseen.
    void endlessListingEndsUnderTheMemoryBound()
    {
        // 512 shifted left by 20 is 536870912 bytes. The value serves twice: as the room for
        // growth in the address space limit and as the ceiling for the peak resident size at the
        // end.
        constexpr qint64 bound = qint64(512) << 20;
        // The variable marks the child. The parent starts it, judges its outcome and returns, so
        // the limit set further down does not reach the other cases.
        if (!qEnvironmentVariableIsSet("DRAVIK_TEST_LISTING_CHILD")) {
            // The C library reserves address space for each of its memory arenas, and the limit
            // counts reserved space, not used space. Two arenas at most keep that reserve from
            // using up the bound.
            QVERIFY2(TestSupport::runTestFunctionInChild(QString::fromLatin1(QTest::currentTestFunction()),
                         {{QStringLiteral("DRAVIK_TEST_LISTING_CHILD"), QStringLiteral("1")},
                             {QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("2")}}),
                "the endless listing did not end with an error under the memory bound");
            return;
        }
        TinyHttpServer server;
        QVERIFY(server.start());
        QByteArray entries;
        // The block of entries is built once and sent again and again. Server and client share
        // this process, so what the server holds counts towards the same limit.
        for (int i = 0; i < 100; ++i) {
            entries += "<d:response><d:href>/remote.php/dav/files/alice/file-" + QByteArray::number(1000000 + i) +
                ".txt</d:href><d:propstat><d:prop><d:resourcetype/><d:getetag>\"5f3c1a2b9e" + QByteArray::number(i) +
                "\"</d:getetag><d:getcontentlength>4096</d:getcontentlength>"
                "<d:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT</d:getlastmodified>"
                "<tb:id>0000" +
                QByteArray::number(i) + "ocx1xyz</tb:id><tb:fileid>" + QByteArray::number(i) +
                "</tb:fileid><tb:permissions>RDNVW</tb:permissions>"
                "<tb:checksums><tb:checksum>SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709</tb:checksum></tb:checksums>"
                "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        }
        server.setHandler([&](const TinyHttpServer::Request &) {
            TinyHttpServer::Response r;
            r.status = 207;
            r.reason = "Multi-Status";
            r.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
            r.endless = true;
            // The head opens the document and names the listed folder itself. The multistatus
            // element is not closed anywhere, so the client cannot take the listing for complete.
            r.head = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:tb="http://ns.dravik-derod.org/dav">)"
                     "<d:response><d:href>/remote.php/dav/files/alice/</d:href></d:response>";
            r.body = entries;
            return r;
        });
        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));

        // Measured once server, entries and account exist, so that only the growth during the
        // listing counts. With 300 MiB at this point the limit becomes 812 MiB.
        const qint64 start = processStatusBytes("VmSize");
        // A failed reading gives -1, and the limit calculated from it would be below what the
        // process already uses.
        QVERIFY(start > 0);
        struct rlimit limit
        {
        };
        // The hard limit is lowered as well, and an ordinary process cannot raise that again. The
        // limit thus stays until the child ends.
        limit.rlim_cur = limit.rlim_max = rlim_t(start + bound);
        QCOMPARE(::setrlimit(RLIMIT_AS, &limit), 0);

        // The listing job is started alone, without an engine around it, so the measured memory is
        // that of receiving and parsing one listing.
        auto job = new DiscoverySingleDirectoryJob(account, QString(), QStringLiteral("/"), {}, this);
        bool ended = false;
        // The result starts out as a success with an empty list. The check for an error further
        // down can therefore only pass if the job really delivered one.
        HttpResult<QVector<RemoteInfo>> result = QVector<RemoteInfo>();
        connect(job, &DiscoverySingleDirectoryJob::finished, this, [&](const HttpResult<QVector<RemoteInfo>> &r) {
            ended = true;
            result = r;
        });
        job->start();
        // The macro keeps the event loop running while it waits, which the job needs to receive
        // data. Ten minutes is the limit for a listing that does not end.
        QTRY_VERIFY_WITH_TIMEOUT(ended, 600000);
        // The reply has no end of its own, so the connection has to be closed from the server's
        // side once the job is done.
        server.closeConnections();
        QVERIFY2(!result, "an endless listing was taken as complete");
        // The word in the message tells the entry bound from other failures, such as a broken
        // connection, which would also end the job with an error.
        QVERIFY2(result.error().message.contains(QLatin1String("entries")), qPrintable(result.error().message));
        // This is the highest resident size the process ever reached, including what it used
        // before the listing. Shifting right by 20 turns bytes into MiB for the message.
        const qint64 peak = processStatusBytes("VmHWM");
        QVERIFY2(peak > 0 && peak < bound, qPrintable(QStringLiteral("peak resident size %1 MiB").arg(peak >> 20)));
    }

    // Every local listing ends with a result, also when the folder vanished or turned into
    // a file since its parent was listed.
    void localListingAlwaysEnds()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QDir(dir.path()).mkdir(QStringLiteral("sub"));
        QFile bad(dir.filePath(QStringLiteral("sub/")) + QString::fromLatin1("ok"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.close();
        // A name that is not UTF-8.
        const QByteArray badName = QFile::encodeName(dir.filePath(QStringLiteral("sub/"))) + "bad\xff\xfe";
        // The file is created with the C function because QFile takes a QString, which cannot
        // carry these raw bytes. The byte 0xff does not occur in valid UTF-8.
        FILE *fp = fopen(badName.constData(), "w");
        QVERIFY(fp);
        fclose(fp);

        struct Case
        {
            QString path;
            const char *outcome;
        };
        // The plain file stands for a folder that turned into a file and gives a non-fatal error,
        // the absent path for one that vanished and gives a fatal one. The folder sub is given
        // with a closing slash and must be listed normally.
        const Case cases[] = {{dir.filePath(QStringLiteral("file")), "nonfatal"},
            {dir.filePath(QStringLiteral("missing")), "fatal"},
            {dir.filePath(QStringLiteral("sub")) + QLatin1Char('/'), "ok"}};
        for (const auto &c : cases) {
            auto job = new DiscoverySingleLocalDirectoryJob(AccountPtr(), c.path, nullptr);
            // The job must not delete itself after running, since the spies are still read and the
            // loop deletes it at its end.
            job->setAutoDelete(false);
            QSignalSpy ok(job, &DiscoverySingleLocalDirectoryJob::finished);
            QSignalSpy fatal(job, &DiscoverySingleLocalDirectoryJob::finishedFatalError);
            QSignalSpy nonFatal(job, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError);
            QSignalSpy ignored(job, &DiscoverySingleLocalDirectoryJob::itemDiscovered);
            // Called directly instead of through a thread pool, so the signals arrive before the
            // call returns and no waiting is needed.
            job->run();
            // Exactly one of the three signals must come: none would leave a caller waiting, and
            // two would finish the same folder twice. The choice of the outcome below relies on
            // this.
            QCOMPARE(ok.count() + fatal.count() + nonFatal.count(), 1);
            const QByteArray outcome = ok.count() ? "ok" : fatal.count() ? "fatal" : "nonfatal";
            QCOMPARE(outcome, QByteArray(c.outcome));
            if (ok.count()) {
                const auto entries = ok.first().first().value<QVector<LocalInfo>>();
                QCOMPARE(entries.size(), 1); // "ok"; the undecodable name is reported instead
                QCOMPARE(ignored.count(), 1);
                QCOMPARE(ignored.first().first().value<SyncFileItemPtr>()->_errorString,
                    QStringLiteral("Filename encoding is not valid"));
            }
            delete job;
        }
    }

    void listingParsesLargeSizes()
    {
        RemoteInfo info;
        // The value -1 shows that the parser really sets the size. 5000000000 does not fit into 32
        // bits, where it would shrink to 705032704.
        info.size = -1;
        DiscoverySingleDirectoryJob::propertyMapToRemoteInfo(
            {{QStringLiteral("getcontentlength"), QStringLiteral("5000000000")}},
            RemotePermissions::MountedPermissionAlgorithm::LettersOnly, info);
        QCOMPARE(info.size, 5000000000LL);
        // For a folder the size comes from another property and goes into another field.
        // 3000000000 is beyond a signed 32-bit number and would turn negative there.
        RemoteInfo folder;
        DiscoverySingleDirectoryJob::propertyMapToRemoteInfo(
            {{QStringLiteral("resourcetype"), QStringLiteral("<d:collection/>")},
                {QStringLiteral("size"), QStringLiteral("3000000000")}},
            RemotePermissions::MountedPermissionAlgorithm::LettersOnly, folder);
        QCOMPARE(folder.sizeOfFolder, 3000000000LL);
        // The tag loses its weak marker "W/", the quotes and the suffix "-gzip", which a
        // compressing web server adds. Otherwise the same content would seem changed depending on
        // compression.
        RemoteInfo weak;
        DiscoverySingleDirectoryJob::propertyMapToRemoteInfo(
            {{QStringLiteral("getetag"), QStringLiteral("W/\"abc-gzip\"")}},
            RemotePermissions::MountedPermissionAlgorithm::LettersOnly, weak);
        QCOMPARE(weak.etag, QByteArray("abc"));
    }

    void adjustRenamedPaths()
    {
        // Only the leading part that was renamed is replaced: "a/b" becomes "x/y" and the rest
        // "/c/f" stays.
        QMap<QString, QString> renames {{QStringLiteral("a/b"), QStringLiteral("x/y")}};
        QCOMPARE(adjustRenamedPath(renames, QStringLiteral("a/b/c/f")), QStringLiteral("x/y/c/f"));
        QMap<QString, QString> two {
            {QStringLiteral("a"), QStringLiteral("z")}, {QStringLiteral("a/b/c"), QStringLiteral("q")}};
        // Both entries lie above the file, and the deeper one wins: "a/b/c" gives "q/f", not
        // "z/b/c/f". The folder "a" itself stays as it is, because only paths below a renamed
        // folder are adjusted.
        QCOMPARE(adjustRenamedPath(two, QStringLiteral("a/b/c/f")), QStringLiteral("q/f"));
        QCOMPARE(adjustRenamedPath(two, QStringLiteral("a")), QStringLiteral("a"));
        DiscoveryPhase phase;
        // Asking for a path with no removal on record is allowed and gives false with an empty
        // byte array.
        QCOMPARE(phase.findAndCancelDeletedJob(QStringLiteral("nothing")), qMakePair(false, QByteArray()));
    }
};

// The main function creates an application object without a user interface: the network and the
// waits need an event loop, but no display is required.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "testdiscovery.moc"
