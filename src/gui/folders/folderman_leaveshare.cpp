// Leaving a share another user gave this user: the server drops it from this user's
// files (a DELETE of the share's top), and the next run removes the local copy.
#include "folders/folderman.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "encryption/leftshareprobe.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "networkjobs/deletejob.h"
#include "utility.h"

#include <QDir>
#include <QLoggingCategory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)

namespace {
bool isReceivedShare(const SyncJournalFileRecord &record)
{
    return record.isValid() && record._isShared && !record._sharedByMe;
}

// The path inside the folder, or an empty string when @p localFile is not strictly
// below the folder's root.
QString relativePathIn(const Folder *folder, const QString &localFile)
{
    const QString root = folder->path();
    if (!localFile.startsWith(root)) {
        return QString();
    }
    return Utility::noLeadingSlashPath(localFile.mid(root.size()));
}
} // namespace

bool FolderMan::isLeavableShare(Folder *folder, const QString &relativePath)
{
    if (!folder || relativePath.isEmpty() || QDir::cleanPath(relativePath) != relativePath ||
        relativePath.startsWith(QLatin1String("../")) || relativePath == QLatin1String("..")) {
        return false;
    }
    SyncJournalFileRecord record;
    if (!folder->journalDb().getFileRecord(relativePath, &record) || !isReceivedShare(record)) {
        return false;
    }
    const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return true;
    }
    SyncJournalFileRecord parent;
    if (!folder->journalDb().getFileRecord(relativePath.left(slash), &parent)) {
        return false;
    }
    return !isReceivedShare(parent);
}

void FolderMan::leaveShare(const QString &localFile)
{
    QString path = localFile;
    if (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    auto *folder = folderForPath(path);
    if (!folder) {
        return;
    }
    const QString relativePath = relativePathIn(folder, path);
    if (!isLeavableShare(folder, relativePath)) {
        qCWarning(lcFolderMan) << "Not leaving" << relativePath << ": it is not the top of a share this user received";
        return;
    }
    SyncJournalFileRecord record;
    folder->journalDb().getFileRecord(relativePath, &record);
    if (record.isE2eEncrypted()) {
        // The encrypted folder's user list must drop this user before the share goes.
        if (_removeE2eeShareJob) {
            _removeE2eeShareJob->deleteLater();
        }
        const AccountPtr account = folder->accountState()->account();
        auto *job = new UpdateE2eeFolderUsersMetadataJob(account, &folder->journalDb(), folder->remotePath(),
            UpdateE2eeFolderUsersMetadataJob::RemoveFolderUser, folder->remotePathTrailingSlash() + relativePath,
            account->davUser());
        job->setParent(this);
        _removeE2eeShareJob = job;
        connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this,
            [this, path, relativePath, job](int code, const QString &message) {
                if (code != 200) {
                    qCDebug(lcFolderMan) << "Could not remove share from E2EE folder's metadata!" << code << message;
                    tellLeaveShareFailed(tr("Could not leave the share \"%1\": %2").arg(relativePath, message));
                    return;
                }
                slotLeaveShare(path, job->folderToken());
            });
        job->start(true);
        return;
    }
    slotLeaveShare(path, QByteArray());
}

