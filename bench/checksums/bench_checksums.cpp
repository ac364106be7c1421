// Throughput of the client's checksum computation against the coreutils tools.
// Every measurement is the best of several rounds over a file already in the page
// cache, so both sides are measured on hashing, not on the disk.

#include "computechecksum.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cstdio>
#include <functional>
#include <map>

namespace {

// Runs each checksum type through bestOf, first with the client's computeNow and then, where a
// matching command is installed, with that command as a child process. main divides the file's
// size in MiB by the best time to get a speed and compares the two digests, so a differing digest
// fails the run just as a failed computation does. The commands' speeds are gathered in toolSpeed
// while the table of cases is walked, which is why Adler32 has to stay behind the types that have
// a command.
struct Timed
{
    double seconds = 0;
    QByteArray digest;
};

Timed bestOf(int rounds, const std::function<QByteArray()> &run)
{
    Timed best;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        QByteArray digest = run();
        const double seconds = timer.nsecsElapsed() / 1e9;
        // The first round has to be taken unconditionally: best.seconds starts at 0, which no
        // measured time could beat.
        if (i == 0 || seconds < best.seconds)
            best = {seconds, digest};
    }
    return best;
}

QByteArray runTool(const QString &tool, const QString &file)
{
    QProcess process;
    process.start(tool, {file});
    // The wait has no time limit, since a large file may take long. A tool that fails yields an
    // empty digest, which main then reports as differing.
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return QByteArray();
    // The tools print the digest, spaces and the file name, so the text before the first space is
    // the digest.
    return process.readAllStandardOutput().split(' ').value(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    // atoi gives 0 for text that is no number, and qMax turns that into one round.
    const int rounds = argc > 2 ? qMax(1, atoi(argv[2])) : 3;
    const double mib = QFileInfo(file).size() / (1024.0 * 1024.0);

    // Warm the page cache so the first measured round is not a disk read.
    TBK::ComputeChecksum::computeNow(file, "Adler32");

    struct Case
    {
        QByteArray type;
        QString tool;
    };
    const Case cases[] = {
        {"MD5", QStringLiteral("md5sum")},
        {"SHA1", QStringLiteral("sha1sum")},
        {"SHA256", QStringLiteral("sha256sum")},
        {"SHA3-256", QString()},
        {"Adler32", QString()},
    };

    std::printf("file: %s (%.0f MiB), best of %d rounds\n", qPrintable(file), mib, rounds);
    std::printf("%-9s %12s %12s %8s  %s\n", "type", "client MiB/s", "tool MiB/s", "ratio", "tool");

    std::map<QString, double> toolSpeed;
    bool ok = true;
    for (const auto &c : cases) {
        const Timed ours = bestOf(rounds, [&] { return TBK::ComputeChecksum::computeNow(file, c.type); });
        // 1024 MiB hashed in 2 s give 512 MiB/s.
        const double ourSpeed = mib / ours.seconds;
        if (ours.digest.isEmpty()) {
            std::printf("%-9s computation failed\n", c.type.constData());
            ok = false;
            continue;
        }

        if (!c.tool.isEmpty() && !QStandardPaths::findExecutable(c.tool).isEmpty()) {
            const Timed tool = bestOf(rounds, [&] { return runTool(c.tool, file); });
            const double speed = mib / tool.seconds;
            toolSpeed[c.tool] = speed;
            const bool same = tool.digest == ours.digest;
            ok = ok && same;
            std::printf("%-9s %12.0f %12.0f %8.2f  %s%s\n", c.type.constData(), ourSpeed, speed, ourSpeed / speed,
                qPrintable(c.tool), same ? "" : "  DIGESTS DIFFER");
        } else if (c.type == "Adler32") {
            // Adler-32 has no coreutils tool; it has to beat every one of them.
            std::printf("%-9s %12.0f %12s %8s  (no tool)\n", c.type.constData(), ourSpeed, "-", "-");
            for (const auto &[tool, speed] : toolSpeed)
                std::printf("%-9s %12s %12.0f %8.2f  %s\n", "", "", speed, ourSpeed / speed, qPrintable(tool));
        } else {
            std::printf("%-9s %12.0f %12s %8s  (no tool)\n", c.type.constData(), ourSpeed, "-", "-");
        }
    }
    return ok ? 0 : 1;
}
