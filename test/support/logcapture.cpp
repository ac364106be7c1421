/*
 * Puts a static function in as Qt's message handler, which reaches the living object through
 * `current` and the earlier handler through `passOn`. A file-level mutex guards the collected
 * messages, since the logging thread may not be the reading one.
 */
#include "logcapture.h"

#include <QLoggingCategory>
#include <QMutex>

namespace {
// Guards `current` and its messages: any thread may log at any time.
QMutex logCaptureLock;
LogCapture *current = nullptr;
QtMessageHandler passOn = nullptr;
} // namespace

LogCapture::LogCapture(const QString &filterRules)
{
    {
        QMutexLocker locker(&logCaptureLock);
        Q_ASSERT(!current);
        current = this;
    }
    if (!filterRules.isEmpty()) {
        QLoggingCategory::setFilterRules(filterRules);
        _rulesSet = true;
    }
    _previous = qInstallMessageHandler(&LogCapture::handle);
    passOn = _previous;
}

LogCapture::~LogCapture()
{
    // The earlier handler goes back before `current` is cleared, so new messages already bypass
    // this object while it goes.
    qInstallMessageHandler(_previous);
    if (_rulesSet) {
        QLoggingCategory::setFilterRules(QString());
    }
    QMutexLocker locker(&logCaptureLock);
    current = nullptr;
    passOn = nullptr;
}

QStringList LogCapture::messages() const
{
    QMutexLocker locker(&logCaptureLock);
    return _messages;
}

int LogCapture::count(const QString &text) const
{
    QMutexLocker locker(&logCaptureLock);
    int n = 0;
    for (const auto &message : _messages) {
        if (message.contains(text)) {
            ++n;
        }
    }
    return n;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QtMessageHandler next = nullptr;
    {
        QMutexLocker locker(&logCaptureLock);
        if (current) {
            current->_messages.append(message);
        }
        // Copied under the lock but called after its release, so a slow handler holds up neither
        // other logging threads nor messages().
        next = passOn;
    }
    if (next) {
        next(type, context, message);
    }
}
