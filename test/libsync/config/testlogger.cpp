#include "config/logger.h"

#include "childtestrun.h"
#include "dravikversion.h"

#include <QtTest>

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace TBK;

namespace {

QByteArray gunzip(const QString &path)
{
    QByteArray result;
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in) {
        return result;
    }
    char buffer[16384];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof(buffer))) > 0) {
        result.append(buffer, n);
    }
    gzclose(in);
    return result;
}

QStringList logFiles(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("*.log.*")}, QDir::Files, QDir::Name);
}

bool isPrivateFolder(const QString &path)
{
    const auto perms = QFileInfo(path).permissions();
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return (perms & ownerOnly) == ownerOnly && !(perms & others);
}

mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
}

void logMessages(qint64 count, const char *text = "message")
{
    QMessageLogContext context("testlogger.cpp", 1, "logMessages", "pellaris.test");
    const QString message = QString::fromLatin1(text);
    for (qint64 i = 0; i < count; ++i) {
        Logger::instance()->doLog(QtInfoMsg, context, message);
    }
}

// Logs until the logger opens a new file, so that the process-wide message
// counter is known to start from zero afterwards.
void logUntilRotated()
{
    auto *logger = Logger::instance();
    const QString before = logger->logFile();
    for (qint64 i = 0; i <= Logger::MaxLogLinesCount && logger->logFile() == before; ++i) {
        logMessages(1);
    }
}

// Child modes: the test starts its own binary to see what a dying or a
// stdout-logging process leaves behind.
int runChild(const QString &mode, const QString &arg)
{
    auto *logger = Logger::instance();
    if (mode == QLatin1String("--crash-child")) {
        logger->setLogDir(arg);
        logger->enterNextLogFile();
        qInfo("first message");
        qWarning("second message");
        qInfo("third message");
        qFatal("the end");
    }
    if (mode == QLatin1String("--stdout-child")) {
        logger->setLogFile(QStringLiteral("-"));
        for (qint64 i = 0; i < Logger::MaxLogLinesCount + 10; ++i) {
            qInfo("line %lld", i);
        }
        logger->setLogFile(QString());
        return 0;
    }
    return 2;
}

// The user's cache folder of this program alone, named in main() before any thread.
const QString &cacheFolder()
{
    static QTemporaryDir folder;
    static const QString path = folder.path();
    return path;
}

