// What the activity list's views read of each row.
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activitylistmodel.h"
#include "activitypaths.h"
#include "base/guiclock.h"
#include "base/trayimagesource.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"

#include <QFileInfo>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
// The first match wins: an avatar, a sync result, the item's status, the kind of file change, the
// server's own icon, then a generic one. The dark flag picks the folder of one-colour icons; the
// coloured ones are the same for both.
QString iconFor(const Activity &a, bool dark)
{
    const QString colourFolder =
        dark ? QStringLiteral("qrc:///client/theme/white/") : QStringLiteral("qrc:///client/theme/black/");
    if (a.type == Activity::NotificationType && !a.chirrowNotificationData.userAvatar.isEmpty())
        return QStringLiteral("qrc:///client/theme/colored/chirrow-bordered.svg");
    if (a.type == Activity::SyncResultType)
        return colourFolder + QStringLiteral("state-error.svg");
    if (a.type == Activity::SyncFileItemType) {
        // There is no default label, so compilers that check enum switches can point out a status
        // added later. NoStatus and Success leave the switch and get an icon by what happened to
        // the file.
        switch (a.itemStatus) {
        case SyncFileItem::FatalError:
        case SyncFileItem::NormalError:
        case SyncFileItem::DetailError:
        case SyncFileItem::BlacklistedError:
            return colourFolder + QStringLiteral("state-error.svg");
        case SyncFileItem::FileIgnored:
            return colourFolder + QStringLiteral("state-info.svg");
        case SyncFileItem::SoftError:
        case SyncFileItem::Conflict:
        case SyncFileItem::FileLocked:
        case SyncFileItem::Restoration:
        case SyncFileItem::FileNameInvalid:
        case SyncFileItem::FileNameInvalidOnServer:
        case SyncFileItem::FileNameClash:
            return colourFolder + QStringLiteral("state-warning.svg");
        case SyncFileItem::NoStatus:
        case SyncFileItem::Success:
            break;
        }
        const bool previews = !a.previews.isEmpty();
        if (a.serverType == QLatin1String("file_created"))
            return previews ? QStringLiteral("qrc:///client/theme/colored/add-bordered.svg")
                            : QStringLiteral("qrc:///client/theme/colored/add.svg");
        if (a.serverType == QLatin1String("file_deleted"))
            return previews ? QStringLiteral("qrc:///client/theme/colored/delete-bordered.svg")
                            : QStringLiteral("qrc:///client/theme/colored/delete.svg");
        return previews ? QStringLiteral("qrc:///client/theme/colored/change-bordered.svg")
                        : colourFolder + QStringLiteral("change.svg");
    }
    if (!a.icon.isEmpty())
        return TrayImageSource::url({a.icon}, dark ? QColor(Qt::white) : QColor(Qt::black));
    return colourFolder + QStringLiteral("activity.svg");
}

// Builds the map a view reads for the row's picture. A notification's avatar wins over previews,
// and of the previews the first is used. isUserAvatar is in both maps, so the two can be told
// apart, but link, mimeType, fileId, view and filename exist in the preview map alone.
QVariant thumbnailFor(const Activity &a)
{
    if (a.type == Activity::NotificationType && !a.chirrowNotificationData.userAvatar.isEmpty()) {
        return QVariantMap {{QStringLiteral("source"), QVariant(a.chirrowNotificationData.userAvatarImageSource())},
            {QStringLiteral("isMimeTypeIcon"), QVariant(false)}, {QStringLiteral("isUserAvatar"), QVariant(true)}};
    }
    if (a.previews.isEmpty())
        return QVariant();
    const PreviewData &p = a.previews.first();
    return QVariantMap {{QStringLiteral("source"), QVariant(TrayImageSource::url({p.source}))},
        {QStringLiteral("link"), QVariant(p.link)}, {QStringLiteral("mimeType"), QVariant(p.mimeType)},
        {QStringLiteral("fileId"), QVariant(p.fileId)}, {QStringLiteral("view"), QVariant(p.view)},
        {QStringLiteral("isMimeTypeIcon"), QVariant(p.isMimeTypeIcon)},
        {QStringLiteral("filename"), QVariant(p.filename)}, {QStringLiteral("isUserAvatar"), QVariant(false)}};
}

QString actionText(const Activity &a)
{
    if (a.type == Activity::NotificationType)
        return QStringLiteral("Notification");
    if (a.type == Activity::SyncResultType)
        return QStringLiteral("Sync");
    if (a.type == Activity::SyncFileItemType)
        return QStringLiteral("File");
    return QStringLiteral("Activity");
}
} // namespace

