/*
 * Keeps in-memory records of shares the server has reported: a base record with owner, path,
 * recipient and permissions, and two derived records that add link data or a note with an expiry
 * date. A record gets its values through its constructor and is read through plain getters; the
 * setters are slots, paired with reply slots that receive the server's answer and a value. The job
 * factory and the reply's date parser are protected in the base, so both derived types use the
 * same ones. Code passes the records around as shared pointers.
 */
#pragma once

#include "account/account.h"
#include "sharing/sharee.h"

#include <QDate>
#include <QJsonDocument>
#include <QObject>
#include <QSharedPointer>
#include <QUrl>
#include <QVariant>

namespace TBK {

// A forward declaration is enough here, because the job appears in this header only as a pointer.
class OcsShareJob;

/**
 * One share of a file or folder as read from the server. A setter sends one request;
 * only when the server accepted it does the record store the value and emit its
 * signal. A refused request ends in `serverError` (or the setter's own error signal)
 * and leaves the record as it was. Several setters may run at once, each with its job.
 */
class Share : public QObject
{
    Q_OBJECT
    Q_PROPERTY(AccountPtr account READ account CONSTANT)
    Q_PROPERTY(QString path READ path CONSTANT)
    Q_PROPERTY(QString id READ getId CONSTANT)
    Q_PROPERTY(QString uidOwner READ getUidOwner CONSTANT)
    Q_PROPERTY(QString ownerDisplayName READ getOwnerDisplayName CONSTANT)
    Q_PROPERTY(ShareType shareType READ getShareType CONSTANT)
    Q_PROPERTY(ShareePtr shareWith READ getShareWith CONSTANT)
    Q_PROPERTY(Permissions permissions READ getPermissions WRITE setPermissions NOTIFY permissionsSet)
    Q_PROPERTY(bool isPasswordSet READ isPasswordSet NOTIFY passwordSet)

public:
    // The server's "share_type" numbers; the negative ones are rows of the share model.
    enum ShareType {
        TypeSecureFileDropPlaceholderLink = -3,
        TypeInternalLink = -2,
        TypePlaceholderLink = -1,
        // Taken from Sharee::Type so that both enums keep equal numbers: ShareManager casts a
        // recipient's type straight to a ShareType when it creates a share. A number changed on
        // one side alone would create a share of another kind.
        TypeUser = Sharee::User,
        TypeGroup = Sharee::Group,
        // Written out as a number because Sharee::Type has no entry for links, which have no
        // recipient.
        TypeLink = 3,
        TypeEmail = Sharee::Email,
        TypeRemote = Sharee::Federated,
        TypeCircle = Sharee::Circle,
        TypeRoom = Sharee::Room,
    };
    Q_ENUM(ShareType)

    enum Permission {
        // One bit each, so that values combine with |: read and update give 1 | 2 = 3, and
        // PermissionAll is 1 + 2 + 4 + 8 + 16 = 31. A new permission needs the next free bit and a
        // larger PermissionAll.
        PermissionRead = 1,
        PermissionUpdate = 2,
        PermissionCreate = 4,
        PermissionDelete = 8,
        PermissionShare = 16,
        PermissionAll = 31,
    };
    Q_DECLARE_FLAGS(Permissions, Permission)
    Q_FLAG(Permissions)

    Share(const AccountPtr &account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
        const QString &path, ShareType shareType, bool isPasswordSet = false, Permissions permissions = PermissionRead,
        const ShareePtr &shareWith = ShareePtr());
    ~Share() override;

    AccountPtr account() const { return _account; }
    QString path() const { return _path; }
    QString getId() const { return _id; }
    QString getUidOwner() const { return _uidOwner; }
    QString getOwnerDisplayName() const { return _ownerDisplayName; }
    ShareType getShareType() const { return _shareType; }
    ShareePtr getShareWith() const { return _shareWith; }
    Permissions getPermissions() const { return _permissions; }
    bool isPasswordSet() const { return _isPasswordSet; }

    /// True for user, group, e-mail, federated and conversation shares.
    static bool isShareTypeUserGroupEmailRoomOrRemote(ShareType type);

public slots:
    void deleteShare();
    // The parameter type carries its full scope because moc records the signature as text, and
    // string-based lookups of the slot compare that text.
    void setPermissions(TBK::Share::Permissions permissions);
    void setPassword(const QString &password);

signals:
    void permissionsSet();
    void shareDeleted();
    void serverError(int code, const QString &message);
    void passwordSet();
    // Declared in the base although the property belongs to LinkShare, whose hideDownload names it
    // as its NOTIFY signal. Renaming it here means changing that property too.
    void hideDownloadSet();
    void passwordSetError(int statusCode, const QString &message);

protected slots:
    void slotOcsError(int statusCode, const QString &message);
    void slotPasswordSet(const QJsonDocument &reply, const QVariant &value);
    void slotSetPasswordError(int statusCode, const QString &message);

private slots:
    void slotDeleted();
    void slotPermissionsSet(const QJsonDocument &reply, const QVariant &value);

protected:
    /// A new job for one request; its errors end as `serverError`.
    OcsShareJob *createShareJob(void (Share::*replySlot)(const QJsonDocument &, const QVariant &));
    // Lets a derived class pass one of its own slots. The cast from a derived member pointer to a
    // base one is valid only if the slot is later called on an object that really is a T, so a
    // class may pass its own or inherited slots, but not those of a sibling.
    template<typename T> OcsShareJob *createShareJob(void (T::*replySlot)(const QJsonDocument &, const QVariant &))
    {
        // After the cast the non-template overload matches exactly and is preferred, so this does
        // not call itself.
        return createShareJob(static_cast<void (Share::*)(const QJsonDocument &, const QVariant &)>(replySlot));
    }
    /// The date of "ocs"."data"."expiration" of a reply, or @p fallback when it holds no text.
    static QDate expireDateFromReply(const QJsonDocument &reply, const QVariant &fallback);