// Set in the child that runs one case of privateCacheFolderIsChecked with the cache
// folder its parent prepared; names the folder that must stay empty.
const char cacheCaseChild[] = "DRAVIK_LOGGER_CACHE_CASE";

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT

    QTemporaryDir _logs;

    QProcess *startChild(const QStringList &args)
    {
        auto *process = new QProcess(this);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cacheFolder());
        process->setProcessEnvironment(env);
        process->start(QCoreApplication::applicationFilePath(), args);
        return process;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!qEnvironmentVariableIsEmpty("XDG_CACHE_HOME"));
        Logger::instance();
    }

    void init()
    {
        QDir(_logs.path()).removeRecursively();
        QDir().mkpath(_logs.path());
        auto *logger = Logger::instance();
        logger->setLogFile(QString());
        logger->setLogDir(QString());
        logger->setLogExpire(0);
        logger->setLogFlush(false);
    }

    void cleanupTestCase()
    {
        Logger::instance()->setLogFile(QString());
        Logger::instance()->setLogDir(QString());
    }

    void privateFoldersBelongToTheUser()
    {
        const QString base = cacheFolder() + QStringLiteral("/" DRAVIK_APPLICATION_NAME);
        QCOMPARE(Logger::crashLogPath(), base + QStringLiteral("/" DRAVIK_APPLICATION_NAME_GUI "-crash.log"));
        QCOMPARE(Logger::temporaryFolderLogDirPath(), base + QStringLiteral("/" DRAVIK_APPLICATION_NAME "-logdir"));
        QVERIFY(isPrivateFolder(base));
    }

    // Logs name users, servers and files: the folder is the user's alone, and so is
    // every file in it, compressed ones included.
    void logFilesAreForTheUserAlone()
    {
        auto *logger = Logger::instance();
        const QString folder = _logs.filePath(QStringLiteral("state/logs"));
        logger->setLogDir(folder);
        logger->enterNextLogFile();
        QCOMPARE(modeOf(folder), mode_t(0700));
        const QString first = logger->logFile();
        QCOMPARE(modeOf(first), mode_t(0600));
        logMessages(2);
        logger->enterNextLogFile();
        QCOMPARE(modeOf(first + QStringLiteral(".gz")), mode_t(0600));
        QCOMPARE(modeOf(logger->logFile()), mode_t(0600));

        // A file named by the user that already exists with wider rights is narrowed.
        const QString named = _logs.filePath(QStringLiteral("named.log"));
        QFile existing(named);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.close();
        QVERIFY(QFile::setPermissions(named, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        logger->setLogFile(named);
        QVERIFY(logger->isLoggingToFile());
        QCOMPARE(logger->logFile(), named);
        QCOMPARE(modeOf(named), mode_t(0600));
    }

    // The private cache folder is used only when it is the user's own folder; one
    // open to others is narrowed first.
    void privateCacheFolderIsChecked_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("fresh") << "fresh" << true;
        QTest::newRow("open to others, the user's") << "wide" << true;
        QTest::newRow("a link to another folder") << "link" << false;
        QTest::newRow("a file") << "file" << false;
        QTest::newRow("another user's") << "foreign" << false;
    }
    // The cache folder is read from the environment: each case runs in a child with the
    // one prepared here.
    void privateCacheFolderIsChecked()
    {
        QFETCH(QString, kind);
        QFETCH(bool, accepted);
        if (qEnvironmentVariableIsSet(cacheCaseChild)) {
            const QString folder = qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/" DRAVIK_APPLICATION_NAME);
            // The logger receives every message; its log window sees the warning.
            QSignalSpy logged(Logger::instance(), &Logger::logWindowLog);
            const QString path = Logger::userTempPath();
            const QString crashLog = Logger::crashLogPath();
            if (accepted) {
                QCOMPARE(path, folder);
                QCOMPARE(modeOf(folder), mode_t(0700));
                QVERIFY(crashLog.startsWith(folder + QLatin1Char('/')));
            } else {
                QVERIFY(path.isEmpty());
                QVERIFY(crashLog.isEmpty());
            }
            bool warned = false;
            for (const auto &arguments : qAsConst(logged))
                warned = warned || arguments.at(0).toString().contains(QLatin1String("Private folder refused"));
            QCOMPARE(warned, !accepted);
            QVERIFY(QDir(qEnvironmentVariable(cacheCaseChild)).isEmpty());
            return;
        }
        QTemporaryDir cache;
        QTemporaryDir elsewhere;
        const QString folder = cache.filePath(QStringLiteral(DRAVIK_APPLICATION_NAME));
        if (kind == QLatin1String("wide")) {
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(elsewhere.path(), folder));
        } else if (kind == QLatin1String("file")) {
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("only the superuser can make a folder that belongs to someone else");
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        }

        QVERIFY(TestSupport::runTestFunctionInChild(
            QStringLiteral("privateCacheFolderIsChecked:") + QString::fromUtf8(QTest::currentDataTag()),
            {{QStringLiteral("XDG_CACHE_HOME"), cache.path()},
                {QString::fromLatin1(cacheCaseChild), elsewhere.path()}}));
    }

    // A link planted where the crash log goes is never written through.
    void crashLogNeverFollowsALink()
    {
        QTemporaryDir outside;
        const QString target = outside.filePath(QStringLiteral("victim"));
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("untouched");
        victim.close();
        QFile::remove(Logger::crashLogPath());
        QVERIFY(QFile::link(target, Logger::crashLogPath()));

        QScopedPointer<QProcess> child(startChild({QStringLiteral("--crash-child"), _logs.path()}));
        QVERIFY(child->waitForFinished(60000));
        QCOMPARE(child->exitStatus(), QProcess::CrashExit);

        QVERIFY(victim.open(QIODevice::ReadOnly));
        QCOMPARE(victim.readAll(), QByteArray("untouched"));
        // The crash log took the link's place, for the user alone.
        QVERIFY(!QFileInfo(Logger::crashLogPath()).isSymLink());
        QCOMPARE(modeOf(Logger::crashLogPath()), mode_t(0600));
        QFile::remove(Logger::crashLogPath());
    }

    void namesAndSequenceNumbers()
    {
        auto *logger = Logger::instance();
        logger->setLogDir(_logs.path());

        // Earlier numbers of this minute (and the next, should the clock move
        // on) count, compressed or not.
        const QDateTime now = QDateTime::currentDateTime();
        for (const QDateTime &t : {now, now.addSecs(60)}) {
            QFile f(_logs.path() + QLatin1Char('/') + QLocale::c().toString(t, QStringLiteral("yyyyMMdd_HHmm")) +
                QStringLiteral("_pellaris.log.4.gz"));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // The older word never raises the number.
        QFile old(_logs.path() + QLatin1Char('/') + QLocale::c().toString(now, QStringLiteral("yyyyMMdd_HHmm")) +
            QStringLiteral("_tamberly.log.9.gz"));
        QVERIFY(old.open(QIODevice::WriteOnly));

        logger->enterNextLogFile();
        const QString first = QFileInfo(logger->logFile()).fileName();
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{8}_\\d{4}_pellaris\\.log\\.5$")).match(first).hasMatch(),
            qPrintable(first));
        QVERIFY(logger->isLoggingToFile());

        logMessages(3, "into the first file");
        logger->enterNextLogFile();
        const QString second = QFileInfo(logger->logFile()).fileName();
        QVERIFY2(second.endsWith(QLatin1String(".log.6")), qPrintable(second));

        // The previous file was replaced by its gzip copy with the same content.
        QVERIFY(!QFile::exists(_logs.filePath(first)));
        const QByteArray content = gunzip(_logs.filePath(first + QStringLiteral(".gz")));
        QCOMPARE(content.count('\n'), 3);
        QVERIFY(content.contains("into the first file"));
        QVERIFY(content.contains("pellaris.test"));
    }

    void leftoverLogOfAnEarlierRunIsCompressed_data()
    {
        QTest::addColumn<QStringList>("compressed");
        QTest::addColumn<QString>("leftoverName");
        QTest::newRow("alone") << QStringList() << QStringLiteral("20200101_1200_pellaris.log.0");
        // The newest is the tenth, not the ninth that a sort by name puts last.
        QTest::newRow("tenth after the ninth") << QStringList {QStringLiteral("20200101_1200_pellaris.log.9.gz"),
                                                      QStringLiteral("20200101_1200_pellaris.log.1.gz")}
                                               << QStringLiteral("20200101_1200_pellaris.log.10");
        QTest::newRow("after the older word's") << QStringList {QStringLiteral("20200101_1159_tamberly.log.12.gz")}
                                                << QStringLiteral("20200101_1200_pellaris.log.2");
    }

    void leftoverLogOfAnEarlierRunIsCompressed()
    {
        QFETCH(QStringList, compressed);
        QFETCH(QString, leftoverName);
        for (const QString &name : qAsConst(compressed)) {
            QFile gz(_logs.filePath(name));
            QVERIFY(gz.open(QIODevice::WriteOnly));
        }
        const QString leftover = _logs.filePath(leftoverName);
        QFile f(leftover);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("from an earlier run\n");
        f.close();

        auto *logger = Logger::instance();
        logger->setLogDir(_logs.path());
        logger->enterNextLogFile();
        QVERIFY(!QFile::exists(leftover));
        QCOMPARE(gunzip(leftover + QStringLiteral(".gz")), QByteArray("from an earlier run\n"));
    }

    void expiry_data()
    {
        QTest::addColumn<int>("expireHours");
        QTest::addColumn<bool>("oldFilesRemain");
        QTest::newRow("never") << 0 << true;
        QTest::newRow("after four hours") << 4 << false;
    }

    void expiry()
    {
        QFETCH(int, expireHours);
        QFETCH(bool, oldFilesRemain);

        const QDateTime fiveHoursAgo = QDateTime::currentDateTime().addSecs(-5 * 3600);
        const QStringList oldNames = {
            QStringLiteral("20200101_1200_pellaris.log.3.gz"), QStringLiteral("20200101_1200_tamberly.log.2.gz")};
        for (const QString &name : oldNames) {
            QFile f(_logs.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.setFileTime(fiveHoursAgo, QFileDevice::FileModificationTime));
        }
        const QString recent = _logs.filePath(QStringLiteral("20200101_1300_pellaris.log.0.gz"));
        QVERIFY(QFile(recent).open(QIODevice::WriteOnly));

        auto *logger = Logger::instance();
        logger->setLogDir(_logs.path());
        logger->setLogExpire(expireHours);
        logger->enterNextLogFile();

        for (const QString &name : oldNames) {
            QCOMPARE(QFile::exists(_logs.filePath(name)), oldFilesRemain);
        }
        QVERIFY(QFile::exists(recent));
    }

    void expiryKeepsWhatWasStillBufferedForTheCurrentLog()
    {
        auto *logger = Logger::instance();
        logger->setLogDir(_logs.path());
        logger->setLogExpire(4);
        logger->enterNextLogFile();
        const QString current = logger->logFile();
        QVERIFY(logger->isLoggingToFile());

        // A quiet process: the last write to the file lies hours back, the
        // latest messages still wait in the stream's buffer.
        {
            QFile f(current);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-5 * 3600), QFileDevice::FileModificationTime));
        }
        logMessages(2, "latest words before the rotation");
        logger->enterNextLogFile();

        const QByteArray content = gunzip(current + QStringLiteral(".gz"));
        QCOMPARE(content.count("latest words before the rotation"), 2);
    }

    void rotatesAfterTheMessageCount()
    {
        auto *logger = Logger::instance();
        logger->setLogDir(_logs.path());
        logger->enterNextLogFile();
        logUntilRotated();

        const QString current = logger->logFile();
        // The message that caused the rotation is the first of this file.
        logMessages(Logger::MaxLogLinesCount - 1);
        QCOMPARE(logger->logFile(), current);
        logMessages(1, "first of the next file");
        QVERIFY(logger->logFile() != current);

        QCOMPARE(gunzip(current + QStringLiteral(".gz")).count('\n'), int(Logger::MaxLogLinesCount));
        QFile next(logger->logFile());
        logger->setLogFile(QString());
        QVERIFY(next.open(QIODevice::ReadOnly));
        const QByteArray nextContent = next.readAll();
        QCOMPARE(nextContent.count('\n'), 1);
        QVERIFY(nextContent.contains("first of the next file"));
    }

    void fileWithoutLogDirKeepsLogging()
    {
        auto *logger = Logger::instance();
        const QString name = _logs.filePath(QStringLiteral("named.log"));
        logger->setLogFile(name);
        const qint64 count = Logger::MaxLogLinesCount + 5;
        logMessages(count);
        QVERIFY(logger->isLoggingToFile());
        QCOMPARE(logger->logFile(), name);
        logger->setLogFile(QString());
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(qint64(f.readAll().count('\n')), count);
    }

    void standardOutputKeepsLoggingPastTheRotationCount()
    {
        QScopedPointer<QProcess> child(startChild({QStringLiteral("--stdout-child")}));
        QVERIFY(child->waitForFinished(120000));
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 0);
        const QByteArray out = child->readAllStandardOutput();
        QCOMPARE(qint64(out.count('\n')), Logger::MaxLogLinesCount + 10);
        QVERIFY(out.contains(QByteArray("line ") + QByteArray::number(Logger::MaxLogLinesCount + 9)));
    }

    void fatalMessageWritesTheCrashLog()
    {
        QFile::remove(Logger::crashLogPath());
        QScopedPointer<QProcess> child(startChild({QStringLiteral("--crash-child"), _logs.path()}));
        QVERIFY(child->waitForFinished(60000));
        QCOMPARE(child->exitStatus(), QProcess::CrashExit);

        QFile crashLog(Logger::crashLogPath());
        QVERIFY2(crashLog.open(QIODevice::ReadOnly), qPrintable(crashLog.fileName()));
        QStringList lines = QString::fromUtf8(crashLog.readAll()).split(QLatin1Char('\n'));
        QCOMPARE(lines.takeLast(), QString()); // after the last newline
        QCOMPARE(lines.size(), Logger::CrashLogSize);
        for (int i = 0; i < Logger::CrashLogSize - 4; ++i) {
            QCOMPARE(lines.at(i), QString());
        }
        QVERIFY(lines.at(16).contains(QLatin1String("first message")));
        QVERIFY(lines.at(17).contains(QLatin1String("second message")));
        QVERIFY(lines.at(17).contains(QLatin1String("warning")));
        QVERIFY(lines.at(18).contains(QLatin1String("third message")));
        QVERIFY(lines.at(19).contains(QLatin1String("the end")));
        QVERIFY(lines.at(19).contains(QLatin1String("fatal")));

        // The log file was flushed before the process ended.
        const QStringList files = logFiles(_logs.path());
        QCOMPARE(files.size(), 1);
        QFile logFile(_logs.filePath(files.first()));
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        QCOMPARE(logFile.readAll().count('\n'), 4);
    }

    void temporaryLogFolder()
    {
        auto *logger = Logger::instance();
        const QSet<QString> rulesBefore = logger->logRules();
        QVERIFY(!logger->logDebug());

        logger->setupTemporaryFolderLogDir();
        QVERIFY(logger->isTemporaryFolderLogDirEnabled());
        QCOMPARE(logger->logDir(), Logger::temporaryFolderLogDirPath());
        QVERIFY(logger->logDebug());
        QVERIFY(logger->logRules().contains(QStringLiteral("pellaris.*.debug=true")));
        QVERIFY(isPrivateFolder(Logger::temporaryFolderLogDirPath()));

        logger->enterNextLogFile();
        const QString inTemporaryFolder = logger->logFile();
        QCOMPARE(QFileInfo(inTemporaryFolder).absolutePath(), Logger::temporaryFolderLogDirPath());
        logMessages(2, "in the temporary folder");

        logger->disableTemporaryFolderLogDir();
        QVERIFY(!logger->isTemporaryFolderLogDirEnabled());
        QVERIFY(logger->logDir().isEmpty());
        QVERIFY(!logger->isLoggingToFile());
        QVERIFY(!logger->logDebug());
        QCOMPARE(logger->logRules(), rulesBefore);
        QVERIFY(gunzip(inTemporaryFolder + QStringLiteral(".gz")).contains("in the temporary folder"));
    }

    void unwritableLogFileIsReported()
    {
        auto *logger = Logger::instance();
        QSignalSpy spy(logger, &Logger::guiMessage);
        const QString name = _logs.filePath(QStringLiteral("missing/folder/file.log"));
        logger->setLogFile(name);
        QVERIFY(!logger->isLoggingToFile());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("Error"));
        QVERIFY(spy.at(0).at(1).toString().contains(name));
        QVERIFY(spy.at(0).at(1).toString().contains(QLatin1String("cannot be opened for writing")));
    }

    void everyMessageReachesTheLogWindow()
    {
        QSignalSpy spy(Logger::instance(), &Logger::logWindowLog);
        qInfo("shown in the log window");
        QCOMPARE(spy.count(), 1);
        const QString line = spy.at(0).at(0).toString();
        QVERIFY(line.contains(QLatin1String("shown in the log window")));
        QVERIFY(
            QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3} \\[ info default "))
                .match(line)
                .hasMatch());
    }
};

int main(int argc, char *argv[])
{
    if (argc > 1 && QByteArray(argv[1]).startsWith("--") && QByteArray(argv[1]).endsWith("-child")) {
        QCoreApplication app(argc, argv);
        return runChild(QString::fromLocal8Bit(argv[1]), argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());
    }
    // Before any thread starts: the crash log and the temporary log folder go below the
    // user's cache folder, this program's own unless a parent named one.
    if (!qEnvironmentVariableIsSet(cacheCaseChild))
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheFolder()));
    QCoreApplication app(argc, argv);
    TestLogger test;
    return QTest::qExec(&test, argc, argv);
}

#include "testlogger.moc"
