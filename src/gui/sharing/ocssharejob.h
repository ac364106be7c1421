/*
 * Declares a job that serves a single share request: a caller creates it, connects
 * shareJobFinished and ocsError, then calls one of the request methods, which fills in the
 * parameters and starts it.
 */
#pragma once

#include "sharing/ocsjob.h"
#include "sharing/share.h"

#include <QDate>
#include <QVariant>

namespace TBK {

/// The requests of the sharing API: list, create, delete, and change one property of a
/// share. A change carries the value it sets back with `shareJobFinished`.
class OcsShareJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsShareJob(const AccountPtr &account);

    // The path goes out as a parameter even when it is empty.
    void getShares(const QString &path = QString());
    void getSharedWithMe();
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password);
    void createShare(
        const QString &path, Share::ShareType shareType, const QString &shareWith, const QString &password = QString());
    // An id that is not one plain path segment ends in ocsError and nothing is sent.
    void deleteShare(const QString &shareId);
    void setExpireDate(const QString &shareId, const QDate &date);
    void setPassword(const QString &shareId, const QString &password);
    void setNote(const QString &shareId, const QString &note);
    void setName(const QString &shareId, const QString &name);
    void setLabel(const QString &shareId, const QString &label);
    void setPermissions(const QString &shareId, Share::Permissions permissions);
    void setHideDownload(const QString &shareId, bool hideDownload);

signals:
    // After list, create and delete requests the value is an invalid QVariant.
    void shareJobFinished(const QJsonDocument &reply, const QVariant &value);

private slots:
    void jobDone(const QJsonDocument &reply);

private:
    void changeShare(const QString &shareId, const QString &name, const QString &text, const QVariant &value);

    // What changeShare was asked to set, not what the server answered.
    QVariant _value;
};

} // namespace TBK
