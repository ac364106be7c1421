/*
 * Keeps a tree of folder records and answers a view's questions about it: structure, texts, icons
 * and check states. An index carries its parent's record, so classify() reads the kind of a row
 * from that pointer and infoForIndex() turns an index into the row's own record; data(), flags(),
 * setData() and the structure methods build on these two. setAccountState() fills the top level
 * inside a model reset, and children arrive later through fetchMore(). A change of check state in
 * setData() spreads up and down the tree by recursion and marks the model dirty, a mark that
 * setAccountState() clears again.
 */
#include "settings/folderstatusmodel.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "config/theme.h"
#include "encryption/clientsideencryption.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"
#include "vfs.h"

#include <QFileIconProvider>
#include <QLoggingCategory>

#include <algorithm>

namespace TBK {

// The QtInfoMsg threshold keeps debug messages of this category off unless logging rules enable
// them.
Q_LOGGING_CATEGORY(lcFolderStatus, "pellaris.gui.folder.model", QtInfoMsg)

namespace {
// Orders the top-level rows by the header text the user sees, ignoring case. Both records must
// have a folder, which holds for the records that setAccountState() builds.
bool sortByFolderHeader(const FolderStatusModel::SubFolderInfo &lhs, const FolderStatusModel::SubFolderInfo &rhs)
{
    return QString::compare(lhs._folder->shortGuiRemotePathOrAppName(), rhs._folder->shortGuiRemotePathOrAppName(),
               Qt::CaseInsensitive) < 0;
}
} // namespace

FolderStatusModel::FolderStatusModel(QObject *parent)
    : QAbstractItemModel(parent)
{ }

FolderStatusModel::~FolderStatusModel() = default;

// Both sides get a trailing slash before the prefix test, so list entries match with or without
// one. For example, entry "A/B" and dirPath "A" become "A/B/" and "A/", which match, while "AB"
// becomes "AB/" and does not.
bool FolderStatusModel::isAtOrBelow(const QString &entry, const QString &dirPath)
{
    if (dirPath == QLatin1String("/")) {
        return true;
    }
    // Whole components only: "A/" picks up "A/" and "A/B/", never "AB/".
    QString dir = dirPath;
    if (!dir.endsWith(QLatin1Char('/'))) {
        dir += QLatin1Char('/');
    }
    QString e = entry;
    if (!e.endsWith(QLatin1Char('/'))) {
        e += QLatin1Char('/');
    }
    return e.startsWith(dir);
}

// Rebuilds the top level for one account. A null account leaves no folder records, so just the
// add-folder row remains. Calling it again for the same account is fine, because
// Qt::UniqueConnection keeps the signals from being connected twice.
void FolderStatusModel::setAccountState(const AccountState *accountState)
{
    if (accountState && accountState->account()) {
        if (auto *e2e = accountState->account()->e2e()) {
            connect(e2e, &ClientSideEncryption::initializationFinished, this,
                &FolderStatusModel::e2eInitializationFinished, Qt::UniqueConnection);
        }
    }
    beginResetModel();
    _dirty = false;
    _folders.clear();
    _accountState = accountState;

    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &FolderStatusModel::slotFolderSyncStateChange,
            Qt::UniqueConnection);
        connect(&folderMan->scheduler(), &SyncScheduler::scheduleQueueChanged, this,
            &FolderStatusModel::slotFolderScheduleQueueChanged, Qt::UniqueConnection);

