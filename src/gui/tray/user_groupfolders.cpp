// The folder menu of the tray user: the account's synced folder and the group folders
// the server mounts for it, opened locally when synced, else in the browser.
#include "user.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "activitypaths.h"
#include "folders/folder.h"
#include "networkjobs/simplenetworkjob.h"
#include "socketapi/guiutility.h"
#include "utility.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

#include <algorithm>

// Turns the server's JSON reply into the menu's folder list, and picks the local copy or the web
// page for a given remote path. A capability change either starts a fetch or empties the list. The
// reply handler then rebuilds _trayFolderInfos, with the group folders sorted and the local folder
// in front, and emits groupFoldersChanged when the result differs from what was there. Opening a
// folder does not read that list: it works from the path it is given, the account's folder and
// that folder's sync journal.
Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
// The list of a user's group folders is small; a reply far beyond it is not one.
constexpr qint64 maxGroupFoldersReplyBytes = 4 * 1024 * 1024;

// The index must be in range, since QList::at does not check it in release builds. A variant
// holding another type yields a default-constructed entry.
TrayFolderInfo infoAt(const QVariantList &list, int i)
{
    return list.at(i).value<TrayFolderInfo>();
}
} // namespace

// Without an account or the capability, earlier entries must not linger, so the list is emptied.
// The signal goes out only if there was something to remove.
void User::slotAccountCapabilitiesChangedRefreshGroupFolders()
{
    if (_account && _account->account() && _account->account()->capabilities().groupFoldersAvailable()) {
        slotFetchGroupFolders();
        return;
    }
    if (!_trayFolderInfos.isEmpty()) {
        _trayFolderInfos.clear();
        emit groupFoldersChanged();
    }
}

void User::slotFetchGroupFolders()
{
    if (!_account || !_account->account())
        return;
    const AccountPtr acc = _account->account();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    query.addQueryItem(QStringLiteral("applicable"), QStringLiteral("1"));
    const QUrl url = Utility::concatUrlPath(acc->url(), QStringLiteral("/index.php/apps/groupfolders/folders"), query);
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    // Answers can come back in another order than the requests went: only the newest counts.
    if (_groupFoldersJob)
        disconnect(_groupFoldersJob, nullptr, this, nullptr);
    auto *job = acc->sendRequest("GET", url, request);
    _groupFoldersJob = job;
    connect(job, &SimpleNetworkJob::finishedSignal, this, &User::slotGroupFoldersFetched);
}

// A null reply keeps the old list, an error or unusable body empties it, and a parsed body
// replaces it.
void User::slotGroupFoldersFetched(QNetworkReply *reply)
{
    if (!reply) {
        qCWarning(lcActivity) << "Group folders fetch error";
        return;
    }
    const QVariantList previous = _trayFolderInfos;
    _trayFolderInfos.clear();
    // Used on the failure paths only. The list is already cleared when this emits, so a receiver
    // that reads it at once sees the final, empty state.
    const auto announceIfEmptied = [this, &previous] {
        if (!previous.isEmpty())
            emit groupFoldersChanged();
    };

    if (reply->error() != QNetworkReply::NoError) {
        const QByteArray body = reply->read(1024); // enough to tell what went wrong
        announceIfEmptied();
        qCWarning(lcActivity) << "Group folders fetch error"
                              << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << body;
        return;
    }
    // Asking for one byte more than the limit tells a full reply from an oversized one: 4194304
    // bytes pass, while 4194305 bytes mean there was too much.
    const QByteArray body = reply->read(maxGroupFoldersReplyBytes + 1);
    if (body.size() > maxGroupFoldersReplyBytes) {
        announceIfEmptied();
        qCWarning(lcActivity) << "Group folders JSON parse error: the reply is too large";
        return;
    }
    QJsonParseError error {};
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        qCWarning(lcActivity) << "Group folders JSON parse error" << error.error << error.errorString();
        announceIfEmptied();
        return;
    }

    // A missing key, or data that is not an object, becomes an empty map here, so such a reply
    // counts as having no group folders and not as an error.
    const QVariantMap data =
        json.object().value(QStringLiteral("ocs")).toObject().toVariantMap().value(QStringLiteral("data")).toMap();
    for (const auto &value : data)
        parseNewGroupFolderPath(value.toMap().value(QStringLiteral("mount_point")).toString());

    // The map is walked in the text order of its keys, where "10" comes before "2", so the entries
    // are put in path order here. This has to happen before the local folder is added, or the sort
    // would move it from the front.
    std::sort(_trayFolderInfos.begin(), _trayFolderInfos.end(), [](const QVariant &a, const QVariant &b) {
        return a.value<TrayFolderInfo>().fullPath < b.value<TrayFolderInfo>().fullPath;
    });
    if (!_trayFolderInfos.isEmpty() && getFolder())
        prependLocalFolderEntry();

    // Equal sizes are what allow both lists to be read at the same index below. For a group
    // folder, type and full path suffice, because its name and parent are derived from that path.
    bool changed = _trayFolderInfos.size() != previous.size();
    for (int i = 0; !changed && i < _trayFolderInfos.size(); ++i) {
        const auto now = infoAt(_trayFolderInfos, i);
        const auto before = infoAt(previous, i);
        changed = now.folderType != before.folderType || now.fullPath != before.fullPath;
    }
    if (changed)
        emit groupFoldersChanged();
}

