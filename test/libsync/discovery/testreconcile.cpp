#include "syncenginefixture.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "engine/discoveryonlypropagator.h"

#include "discovery/discoveryphase.h"
#include "dodadfilestat.h"
#include "vfs.h"

#include <QDir>
#include <QFile>

#include <QSignalSpy>
#include <QTest>
#include <sys/stat.h>

using namespace TBK;
using namespace DOdadEnums;

namespace {

// Splits a list such as "s=REMOVE Down; s/x=REMOVE Down" into path and outcome pairs: ("s",
// "REMOVE Down") and ("s/x", "REMOVE Down"). The order of the text is kept, and permissions()
// relies on it when it takes the first pair.
QVector<QPair<QString, QString>> parseExpectations(const QString &spec)
{
    QVector<QPair<QString, QString>> result;
    // Empty parts are dropped, so a trailing semicolon is harmless, and an empty text gives an
    // empty list, with which checkExpectations() checks nothing.
    for (const auto &part : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const auto trimmed = part.trimmed();
        // The first equals sign separates the two halves, so a path in these lists cannot contain
        // one. Without any, eq is -1 and both halves become the whole text, because left(-1) and
        // mid(0) each return all of it.
        const int eq = trimmed.indexOf(QLatin1Char('='));
        result.append({trimmed.left(eq), trimmed.mid(eq + 1)});
    }
    return result;
}

// Placeholder files marked by a name suffix, the way the suffix plug-in will mark them:
// a regular file whose name ends with the suffix is a placeholder.
class SuffixVfs : public Vfs
{
public:
    // The mode and the suffix below belong together: the engine is told that placeholders are
    // recognised by name, and fileSuffix() gives the ending that the two detection methods compare
    // with.
    Mode mode() const override { return WithSuffix; }
    QString fileSuffix() const override { return QStringLiteral(".tbvirt"); }
    void stop() override { }
    void unregisterFolder() override { }
    bool socketApiPinStateActionsShown() const override { return true; }
    bool isHydrating() const override { return false; }
    // This and the other modifying methods report success without touching the disk. That is
    // enough for tests that look at decisions, but a test that needs a real placeholder file has
    // to write it itself, as suffixVirtualFiles() does.
    Result<void, QString> updateMetadata(const QString &, qint64, qint64, const QByteArray &) override { return {}; }
    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
        const QString &, const QByteArray &) override
    {
        return ConvertToPlaceholderResult::Ok;
    }
    bool isPlaceHolderInSync(const QString &) const override { return true; }
    Result<void, QString> createPlaceholder(const SyncFileItem &) override { return {}; }
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &) override { return {}; }
    bool needsMetadataUpdate(const SyncFileItem &) override { return false; }
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(
        const QString &, const SyncFileItem &, const QString &, UpdateMetadataTypes) override
    {
        return ConvertToPlaceholderResult::Ok;
    }
    // Goes by the name alone and does not look at the disk, so a folder with this ending would
    // match here too, unlike in statTypeVirtualFile().
    bool isDehydratedPlaceholder(const QString &filePath) override { return filePath.endsWith(fileSuffix()); }
    bool statTypeVirtualFile(dodad_file_stat_s *stat, void *platformData) override
    {
        // The platform data is read as the result of a POSIX stat call. A null pointer is
        // tolerated and means "not a placeholder".
        const auto sb = static_cast<const struct stat *>(platformData);
        // Only regular files qualify: "p.tbvirt" as a file becomes a virtual file, while a folder
        // of that name keeps its type. When the answer is false, stat->type is left as the caller
        // set it.
        if (sb && S_ISREG(sb->st_mode) && QString::fromUtf8(stat->path).endsWith(fileSuffix())) {
            stat->type = ItemTypeVirtualFile;
            return true;
        }
        return false;
    }
    bool setPinState(const QString &, PinState) override { return true; }
    // Every path reports an unspecified pin state, and setPinState() accepts a value without
    // storing it, so pin states cannot influence the outcome of these tests.
    Optional<PinState> pinState(const QString &) override { return PinState::Unspecified; }
    AvailabilityResult availability(const QString &, AvailabilityRecursivity) override
    {
        return VfsItemAvailability::Mixed;
    }
    void fileStatusChanged(const QString &, SyncFileStatus) override { }

