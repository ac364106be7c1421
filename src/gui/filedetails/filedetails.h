#pragma once

#include "syncjournalfilerecord.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace TBK {

class FileTagModel;
class Folder;

/// The header of the file-details window: name, size, age, icon, lock state and tags of
/// one local file of a synced folder, and whether sharing is available; watches the file.
class FileDetails : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(QString name READ name NOTIFY fileChanged)
    Q_PROPERTY(QString sizeString READ sizeString NOTIFY fileChanged)
    Q_PROPERTY(QString lastChangedString READ lastChangedString NOTIFY fileChanged)
    Q_PROPERTY(QString iconUrl READ iconUrl NOTIFY fileChanged)
    Q_PROPERTY(QString lockExpireString READ lockExpireString NOTIFY lockExpireStringChanged)
    Q_PROPERTY(bool isFolder READ isFolder NOTIFY isFolderChanged)
    Q_PROPERTY(TBK::FileTagModel *fileTagModel READ fileTagModel NOTIFY fileTagModelChanged)
    Q_PROPERTY(bool sharingAvailable READ sharingAvailable NOTIFY fileChanged)

public:
    /// Milliseconds between renewals of the lock text.
    static constexpr int lockTextRenewalMs = 6000;

    explicit FileDetails(QObject *parent = nullptr);
    ~FileDetails() override;

    QString localPath() const { return _localPath; }
    /// The file's name as the user is shown it (without bidirectional controls).
    QString name() const;
    QString sizeString() const;
    QString lastChangedString() const;
    QString iconUrl() const;
    QString lockExpireString() const { return _lockExpireString; }
    bool isFolder() const { return _fileInfo.isDir(); }
    FileTagModel *fileTagModel() const { return _fileTagModel; }
    bool sharingAvailable() const { return _sharingAvailable; }

    /// The worded age of a change @p seconds ago.
    static QString ageText(qint64 seconds);
    /// The lock text with @p secondsLeft until the lock expires.
    static QString lockText(const QString &owner, qint64 secondsLeft);

public slots:
    void setLocalPath(const QString &localPath);
    void refreshFileDetails();
    void updateLockExpireString();
    void updateFileTagModel(TBK::Folder *folder);

signals:
    void localPathChanged();
    void fileChanged();
    void lockExpireStringChanged();
    void isFolderChanged();
    void fileTagModelChanged();

private:
    QString _localPath;
    QFileInfo _fileInfo;
    QFileSystemWatcher _fileWatcher;
    SyncJournalFileRecord _fileRecord;
    SyncJournalFileLockInfo _filelockState;
    QString _lockExpireString;
    QTimer _filelockStateUpdateTimer;
    QLocale _locale;
    QPointer<FileTagModel> _fileTagModel;
    bool _sharingAvailable = true;
    QString _relativePath;
};

} // namespace TBK
