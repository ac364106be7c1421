/*
 * Lists the shares of one local file or folder, together with rows the model makes up itself for a
 * link not yet created and for the internal link. Setting the account or the path leads to
 * updateData, which empties the model, maps the path to its synced folder and server path, sends a
 * PROPFIND for permissions and private link, and starts a ShareManager whose listing fills the
 * rows through slotAddShare. An added share is connected, so its later signals come back by share
 * id and refresh or remove one row. _shareIdIndexHash turns those ids into rows.
 */
#include "filedetails/sharemodel.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "base/trayimagesource.h"
#include "config/theme.h"
#include "davnamespaces.h"
#include "filedetails/sharepasswordgenerator.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/propfindjob.h"
#include "sharing/sharemanager.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QTimeZone>

namespace TBK {

Q_LOGGING_CATEGORY(lcShareModel, "pellaris.gui.sharemodel", QtInfoMsg)
Q_DECLARE_LOGGING_CATEGORY(lcSharing)

const QString ShareModel::placeholderLinkShareId = QStringLiteral("__placeholderLinkShareId__");
// The model's own rows need ids too, because _shareIdIndexHash and slotRemoveShareWithId work by
// id. They must differ from the ids the server gives to shares.
const QString ShareModel::internalLinkShareId = QStringLiteral("__internalLinkShareId__");
const QString ShareModel::secureFileDropPlaceholderLinkShareId =
    QStringLiteral("__secureFileDropPlaceholderLinkShareId__");

ShareModel::ShareModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

ShareModel::~ShareModel() = default;

QHash<int, QByteArray> ShareModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles[ShareRole] = "share";
    roles[ShareTypeRole] = "shareType";
    roles[ShareIdRole] = "shareId";
    roles[IconUrlRole] = "iconUrl";
    roles[AvatarUrlRole] = "avatarUrl";
    roles[LinkRole] = "link";
    roles[LinkShareNameRole] = "linkShareName";
    roles[LinkShareLabelRole] = "linkShareLabel";
    roles[NoteEnabledRole] = "noteEnabled";
    roles[NoteRole] = "note";
    roles[ExpireDateEnabledRole] = "expireDateEnabled";
    roles[ExpireDateEnforcedRole] = "expireDateEnforced";
    roles[ExpireDateRole] = "expireDate";
    roles[EnforcedMaximumExpireDateRole] = "enforcedMaximumExpireDate";
    roles[PasswordProtectEnabledRole] = "passwordProtectEnabled";
    roles[PasswordRole] = "password";
    roles[PasswordEnforcedRole] = "passwordEnforced";
    roles[EditingAllowedRole] = "editingAllowed";
    roles[CurrentPermissionModeRole] = "currentPermissionMode";
    roles[SharedItemTypeRole] = "sharedItemType";
    roles[IsSharePermissionsChangeInProgress] = "isSharePermissionChangeInProgress";
    roles[HideDownloadEnabledRole] = "hideDownload";
    roles[IsHideDownloadEnabledChangeInProgress] = "isHideDownloadInProgress";
    roles[ResharingAllowedRole] = "resharingAllowed";
    return roles;
}

// Rows are reported only while both an account state and a path are set; setting either anew
// refills _shares through updateData.
int ShareModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !_accountState || _localPath.isEmpty())
        return 0;
    return _shares.size();
}

// Midnight UTC, not local time, so a date gives the same number in every time zone: 2 January 1970
// gives 86400000.
qint64 ShareModel::startOfDayUtcMsecs(const QDate &date)
{
    return date.startOfDay(Qt::UTC).toMSecsSinceEpoch();
}

// File drop needs exactly PermissionCreate; a share with a further bit is not one. Upload and
// editing needs read, update, create and delete together, and extra bits such as PermissionShare
// do not matter. Whatever remains counts as view only, for example read with update but without
// create and delete.
ShareModel::SharePermissionsMode ShareModel::permissionModeOf(Share::Permissions permissions)
{
    if (permissions == Share::PermissionCreate)
        return SharePermissionsMode::ModeFileDropOnly;
    const Share::Permissions uploadAndEditing =
        Share::PermissionRead | Share::PermissionUpdate | Share::PermissionCreate | Share::PermissionDelete;
    if ((permissions & uploadAndEditing) == uploadAndEditing)
        return SharePermissionsMode::ModeUploadAndEditing;
    return SharePermissionsMode::ModeViewOnly;
}

