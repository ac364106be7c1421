#pragma once

#include "vedurazerlib.h"

#include <QFile>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTextStream>
#include <QVector>

#include <memory>

namespace TBK {

/**
 * The process-wide sink of every log message: writes the current log file,
 * rotates and compresses log files, keeps the last messages for the crash log
 * and republishes every message for the log window.
 */
class VEDURAZER_EXPORT Logger : public QObject
{
    Q_OBJECT
public:
    static Logger *instance();

    void doLog(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // "-" logs to standard output, an empty name closes the log file.
    void setLogFile(const QString &name);
    QString logFile() const;
    bool isLoggingToFile() const;

    void setLogDir(const QString &dir);
    QString logDir() const;
    void setLogExpire(int expireHours);
    void setLogFlush(bool flush);
    void setLogDebug(bool debug);
    bool logDebug() const;

    void setLogRules(const QSet<QString> &rules);
    void addLogRule(const QSet<QString> &rules);
    void removeLogRule(const QSet<QString> &rules);
    QSet<QString> logRules() const { return _logRules; }

    void setupTemporaryFolderLogDir();
    void disableTemporaryFolderLogDir();
    static QString temporaryFolderLogDirPath();
    bool isTemporaryFolderLogDirEnabled() const { return _temporaryFolderLogDir; }

    // The crash log and the temporary log folder live in a folder only the
    // user can read, never at guessable names in the shared temporary folder.
    static QString userTempPath();
    /// The message with every run of 96 or more ASCII letters and digits replaced: the
    /// shape of one-time tokens (edit-locally links carry 128), which network requests
    /// put into paths and so into many log lines. Checksums (at most 64) stay.
    static QString redactedMessage(const QString &message);
    static QString crashLogPath();

    void postGuiLog(const QString &title, const QString &message);
    void postGuiMessage(const QString &title, const QString &message);

    // Messages written to a log file before it is rotated.
    static constexpr qint64 MaxLogLinesCount = 50000;
    static constexpr int CrashLogSize = 20;

signals:
    void logWindowLog(const QString &message);
    void guiLog(const QString &title, const QString &message);
    void guiMessage(const QString &title, const QString &message);

public slots:
    void enterNextLogFile();

private:
    Logger();
    ~Logger() override;

    // Steps that run with _mutex held; they never lock it again.
    void closeNoLock();
    void dumpCrashLogNoLock();
    void setLogFileNoLock(const QString &name);
    void enterNextLogFileNoLock();
    void emitPendingOpenError();

    QFile _logFile;
    bool _doFileFlush = false;
    int _logExpire = 0;
    bool _logDebug = false;
    std::unique_ptr<QTextStream> _logstream;
    mutable QMutex _mutex;
    QString _logDirectory;
    bool _temporaryFolderLogDir = false;
    QSet<QString> _logRules;
    QVector<QString> _crashLog;
    int _crashLogIndex = 0;

    bool _logToStdout = false;
    QString _crashLogPath; // empty when the private cache folder was refused
    QString _logFileName; // the current log file's name, empty for none or standard output
    QString _pendingOpenError; // name of a log file that could not be opened
};

} // namespace TBK
