#pragma once

#include "account/accountfwd.h"
#include "sharing/share.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

namespace TBK {

/**
 * Lists the shares of a path and creates link, secure-file-drop and user or group
 * shares (also inside end-to-end encrypted folders, whose metadata first learns the
 * new user). After a change, the synced folders of the account that hold the path
 * look at it again on their next run. Keeps no list of its own.
 */
class ShareManager : public QObject
{
    Q_OBJECT
public:
    explicit ShareManager(const AccountPtr &account, QObject *parent = nullptr);

    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password);
    void createShare(
        const QString &path, Share::ShareType shareType, const QString &shareWith, const QString &password = QString());
    void createE2EeShareJob(const QString &path, const ShareePtr &sharee, const QString &password);
    void fetchShares(const QString &path);

    /// Marks @p path for remote discovery in every synced folder of @p account that holds
    /// it, and asks those folders to sync soon.
    static void refreshFoldersOf(const AccountPtr &account, const QString &path);

    /// Records from the server's share JSON (for the manager and its tests).
    QSharedPointer<LinkShare> parseLinkShare(const QJsonObject &data) const;
    QSharedPointer<UserGroupShare> parseUserGroupShare(const QJsonObject &data) const;
    SharePtr parseShare(const QJsonObject &data) const;

signals:
    void shareCreated(const TBK::SharePtr &share);
    void linkShareCreated(const QSharedPointer<TBK::LinkShare> &share);
    void sharesFetched(const QList<TBK::SharePtr> &shares);
    void serverError(int code, const QString &message);
    void linkShareRequiresPassword(const QString &message);

private slots:
    void slotSharesFetched(const QJsonDocument &reply);
    void slotLinkShareCreated(const QJsonDocument &reply);
    void slotShareCreated(const QJsonDocument &reply);
    void slotOcsError(int statusCode, const QString &message);
    void slotCreateE2eeShareJobFinised(int statusCode, const QString &message);

private:
    AccountPtr _account;
};

} // namespace TBK
