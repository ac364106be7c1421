/*
 * Answers a socket client that wants context-menu entries and labels. For a menu, the selected
 * paths are resolved to synced folders; one helper then covers a single item while its account is
 * connected, another the availability of virtual files. They read the journal record, the server's
 * capabilities and the vfs state, and write finished lines straight to the listener, so the order
 * of the calls is the order of the menu. Nothing is changed here: a chosen entry comes back as a
 * command of its own, such as MOVE_ITEM.
 */
#include "socketapi/socketapi.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "config/theme.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "socketapi/guiutility.h"
#include "utility.h"
#include "vfs.h"

#include <QDateTime>
#include <QFileInfo>

namespace TBK {

namespace {
// The paths of a multiple selection arrive joined by this control character, which ordinary names
// do not hold, so spaces and commas in a path do not split it.
const QChar menuRecordSeparator(0x1E);

// Either sign is enough: an item with a mangled name counts as encrypted even when its own record
// lacks the flag.
bool isE2eEncryptedPath(const SyncJournalFileRecord &record)
{
    return record.isE2eEncrypted() || !record._e2eMangledName.isEmpty();
}

// Merges two states into the weaker claim that still holds for both, whichever comes first.
// AlwaysLocal with AllHydrated gives AllHydrated, since both have their content here but only one
// is pinned; AllHydrated with OnlineOnly gives Mixed. Mixed stays Mixed whatever is added.
VfsItemAvailability combineAvailability(VfsItemAvailability a, VfsItemAvailability b)
{
    if (a == b) {
        return a;
    }
    const auto isPair = [&](VfsItemAvailability x, VfsItemAvailability y) {
        return (a == x && b == y) || (a == y && b == x);
    };
    if (isPair(VfsItemAvailability::AlwaysLocal, VfsItemAvailability::AllHydrated)) {
        return VfsItemAvailability::AllHydrated;
    }
    if (isPair(VfsItemAvailability::AllDehydrated, VfsItemAvailability::OnlineOnly)) {
        return VfsItemAvailability::AllDehydrated;
    }
    return VfsItemAvailability::Mixed;
}

// Whole minutes, rounded down, and never negative. A lock taken at 1000 with a timeout of 1800
// ends at 2800: at 2650 there are 150 seconds left, which gives 2, and from 2741 on the result is
// 0.
qint64 minutesUntil(qint64 lockTime, qint64 lockTimeout)
{
    const qint64 seconds = lockTime + lockTimeout - QDateTime::currentSecsSinceEpoch();
    return seconds <= 0 ? 0 : seconds / 60;
}
} // namespace

void SocketApi::command_SHARE_MENU_TITLE(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("SHARE_MENU_TITLE:") + Theme::instance()->appNameGUI());
}

void SocketApi::command_GET_STRINGS(const QString &argument, SocketListener *listener)
{
    // Built on the first call and kept, so the translations and the application name are those in
    // force at that moment.
    static const QVector<QPair<QString, QString>> strings {
        {QStringLiteral("SHARE_MENU_TITLE"), tr("Share options")},
        {QStringLiteral("FILE_ACTIVITY_MENU_TITLE"), tr("Activity")},
        {QStringLiteral("CONTEXT_MENU_TITLE"), Theme::instance()->appNameGUI()},
        {QStringLiteral("COPY_PRIVATE_LINK_MENU_TITLE"), tr("Copy private link to clipboard")},
        {QStringLiteral("EMAIL_PRIVATE_LINK_MENU_TITLE"), tr("Send private link by email …")},
        {QStringLiteral("CONTEXT_MENU_ICON"), QStringLiteral("dravik_raroz")},
    };
    // BEGIN and END frame the answer even when the requested name is unknown, so the client can
    // tell an empty answer from one still on its way. An empty argument asks for the whole table.
    listener->sendMessage(QStringLiteral("GET_STRINGS:BEGIN"));
    for (const auto &entry : strings) {
        if (argument.isEmpty() || argument == entry.first) {
            listener->sendMessage(QStringLiteral("STRING:%1:%2").arg(entry.first, entry.second));
        }
    }
    listener->sendMessage(QStringLiteral("GET_STRINGS:END"));
}

