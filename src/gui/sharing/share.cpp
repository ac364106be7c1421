/*
 * Holds the local picture of a share and changes it through the server. A setter creates a job,
 * connects its outcome to this object and sends the request; the fields change later, in the
 * matching slot, once the server has accepted. Until then the getters return the old values, and
 * after an error they still do. Most slots store the value carried by the job, while the expiry
 * slots look into the reply first. The two subclasses add their own fields on the same pattern.
 */
#include "sharing/share.h"

#include "account/account.h"
#include "sharing/ocssharejob.h"
#include "sharing/sharemanager.h"

#include <QJsonObject>

namespace TBK {

Share::Share(const AccountPtr &account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
    const QString &path, ShareType shareType, bool isPasswordSet, Permissions permissions, const ShareePtr &shareWith)
    : _account(account)
    , _id(id)
    , _uidOwner(uidOwner)
    , _ownerDisplayName(ownerDisplayName)
    , _path(path)
    , _shareType(shareType)
    , _isPasswordSet(isPasswordSet)
    , _permissions(permissions)
    , _shareWith(shareWith)
{ }

Share::~Share() = default;

bool Share::isShareTypeUserGroupEmailRoomOrRemote(ShareType type)
{
    return type == TypeUser || type == TypeGroup || type == TypeEmail || type == TypeRoom || type == TypeRemote;
}

// Returns a job that is wired but not started: the caller must invoke one request method on it.
// Using this object as receiver means Qt drops the connections if the share is destroyed before
// the reply arrives.
OcsShareJob *Share::createShareJob(void (Share::*replySlot)(const QJsonDocument &, const QVariant &))
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, replySlot);
    connect(job, &OcsJob::ocsError, this, &Share::slotOcsError);
    return job;
}

// The server may settle on another date than the one requested, so its answer takes precedence.
QDate Share::expireDateFromReply(const QJsonDocument &reply, const QVariant &fallback)
{
    const QJsonValue expiration = reply.object()
                                      .value(QStringLiteral("ocs"))
                                      .toObject()
                                      .value(QStringLiteral("data"))
                                      .toObject()
                                      .value(QStringLiteral("expiration"));
    // The format spells out a midnight time; a string in any other form gives an invalid date.
    if (expiration.isString())
        return QDate::fromString(expiration.toString(), QStringLiteral("yyyy-MM-dd 00:00:00"));
    // Reached when the field is missing or null. After removing an expiry the fallback is itself
    // an invalid date, which stands for no expiry.
    return fallback.toDate();
}

void Share::deleteShare()
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotDeleted);
    connect(job, &OcsJob::ocsError, this, &Share::slotOcsError);
    job->deleteShare(getId());
}

// The folders are refreshed before the signal goes out, while the path is still at hand.
void Share::slotDeleted()
{
    ShareManager::refreshFoldersOf(_account, _path);
    emit shareDeleted();
}

void Share::setPermissions(Permissions permissions)
{
    createShareJob(&Share::slotPermissionsSet)->setPermissions(getId(), permissions);
}

void Share::slotPermissionsSet(const QJsonDocument &, const QVariant &value)
{
    // The job carries the permissions as an int, so they are converted back to flags here.
    _permissions = Permissions(value.toInt());
    emit permissionsSet();
}

// Wired by hand instead of through createShareJob, because a failure has to arrive as
// passwordSetError and not as the general serverError.
void Share::setPassword(const QString &password)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotPasswordSet);
    connect(job, &OcsJob::ocsError, this, &Share::slotSetPasswordError);
    job->setPassword(getId(), password);
}

void Share::slotPasswordSet(const QJsonDocument &, const QVariant &value)
{
    // Only whether a password exists is kept, not its text: "abc" gives true, an empty string,
    // which removes the password, gives false.
    _isPasswordSet = !value.toString().isEmpty();
    emit passwordSet();
}

void Share::slotSetPasswordError(int statusCode, const QString &message)
{
    emit passwordSetError(statusCode, message);
}

// Common end for failed requests from deleteShare and createShareJob; the share's fields stay
// untouched.
void Share::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

