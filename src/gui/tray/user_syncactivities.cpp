// The sync side of the tray user: what the sync runs of the account's folders report
// becomes entries of its activity list, and stale error entries go again.
#include "user.h"

#include "account/account.h"
#include "base/guiclock.h"
#include "engine/syncengine.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
// Errors with the same subject and message share an id, so that repeats are recognised.
qint64 errorId(const QString &subject, const QString &message)
{
    const quint32 hash = qHash(subject + message, 0);
    return static_cast<qint64>(static_cast<qint32>(0u - hash));
}

ActivityLink resolveConflictLink(const Activity &activity)
{
    ActivityLink link;
    link.label = User::tr("Resolve conflict");
    link.link = activity.link.toString();
    link.verb = ActivityVerbs::fixConflictLocally;
    link.primary = true;
    return link;
}

// The new name of a renamed item as its row says it: the file name where the item stayed
// in its folder, else its path in the synced folder.
QString renameTargetName(const SyncFileItem &item)
{
    const QFileInfo from(item._originalFile);
    const QFileInfo to(item._renameTarget);
    return from.path() == to.path() ? to.fileName() : item._renameTarget;
}

QDateTime nowToTheSecond()
{
    QDateTime now = GuiClock::currentDateTimeUtc().toLocalTime();
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    return now;
}
} // namespace

bool User::isOwnFolder(const Folder *folder) const
{
    return folder && _account && folder->accountState() == _account.data();
}

Folder *User::ownFolder(const QString &alias) const
{
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folder(alias) : nullptr;
    return isOwnFolder(folder) ? folder : nullptr;
}

void User::slotItemCompleted(const QString &folder, const SyncFileItemPtr &item)
{
    const Folder *own = ownFolder(folder);
    if (!own || !item)
        return;
    // Of a conflict, only the conflict copy gets an entry.
    if (item->_status == SyncFileItem::Conflict && !Utility::isConflictFile(item->_file))
        return;
    qCWarning(lcActivity) << "Item " << item->_file << " retrieved resulted in " << item->_errorString;
    processCompletedSyncItem(own, item);
}

