#include "config/logger.h"

#include "dravikversion.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <zlib.h>

#include <cstdio>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcLogger, "pellaris.sync.logger", QtInfoMsg)

const char messagePattern[] = "%{time yyyy-MM-dd hh:mm:ss:zzz} [ %{type} %{category} %{file}:%{line} ]"
                              "%{if-debug}\t[ %{function} ]%{endif}:\t%{message}";
const QString debugRule = QStringLiteral("pellaris.*.debug=true");
constexpr int expireTemporaryLogDirAfterHours = 4;
constexpr qint64 compressionBlockSize = 1024 * 1024;

// Messages written since the last automatic rotation; guarded by the logger's mutex.
qint64 linesCounter = 0;

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    TBK::Logger::instance()->doLog(type, context, message);
}

// Compresses into a file beside the target that replaces it once complete, so that
// no half-written archive is ever left under the target's name.
bool compressLog(const QString &originalName, const QString &targetName)
{
    QFile original(originalName);
    if (!original.open(QIODevice::ReadOnly)) {
        return false;
    }
    QSaveFile target(targetName);
    if (!target.open(QIODevice::WriteOnly)) {
        return false;
    }
    // zlib closes the descriptor it is given; the save file keeps its own.
    const int fd = ::dup(target.handle());
    gzFile compressed = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
    if (!compressed) {
        if (fd >= 0) {
            ::close(fd);
        }
        target.cancelWriting();
        target.commit();
        return false;
    }
    bool ok = true;
    while (!original.atEnd()) {
        const QByteArray data = original.read(compressionBlockSize);
        if (data.isEmpty() && original.error() != QFileDevice::NoError) {
            ok = false;
            break;
        }
        if (gzwrite(compressed, data.constData(), static_cast<unsigned>(data.size())) != data.size()) {
            ok = false;
            break;
        }
    }
    // A failed close may have lost buffered data: count it as a short write.
    if (gzclose(compressed) != Z_OK) {
        ok = false;
    }
    if (!ok) {
        target.cancelWriting();
    }
    // Not through FileSystem: this runs under the logger's lock, where nothing may log.
    return target.commit() && ok;
}

} // namespace

namespace TBK {

Logger *Logger::instance()
{
    static Logger logger;
    return &logger;
}

Logger::Logger()
    : QObject(nullptr)
{
    _crashLog.resize(CrashLogSize);
    _crashLogPath = crashLogPath();
    qSetMessagePattern(QString::fromLatin1(messagePattern));
    qInstallMessageHandler(messageHandler);
}

Logger::~Logger()
{
    QMutexLocker lock(&_mutex);
    if (_logstream) {
        _logstream->flush();
    }
    qInstallMessageHandler(nullptr);
    _logstream.reset();
    _logFile.close();
}

QString Logger::userTempPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/.cache");
    }
    const QString path = base + QStringLiteral("/" DRAVIK_APPLICATION_NAME);
    QDir().mkpath(path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QString Logger::crashLogPath()
{
    return userTempPath() + QStringLiteral("/" DRAVIK_APPLICATION_NAME_GUI "-crash.log");
}

QString Logger::temporaryFolderLogDirPath()
{
    return userTempPath() + QStringLiteral("/" DRAVIK_APPLICATION_NAME "-logdir");
}

void Logger::doLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString msg = qFormatLogMessage(type, context, message);
    {
        QMutexLocker lock(&_mutex);
        if (linesCounter >= MaxLogLinesCount) {
            linesCounter = 0;
            // Only files in a log directory rotate: standard output, or a file
            // given by name without a directory, would otherwise just stop.
            if (!_logDirectory.isEmpty() && !_logToStdout) {
                if (_logstream) {
                    _logstream->flush();
                }
                closeNoLock();
                enterNextLogFileNoLock();
            }
        }
        ++linesCounter;
        _crashLogIndex = (_crashLogIndex + 1) % CrashLogSize;
        _crashLog[_crashLogIndex] = msg;
        if (_logstream) {
            *_logstream << msg << '\n';
            if (_doFileFlush) {
                _logstream->flush();
            }
        }
        if (type == QtFatalMsg) {
            closeNoLock();
            Utility::crash();
        }
    }
    emitPendingOpenError();
    emit logWindowLog(msg);
}

void Logger::closeNoLock()
{
    dumpCrashLogNoLock();
    if (_logstream) {
        _logstream->flush();
        _logFile.close();
        _logstream.reset();
    }
}

void Logger::dumpCrashLogNoLock()
{
    QSaveFile logFile(_crashLogPath);
    if (!logFile.open(QIODevice::WriteOnly)) {
        return;
    }
    QTextStream out(&logFile);
    for (int i = 1; i <= CrashLogSize; ++i) {
        out << _crashLog[(_crashLogIndex + i) % CrashLogSize] << '\n';
    }
    out.flush();
    logFile.commit();
}

void Logger::setLogFile(const QString &name)
{
    {
        QMutexLocker lock(&_mutex);
        setLogFileNoLock(name);
    }
    emitPendingOpenError();
}

void Logger::setLogFileNoLock(const QString &name)
{
    if (_logstream) {
        _logstream.reset();
        _logFile.close();
    }
    _logToStdout = false;
    // A closed file is no longer the current one: it must not be taken for
    // the previous log of the next rotation.
    _logFile.setFileName(QString());
    if (name.isEmpty()) {
        return;
    }

    bool openSucceeded = false;
    if (name == QLatin1String("-")) {
        openSucceeded = _logFile.open(stdout, QIODevice::WriteOnly);
        _logToStdout = openSucceeded;
    } else {
        _logFile.setFileName(name);
        openSucceeded = _logFile.open(QIODevice::WriteOnly);
    }

    if (!openSucceeded) {
        // Reported once the mutex is released: a receiver may well log.
        _pendingOpenError = name;
        return;
    }
    _logstream = std::make_unique<QTextStream>(&_logFile);
    _logstream->setCodec("UTF-8");
}

