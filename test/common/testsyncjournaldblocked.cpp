// The journal of a folder that another client still holds: opening it waits out SQLite's
// busy time-out and the retries (well over a minute, which is why this test has a program
// of its own), fails, and leaves the journal as it was.

#include "journaltestsupport.h"
#include "syncjournaldb.h"

#include <QtTest>

using namespace TBK;
using namespace JournalTest;

class TestSyncJournalDbLocked : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _path;
    std::unique_ptr<SyncJournalDb> _db;

private slots:
    void init()
    {
        QVERIFY(_dir.isValid());
        _path = _dir.filePath(QStringLiteral(".sync_%1.db").arg(QTest::currentTestFunction()));
        _db = std::make_unique<SyncJournalDb>(_path);
    }

    void cleanup() { _db.reset(); }

    void lockedJournalIsKept()
    {
        QVERIFY(_db->setFileRecord(makeRecord("precious")).isValid());
        _db->close();

        // Another process holds the journal: a client still running on the same folder.
        {
            RawDb other(_path);
            QVERIFY(other.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;"));
            QVERIFY(other.exec("SELECT count(*) FROM version;"));

            // SQLite's busy time-out and the retries are waited out once: the open fails.
            SyncJournalDb second(_path);
            QVERIFY(!second.open());
            QVERIFY(QFile::exists(_path));
        }

        SyncJournalFileRecord rec;
        QVERIFY(_db->getFileRecord(QByteArray("precious"), &rec));
        QVERIFY(rec.isValid());
    }
};

QTEST_GUILESS_MAIN(TestSyncJournalDbLocked)
#include "testsyncjournaldblocked.moc"
