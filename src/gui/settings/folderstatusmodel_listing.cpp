// The folder tree's lazy listing of remote sub-folders.

#include "settings/folderstatusmodel.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "davnamespaces.h"
#include "encryption/clientsideencryption.h"
#include "folders/folder.h"
#include "networkjobs/lscoljob.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>

#include <set>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcFolderStatus)

namespace {
constexpr int listingTimeoutMs = 60000;
// A check fires 1000 ms after a fetch starts and the label needs more than 800 ms to have passed.
// The gap matters because each fetch starts just one check: a timer firing a little early must
// still find its row due.
constexpr int fetchLabelCheckMs = 1000;
constexpr int fetchLabelAfterMs = 800;

// Joins namespace, colon and name for the request. The gather slots look the results up by the
// bare name, such as "permissions", without this prefix.
QByteArray serverProp(const char *name)
{
    return QByteArray(DavNamespaces::server) + ':' + name;
}
QByteArray serverExtraProp(const char *name)
{
    return QByteArray(DavNamespaces::serverExtra) + ':' + name;
}
} // namespace

// Takes a row back to its unlisted state and tells the view about the rows that go. A label is a
// child row with no entry in _subs, so removing it just clears flags; a row has either a label or
// real children, never both. _lastErrorString is left as it was.
void FolderStatusModel::SubFolderInfo::resetSubs(FolderStatusModel *model, const QModelIndex &index)
{
    _fetched = false;
    if (_fetchingJob) {
        // Disconnecting keeps a reply still under way from filling a row that may have a newer
        // listing by then. deleteLater() is needed because this can run inside a slot called by
        // that same job, as in slotLscolFinishedWithError.
        QObject::disconnect(_fetchingJob, nullptr, model, nullptr);
        _fetchingJob->deleteLater();
        _fetchingJob.clear();
    }
    if (hasLabel()) {
        model->beginRemoveRows(index, 0, 0);
        _fetchingLabel = false;
        _hasError = false;
        model->endRemoveRows();
    } else if (!_subs.isEmpty()) {
        model->beginRemoveRows(index, 0, _subs.size() - 1);
        _subs.clear();
        model->endRemoveRows();
    }
}

// The reset has to come first, since fetchMore returns at once for a row that is marked fetched or
// has a job. If the account is not connected, the row stays empty and unfetched, so it can be
// listed later.
void FolderStatusModel::resetAndFetch(const QModelIndex &index)
{
    auto *info = infoForIndex(index);
    if (!info) {
        return;
    }
    info->resetSubs(this, index);
    fetchMore(index);
}

// Tells the view whether expanding a row may start a listing. A row with an error says no, so that
// the view does not repeat a failing request by itself; fetchMore has no such test, which lets a
// direct call try again.
bool FolderStatusModel::canFetchMore(const QModelIndex &parent) const
{
    if (!_accountState || _accountState->state() != AccountState::Connected) {
        return false;
    }
    const auto *info = infoForIndex(parent);
    if (!info || info->_fetched || info->_fetchingJob) {
        return false;
    }
    return !info->_hasError;
}

