// End to end: runs of the real dravik_drivecmd program against the development server,
// both as processes on loopback, that meet a server that fails: nothing the user has is
// lost and the next run finishes the work. (Runs killed part-way: testdrivecmdkilled.)

#include "drivecmdtest.h"

using namespace DriveCmdTest;

class TestDriveCmdFaults : public StepTest
{
    Q_OBJECT

private slots:
    void serverFaults_data()
    {
        QTest::addColumn<QStringList>("steps");
        // The files of a failed bulk upload go up one by one in the next run, in the same
        // invocation or the next one, however often the bulk endpoint fails.
        QTest::newRow("a failed bulk upload asks for another run")
            << QStringList {"capability dav/bulkupload \"1.0\"", "A put a.txt a", "A put b.txt b", "A put c.txt c",
                   "fault POST .*/bulk/? -1 503 0", "sync A --max-sync-retries 3", "sent POST /remote.php/dav/bulk 503",
                   "sent PUT /c.txt 201", "same A", "has server c.txt c"};
        QTest::newRow("a failed bulk upload, the next invocation") << QStringList {"capability dav/bulkupload \"1.0\"",
            "A put a.txt a", "A put b.txt b", "fault POST .*/bulk/? -1 503 0", "sync! A --max-sync-retries 0",
            "sent POST /remote.php/dav/bulk 503", "sync A --max-sync-retries 0", "sent PUT /a.txt 201",
            "sent PUT /b.txt 201", "same A"};
        // --silent shows no log at all, but a run that fails still says so and why.
        QTest::newRow("silent: no log, failures still shown")
            << QStringList {"A put a.txt a", "sync A -s", "lacks pellaris.", "has server a.txt a", "A put b.txt b",
                   "fault PUT .*/b\\.txt 1 503 0", "sync! A -s --max-sync-retries 0", "lacks pellaris.",
                   "output The sync did not complete.", "output b.txt: "};
        QTest::newRow("uploads answered 503 for a while")
            << QStringList {"A put a.txt a", "A put b.txt b", "fault PUT .*/a\\.txt 1 503 0",
                   "sync! A --max-sync-retries 0", "sent PUT a.txt 503", "output The sync did not complete.",
                   "output a.txt: ", "has A a.txt a", "has A b.txt b", "settle A", "has server a.txt a"};
        QTest::newRow("a download cut off in the middle of its body")
            << QStringList {"server big big.bin 8", "server put s.txt s", "fault GET .*/big\\.bin 1 0 0 2000000",
                   "sync~ A", "has A s.txt s", "settle A", "conflicts A big.bin 0"};
        QTest::newRow("listings answered 503 for a while")
            << QStringList {"server mkdir d", "server put d/x.txt x", "A put l.txt l", "fault PROPFIND .*/d/? 1 503 0",
                   "sync~ A", "has A l.txt l", "settle A", "has A d/x.txt x"};
    }

    void serverFaults()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }
};

QTEST_GUILESS_MAIN(TestDriveCmdFaults)
#include "testdrivecmdfaults.moc"
