#include "unifiedsearchresultslistmodel.h"

#include "accounts/accountstate.h"
#include "activitypaths.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "socketapi/guiutility.h"

#include <QLoggingCategory>
#include <QUrlQuery>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcUnifiedSearch)

namespace {

// The local folders that hold the server folder `serverDir` among the synced folders of
// `accountState`. The name comes from a search result: it counts only when it lies
// inside a synced folder by whole path components, after following links, and never
// through "." or "..".
QStringList localFoldersFor(const QString &serverDir, const AccountState *accountState)
{
    QStringList found;
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return found;
    QString serverPath = serverDir;
    if (!serverPath.startsWith(QLatin1Char('/')))
        serverPath.prepend(QLatin1Char('/'));
    if (!serverPath.endsWith(QLatin1Char('/')))
        serverPath.append(QLatin1Char('/'));
    for (auto *folder : folderMan->map()) {
        if (!folder || folder->accountState() != accountState)
            continue;
        const QString remote = folder->remotePathTrailingSlash();
        if (!serverPath.startsWith(remote))
            continue;
        const QString local = ActivityPaths::resolveInsideFolder(folder->path(), serverPath.mid(remote.size()));
        if (!local.isEmpty())
            found.append(local);
    }
    return found;
}

} // namespace

void UnifiedSearchResultsListModel::resultClicked(const QString &providerId, const QUrl &resourceUrl) const
{
    const QUrlQuery query(resourceUrl);
    const QString dir = query.queryItemValue(QStringLiteral("dir"), QUrl::FullyDecoded);
    const QString scrollTo = query.queryItemValue(QStringLiteral("scrollto"), QUrl::FullyDecoded);

    if (providerId.contains(QLatin1String("file"), Qt::CaseInsensitive) && !dir.isEmpty() && !scrollTo.isEmpty()) {
        if (!_accountState || !_accountState->account())
            return;
        const QString filePath = dir + QLatin1Char('/') + scrollTo;
        const QString folderPath = filePath.left(filePath.lastIndexOf(QLatin1Char('/')));
        const QStringList localFolders = localFoldersFor(folderPath, _accountState.data());
        if (!localFolders.isEmpty()) {
            qCInfo(lcUnifiedSearch) << "Opening file:" << localFolders.first();
            // What opens is a folder; should the name lead to a file, it is still never run.
            Utility::openLocalFileWithoutRunning(localFolders.first());
            return;
        }
    }

    // Links of any other scheme than http and https are refused there.
    Utility::openBrowser(resourceUrl);
}

} // namespace TBK
