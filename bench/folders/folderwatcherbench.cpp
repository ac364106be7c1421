// The inotify folder watcher on a large synced tree: how long watching takes to set
// up, how soon a touched file is reported, what watching costs while nothing happens.
#include "folders/folderwatcher.h"
#include "folders/syncscheduling.h"
#include "propagation/tamberlypropagator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

using namespace TBK;

namespace {
// Fills a temporary directory with folders d0, d1 and so on, puts a FolderWatcher on it and prints
// one figure after another from the same process. The steps depend on their order: resident memory
// is read once before the watcher exists and once at the end, and the idle CPU is taken only after
// the touched files have been reported. The watcher's signals are picked up by a QSignalSpy while
// main runs the event loop, either in short processEvents() passes or through waitFor.
qint64 rssKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const auto lines = f.readAll().split('\n');
    for (const auto &line : lines) {
        if (line.startsWith("VmRSS:")) {
            // For a line "VmRSS:   5120 kB", mid(6) drops the label, trimmed() the padding, and
            // the first field is 5120.
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time together; the microseconds are scaled to seconds, so 1 s and 250000 us
    // give 1.25.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sleeps in the event loop: a loop of processEvents() returns at once when nothing is
// pending and would measure its own spinning as the watcher's idle CPU.
void waitFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int folders = argc > 1 ? atoi(argv[1]) : 1000;
    const int filesPerFolder = argc > 2 ? atoi(argv[2]) : 100;

    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/Sync/");
    for (int d = 0; d < folders; ++d) {
        const QString sub = root + QStringLiteral("d%1/").arg(d);
        QDir().mkpath(sub);
        for (int f = 0; f < filesPerFolder; ++f) {
            QFile file(sub + QStringLiteral("f%1.txt").arg(f));
            file.open(QIODevice::WriteOnly);
            file.write("x");
        }
    }
    std::printf("tree: %d folders, %d files\n", folders, folders * filesPerFolder);

    const qint64 rssBefore = rssKiB();
    QElapsedTimer setup;
    setup.start();
    FolderWatcher watcher;
    watcher.init(root);
    while (!watcher.isReady()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    const qint64 setupMs = setup.elapsed();
    std::printf("watcher set-up: %lld ms for %d watches (goal: under 2000 ms)\n", setupMs, watcher.watchCount());

    // Created after the set-up, so signals sent before this point are not counted as reports.
    QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
    QVector<qint64> latencies;
    for (int i = 0; i < 20; ++i) {
        // The step of 37 spreads the touches: with 1000 folders they go to d0, d37, d74 and on to
        // d703. The folder count must be at least 1 for the remainder.
        const QString path = root + QStringLiteral("d%1/f0.txt").arg((i * 37) % folders);
        changed.clear();
        QElapsedTimer t;
        t.start();
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::number(i));
        file.close();
        // Gives up after 10 s; such a touch then enters the list with about 10000 ms and shows up
        // as the maximum.
        while (changed.isEmpty() && t.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        latencies.append(t.elapsed());
        // Signals that still arrive for this write during the pause are dropped by clear() in the
        // next round.
        waitFor(int(FolderWatcher::repeatWindowMs / 10));
    }
    std::sort(latencies.begin(), latencies.end());
    // This part is calculated from the client's constants, not measured, and is added to the
    // median below.
    const qint64 scheduling = std::chrono::milliseconds(TamberlyPropagator::minimumFileAgeForUpload).count() +
        SyncScheduling::startDelayMs(false, 0, 0);
    // Of the 20 sorted values, index 10 is the upper of the two middle ones.
    std::printf("touched file -> reported: median %lld ms, max %lld ms\n", latencies.at(latencies.size() / 2),
        latencies.last());
    std::printf(
        "touched file -> run starts: about %lld ms (report + folder's minimum file age + start delay %lld ms)\n",
        latencies.at(latencies.size() / 2) + scheduling, scheduling);

    const double cpuBefore = cpuSeconds();
    QElapsedTimer idle;
    idle.start();
    waitFor(5000);
    // 0.05 s of CPU time over 5 s would print as 1 %.
    const double idleCpu = cpuSeconds() - cpuBefore;
    std::printf("idle CPU: %.3f s over %.1f s (%.2f %%)\n", idleCpu, idle.elapsed() / 1000.0,
        100.0 * idleCpu / (idle.elapsed() / 1000.0));

    const qint64 rssAfter = rssKiB();
    std::printf("memory of watching: %lld KiB (%.1f bytes per file; the command-line client keeps no watcher)\n",
        rssAfter - rssBefore, 1024.0 * (rssAfter - rssBefore) / (folders * filesPerFolder));
    return 0;
}
