#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTextStream>

#include <memory>

namespace TBK {

class SyncFileItem;

/**
 * The plain-text record of one folder's sync runs, "<name>_sync.log" in the user's
 * application-data folder: its first line names the folder it belongs to, then
 * per run a start marker, one line per completed item, lap markers and a finish
 * marker. Rotated at start once it passed `maxSize` bytes.
 */
class SyncRunFileLog
{
public:
    static constexpr qint64 maxSize = 10 * 1024 * 1024;

    SyncRunFileLog();
    ~SyncRunFileLog();
    SyncRunFileLog(const SyncRunFileLog &) = delete;
    SyncRunFileLog &operator=(const SyncRunFileLog &) = delete;

    /// folderPath: the folder's canonical path, "/" separators and a trailing "/".
    void start(const QString &folderPath);
    void logItem(const SyncFileItem &item);
    void logLap(const QString &name);
    void finish();

    /// The file the last start wrote to (tests, support).
    QString fileName() const { return _file ? _file->fileName() : QString(); }

    /// The file that belongs to a folder path in `dir`, as start() chooses it.
    static QString logFileFor(const QString &dir, const QString &folderPath);

private:
    static QString dateTimeStr();

    std::unique_ptr<QFile> _file;
    QTextStream _out;
    QElapsedTimer _totalDuration;
    QElapsedTimer _lapDuration;
};

} // namespace TBK
