#pragma once

#include "accounts/accountstate.h"
#include "items/syncfileitem.h"

#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

class QNetworkReply;

namespace TBK {

class Folder;

/**
 * One "edit locally" request, from the link to the opened file: checks the request
 * (token form, canonical path, account), has the server confirm the token, finds the
 * synced folder that holds the file (by whole path components), lists the file's parent
 * folder on the server, brings the one file up to date with a single-item run of the
 * folder's own engine, locks the file when the server offers locking, and opens it
 * without ever running it. Ends with exactly one `finished` (opened) or `error` (shown
 * to the user); the loading dialog is closed on either.
 *
 * The token is a secret: it goes only to the account's server and never into a log.
 */
class EditLocallyJob : public QObject
{
    Q_OBJECT
public:
    EditLocallyJob(const QString &userId, const QString &relPath, const QString &token, QObject *parent = nullptr);
    ~EditLocallyJob() override;

    /// The folder of the account `userId` whose remote folder holds `relPath` (a path
    /// relative to the account's root) by whole path components; null when none.
    static Folder *folderForRelativePath(const QString &relPath, const QString &userId);

    /// Whole minutes left of a lock taken at `lockTime` (seconds since the epoch) for
    /// `lockTimeout` seconds; 0 once it has run out.
    static int lockMinutesRemaining(qint64 lockTime, qint64 lockTimeout);

signals:
    void error(const QString &message, const QString &informativeText);
    void finished();
    void callShowError(const QString &message, const QString &informativeText);

public slots:
    void startSetup();
    void startEditLocally();
    void fetchRemoteFileParentInfo();
    void startSyncBeforeOpening();
    void startTokenRemoteCheck();
    void proceedWithSetup();
    void findAfolderAndConstructPaths();
    void showError(const QString &message, const QString &informativeText);
    void showErrorNotification(const QString &message, const QString &informativeText);
    static void showErrorMessageBox(const QString &message, const QString &informativeText);
    void remoteTokenCheckResultReceived(int statusCode);
    void slotItemDiscovered(const TBK::SyncFileItemPtr &item);
    void slotItemCompleted(const TBK::SyncFileItemPtr &item);
    void slotLsColJobFinishedWithError(QNetworkReply *reply);
    void slotDirectoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void processLocalItem();
    void openFile();
    void lockFile();
    void fileAlreadyLocked();
    void fileLockSuccess(const TBK::SyncFileItemPtr &item);
    void fileLockError(const QString &errorMessage);
    void fileLockProcedureComplete(const QString &notificationTitle, const QString &notificationMessage, bool success);
    void disconnectFolderSignals();

private:
    QString relativePathInFolder() const;
    QString parentPathInFolder() const;
    bool hasUsableParentItem() const;
    bool eraseBlacklistRecordForItem();
    bool parentNeedsSync();
    void disconnectSyncSignals();
    /// Ends the job's wait for the file's item when the folder's run ends without it.
    void watchRunEnd();
    static QString withLeadingSlash(const QString &s);

    bool _tokenAccepted = false;
    bool _restartFolderSyncAfterOpen = false;
    AccountStatePtr _accountState;
    QString _userId;
    QString _relPath;
    QString _relativePathToRemoteRoot;
    QString _parentPathInFolder;
    QString _token;
    SyncFileItemPtr _fileParentItem;
    QString _fileName;
    QString _localFilePath;
    QPointer<Folder> _folderForFile;
    QMetaObject::Connection _folderSyncFinishedConnection;
    std::vector<QMetaObject::Connection> _lockConnections;

    /// The engine connections of the single-item run, and the end of that run.
    std::vector<QMetaObject::Connection> _syncConnections;
    QMetaObject::Connection _runEndConnection;
    /// Set once `finished` or `error` went out (or is queued): nothing follows it.
    bool _finished = false;
    /// The parent folder's entry of the listing was taken; later entries are not looked at.
    bool _parentListed = false;
};

} // namespace TBK
