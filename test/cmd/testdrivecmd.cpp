// End to end: the real dravik_drivecmd program against the development server, both
// as processes on loopback. Each scenario is a table row of steps; the steps change
// the local folders or the server, run the program, and check the result.

#include "childtestrun.h"
#include "drivecmdfixture.h"
#include "tinyhttpserver.h"

#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace DriveCmdTest;

namespace {

const QString password = QStringLiteral("S3cr3t-Pw-9q");

struct RunResult
{
    int exitCode = -1;
    QByteArray output; // standard output and standard error
};

} // namespace

class TestDriveCmd : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<ServerClient> _client;
    qint64 _mtime = 1700000000;
    RunResult _last;
    QJsonArray _lastLog;
    QProcessEnvironment _extraEnv; // set by "env" steps for the later runs of a row

    QString tmp(const QString &rel = QString()) const
    {
        return rel.isEmpty() ? _tmp->path() : _tmp->path() + QLatin1Char('/') + rel;
    }
    QString local(const QString &client) const { return tmp(QStringLiteral("local-") + client); }

    bool startServer(const QStringList &extra = {})
    {
        _client.reset();
        _server = std::make_unique<DevServerProcess>();
        QString error;
        if (!_server->start(QStringLiteral(DEVSERVER_PATH), tmp(QStringLiteral("server")), extra, &error)) {
            qWarning() << error;
            return false;
        }
        _client = std::make_unique<ServerClient>(*_server, password);
        // Alice's password is not one the server made up, so it is not printed.
        const QJsonObject user {
            {QStringLiteral("user"), QStringLiteral("alice")}, {QStringLiteral("password"), password}};
        return _client->admin("POST", QStringLiteral("users"), QJsonDocument(user).toJson()).status == 200;
    }

    QProcessEnvironment environment() const
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), tmp(QStringLiteral("home")));
        return env;
    }

    QStringList expand(const QStringList &args, const QString &client) const
    {
        QStringList out;
        for (QString a : args) {
            a.replace(QLatin1String("%L"), local(client));
            a.replace(QLatin1String("%T"), tmp());
            a.replace(QLatin1String("%U"), _server->url().toString());
            a.replace(QLatin1String("%P"), password);
            out << a;
        }
        return out;
    }

    /// The usual command line for a client's folder: options, folder, server URL.
    QStringList syncArguments(const QString &client, const QStringList &extra, bool interactive) const
    {
        QStringList args {QStringLiteral("--logdebug"), QStringLiteral("-u"), QStringLiteral("alice"),
            QStringLiteral("-p"), password};
        if (!interactive)
            args << QStringLiteral("--non-interactive");
        args += expand(extra, client);
        args << local(client) << _server->url().toString();
        return args;
    }

    RunResult run(const QStringList &args, const QByteArray &input = QByteArray(),
        const QProcessEnvironment &extraEnv = QProcessEnvironment())
    {
        QProcess process;
        auto env = environment();
        for (const QString &key : extraEnv.keys())
            env.insert(key, extraEnv.value(key));
        for (const QString &key : _extraEnv.keys())
            env.insert(key, _extraEnv.value(key));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(DRIVECMD_PATH), args);
        process.write(input);
        process.closeWriteChannel();
        RunResult result;
        if (!process.waitForFinished(240000)) {
            process.kill();
            process.waitForFinished();
            result.output = process.readAll() + "\n<the program did not finish>";
            return result;
        }
        result.output = process.readAll();
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }

    void setMtime(const QString &path, bool sameSecond = false)
    {
        // Every change gets a time of its own, so no edit hides behind an equal time and
        // size, unless a step asks for the second of the write before.
        if (!sameSecond)
            _mtime += 10;
        struct utimbuf times = {time_t(_mtime), time_t(_mtime)};
        utime(QFile::encodeName(path).constData(), &times);
    }

    bool writeLocal(const QString &path, const QByteArray &content, bool sameSecond = false)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
            return false;
        f.close();
        setMtime(path, sameSecond);
        return true;
    }

    QStringList conflictCopies(const Tree &tree, const QString &path) const
    {
        const QFileInfo info(path);
        const QString dir = info.path() == QLatin1String(".") ? QString() : info.path() + QLatin1Char('/');
        const QString prefix = dir + info.completeBaseName();
        QStringList copies;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (it.key().startsWith(prefix) && isConflictCopy(it.key()) &&
                !it.key().mid(dir.size()).contains(QLatin1Char('/')))
                copies << it.key();
        }
        return copies;
    }

    Tree treeOf(const QString &where)
    {
        if (where == QLatin1String("server")) {
            bool ok = false;
            const Tree tree = _client->tree(&ok);
            if (!ok)
                qWarning() << "could not list the server";
            return tree;
        }
        return readLocalTree(local(where));
    }

    int countRequests(const QByteArray &method, const QString &pathPart, QJsonArray log = QJsonArray())
    {
        if (log.isEmpty())
            log = _client->log();
        int n = 0;
        for (const auto &entry : log) {
            const auto o = entry.toObject();
            if (o.value(QStringLiteral("method")).toString() == QLatin1String(method) &&
                o.value(QStringLiteral("path")).toString().contains(pathPart) &&
                o.value(QStringLiteral("status")).toInt() > 0 && o.value(QStringLiteral("status")).toInt() < 300)
                ++n;
        }
        return n;
    }

    /// Runs one step; an empty result means it went as expected.
    QString step(const QString &text)
    {
        const QStringList t = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString &who = t.value(0);
        const QString &verb = t.value(1);
        const auto content = [&t](int from) { return t.mid(from).join(QLatin1Char(' ')).toUtf8(); };

        if (who == QLatin1String("sync") || who == QLatin1String("sync!") || who == QLatin1String("sync~")) {
            // "sync A [options]": one run of client A that must succeed; "sync!": one that must fail.
            // An option "stdin=TEXT" runs interactively with TEXT and a line end as input.
            QStringList extra = t.mid(2);
            QByteArray input;
            bool interactive = false;
            for (int i = extra.size() - 1; i >= 0; --i) {
                if (extra.at(i).startsWith(QLatin1String("stdin="))) {
                    input = extra.takeAt(i).mid(6).toUtf8() + '\n';
                    interactive = true;
                }
            }
            QDir().mkpath(local(verb));
            _client->clearLog();
            _last = run(syncArguments(verb, extra, interactive), input);
            _lastLog = _client->log();
            if (_last.output.contains(password.toUtf8()))
                return QStringLiteral("the password appeared in the program's output");
            const bool ok = _last.exitCode == 0;
            if (who == QLatin1String("sync~"))
                return _last.exitCode == 0 || _last.exitCode == 1 ? QString() : QStringLiteral("the program crashed");
            if (ok != (who == QLatin1String("sync")))
                return QStringLiteral("exit code %1; output ends:\n%2")
                    .arg(_last.exitCode)
                    .arg(QString::fromUtf8(_last.output.right(6000)));
            return {};
        }
        if (who == QLatin1String("kill")) {
            // "kill A when=CONDITION [options]": starts a run of A and kills it with SIGKILL as
            // soon as the condition holds: propfind (a listing was answered), tempfile:N (a
            // download's temporary file holds N bytes), chunks:N (N chunks of an upload
            // arrived), files:FOLDER:N (N files were written into FOLDER), request:VERB:PART
            // (a request whose path holds PART arrived, answered or not).
            const QString condition = t.value(2).mid(5);
            QDir().mkpath(local(verb));
            _client->clearLog();
            QProcess process;
            auto env = environment();
            for (const QString &key : _extraEnv.keys())
                env.insert(key, _extraEnv.value(key));
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.setStandardOutputFile(QProcess::nullDevice());
            process.start(QStringLiteral(DRIVECMD_PATH), syncArguments(verb, t.mid(3), false));
            if (!process.waitForStarted())
                return QStringLiteral("the program did not start");
            const auto met = [&]() {
                if (condition == QLatin1String("propfind"))
                    return countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/")) >= 1;
                if (condition.startsWith(QLatin1String("chunks:")))
                    return countRequests("PUT", QStringLiteral("/remote.php/dav/uploads/")) >= condition.mid(7).toInt();
                if (condition.startsWith(QLatin1String("tempfile:"))) {
                    QDirIterator it(local(verb), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
                    while (it.hasNext()) {
                        it.next();
                        if (it.fileName().contains(QLatin1String(".~")) &&
                            it.fileInfo().size() >= condition.mid(9).toLongLong())
                            return true;
                    }
                    return false;
                }
                if (condition.startsWith(QLatin1String("request:"))) {
                    for (const auto &entry : _client->log()) {
                        const auto o = entry.toObject();
                        if (o.value(QStringLiteral("method")).toString() == condition.section(QLatin1Char(':'), 1, 1) &&
                            o.value(QStringLiteral("path")).toString().contains(condition.section(QLatin1Char(':'), 2)))
                            return true;
                    }
                    return false;
                }
                if (condition.startsWith(QLatin1String("files:"))) {
                    const QStringList p = condition.split(QLatin1Char(':'));
                    return QDir(local(verb) + QLatin1Char('/') + p.value(1)).entryList(QDir::Files).size() >=
                        p.value(2).toInt();
                }
                return false;
            };
            const bool reached =
                QTest::qWaitFor([&]() { return process.state() != QProcess::Running || met(); }, 180000);
            if (process.state() != QProcess::Running)
                return QStringLiteral("the run ended (exit code %1) before it could be killed at %2")
                    .arg(process.exitCode())
                    .arg(condition);
            process.kill();
            process.waitForFinished();
            return reached ? QString() : QStringLiteral("the run never reached ") + condition;
        }
        if (who == QLatin1String("serverstart")) {
            // "serverstart OPTION...": a new server with these options on an empty data
            // folder, for the start of a row (--ignore-case: a server that ignores case).
            _client.reset();
            _server.reset();
            QDir(tmp(QStringLiteral("server"))).removeRecursively();
            return startServer(t.mid(1)) ? QString() : QStringLiteral("the server did not start");
        }
        if (who == QLatin1String("env")) {
            // "env NAME=VALUE": for the later runs of this row.
            _extraEnv.insert(verb.section(QLatin1Char('='), 0, 0), verb.section(QLatin1Char('='), 1));
            return {};
        }
        if (who == QLatin1String("fault")) {
            // "fault VERB PATH-REGEX COUNT STATUS DELAY-MS DROP-AFTER-BYTES"
            const QJsonObject fault {{QStringLiteral("verb"), verb}, {QStringLiteral("path"), t.value(2)},
                {QStringLiteral("count"), t.value(3).toInt()}, {QStringLiteral("status"), t.value(4).toInt()},
                {QStringLiteral("delayMs"), t.value(5).toInt()},
                {QStringLiteral("dropAfterBytes"), t.value(6, QStringLiteral("-1")).toDouble()}};
            return _client->addFault(fault) ? QString() : QStringLiteral("the fault was refused");
        }
        if (who == QLatin1String("nofaults")) {
            _client->clearFaults();
            return {};
        }
        if (who == QLatin1String("capability")) {
            // "capability PATH JSON-VALUE"
            const QJsonValue value = QJsonDocument::fromJson("[" + t.value(2).toUtf8() + "]").array().at(0);
            return _client->setCapability(verb, value) ? QString() : QStringLiteral("the capability was refused");
        }
        if (who == QLatin1String("settle")) {
            // "settle A": runs A again until a run succeeds and the folder equals the server,
            // for items the client holds back for a while after a failure.
            QString last;
            QElapsedTimer sinceLastRun;
            const bool done = QTest::qWaitFor(
                [&]() {
                    // One run a second is enough to notice when the client tries again.
                    if (sinceLastRun.isValid() && sinceLastRun.elapsed() < 1000)
                        return false;
                    sinceLastRun.start();
                    last = step(QStringLiteral("sync ") + verb);
                    if (last.isEmpty())
                        last = step(QStringLiteral("same ") + verb);
                    return last.isEmpty();
                },
                150000);
            return done ? QString() : QStringLiteral("never settled: ") + last;
        }
        if (who == QLatin1String("clean")) {
            // "clean A": the folder holds none of the client's temporary files; "clean
            // server": nor does the server.
            QStringList left;
            if (verb == QLatin1String("server")) {
                for (const QString &path : treeOf(verb).keys()) {
                    if (path.contains(QLatin1String(".~")))
                        left << path;
                }
            }
            QDirIterator it(local(verb), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                if (it.fileName().contains(QLatin1String(".~")))
                    left << QDir(local(verb)).relativeFilePath(it.filePath());
            }
            return left.isEmpty() ? QString()
                                  : QStringLiteral("temporary files left: ") + left.join(QLatin1String(", "));
        }
        if (who == QLatin1String("contents")) {
            // "contents A TEXT...": the folder's files (the server's whole tree, hidden items
            // included) hold exactly these texts, one file each: nothing lost, nothing twice.
            const Tree tree = treeOf(verb);
            QStringList held;
            QStringList files;
            for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                const QString name = it.key().section(QLatin1Char('/'), -1);
                if (it.key().endsWith(QLatin1Char('/')) ||
                    (verb != QLatin1String("server") &&
                        (name.startsWith(QLatin1String(".sync_")) || name.startsWith(QLatin1String("._sync_")))))
                    continue;
                held << QString::fromUtf8(it.value());
                files << it.key() + QLatin1Char('=') + QString::fromUtf8(it.value().left(40));
            }
            QStringList expected = t.mid(2);
            held.sort();
            expected.sort();
            return held == expected ? QString()
                                    : QStringLiteral("%1 holds: %2").arg(verb, files.join(QLatin1String(", ")));
        }
        if (who == QLatin1String("journal")) {
            // "journal A PATH": the folder's journal opens and holds a record of PATH.
            const QStringList dbs =
                QDir(local(verb)).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
            if (dbs.size() != 1)
                return QStringLiteral("%1 journals in the folder").arg(dbs.size());
            TBK::SyncJournalDb db(local(verb) + QLatin1Char('/') + dbs.first());
            TBK::SyncJournalFileRecord record;
            if (!db.getFileRecord(t.value(2), &record))
                return QStringLiteral("the journal does not open");
            return record.isValid() ? QString() : QStringLiteral("the journal has no record of ") + t.value(2);
        }
        if (who == QLatin1String("unsynced")) {
            // "unsynced A FOLDER...": the folder's journal holds exactly this list of folders not to sync.
            const QStringList dbs =
                QDir(local(verb)).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
            if (dbs.size() != 1)
                return QStringLiteral("%1 journals in the folder").arg(dbs.size());
            TBK::SyncJournalDb db(local(verb) + QLatin1Char('/') + dbs.first());
            bool ok = false;
            const QStringList list = db.getSelectiveSyncList(TBK::SyncJournalDb::SelectiveSyncBlackList, &ok);
            if (!ok)
                return QStringLiteral("the journal does not open");
            return list == t.mid(2) ? QString()
                                    : QStringLiteral("the journal's list is: ") + list.join(QLatin1Char(' '));
        }
        if (who == QLatin1String("sent")) {
            // "sent METHOD PATH-PART STATUS": the last run sent such a request and got that answer.
            for (const auto &entry : _lastLog) {
                const auto o = entry.toObject();
                if (o.value(QStringLiteral("method")).toString() == verb &&
                    o.value(QStringLiteral("path")).toString().contains(t.value(2)) &&
                    o.value(QStringLiteral("status")).toInt() == t.value(3).toInt())
                    return {};
            }
            return QStringLiteral("the last run sent no %1 %2 answered %3").arg(verb, t.value(2), t.value(3));
        }
        if (who == QLatin1String("resumed")) {
            // "resumed download PATH": the last run asked for the rest of PATH only;
            // "resumed upload TOTAL": the last run sent fewer than TOTAL chunks.
            if (verb == QLatin1String("download")) {
                for (const auto &entry : _lastLog) {
                    const auto o = entry.toObject();
                    if (o.value(QStringLiteral("method")).toString() == QLatin1String("GET") &&
                        o.value(QStringLiteral("path")).toString().endsWith(t.value(2))) {
                        const auto headers = o.value(QStringLiteral("headers")).toObject();
                        for (auto it = headers.begin(); it != headers.end(); ++it) {
                            if (it.key().compare(QLatin1String("range"), Qt::CaseInsensitive) == 0 &&
                                !it.value().toString().startsWith(QLatin1String("bytes=0-")))
                                return {};
                        }
                    }
                }
                QStringList gets;
                for (const auto &entry : _lastLog) {
                    const auto o = entry.toObject();
                    if (o.value(QStringLiteral("method")).toString() == QLatin1String("GET"))
                        gets << QStringLiteral("%1 %2 range=%3")
                                    .arg(o.value(QStringLiteral("path")).toString())
                                    .arg(o.value(QStringLiteral("status")).toInt())
                                    .arg(o.value(QStringLiteral("headers"))
                                             .toObject()
                                             .value(QStringLiteral("Range"))
                                             .toString());
                }
                return QStringLiteral("the download of %1 started over; the run sent: %2")
                    .arg(t.value(2), gets.join(QLatin1String(", ")));
            }
            const int sent = countRequests("PUT", QStringLiteral("/remote.php/dav/uploads/"), _lastLog);
            return sent > 0 && sent < t.value(2).toInt()
                ? QString()
                : QStringLiteral("the upload sent %1 of %2 chunks again").arg(sent).arg(t.value(2));
        }
        if (who == QLatin1String("file") || who == QLatin1String("filecrlf")) {
            // "file NAME LINE..." writes a file beside the folders, one word per line;
            // "filecrlf" the same with Windows line ends.
            QByteArray data;
            for (const QString &line : t.mid(2))
                data += line.toUtf8() + (text.startsWith(QLatin1String("filecrlf")) ? "\r\n" : "\n");
            return writeLocal(tmp(verb), data) ? QString() : QStringLiteral("cannot write ") + verb;
        }
        if (who == QLatin1String("lacks")) {
            // "lacks TEXT": the last run's output (with its debug log) does not hold TEXT.
            return !_last.output.contains(content(1))
                ? QString()
                : QStringLiteral("the output holds \"%1\"").arg(QString::fromUtf8(content(1)));
        }
        if (who == QLatin1String("output")) {
            return _last.output.contains(content(1))
                ? QString()
                : QStringLiteral("the output lacks \"%1\"").arg(QString::fromUtf8(content(1)));
        }
        if (who == QLatin1String("quiet")) {
            // The last run changed nothing and downloaded nothing.
            static const QSet<QString> changing {"PUT", "DELETE", "MOVE", "MKCOL", "POST", "GET", "COPY"};
            for (const auto &entry : _lastLog) {
                const auto o = entry.toObject();
                const QString method = o.value(QStringLiteral("method")).toString();
                const QString path = o.value(QStringLiteral("path")).toString();
                if (changing.contains(method) && path.contains(QLatin1String("/remote.php/dav/")))
                    return QStringLiteral("a run with nothing to do sent %1 %2").arg(method, path);
            }
            return {};
        }
        if (who == QLatin1String("same")) {
            // "same A but PATH...": A holds these paths besides (items it cannot sync).
            Tree a = userFiles(treeOf(verb));
            const Tree s = userFiles(treeOf(QStringLiteral("server")));
            for (const QString &path : t.mid(3)) {
                if (t.value(2) == QLatin1String("but") && a.remove(path) == 0)
                    return QStringLiteral("%1 has no %2").arg(verb, path);
            }
            return a == s ? QString() : QStringLiteral("%1 and the server differ: %2").arg(verb, treeDiff(a, s));
        }
        if (who == QLatin1String("has") || who == QLatin1String("no") || who == QLatin1String("kept") ||
            who == QLatin1String("conflicts")) {
            const Tree tree = treeOf(verb);
            const QString path = t.value(2);
            if (who == QLatin1String("has")) {
                if (!tree.contains(path))
                    return QStringLiteral("%1 has no %2").arg(verb, path);
                return tree.value(path) == content(3)
                    ? QString()
                    : QStringLiteral("%1's %2 holds \"%3\"")
                          .arg(verb, path, QString::fromUtf8(tree.value(path).left(200)));
            }
            if (who == QLatin1String("no"))
                return tree.contains(path) || tree.contains(path + QLatin1Char('/'))
                    ? QStringLiteral("%1 still has %2").arg(verb, path)
                    : QString();
            const QStringList copies = conflictCopies(tree, path);
            if (who == QLatin1String("conflicts"))
                return copies.size() == t.value(3).toInt() ? QString()
                                                           : QStringLiteral("%1 has %2 conflict copies of %3: %4")
                                                                 .arg(verb)
                                                                 .arg(copies.size())
                                                                 .arg(path, copies.join(QLatin1String(", ")));
            // kept: the file or one of its conflict copies holds the content.
            if (tree.value(path) == content(3))
                return {};
            for (const QString &copy : copies) {
                if (tree.value(copy) == content(3))
                    return {};
            }
            return QStringLiteral("%1 kept no %2 with \"%3\"").arg(verb, path, QString::fromUtf8(content(3)));
        }
        if (who == QLatin1String("server")) {
            bool ok = false;
            if (verb == QLatin1String("put"))
                ok = _client->put(t.value(2), content(3), _mtime += 10);
            else if (verb == QLatin1String("big"))
                ok = _client->put(t.value(2), patternContent(t.value(3).toLongLong() * 1000 * 1000, 7), _mtime += 10);
            else if (verb == QLatin1String("mkdir"))
                ok = _client->mkdir(t.value(2));
            else if (verb == QLatin1String("encrypt"))
                ok = _client->encrypt(t.value(2));
            else if (verb == QLatin1String("rm"))
                ok = _client->remove(t.value(2));
            else if (verb == QLatin1String("mv"))
                ok = _client->move(t.value(2), t.value(3));
            else if (verb == QLatin1String("many")) {
                ok = true;
                for (int i = 0; ok && i < t.value(3).toInt(); ++i)
                    ok = _client->put(
                        QStringLiteral("%1/f%2.txt").arg(t.value(2)).arg(i), QByteArray::number(i), _mtime);
            }
            return ok ? QString() : QStringLiteral("server step failed: ") + text;
        }
        // A local step of a client folder.
        const QString root = local(who);
        QDir().mkpath(root);
        const QString path = root + QLatin1Char('/') + t.value(2);
        bool ok = false;
        if (verb == QLatin1String("put+")) {
            // "put+": at a time not older than the next run's records (an hour ahead), as
            // a file written in the second its run ends; later writes go on from there.
            _mtime = QDateTime::currentSecsSinceEpoch() + 3600;
            ok = writeLocal(path, content(3), true);
        } else if (verb == QLatin1String("put") || verb == QLatin1String("put=")) {
            // "put=": in the second of the write before.
            ok = writeLocal(path, content(3), verb == QLatin1String("put="));
        } else if (verb == QLatin1String("big")) {
            ok = writeLocal(path, patternContent(t.value(3).toLongLong() * 1000 * 1000, 11));
        } else if (verb == QLatin1String("mkdir")) {
            ok = QDir().mkpath(path);
        } else if (verb == QLatin1String("rm")) {
            ok = QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
        } else if (verb == QLatin1String("mv")) {
            const QString to = root + QLatin1Char('/') + t.value(3);
            QDir().mkpath(QFileInfo(to).path());
            // As mv does: a file at the new name is replaced.
            ok = ::rename(QFile::encodeName(path).constData(), QFile::encodeName(to).constData()) == 0;
        } else if (verb == QLatin1String("many")) {
            ok = true;
            for (int i = 0; ok && i < t.value(3).toInt(); ++i)
                ok = writeLocal(QStringLiteral("%1/f%2.txt").arg(path).arg(i), QByteArray::number(i));
        }
        return ok ? QString() : QStringLiteral("local step failed: ") + text;
    }

    void runSteps(const QStringList &steps)
    {
        for (int i = 0; i < steps.size(); ++i) {
            const QString failure = step(steps.at(i));
            if (!failure.isEmpty())
                QFAIL(qPrintable(QStringLiteral("step %1 \"%2\": %3").arg(i + 1).arg(steps.at(i), failure)));
        }
    }

