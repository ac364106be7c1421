/*
 * Runs ConfigFile against real files in the test program's own folder, with JSON files taking the
 * place of the registry hives. Before a test function or data row starts, init() deletes the
 * settings file and the hive files, so the test begins from the built-in defaults. Tests then
 * plant values through writeFile() or setRegistry(), call ConfigFile, and look at the stored
 * result through readFile(). The configuration folder, the legacy folder and the save-failure
 * handler are process-wide, so a test that changes one puts it back. The first computation of the
 * folders needs a fresh process, so main() can also run as a child that prints them.
 */
#include "config/configfile.h"
#include "excludedfiles.h"

#include "config/theme.h"
#include "testenvironment.h"
#include "utility.h"

#include <QHeaderView>
#include <QScopeGuard>
#include <QTableView>
#include <QWidget>
#include <QtTest>

#include <limits>
#include <unistd.h>

using namespace TBK;
using namespace std::chrono_literals;

namespace {

// Sub-key of the machine-wide defaults, which rank below the settings file. Groups of the file are
// sub-keys here, as with "\\BWLimit" in machineDefaultsInGroups().
const QString machineKey = QStringLiteral("Software\\Pellaris GmbH\\Dravik Derod");
// Sub-key of the policies, which rank above the settings file. The same path is used in the
// machine hive and in the per-user policy hive.
const QString policyKey = QStringLiteral("Software\\Policies\\Pellaris GmbH\\Dravik Derod");

// Bit flags, so that one data row can name several sources at once: File | Machine is 3. Their
// order follows the rising precedence that layers() expects.
enum Layer { File = 1, Machine = 2, MachinePolicy = 4, UserPolicy = 8 };

} // namespace

// The three paths set here must stay the same as those init() removes; otherwise values planted by
// one test would leak into the next.
DRAVIK_TEST_ENVIRONMENT({
    const QString folder = TestSupport::programFolder();
    qputenv("DRAVIK_REGISTRY_HKCU", QFile::encodeName(folder + QStringLiteral("/hkcu.json")));
    qputenv("DRAVIK_REGISTRY_HKLM", QFile::encodeName(folder + QStringLiteral("/hklm.json")));
    qputenv("DRAVIK_REGISTRY_HKCU_POLICY", QFile::encodeName(folder + QStringLiteral("/policies/user.json")));
})

class TestConfigFile : public QObject
{
    Q_OBJECT

    QString _confDir;

    // Files of this program's own folder (the registry stand-in's hives among them).
    static QString dirFile(const QString &name) { return TestSupport::programFolder() + QLatin1Char('/') + name; }

    // Built independently of ConfigFile, so that location() can compare the two. The other tests
    // rely on both naming the same file.
    QString configFile() const { return _confDir + QStringLiteral("/dravik-raroz.cfg"); }

    // Goes around ConfigFile to plant a value as a user or another program might leave it. The
    // local QSettings writes its changes out when it is destroyed at the end of the method, so the
    // ConfigFile call that follows finds them. Without a group the key is top-level; a key such as
    // "Proxy/pass" names its group itself.
    void writeFile(const QString &key, const QVariant &value, const QString &group = QString())
    {
        QSettings settings(configFile(), QSettings::IniFormat);
        if (!group.isEmpty()) {
            settings.beginGroup(group);
        }
        settings.setValue(key, value);
    }

    // Returns an invalid QVariant for a missing key, which the tests use through isValid() to
    // prove that something was not stored or was removed. No default is passed, so a default of
    // ConfigFile cannot be mistaken for a stored value.
    QVariant readFile(const QString &key, const QString &group = QString())
    {
        QSettings settings(configFile(), QSettings::IniFormat);
        if (!group.isEmpty()) {
            settings.beginGroup(group);
        }
        return settings.value(key);
    }

