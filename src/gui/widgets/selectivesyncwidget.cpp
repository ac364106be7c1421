/*
 * Turns one remote folder of an account into a tree of check boxes, then reads that tree back as a
 * block list and a size estimate. setFolderInfo starts the root listing; its reply is filtered,
 * made relative to _folderPath and inserted path by path, and expanding an item lists that folder
 * into the same tree. A new item takes its state from its parent and _oldBlackList, while later
 * clicks spread up and down through slotItemChanged, which _inserting silences during insertion.
 * createBlackList and estimatedSize walk the result, descending only into partly checked folders.
 */
#include "widgets/selectivesyncwidget.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "davnamespaces.h"
#include "folders/folderman.h"
#include "networkjobs/lscoljob.h"
#include "utility.h"

#include <QFileIconProvider>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace TBK {

Q_LOGGING_CATEGORY(lcSelectiveSync, "pellaris.gui.selectivesync", QtInfoMsg)

namespace {
// Whether a block-list entry names `path` (a folder, without trailing slash) or lies
// below it, by whole path components: "A" covers "A/" and "A/B/", never "AB/".
bool entryAtOrBelow(const QString &entry, const QString &path)
{
    return Utility::trailingSlashPath(entry).startsWith(Utility::trailingSlashPath(path));
}
} // namespace

bool SelectiveSyncTreeViewItem::operator<(const QTreeWidgetItem &other) const
{
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    // The size column compares the byte counts kept in Qt::UserRole, since its texts would sort by
    // character, "10 MB" before "9 MB". An item without a stored size counts as 0.
    if (column == 1) {
        return data(1, Qt::UserRole).toLongLong() < other.data(1, Qt::UserRole).toLongLong();
    }
    return QTreeWidgetItem::operator<(other);
}

SelectiveSyncWidget::SelectiveSyncWidget(const AccountPtr &account, QWidget *parent)
    : QWidget(parent)
    , _account(account)
    , _folderTree(new QTreeWidget(this))
    , _excludedFiles(QStringLiteral("/"))
{
    // The label is a child of the tree and in no layout, so it lies over the tree and has to be
    // moved and resized by hand.
    _loading = new QLabel(tr("Loading …"), _folderTree);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *header = new QLabel(this);
    header->setText(tr("Deselect remote folders you do not wish to synchronize."));
    header->setWordWrap(true);
    layout->addWidget(header);
    layout->addWidget(_folderTree);

    connect(_folderTree, &QTreeWidget::itemExpanded, this, &SelectiveSyncWidget::slotItemExpanded);
    connect(_folderTree, &QTreeWidget::itemChanged, this, &SelectiveSyncWidget::slotItemChanged);
    _folderTree->setSortingEnabled(true);
    _folderTree->sortByColumn(0, Qt::AscendingOrder);
    _folderTree->setColumnCount(2);
    _folderTree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _folderTree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    _folderTree->header()->setStretchLastSection(true);
    _folderTree->headerItem()->setText(0, tr("Name"));
    _folderTree->headerItem()->setText(1, tr("Size"));

    ConfigFile::setupDefaultExcludeFilePaths(_excludedFiles);
    _excludedFiles.reloadExcludeFiles();
}

QSize SelectiveSyncWidget::sizeHint() const
{
    return QWidget::sizeHint().expandedTo(QSize(600, 600));
}

void SelectiveSyncWidget::setFolderInfo(
    const QString &folderPath, const QString &rootName, const QStringList &oldBlackList)
{
    _folderPath = folderPath;
    // Later code puts its own slash before and after _folderPath, so "/Docs" is kept as "Docs" and
    // "/" as the empty path, which stands for the account's root.
    if (_folderPath.startsWith(QLatin1Char('/'))) {
        _folderPath.remove(0, 1);
    }
    _rootName = rootName;
    _oldBlackList = oldBlackList;
    refreshFolders();
}

void SelectiveSyncWidget::refreshFolders()
{
    _encryptedPaths.clear();
    // Until the new reply arrives, createBlackList must fall back on _oldBlackList and not take
    // the emptied tree for "nothing blocked".
    _listed = false;
    auto *job = new LsColJob(_account, _folderPath);
    QList<QByteArray> props {QByteArrayLiteral("resourcetype"), QByteArray(DavNamespaces::server) + ":size"};
    if (_account->capabilities().clientSideEncryptionAvailable()) {
        props << QByteArray(DavNamespaces::serverExtra) + ":is-encrypted";
    }
    job->setProperties(props);
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateRootFolderFilesSize);
    connect(job, &LsColJob::finishedWithError, this, &SelectiveSyncWidget::slotLscolFinishedWithError);
    connect(job, &LsColJob::directoryListingIterated, this, &SelectiveSyncWidget::slotGatherEncryptedPaths);
    job->start();
    _folderTree->clear();
    _loading->show();
    _loading->move(10, _folderTree->header()->height() + 10);
}