// The caller must have checked that the folder is set and its account state exists and is
// connected: both are dereferenced here without a test.
void SocketApi::sendSingleItemMenuEntries(const FileData &fileData, SocketListener *listener)
{
    auto *folder = fileData.folder;
    const AccountPtr account = folder->accountState()->account();
    const auto &capabilities = account->capabilities();
    const auto record = fileData.journalRecord();
    const bool isOnServer = record.isValid();
    const bool isE2e = isE2eEncryptedPath(record);
    // True for an encrypted item whose own name is not mangled, if the account supports file drop.
    // It is the one case in which an encrypted item keeps its share entries enabled.
    const bool secureFileDrop =
        isOnServer && record.isE2eEncrypted() && record._e2eMangledName.isEmpty() && account->secureFileDropSupported();
    // The part between the colons holds the entry's flags: "::" is an ordinary entry, ":d:" one
    // that is shown disabled. Items without a valid journal record get the disabled form in both
    // variables.
    const QString itemFlag = isOnServer && !isE2e ? QStringLiteral("::") : QStringLiteral(":d:");
    const QString shareFlag = isOnServer && (!isE2e || secureFileDrop) ? QStringLiteral("::") : QStringLiteral(":d:");
    const QFileInfo info(fileData.localPath);
    const bool isDir = info.isDir();
    const bool lockingAvailable = capabilities.filesLockAvailable();
    const auto lockStatus = account->fileLockStatus(&folder->journalDb(), fileData.relativePath);

    if (!isDir && lockingAvailable && lockStatus == SyncFileItem::LockedItem) {
        listener->sendMessage(QStringLiteral("MENU_ITEM:LOCKED_FILE_OWNER:d:") +
            tr("Locked by %1").arg(record._lockInfo._lockOwnerDisplayName));
        const qint64 minutes = minutesUntil(record._lockInfo._lockTime, record._lockInfo._lockTimeout);
        listener->sendMessage(QStringLiteral("MENU_ITEM:LOCKED_FILE_DATE:d:") +
            tr("Expires in %n minutes", "remaining time before lock expires", int(minutes)));
    }
    if (!isDir) {
        listener->sendMessage(QStringLiteral("MENU_ITEM:ACTIVITY") + itemFlag + tr("Activity"));
    }
    if (directEditorForFile(fileData.localPath)) {
        listener->sendMessage(QStringLiteral("MENU_ITEM:EDIT") + itemFlag + tr("Edit"));
    } else {
        listener->sendMessage(QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK") + itemFlag + tr("Open in browser"));
    }

    // Encrypting is offered only for a plain folder with no encrypted folder above it. For a/b/c
    // the walk looks at a/b, then a, then the root; an ancestor without a valid record ends it
    // early and counts as not encrypted.
    if (capabilities.clientSideEncryptionAvailable() && isDir && !isE2e) {
        bool ancestorEncrypted = false;
        for (FileData ancestor = fileData.parent(); ancestor.folder; ancestor = ancestor.parent()) {
            const auto ancestorRecord = ancestor.journalRecord();
            if (!ancestorRecord.isValid()) {
                break;
            }
            if (ancestorRecord.isE2eEncrypted()) {
                ancestorEncrypted = true;
                break;
            }
            // The root's record has been looked at by now. Without this stop, parent() would climb
            // above the root, possibly into another synced folder that holds this one.
            if (ancestor.relativePath.isEmpty()) {
                break;
            }
        }
        if (!ancestorEncrypted) {
            listener->sendMessage(QStringLiteral("MENU_ITEM:ENCRYPT") +
                (isOnServer ? QStringLiteral("::") : QStringLiteral(":d:")) + tr("Encrypt"));
        }
    }

    if (!isDir && lockingAvailable) {
        // A file locked in a way this account cannot undo gets neither entry; the owner and expiry
        // lines above are then the only sign of the lock.
        if (lockStatus == SyncFileItem::UnlockedItem) {
            listener->sendMessage(QStringLiteral("MENU_ITEM:LOCK_FILE::") + tr("Lock file"));
        } else if (account->fileCanBeUnlocked(&folder->journalDb(), fileData.relativePath)) {
            listener->sendMessage(QStringLiteral("MENU_ITEM:UNLOCK_FILE::") + tr("Unlock file"));
        }
    }

    const auto *theme = Theme::instance();
    const bool publicLinks = theme->linkSharing() && capabilities.sharePublicLink();
    if (capabilities.shareAPI() && (theme->userGroupSharing() || publicLinks)) {
        if (FolderMan::isLeavableShare(folder, fileData.relativePath)) {
            listener->sendMessage(QStringLiteral("MENU_ITEM:LEAVESHARE") + shareFlag + tr("Leave this share"));
        }
        // Null permissions mean that nothing is known, not that nothing is allowed, so they do not
        // block sharing. An item not yet on the server also takes the other branch, where
        // shareFlag disables its entries.
        if (isOnServer && !record._remotePerm.isNull() &&
            !record._remotePerm.hasPermission(RemotePermissions::PermReshare)) {
            listener->sendMessage(QStringLiteral("MENU_ITEM:DISABLED:d:") +
                (record.isDirectory() ? tr("Resharing this folder is not allowed")
                                      : tr("Resharing this file is not allowed")));
        } else {
            listener->sendMessage(QStringLiteral("MENU_ITEM:SHARE") + shareFlag + tr("Share options"));
            if (publicLinks) {
                // When the server enforces an expiry date or password, or asks for an optional
                // one, a link cannot simply be copied: the entry then leads to managing links.
                // Otherwise a single copy command is enough.
                if (capabilities.sharePublicLinkEnforceExpireDate() ||
                    capabilities.sharePublicLinkAskOptionalPassword() ||
                    capabilities.sharePublicLinkEnforcePassword()) {
                    listener->sendMessage(secureFileDrop ? QString(QStringLiteral("MENU_ITEM:MANAGE_PUBLIC_LINKS::") +
                                                               tr("Copy secure filedrop link"))
                                                         : QString(QStringLiteral("MENU_ITEM:MANAGE_PUBLIC_LINKS") +
                                                               shareFlag + tr("Copy public link")));
                } else {
                    listener->sendMessage(secureFileDrop
                            ? QString(QStringLiteral("MENU_ITEM:COPY_SECUREFILEDROP_LINK::") +
                                  tr("Copy secure file drop link"))
                            : QString(
                                  QStringLiteral("MENU_ITEM:COPY_PUBLIC_LINK") + shareFlag + tr("Copy public link")));
                }
            }
        }
        if (!isE2e) {
            listener->sendMessage(QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK") + shareFlag + tr("Copy internal link"));
        }
    }

    // Conflict copies and local items the server will not take where they are.
    const bool isConflict = Utility::isConflictFile(fileData.relativePath);
    if (isConflict || !isOnServer) {
        const auto parentRecord = fileData.parent().journalRecord();
        // A parent without a valid record counts as writable, so the move and delete entries
        // appear only where the server is known to refuse additions. Files and folders need
        // different permissions.
        const bool canAddToDir = !parentRecord.isValid() ||
            (!isDir && parentRecord._remotePerm.hasPermission(RemotePermissions::PermAddFile)) ||
            (isDir && parentRecord._remotePerm.hasPermission(RemotePermissions::PermAddSubdirs));
        // A local-only item can be changed freely. One on the server needs all three permissions,
        // because settling a conflict may delete, move or rename it.
        const bool canChange = !isOnServer ||
            (record._remotePerm.hasPermission(RemotePermissions::PermDelete) &&
                record._remotePerm.hasPermission(RemotePermissions::PermMove) &&
                record._remotePerm.hasPermission(RemotePermissions::PermRename));
        // A conflict copy is resolved in place if its folder accepts additions; otherwise it can
        // only be moved away or deleted. A conflict copy that may not be changed gets none of
        // these entries.
        if (isConflict && canChange) {
            if (canAddToDir) {
                listener->sendMessage(QStringLiteral("MENU_ITEM:RESOLVE_CONFLICT::") + tr("Resolve conflict …"));
            } else {
                listener->sendMessage(QStringLiteral("MENU_ITEM:MOVE_ITEM::") +
                    (isOnServer ? tr("Move and rename …") : tr("Move, rename and upload …")));
                listener->sendMessage(QStringLiteral("MENU_ITEM:DELETE_ITEM::") + tr("Delete local changes"));
            }
        } else if (!isConflict && !isOnServer && !canAddToDir) {
            listener->sendMessage(QStringLiteral("MENU_ITEM:MOVE_ITEM::") + tr("Move and upload …"));
            listener->sendMessage(QStringLiteral("MENU_ITEM:DELETE_ITEM::") + tr("Delete"));
        }
    }
}

void SocketApi::sendAvailabilityMenuEntries(Folder *folder, const QStringList &files, SocketListener *listener)
{
    bool any = false;
    // Only a placeholder until the first usable file sets it. If it took part in the merge, a
    // single AllDehydrated file would come out as Mixed.
    VfsItemAvailability combined = VfsItemAvailability::AlwaysLocal;
    for (const auto &file : files) {
        const FileData fileData = FileData::resolve(file);
        if (fileData.folder != folder) {
            continue;
        }
        const auto availability =
            folder->vfs().availability(fileData.relativePath, Vfs::AvailabilityRecursivity::NotRecursiveAvailability);
        // An error other than NoSuchItem leaves the file at Mixed, which keeps both actions below
        // enabled. A file the vfs does not know is left out of the result.
        VfsItemAvailability value = VfsItemAvailability::Mixed;
        if (availability) {
            value = *availability;
        } else if (availability.error() == Vfs::AvailabilityError::NoSuchItem) {
            continue;
        }
        combined = any ? combineAvailability(combined, value) : value;
        any = true;
    }
    if (!any) {
        return;
    }
    // An action is disabled when it would change nothing. AllHydrated still allows keeping the
    // files local, because that also pins them; AllDehydrated allows only that, and Mixed allows
    // both.
    const bool makeLocal = combined != VfsItemAvailability::AlwaysLocal;
    const bool makeOnline =
        combined != VfsItemAvailability::AllDehydrated && combined != VfsItemAvailability::OnlineOnly;
    listener->sendMessage(QStringLiteral("MENU_ITEM:CURRENT_PIN:d:") + Utility::availabilityText(combined));
    if (!Theme::instance()->enforceVirtualFilesSyncFolder()) {
        // The prefix already ends in the first colon, so adding ":" gives "::" and adding "d:"
        // gives ":d:".
        listener->sendMessage(QStringLiteral("MENU_ITEM:MAKE_AVAILABLE_LOCALLY:") +
            (makeLocal ? QStringLiteral(":") : QStringLiteral("d:")) + Utility::keepLocalActionText());
    }
    listener->sendMessage(QStringLiteral("MENU_ITEM:MAKE_ONLINE_ONLY:") +
        (makeOnline ? QStringLiteral(":") : QStringLiteral("d:")) + Utility::freeUpSpaceActionText());
}

void SocketApi::command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:BEGIN"));
    const QStringList files = argument.split(menuRecordSeparator);

    Folder *common = nullptr;
    for (const auto &file : files) {
        auto *folder = FileData::resolve(file).folder;
        if (!common) {
            common = folder;
        } else if (folder != common) {
            // Two different folders leave no common one, and the reply is then just the BEGIN and
            // END lines.
            common = nullptr;
            break;
        }
    }

    // Entries for a single item need the server, so they are left out while disconnected. The
    // availability entries below do not depend on the connection and also work for several files.
    if (common && files.size() == 1 && common->accountState() && common->accountState()->isConnected()) {
        sendSingleItemMenuEntries(FileData::resolve(files.first()), listener);
    }
    if (common && common->virtualFilesEnabled() && common->vfs().socketApiPinStateActionsShown()) {
        sendAvailabilityMenuEntries(common, files, listener);
    }
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:END"));
}

} // namespace TBK
