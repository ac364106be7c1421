// Long secrets in the real credential store (the Secret Service of the test
// session), stored as a series of entries.

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "config/keychainchunk.h"
#include "config/theme.h"

#include "logcapture.h"
#include "rawkeychain.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <qt5keychain/keychain.h>

using namespace TBK;

namespace {

QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = char('a' + (i * 7 + i / 2048) % 26);
    }
    return data;
}

QString prefixed(const QString &key)
{
    return QCoreApplication::applicationName() + QLatin1Char('_') + key;
}

QString chunkName(const QString &key, int index)
{
    return index == 0 ? key : key + QLatin1Char('.') + QString::number(index);
}

int storedChunks(const QString &fullKey)
{
    int count = 0;
    for (int i = 0; i < KeychainChunk::MaxChunks + 1; ++i) {
        if (RawKeychain::read(chunkName(fullKey, i)) == QKeychain::NoError) {
            count = i + 1;
        }
    }
    return count;
}

bool writeValue(const QString &key, const QByteArray &data)
{
    KeychainChunk::WriteJob job(key, data);
    job.setAutoDelete(false);
    return job.exec();
}

} // namespace

class TestKeychainChunk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Dravik Derod"));
        if (RawKeychain::write(QStringLiteral("probe"), "x") == false) {
            QFAIL("No credential store: run the tests with tools/run-tests.sh");
        }
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("entries");
        QTest::newRow("one byte") << 1 << 1;
        QTest::newRow("exactly one chunk") << 2048 << 1;
        QTest::newRow("one byte into the second") << 2049 << 2;
        QTest::newRow("ten full chunks") << 20480 << 10;
    }

    void roundTrip()
    {
        QFETCH(int, size);
        QFETCH(int, entries);
        const QString key = QStringLiteral("roundtrip-%1").arg(size);
        const QByteArray data = pattern(size);

        auto writer = new KeychainChunk::WriteJob(key, data);
        QSignalSpy written(writer, &KeychainChunk::WriteJob::finished);
        QPointer<KeychainChunk::WriteJob> guard(writer);
        writer->start();
        QVERIFY(written.wait(20000));
        QCOMPARE(written.first().first().value<KeychainChunk::WriteJob *>(), writer);
        QCOMPARE(writer->error(), QKeychain::NoError);
        QTRY_VERIFY(guard.isNull()); // deletes itself after finishing

        QCOMPARE(storedChunks(prefixed(key)), entries);

        auto reader = new KeychainChunk::ReadJob(key);
        QByteArray readBack;
        QKeychain::Error error = QKeychain::OtherError;
        connect(reader, &KeychainChunk::ReadJob::finished, this, [&](KeychainChunk::ReadJob *job) {
            readBack = job->binaryData();
            error = job->error();
        });
        reader->start();
        QTRY_COMPARE_WITH_TIMEOUT(error, QKeychain::NoError, 20000);
        QCOMPARE(readBack.size(), data.size());
        QCOMPARE(readBack, data);
    }

    void shorterValueLeavesNoOlderChunks()
    {
        const QString key = QStringLiteral("shrinking");
        QVERIFY(writeValue(key, pattern(5000)));
        QCOMPARE(storedChunks(prefixed(key)), 3);

        QVERIFY(writeValue(key, "short"));
        QCOMPARE(storedChunks(prefixed(key)), 1);

        KeychainChunk::ReadJob reader(key);
        reader.setAutoDelete(false);
        QVERIFY(reader.exec());
        QCOMPARE(reader.binaryData(), QByteArray("short"));
        QCOMPARE(reader.textData(), QStringLiteral("short"));
    }

    void tooLongValueIsCutAfterTenChunks()
    {
        const QString key = QStringLiteral("too-long");
        const QByteArray data = pattern(20481);
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("Maximum chunk count exceeded while writing")));
        QVERIFY(writeValue(key, data));
        QCOMPARE(storedChunks(prefixed(key)), 10);

        // Ten entries read back whole; reading stops there.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Maximum chunk count for")));
        KeychainChunk::ReadJob reader(key);
        reader.setAutoDelete(false);
        QVERIFY(reader.exec());
        QCOMPARE(reader.binaryData(), data.left(20480));
    }

    void missingValue()
    {
        KeychainChunk::ReadJob reader(QStringLiteral("never-written"));
        reader.setAutoDelete(false);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Unable to read")));
        QVERIFY(!reader.exec());
        QCOMPARE(reader.error(), QKeychain::EntryNotFound);
        QVERIFY(reader.binaryData().isEmpty());
    }

    void deleteRemovesTheWholeSeries()
    {
        const QString key = QStringLiteral("to-delete");
        QVERIFY(writeValue(key, pattern(5000)));
        QCOMPARE(storedChunks(prefixed(key)), 3);

        KeychainChunk::DeleteJob deleter(key);
        deleter.setAutoDelete(false);
        QVERIFY(deleter.exec());
        QCOMPARE(deleter.error(), QKeychain::NoError);
        QCOMPARE(storedChunks(prefixed(key)), 0);
    }

    void deletingAMissingValueIsQuiet()
    {
        // Saving a proxy without a password removes one that was never stored. The store
        // calls the removal of nothing a success: that must not walk the whole series
        // and warn of its maximum.
        LogCapture log;
        KeychainChunk::DeleteJob deleter(QStringLiteral("never-stored"));
        deleter.setAutoDelete(false);
        QVERIFY(!deleter.exec());
        QCOMPARE(deleter.error(), QKeychain::EntryNotFound);
        QVERIFY2(log.count(QStringLiteral("chunk")) == 0 && log.count(QStringLiteral("Unable")) == 0,
            qPrintable(log.messages().join(QLatin1Char('\n'))));
    }

    void emptyValueFinishesAtOnce()
    {
        // Nothing to write still removes an older value and ends the blocking run.
        const QString key = QStringLiteral("emptied");
        QVERIFY(writeValue(key, "something"));
        QVERIFY(writeValue(key, QByteArray()));
        QCOMPARE(storedChunks(prefixed(key)), 0);
    }

    void accountBoundNamesAndMigration()
    {
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example/dav")));
        account->setProperty("id", QStringLiteral("7"));
        const QString url = account->url().toString();

        KeychainChunk::WriteJob writer(account->url(), account->id(), QStringLiteral("alice_cert"), pattern(3000));
        writer.setAutoDelete(false);
        QVERIFY(writer.exec());
        const QString withId = AbstractCredentials::keychainKey(url, QStringLiteral("alice_cert"), QStringLiteral("7"));
        QVERIFY(withId.endsWith(QLatin1String("/:7")));
        QCOMPARE(RawKeychain::read(withId), QKeychain::NoError);
        QCOMPARE(RawKeychain::read(
                     AbstractCredentials::keychainKey(url, QStringLiteral("alice_cert.1"), QStringLiteral("7"))),
            QKeychain::NoError);

        // An entry of the older naming, without the account id, is read only with the migration flag.
        const QString legacy = AbstractCredentials::keychainKey(url, QStringLiteral("alice_cert"), QString());
        QVERIFY(RawKeychain::write(legacy, "legacy"));
        KeychainChunk::ReadJob migrating(account->url(), account->id(), QStringLiteral("alice_cert"), true);
        migrating.setAutoDelete(false);
        QVERIFY(migrating.exec());
        QCOMPARE(migrating.binaryData(), QByteArray("legacy"));

        KeychainChunk::ReadJob current(account->url(), account->id(), QStringLiteral("alice_cert"), false);
        current.setAutoDelete(false);
        QVERIFY(current.exec());
        QCOMPARE(current.binaryData(), pattern(3000));

        KeychainChunk::DeleteJob deleteLegacy(account->url(), account->id(), QStringLiteral("alice_cert"), true);
        deleteLegacy.setAutoDelete(false);
        QVERIFY(deleteLegacy.exec());
        QCOMPARE(RawKeychain::read(legacy), QKeychain::EntryNotFound);
        QCOMPARE(RawKeychain::read(withId), QKeychain::NoError);
    }
};

QTEST_GUILESS_MAIN(TestKeychainChunk)
#include "testkeychainchunk.moc"
