// Encrypted folders with suffix placeholders, through the engine against the development
// server: placeholders under plain names that decrypt when pinned, and the tests every
// plug-in runs (syncencryptionvfstest.h).

#include "syncencryptionvfstest.h"

using namespace TBK;

// Checks that a file in an encrypted folder shows up locally under its plain name plus the suffix,
// and that pinning it brings the decrypted content. The base class supplies the fixture and
// helpers, and plugin() names the plug-in. Two syncs are needed: the first creates the
// placeholder, the second acts on the pin.
class TestSyncEncryptionVfsSuffix : public SyncEncryptionVfsTest
{
    Q_OBJECT

    Vfs::Mode plugin() const override { return Vfs::WithSuffix; }

private slots:
    void suffixPlaceholdersUsePlainNamesAndDecryptWhenPinned()
    {
        QVERIFY(useVfs(Vfs::WithSuffix));
        const QString serverName = addServerFile(QStringLiteral("report.txt"), "the secret report");
        QVERIFY(!serverName.isEmpty());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const QString placeholder = _f->localRoot() + QStringLiteral("Secret/report.txt") + suffix;
        QCOMPARE(readLocal(placeholder), QByteArray(" "));
        QCOMPARE(QDir(_f->localRoot() + QStringLiteral("Secret")).entryList(QDir::Files),
            QStringList {QStringLiteral("report.txt") + suffix});

        // Pinning addresses the placeholder by its suffixed name; after the sync, neither that
        // name nor the random server name may remain on disk.
        QVERIFY(_vfs->setPinState(QStringLiteral("Secret/report.txt") + suffix, PinState::AlwaysLocal));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Secret/report.txt")), QByteArray("the secret report"));
        QVERIFY(!QFile::exists(placeholder));
        QVERIFY(!QFile::exists(_f->localRoot() + QStringLiteral("Secret/") + serverName));
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryptionVfsSuffix)
#include "testsyncencryptionvfssuffix.moc"