void Logger::emitPendingOpenError()
{
    QString name;
    {
        QMutexLocker lock(&_mutex);
        if (_pendingOpenError.isEmpty()) {
            return;
        }
        name = std::exchange(_pendingOpenError, QString());
    }
    emit guiMessage(tr("Error"),
        tr("<nobr>File \"%1\"<br/>cannot be opened for writing.<br/><br/>"
           "The log output <b>cannot</b> be saved!</nobr>")
            .arg(name));
}

QString Logger::logFile() const
{
    QMutexLocker lock(&_mutex);
    return _logFile.fileName();
}

bool Logger::isLoggingToFile() const
{
    QMutexLocker lock(&_mutex);
    return _logstream != nullptr;
}

void Logger::setLogDir(const QString &dir)
{
    _logDirectory = dir;
}

QString Logger::logDir() const
{
    return _logDirectory;
}

void Logger::setLogExpire(int expireHours)
{
    _logExpire = expireHours;
}

void Logger::setLogFlush(bool flush)
{
    _doFileFlush = flush;
}

void Logger::setLogDebug(bool debug)
{
    const QSet<QString> rules = {debugRule};
    if (debug) {
        addLogRule(rules);
    } else {
        removeLogRule(rules);
    }
    _logDebug = debug;
}

bool Logger::logDebug() const
{
    return _logDebug;
}

void Logger::setLogRules(const QSet<QString> &rules)
{
    _logRules = rules;
    QString tmp;
    for (const auto &rule : rules) {
        tmp += rule + QLatin1Char('\n');
    }
    qCDebug(lcLogger) << tmp;
    QLoggingCategory::setFilterRules(tmp);
}

void Logger::addLogRule(const QSet<QString> &rules)
{
    setLogRules(_logRules + rules);
}

void Logger::removeLogRule(const QSet<QString> &rules)
{
    setLogRules(_logRules - rules);
}

void Logger::enterNextLogFile()
{
    {
        QMutexLocker lock(&_mutex);
        enterNextLogFileNoLock();
    }
    emitPendingOpenError();
}

void Logger::enterNextLogFileNoLock()
{
    if (_logDirectory.isEmpty()) {
        return;
    }

    QDir dir(_logDirectory);
    if (!dir.exists()) {
        dir.mkpath(QStringLiteral("."));
    }

    // The current log is judged by its last message, not by its last flush:
    // buffered messages would otherwise vanish with a file taken for expired.
    if (_logstream) {
        _logstream->flush();
    }

    const QDateTime now = QDateTime::currentDateTime();
    const QString newLogName =
        QLocale::c().toString(now, QStringLiteral("yyyyMMdd_HHmm")) + QStringLiteral("_pellaris.log");

    const QStringList files = dir.entryList({QStringLiteral("*tamberly.log.*")}, QDir::Files, QDir::Name) +
        dir.entryList({QStringLiteral("*pellaris.log.*")}, QDir::Files, QDir::Name);
    static const QRegularExpression rx(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(.*(pellaris|tamberly)\.log\.(\d+).*)")));

    int maxNumber = -1;
    for (const QString &name : files) {
        if (_logExpire > 0) {
            const QFileInfo info(dir.absoluteFilePath(name));
            if (info.lastModified().addSecs(60LL * 60 * _logExpire) < now) {
                dir.remove(name);
            }
        }
        const auto match = rx.match(name);
        if (name.startsWith(newLogName) && match.hasMatch()) {
            maxNumber = qMax(maxNumber, match.captured(2).toInt());
        }
    }

    QString previousLog = _logToStdout ? QString() : _logFile.fileName();
    setLogFileNoLock(dir.filePath(newLogName + QLatin1Char('.') + QString::number(maxNumber + 1)));

    // A fresh run compresses what the previous run left uncompressed.
    if (previousLog.isEmpty() && !files.isEmpty() && !files.last().endsWith(QLatin1String(".gz"))) {
        previousLog = dir.absoluteFilePath(files.last());
    }

    if (!previousLog.isEmpty()) {
        const QString compressedName = previousLog + QStringLiteral(".gz");
        // On failure the uncompressed log stays and nothing is left under the new name.
        if (compressLog(previousLog, compressedName)) {
            QFile::remove(previousLog);
        }
    }
}

void Logger::setupTemporaryFolderLogDir()
{
    const QString dir = temporaryFolderLogDirPath();
    if (!QDir().mkpath(dir)) {
        return;
    }
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setLogDebug(true);
    setLogExpire(expireTemporaryLogDirAfterHours);
    setLogDir(dir);
    _temporaryFolderLogDir = true;
}

void Logger::disableTemporaryFolderLogDir()
{
    if (!_temporaryFolderLogDir) {
        return;
    }
    enterNextLogFile();
    setLogDir(QString());
    setLogDebug(false);
    setLogFile(QString());
    _temporaryFolderLogDir = false;
}

void Logger::postGuiLog(const QString &title, const QString &message)
{
    emit guiLog(title, message);
}

void Logger::postGuiMessage(const QString &title, const QString &message)
{
    emit guiMessage(title, message);
}

} // namespace TBK
