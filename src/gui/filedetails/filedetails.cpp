/*
 * Gathers what a details view shows about one local file and keeps it current. setLocalPath does
 * the main work: it moves the file watch, finds the sync folder, reads the journal record, and
 * sets the lock text, tag model and sharing flag from them before it announces the new path. After
 * that the watcher refreshes the file data, and a timer renews the lock text while the file is
 * locked. The timer only recounts the time left; the lock state itself is read in setLocalPath.
 */
#include "filedetails/filedetails.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "base/trayimagesource.h"
#include "filedetails/filetagmodel.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"

#include <QDateTime>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcFileDetails, "pellaris.gui.filedetails", QtInfoMsg)

FileDetails::FileDetails(QObject *parent)
    : QObject(parent)
{
    _filelockStateUpdateTimer.setInterval(lockTextRenewalMs);
    connect(&_filelockStateUpdateTimer, &QTimer::timeout, this, &FileDetails::updateLockExpireString);
}

FileDetails::~FileDetails()
{
    // If the model is already gone, the QPointer is null and the delete does nothing.
    delete _fileTagModel;
}

void FileDetails::setLocalPath(const QString &localPath)
{
    if (localPath.isEmpty())
        return;
    if (!_localPath.isEmpty()) {
        // Without this, changes to the previous file would still cause refreshes.
        _fileWatcher.removePath(_localPath);
        disconnect(&_fileWatcher, &QFileSystemWatcher::fileChanged, this, &FileDetails::refreshFileDetails);
    }
    _localPath = localPath;
    _fileInfo = QFileInfo(_localPath);
    _fileWatcher.addPath(_localPath);
    connect(
        &_fileWatcher, &QFileSystemWatcher::fileChanged, this, &FileDetails::refreshFileDetails, Qt::UniqueConnection);

    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folderForPath(_localPath) : nullptr;
    if (!folder) {
        qCWarning(lcFileDetails) << "No folder found for path:" << _localPath << "will not load file details.";
        return;
    }
    // Must be set before updateFileTagModel, which builds the remote path from it.
    _relativePath = _localPath.mid(folder->cleanPath().length() + 1);
    if (!folder->journalDb().getFileRecord(_relativePath, &_fileRecord)) {
        qCWarning(lcFileDetails) << "Invalid file record for path:" << _localPath << "will not load file details.";
    }
    _filelockState = _fileRecord._lockInfo;
    updateLockExpireString();
    updateFileTagModel(folder);
    const auto account = folder->accountState() ? folder->accountState()->account() : AccountPtr();
    // Set before fileChanged is emitted, as that is also the notify signal of sharingAvailable.
    // Without an account, sharing counts as unavailable.
    _sharingAvailable = account && account->capabilities().shareAPI();

    emit localPathChanged();
    emit isFolderChanged();
    emit fileChanged();
}

void FileDetails::refreshFileDetails()
{
    // QFileInfo caches what it has read, so without this the old size and time would be shown
    // again.
    _fileInfo.refresh();
    emit fileChanged();
}

QString FileDetails::sizeString() const
{
    // Binary units with two decimals: 1536 bytes read as 1.50 KiB, with the locale's own decimal
    // sign.
    return _locale.formattedDataSize(_fileInfo.size(), 2, QLocale::DataSizeIecFormat);
}

QString FileDetails::name() const
{
    return Utility::fileNameForGuiUse(_fileInfo.fileName());
}

QString FileDetails::iconUrl() const
{
    return TrayImageSource::fileIconUrl(_localPath);
}

// Takes the largest unit that fits and rounds down: 7199 seconds give 1 hour. A month counts as 30
// days and a year as 12 such months, so 360 days already read as 1 year.
QString FileDetails::ageText(qint64 seconds)
{
    if (seconds < 60) {
        //: seconds elapsed since file last modified
        return tr("%n second(s) ago", "", int(seconds));
    }
    if (seconds < 3600) {
        //: minutes elapsed since file last modified
        return tr("%n minute(s) ago", "", int(seconds / 60));
    }
    if (seconds < 86400) {
        //: hours elapsed since file last modified
        return tr("%n hour(s) ago", "", int(seconds / 3600));
    }
    if (seconds < 2592000) {
        //: days elapsed since file last modified
        return tr("%n day(s) ago", "", int(seconds / 86400));
    }
    if (seconds < 31104000) {
        //: months elapsed since file last modified
        return tr("%n month(s) ago", "", int(seconds / 2592000));
    }
    //: years elapsed since file last modified
    return tr("%n year(s) ago", "", int(seconds / 31104000));
}

QString FileDetails::lastChangedString() const
{
    const qint64 seconds = _fileInfo.lastModified().secsTo(QDateTime::currentDateTime());
    return ageText(seconds);
}

QString FileDetails::lockText(const QString &owner, qint64 secondsLeft)
{
    // Rounds down and stops at 0 once the lock has expired: 90 seconds give 1 minute, 59 give 0.
    // The owner is put in after the count, so a "%n" in a name stays as it is.
    const int minutes = secondsLeft > 0 ? int(secondsLeft / 60) : 0;
    //: remaining time before lock expires
    return tr("Locked by %1 - Expires in %n minute(s)", "", minutes).arg(owner);
}

void FileDetails::updateLockExpireString()
{
    if (!_filelockState._locked) {
        _filelockStateUpdateTimer.stop();
        _lockExpireString.clear();
    } else {
        // The timer's own ticks come through here too, so it is started only when it is not yet
        // running.
        if (!_filelockStateUpdateTimer.isActive())
            _filelockStateUpdateTimer.start();
        // All in seconds: a lock taken at 1700000000 for 1800 has 1500 left at 1700000300, shown
        // as 25 minutes.
        const qint64 expiry = _filelockState._lockTime + _filelockState._lockTimeout;
        const qint64 left = expiry - QDateTime::currentSecsSinceEpoch();
        _lockExpireString = lockText(_filelockState._lockOwnerDisplayName, left);
    }
    emit lockExpireStringChanged();
}

void FileDetails::updateFileTagModel(Folder *folder)
{
    if (!folder)
        return;
    const auto account = folder->accountState() ? folder->accountState()->account() : AccountPtr();
    // As children of this object, old models would otherwise pile up with each new path until it
    // is destroyed.
    delete _fileTagModel;
    _fileTagModel = new FileTagModel(folder->remotePathTrailingSlash() + _relativePath, account, this);
    emit fileTagModelChanged();
}

} // namespace TBK
