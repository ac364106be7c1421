// Measures the socket API's file-status answers as a file manager asks for them: a
// client on the socket sends RETRIEVE_FILE_STATUS for every file of a synced folder over
// one connection, all requests written at once (pipelined), and reads the answers.
// Printed beside it: the same journal looked up with the plain SQLite C API for the same
// paths, and the ratio. Then the worst answer latency while the folder's first sync
// (a download of every file from the development server on 127.0.0.1) runs: a second
// client asks one file at a time throughout the sync.
//
// Arguments: [files] [runs]. QT_QPA_PLATFORM=offscreen is set by run.sh.

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "devserver.h"
#include "engine/syncengine.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folders/folderwatcher.h"
#include "propagation/tamberlypropagator.h"
#include "socketapi/socketapi.h"
#include "syncjournaldb.h"
#include "testcredentials.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace TBK;

namespace {

// The one account name, used for the server's user, the DAV user and the credentials alike, so the
// three cannot drift apart.
const QString user = QStringLiteral("bench");
// Both makePaths() and the loop in main() that creates the server folders divide by this value.
// They must agree, or files would be put into folders that were not made.
constexpr int filesPerFolder = 100;

// Builds the relative paths every step shares. The file number runs on across folders and the
// folder is its integer quotient, so i = 257 gives "d002/f00257.txt". The widths are minimums: a
// number with more digits is written in full.
QStringList makePaths(int count)
{
    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i) {
        paths.append(QStringLiteral("d%1/f%2.txt")
                         .arg(i / filesPerFolder, 3, 10, QLatin1Char('0'))
                         .arg(i, 5, 10, QLatin1Char('0')));
    }
    return paths;
}

