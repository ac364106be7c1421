// The installation: `cmake --install` of the build into a temporary prefix installs the
// programs (and nothing else in the programs folder), the program's private libraries and
// plug-ins (nothing in the public library folder), the translations, the system exclude
// list and a manual page per program, with nothing that points back into the build tree;
// the installed client syncs from there and its base library finds the installed plug-ins.
#include "drivecmdfixture.h"

#include <QDate>
#include <QDirIterator>
#include <QLocale>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace DriveCmdTest;

namespace {

const QString password = QStringLiteral("secret");

struct Run
{
    int exitCode = -1;
    QByteArray output;
};

/// The environment of an ordinary user's shell: nothing that would point the dynamic
/// linker at the build tree.
QProcessEnvironment cleanEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    env.remove(QStringLiteral("LD_PRELOAD"));
    env.remove(QStringLiteral("QT_PLUGIN_PATH"));
    env.insert(QStringLiteral("HOME"), home);
    return env;
}

/// `cmake --install` of the build into `prefix`. Every file is installed as the component
/// "Unspecified" (the project names none), which also keeps the list of installed files
/// in its own file: build/install_manifest.txt stays the one of the user's own
/// installation, which the README's uninstall reads.
QStringList installArguments(const QString &prefix)
{
    return {QStringLiteral("--install"), QStringLiteral(BUILD_DIR), QStringLiteral("--component"),
        QStringLiteral("Unspecified"), QStringLiteral("--prefix"), prefix};
}

