#pragma once

#include "vedurazerlib.h"

#include "dodadenums.h"
#include "encryptionstatusenums.h"
#include "remotepermissions.h"
#include "syncjournalfilerecord.h"

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>

namespace TBK {

class SyncFileItem;
using SyncFileItemPtr = QSharedPointer<SyncFileItem>;
using SyncFileItemVector = QVector<SyncFileItemPtr>;

/// One file or directory of a sync run: what discovery decided about it (instruction,
/// direction, type), what server and journal told about it, and after propagation its
/// outcome. Items are shared (SyncFileItemPtr) between the engine, the jobs, the sync
/// result and the GUI; they are read and written on the owner thread only.
///
/// The enumeration values are stored and compared numerically: never renumber them.
class VEDURAZER_EXPORT SyncFileItem
{
    Q_GADGET
public:
    enum Direction {
        None = 0,
        Up = 1, // a local change goes to the server
        Down = 2, // a server change comes to the local tree
    };
    Q_ENUM(Direction)

    enum Status {
        NoStatus = 0,
        FatalError = 1, // the whole run stops
        NormalError = 2,
        SoftError = 3, // retried at once, never blacklisted
        Conflict = 4,
        FileIgnored = 5,
        FileLocked = 6,
        Restoration = 7, // a local change the server refused was undone
        FileNameInvalid = 8,
        FileNameInvalidOnServer = 9,
        FileNameClash = 10,
        DetailError = 11,
        BlacklistedError = 12,
        Success = 13,
    };
    Q_ENUM(Status)

    enum LockStatus {
        UnlockedItem = 0,
        LockedItem = 1,
    };
    Q_ENUM(LockStatus)

    enum LockOwnerType {
        UserLock = 0,
        AppLock = 1,
        TokenLock = 2,
    };
    Q_ENUM(LockOwnerType)

    /// The item of a single-path PROPFIND; `properties` maps property local names to texts.
    static SyncFileItemPtr fromProperties(const QString &file, const QMap<QString, QString> &properties,
        RemotePermissions::MountedPermissionAlgorithm algorithm);
    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &rec);

    /// The journal record of this item; the inode is read from `localFileName` when it can be.
    /// The change time recorded is the one discovery saw while the file is still that inode
    /// (an edit made since is found by the next run), else the file's own: a file the
    /// engine has just written.
    SyncJournalFileRecord toSyncJournalFileRecordWithInode(const QString &localFileName) const;
    void updateLockStateFromDbRecord(const SyncJournalFileRecord &dbRecord);
    /// The item's server lock as the journal keeps it.
    SyncJournalFileLockInfo lockInfo() const;

    /// Where the item ends up: the rename target when there is one, else the path.
    QString destination() const { return _renameTarget.isEmpty() ? _file : _renameTarget; }
    bool isEmpty() const { return _file.isEmpty(); }
    bool isDirectory() const { return _type == DOdadEnums::ItemTypeDirectory; }
    bool isEncrypted() const
    {
        return _e2eEncryptionStatus != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    }
    bool hasErrorStatus() const
    {
        return _status == FatalError || _status == NormalError || _status == SoftError || !_errorString.isEmpty();
    }
    bool showInIssuesTab() const { return hasErrorStatus() || _status == Conflict; }
    bool showInProtocolTab() const;

    /// Order of the run's item vector: by path, where the directory separator sorts
    /// before every other character, so that a directory comes directly before its
    /// content ("a", "a/x", "a-b", "a.txt"). Paths compare by their destination.
    static bool pathLessThan(const QString &a, const QString &b);
    friend bool operator<(const SyncFileItem &a, const SyncFileItem &b)
    {
        return pathLessThan(a.destination(), b.destination());
    }

    QString _file; // relative to the sync root; for a rename, the source
    QString _renameTarget;
    QString _originalFile; // the path as the journal knows it
    QString _encryptedFileName; // mangled name on the server of an end-to-end-encrypted file

    DOdadEnums::ItemType _type : 4;
    Direction _direction : 4;

    bool _serverHasIgnoredFiles : 2;
    bool _hasBlacklistEntry : 2;
    bool _errorMayBeBlacklisted : 2;

    Status _status : 5;
    bool _isRestoration : 2;
    bool _isSelectiveSync : 2;

    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionStatus =
        EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionServerCapability =
        EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionStatusRemote =
        EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;