protected:
    void startImpl(const VfsSetupParams &) override { }
};

} // namespace

// Each private slot is run by Qt Test as a test of its own and creates a new fixture, so no tree
// or journal carries over between tests or between data rows. Slots ending in _data only fill the
// table for the slot of the same name.
class TestReconcile : public QObject
{
    Q_OBJECT

    static void checkExpectations(const SyncEngineFixture &f, const QString &expected)
    {
        // QVERIFY2 returns from the function it stands in. A mismatch therefore marks the test as
        // failed and skips the remaining pairs, but the calling test carries on after this helper.
        for (const auto &e : parseExpectations(expected)) {
            QVERIFY2(f.expect(e.first) == e.second,
                qPrintable(QStringLiteral("%1: expected %2, got %3").arg(e.first, e.second, f.expect(e.first))));
        }
    }

private slots:
    // These tests look at what discovery decides: nothing is carried out.
    void initTestCase() { SyncEngine::setDefaultPropagatorFactory({}); }

    // Server permissions: a local change the server forbids is undone (restored from the
    // server), never pushed, and the user's local data is never thrown away.
    void permissions_data()
    {
        // Column names and types must match the QFETCH and QTEST uses in permissions(), and each
        // row gives its values in this order. In the operations "-a" removes, "+a=mine" writes
        // content, "d/nd/" makes a folder and "d/f>e/f" moves.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("permissions");
        QTest::addColumn<QString>("localOps");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("restoration");
        const QString base = QStringLiteral("a=1 d/ d/f=22 e/");
        // This row and the next differ only in the letter D. With it the local removal goes up to
        // the server; without it the file is fetched again.
        QTest::newRow("remove without D is restored") << "a" << QByteArray("WNV") << "-a"
                                                      << "a=NEW Down" << true;
        QTest::newRow("remove with D") << "a" << QByteArray("WDNV") << "-a"
                                       << "a=REMOVE Up" << false;
        // W is missing here. The result is a conflict download instead of a plain one because the
        // local text "mine" must survive next to the restored server version.
        QTest::newRow("change of a read-only file is restored") << "a" << QByteArray("DNV") << "+a=mine"
                                                                << "a=CONFLICT Down" << true;
        QTest::newRow("new file where C is missing") << "d" << QByteArray("K") << "+d/n=1"
                                                     << "d/n=ERROR Up" << false;
        QTest::newRow("new folder where K is missing") << "d" << QByteArray("C") << "d/nd/"
                                                       << "d/nd=ERROR Up" << false;
        // Restoring a folder has to bring back its content as well, so the child d/f is expected
        // to come down although only the permissions of d were changed.
        QTest::newRow("folder removal without D is restored") << "d" << QByteArray("CK") << "-d"
                                                              << "d=NEW Down; d/f=NEW Down" << true;
        // A move the server refuses becomes an upload of the target, and the source is
        // kept on the server (restored locally later), so the file exists in both places.
        QTest::newRow("move into a folder without C") << "e" << QByteArray("K") << "d/f>e/f"
                                                      << "e/f=ERROR Up" << false;
        // The restoration flag is checked for the first path listed, here the upload target e/f.
        // It is false for that reason, even though the source d/f comes down again.
        QTest::newRow("move of a file without V or D") << "d/f" << QByteArray("WN") << "d/f>e/f"
                                                       << "e/f=NEW Up; d/f=NEW Down" << false;
        // Both N and D are missing, so the rename can be carried out neither as such nor as an
        // upload plus a removal of d/f. Both names end up existing.
        QTest::newRow("rename in place without N") << "d/f" << QByteArray("WV") << "d/f>d/g"
                                                   << "d/g=NEW Up; d/f=NEW Down" << false;
    }

