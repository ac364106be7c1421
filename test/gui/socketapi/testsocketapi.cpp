/*
 * Drives a running SocketApi from outside, as file manager extensions do, and compares its
 * replies, its signals and what happens on disk and on the development server. A case first builds
 * a server, a connected account, the API and a synced folder, then talks to the socket through the
 * Python client, a QLocalSocket or a raw descriptor. The API runs in the test's own event loop, so
 * a case must wait by turning that loop and not by blocking. Boxes, browser, file manager and the
 * edit-locally windows are replaced by handlers that record into members, which cleanup() resets
 * between cases. The shell-extension server and edit-locally links are tested the same way.
 */
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/guiclock.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "devserver.h"
#include "dialogs/conflictdialog.h"
#include "dialogs/conflictsolver.h"
#include "engine/syncengine.h"
#include "engine/syncfilestatustracker.h"
#include "filedetails/filedetailsopener.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folders/folderwatcher.h"
#include "folders/navigationpanehelper.h"
#include "guitestfixture.h"
#include "logcapture.h"
#include "networkjobs/propfindjob.h"
#include "privatetemporaryfolder.h"
#include "propagation/tamberlypropagator.h"
#include "sharehandler.h"
#include "socketapi/editlocallyjob.h"
#include "socketapi/editlocallymanager.h"
#include "socketapi/editlocallyui.h"
#include "socketapi/getorcreatepubliclinkshare.h"
#include "socketapi/guiutility.h"
#include "socketapi/shellextensionsserver.h"
#include "socketapi/shellextensionutils.h"
#include "socketapi/socketapi.h"
#include "testcredentials.h"
#include "tray/tamberlygui.h"

#include "ui_conflictdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TBK;

namespace {
// The sockets' folder of this program alone, directly in /tmp: a test opens the way to it
// for another user.
const QString &runtimeFolder()
{
    // Created on the first call and deleted with its contents when the program ends. The path has
    // to stay short: a Unix socket address holds 108 bytes on Linux, and the socket's whole path,
    // which begins with this folder, is copied into one by connectRaw() and sendBatch().
    static QTemporaryDir folder(QStringLiteral("/tmp/dravik-socketapi-XXXXXX"));
    static const QString path = folder.path();
    return path;
}
} // namespace
// The socket's path is derived from XDG_RUNTIME_DIR, so the variable must be set before a
// SocketApi works out where to listen.
DRAVIK_TEST_ENVIRONMENT(qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder())))

using namespace TBK::GuiTest;

namespace {
// The hand-written listing in editLocallyFailures() spells this name out in its href, and lock
// owners are compared with it, so a change here has to be made there too.
const QString user = QStringLiteral("alice");
// Stands between the paths of a request that names several items, as GET_MENU_ITEMS does for a
// selection.
const QChar recordSeparator(0x1E);

// Writes a file, creating its folders, and dates it a minute back. The date is set after flush(),
// because bytes written later would move it to the present again. A failing QVERIFY leaves this
// helper but not the calling test.
void writeFile(const QString &path, const QByteArray &data, QFile::Permissions extra = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
    QVERIFY(f.flush());
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    // The extra bits are added to those the file got on creation, so owner read and write access
    // stays as it was.
    if (extra) {
        QVERIFY(f.setPermissions(f.permissions() | extra));
    }
}

// Empty when there is no interpreter at all; initTestCase() checks that once for all cases.
QString python()
{
    // The system's interpreter: the unprivileged child cannot enter a user's own one.
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
        ? QStringLiteral("/usr/bin/python3")
        : QStandardPaths::findExecutable(QStringLiteral("python3"));
}

// One step of an exchange: a line to send and the reply lines it must bring. An expected line
// ending in "*" fixes just the part before it, as in "VERSION:*". An empty list stands for a
// command that sends nothing back, such as OPEN or ACTIVITY. The text sent may itself hold a
// newline, which makes it a batch of several requests.
QJsonObject step(const QString &send, const QStringList &expect)
{
    return QJsonObject {{QStringLiteral("send"), send}, {QStringLiteral("expect"), QJsonArray::fromStringList(expect)}};
}
} // namespace

/// The socket API as a file manager's extension sees it: a Python client on the local
/// socket of a folder manager with one folder synced against the development server.
class TestSocketApi : public QObject, public World
{
    Q_OBJECT

    QList<QUrl> opened;
    // Paths the program asked to show in the file manager. Like `opened`, it is filled by a
    // handler set in initTestCase() and emptied by cleanup().
    QStringList shown;
    // Records the boxes the program would show and answers them. cleanup() sets the answer back to
    // 0, which accepts; for the deletion question, for example, 1 is Cancel.
    PromptRecorder prompts;
    /// What edit-locally showed besides its error box: "show:<name>", "close",
    /// "message:<icon>:<title>:<text>", in order.
    QStringList uiEvents;
    // What the replaced browser reports back to the program. Set to false, it plays a desktop that
    // has no program for the file.
    bool openSucceeds = true;
    /// Runs inside the browser's opening, as the program waits for it.
    std::function<void()> whileOpening;

    // Common start of nearly all cases. The API listens before the folder is added, so the
    // folder's arrival is something it can announce. The wait for the watcher at the end matters
    // for files written right afterwards: a change made before the watcher is ready may bring no
    // event, and several cases wait for one.
    void setUpFolder()
    {
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        registerAccount()->setState(AccountState::Connected);

        QVERIFY2(startSocketApi().isListening(), "the socket API listens");
        QVERIFY(addFolder());
        QTRY_VERIFY_WITH_TIMEOUT(folder->watcher()->isReady(), 30000);
    }

    void syncOnce() { QVERIFY(runFolderOnce(*folderMan, folder)); }

    // The folder's path without a slash at its end, so cases append "/a.txt"; folder->path() ends
    // in one and is followed by "a.odt" directly.
    QString root() const { return folder->cleanPath(); }

    /// Runs the Python client; its exit code, with its error output on failure.
    int runClient(const QStringList &arguments, QString *errors = nullptr, const QStringList &wrapper = {})
    {
        // The two output channels stay apart so that `errors` holds what the client complained
        // about and not its ordinary output.
        QProcess client;
        client.setProcessChannelMode(QProcess::SeparateChannels);
        // A wrapper goes in front of the interpreter: with setpriv the command becomes "setpriv …
        // -- python3 <script> <socket> connect". Without one, python itself is the first entry and
        // becomes the program to start.
        QStringList args = wrapper;
        args << python() << QStringLiteral(SOCKETCLIENT_PY) << socketApi->socketPath() << arguments;
        // Made before start(), so that the end of a very quick client is not missed.
        QSignalSpy finished(&client, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        // takeFirst() removes the program from the list. start() takes the list by reference and
        // therefore sees the shortened one, in whatever order the two arguments are evaluated.
        client.start(args.takeFirst(), args);
        // The server answers from this event loop: wait for the signal, never block.
        if (client.state() != QProcess::NotRunning && !finished.wait(180000)) {
            client.kill();
            client.waitForFinished();
        }
        if (errors) {
            *errors = QString::fromUtf8(client.readAllStandardError());
        }
        // A client that crashed or was killed after the 180 seconds gives -1, which no caller
        // expects, so a timeout cannot pass for exit code 0.
        return client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
    }

    // Runs the steps, in order, over one connection of the Python client, which compares the
    // replies itself. Once this returns without a failure, the expected replies have arrived. A
    // step that expects nothing proves less: its effect may still need a wait.
    void exchange(const QJsonArray &steps)
    {
        QTemporaryDir stepsDir;
        const QString stepsFile = stepsDir.filePath(QStringLiteral("steps.json"));
        QFile f(stepsFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(steps).toJson());
        // Closed before the client starts, so that the buffered JSON is on disk when it reads the
        // file.
        f.close();
        QString errors;
        const int code = runClient({QStringLiteral("exchange"), stepsFile}, &errors);
        QVERIFY2(code == 0, qPrintable(QStringLiteral("the client's exchange failed:\n") + errors));
    }

    /// A raw connection to the socket API, as a file manager's extension makes it; -1 on failure.
    int connectRaw() const
    {
        const QByteArray socketPath = QFile::encodeName(socketApi->socketPath());
        // SOCK_CLOEXEC keeps the descriptor out of processes the test starts. A Python client that
        // inherited it would hold the connection open, and closing it here would no longer look to
        // the server like a client that left.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The address was zeroed above, which provides the terminating null byte; the path must be
        // shorter than sun_path.
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
            // The caller owns the descriptor from here on and has to close it.
            return fd;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }

    /// Sends `data` on a raw connection and closes it the moment the last byte is taken,
    /// as a file manager that quits does. The server reads in this event loop: while the
    /// kernel takes no more, its events are handled.
    bool sendAndClose(const QByteArray &data)
    {
        const int fd = connectRaw();
        if (fd < 0) {
            return false;
        }
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        // The server reads in this same thread. A blocking send() on a full buffer would wait for
        // a reader that cannot run, so the socket is made non-blocking and the loop below turns
        // the event loop instead.
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            return false;
        }
        QDeadlineTimer deadline(60000);
        qint64 sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a connection the server has closed into an EPIPE error; without
            // it the SIGPIPE signal would end the whole test program.
            const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                continue;
            }
            // Three ways on when nothing was taken: a full buffer runs the server's events for up
            // to 50 ms and tries again until the deadline, an interrupted call is repeated at
            // once, and any other outcome gives up with false.
            const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (full && !deadline.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }

    /// Connects `client` and has it ask VERSION; all it receives is appended to `received`.
    void askVersion(QLocalSocket &client, QByteArray &received)
    {
        // The reply is not awaited here. It arrives in `received` while the event loop runs,
        // behind the REGISTER_PATH greeting, so callers wait for the text they need.
        connect(&client, &QLocalSocket::readyRead, &client, [&] { received += client.readAll(); });
        client.connectToServer(socketApi->socketPath());
        QVERIFY(client.waitForConnected(30000));
        client.write("VERSION\n");
    }

    /// One shell-extension exchange: the request, then everything until the server closes.
    QByteArray shellRequest(ShellExtensionsServer &shellServer, const QByteArray &request)
    {
        // The protocol has no length or end mark: the reply is complete when the server closes.
        // The two error texts are no JSON, so they cannot be mistaken for an answer.
        QLocalSocket socket;
        socket.connectToServer(shellServer.serverPath());
        if (!socket.waitForConnected(30000)) {
            return "not connected";
        }
        QByteArray reply;
        connect(&socket, &QLocalSocket::readyRead, &socket, [&] { reply += socket.readAll(); });
        QSignalSpy closed(&socket, &QLocalSocket::disconnected);
        socket.write(request);
        if (!closed.wait(120000)) {
            return "no reply";
        }
        // Takes what is left in the socket's buffer after the last readyRead.
        reply += socket.readAll();
        return reply;
    }

    static QByteArray customStateRequest(const QString &path)
    {
        return QJsonDocument(
            QJsonObject {{QStringLiteral("version"), QStringLiteral("2.0")},
                {QStringLiteral("customStateProviderRequest"), QJsonObject {{QStringLiteral("filePath"), path}}}})
            .toJson();
    }

    /// The requests of that method (whose path holds `pathPart`, when given): the account's
    /// own checks ask for the root meanwhile, so a count of one folder's listing names it.
    int countRequests(const QByteArray &method, const QString &pathPart = {}) const
    {
        // An empty pathPart is contained in every path, so without one the method alone decides.
        int n = 0;
        for (const auto &r : server->requestLog()) {
            n += r.method == method && r.path.contains(pathPart) ? 1 : 0;
        }
        return n;
    }

    // Rewrites a synced file's journal record as if its share state had been fetched `ageMs` ago,
    // not shared, and locked or not as asked. The shell-extension cases use this to choose between
    // an answer from the journal (60,000 ms old) and one that asks the server first (130,000 ms
    // old). The file must already have a record, hence the check.
    void setShareStateAge(const QString &relativePath, qint64 ageMs, bool locked)
    {
        SyncJournalFileRecord record;
        QVERIFY(folder->journalDb().getFileRecord(relativePath, &record) && record.isValid());
        record._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch() - ageMs;
        record._isShared = false;
        record._lockInfo._locked = locked;
        QVERIFY(folder->journalDb().setFileRecord(record));
    }

    /// Edit-locally fixture: Docs/sub/a.odt, Docs/sub/b.odt, top.odt and other.odt synced
    /// from the server, with the server poll off so that only runs a test starts happen.
    void setUpEditLocallyTree()
    {
        ConfigFile cfg;
        // cleanup() puts the value back from this member. It runs after a failed case too, so the
        // one-hour interval does not stay in the configuration for the cases that follow.
        savedPollInterval = cfg.remotePollInterval();
        cfg.setRemotePollInterval(std::chrono::hours(1));
        setUpFolder();
        QVERIFY(server->mkdir(user, QStringLiteral("Docs")));
        QVERIFY(server->mkdir(user, QStringLiteral("Docs/sub")));
        for (const auto &path : editLocallyFiles()) {
            // The text carries the path, so a later compare tells both the version ("old" or
            // "new") and which file it came from.
            QVERIFY(server->putFile(user, path, "old " + path.toUtf8()));
        }
        syncOnce();
        // Makes sure that each file did come down. Later compares for "old …" show that a file was
        // left alone, which means something only if it was there to begin with.
        for (const auto &path : editLocallyFiles()) {
            QFile f(root() + QLatin1Char('/') + path);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
        }
    }

    static QStringList editLocallyFiles()
    {
        return {QStringLiteral("Docs/sub/a.odt"), QStringLiteral("Docs/sub/b.odt"), QStringLiteral("top.odt"),
            QStringLiteral("other.odt")};
    }

