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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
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

// Logs hold user names, server addresses, file names and listings: their files are
// for the user alone, and no link planted in their place is followed.
int openPrivateFileForWriting(const QString &path)
{
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::fchmod(fd, 0600); // a file left by an earlier version may be wider
    return fd;
}

// A save file writes to what a link points to: a link found under the name of a
// file the logger writes is removed instead.
void removeIfLink(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(encoded.constData(), &st) == 0 && S_ISLNK(st.st_mode))
        ::unlink(encoded.constData());
}

// A folder for the user alone: created 0700. With tightenExisting, an existing folder
// of the user is made 0700 as well. Refused (false, with a warning unless quiet) when
// it is a link, not a folder, belongs to someone else or keeps wider rights. Callers
// holding the logger's mutex pass quiet: a warning would come back to the logger.
bool ensurePrivateFolder(const QString &path, bool tightenExisting, bool quiet = false)
{
    const QByteArray encoded = QFile::encodeName(path);
    bool created = false;
    if (::mkdir(encoded.constData(), 0700) == 0) {
        created = true;
    } else if (errno == ENOENT) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        created = ::mkdir(encoded.constData(), 0700) == 0;
    }
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (!quiet)
            qCWarning(lcLogger) << "Private folder refused, it is missing, a link or not a folder:" << path;
        return false;
    }
    struct stat st
    {
    };
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 077) != 0 && (created || tightenExisting)) {
        ok = ::fchmod(fd, 0700) == 0;
        st.st_mode &= ~mode_t(077);
    }
    if (ok && tightenExisting)
        ok = (st.st_mode & 077) == 0;
    ::close(fd);
    if (!ok && !quiet)
        qCWarning(lcLogger) << "Private folder refused, it belongs to another user or is open to others:" << path;
    return ok;
}

// Log files are named "<yyyyMMdd_HHmm>_pellaris.log.<n>" (".gz" once compressed; the
// older word "tamberly" too): ordered by their time stamp, then by their sequence
// number taken as a number. Other names go by their stamp alone; the keys make a
// total order whatever the folder holds.
bool logFileBefore(const QString &a, const QString &b)
{
    static const QRegularExpression rx(QStringLiteral(R"(^(.*?)_?(?:pellaris|tamberly)\.log\.(\d{1,9}))"));
    const auto key = [](const QString &name) {
        const auto m = rx.match(name);
        return m.hasMatch() ? std::make_tuple(m.captured(1), m.captured(2).toInt(), name)
                            : std::make_tuple(name, -1, name);
    };
    return key(a) < key(b);
}

// Compresses into a file beside the target that replaces it once complete, so that
// no half-written archive is ever left under the target's name.
bool compressLog(const QString &originalName, const QString &targetName)
{
    QFile original(originalName);
    if (!original.open(QIODevice::ReadOnly)) {
        return false;
    }
    removeIfLink(targetName);
    QSaveFile target(targetName);
    if (!target.open(QIODevice::WriteOnly)) {
        return false;
    }
    target.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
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
    // Another user's folder, or one open to others, could be read or fed links.
    if (!ensurePrivateFolder(path, true))
        return QString();
    return path;
}

QString Logger::crashLogPath()
{
    const QString folder = userTempPath();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/" DRAVIK_APPLICATION_NAME_GUI "-crash.log");
}

QString Logger::temporaryFolderLogDirPath()
{
    const QString folder = userTempPath();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/" DRAVIK_APPLICATION_NAME "-logdir");
}

QString Logger::redactedMessage(const QString &message)
{
    constexpr int tokenRun = 96;
    const auto isTokenChar = [](QChar c) {
        const ushort u = c.unicode();
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    };
    QString result;
    int copied = 0;
    for (int i = 0; i < message.size();) {
        if (!isTokenChar(message.at(i))) {
            ++i;
            continue;
        }
        int end = i;
        while (end < message.size() && isTokenChar(message.at(end))) {
            ++end;
        }
        if (end - i >= tokenRun) {
            result += message.midRef(copied, i - copied);
            result += QStringLiteral("<redacted>");
            copied = end;
        }
        i = end;
    }
    if (copied == 0) {
        return message;
    }
    result += message.midRef(copied);
    return result;
}

void Logger::doLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString msg = qFormatLogMessage(type, context, redactedMessage(message));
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
    if (_crashLogPath.isEmpty()) {
        return;
    }
    // Written aside and renamed into place; a link planted under its name goes first,
    // as the save file would write to what it points to.
    removeIfLink(_crashLogPath);
    QSaveFile logFile(_crashLogPath);
    if (!logFile.open(QIODevice::WriteOnly)) {
        return;
    }
    logFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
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
    // The file already written to stays open: opening it again would empty it (a later
    // start of the program hands its options, and so the same log file, to this one).
    if (_logstream && !_logToStdout && !name.isEmpty() && name == _logFileName) {
        return;
    }
    if (_logstream) {
        _logstream.reset();
        _logFile.close();
    }
    _logToStdout = false;
    // A closed file is no longer the current one: it must not be taken for
    // the previous log of the next rotation.
    _logFileName.clear();
    if (name.isEmpty()) {
        return;
    }

    bool openSucceeded = false;
    if (name == QLatin1String("-")) {
        openSucceeded = _logFile.open(stdout, QIODevice::WriteOnly);
        _logToStdout = openSucceeded;
    } else {
        const int fd = openPrivateFileForWriting(name);
        openSucceeded = fd >= 0 && _logFile.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
        if (fd >= 0 && !openSucceeded) {
            ::close(fd);
        }
        // A file opened from a descriptor has no name of its own.
        _logFileName = name;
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
    return _logFileName;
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
        // A folder that cannot be made shows as the log file that cannot be opened.
        ensurePrivateFolder(_logDirectory, false, true);
    }

    // The current log is judged by its last message, not by its last flush:
    // buffered messages would otherwise vanish with a file taken for expired.
    if (_logstream) {
        _logstream->flush();
    }

    const QDateTime now = QDateTime::currentDateTime();
    const QString newLogName =
        QLocale::c().toString(now, QStringLiteral("yyyyMMdd_HHmm")) + QStringLiteral("_pellaris.log");

    QStringList files = dir.entryList({QStringLiteral("*tamberly.log.*")}, QDir::Files, QDir::Name) +
        dir.entryList({QStringLiteral("*pellaris.log.*")}, QDir::Files, QDir::Name);
    // Oldest first, so the last one is the newest: ".log.10" comes after ".log.9".
    std::sort(files.begin(), files.end(), logFileBefore);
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

    QString previousLog = _logToStdout ? QString() : _logFileName;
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
    if (dir.isEmpty() || !ensurePrivateFolder(dir, true)) {
        return;
    }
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