        // The map holds the folders of all accounts, so those of other accounts are passed over.
        for (auto *f : folderMan->map()) {
            if (!accountState || f->accountState() != accountState) {
                continue;
            }
            SubFolderInfo info;
            info._name = f->alias();
            info._path = QStringLiteral("/");
            info._folder = f;
            // A root row starts out partially checked; setData() on its children can later raise
            // it to checked.
            info._checked = Qt::PartiallyChecked;
            _folders.append(info);
            connect(f, &Folder::progressInfo, this, &FolderStatusModel::slotSetProgress, Qt::UniqueConnection);
            connect(
                f, &Folder::newBigFolderDiscovered, this, &FolderStatusModel::slotNewBigFolder, Qt::UniqueConnection);
        }
    }
    // Sorting moves the records, so it has to come before their row numbers are stored and before
    // an index can point at one of them.
    std::sort(_folders.begin(), _folders.end(), sortByFolderHeader);
    for (int i = 0; i < _folders.size(); ++i) {
        // parent() finds its way back through _pathIdx, so the first entry must equal the record's
        // row in the sorted list.
        _folders[i]._pathIdx = {i};
    }
    endResetModel();
    emit dirtyChanged();

    // The listings start after endResetModel(), since an index made during the reset would not be
    // valid for the view.
    for (int i = 0; i < _folders.size(); ++i) {
        const auto idx = index(i, 0);
        if (canFetchMore(idx)) {
            fetchMore(idx);
        }
    }
}

// Passing the current account again discards the fetched children and the unsaved check states and
// rereads the folder list.
void FolderStatusModel::resetFolders()
{
    setAccountState(_accountState);
}

// The internal pointer is the parent's record. If that parent shows a label, its one child is the
// label row; without a pointer the index is top-level, and the row just past the last folder is
// the add button.
FolderStatusModel::ItemKind FolderStatusModel::classify(const QModelIndex &index) const
{
    if (auto *sub = static_cast<SubFolderInfo *>(index.internalPointer())) {
        return sub->hasLabel() ? LabelItem : SubFolderItem;
    }
    return index.row() < _folders.count() ? RootFolderItem : AddButtonItem;
}

// Returns the record of the row itself, found by row number in the parent's children or in the top
// level. The add button and label rows have no record and give null, so callers must check for it.
FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForIndex(const QModelIndex &index) const
{
    if (!index.isValid()) {
        return nullptr;
    }
    if (auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer())) {
        if (parentInfo->hasLabel() || index.row() >= parentInfo->_subs.size()) {
            return nullptr;
        }
        return &parentInfo->_subs[index.row()];
    }
    if (index.row() >= _folders.size()) {
        return nullptr;
    }
    // The method is const, so this access does not detach the vector and the address is that of
    // the stored record. The cast merely lets callers such as setData() change it.
    return const_cast<SubFolderInfo *>(&_folders[index.row()]);
}

// Starts at the parent, so the row's own encryption flag does not count.
bool FolderStatusModel::isAnyAncestorEncrypted(const QModelIndex &index) const
{
    auto p = index.parent();
    while (p.isValid()) {
        if (const auto *info = infoForIndex(p); info && info->_isEncrypted) {
            return true;
        }
        p = p.parent();
    }
    return false;
}

// Resolves a path by recursion on the part before the last slash. For "A/B" it first finds "A"
// among the folder's children, then "B" among those of "A". An empty path or "/" gives the
// folder's root row, and a trailing slash is ignored. Only children already in the tree can be
// found; otherwise the index is invalid.
QModelIndex FolderStatusModel::indexForPath(Folder *folder, const QString &path) const
{
    if (!folder) {
        return {};
    }
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash == -1) {
        for (int i = 0; i < _folders.size(); ++i) {
            if (_folders.at(i)._folder != folder) {
                continue;
            }
            if (path.isEmpty()) {
                return index(i, 0);
            }
            const auto &subs = _folders.at(i)._subs;
            for (int j = 0; j < subs.size(); ++j) {
                if (subs.at(j)._name == path) {
                    return index(j, 0, index(i, 0));
                }
            }
            return {};
        }
        return {};
    }
    const auto parent = indexForPath(folder, path.left(slash));
    // With a slash at the end no name is left to look up, so the parent found is already the
    // answer.
    if (!parent.isValid() || slash == path.size() - 1) {
        return parent;
    }
    const auto *parentInfo = infoForIndex(parent);
    if (!parentInfo) {
        return {};
    }
    const QString name = path.mid(slash + 1);
    for (int j = 0; j < parentInfo->_subs.size(); ++j) {
        if (parentInfo->_subs.at(j)._name == name) {
            return index(j, 0, parent);
        }
    }
    return {};
}

