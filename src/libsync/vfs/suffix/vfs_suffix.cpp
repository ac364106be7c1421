#include "vfs_suffix.h"

#include "config/filesystem.h"
#include "dodadfilestat.h"
#include "dravikversion.h"
#include "items/syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

namespace TBK {

Q_LOGGING_CATEGORY(lcVfsSuffix, "pellaris.sync.vfs.suffix", QtInfoMsg)

namespace {

const QString &suffix()
{
    static const QString s = QStringLiteral("." DRAVIK_APPLICATION_NAME "_virtual");
    return s;
}

const QByteArray &suffixUtf8()
{
    static const QByteArray s = suffix().toUtf8();
    return s;
}

} // namespace

VfsSuffix::VfsSuffix(QObject *parent)
    : Vfs(parent)
{ }

VfsSuffix::~VfsSuffix() = default;

Vfs::Mode VfsSuffix::mode() const
{
    return WithSuffix;
}

QString VfsSuffix::fileSuffix() const
{
    return suffix();
}

void VfsSuffix::startImpl(const VfsSetupParams &params)
{
    if (!params.journal) {
        qCWarning(lcVfsSuffix) << "Started without a journal: placeholders cannot be tracked";
        return;
    }
    // A journal used before virtual files were switched on may hold records of real
    // files whose names end in the suffix; discovery would take them for placeholders.
    QByteArrayList toDelete;
    const bool ok = params.journal->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (!rec.isVirtualFile() && rec._path.endsWith(suffixUtf8()))
            toDelete.append(rec._path);
    });
    if (!ok)
        qCWarning(lcVfsSuffix) << "Could not get files below path \"\" from local DB";
    for (const auto &path : qAsConst(toDelete)) {
        if (!params.journal->deleteFileRecord(QString::fromUtf8(path)))
            qCWarning(lcVfsSuffix) << "Failed to delete file record from local DB" << path;
    }
}

void VfsSuffix::stop() { }

void VfsSuffix::unregisterFolder() { }

bool VfsSuffix::isHydrating() const
{
    return false;
}

Result<void, QString> VfsSuffix::updateMetadata(const QString &filePath, qint64 modtime, qint64, const QByteArray &)
{
    if (modtime <= 0)
        return {tr("Error updating metadata due to invalid modification time")};
    qCDebug(lcVfsSuffix) << "setModTime" << filePath << modtime;
    FileSystem::setModTime(filePath, modtime);
    return {};
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::updatePlaceholderMarkInSync(
    const QString &, const QByteArray &)
{
    // Placeholder files carry no in-sync mark.
    return QString();
}

bool VfsSuffix::isPlaceHolderInSync(const QString &) const
{
    return true;
}

Result<void, QString> VfsSuffix::createPlaceholder(const SyncFileItem &item)
{
    if (item._modtime <= 0)
        return {tr("Error updating metadata due to invalid modification time")};

    const QString fn = params().localPath + item._file;
    if (!fn.endsWith(fileSuffix())) {
        ASSERT(false, "vfs file isn't ending with suffix");
        return QStringLiteral("vfs file isn't ending with suffix");
    }
    if (!Utility::isContainedRelativePath(item._file))
        return tr("Cannot create a placeholder for the path %1").arg(item._file);

    const QFileInfo existing(fn);
    // Writing through a link would replace whatever it points to, possibly outside the folder.
    if (existing.isSymLink() || (existing.exists() && !existing.isFile()))
        return tr("Cannot create a placeholder because a file with the placeholder name already exist");
    // Only the client's own placeholder, or the very file being dehydrated, is written over.
    if (existing.exists() && !isDehydratedPlaceholder(fn) &&
        !FileSystem::verifyFileUnchanged(fn, item._size, item._modtime))
        return tr("Cannot create a placeholder because a file with the placeholder name already exist");

    QSaveFile file(fn);
    QString error;
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (!FileSystem::writeAll(file, QByteArrayLiteral(" "), &error) || !FileSystem::commit(file, &error))
        return error;

    qCDebug(lcVfsSuffix) << "setModTime" << fn << item._modtime;
    FileSystem::setModTime(fn, item._modtime);
    return {};
}

Result<void, QString> VfsSuffix::dehydratePlaceholder(const SyncFileItem &item)
{
    SyncFileItem virtualItem(item);
    virtualItem._file = item._renameTarget;
    const auto result = createPlaceholder(virtualItem);
    if (!result)
        return result;

    if (item._file != item._renameTarget && Utility::isContainedRelativePath(item._file)) {
        // The placeholder now stands for the file; a failed removal leaves both, which
        // the next run sorts out.
        FileSystem::remove(params().localPath + item._file);
    }

    // The pin state belongs to the name on the disk.
    const auto pin = params().journal->internalPinStates().rawForPath(item._file.toUtf8());
    if (pin && *pin != PinState::Inherited) {
        setPinState(item._renameTarget, *pin);
        setPinState(item._file, PinState::Inherited);
    }

    // Dehydrating what is meant to stay local would be undone by the next run.
    const auto effective = pinState(item._renameTarget);
    if (effective && *effective == PinState::AlwaysLocal)
        setPinState(item._renameTarget, PinState::Unspecified);

    return {};
}

bool VfsSuffix::needsMetadataUpdate(const SyncFileItem &)
{
    return false;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::convertToPlaceholder(
    const QString &, const SyncFileItem &, const QString &, UpdateMetadataTypes)
{
    // Any regular file already is what this mode needs.
    return ConvertToPlaceholderResult::Ok;
}

bool VfsSuffix::isDehydratedPlaceholder(const QString &filePath)
{
    if (!filePath.endsWith(fileSuffix()))
        return false;
    const QFileInfo fi(filePath);
    if (!fi.isFile() || fi.isSymLink() || fi.size() != 1)
        return false;
    // Exactly what createPlaceholder writes: a byte the user typed makes it a file of theirs.
    QFile file(filePath);
    return file.open(QIODevice::ReadOnly) && file.read(2) == QByteArrayLiteral(" ");
}

bool VfsSuffix::statTypeVirtualFile(dodad_file_stat_s *stat, void *)
{
    // Runs on discovery's pool thread: reads only the entry and a constant.
    if (stat->path.endsWith(suffixUtf8())) {
        stat->type = DOdadEnums::ItemTypeVirtualFile;
        return true;
    }
    return false;
}

bool VfsSuffix::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcVfsSuffix) << "setPinState" << folderPath << state;
    return setPinStateInDb(folderPath, state);
}

Optional<PinState> VfsSuffix::pinState(const QString &folderPath)
{
    return pinStateInDb(folderPath);
}

Vfs::AvailabilityResult VfsSuffix::availability(const QString &folderPath, AvailabilityRecursivity)
{
    return availabilityInDb(folderPath);
}

} // namespace TBK
