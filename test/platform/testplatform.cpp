/*
 * Exercises the platform layer through Qt Test: a registry kept in JSON hive files, autostart
 * entries, local sockets, queries about processes and disks, moves that may or may not replace,
 * and error and time conversions. The environment block points hives and configuration folders
 * into the program's own folder, and init() deletes the hive files, so registry tests start from
 * empty hives. Some tests start this executable again to run a single test function; a non-empty
 * DRAVIK_REGISTRY_CHILD marks such a run and keeps it from choosing new paths or deleting the
 * parent's hives. The socket test reaches into the moment before a socket listens by way of
 * beforeListen and the replacement listen().
 */
#include "dravikversion.h"
#include "platform/autostart.h"
#include "platform/filemove.h"
#include "platform/locallistener.h"
#include "platform/registry.h"
#include "utility.h"

#include "childtestrun.h"
#include "testenvironment.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TBK;
using Platform::Registry;

namespace {
const QString personalizeKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
// Scratch key shared by most registry tests. They can reuse it, and names such as "x" in it,
// because init() removes the hive that holds it.
const QString testKey = QStringLiteral("Software\\Pellaris\\Test");

// A file that cannot be opened reads as empty, the same as an empty one. Tests that care whether a
// file is there ask QFile::exists() instead.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces existing content, since WriteOnly truncates, but does not make folders: callers run
// mkpath() first where the folder may be absent. The QFile is closed on return, so the code under
// test sees the whole content.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// Run by listen() below just before a socket starts to listen.
std::function<void()> beforeListen;

// Whether a client connecting to the local socket at `path` is taken (or waits in the
// backlog) rather than refused.
bool localSocketTakes(const QString &path)
{
    // Zeroed because the copy below brings no terminating NUL; the byte after the path has to be
    // zero already. This holds for paths shorter than sun_path.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection once there is room in the backlog, without an accept().
    // So the listener needs no running event loop here. A socket file nobody listens on refuses
    // the connection.
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return taken;
}

// Announces one failed check inside a Utility function, which logs it as a critical message. Call
// it before the call that is to fail, once for each such call: an announcement covers a single
// message, and Qt Test fails the test if the message does not come.
void expectAssert()
{
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: \"result == 0L.*\" in file ")));
}
} // namespace

// Stands in for the C library's listen() in this program (and the libraries it loads), so
// that a test sees the socket folder as a client sees it at that moment.
extern "C" int listen(int fd, int backlog)
{
    using Listen = int (*)(int, int);
    // RTLD_NEXT finds the next definition after this program's own, which is the C library's.
    // Calling listen() by name here would call this function again without end.
    static const auto real = reinterpret_cast<Listen>(::dlsym(RTLD_NEXT, "listen"));
    if (beforeListen) {
        // The hook is taken out before it runs, so it fires for one listen() call. A hook that
        // itself makes a socket listen, as in localSocketAppearsListening, then goes straight to
        // the real function instead of recursing. The explicit nullptr is needed because a
        // moved-from std::function may still hold something.
        const auto run = std::move(beforeListen);
        beforeListen = nullptr;
        run();
    }
    return real(fd, backlog);
}

// This program's own registry hives and configuration folders; a child run keeps what its
// parent gives it.
DRAVIK_TEST_ENVIRONMENT(if (qEnvironmentVariableIsEmpty("DRAVIK_REGISTRY_CHILD")) {
    const QString home = TestSupport::programFolder();
    // hkcuFile() and hklmFile() in the test class spell out the same two paths; change them
    // together.
    qputenv("DRAVIK_REGISTRY_HKCU", QFile::encodeName(home + QStringLiteral("/registry/hkcu.json")));
    qputenv("DRAVIK_REGISTRY_HKLM", QFile::encodeName(home + QStringLiteral("/registry/hklm.json")));
    // The autostart tests look for the user's entries under config/autostart and plant
    // machine-wide ones under sysconfig/autostart. Setting XDG_CONFIG_DIRS also keeps entries
    // installed on the real machine out of the results.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/config")));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(home + QStringLiteral("/sysconfig")));
})

class TestPlatform : public QObject
{
    Q_OBJECT

    static QString homeFile(const QString &name) { return TestSupport::programFolder() + QLatin1Char('/') + name; }
    static QString hkcuFile() { return homeFile(QStringLiteral("registry/hkcu.json")); }
    static QString hklmFile() { return homeFile(QStringLiteral("registry/hklm.json")); }

private slots:
    // Qt Test runs this before each test function and before each data row. It clears the hives
    // and nothing else: autostart entries stay on disk, which is why the autostart tests use
    // different application names.
    void init()
    {
        if (!qEnvironmentVariableIsEmpty("DRAVIK_REGISTRY_CHILD"))
            return; // the parent owns the hive the children write to
        QFile::remove(hkcuFile());
        QFile::remove(hklmFile());
    }

    // Registry

