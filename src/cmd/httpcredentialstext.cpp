#include "httpcredentialstext.h"

#include "creds/httpcredentialsaccessmanager.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

// Puts the command-line client's own User-Agent on every request that sets none.
class CmdAccessManager : public TBK::HttpCredentialsAccessManager
{
public:
    CmdAccessManager(const TBK::HttpCredentials *credentials, const QByteArray &userAgent)
        : TBK::HttpCredentialsAccessManager(credentials)
        , _userAgent(userAgent)
    { }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        if (!_userAgent.isEmpty() && !req.header(QNetworkRequest::UserAgentHeader).isValid())
            req.setHeader(QNetworkRequest::UserAgentHeader, _userAgent);
        return TBK::HttpCredentialsAccessManager::createRequest(op, req, outgoingData);
    }

private:
    const QByteArray _userAgent;
};

// The terminal mode saved while echo is off, for the signal handler that puts it
// back when the user breaks off the prompt with Ctrl+C.
struct termios savedMode;
volatile sig_atomic_t echoIsOff = 0;

void restoreEchoAndRaise(int sig)
{
    if (echoIsOff)
        tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    signal(sig, SIG_DFL);
    raise(sig);
}

/// Switches terminal echo off for its lifetime; does nothing when standard input
/// is not a terminal (a pipe or a file).
class ConsoleEchoGuard
{
public:
    ConsoleEchoGuard()
    {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedMode) != 0)
            return;
        struct termios quiet = savedMode;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        struct sigaction action = {};
        action.sa_handler = restoreEchoAndRaise;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &_oldInt);
        sigaction(SIGTERM, &action, &_oldTerm);
        sigaction(SIGHUP, &action, &_oldHup);
        echoIsOff = 1;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
            restore();
            return;
        }
        _active = true;
    }
    ~ConsoleEchoGuard()
    {
        if (_active) {
            restore();
            // The user's Enter was not echoed either.
            fputc('\n', stdout);
            fflush(stdout);
        }
    }
    ConsoleEchoGuard(const ConsoleEchoGuard &) = delete;
    ConsoleEchoGuard &operator=(const ConsoleEchoGuard &) = delete;

private:
    void restore()
    {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
        echoIsOff = 0;
        sigaction(SIGINT, &_oldInt, nullptr);
        sigaction(SIGTERM, &_oldTerm, nullptr);
        sigaction(SIGHUP, &_oldHup, nullptr);
    }

    bool _active = false;
    struct sigaction _oldInt = {};
    struct sigaction _oldTerm = {};
    struct sigaction _oldHup = {};
};

} // namespace

bool readConsoleLine(QString *line)
{
    QByteArray bytes;
    bool gotAnything = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        gotAnything = true;
        if (c == '\n')
            break;
        // A longer line is read to its end but not kept beyond the limit.
        if (bytes.size() < MaxConsoleLineLength)
            bytes.append(c);
    }
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    *line = QString::fromUtf8(bytes);
    return gotAnything;
}

QString queryPassword(const QString &user, bool *ok)
{
    ConsoleEchoGuard guard;
    fputs("Password for account with username ", stdout);
    fputs(user.toLocal8Bit().constData(), stdout);
    fputs(": ", stdout);
    fflush(stdout);
    QString password;
    const bool read = readConsoleLine(&password);
    if (ok)
        *ok = read;
    return password;
}

void HttpCredentialsText::askFromUser()
{
    _password = queryPassword(user());
    _ready = true;
    persist();
    emit asked();
}

TBK::HttpCredentialsAccessManager *HttpCredentialsText::makeAccessManager() const
{
    return new CmdAccessManager(this, _userAgent);
}
