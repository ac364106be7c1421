// Resolving a case clash: two server names differ only in case, the local folder holds
// one and a conflict copy of the other. The solver renames the other on the server and
// clears the copy. Runs with TAMBERLY_TEST_CASE_PRESERVING on, as on a case-preserving disk.

#include "syncenginefixture.h"

#include "engine/caseclashconflictsolver.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace TBK;

namespace {

// One constant serves the file on disk, the journal record and the solver's argument, so the three
// can't drift apart; the checks for the copy and for its record look up the same spelling.
const QString conflictName = QStringLiteral("A (case clash from 2024-01-01 120000).txt");

/// A folder after a clashing download: "a.txt" synced, "A.txt" on the server only, kept
/// locally as a conflict copy with its record.
struct ClashFixture
{
    // solver() hands out a raw pointer to this member's journal, so the fixture must outlive each
    // solver made from it. The tests declare the fixture first, and locals are destroyed in
    // reverse order.
    SyncEngineFixture f;
    QString remoteFolder; // "" for the account root

    // Builds the state by hand instead of syncing, so the solver is tested without the download
    // code. The folder name goes into the server paths only: with "Photos" the server gets
    // Photos/a.txt and Photos/A.txt, while the local files still lie directly in the sync folder.
    explicit ClashFixture(const QString &folder = QString())
        : remoteFolder(folder)
    {
        // QVERIFY can only leave the function it stands in, so a constructor can't end a test. It
        // stops early instead, and each test checks setupError() right after building the fixture.
        if (!f.setupError().isEmpty())
            return;
        // Either empty or ending in a slash, so it can be put before a name without a leading or
        // doubled slash.
        const QString prefix = folder.isEmpty() ? QString() : folder + QLatin1Char('/');
        // The two contents tell the files apart later: "lower" has to be read back from the local
        // file that was kept, "upper" from the server file that must not have moved.
        f.writeFile(SyncEngineFixture::Side::Server, prefix + QStringLiteral("a.txt"), "lower");
        f.writeFile(SyncEngineFixture::Side::Server, prefix + QStringLiteral("A.txt"), "upper");
        f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("a.txt"), "lower");
        f.writeFile(SyncEngineFixture::Side::Local, conflictName, "upper");
        ConflictRecord record;
        record.path = conflictName.toUtf8();
        // Relative to the local sync folder, so it has no remote folder in front even when
        // remoteFolder is set.
        record.basePath = "A.txt";
        f.journal().setCaseConflictRecord(record);
    }

    // Makes a new solver, owned by the caller, on the fixture's current state. The first path is
    // the name the clashing file would have locally, though no such file was written. The remote
    // folder needs a slash on both sides: "/" for the account root, "/Photos/" for "Photos".
    std::unique_ptr<CaseClashConflictSolver> solver()
    {
        return std::make_unique<CaseClashConflictSolver>(f.localRoot() + QStringLiteral("A.txt"),
            f.localRoot() + conflictName,
            remoteFolder.isEmpty() ? QStringLiteral("/") : QLatin1Char('/') + remoteFolder + QLatin1Char('/'),
            f.localRoot(), f.account(), &f.journal());
    }

    bool conflictCopyExists() const { return QFileInfo::exists(f.localRoot() + conflictName); }
    bool conflictRecordExists() { return f.journal().caseConflictRecordByPath(conflictName).isValid(); }
};

} // namespace