    quint16 _httpErrorCode = 0;
    RemotePermissions _remotePerm;
    QString _errorString;
    QString _errorExceptionName;
    QString _errorExceptionMessage;
    QByteArray _responseTimeStamp;
    QByteArray _requestId;

    quint32 _affectedItems = 1; // this item and, for a directory, the children it stands for

    DOdadEnums::SyncInstructions _instruction = DOdadEnums::DODAD_INSTRUCTION_NONE;
    qint64 _modtime = 0; // seconds since the epoch
    QByteArray _etag;
    qint64 _size = 0;
    quint64 _inode = 0;
    /// The status-change time (nanoseconds since the epoch) of the local file at `_inode` as
    /// discovery listed it, 0 when not known. A download or removal checks the file against
    /// it, so an item made from a journal record leaves it 0; only a move carries a record's on.
    qint64 _changeTime = 0;
    QByteArray _fileId;
    QByteArray _checksumHeader; // "TYPE:hexdigest"

    qint64 _previousSize = 0;
    qint64 _previousModtime = 0;

    QString _directDownloadUrl;
    QString _directDownloadCookies;

    LockStatus _locked = UnlockedItem;
    QString _lockOwnerId;
    QString _lockOwnerDisplayName;
    LockOwnerType _lockOwnerType = UserLock;
    QString _lockEditorApp;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;

    bool _isShared = false;
    qint64 _lastShareStateFetched = 0; // milliseconds since the epoch
    bool _sharedByMe = false;

    bool _isFileDropDetected = false;
    bool _isEncryptedMetadataNeedUpdate = false;
    bool _isAnyInvalidCharChild = false;
    bool _isAnyCaseClashChild = false;
    /// Left out of the run for its name (the local file system cannot encode it, or the
    /// server refuses it), with no status of its own: unlike a name the user chose to
    /// ignore, it is not synced against the user's wish, and whoever reports the run names it.
    bool _nameRefused = false;
    /// An upload whose parent folder the server listed empty at discovery: another computer
    /// may have encrypted the folder since, so it is looked at again before a plain upload.
    bool _parentListedEmpty = false;
    /// A copy of this file (server path relative to the sync root, and its ETag) that its
    /// encrypted folder holds without listing it in its metadata: put there in the clear
    /// before the folder was encrypted elsewhere, or by an upload whose metadata change was
    /// rolled back. Removed once the encrypted upload is stored.
    QString _unlistedCopyPath;
    QByteArray _unlistedCopyEtag;
    /// Of an encrypted folder: copies the journal still has to remove from it (an earlier
    /// removal failed or was cut off); retried under the folder's lock.
    QVector<UnlistedCopyRecord> _unlistedCopiesToRemove;
    /// For an encrypted folder left alone without the account's keys: the names this client
    /// wrote into it in the clear while it was being encrypted, which the server still holds
    /// unencrypted (the item is then an error that names them).
    QStringList _plainWritesHeld;

    SyncFileItem()
        : _type(DOdadEnums::ItemTypeSkip)
        , _direction(None)
        , _serverHasIgnoredFiles(false)
        , _hasBlacklistEntry(false)
        , _errorMayBeBlacklisted(false)
        , _status(NoStatus)
        , _isRestoration(false)
        , _isSelectiveSync(false)
    { }
};

/// Sorts shared items by the order above.
inline bool operator<(const SyncFileItemPtr &a, const SyncFileItemPtr &b)
{
    return *a < *b;
}

namespace EncryptionStatusEnums {
VEDURAZER_EXPORT JournalDbEncryptionStatus journalEncryptionStatusFromItem(ItemEncryptionStatus status);
VEDURAZER_EXPORT ItemEncryptionStatus itemEncryptionStatusFromJournal(JournalDbEncryptionStatus status);
/// The item state that matches a server's end-to-end-encryption API version.
VEDURAZER_EXPORT ItemEncryptionStatus fromApiVersionToItemEncryptionStatus(double version);
} // namespace EncryptionStatusEnums

} // namespace TBK

Q_DECLARE_METATYPE(TBK::SyncFileItem)
Q_DECLARE_METATYPE(TBK::SyncFileItemPtr)
Q_DECLARE_METATYPE(TBK::SyncFileItemVector)
