/*
 * Converts sync items between three forms: a map of server properties, the item itself and the
 * journal record. Both factories start from a default item and fill in what their source provides;
 * toSyncJournalFileRecordWithInode() goes the other way and also asks the local file system for
 * the inode. Encryption states pass through a pair of mapping functions in each direction, and
 * lock data through updateLockStateFromDbRecord() and lockInfo(). The remaining functions order
 * items by path and decide whether an item is listed in the protocol tab.
 */
#include "items/syncfileitem.h"

#include "checksums.h"
#include "filesystembase.h"
#include "utility.h"

#include <QDateTime>
#include <QLoggingCategory>

namespace TBK {

// The QtInfoMsg threshold keeps the debug line about retrieved inodes silent unless logging rules
// enable it.
Q_LOGGING_CATEGORY(lcFileItem, "pellaris.sync.fileitem", QtInfoMsg)

namespace EncryptionStatusEnums {

// Inverse of itemEncryptionStatusFromJournal() except for EncryptedMigratedV1_2Invalid, which has
// no item state. A new item state needs a case in both functions, or it falls through to
// NotEncrypted.
JournalDbEncryptionStatus journalEncryptionStatusFromItem(ItemEncryptionStatus status)
{
    switch (status) {
    case ItemEncryptionStatus::NotEncrypted:
        return JournalDbEncryptionStatus::NotEncrypted;
    case ItemEncryptionStatus::Encrypted:
        return JournalDbEncryptionStatus::Encrypted;
    case ItemEncryptionStatus::EncryptedMigratedV1_2:
        return JournalDbEncryptionStatus::EncryptedMigratedV1_2;
    case ItemEncryptionStatus::EncryptedMigratedV2_0:
        return JournalDbEncryptionStatus::EncryptedMigratedV2_0;
    }
    return JournalDbEncryptionStatus::NotEncrypted;
}

ItemEncryptionStatus itemEncryptionStatusFromJournal(JournalDbEncryptionStatus status)
{
    switch (status) {
    case JournalDbEncryptionStatus::NotEncrypted:
        return ItemEncryptionStatus::NotEncrypted;
    case JournalDbEncryptionStatus::Encrypted:
    // The invalid 1.2 migration is read as plain Encrypted, so a record in that state that is
    // loaded and written back is stored as Encrypted.
    case JournalDbEncryptionStatus::EncryptedMigratedV1_2Invalid:
        return ItemEncryptionStatus::Encrypted;
    case JournalDbEncryptionStatus::EncryptedMigratedV1_2:
        return ItemEncryptionStatus::EncryptedMigratedV1_2;
    case JournalDbEncryptionStatus::EncryptedMigratedV2_0:
        return ItemEncryptionStatus::EncryptedMigratedV2_0;
    }
    return ItemEncryptionStatus::NotEncrypted;
}

// The thresholds are tested from the highest down, so a version between two steps takes the lower
// one: 1.1 gives Encrypted, 1.2 gives EncryptedMigratedV1_2 and 2.1 gives EncryptedMigratedV2_0.
// Anything below 1.0, such as 0, means NotEncrypted.
ItemEncryptionStatus fromApiVersionToItemEncryptionStatus(double version)
{
    if (version >= 2.0)
        return ItemEncryptionStatus::EncryptedMigratedV2_0;
    if (version >= 1.2)
        return ItemEncryptionStatus::EncryptedMigratedV1_2;
    if (version >= 1.0)
        return ItemEncryptionStatus::Encrypted;
    return ItemEncryptionStatus::NotEncrypted;
}

} // namespace EncryptionStatusEnums

// Skips the common prefix and decides on the first difference. For "a/x" and "a-b" that is index
// 1, where the separator wins; by plain character codes '-' (0x2D) would come before '/' (0x2F)
// and "a-b" would land between "a" and its content.
bool SyncFileItem::pathLessThan(const QString &a, const QString &b)
{
    const int sizeA = a.size();
    const int sizeB = b.size();
    const QChar *da = a.constData();
    const QChar *db = b.constData();
    const int common = std::min(sizeA, sizeB);
    int p = 0;
    while (p < common && da[p] == db[p])
        ++p;
    // Covers equal paths as well as b being a prefix of a. It has to precede the sizeA test:
    // otherwise two equal paths would each be less than the other, which breaks the strict
    // ordering that std::sort requires.
    if (p == sizeB)
        return false;
    if (p == sizeA)
        return true;
    if (da[p] == QLatin1Char('/'))
        return true;
    if (db[p] == QLatin1Char('/'))
        return false;
    // Compares UTF-16 code units, so the order is case-sensitive and independent of the locale.
    return da[p].unicode() < db[p].unicode();
}

bool SyncFileItem::showInProtocolTab() const
{
    if (_status == FatalError || _status == NormalError || _status == SoftError)
        return false;
    // An error text hides the item whatever its status, except for a restoration, whose text may
    // explain what was undone. Since hasErrorStatus() also looks at the text, such a restoration
    // is listed in the issues tab too.
    if (!_errorString.isEmpty()) {
        if (_status != Restoration)
            return false;
    } else if (_status == Conflict) {
        return false;
    }
    if (_instruction == DOdadEnums::DODAD_INSTRUCTION_CONFLICT && _status == Success)
        return false;
    return true;
}

// QMap::value() yields an empty string for a missing property, so absent texts end up as empty
// fields, absent numbers as 0 and absent flags as off.
SyncFileItemPtr SyncFileItem::fromProperties(const QString &file, const QMap<QString, QString> &properties,
    RemotePermissions::MountedPermissionAlgorithm algorithm)
{
    auto item = SyncFileItemPtr::create();
    item->_file = file;
    item->_originalFile = file;

    const bool isDirectory = properties.value(QStringLiteral("resourcetype")).contains(QStringLiteral("collection"));
    item->_type = isDirectory ? DOdadEnums::ItemTypeDirectory : DOdadEnums::ItemTypeFile;
    // Sizes are 64-bit: files beyond 2 GiB are common and must not read as empty.
    if (!isDirectory) {
        bool ok = false;
        const qint64 size = properties.value(QStringLiteral("size")).toLongLong(&ok);
        // Text that is not a number, or a negative number, becomes 0; directories keep the default
        // 0.
        item->_size = ok && size > 0 ? size : 0;
    }
    item->_fileId = properties.value(QStringLiteral("id")).toUtf8();

    if (properties.contains(QStringLiteral("permissions"))) {
        item->_remotePerm =
            RemotePermissions::fromServerString(properties.value(QStringLiteral("permissions")), algorithm, properties);
    }
    // Must follow the assignment of _remotePerm above, which replaces the whole permission set and
    // would drop this flag. _isShared is read afterwards, so it is true if either the permission
    // string or a non-empty share-types says so.
    if (!properties.value(QStringLiteral("share-types")).isEmpty()) {
        item->_remotePerm.setPermission(RemotePermissions::PermShared);
    }
    item->_isShared = item->_remotePerm.hasPermission(RemotePermissions::PermShared);
    item->_lastShareStateFetched = QDateTime::currentMSecsSinceEpoch();

    if (properties.value(QStringLiteral("is-encrypted")) == QLatin1String("1")) {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
        item->_e2eEncryptionServerCapability = item->_e2eEncryptionStatus;
    }

    item->_locked = properties.value(QStringLiteral("lock")) == QLatin1String("1") ? LockedItem : UnlockedItem;
    item->_lockOwnerDisplayName = properties.value(QStringLiteral("lock-owner-displayname"));
    item->_lockOwnerId = properties.value(QStringLiteral("lock-owner"));
    item->_lockEditorApp = properties.value(QStringLiteral("lock-owner-editor"));
    {
        // Each conversion sets ok afresh, so one unreadable lock number falls back to 0 without
        // affecting the next.
        bool ok = false;
        const auto ownerType = properties.value(QStringLiteral("lock-owner-type")).toULongLong(&ok);
        item->_lockOwnerType = static_cast<LockOwnerType>(ok ? static_cast<quint32>(ownerType) : 0);
        const auto lockTime = properties.value(QStringLiteral("lock-time")).toULongLong(&ok);
        item->_lockTime = ok ? static_cast<qint64>(lockTime) : 0;
        const auto lockTimeout = properties.value(QStringLiteral("lock-timeout")).toULongLong(&ok);
        item->_lockTimeout = ok ? static_cast<qint64>(lockTimeout) : 0;
    }

    const auto date = QDateTime::fromString(properties.value(QStringLiteral("getlastmodified")), Qt::RFC2822Date);
    // A date that cannot be parsed, or that is not after the epoch, leaves _modtime at 0.
    if (date.isValid() && date.toSecsSinceEpoch() > 0) {
        item->_modtime = date.toSecsSinceEpoch();
    }
    if (properties.contains(QStringLiteral("getetag"))) {
        item->_etag = Utility::normalizeEtag(properties.value(QStringLiteral("getetag")).toUtf8());
    }
    if (properties.contains(QStringLiteral("checksums"))) {
        item->_checksumHeader = findBestChecksum(properties.value(QStringLiteral("checksums")).toUtf8());
    }
    item->_direction = None;
    item->_instruction = DOdadEnums::DODAD_INSTRUCTION_NONE;
    return item;
}

// Fields the record does not supply keep their defaults, so the item starts with no instruction
// and no direction.
SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &rec)
{
    auto item = SyncFileItemPtr::create();
    item->_file = rec.path();
    item->_inode = rec._inode;
    item->_modtime = rec._modtime;
    // _type is a bit-field of four bits; the mask limits the stored number to that width, for
    // example 0x12 to 2.
    item->_type = static_cast<DOdadEnums::ItemType>(rec._type & 0xf);
    item->_etag = rec._etag;
    item->_fileId = rec._fileId;
    item->_size = rec._fileSize;
    item->_remotePerm = rec._remotePerm;
    item->_serverHasIgnoredFiles = rec._ignoredChildrenRemote;
    item->_checksumHeader = rec._checksumHeader;
    item->_encryptedFileName = rec.e2eMangledName();
    item->_e2eEncryptionStatus = EncryptionStatusEnums::itemEncryptionStatusFromJournal(rec._e2eEncryptionStatus);
    // The journal holds a single encryption state, so the server capability starts out equal to
    // it.
    item->_e2eEncryptionServerCapability = item->_e2eEncryptionStatus;
    item->updateLockStateFromDbRecord(rec);
    item->_isShared = rec._isShared;
    item->_lastShareStateFetched = rec._lastShareStateFetchedTimestamp;
    item->_sharedByMe = rec._sharedByMe;
    return item;
}

