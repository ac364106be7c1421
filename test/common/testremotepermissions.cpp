/*
 * Checks how permission letters from the server and from the journal become a RemotePermissions
 * value and turn back into text, and which words a SyncFileStatus gives to the socket API. Server
 * letters may come in any order, but the stored text has one fixed order, so equal permissions
 * give equal bytes. A null value means that nothing is known, while a single space stands for
 * permissions known to be empty. Each server row is parsed with both kinds of property map, and
 * its stored text is read back to confirm that nothing is lost.
 */
#include "remotepermissions.h"
#include "syncfilestatus.h"

#include <QtTest>

using namespace TBK;
using Algo = RemotePermissions::MountedPermissionAlgorithm;

class TestRemotePermissions : public QObject
{
    Q_OBJECT

private slots:
    void nullAndKnownEmptyDiffer()
    {
        QVERIFY(RemotePermissions().isNull());
        QVERIFY(RemotePermissions::fromDbValue(QByteArray()).isNull());

        // The space keeps "no permissions" apart from "not known", which is null and has no
        // letters either. Dropping it would make the two the same after a round trip.
        const auto none = RemotePermissions::fromDbValue(" ");
        QVERIFY(!none.isNull());
        QCOMPARE(none.toDbValue(), QByteArray(" "));
        QVERIFY(none != RemotePermissions());
    }

    // The rows differ in letter order, unknown letters and the treatment of M.
    void serverLetters_data()
    {
        QTest::addColumn<QString>("letters");
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<QString>("isMountRoot"); // "<absent>" when the property is missing
        QTest::addColumn<QByteArray>("dbValue");

        const int adjust = int(Algo::AdjustByMountRoot);
        const int lettersOnly = int(Algo::LettersOnly);
        QTest::newRow("table order kept") << "WDNVCK" << adjust << "<absent>" << QByteArray("WDNVCK");
        QTest::newRow("reordered into table order") << "KCVNDW" << adjust << "<absent>" << QByteArray("WDNVCK");
        // G has no place in the table and is dropped, and the rest is sorted: "RGDNVW" becomes
        // "WDNVR".
        QTest::newRow("unknown letter ignored") << "RGDNVW" << adjust << "<absent>" << QByteArray("WDNVR");
        // With AdjustByMountRoot, M turns into m unless is-mount-root is "true", so both a missing
        // property and "false" give "RSm". LettersOnly leaves M as it is without looking at the
        // property.
        QTest::newRow("M inside a group folder") << "SRM" << adjust << "<absent>" << QByteArray("RSm");
        QTest::newRow("M with is-mount-root false") << "SRM" << adjust << "false" << QByteArray("RSm");
        QTest::newRow("M at the mount root") << "SRM" << adjust << "true" << QByteArray("RSM");
        QTest::newRow("letters only keeps M") << "SRM" << lettersOnly << "<absent>" << QByteArray("RSM");
        QTest::newRow("empty server text is known") << "" << adjust << "<absent>" << QByteArray(" ");
    }

    void serverLetters()
    {
        QFETCH(QString, letters);
        QFETCH(int, algorithm);
        QFETCH(QString, isMountRoot);
        QFETCH(QByteArray, dbValue);

        QMap<QString, QString> props;
        QVariantMap variantProps;
        // For "<absent>" both maps stay empty, which is a different case from a property holding
        // "false".
        if (isMountRoot != QLatin1String("<absent>")) {
            props.insert(QStringLiteral("is-mount-root"), isMountRoot);
            variantProps.insert(QStringLiteral("is-mount-root"), isMountRoot);
        }
        const auto fromStrings = RemotePermissions::fromServerString(letters, Algo(algorithm), props);
        const auto fromVariants = RemotePermissions::fromServerString(letters, Algo(algorithm), variantProps);
        QCOMPARE(fromStrings.toDbValue(), dbValue);
        QCOMPARE(fromVariants.toDbValue(), dbValue);
        QCOMPARE(fromStrings.toString(), QString::fromLatin1(dbValue));
        // What the journal stores reads back as the same value.
        QCOMPARE(RemotePermissions::fromDbValue(fromStrings.toDbValue()), fromStrings);
    }

    // Taking away the last permission leaves the value known and empty, not null.
    void setAndUnset()
    {
        RemotePermissions p;
        p.setPermission(RemotePermissions::PermWrite);
        QVERIFY(!p.isNull());
        QVERIFY(p.hasPermission(RemotePermissions::PermWrite));
        QVERIFY(!p.hasPermission(RemotePermissions::PermDelete));
        p.unsetPermission(RemotePermissions::PermWrite);
        QVERIFY(!p.isNull());
        QCOMPARE(p.toDbValue(), QByteArray(" "));
    }

    void socketApiWords_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("word");

        QTest::newRow("none") << int(SyncFileStatus::TagNone) << false << "NOP";
        // Sharing adds "+SWM" to the word, except for TagNone, which stays plain "NOP".
        QTest::newRow("none shared has no suffix") << int(SyncFileStatus::TagNone) << true << "NOP";
        QTest::newRow("syncing") << int(SyncFileStatus::TagSyncing) << false << "SYNC";
        QTest::newRow("syncing shared") << int(SyncFileStatus::TagSyncing) << true << "SYNC+SWM";
        QTest::newRow("warning") << int(SyncFileStatus::TagWarning) << false << "IGNORE";
        QTest::newRow("up to date shared") << int(SyncFileStatus::TagUpToDate) << true << "OK+SWM";
        QTest::newRow("error") << int(SyncFileStatus::TagError) << false << "ERROR";
        QTest::newRow("excluded") << int(SyncFileStatus::TagExcluded) << false << "IGNORE";
        // 42 matches no tag, so the word is empty, yet the shared suffix is still added and stands
        // alone in the next row.
        QTest::newRow("out of range") << 42 << false << "";
        QTest::newRow("out of range shared") << 42 << true << "+SWM";
    }

    void socketApiWords()
    {
        QFETCH(int, tag);
        QFETCH(bool, shared);
        QFETCH(QString, word);

        // The tag travels through the table as an int, and the cast lets a number outside the enum
        // reach the class.
        SyncFileStatus status(static_cast<SyncFileStatus::SyncFileStatusTag>(tag));
        status.setShared(shared);
        QCOMPARE(status.toSocketAPIString(), word);
    }

    void defaultStatus()
    {
        const SyncFileStatus status;
        QCOMPARE(status.tag(), SyncFileStatus::TagNone);
        QVERIFY(!status.shared());
    }
};

QTEST_GUILESS_MAIN(TestRemotePermissions)
#include "testremotepermissions.moc"
