/*
 * Runs SyncRunFileLog on real files in the application data directory and reads them back as text.
 * That directory is removed before each test, so the file name a log picks depends only on what
 * the same test wrote earlier. Each test calls start(), then whatever it wants logged, then
 * finish(), and only afterwards looks at the file.
 */
#include "folders/syncrunfilelog.h"
#include "items/syncfileitem.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace TBK;

namespace {
// Blank lines are dropped, so the indexes used by the tests count non-empty lines only. A file
// that cannot be opened gives an empty list.
QStringList linesOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A successful item, by default an upload; tests overwrite single fields afterwards to get a
// rename or a failure.
SyncFileItemPtr item(
    const QString &file, DOdadEnums::SyncInstructions instruction, SyncFileItem::Direction direction = SyncFileItem::Up)
{
    auto i = SyncFileItemPtr::create();
    i->_file = file;
    i->_instruction = instruction;
    i->_direction = direction;
    i->_status = SyncFileItem::Success;
    return i;
}
} // namespace

/// The per-folder run log: which file belongs to which folder, its lines, rotation.
class TestSyncRunFileLog : public QObject
{
    Q_OBJECT

    QString logDir;

private slots:
    void init()
    {
        logDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir(logDir).removeRecursively();
    }

    void foldersOfTheSameNameGetTheirOwnFiles()
    {
        SyncRunFileLog first;
        first.start(QStringLiteral("/a/x/Docs/"));
        first.finish();
        QCOMPARE(QFileInfo(first.fileName()).fileName(), QStringLiteral("Docs_sync.log"));

        // The plain name is taken by a log whose first line names another folder, so the parent
        // component goes in front: Docs, then x_Docs, then c_x_Docs for the third folder.
        SyncRunFileLog second;
        second.start(QStringLiteral("/b/x/Docs/"));
        second.finish();
        QCOMPARE(QFileInfo(second.fileName()).fileName(), QStringLiteral("x_Docs_sync.log"));

        SyncRunFileLog third;
        third.start(QStringLiteral("/c/x/Docs/"));
        third.finish();
        QCOMPARE(QFileInfo(third.fileName()).fileName(), QStringLiteral("c_x_Docs_sync.log"));

        // Every component used up: a number.
        {
            // "/Docs/" has only an empty component before its name, so its last candidate is
            // "_Docs". This file occupies it with another folder's path on the first line, which
            // leaves only the numbered name.
            QFile other(logDir + QStringLiteral("/_Docs_sync.log"));
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("/elsewhere/\n");
        }
        SyncRunFileLog fourth;
        fourth.start(QStringLiteral("/Docs/"));
        fourth.finish();
        QCOMPARE(QFileInfo(fourth.fileName()).fileName(), QStringLiteral("_Docs_1_sync.log"));

        // The first folder finds its own file again.
        SyncRunFileLog again;
        again.start(QStringLiteral("/a/x/Docs/"));
        again.finish();
        QCOMPARE(again.fileName(), first.fileName());
        const auto lines = linesOf(first.fileName());
        QCOMPARE(lines.first(), QStringLiteral("/a/x/Docs/"));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("# timestamp | duration | file |")));
        // Two start markers show that the second run was appended to the existing file instead of
        // replacing it.
        QCOMPARE(lines.filter(QStringLiteral("#=#=#=# Syncrun started ")).size(), 2);
    }

    void itemLines()
    {
        SyncRunFileLog log;
        log.start(QStringLiteral("/home/u/Sync/"));
        auto renamed = item(QStringLiteral("dir/a.txt"), DOdadEnums::DODAD_INSTRUCTION_RENAME);
        renamed->_renameTarget = QStringLiteral("dir/b.txt");
        // Only the time of day of this HTTP date reaches the first field; the failed item below
        // has no time stamp, so its first field stays empty.
        renamed->_responseTimeStamp = "Thu, 02 May 2024 12:34:56 GMT";
        log.logItem(*renamed);
        auto failed = item(QStringLiteral("new.txt"), DOdadEnums::DODAD_INSTRUCTION_NEW, SyncFileItem::Down);
        failed->_status = SyncFileItem::NormalError;
        // A hostile server's error text cannot start a line of its own.
        failed->_errorString = QStringLiteral("bad\n#=#=#=# Syncrun finished forged");
        failed->_httpErrorCode = 507;
        log.logItem(*failed);
        log.logItem(*item(QStringLiteral("none.txt"), DOdadEnums::DODAD_INSTRUCTION_NEW, SyncFileItem::None));
        log.logItem(*item(QStringLiteral("ignored.txt"), DOdadEnums::DODAD_INSTRUCTION_IGNORE));
        log.logLap(QStringLiteral("Propagation starts"));
        log.finish();

        const auto lines = linesOf(log.fileName());
        // Folder path, column header, start marker, rename, failure, lap and finish marker make
        // seven. The item without a direction and the ignored one leave no line.
        QCOMPARE(lines.size(), 7);
        const auto renameFields = lines.at(3).split(QLatin1Char('|'));
        QCOMPARE(renameFields.size(), 16);
        QCOMPARE(renameFields.at(0), QStringLiteral("12:34:56"));
        QCOMPARE(renameFields.at(2), QStringLiteral("dir/a.txt -> dir/b.txt"));
        QCOMPARE(renameFields.at(3), QString::number(DOdadEnums::DODAD_INSTRUCTION_RENAME));
        QCOMPARE(renameFields.at(4), QStringLiteral("1"));
        const auto failedFields = lines.at(4).split(QLatin1Char('|'));
        QCOMPARE(failedFields.at(0), QString());
        QCOMPARE(failedFields.at(2), QStringLiteral("new.txt"));
        QCOMPARE(failedFields.at(9), QString::number(SyncFileItem::NormalError));
        QCOMPARE(failedFields.at(11), QStringLiteral("507"));
        QVERIFY(lines.at(5).startsWith(QStringLiteral("#=#=#=#=# Propagation starts ")));
        QVERIFY(lines.at(6).startsWith(QStringLiteral("#=#=#=# Syncrun finished ")));
        // If the line break in the error text were written as it is, the forged marker would be
        // counted here as a second finish.
        QCOMPARE(std::count_if(lines.cbegin(), lines.cend(),
                     [](const QString &l) { return l.startsWith(QStringLiteral("#=#=#=# Syncrun finished")); }),
            1);
    }

    void rotatesAboveTenMebibytes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        // The limit itself is still allowed; only a larger file is rotated.
        QTest::newRow("at the limit") << SyncRunFileLog::maxSize << false;
        QTest::newRow("one byte above") << SyncRunFileLog::maxSize + 1 << true;
    }

    void rotatesAboveTenMebibytes()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        const QString folder = QStringLiteral("/home/u/Big/");
        {
            // This first run puts the folder's path on the first line, by which the later start()
            // recognises the file as its own.
            SyncRunFileLog log;
            log.start(folder);
            log.finish();
        }
        const QString file = logDir + QStringLiteral("/Big_sync.log");
        // Being empty, it tells both cases apart: it stays at 0 bytes without a rotation and must
        // be replaced by the full log with one.
        QFile(file + QStringLiteral(".1")).open(QIODevice::WriteOnly); // an older rotation
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::Append));
            // Pads by the missing bytes only, so the file ends up at exactly the wanted size with
            // its first line intact.
            f.write(QByteArray(size - f.size(), 'x'));
        }
        QCOMPARE(QFileInfo(file).size(), size);
        SyncRunFileLog log;
        log.start(folder);
        log.finish();
        QCOMPARE(log.fileName(), file);
        // The rotated file has exactly the padded size, so rotation comes before the new run
        // writes anything.
        QCOMPARE(QFileInfo(file + QStringLiteral(".1")).size(), rotated ? size : 0);
        const auto lines = linesOf(file);
        QCOMPARE(lines.first(), folder);
        // Without rotation the second run makes the file grow past the padded size; with it, a
        // short new file begins.
        QCOMPARE(QFileInfo(file).size() < size, rotated);
    }
};

QTEST_GUILESS_MAIN(TestSyncRunFileLog)
#include "testsyncrunfilelog.moc"
