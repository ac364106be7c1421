/*
 * Carries out the commands a file manager sends for local files: sharing, links, pin states,
 * deletion, locks, opening, editing, encryption, and two job-style requests. A command first
 * resolves its path to a synced folder, usually also consults the folder's journal record, and
 * then acts through the folder, its account or a network job whose signals come back later.
 * Commands that lead to a window share one flag: takeWindowTurn sets it and endWindowTurn clears
 * it unconditionally, so a command that took the turn must give it back exactly once on each way
 * out. Changes to local items or locks end by scheduling a new sync run of the folder.
 */
#include "socketapi/socketapi.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "account/directeditor.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/guiclock.h"
#include "base/userprompt.h"
#include "config/filesystem.h"
#include "config/theme.h"
#include "encryption/clientsideencryption.h"
#include "encryption/encryptfolderjob.h"
#include "filesystembase.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/propfindjob.h"
#include "socketapi/getorcreatepubliclinkshare.h"
#include "socketapi/guiutility.h"
#include "socketapi/socketuploadjob.h"
#include "utility.h"
#include "vfs.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLoggingCategory>

#include <memory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcSocketApi)

namespace {
// Separates the paths in a command argument that names several files; an argument without it is a
// single path.
const QChar recordSeparator(0x1E);
} // namespace

void SocketApi::command_ACTIVITY(const QString &localFile, SocketListener *)
{
    // The window's file must be there, in a synced folder: the menu offers the entry
    // for such an item only.
    const FileData fileData = FileData::resolveExisting(localFile);
    // `whyNot` has its text for the log when `folder` is null, so it is read in this branch only.
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "No activity window for" << localFile << "- it" << qUtf8Printable(fileData.whyNot);
        return;
    }
    emit fileActivityCommandReceived(fileData.localPath);
}

// Does not wait or queue: while the turn is taken the caller gets false and gives its command up.
// A caller that got true must see to endWindowTurn on all later paths, asynchronous ones included,
// or the flag stays set and later window commands are refused. A plain bool is enough because
// everything runs on the GUI thread.
bool SocketApi::takeWindowTurn(const char *command)
{
    if (_windowShown) {
        qCWarning(lcSocketApi) << "Another window of the file manager's commands is open; ignoring" << command;
        return false;
    }
    _windowShown = true;
    return true;
}

// The first check that fails decides the word, so the order matters: a synced item on a
// disconnected account yields NOTCONNECTED, whatever the later checks would have said.
QString SocketApi::shareRefusal(const FileData &fileData)
{
    // Comes first because the checks below go through `folder`. Callers can therefore pass an
    // unresolved FileData and get NOP.
    if (!fileData.folder) {
        return QStringLiteral("NOP");
    }
    const auto *accountState = fileData.folder->accountState();
    if (!accountState || !accountState->isConnected()) {
        return QStringLiteral("NOTCONNECTED");
    }
    const auto *theme = Theme::instance();
    // Link sharing alone is enough, whatever the server's version. Without it, user and group
    // sharing must be on and the server's version must reach the number compared here; otherwise
    // there is nothing to share with.
    if (!theme->linkSharing() &&
        (!theme->userGroupSharing() || accountState->account()->serverVersionInt() < 0x080200)) {
        return QStringLiteral("NOP");
    }
    // The server's root has no journal record of its own: it is told apart first.
    if (fileData.serverRelativePath == QLatin1String("/")) {
        return QStringLiteral("CANNOTSHAREROOT");
    }
    // Without a valid journal record the item is not known as synced, for example a file just
    // created and not yet uploaded.
    const auto record = fileData.journalRecord();
    if (!record.isValid()) {
        return QStringLiteral("NOTSYNCED");
    }
    // Items that carry a mangled name from end-to-end encryption are refused, although they are
    // synced.
    if (!record._e2eMangledName.isEmpty()) {
        return QStringLiteral("NOP");
    }
    // A null QString counts as empty, which is what callers test for "can be shared".
    return QString();
}

