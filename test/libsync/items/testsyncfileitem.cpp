/*
 * Checks the item that describes one path in a sync run, from its defaults and packed fields to
 * its place in the sort order. Items are filled from two sources, the property map of a server
 * reply and a journal record, and can be written back as a journal record. The data-driven tests
 * pair a table of inputs with one function that builds the item and compares it with the row. The
 * last test pins the mappings between the item's encryption status, the journal's and the API
 * version.
 */
#include "items/syncfileitem.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <random>

using namespace TBK;
using namespace DOdadEnums;
using PropMap = QMap<QString, QString>;

class TestSyncFileItem : public QObject
{
    Q_OBJECT

private slots:
    void defaults()
    {
        SyncFileItem item;
        QCOMPARE(item._type, ItemTypeSkip);
        QCOMPARE(item._affectedItems, 1u);
        QCOMPARE(item._instruction, DODAD_INSTRUCTION_NONE);
        QCOMPARE(item._direction, SyncFileItem::None);
        QCOMPARE(item._status, SyncFileItem::NoStatus);
        QVERIFY(item.isEmpty());
        // The empty item has no path yet. destination() falls back to _file until a rename target
        // is set, and then returns the target.
        item._file = QStringLiteral("a");
        QCOMPARE(item.destination(), QStringLiteral("a"));
        item._renameTarget = QStringLiteral("b");
        QCOMPARE(item.destination(), QStringLiteral("b"));
    }

    // Every status fits its bit field, including the largest one.
    void statusBitField()
    {
        SyncFileItem item;
        // The loop relies on NoStatus being the lowest and Success the highest status. If a value
        // needed more bits than the field has, it would read back as a different number.
        for (int s = SyncFileItem::NoStatus; s <= SyncFileItem::Success; ++s) {
            item._status = static_cast<SyncFileItem::Status>(s);
            QCOMPARE(int(item._status), s);
        }
        // Direction is set first and read again after the type is written, so a write that spills
        // into a neighbouring field would show up.
        item._direction = SyncFileItem::Down;
        item._type = ItemTypeVirtualFileDehydration;
        QCOMPARE(item._direction, SyncFileItem::Down);
        QCOMPARE(item._type, ItemTypeVirtualFileDehydration);
    }