// Checks the solver by its signals, the server's files, the local copy and the journal record. The
// network steps are asynchronous, so a spy is set up before the call under test and the event loop
// then spins until a signal arrives; a spy made later could miss it.
class TestCaseClashConflictSolver : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs no test function once initTestCase has failed, so a wrong environment gives one
    // clear message instead of a row of puzzling failures.
    void initTestCase() { QVERIFY2(Utility::fsCasePreserving(), "run with TAMBERLY_TEST_CASE_PRESERVING=1"); }

    // Two server names that differ in case only: one is downloaded, the other lands as a
    // case-clash copy, even where the disk itself tells the two spellings apart.
    void syncOfAServerClashMakesACopy()
    {
        SyncEngineFixture f;
        f.writeFile(SyncEngineFixture::Side::Server, QStringLiteral("a.txt"), "lower");
        f.writeFile(SyncEngineFixture::Side::Server, QStringLiteral("A.txt"), "upper");
        f.runSync();
        // Hidden entries are included because a leftover whose name starts with a dot would not be
        // listed otherwise.
        const QStringList names = QDir(f.localRoot()).entryList(QDir::Files | QDir::Hidden);
        QStringList copies;
        for (const QString &name : names) {
            // A name with ".~" is a temporary download file that should be gone by the end of the
            // run. The message lists the whole folder, so a failure shows what was there.
            QVERIFY2(!name.contains(QLatin1String(".~")), qPrintable(names.join(QLatin1Char(' '))));
            if (name.contains(QLatin1String("case clash")))
                copies.append(name);
        }
        // None would mean that one of the two server files was lost without a trace; two, that
        // neither got its own name.
        QCOMPARE(copies.size(), 1);
    }

    void renamesTheClashingFileOnTheServer_data()
    {
        QTest::addColumn<QString>("remoteFolder");
        // The first row has an empty prefix, the second "Photos/". Only the second can show
        // whether the solver puts the remote folder into the paths it asks for and moves to.
        QTest::newRow("folder synced at the account root") << QString();
        QTest::newRow("folder synced below a remote folder") << QStringLiteral("Photos");
    }
    void renamesTheClashingFileOnTheServer()
    {
        QFETCH(QString, remoteFolder);
        ClashFixture c(remoteFolder);
        QVERIFY2(c.f.setupError().isEmpty(), qPrintable(c.f.setupError()));
        const QString prefix = remoteFolder.isEmpty() ? QString() : remoteFolder + QLatin1Char('/');
        auto solver = c.solver();

        QSignalSpy allowedChanged(solver.get(), &CaseClashConflictSolver::allowedToRenameChanged);
        // Renaming is refused until the server has answered; the check started on the next line is
        // what can turn this to true.
        QVERIFY(!solver->allowedToRename());
        solver->checkIfAllowedToRename();
        // QTRY_VERIFY keeps the event loop running while it waits. A plain QVERIFY would look
        // before the reply had a chance to come in.
        QTRY_VERIFY(!allowedChanged.isEmpty());
        QVERIFY(solver->allowedToRename());
        QVERIFY(solver->errorString().isEmpty());

        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        solver->solveConflict(QStringLiteral("B.txt"));
        // Waits for either outcome, so that a failure ends the wait at once and is named by the
        // next check, rather than showing up as a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(!done.isEmpty() || !failed.isEmpty(), 20000);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(done.count(), 1);

        // A.txt must be gone under its old name, present as B.txt, and its neighbour a.txt must
        // still be there: a rename that ignored case could have taken the wrong one.
        QVERIFY(!c.f.server().stat(c.f.user(), prefix + QStringLiteral("A.txt")));
        QVERIFY(c.f.server().stat(c.f.user(), prefix + QStringLiteral("B.txt")));
        QVERIFY(c.f.server().stat(c.f.user(), prefix + QStringLiteral("a.txt")));
        QVERIFY(!c.conflictCopyExists());
        QVERIFY(!c.conflictRecordExists());
        // The file the folder kept is untouched.
        QFile kept(c.f.localRoot() + QStringLiteral("a.txt"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("lower"));
        // Every request went to the synced folder's own place on the server.
        for (const auto &r : c.f.requests()) {
            // For "Photos" the path has to contain "/alice/Photos/". For the account root the
            // prefix is empty, so only "/alice/" is asked for.
            if (r.method == "PROPFIND" || r.method == "MOVE")
                QVERIFY2(r.path.contains(QStringLiteral("/alice/") + prefix), qPrintable(r.path));
        }
        // Gives the event loop one more pass, so that a second done signal queued behind the first
        // would be counted.
        QTest::qWait(0);
        QCOMPARE(done.count(), 1);
    }

    void permissionCheck_data()
    {
        QTest::addColumn<QByteArray>("permissions"); // empty: the server reports none
        QTest::addColumn<int>("faultStatus"); // 0: none
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("error");

        // The solver's text has to match word for word, and two rows share it.
        const QString noPermission = QStringLiteral(
            "You don't have the permission to rename this file. Please ask the author of the file to rename it.");
        // This row has both N and V. The next two each leave one out, WDNR the V and WDVR the N,
        // and either gap alone is enough for a refusal.
        QTest::newRow("rename and move allowed") << QByteArray("WDNVR") << 0 << true << QString();
        QTest::newRow("rename without move") << QByteArray("WDNR") << 0 << false << noPermission;
        QTest::newRow("move without rename") << QByteArray("WDVR") << 0 << false << noPermission;
        // A 404 still allows the rename and sets no error, unlike the 500 below, whose status is
        // quoted in the error text.
        QTest::newRow("file gone from the server (404)") << QByteArray() << 404 << true << QString();
        QTest::newRow("server error") << QByteArray() << 500 << false
                                      << QStringLiteral("Failed to fetch permissions with error 500");
    }
    void permissionCheck()
    {
        QFETCH(QByteArray, permissions);
        QFETCH(int, faultStatus);
        QFETCH(bool, allowed);
        QFETCH(QString, error);

        ClashFixture c;
        QVERIFY2(c.f.setupError().isEmpty(), qPrintable(c.f.setupError()));
        // Skipped for the 404 and 500 rows: there the PROPFIND itself fails, so permissions never
        // come into it.
        if (!permissions.isEmpty())
            QVERIFY(c.f.server().setPermissions(c.f.user(), QStringLiteral("A.txt"), permissions));
        if (faultStatus) {
            DevServerFault fault;
            fault.verb = "PROPFIND";
            // Limits the fault to the clashing file. The doubled backslash puts a backslash before
            // the dot in the pattern, so it matches a literal dot and not just any character.
            fault.pathPattern = QStringLiteral(".*/A\\.txt");
            fault.status = faultStatus;
            c.f.server().addFault(fault);
        }
        auto solver = c.solver();
        QSignalSpy allowedChanged(solver.get(), &CaseClashConflictSolver::allowedToRenameChanged);
        solver->checkIfAllowedToRename();
        // The rows that end in a refusal wait for this signal too, so the solver has to emit it
        // when a check ends, even if the value was false before and stays false.
        QTRY_VERIFY_WITH_TIMEOUT(!allowedChanged.isEmpty(), 20000);
        QCOMPARE(solver->allowedToRename(), allowed);
        QCOMPARE(solver->errorString(), error);
    }

    void spacesInTheChosenName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("leading") << QStringLiteral(" B.txt") << QStringLiteral("Filename contains leading spaces.");
        QTest::newRow("trailing") << QStringLiteral("B.txt ") << QStringLiteral("Filename contains trailing spaces.");
        QTest::newRow("both") << QStringLiteral(" B.txt ")
                              << QStringLiteral("Filename contains leading and trailing spaces.");
    }
    // Works in two steps: solveConflict() is given the name and refuses it as taken, and the
    // following permission check then reports on the spaces in that same name. The solver
    // therefore has to keep the chosen name between the calls.
    void spacesInTheChosenName()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);

        ClashFixture c;
        QVERIFY2(c.f.setupError().isEmpty(), qPrintable(c.f.setupError()));
        // The name is taken, so trying it renames nothing; the next check judges its spaces.
        c.f.writeFile(SyncEngineFixture::Side::Server, name, "taken");
        auto solver = c.solver();
        QSignalSpy errorChanged(solver.get(), &CaseClashConflictSolver::errorStringChanged);
        solver->solveConflict(name);
        QTRY_VERIFY_WITH_TIMEOUT(!errorChanged.isEmpty(), 20000);

        // Created only now, so signals from the first step are not counted. The error text is read
        // after the second signal of this check, not after the first.
        QSignalSpy allowedChanged(solver.get(), &CaseClashConflictSolver::allowedToRenameChanged);
        solver->checkIfAllowedToRename();
        QTRY_VERIFY_WITH_TIMEOUT(allowedChanged.count() >= 2, 20000);
        QVERIFY(!solver->allowedToRename());
        QCOMPARE(solver->errorString(), error);
    }

    void takenNameLeavesEverythingAlone()
    {
        ClashFixture c;
        QVERIFY2(c.f.setupError().isEmpty(), qPrintable(c.f.setupError()));
        c.f.writeFile(SyncEngineFixture::Side::Server, QStringLiteral("B.txt"), "someone else's");
        auto solver = c.solver();
        QSignalSpy errorChanged(solver.get(), &CaseClashConflictSolver::errorStringChanged);
        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        solver->solveConflict(QStringLiteral("B.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!errorChanged.isEmpty(), 20000);
        QCOMPARE(solver->errorString(),
            QStringLiteral("Cannot rename file because a file with the same name already exists on the server. Please "
                           "pick another name."));
        QVERIFY(!solver->allowedToRename());
        // No MOVE at all shows that the name was looked up beforehand; the refusal does not come
        // from the server turning down a rename.
        QCOMPARE(c.f.requestCount("MOVE"), 0);
        QVERIFY(c.conflictCopyExists());
        QVERIFY(c.conflictRecordExists());
        QCOMPARE(done.count(), 0);

        // Another name works afterwards.
        QSignalSpy doneAgain(solver.get(), &CaseClashConflictSolver::done);
        // Uses the same solver, so the refused attempt must not leave behind a state that blocks a
        // new one. The spy above is new and counts this attempt only.
        solver->solveConflict(QStringLiteral("C.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!doneAgain.isEmpty(), 20000);
        QVERIFY(c.f.server().stat(c.f.user(), QStringLiteral("C.txt")));
        QVERIFY(!c.conflictCopyExists());
    }

    void aFailedCheckIsAnErrorNotAFreeName_data()
    {
        QTest::addColumn<QString>("faultPath"); // which check fails
        QTest::addColumn<int>("status");
        QTest::newRow("check of the new name, 503") << QStringLiteral(".*/B\\.txt") << 503;
        QTest::newRow("check of the new name, 500") << QStringLiteral(".*/B\\.txt") << 500;
        QTest::newRow("check of the clashing file, 500") << QStringLiteral(".*/A\\.txt") << 500;
    }
    void aFailedCheckIsAnErrorNotAFreeName()
    {
        QFETCH(QString, faultPath);
        QFETCH(int, status);
        ClashFixture c;
        QVERIFY2(c.f.setupError().isEmpty(), qPrintable(c.f.setupError()));
        // The rows that break the lookup of B.txt put a real B.txt on the server. If the failed
        // lookup were taken for a free name, that file would be at risk, and its content is
        // compared at the end.
        const bool nameTaken = faultPath.contains(QLatin1Char('B'));
        if (nameTaken)
            c.f.writeFile(SyncEngineFixture::Side::Server, QStringLiteral("B.txt"), "someone else's");
        DevServerFault fault;
        fault.verb = "PROPFIND";
        fault.pathPattern = faultPath;
        fault.status = status;
        // Keeps the fault in force for each matching request, so a retry can't slip through.
        fault.count = -1;
        c.f.server().addFault(fault);

        auto solver = c.solver();
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        solver->solveConflict(QStringLiteral("B.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty() || !done.isEmpty(), 20000);
        QCOMPARE(done.count(), 0);
        // Only a 404 means "free" or "gone": a failed check is reported, nothing moved.
        QCOMPARE(c.f.requestCount("MOVE"), 0);
        // The status that came back goes into the text, so a 503 reads "(error 503)".
        QCOMPARE(solver->errorString(),
            QStringLiteral("Could not check the name on the server (error %1). Please try again later.").arg(status));
        if (nameTaken)
            QCOMPARE(c.f.server().fileContent(c.f.user(), QStringLiteral("B.txt")), QByteArray("someone else's"));
        QCOMPARE(c.f.server().fileContent(c.f.user(), QStringLiteral("A.txt")), QByteArray("upper"));
        QVERIFY(c.conflictCopyExists());
        QVERIFY(c.conflictRecordExists());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("error");
        // The solver has to signal failed here without giving an error text.
        QTest::newRow("clashing file no longer on the server") << "gone" << QString();
        QTest::newRow("MOVE refused")
            << "move" << QStringLiteral("Could not rename file. Please make sure you are connected to the server.");
    }
    void failures()
    {
        QFETCH(QString, case_);
        QFETCH(QString, error);

        ClashFixture c;
        QVERIFY2(c.f.setupError().isEmpty(), qPrintable(c.f.setupError()));
        if (case_ == QLatin1String("gone")) {
            QVERIFY(c.f.server().remove(c.f.user(), QStringLiteral("A.txt")));
        } else {
            DevServerFault fault;
            // Only MOVE fails. The lookups before it must succeed, or the solver would stop
            // earlier with a different error.
            fault.verb = "MOVE";
            fault.status = 500;
            c.f.server().addFault(fault);
        }
        auto solver = c.solver();
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        solver->solveConflict(QStringLiteral("B.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 20000);
        QCOMPARE(done.count(), 0);
        QCOMPARE(solver->errorString(), error);
        // Nothing local is lost when the server step fails.
        QVERIFY(c.conflictCopyExists());
        QVERIFY(c.conflictRecordExists());
    }

    void namesOutsideTheFolderAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << QStringLiteral("../B.txt");
        // Goes into x, back out of it, and then one level above the folder, so looking only at the
        // start of the name is not enough to catch it.
        QTest::newRow("deeper parent") << QStringLiteral("x/../../B.txt");
        QTest::newRow("absolute") << QStringLiteral("/B.txt");
        QTest::newRow("dot-dot") << QStringLiteral("..");
        QTest::newRow("empty") << QString();
    }
    // The refusal is immediate: the state is checked right after the call without waiting. The
    // remote folder is "Photos" so that "../B.txt" would land outside it, at the account root.
    void namesOutsideTheFolderAreRefused()
    {
        QFETCH(QString, name);
        ClashFixture c(QStringLiteral("Photos"));
        QVERIFY2(c.f.setupError().isEmpty(), qPrintable(c.f.setupError()));
        auto solver = c.solver();
        solver->solveConflict(name);
        QVERIFY(!solver->allowedToRename());
        QVERIFY(!solver->errorString().isEmpty());
        // An empty request log shows that the name was turned down before the server was asked
        // anything.
        QCOMPARE(c.f.requests().size(), 0);
        QVERIFY(c.conflictCopyExists());
    }
};

QTEST_GUILESS_MAIN(TestCaseClashConflictSolver)
#include "testcaseclashconflictsolver.moc"