    // A file that cannot be opened gives "<missing>", which keeps it apart from an empty one.
    QByteArray localContent(const QString &path) const
    {
        QFile f(root() + QLatin1Char('/') + path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    /// An edit-locally link for `path` with a token the server issued for it.
    void requestEditLocally(const QString &path)
    {
        // 128 letters is a length the program accepts; editLocally_data() has the rows with one
        // character fewer and with a dash, which it refuses. The server must know the token for
        // this user and path before the link is opened.
        const QString token(128, QLatin1Char('e'));
        server->addEditLocallyToken(user, path, token);
        QUrl url(QStringLiteral("pl://open"));
        // The path begins with the account, as user@host:port, followed by the file's path on the
        // server; the token travels in the query.
        url.setPath(QLatin1Char('/') + accountState->account()->userIdAtHostWithPort() + QLatin1Char('/') + path);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("token"), token);
        url.setQuery(query);
        EditLocallyManager::instance()->editLocally(url);
    }

    /// The loading dialog opened without a name before the token check, showed
    /// `fileName` once the request was confirmed (none when empty), and was closed last.
    void verifyLoadingDialog(const QString &fileName)
    {
        const QString events = uiEvents.join(QLatin1String(" | "));
        // Keeps the dialog's own events and drops the messages, which may come in between. For a
        // file a.odt that opens, the remaining list is "show:", "show:a.odt", "close".
        const auto dialog = uiEvents.filter(QRegularExpression(QStringLiteral("^(show:|close$)")));
        QVERIFY2(!dialog.isEmpty() && dialog.first() == QLatin1String("show:"), qPrintable(events));
        QVERIFY2(dialog.last() == QLatin1String("close"), qPrintable(events));
        // The dot behind the colon asks for at least one character, so the first opening without a
        // name does not match. The compare below also fails when the name was shown twice.
        const auto named = dialog.filter(QRegularExpression(QStringLiteral("^show:.")));
        QVERIFY2(fileName.isEmpty() ? named.isEmpty() : named == QStringList {QStringLiteral("show:") + fileName},
            qPrintable(events));
    }

    // Paths in the order of the requests, repeats included, so the size of the list is the number
    // of requests.
    QStringList requestedPaths(const QByteArray &method) const
    {
        QStringList paths;
        for (const auto &r : server->requestLog()) {
            if (r.method == method) {
                paths.append(r.path);
            }
        }
        return paths;
    }

    /// A real conflict through the engine: `name` changed on the server and here
    /// between two runs. Returns the conflict copy's path inside the folder.
    QString makeConflict(const QString &name)
    {
        // The first run gives both sides the same file and the journal a record of it. Without
        // that common base, the two later changes would not be a conflict between two edits of one
        // synced file.
        writeFile(root() + QLatin1Char('/') + name, "base");
        syncOnce();
        if (!server->putFile(user, name, "the server's version")) {
            return QString();
        }
        // The new text also differs in length. Both local writes are dated 60 seconds back and may
        // fall in the same second, so the size shows the change even where the time does not.
        writeFile(root() + QLatin1Char('/') + name, "the local version, longer");
        // QFileInfo gives "." for a name without a folder; that becomes an empty string so that
        // the returned path is "name" and not "./name".
        const QString dirPart = QFileInfo(name).path() == QLatin1String(".") ? QString() : QFileInfo(name).path();
        // Looks at the disk anew on each call. An empty result means that there is no copy yet, so
        // the lambda serves both as the condition to wait for and as the result.
        const auto conflictCopy = [&] {
            for (const auto &entry : QDir(QDir(root()).filePath(dirPart)).entryList(QDir::Files)) {
                if (Utility::isConflictFile(entry))
                    return dirPart.isEmpty() ? entry : dirPart + QLatin1Char('/') + entry;
            }
            return QString();
        };
        if (!runFolderUntil(*folderMan, folder, [&] { return !conflictCopy().isEmpty(); }))
            return QString();
        return conflictCopy();
    }

    // Sorted by name. QDir::System also lists links whose target is gone; names that begin with a
    // dot are hidden and left out.
    QStringList localFiles(const QString &subdir = QString()) const
    {
        return QDir(QDir(root()).filePath(subdir)).entryList(QDir::Files | QDir::System, QDir::Name);
    }

    // Holds a value just while a case has changed the interval; empty, it tells cleanup() that
    // there is nothing to put back.
    std::optional<std::chrono::milliseconds> savedPollInterval;

private slots:
    void initTestCase()
    {
        QVERIFY(!python().isEmpty());
        // QSignalSpy stores the arguments of QProcess::finished as variants and needs this type
        // registered by then.
        qRegisterMetaType<QProcess::ExitStatus>();
        // An empty key removes all entries of the open group, so accounts an earlier run left in
        // the configuration do not turn up here.
        ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->remove(QString());
        TamberlyPropagator::installAsDefault();
        // Replaces the desktop's way of opening things for the whole program run. The URL is noted
        // first and `whileOpening` runs after that, so a case can wait for an entry in `opened`
        // while the program is still inside the call. The return value is what the program takes
        // for success or failure.
        OpenExternal::setHandler([this](const QUrl &url) {
            opened.append(url);
            if (whileOpening) {
                whileOpening();
            }
            return openSucceeds;
        });
        // The three hooks write their calls into one list, which keeps the order among dialog and
        // messages; verifyLoadingDialog() depends on that order.
        EditLocallyUi::Hooks hooks;
        hooks.showLoadingDialog = [this](const QString &name) { uiEvents.append(QStringLiteral("show:") + name); };
        hooks.closeLoadingDialog = [this] { uiEvents.append(QStringLiteral("close")); };
        hooks.showMessage = [this](const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon) {
            uiEvents.append(QStringLiteral("message:%1:%2:%3").arg(int(icon)).arg(title, text));
        };
        EditLocallyUi::setHooks(hooks);
        Utility::setShowInFileManagerHandler([this](const QString &path) { shown.append(path); });
    }

    void cleanup()
    {
        // First of all, so that anything the tear-down still records is wiped by the lines below
        // and does not reach the next case.
        tearDown();
        opened.clear();
        shown.clear();
        prompts.answer(0);
        uiEvents.clear();
        openSucceeds = true;
        // The function may hold references to local variables of the case that just ended,
        // possibly early through a failed check. Left in place, it would use them after their
        // lifetime. The recorder's answer function is replaced above for the same reason.
        whileOpening = {};
        if (savedPollInterval) {
            ConfigFile().setRemotePollInterval(*savedPollInterval);
            savedPollInterval.reset();
        }
    }

    // Ends the accounts after the last case, while the application object still exists.
    void cleanupTestCase() { AccountManager::instance()->shutdown(); }

    void protocolAnswersAndFraming()
    {
        setUpFolder();
        const QString version = QStringLiteral("VERSION:%1:1.1").arg(Theme::instance()->version());
        // The answer is compared as text. QJsonObject writes its keys in sorted order, so
        // "arguments" comes before "id" here as in the server's compact JSON.
        const QString account = QString::fromUtf8(QJsonDocument(
            QJsonObject {{QStringLiteral("arguments"),
                             QJsonObject {{QStringLiteral("accounts"),
                                 QJsonArray {QJsonObject {{QStringLiteral("id"), accountState->account()->id()},
                                     {QStringLiteral("name"), accountState->account()->displayName()}}}}}},
                {QStringLiteral("id"),
                    QStringLiteral("1")}}).toJson(QJsonDocument::Compact));
        const QString outside = dir->path() + QStringLiteral("/Other/x.txt");
        // The steps share one connection, so each also shows that the trouble before it left the
        // connection usable. " version \r" shows that letter case and surrounding blanks do not
        // matter. An unknown command is named with the function that would have served it, and the
        // forms that carry a job id, ASYNC_GET and V2, additionally get an answer under that id.
        exchange({
            // A new client first learns the synced folders.
            step(QStringLiteral("VERSION"), {QStringLiteral("REGISTER_PATH:") + root(), version}),
            step(QStringLiteral(" version \r"), {version}),
            step(QStringLiteral("FOO:x"),
                {QStringLiteral("ERROR:Function command_FOO(QString,SocketListener*) not found")}),
            step(QString(), {QStringLiteral("ERROR:Function command_(QString,SocketListener*) not found")}),
            step(QStringLiteral("ASYNC_GET:1|{}"),
                {QStringLiteral("ERROR:Function command_ASYNC_GET(QSharedPointer<SocketApiJob>) not found"),
                    QStringLiteral("REJECT|1|command not found")}),
            // A bad line in the middle of a pipelined batch leaves the lines behind it served.
            step(QStringLiteral("ASYNC_GET:1|{}|x\nVERSION"),
                {QStringLiteral("ERROR:Function command_ASYNC_GET(QSharedPointer<SocketApiJob>) not found"),
                    QStringLiteral("ERROR:argument count is wrong"), version}),
            step(QStringLiteral("V2/FOO:{bad\nVERSION"),
                {QStringLiteral("ERROR:Function command_V2_FOO(QSharedPointer<SocketApiJobV2>) not found"),
                    QStringLiteral("ERROR:*"), version}),
            step(QStringLiteral("V2/FOO:{\"id\":\"7\"}"),
                {QStringLiteral("ERROR:Function command_V2_FOO(QSharedPointer<SocketApiJobV2>) not found"),
                    QStringLiteral("V2/FOO_RESULT:{\"arguments\":{\"error\":\"command not found\"},\"id\":\"7\"}")}),
            step(QStringLiteral("V2/LIST_ACCOUNTS:{\"id\":\"1\"}"),
                {QStringLiteral("V2/LIST_ACCOUNTS_RESULT:") + account}),
            step(QStringLiteral("GET_STRINGS:CONTEXT_MENU_ICON"),
                {QStringLiteral("GET_STRINGS:BEGIN"), QStringLiteral("STRING:CONTEXT_MENU_ICON:dravik_raroz"),
                    QStringLiteral("GET_STRINGS:END")}),
            step(QStringLiteral("GET_STRINGS:NOPE"),
                {QStringLiteral("GET_STRINGS:BEGIN"), QStringLiteral("GET_STRINGS:END")}),
            step(QStringLiteral("RETRIEVE_FILE_STATUS:") + outside, {QStringLiteral("STATUS:NOP:") + outside}),
        });
    }

    void pipelinedStatusRequestsAnswerAsSingleOnes()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        writeFile(root() + QStringLiteral("/sub/b.txt"), "b");
        syncOnce();
        // With runs switched off, new.txt keeps waiting for its upload and its state cannot move
        // on from SYNC between the two rounds.
        folderMan->setSyncEnabled(false);
        writeFile(root() + QStringLiteral("/new.txt"), "new");
        // The watcher's news turns the new file's answer from NOP into SYNC; wait for it,
        // so that both rounds below see the same state.
        QTRY_COMPARE_WITH_TIMEOUT(
            folder->syncEngine().syncFileStatusTracker().fileStatus(QStringLiteral("new.txt")).toSocketAPIString(),
            QStringLiteral("SYNC"), 30000);
        // Asked with a "/./" that the answer repeats and no status push carries, so a push
        // that arrives meanwhile is told apart from the answers.
        const QStringList asked {root() + QStringLiteral("/./a.txt"), root() + QStringLiteral("/./sub/b.txt"),
            root() + QStringLiteral("/./sub"), root() + QStringLiteral("/./new.txt"),
            dir->path() + QStringLiteral("/./elsewhere.txt")};

        QLocalSocket socket;
        socket.connectToServer(socketApi->socketPath());
        QVERIFY(socket.waitForConnected(30000));
        QByteArray received;
        connect(&socket, &QLocalSocket::readyRead, &socket, [&] { received += socket.readAll(); });
        // Splits what has arrived so far into lines and keeps the STATUS lines whose path has the
        // "/./". It starts from the raw bytes each time, so a line that came in two pieces is
        // whole on the next look.
        const auto answers = [&] {
            return QString::fromUtf8(received)
                .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                .filter(QRegularExpression(QStringLiteral("^STATUS:.*/\\./")));
        };
        QStringList single;
        for (const auto &path : asked) {
            const int before = answers().size();
            socket.write("RETRIEVE_FILE_STATUS:" + path.toUtf8() + '\n');
            // One request at a time: the count must grow by one before the next is sent, so the
            // last answer belongs to the path just asked.
            QTRY_COMPARE_WITH_TIMEOUT(answers().size(), before + 1, 30000);
            single.append(answers().last());
        }
        // A file manager showing a folder writes its requests at once: the same answers,
        // in the same order.
        received.clear();
        QByteArray batch;
        QStringList expected;
        // 400 rounds of the five paths are 2000 requests in one write, and the expected list
        // repeats the five single answers in the same order. An answer lost, doubled or swapped
        // makes the compare fail.
        for (int round = 0; round < 400; ++round) {
            for (int i = 0; i < asked.size(); ++i) {
                batch += "RETRIEVE_FILE_STATUS:" + asked.at(i).toUtf8() + '\n';
                expected.append(single.at(i));
            }
        }
        socket.write(batch);
        QTRY_COMPARE_WITH_TIMEOUT(answers().size(), expected.size(), 120000);
        QCOMPARE(answers(), expected);
    }

    void tooLongLineDropsOnlyThatClient()
    {
        setUpFolder();
        QLocalSocket hog;
        hog.connectToServer(socketApi->socketPath());
        QVERIFY(hog.waitForConnected(30000));
        QSignalSpy dropped(&hog, &QLocalSocket::disconnected);
        const QByteArray chunk(1024 * 1024, 'a');
        // Five writes of 1 MiB without a newline anywhere: to the server this is one line that
        // keeps growing past the longest it accepts.
        for (int i = 0; i < 5; ++i) {
            hog.write(chunk);
        }
        QVERIFY2(dropped.wait(60000), "a client sending an endless line is dropped");
        // A new connection, since the point is that the others are not affected by the one that
        // was dropped.
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
    }

