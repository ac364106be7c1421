// Switching a synced folder to and from virtual files, against a virtual-file object
// that records what it is asked: which files are converted, which records and
// placeholders a wipe removes.

#include "engine/syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfsoff.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

namespace {

/// Placeholders are 1-byte files ending in ".v"; conversions are only recorded.
class RecordingVfs : public VfsOff
{
public:
    // Both lists grow together, one entry per convertToPlaceholder call, so equal indexes belong
    // to the same call. The test relies on this when it compares the two lists as a whole.
    QStringList converted;
    QStringList replaced;

    Mode mode() const override { return Vfs::WithSuffix; }
    QString fileSuffix() const override { return QStringLiteral(".v"); }
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(
        const QString &filename, const SyncFileItem &, const QString &replacesFile, UpdateMetadataTypes) override
    {
        // Recording comes before the refusal check, so a refused path still shows up in the list.
        // That is how the test sees that dir/refuse.txt was offered for conversion.
        converted.append(filename);
        replaced.append(replacesFile);
        if (filename.endsWith(QLatin1String("refuse.txt")))
            return QStringLiteral("refused");
        return ConvertToPlaceholderResult::Ok;
    }
    bool isDehydratedPlaceholder(const QString &filePath) override
    {
        // The size must be exactly one byte: a missing file reports 0 and a filled one reports
        // more, so neither counts as a placeholder. QFileInfo::size looks through symbolic links,
        // so a link ending in ".v" that points to a one-byte file does pass here.
        return filePath.endsWith(fileSuffix()) && QFileInfo(filePath).size() == 1;
    }
};

// Members are destroyed in reverse order, so the journal object goes before the temporary
// directory that holds its database is removed. Keep dir declared first.
struct Folder
{
    QTemporaryDir dir;
    QString root;
    std::unique_ptr<SyncJournalDb> journal;

    Folder()
    {
        // The trailing slash lets callers build a local path as root + path. The database lies
        // next to root, not in it, so a walk over the folder does not meet it.
        root = dir.path() + QStringLiteral("/root/");
        QDir().mkpath(root);
        journal.reset(new SyncJournalDb(dir.path() + QStringLiteral("/.sync_test.db")));
    }

    /// A record and, with content, a local file.
    void add(const QString &path, DOdadEnums::ItemType type, const QByteArray &content = QByteArray())
    {
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = type;
        rec._inode = qHash(path);
        rec._etag = "etag";
        rec._fileId = path.toUtf8();
        rec._modtime = 1700000000;
        // A failing QVERIFY in this helper leaves only the helper; the calling test is marked as
        // failed but carries on.
        QVERIFY(journal->setFileRecord(rec));
        // Null and empty content differ: the default argument is null and creates only the record,
        // while an empty literal would create an empty file.
        if (type == DOdadEnums::ItemTypeDirectory) {
            QDir().mkpath(root + path);
        } else if (!content.isNull()) {
            // Creating the parent here means a file can be added without adding its folder first.
            QDir().mkpath(QFileInfo(root + path).absolutePath());
            QFile f(root + path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
    }

    // The lookup result is dropped, so a path without a record yields the default record. Callers
    // recognise it with isValid().
    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord rec;
        journal->getFileRecord(path, &rec);
        return rec;
    }
};

} // namespace

class TestVirtualFilesSwitch : public QObject
{
    Q_OBJECT

private slots:
    void switchConvertsEverySyncedFileButExcludeLists()
    {
        Folder f;
        f.add(QStringLiteral("a.txt"), DOdadEnums::ItemTypeFile, "a");
        f.add(QStringLiteral("dir"), DOdadEnums::ItemTypeDirectory);
        f.add(QStringLiteral("dir/b.txt"), DOdadEnums::ItemTypeFile, "b");
        f.add(QStringLiteral("dir/.sync-exclude.lst"), DOdadEnums::ItemTypeFile, "*.tmp");
        f.add(QStringLiteral("dir/refuse.txt"), DOdadEnums::ItemTypeFile, "r");
        f.add(QStringLiteral("z.txt"), DOdadEnums::ItemTypeFile, "z");

        RecordingVfs vfs;
        // A refused conversion is only logged; the walk goes on.
        SyncEngine::switchToVirtualFiles(f.root, *f.journal, vfs);

        // A sorted copy keeps the check independent of the order of the walk. The original stays
        // unsorted because it is compared entry by entry with the replaced list below.
        QStringList converted = vfs.converted;
        converted.sort();
        QStringList expected;
        // The folder "dir" is expected as well as the files; of the six added paths only the
        // exclude list is left out. The names are listed in sorted order to match the sorted copy.
        for (const auto path : {"a.txt", "dir", "dir/b.txt", "dir/refuse.txt", "z.txt"})
            expected.append(f.root + QString::fromLatin1(path));
        QCOMPARE(converted, expected);
        QCOMPARE(vfs.replaced, vfs.converted); // each file replaces itself
        // Nothing on the disk or in the journal changed.
        QCOMPARE(f.record(QStringLiteral("a.txt"))._type, DOdadEnums::ItemTypeFile);
        QVERIFY(QFileInfo::exists(f.root + QStringLiteral("dir/.sync-exclude.lst")));
    }