// Sends exactly one reply line, SHARE:word:path, before anything is shown. The path in it is the
// one the client sent, in native separators, not the resolved one, so the client can match the
// answer to its request.
void SocketApi::processShareRequest(const QString &localFile, SocketListener *listener)
{
    // Only an existing item gets the window: the answer for any other path is NOP. The
    // folder's own root keeps its answer.
    FileData fileData = FileData::resolveExisting(localFile);
    if (!fileData.folder) {
        const FileData root = FileData::resolve(localFile);
        // An empty relative path means the synced folder itself. Other paths that resolveExisting
        // turned down keep their null folder and end as NOP.
        if (root.folder && root.relativePath.isEmpty()) {
            fileData = root;
        }
    }
    const QString refusal = shareRefusal(fileData);
    // For a connected account and a synced file /home/u/Sync/a.txt this gives
    // SHARE:OK:/home/u/Sync/a.txt; for a folder that maps to the server's root the word is
    // CANNOTSHAREROOT.
    listener->sendMessage(QStringLiteral("SHARE:") + (refusal.isEmpty() ? QStringLiteral("OK") : refusal) +
        QLatin1Char(':') + QDir::toNativeSeparators(localFile));
    if (refusal.isEmpty()) {
        emit shareCommandReceived(fileData.localPath);
    } else if (refusal == QLatin1String("NOTCONNECTED")) {
        tellNotConnected(fileData);
    }
}

void SocketApi::tellNotConnected(const FileData &fileData)
{
    // The user picked an entry and would see nothing happen. A file manager may ask for
    // many files at once: one notice for the requests of a moment.
    constexpr qint64 quietMs = 10000;
    const auto *accountState = fileData.folder->accountState();
    const QString accountId = accountState->account()->id();
    const qint64 now = GuiClock::monotonicMs();
    const auto told = _notConnectedToldMs.constFind(accountId);
    // With a notice at 5000 ms, a request at 14999 ms is 9999 ms later and stays silent, while one
    // at 15000 ms is told again. The silent request does not renew the time, so a steady stream of
    // requests still yields a notice about every ten seconds. Times are kept by account id, so one
    // account's notice does not silence another's.
    if (told != _notConnectedToldMs.cend() && now - *told < quietMs) {
        return;
    }
    _notConnectedToldMs.insert(accountId, now);
    // This notice takes no window turn, so it can appear while another command's window is open.
    UserPrompt::notify(UserPrompt::Kind::Warning, tr("Sharing is not available"),
        tr("%1 cannot be shared now: the account %2 is not connected to its server (%3). Try again once it is.")
            .arg(QFileInfo(fileData.localPath).fileName(), accountState->account()->prettyName(),
                AccountState::stateString(accountState->state())));
}

void SocketApi::command_SHARE(const QString &localFile, SocketListener *listener)
{
    processShareRequest(localFile, listener);
}

// Handled exactly like SHARE, including the reply, which starts with SHARE: here too.
void SocketApi::command_MANAGE_PUBLIC_LINKS(const QString &localFile, SocketListener *listener)
{
    processShareRequest(localFile, listener);
}