// Gives the positions in activity.links that get a button. data() builds the buttons from this
// list and slotTriggerActionButton maps a click back through it, so both must keep using the same
// rule, or a click would run another link.
QList<int> ActivityListModel::actionButtonPositions(const Activity &activity)
{
    // The first links, up to the number of buttons; a skipped link does not make room for
    // a later one, which stays in the entry's menu.
    QList<int> positions;
    const int end = qMin(activity.links.size(), actionButtonLinkPositions);
    for (int i = 0; i < end; ++i) {
        const QByteArray &verb = activity.links.at(i).verb;
        // DELETE stays a button for remote shares alone: links {DELETE, web} on a "files" entry
        // give {1}, on a "remote_share" entry {0, 1}, if the limit allows both positions.
        if (verb == "DELETE" && activity.objectType != QLatin1String("remote_share"))
            continue;
        if (verb == ActivityVerbs::web && activity.objectType == QLatin1String("chat"))
            continue;
        positions.append(i);
    }
    return positions;
}

// The raw pointer is not owned and keeps nothing alive, so it is for use within the current call.
// The path methods test it for null.
AccountState *ActivityListModel::entryAccountState(const Activity &activity) const
{
    return AccountManager::instance()->account(activity.accountName).data();
}

Folder *ActivityListModel::entryFolder(const Activity &activity) const
{
    auto *folderMan = FolderMan::instance();
    return folderMan && !activity.folderAlias.isEmpty() ? folderMan->folder(activity.folderAlias) : nullptr;
}

// Finds the existing local file or folder an entry names, as a canonical path, or gives an empty
// string. It builds the full server path, tries the account's synced folders one by one, and last
// consults the sync journal about end-to-end encryption. The path roles in data() and displayPath
// build on it.
QString ActivityListModel::localPathFor(const Activity &activity, AccountState *state) const
{
    // After a rename the old name no longer exists on disk, so the target is looked up.
    const QString name = activity.serverType == QLatin1String("file_renamed") ? activity.renameTarget : activity.file;
    auto *folderMan = FolderMan::instance();
    if (name.isEmpty() || !state || !folderMan)
        return QString();
    Folder *folder = entryFolder(activity);
    // An entry with a folder carries a name relative to it: remote path "/Docs/" and "a.txt" give
    // "/Docs/a.txt". Without one, the name is taken as the whole server path.
    QString serverPath = folder ? folder->remotePathTrailingSlash() + name : name;
    if (!serverPath.startsWith(QLatin1Char('/')))
        serverPath.prepend(QLatin1Char('/'));

    // The name comes from the server: it must name something inside one of the account's
    // synced folders, by whole path components and after following links.
    QString found;
    // The search covers the folders of this account and stops at the first where the item exists.
    // A folder whose remote root matches but lacks the item does not end it, so overlapping roots
    // get their turn.
    for (auto *candidate : folderMan->map()) {
        if (!candidate || candidate->accountState() != state)
            continue;
        const QString remote = candidate->remotePathTrailingSlash();
        // The trailing slash in remote makes this match whole components: "/Docs/" does not match
        // "/Docs2/a.txt".
        if (!serverPath.startsWith(remote))
            continue;
        // For "/Docs/a/b.txt" and remote "/Docs/", mid(6) hands on "a/b.txt".
        found = ActivityPaths::resolveInsideFolder(candidate->path(), serverPath.mid(remote.size()));
        if (!found.isEmpty()) {
            if (!folder)
                folder = candidate;
            break;
        }
    }
    if (found.isEmpty())
        return QString();
    if (folder) {
        QString relative = name;
        if (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        SyncJournalFileRecord record;
        if (!folder->journalDb().getFileRecord(relative, &record)) {
            qCWarning(lcActivity) << "could not get file from local DB" << relative;
        } else if (record.isValid() && (record.isE2eEncrypted() || !record.e2eMangledName().isEmpty())) {
            return QString();
        }
    }
    return found;
}

QString ActivityListModel::localPath(const Activity &activity) const
{
    return localPathFor(activity, entryAccountState(activity));
}

// Gives the path shown to the user, without a leading slash. This program's own sync rows skip the
// disk check; other entries must resolve through localPathFor first, or the result is empty.
QString ActivityListModel::displayPath(const Activity &activity, AccountState *state) const
{
    auto *folderMan = FolderMan::instance();
    if (activity.file.isEmpty() || !state || !folderMan)
        return QString();
    Folder *folder = entryFolder(activity);
    // A row of this program's own sync names the item by its path in the folder, which
    // stays true after the file is gone (deleted, or renamed away). A name the server sent
    // counts only where it names a local file.
    const bool ownSyncItem = activity.type == Activity::SyncFileItemType && folder && folder->accountState() == state;
    if (!ownSyncItem) {
        Activity fileOnly = activity;
        fileOnly.serverType.clear(); // the display path names the file, not a rename target
        if (localPathFor(fileOnly, state).isEmpty())
            return QString();
    }
    // Remote path "/Docs/" and "a.txt" become "Docs/a.txt"; one leading separator is dropped, no
    // more.
    QString serverPath = folder ? folder->remotePathTrailingSlash() + activity.file : activity.file;
    if (serverPath.startsWith(QLatin1Char('/')) || serverPath.startsWith(QLatin1Char('\\')))
        serverPath.remove(0, 1);
    return serverPath;
}

// A flat list has no children: a valid parent must give 0, or the rows would seem to repeat below
// each row.
int ActivityListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _entries.size();
}

