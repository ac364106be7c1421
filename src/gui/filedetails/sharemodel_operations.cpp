// The share model's operations: what the sharing page asks of a share, applied under the
// server's rules and handed to the share manager or the share record.
#include "filedetails/sharemodel.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "filedetails/sharepasswordgenerator.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "sharing/sharemanager.h"

#include <QLoggingCategory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcShareModel)

namespace {
// QVariant::value hands back a null pointer when the variant holds some other type. The FromQml
// wrappers do not test for that themselves; they lean on the null check in the method they forward
// to.
SharePtr shareFrom(const QVariant &value)
{
    return value.value<SharePtr>();
}

ShareePtr shareeFrom(const QVariant &value)
{
    return value.value<ShareePtr>();
}
} // namespace

// An empty return means the failure has already been reported through slotServerError, so callers
// only have to stop and must not report it again.
QString ShareModel::newPasswordOrError()
{
    const QString password = generatePassword();
    if (password.isEmpty())
        slotServerError(0, tr("Could not generate a password for the share: the system's random source failed."));
    return password;
}

// Creates a link share, or a secure file drop link when the encrypted folder supports one. The
// password stays a null string unless the server's capabilities ask for one.
void ShareModel::createNewLinkShare()
{
    // An encrypted item gets past this point only as a folder that supports secure file drop,
    // which is why the same test alone can choose between the two manager calls below.
    if (isEncryptedItem() && !isSecureFileDropSupportedFolder()) {
        qCWarning(lcShareModel) << "Attempt to create a link share for non-root encrypted folder or a file.";
        return;
    }
    if (!_manager)
        return;
    QString password;
    // The capability test comes first because the account is dereferenced right after it. If
    // generation fails, no share is requested at all, rather than one without the password the
    // server asks for.
    if (hasValidCapabilities() && _accountState->account()->capabilities().sharePublicLinkAskOptionalPassword()) {
        password = newPasswordOrError();
        if (password.isEmpty())
            return;
    }
    if (isSecureFileDropSupportedFolder()) {
        _manager->createSecureFileDropLinkShare(_sharePath, QString(), password);
    } else {
        _manager->createLinkShare(_sharePath, QString(), password);
    }
}

// The caller's password is passed on as it stands, so neither the generator nor its error report
// is involved here.
void ShareModel::createNewLinkShareWithPassword(const QString &password)
{
    if (_manager)
        _manager->createLinkShare(_sharePath, QString(), password);
}

// Works through the cases in order: an email recipient whose share must carry a password, then an
// encrypted folder, then an ordinary share. The first case that applies ends the call.
void ShareModel::createNewUserGroupShare(const ShareePtr &sharee)
{
    if (!sharee || !_manager)
        return;
    qCInfo(lcShareModel) << "Creating new user/group share for sharee: " << sharee->format();

    // Nothing is created here when the server enforces passwords for email shares. The signal asks
    // for one, and createNewUserGroupShareWithPassword is the entry that takes the sharee together
    // with a password.
    if (sharee->type() == Sharee::Email && hasValidCapabilities() &&
        _accountState->account()->capabilities().shareEmailPasswordEnforced()) {
        emit requestPasswordForEmailSharee(sharee);
        return;
    }
    // Sharing an encrypted folder goes through a job of the manager's instead of a plain
    // createShare, and is refused when no synchronization folder is set.
    if (isSecureFileDropSupportedFolder()) {
        if (!_synchronizationFolder) {
            qCWarning(lcShareModel) << "Could not share an E2EE folder" << _localPath << "no responsible folder found";
            return;
        }
        _manager->createE2EeShareJob(_sharePath, sharee, QString());
        return;
    }
    // The sharee type is cast by number, so the values of Sharee's type and Share::ShareType must
    // stay in step.
    _manager->createShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(), QString());
}

void ShareModel::createNewUserGroupShareFromQml(const QVariant &sharee)
{
    createNewUserGroupShare(shareeFrom(sharee));
}

// Does not repeat the email check of createNewUserGroupShare, since the password is already in
// hand. The share type is again a cast by number.
void ShareModel::createNewUserGroupShareWithPassword(const ShareePtr &sharee, const QString &password)
{
    if (!sharee || !_manager)
        return;
    _manager->createShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(), password);
}

void ShareModel::createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password)
{
    createNewUserGroupShareWithPassword(shareeFrom(sharee), password);
}

// On an encrypted item a share with a recipient also has an entry in the folder's metadata, so it
// takes the longer way through slotDeleteE2EeShare. Link shares and shares of ordinary items are
// deleted directly.
void ShareModel::deleteShare(const SharePtr &share)
{
    if (!share)
        return;
    if (isEncryptedItem() && Share::isShareTypeUserGroupEmailRoomOrRemote(share->getShareType())) {
        slotDeleteE2EeShare(share);
        return;
    }
    share->deleteShare();
}

