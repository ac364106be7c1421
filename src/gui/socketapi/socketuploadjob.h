#pragma once

#include "account/accountfwd.h"
#include "socketapi/socketapijobv2.h"

#include <QObject>
#include <QSharedPointer>
#include <QStringList>
#include <QTemporaryFile>

namespace TBK {

class SyncEngine;
class SyncJournalDb;

/**
 * V2/UPLOAD_FILES_FROM: uploads the files of a local folder that match a pattern into
 * a new folder on the server, with a sync engine of its own on a fresh journal in a
 * temporary file. Replies exactly once, then deletes itself.
 *
 * Only a folder inside a synced folder is sent, and only after the user agreed.
 */
class SocketUploadJob : public QObject
{
    Q_OBJECT
public:
    explicit SocketUploadJob(const QSharedPointer<SocketApiJobV2> &job);
    ~SocketUploadJob() override;

    /// Asks the user, then uploads; the answer is awaited without blocking.
    void start();

signals:
    /// The user answered the question (either way).
    void answered();

private:
    void fail(const QString &message);
    void succeed();
    /// Asks the server whether a folder above the new one is encrypted, then goes on.
    void checkFoldersAbove();
    /// Makes the new server folder, then syncs into it.
    void makeFolderThenSync();

    QSharedPointer<SocketApiJobV2> apiJob;
    QString localPath;
    QString remotePath;
    QString pattern;
    QTemporaryFile temporaryJournalFile;
    SyncJournalDb *journal = nullptr;
    SyncEngine *engine = nullptr;
    AccountPtr _account;
    QStringList syncedFiles;
    bool _replied = false;
};

} // namespace TBK