void User::processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item)
{
    if (!folder || !item || !_account || !_account->account())
        return;
    if (item->_direction == SyncFileItem::Down && item->_instruction == DOdadEnums::DODAD_INSTRUCTION_SYNC) {
        qCDebug(lcActivity) << "Skipping activities about changes coming from server.";
        return;
    }
    const AccountPtr acc = _account->account();

    Activity activity;
    activity.type = Activity::SyncFileItemType;
    activity.objectType = QStringLiteral("files");
    activity.itemStatus = item->_status;
    activity.dateTime = GuiClock::currentDateTimeUtc().toLocalTime();
    activity.message = item->_originalFile;
    activity.link = acc->url();
    activity.accountName = acc->displayName();
    activity.file = item->_file;
    activity.folderAlias = folder->alias();
    switch (item->_instruction) {
    case DOdadEnums::DODAD_INSTRUCTION_REMOVE:
        activity.serverType = QStringLiteral("file_deleted");
        break;
    case DOdadEnums::DODAD_INSTRUCTION_NEW:
        activity.serverType = QStringLiteral("file_created");
        break;
    case DOdadEnums::DODAD_INSTRUCTION_RENAME:
        activity.serverType = QStringLiteral("file_renamed");
        activity.renameTarget = item->_renameTarget;
        break;
    default:
        activity.serverType = QStringLiteral("file_changed");
        break;
    }
    const QString fileName = QFileInfo(item->_originalFile).fileName();

    if (item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::Success) {
        qCWarning(lcActivity) << "Item " << item->_file << " retrieved resulted in error " << item->_errorString;
        activity.subject = item->_errorString;
        activity.id = errorId(activity.subject, activity.message);

        switch (item->_status) {
        case SyncFileItem::FileIgnored:
            // A name the server refuses or this file system cannot encode is not one the
            // user chose to ignore: folded into the one summary of ignored files ("Files
            // from the ignore list ...") the file and the reason it is not synced would
            // never show, and the user would take a failure for a wish. It gets an entry
            // of its own with its error text, and no dialog: its status is unchanged.
            if (item->_nameRefused)
                break;
            _activityModel->addIgnoredFileToList(activity);
            return;
        case SyncFileItem::Conflict:
        case SyncFileItem::FileNameClash:
            activity.links = {resolveConflictLink(activity)};
            break;
        case SyncFileItem::FileNameInvalid:
            if (canShowNotification(activity.id)) {
                recordNotified(activity.id, false);
                postDesktopNotification(item->_file, item->_errorString);
                _notificationCacheStartMs = GuiClock::monotonicMs();
            }
            break;
        default:
            break;
        }
        _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::SyncError);
        return;
    }

    qCWarning(lcActivity) << "Item " << item->_file << " retrieved successfully.";
    if (item->_direction == SyncFileItem::Up) {
        if (activity.serverType == QLatin1String("file_renamed"))
            activity.message = tr("You renamed %1 to %2").arg(fileName, renameTargetName(*item));
        else if (activity.serverType == QLatin1String("file_deleted"))
            activity.message = tr("You deleted %1").arg(fileName);
        else if (activity.serverType == QLatin1String("file_created"))
            activity.message = tr("You created %1").arg(fileName);
        else
            activity.message = tr("You changed %1").arg(fileName);
    } else {
        activity.message = tr("Synced %1").arg(fileName);
    }

    if (activity.serverType != QLatin1String("file_deleted") && !item->_file.isEmpty()) {
        auto *folderMan = FolderMan::instance();
        const QStringList localFiles = folderMan
            ? folderMan->findFileInLocalFolders(folder->remotePathTrailingSlash() + item->_file, acc)
            : QStringList();
        if (!localFiles.isEmpty()) {
            const QString localFile = localFiles.first();
            const auto record = item->toSyncJournalFileRecordWithInode(localFile);
            if (record._type != DOdadEnums::ItemTypeVirtualFile &&
                record._type != DOdadEnums::ItemTypeVirtualFileDownload) {
                PreviewData preview;
                const QString base = acc->url().toString();
                const QMimeType mimeType = _mimeDatabase.mimeTypeForFile(localFile);
                if (item->_type == DOdadEnums::ItemTypeDirectory)
                    preview.source = base + QStringLiteral("/index.php/apps/theming/img/core/filetypes/folder.svg");
                else
                    preview.source = base + mimeTypeIconPath(mimeType);
                preview.mimeType = mimeType.name();
                preview.filename = fileName;
                preview.isMimeTypeIcon = true;
                activity.previews.append(preview);
            }
        }
    }
    _activityModel->addSyncFileItemToActivityList(activity);
}

void User::slotAddErrorToGui(const QString &folderAlias, SyncFileItem::Status status, const QString &errorMessage,
    const QString &subject, ErrorCategory category)
{
    const Folder *folder = ownFolder(folderAlias);
    if (!folder)
        return;
    qCWarning(lcActivity) << "Item " << folder->shortGuiLocalPath() << " retrieved resulted in " << errorMessage;

    Activity activity;
    activity.type = Activity::SyncFileItemType;
    activity.itemStatus = status;
    activity.dateTime = nowToTheSecond();
    activity.expiresAtMs = GuiClock::currentDateTimeUtc().toMSecsSinceEpoch() + syncErrorLifetimeMs;
    activity.subject = subject.isEmpty() ? folder->shortGuiLocalPath() : subject;
    activity.message = errorMessage;
    activity.link = QUrl(folder->shortGuiLocalPath());
    activity.accountName = folder->accountState()->account()->displayName();
    activity.folderAlias = folderAlias;
    if (status == SyncFileItem::Conflict || status == SyncFileItem::FileNameClash)
        activity.links = {resolveConflictLink(activity)};
    activity.id = errorId(activity.subject, activity.message);

    _activityModel->addErrorToActivityList(activity,
        category == ErrorCategory::Network ? ActivityListModel::ErrorType::NetworkError
                                           : ActivityListModel::ErrorType::SyncError);
    showDesktopNotification(activity);
    if (!_expiredActivitiesTimer.isActive())
        _expiredActivitiesTimer.start(expiredActivitiesCheckMs);
}