// Overwrites every lock field, also when the record is unlocked, so no owner or timeout of an
// earlier lock lingers. lockInfo() is the mirror image: a new lock field belongs in both, or it is
// lost on the way through the journal.
void SyncFileItem::updateLockStateFromDbRecord(const SyncJournalFileRecord &dbRecord)
{
    _locked = dbRecord._lockInfo._locked ? LockedItem : UnlockedItem;
    _lockOwnerId = dbRecord._lockInfo._lockOwnerId;
    _lockOwnerDisplayName = dbRecord._lockInfo._lockOwnerDisplayName;
    _lockOwnerType = static_cast<LockOwnerType>(dbRecord._lockInfo._lockOwnerType);
    _lockEditorApp = dbRecord._lockInfo._lockOwnerEditor;
    _lockTime = dbRecord._lockInfo._lockTime;
    _lockTimeout = dbRecord._lockInfo._lockTimeout;
}

SyncJournalFileLockInfo SyncFileItem::lockInfo() const
{
    SyncJournalFileLockInfo info;
    info._locked = _locked == LockedItem;
    info._lockOwnerDisplayName = _lockOwnerDisplayName;
    info._lockOwnerId = _lockOwnerId;
    info._lockOwnerType = _lockOwnerType;
    info._lockOwnerEditor = _lockEditorApp;
    info._lockTime = _lockTime;
    info._lockTimeout = _lockTimeout;
    return info;
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecordWithInode(const QString &localFileName) const
{
    SyncJournalFileRecord rec;
    // A renamed item is recorded under its new path: with _file "a" and _renameTarget "b" the
    // record's path is "b".
    rec._path = destination().toUtf8();
    rec._modtime = _modtime;

    rec._type = _type;
    // The download and dehydration types describe an action under way, while the record must
    // describe its result: a normal file or a virtual file. Stored unchanged, they would come back
    // as the item's type through fromSyncJournalFileRecord().
    if (rec._type == DOdadEnums::ItemTypeVirtualFileDownload) {
        rec._type = DOdadEnums::ItemTypeFile;
        qCInfo(lcFileItem) << "Changing item type from ItemTypeVirtualFileDownload to normal file to avoid wrong "
                              "record type in database"
                           << rec._path;
    } else if (rec._type == DOdadEnums::ItemTypeVirtualFileDehydration) {
        rec._type = DOdadEnums::ItemTypeVirtualFile;
    }

    rec._etag = _etag;
    rec._fileId = _fileId;
    rec._fileSize = _size;
    rec._remotePerm = _remotePerm;
    rec._isShared = _isShared;
    rec._sharedByMe = _sharedByMe;
    rec._lastShareStateFetchedTimestamp = _lastShareStateFetched;
    rec._ignoredChildrenRemote = _serverHasIgnoredFiles;
    rec._checksumHeader = _checksumHeader;
    rec._e2eMangledName = _encryptedFileName.toUtf8();
    rec._e2eEncryptionStatus = EncryptionStatusEnums::journalEncryptionStatusFromItem(_e2eEncryptionStatus);
    rec._lockInfo = lockInfo();

    // The item's own values go in first as the fallback; if the query below fails, the record is
    // still returned with them.
    rec._inode = _inode;
    rec._changeTime = _changeTime;
    quint64 inode = 0;
    qint64 changeTime = 0;
    if (FileSystem::getInodeAndChangeTime(localFileName, &inode, &changeTime)) {
        rec._inode = inode;
        // Suppose discovery saw inode 42 with change time 1000. If the file is still inode 42 but
        // now at 2000, 1000 stays recorded, so the later edit remains detectable. If the inode is
        // now 77, or the item's change time was 0, the file's 2000 is taken. Recording 2000 in the
        // first case would hide that edit.
        if (inode != _inode || _changeTime == 0)
            rec._changeTime = changeTime;
        qCDebug(lcFileItem) << localFileName << "Retrieved inode " << inode << "(previous item inode: " << _inode
                            << ")";
    } else {
        qCWarning(lcFileItem) << "Failed to query the 'inode' for file " << localFileName;
    }
    return rec;
}

} // namespace TBK