void FolderMan::slotLeaveShare(const QString &localFile, const QByteArray &folderToken)
{
    auto *folder = folderForPath(localFile);
    if (!folder || !folder->accountState()) {
        qCWarning(lcFolderMan) << "Could not find a folder for localFile:" << localFile;
        return;
    }
    const QString relativePath = relativePathIn(folder, localFile);
    // Asked again: the encrypted path answers much later, after the journal may have changed.
    if (!isLeavableShare(folder, relativePath)) {
        qCWarning(lcFolderMan) << "Not leaving" << relativePath << ": it is not the top of a share this user received";
        return;
    }
    const QString sharePath = Utility::noLeadingSlashPath(folder->remotePathTrailingSlash() + relativePath);
    const AccountPtr account = folder->accountState()->account();
    auto *job = new DeleteJob(account, sharePath, this);
    if (!folderToken.isNull()) {
        job->setFolderToken(folderToken);
    }
    QPointer<Folder> guardedFolder(folder);
    QPointer<UpdateE2eeFolderUsersMetadataJob> e2eeJob = folderToken.isNull() ? nullptr : _removeE2eeShareJob;
    if (e2eeJob) {
        // Noted before the removal is sent: where its answer is lost, the unlock fails or
        // the program is killed, the lock stays with this note, and its release keeps the
        // user's removal from the folder's users if the share is gone (a user who left must
        // not read what comes next) and rolls it back if the share is still there.
        folder->journalDb().setE2EeLeftShare(e2eeJob->folderId(), sharePath);
    }
    // The user was taken off the encrypted folder's users before the DELETE. Where the share
    // stays, that is taken back (the unlock rolls back what was written under the lock), or
    // the user would keep a share whose new files they can no longer read.
    const auto unlock = [this, guardedFolder, e2eeJob, relativePath](bool left, const QString &refusal) {
        if (!e2eeJob) {
            return;
        }
        connect(e2eeJob.data(), &UpdateE2eeFolderUsersMetadataJob::folderUnlocked, this,
            [this, guardedFolder, e2eeJob, left, relativePath, refusal] {
                if (!left) {
                    // A lock the server keeps stays in the journal: the next sync releases it,
                    // with the same rollback.
                    const bool stillLocked = e2eeJob && e2eeJob->isFolderLocked();
                    tellLeaveShareFailed(stillLocked
                            ? tr("The server did not let you leave the share \"%1\" (%2); you still have it. "
                                 "The server also kept the folder locked: the next sync releases the lock and "
                                 "makes you one of the folder's users again.")
                                  .arg(relativePath, refusal)
                            : tr("The server did not let you leave the share \"%1\" (%2); you still have it, and "
                                 "you are one of the encrypted folder's users again.")
                                  .arg(relativePath, refusal));
                }
                if (guardedFolder) {
                    scheduleFolder(guardedFolder);
                }
            });
        e2eeJob->unlockFolder(left ? EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success
                                   : EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
    };
    connect(job, &DeleteJob::finishedSignal, this,
        [this, guardedFolder, e2eeJob, relativePath, sharePath, account, unlock](QNetworkReply *reply) {
            const int statusCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
            qCDebug(lcFolderMan) << "slotLeaveShare callback statusCode" << statusCode;
            const bool left = statusCode >= 200 && statusCode < 300;
            const QString refusal =
                statusCode > 0 ? tr("HTTP %1").arg(statusCode) : (reply ? reply->errorString() : tr("no answer"));
            if (!left) {
                qCWarning(lcFolderMan) << "The server did not let" << relativePath << "go:" << statusCode;
            }
            if (!e2eeJob) {
                if (!left) {
                    tellLeaveShareFailed(
                        tr("The server did not let you leave the share \"%1\" (%2); you still have it.")
                            .arg(relativePath, refusal));
                }
                if (guardedFolder) {
                    scheduleFolder(guardedFolder);
                }
                return;
            }
            if (left) {
                unlock(true, QString());
                return;
            }
            // Any other answer may follow a removal the server did carry out (an answer lost
            // on the way, a share already gone): the server's state decides.
            auto *probe = new LeftShareProbe(account, sharePath, e2eeJob->folderId(), this);
            connect(probe, &LeftShareProbe::finished, this,
                [this, guardedFolder, relativePath, refusal, unlock](LeftShareProbe::Answer answer) {
                    if (answer != LeftShareProbe::Unclear) {
                        unlock(answer == LeftShareProbe::Left, refusal);
                        return;
                    }
                    // Neither kept nor taken back on a guess: the lock and its note stay, and
                    // the next sync's start asks the server again.
                    tellLeaveShareFailed(tr("Whether you left the share \"%1\" could not be told (%2). The "
                                            "next sync finds out, and completes the leave or takes it back.")
                                             .arg(relativePath, refusal));
                    if (guardedFolder) {
                        scheduleFolder(guardedFolder);
                    }
                });
            probe->start();
        });
    job->start();
}

void FolderMan::tellLeaveShareFailed(const QString &text)
{
    qCWarning(lcFolderMan) << "Told the user:" << text;
    UserPrompt::notify(UserPrompt::Kind::Warning, tr("Leave share"), text);
}

} // namespace TBK