QVariant ShareModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _shares.size())
        return {};
    const SharePtr share = _shares.at(index.row());
    if (!share)
        return {};
    // Each cast gives null for a share of another class. Synthetic rows are plain Share objects,
    // so both are null for them, and the cases below fall back to an empty or false value.
    const auto linkShare = share.objectCast<LinkShare>();
    const auto userGroupShare = share.objectCast<UserGroupShare>();

    switch (role) {
    case Qt::DisplayRole:
        return displayStringForShare(share);
    case ShareRole:
        return QVariant::fromValue(share);
    case ShareTypeRole:
        return int(share->getShareType());
    case ShareIdRole:
        return share->getId();
    case IconUrlRole:
        return iconUrlForShare(share);
    case AvatarUrlRole:
        return avatarUrlForShare(share);
    case LinkRole:
        // A link share carries its own URL. The internal link row is a plain Share, so it shows
        // the private link worked out after the PROPFIND.
        if (linkShare)
            return linkShare->getLink();
        if (share->getShareType() == Share::TypeInternalLink)
            return _privateLinkUrl;
        return {};
    case LinkShareNameRole:
        return linkShare ? QVariant(linkShare->getName()) : QVariant();
    case LinkShareLabelRole:
        return linkShare ? QVariant(linkShare->getLabel()) : QVariant();
    case NoteEnabledRole:
        return linkShare ? !linkShare->getNote().isEmpty() : userGroupShare && !userGroupShare->getNote().isEmpty();
    case NoteRole:
        if (linkShare)
            return linkShare->getNote();
        if (userGroupShare)
            return userGroupShare->getNote();
        return {};
    case ExpireDateEnabledRole:
        return linkShare ? linkShare->getExpireDate().isValid()
                         : userGroupShare && userGroupShare->getExpireDate().isValid();
    case ExpireDateEnforcedRole:
        return expireDateEnforcedForShare(share);
    case ExpireDateRole:
        if (linkShare)
            return startOfDayUtcMsecs(linkShare->getExpireDate());
        if (userGroupShare)
            return startOfDayUtcMsecs(userGroupShare->getExpireDate());
        return {};
    case EnforcedMaximumExpireDateRole:
        return enforcedMaxExpireDateForShare(share);
    case PasswordProtectEnabledRole:
        return share->isPasswordSet();
    case PasswordRole:
        // The text is returned only if _shareIdRecentlySetPasswords holds it; for other protected
        // shares this role is empty while PasswordProtectEnabledRole is true.
        if (share->isPasswordSet() && _shareIdRecentlySetPasswords.contains(share->getId()))
            return _shareIdRecentlySetPasswords.value(share->getId());
        return {};
    case PasswordEnforcedRole: {
        if (!hasValidCapabilities())
            return false;
        const auto caps = _accountState->account()->capabilities();
        // Mail shares and public links follow separate server settings; a password is enforced for
        // no other type.
        return (share->getShareType() == Share::TypeEmail && caps.shareEmailPasswordEnforced()) ||
            (share->getShareType() == Share::TypeLink && caps.sharePublicLinkEnforcePassword());
    }
    case EditingAllowedRole:
        return bool(share->getPermissions() & Share::PermissionUpdate);
    case CurrentPermissionModeRole:
        return QVariant::fromValue(permissionModeOf(share->getPermissions()));
    case SharedItemTypeRole:
        return int(_sharedItemType);
    case IsSharePermissionsChangeInProgress:
        return _sharePermissionChangeInProgress;
    case HideDownloadEnabledRole:
        return linkShare && linkShare->getHideDownload();
    case IsHideDownloadEnabledChangeInProgress:
        return _hideDownloadEnabledChangeInProgress;
    case ResharingAllowedRole:
        return bool(share->getPermissions() & Share::PermissionShare);
    default:
        return {};
    }
}

// Guards the capability reads below: the account state, its account and the capabilities have to
// be there in turn. Callers treat a false result as not enabled, not enforced or no limit.
bool ShareModel::hasValidCapabilities() const
{
    return _accountState && _accountState->account() && _accountState->account()->capabilities().isValid();
}

bool ShareModel::accountConnected() const
{
    return _accountState && _accountState->isConnected();
}

bool ShareModel::sharingEnabled() const
{
    return hasValidCapabilities() && _accountState->account()->capabilities().shareAPI();
}

// Needs the consent of both sides, the client's theme and the server. handlePlaceholderLinkShare
// asks this before it offers a new link.
bool ShareModel::publicLinkSharesEnabled() const
{
    return Theme::instance()->linkSharing() && hasValidCapabilities() &&
        _accountState->account()->capabilities().sharePublicLink();
}

bool ShareModel::userGroupSharingEnabled() const
{
    return Theme::instance()->userGroupSharing();
}

// Follows _maxSharingPermissions, which starts from the journal or the server default and is
// replaced by the PROPFIND value. At 0 it is false and initShareManager creates no manager.
bool ShareModel::canShare() const
{
    return _maxSharingPermissions & Share::PermissionShare;
}

bool ShareModel::serverAllowsResharing() const
{
    return hasValidCapabilities() && _accountState->account()->capabilities().shareResharing();
}

