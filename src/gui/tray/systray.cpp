#include "systray.h"

#include "config/theme.h"
#include "openexternal.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

Q_LOGGING_CATEGORY(lcSystray, "pellaris.gui.systray", QtInfoMsg)

namespace TBK {

namespace {
QPointer<Systray> trayInstance;
}

Systray *Systray::instance()
{
    if (!trayInstance) {
        // Owned by the application, so that it goes before the platform's tray host
        // connection does.
        trayInstance = new Systray;
    }
    return trayInstance;
}

Systray::Systray()
    : QSystemTrayIcon(QCoreApplication::instance())
{
    _contextMenu = std::make_unique<QMenu>();
    _contextMenu->addAction(tr("Settings"), this, &Systray::openSettings);
    _contextMenu->addAction(tr("Help"), this, &Systray::openHelp);
    _contextMenu->addSeparator();
    _contextMenu->addAction(tr("Quit %1").arg(Theme::instance()->appNameGUI()), this, &Systray::shutdown);
    setContextMenu(_contextMenu.get());
    connect(this, &QSystemTrayIcon::messageClicked, this, [this] {
        if (_updatePage.isValid())
            OpenExternal::openUrl(_updatePage);
    });
}

Systray::~Systray()
{
    setContextMenu(nullptr);
}

void Systray::setTrayEngine(QQmlApplicationEngine *parentEngine)
{
    if (_trayEngine)
        return;
    _trayEngine = new QQmlApplicationEngine(parentEngine);
    _trayEngine->addImportPath(QStringLiteral("qrc:/qml/theme"));
}

void Systray::create()
{
    if (!_trayEngine || _trayWindowSource.isEmpty() || _trayWindow)
        return;
    _trayEngine->load(_trayWindowSource);
    const auto roots = _trayEngine->rootObjects();
    for (QObject *root : roots) {
        if (auto *window = qobject_cast<QQuickWindow *>(root)) {
            _trayWindow = window;
            break;
        }
    }
    if (!_trayWindow)
        qCWarning(lcSystray) << "The tray window could not be loaded from" << _trayWindowSource;
}

void Systray::setOpen(bool open)
{
    if (_isOpen == open)
        return;
    _isOpen = open;
    emit isOpenChanged();
}

void Systray::showWindow(WindowPosition position)
{
    Q_UNUSED(position)
    if (_isOpen || !_trayWindow)
        return;
    _trayWindow->show();
    _trayWindow->raise();
    _trayWindow->requestActivate();
    setOpen(true);
}

void Systray::hideWindow()
{
    if (!_isOpen)
        return;
    if (_trayWindow)
        _trayWindow->hide();
    setOpen(false);
}

bool Systray::raiseDialogs()
{
    // File-details dialogs are owned by the tray window's QML; none open without it.
    return false;
}

void Systray::createShareDialog(const QString &localPath)
{
    emit fileDetailsRequested(localPath, QStringLiteral("sharing"));
}

void Systray::createFileActivityDialog(const QString &localPath)
{
    emit fileDetailsRequested(localPath, QStringLiteral("activity"));
}

void Systray::setToolTip(const QString &text)
{
    QSystemTrayIcon::setToolTip(QStringLiteral("%1: %2").arg(Theme::instance()->appNameGUI(), text));
    if (_toolTipText != text) {
        _toolTipText = text;
        emit toolTipTextChanged();
    }
}

void Systray::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    _updatePage.clear();
    QSystemTrayIcon::showMessage(title, message, icon, messageTimeoutMs);
}

void Systray::showUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl)
{
    const bool webPage = webUrl.scheme() == QLatin1String("https") || webUrl.scheme() == QLatin1String("http");
    _updatePage = webPage ? webUrl : QUrl();
    QSystemTrayIcon::showMessage(title, message, QSystemTrayIcon::Information, messageTimeoutMs);
}

} // namespace TBK