Run run(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    Run result;
    if (!process.waitForFinished(600000)) {
        process.kill();
        process.waitForFinished();
        result.output = "did not finish: " + process.readAll();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAll();
    return result;
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;
    QString _prefix;

    QString installed(const QString &rel) const { return _prefix + QLatin1Char('/') + rel; }
    QString program() const { return installed(QStringLiteral(INSTALL_BINDIR "/dravik_drivecmd")); }

private Q_SLOTS:
    void initTestCase()
    {
        for (const char *dir : {INSTALL_BINDIR, INSTALL_LIBDIR, INSTALL_CONFIGDIR, INSTALL_MANDIR, INSTALL_DATADIR}) {
            if (QDir::isAbsolutePath(QString::fromUtf8(dir)))
                QSKIP("configured with an absolute installation folder, which no prefix moves");
        }
        QVERIFY(_tmp.isValid());
        _prefix = _tmp.filePath(QStringLiteral("prefix"));
        // Stripped as a package ships them: the debugging sections name the build folder.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DESTDIR"));
        const Run install =
            run(QStringLiteral(CMAKE_PROGRAM), installArguments(_prefix) << QStringLiteral("--strip"), env);
        QVERIFY2(install.exitCode == 0, install.output.constData());
    }

    void installsExactlyTheDeliverables()
    {
        const QString so = QStringLiteral(".so." PROJECT_SOVERSION_TEXT);
        const QString full = QStringLiteral(".so." PROJECT_VERSION_TEXT);
        const QString lib = QStringLiteral(INSTALL_PRIVATE_LIBDIR "/");
        const QString plugins = QStringLiteral(INSTALL_PLUGINDIR "/");
        const QStringList expected {
            QStringLiteral(INSTALL_BINDIR "/dravik_drivecmd"),
            QStringLiteral(INSTALL_BINDIR "/dravik_raroz"),
            QStringLiteral(INSTALL_TRANSLATIONDIR "/client_de.qm"),
            QStringLiteral(INSTALL_TRANSLATIONDIR "/client_en.qm"),
            lib + QStringLiteral("libdravik_raroz_dodad") + so,
            lib + QStringLiteral("libdravik_raroz_dodad") + full,
            lib + QStringLiteral("libdravik_vedurazer") + so,
            lib + QStringLiteral("libdravik_vedurazer") + full,
            plugins + QStringLiteral("libdravik_vedurazer_vfs_cfapi.so"),
            plugins + QStringLiteral("libdravik_vedurazer_vfs_suffix.so"),
            QStringLiteral(INSTALL_CONFIGDIR "/sync-exclude.lst"),
            QStringLiteral(INSTALL_MANDIR "/man1/dravik_drivecmd.1"),
            QStringLiteral(INSTALL_MANDIR "/man1/dravik_raroz.1"),
            QStringLiteral(INSTALL_DATADIR "/applications/" GUI_APP_ID ".desktop"),
            QStringLiteral(INSTALL_DATADIR "/metainfo/" GUI_APP_ID ".metainfo.xml"),
            QStringLiteral(INSTALL_DATADIR "/mime/packages/" GUI_APP_ID ".xml"),
            QStringLiteral(INSTALL_DATADIR "/icons/hicolor/scalable/apps/dravik_raroz.svg"),
        };
        QStringList found;
        QDirIterator it(_prefix, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(_prefix).relativeFilePath(it.next());
        found.sort();
        QStringList sortedExpected = expected;
        sortedExpected.sort();
        QCOMPARE(found, sortedExpected);
        QVERIFY(QFileInfo(program()).isExecutable());

        QVERIFY(QFileInfo(installed(QStringLiteral(INSTALL_BINDIR "/dravik_raroz"))).isExecutable());
    }

    void manualPages_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("nameLine");
        // Each option a tag of its own, its text on the next line, as help2man reads it.
        QTest::addColumn<QList<QByteArray>>("items");
        QTest::newRow("dravik_drivecmd") << QStringLiteral("dravik_drivecmd.1")
                                         << QByteArray(".TH DRAVIK_DRIVECMD \"1\"")
                                         << QByteArray("command line Dravik Derod client tool")
                                         << QList<QByteArray> {
                                                "\\fB\\-\\-max\\-sync\\-retries\\fR [n]\nRetries maximum",
                                                "\\fB\\-\\-path\\fR [folder]\nPath to a folder",
                                                "\nUse [pass] as password.\n",
                                                "\\fB\\-\\-unsyncedfolders\\fR [file]\nFile containing",
                                                "(for example\n.B \\-h\nalone), it prints its help",
                                            };
        QTest::newRow("dravik_raroz") << QStringLiteral("dravik_raroz.1") << QByteArray(".TH DRAVIK_RAROZ \"1\"")
                                      << QByteArray("desktop file synchronisation client")
                                      << QList<QByteArray> {
                                             ".SH SYNOPSIS\n.B dravik_raroz\n",
                                             "\\fB\\-\\-help\\fR, \\fB\\-h\\fR\nshow this help screen.",
                                             "\\fB\\-\\-quit\\fR, \\fB\\-q\\fR\nquit the running instance.\n",
                                             "\\fB\\-\\-forcelegacyconfigimport\\fR\nforcefully import",
                                             // The options that take a value show it, as --logfile's does.
                                             "\\fB\\-\\-serverurl\\fR <url>\n",
                                             "\\fB\\-\\-userid\\fR <user>\n",
                                             "\\fB\\-\\-apppassword\\fR <password>\n",
                                             "\\fB\\-\\-localdirpath\\fR <folder>\n",
                                             "\\fB\\-\\-isvfsenabled\\fR <0|1>\n",
                                             "\\fB\\-\\-overrideserverurl\\fR <url>\n",
                                         };
    }

    void manualPages()
    {
        // Made from the program's help text: the NAME line once, every option split into
        // tag and text, and the system exclude list named where this installation put it.
        QFETCH(QString, page);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, nameLine);
        QFETCH(QList<QByteArray>, items);
        QFile man(installed(QStringLiteral(INSTALL_MANDIR "/man1/") + page));
        QVERIFY(man.open(QIODevice::ReadOnly));
        const QByteArray text = man.readAll();
        QVERIFY2(text.contains(header), text.left(400).constData());
        // Dated by the release it describes, not by the day it was built, unless the build
        // named a date (a distribution's package build sets SOURCE_DATE_EPOCH).
        if (!qEnvironmentVariableIsSet("SOURCE_DATE_EPOCH")) {
            const QDate released = QDate::fromString(QStringLiteral(RELEASE_BUILD_ID), QStringLiteral("yyyyMMdd"));
            QVERIFY(released.isValid());
            const QByteArray dated =
                header + " \"" + QLocale::c().toString(released, QStringLiteral("MMMM yyyy")).toUtf8() + '"';
            QVERIFY2(text.contains(dated), text.left(400).constData());
        }
        QCOMPARE(text.count(nameLine), 1);
        for (const QByteArray &item : qAsConst(items))
            QVERIFY2(text.contains(item), item.constData());
        for (const char *section : {".SH OPTIONS", ".SH FILES", ".SH \"EXIT STATUS\""})
            QVERIFY2(text.contains(section), section);
        QVERIFY2(!text.contains("\\fR :") && !text.contains("\n: "), "a colon left between tag and text");
        const QByteArray excludeList =
            QDir::cleanPath(installed(QStringLiteral(INSTALL_CONFIGDIR "/sync-exclude.lst"))).toUtf8();
        QVERIFY2(text.contains("\n.I " + excludeList + "\n"), text.constData());
        QVERIFY(!text.contains("@DRAVIK_MAN_CONFIGDIR@"));
    }

    void manualPagesNameTheirOwnInstallation()
    {
        // Installations into other folders at once (the tests' own do that), some with a
        // prefix relative to the working folder: each page names the exclude list of its
        // own installation, by an absolute path, and nothing else is left beside the pages.
        QStringList prefixes;
        std::vector<std::unique_ptr<QProcess>> installs;
        for (int i = 0; i < 8; ++i) {
            const QString name = QStringLiteral("at-once-%1").arg(i);
            const bool relative = i % 2 == 1;
            prefixes << _tmp.filePath(name);
            auto install = std::make_unique<QProcess>();
            install->setWorkingDirectory(_tmp.path());
            install->setProcessChannelMode(QProcess::MergedChannels);
            install->start(QStringLiteral(CMAKE_PROGRAM), installArguments(relative ? name : _tmp.filePath(name)));
            installs.push_back(std::move(install));
        }
        for (std::size_t i = 0; i < installs.size(); ++i) {
            QProcess &install = *installs[i];
            QVERIFY2(install.waitForFinished(600000), qPrintable(prefixes.at(int(i))));
            QVERIFY2(
                install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0, install.readAll().constData());
        }
        for (const QString &prefix : qAsConst(prefixes)) {
            const QString man1 = prefix + QStringLiteral("/" INSTALL_MANDIR "/man1");
            QCOMPARE(QDir(man1).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
                QStringList({QStringLiteral("dravik_drivecmd.1"), QStringLiteral("dravik_raroz.1")}));
            const QByteArray excludeList = "\n.I " +
                QDir::cleanPath(prefix + QStringLiteral("/" INSTALL_CONFIGDIR "/sync-exclude.lst")).toUtf8() + '\n';
            for (const QString &page : {QStringLiteral("dravik_drivecmd.1"), QStringLiteral("dravik_raroz.1")}) {
                QFile man(man1 + QLatin1Char('/') + page);
                QVERIFY(man.open(QIODevice::ReadOnly));
                const QByteArray text = man.readAll();
                QVERIFY2(text.contains(excludeList), qPrintable(man.fileName() + QLatin1Char('\n') + text));
            }
            QVERIFY(QDir(prefix).removeRecursively());
        }
        // The list the README's uninstall reads is the user's own installation's.
        QFile manifest(QStringLiteral(BUILD_DIR "/install_manifest.txt"));
        if (manifest.open(QIODevice::ReadOnly))
            QVERIFY2(!manifest.readAll().contains(_tmp.path().toUtf8()), "the tests' installations are in the list");
    }

    void noBuildTreePaths()
    {
        // Programs, libraries and texts are used where they were installed: a path into
        // the build folder (an RPATH, a configured folder) would work only while it exists.
        const QByteArray buildDir = QByteArrayLiteral(BUILD_DIR);
        QDirIterator it(_prefix, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileInfo().isSymLink())
                continue;
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(!f.readAll().contains(buildDir), qPrintable(path + QStringLiteral(" names the build folder")));
        }
    }

    void linksOnlyWhatItUses_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("dravik_drivecmd") << QStringLiteral(INSTALL_BINDIR "/dravik_drivecmd");
        QTest::newRow("sync library") << QStringLiteral(
            INSTALL_PRIVATE_LIBDIR "/libdravik_vedurazer.so." PROJECT_SOVERSION_TEXT);
        QTest::newRow("base library") << QStringLiteral(
            INSTALL_PRIVATE_LIBDIR "/libdravik_raroz_dodad.so." PROJECT_SOVERSION_TEXT);
        QTest::newRow("suffix plug-in") << QStringLiteral(INSTALL_PLUGINDIR "/libdravik_vedurazer_vfs_suffix.so");
    }

    void linksOnlyWhatItUses()
    {
        // The command line needs no widget stack, and every library of the project comes
        // from the installation itself.
        QFETCH(QString, file);
        const Run ldd = run(QStringLiteral("ldd"), {installed(file)}, cleanEnvironment(_tmp.path()));
        QVERIFY2(ldd.exitCode == 0, ldd.output.constData());
        for (const QByteArray &line : ldd.output.split('\n')) {
            QVERIFY2(!line.contains("not found"), line.constData());
            QVERIFY2(!line.contains("libQt5Widgets") && !line.contains("libQt5Svg"), line.constData());
            if (line.contains("libdravik"))
                QVERIFY2(line.contains(_prefix.toUtf8()), line.constData());
        }
    }

    void pluginsAreFoundAfterInstallation()
    {
        // The probe links the base library through the installed programs' RPATH, so it
        // loads the installed one, which must find the installed plug-in by itself.
        const QString probe = installed(QStringLiteral(INSTALL_BINDIR "/vfspluginprobe"));
        QVERIFY(QFile::copy(QStringLiteral(PROBE_PATH), probe));
        const auto removeProbe = qScopeGuard([&] { QFile::remove(probe); });
        const Run result = run(probe, {}, cleanEnvironment(_tmp.path()));
        QVERIFY2(result.exitCode == 0, result.output.constData());
        const QString plugin =
            QDir::cleanPath(installed(QStringLiteral(INSTALL_PLUGINDIR "/libdravik_vedurazer_vfs_suffix.so")));
        QVERIFY2(result.output.contains(plugin.toUtf8()), result.output.constData());
        for (const QByteArray &line : result.output.split('\n')) {
            if (line.startsWith('/'))
                QVERIFY2(line.startsWith(_prefix.toUtf8()), line.constData());
        }
    }

    void guiStartsFromTheInstallation()
    {
        // The installed GUI program finds its libraries and its German catalogue where
        // they were installed, and ends after storing a server address override.
        QProcessEnvironment env = cleanEnvironment(_tmp.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), _tmp.filePath(QStringLiteral("gui-config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _tmp.filePath(QStringLiteral("gui-runtime")));
        QDir().mkpath(_tmp.filePath(QStringLiteral("gui-runtime")));
        QFile::setPermissions(_tmp.filePath(QStringLiteral("gui-runtime")),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("de"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
        const QString gui = installed(QStringLiteral(INSTALL_BINDIR "/dravik_raroz"));
        const Run result = run(gui,
            {QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logdebug"),
                QStringLiteral("--overrideserverurl"), QStringLiteral("https://a.example")},
            env);
        QVERIFY2(result.exitCode == 0, result.output.constData());
        const QByteArray catalogues = QDir::cleanPath(installed(QStringLiteral(INSTALL_TRANSLATIONDIR))).toUtf8();
        QVERIFY2(result.output.contains(catalogues), result.output.constData());
        QVERIFY2(result.output.contains("Using \"de\" translation"), result.output.constData());

        const Run ldd = run(QStringLiteral("ldd"), {gui}, cleanEnvironment(_tmp.path()));
        QVERIFY2(ldd.exitCode == 0, ldd.output.constData());
        for (const QByteArray &line : ldd.output.split('\n')) {
            QVERIFY2(!line.contains("not found"), line.constData());
            if (line.contains("libdravik"))
                QVERIFY2(line.contains(_prefix.toUtf8()), line.constData());
        }
    }

    void desktopFindsAndStartsTheProgram()
    {
        // The menu entry starts the installed program by name, takes "pl" links, and
        // names an icon of the hicolor theme; the metainfo describes that entry.
        const QString desktopFile = installed(QStringLiteral(INSTALL_DATADIR "/applications/" GUI_APP_ID ".desktop"));
        const QString metainfo = installed(QStringLiteral(INSTALL_DATADIR "/metainfo/" GUI_APP_ID ".metainfo.xml"));
        const QProcessEnvironment env = cleanEnvironment(_tmp.path());
        const Run validDesktop = run(QStringLiteral("desktop-file-validate"), {desktopFile}, env);
        QVERIFY2(
            validDesktop.exitCode == 0 && validDesktop.output.trimmed().isEmpty(), validDesktop.output.constData());
        const Run validMetainfo = run(
            QStringLiteral("appstreamcli"), {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo}, env);
        QVERIFY2(validMetainfo.exitCode == 0, validMetainfo.output.constData());

        QSettings entry(desktopFile, QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QVERIFY2(entry.value(QStringLiteral("MimeType")).toString().contains(QStringLiteral("x-scheme-handler/pl")),
            "the program opens pl links");
        {
            QFile raw(desktopFile);
            QVERIFY(raw.open(QIODevice::ReadOnly));
            QVERIFY2(raw.readAll().contains("\nMimeType=x-scheme-handler/pl;application/x-dravikraroz-virtual;\n"),
                "the program opens placeholders");
        }
        const QString icon = entry.value(QStringLiteral("Icon")).toString();
        QVERIFY(QFile::exists(installed(
            QStringLiteral(INSTALL_DATADIR "/icons/hicolor/scalable/apps/") + icon + QStringLiteral(".svg"))));
        QStringList exec = entry.value(QStringLiteral("Exec")).toString().split(QLatin1Char(' '));
        QCOMPARE(exec.size(), 2);
        QCOMPARE(exec.last(), QStringLiteral("%u"));

        // Found on the PATH of the prefix and started with a link-less argument.
        QProcessEnvironment pathEnv = env;
        pathEnv.insert(
            QStringLiteral("PATH"), installed(QStringLiteral(INSTALL_BINDIR)) + QStringLiteral(":/usr/bin:/bin"));
        pathEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess process;
        process.setProcessEnvironment(pathEnv);
        process.start(QStringLiteral("sh"), {QStringLiteral("-c"), exec.first() + QStringLiteral(" --version")});
        QVERIFY(process.waitForFinished(60000));
        const QByteArray output = process.readAllStandardOutput() + process.readAllStandardError();
        QVERIFY2(process.exitCode() == 0 && output.contains(PROJECT_VERSION_TEXT), output.constData());

        QFile meta(metainfo);
        QVERIFY(meta.open(QIODevice::ReadOnly));
        QVERIFY(meta.readAll().contains("<launchable type=\"desktop-id\">" GUI_APP_ID ".desktop</launchable>"));
    }

    void syncsFromTheInstallation()
    {
        // The installed client syncs a folder; the installed system list keeps editor and
        // desktop leftovers on this computer.
        DevServerProcess server;
        QString error;
        QVERIFY2(server.start(QStringLiteral(DEVSERVER_PATH), _tmp.filePath(QStringLiteral("server")), {}, &error),
            qPrintable(error));
        ServerClient client(server, password);

        const QString local = _tmp.filePath(QStringLiteral("local"));
        const Tree synced {
            {QStringLiteral("report.odt"), "report"},
            {QStringLiteral("sub/"), QByteArray()},
            {QStringLiteral("sub/notes.txt"), "notes"},
        };
        const Tree leftovers {
            {QStringLiteral("notes.txt~"), "backup"},
            {QStringLiteral(".~lock.report.odt#"), "lock"},
            {QStringLiteral("sub/.DS_Store"), "finder"},
        };
        QVERIFY(QDir().mkpath(local + QStringLiteral("/sub")));
        for (const Tree &tree : {synced, leftovers}) {
            for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                if (it.key().endsWith(QLatin1Char('/'))) {
                    QVERIFY(QDir().mkpath(local + QLatin1Char('/') + it.key()));
                    continue;
                }
                QFile f(local + QLatin1Char('/') + it.key());
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(it.value());
            }
        }

        const Run sync = run(program(),
            {QStringLiteral("--non-interactive"), QStringLiteral("-u"), QStringLiteral("alice"), QStringLiteral("-p"),
                password, local, server.url().toString()},
            cleanEnvironment(_tmp.filePath(QStringLiteral("home"))));
        QVERIFY2(sync.exitCode == 0, sync.output.constData());

        bool ok = false;
        const Tree remote = client.tree(&ok);
        QVERIFY(ok);
        QVERIFY2(remote == synced, qPrintable(treeDiff(remote, synced)));
        // Nothing was taken from the local folder.
        const Tree localNow = readLocalTree(local);
        for (const Tree &tree : {synced, leftovers}) {
            for (auto it = tree.cbegin(); it != tree.cend(); ++it)
                QVERIFY2(localNow.value(it.key(), "<missing>") == it.value(), qPrintable(it.key()));
        }
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "testinstall.moc"
