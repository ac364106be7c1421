#pragma once

#include "accounts/accountstate.h"

#include <QAbstractListModel>
#include <QSharedPointer>

namespace TBK {

class ActivityListModel;
class User;
class UserStatusConnector;

/**
 * The tray's users, one per account of the account manager, in the order the accounts
 * were added, and the current one whose values the tray window shows. A user leaves the
 * list when its account is removed; the current user then moves as the account menu
 * expects (to the user that took the removed row, or the new last one).
 *
 * The QML singleton "UserModel"; made on first use, lives until the process ends.
 * GUI thread only.
 */
class UserModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(TBK::User *currentUser READ currentUser NOTIFY currentUserChanged)
    Q_PROPERTY(int currentUserId READ currentUserId WRITE setCurrentUserId NOTIFY currentUserChanged)

public:
    enum UserRoles {
        NameRole = Qt::UserRole + 1,
        ServerRole,
        ServerHasUserStatusRole,
        StatusIconRole,
        StatusEmojiRole,
        StatusMessageRole,
        DesktopNotificationsAllowedRole,
        AvatarRole,
        IsCurrentUserRole,
        IsConnectedRole,
        IdRole,
    };
    Q_ENUM(UserRoles)

    static UserModel *instance();
    ~UserModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    User *currentUser() const;
    int currentUserId() const { return _currentUserId; }
    ActivityListModel *currentActivityModel() const;
    User *findUserForAccount(AccountState *account) const;
    int findUserIdForAccount(AccountState *account) const;
    /// The user at `row`; null out of range.
    User *userAt(int row) const;

    void buildUserList();
    void addUser(AccountStatePtr account, bool isCurrent = false);

    Q_INVOKABLE int numUsers() const { return _users.size(); }
    Q_INVOKABLE QString currentUserServer() const;
    Q_INVOKABLE bool isUserConnected(int id) const;
    Q_INVOKABLE QSharedPointer<TBK::UserStatusConnector> userStatusConnector(int id) const;

public Q_SLOTS:
    void fetchCurrentActivityModel();
    void openCurrentAccountLocalFolder();
    void openCurrentAccountChirrow();
    void openCurrentAccountServer();
    void openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath);
    void setCurrentUserId(int id);
    void login(int id);
    void logout(int id);
    void removeAccount(int id);

Q_SIGNALS:
    void addAccount();
    void currentUserChanged();

private:
    UserModel();
    void connectRowSignals(User *user);
    /// Takes the user of a removed account out of the list and picks the new current one.
    void removeUserOfAccount(AccountState *account);
    bool validId(int id) const { return id >= 0 && id < _users.size(); }

    QList<User *> _users;
    int _currentUserId = -1;
    bool _init = true;
};

} // namespace TBK