void User::slotAddError(const QString &folderAlias, const QString &message, ErrorCategory category)
{
    const Folder *folder = ownFolder(folderAlias);
    if (!folder)
        return;
    qCWarning(lcActivity) << "Item " << folder->shortGuiLocalPath() << " retrieved resulted in " << message;

    Activity activity;
    activity.type = Activity::SyncResultType;
    activity.resultStatus = SyncResult::Error;
    activity.dateTime = nowToTheSecond();
    activity.subject = message;
    activity.message = folder->shortGuiLocalPath();
    activity.link = QUrl(folder->shortGuiLocalPath());
    activity.accountName = folder->accountState()->account()->displayName();
    activity.folderAlias = folderAlias;
    if (category == ErrorCategory::RemoteStorageFull) {
        ActivityLink link;
        link.label = tr("Retry all uploads");
        link.link = folder->path();
        // The model carries this verb out itself. With no verb the click would go to the
        // server request path, which sends nothing without a verb: the button did nothing.
        link.verb = ActivityVerbs::retryAllUploads;
        link.primary = true;
        activity.links = {link};
    }
    // A folder that fails the same way at every run (a server folder it may not sync, say)
    // keeps one row, at the time of the last run: a row per run buries everything else.
    const ActivityList earlier = _activityModel->errorEntries();
    for (const auto &entry : earlier) {
        if (entry.type == Activity::SyncResultType && entry.folderAlias == folderAlias &&
            entry.subject == activity.subject)
            _activityModel->removeActivityFromActivityList(entry);
    }
    _activityModel->addErrorToActivityList(activity,
        category == ErrorCategory::Network ? ActivityListModel::ErrorType::NetworkError
                                           : ActivityListModel::ErrorType::SyncError);
}

void User::slotAddNotification(const Folder *folder, const Activity &activity)
{
    if (!isOwnFolder(folder))
        return;
    const auto id = static_cast<qint32>(activity.id);
    if (_notifiedNotificationIds.contains(id))
        return;
    _notifiedNotificationIds.insert(id);
    _activityModel->addNotificationToActivityList(activity);
}

void User::slotCheckExpiredActivities()
{
    const qint64 now = GuiClock::currentDateTimeUtc().toMSecsSinceEpoch();
    const ActivityList errors = _activityModel->errorEntries();
    for (const auto &entry : errors) {
        if (entry.expiresAtMs > 0 && entry.expiresAtMs <= now)
            _activityModel->removeActivityFromActivityList(entry);
    }
    if (_activityModel->errorEntries().isEmpty())
        _expiredActivitiesTimer.stop();
}

void User::slotProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (progress.status() == ProgressInfo::Reconciling) {
        auto *folderMan = FolderMan::instance();
        Folder *f = folderMan ? folderMan->folder(folder) : nullptr;
        if (!f)
            return;
        const ActivityList errors = _activityModel->errorEntries();
        for (const auto &entry : errors) {
            if (entry.expiresAtMs != -1 || entry.folderAlias != folder)
                continue;
            if (f->syncEngine().lastLocalDiscoveryStyle() == LocalDiscoveryStyle::FilesystemOnly) {
                _activityModel->removeActivityFromActivityList(entry);
                continue;
            }
            const QString path = f->path() + entry.file;
            if (!QFileInfo::exists(path)) {
                _activityModel->removeActivityFromActivityList(entry);
                continue;
            }
            QString dir = QFileInfo(entry.file).path();
            if (dir == QLatin1String("."))
                dir.clear();
            if (f->syncEngine().shouldDiscoverLocally(dir))
                _activityModel->removeActivityFromActivityList(entry);
        }
    } else if (progress.status() == ProgressInfo::Completed) {
        // Only the folder's own user speaks for its conflicts: another account's user has
        // none of them, and its empty list would wipe the real one.
        if (!ownFolder(folder))
            return;
        QStringList conflicts;
        for (const auto &entry : _activityModel->errorEntries()) {
            if (entry.folderAlias == folder && entry.itemStatus == SyncFileItem::Conflict)
                conflicts.append(entry.file);
        }
        emit ProgressDispatcher::instance()->folderConflicts(folder, conflicts);
    }
}

} // namespace TBK