// Walks one path down the tree, a component per call, creating the items that are missing. For
// "A/B/" the trail is A, B: the item A is found or made, then B below it, and the call with an
// empty trail stores "A/B" on B. An item that exists keeps its check state, so listing a folder
// again neither doubles it nor undoes a click.
void SelectiveSyncWidget::recursiveInsert(
    QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size)
{
    const QFileIconProvider prov;
    const QIcon folderIcon = prov.icon(QFileIconProvider::Folder);
    if (pathTrail.isEmpty()) {
        QString p = path;
        if (p.endsWith(QLatin1Char('/'))) {
            p.chop(1);
        }
        // A tool tip takes text that looks like markup as markup: the server's name is escaped.
        parent->setToolTip(0, QStringLiteral("<qt>%1</qt>").arg(Utility::escape(p)));
        // Stored without the trailing slash; createBlackList adds it again, and slotItemExpanded
        // uses the path as it is to list the folder.
        parent->setData(0, Qt::UserRole, p);
        return;
    }
    SelectiveSyncTreeViewItem *item = nullptr;
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == pathTrail.first()) {
            item = static_cast<SelectiveSyncTreeViewItem *>(parent->child(i));
            break;
        }
    }
    if (!item) {
        item = new SelectiveSyncTreeViewItem(parent);
        if (parent->checkState(0) == Qt::Checked || parent->checkState(0) == Qt::PartiallyChecked) {
            item->setCheckState(0, Qt::Checked);
            // An exact match ends the search, a match further down does not, because a later entry
            // may still name the folder itself: with "A/B/" and then "A/" in the list, "A/" is
            // first partly checked and ends up unchecked.
            for (const auto &str : qAsConst(_oldBlackList)) {
                if (Utility::trailingSlashPath(str) == path || str == QLatin1String("/")) {
                    item->setCheckState(0, Qt::Unchecked);
                    break;
                }
                if (entryAtOrBelow(str, path)) {
                    item->setCheckState(0, Qt::PartiallyChecked);
                }
            }
        } else if (parent->checkState(0) == Qt::Unchecked) {
            item->setCheckState(0, Qt::Unchecked);
        }
        item->setIcon(0, folderIcon);
        item->setText(0, pathTrail.first());
        if (size >= 0) {
            item->setText(1, Utility::octetsToString(size));
            item->setData(1, Qt::UserRole, size);
        }
        // The arrow shows before any child is known, because only expanding the item asks the
        // server for its sub-folders.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    pathTrail.removeFirst();
    recursiveInsert(item, pathTrail, path, size);
}