QVariantList ShareModel::sharees() const
{
    QVariantList list;
    for (const auto &sharee : _sharees)
        list.append(QVariant::fromValue(sharee));
    return list;
}

bool ShareModel::isEncryptedItem() const
{
    return _sharedItemType == SharedItemType::SharedItemTypeEncryptedFile ||
        _sharedItemType == SharedItemType::SharedItemTypeEncryptedFolder ||
        _sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder;
}

// Only a top-level encrypted folder qualifies; other encrypted items do not, whatever the server
// supports.
bool ShareModel::isSecureFileDropSupportedFolder() const
{
    return _sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder && _accountState &&
        _accountState->account() && _accountState->account()->secureFileDropSupported();
}

// Link shares come first and add their label: "Team" gives "Share link (Team)". The made-up rows
// have fixed names, and other shares show their recipient. The plain word at the end is for a
// share with none of these.
QString ShareModel::displayStringForShare(const SharePtr &share) const
{
    if (const auto linkShare = share.objectCast<LinkShare>()) {
        const QString base =
            isSecureFileDropSupportedFolder() && (linkShare->getPermissions() & Share::PermissionCreate)
            ? tr("Secure file drop link")
            : tr("Share link");
        return linkShare->getLabel().isEmpty() ? base : QStringLiteral("%1 (%2)").arg(base, linkShare->getLabel());
    }
    switch (share->getShareType()) {
    case Share::TypePlaceholderLink:
        return tr("Link share");
    case Share::TypeInternalLink:
        return tr("Internal link");
    case Share::TypeSecureFileDropPlaceholderLink:
        return tr("Secure file drop");
    default:
        break;
    }
    if (share->getShareWith())
        return share->getShareWith()->format();
    qCWarning(lcShareModel) << "Unable to provide good display string for share";
    return QStringLiteral("Share");
}

QString ShareModel::iconUrlForShare(const SharePtr &share) const
{
    QString icon;
    switch (share->getShareType()) {
    case Share::TypeUser:
        icon = QStringLiteral("user.svg");
        break;
    case Share::TypeGroup:
        icon = QStringLiteral("wizard-groupware.svg");
        break;
    case Share::TypeLink:
    case Share::TypePlaceholderLink:
    case Share::TypeSecureFileDropPlaceholderLink:
        icon = QStringLiteral("public.svg");
        break;
    case Share::TypeEmail:
        icon = QStringLiteral("email.svg");
        break;
    case Share::TypeRoom:
        icon = QStringLiteral("wizard-chirrow.svg");
        break;
    case Share::TypeInternalLink:
        icon = QStringLiteral("external.svg");
        break;
    default:
        return QString();
    }
    return QStringLiteral("image://svgimage-custom-color/") + icon;
}

// Only user recipients get an avatar URL; other types get an empty string. For a user id "ann" the
// server path ends in remote.php/dav/avatars/ann/64.png, and TrayImageSource is handed the encoded
// URL.
QString ShareModel::avatarUrlForShare(const SharePtr &share) const
{
    if (!share->getShareWith() || share->getShareWith()->type() != Sharee::User || !_accountState ||
        !_accountState->account()) {
        return QString();
    }
    // The recipient's id is one path segment, whatever the server named it.
    const QUrl avatarUrl = Utility::concatUrlPathSegment(
        Utility::concatUrlPathSegment(
            Utility::concatUrlPath(_accountState->account()->url(), QStringLiteral("remote.php/dav/avatars")),
            share->getShareWith()->shareWith()),
        QStringLiteral("%1.png").arg(64));
    if (!avatarUrl.isValid() || avatarUrl.isEmpty())
        return QString();
    return TrayImageSource::url({avatarUrl.toString(QUrl::FullyEncoded)});
}

// Each family of share types follows its own server setting: links and mail, remote, and internal
// recipients. enforcedMaxExpireDateForShare uses the same grouping, so a type moved here must be
// moved there.
bool ShareModel::expireDateEnforcedForShare(const SharePtr &share) const
{
    if (!hasValidCapabilities())
        return false;
    const auto caps = _accountState->account()->capabilities();
    switch (share->getShareType()) {
    case Share::TypeLink:
    case Share::TypeEmail:
        return caps.sharePublicLinkEnforceExpireDate();
    case Share::TypeRemote:
        return caps.shareRemoteEnforceExpireDate();
    case Share::TypeUser:
    case Share::TypeGroup:
    case Share::TypeCircle:
    case Share::TypeRoom:
        return caps.shareInternalEnforceExpireDate();
    default:
        return false;
    }
}