    // Strings are stored as REG_SZ and everything else as REG_DWORD, so callers pass text or whole
    // numbers. A failing QVERIFY here leaves this helper only: the calling test is marked as
    // failed but runs on.
    static void setRegistry(const HKEY &hive, const QString &subKey, const QString &name, const QVariant &value)
    {
        QVERIFY(Utility::registrySetKeyValue(
            hive, subKey, name, value.type() == QVariant::String ? REG_SZ : REG_DWORD, value));
    }

private slots:
    void initTestCase()
    {
        // With an empty folder name dirFile() would build paths directly below the root, such as
        // "/conf", and the removals in init() would act there.
        QVERIFY(!TestSupport::programFolder().isEmpty());
        // Made once for the whole run, since init() removes the policy file but leaves its folder
        // in place.
        QVERIFY(QDir().mkpath(dirFile(QStringLiteral("policies"))));
        // Policy files must belong to root and be closed to others, as below /etc.
        QVERIFY(QFile::setPermissions(
            TestSupport::programFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Kept without a trailing slash; configPath() adds one, which is why comparisons with it
        // append a slash.
        _confDir = dirFile(QStringLiteral("conf"));
        QVERIFY(ConfigFile::setConfDir(_confDir));
    }

    // Qt Test calls this before each test function and again before each data row. A file that is
    // not there makes remove() return false, which is fine and not checked. Backups and exclude
    // lists in the configuration folder are not touched here, so the tests that create or count
    // them do their own cleaning.
    void init()
    {
        QFile::remove(configFile());
        QFile::remove(dirFile(QStringLiteral("hkcu.json")));
        QFile::remove(dirFile(QStringLiteral("hklm.json")));
        QFile::remove(dirFile(QStringLiteral("policies/user.json")));
    }

    // Qt Test takes only slots that return void as test functions, so this one is not run as a
    // test. The effective user decides who owns the files this process creates, and that ownership
    // is what the per-user policy tests depend on.
    static bool runningAsRoot() { return ::geteuid() == 0; }

    // The folder is static state of ConfigFile: the one cfg object reports each change made
    // through setConfDir(), although it was constructed before them.
    void location()
    {
        ConfigFile cfg;
        QCOMPARE(cfg.configPath(), _confDir + QLatin1Char('/'));
        QCOMPARE(cfg.configFile(), configFile());
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Dravik Derod"));
        QCOMPARE(cfg.defaultConnection(), QStringLiteral("DravikRaroz"));

        // An empty path and the path of a plain file are both refused, and a refused call must
        // leave the current folder in force, as the comparison after the two attempts shows.
        QVERIFY(!ConfigFile::setConfDir(QString()));
        const QString plainFile = dirFile(QStringLiteral("a-file"));
        QVERIFY(QFile(plainFile).open(QIODevice::WriteOnly));
        QVERIFY(!ConfigFile::setConfDir(plainFile));
        QCOMPARE(cfg.configPath(), _confDir + QLatin1Char('/'));

        // None of the three nested folders exists yet; setConfDir() has to create the whole chain
        // for the call to succeed.
        const QString created = dirFile(QStringLiteral("new/nested/conf"));
        QVERIFY(ConfigFile::setConfDir(created));
        QVERIFY(QFileInfo(created).isDir());
        QCOMPARE(cfg.configPath(), created + QLatin1Char('/'));
        // Later tests build their paths from _confDir, so the folder is set back or they would
        // look at other files than ConfigFile does.
        QVERIFY(ConfigFile::setConfDir(_confDir));
    }

    // Settings live in the configuration folder; those an earlier version kept in the
    // data folder are copied there once, without the old logs.
    void settingsOfTheDataFolderAreCopiedToTheConfigurationFolder_data()
    {
        QTest::addColumn<bool>("staleConfigurationFolder");
        QTest::newRow("no configuration folder yet") << false;
        QTest::newRow("older configuration folder") << true;
    }
    void settingsOfTheDataFolderAreCopiedToTheConfigurationFolder()
    {
        // Lays out an old data folder below a temporary home, starts this program as a child with
        // the XDG variables pointing there, and then checks what the child printed and which files
        // it left behind. The parent cannot do this itself because its configuration folder is
        // already set.
        QFETCH(bool, staleConfigurationFolder);
        QTemporaryDir home;
        const QString oldFolder = home.filePath(QStringLiteral("data/Dravik Derod"));
        const QString newFolder = home.filePath(QStringLiteral("config/Dravik Derod"));
        if (staleConfigurationFolder) {
            // Left by a version before the data-folder ones, older than the settings there.
            QVERIFY(QDir().mkpath(newFolder));
            QFile stale(newFolder + QStringLiteral("/dravik-raroz.cfg"));
            QVERIFY(stale.open(QIODevice::WriteOnly));
            stale.write("[General]\nmonoIcons=false\n");
            stale.close();
            // The file is closed and opened again before its time is set: setFileTime() needs an
            // open file, and bytes still in the write buffer would renew the modification time
            // when they are flushed.
            QVERIFY(stale.open(QIODevice::ReadWrite));
            QVERIFY(
                stale.setFileTime(QDateTime::currentDateTimeUtc().addDays(-400), QFileDevice::FileModificationTime));
            stale.close();
        }
        QVERIFY(QDir().mkpath(oldFolder + QStringLiteral("/sub")));
        QVERIFY(QDir().mkpath(oldFolder + QStringLiteral("/logs")));
        QFile cfg(oldFolder + QStringLiteral("/dravik-raroz.cfg"));
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        cfg.write("[General]\nmonoIcons=true\n");
        cfg.close();
        // Three probes for the copy: a hidden file, a file in a sub-folder and a log. Only the one
        // in the sub-folder is expected to arrive in the new folder.
        QVERIFY(QFile(oldFolder + QStringLiteral("/.hidden")).open(QIODevice::WriteOnly));
        QVERIFY(QFile(oldFolder + QStringLiteral("/sub/list.lst")).open(QIODevice::WriteOnly));
        QVERIFY(QFile(oldFolder + QStringLiteral("/logs/old.log")).open(QIODevice::WriteOnly));

        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--config-path-child")});
        // Also returns false when the child could not be started, so a wrong program path fails
        // here and not in the output comparison.
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        // The child prints the configuration path with its trailing slash, a line break and the
        // log folder with nothing after it. Comparing the complete output means that stray text on
        // the child's standard output fails the test too.
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()),
            newFolder + QStringLiteral("/\n") + home.filePath(QStringLiteral("state/Dravik Derod/logs")));

        QFile copied(newFolder + QStringLiteral("/dravik-raroz.cfg"));
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), QByteArray("[General]\nmonoIcons=true\n"));
        // A settings file already in the new folder is replaced by the one from the data folder
        // but kept as a backup, which gives one backup for the stale row. Without such a file
        // there is nothing to keep and the count is zero.
        QCOMPARE(QDir(newFolder).entryList({QStringLiteral("dravik-raroz.cfg.backup_*")}, QDir::Files).size(),
            staleConfigurationFolder ? 1 : 0);
        QVERIFY(QFile::exists(newFolder + QStringLiteral("/sub/list.lst")));
        QVERIFY(!QFile::exists(newFolder + QStringLiteral("/.hidden")));
        QVERIFY(!QFileInfo::exists(newFolder + QStringLiteral("/logs")));
        // The old folder stays as it was.
        QVERIFY(QFile::exists(oldFolder + QStringLiteral("/dravik-raroz.cfg")));
        QVERIFY(QFile::exists(oldFolder + QStringLiteral("/.hidden")));
    }

    // Without $XDG_STATE_HOME the logs go below ~/.local/state.
    void logFolderDefaultsToTheStateFolder()
    {
        QTemporaryDir home;
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        // Both the home folder and the missing variable matter: with XDG_STATE_HOME inherited from
        // the test environment, the fallback below the home folder would not be reached.
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.remove(QStringLiteral("XDG_STATE_HOME"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--config-path-child")});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        // Only the log folder is of interest, so the configuration path in the first line is left
        // unchecked. The line break in front of the expected path makes the match cover the entire
        // second line and not just its tail.
        QVERIFY(QString::fromUtf8(child.readAllStandardOutput())
                    .endsWith(QLatin1Char('\n') + home.filePath(QStringLiteral(".local/state/Dravik Derod/logs"))));
    }

    // A file that does not parse loses its broken lines at the next write: a copy is
    // kept first, once, and named in a warning.
    void unparsableFileIsCopiedBeforeItIsWritten_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("copied");
        // The version in the content is expected again at the end of the backup's name, even for
        // the row whose group header is broken.
        QTest::newRow("line without a value") << QByteArray("[General]\nclientVersion=3.1.0\nbroken line\n") << true;
        QTest::newRow("unclosed group") << QByteArray("[General\nclientVersion=3.1.0\n") << true;
        QTest::newRow("well-formed") << QByteArray("[General]\nclientVersion=3.1.0\n") << false;
    }
    void unparsableFileIsCopiedBeforeItIsWritten()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, copied);
        const QDir folder(_confDir);
        // Backups of earlier rows and tests survive init(), and a leftover would be counted as one
        // made by this row.
        for (const QString &name : folder.entryList({QStringLiteral("dravik-raroz.cfg.backup_*")}, QDir::Files))
            QVERIFY(QFile::remove(folder.filePath(name)));
        {
            // The extra scope closes the file, so that its content is on disk before ConfigFile
            // looks at it.
            QFile file(configFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        if (copied) {
            // ignoreMessage() does more than silence the warning: the test fails if no matching
            // message arrives. It has to be announced before the write that triggers it.
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^Settings file .* could not be parsed; a copy of it is kept in "
                                                  ".*dravik-raroz\\.cfg\\.backup_\\d{8}_\\d{6}_3\\.1\\.0")));
        }
        ConfigFile cfg;
        // Two writes in a row, because the first one leaves a file that parses again. The second
        // must therefore not add another backup, and the count stays at one.
        cfg.setMonoIcons(true);
        cfg.setMonoIcons(false);
        const QStringList backups = folder.entryList({QStringLiteral("dravik-raroz.cfg.backup_*")}, QDir::Files);
        QCOMPARE(backups.size(), copied ? 1 : 0);
        if (copied) {
            QFile backup(folder.filePath(backups.first()));
            QVERIFY(backup.open(QIODevice::ReadOnly));
            // The backup has to match byte for byte, including the broken line that the rewritten
            // settings file no longer holds.
            QCOMPARE(backup.readAll(), content);
        }
    }

    // A settings file that cannot be written while the program runs is told once, and
    // again after a write worked in between; what was set stays pending and goes out then.
    // The file is made unwritable by a folder in its place, which binds root as well.
    void aFailedWriteIsToldOnceUntilAWriteWorks()
    {
        QStringList told;
        ConfigFile::setSaveFailureHandler([&told](const QString &file) { told << file; });
        // The handler refers to the local list, so it must be gone before the list is. The guard
        // is declared after the list and is therefore destroyed first, also when a failed check
        // returns early.
        const auto dropHandler = qScopeGuard([] { ConfigFile::setSaveFailureHandler({}); });
        // The file has to be removed first, since a folder cannot be created where a file of that
        // name exists. Each use is undone with rmdir() on the same path.
        const auto makeUnwritable = [this] { return QFile::remove(configFile()) && QDir().mkdir(configFile()); };
        ConfigFile cfg;
        cfg.setMonoIcons(true);
        QVERIFY(told.isEmpty());

        QVERIFY(makeUnwritable());
        cfg.setMonoIcons(false);
        QCOMPARE(told, QStringList {configFile()});
        // Two more failing writes after the reported one: three failures in total, but the list
        // still holds a single entry.
        cfg.setMonoIcons(true);
        cfg.setMonoIcons(false);
        QCOMPARE(told.size(), 1);

        QVERIFY(QDir().rmdir(configFile()));
        // Another setting is written on purpose. The settings file was gone, so the monoIcons
        // value found in it afterwards can only be the pending one from the failed writes, and
        // "false" is the last value set.
        cfg.setPromptDeleteFiles(true);
        QCOMPARE(told.size(), 1);
        QCOMPARE(readFile(QStringLiteral("monoIcons")), QVariant(QStringLiteral("false")));

        // The write that worked in between has re-armed the report, so this failure counts as a
        // new one and the total goes from one to two.
        QVERIFY(makeUnwritable());
        cfg.setMonoIcons(true);
        QCOMPARE(told.size(), 2);
        QVERIFY(QDir().rmdir(configFile()));
        cfg.setMonoIcons(false); // nothing left unwritten for the next case
        QCOMPARE(told.size(), 2);
    }

    // Covers the values ConfigFile gives when neither the file, the registry nor a policy says
    // anything. exists() is asked before and after the getters to show that reading alone does not
    // create the file; the first setter does.
    void defaultsWithoutAFile()
    {
        ConfigFile cfg;
        QVERIFY(!cfg.exists());
        QCOMPARE(cfg.chunkSize(), qint64(10000000));
        QCOMPARE(cfg.maxChunkSize(), qint64(5000000000));
        QCOMPARE(cfg.targetChunkUploadDuration(), 1min);
        QCOMPARE(cfg.timeout(), 300);
        QCOMPARE(cfg.remotePollInterval(), 30s);
        QCOMPARE(cfg.forceSyncInterval(), 2h);
        QCOMPARE(cfg.updateCheckInterval(), 10h);
        QCOMPARE(cfg.fullLocalDiscoveryInterval(), 1h);
        QCOMPARE(cfg.autoUpdateCheck(), true);
        QCOMPARE(cfg.skipUpdateCheck(), false);
        QCOMPARE(cfg.crashReporter(), true);
        QCOMPARE(cfg.logExpire(), 24);
        // The expectation is built from XDG_STATE_HOME, so that variable has to be set in the
        // environment this test runs in.
        QCOMPARE(cfg.logDir(), qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/Dravik Derod/logs"));
        QCOMPARE(cfg.downloadLimit(), 80);
        QCOMPARE(cfg.uploadLimit(), 10);
        // The first member tells whether the limit is in use and the second is the limit itself;
        // derivedSwitches() covers how the two depend on each other.
        QCOMPARE(cfg.newBigFolderSizeLimit(), qMakePair(true, qint64(500)));
        QCOMPARE(cfg.confirmExternalStorage(), true);
        QCOMPARE(cfg.updateChannel(), QStringLiteral("stable"));
        QCOMPARE(cfg.proxyType(), 0);
        QVERIFY(!cfg.exists());

        cfg.setMonoIcons(true);
        QVERIFY(cfg.exists());
        // A second object is asked, which shows that the value does not live in the object that
        // set it.
        QCOMPARE(ConfigFile().monoIcons(), true);
    }

    void layers_data()
    {
        QTest::addColumn<int>("layers");
        QTest::addColumn<qint64>("expected");
        // Each source carries its own number: 500 built in, 300 machine default, 200 file, 1000
        // machine policy, 2000 user policy. The result therefore names the source that won. The
        // file's 200 beating the machine's 300 shows that rank decides and not the larger value.
        QTest::newRow("built-in default") << 0 << qint64(500);
        QTest::newRow("machine default") << int(Machine) << qint64(300);
        QTest::newRow("file over machine default") << (File | Machine) << qint64(200);
        QTest::newRow("machine policy over file") << (File | Machine | MachinePolicy) << qint64(1000);
        QTest::newRow("user policy over machine policy") << (File | MachinePolicy | UserPolicy) << qint64(2000);
    }

    void layers()
    {
        QFETCH(int, layers);
        QFETCH(qint64, expected);
        const QString key = QStringLiteral("newBigFolderSizeLimit");
        if (layers & File) {
            writeFile(key, 200);
        }
        if (layers & Machine) {
            setRegistry(HKEY_LOCAL_MACHINE, machineKey, key, 300);
        }
        if (layers & MachinePolicy) {
            setRegistry(HKEY_LOCAL_MACHINE, policyKey, key, 1000);
        }
        if (layers & UserPolicy) {
            // Skips only the row that needs a per-user policy; the other rows still run for an
            // ordinary user.
            if (!runningAsRoot())
                QSKIP("per-user policies count only in files that belong to root");
            setRegistry(HKEY_CURRENT_USER_POLICY, policyKey, key, 2000);
        }
        QCOMPARE(ConfigFile().newBigFolderSizeLimit().second, expected);
        // The policies are never written.
        ConfigFile().setNewBigFolderSizeLimit(true, 42);
        // The setter puts the user's choice into the file in each row, also where a policy
        // outranks it, so 42 is read from the file and not through ConfigFile.
        QCOMPARE(readFile(key).toLongLong(), qint64(42));
    }

    // Policies are the administrator's: what the user can write never overrides them.
    void userPoliciesComeOnlyFromTheAdministrator_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("applies");
        QTest::newRow("administrator's file") << "policy file" << true;
        QTest::newRow("the user's own hive") << "user hive" << false;
        QTest::newRow("policy file writable by others") << "writable" << false;
        QTest::newRow("policy file of another owner") << "foreign" << false;
        QTest::newRow("policy file in a folder open to others") << "open folder" << false;
    }
    void userPoliciesComeOnlyFromTheAdministrator()
    {
        QFETCH(QString, where);
        QFETCH(bool, applies);
        // The row with the user's own hive needs no file owned by root and can run for everyone.
        // The others would fail for an ordinary user because the policy file would have the wrong
        // owner.
        if (!runningAsRoot() && where != QLatin1String("user hive"))
            QSKIP("per-user policies count only in files that belong to root");
        const QString key = QStringLiteral("newBigFolderSizeLimit");
        const QString policyFile = dirFile(QStringLiteral("policies/user.json"));
        const QString policyFolder = dirFile(QStringLiteral("policies"));
        // Serves as the fallback: when the per-user policy is ignored the result must be 1000, not
        // the built-in 500. That shows that only the one policy was dropped while the machine's
        // still counts.
        setRegistry(HKEY_LOCAL_MACHINE, policyKey, key, 1000);
        setRegistry(
            where == QLatin1String("user hive") ? HKEY_CURRENT_USER : HKEY_CURRENT_USER_POLICY, policyKey, key, 2000);
        if (where == QLatin1String("writable")) {
            // Adds one bit to the present permissions, so the write access of others is the only
            // thing that sets this file apart from the accepted one.
            QVERIFY(QFile::setPermissions(policyFile, QFile::permissions(policyFile) | QFile::WriteOther));
        } else if (where == QLatin1String("foreign")) {
            // Hands the file to a user and group other than root. Changing the owner needs root,
            // which the skip above has made sure of.
            QCOMPARE(::chown(QFile::encodeName(policyFile).constData(), 65534, 65534), 0);
        } else if (where == QLatin1String("open folder")) {
            QVERIFY(QFile::setPermissions(policyFolder, QFile::permissions(policyFolder) | QFile::WriteGroup));
        }
        // A rejected policy file has to be reported. The row with the user's own hive expects no
        // warning, because it creates no policy file that could be rejected.
        if (!applies && where != QLatin1String("user hive")) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Per-user policy file .* ignored")));
        }
        QCOMPARE(ConfigFile().newBigFolderSizeLimit().second, applies ? qint64(2000) : qint64(1000));
        // init() does not reset folder permissions, so without this line the rows and tests that
        // follow would find the folder still open and have their policies ignored.
        QFile::setPermissions(policyFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::remove(dirFile(QStringLiteral("hkcu.json")));
    }

    // The network time-out is read from a file the user may edit: anything but a positive
    // number of seconds is the default, and no value overflows the jobs' timers.
    void timeoutFromTheFile_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("seconds");
        QTest::newRow("seconds") << "45" << 45;
        QTest::newRow("zero") << "0" << 300;
        QTest::newRow("negative") << "-5" << 300;
        QTest::newRow("not a number") << "soon" << 300;
        // The number does not fit an int. The expected cap is 2147483647 / 1000 = 2147483 seconds,
        // the largest value whose milliseconds, 2147483000, still fit an int.
        QTest::newRow("beyond a timer") << "99999999999" << std::numeric_limits<int>::max() / 1000;
    }

    void timeoutFromTheFile()
    {
        QFETCH(QString, stored);
        QFETCH(int, seconds);
        writeFile(QStringLiteral("timeout"), stored);
        QCOMPARE(ConfigFile().timeout(), seconds);
    }

    void machineDefaultsInGroups()
    {
        // A group of the settings file corresponds to a sub-key of the machine key, so this is the
        // default for downloadLimit in the group BWLimit.
        setRegistry(HKEY_LOCAL_MACHINE, machineKey + QStringLiteral("\\BWLimit"), QStringLiteral("downloadLimit"), 55);
        setRegistry(HKEY_LOCAL_MACHINE, machineKey + QStringLiteral("\\Proxy"), QStringLiteral("host"),
            QStringLiteral("proxy.example"));
        ConfigFile cfg;
        QCOMPARE(cfg.downloadLimit(), 55);
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("proxy.example"));
        // Setting a value stores it in the file, which outranks the machine default: the limit
        // goes from 55 to 70 while the registry still says 55.
        cfg.setDownloadLimit(70);
        QCOMPARE(cfg.downloadLimit(), 70);
        QCOMPARE(readFile(QStringLiteral("downloadLimit"), QStringLiteral("BWLimit")).toInt(), 70);

        // Keys read from the file only never see a machine default.
        setRegistry(HKEY_LOCAL_MACHINE, machineKey, QStringLiteral("timeout"), 17);
        // The 17 in the registry is passed over and the built-in 300 is returned.
        QCOMPARE(cfg.timeout(), 300);
    }

    void updateCheckLookupOrder()
    {
        ConfigFile cfg;
        const QString key = QStringLiteral("skipUpdateCheck");
        // Called without a connection, the setter writes into the section of the default
        // connection and not to the top level, as the read from that section shows.
        cfg.setSkipUpdateCheck(true);
        QCOMPARE(readFile(key, QStringLiteral("DravikRaroz")).toBool(), true);
        QCOMPARE(cfg.skipUpdateCheck(), true);
        // A top-level value wins over the connection's.
        writeFile(key, false);
        QCOMPARE(cfg.skipUpdateCheck(), false);
        // A policy wins over both.
        setRegistry(HKEY_LOCAL_MACHINE, policyKey, key, 1);
        QCOMPARE(cfg.skipUpdateCheck(), true);

        // Switches the check off for one named connection. The default connection keeps its
        // built-in true, and the policy set further down overrides the named connection's value as
        // well.
        cfg.setAutoUpdateCheck(false, QStringLiteral("other"));
        QCOMPARE(cfg.autoUpdateCheck(QStringLiteral("other")), false);
        QCOMPARE(cfg.autoUpdateCheck(), true);
        setRegistry(HKEY_LOCAL_MACHINE, policyKey, QStringLiteral("autoUpdateCheck"), 1);
        QCOMPARE(cfg.autoUpdateCheck(QStringLiteral("other")), true);
    }

    void clamps_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("pollInterval");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("warning");
        // An invalid variant means that the row stores no poll interval; clamps() tests for this
        // with isValid().
        const QVariant none;
        // One millisecond below the bound falls back to the default of 30000, not to the bound
        // itself, while the next row shows that exactly 5000 is accepted.
        QTest::newRow("poll below five seconds") << "remotePollInterval" << QVariant(4999) << none << qint64(30000)
                                                 << "Remote Interval is less than 5 seconds, reverting to 30000";
        QTest::newRow("poll at five seconds") << "remotePollInterval" << QVariant(5000) << none << qint64(5000) << "";
        QTest::newRow("poll not a number") << "remotePollInterval" << QVariant(QStringLiteral("often")) << none
                                           << qint64(30000) << "Remote Interval is less than 5 seconds";
        QTest::newRow("force sync below poll")
            << "forceSyncInterval" << QVariant(10000) << QVariant(20000) << qint64(20000)
            << "Force sync interval is less than the remote poll interval, reverting to 20000";
        // Two clamps in a row: the poll interval of 1000 is too short and counts as 30000, and the
        // force sync interval of 10000 is compared with that result. Comparing with the stored
        // 1000 would have let the 10000 through.
        QTest::newRow("force sync below clamped poll")
            << "forceSyncInterval" << QVariant(10000) << QVariant(1000) << qint64(30000) << "reverting to 30000";
        // Here a short value is raised to the bound of 60000. The update check below behaves
        // alike: 299999 becomes 300000 and not the default of ten hours.
        QTest::newRow("notifications below a minute")
            << "notificationRefreshInterval" << QVariant(59999) << none << qint64(60000) << "smaller than one minute";
        QTest::newRow("update check below five minutes")
            << "updateCheckInterval" << QVariant(299999) << none << qint64(300000) << "less than five minutes";
        QTest::newRow("update check kept") << "updateCheckInterval" << QVariant(300000) << none << qint64(300000) << "";
    }

    void clamps()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, pollInterval);
        QFETCH(qint64, expected);
        QFETCH(QString, warning);

        const QString connection = QStringLiteral("DravikRaroz");
        // The intervals are stored per connection, so the value goes into the default connection's
        // section, which the getters read when called without a name.
        writeFile(key, stored, connection);
        if (pollInterval.isValid()) {
            writeFile(QStringLiteral("remotePollInterval"), pollInterval, connection);
        }
        // The text is escaped to be matched literally, and it is not anchored, so a row may give
        // just a part of the message. Rows with an empty text expect no particular warning.
        if (!warning.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        }
        ConfigFile cfg;
        std::chrono::milliseconds value {};
        if (key == QLatin1String("remotePollInterval")) {
            value = cfg.remotePollInterval();
        } else if (key == QLatin1String("forceSyncInterval")) {
            value = cfg.forceSyncInterval();
        } else if (key == QLatin1String("notificationRefreshInterval")) {
            value = cfg.notificationRefreshInterval();
        } else {
            value = cfg.updateCheckInterval();
        }
        // The return type is converted to milliseconds on assignment, so one comparison serves the
        // four getters whatever unit they return.
        QCOMPARE(qint64(value.count()), expected);
        // A clamped value is not written back.
        QCOMPARE(readFile(key, connection), stored);
    }

    void pollIntervalSetterRefusesShortIntervals()
    {
        ConfigFile cfg;
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("Remote Poll interval of .*4999.* is below five seconds.")));
        // The setter refuses a short interval outright and stores nothing. This differs from the
        // getter, which accepts that a short value is in the file and falls back when reading it.
        cfg.setRemotePollInterval(4999ms);
        QVERIFY(!readFile(QStringLiteral("remotePollInterval"), QStringLiteral("DravikRaroz")).isValid());
        cfg.setRemotePollInterval(6s, QStringLiteral("second account"));
        QCOMPARE(cfg.remotePollInterval(QStringLiteral("second account")), 6s);
        // Another connection's section is not seen by the default connection.
        QCOMPARE(cfg.remotePollInterval(), 30s);
    }

    void groupsOfOtherSubsystems()
    {
        ConfigFile cfg;
        // An empty group name stands for the default connection, so the value lands in that
        // section and can be fetched again by giving the section's name.
        cfg.storeData(QString(), QStringLiteral("key"), 7);
        QCOMPARE(readFile(QStringLiteral("key"), QStringLiteral("DravikRaroz")).toInt(), 7);
        QVERIFY(cfg.dataExists(QString(), QStringLiteral("key")));
        QCOMPARE(cfg.retrieveData(QStringLiteral("DravikRaroz"), QStringLiteral("key")).toInt(), 7);
        cfg.removeData(QString(), QStringLiteral("key"));
        QVERIFY(!cfg.dataExists(QString(), QStringLiteral("key")));

        // The returned settings object already has the group open, so keys are relative to it:
        // "0/url" is stored below Accounts.
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings->group(), QStringLiteral("Accounts"));
        settings->setValue(QStringLiteral("0/url"), QStringLiteral("https://cloud.example"));
        settings->sync();
        QCOMPARE(cfg.retrieveData(QStringLiteral("Accounts"), QStringLiteral("0/url")).toString(),
            QStringLiteral("https://cloud.example"));
    }

    void backups_data()
    {
        QTest::addColumn<QString>("clientVersion");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("without a version") << ""
                                           << "";
        QTest::newRow("with a version") << "3.12.1"
                                        << "_3.12.1";
    }

    void backups()
    {
        QFETCH(QString, clientVersion);
        QFETCH(QString, suffix);
        ConfigFile cfg;
        // The version has to be set before the backup is made, since it becomes part of the
        // backup's name; an empty one adds no suffix, not even the underscore.
        cfg.setClientVersionString(clientVersion);
        const QString backup = cfg.backup(QStringLiteral("dravik-raroz.cfg"));
        // The path and the suffix are escaped because they contain dots, which would otherwise
        // match other characters too. The anchors make sure that nothing precedes the path or
        // follows the suffix.
        const QRegularExpression name(
            QStringLiteral("^%1\\.backup_\\d{8}_\\d{6}%2$")
                .arg(QRegularExpression::escape(configFile()), QRegularExpression::escape(suffix)));
        QVERIFY2(name.match(backup).hasMatch(), qPrintable(backup));
        QFile original(configFile());
        QFile copy(backup);
        QVERIFY(original.open(QIODevice::ReadOnly) && copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), original.readAll());
        // Removed here because init() leaves backups alone.
        QFile::remove(backup);

        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("Failed to create a backup of the config file")));
        // A failed copy still returns the name the backup would have had. Callers cannot tell
        // failure from the return value; they have to see whether the file exists or rely on the
        // warning.
        const QString missing = cfg.backup(QStringLiteral("no-such-file"));
        QVERIFY(missing.startsWith(_confDir + QStringLiteral("/no-such-file.backup_")));
        QVERIFY(!QFile::exists(missing));
    }

    void updateChannelAndSegment()
    {
        ConfigFile cfg;
        writeFile(QStringLiteral("updateChannel"), QStringLiteral("daily"));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("Received invalid update channel from confog:")));
        // An unknown channel in the file is reported and read as "stable".
        QCOMPARE(cfg.updateChannel(), QStringLiteral("stable"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("can only accept 'stable' or 'beta'")));
        cfg.setUpdateChannel(QStringLiteral("nightly"));
        // The refused "nightly" leaves the file as it was: the earlier value is still there,
        // invalid as it is.
        QCOMPARE(readFile(QStringLiteral("updateChannel")).toString(), QStringLiteral("daily"));
        cfg.setUpdateChannel(QStringLiteral("beta"));
        QCOMPARE(cfg.updateChannel(), QStringLiteral("beta"));

        // The first call draws a segment and stores it, and the second returns the stored one, so
        // an installation stays in its segment.
        const int segment = cfg.updateSegment();
        QVERIFY(segment >= 0 && segment <= 98);
        QCOMPARE(readFile(QStringLiteral("updateSegment")).toInt(), segment);
        QCOMPARE(cfg.updateSegment(), segment);
        // 99 is outside what a draw yields, 0 to 98, yet it is honoured when it stands in the
        // file. 100 is out of range and leads to a new draw.
        writeFile(QStringLiteral("updateSegment"), 99);
        QCOMPARE(cfg.updateSegment(), 99);
        writeFile(QStringLiteral("updateSegment"), 100);
        const int redrawn = cfg.updateSegment();
        QVERIFY(redrawn >= 0 && redrawn <= 98);
    }

    void derivedSwitches()
    {
        ConfigFile cfg;
        // A negative limit means that the limit is off and is reported as 0. A stored 0 is
        // different: the limit is on and is zero.
        writeFile(QStringLiteral("newBigFolderSizeLimit"), -1);
        QCOMPARE(cfg.newBigFolderSizeLimit(), qMakePair(false, qint64(0)));
        writeFile(QStringLiteral("newBigFolderSizeLimit"), 0);
        QCOMPARE(cfg.newBigFolderSizeLimit(), qMakePair(true, qint64(0)));
        // The separate switch takes precedence: the file still holds 0, which alone would mean on,
        // but the result is now off.
        writeFile(QStringLiteral("useNewBigFolderSizeLimit"), false);
        QCOMPARE(cfg.newBigFolderSizeLimit(), qMakePair(false, qint64(0)));

        QCOMPARE(cfg.stopSyncingExistingFoldersOverLimit(), false);
        // As long as stopSyncingExistingFoldersOverLimit has no value of its own, it follows
        // notifyExistingFoldersOverLimit. Once it is set explicitly, as below, its own value
        // counts even against the policy on the other key.
        setRegistry(HKEY_LOCAL_MACHINE, policyKey, QStringLiteral("notifyExistingFoldersOverLimit"), 1);
        QCOMPARE(cfg.stopSyncingExistingFoldersOverLimit(), true);
        cfg.setStopSyncingExistingFoldersOverLimit(false);
        QCOMPARE(cfg.stopSyncingExistingFoldersOverLimit(), false);

        cfg.setShowCallNotifications(true);
        // Call notifications count only while the optional server notifications are on. The stored
        // choice is kept meanwhile: turning the latter on again brings back true without setting
        // it a second time.
        cfg.setOptionalServerNotifications(false);
        QCOMPARE(cfg.showCallNotifications(), false);
        cfg.setOptionalServerNotifications(true);
        QCOMPARE(cfg.showCallNotifications(), true);
    }

    void proxySettings()
    {
        ConfigFile cfg;
        cfg.setProxyType(3, QStringLiteral("proxy.example"), 8080, true, QStringLiteral("me"), QString());
        QCOMPARE(cfg.proxyType(), 3);
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("proxy.example"));
        QCOMPARE(cfg.proxyPort(), 8080);
        QCOMPARE(cfg.proxyNeedsAuth(), true);
        QCOMPARE(cfg.proxyUser(), QStringLiteral("me"));

        // For this type the host and port arguments are not stored. The earlier ones stay in
        // place, so they are still there when the user returns to a proxy of the other type.
        cfg.setProxyType(2, QStringLiteral("ignored.example"), 1);
        QCOMPARE(cfg.proxyType(), 2);
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("proxy.example"));
        QCOMPARE(cfg.proxyPort(), 8080);

        // A password left in the file by an older version moves to the keychain.
        writeFile(QStringLiteral("Proxy/pass"), QByteArray("c2VjcmV0").constData());
        // Reading is what triggers the move: the getter returns the password in plain text and the
        // entry is gone from the file afterwards. The second read then has to get it from the
        // keychain.
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("secret"));
        QVERIFY(!readFile(QStringLiteral("Proxy/pass")).isValid());
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("secret"));

        // A newly set password must go to the keychain without passing through the file, and it
        // replaces the one moved there before.
        cfg.setProxyType(3, QStringLiteral("proxy.example"), 8080, true, QStringLiteral("me"), QStringLiteral("n3w"));
        QVERIFY(!readFile(QStringLiteral("Proxy/pass")).isValid());
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("n3w"));

        // Without authentication and with an empty password, the stored one has to be cleared as
        // well, or the getter would go on returning "n3w".
        cfg.setProxyType(3, QStringLiteral("proxy.example"), 8080, false, QString(), QString());
        QVERIFY(!readFile(QStringLiteral("Proxy/pass")).isValid());
        QCOMPARE(cfg.proxyPassword(), QString());
    }

    void clientCertificatePasswordIsNeverInClear()
    {
        ConfigFile cfg;
        cfg.setCertificatePath(QStringLiteral("/certs/me.p12"));
        writeFile(
            QStringLiteral("http_certificatePath"), QStringLiteral("/certs/me.p12"), QStringLiteral("DravikRaroz"));
        QCOMPARE(cfg.certificatePath(), QStringLiteral("/certs/me.p12"));

        // Left in clear by some older version: never read, dropped on the next write.
        writeFile(QStringLiteral("http_certificatePasswd"), QStringLiteral("hunter2"), QStringLiteral("DravikRaroz"));
        // The value in the file is ignored, so the result is empty although an entry exists.
        QCOMPARE(cfg.certificatePasswd(), QString());
        cfg.setCertificatePasswd(QStringLiteral("hunter3"));
        QFile file(configFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        // Both the old and the new password begin with "hunter", so this single check covers the
        // leftover and the value just set. The raw bytes are searched, so a copy under another key
        // would be noticed too.
        QVERIFY(!content.contains("hunter"));
        QVERIFY(!content.contains("http_certificatePasswd"));

        // Kept in the keychain instead, and removed from it by an empty one.
        QCOMPARE(cfg.certificatePasswd(), QStringLiteral("hunter3"));
        cfg.setCertificatePasswd(QString());
        QCOMPARE(cfg.certificatePasswd(), QString());
    }

    void windowGeometry()
    {
        ConfigFile cfg;
        QWidget widget;
        // The object name is the section the geometry is stored in. The second widget carries the
        // same name and therefore finds what the first one saved.
        widget.setObjectName(QStringLiteral("LogBrowser"));
        widget.setGeometry(10, 20, 300, 200);
        cfg.saveGeometry(&widget);
        QVERIFY(!readFile(QStringLiteral("geometry"), QStringLiteral("LogBrowser")).toByteArray().isEmpty());

        QWidget restored;
        restored.setObjectName(QStringLiteral("LogBrowser"));
        cfg.restoreGeometry(&restored);
        // Only the size is compared; the position is left out of the check.
        QCOMPARE(restored.size(), QSize(300, 200));

        QTableView view;
        view.horizontalHeader()->setObjectName(QStringLiteral("header"));
        cfg.saveGeometryHeader(view.horizontalHeader());
        QVERIFY(!readFile(QStringLiteral("geometry"), QStringLiteral("header")).toByteArray().isEmpty());
        // A null header must be tolerated; the call passes if it simply returns.
        cfg.saveGeometryHeader(nullptr);
    }

    void systemExcludeListBesideOrInstalled()
    {
        // A program finds the system list beside itself first, then in its installation's
        // configuration folder; with neither, the path beside it is named.
        QTemporaryDir prefix;
        const QString bin = prefix.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        const QString beside = bin + QStringLiteral("/sync-exclude.lst");
        // The macro is a string literal joined to the slash by the compiler and holds a path
        // relative to the program's folder. cleanPath() resolves its steps upwards so that the
        // result can be compared as text.
        const QString installedFolder = QDir::cleanPath(bin + QStringLiteral("/" DRAVIK_CONFIGDIR_FROM_BINDIR));
        // The test creates this folder below, so it first makes sure that the path does not lead
        // out of the temporary prefix.
        QVERIFY(installedFolder.startsWith(prefix.path()));
        const QString installed = installedFolder + QStringLiteral("/sync-exclude.lst");

        QCOMPARE(ConfigFile::excludeFileFromSystem(bin), beside);
        QVERIFY(QDir().mkpath(installedFolder));
        QFile installedList(installed);
        QVERIFY(installedList.open(QIODevice::WriteOnly));
        installedList.close();
        // The order of the three steps matters: neither list, then only the installed one, then
        // both. The last step shows that the list beside the program wins even though the
        // installed one still exists.
        QCOMPARE(ConfigFile::excludeFileFromSystem(bin), installed);
        QFile besideList(beside);
        QVERIFY(besideList.open(QIODevice::WriteOnly));
        besideList.close();
        QCOMPARE(ConfigFile::excludeFileFromSystem(bin), beside);
    }

    void excludeLists()
    {
        ConfigFile cfg;
        QCOMPARE(ConfigFile::excludeFileFromSystem(),
            QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("sync-exclude.lst")));
        // Neither the current nor the old name exists yet, and the path with the current name is
        // returned nevertheless. A path from excludeFile() does not prove that the file is there.
        QCOMPARE(cfg.excludeFile(ConfigFile::UserScope), _confDir + QStringLiteral("/sync-exclude.lst"));

        // An old name is still found when the new one is missing.
        QFile oldName(_confDir + QStringLiteral("/exclude.lst"));
        QVERIFY(oldName.open(QIODevice::WriteOnly));
        oldName.close();
        QCOMPARE(cfg.excludeFile(ConfigFile::UserScope), oldName.fileName());
        oldName.remove();

        QTemporaryDir legacy;
        QFile legacyList(legacy.filePath(QStringLiteral("sync-exclude.lst")));
        QVERIFY(legacyList.open(QIODevice::WriteOnly));
        legacyList.write("*.legacy\n");
        legacyList.close();
        // Process-wide state that init() does not reset, so it is cleared again at the end of the
        // test.
        ConfigFile::setDiscoveredLegacyConfigPath(legacy.path());

        const QString userList = _confDir + QStringLiteral("/sync-exclude.lst");
        // The user's list must be missing for the next call to create it. The content compared
        // afterwards shows that the legacy folder's list was used as its source.
        QFile::remove(userList);
        QCOMPARE(ConfigFile::prepareDefaultExcludeFile(), userList);
        QFile copied(userList);
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), QByteArray("*.legacy\n"));
        copied.close();

        // The chosen list is what the exclude rules of a folder load.
        ExcludedFiles excludes(QStringLiteral("/sync/"));
        // This only registers the path of the list; the patterns take effect with
        // reloadExcludeFiles(), so the order of the two calls matters.
        ConfigFile::setupDefaultExcludeFilePaths(excludes);
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a.legacy"), DOdadEnums::ItemTypeFile),
            DODAD_EXCLUDE_PATTERN);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a.txt"), DOdadEnums::ItemTypeFile), DODAD_EXCLUDE_NONE);
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
        QFile::remove(userList);
    }

    // Set up before every run, the user's list is followed as it is on disk: a list of the
    // current name is the user's while it is there at all (a link to a missing file is
    // neither overwritten with the defaults nor passed over for the old name's list, and
    // loading it says why it cannot be read); a list no longer chosen is forgotten.
    void theUsersListIsFollowedFromRunToRun()
    {
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
        const QString userList = _confDir + QStringLiteral("/sync-exclude.lst");
        const QString oldName = _confDir + QStringLiteral("/exclude.lst");
        // The test ends with a link that leads nowhere. Removing it deletes the link itself, and
        // the guard does so even after a failed check, so later tests do not find either list.
        const auto cleanUp = qScopeGuard([&] {
            QFile::remove(userList);
            QFile::remove(oldName);
        });
        // The file is closed when the lambda returns, so the content is on disk for the call that
        // follows. A short write counts as failure, as does a file that cannot be opened.
        const auto write = [](const QString &path, const QByteArray &content) {
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
        };
        QFile::remove(userList);
        QVERIFY(write(oldName, "*.old\n"));
        ExcludedFiles excludes(QStringLiteral("/sync/"));
        // The returned path is kept and handed back at the next call. That tells ConfigFile which
        // list it registered last time, so it can take that one out when the choice has changed.
        QString registered = ConfigFile::setupDefaultExcludeFilePaths(excludes);
        QCOMPARE(registered, oldName);
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(
            excludes.traversalPatternMatch(QStringLiteral("a.old"), DOdadEnums::ItemTypeFile), DODAD_EXCLUDE_PATTERN);

        // The old name's list removed: the list of the current name is made from the defaults.
        QVERIFY(QFile::remove(oldName));
        registered = ConfigFile::setupDefaultExcludeFilePaths(excludes, registered);
        QCOMPARE(registered, userList);
        QVERIFY2(excludes.reloadExcludeFiles(), qPrintable(excludes.loadError()));
        // The same ExcludedFiles object is used throughout, so this shows that the old list's
        // pattern was really dropped and not merely joined by the defaults.
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a.old"), DOdadEnums::ItemTypeFile), DODAD_EXCLUDE_NONE);
        QCOMPARE(
            excludes.traversalPatternMatch(QStringLiteral("a.txt~"), DOdadEnums::ItemTypeFile), DODAD_EXCLUDE_PATTERN);

        // A link to the user's own file, which is missing for now, beside an old list.
        QVERIFY(QFile::remove(userList));
        // The folder "dotfiles" is never created, so the link points nowhere. A plain existence
        // check follows links and would call this list missing, which is the case this step
        // guards.
        QVERIFY(QFile::link(_confDir + QStringLiteral("/dotfiles/sync-exclude.lst"), userList));
        QVERIFY(write(oldName, "*.old\n"));
        QCOMPARE(ConfigFile().excludeFile(ConfigFile::UserScope), userList);
        registered = ConfigFile::setupDefaultExcludeFilePaths(excludes, registered);
        QCOMPARE(registered, userList);
        // Still a link, so the setup has not put a file with the defaults in its place.
        QVERIFY(QFileInfo(userList).isSymLink());
        // The failure has to reach the caller: the reload returns false and loadError() begins
        // with the path of the user's list in quotes.
        QVERIFY(!excludes.reloadExcludeFiles());
        QVERIFY2(
            excludes.loadError().startsWith(QStringLiteral("'%1': ").arg(userList)), qPrintable(excludes.loadError()));
    }

    void noLegacyListFromTheWorkingFolder()
    {
        // Started in a folder that holds some list of its own: without a legacy
        // configuration folder, that list is not taken for the user's.
        QTemporaryDir elsewhere;
        // Both the current and the old name are planted, so that a lookup of either one relative
        // to the working folder would be noticed.
        for (const auto &name : {QStringLiteral("sync-exclude.lst"), QStringLiteral("exclude.lst")}) {
            QFile list(elsewhere.filePath(name));
            QVERIFY(list.open(QIODevice::WriteOnly));
            list.write("*.elsewhere\n");
        }
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
        const QString userList = _confDir + QStringLiteral("/sync-exclude.lst");
        QFile::remove(userList);
        QVERIFY(ConfigFile().excludeFile(ConfigFile::LegacyScope).isEmpty());
        ConfigFile::prepareDefaultExcludeFile();
        // The working folder belongs to the whole process. It is set back before the last check,
        // which may return early, and before the temporary folder is deleted.
        QDir::setCurrent(before);
        QFile copied(userList);
        // Passes in two cases: no list was created, or one was created without the planted
        // pattern. Where its content comes from is not the point here.
        QVERIFY(!copied.open(QIODevice::ReadOnly) || !copied.readAll().contains("*.elsewhere"));
        QFile::remove(userList);
    }
};

// Returns the number of failed tests as reported by qExec(), or 0 in child mode. The child's
// output is compared as text by the tests that start it, so a change to the format has to be made
// in both places.
int main(int argc, char *argv[])
{
    // Child mode: the configuration folder is fixed once per process, so its
    // first computation is watched in a process of its own.
    if (argc > 1 && qstrcmp(argv[1], "--config-path-child") == 0) {
        QCoreApplication app(argc, argv);
        const ConfigFile cfg;
        // The temporary stream writes its buffer out when it is destroyed at the end of the
        // statement, before main() returns.
        QTextStream(stdout) << cfg.configPath() << '\n' << cfg.logDir();
        return 0;
    }
    // A full QApplication is needed here because windowGeometry() creates widgets; the child does
    // without one.
    QApplication app(argc, argv);
    TestConfigFile test;
    return QTest::qExec(&test, argc, argv);
}
#include "testconfigfile.moc"