// Takes the reply of the root listing and of each expanded folder alike; only the first one finds
// no root item and creates it. Without a sending job there are no sizes to look up: the root then
// shows none and the folders get 0.
void SelectiveSyncWidget::slotUpdateDirectories(QStringList list)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    const bool wasInserting = _inserting;
    // Keeps slotItemChanged out while states are set here. Otherwise the first checked child put
    // into a partly checked folder would make that folder fully checked, as it has no other
    // children yet. The guard restores the old value on the early return too.
    _inserting = true;
    const auto restore = qScopeGuard([&] { _inserting = wasInserting; });

    auto *root = static_cast<SelectiveSyncTreeViewItem *>(_folderTree->topLevelItem(0));
    // With a DAV path of "/dav/files/u" and the folder "Docs" this becomes "/dav/files/u/Docs/",
    // the prefix cut from the listed paths.
    QString pathToRemove = Utility::trailingSlashPath(_account->davUrl().path(QUrl::FullyDecoded));
    pathToRemove.append(_folderPath);
    if (!_folderPath.isEmpty()) {
        pathToRemove.append(QLatin1Char('/'));
    }

    auto *folderMan = FolderMan::instance();
    const bool ignoreHidden = folderMan && folderMan->ignoreHiddenFiles();
    list.erase(std::remove_if(list.begin(), list.end(),
                   [&](const QString &it) { return _excludedFiles.isExcluded(it, pathToRemove, ignoreHidden); }),
        list.end());

    // "/" blocks everything, so it is replaced by the folders just listed. This has to happen
    // before the insertion, which reads the list for each new item; oldBlackList() returns the
    // expanded list from then on.
    if (_oldBlackList == QStringList(QStringLiteral("/"))) {
        _oldBlackList.clear();
        for (QString path : qAsConst(list)) {
            path.remove(pathToRemove);
            if (path.isEmpty()) {
                continue;
            }
            _oldBlackList.append(path);
        }
    }

    // The listing holds the folder itself as well, so a single entry means that it has no
    // sub-folders.
    if (!root && list.size() <= 1) {
        _listed = true;
        _loading->setText(tr("No subfolders currently on the server."));
        _loading->resize(_loading->sizeHint());
        emit listingFinished();
        return;
    }
    _loading->hide();

    if (!root) {
        root = new SelectiveSyncTreeViewItem(_folderTree);
        root->setText(0, _rootName);
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setData(0, Qt::UserRole, QString());
        // The root starts out checked so that its children are matched against the block list;
        // below an unchecked parent they would all be unchecked.
        root->setCheckState(0, Qt::Checked);
        const qint64 size = job ? job->folderInfos.value(pathToRemove).size : -1;
        if (size >= 0) {
            root->setText(1, Utility::octetsToString(size));
            root->setData(1, Qt::UserRole, size);
        }
        _listed = true;
    }

    Utility::sortFilenames(list);
    for (QString path : qAsConst(list)) {
        // The sizes are keyed by the full path, so this lookup comes before the prefix is cut.
        const qint64 size = job ? job->folderInfos.value(path).size : 0;
        path.remove(pathToRemove);
        // Contents of an encrypted folder are not offered; the folder itself is.
        const bool belowEncrypted = std::any_of(_encryptedPaths.cbegin(), _encryptedPaths.cend(),
            [&](const QString &encrypted) { return encrypted.size() < path.size() && path.startsWith(encrypted); });
        // The length test is strict: with "Enc/" encrypted, "Enc/" itself stays and "Enc/Sub/" is
        // left out.
        if (belowEncrypted) {
            continue;
        }
        QStringList paths = path.split(QLatin1Char('/'));
        if (paths.last().isEmpty()) {
            paths.removeLast();
        }
        // The listed folder itself is an empty path by now and leaves no components, so it is
        // dropped here.
        if (paths.isEmpty() || paths.contains(QLatin1String("..")) || paths.contains(QLatin1String("."))) {
            continue;
        }
        if (!path.endsWith(QLatin1Char('/'))) {
            path.append(QLatin1Char('/'));
        }
        recursiveInsert(root, paths, path, size);
    }

    for (int i = 0; i < root->childCount(); ++i) {
        if (root->child(i)->checkState(0) != Qt::Checked) {
            root->setCheckState(0, Qt::PartiallyChecked);
            break;
        }
    }
    root->setExpanded(true);
    emit listingFinished();
}

// Adds up the entries of the root listing that are not among its folders, for estimatedSize to
// count at the root. Only the root job is connected to this slot, as the reply for an expanded
// folder would overwrite the sum.
void SelectiveSyncWidget::slotUpdateRootFolderFilesSize(const QStringList &subfolders)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCWarning(lcSelectiveSync) << "slotUpdateRootFolderFilesSize must have a valid sender";
        return;
    }
    _rootFilesSize = 0;
    for (auto it = job->folderInfos.cbegin(); it != job->folderInfos.cend(); ++it) {
        if (!subfolders.contains(it.key()) && it->size > 0) {
            _rootFilesSize += it->size;
        }
    }
}

// _listed stays false even when the folder was not found, so createBlackList goes on returning the
// list the widget was given.
void SelectiveSyncWidget::slotLscolFinishedWithError(QNetworkReply *r)
{
    if (r && r->error() == QNetworkReply::ContentNotFoundError) {
        _loading->setText(tr("No subfolders currently on the server."));
    } else {
        _loading->setText(tr("An error occurred while loading the list of sub folders."));
    }
    _loading->resize(_loading->sizeHint());
    emit listingFinished();
}

void SelectiveSyncWidget::slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties)
{
    const auto it = properties.find(QStringLiteral("is-encrypted"));
    if (it == properties.cend() || *it != QLatin1String("1")) {
        return;
    }
    const auto webdavFolder = _account->davUrl().path(QUrl::FullyDecoded);
    if (!path.startsWith(webdavFolder)) {
        return;
    }
    // Relative to the listed folder, like the paths of the tree.
    QString relative = path.mid(Utility::trailingSlashPath(webdavFolder).size());
    // For the folder "Docs", "Docs/Enc/" becomes "Enc/"; anything outside the folder is ignored.
    if (!_folderPath.isEmpty()) {
        const QString prefix = _folderPath + QLatin1Char('/');
        if (!relative.startsWith(prefix)) {
            return;
        }
        relative = relative.mid(prefix.size());
    }
    _encryptedPaths.append(Utility::trailingSlashPath(relative));
}