    void questionBoxOutlivesTheClientThatCausedIt_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("itemRemains");
        // The one row in which the folder goes: the user agrees to the deletion. The other two
        // must leave it in place.
        QTest::newRow("delete, answered yes") << "DELETE_ITEM"
                                              << "Delete" << false;
        QTest::newRow("delete, answered no") << "DELETE_ITEM"
                                             << "Cancel" << true;
        QTest::newRow("encrypt without keys") << "ENCRYPT"
                                              << "OK" << true;
    }

    void questionBoxOutlivesTheClientThatCausedIt()
    {
        // The program's own modal box, clicked by the user after the file manager that
        // caused it has closed its connection. The line it sent behind the command is
        // still carried out once the box is answered.
        QFETCH(QString, command);
        QFETCH(QString, button);
        QFETCH(bool, itemRemains);
        setUpFolder();
        // Keeps the new folder unsynced, a local change that DELETE_ITEM may drop.
        folderMan->setSyncEnabled(false);
        const QString item = root() + QStringLiteral("/fresh");
        QVERIFY(QDir().mkpath(item));
        const QString other = root() + QStringLiteral("/other.txt");
        writeFile(other, "other");
        QSignalSpy activity(socketApi.get(), &SocketApi::fileActivityCommandReceived);
        // Takes the recorder away so that the program shows its real modal box with its own event
        // loop, which is what this case is about. The guard puts the recorder back on every way
        // out, failed checks included.
        UserPrompt::setHandler({});
        const auto answerAgain = qScopeGuard([this] { prompts.install(); });

        // Held by pointer so that the timer below can destroy the client while the box is open.
        auto client = std::make_unique<QLocalSocket>();
        client->connectToServer(socketApi->socketPath());
        QVERIFY(client->waitForConnected(30000));
        // The server must have taken the connection before the timer waits for the count to fall
        // to 0. Otherwise a 0 could mean "not arrived yet", and the box would be answered with the
        // client still there.
        QTRY_COMPARE_WITH_TIMEOUT(socketApi->connectionCount(), 1, 30000);

        // Runs inside the box's own event loop: close the client, wait until the
        // server has seen it go, then click.
        QString clicked;
        QTimer user;
        user.setInterval(20);
        // The timer goes on firing inside the box's event loop. It takes one step per tick: no box
        // yet, wait; client still there, close it; the server still counts it, wait; then press
        // the button. Returning after each step lets the server handle the closed connection in
        // between.
        connect(&user, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) {
                return;
            }
            if (client) {
                client.reset();
                return;
            }
            if (socketApi->connectionCount() != 0) {
                return;
            }
            for (auto *candidate : box->buttons()) {
                // Button texts may carry the "&" of a keyboard shortcut, as in "&Delete". text()
                // returns a copy, so removing it does not change the button.
                if (candidate->text().remove(QLatin1Char('&')) == button) {
                    clicked = box->text();
                    user.stop();
                    QTest::mouseClick(candidate, Qt::LeftButton);
                    return;
                }
            }
            // Without the expected button the box is rejected, so that the case fails at the check
            // below instead of hanging inside the modal loop.
            clicked = QStringLiteral("no button ") + button;
            user.stop();
            box->reject();
        });
        user.start();
        // Both lines go out in one write. The ACTIVITY line therefore already lies behind the
        // command when the client is closed, and nothing but the open box holds it back.
        client->write(command.toUtf8() + ':' + item.toUtf8() + "\nACTIVITY:" + other.toUtf8() + '\n');
        QTRY_VERIFY_WITH_TIMEOUT(!clicked.isEmpty(), 60000);
        QVERIFY2(!clicked.startsWith(QStringLiteral("no button")), qPrintable(clicked));
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo::exists(item), itemRemains, 30000);
        // The second line was carried out exactly once, although its sender had gone before the
        // box was answered.
        QTRY_COMPARE_WITH_TIMEOUT(activity.size(), 1, 30000);
        QCOMPARE(activity.first().first().toString(), other);
        // The program goes on serving its file manager.
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
    }

    void connectionFloodLeavesTheSocketServing_data()
    {
        QTest::addColumn<bool>("fewDescriptors");
        // More clients than are served at once: the rest are closed at once.
        QTest::newRow("more clients than the bound") << false;
        // The process runs out of descriptors: taking connections pauses, the socket
        // stays.
        QTest::newRow("no descriptor left") << true;
    }

    void connectionFloodLeavesTheSocketServing()
    {
        QFETCH(bool, fewDescriptors);
        setUpFolder();
        const QString socketPath = socketApi->socketPath();
        // Forty more than the API serves at once, so exactly that many must be closed again.
        const int clients = SocketApi::maxConnections + 40;
        LogCapture log;

        QProcess flood;
        flood.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The client runs as a process of its own, so its many descriptors do not count against
        // this process's limit. It reports on its standard output with lines such as "connected
        // 12" and "closed 3".
        flood.start(
            python(), {QStringLiteral(SOCKETCLIENT_PY), socketPath, QStringLiteral("flood"), QString::number(clients)});
        QVERIFY(flood.waitForStarted(30000));
        QString floodSays;
        // Returns the number from the newest line with that prefix, or -1 while there is none.
        // Output is collected in `floodSays`, because a report may arrive in pieces and an earlier
        // call may have read part of it.
        const auto floodLine = [&](const QString &prefix) {
            floodSays += QString::fromUtf8(flood.readAllStandardOutput());
            const auto lines = floodSays.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
                if (it->startsWith(prefix)) {
                    return it->mid(prefix.size()).toInt();
                }
            }
            return -1;
        };

        struct rlimit saved
        {
        };
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // The limit holds for the whole process. A check that fails early must not leave it low
        // for the cases after this one.
        const auto restoreLimit = qScopeGuard([&saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });
        if (fewDescriptors) {
            // Room for a handful of connections more than this process holds now. No
            // connection has been taken yet: that happens in the event loop.
            const int open = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
            struct rlimit low = saved;
            // Just the soft limit goes down; an ordinary process may raise that again up to the
            // hard limit, which stays. With 60 descriptors open now, for example, the limit
            // becomes 68 and a few connections use up the rest.
            low.rlim_cur = rlim_t(open + 8);
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
            // Ends on any of three outcomes: the pause was logged, the socket file vanished, or
            // the client ended. The last two are failures, and waiting for them as well makes the
            // case fail soon and with the right message.
            QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("Cannot take a connection")) > 0 ||
                    !QFileInfo::exists(socketPath) || flood.state() == QProcess::NotRunning,
                60000);
            QVERIFY2(QFileInfo::exists(socketPath), "the flood took the socket away");
            ::setrlimit(RLIMIT_NOFILE, &saved);
        }
        // With the old limit back, the connections that were waiting are taken, so all clients
        // must get through in both rows.
        QTRY_COMPARE_WITH_TIMEOUT(floodLine(QStringLiteral("connected ")), clients, 60000);
        // The clients beyond the bound are closed by the server; the others stay served.
        QTRY_COMPARE_WITH_TIMEOUT(floodLine(QStringLiteral("closed ")), clients - SocketApi::maxConnections, 60000);
        QCOMPARE(socketApi->connectionCount(), SocketApi::maxConnections);
        // The client keeps its connections until its input ends. They are needed for the counts
        // above, so its input is closed only here.
        flood.closeWriteChannel();
        QVERIFY(flood.waitForFinished(60000));
        QTRY_COMPARE_WITH_TIMEOUT(socketApi->connectionCount(), 0, 60000);
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
    }

    void clientsTogetherBufferABoundedAmount()
    {
        setUpFolder();
        // Each client sends most of the longest line and never ends it.
        const qint64 each = SocketApi::maxLineLength - 1024 * 1024;
        // Rounded down, the quotient is how many such clients fit below the common bound. Three
        // more are started: were the quotient 5, there would be 8 clients and at least 3 of them
        // would have to go.
        const int count = int(SocketApi::maxBufferedBytes / each) + 3;
        std::vector<std::unique_ptr<QLocalSocket>> clients;
        int dropped = 0;
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<QLocalSocket>();
            connect(client.get(), &QLocalSocket::disconnected, this, [&dropped] { ++dropped; });
            client->connectToServer(socketApi->socketPath());
            QVERIFY(client->waitForConnected(30000));
            // The write is queued in the socket and goes out while the event loop runs. Each
            // amount stays 1 MiB below the longest line, so no client breaks its own limit; just
            // the sum is too much.
            client->write(QByteArray(int(each), 'x'));
            clients.push_back(std::move(client));
        }
        const int keptAtMost = int(SocketApi::maxBufferedBytes / each);
        // At least the surplus must go. More may be dropped, which is why this is no exact
        // compare; the last check asks that one at least is kept.
        QTRY_VERIFY_WITH_TIMEOUT(dropped >= count - keptAtMost, 60000);
        // The others are still served.
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
        QVERIFY(count - dropped >= 1);
    }

    void clientThatNeverReadsBlocksNobody()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        syncOnce();
        // A stuck file manager: it asks for the menu of a file thousands of times and
        // never reads an answer.
        QProcess hog;
        // The client's error output goes straight to the test's own, so a Python error shows in
        // the log without being collected here.
        hog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        hog.start(python(),
            {QStringLiteral(SOCKETCLIENT_PY), socketApi->socketPath(), QStringLiteral("noread"),
                QStringLiteral("150000"), QStringLiteral("GET_MENU_ITEMS:") + root() + QStringLiteral("/a.txt")});
        QVERIFY(hog.waitForStarted(30000));
        // The stuck client has to be connected, with its requests on the way, before the other one
        // asks. Otherwise the quick answer would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(socketApi->connectionCount(), 1, 60000);

        // Another client is answered meanwhile.
        QLocalSocket other;
        QByteArray answer;
        askVersion(other, answer);
        // Looks for the word at the start of a line, so that the text inside some other line, a
        // path for example, is not taken for the answer.
        QTRY_VERIFY2_WITH_TIMEOUT(answer.contains("\nVERSION:") || answer.startsWith("VERSION:"),
            "a client that never reads held up the answer to another one", 60000);

        // The one that never reads is given up once its answers pile up.
        QSignalSpy finished(&hog, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        // The client may have ended before the spy existed, and then no signal would come any
        // more. The state is therefore asked first.
        QVERIFY(hog.state() == QProcess::NotRunning || finished.wait(180000));
        QCOMPARE(hog.exitCode(), 0);
        QCOMPARE(hog.readAllStandardOutput().trimmed(), QByteArray("dropped"));
        // Giving up the stuck client must not touch the one that reads its answers.
        QCOMPARE(other.state(), QLocalSocket::ConnectedState);
    }

    void commandsOfClientsThatCloseAtOnceAreHandled()
    {
        setUpFolder();
        // Every client is greeted with the synced folder: a greeting that finds the
        // client gone must not take its command with it.
        QTRY_VERIFY_WITH_TIMEOUT(folder->canSync(), 30000);
        // The new files below stay unsynced; OPEN needs them on disk and nothing more.
        folderMan->setSyncEnabled(false);
        const int clients = 20;
        QStringList expected;
        for (int i = 0; i < clients; ++i) {
            const QString path = root() + QStringLiteral("/f%1.txt").arg(i);
            writeFile(path, "f");
            expected.append(path);
        }
        // Nothing in this loop turns the event loop, so all twenty clients have sent their line
        // and closed before the server takes the first of them. connect() on a Unix socket blocks
        // while the queue of waiting connections is full, and nobody would empty it here: the
        // number of clients must stay below the length of that queue.
        for (const auto &path : qAsConst(expected)) {
            const int fd = connectRaw();
            QVERIFY(fd >= 0);
            const QByteArray line = "OPEN:" + path.toUtf8() + '\n';
            QCOMPARE(::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL), ssize_t(line.size()));
            ::close(fd);
        }
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), clients, 60000);
        QStringList got;
        for (const auto &url : qAsConst(opened)) {
            got.append(url.toLocalFile());
        }
        // Sorted on both sides: the case asks that each file was opened once and makes no claim
        // about the order among different clients.
        got.sort();
        expected.sort();
        QCOMPARE(got, expected);
    }

    void linesSentBeforeCloseAreAllHandled_data()
    {
        QTest::addColumn<int>("versions");
        QTest::addColumn<int>("activities");
        QTest::addColumn<bool>("unfinishedLine");
        QTest::newRow("200 VERSION, then ACTIVITY") << 200 << 1 << false;
        QTest::newRow("30 ACTIVITY") << 0 << 30 << false;
        // The server's socket holds only a part of it when the client has gone.
        QTest::newRow("more than the server reads ahead, then ACTIVITY") << 20000 << 1 << false;
        // Two whole lines and the beginning of a third: two must be handled, and the rest without
        // its newline is no command.
        QTest::newRow("closed in the middle of a line") << 0 << 2 << true;
    }

    void linesSentBeforeCloseAreAllHandled()
    {
        // A file manager that sends its commands and closes at once: every whole line
        // is still carried out, over as many turns of the event loop as they take.
        QFETCH(int, versions);
        QFETCH(int, activities);
        QFETCH(bool, unfinishedLine);
        setUpFolder();
        folderMan->setSyncEnabled(false);
        const QString path = root() + QStringLiteral("/a.txt");
        writeFile(path, "a");
        QStringList received;
        // Opening the window takes its time, as a real one does: more than one turn's share.
        connect(socketApi.get(), &SocketApi::fileActivityCommandReceived, this, [&received](const QString &p) {
            // The handler spins for 5 ms without entering the event loop, so it holds up the
            // server as a slow window would. For the row with 30 lines that adds up to 150 ms,
            // more than one go should take.
            received.append(p);
            QElapsedTimer opening;
            opening.start();
            while (opening.elapsed() < 5) { }
        });
        // The ACTIVITY lines come last, behind all the VERSION lines. Their arrival shows that
        // nothing was cut off in front of them, even though the answers to VERSION find nobody any
        // more.
        QByteArray data = QByteArray("VERSION\n").repeated(versions);
        data += QByteArray("ACTIVITY:" + path.toUtf8() + '\n').repeated(activities);
        if (unfinishedLine) {
            data += "ACTIVITY:" + path.toUtf8();
        }
        QVERIFY(sendAndClose(data));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), activities, 60000);
        // Served on, and nothing more came of the closed client (its unfinished line least).
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
        // Checked again after the exchange, whose event loop gave a wrongly accepted unfinished
        // line the time to show up.
        QCOMPARE(received, QStringList(QVector<QString>(activities, path).toList()));
    }

    void burstsOfWholeLinesAreAllAnswered_data()
    {
        QTest::addColumn<int>("clients");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("nameLength");
        // A file manager asking for the state of every file of a very large folder at
        // once: more than a line may be long, all of it whole lines.
        QTest::newRow("80,000 lines at once") << 1 << 80000 << 8;
        // Every place taken by such a file manager: together more than all clients may
        // hold unhandled, but each reads its answers and sends only whole lines.
        QTest::newRow("every place at once") << SocketApi::maxConnections << 400 << 800;
    }

    void burstsOfWholeLinesAreAllAnswered()
    {
        QFETCH(int, clients);
        QFETCH(int, lines);
        QFETCH(int, nameLength);
        setUpFolder();
        // A client that sent whole lines is never late: a shorter time-out shows it sooner.
        socketApi->setTimeoutMs(15000);
        QString path = dir->path() + QStringLiteral("/Other");
        // Splits the name into parts of at most 200 characters, since file systems allow about 255
        // in one component. A length of 800 gives four folders of 200, a length of 8 a single one.
        for (int left = nameLength; left > 0; left -= 200) {
            path += QLatin1Char('/') + QString(qMin(200, left), QLatin1Char('d'));
        }
        const QString line = QStringLiteral("RETRIEVE_FILE_STATUS:") + path;
        // Guards the rows themselves: each must go beyond one of the two bounds, either what one
        // line may hold or what all clients together may have waiting. If the bounds grew, the
        // rows would otherwise pass without testing anything. The 1 is the newline.
        QVERIFY(qint64(line.size() + 1) * lines > SocketApi::maxLineLength ||
            qint64(line.size() + 1) * lines * clients > SocketApi::maxBufferedBytes);
        QString errors;
        // The client sends the line that many times on each connection and is given the reply to
        // expect. The path lies outside the synced folder, so the status is NOP.
        const int code = runClient({QStringLiteral("burst"), QString::number(clients), QString::number(lines), line,
                                       QStringLiteral("STATUS:NOP:") + path},
            &errors);
        QVERIFY2(code == 0, qPrintable(errors));
    }

    void tricklingClientIsDroppedAfterTheTimeOut()
    {
        // A line sent a byte at a time never ends: the time-out runs from the last line
        // that ended, however often a byte comes.
        setUpFolder();
        socketApi->setTimeoutMs(1000);
        QLocalSocket client;
        QByteArray answer;
        askVersion(client, answer);
        // The client has had one whole line answered before it starts to trickle, so it is not
        // dropped for never having spoken.
        QTRY_VERIFY_WITH_TIMEOUT(answer.contains("VERSION:"), 60000);
        QSignalSpy dropped(&client, &QLocalSocket::disconnected);
        QTimer trickle;
        // Twenty bytes a second against a time-out of one second: a timer that began anew with
        // each byte would never run out.
        trickle.setInterval(50);
        connect(&trickle, &QTimer::timeout, &client, [&client] { client.write("x"); });
        trickle.start();
        QVERIFY2(dropped.wait(60000), "a client that trickles a line that never ends is dropped");
    }

    void silentClientsAreDroppedAfterTheTimeOut_data()
    {
        QTest::addColumn<QString>("sent");
        // The empty text makes the client connect and stay silent; the other row sends a beginning
        // without a newline. Neither counts as having spoken.
        QTest::newRow("nothing") << QString();
        QTest::newRow("a line that never ends") << QStringLiteral("RETRIEVE_FILE_STATUS:/x");
    }

    void silentClientsAreDroppedAfterTheTimeOut()
    {
        QFETCH(QString, sent);
        setUpFolder();
        socketApi->setTimeoutMs(1000);
        // A file manager that has spoken keeps its connection, however long it is quiet.
        QLocalSocket manager;
        QByteArray answer;
        askVersion(manager, answer);
        QTRY_VERIFY_WITH_TIMEOUT(answer.contains("VERSION:"), 60000);

        // Connections that fill every other place and say nothing whole.
        const int clients = SocketApi::maxConnections - 1;
        QProcess flood;
        flood.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        flood.start(python(),
            {QStringLiteral(SOCKETCLIENT_PY), socketApi->socketPath(), QStringLiteral("flood"),
                QString::number(clients), sent});
        QVERIFY(flood.waitForStarted(30000));
        QString floodSays;
        // Adds the new output to what was read before and looks for the final count, with its
        // newline, so that "closed 1" is not found inside "closed 12".
        const auto allClosed = [&] {
            floodSays += QString::fromUtf8(flood.readAllStandardOutput());
            return floodSays.contains(QStringLiteral("closed %1\n").arg(clients));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(allClosed(), qPrintable(floodSays), 60000);
        // The manager has been quiet for at least as long as the silent ones, so it is its one
        // answered line that kept it.
        QCOMPARE(manager.state(), QLocalSocket::ConnectedState);
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
        flood.closeWriteChannel();
        QVERIFY(flood.waitForFinished(60000));
    }

    void quietClientsGiveWayToNewcomers()
    {
        setUpFolder();
        // Every place is taken by a client that spoke once and went quiet for good.
        const int clients = SocketApi::maxConnections;
        QProcess flood;
        flood.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Each connection sends a whole VERSION line, so the time-out for silent clients does not
        // apply and the places stay taken.
        flood.start(python(),
            {QStringLiteral(SOCKETCLIENT_PY), socketApi->socketPath(), QStringLiteral("flood"),
                QString::number(clients), QStringLiteral("VERSION\n")});
        QVERIFY(flood.waitForStarted(30000));
        QString floodSays;
        const auto said = [&](const QString &line) {
            floodSays += QString::fromUtf8(flood.readAllStandardOutput());
            return floodSays.contains(line);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(said(QStringLiteral("connected %1\n").arg(clients)), qPrintable(floodSays), 60000);
        // The client's "connected" just means that the system queued its connections. The count
        // shows that the server has taken them and that no place is left.
        QTRY_COMPARE_WITH_TIMEOUT(socketApi->connectionCount(), clients, 60000);
        // A file manager that comes now is served: the one idle the longest gives way.
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
        QTRY_VERIFY2_WITH_TIMEOUT(said(QStringLiteral("closed 1\n")), qPrintable(floodSays), 60000);
        // Exactly one had to go for the one newcomer. The output is read once more here, so a
        // second closing that was reported meanwhile would be seen.
        QVERIFY2(!said(QStringLiteral("closed 2\n")), "more quiet clients were given up than room was needed");
        flood.closeWriteChannel();
        QVERIFY(flood.waitForFinished(60000));
    }

    // File managers that send their lines and quit at once, more of them than there are
    // places: their lines are all handled, but they are gone and take no place, so the
    // file manager that stays is never given up for them, and a newcomer is served.
    void clientsThatClosedTakeNoPlace()
    {
        setUpFolder();
        folderMan->setSyncEnabled(false);
        const QString path = root() + QStringLiteral("/a.txt");
        writeFile(path, "a");
        int activities = 0;
        // Counts the last line of each sender. Since the lines of a connection are handled in
        // order, a count equal to the number of senders means that the VERSION lines in front were
        // worked off as well.
        connect(socketApi.get(), &SocketApi::fileActivityCommandReceived, this, [&activities] { ++activities; });
        QLocalSocket manager;
        QByteArray answer;
        askVersion(manager, answer);
        QTRY_VERIFY_WITH_TIMEOUT(answer.contains("VERSION:"), 60000);
        // Set up before the senders start, so that a closing at any time during the flood is
        // counted.
        QSignalSpy managerDropped(&manager, &QLocalSocket::disconnected);
        LogCapture log;

        // Each sends about 220 KB of lines, the last of which opens a window, and closes.
        const int clients = SocketApi::maxConnections + 16;
        QProcess senders;
        senders.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Each process argument after the count describes one connection: 1000 lines of "VERSION:"
        // with 210 letters, that is 219 bytes with the newline, followed by one ACTIVITY line.
        senders.start(python(),
            {QStringLiteral(SOCKETCLIENT_PY), socketApi->socketPath(), QStringLiteral("sendclose"),
                QString::number(clients), QStringLiteral("1000"),
                QStringLiteral("VERSION:") + QString(210, QLatin1Char('x')), QStringLiteral("ACTIVITY:") + path});
        QVERIFY(senders.waitForStarted(30000));
        // A file manager that comes meanwhile is served.
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
        QSignalSpy sent(&senders, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        // The exchange above ran the event loop, and the senders may have ended during it; then
        // the signal is already gone and the state decides.
        QVERIFY(senders.state() == QProcess::NotRunning || sent.wait(60000));
        QCOMPARE(senders.exitCode(), 0);
        QCOMPARE(senders.readAllStandardOutput(), QByteArray());
        QCOMPARE(managerDropped.count(), 0);
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
        // Every line of those that closed is handled.
        QTRY_COMPARE_WITH_TIMEOUT(activities, clients, 60000);

        QCOMPARE(managerDropped.count(), 0);
        // The senders outnumber the places by 16, so places would have run out if closed
        // connections still held one. No line about giving up a client shows that this did not
        // happen, not even to a client other than the manager.
        QCOMPARE(log.count(QStringLiteral("giving up the one idle the longest")), 0);
        // Emptied first, so that the old answer does not pass for the new one.
        answer.clear();
        manager.write("VERSION\n");
        QTRY_VERIFY_WITH_TIMEOUT(answer.contains("VERSION:"), 60000);
    }

    void oneClientsBatchHoldsNobodyUp()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        writeFile(root() + QStringLiteral("/b.txt"), "b");
        // A batch the server has whole before it handles the first line of it.
        const int lines = 1000;
        QByteArray batch;
        for (int i = 0; i < lines; ++i) {
            batch += "OPEN:" + root().toUtf8() + "/a.txt\n";
        }
        const int busy = connectRaw();
        QVERIFY(busy >= 0);
        const auto closeBusy = qScopeGuard([busy] { ::close(busy); });
        // A blocking send() in the thread that also runs the server: the batch has to fit into the
        // kernel's socket buffer as a whole, or the call would wait for ever. The compare shows
        // that it was taken in one go.
        QCOMPARE(::send(busy, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL), ssize_t(batch.size()));
        // The server is now in the middle of the batch, and just then the second client comes.
        QTRY_VERIFY_WITH_TIMEOUT(!opened.isEmpty(), 60000);

        // Another client's line is handled between the first one's, not after all of them.
        const int other = connectRaw();
        QVERIFY(other >= 0);
        const auto closeOther = qScopeGuard([other] { ::close(other); });
        const QByteArray line = "OPEN:" + root().toUtf8() + "/b.txt\n";
        QCOMPARE(::send(other, line.constData(), size_t(line.size()), MSG_NOSIGNAL), ssize_t(line.size()));
        const QUrl b = QUrl::fromLocalFile(root() + QStringLiteral("/b.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(opened.contains(b), 60000);
        // The busy client's entries fill the list with a.txt. If b.txt came after all of them its
        // index would be 1000; any smaller one means that the server turned to the other client in
        // between.
        QVERIFY2(opened.indexOf(b) < lines,
            qPrintable(QStringLiteral("the other client waited for all %1 lines of the busy one").arg(lines)));
        // The busy client's lines are not lost by the taking of turns: 1000 of them and the one
        // from the other client.
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), lines + 1, 120000);
    }

    void clientsThatNeverReadHoldABoundedAmountTogether()
    {
        setUpFolder();
        // Each stays below the bound of one client; together they hold more than all may.
        const int clients = 8;
        const int requests = 10000;
        // One process per client, so that each holds its connection and leaves its answers unread
        // independently of the others.
        std::vector<std::unique_ptr<QProcess>> holders;
        for (int i = 0; i < clients; ++i) {
            auto holder = std::make_unique<QProcess>();
            holder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            holder->start(python(),
                {QStringLiteral(SOCKETCLIENT_PY), socketApi->socketPath(), QStringLiteral("hold"),
                    QString::number(requests), QStringLiteral("GET_STRINGS")});
            QVERIFY(holder->waitForStarted(30000));
            holders.push_back(std::move(holder));
        }
        std::vector<QString> says(static_cast<size_t>(clients));
        // Reads the news of all clients and counts those that have printed the word at some time.
        // The text of each is kept, because the condition is asked again and again and a word is
        // delivered once.
        const auto count = [&](const QString &word) {
            int n = 0;
            for (int i = 0; i < clients; ++i) {
                says[size_t(i)] += QString::fromUtf8(holders[size_t(i)]->readAllStandardOutput());
                n += says[size_t(i)].contains(word) ? 1 : 0;
            }
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(count(QStringLiteral("sent")), clients, 120000);
        QTRY_VERIFY2_WITH_TIMEOUT(count(QStringLiteral("dropped")) >= 1,
            "clients that never read held more unread answers together than the bound", 60000);
        // Dropping has to stop as soon as the rest fits below the common bound; giving up all
        // eight would be too much.
        QVERIFY2(count(QStringLiteral("dropped")) < clients, "every client was given up");
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
        for (auto &holder : holders) {
            holder->closeWriteChannel();
            QVERIFY(holder->waitForFinished(60000));
        }
    }

    void windowCommandsOpenOneWindowForExistingItems()
    {
        setUpFolder();
        folderMan->setSyncEnabled(false);
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
            writeFile(root() + QLatin1Char('/') + QLatin1String(name), "x");
        }
        // The window is made from QML, whose types must be registered before the first one is
        // loaded.
        TamberlyGui::registerQmlTypes();
        FileDetailsOpener opener;
        // The opener is connected to the API's two signals, so a command runs the whole way from
        // the socket to the window.
        connect(socketApi.get(), &SocketApi::fileActivityCommandReceived, &opener, &FileDetailsOpener::openActivity);
        connect(socketApi.get(), &SocketApi::shareCommandReceived, &opener, &FileDetailsOpener::openSharing);
        QSignalSpy activity(socketApi.get(), &SocketApi::fileActivityCommandReceived);
        // Counts visible Quick windows alone, so other top-level windows of the process do not
        // matter. The number before the commands is the base for the compares.
        const auto windows = [] {
            int n = 0;
            for (auto *window : QGuiApplication::topLevelWindows()) {
                n += qobject_cast<QQuickWindow *>(window) && window->isVisible() ? 1 : 0;
            }
            return n;
        };
        const int before = windows();

        // Paths that are not there, or outside every folder, open nothing.
        QJsonArray steps;
        for (int i = 0; i < 20; ++i) {
            steps.append(step(QStringLiteral("ACTIVITY:") + root() + QStringLiteral("/missing%1.txt").arg(i), {}));
        }
        steps.append(step(QStringLiteral("ACTIVITY:") + dir->path() + QStringLiteral("/Other/x.txt"), {}));
        // SHARE reports back even when it does nothing, whereas ACTIVITY is silent; hence the one
        // reply among these steps.
        steps.append(step(QStringLiteral("SHARE:") + root() + QStringLiteral("/missing.txt"),
            {QStringLiteral("SHARE:NOP:") + QDir::toNativeSeparators(root() + QStringLiteral("/missing.txt"))}));
        exchange(steps);
        QCOMPARE(activity.count(), 0);
        QCOMPARE(windows(), before);

        // Existing files share one window: the last one asked.
        exchange({step(QStringLiteral("ACTIVITY:") + root() + QStringLiteral("/a.txt"), {}),
            step(QStringLiteral("ACTIVITY:") + root() + QStringLiteral("/b.txt"), {}),
            step(QStringLiteral("ACTIVITY:") + root() + QStringLiteral("/c.txt"), {})});
        // All three requests got through to the signal, so it is the opener that keeps them to one
        // window and not the API that dropped two.
        QCOMPARE(activity.count(), 3);
        QCOMPARE(windows(), before + 1);
        QTRY_VERIFY_WITH_TIMEOUT(opener.window(root() + QStringLiteral("/c.txt")), 30000);
        QVERIFY(!opener.window(root() + QStringLiteral("/a.txt")));
    }

    // A file manager that asks to share three hundred files in one write: while a window
    // is being made, only the last request is kept. The window shows the last file, and
    // the server is asked about the files of a window or two, not of three hundred.
    void shareOfManyFilesInOneWriteMakesFewWindows()
    {
        setUpFolder();
        folderMan->setSyncEnabled(false);
        const int files = 300;
        QByteArray batch;
        for (int i = 0; i < files; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            writeFile(root() + QLatin1Char('/') + name, "f");
            // The record is written by hand, so that SHARE takes each file for a synced one
            // without three hundred uploads. Each gets a file id of its own, 1000 to 1299 with a
            // suffix.
            SyncJournalFileRecord record;
            record._path = name.toUtf8();
            record._type = DOdadEnums::ItemTypeFile;
            record._fileId = QByteArray::number(1000 + i) + "oc";
            record._etag = "etag";
            record._modtime = 1;
            QVERIFY(folder->journalDb().setFileRecord(record));
            batch += "SHARE:" + (root() + QLatin1Char('/') + name).toUtf8() + '\n';
        }
        TamberlyGui::registerQmlTypes();
        FileDetailsOpener opener;
        connect(socketApi.get(), &SocketApi::shareCommandReceived, &opener, &FileDetailsOpener::openSharing);
        QSignalSpy asked(socketApi.get(), &SocketApi::shareCommandReceived);
        // The files each window asks the server about.
        const auto filesAsked = [this] {
            // Matches the requests for single files, whose path ends in /f0.txt to /f299.txt, and
            // leaves out listings of the folder. A set is used, since a window may ask about its
            // file more than once.
            static const QRegularExpression file(QStringLiteral("/f\\d+\\.txt$"));
            QSet<QString> paths;
            for (const auto &request : server->requestLog()) {
                if (file.match(request.path).hasMatch()) {
                    paths.insert(request.path);
                }
            }
            return paths;
        };
        // From here on the log holds just what the windows cause.
        server->clearRequestLog();

        const int client = connectRaw();
        QVERIFY(client >= 0);
        const auto closeClient = qScopeGuard([client] { ::close(client); });
        QCOMPARE(::send(client, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL), ssize_t(batch.size()));
        // First all requests must have come out of the API; only then can the window of the last
        // one be expected.
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), files, 60000);
        const QString last = root() + QStringLiteral("/f%1.txt").arg(files - 1);
        QTRY_VERIFY_WITH_TIMEOUT(opener.window(last) && opener.window(last)->isVisible(), 60000);
        const QString lastOnServer = QStringLiteral("/remote.php/dav/files/%1/f%2.txt").arg(user).arg(files - 1);
        QTRY_VERIFY_WITH_TIMEOUT(filesAsked().contains(lastOnServer), 60000);
        // Two are allowed: the file whose window was being made when the batch came, and the last
        // one. The files in between must not reach the server.
        QVERIFY2(filesAsked().size() <= 2, qPrintable(QStringList(filesAsked().values()).join(QLatin1Char(' '))));
    }

    void modalWindowsOpenOneAtATime()
    {
        setUpFolder();
        folderMan->setSyncEnabled(false);
        const QString first = root() + QStringLiteral("/fresh");
        const QString second = root() + QStringLiteral("/fresh2");
        QVERIFY(QDir().mkpath(first));
        QVERIFY(QDir().mkpath(second));
        // While the first question is open, another client asks for a second one.
        QLocalSocket other;
        QByteArray otherGot;
        bool askedOther = false;
        // This function runs while the program waits for the answer to the first question, which
        // is exactly the time a second client's request must not open another box.
        prompts.answerWith([&](const UserPrompt::Request &) -> QVariant {
            // Should a second question come up inside the first, this function would be entered
            // again. The flag keeps it from connecting once more, and the count of prompts below
            // shows the mistake.
            if (!askedOther) {
                askedOther = true;
                connect(&other, &QLocalSocket::readyRead, &other, [&] { otherGot += other.readAll(); });
                other.connectToServer(socketApi->socketPath());
                if (other.waitForConnected(30000)) {
                    // VERSION stands behind the deletion: its answer proves that the API has read
                    // the deletion and passed on, not that it is still to come.
                    other.write("DELETE_ITEM:" + second.toUtf8() + "\nVERSION\n");
                    (void)QTest::qWaitFor([&] { return otherGot.contains("VERSION:"); }, 60000);
                }
            }
            return 1; // Cancel
        });
        exchange({step(QStringLiteral("DELETE_ITEM:") + first, {})});
        // Takes away the function, which refers to local variables, and goes back to the
        // recorder's plain answer for the last step.
        prompts.answerWith({});
        QVERIFY2(otherGot.contains("VERSION:"), "the other client was not served while the box was open");
        // One box for two requests: the second was refused a box and must not have deleted
        // anything either, as the next checks show.
        QCOMPARE(prompts.size(), 1);
        QVERIFY(QFileInfo::exists(first));
        QVERIFY(QFileInfo::exists(second));
        // Once the box is closed, the next one may open.
        exchange({step(QStringLiteral("DELETE_ITEM:") + second, {})});
        QCOMPARE(prompts.size(), 2);
    }

    /// Sends `batch` in one write on a new raw connection, which stays open with the test.
    int sendBatch(const QByteArray &batch)
    {
        // The caller gets the open descriptor, or -1, and closes it. The send blocks and the
        // server reads in the same thread, so a batch must fit the kernel's buffer.
        const QByteArray socketPath = QFile::encodeName(socketApi->socketPath());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
            ::send(fd, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL) != ssize_t(batch.size())) {
            return -1;
        }
        return fd;
    }

    // The link commands that may show a box or another program's window take the same
    // turn as the other window commands: a flood gives one box and one window, and the
    // turn ends with the request.
    void linkCommandsOpenOneWindowAtATime()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        syncOnce();
        folderMan->setSyncEnabled(false);
        const QByteArray file = root().toUtf8() + "/a.txt\n";
        const int lines = 20;
        // Each flood ends with VERSION: once it is answered, every line before it was handled.
        int client = -1;
        QByteArray got;
        // Captured by reference, so it closes the connection of the last flood. While there is
        // none, close(-1) fails without harm.
        const auto closeClient = qScopeGuard([&client] { ::close(client); });
        // Starts a new flood of twenty equal commands and one VERSION. The earlier connection is
        // closed and `got` emptied first, so that an old VERSION answer cannot be taken for the
        // end of the new flood.
        const auto flood = [&](const QByteArray &command) {
            ::close(client);
            got.clear();
            client = sendBatch(QByteArray(command + ':' + file).repeated(lines) + "VERSION\n");
            return client >= 0;
        };
        // Takes what is there without waiting; recv() gives -1 when nothing is left and ends the
        // loop. It does not run the event loop itself, so it must be called from a wait that does,
        // such as qWaitFor() or QTRY.
        const auto floodHandled = [&] {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(client, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
                got.append(buffer, int(n));
            }
            return got.contains("VERSION:");
        };
        // The requests live as children of the socket API while they run. With none left the turn
        // is over; asking this before the next flood keeps that one from meeting a turn still
        // taken.
        const auto linkRequestsEnded = [this] {
            return socketApi->findChildren<GetOrCreatePublicLinkShare *>().isEmpty() &&
                socketApi->findChildren<PropfindJob *>().isEmpty();
        };

        // The shares cannot be read: one error box, not one inside the other per line.
        DevServerFault refuse;
        refuse.pathPattern = QStringLiteral(".*/shares");
        refuse.count = -1;
        refuse.status = 500;
        server->addFault(refuse);
        int depth = 0;
        int deepest = 0;
        prompts.answerWith([&](const UserPrompt::Request &) -> QVariant {
            // `depth` goes up on entry and down on leaving. A box opened from within another's
            // event loop would make it 2, and `deepest` keeps that value for the check afterwards.
            deepest = std::max(deepest, ++depth);
            // The rest of the flood comes while the box is open.
            if (depth == 1 && !QTest::qWaitFor(floodHandled, 60000)) {
                // A warning and no QVERIFY, since that macro returns without a value and this
                // lambda has to return one.
                qWarning("the flood was not handled while the box was open");
            }
            --depth;
            return 0;
        });
        QVERIFY(flood("COPY_PUBLIC_LINK"));
        QTRY_VERIFY_WITH_TIMEOUT(!prompts.isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(floodHandled() && linkRequestsEnded(), 60000);
        prompts.answerWith({});
        QCOMPARE(deepest, 1);
        // Twenty commands, one box: those that came while it was open were not saved up to show a
        // box of their own later.
        QCOMPARE(prompts.size(), 1);
        server->clearFaults();

        // A flood that gets its link creates one share.
        QApplication::clipboard()->clear();
        QVERIFY(flood("COPY_SECUREFILEDROP_LINK"));
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::clipboard()->text().isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(floodHandled() && linkRequestsEnded(), 60000);
        // Counted on the server: a second request that ran alongside the first would have made a
        // second share.
        QCOMPARE(server->shareCount(), 1);

        // The browser opens once for a flood of its command.
        whileOpening = [&] {
            // Holds the program inside the opening until the rest of the flood has been handled,
            // so the other commands meet a turn that is still taken.
            if (!QTest::qWaitFor(floodHandled, 60000)) {
                qWarning("the flood was not handled while the browser opened");
            }
        };
        QVERIFY(flood("OPEN_PRIVATE_LINK"));
        QTRY_VERIFY_WITH_TIMEOUT(!opened.isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(floodHandled() && linkRequestsEnded(), 60000);
        // Removed before the locals it refers to go away, and so that the next opening does not
        // wait for a flood.
        whileOpening = {};
        QCOMPARE(opened.size(), 1);

        // Each turn ended with its request: the next command is served.
        exchange({step(QStringLiteral("OPEN_PRIVATE_LINK:") + root() + QStringLiteral("/a.txt"), {})});
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 2, 60000);
    }

    void copyPublicLinkRefusesWhatCannotBeShared()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        syncOnce();
        folderMan->setSyncEnabled(false);
        // Written after syncing was switched off, so the journal does not know it and no link can
        // exist for it.
        writeFile(root() + QStringLiteral("/fresh.txt"), "fresh");
        QApplication::clipboard()->clear();
        // The folder's root is the account's root here: a link to it would give every
        // file away, as SHARE says (CANNOTSHAREROOT). A file never synced has no link.
        exchange({
            step(QStringLiteral("COPY_PUBLIC_LINK:") + root(), {}),
            step(QStringLiteral("COPY_SECUREFILEDROP_LINK:") + root(), {}),
            step(QStringLiteral("COPY_PUBLIC_LINK:") + root() + QStringLiteral("/fresh.txt"), {}),
            step(QStringLiteral("COPY_PUBLIC_LINK:") + root() + QStringLiteral("/a.txt"), {}),
        });
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::clipboard()->text().isEmpty(), 60000);
        // Every share request has ended.
        QTRY_VERIFY_WITH_TIMEOUT(socketApi->findChildren<GetOrCreatePublicLinkShare *>().isEmpty(), 60000);
        // Four commands, one share: had a refused one gone through, there would be more, or the
        // one left would have another path.
        const auto shares = server->shares();
        QCOMPARE(shares.size(), 1);
        QCOMPARE(shares.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("/a.txt"));
    }

    void statusWordsThroughARealSync()
    {
        // The user's own exclude list (the system's lies beside installed programs).
        {
            // Written before the folder is set up, so that the pattern is in force from the first
            // run. It matches notes.txt~, which must then be reported as IGNORE.
            const QString excludeFile = ConfigFile().excludeFile(ConfigFile::UserScope);
            QDir().mkpath(QFileInfo(excludeFile).absolutePath());
            QFile f(excludeFile);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("*~\n");
        }
        setUpFolder();
        DevServerFault refuse;
        // The server refuses this one upload with 403. The file stays local with an error, while
        // the others in the same run get through.
        refuse.verb = "PUT";
        refuse.pathPattern = QStringLiteral(".*/bad\\.txt");
        refuse.count = -1;
        refuse.status = 403;
        server->addFault(refuse);
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        writeFile(root() + QStringLiteral("/sub/b.txt"), "b");
        writeFile(root() + QStringLiteral("/bad.txt"), "bad");
        writeFile(root() + QStringLiteral("/notes.txt~"), "backup");
        writeFile(root() + QStringLiteral("/.htaccess"), "deny");
        syncOnce();
        // From here on nothing runs: a new file stays new.
        folderMan->setSyncEnabled(false);
        // The spy comes before the new file, so that the watcher's report on it cannot be missed.
        QSignalSpy statusChanged(
            &folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged);
        const QString newFile = root() + QStringLiteral("/new.txt");
        writeFile(newFile, "new");
        // Other paths may be reported as well, so the list is searched for the new file. Without
        // this wait its status might still be asked before the watcher has noticed it.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(statusChanged.cbegin(), statusChanged.cend(),
                                     [&](const QList<QVariant> &args) { return args.at(0).toString() == newFile; }),
            60000);

        // Builds the step for one path: the reply repeats the path exactly as it was asked. An
        // empty `rel` means the folder itself.
        const auto status = [&](const QString &word, const QString &rel) {
            const QString path = rel.isEmpty() ? root() : root() + QLatin1Char('/') + rel;
            return step(
                QStringLiteral("RETRIEVE_FILE_STATUS:") + path, {QStringLiteral("STATUS:%1:%2").arg(word, path)});
        };
        // The last step asks with "/sub/../a.txt": the status is that of a.txt, OK, while the
        // answer carries the path in its unresolved form, by which the file manager recognises it.
        exchange({
            status(QStringLiteral("OK"), QStringLiteral("a.txt")),
            status(QStringLiteral("OK"), QStringLiteral("sub/b.txt")),
            status(QStringLiteral("OK"), QStringLiteral("sub")),
            status(QStringLiteral("ERROR"), QStringLiteral("bad.txt")),
            status(QStringLiteral("IGNORE"), QStringLiteral("notes.txt~")),
            status(QStringLiteral("IGNORE"), QStringLiteral(".htaccess")),
            status(QStringLiteral("SYNC"), QStringLiteral("new.txt")),
            // The folder of an unsynced error shows the error too.
            step(QStringLiteral("RETRIEVE_FOLDER_STATUS:") + root() + QStringLiteral("/sub/../a.txt"),
                {QStringLiteral("STATUS:OK:") + root() + QStringLiteral("/sub/../a.txt")}),
        });
    }

    void statusPushReachesOnlyClientsThatShowTheFolder()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        writeFile(root() + QStringLiteral("/sub/b.txt"), "b");
        syncOnce();
        folderMan->setSyncEnabled(false);
        QString errors;
        // The check itself is made by the Python client, which gets the three paths and returns 0
        // when the pushes it saw were right. Of these paths sub/new.txt does not exist when it
        // starts.
        const int code = runClient({QStringLiteral("push"), root() + QStringLiteral("/sub/b.txt"),
                                       root() + QStringLiteral("/a.txt"), root() + QStringLiteral("/sub/new.txt")},
            &errors);
        QVERIFY2(code == 0, qPrintable(errors));
    }

    void connectionOfAnotherUserIsRefused()
    {
        // setpriv can change to another user just for root, so without that the case is skipped
        // and not failed.
        if (::geteuid() != 0) {
            QSKIP("switching to another user needs root (CI runs as root)");
        }
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        QVERIFY(!setpriv.isEmpty());
        setUpFolder();
        // Open the way to the socket for the test only: the server's own peer check
        // must refuse what the folder's permissions would otherwise keep out.
        const QString socketPath = socketApi->socketPath();
        const QString socketFolder = QFileInfo(socketPath).absolutePath();
        // 0711 lets others pass through a folder without listing it, and it is needed on both
        // levels. Connecting to a Unix socket takes write permission on the socket file, hence
        // 0666 there.
        QCOMPARE(::chmod(QFile::encodeName(runtimeFolder()).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(socketFolder).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(socketPath).constData(), 0666), 0);
        QString errors;
        // The client runs as nobody, without any groups; "--" ends setpriv's own options. The
        // result is kept and judged after the permissions are back, so that a failure does not
        // leave the folders open.
        const int code = runClient({QStringLiteral("connect")}, &errors,
            {setpriv, QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                QStringLiteral("--clear-groups"), QStringLiteral("--")});
        ::chmod(QFile::encodeName(socketPath).constData(), 0600);
        ::chmod(QFile::encodeName(socketFolder).constData(), 0700);
        ::chmod(QFile::encodeName(runtimeFolder()).constData(), 0700);
        // Code 3 is the client's word for a refused connection. Any other code, such as -1 for a
        // crash or one for a Python error, must not pass as a refusal.
        QVERIFY2(code == 3, qPrintable(QStringLiteral("exit %1, expected 3 (refused): %2").arg(code).arg(errors)));
        // The owner is still served.
        exchange({step(QStringLiteral("VERSION"), {QStringLiteral("VERSION:*")})});
    }

    void fileActionsStayInsideSyncedFolders()
    {
        setUpFolder();
        const QString outsideFile = dir->path() + QStringLiteral("/Other/keep.txt");
        writeFile(outsideFile, "keep");
        writeFile(root() + QStringLiteral("/synced.txt"), "synced");
        syncOnce();
        folderMan->setSyncEnabled(false);
        // These files come after the last run, so they count as local changes; synced.txt is the
        // one the server also has.
        writeFile(root() + QStringLiteral("/doc.txt"), "doc");
        // Three different kinds of file that could run: this one by its permission bit, the next
        // as a desktop entry and the last as a script by its name, without the bit.
        writeFile(root() + QStringLiteral("/run.sh"), "#!/bin/sh\necho hi\n", QFile::ExeOwner);
        writeFile(root() + QStringLiteral("/launcher.desktop"), "[Desktop Entry]\nType=Application\nExec=xterm\n");
        writeFile(root() + QStringLiteral("/script.py"), "print('hi')\n");
        // The link lies in the folder but its target does not. Opening follows a link, so it must
        // be refused, while deleting takes away the link itself and is allowed.
        QVERIFY(QFile::link(outsideFile, root() + QStringLiteral("/link.txt")));
        // A folder whose name begins like the synced one is not inside it.
        writeFile(root() + QStringLiteral("2/x.txt"), "x");

        // Also among the steps is a path that climbs out with "..", so a compare of the mere
        // beginning of the path would not be enough.
        exchange({
            step(QStringLiteral("OPEN:") + outsideFile, {}),
            step(QStringLiteral("OPEN:") + root() + QStringLiteral("2/x.txt"), {}),
            step(QStringLiteral("OPEN:") + root() + QStringLiteral("/link.txt"), {}),
            step(QStringLiteral("OPENNEWWINDOW:") + root() + QStringLiteral("/sub/../../Other/keep.txt"), {}),
            step(QStringLiteral("DELETE_ITEM:") + outsideFile, {}),
            step(QStringLiteral("DELETE_ITEM:") + root() + QStringLiteral("/link.txt"), {}),
            // A synced file is no local change to drop: deleting it would delete it on the server.
            step(QStringLiteral("DELETE_ITEM:") + root() + QStringLiteral("/synced.txt"), {}),
            step(QStringLiteral("OPEN:") + root() + QStringLiteral("/doc.txt"), {}),
            step(QStringLiteral("OPEN:") + root() + QStringLiteral("/run.sh"), {}),
            step(QStringLiteral("OPEN:") + root() + QStringLiteral("/launcher.desktop"), {}),
            step(QStringLiteral("OPENNEWWINDOW:") + root() + QStringLiteral("/script.py"), {}),
        });
        // Only the plain document was opened; what could run was shown instead.
        QCOMPARE(opened, QList<QUrl> {QUrl::fromLocalFile(root() + QStringLiteral("/doc.txt"))});
        // The order is that of the commands. Together with the compare of `opened` this shows that
        // a file is either opened or shown, not both.
        QCOMPARE(shown,
            (QStringList {root() + QStringLiteral("/run.sh"), root() + QStringLiteral("/launcher.desktop"),
                root() + QStringLiteral("/script.py")}));
        // The deletion inside the folder asked first and removed the link, not its target.
        QCOMPARE(prompts.size(), 1);
        // The other two DELETE_ITEM steps, for the file outside and for the synced one, must be
        // refused without a question.
        QCOMPARE(prompts.first().title, QStringLiteral("Confirm deletion"));
        QVERIFY(QFile::exists(outsideFile));
        // exists() follows a link and would report on its target; isSymLink() tells whether the
        // link itself is still there.
        QVERIFY(!QFileInfo(root() + QStringLiteral("/link.txt")).isSymLink());
        QVERIFY(QFile::exists(root() + QStringLiteral("/synced.txt")));
    }

    void refusedItemsAreLoggedWithTheReason()
    {
        setUpFolder();
        const QString outside = dir->path() + QStringLiteral("/Other/keep.txt");
        writeFile(outside, "keep");
        // Pairs of a path and the reason that must follow it in the log. The second differs from
        // the first in that the parent folder is absent too, and has a longer text.
        const QList<QPair<QString, QString>> cases {
            {root() + QStringLiteral("/missing.txt"), QStringLiteral("does not exist")},
            {root() + QStringLiteral("/gone/missing.txt"), QStringLiteral("does not exist (nor does its folder)")},
            {outside, QStringLiteral("is outside every synced folder")},
            {root(), QStringLiteral("is the root of a synced folder")},
        };
        LogCapture log;
        QJsonArray steps;
        for (const auto &item : cases) {
            steps.append(step(QStringLiteral("ACTIVITY:") + item.first, {}));
        }
        exchange(steps);
        for (const auto &item : cases) {
            const QString expected =
                QStringLiteral("No activity window for \"%1\" - it %2").arg(item.first, item.second);
            // Exactly once: a reason that turned up for two paths, or a line written twice, would
            // fail as well. On failure the lines about activities are shown for comparison.
            QVERIFY2(log.count(expected) == 1,
                qPrintable(expected + QStringLiteral(" not in:\n") +
                    log.messages().filter(QStringLiteral("activity")).join('\n')));
        }
    }

    void resolveConflictOpensTheDialogForConflictCopiesOnly()
    {
        setUpFolder();
        const QString conflict = makeConflict(QStringLiteral("notes.txt"));
        QVERIFY2(!conflict.isEmpty(), "the run left a conflict copy");
        folderMan->setSyncEnabled(false);
        QStringList dialogs;
        // Stands in for running the dialog: it fills in the form as a user would, accepts, and
        // hands back the result the program then acts on. The names of both versions are noted,
        // since the program chose them.
        SocketApi::setConflictDialogRunner([&dialogs](ConflictDialog &dialog) {
            dialogs.append(
                dialog.solver()->localVersionFilename() + QLatin1Char('|') + dialog.solver()->remoteVersionFilename());
            // Both versions ticked: keep both.
            dialog.form().localVersionRadio->setChecked(true);
            dialog.form().remoteVersionRadio->setChecked(true);
            dialog.accept();
            return dialog.result();
        });
        // Has the name of a conflict copy but lies outside the folder, so the name alone must not
        // be enough to open the dialog.
        writeFile(dir->path() + QStringLiteral("/Other/") + conflict, "outside");
        exchange({
            step(QStringLiteral("RESOLVE_CONFLICT:") + root() + QStringLiteral("/notes.txt"), {}),
            step(QStringLiteral("RESOLVE_CONFLICT:") + dir->path() + QStringLiteral("/Other/") + conflict, {}),
            step(QStringLiteral("RESOLVE_CONFLICT:") + root() + QLatin1Char('/') + conflict, {}),
        });
        // Removed at once, because the function holds a reference to the local list.
        SocketApi::setConflictDialogRunner({});
        // Only the conflict copy inside the folder opened the dialog, with the base file
        // as the server's version.
        QCOMPARE(dialogs,
            QStringList {
                root() + QLatin1Char('/') + conflict + QLatin1Char('|') + root() + QStringLiteral("/notes.txt")});
        // With both kept, the copy with the long conflict name is gone: the server's version has
        // the plain name, and the local one gets the next free one, notes_1.txt. The two compares
        // below make sure that they were not swapped.
        QCOMPARE(localFiles(), (QStringList {QStringLiteral("notes.txt"), QStringLiteral("notes_1.txt")}));
        QCOMPARE(localContent(QStringLiteral("notes.txt")), QByteArray("the server's version"));
        QCOMPARE(localContent(QStringLiteral("notes_1.txt")), QByteArray("the local version, longer"));
        QVERIFY(prompts.isEmpty());
    }

    void moveItemMovesWhereTheDialogChose_data()
    {
        QTest::addColumn<QString>("answer"); // relative to the folder; "-" cancels
        // In sorted order, as the case sorts what it finds. "locked/…" therefore comes before
        // "moved.txt".
        QTest::addColumn<QStringList>("filesAfter");
        QTest::addColumn<QString>("promptTitle");
        // Title of the second box, which the three refused destinations share. In their rows both
        // files must be where they were.
        const QString warning = QStringLiteral("Could not move");
        QTest::newRow("free name") << "moved.txt"
                                   << QStringList {QStringLiteral("locked/keep.txt"), QStringLiteral("moved.txt")}
                                   << QString();
        QTest::newRow("cancelled") << "-"
                                   << QStringList {QStringLiteral("locked/fresh.txt"),
                                          QStringLiteral("locked/keep.txt")}
                                   << QString();
        QTest::newRow("taken name is not replaced")
            << "locked/keep.txt" << QStringList {QStringLiteral("locked/fresh.txt"), QStringLiteral("locked/keep.txt")}
            << warning;
        QTest::newRow("out of the folder")
            << "../elsewhere.txt" << QStringList {QStringLiteral("locked/fresh.txt"), QStringLiteral("locked/keep.txt")}
            << warning;
        QTest::newRow("into a folder that does not exist")
            << "nowhere/x.txt" << QStringList {QStringLiteral("locked/fresh.txt"), QStringLiteral("locked/keep.txt")}
            << warning;
    }

    void moveItemMovesWhereTheDialogChose()
    {
        QFETCH(QString, answer);
        QFETCH(QStringList, filesAfter);
        QFETCH(QString, promptTitle);
        setUpFolder();
        QVERIFY(server->mkdir(user, QStringLiteral("locked")));
        QVERIFY(server->putFile(user, QStringLiteral("locked/keep.txt"), "keep"));
        // This is what makes the folder take no new files: it lacks the C that "SRGDNVCK" has in
        // the case on received shares. It is set before the run, so that the journal learns it.
        QVERIFY(server->setPermissions(user, QStringLiteral("locked"), "RGDNVK"));
        syncOnce();
        folderMan->setSyncEnabled(false);
        writeFile(root() + QStringLiteral("/locked/fresh.txt"), "fresh");

        QString suggested;
        // Answers the file dialog with the row's path and any other box, here the warning, with 0.
        // An invalid QVariant stands for a cancelled dialog. The name the program suggested is
        // kept for the compare below.
        prompts.answerWith([&](const UserPrompt::Request &request) {
            if (request.kind != UserPrompt::Kind::SaveFile) {
                return QVariant(0);
            }
            suggested = request.defaultValue;
            return answer == QLatin1String("-") ? QVariant() : QVariant(root() + QLatin1Char('/') + answer);
        });
        // The menu comes first and shows why MOVE_ITEM exists: for a new file that cannot be
        // uploaded where it is, moving and deleting are offered, while the entries that need a
        // synced file carry the "d".
        exchange({
            step(QStringLiteral("GET_MENU_ITEMS:") + root() + QStringLiteral("/locked/fresh.txt"),
                {QStringLiteral("GET_MENU_ITEMS:BEGIN"), QStringLiteral("MENU_ITEM:ACTIVITY:d:Activity"),
                    QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK:d:Open in browser"),
                    QStringLiteral("MENU_ITEM:MOVE_ITEM::Move and upload …"),
                    QStringLiteral("MENU_ITEM:DELETE_ITEM::Delete"), QStringLiteral("GET_MENU_ITEMS:END")}),
            step(QStringLiteral("MOVE_ITEM:") + root() + QStringLiteral("/locked/fresh.txt"), {}),
            // Never anything outside the folders.
            step(QStringLiteral("MOVE_ITEM:") + dir->path() + QStringLiteral("/Other/keep.txt"), {}),
        });
        // The function refers to locals of this case, so it goes as soon as it is no longer
        // needed.
        prompts.answerWith({});
        // Where the server takes no new file, the dialog suggests the folder's root.
        QCOMPARE(suggested, root() + QStringLiteral("/fresh.txt"));
        QStringList files;
        for (const auto &name : localFiles()) {
            files << name;
        }
        // The names from the sub-folder get its name in front, so that one list shows where each
        // file ended up.
        for (const auto &name : localFiles(QStringLiteral("locked"))) {
            files << QStringLiteral("locked/") + name;
        }
        files.sort();
        QCOMPARE(files, filesAfter);
        QCOMPARE(prompts.first().title, QStringLiteral("Select new location …"));
        // One prompt is the file dialog itself; the second, where there is one, is the warning.
        QCOMPARE(prompts.size(), promptTitle.isEmpty() ? 1 : 2);
        if (!promptTitle.isEmpty()) {
            QCOMPARE(prompts.last().title, promptTitle);
        }
        // Checked in every row: nothing may appear beside the folder, whatever the dialog
        // returned.
        QVERIFY(!QFile::exists(dir->path() + QStringLiteral("/elsewhere.txt")));
        if (answer == QLatin1String("moved.txt")) {
            QCOMPARE(localContent(QStringLiteral("moved.txt")), QByteArray("fresh"));
            // The next run uploads it under its new name.
            folderMan->setSyncEnabled(true);
            syncOnce();
            QCOMPARE(server->fileContent(user, QStringLiteral("moved.txt")), QByteArray("fresh"));
        }
    }

    void leaveShareLeavesOnlyTheTopOfAReceivedShare()
    {
        setUpFolder();
        QVERIFY(server->mkdir(user, QStringLiteral("Received")));
        QVERIFY(server->putFile(user, QStringLiteral("Received/doc.txt"), "theirs"));
        // The folder and the file in it both carry the S, and "Own" has none of it set here. The S
        // alone must therefore not be enough to leave something: the file inside is refused below.
        QVERIFY(server->setPermissions(user, QStringLiteral("Received"), "SRGDNVCK"));
        QVERIFY(server->setPermissions(user, QStringLiteral("Received/doc.txt"), "SRGDNVW"));
        QVERIFY(server->mkdir(user, QStringLiteral("Own")));
        QVERIFY(server->putFile(user, QStringLiteral("Own/mine.txt"), "mine"));
        syncOnce();
        auto capabilities = server->capabilities();
        // Leaving a share belongs to sharing, so the account must know that the server offers it.
        // The capabilities are set on the account directly, as it read the server's before this.
        capabilities.insert(QStringLiteral("files_sharing"), QJsonObject {{QStringLiteral("api_enabled"), true}});
        accountState->account()->setCapabilities(capabilities.toVariantMap());
        folderMan->setSyncEnabled(false);
        server->clearRequestLog();

        // The menu with and without the entry differs in one line, which stands second, after
        // "Open in browser". The two copy entries are matched by their beginning, since their
        // labels are not the point here.
        const auto leaveShareOffered = [this](const QString &path, bool offered) {
            QStringList entries {QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK::Open in browser"),
                QStringLiteral("MENU_ITEM:SHARE::Share options"), QStringLiteral("MENU_ITEM:COPY_PUBLIC_LINK::*"),
                QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK::*")};
            if (offered) {
                entries.insert(1, QStringLiteral("MENU_ITEM:LEAVESHARE::Leave this share"));
            }
            return step(QStringLiteral("GET_MENU_ITEMS:") + root() + path,
                QStringList {QStringLiteral("GET_MENU_ITEMS:BEGIN")} + entries +
                    QStringList {QStringLiteral("GET_MENU_ITEMS:END")});
        };
        // Just the last LEAVESHARE may act. It names the share in a roundabout way,
        // "Own/../Received/" with a slash at the end, which has to come out as the same folder.
        exchange({
            leaveShareOffered(QStringLiteral("/Received"), true),
            leaveShareOffered(QStringLiteral("/Own"), false),
            // A file inside the share belongs to its owner: "leaving" it would delete it.
            step(QStringLiteral("LEAVESHARE:") + root() + QStringLiteral("/Received/doc.txt"), {}),
            step(QStringLiteral("LEAVESHARE:") + root() + QStringLiteral("/Own"), {}),
            step(QStringLiteral("LEAVESHARE:") + root(), {}),
            step(QStringLiteral("LEAVESHARE:") + root() + QStringLiteral("/Own/../Received/"), {}),
        });
        QTRY_VERIFY_WITH_TIMEOUT(!server->stat(user, QStringLiteral("Received")), 60000);
        // One deletion on the server in all: the file inside the share, the user's own folder and
        // the root led to none.
        QCOMPARE(requestedPaths("DELETE").size(), 1);
        QVERIFY(server->stat(user, QStringLiteral("Own/mine.txt")));
        QVERIFY(server->stat(user, QStringLiteral("Own")));
        // The next run takes the local copy away; the user's own files stay.
        folderMan->setSyncEnabled(true);
        syncOnce();
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral("/Received")));
        QCOMPARE(localContent(QStringLiteral("Own/mine.txt")), QByteArray("mine"));
    }

    void shareAnswers()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        syncOnce();
        folderMan->setSyncEnabled(false);
        writeFile(root() + QStringLiteral("/fresh.txt"), "fresh");
        // This signal is what opens the sharing window, so counting it tells which of the answers
        // had a consequence.
        QSignalSpy shareRequested(socketApi.get(), &SocketApi::shareCommandReceived);
        const QString outside = dir->path() + QStringLiteral("/elsewhere.txt");
        exchange({
            step(QStringLiteral("SHARE:") + root() + QStringLiteral("/fresh.txt"),
                {QStringLiteral("SHARE:NOTSYNCED:") + root() + QStringLiteral("/fresh.txt")}),
            step(QStringLiteral("SHARE:") + root(), {QStringLiteral("SHARE:CANNOTSHAREROOT:") + root()}),
            step(QStringLiteral("SHARE:") + outside, {QStringLiteral("SHARE:NOP:") + outside}),
            step(QStringLiteral("SHARE:") + root() + QStringLiteral("/a.txt"),
                {QStringLiteral("SHARE:OK:") + root() + QStringLiteral("/a.txt")}),
        });
        // Four requests, one window: the three refusals only send their answer.
        QCOMPARE(shareRequested.count(), 1);
        QCOMPARE(shareRequested.first().first().toString(), root() + QStringLiteral("/a.txt"));
    }

    // SHARE while the account cannot reach its server: the file manager hears
    // NOTCONNECTED, and the user is told why no window opens, once for a burst.
    void shareWhileNotConnectedIsTold()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        writeFile(root() + QStringLiteral("/b.txt"), "b");
        syncOnce();
        folderMan->setSyncEnabled(false);
        // Set after the run, which needed the connection. The state also provides the words
        // "(Network error)" that the box must show.
        accountState->setState(AccountState::NetworkError);
        // Anything recorded during the set-up is dropped, so that the count below is that of the
        // burst.
        prompts.clear();
        QSignalSpy shareRequested(socketApi.get(), &SocketApi::shareCommandReceived);
        const QString a = root() + QStringLiteral("/a.txt");
        const QString b = root() + QStringLiteral("/b.txt");
        // MANAGE_PUBLIC_LINKS is answered under the name SHARE as well, so a file manager has one
        // kind of answer to read.
        exchange({step(QStringLiteral("SHARE:") + a, {QStringLiteral("SHARE:NOTCONNECTED:") + a}),
            step(QStringLiteral("SHARE:") + b, {QStringLiteral("SHARE:NOTCONNECTED:") + b}),
            step(QStringLiteral("MANAGE_PUBLIC_LINKS:") + a, {QStringLiteral("SHARE:NOTCONNECTED:") + a})});
        QCOMPARE(shareRequested.count(), 0);
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().title, QStringLiteral("Sharing is not available"));
        // The one box speaks of the first file of the burst; the later two requests change nothing
        // about it.
        QVERIFY2(prompts.first().text.startsWith(QStringLiteral("a.txt cannot be shared now")) &&
                prompts.first().text.contains(QStringLiteral("(Network error)")),
            qPrintable(prompts.first().text));
    }

    void copyPublicLinkReusesTheContextMenuShare()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        syncOnce();
        QApplication::clipboard()->clear();
        exchange({step(QStringLiteral("COPY_PUBLIC_LINK:") + root() + QStringLiteral("/a.txt"), {})});
        // The link is fetched from the server after the command was read, and the command has no
        // reply line, so the clipboard is what shows the end.
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::clipboard()->text().isEmpty(), 60000);
        const QString link = QApplication::clipboard()->text();
        QVERIFY2(link.startsWith(server->url().toString() + QStringLiteral("index.php/s/")), qPrintable(link));
        QCOMPARE(server->shareCount(), 1);

        // The second time the same share is found and nothing is created.
        QApplication::clipboard()->clear();
        // The clipboard was emptied before this, so the text found afterwards comes from the
        // second command, and the compare shows that it is the same link.
        exchange({step(QStringLiteral("COPY_PUBLIC_LINK:") + root() + QStringLiteral("/a.txt"), {})});
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::clipboard()->text().isEmpty(), 60000);
        QCOMPARE(QApplication::clipboard()->text(), link);
        QCOMPARE(server->shareCount(), 1);
        QVERIFY(prompts.isEmpty());
    }

    void copyPublicLinkOpensTheShareWindowWhenAPasswordIsNeeded()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        syncOnce();
        server->setEnforceSharePassword(true);
        QSignalSpy shareRequested(socketApi.get(), &SocketApi::shareCommandReceived);
        exchange({step(QStringLiteral("COPY_PUBLIC_LINK:") + root() + QStringLiteral("/a.txt"), {})});
        // The signal may have come during the exchange already. wait() looks for a further one,
        // hence the count is asked first.
        QVERIFY(shareRequested.count() == 1 || shareRequested.wait(60000));
        QCOMPARE(shareRequested.first().first().toString(), root() + QStringLiteral("/a.txt"));
        // The server refused to make a link without a password, so nothing may be left behind
        // there. The user goes on in the window.
        QCOMPARE(server->shareCount(), 0);
        QVERIFY2(prompts.isEmpty(), "a refused password is no error box");
    }

    void uploadFilesFromAFolder_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("localPath");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("uploaded");
        // Two of the three files match the pattern, one of them in a sub-folder: the upload goes
        // through folders below and keeps them in the name. The empty result means that any answer
        // is accepted.
        QTest::newRow("txt files") << ""
                                   << "up"
                                   << ".*\\.txt" << 0 << "" << QStringList {"x.txt", "deeper/z.txt"};
        QTest::newRow("unknown account") << "nobody"
                                         << "up"
                                         << ".*" << 0
                                         << "{\"arguments\":{\"error\":\"Unknown account nobody\"},\"id\":\"u\"}"
                                         << QStringList {};
        QTest::newRow("relative path")
            << ""
            << "relative/dir"
            << ".*" << 0 << "{\"arguments\":{\"error\":\"Local path must be a an absolute path\"},\"id\":\"u\"}"
            << QStringList {};
        QTest::newRow("outside every folder")
            << ""
            << "../Other"
            << ".*" << 0
            << "{\"arguments\":{\"error\":\"Local path must be a folder inside a synced folder\"},\"id\":\"u\"}"
            << QStringList {};
        QTest::newRow("user declines") << ""
                                       << "up"
                                       << ".*" << 1
                                       << "{\"arguments\":{\"error\":\"The user declined the upload\"},\"id\":\"u\"}"
                                       << QStringList {};
        // The new folder would be a plain name inside an end-to-end encrypted folder.
        QTest::newRow("into an encrypted folder")
            << "encrypted"
            << "up"
            << ".*" << 0
            << "{\"arguments\":{\"error\":\"The server folder \\\"/Photos/2024\\\" lies inside the end-to-end "
               "encrypted folder \\\"/Photos\\\": it cannot be synced as a folder of its own. Nothing was "
               "uploaded.\"},\"id\":\"u\"}"
            << QStringList {};
    }

    // One V2 request per row, with id "u", which the answer must carry again. The rows that expect
    // an error also check that nothing was sent to the server.
    void uploadFilesFromAFolder()
    {
        QFETCH(QString, account);
        QFETCH(QString, localPath);
        QFETCH(QString, pattern);
        QFETCH(int, answer);
        QFETCH(QString, result);
        QFETCH(QStringList, uploaded);
        setUpFolder();
        folderMan->setSyncEnabled(false);
        // The job's temporary journal goes into the program's own temporary folder, which
        // holds what it held before once the job is gone.
        const QStringList temporaries = TestSupport::privateTemporaryEntries();
        writeFile(root() + QStringLiteral("/up/x.txt"), "x");
        writeFile(root() + QStringLiteral("/up/y.dat"), "y");
        writeFile(root() + QStringLiteral("/up/deeper/z.txt"), "z");
        writeFile(dir->path() + QStringLiteral("/Other/o.txt"), "o");
        QVERIFY(server->mkdir(user, QStringLiteral("Photos")));
        // "encrypted" is a word of this table and no account name: it switches the server's folder
        // to encrypted, and the request then goes to the ordinary account.
        const bool encrypted = account == QLatin1String("encrypted");
        if (encrypted)
            server->setE2eeEncrypted(server->stat(user, QStringLiteral("Photos"))->fileId, true);
        prompts.answer(answer);
        // A relative path is passed on as it is, since it is the case to be refused. The others
        // are made absolute: "../Other" becomes the folder beside the synced one.
        const QString local = localPath.startsWith(QLatin1String("relative"))
            ? localPath
            : QDir::cleanPath(root() + QLatin1Char('/') + localPath);
        const QJsonObject request {{QStringLiteral("id"), QStringLiteral("u")},
            {QStringLiteral("arguments"),
                QJsonObject {{QStringLiteral("localPath"), local},
                    {QStringLiteral("remotePath"), QStringLiteral("Photos/2024")}, {QStringLiteral("pattern"), pattern},
                    {QStringLiteral("account"),
                        QJsonObject {{QStringLiteral("name"),
                            account.isEmpty() || encrypted ? accountState->account()->displayName() : account}}}}}};
        exchange({step(QStringLiteral("V2/UPLOAD_FILES_FROM:") +
                QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)),
            {QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:") + (result.isEmpty() ? QStringLiteral("*") : result)})});
        // The content is the letter before the extension. For "deeper/z.txt" the last five
        // characters are "z.txt" and the first of these is "z", which is what was written above.
        for (const auto &file : uploaded) {
            QCOMPARE(server->fileContent(user, QStringLiteral("Photos/2024/") + file),
                QByteArray(file.right(5).left(1).toLatin1()));
        }
        if (uploaded.isEmpty()) {
            // Neither a file nor a folder: the refusal has to come before the target folder is
            // created. "Photos" itself was made on the server directly and is no request.
            QCOMPARE(countRequests("PUT"), 0);
            QCOMPARE(countRequests("MKCOL"), 0);
        } else {
            // The file that does not match the pattern must not have come along.
            QVERIFY(server->fileContent(user, QStringLiteral("Photos/2024/y.dat")).isNull());
        }
        QTRY_COMPARE(TestSupport::privateTemporaryEntries(), temporaries);
    }

    void shellExtensionCustomStates()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        writeFile(root() + QStringLiteral("/sub/b.txt"), "b");
        writeFile(root() + QStringLiteral("/sub/c.txt"), "c");
        syncOnce();
        folderMan->setSyncEnabled(false);
        // Changed on the server after the run, so the journal does not know it. An answer from the
        // journal and one from the server can thereby be told apart.
        QVERIFY(server->setPermissions(user, QStringLiteral("sub/b.txt"), "SRGDNVW"));
        ShellExtensionsServer shellServer;
        QVERIFY(shellServer.isListening());
        const QByteArray notShared = R"({"customStateData":{"states":[]},"version":"2.0"})";

        // Fresh in the journal: answered from it, nothing asked of the server.
        setShareStateAge(QStringLiteral("sub/b.txt"), 60000, false);
        server->clearRequestLog();
        QCOMPARE(shellRequest(shellServer, customStateRequest(root() + QStringLiteral("/sub/b.txt"))), notShared);
        // One minute old is still fresh: the journal's answer is given although the server would
        // say something else by now.
        QCOMPARE(countRequests("PROPFIND", QStringLiteral("/sub")), 0);

        // Stale: the folder is listed first, and the answer has the server's state.
        setShareStateAge(QStringLiteral("sub/b.txt"), 130000, true);
        QCOMPARE(shellRequest(shellServer, customStateRequest(root() + QStringLiteral("/sub/b.txt"))),
            QByteArray(R"({"customStateData":{"states":[0,1]},"version":"2.0"})"));
        // The folder, not the file, was listed, and just once.
        QCOMPARE(countRequests("PROPFIND", QStringLiteral("/sub")), 1);
        // The listing refreshed the other files of the folder as well.
        SyncJournalFileRecord c;
        QVERIFY(folder->journalDb().getFileRecord(QStringLiteral("sub/c.txt"), &c));
        // c.txt was not asked about, but its stamp is now less than two minutes old, so a file
        // manager that goes on to it gets its answer without another request.
        QVERIFY(QDateTime::currentMSecsSinceEpoch() - c._lastShareStateFetchedTimestamp < 120000);

        // Outside every folder, in a folder that only begins like it, or unknown: empty.
        const QByteArray empty = R"({"version":"2.0"})";
        // The path begins with the same characters as the synced folder and lies in a neighbour
        // named with a "2" at the end. Unlike a file that is known and not shared, it gets no
        // "customStateData" at all.
        QCOMPARE(shellRequest(shellServer, customStateRequest(root() + QStringLiteral("2/a.txt"))), empty);
        QCOMPARE(shellRequest(shellServer, customStateRequest(root() + QStringLiteral("/nothing.txt"))), empty);
    }

    void shellExtensionThumbnailIsTheServersPreview()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/pic.png"), "not really a picture");
        syncOnce();
        ShellExtensionsServer shellServer;
        // The size is passed as an object, so that the case can leave out one of its parts.
        const auto thumbnailRequest = [&](const QJsonObject &size) {
            return QJsonDocument(
                QJsonObject {{QStringLiteral("version"), QStringLiteral("2.0")},
                    {QStringLiteral("thumbnailProviderRequest"),
                        QJsonObject {{QStringLiteral("filePath"), QString(root() + QStringLiteral("/pic.png"))},
                            {QStringLiteral("fileSize"), size}}}})
                .toJson();
        };
        const QByteArray reply = shellRequest(
            shellServer, thumbnailRequest(QJsonObject {{QStringLiteral("width"), 32}, {QStringLiteral("height"), 16}}));
        const QJsonObject object = QJsonDocument::fromJson(reply).object();
        QCOMPARE(object.value(QStringLiteral("version")).toString(), QStringLiteral("2.0"));
        SyncJournalFileRecord record;
        QVERIFY(folder->journalDb().getFileRecord(QStringLiteral("pic.png"), &record));
        // The expected picture is made by the test server's own code from the file's number and
        // the size. Width and height differ, 32 and 16, so swapping them on the way would be
        // noticed.
        QCOMPARE(QByteArray::fromBase64(object.value(QStringLiteral("thumbnailData")).toString().toLatin1()),
            ShareHandler::previewImage(record.numericFileId().toLongLong(), 32, 16));

        // A size without its height asks nothing of the server.
        server->clearRequestLog();
        QCOMPARE(shellRequest(shellServer, thumbnailRequest(QJsonObject {{QStringLiteral("width"), 32}})),
            QByteArray(R"({"version":"2.0"})"));
        // The incomplete size is turned down before anything goes out to the server.
        QCOMPARE(countRequests("GET", QStringLiteral("/core/preview")), 0);
    }

    void shellExtensionSilentOrBrokenClientsBlockNobody()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        syncOnce();
        ShellExtensionsServer shellServer;
        // Short enough to wait for, yet long enough for the requests below to be served while the
        // silent client is still within its time.
        shellServer.setTimeoutMs(2000);
        const QByteArray empty = R"({"version":"2.0"})";

        QLocalSocket silent;
        silent.connectToServer(shellServer.serverPath());
        QVERIFY(silent.waitForConnected(30000));
        QSignalSpy silentDropped(&silent, &QLocalSocket::disconnected);
        // While the silent one waits, others are served.
        QCOMPARE(shellRequest(shellServer, "garbage that is no JSON"), empty);
        // Here the version is the fault, the next request asks for nothing, and the one before is
        // no JSON. All three get the same empty answer instead of silence.
        QCOMPARE(shellRequest(shellServer, R"({"version":"1.0","customStateProviderRequest":{}})"), empty);
        QCOMPARE(shellRequest(shellServer, R"({"version":"2.0"})"), empty);
        // An age of 0 makes the journal's state fresh, so the answer needs no trip to the server.
        setShareStateAge(QStringLiteral("a.txt"), 0, false);
        QCOMPARE(shellRequest(shellServer, customStateRequest(root() + QStringLiteral("/a.txt"))),
            QByteArray(R"({"customStateData":{"states":[]},"version":"2.0"})"));
        // Still connected at this point, which shows that the others were served beside it and not
        // after it had been dropped.
        QVERIFY(silent.state() == QLocalSocket::ConnectedState);
        QVERIFY2(silentDropped.wait(60000), "a client that sends nothing is dropped after the time-out");
        // Before closing, the server sent the empty answer to the silent client as well, so a
        // waiting extension gets something it can read.
        QCOMPARE(silent.readAll(), empty);
    }

    /// The REGISTER_PATH and UNREGISTER_PATH lines a client received, in order.
    static QStringList registrations(const QByteArray &received)
    {
        QStringList lines;
        for (const QByteArray &line : received.split('\n')) {
            // Both words are tested at the start of the line; a plain search for "REGISTER_PATH:"
            // would also find it inside "UNREGISTER_PATH:".
            if (line.startsWith("REGISTER_PATH:") || line.startsWith("UNREGISTER_PATH:"))
                lines.append(QString::fromUtf8(line));
        }
        return lines;
    }

    /// Asks VERSION once more and waits for its answer: what the socket API sent before
    /// has arrived by then.
    static void settle(QLocalSocket &client, QByteArray &received)
    {
        // Compares with the number of answers before the question, so an older answer in the same
        // buffer does not count.
        const int answers = received.count("VERSION:");
        client.write("VERSION\n");
        QTRY_VERIFY_WITH_TIMEOUT(received.count("VERSION:") > answers, 30000);
    }

    void folderIsAnnouncedOnlyWhileItCanSync_data()
    {
        QTest::addColumn<bool>("byPause");
        QTest::newRow("paused and resumed") << true;
        QTest::newRow("account offline and back") << false;
    }

    // A folder that cannot sync shows no states or menu in the file manager, and is
    // announced again once it can.
    void folderIsAnnouncedOnlyWhileItCanSync()
    {
        QFETCH(bool, byPause);
        setUpFolder();
        QLocalSocket client;
        QByteArray received;
        askVersion(client, received);
        settle(client, received);
        const QString announced = QStringLiteral("REGISTER_PATH:") + root();
        const QString withdrawn = QStringLiteral("UNREGISTER_PATH:") + root();
        QCOMPARE(registrations(received), QStringList {announced});

        // The two rows take the folder's ability to sync away in different places, in the folder
        // itself or in its account. The announcements must be the same.
        const auto canSync = [&](bool can) {
            if (byPause)
                folder->setSyncPaused(!can);
            else
                accountState->setState(can ? AccountState::Connected : AccountState::Disconnected);
        };
        canSync(false);
        settle(client, received);
        // Just the first two lines are compared: for the account row a further announcement may
        // already have followed.
        QCOMPARE(registrations(received).mid(0, 2), QStringList({announced, withdrawn}));
        canSync(true);
        settle(client, received);
        // An account set offline may be found online again by its own connection check
        // at any moment, before the test turns it back: every change is told, in turn,
        // and the folder ends announced.
        const QStringList told = registrations(received);
        // Even positions must announce and odd ones withdraw. The usual list is announced,
        // withdrawn, announced; two equal lines in a row would mean a change told twice or one
        // left out.
        for (int i = 0; i < told.size(); ++i)
            QCOMPARE(told.at(i), i % 2 == 0 ? announced : withdrawn);
        // With lines taking turns and the first one an announcement, an odd number means that the
        // last one is an announcement too.
        QCOMPARE(told.size() % 2, 1);
    }

    // A folder whose local folder is missing is not announced when it is loaded; one
    // whose local folder exists is.
    void missingLocalFolderIsNotAnnounced()
    {
        setUpFolder();
        QLocalSocket client;
        QByteArray received;
        askVersion(client, received);
        settle(client, received);
        received.clear();

        // Sets up a folder from a definition, with or without its local folder on disk. Loading is
        // expected to succeed in both cases; the difference is to show in what the client hears.
        const auto load = [&](const QString &alias, bool exists) {
            const QString local = dir->path() + QLatin1Char('/') + alias;
            if (exists)
                QVERIFY(QDir().mkpath(local));
            FolderDefinition definition;
            definition.alias = alias;
            definition.localPath = FolderDefinition::prepareLocalPath(local);
            definition.targetPath = QLatin1Char('/') + alias;
            QVERIFY(loadFolder(*folderMan, accountState.data(), definition));
        };
        load(QStringLiteral("Gone"), false);
        load(QStringLiteral("Here"), true);
        settle(client, received);
        // One line for two loaded folders. "Gone" was loaded first, so its announcement would
        // stand in front if it had been sent.
        QCOMPARE(registrations(received),
            QStringList {QStringLiteral("REGISTER_PATH:") + folderMan->folder(QStringLiteral("Here"))->cleanPath()});
    }

    // Starting a folder from scratch withdraws it from the file managers before its
    // files move aside.
    void startFromScratchWithdrawsTheFolder()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/mine.txt"), "mine");
        QLocalSocket client;
        QByteArray received;
        askVersion(client, received);
        settle(client, received);
        received.clear();

        QVERIFY(folderMan->startFromScratch(folder->path()));
        settle(client, received);
        // The withdrawal is the one thing the client hears: the emptied folder is not announced
        // again here.
        QCOMPARE(registrations(received), QStringList {QStringLiteral("UNREGISTER_PATH:") + root()});
        QVERIFY(QFile::exists(root() + QStringLiteral(" (backup)/mine.txt")));
        // The files are in the backup folder beside it, and the folder itself is there again and
        // empty.
        QVERIFY(QDir(root()).isEmpty());
    }

    void sidebarBookmarkOncePerFolder()
    {
        setUpFolder();
        const QString bookmarks = NavigationPaneHelper::bookmarksFilePath();
        QVERIFY(QDir().mkpath(QFileInfo(bookmarks).absolutePath()));
        // Bookmarks the user made. They must come through each of the updates below byte for byte
        // and in front of the program's own.
        const QByteArray others = "file:///srv/music Music\nsftp://example.invalid/ Remote\n";
        {
            QFile f(bookmarks);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(others);
        }
        const auto read = [&] {
            QFile f(bookmarks);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // One line of the file: the encoded URL, a blank, the name to show and a newline. Encoding
        // keeps blanks of the path out of the first part.
        const QByteArray syncLine =
            QUrl::fromLocalFile(root()).toEncoded() + ' ' + folder->shortGuiRemotePathOrAppName().toUtf8() + '\n';
        auto &helper = folderMan->navigationPaneHelper();
        helper.setShowInExplorerNavigationPane(true);
        QVERIFY(helper.isUpdateScheduled());
        // Called directly in place of waiting for the scheduled update. The second round right
        // after it must find the line already there and not add another.
        helper.updateCloudStorageRegistry();
        helper.scheduleUpdateCloudStorageRegistry();
        helper.updateCloudStorageRegistry();
        QCOMPARE(read(), others + syncLine);

        // A second folder gets its own line; removing it takes only that line away. It is
        // another account's: the first folder already syncs all of this one's.
        QVERIFY(QDir().mkpath(dir->path() + QStringLiteral("/Zeta")));
        FolderDefinition definition;
        definition.alias = QStringLiteral("Zeta");
        definition.localPath = FolderDefinition::prepareLocalPath(dir->path() + QStringLiteral("/Zeta"));
        definition.targetPath = QStringLiteral("/Zeta");
        const auto otherAccount = connectedAccountState(devServerAccount(*server, QStringLiteral("bob")));
        auto *zeta = folderMan->addFolder(otherAccount.data(), definition);
        QVERIFY(zeta);
        // The folder was given its own id for the sidebar on being added; the definition above
        // left it unset.
        QVERIFY(!zeta->definition().navigationPaneClsid.isNull());
        helper.updateCloudStorageRegistry();
        const QByteArray zetaLine = QUrl::fromLocalFile(zeta->cleanPath()).toEncoded() + " Zeta\n";
        QCOMPARE(read(), others + syncLine + zetaLine);
        folderMan->removeFolder(zeta);
        // Removing a folder has to schedule an update by itself, or its line would stay until
        // something else changed.
        QVERIFY(helper.isUpdateScheduled());
        helper.updateCloudStorageRegistry();
        QCOMPARE(read(), others + syncLine);

        // Off: every line of ours goes, the others stay.
        helper.setShowInExplorerNavigationPane(false);
        helper.updateCloudStorageRegistry();
        QCOMPARE(read(), others);
    }

    void editLocally_data()
    {
        QTest::addColumn<QString>("userId"); // empty: the account's
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("token"); // empty: the issued one
        QTest::addColumn<QString>("error"); // empty: opened
        // Must stay the same text as in editLocally(), where the server is told about it.
        const QString issued(128, QLatin1Char('t'));
        QTest::newRow("issued token") << ""
                                      << "Docs/a.odt"
                                      << ""
                                      << "";
        // One character short of the 128. This and the dash are found by looking at the token, so
        // the message speaks of the token and not of a refused request.
        QTest::newRow("short token") << ""
                                     << "Docs/a.odt" << QString(127, QLatin1Char('t')) << "Invalid token received.";
        QTest::newRow("token with a dash")
            << ""
            << "Docs/a.odt" << issued.left(127) + QLatin1Char('-') << "Invalid token received.";
        QTest::newRow("dot dot") << ""
                                 << "Docs/../Docs/a.odt"
                                 << ""
                                 << "Invalid file path was provided.";
        // A well-formed address for which there is no account here.
        QTest::newRow("unknown account") << "bob@127.0.0.1"
                                         << "Docs/a.odt"
                                         << ""
                                         << "Could not find an account for local editing.";
        // Correct in form, so it passes the first check and goes to the server, which never issued
        // it and refuses.
        QTest::newRow("token refused") << ""
                                       << "Docs/a.odt" << QString(128, QLatin1Char('x'))
                                       << "Could not validate the request to open a file from server.";
        // This file exists on the server and has a valid token, so all checks before pass. No
        // folder syncs "/Documents", although its name begins with the target "/Doc".
        QTest::newRow("folder of a similar name")
            << ""
            << "Documents/b.odt"
            << ""
            << "Could not find a file for local editing. Make sure it is not excluded via selective sync.";
    }

    void editLocally()
    {
        QFETCH(QString, userId);
        QFETCH(QString, path);
        QFETCH(QString, token);
        QFETCH(QString, error);
        // The folder syncs "/Doc"s sibling "/Docs" only.
        QString startError;
        QVERIFY2(startServer(&startError), qPrintable(startError));
        QVERIFY(server->mkdir(user, QStringLiteral("Docs")));
        QVERIFY(server->mkdir(user, QStringLiteral("Documents")));
        QVERIFY(server->putFile(user, QStringLiteral("Docs/a.odt"), "document"));
        QVERIFY(server->putFile(user, QStringLiteral("Documents/b.odt"), "other"));
        const QString issued(128, QLatin1Char('t'));
        server->addEditLocallyToken(user, QStringLiteral("Docs/a.odt"), issued);
        // The same token is issued for both files, so a row may change the path alone.
        server->addEditLocallyToken(user, QStringLiteral("Documents/b.odt"), issued);
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(dir->path() + QStringLiteral("/Docs")));
        registerAccount()->setState(AccountState::Connected);
        const AccountPtr account = accountState->account();
        startSocketApi();
        // Two folders for one account: the first syncs "/Doc", which is also how the path
        // "/Docs/a.odt" begins. Choosing by the beginning of the text would end up in it, so whole
        // path components have to be compared. The definition is used again for the second folder
        // with its three fields changed.
        FolderDefinition definition;
        definition.alias = QStringLiteral("Docs");
        definition.localPath = FolderDefinition::prepareLocalPath(dir->path() + QStringLiteral("/Docs"));
        definition.targetPath = QStringLiteral("/Doc");
        QVERIFY(folderMan->addFolder(accountState.data(), definition));
        definition.alias = QStringLiteral("Docs2");
        definition.targetPath = QStringLiteral("/Docs");
        QVERIFY(QDir().mkpath(dir->path() + QStringLiteral("/Docs2")));
        definition.localPath = FolderDefinition::prepareLocalPath(dir->path() + QStringLiteral("/Docs2"));
        // The member points to the second folder, the one the file belongs to.
        folder = folderMan->addFolder(accountState.data(), definition);
        QVERIFY(folder);

        QUrl url(QStringLiteral("pl://open"));
        url.setPath(
            QLatin1Char('/') + (userId.isEmpty() ? account->userIdAtHostWithPort() : userId) + QLatin1Char('/') + path);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("token"), token.isEmpty() ? issued : token);
        url.setQuery(query);
        // Switches on the debug output of every category, so that the search for the token below
        // covers as much as can be logged.
        LogCapture log(QStringLiteral("*.debug=true"));
        auto *manager = EditLocallyManager::instance();
        manager->editLocally(url);
        if (error.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(!opened.isEmpty(), 120000);
            // The file lies directly in the local folder: "Docs/" is the folder's target on the
            // server and not part of the local path.
            QCOMPARE(opened, QList<QUrl> {QUrl::fromLocalFile(folder->path() + QStringLiteral("a.odt"))});
            QFile local(folder->path() + QStringLiteral("a.odt"));
            QVERIFY(local.open(QIODevice::ReadOnly));
            QCOMPARE(local.readAll(), QByteArray("document"));
            QVERIFY(prompts.isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!prompts.isEmpty(), 120000);
            QCOMPARE(prompts.first().text, error);
            QVERIFY(opened.isEmpty());
        }
        // The file opens or the box shows before the job is done, so its end is waited for apart.
        // The dialog's closing is expected by then.
        QTRY_COMPARE_WITH_TIMEOUT(manager->jobCount(), 0, 60000);
        verifyLoadingDialog(error.isEmpty() ? QStringLiteral("a.odt") : QString());
        // The one-time token never reaches a log: the job never writes it, and what the
        // network layer writes of the request is redacted on its way to the log.
        const QString sent = token.isEmpty() ? issued : token;
        // Two rules: no message may hold the token after redaction, and those of the edit-locally
        // code may not hold it even before.
        for (const auto &message : log.messages()) {
            QVERIFY2(!Logger::redactedMessage(message).contains(sent), qPrintable(message));
            if (message.contains(QLatin1String("editlocally"))) {
                QVERIFY2(!message.contains(sent), qPrintable(message));
            }
        }
    }

    void editLocallySyncsOnlyTheFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("parentTimeKept");
        QTest::newRow("file in a sub-folder") << "Docs/sub/a.odt" << false;
        // The folder changed within the second of the last sync: only its ETag tells.
        QTest::newRow("sub-folder whose time did not move") << "Docs/sub/a.odt" << true;
        QTest::newRow("file at the folder's root") << "top.odt" << false;
    }

    void editLocallySyncsOnlyTheFile()
    {
        QFETCH(QString, path);
        QFETCH(bool, parentTimeKept);
        setUpEditLocallyTree();
        for (const auto &file : editLocallyFiles()) {
            // All four files change on the server, so an ordinary run would fetch all four.
            QVERIFY(server->putFile(user, file, "new " + file.toUtf8()));
        }
        if (parentTimeKept) {
            SyncJournalFileRecord record;
            QVERIFY(folder->journalDb().getFileRecord(QStringLiteral("Docs/sub"), &record) && record.isValid());
            // Gives the journal the time the server has now for the folder, as if it had changed
            // in the second of the last run. A check by time would find nothing new; the ETag in
            // the record is still the old one.
            record._modtime = server->stat(user, QStringLiteral("Docs/sub"))->mtime;
            QVERIFY(folder->journalDb().setFileRecord(record));
        }
        server->clearRequestLog();

        requestEditLocally(path);
        QTRY_VERIFY_WITH_TIMEOUT(!opened.isEmpty(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(EditLocallyManager::instance()->jobCount(), 0, 60000);
        QCOMPARE(opened, QList<QUrl> {QUrl::fromLocalFile(root() + QLatin1Char('/') + path)});
        QCOMPARE(localContent(path), "new " + path.toUtf8());
        QVERIFY(prompts.isEmpty());
        // Only that file came down: the other changed files wait for the folder's next run.
        const auto gets = requestedPaths("GET");
        // Exactly one download, of the wanted file. The compares after it show the same on disk:
        // the others still have their "old" text.
        QVERIFY2(gets.size() == 1 && gets.first().endsWith(QLatin1Char('/') + path), qPrintable(gets.join(' ')));
        for (const auto &file : editLocallyFiles()) {
            if (file != path) {
                QCOMPARE(localContent(file), "old " + file.toUtf8());
            }
        }
        // The last part of the path, "a.odt" for "Docs/sub/a.odt": the dialog shows the bare name.
        verifyLoadingDialog(path.section(QLatin1Char('/'), -1));
    }

    void editLocallyInABusyFolder()
    {
        setUpEditLocallyTree();
        QVERIFY(server->putFile(user, QStringLiteral("other.odt"), "new other"));
        // The folder's run hangs on this download until the request stops it.
        DevServerFault slow;
        // Holds this one download for 30 seconds, which gives the request time to meet a running
        // sync.
        slow.verb = "GET";
        slow.pathPattern = QStringLiteral(".*/other\\.odt");
        slow.delayMs = 30000;
        server->addFault(slow);
        const auto downloads = [this] {
            const auto log = server->requestLog();
            return std::count_if(log.cbegin(), log.cend(), [](const DevServerRequestRecord &request) {
                return request.method == "GET" && request.path.endsWith(QLatin1String("/other.odt"));
            });
        };
        // The set-up already fetched other.odt once. The wait below therefore asks for one more
        // than before and not for any.
        const auto downloadedBefore = downloads();
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        // Only once the download hangs: a run stopped before it (still listing the folder,
        // on a busy machine) leaves the delay to the next run, which the test waits for.
        QTRY_VERIFY_WITH_TIMEOUT(downloads() > downloadedBefore, 60000);
        QVERIFY(folder->isBusy());
        // Changed after the run had begun; the running sync is not counted on to bring it.
        QVERIFY(server->putFile(user, QStringLiteral("Docs/sub/a.odt"), "new a"));

        requestEditLocally(QStringLiteral("Docs/sub/a.odt"));
        QTRY_VERIFY_WITH_TIMEOUT(!opened.isEmpty(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(EditLocallyManager::instance()->jobCount(), 0, 60000);
        QCOMPARE(localContent(QStringLiteral("Docs/sub/a.odt")), QByteArray("new a"));
        QVERIFY(prompts.isEmpty());
        // The stopped run does not count as failed.
        QVERIFY(!finished.isEmpty());
        // The first entry is the run that was stopped. An error there would be shown to the user
        // for something the program did itself.
        QVERIFY(finished.first().first().value<SyncResult>().status() != SyncResult::Error);
        // The folder syncs again after the file was opened and brings what the stopped run did not.
        QTRY_COMPARE_WITH_TIMEOUT(localContent(QStringLiteral("other.odt")), QByteArray("new other"), 120000);
        verifyLoadingDialog(QStringLiteral("a.odt"));
    }

    void editLocallyLocksTheFile_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text"); // a regular expression
        // Captures the number of minutes, which depends on the time that has passed and is
        // compared on its own below.
        const QString lasts = QStringLiteral(
            "^Lock will last for (\\d+) minutes\\. You can also unlock this file manually once you are finished "
            "editing\\.$");
        QTest::newRow("locked now") << "now" << int(QSystemTrayIcon::Information) << "File a.odt now locked." << lasts;
        QTest::newRow("locked before") << "before" << int(QSystemTrayIcon::Information) << "File a.odt already locked."
                                       << lasts;
        QTest::newRow("lock refused") << "refused" << int(QSystemTrayIcon::Warning) << "File a.odt could not be locked."
                                      << "^Lock operation on Docs/sub/a\\.odt failed with error .+";
    }

    void editLocallyLocksTheFile()
    {
        QFETCH(QString, road);
        QFETCH(int, icon);
        QFETCH(QString, title);
        QFETCH(QString, text);
        setUpEditLocallyTree();
        server->announceLocking(true);
        server->setCapability({QStringLiteral("files"), QStringLiteral("locking")}, QStringLiteral("1.0"));
        server->setCapability(
            {QStringLiteral("files"), QStringLiteral("api-feature-lock-type")}, QStringLiteral("1.0"));
        // The account read the capabilities before locking was switched on, so it is given the new
        // ones by hand. Without them the job would not try to lock.
        accountState->account()->setCapabilities(server->capabilities().toVariantMap());
        const QString path = QStringLiteral("Docs/sub/a.odt");
        if (road == QLatin1String("before")) {
            // The lock belongs to the same user and is of the type the program sets itself, so it
            // counts as already held and not as someone else's. It lasts 600 seconds.
            QVERIFY(server->lockFile(user, path, user, FileLock::Token, QString(), 600));
            // The lock leaves the file's ETag alone; a new file beside it makes the next
            // sync list the folder, and that sync records the lock.
            QVERIFY(server->putFile(user, QStringLiteral("Docs/sub/new.txt"), "new"));
            syncOnce();
            const auto lock = server->fileLock(user, path);
            QVERIFY(lock);
            // Makes sure that the journal does know of the lock before the request. Without that,
            // the row would test a fresh lock under another name.
            SyncJournalFileRecord record;
            QVERIFY(folder->journalDb().getFileRecord(path, &record) && record.isValid());
            QVERIFY(record._lockInfo._locked);
            QCOMPARE(record._lockInfo._lockOwnerId, user);
            QCOMPARE(record._lockInfo._lockOwnerType, qint64(FileLock::Token));
            QCOMPARE(record._lockInfo._lockTime, lock->time);
        } else if (road == QLatin1String("refused")) {
            DevServerFault refuse;
            // The LOCK request alone is refused. The file must open all the same, and the user
            // gets a warning in place of the information.
            refuse.verb = "LOCK";
            refuse.status = 403;
            server->addFault(refuse);
        }

        requestEditLocally(path);
        QTRY_VERIFY_WITH_TIMEOUT(!opened.isEmpty(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(EditLocallyManager::instance()->jobCount(), 0, 60000);
        QCOMPARE(opened, QList<QUrl> {QUrl::fromLocalFile(root() + QLatin1Char('/') + path)});
        QVERIFY(prompts.isEmpty());
        const auto messages = uiEvents.filter(QRegularExpression(QStringLiteral("^message:")));
        QCOMPARE(messages.size(), 1);
        // The icon and the title are compared literally, the rest by the pattern: mid() cuts off
        // this beginning.
        const QString prefix = QStringLiteral("message:%1:%2:").arg(icon).arg(title);
        QVERIFY2(messages.first().startsWith(prefix), qPrintable(messages.first()));
        const auto match = QRegularExpression(text).match(messages.first().mid(prefix.size()));
        QVERIFY2(match.hasMatch(), qPrintable(messages.first()));
        const auto lock = server->fileLock(user, path);
        if (road == QLatin1String("refused")) {
            QVERIFY(!lock);
        } else {
            QVERIFY(lock);
            // Whole minutes left of the lock the server holds.
            const int minutes = match.captured(1).toInt();
            // For the lock of 600 seconds the number must lie between 1 and 10. An exact value
            // would depend on how long the test took up to here.
            QVERIFY2(minutes > 0 && minutes <= lock->timeout / 60, qPrintable(messages.first()));
        }
        if (road == QLatin1String("now")) {
            QCOMPARE(lock->type, int(FileLock::Token));
        }
        verifyLoadingDialog(QStringLiteral("a.odt"));
    }

    void editLocallyFailures_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("error");
        QTest::newRow("listing is not XML")
            << "html"
            << "Could not find a remote file info for local editing. Make sure its path is valid.";
        QTest::newRow("parent not listed")
            << "no parent"
            << "Could not find a file for local editing. Make sure its path is valid and it is synced locally.";
        QTest::newRow("desktop cannot open") << "cannot open"
                                             << "Could not open a.odt";
    }

    void editLocallyFailures()
    {
        QFETCH(QString, road);
        QFETCH(QString, error);
        setUpEditLocallyTree();
        DevServerFault listing;
        listing.verb = "PROPFIND";
        listing.pathPattern = QStringLiteral(".*/Docs/sub/?");
        // The status of a successful listing, so it is the body that has to be found unusable. The
        // pattern takes the folder with and without a slash at its end.
        listing.status = 207;
        if (road == QLatin1String("html")) {
            listing.body = "<html><body>Please log in</body></html>";
            listing.contentType = "text/html; charset=UTF-8";
            server->addFault(listing);
        } else if (road == QLatin1String("no parent")) {
            // A well-formed listing with the folder's child but not the folder itself.
            listing.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                           "<d:multistatus xmlns:d=\"DAV:\"><d:response>"
                           "<d:href>/remote.php/dav/files/alice/Docs/sub/a.odt</d:href><d:propstat><d:prop>"
                           "<d:resourcetype/><d:getetag>\"e1\"</d:getetag></d:prop>"
                           "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
            listing.contentType = "application/xml; charset=utf-8";
            server->addFault(listing);
        } else {
            // Everything goes well up to the last step, where the desktop reports that it could
            // not open the file.
            openSucceeds = false;
        }
        QSignalSpy activityErrors(&folder->syncEngine(), &SyncEngine::addErrorToGui);
        LogCapture log(QStringLiteral("pellaris.gui.editlocallyjob.debug=true"));

        requestEditLocally(QStringLiteral("Docs/sub/a.odt"));
        QTRY_VERIFY_WITH_TIMEOUT(!prompts.isEmpty(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(EditLocallyManager::instance()->jobCount(), 0, 60000);
        // One box for the failure, although it is also reported in the folder's activities.
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().text, error);
        // The folder that syncs the account's root also lists the error among its activities.
        QCOMPARE(activityErrors.size(), 1);
        QCOMPARE(activityErrors.first().at(1).toString(), error);
        if (road == QLatin1String("cannot open")) {
            // One attempt was made and not repeated; in the other rows the failure comes before
            // anything could be opened.
            QCOMPARE(opened.size(), 1);
        } else {
            QVERIFY(opened.isEmpty());
        }
        if (road == QLatin1String("html")) {
            QVERIFY(log.count(QStringLiteral("Server error: PROPFIND reply is not XML formatted!")) > 0);
        }
        // The name is shown once the request is confirmed and the file found. Both failures of the
        // listing come before that, so their dialog stays without one.
        verifyLoadingDialog(road == QLatin1String("cannot open") ? QStringLiteral("a.odt") : QString());
    }

    void lockMinutesRemaining_data()
    {
        QTest::addColumn<qint64>("sinceLock");
        QTest::addColumn<qint64>("timeout");
        QTest::addColumn<int>("minutes");
        // 150 / 60 is 2.5 and counts as 2 whole minutes. The 30 seconds to spare also keep the
        // result at 2 if the clock moves on between the test and the call.
        QTest::newRow("150 seconds left") << qint64(0) << qint64(150) << 2;
        QTest::newRow("ends now") << qint64(100) << qint64(100) << 0;
        // 300 seconds since a lock of 100 would leave -200; the result is 0 and not a negative
        // number.
        QTest::newRow("expired") << qint64(300) << qint64(100) << 0;
        // A server's time-out beyond any range: no overflow into "expired".
        QTest::newRow("endless time-out")
            << qint64(0) << std::numeric_limits<qint64>::max() << std::numeric_limits<int>::max();
    }

    void lockMinutesRemaining()
    {
        QFETCH(qint64, sinceLock);
        QFETCH(qint64, timeout);
        QFETCH(int, minutes);
        // Taken from the program's own clock, so that a test clock set there would hold for both
        // sides.
        const qint64 now = GuiClock::currentDateTimeUtc().toSecsSinceEpoch();
        QCOMPARE(EditLocallyJob::lockMinutesRemaining(now - sinceLock, timeout), minutes);
    }

    void contextMenuFrames_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("sharing");
        QTest::addColumn<QStringList>("entries");
        // An entry reads MENU_ITEM, command, flags, label; the "d" flag marks one that is shown
        // but cannot be chosen. These three come as a group and depend on what the server allows.
        const QStringList sharingEntries {QStringLiteral("MENU_ITEM:SHARE::Share options"),
            QStringLiteral("MENU_ITEM:COPY_PUBLIC_LINK::Copy public link"),
            QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK::Copy internal link")};
        QTest::newRow("synced file") << "a.txt" << true
                                     << (QStringList {QStringLiteral("MENU_ITEM:ACTIVITY::Activity"),
                                             QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK::Open in browser")} +
                                            sharingEntries);
        QTest::newRow("synced file, no sharing") << "a.txt" << false
                                                 << QStringList {QStringLiteral("MENU_ITEM:ACTIVITY::Activity"),
                                                        QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK::Open in browser")};
        QTest::newRow("new file") << "fresh.txt" << true
                                  << QStringList {QStringLiteral("MENU_ITEM:ACTIVITY:d:Activity"),
                                         QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK:d:Open in browser"),
                                         QStringLiteral("MENU_ITEM:SHARE:d:Share options"),
                                         QStringLiteral("MENU_ITEM:COPY_PUBLIC_LINK:d:Copy public link"),
                                         QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK:d:Copy internal link")};
        QTest::newRow("new file where files cannot be added")
            << "locked/fresh.txt" << false
            << QStringList {QStringLiteral("MENU_ITEM:ACTIVITY:d:Activity"),
                   QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK:d:Open in browser"),
                   QStringLiteral("MENU_ITEM:MOVE_ITEM::Move and upload …"),
                   QStringLiteral("MENU_ITEM:DELETE_ITEM::Delete")};
        // A folder has no ACTIVITY entry, unlike a file.
        QTest::newRow("directory") << "sub" << false
                                   << QStringList {QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK::Open in browser")};
        QTest::newRow("outside") << "../Other/keep.txt" << true << QStringList {};
        // With one item outside the synced folders nothing is offered for the whole selection,
        // although a.txt alone has a full menu.
        QTest::newRow("two folders") << QStringLiteral("a.txt") + recordSeparator + "../Other/keep.txt" << true
                                     << QStringList {};
    }

    void contextMenuFrames()
    {
        QFETCH(QString, item);
        QFETCH(bool, sharing);
        QFETCH(QStringList, entries);
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        writeFile(root() + QStringLiteral("/sub/b.txt"), "b");
        QVERIFY(server->mkdir(user, QStringLiteral("locked")));
        QVERIFY(server->setPermissions(user, QStringLiteral("locked"), "RGDNVK"));
        writeFile(dir->path() + QStringLiteral("/Other/keep.txt"), "keep");
        syncOnce();
        folderMan->setSyncEnabled(false);
        // Written after the run and with syncing off: both files named fresh.txt are new, one
        // where it can be uploaded and one where it cannot.
        writeFile(root() + QStringLiteral("/fresh.txt"), "fresh");
        writeFile(root() + QStringLiteral("/locked/fresh.txt"), "fresh");
        auto capabilities = server->capabilities();
        // Without this entry the account knows of no sharing, and the sharing lines of the menu
        // must be absent and not merely disabled.
        if (sharing) {
            capabilities.insert(QStringLiteral("files_sharing"),
                QJsonObject {{QStringLiteral("api_enabled"), true},
                    {QStringLiteral("public"), QJsonObject {{QStringLiteral("enabled"), true}}}});
        }
        accountState->account()->setCapabilities(capabilities.toVariantMap());

        QStringList paths;
        // Each part of the selection is made absolute and cleaned by itself: "../Other/keep.txt"
        // becomes a path beside the synced folder. A single item has no separator and gives one
        // path.
        for (const auto &part : item.split(recordSeparator)) {
            paths.append(QDir::cleanPath(root() + QLatin1Char('/') + part));
        }
        exchange({step(QStringLiteral("GET_MENU_ITEMS:") + paths.join(recordSeparator),
            QStringList {QStringLiteral("GET_MENU_ITEMS:BEGIN")} + entries +
                QStringList {QStringLiteral("GET_MENU_ITEMS:END")})});
    }
};

// Provides the QApplication for clipboard, message boxes and Quick windows, and the event loop
// that both the tests and the socket server depend on.
QTEST_MAIN(TestSocketApi)
#include "testsocketapi.moc"
