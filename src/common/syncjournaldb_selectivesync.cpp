// The journal's selective sync lists and pin states.
#include "syncjournaldb_p.h"

#include "utility.h"

namespace TBK {

// ---- Selective sync

QStringList SyncJournalDb::getSelectiveSyncList(SelectiveSyncListType type, bool *ok)
{
    QStringList result;
    ASSERT(ok);
    bool dummy = false;
    // Lets the later writes to `*ok` go ahead when the caller passed null.
    if (!ok)
        ok = &dummy;

    QMutexLocker locker(&_mutex);
    if (!checkConnect()) {
        *ok = false;
        return result;
    }

    const auto query = _queryManager.get(
        Key::GetSelectiveSyncListQuery, QByteArrayLiteral("SELECT path FROM selectivesync WHERE type=?1"), _db);
    if (!query) {
        *ok = false;
        return result;
    }
    query->bindValue(1, static_cast<int>(type));
    if (!query->exec()) {
        *ok = false;
        return result;
    }
    forever
    {
        const auto next = query->next();
        if (!next.succeeded) {
            *ok = false;
            // Rows read before the failure are still in the list, so it may be partial and must
            // not be used when `ok` is false.
            return result;
        }
        if (!next.hasRow)
            break;
        result.append(Utility::trailingSlashPath(query->stringValue(0)));
    }
    *ok = true;
    return result;
}

// Replaces the stored list for this type and leaves other types alone; an empty list just clears
// it. SQL errors are logged, not returned, and the remaining inserts and the commit still run.
// Paths are stored as given, since the getter adds the trailing slash.
void SyncJournalDb::setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    startTransaction();

    SqlQuery delQuery("DELETE FROM selectivesync WHERE type == ?1", _db);
    delQuery.bindValue(1, static_cast<int>(type));
    if (!delQuery.exec())
        qCWarning(lcDb) << "SQL error when deleting selective sync list" << list << delQuery.error();

    // No columns are named, so the bindings must follow the table's column order: path, then type.
    SqlQuery insQuery("INSERT INTO selectivesync VALUES (?1, ?2)", _db);
    for (const auto &path : list) {
        // The statement is reused, and SQLite accepts new bindings only after a reset.
        insQuery.reset_and_clear_bindings();
        insQuery.bindValue(1, path);
        insQuery.bindValue(2, static_cast<int>(type));
        if (!insQuery.exec())
            qCWarning(lcDb) << "SQL error when inserting into selective sync" << type << path << insQuery.error();
    }

    commitInternal(QStringLiteral("setSelectiveSyncList"));
}

// Needs a sorted list whose entries end in a slash. With {"a/", "b/c/"}, the path "b/c/d" becomes
// "b/c/d/", which sorts past the end; the entry before it, "b/c/", is a prefix, so the result is
// true. The path "b" gives false, because a listed child doesn't cover its parent.
bool SyncJournalDb::findPathInSelectiveSyncList(const QStringList &list, const QString &path)
{
    Q_ASSERT(std::is_sorted(list.cbegin(), list.cend()));

    if (list.size() == 1 && list.first() == QLatin1String("/"))
        return true;

    // The slash keeps "bc" from matching the entry "b/".
    const QString pathSlash = path + QLatin1Char('/');
    const auto it = std::lower_bound(list.cbegin(), list.cend(), pathSlash);
    if (it != list.cend() && *it == pathSlash)
        return true;
    // Also catches the empty list, where std::prev would be invalid.
    if (it == list.cbegin())
        return false;
    return pathSlash.startsWith(*std::prev(it));
}

// ---- Pin states

Optional<PinState> SyncJournalDb::PinStateInterface::rawForPath(const QByteArray &path)
{
    PinState state = PinState::Inherited; // an unknown path has no explicit state
    const auto found = _db->lookupOneRow(
        Key::GetRawPinStateQuery, QByteArrayLiteral("SELECT pinState FROM flags WHERE path == ?1;"),
        [&](SqlQuery &query) { query.bindValue(1, path); },
        [&](const SqlQuery &query) { state = static_cast<PinState>(query.intValue(0)); });
    // A missing row is not an error and leaves Inherited in place; only a lookup that couldn't be
    // done gives an empty Optional.
    if (found == RowLookup::Unavailable || found == RowLookup::Failed)
        return {};
    return state;
}

