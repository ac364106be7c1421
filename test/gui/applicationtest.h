#pragma once

// The GUI program started as a process, as a user starts it, by the tests of its start-up:
// one desktop session's private folders, what a running instance logs, and an account set
// up from the command line.

#include "accountsetupcommandlinemanager.h"
#include "application.h"
#include "commandlineoptions.h"
#include "config/theme.h"
#include "devserver.h"
#include "guiprocess.h"
#include "privatebus.h"
#include "qtlocalpeer.h"
#include "screenshot.h"
#include "tinyhttpserver.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtEndian>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

namespace ApplicationTest {

constexpr int processTimeoutMs = 60000;

// One set of private folders, as one user's desktop session has.
struct Session : TBK::GuiTest::ProgramSession
{
    Session()
        : TBK::GuiTest::ProgramSession(QStringLiteral(GUI_PATH))
    { }

    QString syncFolder() const { return home.filePath(QStringLiteral("Sync")); }

    QString socketPath() const
    {
        return home.filePath(QStringLiteral("runtime/dravik_raroz/")) +
            SharedTools::QtLocalPeer::peerNameForId(TBK::Theme::instance()->appName());
    }
};

// Everything a running first instance has written to its standard output (its log
// with "--logfile -") so far.
struct LogReader
{
    QProcess *process;
    QString text;

    bool waitFor(const QString &needle)
    {
        QElapsedTimer timer;
        timer.start();
        // What an event loop has already read in comes first: waitForReadyRead() waits for
        // more, which a program that has said its line may never write.
        text += QString::fromUtf8(process->readAllStandardOutput());
        while (!text.contains(needle)) {
            if (process->state() != QProcess::Running && process->bytesAvailable() == 0)
                return false;
            if (timer.hasExpired(processTimeoutMs))
                return false;
            process->waitForReadyRead(1000);
            text += QString::fromUtf8(process->readAllStandardOutput());
        }
        return true;
    }

    /// What the process has written so far, without waiting: for QTRY_* loops, which
    /// keep this process's own servers running.
    const QString &poll()
    {
        text += QString::fromUtf8(process->readAllStandardOutput());
        return text;
    }
};

// The text of every log file in `folder`.
inline QString logsIn(const QString &folder)
{
    QString text;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*_pellaris.log.*")}, QDir::Files, QDir::Name)) {
        if (name.endsWith(QLatin1String(".gz"))) {
            // A log the program rotated away (a forwarded --logexpire sets logging up anew).
            QProcess gunzip;
            gunzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), dir.filePath(name)});
            if (gunzip.waitForFinished(processTimeoutMs))
                text += QString::fromUtf8(gunzip.readAllStandardOutput());
            continue;
        }
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// The development server with alice and a welcome file, and `session` set up from the
// command line (as a deployment script does) to sync her files to `localPath`
// (Session::syncFolder() when empty). With `issuedAppPassword`, the account signs in with
// an app password the server issued (one a remote wipe can be ordered for), given there.
// `extraArguments` go to the set-up's command line.
inline bool setUpSyncedAccount(TBK::DevServer &server, const Session &session, QString *error,
    QString localPath = QString(), QString *issuedAppPassword = nullptr, const QStringList &extraArguments = {})
{
    if (localPath.isEmpty())
        localPath = session.syncFolder();
    if (!server.start(error))
        return false;
    if (!server.addUser(QStringLiteral("alice"), QStringLiteral("app-password")) ||
        !server.putFile(QStringLiteral("alice"), QStringLiteral("welcome.txt"), "welcome")) {
        *error = QStringLiteral("the development server took no user or file");
        return false;
    }
    QString appPassword = QStringLiteral("app-password");
    if (issuedAppPassword) {
        appPassword = server.createAppPassword(QStringLiteral("alice"));
        *issuedAppPassword = appPassword;
    }
    const QStringList arguments =
        QStringList {QStringLiteral("--serverurl"), server.url().toString(), QStringLiteral("--userid"),
            QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("-"),
            QStringLiteral("--localdirpath"), localPath} +
        extraArguments;
    const auto setup = session.run(arguments, appPassword.toUtf8() + '\n');
    *error = setup.err;
    return setup.exitCode == 0;
}

