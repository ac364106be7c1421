#include "logcapture.h"

#include <QLoggingCategory>

namespace {
LogCapture *current = nullptr;
QtMessageHandler passOn = nullptr;
} // namespace

LogCapture::LogCapture(const QString &filterRules)
{
    Q_ASSERT(!current);
    current = this;
    if (!filterRules.isEmpty()) {
        QLoggingCategory::setFilterRules(filterRules);
        _rulesSet = true;
    }
    _previous = qInstallMessageHandler(&LogCapture::handle);
    passOn = _previous;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(_previous);
    if (_rulesSet) {
        QLoggingCategory::setFilterRules(QString());
    }
    current = nullptr;
    passOn = nullptr;
}

int LogCapture::count(const QString &text) const
{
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
    if (current) {
        current->_messages.append(message);
    }
    if (passOn) {
        passOn(type, context, message);
    }
}