// Stores the record of the parent in the new index, as classify(), infoForIndex() and parent()
// expect. Rows outside the parent's children give an invalid index.
QModelIndex FolderStatusModel::index(int row, int column, const QModelIndex &parent) const
{
    if (row < 0 || column != 0) {
        return {};
    }
    if (!parent.isValid()) {
        // A top-level index has a null pointer. The row is not compared with the folder count
        // here, since the add button sits one past the last folder.
        return createIndex(row, column /*, nullptr*/);
    }
    switch (classify(parent)) {
    case AddButtonItem:
    case LabelItem:
        return {};
    case RootFolderItem:
        if (parent.row() >= _folders.size()) {
            return {};
        }
        // rowCount() also covers the label case, where the single row 0 exists even though _subs
        // may be empty.
        if (row >= rowCount(parent)) {
            return {};
        }
        return createIndex(row, column, const_cast<SubFolderInfo *>(&_folders[parent.row()]));
    case SubFolderItem: {
        auto *pinfo = static_cast<SubFolderInfo *>(parent.internalPointer());
        if (parent.row() >= pinfo->_subs.size()) {
            return {};
        }
        auto *info = &pinfo->_subs[parent.row()];
        if (!info->hasLabel() && row >= info->_subs.size()) {
            return {};
        }
        // While a label is shown, row 0 is the label and the record's real children cannot be
        // reached.
        if (info->hasLabel() && row > 0) {
            return {};
        }
        return createIndex(row, column, info);
    }
    }
    return {};
}

// The child's pointer is the parent's record, whose _pathIdx lists the rows from the top level
// down to it. The result needs the parent's row, which is the last entry, and the grandparent's
// record as its pointer.
QModelIndex FolderStatusModel::parent(const QModelIndex &child) const
{
    if (!child.isValid()) {
        return {};
    }
    switch (classify(child)) {
    case RootFolderItem:
    case AddButtonItem:
        return {};
    case SubFolderItem:
    case LabelItem:
        break;
    }
    const auto pathIdx = static_cast<SubFolderInfo *>(child.internalPointer())->_pathIdx;
    if (pathIdx.isEmpty() || pathIdx.at(0) >= _folders.size()) {
        qCCritical(lcFolderStatus) << "ASSERT: pathIdx.at(0) < _folders.count()";
        return {};
    }
    // A path of one entry means the parent is a top-level row, which has no record above it to
    // point to.
    if (pathIdx.size() == 1) {
        return createIndex(pathIdx.at(0), 0);
    }
    const SubFolderInfo *info = &_folders[pathIdx.at(0)];
    // Stops one step before the end to land on the grandparent. For {2, 0, 3} it starts at
    // _folders[2], steps to child 0, and the index returned has row 3 with that child's record as
    // pointer.
    for (int i = 1; i < pathIdx.size() - 1; ++i) {
        if (pathIdx.at(i) >= info->_subs.size()) {
            qCCritical(lcFolderStatus) << "ASSERT: pathIdx.at(i) < info->_subs.count()";
            return {};
        }
        info = &info->_subs[pathIdx.at(i)];
    }
    if (pathIdx.last() >= info->_subs.size()) {
        qCCritical(lcFolderStatus) << "ASSERT: pathIdx.at(i) < info->_subs.count()";
        return {};
    }
    return createIndex(pathIdx.last(), 0, const_cast<SubFolderInfo *>(info));
}

int FolderStatusModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        // With a single-folder theme the add button disappears as soon as one folder exists;
        // otherwise it takes the extra row.
        if (Theme::instance()->singleSyncFolder() && !_folders.isEmpty()) {
            return _folders.size();
        }
        return _folders.size() + 1;
    }
    const auto *info = infoForIndex(parent);
    if (!info) {
        return 0;
    }
    // A label replaces the children, so the count is 1 whatever _subs holds.
    return info->hasLabel() ? 1 : info->_subs.size();
}

int FolderStatusModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool FolderStatusModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        return true;
    }
    const auto *info = infoForIndex(parent);
    if (!info) {
        return false;
    }
    // A record that has not been fetched reports children, so that the view offers to expand it
    // and thereby triggers the listing. Just a finished, empty listing without a label counts as
    // childless.
    if (info->_fetched && info->_subs.isEmpty() && !info->hasLabel()) {
        return false;
    }
    return true;
}

Qt::ItemFlags FolderStatusModel::flags(const QModelIndex &index) const
{
    if (!_accountState || !index.isValid()) {
        return Qt::NoItemFlags;
    }
    // Rows without a record, such as the add button and labels, give false here.
    const bool supportsSelectiveSync = [&] {
        const auto *info = infoForIndex(index);
        return info && info->_folder && info->_folder->supportsSelectiveSync();
    }();
    switch (classify(index)) {
    case AddButtonItem: {
        Qt::ItemFlags ret = Qt::ItemNeverHasChildren;
        // Without a connection the add button stays visible but disabled; its tooltip in data()
        // explains why.
        if (_accountState->isConnected()) {
            ret |= Qt::ItemIsEnabled;
        }
        return ret;
    }
    case RootFolderItem:
        return Qt::ItemIsEnabled;
    case SubFolderItem: {
        Qt::ItemFlags ret = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (supportsSelectiveSync) {
            ret |= Qt::ItemIsUserCheckable;
        }
        return ret;
    }
    case LabelItem:
        return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    }
    return Qt::NoItemFlags;
}

QVariant FolderStatusModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || role == Qt::EditRole) {
        return {};
    }
    switch (classify(index)) {
    case AddButtonItem:
        if (role == AddButtonRole) {
            return true;
        }
        if (role == Qt::ToolTipRole) {
            if (_accountState && _accountState->isConnected()) {
                return tr("Click this button to add a folder to synchronize.");
            }
            return tr("You need to be connected to add a folder");
        }
        return {};
    case LabelItem: {
        if (role != Qt::DisplayRole) {
            return {};
        }
        // For a label row the internal pointer is the record being listed, which holds the error
        // state and text.
        const auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer());
        if (!parentInfo->_hasError) {
            return tr("Fetching folder list from server …");
        }
        return QString(tr("Error while loading the list of folders from the server.") + QStringLiteral("\n") +
            parentInfo->_lastErrorString);
    }
    case SubFolderItem: {
        const auto *info = infoForIndex(index);
        return info ? subFolderData(index, *info, role) : QVariant();
    }
    case RootFolderItem: {
        if (index.row() >= _folders.size()) {
            return {};
        }
        const SubFolderInfo record = _folders.at(index.row());
        return rootFolderData(record, role);
    }
    }
    return {};
}

QVariant FolderStatusModel::subFolderData(const QModelIndex &index, const SubFolderInfo &x, int role) const
{
    const bool supportsSelectiveSync = x._folder && x._folder->supportsSelectiveSync();
    const auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer());
    // The name comes from the server: nothing in it may reorder what the user reads.
    const QString name = Utility::fileNameForGuiUse(x._name);
    // A negative size leaves the size out of the text. The two-argument arg() replaces both
    // markers in one pass, so a "%2" inside the name stays as it is.
    const QString baseText = x._size < 0 ? name : tr("%1 (%2)").arg(name, Utility::octetsToString(x._size));
    switch (role) {
    case Qt::DisplayRole: {
        QString text = baseText;
        // The note is left out when the parent is encrypted, so it does not repeat on the rows
        // beneath an encrypted folder.
        if (x._isNonDecryptable && x._checked != Qt::Unchecked && !(parentInfo && parentInfo->_isEncrypted)) {
            text += QStringLiteral(" - ") + tr("Could not decrypt!");
        }
        return text;
    }
    case Qt::ToolTipRole:
        // The tooltip is rich text, so the name is escaped to keep markup characters in it from
        // being interpreted.
        return QString(QStringLiteral("<qt>") + Utility::escape(baseText) + QStringLiteral("</qt>"));
    case Qt::CheckStateRole:
        if (supportsSelectiveSync) {
            return int(x._checked);
        }
        return {};
    case Qt::DecorationRole:
        // The order of these tests decides the icon: a folder that cannot be decrypted shows the
        // broken lock even if it is also marked encrypted, unless it is unchecked.
        if (x._isNonDecryptable && x._checked != Qt::Unchecked) {
            return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
        }
        if (x._isEncrypted) {
            return QIcon(QStringLiteral(":/client/theme/lock-https.svg"));
        }
        // Reached just for rows not marked encrypted themselves: one with a positive size below an
        // encrypted ancestor gets the broken lock.
        if (x._size > 0 && isAnyAncestorEncrypted(index)) {
            return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
        }
        return QFileIconProvider().icon(x._isExternal ? QFileIconProvider::Network : QFileIconProvider::Folder);
    case Qt::ForegroundRole:
        if (x._isUndecided || (x._isNonDecryptable && x._checked != Qt::Unchecked)) {
            return QColor(Qt::red);
        }
        return {};
    case FileIdRole:
        return x._fileId;
    case FolderPathRole:
        if (!x._folder) {
            return {};
        }
        return QString(x._folder->path() + x._path);
    default:
        return {};
    }
}