// 0 means that no limit is enforced. Otherwise the limit counts from today's local date: with 7
// days on 10 March it is 17 March, midnight UTC, in milliseconds.
qint64 ShareModel::enforcedMaxExpireDateForShare(const SharePtr &share) const
{
    if (!hasValidCapabilities())
        return 0;
    const auto caps = _accountState->account()->capabilities();
    const auto type = share->getShareType();
    int days = 0;
    if ((type == Share::TypeLink || type == Share::TypeEmail) && caps.sharePublicLinkEnforceExpireDate()) {
        days = caps.sharePublicLinkExpireDateDays();
    } else if (type == Share::TypeRemote && caps.shareRemoteEnforceExpireDate()) {
        days = caps.shareRemoteExpireDateDays();
    } else if ((type == Share::TypeUser || type == Share::TypeGroup || type == Share::TypeCircle ||
                   type == Share::TypeRoom) &&
        caps.shareInternalEnforceExpireDate()) {
        days = caps.shareInternalExpireDateDays();
    } else {
        return 0;
    }
    return startOfDayUtcMsecs(QDate::currentDate().addDays(days));
}

void ShareModel::setAccountState(AccountState *accountState)
{
    if (_accountState == accountState)
        return;
    // Signals of the former account state must end here, or its changes would still be passed on
    // as those of the new one.
    if (_accountState)
        disconnect(_accountState, nullptr, this, nullptr);
    _accountState = accountState;
    if (accountState) {
        // The model computes these values on reading, so a state change only has to tell the views
        // to read them again.
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::accountConnectedChanged);
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::sharingEnabledChanged);
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::publicLinkSharesEnabledChanged);
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::userGroupSharingEnabledChanged);
    }
    emit accountStateChanged();
    emit accountConnectedChanged();
    emit sharingEnabledChanged();
    emit publicLinkSharesEnabledChanged();
    emit userGroupSharingEnabledChanged();
    emit serverAllowsResharingChanged();
    updateData();
}

void ShareModel::setLocalPath(const QString &localPath)
{
    if (_localPath == localPath)
        return;
    _localPath = localPath;
    emit localPathChanged();
    updateData();
}

// Drops what was learned about the item but keeps account state and path, from which updateData
// works it out again. updateData calls this first, so each of its early returns leaves an empty
// list.
void ShareModel::resetData()
{
    beginResetModel();
    _synchronizationFolder = nullptr;
    _sharePath.clear();
    _maxSharingPermissions = 0;
    _numericFileId.clear();
    _privateLinkUrl.clear();
    // Cut before the manager is let go, so nothing it still reports can add shares to the emptied
    // list.
    if (_manager)
        _manager->disconnect(this);
    _manager.reset();
    _shares.clear();
    _fetchOngoing = false;
    _hasInitialShareFetchCompleted = false;
    _sharees.clear();
    // The rows are gone: their ids must not name rows, nor passwords outlive them.
    _shareIdIndexHash.clear();
    _shareIdRecentlySetPasswords.clear();
    emit sharePermissionsChanged();
    emit fetchOngoingChanged();
    emit hasInitialShareFetchCompletedChanged();
    emit shareesChanged();
    endResetModel();
}

