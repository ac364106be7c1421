#pragma once

#include "items/progressdispatcher.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QMap>
#include <QPair>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStringList>
#include <QVector>

class QNetworkReply;

namespace TBK {

class AccountState;
class Folder;
class LsColJob;

/**
 * The folder tree of an account page: one top-level row per synced folder of one
 * account, below it the folder's remote sub-folders (listed from the server on demand)
 * with check boxes for selective sync, and a last top-level row that the delegate
 * paints as the add-folder button.
 *
 * Invariant: the internal pointer of every index is the record of the index's parent;
 * top-level rows have none. The pointers stay valid because a vector of children is
 * only replaced as a whole or cleared inside begin/end row notifications, and the
 * top-level vector changes only inside a model reset. GUI thread only.
 */
class FolderStatusModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum ItemKind { RootFolderItem, SubFolderItem, AddButtonItem, LabelItem };

    enum DataRole {
        FileIdRole = Qt::UserRole + 1,
        FolderAliasRole = Qt::UserRole + 100,
        HeaderTextRole,
        FolderPathRole,
        RemotePathRole,
        ConflictMessagesRole,
        ErrorMessagesRole,
        InfoMessagesRole,
        SyncPausedRole,
        StatusIconRole,
        AccountConnectedRole,
        OverallPercentRole,
        OverallSyncStringRole,
        ItemProgressStringRole,
        WarningCountRole,
        SyncRunningRole,
        SyncDateRole,
        AddButtonRole,
        SyncTextRole,
    };

    struct SubFolderInfo
    {
        struct Progress
        {
            bool isNull() const
            {
                return _progressString.isEmpty() && _warningCount == 0 && _overallSyncString.isEmpty();
            }
            QString _progressString;
            QString _overallSyncString;
            int _warningCount = 0;
            int _overallPercent = 0;
        };

        Folder *_folder = nullptr;
        QString _name;
        QString _path;
        QString _e2eMangledName;
        QVector<int> _pathIdx;
        QVector<SubFolderInfo> _subs;
        qint64 _size = 0;
        bool _isExternal = false;
        bool _isEncrypted = false;
        bool _fetched = false;
        QPointer<LsColJob> _fetchingJob;
        bool _hasError = false;
        QString _lastErrorString;
        bool _fetchingLabel = false;
        bool _isUndecided = false;
        QByteArray _fileId;
        Qt::CheckState _checked = Qt::Checked;
        bool _isNonDecryptable = false;
        Progress _progress;

        bool hasLabel() const { return _hasError || _fetchingLabel; }
        /// Forgets the children (and any running listing) of the record at `index`.
        void resetSubs(FolderStatusModel *model, const QModelIndex &index);
    };

    explicit FolderStatusModel(QObject *parent = nullptr);
    ~FolderStatusModel() override;

    void setAccountState(const AccountState *accountState);
    const AccountState *accountState() const { return _accountState; }

    ItemKind classify(const QModelIndex &index) const;
    SubFolderInfo *infoForIndex(const QModelIndex &index) const;
    QModelIndex indexForPath(Folder *folder, const QString &path) const;
    bool isAnyAncestorEncrypted(const QModelIndex &index) const;
    bool isDirty() const { return _dirty; }
    void resetAndFetch(const QModelIndex &index);

    /// The black-list entries that one record's check states stand for. An unlisted
    /// record keeps the entries of `previous` that lie at or below its path.
    static QStringList blackListForRecord(const SubFolderInfo &record, const QStringList &previous);
    /// Whether `entry` (a selective-sync list entry) names `dirPath` or lies below it,
    /// compared by whole path components. `dirPath` "/" stands for everything.
    static bool isAtOrBelow(const QString &entry, const QString &dirPath);
    /// What applying the check states would take back into each folder's sync: the
    /// entries of its black list that the new one no longer holds. Folders with none are
    /// left out; nothing is written.
    QVector<QPair<Folder *, QStringList>> pathsToInclude() const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

signals:
    void dirtyChanged();
    void suggestExpand(const QModelIndex &index);

public slots:
    void slotUpdateFolderState(TBK::Folder *folder);
    void slotApplySelectiveSync();
    void resetFolders();
    void slotSyncAllPendingBigFolders();
    void slotSyncNoPendingBigFolders();
    void slotSetProgress(const TBK::ProgressInfo &progress);
    void e2eInitializationFinished(bool isNewMnemonicGenerated = false);

private slots:
    void slotUpdateDirectories(const QStringList &list);
    void slotGatherPermissions(const QString &href, const QMap<QString, QString> &properties);
    void slotGatherEncryptionStatus(const QString &href, const QMap<QString, QString> &properties);
    void slotLscolFinishedWithError(QNetworkReply *reply);
    void slotFolderSyncStateChange(TBK::Folder *folder);
    void slotFolderScheduleQueueChanged();
    void slotNewBigFolder();
    void slotShowFetchProgress();

private:
    QVariant subFolderData(const QModelIndex &index, const SubFolderInfo &record, int role) const;
    QVariant rootFolderData(const SubFolderInfo &record, int role) const;
    QVariant statusIcon(const SubFolderInfo &record) const;
    /// The record of a listing job's row, null when the row is gone.
    SubFolderInfo *infoForJob(QObject *job, QPersistentModelIndex *index = nullptr) const;
    void computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi);
    void emitDataChangedForRow(int row, const QVector<int> &roles = {});
    void gatherInto(
        const char *property, const QString &key, const QString &href, const QMap<QString, QString> &properties);

    QVector<SubFolderInfo> _folders;
    const AccountState *_accountState = nullptr;
    bool _dirty = false;
    bool _etaShown = false;
    QMap<QPersistentModelIndex, QElapsedTimer> _fetchingItems;

    friend struct SubFolderInfo;
};

} // namespace TBK
