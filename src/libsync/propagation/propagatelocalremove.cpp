#include "propagation/propagatelocalremove.h"

#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagateLocalRemove, "pellaris.sync.propagator.localremove", QtInfoMsg)

PropagateLocalRemove::PropagateLocalRemove(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

bool PropagateLocalRemove::matchesJournal(const QFileInfo &info, const QString &relative) const
{
    SyncJournalFileRecord record;
    if (!propagator()->_journal->getFileRecord(relative, &record) || !record.isValid()) {
        // Unknown, yet discovery chose to remove the folder: a file excluded without a
        // word (a lock file, desktop.ini), when it was already there as discovery ran.
        // The margin covers file systems with coarse times.
        const qint64 discoveryStart = propagator()->_discoveryStartMSecs;
        return discoveryStart > 0 && !info.isSymLink() &&
            info.metadataChangeTime().toMSecsSinceEpoch() < discoveryStart - 2000;
    }
    if (info.isSymLink() || info.isDir()) {
        return !info.isSymLink() && info.isDir() && record.isDirectory();
    }
    if (record.isVirtualFile()) {
        // A placeholder holds no data of the user.
        return true;
    }
    return record.isFile() && info.size() == record._fileSize &&
        FileSystem::getModTime(info.filePath()) == record._modtime;
}

QString PropagateLocalRemove::changedSinceDiscovery(const QString &absolute) const
{
    // A folder on the way that became a link since discovery leads out of the sync folder.
    const int lastSlash = _item->_file.lastIndexOf(QLatin1Char('/'));
    if (lastSlash > 0) {
        const auto parents = _item->_file.left(lastSlash).split(QLatin1Char('/'));
        QString parent = propagator()->localPath();
        for (const auto &part : parents) {
            parent = Utility::trailingSlashPath(parent) + part;
            if (QFileInfo(parent).isSymLink()) {
                return parent.mid(propagator()->localPath().size());
            }
        }
    }

    // Discovery decided on the tree it saw; a file the user saved or changed since then
    // is unknown to the journal or differs from its record, and is not ours to delete.
    const QFileInfo top(absolute);
    if (!top.exists() && !top.isSymLink()) {
        return QString();
    }
    // Without a record of its own (a case-clash copy) the item stands on discovery's reason alone.
    const QString dbPath = journalPath();
    SyncJournalFileRecord record;
    const bool known = propagator()->_journal->getFileRecord(dbPath, &record) && record.isValid();
    if (known && !matchesJournal(top, dbPath)) {
        return dbPath;
    }
    // Size and time survive an edit in place by a program that set the old time back; the
    // inode and change time discovery saw do not.
    quint64 inode = 0;
    qint64 changeTime = 0;
    if (_item->_type == DOdadEnums::ItemTypeFile && _item->_changeTime != 0 && !top.isSymLink() && !top.isDir() &&
        FileSystem::getInodeAndChangeTime(absolute, &inode, &changeTime) &&
        (inode != _item->_inode || changeTime != _item->_changeTime)) {
        return dbPath;
    }
    if (!top.isDir() || top.isSymLink()) {
        return QString();
    }
    QDirIterator it(
        absolute, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (Utility::isConflictFile(it.fileName())) {
            continue; // never synced; kept when the folder goes
        }
        const QString relative = dbPath + it.filePath().mid(absolute.size());
        if (!matchesJournal(it.fileInfo(), relative)) {
            return relative;
        }
    }
    return QString();
}

namespace {
// Conflict copies are the user's only copy of a version and never synced; whatever
// lies below a folder that goes, they stay.
QStringList conflictCopiesBelow(const QString &folder)
{
    QStringList copies;
    QDirIterator it(
        folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (Utility::isConflictFile(QFileInfo(path).fileName())) {
            copies.append(path);
        }
    }
    return copies;
}
} // namespace

bool PropagateLocalRemove::removeKeepingConflictCopies(const QString &folder, const QStringList &keep)
{
    // Everything but the copies and the folders leading to them goes.
    QStringList errors;
    QList<QPair<QString, bool>> deleted;
    QDirIterator it(
        folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList files;
    QStringList folders;
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        (info.isDir() && !info.isSymLink() ? folders : files).append(path);
    }
    for (const auto &file : qAsConst(files)) {
        if (keep.contains(file)) {
            continue;
        }
        QString error;
        if (!FileSystem::remove(file, &error)) {
            errors.append(error);
        }
    }
    // Deepest first: a folder goes when nothing is left in it.
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const auto &dir : qAsConst(folders)) {
        if (QDir(dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            FileSystem::removeRecursively(dir);
        }
    }
    _removeErrors = errors.join(QStringLiteral(", "));
    return errors.isEmpty();
}

bool PropagateLocalRemove::removeRecursively(const QString &path)
{
    const QString absolute = propagator()->fullLocalPath(_item->_file + path);
    const auto keep = conflictCopiesBelow(absolute);
    if (!keep.isEmpty()) {
        qCWarning(lcPropagateLocalRemove) << "keeping conflict copies of the removed folder" << absolute << keep;
        FileSystem::setFolderPermissions(absolute, FileSystem::FolderPermissions::ReadWrite);
        return removeKeepingConflictCopies(absolute, keep);
    }
    QStringList errors;
    QList<QPair<QString, bool>> deleted;
    FileSystem::setFolderPermissions(absolute, FileSystem::FolderPermissions::ReadWrite);
    const bool success = FileSystem::removeRecursively(
        absolute,
        [&deleted](const QString &path, bool isDir) {
            // Folders come after their contents; the front of the list gets each folder first.
            deleted.append(qMakePair(path, isDir));
        },
        &errors);

    if (!success) {
        // Forget exactly what is gone: each removed folder once (with everything below it).
        std::reverse(deleted.begin(), deleted.end());
        const QString localPath = propagator()->localPath();
        QString removedDirectory;
        for (const auto &it : qAsConst(deleted)) {
            if (!it.first.startsWith(localPath)) {
                continue;
            }
            if (!removedDirectory.isEmpty() && it.first.startsWith(removedDirectory)) {
                continue;
            }
            if (it.second) {
                removedDirectory = it.first + QLatin1Char('/');
            }
            const QString relative = it.first.mid(localPath.size());
            if (!propagator()->_journal->deleteFileRecord(relative, it.second)) {
                qCWarning(lcPropagateLocalRemove) << "Failed to delete file record from local DB" << relative;
            }
        }
        _removeErrors = errors.join(QStringLiteral(", "));
    }
    return success;
}

void PropagateLocalRemove::start()
{
    qCInfo(lcPropagateLocalRemove) << "Start propagate local remove job";
    _useTrash = propagator()->syncOptions()._moveFilesToTrash;
    if (propagator()->_abortRequested) {
        return;
    }

    const QString filename = propagator()->fullLocalPath(_item->_file);
    qCInfo(lcPropagateLocalRemove) << "Going to delete:" << filename << (_useTrash ? "(to the trash)" : "");

    if (propagator()->localFileNameClash(_item->_file)) {
        done(SyncFileItem::FileNameClash,
            tr("Could not remove %1 because of a local file name clash").arg(QDir::toNativeSeparators(filename)),
            ErrorCategory::Generic);
        return;
    }

    // Taken before anything goes: the record is looked up where the item lies.
    const QString dbPath = journalPath();
    if (!_useTrash) {
        const QString changed = changedSinceDiscovery(filename);
        if (!changed.isEmpty()) {
            qCInfo(lcPropagateLocalRemove)
                << "Not deleting" << _item->_file << ":" << changed << "changed since discovery";
            propagator()->_needsAnotherSync = true;
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::Generic);
            return;
        }
    }

    // Never through a link that stands where a folder of the sync was: only the link goes.
    const QFileInfo info(filename);
    emit propagator()->touchedFile(filename);
    QString removeError;
    if (_useTrash) {
        if ((info.isDir() || FileSystem::fileExists(filename)) && !FileSystem::moveToTrash(filename, &removeError)) {
            done(SyncFileItem::NormalError, removeError, ErrorCategory::Generic);
            return;
        }
    } else if (_item->isDirectory() && info.isDir() && !info.isSymLink()) {
        if (!removeRecursively(QString())) {
            done(SyncFileItem::NormalError, _removeErrors, ErrorCategory::Generic);
            return;
        }
    } else if ((info.exists() || info.isSymLink()) && !FileSystem::remove(filename, &removeError)) {
        done(SyncFileItem::NormalError, removeError, ErrorCategory::Generic);
        return;
    }

    propagator()->reportProgress(*_item, 0);
    if (!propagator()->_journal->deleteFileRecord(dbPath, _item->isDirectory())) {
        qCWarning(lcPropagateLocalRemove) << "could not delete file from local DB" << dbPath;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(dbPath),
            ErrorCategory::Generic);
        return;
    }
    propagator()->_journal->commit(QStringLiteral("Local remove"));
    done(SyncFileItem::Success, QString(), ErrorCategory::None);
}

} // namespace TBK
