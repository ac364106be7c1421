#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <functional>

class QQmlEngine;

namespace TBK {

class Folder;

/**
 * Opens the file-details window of a local file, only for a file of a synced folder.
 * There is one window: a request for its file raises it and shows the asked page; one
 * for another file puts that file's window in its place, and one that comes after the
 * user closed the window makes a new window. However many requests a file manager sends,
 * one window is open. It is the one owner of that window: the tray
 * controller opens it for the socket API's "share" and "activity" commands and raises it
 * when the tray icon is clicked.
 *
 * A window just made is still being made until no request has come for
 * `settleMs`: the requests for other files that come meanwhile are not served one by
 * one, only the last of them is, then. A file manager that asks for hundreds of files
 * at once so gets a window or two made, not one for each file with its server requests.
 */
class FileDetailsOpener : public QObject
{
    Q_OBJECT
public:
    enum class Page { Activity = 0, Sharing = 1 };
    Q_ENUM(Page)

    /// How long a request must be the last for its window to be made after another.
    static constexpr int settleMs = 300;

    explicit FileDetailsOpener(QObject *parent = nullptr);
    ~FileDetailsOpener() override;

    /// Registers the window's back-ends in the program's QML module (once per process);
    /// part of TamberlyGui::registerQmlTypes, the program's one registration point.
    static void registerQmlTypes();
    /// The window's QML, compiled into the library.
    static void initResources();
    /// Prepares each engine of the windows before the first window loads; the tray sets
    /// it to add its image providers (avatars, share-type and button icons), which live
    /// above this folder.
    static void setEngineSetup(std::function<void(QQmlEngine *)> setup);

    /// The open window of @p localPath, if any.
    QQuickWindow *window(const QString &localPath) const;
    /// The window, whichever file it shows; null when none was opened.
    QQuickWindow *window() const { return _window; }
    QQmlApplicationEngine *engine() const { return _engine; }

public slots:
    /// False when no synced folder holds the path or the window could not be made. True
    /// also for a request kept while another window is being made (see the class).
    bool open(const QString &localPath, TBK::FileDetailsOpener::Page page);
    void openSharing(const QString &localPath) { open(localPath, Page::Sharing); }
    void openActivity(const QString &localPath) { open(localPath, Page::Activity); }
    /// Brings the window to the front while it shows; false when none does. A window the
    /// user closed (it is only hidden) goes here.
    bool raise();

private:
    /// Shows @p page of the window of @p path (a file of @p folder), making the window
    /// when there is none of that file.
    bool show(const QString &path, Page page, Folder *folder);
    /// The last request kept while a window was being made, now that it is made.
    void servePending();
    void discardWindow();

    QPointer<QQmlApplicationEngine> _engine;
    QPointer<QQuickWindow> _window;
    QString _windowPath;
    /// Runs while the window just made is being made (see the class).
    QTimer _settling;
    /// The last request that came while a window was being made; empty path when none.
    QString _pendingPath;
    Page _pendingPage = Page::Activity;
};

} // namespace TBK