// Fixes the type to TypeLink and names no recipient, as a link is not addressed to anyone.
LinkShare::LinkShare(const AccountPtr &account, const QString &id, const QString &uidOwner,
    const QString &ownerDisplayName, const QString &path, const QString &name, const QString &token,
    Permissions permissions, bool isPasswordSet, const QUrl &url, const QDate &expireDate, const QString &note,
    const QString &label, bool hideDownload)
    : Share(account, id, uidOwner, ownerDisplayName, path, TypeLink, isPasswordSet, permissions)
    , _name(name)
    , _token(token)
    , _note(note)
    , _expireDate(expireDate)
    , _url(url)
    , _label(label)
    , _hideDownload(hideDownload)
{ }

QUrl LinkShare::getDirectDownloadLink() const
{
    QUrl url = _url;
    // Read decoded and written in decoded mode, so the path is encoded exactly once: "/s/a%20b"
    // becomes "/s/a b/download" and is stored as "/s/a%20b/download". Mixing the modes would
    // encode the percent sign again. The work is done on a copy, and _url stays as it is.
    url.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral("/download"), QUrl::DecodedMode);
    return url;
}

void LinkShare::setName(const QString &name)
{
    createShareJob(&LinkShare::slotNameSet)->setName(getId(), name);
}

void LinkShare::slotNameSet(const QJsonDocument &, const QVariant &value)
{
    _name = value.toString();
    emit nameSet();
}

void LinkShare::setNote(const QString &note)
{
    createShareJob(&LinkShare::slotNoteSet)->setNote(getId(), note);
}

void LinkShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    emit noteSet();
}

void LinkShare::setExpireDate(const QDate &date)
{
    createShareJob(&LinkShare::slotExpireDateSet)->setExpireDate(getId(), date);
}

void LinkShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    _expireDate = expireDateFromReply(reply, value);
    emit expireDateSet();
}

void LinkShare::setLabel(const QString &label)
{
    createShareJob(&LinkShare::slotLabelSet)->setLabel(getId(), label);
}

void LinkShare::slotLabelSet(const QJsonDocument &, const QVariant &value)
{
    // labelSet reports a real change: a label equal to the stored one ends here without a signal.
    if (_label == value.toString())
        return;
    _label = value.toString();
    emit labelSet();
}

void LinkShare::setHideDownload(bool hideDownload)
{
    createShareJob(&LinkShare::slotHideDownloadSet)->setHideDownload(getId(), hideDownload);
}

void LinkShare::slotHideDownloadSet(const QJsonDocument &, const QVariant &value)
{
    // An invalid value would read as false and switch the setting off, so it is ignored.
    if (!value.isValid())
        return;
    _hideDownload = value.toBool();
    emit hideDownloadSet();
}

UserGroupShare::UserGroupShare(const AccountPtr &account, const QString &id, const QString &uidOwner,
    const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet,
    Permissions permissions, const ShareePtr &shareWith, const QDate &expireDate, const QString &note)
    : Share(account, id, uidOwner, ownerDisplayName, path, shareType, isPasswordSet, permissions, shareWith)
    , _note(note)
    , _expireDate(expireDate)
{ }

// Errors are passed straight to the noteSetError signal, which lets a caller tell a failed note
// from other server errors.
void UserGroupShare::setNote(const QString &note)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &UserGroupShare::slotNoteSet);
    connect(job, &OcsJob::ocsError, this, &UserGroupShare::noteSetError);
    job->setNote(getId(), note);
}

void UserGroupShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    emit noteSet();
}

void UserGroupShare::setExpireDate(const QDate &date)
{
    // No request is needed for an unchanged date, but callers waiting for expireDateSet still get
    // it. It is then emitted inside this call, so connect beforehand. Two invalid dates compare
    // equal, so removing an expiry that is not set ends here too.
    if (date == _expireDate) {
        emit expireDateSet();
        return;
    }
    createShareJob(&UserGroupShare::slotExpireDateSet)->setExpireDate(getId(), date);
}

void UserGroupShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    // The stored date may differ from the requested one; a later setExpireDate compares against
    // this result.
    _expireDate = expireDateFromReply(reply, value);
    emit expireDateSet();
}

} // namespace TBK
