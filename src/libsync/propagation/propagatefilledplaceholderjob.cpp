#include "propagation/propagatefilledplaceholderjob.h"

#include "propagation/propagatedownload.h"
#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "items/syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "vfs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

#include <sys/stat.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagateFilledPlaceholder, "pellaris.sync.propagator.filledplaceholder", QtInfoMsg)

bool PropagateFilledPlaceholderJob::FileState::operator==(const FileState &other) const
{
    return device == other.device && inode == other.inode && size == other.size && mtimeNs == other.mtimeNs &&
        ctimeNs == other.ctimeNs;
}

PropagateFilledPlaceholderJob::FileState PropagateFilledPlaceholderJob::FileState::of(const QString &path)
{
    FileState state;
    struct stat sb;
    if (::lstat(QFile::encodeName(path).constData(), &sb) != 0 || !S_ISREG(sb.st_mode))
        return state;
    state.device = quint64(sb.st_dev);
    state.inode = quint64(sb.st_ino);
    state.size = qint64(sb.st_size);
    state.mtimeNs = qint64(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    state.ctimeNs = qint64(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
    return state;
}

namespace {

/// Copies the regular file source to a new file target, never through a link and never
/// over an existing file, and waits until the copy is on the disk.
bool copyToNewFile(const QString &source, const QString &target, QString *error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = in.errorString();
        return false;
    }
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = out.errorString();
        return false;
    }
    const auto dropCopy = [&] {
        out.close();
        FileSystem::remove(target);
    };
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    while (true) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0) {
            *error = in.errorString();
            dropCopy();
            return false;
        }
        if (n == 0)
            break;
        if (!FileSystem::writeAll(out, QByteArray::fromRawData(buffer.constData(), int(n)), error)) {
            dropCopy();
            return false;
        }
    }
    out.close();
    if (out.error() != QFileDevice::NoError) {
        *error = out.errorString();
        FileSystem::remove(target);
        return false;
    }
    if (!FileSystem::syncFileData(target, error)) {
        FileSystem::remove(target);
        return false;
    }
    return true;
}

} // namespace

bool PropagateFilledPlaceholderJob::keepContent(TamberlyPropagator *propagator, const QString &placeholderFile,
    KeepMode mode, QString *keptAs, QString *error, FileState *kept)
{
    const auto &vfs = propagator->syncOptions()._vfs;
    const QString suffix = vfs->fileSuffix();
    if (suffix.isEmpty() || !placeholderFile.endsWith(suffix)) {
        *error = tr("%1 is no placeholder file").arg(placeholderFile);
        return false;
    }
    const QString plain = placeholderFile.left(placeholderFile.size() - suffix.size());
    const QString fn = propagator->fullLocalPath(placeholderFile);
    const FileState before = FileState::of(fn);
    if (!before.isValid()) {
        *error = tr("%1 is no regular file").arg(QDir::toNativeSeparators(placeholderFile));
        return false;
    }
    const auto modTime = FileSystem::getModTime(fn);
    if (modTime <= 0) {
        *error = tr("Impossible to get modification time for file in conflict %1").arg(fn);
        return false;
    }
    // A plain name, not one of the conflict names, which a server may keep from being
    // uploaded: the content is the user's newest and belongs on the server too. The name
    // depends only on the placeholder file, so a run after an interrupted one finds the
    // copy it made.
    const int slash = plain.lastIndexOf(QLatin1Char('/'));
    int dot = plain.lastIndexOf(QLatin1Char('.'));
    if (dot <= slash + 1)
        dot = plain.size();
    const QString marker =
        QStringLiteral(" (from placeholder %1")
            .arg(Utility::qDateTimeFromTime_t(modTime).toString(QStringLiteral("yyyy-MM-dd hhmmss")));
    QString conflictName;
    bool copiedBefore = false;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString candidate = plain.left(dot) + marker +
            (attempt > 1 ? QStringLiteral(" %1").arg(attempt) : QString()) + QLatin1Char(')') + plain.mid(dot);
        const QString candidatePath = propagator->fullLocalPath(candidate);
        if (!FileSystem::fileExists(candidatePath)) {
            conflictName = candidate;
            break;
        }
        if (mode == KeepMode::CopyAside && FileState::of(candidatePath).isValid() &&
            FileSystem::fileEquals(candidatePath, fn)) {
            conflictName = candidate;
            copiedBefore = true;
            break;
        }
    }
    if (conflictName.isEmpty()) {
        *error = tr("No free name to keep %1 under").arg(placeholderFile);
        return false;
    }
    const QString conflictPath = propagator->fullLocalPath(conflictName);

    emit propagator->touchedFile(fn);
    emit propagator->touchedFile(conflictPath);
    if (mode == KeepMode::MoveAside) {
        // A rename that never replaces: a file put at the new name meanwhile stays as well.
        if (!FileSystem::rename(fn, conflictPath, error))
            return false;
    } else if (!copiedBefore) {
        // Complete on the disk under a temporary name first: the copy's name never shows
        // a part of the content, and the placeholder file is written over only after it.
        const QString tmp = propagator->fullLocalPath(createDownloadTmpFileName(conflictName));
        if (!copyToNewFile(fn, tmp, error))
            return false;
        // The copy is the text as the user left it, with its time: as a rename would keep it.
        if (!FileSystem::setModTime(tmp, modTime)) {
            FileSystem::remove(tmp);
            *error = tr("Could not set the time of %1").arg(QDir::toNativeSeparators(conflictName));
            return false;
        }
        if (FileState::of(fn) != before) {
            FileSystem::remove(tmp);
            *error = tr("%1 changed while its content was copied").arg(QDir::toNativeSeparators(placeholderFile));
            return false;
        }
        if (!FileSystem::rename(tmp, conflictPath, error)) {
            FileSystem::remove(tmp);
            return false;
        }
        if (!FileSystem::syncParentFolder(conflictPath, error))
            return false;
    }
    qCInfo(lcPropagateFilledPlaceholder) << "Kept the content of placeholder" << placeholderFile << "as" << conflictName
                                         << (copiedBefore ? "(copied by an earlier run)" : "");

    // The copy is uploaded by the next run.
    propagator->_needsAnotherSync = true;
    *keptAs = conflictName;
    if (kept)
        *kept = before;
    return true;
}

