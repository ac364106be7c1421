/*
 * Turns a request to open a placeholder into a download followed by opening the real file. The
 * static open() checks the path, finds its folder and either answers at once or leaves an object
 * on the folder that waits for the download. From then on the folder's signals drive that object:
 * the start of a run arms it, results for its file are recorded, and the end of the run decides
 * between opening the file and telling the user. After that it disconnects and deletes itself.
 */
#include "folders/placeholderopener.h"

#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/theme.h"
#include "engine/syncengine.h"
#include "folders/folder.h"
#include "folders/folderman.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcPlaceholderOpener, "pellaris.gui.folder.placeholderopener", QtInfoMsg)

namespace TBK {

namespace {
void placeholderOpenerTell(const QString &text)
{
    qCWarning(lcPlaceholderOpener) << "Told the user:" << text;
    UserPrompt::notify(UserPrompt::Kind::Warning, PlaceholderOpener::errorTitle(), text);
}

void placeholderOpenerOpen(const QString &path)
{
    qCInfo(lcPlaceholderOpener) << "Opening" << path;
    if (!OpenExternal::openLocalFile(path)) {
        placeholderOpenerTell(
            PlaceholderOpener::tr("No application could open %1.").arg(QDir::toNativeSeparators(path)));
    }
}
} // namespace

QString PlaceholderOpener::errorTitle()
{
    return tr("Cannot open file");
}

PlaceholderOpener *PlaceholderOpener::open(FolderMan *folderMan, const QString &fileName, const QString &suffix)
{
    QString path = fileName;
    if (fileName.startsWith(QLatin1String("file:"))) {
        const QUrl url(fileName);
        // A malformed or remote URL becomes an empty path, so the test below refuses it together
        // with relative paths.
        path = url.isValid() && url.isLocalFile() ? url.toLocalFile() : QString();
    }
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        qCWarning(lcPlaceholderOpener) << "Not an absolute local path:" << fileName;
        placeholderOpenerTell(tr("%1 is not a file on this computer.").arg(fileName));
        return nullptr;
    }
    // The suffix must be present, because it is later cut off by its length alone.
    if (!path.endsWith(suffix)) {
        qCWarning(lcPlaceholderOpener) << "Can only handle file ending in .tamberly. Unable to open" << path;
        return nullptr;
    }

    // The folder is found by its canonical path; the placeholder itself is taken by its
    // own name, never through a link, so that the file opened is the one the folder holds.
    const QFileInfo given(QDir::cleanPath(path));
    // With "link" pointing to /data/sync, /home/u/link/a.txt.ext becomes /data/sync/a.txt.ext. The
    // result is empty when the directory does not exist, and such a request is refused below.
    const QString canonicalDir = QFileInfo(given.absolutePath()).canonicalFilePath();
    const QString placeholder =
        canonicalDir.isEmpty() ? given.absoluteFilePath() : canonicalDir + QLatin1Char('/') + given.fileName();
    Folder *folder = folderMan ? folderMan->folderForPath(placeholder) : nullptr;
    if (!folder || canonicalDir.isEmpty()) {
        qCWarning(lcPlaceholderOpener) << "Can't find sync folder for" << QDir::cleanPath(path);
        placeholderOpenerTell(
            tr("%1 is not inside a folder that %2 syncs, so it cannot be downloaded.")
                .arg(QDir::toNativeSeparators(QDir::cleanPath(path)), Theme::instance()->appNameGUI()));
        return nullptr;
    }
    // For the folder path "/data/sync/" (11 characters) and the suffix ".ext",
    // "/data/sync/d/a.txt.ext" gives the relative names "d/a.txt.ext" and "d/a.txt".
    // slotSyncFinished() puts the same folder path in front again.
    const QString placeholderRelative = placeholder.mid(folder->path().size());
    const QString target = placeholder.chopped(suffix.size());
    const QString targetRelative = placeholderRelative.chopped(suffix.size());
    const QString shownName = QFileInfo(target).fileName();

    const QFileInfo placeholderInfo(placeholder);
    // exists() is false for a link whose target is gone; the second test sends such a link on to
    // the refusal of links below, as it does exist by name.
    if (!placeholderInfo.exists() && !placeholderInfo.isSymLink()) {
        // A file manager's view from before the download: the file is there already.
        if (QFileInfo(target).isFile() && !QFileInfo(target).isSymLink()) {
            placeholderOpenerOpen(target);
            return nullptr;
        }
        placeholderOpenerTell(tr("%1 does not exist.").arg(QDir::toNativeSeparators(placeholder)));
        return nullptr;
    }
    if (placeholderInfo.isSymLink() || !placeholderInfo.isFile()) {
        placeholderOpenerTell(tr("%1 is not a virtual file of the folder \"%2\": there is nothing to download.")
                                  .arg(QDir::toNativeSeparators(placeholder), folder->shortGuiLocalPath()));
        return nullptr;
    }
    // A waiting object depends on the folder's next run, so a paused folder is refused before one
    // is made.
    if (folder->syncPaused()) {
        placeholderOpenerTell(tr("Syncing of the folder \"%1\" is paused. Resume it to download %2.")
                                  .arg(folder->shortGuiLocalPath(), shownName));
        return nullptr;
    }

