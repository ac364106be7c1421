#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUrl>

#include <functional>

namespace TBK {

class AccountApp;
class AccountState;

/**
 * The web apps of the current account's server for the tray header's apps menu, in the
 * server's order, without the chat app (which has a button of its own). The apps belong
 * to their account state; the list is rebuilt with `buildAppList` whenever the current
 * user changes or its account fetched its apps.
 *
 * The QML singleton "UserAppsModel"; created on first use, lives until the process ends.
 * GUI thread only.
 */
class UserAppsModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum DataRole {
        AppNameRole = Qt::UserRole + 1,
        AppUrlRole,
        AppIconUrlRole,
    };
    Q_ENUM(DataRole)

    /// Names the account state of the current user; null without one.
    using CurrentAccountSource = std::function<AccountState *()>;

    static UserAppsModel *instance();

    /// Where `buildAppList` finds the current account; the user model installs itself
    /// here. Without a source the tray's first account is used.
    static void setCurrentAccountSource(CurrentAccountSource source);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    /// Rebuilds the list from the current account's apps.
    void buildAppList();

public slots:
    void openAppUrl(const QUrl &url);

private:
    UserAppsModel();

    // Owned by their account state, which may drop them before the next rebuild.
    QList<QPointer<AccountApp>> _apps;
};

} // namespace TBK
