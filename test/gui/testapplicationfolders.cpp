// The running GUI program with many folders: a few hundred under the usual limit of open
// files start, answer and sync, a folder past what the limit allows is refused with a
// message while the others go on, and a legacy file far too large to be a user's costs the
// start no more than what an import takes of it.

#include "applicationtest.h"

#include "accounts/accountmanager.h"
#include "socketanswer.h"

using namespace TBK;
using namespace ApplicationTest;

namespace {
// The first folder group of the first account in the settings of `session`, and that
// account's id.
QString firstAccountId(const Session &session)
{
    QSettings settings(session.settingsFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Accounts"));
    const QStringList ids = settings.childGroups();
    return ids.isEmpty() ? QString() : ids.first();
}

// Adds folders "F1" .. "F<count>" of alice's server folders of the same names to the
// account of `session`, each with a file on the server.
void addFolders(DevServer &server, const Session &session, int count)
{
    const QString id = firstAccountId(session);
    QVERIFY(!id.isEmpty());
    QSettings settings(session.settingsFile(), QSettings::IniFormat);
    for (int i = 1; i <= count; ++i) {
        const QString name = QStringLiteral("F%1").arg(i);
        QVERIFY(server.mkdir(QStringLiteral("alice"), name));
        QVERIFY(server.putFile(QStringLiteral("alice"), name + QStringLiteral("/hello.txt"), name.toUtf8()));
        const QString local = session.home.filePath(QStringLiteral("many/") + name);
        QVERIFY(QDir().mkpath(local));
        settings.beginGroup(QStringLiteral("Accounts/%1/Folders/%2").arg(id, name));
        settings.setValue(QStringLiteral("localPath"), QString(local + QLatin1Char('/')));
        settings.setValue(QStringLiteral("targetPath"), QString(QLatin1Char('/') + name));
        settings.setValue(QStringLiteral("paused"), false);
        settings.setValue(QStringLiteral("ignoreHiddenFiles"), false);
        settings.setValue(QStringLiteral("virtualFilesMode"), QStringLiteral("off"));
        settings.setValue(QStringLiteral("version"), 2);
        settings.endGroup();
    }
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
}

// The program of `session` started as `prlimit` starts it: with at most `descriptors`
// open files, soft and hard limit alike (what "ulimit -n" in a shell sets).
std::unique_ptr<QProcess> startLimited(
    const Session &session, int descriptors, const QStringList &arguments, const QMap<QString, QString> &extra = {})
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(session.environment(extra));
    process->setWorkingDirectory(session.home.path());
    process->start(QStandardPaths::findExecutable(QStringLiteral("prlimit")),
        QStringList {
            QStringLiteral("--nofile=%1:%1").arg(descriptors), QStringLiteral("--"), QStringLiteral(GUI_PATH)} +
            arguments);
    process->waitForStarted(processTimeoutMs);
    return process;
}

QString socketApiPath(const Session &session)
{
    return session.home.filePath(QStringLiteral("runtime/dravik_raroz/socketapi"));
}

// A figure of /proc/<pid>/status in bytes ("VmHWM": the most memory held); -1 when unknown.
qint64 statusFigure(qint64 pid, const char *name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(name) + ':'))
            return line.mid(int(qstrlen(name)) + 1).trimmed().split(' ').first().toLongLong() << 10;
    }
    return -1;
}

// The descriptors the process `pid` holds open.
int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
}

// A legacy client's settings file in the session's data folder with @p held accounts of a
// server that does not answer, each with one folder in the session's home.
void writeLegacyFile(const Session &session, int held)
{
    QByteArray legacy = "[General]\nclientVersion=2.7.0\n\n[Accounts]\n";
    for (int i = 0; i < held; ++i) {
        const QString local = session.home.filePath(QStringLiteral("legacy/a%1").arg(i));
        QVERIFY(QDir().mkpath(local));
        legacy += QStringLiteral("%1\\url=http://127.0.0.1:9/\n%1\\authType=webflow\n%1\\webflow_user=alice%1\n"
                                 "%1\\dav_user=alice%1\n%1\\displayName=Alice %1\n"
                                 "%1\\Folders\\a%1\\localPath=%2/\n%1\\Folders\\a%1\\targetPath=/a%1\n"
                                 "%1\\Folders\\a%1\\journalPath=.sync_a%1.db\n")
                      .arg(i)
                      .arg(local)
                      .toUtf8();
    }
    const QString path = session.home.filePath(QStringLiteral("data/Tamberly/tamberly.cfg"));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(legacy), qint64(legacy.size()));
}