    // A second request for the same file while the first waits opens it once.
    const auto waiting = folder->findChildren<PlaceholderOpener *>(QString(), Qt::FindDirectChildrenOnly);
    for (auto *other : waiting) {
        // A finished object may still be among the children until its deferred deletion; it will
        // open nothing more, so it must not stand in for a new request.
        if (other->_targetRelative == targetRelative && !other->_finished)
            return other;
    }
    // Waiting before the request: a run that is going on now read the folder before it.
    auto *opener = new PlaceholderOpener(folder, placeholderRelative, targetRelative);
    // A refused request has no run to wait for. Deleting the object also removes its connections,
    // so a later run of the folder does not reach it.
    if (!folder->implicitlyHydrateFile(placeholderRelative)) {
        delete opener;
        placeholderOpenerTell(tr("%1 is not a virtual file of the folder \"%2\": there is nothing to download.")
                                  .arg(QDir::toNativeSeparators(placeholder), folder->shortGuiLocalPath()));
        return nullptr;
    }
    qCInfo(lcPlaceholderOpener) << "Waiting for the download of" << targetRelative << "in" << folder->alias();
    return opener;
}

// As a child of the folder the object cannot outlive it, which keeps the plain `_folder` pointer
// valid.
PlaceholderOpener::PlaceholderOpener(Folder *folder, const QString &placeholderRelative, const QString &targetRelative)
    : QObject(folder)
    , _folder(folder)
    , _placeholderRelative(placeholderRelative)
    , _targetRelative(targetRelative)
{
    connect(folder, &Folder::syncStarted, this, &PlaceholderOpener::slotSyncStarted);
    connect(&folder->syncEngine(), &SyncEngine::itemCompleted, this, &PlaceholderOpener::slotItemCompleted);
    connect(folder, &Folder::syncFinished, this, &PlaceholderOpener::slotSyncFinished);
}

void PlaceholderOpener::slotSyncStarted()
{
    // Until this is set, item results and the end of a run belong to a run that began before the
    // request, and both other slots ignore them.
    _runStarted = true;
}

void PlaceholderOpener::slotItemCompleted(const SyncFileItemPtr &item)
{
    // The item may be reported under the placeholder's name or the real one, so either counts.
    if (!_runStarted || (item->_file != _targetRelative && item->_file != _placeholderRelative))
        return;
    // An error stays recorded even if a success follows, and the end of the run requires both a
    // success and no error. An empty error text is replaced because an empty `_downloadError`
    // means that no error was seen. A status that is neither leaves both unset, which leads to the
    // general message.
    if (item->_status == SyncFileItem::Success)
        _downloaded = true;
    else if (item->hasErrorStatus())
        _downloadError = item->_errorString.isEmpty() ? tr("unknown error") : item->_errorString;
}

void PlaceholderOpener::slotSyncFinished()
{
    // A run that began before the request knows nothing of it.
    if (!_runStarted)
        return;
    // Set before the deferred deletion, so that a new open() for this file does not pick up the
    // finished object.
    _finished = true;
    // The folder is still emitting its signal here, so the deletion waits for the event loop. The
    // disconnects keep a run that starts before then from being handled by this object.
    deleteLater();
    disconnect(_folder, nullptr, this, nullptr);
    disconnect(&_folder->syncEngine(), nullptr, this, nullptr);

    const QString target = _folder->path() + _targetRelative;
    const QString shownName = QFileInfo(target).fileName();
    const QFileInfo targetInfo(target);
    // Only what this run downloaded is opened: a file of that name from elsewhere is not.
    if (_downloaded && _downloadError.isEmpty() && targetInfo.isFile() && !targetInfo.isSymLink()) {
        placeholderOpenerOpen(target);
        return;
    }
    qCWarning(lcPlaceholderOpener) << "The download of" << _targetRelative << "failed:" << _downloadError;
    placeholderOpenerTell(_downloadError.isEmpty()
            ? tr("%1 could not be downloaded. See the log for details.").arg(shownName)
            : tr("%1 could not be downloaded: %2").arg(shownName, _downloadError));
}

} // namespace TBK
