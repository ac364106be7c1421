// dravik-devserver: runs the development server until SIGINT or SIGTERM.
#include "devserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <csignal>
#include <cstdio>
#include <pthread.h>

using namespace TBK;

namespace {
// Sixteen characters from the system's random source. The alphabet leaves out l, o, I, O, 0 and 1,
// which are easily misread when copied from the terminal.
QString randomPassword()
{
    // sizeof counts the closing NUL, hence the "- 1" below: 56 usable characters, and bounded(56)
    // yields indexes 0 to 55.
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString out;
    for (int i = 0; i < 16; ++i)
        out += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]);
    return out;
}
} // namespace

int main(int argc, char *argv[])
{
    // Block the stop signals before any server thread exists, so that they all inherit the
    // mask and the main thread alone receives them through sigwait().
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has already closed then fails with an error instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dravik-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Development WebDAV/OCS server for Dravik Derod (loopback only)."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on (0: any free port)."),
        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("Loopback address to bind."),
        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption dataOption(QStringLiteral("data-dir"),
        QStringLiteral("Folder that keeps files and metadata across restarts (default: a temporary folder)."),
        QStringLiteral("dir"));
    const QCommandLineOption userOption(QStringLiteral("user"),
        QStringLiteral("A user as name:password (repeatable; default: alice with a random password)."),
        QStringLiteral("name:password"));
    const QCommandLineOption httpsOption(QStringLiteral("https"),
        QStringLiteral("Serve HTTPS (self-signed certificate unless --cert/--key are given)."));
    const QCommandLineOption certOption(
        QStringLiteral("cert"), QStringLiteral("PEM certificate for HTTPS."), QStringLiteral("file"));
    const QCommandLineOption keyOption(
        QStringLiteral("key"), QStringLiteral("PEM private key for HTTPS."), QStringLiteral("file"));
    const QCommandLineOption tokenOption(QStringLiteral("admin-token"),
        QStringLiteral("Token of the admin interface under /_devserver/ (default: random)."), QStringLiteral("token"));
    const QCommandLineOption capabilityOption(QStringLiteral("capability"),
        QStringLiteral("Set a capability, e.g. dav/chunking=\"1.0\" (value in JSON; repeatable)."),
        QStringLiteral("path=json"));
    const QCommandLineOption versionOption(
        QStringLiteral("server-version"), QStringLiteral("Version the server reports."), QStringLiteral("version"));
    const QCommandLineOption maintenanceOption(
        QStringLiteral("maintenance"), QStringLiteral("Start in maintenance mode."));
    const QCommandLineOption ignoreCaseOption(QStringLiteral("ignore-case"),
        QStringLiteral("Store names without regard to (ASCII) letter case, as some servers do (for a data folder "
                       "the server makes)."));
    parser.addOptions({portOption, hostOption, dataOption, userOption, httpsOption, certOption, keyOption, tokenOption,
        capabilityOption, versionOption, maintenanceOption, ignoreCaseOption});
    // Prints the help or an error and exits by itself on --help or an unknown option, so the code
    // below sees only options that parsed.
    parser.process(app);

    DevServerOptions options;
    options.port = quint16(parser.value(portOption).toUInt());
    options.host = parser.value(hostOption);
    options.dataDir = parser.value(dataOption);
    // --cert alone is enough to turn HTTPS on; the check below then makes sure that its key came
    // with it.
    options.https = parser.isSet(httpsOption) || parser.isSet(certOption);
    options.certFile = parser.value(certOption);
    options.keyFile = parser.value(keyOption);
    options.adminToken = parser.value(tokenOption).toUtf8();
    options.ignoreCase = parser.isSet(ignoreCaseOption);
    if (parser.isSet(versionOption))
        options.serverVersion = parser.value(versionOption);
    // True when exactly one of the two is given. Both empty passes, as does a full pair. Bad
    // arguments exit with 2, a server that fails to start with 1.
    if (options.certFile.isEmpty() != options.keyFile.isEmpty()) {
        fprintf(stderr, "--cert and --key go together\n");
        return 2;
    }

    DevServer server(options);
    // Passwords and the token are shown only when the server made them up; ones given on
    // the command line are known to whoever started it and stay off the screen.
    QList<QPair<QString, QString>> users;
    for (const QString &arg : parser.values(userOption)) {
        // The first colon separates, so a password may hold colons itself: "bob:a:b" is user bob
        // with password "a:b". A result of 0 is an empty name and -1 a missing colon; both are
        // refused.
        const int colon = arg.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            // Not echoed: the text may hold a password.
            fprintf(stderr, "--user needs name:password\n");
            return 2;
        }
        users.append({arg.left(colon), arg.mid(colon + 1)});
    }
    // Must be read before alice is appended, since the list is never empty afterwards. The output
    // below uses it to decide whether passwords are shown.
    const bool generatedUser = users.isEmpty();
    if (generatedUser)
        users.append({QStringLiteral("alice"), randomPassword()});
    for (const auto &u : users)
        server.addUser(u.first, u.second);
    for (const QString &arg : parser.values(capabilityOption)) {
        const int eq = arg.indexOf(QLatin1Char('='));
        QJsonParseError err;
        // The value is wrapped in an array so that a bare string, number or boolean parses as a
        // whole document too. For dav/chunking="1.0" the text becomes ["1.0"], and at(0) below
        // takes the string out again.
        const QJsonDocument doc = QJsonDocument::fromJson("[" + arg.mid(eq + 1).toUtf8() + "]", &err);
        // Checked only after parsing: with no "=" eq is -1 and mid(0) merely parses the whole
        // argument, which is then refused here together with an empty path.
        if (eq <= 0 || err.error != QJsonParseError::NoError) {
            fprintf(stderr, "--capability needs path=json, got %s\n", qPrintable(arg));
            return 2;
        }
        // The path is split at slashes and empty parts are dropped, so "/dav//chunking" means the
        // same as "dav/chunking".
        server.setCapability(arg.left(eq).split(QLatin1Char('/'), Qt::SkipEmptyParts), doc.array().at(0));
    }
    server.setMaintenanceMode(parser.isSet(maintenanceOption));

    QString error;
    if (!server.start(&error)) {
        fprintf(stderr, "dravik-devserver: %s\n", qPrintable(error));
        return 1;
    }
    // The address comes from the running server, not from the options, because port 0 leaves the
    // choice of the port open until start() has succeeded.
    printf("Dravik development server listening on %s\n", qPrintable(server.url().toString()));
    printf("data folder: %s\n", qPrintable(server.dataDir()));
    if (options.https)
        printf("certificate: %s/server-cert.pem\n", qPrintable(server.dataDir()));
    if (!server.pushUrl().isEmpty())
        printf("push notifications: %s\n", qPrintable(server.pushUrl().toString()));
    // A generated password fills the two middle slots of the format; for users from the command
    // line both are empty strings and only the name and the WebDAV address appear.
    for (const auto &u : users) {
        printf("user %s%s%s  WebDAV: %s\n", qPrintable(u.first), generatedUser ? " password " : "",
            generatedUser ? qPrintable(u.second) : "", qPrintable(server.davUrl(u.first).toString()));
    }
    if (options.adminToken.isEmpty())
        printf("admin token: %s (header X-Devserver-Token, under %s_devserver/)\n", server.adminToken().constData(),
            qPrintable(server.url().toString()));
    // Output to a pipe or file is buffered in full, and the wait below may last for hours. Without
    // the flush a script that started the server would not see the address or the generated
    // password.
    fflush(stdout);

    int sig = 0;
    // The main thread runs no event loop; it sleeps here until one of the blocked signals is
    // pending. sigwait() takes the signal without running a handler, so stop() runs as ordinary
    // code, free of the limits on signal handlers.
    sigwait(&stopSignals, &sig);
    printf("stopping on signal %d\n", sig);
    server.stop();
    return 0;
}