void SelectiveSyncWidget::slotItemExpanded(QTreeWidgetItem *item)
{
    const QString dir = item->data(0, Qt::UserRole).toString();
    // Only the root item has an empty path. Its contents are already there, and
    // slotUpdateDirectories expands it itself, which would otherwise request the same listing
    // again.
    if (dir.isEmpty()) {
        return;
    }
    QString prefix;
    if (!_folderPath.isEmpty()) {
        prefix = _folderPath + QLatin1Char('/');
    }
    auto *job = new LsColJob(_account, prefix + dir);
    job->setProperties({QByteArrayLiteral("resourcetype"), QByteArray(DavNamespaces::server) + ":size"});
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    job->start();
}

// Spreads a click through the tree by recursion: each setCheckState below emits itemChanged and
// enters this slot again for the parent or child concerned. The comparisons before each call limit
// this to items whose state really changes.
void SelectiveSyncWidget::slotItemChanged(QTreeWidgetItem *item, int col)
{
    if (col != 0 || _inserting) {
        return;
    }
    if (item->checkState(0) == Qt::Checked) {
        auto *parent = item->parent();
        if (parent && parent->checkState(0) != Qt::Checked) {
            bool hasUnchecked = false;
            for (int i = 0; i < parent->childCount(); ++i) {
                if (parent->child(i)->checkState(0) != Qt::Checked) {
                    hasUnchecked = true;
                    break;
                }
            }
            // The parent becomes fully checked only once all its children are; a partly checked
            // child counts against it.
            if (!hasUnchecked) {
                parent->setCheckState(0, Qt::Checked);
            } else if (parent->checkState(0) == Qt::Unchecked) {
                parent->setCheckState(0, Qt::PartiallyChecked);
            }
        }
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Checked) {
                item->child(i)->setCheckState(0, Qt::Checked);
            }
        }
    }
    if (item->checkState(0) == Qt::Unchecked) {
        auto *parent = item->parent();
        // A parent is never unchecked from below: with its last child unchecked it stays partly
        // checked, and the block list names the children instead of the parent.
        if (parent && parent->checkState(0) == Qt::Checked) {
            parent->setCheckState(0, Qt::PartiallyChecked);
        }
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Unchecked) {
                item->child(i)->setCheckState(0, Qt::Unchecked);
            }
        }
        // The top level can never be fully unchecked.
        if (!parent) {
            item->setCheckState(0, Qt::PartiallyChecked);
        }
    }
    if (item->checkState(0) == Qt::PartiallyChecked) {
        auto *parent = item->parent();
        if (parent && parent->checkState(0) != Qt::PartiallyChecked) {
            parent->setCheckState(0, Qt::PartiallyChecked);
        }
    }
}

// Collects the highest unchecked folders; what lies below them is covered by their entry. With A
// unchecked, B checked, and C partly checked but never expanded while "C/X/" was blocked before,
// the result is "A/" and "C/X/".
QStringList SelectiveSyncWidget::createBlackList(QTreeWidgetItem *root) const
{
    if (!root) {
        root = _folderTree->topLevelItem(0);
        if (!root) {
            // Nothing listed: an error or no answer yet keeps what was blocked;
            // only a listing without sub-folders leaves nothing to block.
            return _listed ? QStringList() : _oldBlackList;
        }
    }
    switch (root->checkState(0)) {
    case Qt::Unchecked:
        return QStringList(root->data(0, Qt::UserRole).toString() + QLatin1Char('/'));
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }
    QStringList result;
    if (root->childCount()) {
        for (int i = 0; i < root->childCount(); ++i) {
            result += createBlackList(root->child(i));
        }
    } else {
        // This level was never listed: keep what was blocked below it.
        const QString path = root->data(0, Qt::UserRole).toString();
        for (const auto &it : _oldBlackList) {
            if (entryAtOrBelow(it, path)) {
                result += it;
            }
        }
    }
    return result;
}

// Sums the bytes the present choice would sync, or returns -1 when that can't be told: nothing is
// listed, or a partly checked folder has no children in the tree. For a partly checked root with A
// checked at 300 bytes, B unchecked and 50 bytes of files of its own, the result is 350.
qint64 SelectiveSyncWidget::estimatedSize(QTreeWidgetItem *root) const
{
    if (!root) {
        root = _folderTree->topLevelItem(0);
    }
    if (!root) {
        return -1;
    }
    switch (root->checkState(0)) {
    case Qt::Unchecked:
        return 0;
    case Qt::Checked:
        return root->data(1, Qt::UserRole).toLongLong();
    case Qt::PartiallyChecked:
        break;
    }
    qint64 result = 0;
    if (root->childCount()) {
        for (int i = 0; i < root->childCount(); ++i) {
            const auto r = estimatedSize(root->child(i));
            // One unknown branch makes the whole sum unknown, so the negative value is passed up
            // and not added.
            if (r < 0) {
                return r;
            }
            result += r;
        }
    } else {
        return -1;
    }
    if (root == _folderTree->topLevelItem(0)) {
        result += _rootFilesSize;
    }
    return result;
}

} // namespace TBK
