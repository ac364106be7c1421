#pragma once

#include "items/syncfileitem.h"

#include <QObject>
#include <QString>

namespace TBK {

class Folder;
class FolderMan;

/**
 * Opens a virtual-file placeholder that the desktop handed to the program (a file
 * manager's double click, a second start with the file): the placeholder's synced folder
 * downloads the file, and once the first run of that folder that started after the
 * request has ended, the real file is opened with the desktop's default application.
 *
 * The placeholder must be a file (not a link) inside a synced folder after its folder's
 * path is made canonical, and known to that folder's journal as a virtual file; anything
 * else is refused. Refusals and failed downloads are told to the user.
 *
 * One object per waiting request, a child of its folder: it goes with the folder, or
 * once its run has ended. GUI thread only.
 */
class PlaceholderOpener : public QObject
{
    Q_OBJECT

public:
    /// `fileName` is a local path or a "file:" URL; `suffix` the placeholder suffix.
    /// Returns the request waiting for the folder's run; null when nothing waits (the
    /// file was opened at once, or the request was refused and the user told).
    static PlaceholderOpener *open(FolderMan *folderMan, const QString &fileName, const QString &suffix);

    /// The title of the boxes that tell the user why a file did not open.
    static QString errorTitle();

private:
    PlaceholderOpener(Folder *folder, const QString &placeholderRelative, const QString &targetRelative);

    void slotSyncStarted();
    void slotItemCompleted(const SyncFileItemPtr &item);
    void slotSyncFinished();

    Folder *_folder;
    QString _placeholderRelative;
    QString _targetRelative;
    bool _runStarted = false;
    bool _downloaded = false;
    bool _finished = false;
    QString _downloadError;
};

} // namespace TBK