// Returns before the link is known. The job's `done` puts the link on the clipboard; its `error`
// asks for the share window instead, where the user can go on by hand.
void SocketApi::copyPublicLink(const QString &localFile, bool secureFileDrop)
{
    // The share window opens when no link can be had: only for an existing item.
    const FileData fileData = FileData::resolveExisting(localFile);
    // What cannot be shared cannot get a link either: a synced folder's root on the
    // server's root would give the whole account away.
    const QString refusal = shareRefusal(fileData);
    // Returns before the turn is taken, so there is none to give back. Past this point `folder` is
    // set and its account connected, which the job's construction relies on.
    if (!refusal.isEmpty()) {
        qCWarning(lcSocketApi) << "No public link for" << localFile << ":" << refusal;
        if (refusal == QLatin1String("NOTCONNECTED")) {
            tellNotConnected(fileData);
        }
        return;
    }
    // One link at a time, held until its job has ended with the box that may tell its
    // failure: a flood neither stacks boxes nor creates a share per line.
    if (!takeWindowTurn(secureFileDrop ? "COPY_SECUREFILEDROP_LINK" : "COPY_PUBLIC_LINK")) {
        return;
    }
    auto *job = new GetOrCreatePublicLinkShare(
        fileData.folder->accountState()->account(), fileData.serverRelativePath, secureFileDrop, this);
    // The turn is tied to the job's destruction rather than to `done` or `error`, so one
    // connection covers both outcomes. It is made before run() so that even an early end is
    // noticed.
    connect(job, &QObject::destroyed, this, [this] { endWindowTurn(); });
    connect(job, &GetOrCreatePublicLinkShare::done, this, &SocketApi::copyUrlToClipboard);
    // Copied because `fileData` is gone by the time the job reports an error.
    const QString localPath = fileData.localPath;
    connect(job, &GetOrCreatePublicLinkShare::error, this, [this, localPath] { emit shareCommandReceived(localPath); });
    job->run();
}

void SocketApi::command_COPY_PUBLIC_LINK(const QString &localFile, SocketListener *)
{
    copyPublicLink(localFile, false);
}

void SocketApi::command_COPY_SECUREFILEDROP_LINK(const QString &localFile, SocketListener *)
{
    copyPublicLink(localFile, true);
}

// Shared by the three private-link commands; `targetFun` is what happens to the link once the
// server has answered. The path is resolved without asking that it exist on disk, but it needs a
// valid journal record, whose numeric file id goes into the request.
void SocketApi::fetchPrivateLinkUrlHelper(const QString &localFile, void (SocketApi::*targetFun)(const QString &))
{
    const FileData fileData = FileData::resolve(localFile);
    if (!fileData.folder || !fileData.folder->accountState()) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    const auto record = fileData.journalRecord();
    if (!record.isValid()) {
        return;
    }
    // Opening the link shows a window of another program (browser, mail): one at a time,
    // held until the server's answer has been used.
    const bool opensWindow = targetFun != &SocketApi::copyUrlToClipboard;
    // Copying to the clipboard opens nothing and skips the turn, so several such requests may run
    // at once. The short-circuit matters: takeWindowTurn must not be called for them, as nothing
    // would give that turn back.
    if (opensWindow &&
        !takeWindowTurn(targetFun == &SocketApi::emailPrivateLink ? "EMAIL_PRIVATE_LINK" : "OPEN_PRIVATE_LINK")) {
        return;
    }
    // The request's owner: it goes once the answer was used or the request ended without one.
    auto *request = new QObject(this);
    // Destroying `request` is the single point where the turn ends, whether a link came or not.
    if (opensWindow) {
        connect(request, &QObject::destroyed, this, [this] { endWindowTurn(); });
    }
    fetchPrivateLinkUrl(fileData.folder->accountState()->account(), fileData.serverRelativePath, record.numericFileId(),
        request, [this, targetFun, request](const QString &url) {
            (this->*targetFun)(url);
            // Deferred, because this runs inside a callback of the work that `request` owns;
            // deleting it at once could destroy an object still on the call stack.
            request->deleteLater();
        });
    // Covers a request that ends without calling back: when a job parented to `request` is
    // destroyed, `request` follows and the turn ends. After a successful answer deleteLater may be
    // asked for twice, which Qt allows; the object is still destroyed once.
    for (auto *job : request->findChildren<QObject *>(QString(), Qt::FindDirectChildrenOnly)) {
        connect(job, &QObject::destroyed, request, &QObject::deleteLater);
    }
}

void SocketApi::command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, &SocketApi::copyUrlToClipboard);
}

