// The single-instance channel: lock, private folder, framing and the peer check.
#include "childtestrun.h"
#include "platform/privatesocketfolder.h"
#include "qtlocalpeer.h"
#include "qtlockedfile.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace SharedTools;

namespace {

// The length goes out as four bytes, most significant first: 2 becomes 00 00 00 02. It is kept
// apart from frame() so that a case can announce a length that its payload does not have.
QByteArray lengthBytes(quint32 length)
{
    char bytes[4];
    qToBigEndian<quint32>(length, bytes);
    return QByteArray(bytes, 4);
}

// The length counts the bytes of the payload and leaves out its own four: "complete" gives 4 + 8 =
// 12 bytes.
QByteArray frame(const QByteArray &payload)
{
    return lengthBytes(quint32(payload.size())) + payload;
}

// Sends from another thread, as a second process would, while this thread serves.
bool sendFromOtherThread(const QString &appId, const QString &message)
{
    bool result = false;
    // The lambda captures by reference, so result, appId and message have to outlive the thread.
    // The client is built inside the lambda because a QObject belongs to the thread that creates
    // it.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QtLocalPeer client(nullptr, appId);
        result = client.sendMessage(message, 5000);
    }));
    // QSignalSpy::wait() runs this thread's event loop, and the server needs that loop to accept
    // and answer. Blocking in QThread::wait() at this point would stall both sides. The spy exists
    // before start(), so a quick finish is not missed.
    QSignalSpy finished(thread.get(), &QThread::finished);
    thread->start();
    if (!finished.wait(30000))
        return false;
    // finished() is emitted shortly before the thread really ends. Joining it here makes the read
    // of result come after the write.
    thread->wait();
    return result;
}

// The program's own runtime folder (XDG_RUNTIME_DIR, named in main() before any thread).
const QString &runtimeFolder()
{
    // Created on the first call and kept until the process exits, when QTemporaryDir removes it.
    // Cases that open a channel in this process share it, so each of them uses its own application
    // id.
    static QTemporaryDir folder(QStringLiteral("/tmp/dravik-si-XXXXXX"));
    static const QString path = folder.path();
    return path;
}