// What a start that imports a legacy file costs the program's answers and memory.
struct ImportStart
{
    qint64 launchToAnswerMs = -1; // from the program's launch to its socket's first answer
    qint64 ranMs = -1; // what its GUI thread ran until that answer
    qint64 waitedMs = -1; // and waited for a processor meanwhile
    qint64 firstAnswerMs = -1; // from the socket's appearance
    qint64 slowestMs = -1; // while the imported folders are set up
    double setUpStarved = 1; // (ran + waited) / ran of the GUI thread meanwhile
    qint64 quietMs = -1; // the slowest of twenty answers after
    qint64 heldBytes = -1;
    QString told; // the box after the import
};

void writeLocal(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
}
} // namespace

class TestApplicationFolders : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty(),
            "prlimit (util-linux) starts the program with a limit of open files");
    }

    // 200 folders and 1024 open files at most, as "ulimit -n 1024" leaves a program: the
    // start comes up and answers the file manager, the folders sync one after the other
    // and keep only a few journals open between their runs, and the watchers of the
    // first and the last folder see a change. (The runs follow one another a second or so
    // apart: the first twenty are waited for, which is more journals than are kept open.)
    void twoHundredFoldersUnderTheUsualLimit()
    {
        DevServer server;
        Session session;
        QString error;
        QVERIFY2(setUpSyncedAccount(server, session, &error), qPrintable(error));
        const int added = 199;
        addFolders(server, session, added);
        if (QTest::currentTestFailed())
            return;

        // The log goes to a file: a pipe that the test empties only between its waits on
        // the socket would stop the program at its next line.
        const QString logFile = session.home.filePath(QStringLiteral("program.log"));
        const auto log = [&logFile] { return QString::fromUtf8(fileContent(logFile)); };
        auto program =
            startLimited(session, 1024, {QStringLiteral("--logfile"), logFile, QStringLiteral("--logflush")});
        QTRY_VERIFY2_WITH_TIMEOUT(
            QFile::exists(socketApiPath(session)), qPrintable(log().right(3000)), processTimeoutMs);
        QVERIFY2(socketAnswerMs(socketApiPath(session), processTimeoutMs) >= 0, qPrintable(log().right(3000)));

        // The folders run in the order of their names ("F1", "F10", "F100", ...) after the
        // one the command line set up.
        QStringList order;
        for (int i = 1; i <= added; ++i)
            order << QStringLiteral("F%1").arg(i);
        order.sort();
        const int waited = 20;
        const auto arrived = [&] {
            int n = QFile::exists(session.syncFolder() + QStringLiteral("/welcome.txt")) ? 1 : 0;
            for (const QString &name : order.mid(0, waited - 1))
                n += QFile::exists(session.home.filePath(QStringLiteral("many/%1/hello.txt").arg(name))) ? 1 : 0;
            return n;
        };
        // Beside a busy disk each journal takes its time: the wait lasts as long as the
        // program keeps working. The first folder, the server's root, lists and fetches all
        // the others' files before any counted one arrives: its runs count as work too.
        const auto working = [&] {
            const QString text = log();
            return arrived() + text.count(QLatin1String("STARTING ")) +
                text.count(QLatin1String("Completed propagation"));
        };
        QVERIFY2(waitWhileProgressing([&] { return arrived() == waited; }, working, *program),
            qPrintable(
                QStringLiteral("the program %1 (exit %2), %3 of %4 folders synced:\n")
                    .arg(program->state() == QProcess::Running ? QStringLiteral("stalled") : QStringLiteral("ended"))
                    .arg(program->exitCode())
                    .arg(arrived())
                    .arg(waited) +
                log().right(3000)));
        QVERIFY2(!log().contains(QStringLiteral("is not synced")), "a folder was refused");

        // The watchers of the first and the last folder see a new file.
        const QString first = session.syncFolder() + QStringLiteral("/first.txt");
        const QString last = session.home.filePath(QStringLiteral("many/%1/last.txt").arg(order.last()));
        writeLocal(first, "first");
        writeLocal(last, "last");
        QTRY_VERIFY2_WITH_TIMEOUT(
            log().contains(first) && log().contains(last), qPrintable(log().right(3000)), processTimeoutMs);

        // A journal is three open files: only a few stay open, however many folders ran.
        int journalFiles = 0;
        const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(program->processId()));
        for (const QFileInfo &entry :
            descriptors.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            const QString target = entry.symLinkTarget();
            journalFiles += target.endsWith(QLatin1String(".db")) || target.endsWith(QLatin1String(".db-wal")) ? 1 : 0;
        }
        qInfo("the program holds %d open files, %d of them journals, with %d folders",
            openDescriptors(program->processId()), journalFiles, added + 1);
        QVERIFY2(journalFiles <= 3 * 17, qPrintable(QString::number(journalFiles)));
        QVERIFY2(socketAnswerMs(socketApiPath(session), processTimeoutMs) >= 0, qPrintable(log().right(3000)));
        quitAndWait(session, program.get());
    }

    // Where the limit leaves no room for all the folders, those past it are refused and
    // named in a message, and stay in the settings for a start with a higher limit; the
    // others sync, and the program goes on answering.
    void foldersPastTheLimitAreRefusedAndTold()
    {
        DevServer server;
        Session session;
        QString error;
        QVERIFY2(setUpSyncedAccount(server, session, &error), qPrintable(error));
        const int added = 100;
        addFolders(server, session, added);
        if (QTest::currentTestFailed())
            return;

        const QString logFile = session.home.filePath(QStringLiteral("program.log"));
        const auto log = [&logFile] { return QString::fromUtf8(fileContent(logFile)); };
        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        const int limit = 300;
        auto program =
            startLimited(session, limit, {QStringLiteral("--logfile"), logFile, QStringLiteral("--logflush")},
                {{QStringLiteral("DRAVIK_WINDOW_REPORT"), report}});
        const auto told = [&report] {
            return reportedLabel(
                reportedWindow(report, QStringLiteral("Folders not synced")), QStringLiteral("qt_msgbox_label"))
                .value(QStringLiteral("text"))
                .toString();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!told().isEmpty() || program->state() != QProcess::Running,
            qPrintable(log().right(3000)), processTimeoutMs);
        QVERIFY2(program->state() == QProcess::Running, qPrintable(log().right(12000)));
        const QString text = told();
        const QString intro = QStringLiteral(
            "This program may have at most %1 files open at once, which leaves no room for these folders. They are not "
            "synced; they stay set up for a start with a higher limit (\"ulimit -n\"):\n")
                                  .arg(limit);
        QVERIFY2(text.startsWith(intro), qPrintable(text));
        // Each refused folder is named, up to twenty, and logged.
        const int refused = log().count(QStringLiteral("is not synced: the limit of open files"));
        QVERIFY2(refused > 0 && refused < added, qPrintable(QString::number(refused)));
        const QStringList lines = text.mid(intro.size()).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), std::min(refused, 20) + (refused > 20 ? 1 : 0));
        QVERIFY2(lines.first().startsWith(QStringLiteral("- ") + session.home.filePath(QStringLiteral("many/F"))),
            qPrintable(lines.first()));

        // The folders set up sync, the first of them first; the program answers.
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(session.syncFolder() + QStringLiteral("/welcome.txt")),
            qPrintable(log().right(3000)), processTimeoutMs);
        QVERIFY2(socketAnswerMs(socketApiPath(session), processTimeoutMs) >= 0, qPrintable(log().right(3000)));
        quitAndWait(session, program.get());

        // Every folder is still in the settings.
        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts/%1/Folders").arg(firstAccountId(session)));
        QCOMPARE(settings.childGroups().size(), added + 1);
    }

    // A legacy file far past what a desktop client is used with (500 accounts, each with a
    // folder): the import takes its first 50 accounts with their folders and names what it
    // left out, and the start answers the file manager, before and while those folders are
    // set up, as soon as a start with a file of just those 50 accounts does, within as
    // little memory; and both answer first within about a second of a start with one
    // account. Measured against those starts on the same machine: taken whole, the file
    // held the start for minutes.
    void largeLegacyFileCostsTheStartNoMoreThanWhatItTakes()
    {
        const auto importing = [](int held, ImportStart *start) {
            Session session;
            writeLegacyFile(session, held);
            if (QTest::currentTestFailed())
                return;
            const QString logFile = session.home.filePath(QStringLiteral("program.log"));
            const auto log = [&logFile] { return QString::fromUtf8(fileContent(logFile)); };
            const QString report = session.home.filePath(QStringLiteral("windows.json"));
            QElapsedTimer launched;
            launched.start();
            auto program = session.start({QStringLiteral("--forcelegacyconfigimport"), QStringLiteral("--logfile"),
                                             logFile, QStringLiteral("--logflush")},
                {{QStringLiteral("DRAVIK_WINDOW_REPORT"), report}});
            // Asked as soon as the socket is there, and at once again while it does not
            // take connections yet.
            while (start->firstAnswerMs < 0) {
                QVERIFY2(launched.elapsed() < processTimeoutMs && program->state() == QProcess::Running,
                    qPrintable(log().right(3000)));
                if (QFile::exists(socketApiPath(session)))
                    start->firstAnswerMs = socketAnswerMs(socketApiPath(session), processTimeoutMs);
                else
                    QTest::qWait(5);
            }
            start->launchToAnswerMs = launched.elapsed();
            const auto schedule = mainThreadSchedule(program->processId());
            start->ranMs = schedule.first;
            start->waitedMs = schedule.second;
            QVERIFY2(start->ranMs >= 0, "the program's main thread could not be looked at");
            const auto told = [&report] {
                return reportedLabel(
                    reportedWindow(report, QStringLiteral("Legacy import")), QStringLiteral("qt_msgbox_label"))
                    .value(QStringLiteral("text"))
                    .toString();
            };
            const int taken = std::min(held, AccountManager::maxLegacyAccounts);
            // As long as the import goes on: told, and one folder after the other set up.
            const auto progress = [&] {
                return log().count(QStringLiteral("Adding folder to Folder Map")) + (told().isEmpty() ? 0 : 1);
            };
            int progressed = progress();
            QElapsedTimer still;
            still.start();
            start->slowestMs = 0;
            while (told().isEmpty() || log().count(QStringLiteral("Adding folder to Folder Map")) < taken) {
                QVERIFY2(program->state() == QProcess::Running, qPrintable(log().right(3000)));
                if (const int now = progress(); now != progressed) {
                    progressed = now;
                    still.restart();
                }
                QVERIFY2(still.elapsed() < processTimeoutMs, qPrintable(log().right(3000)));
                const qint64 answer = socketAnswerMs(socketApiPath(session), processTimeoutMs);
                QVERIFY2(answer >= 0, qPrintable(log().right(3000)));
                start->slowestMs = std::max(start->slowestMs, answer);
                QTest::qWait(100);
            }
            const auto setUp = mainThreadSchedule(program->processId());
            start->setUpStarved = double(setUp.first - start->ranMs + setUp.second - start->waitedMs) /
                qMax<qint64>(1, setUp.first - start->ranMs);
            start->quietMs = 0;
            for (int i = 0; i < 20; ++i) {
                const qint64 answer = socketAnswerMs(socketApiPath(session), processTimeoutMs);
                QVERIFY(answer >= 0);
                start->quietMs = std::max(start->quietMs, answer);
                QTest::qWait(100);
            }
            start->heldBytes = statusFigure(program->processId(), "VmHWM");
            start->told = told();
            quitAndWait(session, program.get());
        };

        ImportStart one;
        importing(1, &one);
        if (QTest::currentTestFailed())
            return;
        ImportStart small;
        importing(AccountManager::maxLegacyAccounts, &small);
        if (QTest::currentTestFailed())
            return;
        ImportStart large;
        importing(500, &large);
        if (QTest::currentTestFailed())
            return;
        qInfo("first answer %lld ms, slowest while setting up %lld ms, quiet %lld ms, %lld MB held; with a file of "
              "%d accounts: %lld ms, %lld ms, %lld ms, %lld MB",
            large.firstAnswerMs, large.slowestMs, large.quietMs, large.heldBytes >> 20,
            AccountManager::maxLegacyAccounts, small.firstAnswerMs, small.slowestMs, small.quietMs,
            small.heldBytes >> 20);
        // From the launch: the first answer of a start with one account, and what the GUI
        // thread ran and waited to run until then; the same with the file of 50 and of 500.
        for (const ImportStart *start : {&one, &small, &large})
            qInfo("answered %lld ms after the launch; its GUI thread ran %lld ms and waited %lld ms until then",
                start->launchToAnswerMs, start->ranMs, start->waitedMs);

        // Against a start with one account on the same machine, in the same run. What the
        // GUI thread ran until the first answer is the program's own work: the many accounts
        // add to it no more than the whole start with one account runs, or a second. (Made
        // before the first answer, the tray's account rows ran it for seconds; taking the 50
        // accounts themselves runs 500-750 ms, and one start differs from the next by a
        // fifth.) The
        // time from the launch is only told: beside the thread's work it holds the waits
        // for a disk that others share, which differ by a second from one start to the next
        // on a busy machine.
        for (const ImportStart *start : {&small, &large}) {
            const qint64 allowedRanMs = one.ranMs + qMax<qint64>(1000, one.ranMs);
            QVERIFY2(start->ranMs <= allowedRanMs,
                qPrintable(QStringLiteral("the GUI thread ran %1 ms before the first answer, at most %2 ms allowed "
                                          "(%3 ms with one account)")
                               .arg(start->ranMs)
                               .arg(allowedRanMs)
                               .arg(one.ranMs)));
            // Every later answer while the folders are set up comes within a second of the
            // slowest of the start with one account, stretched by what the GUI thread waited
            // for a processor meanwhile.
            const qint64 allowedSlowestMs = one.slowestMs + qint64(1000 * qMax(1.0, start->setUpStarved));
            QVERIFY2(start->slowestMs <= allowedSlowestMs,
                qPrintable(QStringLiteral("an answer took %1 ms while the folders were set up, at most %2 ms allowed")
                               .arg(start->slowestMs)
                               .arg(allowedSlowestMs)));
        }

        QVERIFY2(large.told.contains(QStringLiteral(
                     "Left out, as the file holds more than a legacy desktop client could have had (only its first 50 "
                     "accounts and, of those, 200 folders are taken): 450 accounts and 450 folders.")),
            qPrintable(large.told));
        QVERIFY2(large.told.startsWith(QStringLiteral("Imported 50 accounts and 50 folders")), qPrintable(large.told));
        // Against the start with the file's first accounts only: as much later again as an
        // answer takes on this machine once all is quiet, and a second, stretched by what the
        // GUI thread of the large file's start waited for a processor (beside busy loops it
        // waits four times what it runs: the two starts' first answers then lie seconds apart
        // while their threads ran the same).
        const qint64 slack = 1000 + 4 * std::max(large.quietMs, small.quietMs);
        const double startStarved = qMax(1.0, double(large.ranMs + large.waitedMs) / qMax<qint64>(1, large.ranMs));
        QVERIFY2(large.firstAnswerMs <= small.firstAnswerMs + qint64(slack * startStarved),
            qPrintable(QStringLiteral("first answer after %1 ms, %2 ms with the file's first accounts only (its "
                                      "GUI thread ran %3 ms and waited %4 ms for a processor until then)")
                           .arg(large.firstAnswerMs)
                           .arg(small.firstAnswerMs)
                           .arg(large.ranMs)
                           .arg(large.waitedMs)));
        QVERIFY2(
            large.slowestMs <= std::max<qint64>(small.slowestMs, 1000) + qint64(slack * qMax(1.0, large.setUpStarved)),
            qPrintable(QStringLiteral("an answer took %1 ms while the folders were set up").arg(large.slowestMs)));
        QVERIFY2(large.heldBytes < small.heldBytes + (qint64(100) << 20),
            qPrintable(QStringLiteral("%1 MB held, %2 MB with the file's first accounts only")
                           .arg(large.heldBytes >> 20)
                           .arg(small.heldBytes >> 20)));
    }
};

QTEST_MAIN(TestApplicationFolders)
#include "testapplicationfolders.moc"
