// The GUI program against a server whose pictures cost the decoder time: ROWS activities,
// each with an icon and a preview of its own address (so that nothing comes from a
// cache), every picture and the user's avatar answered with the same costly picture. The
// program runs as a user starts it (its command-line set-up first, then the program
// itself, with a fresh home); the file manager's socket is asked for the version twice a
// second meanwhile, and the program's /proc status is read. Prints the answers' times
// (the slowest, how many took over a second), the program's peak memory (VmHWM) and how
// many pictures the server sent.
//
// Usage: guipicturesbench <program> [picture] [rows] [seconds]
//   picture: jpeg100 (4096 x 4096, 100 scans that each pass over every block; the
//   default), jpeg16 (the same with 16 scans), png16 (16-bit PNG of 4096 a side), gif
//   (a GIF whose screen is 4096 a side), svg (a drawing of 4 MB of squares).
// Run through bench/gui-pictures/run.sh, which gives it an X server, a session bus and a
// keyring.
#include "activityhandler.h"
#include "devserver.h"
#include "guitestserver.h"
#include "picturebomb.h"
#include "procstatus.h"
#include "socketanswer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace TBK;

namespace {

const QString user = QStringLiteral("alice");

QByteArray picture(const QString &kind)
{
    if (kind == QLatin1String("jpeg16"))
        return PictureBomb::jpegRefinedScans(4096, 4096, 16);
    if (kind == QLatin1String("png16"))
        return PictureBomb::png(4096, 4096, 16);
    if (kind == QLatin1String("gif"))
        return PictureBomb::gif(4096, 4096);
    if (kind == QLatin1String("svg"))
        return PictureBomb::svgOfSquares(4 << 20);
    return PictureBomb::jpegRefinedScans(4096, 4096, 100);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        fprintf(stderr, "usage: %s <program> [jpeg100|jpeg16|png16|gif|svg] [rows] [seconds]\n", argv[0]);
        return 2;
    }
    const QString program = args.at(1);
    const QString kind = args.value(2, QStringLiteral("jpeg100"));
    const int rows = args.value(3, QStringLiteral("40")).toInt();
    const int seconds = args.value(4, QStringLiteral("60")).toInt();