QHash<int, QByteArray> ActivityListModel::roleNames() const
{
    // The base class's roles are kept and these added. The strings are the names QML delegates
    // use, so a changed string breaks a binding without a compile error.
    auto roles = QAbstractListModel::roleNames();
    roles[DarkIconRole] = "darkIcon";
    roles[LightIconRole] = "lightIcon";
    roles[ObjectTypeRole] = "objectType";
    roles[ObjectIdRole] = "objectId";
    roles[ObjectNameRole] = "objectName";
    roles[ActionsLinksRole] = "links";
    roles[ActionsLinksContextMenuRole] = "linksContextMenu";
    roles[ActionsLinksForActionButtonsRole] = "linksForActionButtons";
    roles[ActionTextRole] = "subject";
    roles[ActionTextColorRole] = "activityTextTitleColor";
    roles[ActionRole] = "type";
    roles[MessageRole] = "message";
    roles[DisplayPathRole] = "displayPath";
    roles[PathRole] = "path";
    roles[OpenablePathRole] = "openablePath";
    roles[DisplayLocationRole] = "displayLocation";
    roles[LinkRole] = "link";
    roles[PointInTimeRole] = "dateTime";
    roles[DisplayActions] = "displayActions";
    roles[ShowFileDetailsRole] = "showFileDetails";
    roles[ShareableRole] = "isShareable";
    roles[DismissableRole] = "isDismissable";
    roles[IsCurrentUserFileActivityRole] = "isCurrentUserFileActivity";
    roles[ThumbnailRole] = "thumbnail";
    roles[ChirrowNotificationConversationTokenRole] = "conversationToken";
    roles[ChirrowNotificationMessageIdRole] = "messageId";
    roles[ChirrowNotificationMessageSentRole] = "messageSent";
    roles[ChirrowNotificationUserAvatarRole] = "userAvatar";
    roles[ActivityIndexRole] = "activityIndex";
    roles[ActivityRole] = "activity";
    return roles;
}