    void permissions()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, permissions);
        QFETCH(QString, localOps);
        QFETCH(QString, expected);
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("a=1 d/ d/f=22 e/"));
        // The permissions are changed while both sides still agree. Doing it after the local
        // operation would mix two changes, and markSynced() would then record the wrong starting
        // point.
        QVERIFY(f.server().setPermissions(f.user(), path, permissions));
        QVERIFY(f.markSynced()); // the journal knows the permissions
        f.local(localOps);
        f.runSync();
        checkExpectations(f, expected);
        // Rows must name first the path whose restoration flag they describe, and that path must
        // have an item, since the next line dereferences it.
        const auto first = parseExpectations(expected).first().first;
        QTEST(f.item(first)->_isRestoration, "restoration");
        // The fixture returns an empty text when no content has disappeared; otherwise the text
        // describes the loss and is used as the failure message.
        const QString lost = f.checkNothingLost();
        QVERIFY2(lost.isEmpty(), qPrintable(lost));
    }

    // A move the server refuses never removes its source on the server.
    void refusedMoveNeverRemovesTheSource()
    {
        SyncEngineFixture f;
        f.syncedTree(QStringLiteral("d/ d/f=22 e/"));
        // With K but not C, folders may be created in e but files may not, so the target of the
        // move below is refused.
        QVERIFY(f.server().setPermissions(f.user(), QStringLiteral("e"), "K"));
        QVERIFY(f.markSynced());
        f.local(QStringLiteral("d/f>e/f"));
        f.runSync();
        // The two folders are listed in parallel, so either side may be decided first:
        // the source's removal is taken back (and another run fetches it again), or it is
        // turned into a restoration right away. Either way it is never removed.
        const auto source = f.item(QStringLiteral("d/f"));
        QVERIFY(source);
        // An instruction of NONE alone would leave the file missing locally. This outcome is
        // acceptable only together with a request for another run and a forgotten journal record,
        // which the checks below demand.
        if (source->_instruction == DODAD_INSTRUCTION_NONE) {
            QCOMPARE(f.engine().isAnotherSyncNeeded(), RunAgainNow);
            SyncJournalFileRecord rec;
            // The lookup succeeds even when there is no entry for the path; only isValid() tells
            // whether one was found.
            QVERIFY(f.journal().getFileRecord(QStringLiteral("d/f"), &rec));
            QVERIFY(!rec.isValid()); // so the next run downloads it again
        } else {
            QCOMPARE(f.expect(QStringLiteral("d/f")), QStringLiteral("NEW Down"));
            QVERIFY(source->_isRestoration);
        }
        QCOMPARE(f.expect(QStringLiteral("e/f")), QStringLiteral("ERROR Up"));
        // Whichever way discovery decided, the server must still hold the original content under
        // the old name.
        QCOMPARE(f.server().fileContent(f.user(), QStringLiteral("d/f")), QByteArray("22"));
    }

    void excludedAndUnselected_data()
    {
        // An empty blockList means that selective sync is not used. The rows about the excluded
        // folder ex/ depend instead on the exclude file that excludedAndUnselected() writes.
        QTest::addColumn<QString>("blockList");
        QTest::addColumn<QString>("localOps");
        QTest::addColumn<QString>("serverOps");
        QTest::addColumn<QString>("expected");
        const QString base = QStringLiteral("a=1 s/ s/x=22");
        QTest::newRow("unselected folder, unchanged copy is removed locally") << "s/"
                                                                              << ""
                                                                              << ""
                                                                              << "s=REMOVE Down; s/x=REMOVE Down";
        // Keeping one file also changes the decision for its folder: s is NONE here instead of
        // REMOVE, because removing it would take the changed s/x along.
        QTest::newRow("unselected folder, changed copy is kept") << "s/"
                                                                 << "+s/x=mine"
                                                                 << ""
                                                                 << "s/x=IGNORE None; s=NONE Down";
        QTest::newRow("new local file in unselected folder is kept") << "s/"
                                                                     << "+s/new=mine"
                                                                     << ""
                                                                     << "s/new=IGNORE None; s=NONE Down";
        // Seen from the client this is just a disappearance of a. The new location is unselected,
        // so no item is expected for s/a and nothing is downloaded there.
        QTest::newRow("moved on the server into an unselected folder") << "s/"
                                                                       << ""
                                                                       << "a>s/a"
                                                                       << "a=REMOVE Down; s/a=-";
        // The content stays on disk under ex/a, but excluded paths are not synced, so the server
        // sees a removal instead of a move.
        QTest::newRow("moved locally into an excluded folder") << ""
                                                               << "ex/ a>ex/a"
                                                               << ""
                                                               << "a=REMOVE Up; ex=IGNORE None; ex/a=-";
        // The file was created inside the excluded folder and the server never had it, so leaving
        // that folder makes it an ordinary new upload.
        QTest::newRow("moved locally out of an excluded folder") << ""
                                                                 << "ex/ ex/n=new ex/n>n"
                                                                 << ""
                                                                 << "n=NEW Up; ex=IGNORE None";
    }

    void excludedAndUnselected()
    {
        QFETCH(QString, blockList);
        QFETCH(QString, localOps);
        QFETCH(QString, serverOps);
        QFETCH(QString, expected);
        SyncEngineFixture f;
        // The list is written before the first tree is set up, and closed so that its content is
        // on disk by the time the engine reads it.
        QFile excludes(f.localRoot() + QStringLiteral(".sync-exclude.lst"));
        QVERIFY(excludes.open(QIODevice::WriteOnly));
        excludes.write("ex/\n");
        excludes.close();
        f.syncedTree(QStringLiteral("a=1 s/ s/x=22"));
        // The folder is unselected only after both sides have it. That is what makes an existing
        // local copy subject to removal; set earlier, it would describe a folder that was never
        // wanted.
        if (!blockList.isEmpty())
            f.journal().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {blockList});
        f.local(localOps);
        f.server(serverOps);
        f.runSync();
        checkExpectations(f, expected);
        // Removals caused by selective sync never trigger the "remove all files" question.
        if (!blockList.isEmpty() && localOps.isEmpty() && serverOps.isEmpty())
            QVERIFY(!f.askedToRemoveAll());
        const QString lost = f.checkNothingLost();
        QVERIFY2(lost.isEmpty(), qPrintable(lost));
    }

    void bigAndExternalFolders()
    {
        SyncEngineFixture f;
        SyncOptions options;
        // The limit is in bytes and is compared with the size of the folder: big holds 6 bytes,
        // exact holds 5 and small holds 1, so only small is below it.
        options._newBigFolderSizeLimit = 5;
        options._confirmExternalStorage = true;
        f.resetEngine(options);
        // Before mount-root properties: the M letter alone marks external storage.
        f.account()->setServerVersion(QStringLiteral("27.0.0"));
        f.server(QStringLiteral("big/ big/x=123456 small/ small/x=1 ext/ exact/ exact/x=12345"));
        QVERIFY(f.server().setPermissions(f.user(), QStringLiteral("ext"), "RDNVCKM"));
        // The spy has to be attached after resetEngine(), because it watches the engine that
        // exists at this moment.
        QSignalSpy newBig(&f.engine(), &SyncEngine::newBigFolder);
        f.runSync();
        // A dash stands for a path without an item. The folder is held back until the user
        // confirms it, so its content is not visited either.
        QCOMPARE(f.expect(QStringLiteral("big")), QStringLiteral("-"));
        QCOMPARE(f.expect(QStringLiteral("big/x")), QStringLiteral("-"));
        QCOMPARE(f.expect(QStringLiteral("exact")), QStringLiteral("-")); // exactly the limit counts as big
        QCOMPARE(f.expect(QStringLiteral("ext")), QStringLiteral("-")); // external storage, even empty
        QCOMPARE(f.expect(QStringLiteral("small")), QStringLiteral("NEW Down"));
        QCOMPARE(f.expect(QStringLiteral("small/x")), QStringLiteral("NEW Down"));
        QStringList announced;
        for (const auto &args : newBig)
            announced.append(args.at(0).toString() + (args.at(1).toBool() ? QStringLiteral(" external") : QString()));
        // Sorting makes the comparison independent of the order in which the folders were
        // examined.
        announced.sort();
        QCOMPARE(announced, (QStringList {"big", "exact", "ext external"}));
    }

    void lockedFilesScheduleALaterRun()
    {
        SyncEngineFixture f;
        f.enableLocking();
        f.syncedTree(QStringLiteral("a=1 b=2 c=3"));
        // The last argument is the lock's lifetime in seconds. The three values are chosen so that
        // 10 and 50 are close enough to share a timer while 500 is far from both.
        QVERIFY(
            f.server().lockFile(f.user(), QStringLiteral("a"), QStringLiteral("bob"), FileLock::User, QString(), 10));
        QVERIFY(
            f.server().lockFile(f.user(), QStringLiteral("b"), QStringLiteral("bob"), FileLock::User, QString(), 50));
        QVERIFY(
            f.server().lockFile(f.user(), QStringLiteral("c"), QStringLiteral("bob"), FileLock::User, QString(), 500));
        f.runSync();
        QCOMPARE(f.item(QStringLiteral("a"))->_locked, SyncFileItem::LockedItem);
        QCOMPARE(f.item(QStringLiteral("a"))->_lockOwnerId, QStringLiteral("bob"));
        // a and b share a run about 50 s from now; c gets its own.
        const auto &timers = f.engine().scheduledSyncTimers();
        QCOMPARE(timers.size(), 2);
        QSet<QString> files;
        for (const auto &t : timers) {
            QVERIFY(t->isActive());
            files += t->files;
            if (t->files.contains(QStringLiteral("a"))) {
                QCOMPARE(t->files, (QSet<QString> {"a", "b"}));
                // The later of the two expiries plus a second: 50 s from the lock, so 50 to 52 s.
                QVERIFY2(t->interval() >= 50000 && t->interval() <= 52000, qPrintable(QString::number(t->interval())));
            }
        }
        // With two timers and one of them holding exactly a and b, this shows that the other holds
        // c. It also proves that the interval check above ran, since some timer must contain a.
        QCOMPARE(files, (QSet<QString> {"a", "b", "c"}));

        // Unlocked: its scheduled run is no longer needed. The journal must know the lock.
        f.journal().open();
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(QStringLiteral("c"), &rec));
        // The lock flag is written into the record by hand, so that the next run sees a change
        // from locked to unlocked for c.
        rec._lockInfo._locked = true;
        QVERIFY(f.journal().setFileRecord(rec));
        QVERIFY(f.server().unlockFile(f.user(), QStringLiteral("c")));
        f.runSync();
        // Only the shared timer of a and b remains.
        QCOMPARE(f.engine().scheduledSyncTimers().size(), 1);
        QVERIFY(!f.engine().scheduledSyncTimers().first()->files.contains(QStringLiteral("c")));
    }

    // Taking or releasing a lock leaves the ETag alone: the run records the lock as a
    // metadata-only change, without downloading anything, and forgets it once released.
    void lockChangesWithTheSameEtagReachTheJournal()
    {
        SyncEngineFixture f;
        f.enableLocking();
        f.syncedTree(QStringLiteral("a=1 b=2"));
        // Reads the record anew on each call and returns a copy, so values kept from before a run,
        // such as etagBefore, do not change with the journal.
        const auto recordOf = [&f](const QString &path) {
            f.journal().open();
            SyncJournalFileRecord rec;
            f.journal().getFileRecord(path, &rec);
            return rec;
        };
        const QByteArray etagBefore = recordOf(QStringLiteral("a"))._etag;

        QVERIFY(
            f.server().lockFile(f.user(), QStringLiteral("a"), QStringLiteral("bob"), FileLock::User, QString(), 600));
        // The server chooses the lock time, so the expected value has to be read back from it.
        const auto lock = f.server().fileLock(f.user(), QStringLiteral("a"));
        QVERIFY(lock);
        // Building the tree may have caused requests of its own. The log is not cleared again, so
        // the second GET count further down covers all the runs from here on.
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.expect(QStringLiteral("a")), QStringLiteral("UPDATE_METADATA Down"));
        // The untouched neighbour is the control: a lock on one file must not cause an update of
        // another.
        QCOMPARE(f.expect(QStringLiteral("b")), QStringLiteral("NONE None"));
        auto rec = recordOf(QStringLiteral("a"));
        QVERIFY(rec._lockInfo._locked);
        QCOMPARE(rec._lockInfo._lockOwnerId, QStringLiteral("bob"));
        QCOMPARE(rec._lockInfo._lockOwnerType, qint64(FileLock::User));
        QCOMPARE(rec._lockInfo._lockTime, lock->time);
        QCOMPARE(rec._lockInfo._lockTimeout, qint64(600));
        QCOMPARE(rec._etag, etagBefore);
        QCOMPARE(f.requestCount("GET"), 0);
        QFile local(f.localRoot() + QStringLiteral("a"));
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), QByteArray("1"));

        // Recorded: the next run has nothing to do for it.
        QVERIFY(f.runSync());
        QCOMPARE(f.expect(QStringLiteral("a")), QStringLiteral("NONE None"));

        QVERIFY(f.server().unlockFile(f.user(), QStringLiteral("a")));
        QVERIFY(f.runSync());
        QCOMPARE(f.expect(QStringLiteral("a")), QStringLiteral("UPDATE_METADATA Down"));
        QVERIFY(!recordOf(QStringLiteral("a"))._lockInfo._locked);
        QCOMPARE(f.requestCount("GET"), 0);

        // A listing without lock properties says nothing about locks: a recorded lock stays.
        rec = recordOf(QStringLiteral("b"));
        // The server holds no lock on b, so only the journal claims one. A run that took the
        // absence of lock data for "unlocked" would clear it.
        rec._lockInfo._locked = true;
        rec._lockInfo._lockOwnerId = QStringLiteral("bob");
        QVERIFY(f.journal().setFileRecord(rec));
        f.server().announceLocking(false);
        f.server().setCapability({QStringLiteral("files"), QStringLiteral("locking")}, QStringLiteral("0.0"));
        // The account keeps using the capabilities it already has until they are fetched again.
        // The check below makes sure that locking really counts as unavailable before the run.
        f.refreshCapabilities();
        QVERIFY(!f.account()->capabilities().filesLockAvailable());
        QVERIFY(f.runSync());
        QCOMPARE(f.expect(QStringLiteral("b")), QStringLiteral("NONE None"));
        QVERIFY(recordOf(QStringLiteral("b"))._lockInfo._locked);
    }

    void nearbyDelayedRunsAreShared()
    {
        SyncEngineFixture f;
        f.enableLocking();
        f.syncedTree(QStringLiteral("a=1 b=2 c=3"));
        QVERIFY(
            f.server().lockFile(f.user(), QStringLiteral("a"), QStringLiteral("bob"), FileLock::User, QString(), 50));
        f.runSync();
        QCOMPARE(f.engine().scheduledSyncTimers().size(), 1);
        // About 20 s later than the running timer: the same run serves both, moved later.
        QVERIFY(
            f.server().lockFile(f.user(), QStringLiteral("b"), QStringLiteral("bob"), FileLock::User, QString(), 70));
        f.runSync();
        QCOMPARE(f.engine().scheduledSyncTimers().size(), 1);
        // The timer now has to wait for the later lock: 70 s plus one second of margin, with
        // another second allowed for the test itself.
        const auto timer = f.engine().scheduledSyncTimers().first();
        QCOMPARE(timer->files, (QSet<QString> {"a", "b"}));
        QVERIFY2(
            timer->interval() >= 70000 && timer->interval() <= 72000, qPrintable(QString::number(timer->interval())));
        // Far from it: a run of its own.
        QVERIFY(
            f.server().lockFile(f.user(), QStringLiteral("c"), QStringLiteral("bob"), FileLock::User, QString(), 300));
        // The lock on c ends about 230 s after the shared run, too far away to postpone that run
        // for it.
        f.runSync();
        QCOMPARE(f.engine().scheduledSyncTimers().size(), 2);
    }

    // A file that merely looks like a case-clash copy is the user's: it is removed only
    // when the client made it (a case-clash record exists).
    void caseClashCopies()
    {
        SyncEngineFixture f;
        const QString copy = QStringLiteral("a (case clash from 2024-01-01 101010).txt");
        // What discovery decided is checked, so nothing may be carried out.
        f.engine().setPropagatorFactory([](const PropagatorParams &params) {
            // Because nothing is carried out, the copy is still on disk after a run that decided
            // to remove it. The later steps depend on this, as they examine the same file again.
            return QSharedPointer<AbstractPropagator>(new DiscoveryOnlyPropagator(params));
        });
        f.writeFile(SyncEngineFixture::Side::Local, copy, "mine");
        f.runSync();
        // The name alone is enough to keep the file from being uploaded, but without a record it
        // is not enough to delete it.
        QCOMPARE(f.item(copy)->_instruction, DODAD_INSTRUCTION_IGNORE);
        QCOMPARE(f.item(copy)->_status, SyncFileItem::FileNameClash);

        ConflictRecord record;
        record.path = copy.toUtf8();
        // The base path is the name the copy stands in for. Discovery has to look for this name
        // and its case variants on the server to decide whether the clash persists.
        record.basePath = "A.txt";
        f.journal().setCaseConflictRecord(record);
        f.runSync();
        // Its original is gone from the server: the client's copy goes.
        QCOMPARE(f.expect(copy), QStringLiteral("REMOVE Down"));
        QCOMPARE(f.engine().isAnotherSyncNeeded(), NotNeeded);

        // The clash still exists on the server: the copy stays.
        f.server(QStringLiteral("+A.txt=1 +a.txt=2"));
        f.runSync();
        QCOMPARE(f.item(copy)->_instruction, DODAD_INSTRUCTION_IGNORE);
        // Only one of the two names remains: the copy goes and another run is asked for.
        f.server(QStringLiteral("-a.txt"));
        f.runSync();
        // This removal differs from the earlier one: A.txt is still on the server and can now take
        // its proper local name, hence the request for another run.
        QCOMPARE(f.expect(copy), QStringLiteral("REMOVE Down"));
        QCOMPARE(f.engine().isAnotherSyncNeeded(), RunAgainNow);
    }

    void conflictFilesAreNotUploaded()
    {
        SyncEngineFixture f;
        const QString conflict = QStringLiteral("a (conflicted copy 2024-01-01 101010).txt");
        f.writeFile(SyncEngineFixture::Side::Local, conflict, "mine");
        f.runSync();
        // No conflict record is stored here, so the name pattern alone leads to this decision.
        QCOMPARE(f.item(conflict)->_instruction, DODAD_INSTRUCTION_IGNORE);
        QCOMPARE(f.item(conflict)->_status, SyncFileItem::Conflict);
    }

    void invalidTimes()
    {
        SyncEngineFixture f;
        // The last argument is the modification time. Zero is treated as invalid, so the file is
        // reported as an error instead of being downloaded with that date.
        f.writeFile(SyncEngineFixture::Side::Server, QStringLiteral("old"), "1", 0);
        f.runSync();
        QCOMPARE(f.expect(QStringLiteral("old")), QStringLiteral("ERROR Down"));
        QCOMPARE(f.item(QStringLiteral("old"))->_errorString,
            QStringLiteral("Cannot sync due to invalid modification time"));
    }

    void bothNewSameContent()
    {
        SyncEngineFixture f;
        // The files are written directly and not marked as synced, so the journal knows neither
        // name and both sides count as new.
        f.writeFile(SyncEngineFixture::Side::Both, QStringLiteral("same"), "equal", 1700000100);
        // The times are equal, but the sizes are not: "local" has 5 bytes and "server" has 6. An
        // equal time alone must not make the files count as the same.
        f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("differs"), "local", 1700000100);
        f.writeFile(SyncEngineFixture::Side::Server, QStringLiteral("differs"), "server", 1700000100);
        f.runSync();
        // Same size and time: nothing to transfer. The server sends checksums: a conflict
        // download then compares the content.
        const auto same = f.expect(QStringLiteral("same"));
        QVERIFY2(
            same == QLatin1String("UPDATE_METADATA Down") || same == QLatin1String("CONFLICT None"), qPrintable(same));
        QCOMPARE(f.expect(QStringLiteral("differs")), QStringLiteral("CONFLICT None"));
    }

    void suffixVirtualFiles_data()
    {
        // Server operations use the real name p, while local operations and expected results use
        // p.tbvirt, because the placeholder exists only on the client.
        QTest::addColumn<QString>("localOps");
        QTest::addColumn<QString>("serverOps");
        QTest::addColumn<QString>("expected");
        QTest::newRow("new server file becomes a placeholder") << ""
                                                               << "+n=1"
                                                               << "n.tbvirt=NEW Down";
        QTest::newRow("placeholder unchanged") << ""
                                               << ""
                                               << "p.tbvirt=NONE None";
        QTest::newRow("server change updates the placeholder") << ""
                                                               << "+p=changed"
                                                               << "p.tbvirt=UPDATE_METADATA Down";
        QTest::newRow("server removal removes the placeholder") << ""
                                                                << "-p"
                                                                << "p.tbvirt=REMOVE Down";
        // Deleting a placeholder is not passed on as a deletion of the server file; the
        // placeholder is created again.
        QTest::newRow("removed placeholder comes back") << "-p.tbvirt"
                                                        << ""
                                                        << "p.tbvirt=NEW Down";
        // A server file with this ending could not be told apart from a placeholder once it was on
        // disk, so it is left out.
        QTest::newRow("reserved suffix on the server is ignored") << ""
                                                                  << "+x.tbvirt=1"
                                                                  << "x.tbvirt=IGNORE None";
    }

    void suffixVirtualFiles()
    {
        QFETCH(QString, localOps);
        QFETCH(QString, serverOps);
        QFETCH(QString, expected);
        SyncEngineFixture f;
        SyncOptions options;
        // The options take ownership of the new object. It takes effect through resetEngine(),
        // which has to come before the run.
        options._vfs.reset(new SuffixVfs);
        f.resetEngine(options);
        // A placeholder p.tbvirt for the server file p, as a previous run left it.
        f.syncedTree(QStringLiteral("p=12345"));
        f.remove(SyncEngineFixture::Side::Local, QStringLiteral("p"));
        // The placeholder is empty and has the base time of the fixture, so that it does not look
        // like a local modification.
        f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("p.tbvirt"), "", SyncEngineFixture::baseMtime());
        SyncJournalFileRecord rec;
        // The record of p is read before it is deleted and then stored under the new name. Its
        // other fields, such as the ETag, stay as they were, so an unchanged server file is still
        // recognised as unchanged.
        QVERIFY(f.journal().getFileRecord(QStringLiteral("p"), &rec));
        QVERIFY(f.journal().deleteFileRecord(QStringLiteral("p")));
        rec._path = "p.tbvirt";
        // The type must say virtual file, to agree with what statTypeVirtualFile() reports for
        // p.tbvirt.
        rec._type = ItemTypeVirtualFile;
        QVERIFY(f.journal().setFileRecord(rec));

        f.local(localOps);
        f.server(serverOps);
        f.runSync();
        checkExpectations(f, expected);
        const QString lost = f.checkNothingLost();
        QVERIFY2(lost.isEmpty(), qPrintable(lost));
    }
};

// Creates a core application without a GUI, which gives timers and signals what they need. The
// generated moc file is included below because the Q_OBJECT class is defined in a source file
// instead of a header.
QTEST_GUILESS_MAIN(TestReconcile)
#include "testreconcile.moc"
