/*
 * Bridges POSIX signals into the Qt event loop with a socket pair. The handler, which may
 * interrupt the program anywhere, only writes the signal number as one byte and restores the
 * default action; a socket notifier then wakes readSignal() in the loop, which announces the quit
 * and asks for it. The pair is process-wide state, and its first descriptor doubles as the mark
 * that an instance owns the handlers.
 */
#include "quitsignals.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TBK {

namespace {
Q_LOGGING_CATEGORY(lcQuitSignals, "pellaris.gui.signals", QtInfoMsg)

// The socket pair the handler writes to: [0] written by the handler, [1] read in the loop.
int quitSignalsPipe[2] = {-1, -1};
constexpr int quitSignalsHandled[] = {SIGTERM, SIGINT};

extern "C" void quitSignalsHandler(int signalNumber)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: a full pipe already holds a request to quit.
    [[maybe_unused]] const auto written = ::write(quitSignalsPipe[0], &byte, 1);
    // A second signal ends the process at once, should the shut-down hang.
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
    errno = savedErrno;
}
} // namespace

QuitSignals::QuitSignals(QObject *parent)
    : QObject(parent)
{
    // A descriptor of 0 or more means another instance owns the pair; this one stays without a
    // notifier, so its destructor leaves that pair alone.
    if (quitSignalsPipe[0] >= 0) {
        qCWarning(lcQuitSignals) << "Quit signals are already handled";
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, quitSignalsPipe) != 0) {
        qCWarning(lcQuitSignals) << "No socket pair for quit signals:" << strerror(errno);
        quitSignalsPipe[0] = quitSignalsPipe[1] = -1;
        return;
    }
    // The reader is connected before the handlers go in, so a signal that comes at once already
    // has someone to read it.
    _notifier = new QSocketNotifier(quitSignalsPipe[1], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &QuitSignals::readSignal);

    struct sigaction action
    {
    };
    action.sa_handler = quitSignalsHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : quitSignalsHandled) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            qCWarning(lcQuitSignals) << "Cannot handle signal" << signalNumber << strerror(errno);
        }
    }
    qCInfo(lcQuitSignals) << "SIGTERM and SIGINT quit the program normally";
}

QuitSignals::~QuitSignals()
{
    if (!_notifier) {
        return;
    }
    // From here on the signals end the process as they did before.
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : quitSignalsHandled) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    // The notifier goes before the descriptors it watches are closed.
    delete _notifier;
    _notifier = nullptr;
    ::close(quitSignalsPipe[0]);
    ::close(quitSignalsPipe[1]);
    // Back at -1, a later instance can set itself up again.
    quitSignalsPipe[0] = quitSignalsPipe[1] = -1;
}

void QuitSignals::readSignal()
{
    unsigned char byte = 0;
    if (::read(quitSignalsPipe[1], &byte, 1) != 1) {
        return;
    }
    qCInfo(lcQuitSignals) << "Signal" << int(byte) << "received, quitting";
    emit quitRequested(byte);
    QCoreApplication::quit();
}

} // namespace TBK