private slots:
    void init()
    {
        _tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(_tmp->isValid());
        QVERIFY(QDir().mkpath(tmp(QStringLiteral("home"))));
        _mtime = 1700000000;
        _last = RunResult();
        _extraEnv = QProcessEnvironment();
        QVERIFY2(startServer(), "the development server did not start");
    }

    void cleanup()
    {
        _client.reset();
        _server.reset();
        _tmp.reset();
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("netrc");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("text");

        const QString pw = password;
        QTest::newRow("help") << QStringList {"--help"} << QString() << QByteArray() << 0 << "Usage: dravik_drivecmd";
        // A command line that cannot sync ends with exit code 1: a scheduled job must
        // not look successful.
        QTest::newRow("no arguments") << QStringList() << QString() << QByteArray() << 1
                                      << "dravik_drivecmd: missing <source_dir> and <server_url>\n"
                                         "Usage: dravik_drivecmd [OPTION] <source_dir> <server_url>\n";
        QTest::newRow("unknown option") << QStringList {"--frobnicate", "%L", "%U"} << QString() << QByteArray() << 1
                                        << "dravik_drivecmd: unknown option '--frobnicate'\nUsage: ";
        QTest::newRow("option without its value") << QStringList {"-u", "%L", "%U"} << QString() << QByteArray() << 1
                                                  << "dravik_drivecmd: option '-u' needs a value";
        QTest::newRow("proxy not used for this computer")
            << QStringList {"--non-interactive", "-u", "alice", "-p", pw, "--httpproxy", "http://127.0.0.1:9", "%L",
                   "%U"}
            << QString() << QByteArray() << 0 << "Note: the proxy http://127.0.0.1:9 is not used";
        QTest::newRow("version") << QStringList {"--version"} << QString() << QByteArray() << 0 << " version ";
        QTest::newRow("missing source folder")
            << QStringList {"%T/nope", "%U"} << QString() << QByteArray() << 1 << "does not exist";
        QTest::newRow("URL naming a WebDAV path")
            << QStringList {"--non-interactive", "-u", "alice", "-p", pw, "%L", "%U/remote.php/dav/files/alice"}
            << QString() << QByteArray() << 1 << "Please specify only the base URL";
        QTest::newRow("source is a file") << QStringList {"%T/home/.profile", "%U"} << QString() << QByteArray() << 1
                                          << "/home/.profile' is not a folder.";
        QTest::newRow("missing exclude list") << QStringList {"--exclude", "%T/nope.lst", "%L", "%U"} << QString()
                                              << QByteArray() << 1 << "Exclude list file";
        QTest::newRow("wrong password") << QStringList {"--logdebug", "--non-interactive", "-u", "alice", "-p", "wrong",
                                               "%L", "%U"}
                                        << QString() << QByteArray() << 1 << "refused the user name or password";
        QTest::newRow("wrong password in the URL")
            << QStringList {"--non-interactive", "%L", "http://alice:wrong@%H"} << QString() << QByteArray() << 1
            << "refused the user name or password";
        QTest::newRow("non-interactive without password")
            << QStringList {"--non-interactive", "-u", "alice", "%L", "%U"} << QString() << QByteArray() << 1
            << "--non-interactive";
        QTest::newRow("prompt without input")
            << QStringList {"-u", "alice", "%L", "%U"} << QString() << QByteArray() << 1 << "No password was entered";
        QTest::newRow("netrc credentials") << QStringList {"--logdebug", "--non-interactive", "-n", "%L", "%U"}
                                           << "machine 127.0.0.1 login alice password " + pw << QByteArray() << 0 << "";
        QTest::newRow("netrc others can read") << QStringList {"--non-interactive", "-n", "%L", "%U"}
                                               << "machine 127.0.0.1 login alice password " + pw + " # readable"
                                               << QByteArray() << 0 << "other users can read";
        QTest::newRow("netrc with Windows line ends") << QStringList {"--non-interactive", "-n", "%L", "%U"}
                                                      << "machine 127.0.0.1\r\nlogin alice\r\npassword " + pw + "\r\n"
                                                      << QByteArray() << 0 << "";
        QTest::newRow("netrc without the host keeps the command line")
            << QStringList {"--non-interactive", "-n", "-u", "alice", "-p", pw, "%L", "%U"}
            << "machine elsewhere login bob password x" << QByteArray() << 0 << "";
        QTest::newRow("netrc with a wrong password")
            << QStringList {"--non-interactive", "-n", "%L", "%U"} << "machine 127.0.0.1 login alice password nope"
            << QByteArray() << 1 << "refused the user name or password";
        QTest::newRow("password from the prompt")
            << QStringList {"--logdebug", "-u", "alice", "%L", "%U"} << QString() << (pw.toUtf8() + "\n") << 0
            << "Password for account with username alice: ";
        QTest::newRow("user and password from the prompt")
            << QStringList {"%L", "%U"} << QString() << ("alice\n" + pw.toUtf8() + "\n") << 0
            << "Please enter username: ";
        QTest::newRow("credentials in the URL")
            << QStringList {"--logdebug", "--non-interactive", "%L", "http://alice:%P@%H"} << QString() << QByteArray()
            << 0 << "";
    }

    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, netrc);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, text);

        QVERIFY(QDir().mkpath(local(QStringLiteral("A"))));
        QVERIFY(writeLocal(tmp(QStringLiteral("home/.profile")), "# a file"));
        if (!netrc.isEmpty()) {
            QFile f(tmp(QStringLiteral("home/.netrc")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(netrc.toUtf8());
            f.setPermissions(netrc.endsWith(QLatin1String("# readable"))
                    ? f.permissions() | QFileDevice::ReadOther
                    : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        QStringList expanded = expand(args, QStringLiteral("A"));
        for (QString &a : expanded)
            a.replace(QLatin1String("%H"), _server->url().authority());
        const RunResult result = run(expanded, input);
        QVERIFY2(result.exitCode == exitCode,
            qPrintable(QStringLiteral("exit code %1, output:\n%2")
                           .arg(result.exitCode)
                           .arg(QString::fromUtf8(result.output.right(4000)))));
        QVERIFY2(result.output.contains(text.toUtf8()), result.output.right(4000).constData());
        QVERIFY2(!result.output.contains(password.toUtf8()), "the password appeared in the output");
    }

    void sync_data()
    {
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("first sync up") << QStringList {"A put a.txt hello", "A mkdir d", "A put d/b.txt world",
            "A mkdir empty", "sync A", "same A", "has server d/b.txt world", "has server empty/",
            "lacks Unknown error"};
        QTest::newRow("first sync down") << QStringList {"server mkdir d", "server put d/b.txt down",
            "server put a.txt y", "server mkdir d/e", "sync A", "same A", "has A d/b.txt down", "has A d/e/"};
        QTest::newRow("second run has nothing to do")
            << QStringList {"A put a.txt x", "server put s.txt y", "sync A", "sync A", "quiet", "same A"};
        QTest::newRow("two computers: a change reaches the other") << QStringList {"A put a.txt one", "sync A",
            "sync B", "has B a.txt one", "B put a.txt edited-on-B", "B put b.txt new-on-B", "sync B", "sync A",
            "has A a.txt edited-on-B", "has A b.txt new-on-B", "same A", "same B"};
        QTest::newRow("two computers: both change at once") << QStringList {"A put a.txt base", "sync A", "sync B",
            "A put a.txt from-A", "B put a.txt from-B!", "sync A", "sync B", "has server a.txt from-A",
            "kept B a.txt from-A", "kept B a.txt from-B!", "conflicts B a.txt 1", "sync A", "same A"};
        QTest::newRow("local edit") << QStringList {
            "A put a.txt v1", "sync A", "A put a.txt version-2", "sync A", "has server a.txt version-2", "same A"};
        QTest::newRow("server edit") << QStringList {"A put a.txt v1", "sync A", "server put a.txt version-2", "sync A",
            "has A a.txt version-2", "same A", "conflicts A a.txt 0"};
        QTest::newRow("edit on both sides keeps both") << QStringList {"A put a.txt v1", "sync A",
            "server put a.txt server-side", "A put a.txt local-side!", "sync A", "kept A a.txt server-side",
            "kept A a.txt local-side!", "conflicts A a.txt 1", "kept server a.txt server-side"};
        QTest::newRow("local file deleted") << QStringList {"A put a.txt x", "A put b.txt y", "sync A", "A rm a.txt",
            "sync A", "no server a.txt", "has server b.txt y", "same A", "lacks lstat failed"};
        QTest::newRow("server file deleted") << QStringList {"A put a.txt x", "A put b.txt y", "sync A",
            "server rm a.txt", "sync A", "no A a.txt", "has A b.txt y", "same A"};
        QTest::newRow("local folder with content deleted")
            << QStringList {"A put keep.txt k", "A mkdir d", "A put d/x.txt x", "A mkdir d/s", "A put d/s/y.txt y",
                   "sync A", "A rm d", "sync A", "no server d", "same A"};
        QTest::newRow("server folder with content deleted") << QStringList {
            "A put keep.txt k", "A mkdir d", "A put d/x.txt x", "sync A", "server rm d", "sync A", "no A d", "same A"};
        // Finding the local copy gone is an answer, no failure for the log.
        QTest::newRow("server rename of a file removed here") << QStringList {"A put a.txt x", "sync A", "A rm a.txt",
            "server mv a.txt c.txt", "sync~ A", "lacks lstat failed", "lacks [ critical"};
        QTest::newRow("local file renamed") << QStringList {
            "A put a.txt x", "sync A", "A mv a.txt c.txt", "sync A", "no server a.txt", "has server c.txt x", "same A"};
        // Files of one size written in one second, renamed in a chain, swapped, in a cycle,
        // or saved through a new file: only the content tells them apart, and the server
        // and the other computer must end with what the names hold.
        QTest::newRow("two computers: same size and second, renamed in a chain")
            << QStringList {"A put keep.txt k", "A put a.txt version-A!", "A put= b.txt version-B!", "sync A", "sync B",
                   "same B", "A mv b.txt c.txt", "A mv a.txt b.txt", "sync A", "has server b.txt version-A!",
                   "has server c.txt version-B!", "no server a.txt", "sync B", "same A", "same B",
                   "B put b.txt edited-on-B", "sync B", "sync A", "same A", "has server c.txt version-B!"};
        QTest::newRow("same size and second, renamed in a chain in a folder then moved") << QStringList {"A mkdir p",
            "A put p/a.txt version-A!", "A put= p/b.txt version-B!", "sync A", "A mv p/b.txt p/c.txt",
            "A mv p/a.txt p/b.txt", "A mv p q", "sync A", "sync A", "sync A", "has A q/b.txt version-A!",
            "has server q/b.txt version-A!", "has server q/c.txt version-B!", "same A"};
        QTest::newRow("two computers: same size and second, swapped")
            << QStringList {"A put a.txt version-A!", "A put= b.txt version-B!", "sync A", "sync B", "A mv a.txt t.txt",
                   "A mv b.txt a.txt", "A mv t.txt b.txt", "sync A", "has server a.txt version-B!",
                   "has server b.txt version-A!", "sync B", "same A", "same B", "has B b.txt version-A!"};
        QTest::newRow("two computers: same size and second, swapped in a folder the server renames in case")
            << QStringList {"A put c.txt c", "A mkdir p", "A put p/a.txt version-A!", "A put= p/b.txt version-B!",
                   "sync A", "sync B", "B mv p/a.txt p/t.txt", "B mv p/b.txt p/a.txt", "B mv p/t.txt p/b.txt",
                   "server mv p P", "server mkdir p", "sync B", "sync B", "has server P/a.txt version-B!",
                   "has server P/b.txt version-A!", "sync A", "same A", "same B", "has A P/a.txt version-B!"};
        QTest::newRow("two computers: same size and second, renamed in a cycle")
            << QStringList {"A put a.txt version-A!", "A put= b.txt version-B!", "A put= c.txt version-C!", "sync A",
                   "sync B", "A mv a.txt t.txt", "A mv c.txt a.txt", "A mv b.txt c.txt", "A mv t.txt b.txt", "sync A",
                   "has server a.txt version-C!", "has server b.txt version-A!", "has server c.txt version-B!",
                   "sync B", "same A", "same B", "has B a.txt version-C!"};
        QTest::newRow("two computers: same size and second, saved through a new file") << QStringList {
            "A put a.txt version-1!", "sync A", "sync B", "A put= a.txt.new version-2!", "A mv a.txt.new a.txt",
            "sync A", "has server a.txt version-2!", "sync B", "same A", "same B", "has B a.txt version-2!"};
        // A file written in the second its run records it, then edited in place in that
        // second with the same size: the next run compares its content and uploads it; on
        // two computers at once, both versions stay.
        QTest::newRow("same size and second as the last run") << QStringList {"A put+ a.txt version-1!", "sync A",
            "A put= a.txt version-2!", "sync A", "has server a.txt version-2!", "sync A", "quiet", "same A"};
        QTest::newRow("two computers: both edit in the second of the last run") << QStringList {"A put keep.txt k",
            "A put+ a.txt version-1!", "sync A", "sync B", "same B", "A put= a.txt version-A!",
            "B put= a.txt version-B!", "sync A", "sync B", "has server a.txt version-A!", "kept B a.txt version-A!",
            "kept B a.txt version-B!", "conflicts B a.txt 1"};
        // A file written in place long after its run, with the same size, by a program that
        // set its old time back ("put=" keeps the time of the write before): only the change
        // time tells. It goes up; on the other computer, against a change on the server,
        // both versions stay; and the run after it has nothing to do.
        QTest::newRow("same size and old time set back") << QStringList {"A put a.txt version-1!", "sync A",
            "A put= a.txt version-2!", "sync A", "has server a.txt version-2!", "sync A", "quiet", "same A"};
        QTest::newRow("two computers: same size and old time set back against a server change") << QStringList {
            "A put keep.txt k", "A put a.txt version-1!", "sync A", "sync B", "same B", "B put= a.txt version-B!",
            "A put a.txt version-A!", "sync A", "sync B", "has server a.txt version-A!", "kept B a.txt version-A!",
            "kept B a.txt version-B!", "conflicts B a.txt 1", "sync B", "quiet"};
        QTest::newRow("two computers: same size and old time set back, renamed on the server") << QStringList {
            "A put a.txt version-1!", "sync A", "sync B", "B put= a.txt version-B!", "server mv a.txt c.txt", "sync B",
            "sync B", "has server a.txt version-B!", "has server c.txt version-1!", "sync A", "same A", "same B"};
        QTest::newRow("server file renamed") << QStringList {
            "A put a.txt x", "sync A", "server mv a.txt c.txt", "sync A", "no A a.txt", "has A c.txt x", "same A"};
        QTest::newRow("local folder with content renamed")
            << QStringList {"A mkdir d", "A put d/x.txt x", "A mkdir d/s", "A put d/s/y.txt y", "sync A", "A mv d e",
                   "sync A", "no server d", "has server e/s/y.txt y", "same A"};
        QTest::newRow("server folder with content renamed")
            << QStringList {"A mkdir d", "A put d/x.txt x", "A mkdir d/s", "A put d/s/y.txt y", "sync A",
                   "server mv d e", "sync A", "no A d", "has A e/s/y.txt y", "same A"};
        QTest::newRow("exclude file") << QStringList {"file excl.lst *.tmp build/", "A put a.tmp x", "A put keep.txt y",
            "A mkdir build", "A put build/o.bin z", "sync A --exclude %T/excl.lst", "no server a.tmp",
            "no server build", "has server keep.txt y", "has A a.tmp x"};
        QTest::newRow("unsynced folders") << QStringList {"server mkdir skip", "server put skip/s.txt s",
            "server mkdir take", "server put take/t.txt t", "file unsynced.txt # skip",
            "sync A --unsyncedfolders %T/unsynced.txt", "no A skip/s.txt", "has A take/t.txt t"};
        // Every later run with the option stores its list too (and changes to it take effect).
        QTest::newRow("unsynced folders, later runs")
            << QStringList {"server mkdir skip", "server put skip/s.txt s", "server mkdir take",
                   "server put take/t.txt t", "file unsynced.txt skip", "sync A --unsyncedfolders %T/unsynced.txt",
                   "server put take/u.txt u", "sync A --unsyncedfolders %T/unsynced.txt", "has A take/u.txt u",
                   "no A skip/s.txt", "unsynced A skip/", "file unsynced.txt take",
                   "sync A --unsyncedfolders %T/unsynced.txt", "unsynced A take/", "has A skip/s.txt s", "no A take"};
        QTest::newRow("unsynced folders with Windows line ends") << QStringList {"server mkdir skip",
            "server put skip/s.txt s", "server put t.txt t", "filecrlf unsynced.txt skip",
            "sync A --unsyncedfolders %T/unsynced.txt", "no A skip/s.txt", "has A t.txt t"};
        QTest::newRow("a server folder given with --path") << QStringList {"server mkdir sub", "server put sub/x.txt x",
            "server put top.txt t", "A put new.txt n", "sync A --path /sub", "has A x.txt x", "no A top.txt",
            "no A sub", "has server sub/new.txt n", "no server new.txt"};
        QTest::newRow("hidden files are synced, with or without -h")
            << QStringList {"A put .hidden h", "A mkdir .config", "A put .config/c c", "sync A -h",
                   "has server .hidden h", "has server .config/c c", "A put .other o", "sync A", "has server .other o"};
        // A server that ignores case: one computer changes an item's case only, another
        // changed the item meanwhile. The rename reaches the other computer's item, its
        // change follows, and both computers and the server end alike.
        QTest::newRow("case-only rename of a file edited elsewhere") << QStringList {"serverstart --ignore-case",
            "A put a.txt base", "A put other.txt o", "sync A", "sync B", "B put a.txt edited-on-B", "A mv a.txt A.txt",
            "sync A", "has server A.txt base", "sync B", "sync A", "has server A.txt edited-on-B", "no server a.txt",
            "same A", "same B", "no B a.txt", "conflicts B A.txt 0"};
        QTest::newRow("case-only rename of a folder added to elsewhere")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A mkdir d", "A put d/x.txt x", "sync A",
                   "sync B", "B put d/new.txt n", "A mv d D", "sync A", "sync B", "sync A", "has server D/x.txt x",
                   "has server D/new.txt n", "no server d", "same A", "same B", "no B d"};
        // The same, the other computer's edit synced first: the rename is applied to the
        // server's new version, whose content then comes down under the new name; edited
        // here too, this computer keeps its version as a conflict copy.
        QTest::newRow("case-only rename of a file edited and synced elsewhere first")
            << QStringList {"serverstart --ignore-case", "A put a.txt base", "A put other.txt o", "sync A", "sync B",
                   "B put a.txt edited-on-B", "sync B", "A mv a.txt A.txt", "sync A", "has A A.txt edited-on-B",
                   "conflicts A A.txt 0", "sync B", "same A", "same B", "no A a.txt", "no B a.txt", "clean server",
                   "contents server edited-on-B o"};
        QTest::newRow("case-only rename of a file edited on both computers")
            << QStringList {"serverstart --ignore-case", "A put a.txt base", "A put other.txt o", "sync A", "sync B",
                   "B put a.txt edited-on-B", "sync B", "A mv a.txt A.txt", "A put A.txt edited-on-A!", "sync A",
                   "has A A.txt edited-on-B", "kept A A.txt edited-on-A!", "conflicts A A.txt 1", "sync B", "same A",
                   "same B", "no A a.txt", "no B a.txt", "clean server", "contents server edited-on-B o",
                   "contents A edited-on-A! edited-on-B o"};
        // A name near the limit of 255 bytes: the hidden name the rename goes through on a
        // server that ignores case is shortened to fit, whole characters only.
        for (const QString &from : QStringList {QString(246, 'a') + QStringLiteral(".txt"),
                 QStringLiteral("a") + QString(122, QChar(0x00e9)) + QStringLiteral(".txt")}) {
            const QString to = QStringLiteral("A") + from.mid(1);
            QTest::newRow(
                qPrintable(QStringLiteral("case-only rename of a name of %1 bytes").arg(from.toUtf8().size())))
                << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put " + from + " base", "sync A",
                       "sync B", "A mv " + from + " " + to, "sync A", "has server " + to + " base", "sync B",
                       "has B " + to + " base", "no B " + from, "same A", "same B", "clean server",
                       "contents server base k"};
        }
        // An item that fails on every run (two new names differing only in case, which the
        // client refuses to send up) keeps no folder removal and no folder replaced by a file
        // out of the run, whichever computer made them; the run still ends with exit code 1.
        const QStringList folderOnBothTwinsOnA {"A put keep.txt k", "A mkdir D", "A put D/x.txt x", "sync A", "sync B",
            "A put new.txt n", "A put NEW.txt N"};
        const QList<QPair<const char *, QStringList>> besideAFailingItem {
            {"the other's folder removal", {"B rm D", "sync B", "sync! A", "no A D"}},
            {"the other's folder replaced by a file", {"B rm D", "B put D file", "sync B", "sync! A", "has A D file"}},
            {"its own folder removal", {"A rm D", "sync! A", "no server D", "sync B", "no B D"}},
            {"its own folder replaced by a file",
                {"A rm D", "A put D file", "sync! A", "has server D file", "sync B", "has B D file"}},
        };
        for (const auto &row : besideAFailingItem) {
            QStringList steps = folderOnBothTwinsOnA + row.second;
            steps.insert(steps.indexOf(QStringLiteral("sync! A")) + 1,
                QStringLiteral("output another file with the same name, differing only in case"));
            QTest::newRow(qPrintable(QStringLiteral("two computers: a failing item does not stop ") + row.first))
                << steps + QStringList {"same A but new.txt NEW.txt", "same B"};
        }
        QTest::newRow("removing every file needs a yes")
            << QStringList {"server put a.txt x", "server put b.txt y", "sync A", "server rm a.txt", "server rm b.txt",
                   "sync! A", "output would have removed all 2 files", "has A a.txt x", "has A b.txt y",
                   "sync! A stdin=n", "has A a.txt x", "sync A stdin=y", "no A a.txt", "no A b.txt"};
        // Asked too where the other files only change: the text counts what would go.
        QTest::newRow("removing one file of two while the other changes needs a yes") << QStringList {
            "server put a.txt x", "server put b.txt y", "sync A", "server rm a.txt", "server put b.txt y2", "sync! A",
            "output it would have removed 1 of 2 files in the local folder.", "has A a.txt x", "sync A stdin=y",
            "output This sync would remove 1 of 2 files in the local folder.", "no A a.txt", "has A b.txt y2"};
        // The client has no encryption keys: an encrypted folder is left alone and named;
        // a change made inside it here is never sent, and the run does not say "in sync".
        QTest::newRow("encrypted folder left alone and named") << QStringList {"server mkdir secret",
            "server encrypt secret", "A put a.txt x", "sync A", "output Not synced: secret is end-to-end encrypted",
            "has server a.txt x", "sync A", "output Not synced: secret is end-to-end encrypted"};
        QTest::newRow("local change in an encrypted folder fails the run") << QStringList {"server mkdir secret",
            "server encrypt secret", "A put ok.txt o", "A put secret/mine.txt m", "sync! A",
            "output secret: not synced: it is end-to-end encrypted", "has server ok.txt o", "no server secret/mine.txt",
            "has A secret/mine.txt m", "sync! A", "lacks Not synced: secret is end-to-end encrypted"};
    }

    void sync()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }

    void killed_data()
    {
        QTest::addColumn<QStringList>("steps");
        // After a kill the next runs end with the folder and the server identical:
        // nothing lost, nothing twice, and the journal still opens.
        QTest::newRow("during discovery") << QStringList {"server mkdir d1", "server put d1/a.txt a", "server mkdir d3",
            "server put d3/c.txt c", "A put local.txt l", "fault PROPFIND .*/d3/? 1 0 30000", "kill A when=propfind",
            "nofaults", "sync A", "same A", "has A d3/c.txt c", "has server local.txt l", "journal A d1/a.txt"};
        QTest::newRow("in the middle of a large download")
            << QStringList {"server big big.bin 40", "kill A when=tempfile:3000000 --downlimit 2000", "sync A",
                   "resumed download big.bin", "same A", "conflicts A big.bin 0", "journal A big.bin"};
        QTest::newRow("in the middle of a chunked upload")
            << QStringList {"capability dav/chunking \"1.0\"", "env TAMBERLY_CHUNK_SIZE=1000000",
                   "env TAMBERLY_MAX_CHUNK_SIZE=1000000", "env TAMBERLY_MIN_CHUNK_SIZE=1000000", "A big up.bin 20",
                   "kill A when=chunks:4 --uplimit 2000", "sync A", "resumed upload 20", "same A", "journal A up.bin"};
        // Files the killed run wrote are compared again, not kept twice as conflicts.
        QTest::newRow("while many small files are written")
            << QStringList {"server mkdir m", "server many m 400", "kill A when=files:m:30", "sync A", "same A",
                   "journal A m/f0.txt", "conflicts A m/f0.txt 0", "conflicts A m/f1.txt 0"};
        // The server holds the answer while the download's temporary file already exists:
        // the next run downloads the file anew and removes what the killed one left.
        QTest::newRow("while a download waits for its first byte")
            << QStringList {"server mkdir d", "server put d/small.txt s", "fault GET .*/small\\.txt 1 0 60000",
                   "kill A when=tempfile:0", "nofaults", "sync A", "same A", "clean A", "journal A d/small.txt"};
        // A server that ignores case renames in two steps, through a hidden name; killed
        // between them, the next runs bring the item to its new name, and the other
        // computer, syncing meanwhile, loses nothing.
        QTest::newRow("between the steps of a case-only rename of a file") << QStringList {"serverstart --ignore-case",
            "A put a.txt base", "sync A", "sync B", "A mv a.txt A.txt", "fault MOVE .*/\\.A\\.txt\\.~.* 1 503 60000",
            "kill A when=request:MOVE:/.A.txt.~", "nofaults", "sync~ B", "settle A", "settle B",
            "has server A.txt base", "no B a.txt", "same A", "clean server", "journal A A.txt"};
        QTest::newRow("between the steps of a case-only rename of a folder")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A mkdir d", "A put d/x.txt x", "sync A",
                   "sync B", "B put d/new.txt n", "A mv d D", "fault MOVE .*/\\.D\\.~.* 1 503 60000",
                   "kill A when=request:MOVE:/.D.~", "nofaults", "sync~ B", "settle A", "settle B", "settle A",
                   "has server D/x.txt x", "has server D/new.txt n", "same A", "same B", "no B d", "clean server"};
        // The computer that finishes the rename has a file of its own at the new name:
        // that file is not the one moved on the server, and neither copy is lost.
        QTest::newRow("between the steps of a case-only rename, another file at the new name")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put a.txt base", "sync A", "sync B",
                   "A mv a.txt A.txt", "fault MOVE .*/\\.A\\.txt\\.~.* 1 503 60000",
                   "kill A when=request:MOVE:/.A.txt.~", "nofaults", "B put A.txt other text", "sync~ B", "settle B",
                   "kept server A.txt base", "kept B A.txt base", "kept B A.txt other text"};
        // Another computer or the web took the name meanwhile, in the new spelling or in the
        // old one (on this server the same name): the hidden item goes to a free name beside
        // it, and both are synced everywhere, whichever computer finds it first.
        for (const QString &taken : {QStringLiteral("A.txt"), QStringLiteral("a.txt")}) {
            for (const QString &first : {QStringLiteral("A"), QStringLiteral("B")}) {
                const QString second = first == QLatin1String("A") ? QStringLiteral("B") : QStringLiteral("A");
                QTest::newRow(
                    qPrintable(QStringLiteral("between the steps of a case-only rename, %1 made elsewhere, %2 first")
                                   .arg(taken, first)))
                    << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put a.txt base", "sync A",
                           "sync B", "A mv a.txt A.txt", "fault MOVE .*/\\.A\\.txt\\.~.* 1 503 60000",
                           "kill A when=request:MOVE:/.A.txt.~", "nofaults", "server put " + taken + " web",
                           "sync~ " + first, "settle " + second, "settle " + first, "settle " + second,
                           "has server " + taken + " web", "clean server", "contents server base k web",
                           "contents A base k web", "contents B base k web"};
            }
        }
        // A folder goes to a free name the same way; the computer that made the rename still
        // has it at the taken name, and it follows the server's move there with the records
        // below it, so that its files are neither merged into the other folder nor sent twice
        // (a file it made there meanwhile goes along).
        for (const QString &taken : {QStringLiteral("D"), QStringLiteral("d")}) {
            for (const QString &first : {QStringLiteral("A"), QStringLiteral("B")}) {
                const QString second = first == QLatin1String("A") ? QStringLiteral("B") : QStringLiteral("A");
                QTest::newRow(qPrintable(
                    QStringLiteral("between the steps of a case-only rename of a folder, %1 made elsewhere, %2 first")
                        .arg(taken, first)))
                    << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A mkdir d", "A put d/x.txt x",
                           "sync A", "sync B", "A mv d D", "A put D/y.txt y", "fault MOVE .*/\\.D\\.~.* 1 503 60000",
                           "kill A when=request:MOVE:/.D.~", "nofaults", "server mkdir " + taken,
                           "server put " + taken + "/w.txt web", "sync~ " + first, "settle " + second,
                           "settle " + first, "settle " + second, "has server " + taken + "/w.txt web", "clean server",
                           "same A", "same B", "contents server k web x y", "contents A k web x y",
                           "contents B k web x y"};
            }
        }
        // Killed between the steps of a long name's change of case: the hidden name holds a
        // shortened one, and each computer finishes the rename under the full new name.
        const QString longName = QStringLiteral("a") + QString(245, 'b') + QStringLiteral(".txt");
        const QString newLongName = QStringLiteral("A") + longName.mid(1);
        QTest::newRow("between the steps of a case-only rename of a long name")
            << QStringList {"serverstart --ignore-case", "A put keep.txt k", "A put " + longName + " base", "sync A",
                   "sync B", "A mv " + longName + " " + newLongName, "fault MOVE .*/\\.Ab+\\.txt\\.~.* 1 503 60000",
                   "kill A when=request:MOVE:/.Abbb", "nofaults", "sync~ B", "settle A", "settle B",
                   "has server " + newLongName + " base", "no B " + longName, "same A", "same B", "clean server",
                   "contents server base k"};
    }

    void killed()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }

    void serverFaults_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("a failed bulk upload asks for another run")
            << QStringList {"capability dav/bulkupload \"1.0\"", "A put a.txt a", "A put b.txt b", "A put c.txt c",
                   "fault POST .*/bulk/? 1 503 0", "sync A --max-sync-retries 3", "sent POST /remote.php/dav/bulk 503",
                   "sent POST /remote.php/dav/bulk 200", "same A", "has server c.txt c"};
        // --silent shows no log at all, but a run that fails still says so and why.
        QTest::newRow("silent: no log, failures still shown")
            << QStringList {"A put a.txt a", "sync A -s", "lacks pellaris.", "has server a.txt a", "A put b.txt b",
                   "fault PUT .*/b\\.txt 1 503 0", "sync! A -s --max-sync-retries 0", "lacks pellaris.",
                   "output The sync did not complete.", "output b.txt: "};
        QTest::newRow("uploads answered 503 for a while")
            << QStringList {"A put a.txt a", "A put b.txt b", "fault PUT .*/a\\.txt 1 503 0",
                   "sync! A --max-sync-retries 0", "sent PUT a.txt 503", "output The sync did not complete.",
                   "output a.txt: ", "has A a.txt a", "has A b.txt b", "settle A", "has server a.txt a"};
        QTest::newRow("a download cut off in the middle of its body")
            << QStringList {"server big big.bin 8", "server put s.txt s", "fault GET .*/big\\.bin 1 0 0 2000000",
                   "sync~ A", "has A s.txt s", "settle A", "conflicts A big.bin 0"};
        QTest::newRow("listings answered 503 for a while")
            << QStringList {"server mkdir d", "server put d/x.txt x", "A put l.txt l", "fault PROPFIND .*/d/? 1 503 0",
                   "sync~ A", "has A l.txt l", "settle A", "has A d/x.txt x"};
    }

    void serverFaults()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }

    // On an ext4 (or btrfs, ...) folder Windows' name rules do not apply: these names
    // reach the server and come back identical. On a FAT folder (the platform layer
    // is told so) they are reported, each by name, and the run ends with exit code 1.
    void fileNamesFollowTheLocalFileSystem()
    {
        const QStringList names {QStringLiteral("aux.c"), QStringLiteral("con.h"), QStringLiteral("meeting 10:30.txt"),
            QStringLiteral("ends-with-dot.")};
        for (const QString &name : names)
            QVERIFY(writeLocal(local(QStringLiteral("A")) + QLatin1Char('/') + name, "content of " + name.toUtf8()));
        QVERIFY(writeLocal(local(QStringLiteral("A")) + QStringLiteral("/plain.txt"), "plain"));

        const auto expectRun = [this](const QString &client, int exitCode, const QProcessEnvironment &env) {
            QDir().mkpath(local(client));
            const RunResult r = run(syncArguments(client, {}, false), QByteArray(), env);
            if (r.exitCode != exitCode)
                qWarning().noquote() << QString::fromUtf8(r.output.right(6000));
            return r.exitCode == exitCode ? r : RunResult();
        };
        QCOMPARE(expectRun(QStringLiteral("A"), 0, {}).exitCode, 0);
        const Tree server = userFiles(treeOf(QStringLiteral("server")));
        for (const QString &name : names)
            QVERIFY2(server.value(name) == "content of " + name.toUtf8(), qPrintable(name));
        QCOMPARE(expectRun(QStringLiteral("B"), 0, {}).exitCode, 0);
        QCOMPARE(userFiles(treeOf(QStringLiteral("B"))), userFiles(treeOf(QStringLiteral("A"))));

        QProcessEnvironment fat;
        fat.insert(QStringLiteral("DRAVIK_TEST_FILESYSTEM_TYPE"), QStringLiteral("FAT32"));
        for (int pass = 0; pass < 2; ++pass) {
            // Reported again on every run, never left out in silence.
            const RunResult c = expectRun(QStringLiteral("C"), 1, fat);
            QCOMPARE(c.exitCode, 1);
            for (const QString &name : names)
                QVERIFY2(c.output.contains(name.toUtf8() + ": not synced: "), c.output.right(3000).constData());
            const Tree tree = userFiles(treeOf(QStringLiteral("C")));
            QCOMPARE(tree.keys(), QStringList {QStringLiteral("plain.txt")});
        }
    }

    // A folder the program may not read is left out of the run, and with it whatever the
    // server has for it: the run ends with exit code 1 and names the folder, on every run,
    // while the rest of the folder still syncs, folder removals of both computers included.
    void unreadableFolderFailsTheRun()
    {
        DRAVIK_RUN_UNPRIVILEGED(); // permissions do not stop root
        runSteps({"A mkdir locked", "A put locked/mine.txt m", "A put ok.txt o", "A mkdir D", "A put D/x.txt x",
            "A mkdir E", "A put E/y.txt y", "sync A", "same A", "sync B", "B rm D", "sync B", "A rm E",
            "server put locked/theirs.txt t", "A put new.txt n"});
        const QString locked = local(QStringLiteral("A")) + QStringLiteral("/locked");
        QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
        const TestSupport::RestoreOwnerPermissions restore {locked};
        for (int pass = 0; pass < 2; ++pass) {
            const RunResult r = run(syncArguments(QStringLiteral("A"), {}, false));
            QVERIFY2(r.exitCode == 1, r.output.right(4000).constData());
            QVERIFY2(r.output.contains("locked: Directory not accessible on client, permission denied"),
                r.output.right(4000).constData());
            runSteps({"has server new.txt n", "has server locked/mine.txt m", "has server locked/theirs.txt t",
                "no A D", "no server E"});
        }
    }

    // A second client on a folder that is syncing says so at once and stops (exit code
    // 1); a client killed with SIGKILL never keeps the next run out.
    void secondClientOnAFolderStopsAtOnce()
    {
        QVERIFY(writeLocal(local(QStringLiteral("A")) + QStringLiteral("/a.txt"), "a"));
        // The first run holds the lock while it waits at the password prompt (its input
        // stays open and empty) until it is killed.
        QProcess first;
        first.setProcessEnvironment(environment());
        first.setStandardOutputFile(QProcess::nullDevice());
        first.setStandardErrorFile(QProcess::nullDevice());
        first.start(QStringLiteral(DRIVECMD_PATH),
            {QStringLiteral("-u"), QStringLiteral("alice"), local(QStringLiteral("A")), _server->url().toString()});
        QVERIFY(first.waitForStarted());
        const QString lockFile = local(QStringLiteral("A")) + QStringLiteral("/.sync_folder.db-lock");
        const QByteArray pid = QByteArray::number(first.processId());
        // The process id is written once the lock is held.
        QVERIFY2(QTest::qWaitFor(
                     [&]() {
                         QFile f(lockFile);
                         return first.state() != QProcess::Running ||
                             (f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == pid);
                     },
                     120000),
            "the first run never held the folder's lock");
        QCOMPARE(first.state(), QProcess::Running);

        const RunResult second = run(syncArguments(QStringLiteral("A"), {}, false));
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.output.contains("Another sync of the folder " + QFile::encodeName(local(QStringLiteral("A"))) +
                     "/ is running (process " + pid + ")"),
            second.output.constData());
        QCOMPARE(first.state(), QProcess::Running);

        first.kill();
        first.waitForFinished();
        QVERIFY(QFile::exists(lockFile));
        const RunResult third = run(syncArguments(QStringLiteral("A"), {}, false));
        QVERIFY2(third.exitCode == 0, third.output.right(4000).constData());
        QCOMPARE(userFiles(treeOf(QStringLiteral("server"))).value(QStringLiteral("a.txt")), QByteArray("a"));
    }

    void promptDoesNotEchoThePassword()
    {
        // A real terminal: the program switches echo off while the password is typed.
        QVERIFY(QDir().mkpath(local(QStringLiteral("A"))));
        const QByteArray program = QByteArrayLiteral(DRIVECMD_PATH);
        const QByteArray folder = QFile::encodeName(local(QStringLiteral("A")));
        const QByteArray url = _server->url().toString().toUtf8();
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        QVERIFY(pid >= 0);
        if (pid == 0) {
            execl(program.constData(), "dravik_drivecmd", "-s", "-u", "alice", folder.constData(), url.constData(),
                static_cast<char *>(nullptr));
            _exit(127);
        }
        QByteArray output;
        const auto readUntil = [&](const QByteArray &wanted, int timeoutMs) {
            QElapsedTimer timer;
            timer.start();
            while (!output.contains(wanted) && timer.elapsed() < timeoutMs) {
                pollfd p {master, POLLIN, 0};
                if (poll(&p, 1, 200) > 0) {
                    char buffer[4096];
                    const ssize_t n = read(master, buffer, sizeof buffer);
                    if (n <= 0)
                        return;
                    output.append(buffer, int(n));
                }
            }
        };
        readUntil("Password for account with username alice: ", 30000);
        QVERIFY2(output.contains("Password for account with username alice: "), output.constData());
        const QByteArray typed = password.toUtf8() + '\n';
        QCOMPARE(write(master, typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
        readUntil("<never>", 60000); // until the program ends and the terminal closes
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        close(master);
        QVERIFY2(!output.contains(password.toUtf8()), output.constData());
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // Without --httpproxy the client goes through the proxy the desktop program saved in
    // its settings file; one given with --httpproxy wins. The server's name is one only a
    // proxy could reach (and Qt never sends a loopback address through a proxy).
    void proxyOfTheDesktopProgram_data()
    {
        QTest::addColumn<bool>("given");
        QTest::newRow("the saved proxy") << false;
        QTest::newRow("--httpproxy wins") << true;
    }

    void proxyOfTheDesktopProgram()
    {
        QFETCH(bool, given);
        TinyHttpServer saved;
        TinyHttpServer option;
        QVERIFY(saved.start());
        QVERIFY(option.start());
        const auto refuse = [](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.status = 502;
            response.reason = "Bad Gateway";
            return response;
        };
        saved.setHandler(refuse);
        option.setHandler(refuse);
        const QString configHome = tmp(QStringLiteral("home/config"));
        QVERIFY(QDir().mkpath(configHome + QStringLiteral("/Dravik Derod")));
        {
            QFile settings(configHome + QStringLiteral("/Dravik Derod/dravik-raroz.cfg"));
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write("[Proxy]\ntype=3\nhost=127.0.0.1\nport=" + QByteArray::number(saved.serverPort()) + '\n');
        }
        QStringList args {QStringLiteral("--non-interactive"), QStringLiteral("-u"), QStringLiteral("alice"),
            QStringLiteral("-p"), password};
        if (given)
            args << QStringLiteral("--httpproxy") << QStringLiteral("http://127.0.0.1:%1").arg(option.serverPort());
        QDir().mkpath(local(QStringLiteral("A")));
        args << local(QStringLiteral("A")) << QStringLiteral("http://cloud.example.invalid/");

        QProcess process;
        auto env = environment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(DRIVECMD_PATH), args);
        // The proxies answer from this event loop.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 120000);
        const QByteArray output = process.readAll();
        QVERIFY2(process.exitCode() == 1, output.constData());
        const TinyHttpServer &used = given ? option : saved;
        const TinyHttpServer &unused = given ? saved : option;
        QVERIFY2(!used.requests().isEmpty(), output.constData());
        QVERIFY2(used.requests().first().target.startsWith("http://cloud.example.invalid/"),
            used.requests().first().target.constData());
        QVERIFY(unused.requests().isEmpty());
    }

    void https()
    {
        _server.reset();
        QVERIFY(startServer({QStringLiteral("--https")}));
        QVERIFY(_server->url().scheme() == QLatin1String("https"));
        runSteps({"server put a.txt x", "sync! A", "output certificate is not trusted", "no A a.txt", "sync A --trust",
            "has A a.txt x", "same A"});
    }
};

QTEST_GUILESS_MAIN(TestDriveCmd)
#include "testdrivecmd.moc"