    void wipeDropsVirtualRecordsAndUntouchedPlaceholders()
    {
        Folder f;
        f.add(QStringLiteral("dir"), DOdadEnums::ItemTypeDirectory);
        // One space is one byte, which is what isDehydratedPlaceholder asks for. The pending
        // download below uses the same content.
        f.add(QStringLiteral("dir/online.txt.v"), DOdadEnums::ItemTypeVirtualFile, " ");
        f.add(QStringLiteral("pending.txt.v"), DOdadEnums::ItemTypeVirtualFileDownload, " ");
        f.add(QStringLiteral("gone.txt.v"), DOdadEnums::ItemTypeVirtualFile); // no local file
        // These 16 bytes make the stub say that this is no placeholder, although the suffix and
        // the record type both fit.
        f.add(QStringLiteral("filled.txt.v"), DOdadEnums::ItemTypeVirtualFile, "the user's words");
        f.add(QStringLiteral("local.txt"), DOdadEnums::ItemTypeFile, "kept");

        RecordingVfs vfs;
        SyncEngine::wipeVirtualFiles(f.root, *f.journal, vfs);

        // The record goes in all four cases, whether or not a local file existed or was deleted.
        for (const auto path : {"dir/online.txt.v", "pending.txt.v", "gone.txt.v", "filled.txt.v"})
            QVERIFY2(!f.record(QString::fromLatin1(path)).isValid(), path);
        QVERIFY(!QFileInfo::exists(f.root + QStringLiteral("dir/online.txt.v")));
        QVERIFY(!QFileInfo::exists(f.root + QStringLiteral("pending.txt.v")));
        // A placeholder with content is a file now: it keeps its content.
        QFile filled(f.root + QStringLiteral("filled.txt.v"));
        QVERIFY(filled.open(QIODevice::ReadOnly));
        QCOMPARE(filled.readAll(), QByteArray("the user's words"));
        // Records of other types stay, and the next run lists every folder on the server.
        QCOMPARE(f.record(QStringLiteral("local.txt"))._type, DOdadEnums::ItemTypeFile);
        // The folder was added with the etag "etag", so this value shows that the wipe rewrote the
        // record and did not drop it.
        QCOMPARE(f.record(QStringLiteral("dir"))._etag, QByteArray("_invalid_"));
    }

    void wipeNeverFollowsALink()
    {
        Folder f;
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("one-byte.v"));
        {
            QFile t(target);
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write("x");
        }
        // Without content no local file is made, which leaves the name free; QFile::link does not
        // overwrite an existing file.
        f.add(QStringLiteral("link.v"), DOdadEnums::ItemTypeVirtualFile);
        QVERIFY(QFile::link(target, f.root + QStringLiteral("link.v")));

        RecordingVfs vfs;
        SyncEngine::wipeVirtualFiles(f.root, *f.journal, vfs);
        // The stub takes the link for a placeholder, since the target holds one byte, so the wipe
        // does get as far as removing something. The file outside the folder has to survive that.
        QVERIFY(QFileInfo::exists(target));
        QVERIFY(!f.record(QStringLiteral("link.v")).isValid());
    }
};

QTEST_GUILESS_MAIN(TestVirtualFilesSwitch)
#include "testvirtualfilesswitch.moc"
