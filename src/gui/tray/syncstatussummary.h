#pragma once

#include "accounts/accountstate.h"
#include "folders/folder.h"
#include "items/syncresult.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QUrl>

#include <functional>

namespace TBK {

class ProgressInfo;

/**
 * The sync state of the current tray user's folders in six values for the header row
 * of the tray window: icon, busy flag, progress, headline, detail line and the number
 * of files of the running sync.
 *
 * The account comes from the tray's current user: `load` asks for it, and
 * `setAccountState` binds a given one (the user model's side and the tests use it).
 * Folder state changes and progress reports of the bound account's folders update the
 * values; an error or warning of one folder stays shown until that folder succeeds.
 * QML creates one per tray window ("SyncStatusSummary"). GUI thread only.
 */
class SyncStatusSummary : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double syncProgress READ syncProgress NOTIFY syncProgressChanged)
    Q_PROPERTY(QUrl syncIcon READ syncIcon NOTIFY syncIconChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
    Q_PROPERTY(QString syncStatusString READ syncStatusString NOTIFY syncStatusStringChanged)
    Q_PROPERTY(QString syncStatusDetailString READ syncStatusDetailString NOTIFY syncStatusDetailStringChanged)
    Q_PROPERTY(qint64 totalFiles READ totalFiles NOTIFY totalFilesChanged)

public:
    explicit SyncStatusSummary(QObject *parent = nullptr);

    double syncProgress() const { return _progress; }
    QUrl syncIcon() const { return _syncIcon; }
    bool syncing() const { return _isSyncing; }
    QString syncStatusString() const { return _syncStatusString; }
    QString syncStatusDetailString() const { return _syncStatusDetailString; }
    qint64 totalFiles() const { return _totalFiles; }

    /// Where `load` finds the current user's account: the GUI controller sets it to the
    /// tray's current user. Without one, `load` does nothing.
    using CurrentAccountProvider = std::function<AccountStatePtr()>;
    static void setCurrentAccountProvider(CurrentAccountProvider provider);

    /// A folder's last result, as a folder state change brings it: the headline table.
    /// A success while files of the folder wait for their writes to finish
    /// (`filesBeingWritten`) says so instead of "All synced!".
    void applySyncResult(
        const QString &folderAlias, const SyncResult &result, const QStringList &filesBeingWritten = {});

signals:
    void syncProgressChanged();
    void syncIconChanged();
    void syncingChanged();
    void syncStatusStringChanged();
    void syncStatusDetailStringChanged();
    void totalFilesChanged();

public slots:
    /// Binds the summary to the current user's account and recomputes everything.
    void load();
    /// Binds the summary to @p state and recomputes everything (what `load` does with
    /// the current user's account).
    void setAccountState(const TBK::AccountStatePtr &state);
    /// One folder's progress report of its running sync.
    void applyProgressInfo(const TBK::ProgressInfo &progress);

private slots:
    void onFolderSyncStateChange(const TBK::Folder *folder);
    void trackFolderProgress(const TBK::Folder::Map &folderMap);
    void showConnectionStatus();
    void showNoAccount();

private:
    void bindAccountState(const AccountStatePtr &state);
    void applyFolderSyncState(const Folder *folder);
    bool isBound(const Folder *folder) const;

    void setSyncProgress(double value);
    void setSyncing(bool value);
    void setTotalFiles(qint64 value);
    void setSyncIcon(const QUrl &value);
    void setSyncStatusString(const QString &value);
    void setSyncStatusDetailString(const QString &value);

    AccountStatePtr _accountState;
    QSet<QString> _foldersWithErrors;
    /// Per folder alias, the files that have not gone up because they are still being
    /// written; only folders with such files are in it.
    QMap<QString, QStringList> _filesBeingWritten;

    QUrl _syncIcon;
    double _progress = 1.0;
    bool _isSyncing = false;
    QString _syncStatusString;
    QString _syncStatusDetailString;
    qint64 _totalFiles = 0;
};

} // namespace TBK
