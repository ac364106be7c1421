#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QWidget;

namespace TBK {

/// Settles a sync conflict on the local disk: keep the local version (the conflict copy
/// replaces the file under the base name), keep the server's (the conflict copy is
/// deleted after the user confirms), or keep both (the conflict copy gets a free
/// numbered name beside it). The next sync run carries the change to the server.
///
/// Only paths strictly inside a synced folder are touched, and "keep both" only renames
/// a real conflict copy. Asks and reports through the UserPrompt seam, without waiting in
/// an event loop of its own.
class ConflictSolver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString localVersionFilename READ localVersionFilename WRITE setLocalVersionFilename NOTIFY
            localVersionFilenameChanged)
    Q_PROPERTY(QString remoteVersionFilename READ remoteVersionFilename WRITE setRemoteVersionFilename NOTIFY
            remoteVersionFilenameChanged)
public:
    enum Solution {
        KeepLocalVersion = 0,
        KeepRemoteVersion = 1,
        KeepBothVersions = 2,
    };
    Q_ENUM(Solution)

    explicit ConflictSolver(QWidget *parent = nullptr);

    QString localVersionFilename() const { return _localVersionFilename; }
    QString remoteVersionFilename() const { return _remoteVersionFilename; }

    /// Applies the decision and gives `done` true when the disk now reflects it. Keeping the
    /// server's version asks first, without waiting for the answer: `done` then runs once
    /// the user answered (and not at all when the solver went meanwhile); the other
    /// decisions run `done` before they return.
    void exec(Solution solution, const std::function<void(bool solved)> &done = {});

    /// Whether @p path lies strictly inside a synced folder (not the folder itself),
    /// judged by its real parent folder so that a link cannot lead out. Returns the path
    /// through that real parent in @p resolved.
    static bool isInsideSyncedFolder(const QString &path, QString *resolved = nullptr);

signals:
    void localVersionFilenameChanged();
    void remoteVersionFilenameChanged();

public slots:
    void setLocalVersionFilename(const QString &localVersionFilename);
    void setRemoteVersionFilename(const QString &remoteVersionFilename);

private:
    void deleteLocalVersion(const std::function<void(bool solved)> &done);
    bool renameLocalVersion();
    bool overwriteRemoteVersion();
    void reportRenameError(const QString &error);
    /// Why isInsideSyncedFolder refuses @p path, for the log; empty when it is inside one,
    /// and then its real path in @p resolved.
    static QString refusalReason(const QString &path, QString *resolved = nullptr);
    void reportRefusal(const QString &path);

    QWidget *_parentWidget;
    QString _localVersionFilename;
    QString _remoteVersionFilename;
};

} // namespace TBK
