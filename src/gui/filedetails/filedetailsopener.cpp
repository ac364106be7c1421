#include "filedetails/filedetailsopener.h"

#include "accounts/accountstate.h"
#include "base/qmlmodule.h"
#include "filedetails/datefieldbackend.h"
#include "filedetails/filedetails.h"
#include "filedetails/filetagmodel.h"
#include "filedetails/shareemodel.h"
#include "filedetails/sharemodel.h"
#include "filedetails/sortedsharemodel.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "sharing/sharee.h"

#include <QDir>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QtQml>

#include <utility>

// Q_INIT_RESOURCE must be used outside of a namespace.
static void initFileDetailsResource()
{
    Q_INIT_RESOURCE(filedetails);
}

namespace TBK {

Q_LOGGING_CATEGORY(lcFileDetailsOpener, "pellaris.gui.filedetails.opener", QtInfoMsg)

namespace {
const QUrl windowUrl(QStringLiteral("qrc:/qml/filedetails/FileDetailsWindow.qml"));

std::function<void(QQmlEngine *)> &engineSetup()
{
    static std::function<void(QQmlEngine *)> setup;
    return setup;
}
} // namespace

FileDetailsOpener::FileDetailsOpener(QObject *parent)
    : QObject(parent)
{
    // Its QML types are the program's: TamberlyGui::registerQmlTypes registers them.
    initResources();
    _settling.setSingleShot(true);
    _settling.setInterval(settleMs);
    connect(&_settling, &QTimer::timeout, this, &FileDetailsOpener::servePending);
}

FileDetailsOpener::~FileDetailsOpener()
{
    delete _window.data();
    delete _engine.data();
}

void FileDetailsOpener::initResources()
{
    static const bool done = (initFileDetailsResource(), true);
    Q_UNUSED(done);
}

void FileDetailsOpener::setEngineSetup(std::function<void(QQmlEngine *)> setup)
{
    engineSetup() = std::move(setup);
}

void FileDetailsOpener::registerQmlTypes()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    const char *uri = qmlModuleUri;
    qRegisterMetaType<SharePtr>("SharePtr");
    qRegisterMetaType<SharePtr>("TBK::SharePtr");
    qRegisterMetaType<ShareePtr>("ShareePtr");
    qRegisterMetaType<ShareePtr>("TBK::ShareePtr");
    qRegisterMetaType<ShareModel::SharePermissionsMode>("TBK::ShareModel::SharePermissionsMode");
    qRegisterMetaType<ShareModel::SharePermissionsMode>();
    qRegisterMetaType<AccountState *>("TBK::AccountState*");
    qRegisterMetaType<FileTagModel *>("TBK::FileTagModel*");
    qmlRegisterType<FileDetails>(uri, 1, 0, "FileDetails");
    qmlRegisterType<ShareModel>(uri, 1, 0, "ShareModel");
    qmlRegisterType<ShareeModel>(uri, 1, 0, "ShareeModel");
    qmlRegisterType<SortedShareModel>(uri, 1, 0, "SortedShareModel");
    qmlRegisterType<Quick::DateFieldBackend>(uri, 1, 0, "DateFieldBackend");
    qmlRegisterUncreatableType<FileTagModel>(uri, 1, 0, "FileTagModel", QStringLiteral("Made by FileDetails"));
    qmlRegisterUncreatableMetaObject(
        Sharee::staticMetaObject, uri, 1, 0, "Sharee", QStringLiteral("Access to Type enum"));
    qmlRegisterUncreatableType<FileDetailsOpener>(
        uri, 1, 0, "FileDetailsOpener", QStringLiteral("Access to Page enum"));
}

QQuickWindow *FileDetailsOpener::window(const QString &localPath) const
{
    return _window && _windowPath == QDir::cleanPath(localPath) ? _window.data() : nullptr;
}

bool FileDetailsOpener::raise()
{
    if (!_window)
        return false;
    if (!_window->isVisible()) {
        discardWindow();
        return false;
    }
    _window->show();
    _window->raise();
    _window->requestActivate();
    return true;
}

void FileDetailsOpener::discardWindow()
{
    // Later: the request may come from inside the window's own scene (or the click that
    // closed it may still be on its way).
    _window->hide();
    _window->deleteLater();
    _window.clear();
}

bool FileDetailsOpener::open(const QString &localPath, Page page)
{
    const QString path = QDir::cleanPath(localPath);
    // A window the user closed is only hidden: it goes at the next request, whatever the
    // file, and a file asked for again gets a new window on its first page, not the pages
    // it was left with.
    if (_window && !_window->isVisible())
        discardWindow();
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folderForPath(path) : nullptr;
    if (!folder || !folder->accountState()) {
        qCWarning(lcFileDetailsOpener) << "Could not open file details dialog for" << path
                                       << "no responsible folder found";
        return false;
    }
    if (window(path)) {
        // Nothing to make: the last request is this one.
        _pendingPath.clear();
    } else if (_settling.isActive()) {
        // A window is being made: this request replaces the one kept before, and the
        // window waits until the requests stop.
        _pendingPath = path;
        _pendingPage = page;
        _settling.start();
        return true;
    }
    return show(path, page, folder);
}

void FileDetailsOpener::servePending()
{
    const QString path = std::exchange(_pendingPath, QString());
    if (!path.isEmpty() && !open(path, _pendingPage)) {
        qCWarning(lcFileDetailsOpener) << "The file details window asked for last could not be opened for" << path;
    }
}

bool FileDetailsOpener::show(const QString &path, Page page, Folder *folder)
{
    QQuickWindow *window = this->window(path);
    if (window) {
        qCDebug(lcFileDetailsOpener) << "Raising the file details dialog of" << path;
    } else {
        qCDebug(lcFileDetailsOpener) << "Opening new file details dialog for " << path;
        // The window of another file goes, so that requests for many files never leave
        // more than one behind.
        if (_window)
            discardWindow();
        if (!_engine) {
            _engine = new QQmlApplicationEngine;
            if (engineSetup())
                engineSetup()(_engine);
        }
        QQmlComponent component(_engine, windowUrl);
        if (component.isError()) {
            // Creating an object of a broken component would crash in Qt 5.15.
            qCWarning(lcFileDetailsOpener) << "The file details window could not be made:" << component.errorString();
            return false;
        }
        QObject *object = component.createWithInitialProperties(
            {{QStringLiteral("accountState"), QVariant::fromValue(folder->accountState())},
                {QStringLiteral("localPath"), path}});
        window = qobject_cast<QQuickWindow *>(object);
        if (!window) {
            qCWarning(lcFileDetailsOpener) << "The file details window could not be made:" << component.errorString();
            delete object;
            return false;
        }
        _window = window;
        _windowPath = path;
        _settling.start();
    }
    QMetaObject::invokeMethod(window, "showPage", Q_ARG(QVariant, int(page)));
    window->show();
    window->raise();
    window->requestActivate();
    return true;
}

} // namespace TBK