// Answers one role of one row from the stored entry. Paths and ages are worked out afresh at each
// read, so the result follows the disk and the clock.
QVariant ActivityListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !validRow(index.row()))
        return QVariant();
    const Activity a = _entries.at(index.row());
    AccountState *state = entryAccountState(a);
    // A model tied to an account shows nothing for entries whose account is not found. Without
    // _accountState such a row is still answered, with a null state: path roles come out empty and
    // AccountConnectedRole is false.
    if (!state && _accountState)
        return QVariant();

    // A lambda, so the lookup runs for the two roles that call it and not on every read. With
    // several objects it gives the folder: "/s/Docs/a.txt" becomes "/s/Docs".
    const auto openablePath = [&]() {
        const QString path = localPathFor(a, state);
        if (path.isEmpty())
            return QString();
        const QFileInfo info(path);
        return a.hasMultipleObjects ? info.canonicalPath() : info.canonicalFilePath();
    };

    switch (role) {
    case DarkIconRole:
        return iconFor(a, true);
    case LightIconRole:
        return iconFor(a, false);
    case AccountRole:
        return a.accountName;
    case ObjectTypeRole:
        return a.objectType;
    case ObjectIdRole:
        return a.objectId;
    case ObjectNameRole:
        return Utility::withoutBidiControls(a.objectName);
    case ActionsLinksRole: {
        QVariantList links;
        for (const auto &link : a.links)
            links.append(QVariant::fromValue(link));
        return links;
    }
    case ActionsLinksContextMenuRole: {
        QVariantList menu;
        // Links from position maxActionButtonsCount on go to the menu. actionIndex is the position
        // in a.links, as slotTriggerAction expects: with a limit of 3, five links give the entries
        // 3 and 4.
        if (a.links.size() > int(maxActionButtonsCount)) {
            for (int i = int(maxActionButtonsCount); i < a.links.size(); ++i) {
                menu.append(QVariantMap {{QStringLiteral("actionIndex"), QVariant(i)},
                    {QStringLiteral("label"), QVariant(Utility::withoutBidiControls(a.links.at(i).label))}});
            }
        }
        return menu;
    }
    case ActionsLinksForActionButtonsRole: {
        QVariantList buttons;
        for (int position : actionButtonPositions(a)) {
            ActivityLink link = a.links.at(position);
            link.label = Utility::withoutBidiControls(link.label);
            if (link.verb == ActivityVerbs::reply) {
                link.imageSource = QStringLiteral("image://svgimage-custom-color/reply.svg/");
                link.imageSourceHovered = link.imageSource;
            }
            buttons.append(QVariant::fromValue(link));
        }
        return buttons;
    }
    case ActionTextRole:
        // Server text and file names: nothing in them may reorder what the user reads.
        return Utility::withoutBidiControls(a.displaySubject.isEmpty() ? a.subject : a.displaySubject);
    case ActionTextColorRole:
        return a.id == -1 ? QStringLiteral("#808080") : QStringLiteral("#222");
    case ActionRole:
        return actionText(a);
    case MessageRole:
        return Utility::withoutBidiControls(a.message);
    case DisplayPathRole:
        return Utility::fileNameForGuiUse(displayPath(a, state));
    // The folder that holds the item, not the item: slotTriggerDefaultAction opens this path as it
    // stands.
    case PathRole: {
        const QString path = localPathFor(a, state);
        return path.isEmpty() ? QString() : QFileInfo(path).path();
    }
    case OpenablePathRole:
        return openablePath();
    case DisplayLocationRole: {
        const QString path = displayPath(a, state);
        if (path.isEmpty())
            return QString();
        // "Docs/sub/a.txt" gives "Docs/sub". A file at the top, such as "a.txt", gives "." and so
        // an empty location.
        const QString location = QFileInfo(path).path();
        return location == QLatin1String(".") || location == QLatin1String("/") ? QString()
                                                                                : Utility::fileNameForGuiUse(location);
    }
    case LinkRole:
        return a.link.isEmpty() ? QString() : a.link.toString();
    case PointInTimeRole:
        // Entries with id -1 have no age to show, and ActionTextColorRole greys them.
        return a.id == -1 ? QString()
                          : Utility::timeAgoInWords(a.dateTime.toLocalTime(), GuiClock::currentDateTimeUtc());
    case AccountConnectedRole:
        return state && state->isConnected();
    case DisplayActions:
        return _displayActions;
    case ShowFileDetailsRole:
        // The tests on fields come first and the disk lookup last, so && spares it for rows
        // already ruled out.
        return _displayActions && a.objectType == QLatin1String("files") &&
            a.serverType != QLatin1String("file_deleted") && a.itemStatus != SyncFileItem::FileIgnored &&
            !openablePath().isEmpty();
    case ShareableRole:
        return QVariant();
    case DismissableRole:
        // These four statuses are the ones slotTriggerDefaultAction sends to the problem dialog;
        // such rows cannot be dismissed while they stand. Nor can an entry without links.
        return !a.links.isEmpty() && a.itemStatus != SyncFileItem::FileNameInvalid &&
            a.itemStatus != SyncFileItem::FileNameInvalidOnServer && a.itemStatus != SyncFileItem::FileNameClash &&
            a.itemStatus != SyncFileItem::Conflict;
    case IsCurrentUserFileActivityRole:
        return a.isCurrentUserFileActivity;
    case ThumbnailRole:
        return thumbnailFor(a);
    case ChirrowNotificationConversationTokenRole:
        return a.chirrowNotificationData.conversationToken;
    case ChirrowNotificationMessageIdRole:
        return a.chirrowNotificationData.messageId;
    case ChirrowNotificationMessageSentRole:
        return a.chirrowNotificationData.messageSent;
    case ChirrowNotificationUserAvatarRole:
        return a.chirrowNotificationData.userAvatarImageSource();
    case ActivityIndexRole:
        // Matches the activityIndex the slots take. It is a position, so it shifts when rows are
        // inserted or removed above.
        return index.row();
    case ActivityRole:
        return QVariant::fromValue(a);
    default:
        return QVariant();
    }
}

} // namespace TBK