void SocketApi::command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, &SocketApi::emailPrivateLink);
}

void SocketApi::command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, &SocketApi::openPrivateLink);
}

void SocketApi::copyUrlToClipboard(const QString &link)
{
    if (auto *clipboard = QApplication::clipboard()) {
        clipboard->setText(link);
    }
}

void SocketApi::emailPrivateLink(const QString &link)
{
    Utility::openEmailComposer(tr("I shared something with you"), link, nullptr);
}

void SocketApi::openPrivateLink(const QString &link)
{
    Utility::openBrowser(QUrl(link));
}

// `pinState` is a PinState passed as int. Paths are handled one by one: for three paths of which
// the second lies outside the synced folders, the first and third are still changed.
void SocketApi::setPinState(const QString &filesArg, int pinState)
{
    const auto state = static_cast<PinState>(pinState);
    for (const auto &file : filesArg.split(recordSeparator)) {
        const FileData fileData = FileData::resolveExisting(file);
        if (!fileData.folder) {
            continue;
        }
        // A failure is only logged; the path is scheduled for discovery either way, and the loop
        // goes on. The log text knows two states, matching the two commands that call this.
        if (!fileData.folder->vfs().setPinState(fileData.relativePath, state)) {
            qCWarning(lcSocketApi) << "Could not set pin state of" << fileData.relativePath
                                   << (state == PinState::AlwaysLocal ? "to always local" : "to online only");
        }
        // The path is marked before the run is asked for, so that the run looks at it again.
        fileData.folder->schedulePathForLocalDiscovery(fileData.relativePath);
        fileData.folder->scheduleSelfSoon();
    }
}

void SocketApi::command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, SocketListener *)
{
    setPinState(filesArg, int(PinState::AlwaysLocal));
}

void SocketApi::command_MAKE_ONLINE_ONLY(const QString &filesArg, SocketListener *)
{
    setPinState(filesArg, int(PinState::OnlineOnly));
}