// Returns a connected blocking descriptor that the caller must close, or -1 on failure.
int connectTo(const QByteArray &socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the whole structure also supplies the terminator of sun_path, since the memcpy below
    // copies only the path's own bytes.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The comparison is >= and not > because one byte of sun_path has to stay free for the
    // terminating zero.
    if (fd < 0 || socketPath.size() >= int(sizeof(address.sun_path))) {
        return -1;
    }
    memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Blocks while the socket buffer is full, so it must not run on the thread that is meant to drain
// the answers. Empty data returns true without a write.
bool writeAll(int fd, const QByteArray &data)
{
    qint64 done = 0;
    while (done < data.size()) {
        // A write may accept only part of the data, so each round continues at the first byte not
        // yet taken.
        const auto n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

/// Lines from a blocking socket, with a time-out per wait.
class LineReader
{
public:
    explicit LineReader(int fd)
        : _fd(fd)
    { }

    // Hands out one line without its newline, from the buffer if a whole one is there, otherwise
    // after reading more. The time-out applies to each poll, so a line that arrives in pieces may
    // take longer in total. On false, *line is untouched and a partial line stays in the buffer.
    bool readLine(QByteArray *line, int timeoutMs)
    {
        for (;;) {
            const int newline = _buffer.indexOf('\n', _pos);
            if (newline >= 0) {
                *line = _buffer.mid(_pos, newline - _pos);
                _pos = newline + 1;
                // Consumed bytes are dropped only once more than 1 MiB (1 << 20 bytes) has piled
                // up. Removing them after each line would move the rest of the buffer every time,
                // and never removing them would keep every answer in memory.
                if (_pos > 1 << 20) {
                    _buffer.remove(0, _pos);
                    _pos = 0;
                }
                return true;
            }
            pollfd p {_fd, POLLIN, 0};
            // Zero means the time-out passed and a negative value an error; both end the reading.
            if (::poll(&p, 1, timeoutMs) <= 0) {
                return false;
            }
            char chunk[65536];
            const auto n = ::read(_fd, chunk, sizeof(chunk));
            // Zero means the other side closed the connection. Text after the last newline is then
            // not delivered.
            if (n <= 0) {
                return false;
            }
            _buffer.append(chunk, int(n));
        }
    }

private:
    int _fd;
    QByteArray _buffer;
    // Index of the first byte in _buffer not yet handed out; everything before it is consumed.
    int _pos = 0;
};

struct PipelinedResult
{
    double seconds = 0;
    // Counts STATUS lines of any kind, while ok counts just those that begin with "STATUS:OK:", so
    // ok never exceeds answers.
    int answers = 0;
    int ok = 0;
    // Start of a SHA-1 over the answer lines in order of arrival. Runs that got the same answers
    // in the same order show the same value.
    QByteArray answersDigest;
};

// All requests written by one thread while this one reads the answers, as a file
// manager showing a folder does.
PipelinedResult askAll(const QByteArray &socketPath, const QString &root, const QStringList &paths)
{
    PipelinedResult result;
    const int fd = connectTo(socketPath);
    if (fd < 0) {
        // A failed connection shows up as zero answers, which main() catches by comparing the
        // count with the number of files.
        return result;
    }
    // The requests are put together before the timer starts, so building the strings is not part
    // of the measured time.
    QByteArray requests;
    for (const auto &path : paths) {
        requests += "RETRIEVE_FILE_STATUS:" + (root + QLatin1Char('/') + path).toUtf8() + '\n';
    }
    LineReader reader(fd);
    QElapsedTimer timer;
    timer.start();
    // Writing needs its own thread. If one thread wrote everything before reading, the answers
    // could fill the socket buffer, the server side would stop reading, and both ends would wait
    // for each other.
    std::thread writer([&] { writeAll(fd, requests); });
    QByteArray line;
    QCryptographicHash digest(QCryptographicHash::Sha1);
    // Ends when there is one answer per path, or when no data comes for 30 seconds.
    while (result.answers < paths.size() && reader.readLine(&line, 30000)) {
        if (!line.startsWith("STATUS:")) {
            continue; // REGISTER_PATH and the like
        }
        ++result.answers;
        result.ok += line.startsWith("STATUS:OK:") ? 1 : 0;
        digest.addData(line);
    }
    // The time is taken right after the last answer, before the join and the digest's final step.
    result.seconds = timer.nsecsElapsed() / 1e9;
    // The writer uses fd, requests and this stack frame, so it must have ended before the
    // descriptor is closed and the function returns.
    writer.join();
    ::close(fd);
    result.answersDigest = digest.result().toHex().left(12);
    return result;
}

// ---- The same look-ups on the plain C API

#define RAW_SELECT                                                                                                     \
    "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize,  ignoredChildrenRemote, "                   \
    "contentchecksumtype.name || ':' || contentChecksum, e2eMangledName, isE2eEncrypted,   lock, "                     \
    "lockOwnerDisplayName, lockOwnerId, lockType, lockOwnerEditor, lockTime, lockTimeout, isShared, "                  \
    "lastShareStateFetchedTimestmap, sharedByMe FROM metadata  LEFT JOIN checksumtype as contentchecksumtype ON "      \
    "metadata.contentChecksumTypeId == contentchecksumtype.id WHERE phash=?1"

// Copies the column, because SQLite's pointer is valid only until the statement is stepped or
// reset. The blob is fetched before its size, the order SQLite asks for. A NULL column gives a
// null pointer and length 0, hence an empty array.
QByteArray columnBytes(sqlite3_stmt *s, int i)
{
    const auto *p = static_cast<const char *>(sqlite3_column_blob(s, i));
    return QByteArray(p, sqlite3_column_bytes(s, i));
}

QString columnString(sqlite3_stmt *s, int i)
{
    const auto *p = static_cast<const QChar *>(sqlite3_column_text16(s, i));
    // sqlite3_column_bytes16 counts bytes and a QChar takes two, so 12 bytes make a string of 6
    // characters.
    return p ? QString(p, sqlite3_column_bytes16(s, i) / 2) : QString();
}

// Seconds for one look-up of each path, reading every column into a record.
double rawLookups(const QString &dbFile, const QStringList &paths, int *found)
{
    sqlite3 *db = nullptr;
    // One thread uses this connection from open to close, so SQLite's own mutexes are switched
    // off. Read-only access keeps the measured journal unchanged.
    if (sqlite3_open_v2(dbFile.toUtf8().constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        return -1;
    }
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, RAW_SELECT, -1, &s, nullptr) != SQLITE_OK) {
        fprintf(stderr, "raw journal %s: %s\n", qPrintable(dbFile), sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    // The conversion to UTF-8 happens ahead of the timer; the timed loop holds just the hash, the
    // bind, the steps and the reading of columns.
    std::vector<QByteArray> utf8;
    utf8.reserve(size_t(paths.size()));
    for (const auto &path : paths) {
        utf8.push_back(path.toUtf8());
    }
    *found = 0;
    QElapsedTimer timer;
    timer.start();
    for (const auto &path : utf8) {
        // The query selects by the hash of the path and not by its text. Parameters count from 1,
        // the columns read below from 0.
        sqlite3_bind_int64(s, 1, SyncJournalDb::getPHash(path));
        while (sqlite3_step(s) == SQLITE_ROW) {
            // A fresh record per row makes the raw figure include the cost of building one, not
            // only that of stepping through the result.
            SyncJournalFileRecord rec;
            rec._path = columnBytes(s, 0);
            rec._inode = quint64(sqlite3_column_int64(s, 1));
            rec._modtime = sqlite3_column_int64(s, 2);
            rec._type = static_cast<DOdadEnums::ItemType>(sqlite3_column_int(s, 3));
            rec._etag = columnBytes(s, 4);
            rec._fileId = columnBytes(s, 5);
            rec._remotePerm = RemotePermissions::fromDbValue(columnBytes(s, 6));
            rec._fileSize = sqlite3_column_int64(s, 7);
            // Column 9 is the joined expression "name:checksum". In SQL, || with a NULL operand is
            // NULL, so a row without a checksum type leaves this header empty.
            rec._checksumHeader = columnBytes(s, 9);
            rec._lockInfo._lockOwnerDisplayName = columnString(s, 13);
            rec._lockInfo._lockOwnerId = columnString(s, 14);
            rec._lockInfo._lockOwnerEditor = columnString(s, 16);
            *found += rec._path == path ? 1 : 0;
        }
        // A statement that has been stepped must be reset before the next bind, which would
        // otherwise be refused with SQLITE_MISUSE.
        sqlite3_reset(s);
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return seconds;
}

// ---- Latency while a sync runs

struct LatencyProbe
{
    // Set by main() and polled by the probe thread before each request, hence atomic. The two
    // members below are plain: the probe thread writes them and main() reads them only after
    // joining it.
    std::atomic<bool> stop {false};
    std::vector<double> latenciesMs;
    // 0 when every request was answered, -1 when the connection failed, 1 when a request got no
    // answer, as run() gives up at the first one.
    int unanswered = 0;

    // One request at a time, each for another file. The "/./" in the asked path makes
    // the answer (which repeats the path as asked) unlike any status pushed meanwhile.
    void run(const QByteArray &socketPath, const QString &root, const QStringList &paths)
    {
        const int fd = connectTo(socketPath);
        if (fd < 0) {
            unanswered = -1;
            return;
        }
        LineReader reader(fd);
        QByteArray line;
        // The index wraps around the list, so the probe goes on asking for as long as the sync
        // takes. The list must not be empty; main() guarantees at least 100 files.
        for (int i = 0; !stop.load(); ++i) {
            const QByteArray asked = (root + QStringLiteral("/./") + paths.at(i % paths.size())).toUtf8();
            const auto start = std::chrono::steady_clock::now();
            writeAll(fd, "RETRIEVE_FILE_STATUS:" + asked + '\n');
            bool answered = false;
            // Lines that do not match, such as statuses pushed by the sync, are skipped. Each of
            // them restarts the 10 second wait.
            while (reader.readLine(&line, 10000)) {
                // The colon in front of the path makes the whole path field match, not merely the
                // end of a longer one.
                if (line.startsWith("STATUS:") && line.endsWith(':' + asked)) {
                    answered = true;
                    break;
                }
            }
            if (!answered) {
                ++unanswered;
                break;
            }
            latenciesMs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            // A short pause between requests, so that the probe samples the latency without
            // keeping the socket API busy itself. It lies outside the measured time.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
    }
};

// Takes its own copy to sort, so the caller's order is kept. The index is p times the count, cut
// down to an integer: four values with p = 0.5 give index 2, the third smallest. The min() keeps p
// = 1 within range.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values.at(std::min(values.size() - 1, size_t(p * double(values.size()))));
}

// Must be called on the main thread, as it runs that thread's event loop while it waits. The
// condition is tested before the clock, so one that already holds succeeds even with a time-out of
// 0.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        // Returns as soon as no events are pending, so the condition is polled continuously. The
        // 50 ms only limit one batch, and a single long handler can still overrun the time-out.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// ---- Where the GUI thread was held

qint64 monotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The cast comes before the multiplication so that it is done in 64 bits.
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

/// A timer on the GUI thread every 2 ms; a gap longer than the threshold between two
/// ticks is a stretch in which nothing else (no socket answer) could run. Each stall
/// is kept with the phase of the run it fell in and its CLOCK_MONOTONIC window, so a
/// `perf record -k CLOCK_MONOTONIC` of the same run can name the code that held it.
class StallProbe : public QObject
{
public:
    struct Stall
    {
        qint64 startNs;
        qint64 endNs;
        QString phase;
    };

    explicit StallProbe(qint64 thresholdMs)
        : _thresholdNs(thresholdMs * 1000000)
    {
        // Coarse timers, Qt's default, may shift their ticks to share wake-ups, which would blur
        // the gaps measured here.
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(2);
        connect(&_timer, &QTimer::timeout, this, [this] {
            const qint64 now = monotonicNs();
            // A _last of 0 means there was no tick yet, so the first one only sets the reference.
            // With a threshold of 25 ms, ticks at 100 ms and 140 ms record one stall of 40 ms, the
            // regular 2 ms interval included.
            if (_last && now - _last > _thresholdNs) {
                stalls.push_back({_last, now, _phaseAtLastTick});
            }
            _last = now;
            // Remembered per tick because the phase may change while the thread is held. A stall
            // is filed under the phase in which it began, not the one in force when the timer
            // fires again.
            _phaseAtLastTick = phase;
        });
    }
    void start()
    {
        // Forgets the last tick, so that a pause between stop() and start() is not taken for a
        // stall.
        _last = 0;
        _timer.start();
    }
    // A gap is recorded by the tick that ends it, so a stretch still open at this point is not
    // counted.
    void stop() { _timer.stop(); }

    QString phase = QStringLiteral("idle");
    std::vector<Stall> stalls;

private:
    QTimer _timer;
    qint64 _thresholdNs;
    qint64 _last = 0;
    QString _phaseAtLastTick;
};

QString phaseName(const ProgressInfo &progress)
{
    switch (progress._status) {
    case ProgressInfo::Discovering:
        return QStringLiteral("discovery");
    case ProgressInfo::Reconciling:
        return QStringLiteral("reconcile");
    case ProgressInfo::Propagating:
        return QStringLiteral("propagation");
    case ProgressInfo::Completed:
        return QStringLiteral("finishing");
    // Shares the return below the switch with any value not listed. Without a default label, the
    // compiler can warn when a new status is added.
    case ProgressInfo::Preparing:
        break;
    }
    return QStringLiteral("preparing");
}

} // namespace

// The order of steps matters: environment, application, server tree, account, folder, then the
// sync under probe, the pipelined runs and last the raw look-ups, which need the folder closed.
// Exits with 1 when the set-up fails or a pipelined run lacks answers; missing the goals in the
// table does not change the exit code.
int main(int argc, char **argv)
{
    // Declared first and so destroyed last: the directory outlives everything that keeps its
    // settings or socket in it.
    QTemporaryDir home;
    // These variables have to be set before the application object and any path look-up, or the
    // bench would work on the settings of the person running it.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/cache")));
    QDir().mkpath(home.path() + QStringLiteral("/runtime"));
    // The runtime directory is meant to be private to its owner, and QStandardPaths checks its
    // permissions.
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path() + QStringLiteral("/runtime")));
    QApplication app(argc, argv);
    // Log output would add to the times being measured. Critical messages still get through.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.warning=false\n*.debug=false"));
    // Text that is not a number reads as 0 and is raised to the minimum, here 100 files and below
    // one run.
    const int fileCount = argc > 1 ? std::max(100, atoi(argv[1])) : 10000;
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    TamberlyPropagator::installAsDefault();

    DevServer server;
    QString error;
    if (!server.start(&error) || !server.addUser(user, QStringLiteral("pw"))) {
        fprintf(stderr, "development server: %s\n", qPrintable(error));
        return 1;
    }
    const QStringList paths = makePaths(fileCount);
    QElapsedTimer setup;
    setup.start();
    // Covers a last folder that is only partly filled: 250 files give d = 0, 1 and 2. The
    // rounded-up division in the message below comes to the same 3.
    for (int d = 0; d * filesPerFolder < fileCount; ++d) {
        server.mkdir(user, QStringLiteral("d%1").arg(d, 3, 10, QLatin1Char('0')));
    }
    for (const auto &path : paths) {
        // Each file contains its own path, so no two files have the same content.
        server.putFile(user, path, "content of " + path.toUtf8() + '\n');
    }
    printf("socket API file status, %d files in %d folders (server tree made in %.1f s)\n", fileCount,
        (fileCount + filesPerFolder - 1) / filesPerFolder, setup.elapsed() / 1000.0);

    auto account = AccountManager::createAccount();
    account->setUrl(server.url());
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, QStringLiteral("pw")));
    account->setCapabilities(server.capabilities().toVariantMap());
    account->setServerVersion(DevServerOptions().serverVersion);
    auto *accountState = AccountManager::instance()->addAccount(account);
    accountState->setState(AccountState::Connected);

    QTemporaryDir local;
    // The local folder starts out empty, so the first sync has to fetch the whole tree.
    QDir().mkpath(local.path() + QStringLiteral("/Sync"));
    auto folderMan = std::make_unique<FolderMan>();
    auto socketApi = std::make_unique<SocketApi>(folderMan.get());
    if (!socketApi->isListening()) {
        fprintf(stderr, "the socket API does not listen\n");
        return 1;
    }
    FolderDefinition definition;
    definition.alias = QStringLiteral("Sync");
    definition.localPath = FolderDefinition::prepareLocalPath(local.path() + QStringLiteral("/Sync"));
    definition.targetPath = QStringLiteral("/");
    auto *folder = folderMan->addFolder(accountState, definition);
    // The null test comes first, as the wait uses the pointer.
    if (!folder || !waitFor([folder] { return folder->watcher()->isReady(); }, 60000)) {
        fprintf(stderr, "no folder\n");
        return 1;
    }
    const QString root = folder->cleanPath();
    const QByteArray socketPath = QFile::encodeName(socketApi->socketPath());

    // 1. The first sync, with a client asking all the time.
    LatencyProbe probe;
    // The thread borrows these objects by reference, so they must stay alive and unchanged until
    // the join. Its requests are answered only while the main thread runs its event loop in
    // waitFor().
    std::thread prober([&] { probe.run(socketPath, root, paths); });
    bool finished = false;
    QObject::connect(folder, &Folder::syncFinished, [&finished] { finished = true; });
    // An unset, non-numeric or non-positive variable falls back to 25 ms.
    StallProbe stallProbe(qEnvironmentVariableIntValue("SOCKETAPIBENCH_STALL_MS") > 0
            ? qEnvironmentVariableIntValue("SOCKETAPIBENCH_STALL_MS")
            : 25);
    QObject::connect(&folder->syncEngine(), &SyncEngine::transmissionProgress, &stallProbe,
        [&stallProbe](const ProgressInfo &progress) { stallProbe.phase = phaseName(progress); });
    QObject::connect(folder, &Folder::syncFinished, &stallProbe,
        [&stallProbe] { stallProbe.phase = QStringLiteral("after the run"); });
    QElapsedTimer syncTimer;
    syncTimer.start();
    // Taken from the same clock as the stall windows, so that the report can subtract one from the
    // other.
    const qint64 syncStartNs = monotonicNs();
    stallProbe.start();
    folderMan->scheduleFolder(folder);
    if (!waitFor([&] { return finished; }, 3600 * 1000)) {
        fprintf(stderr, "the sync did not end\n");
    }
    // The status changes the end of the run sends out are part of the run.
    waitFor([] { return false; }, 500);
    stallProbe.stop();
    const double syncSeconds = syncTimer.elapsed() / 1000.0;
    probe.stop = true;
    prober.join();

    // 2. The synced folder, asked for every file at once, beside the raw look-ups.
    const QString dbFile = folder->journalDb().databaseFilePath();
    std::vector<double> socketSeconds;
    std::vector<double> rawSeconds;
    // Keeps the final run, whose OK count and digest are printed; the times come from all runs.
    PipelinedResult last;
    int found = 0;
    for (int run = 0; run < runs; ++run) {
        PipelinedResult result;
        std::atomic<bool> done {false};
        std::thread client([&] {
            result = askAll(socketPath, root, paths);
            done = true;
        });
        // The socket API answers from this thread's event loop.
        waitFor([&] { return done.load(); }, 600 * 1000);
        // After the join, result can be read without a lock, since the client thread was its only
        // writer.
        client.join();
        if (result.answers != fileCount) {
            fprintf(stderr, "only %d answers of %d\n", result.answers, fileCount);
            return 1;
        }
        socketSeconds.push_back(result.seconds);
        last = result;
    }
    // The folder holds its journal exclusively while it is open.
    folderMan.reset();
    for (int run = 0; run < runs; ++run) {
        rawSeconds.push_back(rawLookups(dbFile, paths, &found));
    }
    // The shortest run is the one least disturbed by other load, so both sides are compared at
    // their best.
    const double socketBest = *std::min_element(socketSeconds.begin(), socketSeconds.end());
    const double rawBest = *std::min_element(rawSeconds.begin(), rawSeconds.end());
    const double socketRate = fileCount / socketBest;
    const double rawRate = fileCount / rawBest;

    printf("\n| what | socket API | raw SQLite | ratio | goal |\n|---|---|---|---|---|\n");
    // The ratio is socket rate over raw rate. For 10000 files, 0.2 s by socket and 0.1 s raw make
    // 50000 against 100000 per second, a ratio of 0.50, which just meets the goal.
    printf("| RETRIEVE_FILE_STATUS, %d files pipelined, best of %d | %.0f answers/s (%.3f s; %d OK) | %.0f "
           "look-ups/s (%.3f s; %d found) | %.2f | >= 0.5 |\n",
        fileCount, runs, socketRate, socketBest, last.ok, rawRate, rawBest, found, socketRate / rawRate);
    // With no samples, max_element would return the end iterator, which must not be dereferenced;
    // 0.0 is printed instead, as percentile() does.
    printf("| answer latency during the first sync (%.1f s, %zu answers) | worst %.1f ms, p99 %.1f ms, median %.2f ms "
           "| - | - | worst <= 50 ms |\n",
        syncSeconds, probe.latenciesMs.size(),
        probe.latenciesMs.empty() ? 0.0 : *std::max_element(probe.latenciesMs.begin(), probe.latenciesMs.end()),
        percentile(probe.latenciesMs, 0.99), percentile(probe.latenciesMs, 0.5));
    printf("\nsocket runs (s):");
    for (double s : socketSeconds) {
        printf(" %.3f", s);
    }
    printf("\nraw runs (s):");
    for (double s : rawSeconds) {
        printf(" %.4f", s);
    }
    printf("\nanswers digest: %s; unanswered probes: %d\n", last.answersDigest.constData(), probe.unanswered);

    auto stalls = stallProbe.stalls;
    // Longest first. The list below stops after ten, while the stall file gets all of them in this
    // same order and not by time.
    std::sort(stalls.begin(), stalls.end(), [](const StallProbe::Stall &a, const StallProbe::Stall &b) {
        return a.endNs - a.startNs > b.endNs - b.startNs;
    });
    // Must repeat the rule used to construct the probe, or the heading would name another
    // threshold than the one applied.
    printf("\nGUI thread held longer than %d ms during the sync: %zu times\n",
        qEnvironmentVariableIntValue("SOCKETAPIBENCH_STALL_MS") > 0
            ? qEnvironmentVariableIntValue("SOCKETAPIBENCH_STALL_MS")
            : 25,
        stalls.size());
    for (size_t i = 0; i < stalls.size() && i < 10; ++i) {
        printf("  %7.1f ms at %6.2f s (%s)\n", (stalls[i].endNs - stalls[i].startNs) / 1e6,
            (stalls[i].startNs - syncStartNs) / 1e9, qPrintable(stalls[i].phase));
    }
    // For bench/socketapi/stalls.py: the windows, to match with perf samples.
    const QByteArray stallFile = qgetenv("SOCKETAPIBENCH_STALL_FILE");
    if (!stallFile.isEmpty()) {
        if (FILE *f = fopen(stallFile.constData(), "w")) {
            for (const auto &stall : stalls) {
                // Start and end in nanoseconds, then the phase. It stands last because it may
                // contain spaces, as in "after the run".
                fprintf(f, "%lld %lld %s\n", static_cast<long long>(stall.startNs), static_cast<long long>(stall.endNs),
                    qPrintable(stall.phase));
            }
            fclose(f);
        }
    }

    AccountManager::instance()->shutdown();
    return 0;
}