// Picks the icon by precedence: no connection first, then paused, then the sync result. The
// record's folder must not be null; rootFolderData() checks that before calling.
QVariant FolderStatusModel::statusIcon(const SubFolderInfo &record) const
{
    auto *theme = Theme::instance();
    const bool connected = _accountState && _accountState->isConnected();
    if (!connected) {
        return theme->folderOfflineIcon(false);
    }
    const auto *f = record._folder;
    if (f->syncPaused()) {
        return theme->folderDisabledIcon();
    }
    const auto result = f->syncResult();
    switch (result.status()) {
    case SyncResult::Undefined:
    case SyncResult::SyncPrepare:
        return theme->syncStateIcon(SyncResult::SyncRunning, false);
    case SyncResult::Success:
    case SyncResult::Problem:
        // Unresolved conflicts alone decide here. A Success with conflicts shows the problem icon,
        // and a Problem without them shows the success icon.
        return theme->syncStateIcon(result.hasUnresolvedConflicts() ? SyncResult::Problem : SyncResult::Success, false);
    default:
        return theme->syncStateIcon(result.status(), false);
    }
}

QVariant FolderStatusModel::rootFolderData(const SubFolderInfo &record, int role) const
{
    auto *f = record._folder;
    if (!f) {
        return {};
    }
    const auto &progress = record._progress;
    const bool connected = _accountState && _accountState->isConnected();
    switch (role) {
    case FolderAliasRole:
        return f->alias();
    case HeaderTextRole:
        return f->shortGuiRemotePathOrAppName();
    case FolderPathRole:
        return f->shortGuiLocalPath();
    case RemotePathRole:
        return f->remotePath();
    case ConflictMessagesRole:
        if (f->syncResult().hasUnresolvedConflicts()) {
            return QStringList {tr("There are unresolved conflicts. Click for details.")};
        }
        return QStringList();
    case ErrorMessagesRole:
        return f->syncResult().errorStrings();
    case InfoMessagesRole:
        // The message is left out in the WindowsCfApi mode, even though virtual files are enabled
        // there too.
        if (f->virtualFilesEnabled() && f->vfs().mode() != Vfs::WindowsCfApi) {
            return QStringList {tr("Virtual file support is enabled.")};
        }
        return QStringList();
    case SyncPausedRole:
        return f->syncPaused();
    case StatusIconRole:
        return statusIcon(record);
    case AccountConnectedRole:
        return connected;
    case OverallPercentRole:
        return progress._overallPercent;
    case OverallSyncStringRole:
        return progress._overallSyncString;
    case ItemProgressStringRole:
        return progress._progressString;
    case WarningCountRole:
        return progress._warningCount;
    case SyncRunningRole:
        return f->syncResult().status() == SyncResult::SyncRunning;
    case SyncDateRole:
        return f->syncResult().syncTime();
    case SyncTextRole:
        return f->virtualFilesEnabled() ? tr("Synchronizing VirtualFiles with local folder")
                                        : tr("Synchronizing with local folder");
    case Qt::ToolTipRole: {
        // Progress text takes precedence; without any progress the tooltip falls back to the
        // status and the local path.
        if (!progress.isNull()) {
            return progress._progressString;
        }
        const QString header =
            connected ? Theme::instance()->statusHeaderText(f->syncResult().status()) : tr("Signed out");
        return QString(header + QStringLiteral("\n") + f->path());
    }
    default:
        return {};
    }
}

