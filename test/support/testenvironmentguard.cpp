// The environment guard every test runs with (environmentguard.c): a program of this build
// that writes its environment while a second thread runs ends at once and names the
// variable; before any other thread starts, the write goes through.

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <cstring>
#include <thread>

namespace {
const char probe[] = "DRAVIK_ENVIRONMENT_GUARD_PROBE";

const char *const modes[] = {"set-alone", "set-beside-a-thread", "unset-beside-a-thread", "same-beside-a-thread"};

// What the program does when started with `mode`: the write, alone or beside a thread.
int runMode(const char *mode)
{
    if (std::strcmp(mode, "set-alone") == 0)
        return qputenv(probe, "1") && qgetenv(probe) == "1" ? 0 : 1;
    if (std::strcmp(mode, "same-beside-a-thread") == 0)
        qputenv(probe, "1");
    std::atomic<bool> stop {false};
    std::thread beside([&stop] {
        while (!stop)
            std::this_thread::yield();
    });
    if (std::strcmp(mode, "set-beside-a-thread") == 0 || std::strcmp(mode, "same-beside-a-thread") == 0)
        qputenv(probe, "1");
    else
        qunsetenv(probe);
    stop = true;
    beside.join();
    return 0;
}
} // namespace

class TestEnvironmentGuard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writeBesideAThreadAborts_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("refused");
        QTest::newRow("set alone") << "set-alone" << QString();
        QTest::newRow("set beside a thread") << "set-beside-a-thread" << QStringLiteral("setenv(\"%1\")");
        QTest::newRow("unset beside a thread") << "unset-beside-a-thread" << QStringLiteral("unsetenv(\"%1\")");
        // Nothing changes: the variable holds the value already.
        QTest::newRow("the same value beside a thread") << "same-beside-a-thread" << QString();
    }

    void writeBesideAThreadAborts()
    {
        if (!qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("environmentguard")))
            QSKIP("the guard is preloaded by ctest");
        QFETCH(QString, mode);
        QFETCH(QString, refused);
        QProcess program;
        program.start(QCoreApplication::applicationFilePath(), {mode});
        QVERIFY(program.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        if (refused.isEmpty()) {
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), 0);
            QVERIFY2(err.isEmpty(), qPrintable(err));
        } else {
            QCOMPARE(program.exitStatus(), QProcess::CrashExit);
            QVERIFY2(err.contains(refused.arg(QLatin1String(probe)) + QStringLiteral(" while 2 threads run")),
                qPrintable(err));
        }
    }
};

int main(int argc, char **argv)
{
    for (const char *mode : modes) {
        if (argc == 2 && std::strcmp(argv[1], mode) == 0)
            return runMode(mode);
    }
    QCoreApplication app(argc, argv);
    TestEnvironmentGuard test;
    return QTest::qExec(&test, argc, argv);
}

#include "testenvironmentguard.moc"
