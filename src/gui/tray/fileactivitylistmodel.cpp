/*
 * Loads the activities of a single file into the inherited activity list. A change of path or of
 * account state leads to load(), which finds the synced folder, reads the file's id from that
 * folder's journal and hands over to the base class's refresh; startFetchJob() then replaces the
 * base's request with one filtered by that id. The id must be read before the fetch, which does
 * nothing while it is -1.
 */
#include "fileactivitylistmodel.h"

#include "accounts/accountstate.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/jsonapijob.h"

#include <QLoggingCategory>
#include <QUrlQuery>

namespace TBK {

Q_LOGGING_CATEGORY(lcFileActivityListModel, "pellaris.gui.fileactivitylistmodel", QtInfoMsg)

FileActivityListModel::FileActivityListModel(QObject *parent)
    : ActivityListModel(nullptr, parent)
{
    // A file's activities offer no actions: the window is about the file alone.
    setDisplayActions(false);
    connect(this, &ActivityListModel::accountStateChanged, this, &FileActivityListModel::load);
}

FileActivityListModel::~FileActivityListModel() = default;

void FileActivityListModel::setLocalPath(const QString &localPath)
{
    // Setting the same path again neither signals nor reloads; load() is there for that.
    if (_localPath == localPath)
        return;
    _localPath = localPath;
    emit localPathChanged();
    load();
}

void FileActivityListModel::load()
{
    // Returns quietly while either half is missing, since the setter of the other half calls
    // again. A running fetch is not doubled.
    if (!accountState() || _localPath.isEmpty() || isCurrentlyFetching())
        return;
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folderForPath(_localPath) : nullptr;
    if (!folder) {
        qCWarning(lcFileActivityListModel)
            << "Invalid folder for localPath:" << _localPath << "will not load activity list model.";
        return;
    }
    // The journal's keys are relative to the folder. With the clean path "/home/u/Sync" (12
    // characters), "/home/u/Sync/a/b.txt" is cut at 13, past the slash, giving "a/b.txt".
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
    slotRefreshActivity();
}

void FileActivityListModel::startFetchJob()
{
    if (!accountState() || !accountState()->isConnected() || _fileId == -1)
        return;
    // Set before the job starts, so that load() calls made in the meantime return early.
    setAndRefreshCurrentlyFetching(true);
    auto *job = new JsonApiJob(
        accountState()->account(), QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity/filter"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &FileActivityListModel::activitiesReceived);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sort"), QStringLiteral("asc"));
    query.addQueryItem(QStringLiteral("object_type"), QStringLiteral("files"));
    query.addQueryItem(QStringLiteral("object_id"), QString::number(_fileId));
    job->addQueryParams(query);
    // One answer holds them all: the list asks for no further pages.
    setDoneFetching(true);
    setHideOldActivities(true);
    job->start();
}

} // namespace TBK