    // The hives named by the environment; without it (in a child) the user's beside the
    // configuration, the machine's in /etc.
    void hiveLocations()
    {
        // This branch is the child's half of the test. It has to return before the end of the
        // function, or the child would start a child of its own.
        if (qEnvironmentVariable("DRAVIK_REGISTRY_CHILD") == QLatin1String("defaults")) {
            QCOMPARE(Registry::hiveFilePath(RegistryHive::CurrentUser),
                qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/dravik-registry/hkcu.json"));
            QCOMPARE(
                Registry::hiveFilePath(RegistryHive::LocalMachine), QStringLiteral("/etc/dravik-registry/hklm.json"));
            return;
        }
        QCOMPARE(Registry::hiveFilePath(RegistryHive::CurrentUser), hkcuFile());
        QCOMPARE(Registry::hiveFilePath(RegistryHive::LocalMachine), hklmFile());
        // Runs this same function in a child. "defaults" selects the branch above and, being
        // non-empty, stops the environment block from setting the hive variables again; the two
        // null strings leave the child without hive paths. XDG_CONFIG_HOME still comes from this
        // process.
        QVERIFY(TestSupport::runTestFunctionInChild(QStringLiteral("hiveLocations"),
            {{QStringLiteral("DRAVIK_REGISTRY_CHILD"), QStringLiteral("defaults")},
                {QStringLiteral("DRAVIK_REGISTRY_HKCU"), QString()},
                {QStringLiteral("DRAVIK_REGISTRY_HKLM"), QString()}}));
    }

    void textValues_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<QString>("text");
        // The emoji lies outside the Basic Multilingual Plane and takes two UTF-16 units, so this
        // text counts 16 units. textValues() then expects 16 * 2 + 2 = 34 stored bytes; the empty
        // row gives 2, the terminator alone.
        QTest::newRow("REG_SZ") << quint32(REG_SZ) << QString::fromUtf8("C:\\Users\\Jörg 😀");
        QTest::newRow("REG_EXPAND_SZ is not expanded") << quint32(REG_EXPAND_SZ) << "%HOME%\\bin";
        QTest::newRow("empty") << quint32(REG_SZ) << "";
    }

    void textValues()
    {
        QFETCH(quint32, type);
        QFETCH(QString, text);
        // Goes through Utility both ways first, then looks at the raw bytes through Registry. The
        // round trip alone would also pass if writing and reading shared the same wrong encoding.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("Path"), type, text));
        const auto value = Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("Path"));
        QCOMPARE(value.userType(), int(QMetaType::QString));
        QCOMPARE(value.toString(), text);

