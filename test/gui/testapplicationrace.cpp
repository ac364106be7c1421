// Two starts of the GUI program at the same moment: one becomes the running instance,
// the other hands over to it, round after round.

#include "applicationtest.h"

using namespace TBK;
using namespace ApplicationTest;

// Its test functions run as the CTest entries CMakeLists.txt names: a new one is named there.
class TestApplicationRace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Twenty rounds in two runs of ten, each a test entry of its own: ten rounds are a few
    // minutes of program starts on a busy machine.
    void twoStartsAtOnceGiveOneFirstInstance_data()
    {
        QTest::addColumn<int>("firstRound");
        QTest::newRow("rounds 1 to 10") << 0;
        QTest::newRow("rounds 11 to 20") << 10;
    }
    void twoStartsAtOnceGiveOneFirstInstance()
    {
        QFETCH(int, firstRound);
        for (int round = firstRound; round < firstRound + 10; ++round) {
            Session session;
            auto a = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
            auto b = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
            QTRY_VERIFY_WITH_TIMEOUT(
                a->state() != QProcess::Running || b->state() != QProcess::Running, processTimeoutMs);
            QProcess *second = a->state() != QProcess::Running ? a.get() : b.get();
            QProcess *first = second == a.get() ? b.get() : a.get();
            GuiTest::ended(second, processTimeoutMs);
            QCOMPARE(second->exitStatus(), QProcess::NormalExit);
            QVERIFY2(second->exitCode() == 0,
                qPrintable(QStringLiteral("round %1: the later start could not hand over: %2")
                               .arg(round)
                               .arg(QString::fromUtf8(second->readAllStandardError()))));
            LogReader log {first, {}};
            QVERIFY2(log.waitFor(QStringLiteral("Options from another start of the program")),
                qPrintable(QStringLiteral("round %1: the running instance never heard of the other").arg(round)));
            QCOMPARE(first->state(), QProcess::Running);
            QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
            QVERIFY(GuiTest::ended(first, processTimeoutMs));
        }
    }
};

QTEST_MAIN(TestApplicationRace)
#include "testapplicationrace.moc"
