/*
 * Exercises the FileSystem helpers on real files: what they return, what they leave on disk and
 * which warnings they log. Slots that touch the disk work in a QTemporaryDir of their own, so they
 * share no files. A slot ending in _data fills a table; QtTest then runs the slot without that
 * suffix once per row, where QFETCH reads the columns by name. An expected warning is announced
 * with QTest::ignoreMessage before the call that logs it, and an announced warning that does not
 * come fails the test. LocalFaults makes a chosen call fail with a chosen errno, for errors a
 * healthy disk would not produce.
 */
#include "config/filesystem.h"

#include "localfaults.h"

#include "childtestrun.h"

#include <QtTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace TBK;
using LockType = FileSystem::FileLockingInfo::Type;
using Operation = FileSystem::Operation;
// Lets QVariant hold an Operation, which addColumn and QFETCH need in the injected fault test. The
// macro specializes a Qt template, so it stays at global scope and spells out the full type name.
Q_DECLARE_METATYPE(TBK::FileSystem::Operation)

namespace {

// Creates the file or truncates an existing one; the content is flushed when f is destroyed on
// return. A failing check here marks the test as failed but returns only from this helper, so the
// calling test still runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content), qint64(content.size()));
}

// Returns a marker text instead of an empty array when the file cannot be opened, so a comparison
// tells a lost file from an emptied one.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