// Starts the listing and returns; the rows appear when slotUpdateDirectories or
// slotLscolFinishedWithError runs. The job itself carries what those slots need: the index of the
// row and the maps that the gather slots fill.
void FolderStatusModel::fetchMore(const QModelIndex &parent)
{
    auto *info = infoForIndex(parent);
    if (!info || info->_fetched || info->_fetchingJob || !_accountState || !info->_folder) {
        return;
    }
    // Signed out or offline, a listing could only be refused: each refusal signs the
    // account out again, and that change of state asked for the listing once more.
    if (_accountState->state() != AccountState::Connected) {
        qCInfo(lcFolderStatus) << "Not listing" << info->_path << "while the account is not connected";
        return;
    }
    // Clears an error label left by an earlier attempt, along with any children;
    // slotUpdateDirectories refuses to fill a row that still has some.
    info->resetSubs(this, parent);
    QString path = info->_folder->remotePathTrailingSlash();
    // The root's "/" is not appended, as the remote path already ends in a slash. An encrypted
    // folder is asked for by the name the server knows: with the remote path "/Docs/" and the
    // mangled name "3f9a/", the request goes to "/Docs/3f9a/".
    if (info->_path != QLatin1String("/")) {
        path += (info->_isEncrypted && !info->_e2eMangledName.isEmpty()) ? info->_e2eMangledName : info->_path;
    }

    const auto account = _accountState->account();
    auto *job = new LsColJob(account, path);
    info->_fetchingJob = job;
    QList<QByteArray> props {QByteArrayLiteral("resourcetype"), serverProp("size"), serverProp("permissions"),
        serverExtraProp("is-mount-root"), serverProp("fileid")};
    // Without this property the encryption map stays empty, and slotUpdateDirectories then treats
    // the sub-folders as not encrypted.
    if (account->capabilities().clientSideEncryptionAvailable()) {
        props << serverExtraProp("is-encrypted");
    }
    job->setProperties(props);
    job->setTimeout(listingTimeoutMs);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderStatusModel::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderStatusModel::slotLscolFinishedWithError);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherPermissions);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherEncryptionStatus);
    job->start();

    // Rows can come and go while the request runs, and a plain QModelIndex would then point at the
    // wrong one. If the row itself is removed, this index turns invalid and infoForJob makes the
    // slots drop the reply.
    const QPersistentModelIndex persistentIndex(parent);
    job->setProperty("tb_parentIndex", QVariant::fromValue(persistentIndex));
    _fetchingItems[persistentIndex].start();
    QTimer::singleShot(fetchLabelCheckMs, this, &FolderStatusModel::slotShowFetchProgress);
}

// Stores one property of one listed entry in a map on the sending job, keyed by href. Keeping the
// map on the job separates listings that run at the same time. It relies on sender(), so it has to
// be reached through a signal; an entry without the property adds nothing.
void FolderStatusModel::gatherInto(
    const char *property, const QString &key, const QString &href, const QMap<QString, QString> &properties)
{
    const auto it = properties.constFind(key);
    if (it == properties.cend()) {
        return;
    }
    auto *job = sender();
    if (!job) {
        return;
    }
    if (href.endsWith(QLatin1Char('/'))) {
        qCCritical(lcFolderStatus)
            << "ASSERT: LsColXMLParser::parse should remove the trailing slash before calling us.";
    }
    auto map = job->property(property).toMap();
    // Releases the copy held by the property, so that the insertion below changes the map in place
    // instead of duplicating it for each entry.
    job->setProperty(property, QVariant());
    map[href] = *it;
    job->setProperty(property, map);
}

void FolderStatusModel::slotGatherPermissions(const QString &href, const QMap<QString, QString> &properties)
{
    gatherInto("tb_permissionMap", QStringLiteral("permissions"), href, properties);
}

void FolderStatusModel::slotGatherEncryptionStatus(const QString &href, const QMap<QString, QString> &properties)
{
    gatherInto("pl_encryptionMap", QStringLiteral("is-encrypted"), href, properties);
}

// Returns null once the job's row is gone, and leaves the index argument untouched in that case,
// so callers have to test the result before using either.
FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForJob(QObject *job, QPersistentModelIndex *index) const
{
    if (!job) {
        return nullptr;
    }
    const auto idx = job->property("tb_parentIndex").value<QPersistentModelIndex>();
    if (!idx.isValid()) {
        return nullptr;
    }
    if (index) {
        *index = idx;
    }
    return infoForIndex(idx);
}

