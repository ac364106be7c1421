#pragma once

#include "accounts/accountstate.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

namespace TBK {

class Folder;

/**
 * One "edit locally" request, from the link to the opened file: checks the request
 * (token form, canonical path, account), has the server confirm the token, finds the
 * synced folder that holds the file (by whole path components), brings the folder up
 * to date, locks the file when the server offers locking, and opens it without ever
 * running it. Ends with exactly one `finished` (opened) or `error` (shown to the user).
 *
 * The token is a secret: it goes only to the account's server and never into a log.
 */
class EditLocallyJob : public QObject
{
    Q_OBJECT
public:
    EditLocallyJob(const QString &userId, const QString &relPath, const QString &token, QObject *parent = nullptr);

    /// The folder of the account `userId` whose remote folder holds `relPath` (a path
    /// relative to the account's root) by whole path components; null when none.
    static Folder *folderForRelativePath(const QString &relPath, const QString &userId);

signals:
    void error(const QString &message, const QString &informativeText);
    void finished();

public slots:
    void startSetup();

private:
    void startTokenRemoteCheck();
    void remoteTokenCheckResultReceived(int statusCode);
    void findAfolderAndConstructPaths();
    void startEditLocally();
    void startSyncBeforeOpening();
    void processLocalItem();
    void lockFile();
    void openFile();
    void showError(const QString &message, const QString &informativeText);
    QString relativePathInFolder() const;

    bool _tokenAccepted = false;
    bool _finished = false;
    AccountStatePtr _accountState;
    QString _userId;
    QString _relPath;
    QString _relativePathToRemoteRoot;
    QString _token;
    QString _fileName;
    QString _localFilePath;
    QPointer<Folder> _folderForFile;
    QMetaObject::Connection _folderSyncFinishedConnection;
    std::vector<QMetaObject::Connection> _lockConnections;
};

} // namespace TBK