        // Stored as UTF-16 with the terminating NUL, as the system registry holds text.
        quint32 storedType = 0;
        QByteArray data;
        HKEY key;
        QCOMPARE(Registry::openKey(HKEY_CURRENT_USER, testKey, &key), long(Platform::RegistrySuccess));
        // Asks for "path" although "Path" was written: value names ignore case at this level too.
        QCOMPARE(
            Registry::queryValue(key, QStringLiteral("path"), &storedType, &data), long(Platform::RegistrySuccess));
        QCOMPARE(storedType, type);
        // QString::size() counts UTF-16 units, not characters, so doubling it gives the byte count
        // for surrogate pairs as well.
        QCOMPARE(data.size(), text.size() * 2 + 2);
        QVERIFY(data.endsWith(QByteArray(2, '\0')));
    }

    void textWithoutTerminatorComesBackWhole()
    {
        HKEY key;
        QCOMPARE(Registry::createKey(HKEY_CURRENT_USER, testKey, &key), long(Platform::RegistrySuccess));
        // "ab" as little-endian UTF-16 without a NUL at the end. The length is given because
        // QByteArray would otherwise stop at the first zero byte. A reader that always cut off the
        // last unit would return "a".
        QCOMPARE(Registry::setValue(key, QStringLiteral("t"), REG_SZ, QByteArray("a\0b\0", 4)),
            long(Platform::RegistrySuccess));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("t")).toString(),
            QStringLiteral("ab"));
    }

    void numberValues_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("expected");
        // Text given for a number type is converted, not stored as text: "1" has to come back as
        // the integer 1.
        QTest::newRow("text \"1\" as REG_DWORD") << quint32(REG_DWORD) << QVariant(QStringLiteral("1")) << 1;
        QTest::newRow("integer") << quint32(REG_DWORD) << QVariant(70000) << 70000;
        // Four bytes hold -2 as 0xFFFFFFFE. The reader has to take them as signed, or the value
        // would come back as 4294967294.
        QTest::newRow("negative") << quint32(REG_DWORD) << QVariant(-2) << -2;
        // A number is stored as a 32-bit REG_DWORD whatever integer type was asked for, which is
        // why numberValues() compares the stored type with REG_DWORD and not with the row's type.
        QTest::newRow("other type stored as REG_DWORD") << quint32(REG_QWORD) << QVariant(5) << 5;
    }

    void numberValues()
    {
        QFETCH(quint32, type);
        QFETCH(QVariant, value);
        QFETCH(int, expected);
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("n"), type, value));
        const auto read = Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("n"));
        QCOMPARE(read.userType(), int(QMetaType::Int));
        QCOMPARE(read.toInt(), expected);

        quint32 storedType = 0;
        QByteArray data;
        // An HKEY is a hive and a path, so one can be put together by hand without openKey().
        QCOMPARE(
            Registry::queryValue(HKEY {RegistryHive::CurrentUser, testKey}, QStringLiteral("n"), &storedType, &data),
            long(Platform::RegistrySuccess));
        QCOMPARE(storedType, quint32(REG_DWORD));
        QCOMPARE(data.size(), 4);
    }

    // Reading a binary value through Utility yields the single byte at index 12 as an integer, not
    // the whole array. Callers that need all the bytes have to use Registry::queryValue().
    void binaryValueGivesByteTwelve()
    {
        const auto stuckRects = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects3");
        HKEY key;
        QCOMPARE(Registry::createKey(HKEY_CURRENT_USER, stuckRects, &key), long(Platform::RegistrySuccess));
        // The filler differs from the byte looked for, so a wrong offset shows: index 11 or 13
        // would give 127 instead of 3. The second value below has 12 bytes, which end at index 11,
        // one short of what is needed.
        QByteArray settings(48, '\x7f');
        settings[12] = '\x03';
        QCOMPARE(
            Registry::setValue(key, QStringLiteral("Settings"), REG_BINARY, settings), long(Platform::RegistrySuccess));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, stuckRects, QStringLiteral("Settings")), QVariant(3));

        // Too short to hold that byte: no value rather than a read past the end.
        QCOMPARE(Registry::setValue(key, QStringLiteral("Short"), REG_BINARY, QByteArray(12, '\x01')),
            long(Platform::RegistrySuccess));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, stuckRects, QStringLiteral("Short")).isValid());
    }

    // Three different absences are told apart here: no key at all, no value because the key is
    // missing, and a missing value in a key that exists. The write in the middle creates the key
    // for the last case.
    void missingKeysAndValuesAreQuiet()
    {
        // No message is expected: "not found" is an ordinary answer when reading.
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, testKey));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("x")).isValid());
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("x"), REG_DWORD, 1));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("y")).isValid());
    }

    void keyNamesIgnoreCaseAndHivesAreSeparate()
    {
        // The trailing backslash belongs to no key name. The look-ups below leave it out and still
        // have to find the value.
        QVERIFY(Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, testKey + QStringLiteral("\\"), QStringLiteral("Value"), REG_SZ, QStringLiteral("v")));
        // Software\Pellaris was not written itself; it exists because a key below it does.
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("SOFTWARE\\pellaris")));
        QCOMPARE(Utility::registryGetKeyValue(
                     HKEY_CURRENT_USER, QStringLiteral("software\\PELLARIS\\test"), QStringLiteral("VALUE")),
            QVariant(QStringLiteral("v")));
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\Pellaris")));

        // Writing again with other case replaces the value and keeps one entry.
        QVERIFY(Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, testKey, QStringLiteral("VALUE"), REG_SZ, QStringLiteral("w")));
        QStringList names;
        QCOMPARE(
            Registry::valueNames(HKEY {RegistryHive::CurrentUser, testKey}, &names), long(Platform::RegistrySuccess));
        // The entry keeps the spelling of the first write, "Value", although the second one said
        // "VALUE" and replaced its data.
        QCOMPARE(names, QStringList {QStringLiteral("Value")});
    }

    void walkSubKeys()
    {
        const auto root = QStringLiteral("Software\\SyncRootManager");
        // Written in an order that is neither sorted nor the expected one. The walk has to give A,
        // b, C, which is alphabetical without regard to case; sorting by character code would put
        // C before b.
        for (const auto &name : {QStringLiteral("b"), QStringLiteral("C"), QStringLiteral("A")}) {
            QVERIFY(Utility::registrySetKeyValue(
                HKEY_LOCAL_MACHINE, root + '\\' + name + QStringLiteral("\\UserSyncRoots"), "sid", REG_SZ, name));
        }
        QStringList seen;
        QStringList values;
        // The handle passed to the callback is the walked key itself, not the sub-key: the look-up
        // inside still puts the sub-key's name in front. The trailing backslash there is ignored
        // as well.
        QVERIFY(Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, root, [&](HKEY opened, const QString &name) {
            seen.append(name);
            // The opened key serves as the root of further look-ups.
            values.append(
                Utility::registryGetKeyValue(opened, name + QStringLiteral("\\UserSyncRoots\\"), "sid").toString());
        }));
        QCOMPARE(seen, (QStringList {QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("C")}));
        // Each sub-key stores its own name as its value, so equal lists show that every look-up
        // landed in the right sub-key.
        QCOMPARE(values, seen);

        // Walking a missing key is a reported failure, unlike reading from one, which just returns
        // an invalid value.
        expectAssert();
        QVERIFY(!Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, root + QStringLiteral("\\missing"),
            [](HKEY, const QString &) { QFAIL("no sub-keys expected"); }));
    }

    void walkValuesStopsOnRequest()
    {
        // Values come back in the order they were written, not sorted as sub-keys are. Writing z,
        // y, x makes the two orders distinguishable.
        for (const auto &name : {QStringLiteral("z"), QStringLiteral("y"), QStringLiteral("x")})
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, testKey, name, REG_DWORD, 1));
        QStringList seen;
        // Setting *done ends the walk after the current value: it becomes true at the second name,
        // so "x" is not visited. Stopping early still counts as success.
        QVERIFY(Utility::registryWalkValues(HKEY_CURRENT_USER, testKey, [&](const QString &name, bool *done) {
            seen.append(name);
            *done = seen.size() == 2;
        }));
        QCOMPARE(seen, (QStringList {QStringLiteral("z"), QStringLiteral("y")}));
    }

    void deleteValue()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("a"), REG_DWORD, 1));
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("b"), REG_DWORD, 2));
        // Deletes "a" by the name "A", and "b" next to it has to survive.
        QVERIFY(Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("A")));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("a")).isValid());
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("b")), QVariant(2));

        expectAssert();
        QVERIFY(!Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("a")));
    }

    void deleteKeyTree()
    {
        const auto parent = QStringLiteral("Software\\Classes\\CLSID");
        const QString entry = parent + QStringLiteral("\\{0001}");
        // An empty value name addresses the key's default value.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, entry, QString(), REG_SZ, QStringLiteral("Dravik")));
        // Creates two levels below the entry in one write, so the deletion has to go deeper than
        // direct children.
        QVERIFY(Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, entry + QStringLiteral("\\Instance\\InitPropertyBag"), "Attributes", REG_DWORD, 17));
        QVERIFY(Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, parent + QStringLiteral("\\{0002}"), QString(), REG_SZ, QStringLiteral("Other")));

        // The neighbour {0002} has the same parent and must stay, together with its value.
        QVERIFY(Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, entry));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, entry));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, entry + QStringLiteral("\\Instance")));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, parent + QStringLiteral("\\{0002}"), QString()),
            QVariant(QStringLiteral("Other")));

        expectAssert();
        QVERIFY(!Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, entry));

        // A whole hive is never wiped through an empty key path.
        expectAssert();
        // A lone backslash names no key, so it comes down to the empty path, which would mean the
        // hive itself.
        QVERIFY(!Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, QStringLiteral("\\")));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, parent + QStringLiteral("\\{0002}")));
    }

    void persistsInTheHiveFile()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("kept"), REG_DWORD, 9));
        QVERIFY(QFile::exists(hkcuFile()));
        // Writing to one hive must not create the other's file. The copy below needs this too, as
        // QFile::copy() does not overwrite an existing file.
        QVERIFY(!QFile::exists(hklmFile()));
        // A copy of the file read as another user's hive holds the same data.
        QVERIFY(QFile::copy(hkcuFile(), hklmFile()));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, testKey, QStringLiteral("kept")), QVariant(9));
    }

    // A missing hive file counts as an empty hive and is quiet, but one that cannot be parsed
    // makes reads and writes fail. Each failure gives two messages, one about the file and one
    // from the check in Utility, so both are announced before each call.
    void damagedHiveIsLeftUntouched()
    {
        QVERIFY(QDir().mkpath(QFileInfo(hkcuFile()).path()));
        QVERIFY(writeFile(hkcuFile(), "{ not json"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Registry file .* is damaged")));
        expectAssert();
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("x")).isValid());

        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Registry file .* is damaged")));
        expectAssert();
        // Writing means saving the hive again. Treating damaged content as empty would save a new
        // file over what might still be rescued, so the write has to fail and the bytes have to
        // stay as they are.
        QVERIFY(!Utility::registrySetKeyValue(HKEY_CURRENT_USER, testKey, QStringLiteral("x"), REG_DWORD, 1));
        QCOMPARE(readFile(hkcuFile()), QByteArray("{ not json"));
    }

    // Writes values from a child process; started by concurrentWritersLoseNothing.
    void concurrentWriterChild()
    {
        const auto child = qEnvironmentVariable("DRAVIK_REGISTRY_CHILD");
        if (child.isEmpty())
            QSKIP("only runs as a child of concurrentWritersLoseNothing");
        // The names carry the child's own label, child0-0 to child0-19 for the first one, so no
        // two children write the same value and a missing name means a lost write.
        for (int i = 0; i < 20; ++i) {
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\Concurrent"),
                child + QLatin1Char('-') + QString::number(i), REG_DWORD, i));
        }
    }

    // Four processes change one hive file at the same time. If a writer loaded the file, added its
    // value and saved without keeping the others out, it would drop values saved in between, and
    // fewer than 4 * 20 = 80 names would remain.
    void concurrentWritersLoseNothing()
    {
        std::vector<std::unique_ptr<QProcess>> children;
        for (int n = 0; n < 4; ++n) {
            auto process = std::make_unique<QProcess>();
            // Carries the hive paths set by this process, so all children write to the same file.
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DRAVIK_REGISTRY_CHILD"), QStringLiteral("child%1").arg(n));
            process->setProcessEnvironment(env);
            process->setProcessChannelMode(QProcess::ForwardedChannels);
            // A test function's name as argument makes Qt Test run just that function.
            process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("concurrentWriterChild")});
            children.push_back(std::move(process));
        }
        // Waiting starts after all four are running; waiting inside the loop above would run them
        // one after another and test nothing about concurrency.
        for (auto &process : children) {
            QVERIFY(process->waitForFinished(120 * 1000));
            // A Qt Test program exits with the number of failed tests, so zero means that all of
            // the child's writes succeeded.
            QCOMPARE(process->exitCode(), 0);
        }
        QStringList names;
        QCOMPARE(Registry::valueNames(HKEY {RegistryHive::CurrentUser, QStringLiteral("Software\\Concurrent")}, &names),
            long(Platform::RegistrySuccess));
        QCOMPARE(names.size(), 80);
    }

    // Without a word from the desktop (no portal, no palette in a program without a GUI)
    // the panel counts as light; the registry stand-in decides only where it has the value.
    void darkSystray()
    {
        // With the value absent the answer is light. The value itself reads the other way round
        // from the function: 1 means a light theme, thus not dark, and 0 means dark.
        QVERIFY(!Utility::hasDarkSystray());
        QVERIFY(Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, personalizeKey, QStringLiteral("SystemUsesLightTheme"), REG_DWORD, 1));
        QVERIFY(!Utility::hasDarkSystray());
        QVERIFY(Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, personalizeKey, QStringLiteral("SystemUsesLightTheme"), REG_DWORD, 0));
        QVERIFY(Utility::hasDarkSystray());
    }

    // Start at log-on

    void launchOnStartup()
    {
        const auto app = QStringLiteral("dravik-test-app");
        const auto entry = homeFile(QStringLiteral("config/autostart/dravik-test-app.desktop"));
        QVERIFY(!Utility::hasLaunchOnStartup(app));

        Utility::setLaunchOnStartup(app, QStringLiteral("Dravik Test"), true);
        QVERIFY(Utility::hasLaunchOnStartup(app));
        const auto content = QString::fromUtf8(readFile(entry));
        // The searches below start and end with a line break so that they match whole lines; the
        // group header therefore has to be checked by itself at the start.
        QVERIFY2(content.startsWith(QStringLiteral("[Desktop Entry]\n")), qPrintable(content));
        QVERIFY(content.contains(QStringLiteral("\nName=Dravik Test\n")));
        QVERIFY(content.contains(
            QStringLiteral("\nExec=\"") + QCoreApplication::applicationFilePath() + QStringLiteral("\"\n")));

        Utility::setLaunchOnStartup(app, QStringLiteral("Dravik Test"), false);
        // An existing entry file does not mean switched on: the Hidden key decides.
        QVERIFY(!Utility::hasLaunchOnStartup(app));
        // Switched off, the entry stays as a hidden one (see the next test).
        QVERIFY(QString::fromUtf8(readFile(entry)).contains(QStringLiteral("\nHidden=true\n")));
    }

    // By the XDG autostart rule the user's entry of the same name overrides the
    // machine's: deleting it would let the machine-wide entry start the program.
    void switchingOffHidesTheMachineWideEntry()
    {
        const auto app = QStringLiteral("dravik-machine-wide");
        const auto dir = homeFile(QStringLiteral("sysconfig/autostart"));
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(writeFile(dir + QStringLiteral("/dravik-machine-wide.desktop"),
            "[Desktop Entry]\nType=Application\nExec=/usr/bin/dravik\n"));
        QVERIFY(Utility::hasSystemLaunchOnStartup(app));

        // Switched on and then off, so that a user's entry exists and has to be turned into a
        // hidden one, not removed.
        Utility::setLaunchOnStartup(app, QStringLiteral("Dravik Test"), true);
        Utility::setLaunchOnStartup(app, QStringLiteral("Dravik Test"), false);

        const auto entry = Platform::userAutostartFile(app);
        QVERIFY2(QFile::exists(entry), "the user's entry must stay to override the machine-wide one");
        const auto content = QString::fromUtf8(readFile(entry));
        QVERIFY2(content.startsWith(QStringLiteral("[Desktop Entry]\n")), qPrintable(content));
        QVERIFY2(content.contains(QStringLiteral("\nHidden=true\n")), qPrintable(content));
        QVERIFY(!content.contains(QStringLiteral("Exec=")));
        QVERIFY(!Utility::hasLaunchOnStartup(app));

        // Switched on again, it runs the program once more.
        Utility::setLaunchOnStartup(app, QStringLiteral("Dravik Test"), true);
        QVERIFY(Utility::hasLaunchOnStartup(app));
    }

    // The program's own entry is named after its installed launcher and says what the
    // launcher says; it is tried only while the program is there. The entry an earlier
    // version wrote under the application's name counts until the switch is used, and goes then.
    void programsOwnEntryFollowsTheLauncher()
    {
        const QString app = QStringLiteral(DRAVIK_APPLICATION_NAME);
        const QString dir = homeFile(QStringLiteral("config/autostart/"));
        const QString entry = dir + QStringLiteral(DRAVIK_GUI_APP_ID ".desktop");
        const QString legacy = dir + app + QStringLiteral(".desktop");
        QVERIFY(QDir().mkpath(dir));
        // Stands in for the older entry, under the application's name. Its Exec differs from this
        // program, so the check below shows that the file's presence counts, not the command in
        // it.
        QVERIFY(writeFile(legacy, "[Desktop Entry]\nType=Application\nName=Old\nExec=/usr/bin/old\n"));
        QVERIFY(Utility::hasLaunchOnStartup(app));

        Utility::setLaunchOnStartup(app, QStringLiteral(DRAVIK_APPLICATION_NAME_GUI), true);
        QVERIFY(!QFile::exists(legacy));
        QVERIFY(Utility::hasLaunchOnStartup(app));
        const QString content = QString::fromUtf8(readFile(entry));
        const QString program = QCoreApplication::applicationFilePath();
        // TryExec holds a bare path while Exec holds a command line, hence quotes around the
        // program in the second only.
        const QStringList lines {QStringLiteral("Name=" DRAVIK_APPLICATION_NAME_GUI),
            QStringLiteral("Icon=" DRAVIK_GUI_ICON_NAME), QStringLiteral("Comment=" DRAVIK_GUI_COMMENT),
            QStringLiteral("TryExec=") + program, QStringLiteral("Exec=\"") + program + QLatin1Char('"')};
        for (const QString &line : lines) {
            QVERIFY2(content.contains(QLatin1Char('\n') + line + QLatin1Char('\n')), qPrintable(line + content));
        }
        // An outside opinion on the file format. Both output channels are merged and must be
        // empty, so a mere warning fails the test even where the exit code stays zero.
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(QStringLiteral("desktop-file-validate"), {entry});
        QVERIFY2(validate.waitForFinished(60000), "desktop-file-validate (package desktop-file-utils) did not run");
        const QByteArray report = validate.readAll();
        QVERIFY2(validate.exitCode() == 0 && report.trimmed().isEmpty(), report.constData());

        // Switching off hides the new entry and must not bring the old file back.
        Utility::setLaunchOnStartup(app, QStringLiteral(DRAVIK_APPLICATION_NAME_GUI), false);
        QVERIFY(!Utility::hasLaunchOnStartup(app));
        QVERIFY(readFile(entry).contains("\nHidden=true\n"));
        QVERIFY(!QFile::exists(legacy));
    }

    void autostartExecIsQuoted()
    {
        QVERIFY(Platform::setUserAutostart(
            QStringLiteral("quoted"), QStringLiteral("Q"), QStringLiteral("/opt/my app/$b\"i`n\\x%u"), true));
        const auto content = readFile(Platform::userAutostartFile(QStringLiteral("quoted")));
        QVERIFY2(content.contains("\nExec=\"/opt/my app/\\\\$b\\\\\"i\\\\`n\\\\\\\\x%%u\"\n"), content.constData());
        // A line break would smuggle in further keys.
        QVERIFY(!Platform::setUserAutostart(
            QStringLiteral("broken"), QStringLiteral("B"), QStringLiteral("/bin/x\nHidden=false"), true));
        // A refused command leaves no file behind, not even a partial one.
        QVERIFY(!QFile::exists(Platform::userAutostartFile(QStringLiteral("broken"))));
    }

    void systemLaunchOnStartup()
    {
        const auto dir = homeFile(QStringLiteral("sysconfig/autostart"));
        QVERIFY(QDir().mkpath(dir));
        const QString entry = dir + QStringLiteral("/dravik-system.desktop");
        QVERIFY(!Utility::hasSystemLaunchOnStartup(QStringLiteral("dravik-system")));
        QVERIFY(writeFile(entry, "[Desktop Entry]\nType=Application\nExec=/usr/bin/dravik\n"));
        QVERIFY(Utility::hasSystemLaunchOnStartup(QStringLiteral("dravik-system")));
        // The machine-wide entry is reported by its own function and does not count as the user's
        // choice.
        QVERIFY(!Utility::hasLaunchOnStartup(QStringLiteral("dravik-system")));
        // Same file with Hidden=true added: the entry is still there but counts as off.
        QVERIFY(writeFile(entry, "[Desktop Entry]\nType=Application\nExec=/usr/bin/dravik\nHidden=true\n"));
        QVERIFY(!Utility::hasSystemLaunchOnStartup(QStringLiteral("dravik-system")));
    }

    // Local sockets

    // A client that finds the socket file connects at once (the file manager does): the
    // file appears only once the socket listens. A listener that finds a live socket
    // leaves it, also one that appears while it makes its own; a stale one is replaced.
    void localSocketAppearsListening()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("socketapi"));
        QString error;
        bool fileBeforeListening = false;
        // Runs inside the listener.listen() call below, at the last moment before the socket
        // starts to listen, and notes whether a client could already see the file.
        beforeListen = [&] { fileBeforeListening = QFileInfo::exists(path); };
        Platform::LocalListener listener;
        QVERIFY2(listener.listen(path, Platform::LocalListener::Existing::ReplaceIfStale, &error), qPrintable(error));
        QVERIFY2(!fileBeforeListening, "the socket file was there before the socket listened");
        QVERIFY(localSocketTakes(path));
        // QDir::System is needed for sockets to be listed at all, and Hidden for dot files. With
        // both, comparing against one name also shows that no temporary file stayed behind.
        const auto entries = [&dir] {
            return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        };
        QCOMPARE(entries(), QStringList {QStringLiteral("socketapi")});

        Platform::LocalListener second;
        // The first listener is still live, so ReplaceIfStale must not replace it. The next check
        // makes sure the attempt did not disturb it either.
        QVERIFY(!second.listen(path, Platform::LocalListener::Existing::ReplaceIfStale, &error));
        QVERIFY2(error.endsWith(QLatin1String("is in use")), qPrintable(error));
        QVERIFY(localSocketTakes(path));

        // Two starts at once: the other one's socket appears while this one makes its own.
        listener.close();
        // close() takes the socket file away, so the next attempt finds the path free when it
        // begins.
        QVERIFY(!QFileInfo::exists(path));
        Platform::LocalListener other;
        bool otherListens = false;
        // The nesting goes: second.listen() reaches listen(), the hook runs other.listen(), whose
        // own listen() finds the hook already cleared and goes through. By the time second
        // continues, the path is taken by a live socket, and second has to give up and clean up
        // after itself.
        beforeListen = [&] { otherListens = other.listen(path, Platform::LocalListener::Existing::ReplaceIfStale); };
        QVERIFY(!second.listen(path, Platform::LocalListener::Existing::ReplaceIfStale, &error));
        QVERIFY(otherListens);
        QVERIFY2(error.endsWith(QLatin1String("is in use")), qPrintable(error));
        QVERIFY(localSocketTakes(path));
        QCOMPARE(entries(), QStringList {QStringLiteral("socketapi")});

        // A socket nobody listens at any more (its program was killed) is replaced.
        other.close();
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, QFile::encodeName(path).constData(), size_t(QFile::encodeName(path).size()));
        const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // bind() creates the file and closing the descriptor does not remove it, which is the
        // state a killed program leaves. The earlier other.close() matters: bind() fails on a path
        // that exists.
        QCOMPARE(::bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
        ::close(stale);
        // Confirms the setup: the file is there but connections are refused, which is what makes
        // it stale.
        QVERIFY(!localSocketTakes(path));
        QVERIFY2(second.listen(path, Platform::LocalListener::Existing::ReplaceIfStale, &error), qPrintable(error));
        QVERIFY(localSocketTakes(path));
        QCOMPARE(entries(), QStringList {QStringLiteral("socketapi")});
    }

    // Processes, users, volumes

    void currentUserName()
    {
        QProcess id;
        id.start(QStringLiteral("id"), {QStringLiteral("-un")});
        QVERIFY(id.waitForFinished());
        QCOMPARE(Utility::getCurrentUserName(), QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed());
    }

    void processesKeepingFileOpen()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto path = dir.filePath(QStringLiteral("held.txt"));
        QVERIFY(writeFile(path, "x\n"));
        // writeFile() has closed the file by now, so this process is not among the holders.
        QVERIFY(Utility::queryProcessInfosKeepingFileOpen(path).isEmpty());
        QVERIFY(Utility::queryProcessInfosKeepingFileOpen(dir.filePath(QStringLiteral("missing"))).isEmpty());

        const auto ownPid = quint32(QCoreApplication::applicationPid());
        const auto ownName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        {
            // The block limits the file's lifetime: it is closed at the end, so that this process
            // does not count as a holder in the last check of the test.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const auto holders = Utility::queryProcessInfosKeepingFileOpen(path);
            QCOMPARE(holders.size(), 1);
            QCOMPARE(holders.first().pid, ownPid);
            QCOMPARE(holders.first().executableName, ownName);
        }

        // Another program holding the file is named by its executable.
        QProcess tail;
        tail.start(QStringLiteral("tail"), {QStringLiteral("-f"), path});
        QVERIFY(tail.waitForStarted());
        const auto tailPid = quint32(tail.processId());
        auto heldByTail = [&] {
            for (const auto &info : Utility::queryProcessInfosKeepingFileOpen(path)) {
                if (info.pid == tailPid)
                    return info.executableName == QLatin1String("tail");
            }
            return false;
        };
        // waitForStarted() says that tail runs, not that it has opened the file yet, so the
        // question is repeated until it is found or 30 seconds have passed.
        QTRY_VERIFY_WITH_TIMEOUT(heldByTail(), 30000);
        tail.kill();
        // Waits for the process to end, since its descriptors are released then and not at kill().
        QVERIFY(tail.waitForFinished());
        QVERIFY(Utility::queryProcessInfosKeepingFileOpen(path).isEmpty());
    }

    void freeDiskSpace()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto free = Utility::freeDiskSpace(dir.path());
        QVERIFY(free > 0);
        // Bounded by the volume's size and not compared with an exact figure, because other
        // programs change the free space between two calls.
        QVERIFY(free <= QStorageInfo(dir.path()).bytesTotal());
        // -1 stands for "unknown" and stays distinct from 0, a full volume.
        QCOMPARE(Utility::freeDiskSpace(dir.filePath(QStringLiteral("missing"))), qint64(-1));
        QCOMPARE(Utility::freeDiskSpace(QString()), qint64(-1));
    }

    void canCreateFileInPath()
    {
        DRAVIK_RUN_UNPRIVILEGED(); // permissions do not stop root
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(Utility::canCreateFileInPath(dir.path()));
        QVERIFY(Utility::canCreateFileInPath(dir.path() + QLatin1Char('/')));
        // However the check finds its answer, it may leave no entry in the folder, hidden ones
        // included.
        QVERIFY(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        QVERIFY(!Utility::canCreateFileInPath(dir.filePath(QStringLiteral("missing"))));
        // Read and execute without write: the folder can still be listed and entered, but no file
        // can be created in it.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        QVERIFY(!Utility::canCreateFileInPath(dir.path()));
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }

    // Moves

    void moveWithoutReplace()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto a = dir.filePath(QStringLiteral("a"));
        const auto b = dir.filePath(QStringLiteral("b"));
        QVERIFY(writeFile(a, "A"));
        QVERIFY(writeFile(b, "B"));
        int error = 0;
        QVERIFY(!Platform::moveFileNoReplace(a, b, &error));
        // The error is an errno value. The checks of b here and of a's move further down show that
        // the failed call changed neither file.
        QCOMPARE(error, EEXIST);
        QCOMPARE(readFile(b), QByteArray("B"));

        // Also an empty folder, which a plain rename would replace, stays.
        const auto d1 = dir.filePath(QStringLiteral("d1"));
        const auto d2 = dir.filePath(QStringLiteral("d2"));
        QVERIFY(QDir().mkdir(d1));
        QVERIFY(QDir().mkdir(d2));
        QVERIFY(!Platform::moveFileNoReplace(d1, d2, &error));
        QCOMPARE(error, EEXIST);

        QVERIFY(Platform::moveFileNoReplace(a, dir.filePath(QStringLiteral("c")), &error));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("c"))), QByteArray("A"));
        // a was moved to c just above, so the source is missing now, and that has to be reported
        // as ENOENT.
        QVERIFY(!Platform::moveFileNoReplace(a, dir.filePath(QStringLiteral("e")), &error));
        QCOMPARE(error, ENOENT);

        // The replacing variant succeeds on the same target that the first call refused: b goes
        // from "B" to "A".
        QVERIFY(Platform::moveFileReplace(dir.filePath(QStringLiteral("c")), b, &error));
        QCOMPARE(readFile(b), QByteArray("A"));
    }

    // Error texts and file times

    void formatWinError_data()
    {
        // The codes are errno values in spite of the function's name. An unknown number gives a
        // text that contains it, not an empty string.
        QTest::addColumn<long>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("not found") << long(ENOENT) << "No such file or directory";
        QTest::newRow("name too long") << long(ENAMETOOLONG) << "File name too long";
        QTest::newRow("unknown") << 100000L << "Unknown error 100000";
    }

    void formatWinError()
    {
        QFETCH(long, code);
        QFETCH(QString, text);
        QCOMPARE(Utility::formatWinError(code), text);
    }

    void fileTimes_data()
    {
        QTest::addColumn<qint64>("unixTime");
        QTest::addColumn<qint64>("fileTime");
        // A file time counts 100 ns steps from 1601, and 1970 lies 11644473600 seconds later,
        // hence this value for Unix time 0. The last row goes one day back: (11644473600 - 86400)
        // * 10000000 = 116443872000000000.
        QTest::newRow("epoch") << qint64(0) << qint64(116444736000000000);
        // Beyond the signed 32-bit limit of 2147483647 seconds, so a conversion through a 32-bit
        // integer would show up here.
        QTest::newRow("after 2038") << qint64(4102444800) << qint64(157469184000000000);
        QTest::newRow("before 1970") << qint64(-86400) << qint64(116443872000000000);
    }

    void fileTimes()
    {
        QFETCH(qint64, unixTime);
        QFETCH(qint64, fileTime);
        LARGE_INTEGER large;
        Utility::UnixTimeToLargeIntegerFiletime(unixTime, &large);
        QCOMPARE(large.QuadPart, fileTime);

        FILETIME ft;
        Utility::UnixTimeToFiletime(unixTime, &ft);
        // The 64-bit count is split into two unsigned halves. For the epoch row,
        // 0x019DB1DED53E8000 gives high 0x019DB1DE and low 0xD53E8000. That low half has its top
        // bit set, so treating it as signed when joining the halves would spoil the high one.
        QCOMPARE(ft.dwLowDateTime, quint32(quint64(fileTime) & 0xffffffffu));
        QCOMPARE(ft.dwHighDateTime, quint32(quint64(fileTime) >> 32));

        LARGE_INTEGER copied;
        // Joins the halves again and must arrive at the number they were split from.
        Utility::FiletimeToLargeIntegerFiletime(&ft, &copied);
        QCOMPARE(copied.QuadPart, fileTime);
        QCOMPARE(copied.lowPart(), ft.dwLowDateTime);
    }
};

// Creates a QCoreApplication and no GUI, which darkSystray relies on: there is no palette to ask.
// The moc file is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPlatform)
#include "testplatform.moc"