    GuiTest::ServerWorld world;
    QString error;
    if (!world.startServer(&error)) {
        fprintf(stderr, "the development server did not start: %s\n", qPrintable(error));
        return 1;
    }
    DevServer &server = *world.server;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < rows; ++i) {
        const QString name = QStringLiteral("Photo %1.jpg").arg(i);
        server.activityApp().addActivity(user,
            QJsonObject {{QStringLiteral("app"), QStringLiteral("files")},
                {QStringLiteral("type"), QStringLiteral("file_changed")},
                {QStringLiteral("subject"), QStringLiteral("You changed %1").arg(name)},
                {QStringLiteral("icon"), QStringLiteral("/pictures/icon-%1.jpg").arg(i)},
                {QStringLiteral("link"), QStringLiteral("/index.php/apps/files/?dir=/")},
                {QStringLiteral("object_type"), QStringLiteral("files")},
                {QStringLiteral("object_id"), double(1000 + i)},
                {QStringLiteral("object_name"), QString(QLatin1Char('/') + name)},
                {QStringLiteral("previews"),
                    QJsonArray {QJsonObject {{QStringLiteral("link"), QStringLiteral("/index.php/apps/files/?dir=/")},
                        {QStringLiteral("source"), QStringLiteral("/pictures/preview-%1.jpg").arg(i)},
                        {QStringLiteral("mimeType"), QStringLiteral("image/jpeg")},
                        {QStringLiteral("fileId"), double(1000 + i)}, {QStringLiteral("view"), QStringLiteral("files")},
                        {QStringLiteral("isMimeTypeIcon"), false}, {QStringLiteral("filename"), name}}}},
                {QStringLiteral("datetime"), now.addSecs(-60 * i).toString(Qt::ISODate)}});
    }
    // A fresh home, as a new user has.
    QTemporaryDir home(QStringLiteral("/tmp/dravik-guipictures-XXXXXX"));
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    for (const auto &[name, folder] : {std::pair {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
             {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "runtime"}})
        env.insert(QString::fromLatin1(name), home.filePath(QString::fromLatin1(folder)));
    env.insert(QStringLiteral("DRAVIK_REGISTRY_HKCU"), home.filePath(QStringLiteral("registry/hkcu.json")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));

    QProcess setUp;
    setUp.setProcessEnvironment(env);
    setUp.setProcessChannelMode(QProcess::MergedChannels);
    setUp.start(program,
        {QStringLiteral("--serverurl"), server.url().toString(), QStringLiteral("--userid"), user,
            QStringLiteral("--apppassword"), QStringLiteral("-"), QStringLiteral("--localdirpath"),
            home.filePath(QStringLiteral("Sync"))});
    setUp.write(server.createAppPassword(user).toUtf8() + '\n');
    setUp.closeWriteChannel();
    if (!QTest::qWaitFor([&setUp] { return setUp.state() == QProcess::NotRunning; }, 60000) || setUp.exitCode() != 0) {
        fprintf(stderr, "the set-up failed:\n%s\n", setUp.readAll().constData());
        setUp.kill();
        return 1;
    }

    // The pictures turn costly once the account is set up.
    const QString picturePaths = QStringLiteral("/pictures/.*|/remote\\.php/dav/avatars/.*");
    DevServerFault costly;
    costly.verb = "GET";
    costly.pathPattern = picturePaths;
    costly.count = -1;
    costly.status = 200;
    costly.body = picture(kind);
    costly.contentType = "image/jpeg";
    server.addFault(costly);
    const auto picturesSent = [&server, &picturePaths] {
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(picturePaths));
        const auto log = server.requestLog();
        return int(std::count_if(log.cbegin(), log.cend(), [&pattern](const DevServerRequestRecord &r) {
            return r.status == 200 && pattern.match(r.path).hasMatch();
        }));
    };

    QProcess gui;
    gui.setProcessEnvironment(env);
    gui.setProcessChannelMode(QProcess::MergedChannels);
    gui.setStandardOutputFile(home.filePath(QStringLiteral("program.out")));
    gui.start(program, QStringList());
    const QString socketPath = home.filePath(QStringLiteral("runtime/dravik_raroz/socketapi"));
    if (!gui.waitForStarted(60000) || !QTest::qWaitFor([&] { return QFile::exists(socketPath); }, 60000)) {
        fprintf(stderr, "the program did not start\n");
        gui.kill();
        return 1;
    }
    const QString status = QStringLiteral("/proc/%1/status").arg(gui.processId());

    printf("%d rows of %s (%d bytes a picture), the socket asked twice a second for %d s\n", rows, qPrintable(kind),
        int(costly.body.size()), seconds);
    // The program's start is not measured: the first answer comes once it is up.
    const qint64 firstAnswerMs = socketAnswerMs(socketPath, 60000);
    printf("socket: first answer after %lld ms\n", firstAnswerMs);
    qint64 slowest = 0;
    qint64 slowestAtMs = 0;
    int answers = 0;
    int overASecond = 0;
    int unanswered = 0;
    QElapsedTimer overall;
    overall.start();
    while (overall.elapsed() < seconds * 1000 && gui.state() == QProcess::Running) {
        QElapsedTimer turn;
        turn.start();
        const qint64 answerMs = socketAnswerMs(socketPath, 30000);
        if (answerMs < 0) {
            ++unanswered;
        } else {
            ++answers;
            if (answerMs > slowest) {
                slowest = answerMs;
                slowestAtMs = overall.elapsed();
            }
            overASecond += answerMs > 1000 ? 1 : 0;
        }
        QTest::qWait(int(qMax<qint64>(0, 500 - turn.elapsed())));
    }
    const qint64 held = procStatusFigure(status, "VmHWM");
    printf("pictures sent: %d\n", picturesSent());
    printf("socket: then %d answers, the slowest after %lld ms (asked %.1f s in), %d after more than a second, %d "
           "unanswered\n",
        answers, slowest, slowestAtMs / 1000.0, overASecond, unanswered);
    printf("program: peak memory (VmHWM) %lld MB\n", held >> 20);

    gui.terminate();
    if (!gui.waitForFinished(30000)) {
        gui.kill();
        gui.waitForFinished();
    }
    return held > 0 ? 0 : 1;
}