// Set in the child of a case that runs with folders of its own.
const char privateFolderChild[] = "DRAVIK_PRIVATE_FOLDER_CHILD";

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // QTemporaryDir gives an empty path when it could not create the folder, and the later
        // cases would then have no place for their sockets.
        QVERIFY(!runtimeFolder().isEmpty());
        // QSignalSpy can record an argument only if its type is known to the meta-type system;
        // anotherUserIsRefused() spies on QProcess::finished, which carries this one.
        qRegisterMetaType<QProcess::ExitStatus>();
    }

    // Both holders live in one process, so the lock has to work between objects. A plain fcntl()
    // record lock belongs to the whole process and would let the second holder in.
    void lockExcludesOtherHolders()
    {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("lock"));
        QtLockedFile first(name);
        QtLockedFile second(name);
        QVERIFY(first.open(QIODevice::ReadWrite) && second.open(QIODevice::ReadWrite));

        // The false asks for an answer at once. Both holders are used from this one thread, so a
        // call that waited for the other to let go would never return.
        QVERIFY(first.lock(QtLockedFile::WriteLock, false));
        QVERIFY(first.lock(QtLockedFile::WriteLock, false)); // held already
        QVERIFY2(!second.lock(QtLockedFile::WriteLock, false), "a second writer got the lock");
        QVERIFY2(!second.lock(QtLockedFile::ReadLock, false), "a reader got the lock while a writer held it");

        QVERIFY(first.unlock());
        QVERIFY2(QFile::exists(name), "the lock file vanished with the lock: two holders could each lock a file");
        // Readers share the lock, but first cannot turn its read lock into a write lock while
        // second still reads.
        QVERIFY(second.lock(QtLockedFile::ReadLock, false));
        QVERIFY(first.lock(QtLockedFile::ReadLock, false));
        QVERIFY(!first.lock(QtLockedFile::WriteLock, false));
    }

    // The setup column is a small command that the parent process carries out on the folders; the
    // expected column is checked by the child. An empty setup matches no branch and leaves both
    // folders as QTemporaryDir made them.
    void privateFolderIsRefusedWhenOthersCanReachIt_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("expected"); // "runtime", "cache" or "" (refused)
        QTest::newRow("fresh") << ""
                               << "runtime";
        // The user's own folder, opened up: it is closed again and used.
        QTest::newRow("folder open to the group") << "chmod-folder 0750"
                                                  << "runtime";
        QTest::newRow("folder open to everybody") << "chmod-folder 0755"
                                                  << "runtime";
        QTest::newRow("link in the folder's place") << "link"
                                                    << "";
        QTest::newRow("file in the folder's place") << "file"
                                                    << "";
        // A runtime folder that is not the user's own is left alone for the cache folder.
        QTest::newRow("runtime folder open to others") << "chmod-base"
                                                       << "cache";
        QTest::newRow("runtime folder of another user") << "chown-base"
                                                        << "cache";
        QTest::newRow("folder of another user") << "chown"
                                                << "";
        // Both words take effect: the start of the string opens the runtime folder and its end
        // opens the cache folder, so no place is left to fall back on.
        QTest::newRow("cache folder open to others") << "chmod-base chmod-cache"
                                                     << "";
    }

    // The folders are named by the environment: each case runs in a child with its own.
    void privateFolderIsRefusedWhenOthersCanReachIt()
    {
        QFETCH(QString, setup);
        QFETCH(QString, expected);
        // The function runs twice for a row. The parent skips this block, prepares the folders and
        // starts the child; the child finds the variable set, checks the result and returns before
        // it could start another child.
        if (qEnvironmentVariableIsSet(privateFolderChild)) {
            const QDir base(qEnvironmentVariable("XDG_RUNTIME_DIR"));
            const QDir cache(qEnvironmentVariable("XDG_CACHE_HOME"));
            QString error;
            const QString path = TBK::Platform::privateSocketFolder(QStringLiteral("name"), &error);
            if (expected.isEmpty()) {
                QVERIFY2(path.isEmpty(), qPrintable(path));
                QVERIFY2(!error.isEmpty(), "a refused folder gives no reason");
                return;
            }
            QCOMPARE(path, (expected == QLatin1String("runtime") ? base : cache).filePath(QStringLiteral("name")));
            struct stat st
            {
            };
            // lstat() looks at the entry itself, where stat() would follow a link and report on
            // its target.
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
            // The mask drops the file type and leaves the permission bits, so a folder that the
            // parent set to 0755 must have come back as 0700.
            QCOMPARE(int(st.st_mode & 0777), 0700);
            QVERIFY2(expected == QLatin1String("cache") || !QFileInfo::exists(cache.filePath(QStringLiteral("name"))),
                "a private runtime folder was passed over");
            return;
        }
        QTemporaryDir base(QStringLiteral("/tmp/dravik-pf-XXXXXX"));
        QTemporaryDir cache(QStringLiteral("/tmp/dravik-pfc-XXXXXX"));
        const QByteArray folder = QFile::encodeName(base.filePath(QStringLiteral("name")));
        QTemporaryDir elsewhere;
        if (setup.startsWith(QLatin1String("chmod-folder"))) {
            // section() returns what follows the first space, and base 8 reads it as a mode:
            // "chmod-folder 0750" gives 0750.
            const auto mode = mode_t(setup.section(QLatin1Char(' '), 1).toUInt(nullptr, 8));
            QCOMPARE(::mkdir(folder.constData(), 0700), 0);
            // mkdir() has its mode cut by the umask and chmod() does not, so the exact mode is set
            // in a second step.
            QCOMPARE(::chmod(folder.constData(), mode), 0);
        } else if (setup == QLatin1String("link")) {
            // The link leads to a real folder of the same user, so the refusal has to come from
            // the link and not from a bad target.
            QCOMPARE(::symlink(QFile::encodeName(elsewhere.path()).constData(), folder.constData()), 0);
        } else if (setup == QLatin1String("file")) {
            QFile f(QFile::decodeName(folder));
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (setup.startsWith(QLatin1String("chmod-base"))) {
            QCOMPARE(::chmod(QFile::encodeName(base.path()).constData(), 0755), 0);
            if (setup.endsWith(QLatin1String("chmod-cache")))
                QCOMPARE(::chmod(QFile::encodeName(cache.path()).constData(), 0777), 0);
        } else if (setup.startsWith(QLatin1String("chown"))) {
            if (!TestSupport::runningAsRoot())
                QSKIP("giving a folder to another user needs root");
            // The prefix test above lets in both "chown" and "chown-base". The exact match picks
            // the socket folder itself; the other gives away the runtime folder around it.
            if (setup == QLatin1String("chown")) {
                QCOMPARE(::mkdir(folder.constData(), 0700), 0);
                QCOMPARE(::chown(folder.constData(), 65534, 65534), 0);
            } else {
                QCOMPARE(::chown(QFile::encodeName(base.path()).constData(), 65534, 65534), 0);
            }
        }

        // "function:row" makes Qt Test run just this row in the child. The folders reach it
        // through its environment, and its main() leaves XDG_RUNTIME_DIR alone because the marker
        // variable is set too.
        QVERIFY(TestSupport::runTestFunctionInChild(
            QStringLiteral("privateFolderIsRefusedWhenOthersCanReachIt:") + QString::fromUtf8(QTest::currentDataTag()),
            {{QStringLiteral("XDG_RUNTIME_DIR"), base.path()}, {QStringLiteral("XDG_CACHE_HOME"), cache.path()},
                {QString::fromLatin1(privateFolderChild), QStringLiteral("1")}}));
    }

    void secondStartReachesTheFirstThroughAnOpenedFolder()
    {
        // The user opened the socket folder up (mode 0755) before either start: the
        // second still finds the first, and no other user could have placed a socket.
        const QByteArray folder = QFile::encodeName((runtimeFolder() + QStringLiteral("/dravik_raroz")));
        ::mkdir(folder.constData(), 0700);
        // The folder may already be there, so the result of mkdir() is not looked at; this call
        // sets the mode in either case and is the one that must succeed.
        QCOMPARE(::chmod(folder.constData(), 0755), 0);
        const QString appId = QStringLiteral("opened-folder");
        QtLocalPeer first(nullptr, appId);
        QVERIFY2(!first.isClient(), "the first start did not become the owner");
        QVERIFY2(first.isListening(), "the first start does not listen");
        // Built and asked only after first has become the owner, and first stays in scope, so
        // there is a live owner to find.
        QtLocalPeer second(nullptr, appId);
        QVERIFY2(second.isClient(), "a second start did not find the first");
        QVERIFY2(sendFromOtherThread(appId, QStringLiteral("MSG_SHOWMAINDIALOG")), "the message did not arrive");
    }

    void messagesArriveWhole_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << QString();
        QTest::newRow("arguments with a bar") << QStringLiteral("MSG_PARSEOPTIONS:[\"/usr/bin/x\",\"a|b\"]");
        // The last character takes two UTF-16 units but four UTF-8 bytes, so a length counted in
        // characters would cut this text short.
        QTest::newRow("non-ASCII") << QStringLiteral("Grüße, 你好, \U0001F600");
        QTest::newRow("largest allowed") << QString(QtLocalPeer::MaxMessageSize, QLatin1Char('x'));
    }

    void messagesArriveWhole()
    {
        QFETCH(QString, message);
        const QString appId = QStringLiteral("whole-") + QString::fromLatin1(QTest::currentDataTag());
        QtLocalPeer server(nullptr, appId);
        QVERIFY2(!server.isClient(), "the first peer did not become the owner");
        QVERIFY(server.isListening());
        QtLocalPeer probe(nullptr, appId);
        QVERIFY2(probe.isClient(), "a second peer did not see the owner alive");

        // Connected before anything is sent. The count below also catches a message delivered
        // twice.
        QSignalSpy received(&server, &QtLocalPeer::messageReceived);
        QVERIFY2(sendFromOtherThread(appId, message), "the message was not acknowledged");
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toString(), message);
    }

    void hostileFramesAreDropped_data()
    {
        QTest::addColumn<QByteArray>("firstWrite");
        QTest::addColumn<QByteArray>("secondWrite");
        QTest::addColumn<bool>("delivered");
        // The sizes are given because a C string would end at its first zero byte. Joined, the
        // writes are 00 00 00 02 "hi", with the length itself split in the middle.
        QTest::newRow("length in two writes") << QByteArray("\0\0", 2) << QByteArray("\0\2hi", 4) << true;
        // Read as a signed 32-bit number, these four bytes are -1.
        QTest::newRow("negative length") << lengthBytes(0xffffffffu) << QByteArray("xx") << false;
        // One byte over the limit, and that many bytes really follow, so the refusal cannot be put
        // down to missing data.
        QTest::newRow("over-large message") << lengthBytes(quint32(QtLocalPeer::MaxMessageSize) + 1)
                                            << QByteArray(QtLocalPeer::MaxMessageSize + 1, 'x') << false;
        // 2147483647 is the largest signed 32-bit value; adding even the four length bytes to it
        // in that type would overflow.
        QTest::newRow("largest signed length") << lengthBytes(0x7fffffffu) << QByteArray() << false;
        // Eight of the twelve bytes are kept: the length 8 and "comp". The other four never come,
        // so only the receive timeout can end this connection.
        QTest::newRow("message that never ends") << frame("complete").left(8) << QByteArray() << false;
    }

    void hostileFramesAreDropped()
    {
        QFETCH(QByteArray, firstWrite);
        QFETCH(QByteArray, secondWrite);
        QFETCH(bool, delivered);
        const QString appId = QStringLiteral("hostile-") + QString::fromLatin1(QTest::currentDataTag());
        QtLocalPeer server(nullptr, appId);
        QVERIFY(!server.isClient());
        server.setReceiveTimeout(200);
        QSignalSpy received(&server, &QtLocalPeer::messageReceived);

        QLocalSocket socket;
        // wait() notices only signals emitted after it is called. The server may already have hung
        // up by then, which is why the check below also accepts an unconnected state.
        QSignalSpy disconnected(&socket, &QLocalSocket::disconnected);
        socket.connectToServer(server.socketPath());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(firstWrite);
        QVERIFY(socket.flush() || socket.bytesToWrite() == 0);
        // The server lives in this thread and reads only when events run, so this gives it a
        // chance to see the first write alone.
        QCoreApplication::processEvents();
        // The result is not checked, since the server may already have closed the connection over
        // the first write.
        socket.write(secondWrite);
        socket.flush();

        // Whatever came, the server ends the connection: after "ack", or without a word.
        QVERIFY2(disconnected.wait(30000) || socket.state() == QLocalSocket::UnconnectedState,
            "the server kept a bad connection open");
        // Data received before the disconnection can still be read from the socket afterwards.
        const QByteArray answer = socket.readAll();
        QCOMPARE(answer == "ack", delivered);
        QCOMPARE(received.count(), delivered ? 1 : 0);
        if (delivered)
            QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("hi"));
    }

    void anotherUserIsRefused()
    {
        if (!TestSupport::runningAsRoot())
            QSKIP("switching to another user needs root");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        QVERIFY2(!setpriv.isEmpty(), "setpriv (util-linux) is needed");

        QtLocalPeer server(nullptr, QStringLiteral("other-user"));
        QVERIFY(!server.isClient());
        QSignalSpy received(&server, &QtLocalPeer::messageReceived);
        // Open the way to the socket, as a careless set-up would: the peer check alone
        // must keep the other user out.
        QVERIFY(QFile::setPermissions(runtimeFolder(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther));
        const QString folder = QFileInfo(server.socketPath()).path();
        // Another user needs search permission on each folder along the path and write permission
        // on the socket to connect on Linux; 0711 and 0666 grant just that.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(server.socketPath()).constData(), 0666), 0);

        QProcess child;
        // Standard error passes through to the test's own output, while standard output stays
        // captured for the comparison below.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The helper is this same program; main() sees the option and calls sendAsOtherUser()
        // instead of running the tests.
        child.start(setpriv,
            {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                QStringLiteral("--"), QCoreApplication::applicationFilePath(), QStringLiteral("--send-as-other-user"),
                server.socketPath()});
        // Waiting through the spy keeps the event loop running, so the server can deal with the
        // helper's connection meanwhile; waitForFinished() would block it.
        QSignalSpy finished(&child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QVERIFY(finished.wait(60000));
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        // Closed again before the comparisons, because a failed QCOMPARE returns from the function
        // at once.
        QFile::setPermissions(
            runtimeFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        const QByteArray childSaw = child.readAllStandardOutput().trimmed();
        // The wording matters: "not connected" would mean that the file permissions stopped the
        // helper and the peer check was never reached.
        QCOMPARE(childSaw, QByteArray("connected, no answer"));
        QCOMPARE(received.count(), 0);
    }
};

// As the other user: connect, send a message, report what came back.
static int sendAsOtherUser(const QString &socketPath)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(10000)) {
        // The outcome travels as text on standard output and the exit code is 0 either way; the
        // parent compares the text.
        std::printf("not connected: %s\n", qPrintable(socket.errorString()));
        return 0;
    }
    socket.write(frame("MSG_SHOWMAINDIALOG"));
    socket.waitForBytesWritten(10000);
    // No event loop runs here, so the socket moves on only inside the waitFor calls. Three bytes
    // are the length of "ack"; a closed connection ends the loop as well.
    while (socket.state() == QLocalSocket::ConnectedState && socket.bytesAvailable() < 3)
        socket.waitForReadyRead(10000);
    std::printf(socket.readAll() == "ack" ? "acknowledged\n" : "connected, no answer\n");
    return 0;
}

int main(int argc, char **argv)
{
    // Before any thread starts: another thread may read the environment at any time.
    if (!qEnvironmentVariableIsSet(privateFolderChild))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder()));
    QCoreApplication app(argc, argv);
    // Handled before Qt Test could see the option. The socket path comes as an argument because
    // this process has just been given a runtime folder of its own.
    if (argc == 3 && qstrcmp(argv[1], "--send-as-other-user") == 0)
        return sendAsOtherUser(QFile::decodeName(argv[2]));
    TestSingleInstance test;
    // The arguments are passed on so that a child started for one row runs that row alone.
    return QTest::qExec(&test, argc, argv);
}

#include "testsingleinstance.moc"