// Waits until `done` holds, for as long as the `program` runs and `progress` grows at
// least once every `stallMs`: a busy machine sets many folders up slowly, a program that
// stopped working stops counting. Whether `done` came.
inline bool waitWhileProgressing(const std::function<bool()> &done, const std::function<int()> &progress,
    const QProcess &program, int stallMs = processTimeoutMs)
{
    int last = progress();
    QElapsedTimer still;
    still.start();
    QElapsedTimer asked;
    asked.start();
    while (!done()) {
        if (program.state() != QProcess::Running)
            return false;
        // `progress` may read a whole log: once a second is often enough.
        if (asked.elapsed() >= 1000) {
            asked.restart();
            const int now = progress();
            if (now != last) {
                last = now;
                still.restart();
            }
        }
        if (still.elapsed() > stallMs)
            return false;
        QTest::qWait(100);
    }
    return true;
}

// "--quit" from a later start ends the running `program` normally.
inline void quitAndWait(const Session &session, QProcess *program)
{
    QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
    QVERIFY(TBK::GuiTest::ended(program, processTimeoutMs));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 0);
}

// The file managers' sidebar entries of `session` (its GTK bookmarks file).
inline QString bookmarksFile(const Session &session)
{
    return session.home.filePath(QStringLiteral("config/gtk-3.0/bookmarks"));
}

// What a file holds; "(unreadable)" when it cannot be read.
inline QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// The windows of the window report at `report` (DRAVIK_WINDOW_REPORT); empty while none.
inline QJsonArray reportedWindows(const QString &report)
{
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

// The window titled `title` in the window report at `report`; empty while none shows.
inline QJsonObject reportedWindow(const QString &report, const QString &title)
{
    for (const auto &window : reportedWindows(report)) {
        if (window.toObject().value(QStringLiteral("title")).toString() == title)
            return window.toObject();
    }
    return {};
}

// The label named @p name of a reported window; empty when it shows none.
inline QJsonObject reportedLabel(const QJsonObject &window, const QString &name)
{
    for (const auto &label : window.value(QStringLiteral("labels")).toArray()) {
        if (label.toObject().value(QStringLiteral("name")).toString() == name)
            return label.toObject();
    }
    return {};
}

// The links the program opened in the browser, as DRAVIK_OPEN_EXTERNAL_RECORD wrote them.
inline QStringList openedLinks(const QString &record)
{
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The roles of a reported window's buttons, by their texts.
inline QMap<QString, QString> buttonRoles(const QJsonObject &window)
{
    QMap<QString, QString> roles;
    for (const auto &button : window.value(QStringLiteral("buttons")).toArray())
        roles.insert(button.toObject().value(QStringLiteral("text")).toString().remove(QLatin1Char('&')),
            button.toObject().value(QStringLiteral("role")).toString());
    return roles;
}

// What xdotool prints, with its exit code; -2 when it could not run.
inline int xdotool(const QStringList &arguments, QString *out = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(processTimeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return -2;
    if (out)
        *out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return process.exitCode();
}

// An empty log file last written two hours ago: one "--logexpire 1" removes.
inline bool makeTwoHourOldLog(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    const auto twoHoursAgo = QDateTime::currentDateTime().addSecs(-2 * 3600).toSecsSinceEpoch();
    struct utimbuf times
    {
        twoHoursAgo, twoHoursAgo
    };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

inline QString expectedHintLine()
{
    return QStringLiteral("Try 'dravik_raroz --help' for more information");
}

// A second start hands its options to the first instance, whose log `log` reads, and
// "--quit" then ends that one.
inline void reachAndQuit(const Session &session, LogReader &log)
{
    const auto second = session.run({QStringLiteral("--background")});
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    QVERIFY2(log.waitFor(QStringLiteral("Options from another start of the program")), qPrintable(log.text));
    QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
    QVERIFY(TBK::GuiTest::ended(log.process, processTimeoutMs));
    QCOMPARE(log.process->exitCode(), 0);
}

// A message as a later start sends it, straight onto the first instance's socket.
inline bool sendRaw(const Session &session, const QString &message)
{
    QLocalSocket socket;
    socket.connectToServer(session.socketPath());
    if (!socket.waitForConnected(processTimeoutMs))
        return false;
    const QByteArray payload = message.toUtf8();
    char length[4];
    qToBigEndian<quint32>(quint32(payload.size()), length);
    socket.write(length, 4);
    socket.write(payload);
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(processTimeoutMs)) { }
    while (socket.bytesAvailable() < 3 && socket.waitForReadyRead(processTimeoutMs)) { }
    return socket.read(3) == "ack";
}

} // namespace ApplicationTest