    void views_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("issues");
        QTest::addColumn<bool>("protocol");
        QTest::newRow("restoration with text") << int(SyncFileItem::Restoration) << "restored" << 0 << true << true;
        QTest::newRow("conflict without text") << int(SyncFileItem::Conflict) << "" << 0 << true << false;
        // The status equals that of the plain success below, but the conflict instruction keeps
        // the item out of both views. The instruction therefore matters as well as the status.
        QTest::newRow("resolved conflict")
            << int(SyncFileItem::Success) << "" << int(DODAD_INSTRUCTION_CONFLICT) << false << false;
        QTest::newRow("success") << int(SyncFileItem::Success) << "" << int(DODAD_INSTRUCTION_NEW) << false << true;
        QTest::newRow("soft error") << int(SyncFileItem::SoftError) << "" << 0 << true << false;
        // An error text alone does not bring an item into the protocol: the restoration with text
        // is listed there, this one is not.
        QTest::newRow("ignored with text") << int(SyncFileItem::FileIgnored) << "why" << 0 << true << false;
    }

    void views()
    {
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(int, instruction);
        SyncFileItem item;
        item._status = static_cast<SyncFileItem::Status>(status);
        item._errorString = error;
        item._instruction = static_cast<SyncInstructions>(instruction);
        QTEST(item.showInIssuesTab(), "issues");
        QTEST(item.showInProtocolTab(), "protocol");
    }

    // The folder's content follows the folder directly, whatever the arrival order.
    void ordering()
    {
        // Plain character order would not give this list: '-' and '.' both sort before '/', so
        // "foo-bar" and "foo.txt" would land between "foo" and "foo/bar". The comparison has to
        // rank the separator below every other character used here. The empty path comes first.
        const QStringList sorted {QStringLiteral(""), QStringLiteral("foo"), QStringLiteral("foo/bar"),
            QStringLiteral("foo/bar/z"), QStringLiteral("foo-bar"), QStringLiteral("foo.txt"), QStringLiteral("fooz"),
            QStringLiteral("g")};
        // The vector holds shared pointers and is sorted without a comparator, so the less-than
        // for these pointers must compare the items; ordering by address would fail the check.
        SyncFileItemVector items;
        for (const auto &p : sorted) {
            auto item = SyncFileItemPtr::create();
            item->_file = p;
            items.append(item);
        }
        // The fixed seed repeats the same shuffles on each run, so a failing round can be
        // reproduced.
        std::mt19937 rng(7);
        for (int round = 0; round < 20; ++round) {
            std::shuffle(items.begin(), items.end(), rng);
            std::sort(items.begin(), items.end());
            QStringList got;
            for (const auto &i : items)
                got.append(i->_file);
            QCOMPARE(got, sorted);
        }
        // A rename sorts by where it goes.
        SyncFileItem moved;
        // By its old name "z" this item would come after "b"; by its target "a" it comes before.
        moved._file = QStringLiteral("z");
        moved._renameTarget = QStringLiteral("a");
        SyncFileItem plain;
        plain._file = QStringLiteral("b");
        QVERIFY(moved < plain);
        QVERIFY(!(plain < moved));
        // An item must not be less than itself. std::sort needs a strict ordering, and its
        // behaviour is undefined without one.
        QVERIFY(!(plain < plain));
    }

    void fromProperties_data()
    {
        QTest::addColumn<PropMap>("props");
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<QByteArray>("etag");

        using M = QMap<QString, QString>;
        QTest::newRow("collection ignores size")
            << M {{"resourcetype", "<d:collection/>"}, {"size", "500"}} << int(ItemTypeDirectory) << qint64(0) << false
            << false << qint64(0) << QByteArray();
        // The value is above 4294967296, so parsing it through a 32-bit integer would lose the
        // upper part.
        QTest::newRow("file over 4 GiB keeps its size")
            << M {{"size", "5000000000"}} << int(ItemTypeFile) << qint64(5000000000) << false << false << qint64(0)
            << QByteArray();
        // A number followed by other characters is dropped as a whole; the leading 12 is not used.
        QTest::newRow("garbage size") << M {{"size", "12x"}} << int(ItemTypeFile) << qint64(0) << false << false
                                      << qint64(0) << QByteArray();
        QTest::newRow("negative size") << M {{"size", "-5"}} << int(ItemTypeFile) << qint64(0) << false << false
                                       << qint64(0) << QByteArray();
        // The share types alone mark the item as shared. For such rows fromProperties() also
        // checks that the item's permissions are not null.
        QTest::newRow("share types without permissions")
            << M {{"share-types", "<x:share-type>0</x:share-type>"}} << int(ItemTypeFile) << qint64(0) << true << false
            << qint64(0) << QByteArray();
        QTest::newRow("encrypted only when exactly 1") << M {{"is-encrypted", "true"}} << int(ItemTypeFile) << qint64(0)
                                                       << false << false << qint64(0) << QByteArray();
        QTest::newRow("encrypted") << M {{"is-encrypted", "1"}} << int(ItemTypeFile) << qint64(0) << false << true
                                   << qint64(0) << QByteArray();
        // A date that cannot be parsed leaves the time at 0.
        QTest::newRow("bad date") << M {{"getlastmodified", "yesterday"}} << int(ItemTypeFile) << qint64(0) << false
                                  << false << qint64(0) << QByteArray();
        // The weak marker W/, the quotes and the "-gzip" ending are all removed, leaving abc. The
        // date is converted to seconds since 1970 in UTC.
        QTest::newRow("date and weak etag")
            << M {{"getlastmodified", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"getetag", "W/\"abc-gzip\""}}
            << int(ItemTypeFile) << qint64(0) << false << false << qint64(784111777) << QByteArray("abc");
    }

    void fromProperties()
    {
        // QFETCH is a macro, so the comma in QMap<QString, QString> would split its arguments. The
        // PropMap alias avoids that.
        QFETCH(PropMap, props);
        auto item = SyncFileItem::fromProperties(
            QStringLiteral("a/b"), props, RemotePermissions::MountedPermissionAlgorithm::LettersOnly);
        QCOMPARE(item->_file, QStringLiteral("a/b"));
        QCOMPARE(item->_originalFile, QStringLiteral("a/b"));
        QTEST(int(item->_type), "type");
        QTEST(item->_size, "size");
        QTEST(item->_isShared, "shared");
        QTEST(item->isEncrypted(), "encrypted");
        QTEST(item->_modtime, "modtime");
        QTEST(item->_etag, "etag");
        // QTEST compares the column without leaving a variable behind, so the value is fetched
        // again for the condition.
        QFETCH(bool, shared);
        if (shared)
            QVERIFY(!item->_remotePerm.isNull());
    }

    void journalRoundTrip()
    {
        // An empty file on disk gives the conversion back to a record a real inode to read.
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("x")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();

        SyncJournalFileRecord rec;
        rec._path = "dir/x";
        rec._inode = 5;
        rec._modtime = 1234;
        rec._type = ItemTypeFile;
        rec._etag = "e";
        rec._fileId = "00001oc";
        rec._fileSize = 6000000000LL;
        rec._checksumHeader = "SHA1:aa";
        // This journal state has no counterpart of its own in the item: it becomes Encrypted and
        // is written back as Encrypted. The round trip does not restore the original value.
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2Invalid;
        rec._lockInfo._locked = true;
        rec._lockInfo._lockOwnerId = QStringLiteral("bob");
        rec._lockInfo._lockOwnerType = SyncFileItem::AppLock;

        auto item = SyncFileItem::fromSyncJournalFileRecord(rec);
        QCOMPARE(item->_file, QStringLiteral("dir/x"));
        QCOMPARE(item->_size, 6000000000LL);
        QCOMPARE(item->_e2eEncryptionStatus, EncryptionStatusEnums::ItemEncryptionStatus::Encrypted);
        QCOMPARE(item->_locked, SyncFileItem::LockedItem);
        QCOMPARE(item->_lockOwnerType, SyncFileItem::AppLock);
        QCOMPARE(item->_instruction, DODAD_INSTRUCTION_NONE);

        // With a target set, the record is written under the new path. A virtual file being
        // downloaded is recorded as a plain file, the state it has once the download is done.
        item->_renameTarget = QStringLiteral("dir/y");
        item->_type = ItemTypeVirtualFileDownload;
        auto back = item->toSyncJournalFileRecordWithInode(f.fileName());
        QCOMPARE(back._path, QByteArray("dir/y"));
        QCOMPARE(back._type, ItemTypeFile);
        QVERIFY(back._inode != 5); // read from the real file
        // The size comes from the item, not from the disk, where the file is empty.
        QCOMPARE(back._fileSize, 6000000000LL);
        QCOMPARE(back._e2eEncryptionStatus, EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted);
        QCOMPARE(back._lockInfo._lockOwnerId, QStringLiteral("bob"));

        // The counterpart of the download case: a file being dehydrated is recorded as a virtual
        // file.
        item->_type = ItemTypeVirtualFileDehydration;
        back = item->toSyncJournalFileRecordWithInode(dir.filePath(QStringLiteral("missing")));
        QCOMPARE(back._type, ItemTypeVirtualFile);
        QCOMPARE(back._inode, quint64(5)); // the item's inode stays when the file is missing
    }

    void encryptionTables()
    {
        using I = EncryptionStatusEnums::ItemEncryptionStatus;
        using J = EncryptionStatusEnums::JournalDbEncryptionStatus;
        using namespace EncryptionStatusEnums;
        QCOMPARE(journalEncryptionStatusFromItem(I::EncryptedMigratedV1_2), J::EncryptedMigratedV1_2);
        QCOMPARE(journalEncryptionStatusFromItem(I::EncryptedMigratedV2_0), J::EncryptedMigratedV2_0);
        // A number outside the known values falls back to NotEncrypted, in this direction and in
        // the opposite one below.
        QCOMPARE(journalEncryptionStatusFromItem(static_cast<I>(42)), J::NotEncrypted);
        QCOMPARE(itemEncryptionStatusFromJournal(J::EncryptedMigratedV1_2), I::EncryptedMigratedV1_2);
        QCOMPARE(itemEncryptionStatusFromJournal(J::EncryptedMigratedV2_0), I::EncryptedMigratedV2_0);
        QCOMPARE(itemEncryptionStatusFromJournal(static_cast<J>(42)), I::NotEncrypted);
        // Versions 2.0 and 1.2 have a status of their own. 1.1 maps to the general Encrypted, and
        // 0.9 counts as not encrypted.
        QCOMPARE(fromApiVersionToItemEncryptionStatus(2.0), I::EncryptedMigratedV2_0);
        QCOMPARE(fromApiVersionToItemEncryptionStatus(1.2), I::EncryptedMigratedV1_2);
        QCOMPARE(fromApiVersionToItemEncryptionStatus(1.1), I::Encrypted);
        QCOMPARE(fromApiVersionToItemEncryptionStatus(0.9), I::NotEncrypted);
    }
};

QTEST_GUILESS_MAIN(TestSyncFileItem)
#include "testsyncfileitem.moc"
