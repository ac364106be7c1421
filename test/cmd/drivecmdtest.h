#pragma once

// The step machine of the command-line client's end-to-end tests: each test gets the
// development server as its own process and a temporary folder; a scenario is a list of
// steps that change the local folders or the server, run the real dravik_drivecmd
// program, and check the result (see `step`).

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

#include <algorithm>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace DriveCmdTest {

inline const QString password = QStringLiteral("S3cr3t-Pw-9q");

struct RunResult
{
    int exitCode = -1;
    QByteArray output; // standard output and standard error
};

class StepTest : public QObject
{
    Q_OBJECT

protected:
    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<ServerClient> _client;
    qint64 _mtime = 1700000000;
    RunResult _last;
    QJsonArray _lastLog;
    QProcessEnvironment _extraEnv; // set by "env" steps for the later runs of a row
    std::map<QString, std::unique_ptr<QProcess>> _background; // runs of "start", by client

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

    /// The path of the one journal in the folder of `client`; empty, with `error` saying
    /// why, when it holds none or several.
    QString journalOf(const QString &client, QString *error) const
    {
        const QStringList dbs =
            QDir(local(client)).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
        if (dbs.size() != 1) {
            *error = QStringLiteral("%1 journals in the folder").arg(dbs.size());
            return {};
        }
        return local(client) + QLatin1Char('/') + dbs.first();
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

    /// Whether the last run ended as the step `who` asks: "sync" or "wait", with success; with
    /// a "!", with a failure; with a "~", either, but not with a crash.
    QString exitVerdict(const QString &who) const
    {
        if (who.endsWith(QLatin1Char('~')))
            return _last.exitCode == 0 || _last.exitCode == 1 ? QString() : QStringLiteral("the program crashed");
        if ((_last.exitCode == 0) == who.endsWith(QLatin1Char('!')))
            return QStringLiteral("exit code %1; output ends:\n%2")
                .arg(_last.exitCode)
                .arg(QString::fromUtf8(_last.output.right(6000)));
        return {};
    }

    /// Whether a run of `client` reached `condition`: propfind (a listing was answered),
    /// tempfile:N (a download's temporary file holds N bytes), chunks:N (N chunks of an
    /// upload arrived), files:FOLDER:N (N files were written into FOLDER), request:VERB:PART
    /// (a request whose path holds PART arrived, answered or not), received:VERB:PART (such a
    /// request arrived whole, its body included), answered:VERB:PART (such a request was
    /// answered); several joined by "+" hold together.
    bool conditionHolds(const QString &condition, const QString &client)
    {
        if (condition.contains(QLatin1Char('+'))) {
            const QStringList all = condition.split(QLatin1Char('+'));
            return std::all_of(
                all.cbegin(), all.cend(), [&](const QString &one) { return conditionHolds(one, client); });
        }
        if (condition == QLatin1String("propfind"))
            return countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/")) >= 1;
        if (condition.startsWith(QLatin1String("chunks:")))
            return countRequests("PUT", QStringLiteral("/remote.php/dav/uploads/")) >= condition.mid(7).toInt();
        if (condition.startsWith(QLatin1String("tempfile:"))) {
            QDirIterator it(local(client), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                if (it.fileName().contains(QLatin1String(".~")) &&
                    it.fileInfo().size() >= condition.mid(9).toLongLong())
                    return true;
            }
            return false;
        }
        if (condition.startsWith(QLatin1String("request:")) || condition.startsWith(QLatin1String("received:")) ||
            condition.startsWith(QLatin1String("answered:"))) {
            const bool answered = condition.startsWith(QLatin1String("answered:"));
            const bool received = condition.startsWith(QLatin1String("received:"));
            for (const auto &entry : _client->log()) {
                const auto o = entry.toObject();
                if (o.value(QStringLiteral("method")).toString() == condition.section(QLatin1Char(':'), 1, 1) &&
                    o.value(QStringLiteral("path")).toString().contains(condition.section(QLatin1Char(':'), 2)) &&
                    (!answered || o.value(QStringLiteral("status")).toInt() > 0) &&
                    (!received || o.value(QStringLiteral("bodyReceived")).toBool()))
                    return true;
            }
            return false;
        }
        if (condition.startsWith(QLatin1String("files:"))) {
            const QStringList p = condition.split(QLatin1Char(':'));
            return QDir(local(client) + QLatin1Char('/') + p.value(1)).entryList(QDir::Files).size() >=
                p.value(2).toInt();
        }
        return false;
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
            return exitVerdict(who);
        }
        if (who == QLatin1String("kill") || who == QLatin1String("start")) {
            // "kill A when=CONDITION [options]": starts a run of A and kills it with SIGKILL as
            // soon as the condition holds (see `conditionHolds`). "start A when=CONDITION
            // [options]": the same run, left going in the background once the condition
            // holds, for the steps after it to act meanwhile; "wait A" ends it.
            const QString condition = t.value(2).mid(5);
            QDir().mkpath(local(verb));
            _client->clearLog();
            auto process = std::make_unique<QProcess>();
            auto env = environment();
            for (const QString &key : _extraEnv.keys())
                env.insert(key, _extraEnv.value(key));
            process->setProcessEnvironment(env);
            process->setProcessChannelMode(QProcess::MergedChannels);
            // A run in the background writes to a file: a full pipe nobody reads would stop it.
            process->setStandardOutputFile(who == QLatin1String("kill")
                    ? QProcess::nullDevice()
                    : tmp(QStringLiteral("run-") + verb + QLatin1String(".log")));
            process->start(QStringLiteral(DRIVECMD_PATH), syncArguments(verb, t.mid(3), false));
            if (!process->waitForStarted())
                return QStringLiteral("the program did not start");
            const bool reached = QTest::qWaitFor(
                [&]() { return process->state() != QProcess::Running || conditionHolds(condition, verb); }, 180000);
            if (process->state() != QProcess::Running)
                return QStringLiteral("the run ended (exit code %1) before %2").arg(process->exitCode()).arg(condition);
            if (!reached) {
                process->kill();
                process->waitForFinished();
                return QStringLiteral("the run never reached ") + condition;
            }
            if (who == QLatin1String("kill")) {
                process->kill();
                process->waitForFinished();
            } else {
                _background[verb] = std::move(process);
            }
            return {};
        }
        if (who == QLatin1String("wait") || who == QLatin1String("wait!") || who == QLatin1String("wait~")) {
            // "wait A": A's run started by "start" ends, and succeeds ("wait!": fails; "wait~":
            // either, but does not crash). The server's log is then what arrived since the
            // last step that cleared it, for "sent".
            const auto it = _background.find(verb);
            if (it == _background.end())
                return QStringLiteral("no run of %1 was started").arg(verb);
            const auto process = std::move(it->second);
            _background.erase(it);
            const bool finished = process->waitForFinished(240000);
            if (!finished) {
                process->kill();
                process->waitForFinished();
            }
            QFile output(tmp(QStringLiteral("run-") + verb + QLatin1String(".log")));
            _last.output = output.open(QIODevice::ReadOnly) ? output.readAll() : QByteArray();
            if (!finished)
                return QStringLiteral("the run did not finish; output ends:\n") +
                    QString::fromUtf8(_last.output.right(6000));
            _last.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
            _lastLog = _client->log();
            return exitVerdict(who);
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
            // "fault VERB PATH-REGEX COUNT STATUS DELAY-MS DROP-AFTER-BYTES [after-body]": with
            // "after-body" the delay holds the request once its body has arrived.
            const QJsonObject fault {{QStringLiteral("verb"), verb}, {QStringLiteral("path"), t.value(2)},
                {QStringLiteral("count"), t.value(3).toInt()}, {QStringLiteral("status"), t.value(4).toInt()},
                {QStringLiteral("delayMs"), t.value(5).toInt()},
                {QStringLiteral("dropAfterBytes"), t.value(6, QStringLiteral("-1")).toDouble()},
                {QStringLiteral("delayAfterBody"), t.value(7) == QLatin1String("after-body")}};
            return _client->addFault(fault) ? QString() : QStringLiteral("the fault was refused");
        }
        if (who == QLatin1String("answer")) {
            // "answer VERB PATH-REGEX COUNT FILE-ID": a 207 naming one item of that file id.
            const QString body = QStringLiteral(
                "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\">"
                "<d:response><d:href>/remote.php/dav/files/alice/</d:href><d:propstat><d:prop><oc:id>%1</oc:id>"
                "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>")
                                     .arg(t.value(4));
            const QJsonObject fault {{QStringLiteral("verb"), verb}, {QStringLiteral("path"), t.value(2)},
                {QStringLiteral("count"), t.value(3).toInt()}, {QStringLiteral("status"), 207},
                {QStringLiteral("body"), body}, {QStringLiteral("contentType"), QStringLiteral("application/xml")}};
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
            QString journalError;
            const QString dbPath = journalOf(verb, &journalError);
            if (dbPath.isEmpty())
                return journalError;
            TBK::SyncJournalDb db(dbPath);
            TBK::SyncJournalFileRecord record;
            if (!db.getFileRecord(t.value(2), &record))
                return QStringLiteral("the journal does not open");
            return record.isValid() ? QString() : QStringLiteral("the journal has no record of ") + t.value(2);
        }
        if (who == QLatin1String("ids")) {
            // "ids A": no two records of the folder's journal share a file id.
            QString journalError;
            const QString dbPath = journalOf(verb, &journalError);
            if (dbPath.isEmpty())
                return journalError;
            TBK::SyncJournalDb db(dbPath);
            QMap<QByteArray, QString> byId;
            QStringList shared;
            if (!db.getFilesBelowPath(QByteArray(), [&](const TBK::SyncJournalFileRecord &record) {
                    if (record._fileId.isEmpty())
                        return;
                    if (byId.contains(record._fileId))
                        shared << byId.value(record._fileId) + QLatin1Char('=') + record.path();
                    byId.insert(record._fileId, record.path());
                }))
                return QStringLiteral("the journal does not open");
            return shared.isEmpty() ? QString()
                                    : QStringLiteral("records share a file id: ") + shared.join(QLatin1String(", "));
        }
        if (who == QLatin1String("record")) {
            // "record A FROM TO": the folder's journal gets a second record of FROM's item at TO
            // (as a run that died between writing one and removing the other leaves it), with
            // the inode of the local file at TO.
            QString journalError;
            const QString dbPath = journalOf(verb, &journalError);
            if (dbPath.isEmpty())
                return journalError;
            TBK::SyncJournalDb db(dbPath);
            TBK::SyncJournalFileRecord record;
            if (!db.getFileRecord(t.value(2), &record) || !record.isValid())
                return QStringLiteral("the journal has no record of ") + t.value(2);
            record._path = t.value(3).toUtf8();
            struct stat st = {};
            if (::stat(QFile::encodeName(local(verb) + QLatin1Char('/') + t.value(3)).constData(), &st) == 0)
                record._inode = st.st_ino;
            return db.setFileRecord(record) ? QString() : QStringLiteral("the record was not written");
        }
        if (who == QLatin1String("unrecorded")) {
            // "unrecorded A PATH": the folder's journal, where there is one, has no record of PATH.
            const QStringList dbs =
                QDir(local(verb)).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
            if (dbs.isEmpty())
                return {};
            TBK::SyncJournalDb db(local(verb) + QLatin1Char('/') + dbs.first());
            TBK::SyncJournalFileRecord record;
            if (!db.getFileRecord(t.value(2), &record))
                return QStringLiteral("the journal does not open");
            return record.isValid() ? QStringLiteral("the journal has a record of ") + t.value(2) : QString();
        }
        if (who == QLatin1String("unsynced")) {
            // "unsynced A FOLDER...": the folder's journal holds exactly this list of folders not to sync.
            QString journalError;
            const QString dbPath = journalOf(verb, &journalError);
            if (dbPath.isEmpty())
                return journalError;
            TBK::SyncJournalDb db(dbPath);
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
            QStringList sent;
            for (const auto &entry : _lastLog) {
                const auto o = entry.toObject();
                sent << QStringLiteral("%1 %2 %3")
                            .arg(o.value(QStringLiteral("method")).toString(),
                                o.value(QStringLiteral("path")).toString())
                            .arg(o.value(QStringLiteral("status")).toInt());
            }
            return QStringLiteral("the last run sent no %1 %2 answered %3; it sent: %4")
                .arg(verb, t.value(2), t.value(3), sent.join(QLatin1String(", ")));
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
        if (who == QLatin1String("unstored")) {
            // "unstored TEXT": no file the server keeps (its files, versions, uploads and
            // chunks, its database) holds TEXT.
            QDirIterator it(tmp(QStringLiteral("server")), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                if (f.open(QIODevice::ReadOnly) && f.readAll().contains(content(1)))
                    return QStringLiteral("the server keeps \"%1\" in %2")
                        .arg(QString::fromUtf8(content(1)), f.fileName());
            }
            return {};
        }
        if (who == QLatin1String("notransfers")) {
            // "notransfers": the server's upload area holds no chunk of any upload.
            QDirIterator it(tmp(QStringLiteral("server/transfers")), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                QDirIterator::Subdirectories);
            QStringList left;
            while (it.hasNext())
                left << it.next();
            return left.isEmpty() ? QString()
                                  : QStringLiteral("chunks left in the upload area: ") + left.join(QLatin1String(", "));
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
                : QStringLiteral("the output lacks \"%1\"; it ends:\n%2")
                      .arg(QString::fromUtf8(content(1)), QString::fromUtf8(_last.output.right(3000)));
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
        if (who == QLatin1String("await")) {
            // "await server PATH TEXT": "has", once the server is done with what it holds (a
            // request it held for a run that was killed is carried out when the faults go).
            QString last;
            const bool holds = QTest::qWaitFor(
                [&]() {
                    last = step(QStringLiteral("has ") + t.mid(1).join(QLatin1Char(' ')));
                    return last.isEmpty();
                },
                60000);
            return holds ? QString() : last;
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
            else if (verb == QLatin1String("unencrypt"))
                ok = _client->encrypt(t.value(2), false);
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
        } else if (verb == QLatin1String("link")) {
            // "link PATH TARGET": a symbolic link (TARGET as written, it need not exist).
            QDir().mkpath(QFileInfo(path).path());
            ok = QFile::link(t.value(3), path);
        } else if (verb == QLatin1String("unreadable")) {
            // "unreadable PATH": only its owner may write it, nobody read it (binds a row run
            // as the unprivileged user only).
            ok = QFile::setPermissions(path, QFileDevice::WriteOwner);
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
        // A run a failed row left going ends before its folder and server go.
        for (auto &run : _background) {
            run.second->kill();
            run.second->waitForFinished();
        }
        _background.clear();
        _client.reset();
        _server.reset();
        _tmp.reset();
    }
};

} // namespace DriveCmdTest
