#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <functional>

class QQmlEngine;

namespace TBK {

/**
 * Opens the file-details window of a local file, only for a file of a synced folder.
 * There is one window: a request for its file raises it and shows the asked page; one
 * for another file puts that file's window in its place. However many requests a file
 * manager sends, one window is open. It is the one owner of that window: the tray
 * controller opens it for the socket API's "share" and "activity" commands and raises it
 * when the tray icon is clicked.
 */
class FileDetailsOpener : public QObject
{
    Q_OBJECT
public:
    enum class Page { Activity = 0, Sharing = 1 };
    Q_ENUM(Page)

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
    /// False when no synced folder holds the path or the window could not be made.
    bool open(const QString &localPath, TBK::FileDetailsOpener::Page page);
    void openSharing(const QString &localPath) { open(localPath, Page::Sharing); }
    void openActivity(const QString &localPath) { open(localPath, Page::Activity); }
    /// Brings the window to the front while it shows; false when none does. A window the
    /// user closed (it is only hidden) goes here.
    bool raise();

private:
    QPointer<QQmlApplicationEngine> _engine;
    QPointer<QQuickWindow> _window;
    QString _windowPath;
};

} // namespace TBK
