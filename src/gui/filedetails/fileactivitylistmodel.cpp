/*
 * Fetches the server's activities for one synced file and serves them as a flat list. A new
 * account state or path leads to load, which finds the sync folder, reads the file's id from that
 * folder's journal and hands over to startFetchJob. The reply arrives in activitiesReceived, which
 * replaces the rows in one model reset. Account state and path may be set in either order, as load
 * does nothing until both are there.
 */
#include "filedetails/fileactivitylistmodel.h"

#include "account/account.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/jsonapijob.h"
#include "utility.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>

namespace TBK {

Q_LOGGING_CATEGORY(lcFileActivityListModel, "pellaris.gui.fileactivitylistmodel", QtInfoMsg)

FileActivityListModel::FileActivityListModel(QObject *parent)
    : QAbstractListModel(parent)
{
    // setAccountState only emits the signal, and this connection turns it into a load.
    // setLocalPath calls load itself.
    connect(this, &FileActivityListModel::accountStateChanged, this, &FileActivityListModel::load);
}

FileActivityListModel::~FileActivityListModel() = default;

QHash<int, QByteArray> FileActivityListModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles[SubjectRole] = "subject";
    roles[MessageRole] = "message";
    roles[DateTimeRole] = "dateTime";
    roles[IconRole] = "icon";
    roles[ObjectNameRole] = "objectName";
    return roles;
}

int FileActivityListModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is one of the rows, and rows of a flat list have no children.
    return parent.isValid() ? 0 : _activities.size();
}

QVariant FileActivityListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _activities.size())
        return {};
    const auto &activity = _activities.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case SubjectRole:
        // Bidirectional control characters could reorder the text on screen. The rows keep the
        // server's text as it came, and it is cleaned on each read.
        return Utility::withoutBidiControls(activity.subject);
    case MessageRole:
        return Utility::withoutBidiControls(activity.message);
    case DateTimeRole:
        return activity.dateTime;
    case IconRole:
        return activity.icon;
    case ObjectNameRole:
        return Utility::withoutBidiControls(activity.objectName);
    default:
        return {};
    }
}

void FileActivityListModel::setAccountState(AccountState *accountState)
{
    if (_accountState == accountState)
        return;
    _accountState = accountState;
    emit accountStateChanged();
}

void FileActivityListModel::setLocalPath(const QString &localPath)
{
    if (_localPath == localPath)
        return;
    _localPath = localPath;
    emit localPathChanged();
    load();
}

void FileActivityListModel::setCurrentlyFetching(bool fetching)
{
    if (_currentlyFetching == fetching)
        return;
    _currentlyFetching = fetching;
    emit currentlyFetchingChanged();
}

void FileActivityListModel::load()
{
    if (!_accountState || _localPath.isEmpty() || _currentlyFetching)
        return;
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folderForPath(_localPath) : nullptr;
    if (!folder) {
        qCWarning(lcFileActivityListModel)
            << "Invalid folder for localPath:" << _localPath << "will not load activity list model.";
        return;
    }
    // The extra 1 skips the slash after the folder: with "/home/u/Sync" (12 characters),
    // "/home/u/Sync/a/b.txt" is cut at 13 and leaves "a/b.txt".
    const QString relativePath = _localPath.mid(folder->cleanPath().length() + 1);
    SyncJournalFileRecord record;
    if (!folder->journalDb().getFileRecord(relativePath, &record) || !record.isValid()) {
        qCWarning(lcFileActivityListModel)
            << "Invalid file record for path:" << _localPath << "will not load activity list model.";
        return;
    }
    bool ok = false;
    _fileId = record.numericFileId().toLongLong(&ok);
    if (!ok)
        _fileId = 0;
    startFetchJob();
}

void FileActivityListModel::startFetchJob()
{
    // The id is -1 until load has read one. As a slot this can be called without load, so it
    // checks the account state again.
    if (!_accountState || !_accountState->isConnected() || _fileId == -1)
        return;
    // Set before the job starts, so that another load before the reply returns early and sends no
    // second request.
    setCurrentlyFetching(true);
    auto *job = new JsonApiJob(
        _accountState->account(), QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity/filter"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &FileActivityListModel::activitiesReceived);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sort"), QStringLiteral("asc"));
    query.addQueryItem(QStringLiteral("object_type"), QStringLiteral("files"));
    query.addQueryItem(QStringLiteral("object_id"), QString::number(_fileId));
    job->addQueryParams(query);
    job->start();
}

void FileActivityListModel::activitiesReceived(const QJsonDocument &json, int statusCode)
{
    // Cleared before the status is looked at, because a flag left set after a failure would block
    // later loads.
    setCurrentlyFetching(false);
    // With any other status the rows stay as they are.
    if (statusCode != 200 && statusCode != 304) {
        qCWarning(lcFileActivityListModel) << "Activities could not be fetched, status" << statusCode;
        return;
    }
    // Missing or wrongly typed parts turn into empty objects or an empty array, so such a reply
    // empties the list.
    const QJsonArray data =
        json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    // Views give up their indexes for the time of the reset, so the rows may be cleared and
    // refilled freely until endResetModel.
    beginResetModel();
    _activities.clear();
    for (const auto &value : data) {
        // Rows keep the order of the reply; one with 600 entries gives its first 500.
        if (_activities.size() >= maxActivities)
            break;
        const QJsonObject object = value.toObject();
        const QString icon = object.value(QStringLiteral("icon")).toString();
        const QUrl iconUrl(icon);
        // The values fill Activity by position and are all strings, so a swapped pair would still
        // compile and show up under the wrong role.
        _activities.append({object.value(QStringLiteral("subject")).toString(),
            object.value(QStringLiteral("message")).toString(), object.value(QStringLiteral("datetime")).toString(),
            // Only web images: an icon must never name a local file or another scheme.
            (iconUrl.scheme() == QLatin1String("https") || iconUrl.scheme() == QLatin1String("http")) ? icon
                                                                                                      : QString(),
            object.value(QStringLiteral("object_name")).toString()});
    }
    endResetModel();
}

} // namespace TBK
