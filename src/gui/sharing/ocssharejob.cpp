/*
 * Translates share operations into OCS requests on one common path. Operations on an existing
 * share append its id, and property changes all go through changeShare, which keeps the new value
 * until the reply is in. jobDone then sends reply and value out together. Each request method
 * starts the job, so connect the signals first and use one job for one request.
 */
#include "sharing/ocssharejob.h"

namespace TBK {

namespace {
const QString ocsSharesPath = QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/shares");
}

OcsShareJob::OcsShareJob(const AccountPtr &account)
    : OcsJob(account)
{
    setPath(ocsSharesPath);
    connect(this, &OcsJob::jobFinished, this, &OcsShareJob::jobDone);
}

void OcsShareJob::getShares(const QString &path)
{
    setVerb("GET");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("reshares"), QStringLiteral("true"));
    // A path without shares may be answered with 404: an empty list, not an error.
    addPassStatusCode(404);
    start();
}

void OcsShareJob::getSharedWithMe()
{
    setVerb("GET");
    addParam(QStringLiteral("shared_with_me"), QStringLiteral("true"));
    start();
}

void OcsShareJob::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(Share::TypeLink));
    // Empty name and password are left out of the request rather than sent as empty values.
    if (!name.isEmpty())
        addParam(QStringLiteral("name"), name);
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    // 403: the server wants a password; the share manager asks for one.
    addPassStatusCode(403);
    start();
}

// The permission has to be added first, because createLinkShare starts the job and later
// parameters would not be sent.
void OcsShareJob::createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password)
{
    addParam(QStringLiteral("permissions"), QString::number(Share::PermissionCreate));
    createLinkShare(path, name, password);
}

void OcsShareJob::createShare(
    const QString &path, Share::ShareType shareType, const QString &shareWith, const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(int(shareType)));
    addParam(QStringLiteral("shareWith"), shareWith);
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    start();
}

void OcsShareJob::deleteShare(const QString &shareId)
{
    appendPath(shareId);
    setVerb("DELETE");
    start();
}

// Sends a single property as text, while value keeps its typed form for the receiver. For share id
// 42 the path ends in "shares/42". The value must be stored before the job starts.
void OcsShareJob::changeShare(const QString &shareId, const QString &name, const QString &text, const QVariant &value)
{
    appendPath(shareId);
    setVerb("PUT");
    addParam(name, text);
    _value = value;
    start();
}

// An invalid date is sent as an empty string, the request to remove the expiry.
void OcsShareJob::setExpireDate(const QString &shareId, const QDate &date)
{
    changeShare(shareId, QStringLiteral("expireDate"),
        date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString(), date);
}

void OcsShareJob::setPassword(const QString &shareId, const QString &password)
{
    changeShare(shareId, QStringLiteral("password"), password, password);
}

void OcsShareJob::setNote(const QString &shareId, const QString &note)
{
    changeShare(shareId, QStringLiteral("note"), note, note);
}

void OcsShareJob::setName(const QString &shareId, const QString &name)
{
    changeShare(shareId, QStringLiteral("name"), name, name);
}

void OcsShareJob::setLabel(const QString &shareId, const QString &label)
{
    changeShare(shareId, QStringLiteral("label"), label, label);
}

void OcsShareJob::setPermissions(const QString &shareId, Share::Permissions permissions)
{
    changeShare(shareId, QStringLiteral("permissions"), QString::number(int(permissions)), int(permissions));
}

void OcsShareJob::setHideDownload(const QString &shareId, bool hideDownload)
{
    changeShare(shareId, QStringLiteral("hideDownload"),
        hideDownload ? QStringLiteral("true") : QStringLiteral("false"), hideDownload);
}

// Also reached for the extra accepted codes 403 and 404. The code is not passed on, so a receiver
// that cares must read it from the reply with getJsonReturnCode. The value is invalid unless
// changeShare set it.
void OcsShareJob::jobDone(const QJsonDocument &reply)
{
    emit shareJobFinished(reply, _value);
}

} // namespace TBK