void ShareModel::deleteShareFromQml(const QVariant &share)
{
    deleteShare(shareFrom(share));
}

// Finds the local folder of the same account whose remote path contains the share, starts a job
// that removes the recipient from that folder's metadata, and deletes the share itself only once
// the job has succeeded.
void ShareModel::slotDeleteE2EeShare(const SharePtr &share)
{
    if (!share || !_accountState || !_accountState->account())
        return;
    const auto account = _accountState->account();
    const QString path = share->path();
    Folder *shareFolder = nullptr;
    if (auto *folderMan = FolderMan::instance()) {
        // Folders of other accounts are skipped, because two accounts can both have the same
        // remote path.
        const auto folders = folderMan->map();
        for (Folder *folder : folders) {
            if (!folder || !folder->accountState() || folder->accountState()->account() != account)
                continue;
            const QString remotePath = folder->remotePath();
            // The prefix must end at a path boundary. With a remote path of "/Docs", "/Docs/a"
            // matches because the character at index 5 is a slash, while "/Docs2" has a "2" there
            // and does not. A remote path of "/" matches through its own trailing slash. The size
            // comparison has to come before at(), which would otherwise read past the end when
            // both paths are equal.
            if (path.startsWith(remotePath) &&
                (path.size() == remotePath.size() || remotePath.endsWith(QLatin1Char('/')) ||
                    path.at(remotePath.size()) == QLatin1Char('/'))) {
                shareFolder = folderMan->folder(folder->alias());
            }
        }
    }
    // The job needs the journal of a local folder, so without one the deletion ends here with a
    // 404 and the share stays.
    if (!shareFolder) {
        emit serverError(404, tr("Could not find local folder for %1").arg(path));
        return;
    }
    auto *job = new UpdateE2eeFolderUsersMetadataJob(account, &shareFolder->journalDb(), shareFolder->remotePath(),
        UpdateE2eeFolderUsersMetadataJob::RemoveFolderUser, path,
        share->getShareWith() ? share->getShareWith()->shareWith() : QString(), QSslCertificate(), _manager.data());
    // The lambda holds its own reference to the share, which keeps it alive until the job reports.
    // With the model as context object, the connection goes away if the model is destroyed first.
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this, [this, share](int code, const QString &message) {
        // Only 200 leads to the deletion. On any other code the share is left in place and the
        // job's code and message are passed on.
        if (code == 200) {
            share->deleteShare();
        } else {
            qCWarning(lcShareModel) << "Could not remove share from E2EE folder's metadata!";
            emit serverError(code, message);
        }
    });
    job->start(false);
}

void ShareModel::toggleHideDownloadFromQml(const QVariant &share, bool enable)
{
    // A share that is not a link share casts to null and is ignored.
    const auto linkShare = shareFrom(share).objectCast<LinkShare>();
    if (!linkShare || _hideDownloadEnabledChangeInProgress)
        return;
    // Marked as in progress before the request goes out, so that a second toggle arriving
    // meanwhile is dropped by the check above.
    setHideDownloadEnabledChangeInProgress(linkShare->getId(), true);
    linkShare->setHideDownload(enable);
}

// Changes one permission bit and keeps the others: switching editing off for Read, Update and
// Share leaves Read and Share.
void ShareModel::toggleShareAllowEditing(const SharePtr &share, bool enable)
{
    // The flag is tested without regard to the share's id, and the resharing toggle and the
    // permission mode change test it too. A change that arrives while another is pending is
    // dropped, not queued.
    if (!share || _sharePermissionChangeInProgress)
        return;
    auto permissions = share->getPermissions();
    permissions.setFlag(Share::PermissionUpdate, enable);
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowEditingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowEditing(shareFrom(share), enable);
}

// Works like toggleShareAllowEditing on the resharing bit. The new set is built from the share's
// current permissions, so overlapping changes could undo each other; the common in-progress flag
// keeps them apart.
void ShareModel::toggleShareAllowResharing(const SharePtr &share, bool enable)
{
    if (!share || _sharePermissionChangeInProgress)
        return;
    auto permissions = share->getPermissions();
    permissions.setFlag(Share::PermissionShare, enable);
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowResharingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowResharing(shareFrom(share), enable);
}

// Switching on sets a newly generated password, switching off sends an empty one.
void ShareModel::toggleSharePasswordProtect(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    if (!enable) {
        // The remembered password is dropped together with the protection, so that a stale one is
        // not kept under this id.
        _shareIdRecentlySetPasswords.remove(share->getId());
        share->setPassword(QString());
        return;
    }
    // Without a password nothing is sent: an empty one would switch protection off.
    const QString password = newPasswordOrError();
    if (password.isEmpty())
        return;
    // Remembered before the request is sent, so the entry is in place by the time an answer is
    // handled.
    _shareIdRecentlySetPasswords.insert(share->getId(), password);
    share->setPassword(password);
}