    // Protected, so that derived records read the fields directly; LinkShare answers its upload
    // and listing questions from _permissions.
    AccountPtr _account;
    QString _id;
    QString _uidOwner;
    QString _ownerDisplayName;
    QString _path;
    ShareType _shareType;
    // Only the fact is kept; the record has no field for the password itself.
    bool _isPasswordSet;
    Permissions _permissions;
    // Null when the record was built without a recipient, which is the constructor's default. Test
    // it before use; LinkShare's constructor does not even take one.
    ShareePtr _shareWith;
};

using SharePtr = QSharedPointer<Share>;

/// A public link.
class LinkShare : public Share
{
    Q_OBJECT
    Q_PROPERTY(QUrl link READ getLink CONSTANT)
    Q_PROPERTY(QUrl directDownloadLink READ getDirectDownloadLink CONSTANT)
    Q_PROPERTY(bool publicCanUpload READ getPublicUpload CONSTANT)
    Q_PROPERTY(bool publicCanReadDirectory READ getShowFileListing CONSTANT)
    Q_PROPERTY(QString name READ getName WRITE setName NOTIFY nameSet)
    Q_PROPERTY(QString note READ getNote WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QString label READ getLabel WRITE setLabel NOTIFY labelSet)
    Q_PROPERTY(bool hideDownload READ getHideDownload WRITE setHideDownload NOTIFY hideDownloadSet)
    Q_PROPERTY(QDate expireDate READ getExpireDate WRITE setExpireDate NOTIFY expireDateSet)
    Q_PROPERTY(QString token READ getToken CONSTANT)

public:
    LinkShare(const AccountPtr &account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
        const QString &path, const QString &name, const QString &token, Permissions permissions, bool isPasswordSet,
        const QUrl &url, const QDate &expireDate, const QString &note, const QString &label, bool hideDownload);

    QUrl getLink() const { return _url; }
    QUrl getDirectDownloadLink() const;
    // Tests the create bit: permissions 1 | 4 = 5 give true, 1 alone gives false.
    bool getPublicUpload() const { return _permissions & PermissionCreate; }
    // Tests the read bit. A link with create alone (4) takes uploads but does not list what is
    // there.
    bool getShowFileListing() const { return _permissions & PermissionRead; }
    QString getName() const { return _name; }
    QString getNote() const { return _note; }
    QString getLabel() const { return _label; }
    bool getHideDownload() const { return _hideDownload; }
    QString getToken() const { return _token; }
    QDate getExpireDate() const { return _expireDate; }

public slots:
    void setName(const QString &name);
    void setNote(const QString &note);
    void setExpireDate(const QDate &expireDate);
    void setLabel(const QString &label);
    void setHideDownload(bool hideDownload);

signals:
    void expireDateSet();
    void noteSet();
    void nameSet();
    void labelSet();

private slots:
    void slotNoteSet(const QJsonDocument &reply, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);
    void slotNameSet(const QJsonDocument &reply, const QVariant &value);
    void slotLabelSet(const QJsonDocument &reply, const QVariant &value);
    void slotHideDownloadSet(const QJsonDocument &reply, const QVariant &value);

private:
    QString _name;
    QString _token;
    QString _note;
    // An invalid date stands for a link without expiry; ShareManager's parser yields one when the
    // server sends no text for it.
    QDate _expireDate;
    QUrl _url;
    QString _label;
    bool _hideDownload = false;
};

/// A share with a user, group, e-mail address, federated user or conversation.
class UserGroupShare : public Share
{
    Q_OBJECT
    Q_PROPERTY(QString note READ getNote WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QDate expireDate READ getExpireDate WRITE setExpireDate NOTIFY expireDateSet)

public:
    UserGroupShare(const AccountPtr &account, const QString &id, const QString &uidOwner,
        const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet,
        Permissions permissions, const ShareePtr &shareWith, const QDate &expireDate, const QString &note);

    QString getNote() const { return _note; }
    QDate getExpireDate() const { return _expireDate; }

public slots:
    void setNote(const QString &note);
    void setExpireDate(const QDate &date);

signals:
    void noteSet();
    void noteSetError();
    void expireDateSet();

private slots:
    void slotNoteSet(const QJsonDocument &reply, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);

private:
    QString _note;
    // Invalid when the share has no expiry date, as in LinkShare.
    QDate _expireDate;
};

// Inside the namespace, so that code in it finds the operators.
Q_DECLARE_OPERATORS_FOR_FLAGS(Share::Permissions)

} // namespace TBK

// The macro specialises a Qt template, so it stands at global scope with the qualified name. It
// lets a SharePtr be stored in a QVariant.
Q_DECLARE_METATYPE(TBK::SharePtr)