void ShareModel::updateData()
{
    resetData();

    if (_localPath.isEmpty() || !_accountState || !_accountState->account()) {
        qCWarning(lcShareModel) << "Not updating share model data. Local path is:" << _localPath
                                << "Is account state null:" << !_accountState;
        return;
    }
    if (!sharingEnabled()) {
        qCWarning(lcShareModel) << "Server does not support sharing";
        return;
    }
    auto *folderMan = FolderMan::instance();
    _synchronizationFolder = folderMan ? folderMan->folderForPath(_localPath) : nullptr;
    if (!_synchronizationFolder) {
        qCWarning(lcShareModel) << "Could not update share model data for" << _localPath
                                << "no responsible folder found";
        resetData();
        return;
    }
    qCDebug(lcShareModel) << "Updating share model data now.";

    // The path below the synced folder, without a leading slash. With a folder at /home/u/Sync (12
    // characters), mid(13) makes docs/a.txt out of /home/u/Sync/docs/a.txt; with the remote folder
    // /Work/ the share path is then /Work/docs/a.txt.
    const QString relativePath = _localPath.mid(_synchronizationFolder->cleanPath().length() + 1);
    _sharePath = _synchronizationFolder->remotePathTrailingSlash() + relativePath;

    SyncJournalFileRecord fileRecord;
    const bool recordRead = _synchronizationFolder->journalDb().getFileRecord(relativePath, &fileRecord);
    // Only a valid record with known permissions can forbid sharing. With no record or no
    // permissions the server's default is taken, as a first value until the PROPFIND answers.
    if (recordRead && fileRecord.isValid() && !fileRecord._remotePerm.isNull() &&
        !fileRecord._remotePerm.hasPermission(RemotePermissions::PermReshare)) {
        qCInfo(lcShareModel) << "File record says resharing not allowed";
        _maxSharingPermissions = 0;
    } else {
        _maxSharingPermissions = _accountState->account()->capabilities().shareDefaultPermissions();
    }
    emit sharePermissionsChanged();

    _numericFileId = fileRecord.numericFileId();

    const bool encrypted = recordRead && fileRecord.isValid() && fileRecord.isE2eEncrypted();
    if (recordRead && fileRecord.isValid() && fileRecord.isDirectory()) {
        if (encrypted) {
            // An encrypted folder without a mangled name counts as the top-level one; with a
            // mangled name it is an ordinary encrypted folder.
            _sharedItemType = fileRecord._e2eMangledName.isEmpty()
                ? SharedItemType::SharedItemTypeEncryptedTopLevelFolder
                : SharedItemType::SharedItemTypeEncryptedFolder;
        } else {
            _sharedItemType = SharedItemType::SharedItemTypeFolder;
        }
    } else {
        _sharedItemType = encrypted ? SharedItemType::SharedItemTypeEncryptedFile : SharedItemType::SharedItemTypeFile;
    }

    // Sharing is locked for encrypted items, except a top-level folder whose _e2eEncryptionStatus
    // is at least 4. An encrypted file is locked at any status, a top-level folder is locked at 3
    // and open at 4, and a plain item is not locked.
    const bool lock = isEncryptedItem() &&
        !(_sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder &&
            int(fileRecord._e2eEncryptionStatus) >= 4);
    if (lock != _isShareDisabledEncryptedFolder) {
        _isShareDisabledEncryptedFolder = lock;
        emit isShareDisabledEncryptedFolderChanged();
    }

    const auto account = _accountState->account();
    // Made before initShareManager runs, because handleLinkShare adds the placeholders once a
    // listing arrives and skips them while the pointers are null. They carry the current account
    // and path, so each update makes new ones.
    const auto makeSynthetic = [&](const QString &id, Share::ShareType type) {
        return SharePtr(new Share(
            account, id, account->id(), account->davDisplayName(), _sharePath, type, false, Share::PermissionAll));
    };
    _placeholderLinkShare = makeSynthetic(placeholderLinkShareId, Share::TypePlaceholderLink);
    _internalLinkShare = makeSynthetic(internalLinkShareId, Share::TypeInternalLink);
    _secureFileDropPlaceholderLinkShare =
        makeSynthetic(secureFileDropPlaceholderLinkShareId, Share::TypeSecureFileDropPlaceholderLink);

    auto *job = new PropfindJob(account, _sharePath, this);
    const QString ocsNs = QString::fromLatin1(DavNamespaces::ocs);
    const QString serverNs = QString::fromLatin1(DavNamespaces::server);
    job->setProperties({(ocsNs + QStringLiteral(":share-permissions")).toUtf8(),
        (serverNs + QStringLiteral(":fileid")).toUtf8(), (serverNs + QStringLiteral(":privatelink")).toUtf8()});
    job->setTimeout(propfindTimeoutMs);
    connect(job, &PropfindJob::result, this, &ShareModel::slotPropfindReceived);
    // A copy, as _sharePath may belong to another item by the time the job fails.
    const QString sharePath = _sharePath;
    connect(job, &PropfindJob::finishedWithError, this, [this, sharePath](QNetworkReply *reply) {
        qCWarning(lcShareModel) << "Propfind for" << sharePath << "failed";
        _fetchOngoing = false;
        emit fetchOngoingChanged();
        emit serverError(reply ? int(reply->error()) : 0,
            reply ? reply->errorString() : tr("Could not read the sharing permissions of the item."));
    });
    _fetchOngoing = true;
    emit fetchOngoingChanged();
    job->start();

    // Does not wait for the PROPFIND. If the local record forbade sharing, nothing starts here,
    // and slotPropfindReceived tries again.
    initShareManager();
}

void ShareModel::slotPropfindReceived(const QVariantMap &result)
{
    _fetchOngoing = false;
    emit fetchOngoingChanged();

    const QString sharePermissions = result.value(QStringLiteral("share-permissions")).toString();
    if (!sharePermissions.isEmpty()) {
        const int oldPermissions = _maxSharingPermissions;
        _maxSharingPermissions = sharePermissions.toInt();
        emit sharePermissionsChanged();
        qCInfo(lcShareModel) << "Received sharing permissions for" << _sharePath << _maxSharingPermissions;
        // Covers the case where the journal said no but the server now says yes: initShareManager
        // returned early then and gets its second chance here. If a manager exists already, the
        // call does nothing.
        if (!(oldPermissions & Share::PermissionShare) && (_maxSharingPermissions & Share::PermissionShare)) {
            qCInfo(lcShareModel) << "Received updated sharing data that says we have permission to share now."
                                 << "Trying to init share manager again.";
            initShareManager();
        }
    }

    const QString privateLinkUrl = result.value(QStringLiteral("privatelink")).toString();
    _numericFileId = result.value(QStringLiteral("fileid")).toByteArray();
    // The link given by the server wins. Without one, a link is built from the file id; with
    // neither, no URL is set here, and setupInternalLinkShare adds no row while it is empty.
    if (!privateLinkUrl.isEmpty()) {
        qCInfo(lcShareModel) << "Received private link url for" << _sharePath;
        _privateLinkUrl = privateLinkUrl;
    } else if (!_numericFileId.isEmpty() && _accountState && _accountState->account()) {
        qCInfo(lcShareModel) << "Received numeric file id for" << _sharePath;
        _privateLinkUrl =
            _accountState->account()->deprecatedPrivateLinkUrl(_numericFileId).toString(QUrl::FullyEncoded);
    }
    setupInternalLinkShare();
}