void ShareModel::toggleSharePasswordProtectFromQml(const QVariant &share, bool enable)
{
    toggleSharePasswordProtect(shareFrom(share), enable);
}

// Switching on sets tomorrow by the local calendar, for example 1 March when today is 28 February
// of a common year. Switching off sends a null date. A share that is neither a link nor a user or
// group share is left alone.
void ShareModel::toggleShareExpirationDate(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    const QDate date = enable ? QDate::currentDate().addDays(1) : QDate();
    if (const auto linkShare = share.objectCast<LinkShare>()) {
        linkShare->setExpireDate(date);
    } else if (const auto userGroupShare = share.objectCast<UserGroupShare>()) {
        userGroupShare->setExpireDate(date);
    }
}

void ShareModel::toggleShareExpirationDateFromQml(const QVariant &share, bool enable)
{
    toggleShareExpirationDate(shareFrom(share), enable);
}

// The text passed on enabling becomes the note itself, not just a hint in an input field;
// disabling sets an empty note.
void ShareModel::toggleShareNoteToRecipient(const SharePtr &share, bool enable)
{
    setShareNote(share, enable ? tr("Enter a note for the recipient") : QString());
}

void ShareModel::toggleShareNoteToRecipientFromQml(const QVariant &share, bool enable)
{
    toggleShareNoteToRecipient(shareFrom(share), enable);
}

// Turns a permission mode into a full permission set. It asks the model's own row for the current
// mode first, so choosing the mode already in force sends nothing.
void ShareModel::changePermissionModeFromQml(const QVariant &shareVariant, SharePermissionsMode permissionMode)
{
    const auto share = shareFrom(shareVariant);
    if (!share || _sharePermissionChangeInProgress)
        return;
    // An unknown id yields a default, invalid index. An index with a valid parent is refused as
    // well, because shares are top-level rows.
    const QPersistentModelIndex persistent = _shareIdIndexHash.value(share->getId());
    if (!persistent.isValid() || persistent.parent().isValid()) {
        qCWarning(lcShareModel) << "Can't change permission mode for:" << share->getId()
                                << ", invalid share index: " << persistent;
        return;
    }
    const auto current = persistent.data(CurrentPermissionModeRole).value<SharePermissionsMode>();
    if (current == permissionMode)
        return;
    // Read-only is the starting point and also the result for a mode not named below. The set
    // replaces the old one as a whole, and file drop carries Create without Read.
    Share::Permissions permissions = Share::PermissionRead;
    if (permissionMode == SharePermissionsMode::ModeUploadAndEditing) {
        permissions =
            Share::PermissionRead | Share::PermissionUpdate | Share::PermissionCreate | Share::PermissionDelete;
    } else if (permissionMode == SharePermissionsMode::ModeFileDropOnly) {
        permissions = Share::PermissionCreate;
    }
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::setLinkShareLabel(const QSharedPointer<LinkShare> &linkShare, const QString &label)
{
    if (linkShare)
        linkShare->setLabel(label);
}

void ShareModel::setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label)
{
    setLinkShareLabel(shareFrom(linkShare).objectCast<LinkShare>(), label);
}

// Takes milliseconds since the epoch and keeps only the day.
void ShareModel::setShareExpireDate(const SharePtr &share, qint64 milliseconds)
{
    if (!share)
        return;
    // Read as UTC so that the day does not shift with the local time zone: 86400000 is midnight on
    // 2 January 1970, which local time west of Greenwich would turn into 1 January.
    const QDate date = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).date();
    if (const auto linkShare = share.objectCast<LinkShare>()) {
        linkShare->setExpireDate(date);
    } else if (const auto userGroupShare = share.objectCast<UserGroupShare>()) {
        userGroupShare->setExpireDate(date);
    }
}

void ShareModel::setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds)
{
    setShareExpireDate(shareFrom(share), milliseconds.toLongLong());
}

// Stores the password under the share's id before sending it; an earlier entry for the same id is
// replaced.
void ShareModel::setSharePassword(const SharePtr &share, const QString &password)
{
    if (!share)
        return;
    _shareIdRecentlySetPasswords.insert(share->getId(), password);
    share->setPassword(password);
}

void ShareModel::setSharePasswordFromQml(const QVariant &share, const QString &password)
{
    setSharePassword(shareFrom(share), password);
}

// Link shares and user or group shares each have their own setNote, hence the two casts; another
// kind of share is left unchanged. toggleShareNoteToRecipient ends up here too.
void ShareModel::setShareNote(const SharePtr &share, const QString &note)
{
    if (!share)
        return;
    if (const auto linkShare = share.objectCast<LinkShare>()) {
        linkShare->setNote(note);
    } else if (const auto userGroupShare = share.objectCast<UserGroupShare>()) {
        userGroupShare->setNote(note);
    }
}

void ShareModel::setShareNoteFromQml(const QVariant &share, const QString &note)
{
    setShareNote(shareFrom(share), note);
}

} // namespace TBK
