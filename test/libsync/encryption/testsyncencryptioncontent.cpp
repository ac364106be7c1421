// The content upload of a file in an encrypted folder that fails once the file's new key
// is in the metadata, through the engine against the development server: an error status,
// a full quota, a cut connection, another computer's change, and an answer lost after the
// server stored the bytes; every file stays readable on both computers.

#include "syncencryptiontest.h"

using namespace TBK;

class TestSyncEncryptionContent : public SyncEncryptionTest
{
    Q_OBJECT

public:
    /// How the content upload of a file fails once its new key is stored in the metadata.
    enum class ContentUpload {
        Status500,
        Status507,
        Cut, // the connection closes part-way through every request body
        ChangedElsewhere, // another computer stored the file after discovery: 412
        AnswerLost, // stored, but the answer is lost: Qt sends again and gets 412
        AnswerLostCheckFails, // as AnswerLost, and the read-back of the tag gets a 503
        AnswerLostWholeFile, // as AnswerLost, and the server ignores the read-back's range
        NewNameElsewhere, // another computer stored a new file of the same name
    };
    Q_ENUM(ContentUpload)

private slots:
    void failedContentUploadLeavesEveryFileReadable_data()
    {
        QTest::addColumn<ContentUpload>("how");
        QTest::newRow("500") << ContentUpload::Status500;
        QTest::newRow("507, quota full") << ContentUpload::Status507;
        QTest::newRow("connection cut") << ContentUpload::Cut;
        QTest::newRow("changed on another computer after discovery, 412") << ContentUpload::ChangedElsewhere;
        // The mirror case: the server holds the new bytes, so the new key must stay.
        QTest::newRow("stored, the answer lost") << ContentUpload::AnswerLost;
        // A read-back that cannot tell is no proof that the server lacks the new bytes.
        QTest::newRow("stored, the answer lost, the read-back fails") << ContentUpload::AnswerLostCheckFails;
        QTest::newRow("stored, the answer lost, the read-back's range ignored") << ContentUpload::AnswerLostWholeFile;
        QTest::newRow("a new name saved on two computers at once") << ContentUpload::NewNameElsewhere;
    }

    void failedContentUploadLeavesEveryFileReadable()
    {
        // The metadata with the file's new key is stored under the folder's lock before the
        // content goes up. When the content does not reach the server, the lock is released
        // with rollback: no document names a key for bytes the server does not hold. A new
        // computer reads every file at once, the other computer goes on syncing, and this
        // one brings its version up at the next sync.
        QFETCH(ContentUpload, how);
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "a");
        writeLocal(local + QStringLiteral("Secret/b.txt"), "b: before");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto other = secondClient();
        QVERIFY(other);
        QVERIFY(other->sync());
        QCOMPARE(readLocal(other->root() + QStringLiteral("Secret/b.txt")), QByteArray("b: before"));

        const bool newName = how == ContentUpload::NewNameElsewhere;
        const QString name = newName ? QStringLiteral("Secret/n.txt") : QStringLiteral("Secret/b.txt");
        const QByteArray mine = newName ? "n: from this computer" : "b: from this computer";
        const QByteArray theirs = newName ? "n: from the other computer" : "b: from the other computer";
        writeLocal(local + name, mine);
        DevServerFault fault;
        fault.verb = "PUT";
        fault.pathPattern = QStringLiteral(".*/remote.php/dav/files/alice/Secret/[0-9a-f]{32}");
        fault.count = -1;
        switch (how) {
        case ContentUpload::Status500:
            fault.status = 500;
            break;
        case ContentUpload::Status507:
            fault.status = 507;
            break;
        case ContentUpload::Cut:
            fault.dropAfterBytes = 10;
            break;
        case ContentUpload::AnswerLost:
        case ContentUpload::AnswerLostCheckFails:
        case ContentUpload::AnswerLostWholeFile: {
            fault.dropAnswer = true;
            fault.count = 1;
            if (how == ContentUpload::AnswerLost)
                break;
            DevServerFault check;
            check.verb = "GET";
            check.pathPattern = fault.pathPattern;
            check.count = 1;
            if (how == ContentUpload::AnswerLostCheckFails)
                check.status = 503;
            else
                check.ignoreRange = true;
            _f->server().addFault(check);
            break;
        }
        case ContentUpload::ChangedElsewhere:
        case ContentUpload::NewNameElsewhere: {
            // The other computer's whole run falls between this one's discovery and upload.
            auto once = std::make_shared<bool>(false);
            connect(&_f->engine(), &SyncEngine::aboutToPropagate, this, [&, once](SyncFileItemVector &) {
                if (std::exchange(*once, true))
                    return;
                writeLocal(other->root() + name, theirs);
                QVERIFY(other->syncDuringAnotherRun());
            });
            break;
        }
        }
        if (fault.status || fault.dropAfterBytes >= 0 || fault.dropAnswer)
            _f->server().addFault(fault);
        _f->runSync();
        _f->server().clearFaults();
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        QVERIFY(_f->server().e2eeLockToken(id).isEmpty());
        QVERIFY(_f->journal().e2EeLockedFolders().isEmpty());

        // What the server holds now: the version it got, readable by a new computer.
        QByteArray onServer = "b: before";
        if (how == ContentUpload::ChangedElsewhere || newName)
            onServer = theirs;
        else if (how == ContentUpload::AnswerLost || how == ContentUpload::AnswerLostCheckFails ||
            how == ContentUpload::AnswerLostWholeFile)
            onServer = mine;
        {
            auto fresh = secondClient();
            QVERIFY(fresh);
            QVERIFY2(fresh->sync(), "a new computer cannot read the folder after the failed upload");
            QCOMPARE(readLocal(fresh->root() + name), onServer);
            QCOMPARE(readLocal(fresh->root() + QStringLiteral("Secret/a.txt")), QByteArray("a"));
        }
        QVERIFY2(other->sync(), "the other computer is stuck after the failed upload");
        QCOMPARE(readLocal(other->root() + name), onServer);

        // This computer's next runs bring its version up (beside theirs, as a conflict copy).
        for (int run = 0; run < 3; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
        }
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto mineHere = filesBelow(local);
        QVERIFY2(mineHere.values().contains(mine), "this computer's version is lost");
        for (const auto &path : mineHere.keys()) {
            if (Utility::isConflictFile(path))
                mineHere.remove(path); // conflict copies stay on the computer that made them
        }
        auto fresh = secondClient();
        QVERIFY(fresh);
        QVERIFY(fresh->sync());
        QCOMPARE(filesBelow(fresh->root()), mineHere);
        QVERIFY(other->sync());
        QCOMPARE(filesBelow(other->root()), mineHere);
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryptionContent)
#include "testsyncencryptioncontent.moc"