// Changes a check state and keeps relatives consistent by calling itself on the parent and the
// children. The recursion ends because a record's state is stored before its relatives are
// visited, and they are called just when their state has to change.
bool FolderStatusModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole) {
        return QAbstractItemModel::setData(index, value, role);
    }
    auto *info = infoForIndex(index);
    if (!info) {
        return false;
    }
    const auto checked = static_cast<Qt::CheckState>(value.toInt());
    if (info->_checked != checked) {
        info->_checked = checked;
        if (checked == Qt::Checked) {
            const auto parent = index.parent();
            auto *parentInfo = infoForIndex(parent);
            if (parentInfo && parentInfo->_checked != Qt::Checked) {
                // The parent becomes checked once all its children are. With A and B both
                // unchecked, ticking A makes the parent partially checked, and ticking B then
                // makes it checked.
                const bool allChecked = std::all_of(parentInfo->_subs.cbegin(), parentInfo->_subs.cend(),
                    [](const SubFolderInfo &s) { return s._checked == Qt::Checked; });
                if (allChecked) {
                    setData(parent, Qt::Checked, Qt::CheckStateRole);
                } else if (parentInfo->_checked == Qt::Unchecked) {
                    setData(parent, Qt::PartiallyChecked, Qt::CheckStateRole);
                }
            }
            // The child count is read on every turn: a recursive call may change it.
            for (int i = 0; i < infoForIndex(index)->_subs.size(); ++i) {
                if (infoForIndex(index)->_subs.at(i)._checked != Qt::Checked) {
                    setData(this->index(i, 0, index), Qt::Checked, Qt::CheckStateRole);
                }
            }
        } else if (checked == Qt::Unchecked) {
            const auto parent = index.parent();
            auto *parentInfo = infoForIndex(parent);
            // Only a checked parent is lowered. One already partially checked stays so, even when
            // its last checked child is unchecked.
            if (parentInfo && parentInfo->_checked == Qt::Checked) {
                setData(parent, Qt::PartiallyChecked, Qt::CheckStateRole);
            }
            for (int i = 0; i < infoForIndex(index)->_subs.size(); ++i) {
                if (infoForIndex(index)->_subs.at(i)._checked != Qt::Unchecked) {
                    setData(this->index(i, 0, index), Qt::Unchecked, Qt::CheckStateRole);
                }
            }
        } else {
            // A partial state moves upwards only and leaves the children as they are. The climb
            // ends at a parent that is already partial or at the top level.
            const auto parent = index.parent();
            auto *parentInfo = infoForIndex(parent);
            if (parentInfo && parentInfo->_checked != Qt::PartiallyChecked) {
                setData(parent, Qt::PartiallyChecked, Qt::CheckStateRole);
            }
        }
    }
    // Also reached when the state was the same as before, so setting an equal value marks the
    // model dirty and notifies the view too.
    _dirty = true;
    emit dirtyChanged();
    emit dataChanged(index, index, {role});
    return true;
}

void FolderStatusModel::slotUpdateFolderState(Folder *folder)
{
    if (!folder) {
        return;
    }
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders.at(i)._folder == folder) {
            // No role list is given, which tells the view that all data of the row may have
            // changed.
            emit dataChanged(index(i, 0), index(i, 0));
        }
    }
}

// An empty role list means that all roles changed. Naming the roles lets a view limit what it
// updates.
void FolderStatusModel::emitDataChangedForRow(int row, const QVector<int> &roles)
{
    const auto idx = index(row, 0);
    emit dataChanged(idx, idx, roles);
}

} // namespace TBK
