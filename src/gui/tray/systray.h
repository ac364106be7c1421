#pragma once

#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QUrl>

#include <memory>

class QMenu;

namespace TBK {

/**
 * The tray icon: a StatusNotifierItem where the desktop has a host for one, Qt's XEmbed
 * icon otherwise. Balloon messages reach the desktop's notification service through it.
 *
 * It owns the tray's QML engine (a child of the engine the GUI controller hands in) and
 * the tray window loaded into it; until a tray window is set, its context menu offers
 * settings, help and quitting. One per process (`instance`); GUI thread only.
 */
class Systray : public QSystemTrayIcon
{
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(QString toolTipText READ toolTipText NOTIFY toolTipTextChanged)

public:
    enum class WindowPosition { Default, Center };
    Q_ENUM(WindowPosition)

    static Systray *instance();
    ~Systray() override;

    void setTrayEngine(QQmlApplicationEngine *parentEngine);
    QQmlApplicationEngine *trayEngine() const { return _trayEngine; }
    /// The QML file of the tray window; `create` loads it.
    void setTrayWindowSource(const QUrl &source) { _trayWindowSource = source; }
    void create();

    bool isOpen() const { return _isOpen; }
    Q_INVOKABLE void showWindow(TBK::Systray::WindowPosition position = WindowPosition::Default);
    Q_INVOKABLE void hideWindow();
    bool raiseDialogs();
    void createShareDialog(const QString &localPath);
    void createFileActivityDialog(const QString &localPath);

    /// Shows "<application name>: <text>".
    void setToolTip(const QString &text);
    /// The text last given to `setToolTip`, without the application name.
    QString toolTipText() const { return _toolTipText; }

    /// An update balloon; clicking it opens `webUrl` (a web page only) in the browser.
    void showUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl);

public Q_SLOTS:
    void showMessage(
        const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information);

signals:
    void openAccountWizard();
    void openSettings();
    void openHelp();
    void shutdown();
    void showErrorMessageDialog(const QString &error);
    void isOpenChanged();
    void toolTipTextChanged();
    /// A dialog of a file's details was asked for; `page` is "sharing" or "activity".
    void fileDetailsRequested(const QString &localPath, const QString &page);

private:
    Systray();
    void setOpen(bool open);

    static constexpr int messageTimeoutMs = 10000;

    QPointer<QQmlApplicationEngine> _trayEngine;
    QPointer<QQuickWindow> _trayWindow;
    QUrl _trayWindowSource;
    std::unique_ptr<QMenu> _contextMenu;
    QString _toolTipText;
    QUrl _updatePage; // opened when the last balloon, an update's, is clicked
    bool _isOpen = false;
};

} // namespace TBK
