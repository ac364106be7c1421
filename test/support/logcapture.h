#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

/// Collects every log message while it lives, passing each on to the handler that was
/// installed before; with @p filterRules, those logging rules are in force meanwhile (for
/// example "*.debug=true" to see everything). One at a time, made and read on the main
/// thread; messages from other threads (network, QML, pool) are taken as they come.
class LogCapture
{
public:
    explicit LogCapture(const QString &filterRules = QString());
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /// A copy: other threads may log while the test reads.
    QStringList messages() const;
    /// Messages that contain @p text.
    int count(const QString &text) const;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QtMessageHandler _previous = nullptr;
    bool _rulesSet = false;
    QStringList _messages;
};
