/*
 * Links a QML sharing page to the share objects of one item. The page picks the item through the
 * writable properties accountState and localPath, reads rows by role, and acts through slots that
 * take a QVariant. Answers return to slots such as slotSharePermissionsSet, which carry only a
 * share id; a hash of persistent indexes leads from that id to the row whose roles have changed.
 * Fetched shares, their row lookup and the in-progress flags are therefore shared state that has
 * to stay in step.
 */
#pragma once

#include "accounts/accountstate.h"
#include "sharing/share.h"
#include "sharing/sharee.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QVector>

class QNetworkReply;

namespace TBK {

// Only pointers to these two types appear below, so code that dereferences such a pointer has to
// include the full type first.
class Folder;
class ShareManager;

/**
 * The shares of one local file or folder that the user owns, as rows for the sharing
 * page: the shares, a placeholder row from which a link share is created (while there
 * is none), and the internal link. Changes go through the share manager and the share
 * records; their answers come back as row changes.
 *
 * The in-progress flags are model-wide: one permission change and one hide-download
 * change at a time. Each is cleared by the share's answer or by its error.
 */
class ShareModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(TBK::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(bool accountConnected READ accountConnected NOTIFY accountConnectedChanged)
    Q_PROPERTY(bool sharingEnabled READ sharingEnabled NOTIFY sharingEnabledChanged)
    Q_PROPERTY(bool publicLinkSharesEnabled READ publicLinkSharesEnabled NOTIFY publicLinkSharesEnabledChanged)
    Q_PROPERTY(bool userGroupSharingEnabled READ userGroupSharingEnabled NOTIFY userGroupSharingEnabledChanged)
    Q_PROPERTY(bool canShare READ canShare NOTIFY sharePermissionsChanged)
    Q_PROPERTY(bool isShareDisabledEncryptedFolder READ isShareDisabledEncryptedFolder NOTIFY
            isShareDisabledEncryptedFolderChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(bool hasInitialShareFetchCompleted READ hasInitialShareFetchCompleted NOTIFY
            hasInitialShareFetchCompletedChanged)
    Q_PROPERTY(bool serverAllowsResharing READ serverAllowsResharing NOTIFY serverAllowsResharingChanged)
    Q_PROPERTY(QVariantList sharees READ sharees NOTIFY shareesChanged)

public:
    enum Roles {
        // Qt keeps the values below Qt::UserRole (256) for its own roles, so numbering starts at
        // 257 and runs on to 280 for ResharingAllowedRole.
        ShareRole = Qt::UserRole + 1,
        ShareTypeRole,
        ShareIdRole,
        IconUrlRole,
        AvatarUrlRole,
        LinkRole,
        LinkShareNameRole,
        LinkShareLabelRole,
        NoteEnabledRole,
        NoteRole,
        ExpireDateEnabledRole,
        ExpireDateEnforcedRole,
        ExpireDateRole,
        EnforcedMaximumExpireDateRole,
        PasswordProtectEnabledRole,
        PasswordRole,
        PasswordEnforcedRole,
        EditingAllowedRole,
        CurrentPermissionModeRole,
        SharedItemTypeRole,
        IsSharePermissionsChangeInProgress,
        HideDownloadEnabledRole,
        IsHideDownloadEnabledChangeInProgress,
        ResharingAllowedRole,
    };
    Q_ENUM(Roles)

    enum ShareType {
        // Each value is taken from Share's own enum, so a share's type converts with a plain cast.
        // A type added there needs an entry here before QML can name it.
        ShareTypeUser = Share::TypeUser,
        ShareTypeGroup = Share::TypeGroup,
        ShareTypeLink = Share::TypeLink,
        ShareTypeEmail = Share::TypeEmail,
        ShareTypeRemote = Share::TypeRemote,
        ShareTypeCircle = Share::TypeCircle,
        ShareTypeRoom = Share::TypeRoom,
        ShareTypePlaceholderLink = Share::TypePlaceholderLink,
        ShareTypeInternalLink = Share::TypeInternalLink,
        ShareTypeSecureFileDropPlaceholderLink = Share::TypeSecureFileDropPlaceholderLink,
    };
    Q_ENUM(ShareType)

    enum class SharedItemType {
        // Starting at -1 leaves 0 for a plain file and 4 for an encrypted top-level folder, so
        // "not known yet" can't be mistaken for a file.
        SharedItemTypeUndefined = -1,
        SharedItemTypeFile,
        SharedItemTypeFolder,
        SharedItemTypeEncryptedFile,
        SharedItemTypeEncryptedFolder,
        SharedItemTypeEncryptedTopLevelFolder,
    };
    Q_ENUM(SharedItemType)

    enum class SharePermissionsMode {
        ModeViewOnly,
        ModeUploadAndEditing,
        ModeFileDropOnly,
    };
    // Registering the enum with the meta-object system lets QML pass one of its values to
    // changePermissionModeFromQml.
    Q_ENUM(SharePermissionsMode)

    static const QString placeholderLinkShareId;
    // Rows are looked up by share id, so these special ids must differ from one another and from
    // the id of any real share; otherwise two rows would compete for one hash key.
    static const QString internalLinkShareId;
    static const QString secureFileDropPlaceholderLinkShareId;
    /// Milliseconds the lookup of the item's share permissions may take.
    static constexpr int propfindTimeoutMs = 10000;

    explicit ShareModel(QObject *parent = nullptr);
    ~ShareModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // The base class defaults the role to Qt::DisplayRole, but this override has no default, so a
    // call made through a ShareModel must name the role.
    QVariant data(const QModelIndex &index, int role) const override;
    // QML delegates reach a role by its name, so a value added to Roles stays out of their reach
    // until it is named here too.
    QHash<int, QByteArray> roleNames() const override;

    // Null when no account state is set, and also once the object has been destroyed, because the
    // field is a QPointer.
    AccountState *accountState() const { return _accountState; }
    QString localPath() const { return _localPath; }
    bool accountConnected() const;
    bool sharingEnabled() const;
    bool publicLinkSharesEnabled() const;
    bool userGroupSharingEnabled() const;
    // Its property is notified by sharePermissionsChanged; there is no separate canShareChanged
    // signal to emit.
    bool canShare() const;
    bool isShareDisabledEncryptedFolder() const { return _isShareDisabledEncryptedFolder; }
    bool fetchOngoing() const { return _fetchOngoing; }
    bool hasInitialShareFetchCompleted() const { return _hasInitialShareFetchCompleted; }
    bool serverAllowsResharing() const;
    // Returned by value as variants for QML, so editing the list does not touch the model.
    // Additions and removals go through slotAddSharee and slotRemoveSharee.
    QVariantList sharees() const;

    /// The permission mode of a share's permission bits.
    static SharePermissionsMode permissionModeOf(Share::Permissions permissions);
    /// The start of @p date in UTC, in milliseconds since the epoch.
    static qint64 startOfDayUtcMsecs(const QDate &date);

    // Static, so it cannot emit serverError itself; newPasswordOrError is the member that pairs a
    // failure with that signal.
    Q_INVOKABLE static QString generatePassword();

signals:
    void accountStateChanged();
    void localPathChanged();
    void accountConnectedChanged();
    void sharingEnabledChanged();
    void publicLinkSharesEnabledChanged();
    void userGroupSharingEnabledChanged();
    void sharePermissionsChanged();
    void isShareDisabledEncryptedFolderChanged();
    void fetchOngoingChanged();
    void hasInitialShareFetchCompletedChanged();
    void serverAllowsResharingChanged();
    void shareesChanged();
    void internalLinkReady();

    void serverError(int code, const QString &message);
    // Carries the share id, unlike serverError, so the page can show the failure at the share it
    // belongs to.
    void passwordSetError(const QString &shareId, int code, const QString &message);
    // Asks the page for a password; the reply comes in through createNewLinkShareWithPassword.
    void requestPasswordForLinkShare();
    // Hands the sharee to the page because createNewUserGroupShareWithPassword needs it back along
    // with the password.
    void requestPasswordForEmailSharee(const TBK::ShareePtr &sharee);

    void sharesChanged();

public slots:
    void setAccountState(TBK::AccountState *accountState);
    void setLocalPath(const QString &localPath);

    void createNewLinkShare();
    void createNewLinkShareWithPassword(const QString &password);
    void createNewUserGroupShare(const TBK::ShareePtr &sharee);
    // QML holds shares and sharees as QVariant, so a slot ending in FromQml is the QML entry to
    // the typed slot of the same name.
    void createNewUserGroupShareFromQml(const QVariant &sharee);
    void createNewUserGroupShareWithPassword(const TBK::ShareePtr &sharee, const QString &password);
    void createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password);

    void deleteShare(const TBK::SharePtr &share);
    void deleteShareFromQml(const QVariant &share);

    // Has no typed twin, and neither does changePermissionModeFromQml: both can be called only
    // with a variant.
    void toggleHideDownloadFromQml(const QVariant &share, bool enable);
    void toggleShareAllowEditing(const TBK::SharePtr &share, bool enable);
    void toggleShareAllowEditingFromQml(const QVariant &share, bool enable);
    void toggleShareAllowResharing(const TBK::SharePtr &share, bool enable);
    void toggleShareAllowResharingFromQml(const QVariant &share, bool enable);
    void toggleSharePasswordProtect(const TBK::SharePtr &share, bool enable);
    void toggleSharePasswordProtectFromQml(const QVariant &share, bool enable);
    void toggleShareExpirationDate(const TBK::SharePtr &share, bool enable);
    void toggleShareExpirationDateFromQml(const QVariant &share, bool enable);
    void toggleShareNoteToRecipient(const TBK::SharePtr &share, bool enable);
    void toggleShareNoteToRecipientFromQml(const QVariant &share, bool enable);
    void changePermissionModeFromQml(const QVariant &share, TBK::ShareModel::SharePermissionsMode permissionMode);

    void setLinkShareLabel(const QSharedPointer<TBK::LinkShare> &linkShare, const QString &label);
    void setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label);
    // Needs 64 bits: a 32-bit int of milliseconds overflows after about 24.8 days. In the form
    // startOfDayUtcMsecs returns, 2 January 1970 is 86400000.
    void setShareExpireDate(const TBK::SharePtr &share, qint64 milliseconds);
    void setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds);
    void setSharePassword(const TBK::SharePtr &share, const QString &password);
    void setSharePasswordFromQml(const QVariant &share, const QString &password);
    void setShareNote(const TBK::SharePtr &share, const QString &note);
    void setShareNoteFromQml(const QVariant &share, const QString &note);

    void resetData();
    void updateData();
    void initShareManager();

    // Receives the answer to the lookup that propfindTimeoutMs limits to 10 seconds.
    void slotPropfindReceived(const QVariantMap &result);
    void slotSharesFetched(const QList<TBK::SharePtr> &shares);
    void slotAddShare(const TBK::SharePtr &share);
    void slotRemoveShareWithId(const QString &shareId);
    void slotAddSharee(const TBK::ShareePtr &sharee);
    void slotRemoveSharee(const TBK::ShareePtr &sharee);
    void slotServerError(int code, const QString &message);

    // The placeholder depends on whether a link share exists, so it has to be reconsidered
    // whenever one is added or removed.
    void handlePlaceholderLinkShare();
    void handleSecureFileDropLinkShare();
    void handleLinkShare();
    void setupInternalLinkShare();

    // An answer can arrive after its share has left the model, so the id has to be looked up again
    // and may match no row.
    void slotSharePermissionsSet(const QString &shareId);
    void slotSharePasswordSet(const QString &shareId);
    void slotShareNoteSet(const QString &shareId);
    void slotHideDownloadSet(const QString &shareId);
    void slotShareNameSet(const QString &shareId);
    void slotShareLabelSet(const QString &shareId);
    void slotShareExpireDateSet(const QString &shareId);
    // The id tells which share the change concerns, but the flag is a single bool: while share A
    // is waiting, it is also true when read for share B.
    void setSharePermissionChangeInProgress(const QString &shareId, bool inProgress);
    void setHideDownloadEnabledChangeInProgress(const QString &shareId, bool inProgress);

    void slotDeleteE2EeShare(const TBK::SharePtr &share);

