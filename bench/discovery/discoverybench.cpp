// Discovery of a large tree that is already in the journal and unchanged: 100,000
// files in 1,000 folders, against the development server in process on loopback.
// Run 1: the root's ETag is unchanged since the last sync (only the root is listed on
// the server; every local folder is listed). Run 2: every folder's ETag changed (all
// 1,000 folders are listed on the server as well). Prints the time of each run and the
// peak memory it added, per item.

#include "syncenginefixture.h"

#include "discovery/discoveryphase.h"
#include "discovery/discoverysingledirectoryjob.h"

#include <QEventLoop>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>

#include <cstdio>

using namespace TBK;

namespace {

// Carries out nothing and reports success: the benchmark measures discovery only.
class NullPropagator : public AbstractPropagator
{
public:
    void start(SyncFileItemVector &&) override
    {
        QMetaObject::invokeMethod(
            this, [this] { emit finished(SyncFileItem::Success); }, Qt::QueuedConnection);
    }
    void abort() override { }
    void setSyncOptions(const SyncOptions &) override { }
    void setNetworkLimits(int, int) override { }
    bool anotherSyncNeeded() const override { return false; }
    QString fullLocalPath(const QString &relativePath) const override { return relativePath; }
};

qint64 procStatusKb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const auto &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Resets the peak resident size so that VmHWM measures one run only.
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

struct RunResult
{
    qint64 ms = 0;
    qint64 addedPeakKb = 0;
    int items = 0;
    int propfinds = 0;
    bool ok = false;
};

RunResult timedRun(SyncEngineFixture &f)
{
    f.server().clearRequestLog();
    const qint64 before = procStatusKb("VmRSS:");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    RunResult r;
    r.ok = f.runSync(600000);
    r.ms = timer.elapsed();
    r.addedPeakKb = procStatusKb("VmHWM:") - before;
    r.items = f.reportedItemCount();
    r.propfinds = f.requestCount("PROPFIND");
    return r;
}

// The same listings discovery sends (the root and every folder, six at a time), without
// discovery: what the server's listing speed allows.
qint64 listingOnlyMs(SyncEngineFixture &f, int folders)
{
    QStringList pending {QString()};
    for (int d = 0; d < folders; ++d)
        pending.append(QStringLiteral("folder-%1").arg(d, 4, 10, QLatin1Char('0')));
    QElapsedTimer timer;
    timer.start();
    int running = 0;
    QEventLoop loop;
    std::function<void()> next = [&] {
        while (running < 6 && !pending.isEmpty()) {
            auto job = new DiscoverySingleDirectoryJob(f.account(), pending.takeFirst(), QStringLiteral("/"), {});
            ++running;
            QObject::connect(job, &DiscoverySingleDirectoryJob::finished, &loop, [&](const auto &) {
                --running;
                if (pending.isEmpty() && running == 0)
                    loop.quit();
                else
                    QMetaObject::invokeMethod(&loop, next, Qt::QueuedConnection);
            });
            job->start();
        }
    };
    next();
    loop.exec();
    return timer.elapsed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));

    const int folders = argc > 1 ? atoi(argv[1]) : 1000;
    const int filesPerFolder = argc > 2 ? atoi(argv[2]) : 100;
    const int total = folders * filesPerFolder;

    SyncEngineFixture f;
    if (!f.setupError().isEmpty()) {
        fprintf(stderr, "setup failed: %s\n", qPrintable(f.setupError()));
        return 1;
    }
    f.keepItems = false; // measure the engine, not the fixture's record of every item
    f.engine().setPropagatorFactory(
        [](const PropagatorParams &) { return QSharedPointer<AbstractPropagator>(new NullPropagator); });

    QElapsedTimer setup;
    setup.start();
    for (int d = 0; d < folders; ++d) {
        const QString dir = QStringLiteral("folder-%1").arg(d, 4, 10, QLatin1Char('0'));
        f.mkdir(SyncEngineFixture::Side::Both, dir);
        for (int i = 0; i < filesPerFolder; ++i) {
            f.writeFile(SyncEngineFixture::Side::Both, dir + QStringLiteral("/file-%1.txt").arg(i),
                QByteArray::number(i), SyncEngineFixture::baseMtime());
        }
    }
    if (!f.markSynced()) {
        fprintf(stderr, "could not record the tree in the journal\n");
        return 1;
    }
    printf("tree: %d files in %d folders, set up in %.1f s\n", total, folders, setup.elapsed() / 1000.0);

    const auto first = timedRun(f);

    // Every folder's ETag as the journal knows it differs from the server's.
    f.journal().listFilesInPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (rec.isDirectory()) {
            auto changed = rec;
            changed._etag = "stale-" + rec._etag;
            f.journal().setFileRecord(changed);
        }
    });
    f.journal().commit(QStringLiteral("bench"));
    const auto second = timedRun(f);
    const qint64 listingMs = listingOnlyMs(f, folders);

    auto print = [total](const char *name, const RunResult &r) {
        printf("%-32s %s  %7.2f s  %6.1f us/item  peak +%lld KiB (%.0f bytes/item)  %d PROPFIND  %d items reported\n",
            name, r.ok ? "ok  " : "FAIL", r.ms / 1000.0, r.ms * 1000.0 / total, static_cast<long long>(r.addedPeakKb),
            r.addedPeakKb * 1024.0 / total, r.propfinds, r.items);
    };
    print("root ETag unchanged", first);
    print("every folder ETag changed", second);
    printf("%-32s       %7.2f s  (the same %d listings without discovery; discovery / listing = %.2f)\n",
        "server listing alone", listingMs / 1000.0, folders + 1, listingMs > 0 ? double(second.ms) / listingMs : 0.0);
    return first.ok && second.ok ? 0 : 1;
}
