#pragma once

#include "activity.h"
#include "dialogs/conflictsolver.h"

#include <QAbstractListModel>
#include <QLocale>
#include <QUrl>
#include <QVector>

namespace TBK {

/**
 * The list of the resolve-conflicts dialog: one row per conflict activity, with the
 * server's version (the base file) and the local version (the conflict copy) side by
 * side and a tick for each. `applySolution` settles every ticked row through the
 * conflict solver: the local version, the server's, or both. A row nobody ticked is
 * left alone, and the server's version only wins after the solver asked the user.
 *
 * QML makes one per dialog (the creatable type "SyncConflictsModel"); it lives as long
 * as the dialog. GUI thread only.
 */
class SyncConflictsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(TBK::ActivityList conflictActivities READ conflictActivities WRITE setConflictActivities NOTIFY
            conflictActivitiesChanged)
    Q_PROPERTY(bool allExistingsSelected READ allExistingsSelected NOTIFY allExistingsSelectedChanged)
    Q_PROPERTY(bool allConflictingSelected READ allConflictingSelected NOTIFY allConflictingSelectedChanged)

    struct ConflictInfo
    {
        QString existingFileName;
        /// The local folder that holds both versions, as the user's file manager shows it:
        /// two conflicts of one name in two folders are told apart by it.
        QString existingFolder;
        QString existingSize;
        QString conflictSize;
        QString existingDate;
        QString conflictDate;
        QUrl existingPreviewUrl;
        QUrl conflictPreviewUrl;
        bool existingSelected = false;
        bool conflictSelected = false;
        QString existingFilePath;
        QString conflictingFilePath;
        // What the two versions were when the row was shown: a version that changed
        // since is not replaced or removed on a choice made about the old one.
        QString existingStamp;
        QString conflictStamp;

        [[nodiscard]] ConflictSolver::Solution solution() const;
    };

public:
    enum class SyncConflictRoles : int {
        ExistingFileName = Qt::UserRole,
        ExistingSize,
        ConflictSize,
        ExistingDate,
        ConflictDate,
        ExistingSelected,
        ConflictSelected,
        ExistingPreviewUrl,
        ConflictPreviewUrl,
        ExistingFolder,
    };
    Q_ENUM(SyncConflictRoles)

    explicit SyncConflictsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    QHash<int, QByteArray> roleNames() const override;

    ActivityList conflictActivities() const { return _data; }
    bool allExistingsSelected() const { return _allExistingsSelected; }
    bool allConflictingSelected() const { return _allConflictingSelected; }

    /// The absolute paths of a row's two versions: the base file, then the conflict copy.
    /// Empty for a row whose folder or names could not be found.
    QPair<QString, QString> filePaths(int row) const;

signals:
    void conflictActivitiesChanged();
    void allExistingsSelectedChanged();
    void allConflictingSelectedChanged();

public slots:
    void setConflictActivities(const TBK::ActivityList &conflicts);
    void selectAllExisting(bool selected);
    void selectAllConflicting(bool selected);
    void applySolution();

private:
    void updateConflictsData();
    void setExistingSelected(bool value, const QModelIndex &index, int role);
    void setConflictingSelected(bool value, const QModelIndex &index, int role);

    ActivityList _data;
    QVector<ConflictInfo> _conflictData;
    QLocale _locale;
    bool _allExistingsSelected = false;
    bool _allConflictingSelected = false;
};

} // namespace TBK
