/*
 * Sends a LOCK or UNLOCK request for one file and carries the lock state from the XML reply into
 * the file's journal record. start() builds the request; finished() sorts the outcome by HTTP
 * status and emits one of the two signals. On success, 423 and 412 it first calls handleReply(),
 * which resets the reply members, fills them through decodeStartElement() and copies them into the
 * record. The journal is therefore updated before a receiver hears of the result.
 */
#include "networkjobs/lockfilejob.h"

#include "account/account.h"
#include "filesystembase.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QLoggingCategory>
#include <QXmlStreamReader>

namespace TBK {

Q_LOGGING_CATEGORY(lcLockFileJob, "pellaris.sync.networkjob.lockfile", QtInfoMsg)

LockFileJob::LockFileJob(const AccountPtr account, SyncJournalDb *const journal, const QString &path,
    const QString &remoteSyncPathWithTrailingSlash, const QString &localSyncPath,
    const SyncFileItem::LockStatus requestedLockState, const SyncFileItem::LockOwnerType lockOwnerType, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _requestedLockState(requestedLockState)
    , _requestedLockOwnerType(lockOwnerType)
    , _remoteSyncPathWithTrailingSlash(remoteSyncPathWithTrailingSlash)
    , _localSyncPath(localSyncPath)
{
    // handleReply() reads the body in one piece, so the limit for whole replies applies.
    setMaxReplySize(wholeReplyLimit());
    // handleReply() appends a relative path directly: without the slash "/home/sync" and "a.txt"
    // would become "/home/synca.txt".
    if (!_localSyncPath.endsWith(QLatin1Char('/'))) {
        _localSyncPath.append(QLatin1Char('/'));
    }
}

void LockFileJob::start()
{
    qCInfo(lcLockFileJob) << "start with path:" << path() << "lock state:" << _requestedLockState
                          << "lock owner type:" << _requestedLockOwnerType;

    QNetworkRequest request;
    request.setRawHeader(QByteArrayLiteral("X-User-Lock"), QByteArrayLiteral("1"));
    // The lock type is sent only to servers that announce support for it, and an AppLock goes out
    // without a type even then.
    if (account()->capabilities().filesLockTypeAvailable()) {
        switch (_requestedLockOwnerType) {
        case SyncFileItem::UserLock:
            request.setRawHeader(QByteArrayLiteral("X-User-Lock-Type"), QByteArrayLiteral("0"));
            break;
        case SyncFileItem::AppLock:
            break;
        case SyncFileItem::TokenLock:
            request.setRawHeader(QByteArrayLiteral("X-User-Lock-Type"), QByteArrayLiteral("2"));
            break;
        }
    }

    // Any requested state other than LockedItem results in an UNLOCK.
    const QByteArray verb =
        _requestedLockState == SyncFileItem::LockedItem ? QByteArrayLiteral("LOCK") : QByteArrayLiteral("UNLOCK");
    sendRequest(verb, makeDavUrl(path()), request);

    AbstractNetworkJob::start();
}

bool LockFileJob::finished()
{
    if (reply()->error() != QNetworkReply::NoError) {
        qCInfo(lcLockFileJob) << "finished with error" << reply()->error() << reply()->errorString()
                              << _requestedLockState << _requestedLockOwnerType;
        const int httpErrorCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (httpErrorCode == 423) {
            // The request failed because the file is locked, yet the reply describes the existing
            // lock, so it is stored like that of a successful request.
            const auto record = handleReply();
            QString lockOwnerName;
            if (record.isValid()) {
                lockOwnerName = record._lockInfo._lockOwnerType == SyncFileItem::UserLock
                    ? record._lockInfo._lockOwnerDisplayName
                    : record._lockInfo._lockOwnerEditor;
            } else if (_lockDataPlausible) {
                // A file the journal does not know yet: the reply still names the owner.
                lockOwnerName = _lockOwnerType == SyncFileItem::UserLock ? _userDisplayName : _editorName;
            }
            // The error string stays empty here; the receiver gets the status 423 and the owner's
            // name instead.
            emit finishedWithError(httpErrorCode, QString(), lockOwnerName);
        } else if (httpErrorCode == 412) {
            // The body is applied to the journal first, because the state it reports decides
            // whether this counts as an error.
            const auto record = handleReply();
            if (_requestedLockState == SyncFileItem::UnlockedItem && !record._lockInfo._locked) {
                // Unlocked already: what the caller wanted.
                emit finishedWithoutError();
            } else {
                emit finishedWithError(httpErrorCode, reply()->errorString(), QString());
            }
        } else {
            emit finishedWithError(httpErrorCode, reply()->errorString(), QString());
        }
    } else {
        qCInfo(lcLockFileJob) << "success" << path() << _requestedLockState << _requestedLockOwnerType;
        handleReply();
        emit finishedWithoutError();
    }
    return true;
}

// Sets the values that stand for elements missing from the reply: without a "lock" element the
// file counts as unlocked.
void LockFileJob::resetState()
{
    _lockStatus = SyncFileItem::UnlockedItem;
    _lockOwnerType = SyncFileItem::UserLock;
    _userDisplayName.clear();
    _editorName.clear();
    _userId.clear();
    _lockTime = 0;
    _lockTimeout = 0;
    _lockDataPlausible = true;
}

SyncJournalFileRecord LockFileJob::handleReply()
{
    const auto xml = reply()->readAll();
    QXmlStreamReader reader(xml);

    resetState();

    // Elements are matched by name at any depth; unknown ones are simply entered, so the wrapping
    // elements need no handling.
    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        if (type == QXmlStreamReader::StartElement) {
            decodeStartElement(reader);
        }
    }

    // Only a lock needs an owner. The user id and a positive lock time are required for every lock
    // type: a user lock with a name and an id but time 0 is rejected.
    if (_lockStatus == SyncFileItem::LockedItem) {
        // A lock we cannot attribute to anyone is not stored.
        if ((_lockOwnerType == SyncFileItem::UserLock && _userDisplayName.isEmpty()) ||
            (_lockOwnerType == SyncFileItem::AppLock && _editorName.isEmpty()) || _userId.isEmpty() || _lockTime <= 0) {
            // Tells finished() that the members must not be used to name the owner, as the empty
            // record alone could also mean a file missing from the journal.
            _lockDataPlausible = false;
            return {};
        }
    }

    // Cuts by length without comparing, so path() must begin with the remote prefix:
    // "/remote/docs/a.txt" with "/remote/" gives "docs/a.txt".
    const auto relativePathInDb = path().mid(_remoteSyncPathWithTrailingSlash.size());

    SyncJournalFileRecord record;
    // No record is created for an unknown file; the invalid one is returned and the decoded
    // members remain for finished().
    if (!_journal->getFileRecord(relativePathInDb, &record) || !record.isValid()) {
        return record;
    }

    record._lockInfo._locked = (_lockStatus == SyncFileItem::LockedItem);
    record._lockInfo._lockOwnerType = _lockOwnerType;
    record._lockInfo._lockOwnerDisplayName = _userDisplayName;
    record._lockInfo._lockOwnerId = _userId;
    record._lockInfo._lockOwnerEditor = _editorName;
    record._lockInfo._lockTime = _lockTime;
    record._lockInfo._lockTimeout = _lockTimeout;
    // A reply without an etag keeps the one already in the journal.
    if (!_etag.isEmpty()) {
        record._etag = _etag;
    }

    // An application lock blocks local edits even when it belongs to this account's user; for
    // other types only a different user id does.
    if (record._lockInfo._locked &&
        (record._lockInfo._lockOwnerType == SyncFileItem::AppLock || _userId != account()->davUser())) {
        FileSystem::setFileReadOnly(_localSyncPath + relativePathInDb, true);
    }

    // A failed write is only logged, and the record is still returned with the new lock data.
    const auto result = _journal->setFileRecord(record);
    if (!result) {
        qCWarning(lcLockFileJob) << "Error when setting the file record to the database" << record._path
                                 << result.error();
    }
    _journal->commit(QStringLiteral("lock file job"));

    return record;
}

// readElementText() consumes the element up to its end tag, so the loop in handleReply() continues
// behind it.
void LockFileJob::decodeStartElement(QXmlStreamReader &reader)
{
    const auto name = reader.name();
    if (name == QLatin1String("lock")) {
        const auto valueText = reader.readElementText();
        if (!valueText.isEmpty()) {
            bool isValid = false;
            const auto convertedValue = valueText.toInt(&isValid);
            if (isValid) {
                _lockStatus = convertedValue;
            }
        }
    } else if (name == QLatin1String("lock-owner-type")) {
        bool isValid = false;
        const auto convertedValue = reader.readElementText().toInt(&isValid);
        // An unreadable type falls back to UserLock, whereas unreadable numbers elsewhere leave
        // the member unchanged.
        _lockOwnerType = isValid ? convertedValue : SyncFileItem::UserLock;
    } else if (name == QLatin1String("lock-owner-displayname")) {
        _userDisplayName = reader.readElementText();
    } else if (name == QLatin1String("lock-owner")) {
        _userId = reader.readElementText();
    } else if (name == QLatin1String("lock-time")) {
        bool isValid = false;
        const auto convertedValue = reader.readElementText().toLongLong(&isValid);
        // If this stays 0, handleReply() rejects a reply that reports a lock.
        if (isValid) {
            _lockTime = convertedValue;
        }
    } else if (name == QLatin1String("lock-timeout")) {
        bool isValid = false;
        const auto convertedValue = reader.readElementText().toLongLong(&isValid);
        if (isValid) {
            _lockTimeout = convertedValue;
        }
    } else if (name == QLatin1String("lock-owner-editor")) {
        _editorName = reader.readElementText();
    } else if (name == QLatin1String("getetag")) {
        _etag = reader.readElementText().toUtf8();
    }
}

} // namespace TBK
