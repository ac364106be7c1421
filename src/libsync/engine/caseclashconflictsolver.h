#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

class QNetworkReply;

namespace TBK {

class SyncJournalDb;

/// Resolves one case clash on the user's request: two server names differ only in
/// case, the local file system could hold one, and the other was kept locally as a
/// case-clash conflict copy. The clashing file is renamed on the server to a name the
/// user picks; then the local conflict copy and its journal record go, so that the next
/// run downloads the file under its new name.
///
/// The dialog calls checkIfAllowedToRename() when it opens and solveConflict() with
/// the typed name, shows allowedToRename and errorString, and closes on done() or
/// reports on failed(). solveConflict() may be called again with another name.
class VEDURAZER_EXPORT CaseClashConflictSolver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool allowedToRename READ allowedToRename NOTIFY allowedToRenameChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
public:
    /// targetFilePath: absolute local path of the clashing file; conflictFilePath: absolute
    /// local path of its conflict copy; both below localPath. remotePath is the remote
    /// folder of the sync root ("/" for the whole account), localPath its local folder,
    /// each ending with '/'. The journal is not owned.
    CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath, const QString &remotePath,
        const QString &localPath, AccountPtr account, SyncJournalDb *journal, QObject *parent = nullptr);

    bool allowedToRename() const { return _allowedToRename; }
    QString errorString() const { return _errorString; }

signals:
    void allowedToRenameChanged();
    void errorStringChanged();
    void done();
    void failed();

public slots:
    /// newFilename is the new path relative to the sync root.
    void solveConflict(const QString &newFilename);
    void checkIfAllowedToRename();

private slots:
    void onRemoteDestinationFileAlreadyExists();
    void onRemoteDestinationFileDoesNotExist(QNetworkReply *reply);
    void onPropfindPermissionSuccess(const QVariantMap &values);
    void onPropfindPermissionError(QNetworkReply *reply);
    void onRemoteSourceFileAlreadyExists();
    void onRemoteSourceFileDoesNotExist(QNetworkReply *reply);
    void onMoveJobFinished();

private:
    static bool isNotFound(QNetworkReply *reply);
    static QString checkFailedText(QNetworkReply *reply);
    QString remoteTargetFilePath() const;
    QString remoteNewFilename() const;
    void onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply = nullptr);
    void processLeadingOrTrailingSpacesError(const QString &fileName);
    void setAllowedToRename(bool allowed);
    void setErrorString(const QString &errorString);

    AccountPtr _account;
    QString _targetFilePath;
    QString _conflictFilePath;
    QString _newFilename;
    QString _remotePath;
    QString _localPath;
    QString _errorString;
    SyncJournalDb *_journal = nullptr;
    bool _allowedToRename = false;
};

} // namespace TBK
