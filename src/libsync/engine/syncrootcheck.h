#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

namespace TBK {

class LsColJob;

/// Whether a folder of the server may be synced as a sync root, and what the server says
/// of the folders above it.
///
/// The sync root is an item too. Everything the engine lists inside an end-to-end
/// encrypted folder is encrypted, so a root that is such a folder, or lies inside one,
/// is never synced as a plain folder: its local files would go up in the clear, the
/// random names come down as files, and removals would bypass the folder's metadata.
/// That holds with the account's keys as well (a root is never synced as an encrypted
/// tree). A root that is a file is no folder to sync: read as an empty folder, every
/// local file would look removed on the server.
///
/// judge() is the one rule: the engine applies it to every run (to the folders above
/// the root before anything starts, to the root's own listing before anything in it is
/// decided), and the programs that define sync roots apply it before they keep one.
class VEDURAZER_EXPORT SyncRootCheck : public QObject
{
    Q_OBJECT
public:
    /// What the server says of one folder on the way from the account's root down to the
    /// sync root (the root included).
    struct Finding
    {
        QString path; // server path below the account's root, as judge() gets the root
        bool isFolder = true;
        bool isEncrypted = false;
        /// Listed as not encrypted, but it still holds files it held while it was
        /// encrypted: the server's word for a plain folder is not taken then.
        bool holdsEncryptedFiles = false;
    };

    struct Verdict
    {
        enum Kind { MaySync, Encrypted, NotAFolder, StillHoldsEncryptedFiles };
        Kind kind = MaySync;
        QString root; // the sync root, "/" or "/A/B"
        /// Encrypted: the top encrypted folder (the root itself, or one above it);
        /// NotAFolder: the path that is not a folder; StillHoldsEncryptedFiles: the root.
        QString folder;
        /// Names this client wrote into the root in the clear while another computer
        /// encrypted it, which the root still holds: they lie there unencrypted.
        QStringList plainCopies;

        bool maySync() const { return kind == MaySync; }
        /// Why the root may not sync, naming the server folder.
        QString reason() const;
        /// The reason, what lies in the folder unencrypted, and what the user of a folder
        /// sync can do about it.
        QString message() const;
    };

    /// Which of @p names a sync root holds in the clear although it was encrypted, and what
    /// to do about them; empty without names.
    static QString plainCopiesText(const QStringList &names);

    /// The rule. `remoteRoot` and the findings' paths may come with or without leading and
    /// trailing "/"; findings of paths that are neither the root nor above it are ignored.
    static Verdict judge(const QString &remoteRoot, const QVector<Finding> &findings);
    /// "/A/B" for "A/B/", "/" for the account's root.
    static QString normalizedPath(const QString &remotePath);

    enum class Scope {
        FoldersAbove, // the run's own listing of the root tells the rest
        RootAndFoldersAbove,
    };
    SyncRootCheck(const AccountPtr &account, const QString &remoteRoot, Scope scope, QObject *parent = nullptr);
    ~SyncRootCheck() override;

    /// Whether start() asks the server anything: nothing lies above the account's root.
    bool hasWork() const { return !_paths.isEmpty(); }
    /// Asks for every path at once; finished() comes once, after the last answer.
    void start();
    /// For a caller that keeps no hold of the check: asks about @p remoteRoot and hands the
    /// verdict and the error to @p done once (at once when nothing is asked). The check is
    /// a child of @p context and goes with it, unanswered.
    static void ask(const AccountPtr &account, const QString &remoteRoot, Scope scope, QObject *context,
        std::function<void(const TBK::SyncRootCheck::Verdict &, const QString &)> done);

signals:
    /// The verdict of what the server said. A root the server does not have is no
    /// finding (the run's listing reports a missing root); a missing folder above it, and
    /// any other failure, gives a non-empty `error`, and the verdict is then only as good
    /// as what did arrive.
    void finished(const TBK::SyncRootCheck::Verdict &verdict, const QString &error);

private:
    void answered(LsColJob *job, const QString &path, const QString &error);

    AccountPtr _account;
    QString _root;
    QStringList _paths;
    QVector<Finding> _findings;
    QVector<QPointer<LsColJob>> _jobs;
    QString _error;
    int _pending = 0;
    bool _finished = false;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::SyncRootCheck::Verdict)