// Works in two halves: the checks and the question here, then the same checks again and the
// removal when the answer arrives. `deletable` is shared by both, so the rules cannot drift apart.
void SocketApi::command_DELETE_ITEM(const QString &localFile, SocketListener *)
{
    // Keeps the server's version: the local item goes, the next run brings back what
    // the server has. Only an item inside a synced folder, after the user said so.
    // Only what the menu offers it for: a conflict copy, or an item the server never
    // had. Removing a synced item here would remove it on the server at the next run.
    const auto deletable = [localFile](const FileData &fileData) {
        if (!fileData.folder) {
            qCWarning(lcSocketApi) << "Refusing to delete" << localFile << "- it" << qUtf8Printable(fileData.whyNot);
            return false;
        }
        // A conflict copy passes with or without a record, and any other item passes only without
        // one: a file just created may go, a synced report.txt may not.
        if (!Utility::isConflictFile(fileData.relativePath) && fileData.journalRecord().isValid()) {
            qCWarning(lcSocketApi) << "Refusing to delete a synced item that is no conflict copy:" << localFile;
            return false;
        }
        return true;
    };
    const FileData fileData = FileData::resolveExisting(localFile);
    if (!deletable(fileData)) {
        return;
    }
    // Turns null by itself if the folder object is deleted while the question is open, where a
    // plain pointer would dangle.
    const QPointer<Folder> folder(fileData.folder);
    const QFileInfo info(fileData.localPath);
    // A link to a directory counts as a file, so the recursive removal is not used on it and the
    // question does not speak of contents.
    const bool isDir = info.isDir() && !info.isSymLink();
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Question;
    request.title = tr("Confirm deletion");
    request.text = isDir
        ? tr("Do you want to delete the folder <i>%1</i> and all its contents permanently?")
              .arg(fileData.localPath.toHtmlEscaped())
        : tr("Do you want to delete the file <i>%1</i> permanently?").arg(fileData.localPath.toHtmlEscaped());
    request.textFormat = Qt::RichText;
    request.buttons = QStringList {tr("Delete"), tr("Cancel")};
    request.buttonRoles = {UserPrompt::ButtonRole::Destructive, UserPrompt::ButtonRole::Reject};
    // Indexes into `buttons`: 1 is Cancel, 0 is Delete. The click test in the answer uses the same
    // 0, so reordering the buttons means changing all three.
    request.escapeButton = 1;
    request.deletingButton = 0;
    if (!takeWindowTurn("DELETE_ITEM")) {
        return;
    }
    // The box holds nothing of the item: the answer may come much later, when the folder
    // is gone (a remote wipe) or the item was synced or replaced meanwhile.
    const QString localPath = fileData.localPath;
    UserPrompt::open(request, this, [this, localFile, localPath, folder, isDir, deletable](const QVariant &answer) {
        // Anything but a click on Delete, closing the box included, leaves the item alone.
        if (!UserPrompt::clicked(answer, 0)) {
            endWindowTurn();
            return;
        }
        const FileData now = FileData::resolveExisting(localFile);
        const QFileInfo nowInfo(now.localPath);
        // `folder` is tested first, since a deleted folder and a path that no longer resolves
        // would both be null and compare equal. The kind must match too: if a file was replaced by
        // a directory of the same name, the user's yes was to a different question.
        if (!folder || now.folder != folder || now.localPath != localPath || !deletable(now) ||
            (nowInfo.isDir() && !nowInfo.isSymLink()) != isDir) {
            qCWarning(lcSocketApi) << "The item changed while the question was open, nothing deleted:" << localFile;
            endWindowTurn();
            return;
        }
        QString error;
        const bool ok =
            isDir ? FileSystem::removeRecursively(now.localPath) : FileSystem::remove(now.localPath, &error);
        // Done even when the removal failed, as a recursive one may have removed part of the
        // contents before it stopped.
        now.folder->schedulePathForLocalDiscovery(now.relativePath);
        now.folder->scheduleSelfSoon();
        if (ok) {
            endWindowTurn();
            return;
        }
        qCWarning(lcSocketApi) << "Could not delete" << now.localPath << error;
        // The turn passes to this box and ends when it closes; calling endWindowTurn here as well
        // would let another window open on top of it.
        tellThenEndWindowTurn(UserPrompt::message(UserPrompt::Kind::Warning, tr("Could not delete"),
            tr("<i>%1</i> could not be deleted: %2").arg(now.localPath.toHtmlEscaped(), error.toHtmlEscaped()),
            Qt::RichText));
    });
}

// The caller must hold the turn and must not end it itself. Which button closed the box makes no
// difference.
void SocketApi::tellThenEndWindowTurn(const UserPrompt::Request &request)
{
    UserPrompt::open(request, this, [this](const QVariant &) { endWindowTurn(); });
}

void SocketApi::setFileLock(const QString &localFile, int lockStatus) const
{
    const FileData fileData = FileData::resolveExisting(localFile);
    if (!fileData.folder || !fileData.folder->accountState() || !fileData.folder->accountState()->isConnected()) {
        return;
    }
    const auto record = fileData.journalRecord();
    // Leaves locks of another owner type alone, so a lock that was not set by a user cannot be
    // changed from the file manager.
    if (record._lockInfo._lockOwnerType != SyncFileItem::UserLock) {
        qCDebug(lcSocketApi) << "Only user lock state or non-locked files can be affected manually!";
        return;
    }
    auto *folder = fileData.folder;
    folder->accountState()->account()->setLockFileState(fileData.serverRelativePath, folder->remotePathTrailingSlash(),
        folder->path(), &folder->journalDb(), static_cast<SyncFileItem::LockStatus>(lockStatus),
        SyncFileItem::UserLock);
    // The lock state lives on the server, so the path is marked for remote discovery, not local.
    // The outcome of the request is not looked at here; the next run picks up what the server
    // says.
    folder->journalDb().schedulePathForRemoteDiscovery(fileData.serverRelativePath);
    folder->scheduleSelfSoon();
}

