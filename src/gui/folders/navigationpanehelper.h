#pragma once

#include <QObject>
#include <QTimer>

namespace TBK {

class FolderMan;

/**
 * Shows every synced folder in the file managers' sidebar: one bookmark line per folder
 * in $XDG_CONFIG_HOME/gtk-3.0/bookmarks, added once, removed when the setting is off or
 * the folder goes. Lines of the user and of other programs are never touched; the lines
 * this program wrote are remembered in its settings. Requests are coalesced by a 500 ms
 * timer; the file is replaced atomically. GUI thread only.
 */
class NavigationPaneHelper : public QObject
{
    Q_OBJECT
public:
    static constexpr int updateDelayMs = 500;
    /// A bookmarks file larger than this is left alone.
    static constexpr qint64 maxBookmarksFileSize = 1024 * 1024;

    explicit NavigationPaneHelper(FolderMan *folderMan);

    bool showInExplorerNavigationPane() const { return _showInExplorerNavigationPane; }
    void setShowInExplorerNavigationPane(bool show);
    void scheduleUpdateCloudStorageRegistry();

    static QString bookmarksFilePath();
    /// Runs a scheduled update now (tests; the timer does it otherwise).
    void updateCloudStorageRegistry();
    bool isUpdateScheduled() const { return _updateTimer.isActive(); }

private:
    FolderMan *_folderMan;
    bool _showInExplorerNavigationPane = false;
    QTimer _updateTimer;
};

} // namespace TBK