// Needs a link URL, so it runs after the PROPFIND; encrypted items get no such row. It appends
// directly, not through slotAddShare, so the row has no entry in _shareIdIndexHash and is not
// found by id.
void ShareModel::setupInternalLinkShare()
{
    if (!_accountState || !_accountState->account() || _localPath.isEmpty() || _privateLinkUrl.isEmpty() ||
        isEncryptedItem() || !_internalLinkShare) {
        return;
    }
    beginInsertRows(QModelIndex(), _shares.size(), _shares.size());
    _shares.append(_internalLinkShare);
    endInsertRows();
    emit internalLinkReady();
}

void ShareModel::initShareManager()
{
    if (!_accountState || !_accountState->account())
        return;
    if (!canShare()) {
        qCWarning(lcSharing) << "The file cannot be shared because it does not have sharing permission.";
        return;
    }
    // Called from updateData and again from slotPropfindReceived; an existing manager is kept, so
    // its signals are not connected twice.
    if (_manager)
        return;
    _manager.reset(new ShareManager(_accountState->account(), this));
    connect(_manager.data(), &ShareManager::sharesFetched, this, &ShareModel::slotSharesFetched);
    connect(_manager.data(), &ShareManager::shareCreated, this, [this] {
        // A new user or group share: the whole list is read again.
        if (_manager)
            _manager->fetchShares(_sharePath);
    });
    connect(_manager.data(), &ShareManager::linkShareCreated, this, &ShareModel::slotAddShare);
    connect(_manager.data(), &ShareManager::linkShareRequiresPassword, this, &ShareModel::requestPasswordForLinkShare);
    connect(_manager.data(), &ShareManager::serverError, this, [this](int code, const QString &message) {
        // A failed listing ends the first fetch as well, otherwise a view waiting for it would
        // wait on.
        _hasInitialShareFetchCompleted = true;
        emit hasInitialShareFetchCompletedChanged();
        slotServerError(code, message);
    });
    _manager->fetchShares(_sharePath);
}

void ShareModel::slotSharesFetched(const QList<SharePtr> &shares)
{
    if (!_hasInitialShareFetchCompleted) {
        _hasInitialShareFetchCompleted = true;
        emit hasInitialShareFetchCompletedChanged();
    }
    qCInfo(lcSharing) << "Fetched" << shares.count() << "shares";
    for (const auto &share : shares) {
        // Only shares owned by this account's user are listed; a share of the same item by someone
        // else is passed over.
        if (share && share->account() && share->getUidOwner() == share->account()->davUser())
            slotAddShare(share);
    }
    // slotAddShare does this for each share, but an empty listing adds none and the placeholder is
    // still needed.
    handleLinkShare();
}

// Turns an id into a current row. The hash holds persistent indexes, which Qt moves along with
// insertions and removals: after row 0 is removed, an id at row 2 answers 1. An unknown id or a
// stale entry gives an invalid index.
QModelIndex ShareModel::rowIndexForShareId(const QString &shareId) const
{
    const auto it = _shareIdIndexHash.constFind(shareId);
    if (it == _shareIdIndexHash.constEnd() || !it->isValid() || it->row() >= _shares.size())
        return {};
    return index(it->row());
}

void ShareModel::slotAddShare(const SharePtr &share)
{
    if (!share)
        return;
    const QString shareId = share->getId();
    const QModelIndex existing = rowIndexForShareId(shareId);
    QModelIndex row;
    if (existing.isValid()) {
        // An id already listed has its object replaced in place, so a repeated listing makes no
        // double rows and no double entries in _sharees.
        _shares[existing.row()] = share;
        emit dataChanged(existing, existing);
        row = existing;
    } else {
        beginInsertRows(QModelIndex(), _shares.size(), _shares.size());
        _shares.append(share);
        endInsertRows();
        row = index(_shares.size() - 1);
        if (share->getShareWith()) {
            _sharees.append(share->getShareWith());
            emit shareesChanged();
        }
    }
    // Made persistent before handleLinkShare, which may remove the placeholder row above and shift
    // this one; a plain index would then be out of date.
    _shareIdIndexHash.insert(shareId, QPersistentModelIndex(row));
    connectShare(share);
    // Can lead back into this method with the placeholder. The nested call finds the placeholder
    // row present and adds no more, so it ends there. If the new share is a link, a listed
    // placeholder is removed instead.
    handleLinkShare();
    emit sharesChanged();
}