void SocketApi::command_LOCK_FILE(const QString &localFile, SocketListener *)
{
    setFileLock(localFile, SyncFileItem::LockedItem);
}

void SocketApi::command_UNLOCK_FILE(const QString &localFile, SocketListener *)
{
    setFileLock(localFile, SyncFileItem::UnlockedItem);
}

// The text goes to the clipboard as the client sent it, with no lookup, so the path need not
// belong to a synced folder.
void SocketApi::command_COPYASPATH(const QString &localFile, SocketListener *)
{
    copyUrlToClipboard(localFile);
}

void SocketApi::openLocalItem(const QString &localFile)
{
    const FileData fileData = FileData::resolveExisting(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Refusing to open" << localFile << "- it" << qUtf8Printable(fileData.whyNot);
        return;
    }
    // What a link points to must lie in the same folder, too.
    const QString target = QFileInfo(fileData.localPath).canonicalFilePath();
    // canonicalFilePath is empty when a link's target does not exist. Otherwise the target must
    // belong to the very same folder: a link from one synced folder into another is refused.
    if (target.isEmpty() || FileData::resolve(target).folder != fileData.folder) {
        qCWarning(lcSocketApi) << "Refusing to open a link that leads out of its folder:" << localFile;
        return;
    }
    // Opens the resolved target, not the link, so that what is opened is the path just checked.
    Utility::openLocalFileWithoutRunning(target);
}

void SocketApi::command_OPEN(const QString &localFile, SocketListener *)
{
    openLocalItem(localFile);
}

void SocketApi::command_OPENNEWWINDOW(const QString &localFile, SocketListener *)
{
    openLocalItem(localFile);
}

// Asks the server for an editing address and opens it in the browser. The file needs a journal
// record and a direct editor that fits it; without an editor the command ends silently.
void SocketApi::command_EDIT(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::resolve(localFile);
    if (!fileData.folder || !fileData.folder->accountState()) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    if (!fileData.journalRecord().isValid()) {
        return;
    }
    auto *editor = directEditorForFile(fileData.localPath);
    if (!editor) {
        return;
    }
    auto *job = new JsonApiJob(fileData.folder->accountState()->account(),
        QStringLiteral("ocs/v2.php/apps/files/api/v1/directEditing/open"), this);
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("path"), fileData.serverRelativePath);
    params.addQueryItem(QStringLiteral("editorId"), editor->id());
    job->addQueryParams(params);
    job->setVerb(SimpleApiJob::Verb::Post);
    connect(job, &JsonApiJob::jsonReceived, this, [](const QJsonDocument &json) {
        // Reads {"ocs":{"data":{"url":"..."}}}. A missing level gives an empty object and finally
        // an empty string, so an error reply or an unexpected form opens nothing.
        const QString url = json.object()
                                .value(QStringLiteral("ocs"))
                                .toObject()
                                .value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("url"))
                                .toString();
        if (!url.isEmpty()) {
            Utility::openBrowser(QUrl(url));
        }
    });
    job->start();
}