// Splits "/Team/Docs" into the name "Docs" and the parent "Team", and keeps the mount point itself
// unchanged. An empty path or one of slashes only adds no entry.
void User::parseNewGroupFolderPath(const QString &mountPoint)
{
    if (mountPoint.isEmpty())
        return;
    QStringList parts = mountPoint.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return;
    const QString name = parts.takeLast();
    _trayFolderInfos.append(QVariant::fromValue(
        TrayFolderInfo(name, parts.join(QLatin1Char('/')), mountPoint, TrayFolderInfo::GroupFolder)));
}

// A first entry that is not a group folder means the local folder is already in front, so a second
// call adds nothing.
void User::prependLocalFolderEntry()
{
    if (!_trayFolderInfos.isEmpty() && !infoAt(_trayFolderInfos, 0).isGroupFolder())
        return;
    const Folder *folder = getFolder();
    if (!folder)
        return;
    // For "/home/u/Cloud/" the parent shown is "home/u"; for "/Cloud/" nothing is left after the
    // last part is removed, and "/" is used.
    QStringList parts = folder->path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        parts.removeLast();
    const QString parentPath = parts.isEmpty() ? QStringLiteral("/") : parts.join(QLatin1Char('/'));
    _trayFolderInfos.prepend(QVariant::fromValue(
        TrayFolderInfo(folder->shortGuiLocalPath(), parentPath, folder->path(), TrayFolderInfo::LocalFolder)));
}

void User::openFolderLocallyOrInBrowser(const QString &fullRemotePath)
{
    Folder *folder = getFolder();
    if (!folder || !_account || !_account->account())
        return;

    // Only a path inside the synced folder, by whole components, can be opened locally.
    QString relativePath;
    bool inside = true;
    if (folder->remotePath() == QLatin1String("/")) {
        relativePath = fullRemotePath;
    } else {
        // The trailing slash makes the match end at a component: with the prefix "/Docs/",
        // "Docs/A" gives "A", while "/Docs2/A" is outside and goes to the browser.
        const QString prefix = folder->remotePathTrailingSlash();
        QString withSlash = fullRemotePath;
        if (!withSlash.startsWith(QLatin1Char('/')))
            withSlash.prepend(QLatin1Char('/'));
        inside = withSlash.startsWith(prefix);
        relativePath = inside ? withSlash.mid(prefix.size()) : QString();
    }
    while (relativePath.startsWith(QLatin1Char('/')))
        relativePath.remove(0, 1);
    // Dot components could lead out of the folder although the prefix matched, so such a path is
    // not looked up locally.
    const QStringList components = relativePath.split(QLatin1Char('/'));
    if (components.contains(QStringLiteral("..")) || components.contains(QStringLiteral(".")))
        inside = false;

    SyncJournalFileRecord record;
    // An empty relative path is the synced folder's own root, which is not looked up and therefore
    // opens in the browser. The record must also be valid, as a lookup can succeed without finding
    // an entry.
    if (inside && !relativePath.isEmpty() && folder->journalDb().getFileRecord(relativePath, &record) &&
        record.isValid()) {
        // What is there now, by a path that stays inside the folder; a file that could
        // run is shown rather than opened.
        const QString localPath = ActivityPaths::resolveInsideFolder(folder->path(), record.path());
        if (!localPath.isEmpty()) {
            qCInfo(lcActivity) << "Opening locally a folder" << fullRemotePath;
            Utility::openLocalFileWithoutRunning(localPath);
            return;
        }
    }

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("dir"), fullRemotePath);
    QUrl url = Utility::concatUrlPath(_account->account()->url(), QStringLiteral("/index.php/apps/files/"), query);
    // "https" also begins with "http", so both web schemes stay as they are and anything else is
    // replaced before the browser gets the URL.
    if (!url.scheme().startsWith(QLatin1String("http")))
        url.setScheme(QStringLiteral("https"));
    qCInfo(lcActivity) << "Opening in browser a folder" << fullRemotePath;
    Utility::openBrowser(url);
}

} // namespace TBK