// Looks at all pending fetches, not just the one whose timer fired. With two fetches started 500
// ms apart, the first check sees about 1000 and 500 ms: it handles the first and leaves the second
// to its own timer. Handled entries are erased even when the listing has already finished and
// needs no label.
void FolderStatusModel::slotShowFetchProgress()
{
    auto it = _fetchingItems.begin();
    while (it != _fetchingItems.end()) {
        if (it.value().elapsed() <= fetchLabelAfterMs) {
            ++it;
            continue;
        }
        const QPersistentModelIndex idx = it.key();
        auto *info = idx.isValid() ? infoForIndex(idx) : nullptr;
        if (info && info->_fetchingJob) {
            if (!info->hasLabel()) {
                beginInsertRows(idx, 0, 0);
                info->_fetchingLabel = true;
                endInsertRows();
            } else {
                info->_fetchingLabel = true;
            }
        }
        it = _fetchingItems.erase(it);
    }
}

void FolderStatusModel::slotLscolFinishedWithError(QNetworkReply *reply)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCCritical(lcFolderStatus) << "ASSERT: job";
        return;
    }
    QPersistentModelIndex idx;
    auto *info = infoForJob(job, &idx);
    if (!info) {
        return;
    }
    const QString error = reply ? job->errorString() : QString();
    qCDebug(lcFolderStatus) << "listing failed:" << error;
    info->resetSubs(this, idx);
    info->_lastErrorString = error;
    // A folder the server does not know counts as listed and empty. Marking it fetched shows no
    // error row and stops canFetchMore from asking again.
    if (reply && reply->error() == QNetworkReply::ContentNotFoundError) {
        info->_fetched = true;
        return;
    }
    if (info->hasLabel()) {
        qCCritical(lcFolderStatus) << "ASSERT: !parentInfo->hasLabel()";
        return;
    }
    beginInsertRows(idx, 0, 0);
    info->_hasError = true;
    endInsertRows();
}

