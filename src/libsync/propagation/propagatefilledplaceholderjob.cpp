#include "propagation/propagatefilledplaceholderjob.h"

#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "items/syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "vfs.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagateFilledPlaceholder, "pellaris.sync.propagator.filledplaceholder", QtInfoMsg)

bool PropagateFilledPlaceholderJob::keepContent(
    TamberlyPropagator *propagator, const QString &placeholderFile, QString *keptAs, QString *error)
{
    const auto &vfs = propagator->syncOptions()._vfs;
    const QString suffix = vfs->fileSuffix();
    if (suffix.isEmpty() || !placeholderFile.endsWith(suffix)) {
        *error = tr("%1 is no placeholder file").arg(placeholderFile);
        return false;
    }
    const QString plain = placeholderFile.left(placeholderFile.size() - suffix.size());
    const QString fn = propagator->fullLocalPath(placeholderFile);
    const auto modTime = FileSystem::getModTime(fn);
    if (modTime <= 0) {
        *error = tr("Impossible to get modification time for file in conflict %1").arg(fn);
        return false;
    }
    // A plain name, not one of the conflict names, which a server may keep from being
    // uploaded: the content is the user's newest and belongs on the server too.
    const int slash = plain.lastIndexOf(QLatin1Char('/'));
    int dot = plain.lastIndexOf(QLatin1Char('.'));
    if (dot <= slash + 1)
        dot = plain.size();
    const QString marker =
        QStringLiteral(" (from placeholder %1")
            .arg(Utility::qDateTimeFromTime_t(modTime).toString(QStringLiteral("yyyy-MM-dd hhmmss")));
    QString conflictName;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString candidate = plain.left(dot) + marker +
            (attempt > 1 ? QStringLiteral(" %1").arg(attempt) : QString()) + QLatin1Char(')') + plain.mid(dot);
        if (!FileSystem::fileExists(propagator->fullLocalPath(candidate))) {
            conflictName = candidate;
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
    // A rename that never replaces: a file put at the new name meanwhile stays as well.
    if (!FileSystem::rename(fn, conflictPath, error))
        return false;
    qCInfo(lcPropagateFilledPlaceholder) << "Kept the content of placeholder" << placeholderFile << "as"
                                         << conflictName;

    // The copy is uploaded by the next run.
    propagator->_needsAnotherSync = true;
    *keptAs = conflictName;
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
    QString keptAs;
    QString error;
    if (!keepContent(propagator(), _item->_file, &keptAs, &error)) {
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError,
            tr("The placeholder %1 holds content of its own, which could not be kept aside: %2")
                .arg(QDir::toNativeSeparators(_item->_file), error),
            ErrorCategory::Generic);
        return;
    }
    // The placeholder itself is made again at once: a missing one that the journal knows
    // would read as a removal by the user.
    SyncJournalFileRecord record;
    if (propagator()->_journal->getFileRecord(_item->_file, &record) && record.isVirtualFile()) {
        auto placeholder = SyncFileItem::fromSyncJournalFileRecord(record);
        placeholder->_file = _item->_file;
        const auto created = vfs->createPlaceholder(*placeholder);
        if (!created) {
            done(SyncFileItem::SoftError,
                tr("The placeholder %1 holds content of its own, kept as %2; the placeholder could not be made again: "
                   "%3")
                    .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(keptAs), created.error()),
                ErrorCategory::Generic);
            return;
        }
    }
    done(SyncFileItem::Conflict,
        tr("The placeholder %1 holds content of its own: it is kept as %2")
            .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(keptAs)),
        ErrorCategory::None);
}

} // namespace TBK