// The range test relies on '0' directly following '/' in ASCII: strings between "a/" and "a0" are
// those starting with "a/", so "ab" stays out. For "a/b/c" with rows "", "a" and "a/b", the
// longest path, "a/b", decides.
Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPath(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};

    // The deepest explicit state among the path, its ancestors and the root wins.
    const auto query = _db->_queryManager.get(Key::GetEffectivePinStateQuery,
        QByteArrayLiteral("SELECT pinState FROM flags WHERE"
                          " ((?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) OR path == '')"
                          " AND pinState is not null AND pinState != 0"
                          " ORDER BY length(path) DESC LIMIT 1;"),
        _db->_db);
    ASSERT(query);
    if (!query)
        return {};
    query->bindValue(1, path);
    query->exec();

    const auto next = query->next();
    if (!next.succeeded)
        return {};
    // Not even the root has an explicit state, so the default applies.
    if (!next.hasRow)
        return PinState::AlwaysLocal;
    return static_cast<PinState>(query->intValue(0));
}

// Returns the path's effective state if every explicit state below agrees with it, otherwise
// Inherited as the sign of a mixed subtree.
Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPathRecursive(const QByteArray &path)
{
    // Called before locking here, because effectiveForPath takes the same mutex itself.
    const auto basePin = effectiveForPath(path);
    if (!basePin.isValid())
        return {};

    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};

    const auto query = _db->_queryManager.get(Key::GetSubPinsQuery,
        QByteArrayLiteral("SELECT DISTINCT pinState FROM flags WHERE"
                          " ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '')"
                          " AND pinState is not null and pinState != 0;"),
        _db->_db);
    ASSERT(query);
    if (!query)
        return {};
    query->bindValue(1, path);
    query->exec();

    forever
    {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        if (static_cast<PinState>(query->intValue(0)) != *basePin)
            return PinState::Inherited;
    }
    return *basePin;
}

// Touches only this path's row. Explicit states further down remain and still win for their own
// paths unless wipeForPathAndBelow removes them.
void SyncJournalDb::PinStateInterface::setForPath(const QByteArray &path, PinState state)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return;

    const auto query = _db->_queryManager.get(Key::SetPinStateQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO flags(path, pinState) VALUES(?1, ?2);"), _db->_db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    query->bindValue(2, static_cast<int>(state));
    query->exec();
}

// An empty path deletes every row, the root's included, after which effectiveForPath falls back to
// AlwaysLocal.
void SyncJournalDb::PinStateInterface::wipeForPathAndBelow(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return;

    const auto query = _db->_queryManager.get(Key::WipePinStateQuery,
        QByteArrayLiteral("DELETE FROM flags WHERE "
                          " ((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) OR ?1 == '');"),
        _db->_db);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    query->exec();
}

// An empty table yields a valid Optional holding an empty vector, while an empty Optional means
// failure.
Optional<QVector<QPair<QByteArray, PinState>>> SyncJournalDb::PinStateInterface::rawList()
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};

    SqlQuery query("SELECT path, pinState FROM flags;", _db->_db);
    if (!query.exec()) {
        qCWarning(lcDb) << "SQL Error"
                        << "PinStateInterface::rawList" << query.error();
        _db->close();
        ASSERT(false);
        return {};
    }

    QVector<QPair<QByteArray, PinState>> result;
    forever
    {
        const auto next = query.next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        result.append({query.baValue(0), static_cast<PinState>(query.intValue(1))});
    }
    return result;
}

void SyncJournalDb::deleteStaleFlagsEntries()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // The root's row is exempt, so its state survives without a metadata entry. Any other path
    // needs one, or its pin state is dropped here.
    SqlQuery delQuery("DELETE FROM flags WHERE path != '' AND path NOT IN (SELECT path from metadata);", _db);
    if (!delQuery.exec())
        sqlFail(QStringLiteral("deleteStaleFlagsEntries"), delQuery);
}

} // namespace TBK