// Ties the signals of a share to its row by id, not by row number or pointer, since rows move and
// objects are replaced. The lambdas take their own copy of the id.
void ShareModel::connectShare(const SharePtr &share)
{
    const QString shareId = share->getId();
    Share *raw = share.data();
    // A share object may be added again (a fresh listing): connect it once.
    disconnect(raw, nullptr, this, nullptr);

    connect(raw, &Share::serverError, this, [this, shareId](int code, const QString &message) {
        // A refused change must not lock further changes of its kind.
        setSharePermissionChangeInProgress(shareId, false);
        setHideDownloadEnabledChangeInProgress(shareId, false);
        slotServerError(code, message);
    });
    connect(raw, &Share::passwordSetError, this, [this, shareId](int code, const QString &message) {
        // The password was refused, so it is forgotten before the row is refreshed; PasswordRole
        // could otherwise still return it.
        _shareIdRecentlySetPasswords.remove(shareId);
        slotSharePasswordSet(shareId);
        emit passwordSetError(shareId, code, message);
    });
    connect(raw, &Share::shareDeleted, this, [this, shareId] { slotRemoveShareWithId(shareId); });
    connect(raw, &Share::permissionsSet, this, [this, shareId] { slotSharePermissionsSet(shareId); });
    connect(raw, &Share::passwordSet, this, [this, shareId] { slotSharePasswordSet(shareId); });
    if (auto *link = qobject_cast<LinkShare *>(raw)) {
        connect(link, &LinkShare::noteSet, this, [this, shareId] { slotShareNoteSet(shareId); });
        connect(link, &LinkShare::nameSet, this, [this, shareId] { slotShareNameSet(shareId); });
        connect(link, &LinkShare::labelSet, this, [this, shareId] { slotShareLabelSet(shareId); });
        connect(link, &LinkShare::expireDateSet, this, [this, shareId] { slotShareExpireDateSet(shareId); });
        connect(link, &Share::hideDownloadSet, this, [this, shareId] { slotHideDownloadSet(shareId); });
    } else if (auto *userGroup = qobject_cast<UserGroupShare *>(raw)) {
        connect(userGroup, &UserGroupShare::noteSet, this, [this, shareId] { slotShareNoteSet(shareId); });
        connect(userGroup, &UserGroupShare::expireDateSet, this, [this, shareId] { slotShareExpireDateSet(shareId); });
    }
}

// Ids not in the hash are ignored, so a second removal does nothing. When the last link goes,
// handleLinkShare at the end can put the placeholder back.
void ShareModel::slotRemoveShareWithId(const QString &shareId)
{
    if (_shares.isEmpty() || shareId.isEmpty() || !_shareIdIndexHash.contains(shareId))
        return;
    _shareIdRecentlySetPasswords.remove(shareId);
    // take() drops the id together with the row, so the hash does not keep a dead index.
    const QPersistentModelIndex persistent = _shareIdIndexHash.take(shareId);
    if (!persistent.isValid() || persistent.parent().isValid() || persistent.row() >= _shares.size()) {
        qCWarning(lcShareModel) << "Won't remove share with id:" << shareId << ", invalid share index: " << persistent;
        return;
    }
    // Kept as a number, since the persistent index becomes invalid when the row is removed.
    const int row = persistent.row();
    const SharePtr share = _shares.at(row);
    if (share && share->getShareWith()) {
        _sharees.removeAll(share->getShareWith());
        emit shareesChanged();
    }
    beginRemoveRows(QModelIndex(), row, row);
    _shares.remove(row);
    endRemoveRows();
    handleLinkShare();
    emit sharesChanged();
}

void ShareModel::slotAddSharee(const ShareePtr &sharee)
{
    if (!sharee)
        return;
    _sharees.append(sharee);
    emit shareesChanged();
}

void ShareModel::slotRemoveSharee(const ShareePtr &sharee)
{
    _sharees.removeAll(sharee);
    emit shareesChanged();
}

void ShareModel::slotServerError(int code, const QString &message)
{
    qCWarning(lcShareModel) << "Error from server" << code << message;
    emit serverError(code, message);
}

// An encrypted item gets the secure file drop placeholder or, where that is not supported, none at
// all.
void ShareModel::handleLinkShare()
{
    if (!isEncryptedItem()) {
        handlePlaceholderLinkShare();
    } else if (isSecureFileDropSupportedFolder()) {
        handleSecureFileDropLinkShare();
    }
}

