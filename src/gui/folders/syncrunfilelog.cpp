/*
 * Appends the course of a folder's sync runs to a text file. start() chooses the file, rotates it
 * if it is too large and writes the start marker; items and laps follow through the same stream,
 * and finish() writes the last marker and detaches the stream. The stream's device is the shared
 * state: while there is none, the other writers return without a trace. The folder path on the
 * first line is more than a heading, since logFileFor() reads it back to tell whose file it is.
 */
#include "folders/syncrunfilelog.h"

#include "base/guiclock.h"
#include "filesystembase.h"
#include "items/syncfileitem.h"

#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>

namespace TBK {

Q_LOGGING_CATEGORY(lcSyncRunFileLog, "pellaris.gui.folder.runlog", QtInfoMsg)

namespace {
// A first line longer than any path is not a folder path: it is not read further.
constexpr qint64 maxFirstLineLength = 64 * 1024;

// A file that cannot be read gives an empty string, which equals no real folder path, so
// logFileFor() moves on to another name. The line end is cut off because the result is compared
// with the path as a whole.
QString readFirstLine(const QString &fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) {
        return QString();
    }
    QByteArray line = f.readLine(maxFirstLineLength);
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    return QString::fromUtf8(line);
}

// Names and error texts come from the server and the disk: a line break in one would
// start a line of its own that reads like a marker or another item.
QString oneLine(QString text)
{
    // Each break becomes one space, so "a\r\nb" is written with two spaces between the letters.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

QString oneLine(const QByteArray &text)
{
    return oneLine(QString::fromUtf8(text));
}
} // namespace

SyncRunFileLog::SyncRunFileLog() = default;
SyncRunFileLog::~SyncRunFileLog() = default;

QString SyncRunFileLog::dateTimeStr()
{
    return GuiClock::currentDateTimeUtc().toString(Qt::ISODate);
}

// The name starts with the last component before the trailing slash. For "/home/u/Cloud/" the
// tries are Cloud_sync.log, u_Cloud_sync.log, home_u_Cloud_sync.log and _home_u_Cloud_sync.log,
// then _home_u_Cloud_1_sync.log, with one more "_1" for each further try. The first name that is
// free, or whose file starts with this folder's path, is taken.
QString SyncRunFileLog::logFileFor(const QString &dir, const QString &folderPath)
{
    const QStringList parts = folderPath.split(QLatin1Char('/'));
    const int n = parts.size();
    QString baseName = n >= 2 ? parts.at(n - 2) : QString();
    QString file = dir + QLatin1Char('/') + baseName + QStringLiteral("_sync.log");
    int depth = 2;
    int index = n - 2;
    // Another folder with the same name owns the file: take one more component of the
    // path, and once they are all used, a number.
    while (QFileInfo::exists(file)) {
        if (readFirstLine(file) == folderPath) {
            break;
        }
        ++depth;
        --index;
        if (depth <= n && index >= 0) {
            baseName = parts.at(index) + QLatin1Char('_') + baseName;
        } else {
            baseName.append(QStringLiteral("_1"));
        }
        file = dir + QLatin1Char('/') + baseName + QStringLiteral("_sync.log");
    }
    return file;
}

void SyncRunFileLog::start(const QString &folderPath)
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!QDir(dir).exists()) {
        // Permissions are set only on a directory created here; an existing one keeps its own.
        QDir().mkpath(dir);
        // The log names the user's files: only the user reads it.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    const QString filename = logFileFor(dir, folderPath);

    bool exists = QFileInfo::exists(filename);
    if (exists && QFileInfo(filename).size() > maxSize) {
        const QString rotated = filename + QStringLiteral(".1");
        // QFile::rename() does not overwrite, so the older rotated file has to go first. One
        // earlier generation is kept.
        QFile::remove(rotated);
        if (!QFile::rename(filename, rotated)) {
            qCWarning(lcSyncRunFileLog) << "Could not rotate" << filename;
        }
        // Also after a failed rotation: the run goes on in the old file, headed anew.
        exists = false;
    }

    // The stream holds a plain pointer to the old file, and the next line destroys that file.
    // Detaching first also flushes what the stream still buffers.
    _out.setDevice(nullptr);
    _file = std::make_unique<QFile>(filename);
    if (!_file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qCWarning(lcSyncRunFileLog) << "Could not open" << filename << _file->errorString();
    } else if (!exists) {
        // Only a file that gets a new heading is restricted; when an earlier log is continued, its
        // permissions are left alone.
        _file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    _out.setDevice(_file.get());

    if (!exists) {
        // The path has to come before the column names, because logFileFor() reads the first line
        // only. Qt::endl flushes as well, so finished lines are in the file even if the program
        // dies during the run.
        _out << folderPath << Qt::endl;
        _out << "# timestamp | duration | file | instruction | dir | modtime | etag | "
                "size | fileId | status | errorString | http result code | "
                "other size | other modtime | X-Request-ID"
             << Qt::endl;
        FileSystem::setFileHidden(filename, true);
    }

    // Both clocks start together: logLap() restarts the lap clock, while the total runs on to the
    // end.
    _totalDuration.start();
    _lapDuration.start();
    _out << "#=#=#=# Syncrun started " << dateTimeStr() << Qt::endl;
}

void SyncRunFileLog::logItem(const SyncFileItem &item)
{
    // Items that did nothing are not of interest.
    if (item._direction == SyncFileItem::None || item._instruction == DOdadEnums::DODAD_INSTRUCTION_IGNORE) {
        return;
    }
    if (!_out.device()) {
        return;
    }
    // Only the time of day is kept: a stamp ending in "08:12:31 GMT" becomes "08:12:31". Stamps of
    // up to six characters, or without such a part, are written as they are.
    QString ts = QString::fromLatin1(item._responseTimeStamp);
    if (ts.size() > 6) {
        static const QRegularExpression rx(QStringLiteral(R"((\d\d:\d\d:\d\d))"));
        const auto match = rx.match(ts);
        if (match.hasMatch()) {
            ts = match.captured(0);
        }
    }

    const QChar L = QLatin1Char('|');
    _out << oneLine(ts) << L;
    // The duration column of the heading stays empty; leaving the separator out would shift all
    // later columns.
    _out << L;
    // A rename shows the old and the new name in the single file column, so the number of columns
    // does not change.
    if (item._instruction != DOdadEnums::DODAD_INSTRUCTION_RENAME) {
        _out << oneLine(item.destination()) << L;
    } else {
        _out << oneLine(item._file) << QStringLiteral(" -> ") << oneLine(item._renameTarget) << L;
    }
    _out << static_cast<int>(item._instruction) << L;
    _out << static_cast<int>(item._direction) << L;
    _out << QString::number(item._modtime) << L;
    _out << oneLine(item._etag) << L;
    _out << QString::number(item._size) << L;
    _out << oneLine(item._fileId) << L;
    _out << static_cast<int>(item._status) << L;
    _out << oneLine(item._errorString) << L;
    _out << QString::number(item._httpErrorCode) << L;
    _out << QString::number(item._previousSize) << L;
    _out << QString::number(item._previousModtime) << L;
    _out << oneLine(item._requestId) << L;
    _out << Qt::endl;
}

void SyncRunFileLog::logLap(const QString &name)
{
    if (!_out.device()) {
        return;
    }
    // restart() returns the time since the previous lap and resets it. Laps 300 and 500 ms after
    // the start show a last step of 300, then 200, with totals of 300 and 500.
    _out << "#=#=#=#=# " << oneLine(name) << " " << dateTimeStr() << " (last step: " << _lapDuration.restart()
         << " msec"
         << ", total: " << _totalDuration.elapsed() << " msec)" << Qt::endl;
}

void SyncRunFileLog::finish()
{
    if (!_out.device()) {
        return;
    }
    _out << "#=#=#=# Syncrun finished " << dateTimeStr() << " (last step: " << _lapDuration.elapsed() << " msec"
         << ", total: " << _totalDuration.elapsed() << " msec)" << Qt::endl;
    // Detaching flushes the stream and makes later writes return early until the next start(). The
    // file object is kept, so fileName() still answers.
    _out.setDevice(nullptr);
    _file->close();
}

} // namespace TBK
