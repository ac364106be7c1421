#pragma once

#include "account/accountfwd.h"
#include "excludedfiles.h"

#include <QMap>
#include <QTreeWidgetItem>
#include <QWidget>

class QLabel;
class QNetworkReply;
class QTreeWidget;

namespace TBK {

/// The selective-sync tree's item: sorts numerically by size in the size column.
class SelectiveSyncTreeViewItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem &other) const override;
};

/**
 * The remote folder tree below one remote folder of an account, with a check box per
 * folder, turned into a block list (folders not to sync). Deeper levels are listed on
 * demand. A root listing that failed or has not answered yet never stands for "sync
 * everything": the block list is then the one the widget was opened with.
 */
class SelectiveSyncWidget : public QWidget
{
    Q_OBJECT
public:
    explicit SelectiveSyncWidget(const AccountPtr &account, QWidget *parent = nullptr);

    /// The block list for the whole tree (or below `root`).
    QStringList createBlackList(QTreeWidgetItem *root = nullptr) const;
    QStringList oldBlackList() const { return _oldBlackList; }
    qint64 estimatedSize(QTreeWidgetItem *root = nullptr) const;
    void setFolderInfo(const QString &folderPath, const QString &rootName, const QStringList &oldBlackList = {});
    /// Whether the root listing answered with the folder's contents.
    bool isListed() const { return _listed; }

    /// At least 600 x 600 pixels: room for long names and a few levels of folders.
    QSize sizeHint() const override;

    QTreeWidget *folderTree() const { return _folderTree; }
    QLabel *loadingLabel() const { return _loading; }

signals:
    void listingFinished();

private slots:
    void slotUpdateDirectories(QStringList);
    void slotItemExpanded(QTreeWidgetItem *);
    void slotItemChanged(QTreeWidgetItem *, int);
    void slotLscolFinishedWithError(QNetworkReply *);
    void slotGatherEncryptedPaths(const QString &, const QMap<QString, QString> &);
    void slotUpdateRootFolderFilesSize(const QStringList &subfolders);

private:
    void refreshFolders();
    void recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size);

    AccountPtr _account;
    QString _folderPath;
    QString _rootName;
    QStringList _oldBlackList;
    bool _inserting = false;
    bool _listed = false;
    QLabel *_loading;
    QTreeWidget *_folderTree;
    ExcludedFiles _excludedFiles;
    QStringList _encryptedPaths;
    qint64 _rootFilesSize = 0;
};

} // namespace TBK