private:
    bool hasValidCapabilities() const;
    bool isEncryptedItem() const;
    bool isSecureFileDropSupportedFolder() const;
    // The result is good only until the rows next change; keep the share id, not the index.
    QModelIndex rowIndexForShareId(const QString &shareId) const;
    // List each role that depends on the changed value. In Qt's dataChanged signal, an empty list
    // means that all roles may have changed.
    void emitRowChanged(const QString &shareId, const QVector<int> &roles);
    // Qt connections add up, so connecting the same share twice would normally run each slot twice
    // for one answer.
    void connectShare(const SharePtr &share);
    /// A new password for a share, or a null string with `serverError` when none could be made.
    QString newPasswordOrError();

    QString displayStringForShare(const SharePtr &share) const;
    QString iconUrlForShare(const SharePtr &share) const;
    QString avatarUrlForShare(const SharePtr &share) const;
    bool expireDateEnforcedForShare(const SharePtr &share) const;
    qint64 enforcedMaxExpireDateForShare(const SharePtr &share) const;

    bool _fetchOngoing = false;
    bool _hasInitialShareFetchCompleted = false;
    bool _sharePermissionChangeInProgress = false;
    bool _hideDownloadEnabledChangeInProgress = false;
    bool _isShareDisabledEncryptedFolder = false;
    // These three pointers keep the special shares alive even while they have no row in the model.
    SharePtr _placeholderLinkShare;
    SharePtr _internalLinkShare;
    SharePtr _secureFileDropPlaceholderLinkShare;

    // Cleared by Qt when the account state is destroyed; the model doesn't own it, so check for
    // null before use, also when handling a late answer.
    QPointer<AccountState> _accountState;
    QPointer<Folder> _synchronizationFolder;
    QString _localPath;
    QString _sharePath;
    // Zero has no permission bit set, so nothing is granted until a value has been stored.
    int _maxSharingPermissions = 0;
    QByteArray _numericFileId;
    SharedItemType _sharedItemType = SharedItemType::SharedItemTypeUndefined;
    QString _privateLinkUrl;

    QSharedPointer<ShareManager> _manager;
    // Qt requires insertions and removals to be wrapped in the matching begin and end calls, or
    // views and persistent indexes lose track of the rows.
    QVector<SharePtr> _shares;
    // Persistent indexes follow row moves: when row 1 is removed, an entry at row 3 becomes row 2.
    // The removed row's own entry turns invalid but keeps its key until erased, and a model reset
    // invalidates them all.
    QHash<QString, QPersistentModelIndex> _shareIdIndexHash;
    // Keyed by id and separate from the share objects, so an entry outlives its row unless it is
    // erased explicitly.
    QHash<QString, QString> _shareIdRecentlySetPasswords;
    // Separate from the rows: a change here is announced by shareesChanged, not by row signals.
    QVector<ShareePtr> _sharees;
};

} // namespace TBK
