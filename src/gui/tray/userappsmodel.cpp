#include "tray/userappsmodel.h"

#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/trayimagesource.h"
#include "socketapi/guiutility.h"
#include "utility.h"

namespace TBK {

namespace {
// The chat app has a button of its own in the header.
const QString chatAppId = QStringLiteral("chattock");

UserAppsModel::CurrentAccountSource &currentAccountSource()
{
    static UserAppsModel::CurrentAccountSource source;
    return source;
}
} // namespace

UserAppsModel *UserAppsModel::instance()
{
    static UserAppsModel *model = nullptr;
    if (!model)
        model = new UserAppsModel; // lives until the process ends, as QML singletons do
    return model;
}

UserAppsModel::UserAppsModel()
    : QAbstractListModel(nullptr)
{ }

void UserAppsModel::setCurrentAccountSource(CurrentAccountSource source)
{
    currentAccountSource() = std::move(source);
}

void UserAppsModel::buildAppList()
{
    if (!_apps.isEmpty()) {
        beginRemoveRows(QModelIndex(), 0, _apps.size() - 1);
        _apps.clear();
        endRemoveRows();
    }

    AccountState *state = nullptr;
    if (currentAccountSource()) {
        state = currentAccountSource()();
    } else {
        const auto accounts = AccountManager::instance()->accounts();
        state = accounts.isEmpty() ? nullptr : accounts.first().data();
    }
    if (!state)
        return;
    const AccountAppList apps = state->appList();
    if (apps.isEmpty())
        return;

    const AccountApp *chatApp = state->findApp(chatAppId);
    for (auto *app : apps) {
        if (!app || (chatApp && app->id() == chatApp->id()))
            continue;
        beginInsertRows(QModelIndex(), _apps.size(), _apps.size());
        _apps.append(app);
        endInsertRows();
    }
}

int UserAppsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _apps.size();
}

QVariant UserAppsModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= _apps.size())
        return QVariant();
    const AccountApp *app = _apps.at(index.row());
    if (!app)
        return QVariant();
    switch (role) {
    case AppNameRole:
        return Utility::withoutBidiControls(app->name());
    case AppUrlRole:
        return app->url();
    case AppIconUrlRole:
        // Through the tray's image provider, which fetches only from an account's own
        // server, with that account's access; never drawn by the QML engine's own loader
        // (any host, local files). The account state keeps only icons on its server.
        return app->iconUrl().isEmpty() ? QString()
                                        : TrayImageSource::url({app->iconUrl().toString(QUrl::FullyEncoded)});
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> UserAppsModel::roleNames() const
{
    return {
        {AppNameRole, "appName"},
        {AppUrlRole, "appUrl"},
        {AppIconUrlRole, "appIconUrl"},
    };
}

void UserAppsModel::openAppUrl(const QUrl &url)
{
    Utility::openBrowser(url);
}

} // namespace TBK