void SocketApi::command_ENCRYPT(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::resolveExisting(localFile);
    if (!fileData.folder || !fileData.folder->accountState()) {
        return;
    }
    const AccountPtr account = fileData.folder->accountState()->account();
    const auto record = fileData.journalRecord();
    // Worked out before the record is checked, because an account without keys gets an explanation
    // for whatever item was picked, whereas with keys an item that is no synced directory is
    // dropped silently.
    const bool withoutKeys = !account->e2e() || account->e2e()->mnemonic.isEmpty();
    if (!withoutKeys && (!record.isValid() || !record.isDirectory())) {
        return;
    }
    // Held until the box that tells the outcome is closed: one encryption at a time.
    if (!takeWindowTurn("ENCRYPT")) {
        return;
    }
    if (withoutKeys) {
        tellThenEndWindowTurn(UserPrompt::message(UserPrompt::Kind::Critical,
            tr("Failed to encrypt folder at \"%1\"").arg(fileData.relativePath),
            tr("The account %1 does not have end-to-end encryption configured. Please configure this in your "
               "account settings to enable folder encryption.")
                .arg(account->prettyName())));
        return;
    }
    // Strips the slashes at both ends: /Docs/Plans/ becomes Docs/Plans.
    const QString path = Utility::noTrailingSlashPath(Utility::noLeadingSlashPath(record.path()));
    auto *job = new EncryptFolderJob(account, &fileData.folder->journalDb(), path, path, fileData.folder->remotePath(),
        record.numericFileId(), this);
    const QString relativePath = fileData.relativePath;
    // The turn ends with the box, or with the job should it go without a word.
    const auto told = std::make_shared<bool>(false);
    // `told` is shared with the handler below. Once it is true the turn belongs to the result box,
    // which may still be open when the job is destroyed, so ending it here would be too early.
    connect(job, &QObject::destroyed, this, [this, told] {
        if (!*told) {
            endWindowTurn();
        }
    });
    connect(job, &EncryptFolderJob::finished, this, [this, job, relativePath, told](int status) {
        // A repeated `finished` must not open a second box, whose closing would clear a turn that
        // another command may hold by then.
        if (*told) {
            return;
        }
        *told = true;
        if (status == EncryptFolderJob::Error) {
            tellThenEndWindowTurn(UserPrompt::message(UserPrompt::Kind::Critical, tr("Failed to encrypt folder"),
                tr("Could not encrypt the following folder: \"%1\".\n\nServer replied with error: %2")
                    .arg(relativePath, job->errorString())));
        } else {
            tellThenEndWindowTurn(
                UserPrompt::message(UserPrompt::Kind::Information, tr("Folder encrypted successfully"),
                    tr("The following folder was encrypted successfully: \"%1\"").arg(relativePath)));
        }
        // Deferred because the job is still emitting the signal being handled.
        job->deleteLater();
    });
    job->start();
}

// Answers with success even when there is no account manager or no account; the "accounts" array
// is then empty.
void SocketApi::command_V2_LIST_ACCOUNTS(const QSharedPointer<SocketApiJobV2> &job) const
{
    QJsonArray accounts;
    if (auto *manager = AccountManager::instance()) {
        for (const auto &accountState : manager->accounts()) {
            const auto account = accountState->account();
            accounts.append(
                QJsonObject {{QStringLiteral("name"), account->displayName()}, {QStringLiteral("id"), account->id()}});
        }
    }
    job->sendSuccess(QJsonObject {{QStringLiteral("accounts"), accounts}});
}

void SocketApi::command_V2_UPLOAD_FILES_FROM(const QSharedPointer<SocketApiJobV2> &job)
{
    // The upload asks the user first.
    if (!takeWindowTurn("V2/UPLOAD_FILES_FROM")) {
        // A job's sender gets an answer here, while the line commands refused a turn only log it.
        job->sendFailure(QStringLiteral("Another window of the file manager's commands is open"));
        return;
    }
    auto *uploadJob = new SocketUploadJob(job);
    // The turn is the question's: it ends with the answer, or with the job should it end
    // without asking.
    const auto ended = std::make_shared<bool>(false);
    // Both connections store their own copy of this lambda, and the shared flag makes them act as
    // one. Without it, the job's destruction after the answer would clear the turn a second time,
    // perhaps while another command's window holds it.
    const auto endTurn = [this, ended] {
        if (!*ended) {
            *ended = true;
            endWindowTurn();
        }
    };
    connect(uploadJob, &SocketUploadJob::answered, this, endTurn);
    connect(uploadJob, &QObject::destroyed, this, endTurn);
    uploadJob->start();
}

} // namespace TBK