// QtTest finds the tests through the meta object, so a new one only has to be a private slot.
// Because the class is defined in a .cpp file, the generated moc code is included at the end.
class TestFileSystem : public QObject
{
    Q_OBJECT

private slots:
    void modTimeAndSize()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("a.txt"));
        writeFile(file, "12345");
        QVERIFY(FileSystem::setModTime(file, 1700000000));
        QCOMPARE(FileSystem::getModTime(file), time_t(1700000000));
        QCOMPARE(FileSystem::getSize(file), qint64(5));
        quint64 inode = 0;
        QVERIFY(FileSystem::getInode(file, &inode));
        QVERIFY(inode != 0);

        // 42 is a marker: a failed lookup must leave the caller's variable as it was, not reset it
        // to 0.
        quint64 untouched = 42;
        QVERIFY(!FileSystem::getInode(dir.filePath(QStringLiteral("missing")), &untouched));
        QCOMPARE(untouched, quint64(42));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Error setting mtime for")));
        QVERIFY(!FileSystem::setModTime(dir.filePath(QStringLiteral("missing")), 1));

        // A time of 0 from the stat is not trusted: the file information is asked.
        QVERIFY(FileSystem::setModTime(file, 0));
        // The stamp really is 0 here, so the second lookup gives 0 too: the call warns and still
        // returns 0.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Could not get modification time for")));
        QCOMPARE(FileSystem::getModTime(file), time_t(0));
    }

    void changeChecks_data()
    {
        // The last two columns are not opposites. When one of the times is 0, both checks are
        // expected to answer true, so neither result can be derived by negating the other.
        QTest::addColumn<qint64>("previousSize");
        QTest::addColumn<qint64>("previousMtime");
        QTest::addColumn<qint64>("currentMtime");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<bool>("unchanged");
        // The file holds 5 bytes.
        QTest::newRow("same") << qint64(5) << qint64(1700000000) << qint64(1700000000) << false << true;
        QTest::newRow("size differs") << qint64(6) << qint64(1700000000) << qint64(1700000000) << true << false;
        QTest::newRow("time differs") << qint64(5) << qint64(1600000000) << qint64(1700000000) << true << false;
        // The sizes agree, and the previous time of 0 matches nothing: fileChanged reports a
        // change, while verifyFileUnchanged does not hold the missing time against the file.
        QTest::newRow("no previous time") << qint64(5) << qint64(0) << qint64(1700000000) << true << true;
        // The recorded size of 6 differs from the real 5 bytes, so fileChanged says true.
        // verifyFileUnchanged is still expected to say true, because a current time of 0 gives it
        // nothing to judge by.
        QTest::newRow("current time unknown") << qint64(6) << qint64(1700000000) << qint64(0) << true << true;
    }

    void changeChecks()
    {
        QFETCH(qint64, previousSize);
        QFETCH(qint64, previousMtime);
        QFETCH(qint64, currentMtime);
        QFETCH(bool, changed);
        QFETCH(bool, unchanged);

        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("a.txt"));
        writeFile(file, "12345");
        // Stamps the file with the row's current time, so both checks read it from the disk; only
        // the previous values are passed as arguments.
        QVERIFY(FileSystem::setModTime(file, time_t(currentMtime)));
        // An unknown time is looked up again and reported.
        const QRegularExpression unknownTime(QStringLiteral("Could not get modification time"));
        // fileChanged is expected to need the time only when the sizes agree. With 6 recorded
        // against 5 real bytes the size settles it, no warning comes, and announcing one would
        // fail the test.
        if (currentMtime == 0 && previousSize == 5) {
            QTest::ignoreMessage(QtWarningMsg, unknownTime);
        }
        QCOMPARE(FileSystem::fileChanged(file, previousSize, time_t(previousMtime)), changed);
        // verifyFileUnchanged looks at the time whatever the size, so here the warning depends on
        // the time alone. Each announcement covers one message, hence a new one for this call.
        if (currentMtime == 0) {
            QTest::ignoreMessage(QtWarningMsg, unknownTime);
        }
        QCOMPARE(FileSystem::verifyFileUnchanged(file, previousSize, time_t(previousMtime)), unchanged);
    }

    void fileEquals_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        // The copy differs only at index 35000 of 40000, so a comparison that stopped after the
        // first part of the files would wrongly call them equal.
        const QByteArray big(40000, 'x');
        QByteArray bigChangedLate = big;
        bigChangedLate[35000] = 'y';
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("same content") << QByteArray("hello") << QByteArray("hello") << true;
        QTest::newRow("same size, other content") << QByteArray("hello") << QByteArray("hellO") << false;
        // The first file is a prefix of the second, so comparing just the bytes they share would
        // report them as equal.
        QTest::newRow("other size") << QByteArray("hello") << QByteArray("hello!") << false;
        QTest::newRow("several blocks") << big << big << true;
        QTest::newRow("differs in a later block") << big << bigChangedLate << false;
    }

    void fileEquals()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a")), a);
        writeFile(dir.filePath(QStringLiteral("b")), b);
        QCOMPARE(FileSystem::fileEquals(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("b"))), equal);
    }

    void fileEqualsWithMissingFile()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a")), "x");
        // A file that cannot be opened counts as not equal, and the failure is logged rather than
        // returned separately.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("fileEquals: Failed to open")));
        QVERIFY(!FileSystem::fileEquals(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("missing"))));
    }

    void removeRecursivelyNeverFollowsLinks()
    {
        QTemporaryDir outside;
        writeFile(outside.filePath(QStringLiteral("keep.txt")), "keep");

        QTemporaryDir base;
        const QString root = base.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/sub/deeper")));
        // A dot file is left out of a plain directory listing. If the removal missed it, the root
        // would not be empty and could not be deleted.
        writeFile(root + QStringLiteral("/.hidden"), "h");
        writeFile(root + QStringLiteral("/sub/deeper/file"), "f");
        QVERIFY(QFile::link(outside.path(), root + QStringLiteral("/link-to-outside")));

        QStringList removedFiles;
        QStringList removedDirs;
        QStringList errors;
        const bool ok = FileSystem::removeRecursively(
            root, [&](const QString &path, bool isDir) { (isDir ? removedDirs : removedFiles).append(path); }, &errors);
        QVERIFY(ok);
        QVERIFY(errors.isEmpty());
        QVERIFY(!QFileInfo::exists(root));
        QVERIFY(QFile::exists(outside.filePath(QStringLiteral("keep.txt"))));
        // The order in which a directory lists its entries is not fixed, so the paths are sorted
        // before comparing. The link is expected among the files although it points to a folder.
        removedFiles.sort();
        QCOMPARE(removedFiles,
            QStringList({root + QStringLiteral("/.hidden"), root + QStringLiteral("/link-to-outside"),
                root + QStringLiteral("/sub/deeper/file")}));
        // The three are root/sub/deeper, root/sub and root. A folder can go only once it is empty,
        // so the root has to be reported last.
        QCOMPARE(removedDirs.size(), 3);
        QCOMPARE(removedDirs.last(), root);
    }

    void removeRecursivelyOfALinkRemovesOnlyTheLink_data()
    {
        // With a trailing slash or "/." the system resolves the link, and the path then means the
        // folder behind it. These spellings check that the link itself is still recognised and its
        // target left alone.
        QTest::addColumn<QString>("spelling");
        QTest::newRow("plain") << "";
        QTest::newRow("trailing slash") << "/";
        QTest::newRow("two trailing slashes") << "//";
        QTest::newRow("trailing slash and dot") << "/.";
        QTest::newRow("trailing dot and slash") << "/./";
    }
    void removeRecursivelyOfALinkRemovesOnlyTheLink()
    {
        QFETCH(QString, spelling);
        // A synced folder the user replaced by a link to other data: removing
        // "the folder" must not empty what the link points to.
        QTemporaryDir outside;
        QVERIFY(QDir().mkpath(outside.filePath(QStringLiteral("album"))));
        writeFile(outside.filePath(QStringLiteral("precious.jpg")), "only copy");
        writeFile(outside.filePath(QStringLiteral("album/more.jpg")), "only copy");

        QTemporaryDir base;
        const QString link = base.filePath(QStringLiteral("Photos"));
        QVERIFY(QFile::link(outside.path(), link));

        QList<QPair<QString, bool>> removed;
        QStringList errors;
        QVERIFY(FileSystem::removeRecursively(
            link + spelling,
            [&](const QString &path, bool isDir) {
                removed.append({path, isDir});
            },
            &errors));
        QVERIFY(errors.isEmpty());
        // QFileInfo::exists follows links and is also false for a dangling one, so it could not
        // show by itself that the link is gone. The isSymLink check looks at the link.
        QVERIFY(!QFileInfo(link).isSymLink());
        QVERIFY(!QFileInfo::exists(link));
        QVERIFY(QFile::exists(outside.filePath(QStringLiteral("precious.jpg"))));
        QVERIFY(QFile::exists(outside.filePath(QStringLiteral("album/more.jpg"))));
        // One report only, marked as not a folder, and with the plain path: for "Photos/./" the
        // callback still gets "Photos".
        QCOMPARE(removed, (QList<QPair<QString, bool>> {{link, false}}));
    }

    void removeRecursivelyKeepsGoingAfterAFailure()
    {
        DRAVIK_RUN_UNPRIVILEGED(); // permissions do not stop root
        QTemporaryDir base;
        const QString root = base.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/locked")));
        writeFile(root + QStringLiteral("/locked/file"), "f");
        writeFile(root + QStringLiteral("/other"), "o");
        // Deleting an entry needs write permission on the folder that holds it, so "locked/file"
        // cannot go. "locked" and the root then stay as well, since they are not empty.
        QVERIFY(FileSystem::setFolderPermissions(
            root + QStringLiteral("/locked"), FileSystem::FolderPermissions::ReadOnly));

        QStringList errors;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Error removing")));
        QVERIFY(!FileSystem::removeRecursively(root, nullptr, &errors));
        // Just the file that was refused is reported. The folders that stay because of it add no
        // errors of their own.
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().startsWith(QStringLiteral("Error removing \"%1/locked/file\": ").arg(root)));
        QVERIFY(!QFile::exists(root + QStringLiteral("/other")));
        QVERIFY(QFileInfo::exists(root));
        // Gives the write permission back so that the temporary directory can be deleted when base
        // goes out of scope.
        FileSystem::setFolderPermissions(root + QStringLiteral("/locked"), FileSystem::FolderPermissions::ReadWrite);
    }

    // An injected fault makes the operation fail with its errno and change nothing.
    void injectedLocalFaults_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<int>("nth");
        QTest::addColumn<int>("error");
        // nth counts the calls of the row's operation from 1, and that call fails with the given
        // errno. The numbers therefore depend on the exact calls made below: changing the steps of
        // a case means changing its rows.
        QTest::newRow("rename across devices") << Operation::Rename << 1 << EXDEV;
        QTest::newRow("rename replacing, disk error") << Operation::Rename << 2 << EIO;
        QTest::newRow("second removal refused") << Operation::Remove << 2 << EACCES;
        // The two files use up removals 1 and 2, which makes the folder itself the third.
        QTest::newRow("folder removal refused") << Operation::Remove << 3 << EACCES;
        QTest::newRow("time stamp, disk error") << Operation::SetTime << 1 << EIO;
        QTest::newRow("write, disk full") << Operation::Write << 1 << ENOSPC;
        // A commit counts as a Write too: writeAll is the first and the commit the second.
        QTest::newRow("commit, disk full") << Operation::Write << 2 << ENOSPC;
        QTest::newRow("folder creation refused") << Operation::MakeDirectory << 1 << EACCES;
    }

    void injectedLocalFaults()
    {
        QFETCH(Operation, operation);
        QFETCH(int, nth);
        QFETCH(int, error);
        QTemporaryDir dir;
        const QString a = dir.filePath(QStringLiteral("a"));
        const QString b = dir.filePath(QStringLiteral("b"));
        writeFile(a, "old a");
        writeFile(b, "old b");

        // Armed after the files above are written, so that setup cannot use up the count.
        LocalFaults faults;
        faults.failNth(operation, nth, error);
        QString errorString;
        switch (operation) {
        case Operation::Rename: {
            const QString c = dir.filePath(QStringLiteral("c"));
            // Renaming a to c is call 1 and succeeds; replacing b with c is call 2 and fails. Both
            // sides must survive: c still holds "old a" and b holds "old b".
            if (nth == 2) {
                // The first rename goes through, the second (replacing) one fails.
                QVERIFY(FileSystem::rename(a, c, &errorString));
                QVERIFY(!FileSystem::uncheckedRenameReplace(c, b, &errorString));
                QCOMPARE(readFile(c), QByteArray("old a"));
            } else {
                QVERIFY(!FileSystem::rename(a, c, &errorString));
                QCOMPARE(readFile(a), QByteArray("old a"));
                QVERIFY(!QFile::exists(c));
            }
            QCOMPARE(readFile(b), QByteArray("old b"));
            break;
        }
        case Operation::Remove: {
            // Two files, then the folder: what is refused stays, the rest goes.
            const QString root = dir.filePath(QStringLiteral("root"));
            QVERIFY(QDir().mkpath(root));
            writeFile(root + QStringLiteral("/1"), "1");
            writeFile(root + QStringLiteral("/2"), "2");
            QStringList errors;
            QVERIFY(!FileSystem::removeRecursively(root, nullptr, &errors));
            QCOMPARE(errors.size(), 1);
            QVERIFY(QFileInfo::exists(root));
            // With nth 2 one file goes and the other is refused; which one depends on the listing
            // order, so only the number is checked. With nth 3 both files are gone and just the
            // folder stays.
            QCOMPARE(QDir(root).entryList(QDir::Files).size(), nth == 2 ? 1 : 0);
            // For nth 2 this also shows that the folder was not tried after a file in it was
            // refused: a third call would make the count 3.
            QCOMPARE(faults.count(Operation::Remove), nth);
            // The refused folder is identified by its path. For a refused file the message is
            // handed to the common check at the end, which looks for the errno text in it.
            if (nth == 3)
                QCOMPARE(faults.failedPaths(), QStringList {root});
            else
                errorString = errors.first();
            break;
        }
        case Operation::SetTime:
            QVERIFY(!FileSystem::setModTime(a, 1600000000));
            // The file was written moments ago, so its own time differs from the one that was
            // refused.
            QVERIFY(FileSystem::getModTime(a) != time_t(1600000000));
            break;
        case Operation::Write: {
            // Whether the data or the commit fails, the file keeps its old content and
            // no temporary file is left behind.
            QSaveFile file(b);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const bool written = FileSystem::writeAll(file, "new b", &errorString);
            // Fault 1 hits the write itself; with fault 2 the write succeeds and the commit below
            // has to fail.
            QCOMPARE(written, nth != 1);
            if (written) {
                QVERIFY(!FileSystem::commit(file, &errorString));
            } else {
                // After cancelWriting the commit drops the temporary file and returns false, so
                // the incomplete data cannot replace b.
                file.cancelWriting();
                QVERIFY(!file.commit());
            }
            QCOMPARE(readFile(b), QByteArray("old b"));
            // Hidden files are counted too, so a leftover temporary file would show up. The two
            // expected ones are a and b.
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
            break;
        }
        case Operation::MakeDirectory: {
            const QString made = dir.filePath(QStringLiteral("new/deeper"));
            QVERIFY(!FileSystem::mkpath(made, &errorString));
            QVERIFY(!QFileInfo::exists(made));
            break;
        }
        }
        // One fault was injected, and the operation was called exactly nth times: nothing retried
        // it after the failure.
        QCOMPARE(faults.injectedCount(), 1);
        QCOMPARE(faults.count(operation), nth);
        // Rename, Write and MakeDirectory must supply a message, so an empty one fails here.
        // setModTime takes no error string and the folder removal was checked by path, so an empty
        // text is accepted for those.
        if (!errorString.isEmpty() || operation == Operation::Rename || operation == Operation::Write ||
            operation == Operation::MakeDirectory)
            QVERIFY2(errorString.endsWith(qt_error_string(error)), qPrintable(errorString));
    }

    // Protecting a folder and giving it back leaves exactly the mode it had.
    void folderPermissionsRestoreTheWriteBits_data()
    {
        // ReadOnly clears the three write bits and keeps the rest: 02775 becomes 02555, with the
        // setgid bit still set. Both 0755 and 0777 become 0555, so the earlier mode cannot be
        // worked out from the protected one and has to be remembered.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("readOnlyMode");
        QTest::newRow("shared group folder") << 02775 << 02555;
        QTest::newRow("private") << 0700 << 0500;
        QTest::newRow("usual") << 0755 << 0555;
        QTest::newRow("world-writable") << 0777 << 0555;
        // The owner has no write bit to begin with. Restoring by simply giving the owner write
        // access would yield 0750 instead of 0570.
        QTest::newRow("group-writable only") << 0570 << 0550;
    }
    void folderPermissionsRestoreTheWriteBits()
    {
        QFETCH(int, mode);
        QFETCH(int, readOnlyMode);
        QTemporaryDir base;
        const QString folder = base.filePath(QStringLiteral("folder"));
        QVERIFY(QDir().mkpath(folder));
        const QByteArray encoded = QFile::encodeName(folder);
        // mkpath creates the folder with a mode that depends on the umask, so the row's mode is
        // set explicitly.
        QCOMPARE(::chmod(encoded.constData(), mode_t(mode)), 0);
        // Masks off the file type and keeps the permission bits with setuid, setgid and sticky. A
        // failed stat gives -1, which equals no mode in the table.
        const auto modeNow = [&encoded]() {
            struct stat st
            {
            };
            return ::stat(encoded.constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };

        QVERIFY(FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadOnly));
        QCOMPARE(modeNow(), readOnlyMode);
        // Protecting twice must not replace the remembered mode with the one already reduced;
        // otherwise 0755 would come back as 0555.
        QVERIFY(FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadOnly));
        QCOMPARE(modeNow(), readOnlyMode);
        QVERIFY(FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadWrite));
        QCOMPARE(modeNow(), mode);
    }

    void folderPermissions()
    {
        QTemporaryDir base;
        const QString folder = base.filePath(QStringLiteral("folder"));
        QVERIFY(QDir().mkpath(folder));
        const std::filesystem::path fsPath(QFile::encodeName(folder).toStdString());
        QVERIFY(!FileSystem::isFolderReadOnly(fsPath));

        QVERIFY(FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadOnly));
        QVERIFY(FileSystem::isFolderReadOnly(fsPath));
        // Checks the write bits of owner, group and others, since isFolderReadOnly alone does not
        // show which of them were cleared.
        QVERIFY(!(QFileInfo(folder).permissions() &
            (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther)));
        // Twice is harmless.
        QVERIFY(FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadOnly));

        QVERIFY(FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadWrite));
        QVERIFY(!FileSystem::isFolderReadOnly(fsPath));
        writeFile(folder + QStringLiteral("/new"), "n");

        // A folder that does not exist is reported as not read-only, so false does not prove that
        // the folder is there.
        QVERIFY(!FileSystem::isFolderReadOnly(std::filesystem::path(fsPath) / "missing"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("error when changing the permissions")));
        QVERIFY(!FileSystem::setFolderPermissions(
            folder + QStringLiteral("/missing"), FileSystem::FolderPermissions::ReadOnly));
    }

    void officeExtensions_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("office");
        QTest::newRow("docx") << "/dir/report.docx" << true;
        QTest::newRow("odp") << "/dir/slides.odp" << true;
        // The match is case-sensitive: the same extension in capitals is not recognised.
        QTest::newRow("upper case") << "/dir/REPORT.DOCX" << false;
        // The name ends in the same letters, but without a dot they are not an extension.
        QTest::newRow("no dot") << "/dir/docx" << false;
        QTest::newRow("other") << "/dir/notes.txt" << false;
    }

    void officeExtensions()
    {
        QFETCH(QString, path);
        QFETCH(bool, office);
        QCOMPARE(FileSystem::isMatchingOfficeFileExtension(path), office);
    }

    void lockFilePattern_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("prefix");
        // The result is the prefix that matched, not a yes or no; an empty string means that the
        // path is no lock file.
        QTest::newRow("libreoffice") << "/dir/.~lock.file.odt#"
                                     << ".~lock.";
        QTest::newRow("ms office") << "/dir/~$report.xlsx"
                                   << "~$";
        // The slash at the end is ignored, so the last name in the path is still the one examined.
        QTest::newRow("trailing slash") << "/dir/~$report.xlsx/"
                                        << "~$";
        // Only the last part of the path counts; a folder with a lock prefix does not turn its
        // files into lock files.
        QTest::newRow("prefix in a folder only") << "/~$dir/report.xlsx"
                                                 << "";
        QTest::newRow("plain file") << "/dir/report.xlsx"
                                    << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void lockFilePattern()
    {
        QFETCH(QString, path);
        QFETCH(QString, prefix);
        QCOMPARE(FileSystem::filePathLockFilePatternMatch(path), prefix);
    }

    void findsLockFiles()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral(".~lock.file.odt#")), "l");
        writeFile(dir.filePath(QStringLiteral("~$report.xlsx")), "l");
        writeFile(dir.filePath(QStringLiteral("file.odt")), "d");
        // A folder whose name starts like a lock file must not be listed. The dot file above,
        // though hidden, must be.
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("~$folder"))));
        QStringList found = FileSystem::findAllLockFilesInDir(dir.path());
        found.sort();
        QCOMPARE(found,
            QStringList(
                {dir.filePath(QStringLiteral(".~lock.file.odt#")), dir.filePath(QStringLiteral("~$report.xlsx"))}));
    }

    void lockFileTarget_data()
    {
        QTest::addColumn<QString>("lockName");
        QTest::addColumn<bool>("lockExists");
        QTest::addColumn<QStringList>("documents");
        QTest::addColumn<QString>("expectedDocument"); // empty: none found
        QTest::addColumn<int>("expectedType");
        const int locked = int(LockType::Locked);
        const int unlocked = int(LockType::Unlocked);
        const int unset = int(LockType::Unset);
        QTest::newRow("libreoffice") << ".~lock.file.odt#" << true << QStringList {"file.odt"} << "file.odt" << locked;
        // The first two characters of the name are replaced by "~$", so "Document.docx" is locked
        // by "~$cument.docx". The document has to be found by the rest, "cument.docx".
        QTest::newRow("truncated office name")
            << "~$cument.docx" << true << QStringList {"Document.docx"} << "Document.docx" << locked;
        // The document is still found by name without the lock file; its absence only turns the
        // type into Unlocked.
        QTest::newRow("lock file gone") << "~$cument.docx" << false << QStringList {"Document.docx"} << "Document.docx"
                                        << unlocked;
        QTest::newRow("document deleted") << "~$report.xlsx" << true << QStringList() << "" << unset;
        // This name also contains "report.xlsx" but is a lock file itself, so it must not be
        // returned as the document.
        QTest::newRow("other lock files skipped")
            << "~$report.xlsx" << true << QStringList {".~lock.report.xlsx#"} << "" << unset;
        // Without an extension nothing is matched, even though a file named "report" lies next to
        // the lock.
        QTest::newRow("name without extension") << "~$report" << true << QStringList {"report"} << "" << unset;
        // Only the file name follows the lock-file rules; the folder keeps its name.
        QTest::newRow("folder named like a lock file")
            << "~$work/~$cument.docx" << true << QStringList {"~$work/Document.docx", "work/Document.docx"}
            << "~$work/Document.docx" << locked;
        QTest::newRow("folder named like a lock file, no document there")
            << "~$work/~$cument.docx" << true << QStringList {"work/Document.docx"} << "" << unset;
        // "x/file.odt" is a decoy: it would be found if the prefix were also cut from the folder
        // name.
        QTest::newRow("libreoffice lock in a lock-named folder")
            << ".~lock.x/.~lock.file.odt#" << true << QStringList {".~lock.x/file.odt", "x/file.odt"}
            << ".~lock.x/file.odt" << locked;
        QTest::newRow("dotted folder, lock without extension")
            << "v1.2/~$report" << true << QStringList {"v1.2/report"} << "" << unset;
    }

    void lockFileTarget()
    {
        QFETCH(QString, lockName);
        QFETCH(bool, lockExists);
        QFETCH(QStringList, documents);
        QFETCH(QString, expectedDocument);
        QFETCH(int, expectedType);

        QTemporaryDir dir;
        const QString lockPath = dir.filePath(lockName);
        // Some rows put the lock in a subfolder. The folder is created even when the lock file is
        // not, so the lookup has a directory to search.
        QVERIFY(QDir().mkpath(QFileInfo(lockPath).absolutePath()));
        for (const QString &document : qAsConst(documents)) {
            QVERIFY(QDir().mkpath(QFileInfo(dir.filePath(document)).absolutePath()));
        }
        if (lockExists) {
            writeFile(lockPath, "lock");
        }
        for (const QString &document : qAsConst(documents)) {
            writeFile(dir.filePath(document), "doc");
        }
        const auto prefix = lockName.startsWith(QLatin1String("~$")) ? QStringLiteral("~$") : QStringLiteral(".~lock.");
        const auto info = FileSystem::lockFileTargetFilePath(lockPath, prefix);
        // dir.filePath of an empty name would not be empty but lead to the directory, so "none
        // found" is compared with an empty string instead.
        QCOMPARE(info.path, expectedDocument.isEmpty() ? QString() : dir.filePath(expectedDocument));
        QCOMPARE(info.type, expectedType);
    }

    void lockFileTargetWithoutPrefix()
    {
        // With no prefix the lookup gives no path and stays Unset; the file named here is not
        // created by the test.
        const auto info = FileSystem::lockFileTargetFilePath(QStringLiteral("/dir/~$file.docx"), QString());
        QVERIFY(info.path.isEmpty());
        QCOMPARE(info.type, int(LockType::Unset));
    }
};

// Runs the slots with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestFileSystem)
#include "testfilesystem.moc"
