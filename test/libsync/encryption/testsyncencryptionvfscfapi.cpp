// Encrypted folders with Cloud Files placeholders, through the engine against the
// development server: hydration that decrypts the stream and keeps the placeholder when
// the content does not verify, and the tests every plug-in runs (syncencryptionvfstest.h).

#include "syncencryptionvfstest.h"

using namespace TBK;
namespace CfApi = TBK::Platform::CloudFiles;

// Checks on-demand hydration of an encrypted file, once with the content intact and once with it
// altered on the server. The base class supplies the fixture and the helpers, and plugin() tells
// it which plug-in this class stands for. A sync first creates the placeholder, then a direct
// hydration request starts a transfer whose outcome is polled. Success must leave the plain
// content on disk, while failure must leave placeholder, journal record and zeroed data as they
// were, plus one failure signal.
class TestSyncEncryptionVfsCfApi : public SyncEncryptionVfsTest
{
    Q_OBJECT

    Vfs::Mode plugin() const override { return Vfs::WindowsCfApi; }

private slots:
    void cloudFilesHydrationDecrypts_data()
    {
        QTest::addColumn<bool>("tamper");
        QTest::newRow("intact") << false;
        QTest::newRow("tampered content") << true;
    }

    void cloudFilesHydrationDecrypts()
    {
        QFETCH(bool, tamper);
        QVERIFY(useVfs(Vfs::WindowsCfApi));
        QByteArray content(100 * 1000 + 7, Qt::Uninitialized);
        // The letters repeat after 169 bytes, not 26, because i / 13 shifts the sequence by one
        // more letter every 13 bytes; misplaced blocks then show up in the comparison.
        for (int i = 0; i < content.size(); ++i)
            content[i] = char('a' + (i * 7 + i / 13) % 26);
        const QString serverName = addServerFile(QStringLiteral("big.txt"), content);
        QVERIFY(!serverName.isEmpty());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const QString local = _f->localRoot() + QStringLiteral("Secret/big.txt");
        QVERIFY(_vfs->isDehydratedPlaceholder(local));
        QCOMPARE(QFileInfo(local).size(), qint64(content.size()));

        if (tamper) {
            // The same size, one bit changed in the middle: only the tag can tell.
            QByteArray blob = _f->server().fileContent(_f->user(), QStringLiteral("Secret/") + serverName);
            blob[blob.size() / 2] = char(blob[blob.size() / 2] ^ 0x01);
            QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Secret/") + serverName, blob));
        }
        // The spy has to exist before the transfer starts, or an early failure signal would be
        // missed.
        QSignalSpy failure(_vfs.data(), &Vfs::failureHydrating);
        const qint64 transfer = CfApi::hydrate(local);
        QVERIFY(transfer != 0);
        const auto outcome = waitForHydration(transfer);
        if (!tamper) {
            QCOMPARE(outcome.state, CfApi::HydrationOutcome::Hydrated);
            QCOMPARE(readLocal(local), content);
            QVERIFY(!_vfs->isDehydratedPlaceholder(local));
            QTRY_VERIFY(!_vfs->isHydrating());
            QCOMPARE(failure.count(), 0);
            return;
        }
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Failed);
        QVERIFY(_vfs->isDehydratedPlaceholder(local));
        QCOMPARE(readLocal(local), QByteArray(content.size(), '\0'));
        // The plug-in's state and its signal are polled, as they may lag behind the outcome that
        // was just read.
        QTRY_VERIFY(!_vfs->isHydrating());
        QTRY_COMPARE(failure.count(), 1);
        QVERIFY2(failure.first().at(2).toString().contains(QLatin1String("decrypted")),
            qPrintable(failure.first().at(2).toString()));
        SyncJournalFileRecord record;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Secret/big.txt"), &record));
        QCOMPARE(record._type, DOdadEnums::ItemTypeVirtualFile);
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryptionVfsCfApi)
#include "testsyncencryptionvfscfapi.moc"