// Turns a finished listing into child rows. The children are built in a separate vector first, so
// the view sees a single insertion of complete rows, and a failed journal read can still leave
// without any.
void FolderStatusModel::slotUpdateDirectories(const QStringList &list)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCCritical(lcFolderStatus) << "ASSERT: job";
        return;
    }
    QPersistentModelIndex idx;
    auto *parentInfo = infoForJob(job, &idx);
    if (!parentInfo) {
        return;
    }
    if (parentInfo->_fetchingJob != job) {
        qCCritical(lcFolderStatus) << "ASSERT: parentInfo->_fetchingJob == job";
    }
    if (!parentInfo->_subs.isEmpty()) {
        qCCritical(lcFolderStatus) << "ASSERT: parentInfo->_subs.isEmpty()";
        return;
    }
    // The label occupies row 0, which the first child is about to take, so it has to be removed
    // first.
    if (parentInfo->hasLabel()) {
        beginRemoveRows(idx, 0, 0);
        parentInfo->_hasError = false;
        parentInfo->_fetchingLabel = false;
        endRemoveRows();
    }
    parentInfo->_lastErrorString.clear();
    parentInfo->_fetchingJob.clear();
    parentInfo->_fetched = true;

    auto *folder = parentInfo->_folder;
    const QString pathToRemove = Utility::trailingSlashPath(folder->remoteUrl().path(QUrl::FullyDecoded));

    bool ok1 = true;
    bool ok2 = true;
    // Children of a checked or unchecked folder inherit its state, so the block list is read just
    // for a partially checked one. ok1 stays true when nothing is read.
    const QStringList selectiveSyncBlackList = parentInfo->_checked == Qt::PartiallyChecked
        ? folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1)
        : QStringList();
    auto selectiveSyncUndecidedList =
        folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok2);
    if (!(ok1 && ok2)) {
        qCWarning(lcFolderStatus) << "Could not retrieve selective sync info from journal";
        // Without the old lists the children's states would be guesses, and applying
        // them could write an empty block list: the row stays unlisted, with an error.
        parentInfo->_fetched = false;
        beginInsertRows(idx, 0, 0);
        parentInfo->_hasError = true;
        parentInfo->_lastErrorString = tr("Could not read the selective sync lists.");
        endInsertRows();
        return;
    }

    // Holds the undecided entries that concern this folder. The loop over the sub-folders takes
    // out those it can place, and what is left over is dropped from the journal's list at the end.
    std::set<QString> selectiveSyncUndecidedSet;
    for (const auto &str : qAsConst(selectiveSyncUndecidedList)) {
        if (parentInfo->_path == QLatin1String("/") || isAtOrBelow(str, parentInfo->_path)) {
            selectiveSyncUndecidedSet.insert(str);
        }
    }
    const auto permissionMap = job->property("tb_permissionMap").toMap();
    const auto encryptionMap = job->property("pl_encryptionMap").toMap();

    QStringList sortedSubfolders = list;
    // Has to happen before sorting, because the listed folder is first in the order of the reply,
    // not by name.
    if (!sortedSubfolders.isEmpty()) {
        sortedSubfolders.removeFirst(); // the listed folder itself
    }
    Utility::sortFilenames(sortedSubfolders);

    QVarLengthArray<int, 10> undecidedIndexes;
    QVector<SubFolderInfo> newSubs;
    newSubs.reserve(sortedSubfolders.size());
    const auto account = _accountState ? _accountState->account() : AccountPtr();
    auto *e2e = account ? account->e2e() : nullptr;

    for (const auto &path : qAsConst(sortedSubfolders)) {
        if (!path.startsWith(pathToRemove)) {
            // A listing entry outside the listed folder is not ours to show.
            continue;
        }
        const QString relativePath = path.mid(pathToRemove.size());
        if (relativePath.isEmpty() || folder->isFileExcludedRelative(relativePath)) {
            continue;
        }
        // Names from the server become records only when they are plain components.
        const auto parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.contains(QLatin1String(".")) || parts.contains(QLatin1String(".."))) {
            continue;
        }

        SubFolderInfo newInfo;
        newInfo._folder = folder;
        newInfo._pathIdx = parentInfo->_pathIdx;
        // The row number counts the children accepted so far rather than the loop's position, so
        // skipped entries leave no gaps.
        newInfo._pathIdx << newSubs.size();
        // The gather maps use hrefs without a trailing slash, while folderInfos further down is
        // searched with the path as listed.
        QString key = path;
        if (key.endsWith(QLatin1Char('/'))) {
            key.chop(1);
        }
        newInfo._isExternal = permissionMap.value(key).toString().contains(QLatin1Char('M'));
        newInfo._isEncrypted = encryptionMap.value(key).toString() == QLatin1String("1");
        newInfo._path = relativePath;
        // Worked out once per listing, so a change of keys shows after a new one, such as
        // e2eInitializationFinished starts.
        newInfo._isNonDecryptable = newInfo._isEncrypted && e2e && !e2e->publicKey.isNull() && e2e->privateKey.isNull();

        SyncJournalFileRecord rec;
        QString relNoSlash = relativePath;
        // With the slash left on, taking the last section of "A/B/" would give an empty name
        // instead of "B".
        if (relNoSlash.endsWith(QLatin1Char('/'))) {
            relNoSlash.chop(1);
        }
        if (!folder->journalDb().getFileRecordByE2eMangledName(relNoSlash, &rec)) {
            qCWarning(lcFolderStatus) << "Could not get file record by E2E Mangled Name from local DB" << relNoSlash;
        }
        if (rec.isValid()) {
            QString recPath = rec.path();
            if (recPath.endsWith(QLatin1Char('/'))) {
                recPath.chop(1);
            }
            newInfo._name = recPath.section(QLatin1Char('/'), -1);
            // The server's path is kept in _e2eMangledName, where fetchMore takes it for requests,
            // and _path becomes the readable path from the journal.
            if (rec.isE2eEncrypted() && !rec._e2eMangledName.isEmpty()) {
                newInfo._e2eMangledName = relativePath;
                newInfo._path = rec.path();
            }
            if (!newInfo._path.endsWith(QLatin1Char('/'))) {
                newInfo._path += QLatin1Char('/');
            }
        } else {
            newInfo._name = relNoSlash.section(QLatin1Char('/'), -1);
        }

        const auto infoIt = job->folderInfos.constFind(path);
        if (infoIt != job->folderInfos.cend()) {
            newInfo._size = infoIt->size;
            newInfo._fileId = infoIt->fileId;
        } else {
            // Marks the size as unknown, as distinct from 0 for an empty folder.
            newInfo._size = -1;
        }

        if (parentInfo->_checked == Qt::Unchecked) {
            newInfo._checked = Qt::Unchecked;
        } else if (parentInfo->_checked == Qt::Checked) {
            newInfo._checked = Qt::Checked;
        } else {
            // Starts as checked and is lowered by the entries. For "A/", the entry "A/x/" gives
            // partially checked, but the search goes on, since a later "A/" or "/" would block the
            // whole folder and settle it.
            newInfo._checked = Qt::Checked;
            for (const auto &entry : selectiveSyncBlackList) {
                // Entries are compared as folders: "A" and "A/" both name A, and
                // neither names "AB/".
                if (Utility::trailingSlashPath(entry) == relativePath || entry == QLatin1String("/")) {
                    newInfo._checked = Qt::Unchecked;
                    break;
                }
                if (isAtOrBelow(entry, relativePath)) {
                    newInfo._checked = Qt::PartiallyChecked;
                }
            }
        }

        // Undecided entries at or below this sub-folder: mark it, or expand it so the
        // deeper one shows.
        bool below = false;
        // Erasing a placed entry affects this set, not the list in the journal. So "A/x/" is still
        // there when A itself is listed, and marks x then.
        for (auto it = selectiveSyncUndecidedSet.begin(); it != selectiveSyncUndecidedSet.end();) {
            if (*it == relativePath) {
                newInfo._isUndecided = true;
                it = selectiveSyncUndecidedSet.erase(it);
            } else if (isAtOrBelow(*it, relativePath)) {
                below = true;
                it = selectiveSyncUndecidedSet.erase(it);
            } else {
                ++it;
            }
        }
        if (below) {
            undecidedIndexes.append(newSubs.size());
        }
        newSubs.append(newInfo);
    }

    // An empty folder is skipped because its range would run from 0 to -1; it still counts as
    // fetched.
    if (!newSubs.isEmpty()) {
        beginInsertRows(idx, 0, newSubs.size() - 1);
        parentInfo->_subs = std::move(newSubs);
        endInsertRows();
    }
    // Comes after the insertion, because an index for these rows can be made only once they exist.
    for (const int undecidedIndex : qAsConst(undecidedIndexes)) {
        emit suggestExpand(index(undecidedIndex, 0, idx));
    }

    // Undecided folders the server no longer lists are forgotten.
    bool changed = false;
    for (const auto &gone : selectiveSyncUndecidedSet) {
        changed |= selectiveSyncUndecidedList.removeAll(gone) > 0;
    }
    if (changed) {
        folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, selectiveSyncUndecidedList);
        emit dirtyChanged();
    }
}

// Lists the roots again whatever the result was, as the encryption flags of the rows were set
// under the earlier state.
void FolderStatusModel::e2eInitializationFinished(bool)
{
    for (int i = 0; i < _folders.size(); ++i) {
        const auto idx = index(i, 0);
        _folders[i].resetSubs(this, idx);
        fetchMore(idx);
    }
}

// The new listing is what brings the folder into view: slotUpdateDirectories reads the undecided
// list again and marks the row or suggests expanding it. A sender that is not in the model is
// ignored.
void FolderStatusModel::slotNewBigFolder()
{
    auto *f = qobject_cast<Folder *>(sender());
    if (!f) {
        qCCritical(lcFolderStatus) << "ASSERT: folder";
        return;
    }
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders.at(i)._folder == f) {
            const auto idx = index(i, 0);
            resetAndFetch(idx);
            emit suggestExpand(idx);
            emit dirtyChanged();
            return;
        }
    }
}

} // namespace TBK
