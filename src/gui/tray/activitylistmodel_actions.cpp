// What happens when the user clicks an entry, one of its actions or its dismiss button.
#include "account/account.h"
#include "accounts/accountstate.h"
#include "activitylistmodel.h"
#include "activitypaths.h"
#include "base/openexternal.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"

#include <QFileInfo>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
// Links from the server open in the browser only when they are web pages.
void openWebLink(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (url.isValid() && !url.host().isEmpty() &&
        (scheme == QLatin1String("https") || scheme == QLatin1String("http"))) {
        OpenExternal::openUrl(url);
        return;
    }
    qCWarning(lcActivity) << "Refusing to open a link that is not a web page:" << url.scheme();
}
} // namespace

// Runs a click on the entry itself, trying three things in order: a dialog for name problems and
// conflicts, the folder that holds the local file, then the entry's web link. The first that
// applies ends the call.
void ActivityListModel::slotTriggerDefaultAction(int activityIndex)
{
    if (!validRow(activityIndex)) {
        qCWarning(lcActivity) << "Couldn't trigger default action at index" << activityIndex
                              << "/ final list size:" << rowCount();
        return;
    }
    const QString path = data(index(activityIndex), PathRole).toString();
    // A copy, so the entry handed to the signal stays intact even if a connected slot changes the
    // list.
    const Activity entry = _entries.at(activityIndex);
    switch (entry.itemStatus) {
    case SyncFileItem::Conflict:
    case SyncFileItem::FileNameClash:
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
        emit fileProblemDialogRequested(entry);
        return;
    default:
        break;
    }
    if (!path.isEmpty()) {
        // The folder that holds the file: a folder opens in the file manager, it never runs.
        OpenExternal::openUrl(QUrl::fromLocalFile(path));
        return;
    }
    // An entry without a link gives an empty string here, hence an invalid QUrl that openWebLink
    // refuses with a warning.
    openWebLink(QUrl(data(index(activityIndex), LinkRole).toString()));
}

// Opens the file itself, where the default action opens its folder. For an entry with several
// objects, OpenablePathRole already gives the containing folder, so that folder opens.
void ActivityListModel::slotOpenActivityFile(int activityIndex)
{
    if (!validRow(activityIndex))
        return;
    const QString path = data(index(activityIndex), OpenablePathRole).toString();
    if (path.isEmpty())
        return;
    // A file from the server is shown, never started: a program, a script or a launcher
    // is shown in its folder instead.
    if (ActivityPaths::couldRunWhenOpened(path)) {
        qCInfo(lcActivity) << "Showing the folder of a file that could run when opened:" << path;
        OpenExternal::openUrl(QUrl::fromLocalFile(QFileInfo(path).path()));
        return;
    }
    OpenExternal::openUrl(QUrl::fromLocalFile(path));
}

void ActivityListModel::slotTriggerActionButton(int activityIndex, int buttonIndex)
{
    if (!validRow(activityIndex)) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex
                              << "/ final list size:" << rowCount();
        return;
    }
    // The buttons leave out links they skip: a button's position is not its link's.
    const QList<int> positions = actionButtonPositions(_entries.at(activityIndex));
    // With links {web, reply} on a "chat" entry and a limit of two or more positions, the list is
    // {1}: button 0 leads to link 1, and button 1 is out of range.
    if (buttonIndex < 0 || buttonIndex >= positions.size()) {
        qCWarning(lcActivity) << "Couldn't trigger action at index" << buttonIndex
                              << "/ actions list size:" << positions.size();
        return;
    }
    slotTriggerAction(activityIndex, positions.at(buttonIndex));
}

// Runs the link at actionIndex, a position in entry.links as the context menu supplies it. Verbs
// handled locally return early; a verb with no matching branch, or whose branch conditions do not
// hold, ends in sendNotificationRequest.
void ActivityListModel::slotTriggerAction(int activityIndex, int actionIndex)
{
    if (!validRow(activityIndex)) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex
                              << "/ final list size:" << rowCount();
        return;
    }
    // Copied because removeActivityFromActivityList is called with it below, and a reference into
    // _entries would not survive the removal.
    const Activity entry = _entries.at(activityIndex);
    if (actionIndex < 0 || actionIndex >= entry.links.size()) {
        qCWarning(lcActivity) << "Couldn't trigger action at index" << actionIndex
                              << "/ actions list size:" << entry.links.size();
        return;
    }
    const ActivityLink action = entry.links.at(actionIndex);
    auto *folderMan = FolderMan::instance();
    if (action.verb == ActivityVerbs::web) {
        openWebLink(QUrl(action.link));
        return;
    }
    // Both statuses make the default action ask for the problem dialog, so this branch does not go
    // on to open a folder or link.
    if (action.verb == ActivityVerbs::fixConflictLocally && entry.type == Activity::SyncFileItemType &&
        (entry.itemStatus == SyncFileItem::Conflict || entry.itemStatus == SyncFileItem::FileNameClash)) {
        slotTriggerDefaultAction(activityIndex);
        return;
    }
    if (action.verb == ActivityVerbs::whitelistFolder && !entry.file.isEmpty() && folderMan) {
        folderMan->whitelistFolderPath(entry.file);
        removeActivityFromActivityList(entry);
        return;
    }
    if (action.verb == ActivityVerbs::blacklistFolder && !entry.file.isEmpty() && folderMan) {
        folderMan->blacklistFolderPath(entry.file);
        removeActivityFromActivityList(entry);
        return;
    }
    if (action.verb == ActivityVerbs::retryAllUploads && folderMan) {
        // The entry's own folder alias comes first; without a match, the link is read as a path
        // from which FolderMan finds the folder.
        Folder *folder = entryFolder(entry);
        if (!folder && !action.link.isEmpty())
            folder = folderMan->folderForPath(action.link);
        if (folder) {
            // A fresh run without the error blacklist retries every upload that failed.
            folderMan->forceSyncForFolder(folder);
        } else {
            qCWarning(lcActivity) << "No synced folder to retry the uploads of";
        }
        return;
    }
    emit sendNotificationRequest(entry.accountName, action.link, action.verb, activityIndex);
}

// Dismissing asks for a DELETE on the notification's own address, with the entry id as last
// segment: id 42 gives ".../notifications/42". The row is not removed here; the request goes out
// through the same signal as server actions.
void ActivityListModel::slotTriggerDismiss(int activityIndex)
{
    if (!validRow(activityIndex)) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex
                              << "/ final list size:" << rowCount();
        return;
    }
    const Activity &entry = _entries.at(activityIndex);
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!account)
        return;
    const QUrl url = Utility::concatUrlPath(account->url(),
        QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications/") + QString::number(entry.id));
    emit sendNotificationRequest(entry.accountName, url.toString(), QByteArrayLiteral("DELETE"), activityIndex);
}

} // namespace TBK
