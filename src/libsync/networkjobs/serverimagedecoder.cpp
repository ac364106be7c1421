#include "networkjobs/serverimagedecoder.h"

#include "networkjobs/serverimage.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <utility>

namespace TBK {

namespace {

// The pictures' pool, made with the first picture as a child of the application object:
// it is destroyed before the platform plug-in that drawings' text may use, and waits
// then for the pictures being decoded (each within the rule's bounds). Only the
// application's thread makes decoders, so only that thread reaches this.
QThreadPool *picturePool()
{
    static QPointer<QThreadPool> pool;
    if (!pool) {
        auto *app = QCoreApplication::instance();
        Q_ASSERT(app && QThread::currentThread() == app->thread());
        pool = new QThreadPool(app);
        pool->setMaxThreadCount(ServerImageDecoder::maxDecodingAtOnce);
        // Pictures still waiting at a quit would hold the end of the program.
        QObject::connect(app, &QCoreApplication::aboutToQuit, pool, [] { pool->clear(); });
    }
    return pool;
}

} // namespace

ServerImageDecoder::ServerImageDecoder(const QByteArray &body, const QSize &fitInto, QObject *parent)
    : QObject(parent)
    , _body(body)
    , _fitInto(fitInto)
{
    connect(&_watcher, &QFutureWatcherBase::finished, this, [this] {
        const QImage image = _watcher.future().resultCount() > 0 ? _watcher.result() : QImage();
        deleteLater();
        emit decoded(image);
    });
}

ServerImageDecoder::~ServerImageDecoder()
{
    *_dropped = true;
}

void ServerImageDecoder::start()
{
    // The task holds its own share of the bytes (shared, never written) and of the flag:
    // it may outlive this object.
    _watcher.setFuture(
        QtConcurrent::run(picturePool(), [body = std::exchange(_body, {}), fitInto = _fitInto, dropped = _dropped] {
            return *dropped ? QImage() : ServerImage::decode(body, fitInto);
        }));
}

} // namespace TBK
