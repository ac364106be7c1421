#pragma once

#include "dodadenums.h"
#include "dodadlib.h"
#include "encryptionstatusenums.h"
#include "remotepermissions.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace TBK {

/// The server's lock on a file, as the journal keeps it.
class DODAD_EXPORT SyncJournalFileLockInfo
{
public:
    bool _locked = false;
    QString _lockOwnerDisplayName;
    QString _lockOwnerId;
    qint64 _lockOwnerType = 0;
    QString _lockOwnerEditor;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;
};

/// What the journal remembers of one synced item.
class DODAD_EXPORT SyncJournalFileRecord
{
public:
    bool isValid() const { return !_path.isEmpty(); }
    bool isDirectory() const { return _type == DOdadEnums::ItemTypeDirectory; }
    bool isFile() const
    {
        return _type == DOdadEnums::ItemTypeFile || _type == DOdadEnums::ItemTypeVirtualFileDehydration;
    }
    bool isVirtualFile() const
    {
        return _type == DOdadEnums::ItemTypeVirtualFile || _type == DOdadEnums::ItemTypeVirtualFileDownload;
    }
    bool isE2eEncrypted() const
    {
        return _e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
    }
    QString path() const { return QString::fromUtf8(_path); }
    QString e2eMangledName() const { return QString::fromUtf8(_e2eMangledName); }
    QDateTime modDateTime() const;
    /// The leading decimal digits of the file id; servers append an instance id.
    QByteArray numericFileId() const;

    QByteArray _path;
    quint64 _inode = 0;
    qint64 _modtime = 0;
    DOdadEnums::ItemType _type = DOdadEnums::ItemTypeSkip;
    QByteArray _etag;
    QByteArray _fileId;
    qint64 _fileSize = 0;
    RemotePermissions _remotePerm;
    bool _ignoredChildrenRemote = false;
    QByteArray _checksumHeader;
    QByteArray _e2eMangledName;
    EncryptionStatusEnums::JournalDbEncryptionStatus _e2eEncryptionStatus =
        EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
    SyncJournalFileLockInfo _lockInfo;
    bool _isShared = false;
    qint64 _lastShareStateFetchedTimestamp = 0;
    bool _sharedByMe = false;
    /// Seconds since the epoch, no later than the moment the file's content was last read
    /// or written for this record (the start of the run that wrote it); 0 in a record of an
    /// older journal. A file whose time is not older than this is "racily clean": an edit in
    /// that same second keeps size and time, so only its content can tell.
    qint64 _writtenAt = 0;
    /// The file's status-change time (nanoseconds since the epoch) when the engine last saw
    /// or wrote its content for this record; 0 when unknown (a record of an older journal, a
    /// folder). A program can write other bytes of the same size and set the old time back
    /// (a tag editor keeping the time, cp -p, touch -r), but every write moves this time: a
    /// file whose change time differs has its content compared before it counts as unchanged.
    qint64 _changeTime = 0;
};

/// Compares what sync decisions depend on; encryption, lock and share fields are left out.
DODAD_EXPORT bool operator==(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs);
inline bool operator!=(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs)
{
    return !(lhs == rhs);
}

/// One entry of the error blacklist: an item whose last sync attempt failed.
class DODAD_EXPORT SyncJournalErrorBlacklistRecord
{
public:
    enum Category {
        Normal = 0,
        InsufficientRemoteStorage = 1,
    };

    bool isValid() const;

    int _retryCount = 0;
    QString _errorString;
    Category _errorCategory = Category::Normal;
    qint64 _lastTryModtime = 0;
    QByteArray _lastTryEtag;
    qint64 _lastTryTime = 0;
    qint64 _ignoreDuration = 0;
    QString _file;
    QString _renameTarget;
    QByteArray _requestId;
};

/// Where a conflict copy (or a file renamed because of a case clash) came from.
class DODAD_EXPORT ConflictRecord
{
public:
    bool isValid() const { return !path.isEmpty(); }

    QByteArray path;
    QByteArray baseFileId;
    qint64 baseModtime = -1;
    QByteArray baseEtag;
    QByteArray basePath;
};

/// A copy of a file that an encrypted folder holds without listing it in its metadata
/// (a plain copy from before the folder was encrypted elsewhere, or an encrypted one whose
/// metadata change was rolled back), still to be removed now that the file is stored
/// encrypted. Kept until the server removed it, or answered that it was gone or changed.
class DODAD_EXPORT UnlistedCopyRecord
{
public:
    bool isValid() const { return !path.isEmpty() && !etag.isEmpty(); }

    QString path; // server path relative to the sync root
    QByteArray etag; // the version this client put there: the only one it removes
    QString file; // the local file it is a copy of
};

/// The content that an upload under a folder's lock was sending: the metadata written under
/// that lock names the key to it. A lock left behind (a kill, a failed unlock) is released
/// with rollback only when the server does not hold this content, since the document from
/// before the lock would give the bytes the server holds a key that does not open them.
class DODAD_EXPORT E2eeLockedUploadRecord
{
public:
    bool isValid() const { return !path.isEmpty() && size > 0 && !tag.isEmpty(); }

    QString path; // the encrypted file's server path, as the account's jobs take it
    qint64 size = -1; // of the cipher text
    QByteArray tag; // the cipher text's last bytes
};

} // namespace TBK