bool PropagateFilledPlaceholderJob::rewritePlaceholder(
    const SyncJournalFileRecord &record, const FileState &kept, QString *error)
{
    const QString fn = propagator()->fullLocalPath(_item->_file);
    // The suffix mode's placeholder: one space, with the file's time on the server. It
    // replaces the filled file in one rename, so the name is never missing.
    QSaveFile file(fn);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    if (!FileSystem::writeAll(file, QByteArrayLiteral(" "), error))
        return false;
    // Checked just before it is replaced: more typed since the copy, or another file saved
    // in its place, is not what was kept.
    if (FileState::of(fn) != kept) {
        file.cancelWriting();
        *error = tr("The file changed while its content was kept aside");
        return false;
    }
    if (!FileSystem::commit(file, error))
        return false;
    if (!FileSystem::setModTime(fn, record._modtime)) {
        *error = tr("Could not set the time of the placeholder %1").arg(QDir::toNativeSeparators(_item->_file));
        return false;
    }
    return true;
}

void PropagateFilledPlaceholderJob::start()
{
    if (propagator()->_abortRequested)
        return;
    const QString fn = propagator()->fullLocalPath(_item->_file);
    const auto &vfs = propagator()->syncOptions()._vfs;
    // Checked again just before acting: a placeholder that is one again needs nothing.
    if (!FileSystem::fileExists(fn) || vfs->isDehydratedPlaceholder(fn)) {
        done(SyncFileItem::Success, QString(), ErrorCategory::None);
        return;
    }
    SyncJournalFileRecord record;
    if (!propagator()->_journal->getFileRecord(_item->_file, &record)) {
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError, tr("Could not read the local database"), ErrorCategory::Generic);
        return;
    }
    // A placeholder the journal knows stays on the disk all along: its copy is made first
    // and the placeholder written over it after. A file of that name the journal does not
    // know was never the client's and simply moves to the plain name.
    const bool known = record.isValid() && record.isVirtualFile();
    QString keptAs;
    QString error;
    FileState kept;
    if (!keepContent(
            propagator(), _item->_file, known ? KeepMode::CopyAside : KeepMode::MoveAside, &keptAs, &error, &kept)) {
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError,
            tr("The placeholder %1 holds content of its own, which could not be kept aside: %2")
                .arg(QDir::toNativeSeparators(_item->_file), error),
            ErrorCategory::Generic);
        return;
    }
    if (known && !rewritePlaceholder(record, kept, &error)) {
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError,
            tr("The placeholder %1 holds content of its own, kept as %2; the placeholder could not be made again: %3")
                .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(keptAs), error),
            ErrorCategory::Generic);
        return;
    }
    done(SyncFileItem::Conflict,
        tr("The placeholder %1 holds content of its own: it is kept as %2")
            .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(keptAs)),
        ErrorCategory::None);
}

} // namespace TBK