// Shows the placeholder while there is no link share and public links are enabled, and takes it
// away once there is one. Both flags come from one pass, before the list is changed. With a link
// and the placeholder listed, the placeholder is removed; with neither, it is added; otherwise the
// rows stay.
void ShareModel::handlePlaceholderLinkShare()
{
    bool linkSharePresent = false;
    bool placeholderPresent = false;
    for (const auto &share : qAsConst(_shares)) {
        linkSharePresent |= share && share->getShareType() == Share::TypeLink;
        placeholderPresent |= share && share->getShareType() == Share::TypePlaceholderLink;
    }
    if (linkSharePresent && placeholderPresent) {
        slotRemoveShareWithId(placeholderLinkShareId);
    } else if (!linkSharePresent && !placeholderPresent && publicLinkSharesEnabled() && _placeholderLinkShare) {
        slotAddShare(_placeholderLinkShare);
    }
    emit sharesChanged();
}

// The same rule for the secure file drop placeholder, but without asking
// publicLinkSharesEnabled(); handleLinkShare has already checked that the folder supports it.
void ShareModel::handleSecureFileDropLinkShare()
{
    bool linkSharePresent = false;
    bool placeholderPresent = false;
    for (const auto &share : qAsConst(_shares)) {
        linkSharePresent |= share && share->getShareType() == Share::TypeLink;
        placeholderPresent |= share && share->getShareType() == Share::TypeSecureFileDropPlaceholderLink;
    }
    if (linkSharePresent && placeholderPresent) {
        slotRemoveShareWithId(secureFileDropPlaceholderLinkShareId);
    } else if (!linkSharePresent && !placeholderPresent && _secureFileDropPlaceholderLinkShare) {
        slotAddShare(_secureFileDropPlaceholderLinkShare);
    }
}

// Without a row for the id nothing is emitted, so a late reply for a removed share has no effect.
void ShareModel::emitRowChanged(const QString &shareId, const QVector<int> &roles)
{
    if (shareId.isEmpty())
        return;
    const QModelIndex row = rowIndexForShareId(shareId);
    if (row.isValid())
        emit dataChanged(row, row, roles);
}

void ShareModel::slotShareExpireDateSet(const QString &shareId)
{
    emitRowChanged(shareId, {ExpireDateEnabledRole, ExpireDateRole});
}

void ShareModel::slotShareLabelSet(const QString &shareId)
{
    // The label is part of the display string, see displayStringForShare, so both roles change.
    emitRowChanged(shareId, {Qt::DisplayRole, LinkShareLabelRole});
}

void ShareModel::slotShareNameSet(const QString &shareId)
{
    emitRowChanged(shareId, {LinkShareNameRole});
}

void ShareModel::slotShareNoteSet(const QString &shareId)
{
    emitRowChanged(shareId, {NoteEnabledRole, NoteRole});
}

void ShareModel::slotSharePasswordSet(const QString &shareId)
{
    // Also runs after a refused password, so the views read again whether the share is protected
    // and with what text.
    emitRowChanged(shareId, {PasswordProtectEnabledRole, PasswordRole});
}

void ShareModel::slotSharePermissionsSet(const QString &shareId)
{
    emitRowChanged(shareId, {EditingAllowedRole, CurrentPermissionModeRole});
    setSharePermissionChangeInProgress(shareId, false);
}

void ShareModel::slotHideDownloadSet(const QString &shareId)
{
    emitRowChanged(shareId, {HideDownloadEnabledRole});
    setHideDownloadEnabledChangeInProgress(shareId, false);
}

// One flag serves the whole model, and IsSharePermissionsChangeInProgress returns it for each row;
// the id only picks the row to refresh. An unchanged value emits nothing.
void ShareModel::setSharePermissionChangeInProgress(const QString &shareId, bool inProgress)
{
    if (inProgress == _sharePermissionChangeInProgress)
        return;
    _sharePermissionChangeInProgress = inProgress;
    const QModelIndex row = rowIndexForShareId(shareId);
    emit dataChanged(row, row, {IsSharePermissionsChangeInProgress});
}

// Works as setSharePermissionChangeInProgress does, with a flag of its own, so the two kinds of
// change are tracked apart.
void ShareModel::setHideDownloadEnabledChangeInProgress(const QString &shareId, bool inProgress)
{
    if (inProgress == _hideDownloadEnabledChangeInProgress)
        return;
    _hideDownloadEnabledChangeInProgress = inProgress;
    const QModelIndex row = rowIndexForShareId(shareId);
    emit dataChanged(row, row, {IsHideDownloadEnabledChangeInProgress});
}

QString ShareModel::generatePassword()
{
    return SharePasswordGenerator::generate();
}

} // namespace TBK
