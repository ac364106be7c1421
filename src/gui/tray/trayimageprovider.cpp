#include "trayimageprovider.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/trayimagesource.h"
#include "iconutils.h"
#include "networkjobs/serverimage.h"
#include "networkjobs/serverimagedecoder.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

Q_LOGGING_CATEGORY(lcTrayImageProvider, "pellaris.gui.trayimageprovider", QtInfoMsg)

namespace {
// The account whose server the URL is on, by scheme, host and port: credentials go to
// the account's own server only, never to one whose name merely starts the same way.
TBK::AccountPtr accountForUrl(const QUrl &url)
{
    const auto port = [](const QUrl &u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    TBK::AccountPtr found;
    for (const auto &state : TBK::AccountManager::instance()->accounts()) {
        const TBK::AccountPtr account = state->account();
        if (!account)
            continue;
        const QUrl accountUrl = account->url();
        if (accountUrl.scheme().compare(url.scheme(), Qt::CaseInsensitive) == 0 &&
            accountUrl.host().compare(url.host(), Qt::CaseInsensitive) == 0 && port(accountUrl) == port(url))
            found = account; // the last one wins
    }
    return found;
}

// A path with a dot segment is resolved on its way out: the request would leave the
// path that was written, as an id that was once a segment of its own would.
bool hasDotSegment(const QUrl &url)
{
    const QStringList segments = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
    return segments.contains(QLatin1String(".")) || segments.contains(QLatin1String(".."));
}
} // namespace

AsyncImageResponse::AsyncImageResponse(const QString &id, const QSize &requestedSize)
    : _requestedImageSize(requestedSize)
{
    // The engine asks from its image thread; accounts, their network access and icons
    // live on the GUI thread, where all the work of the response happens.
    if (auto *app = QCoreApplication::instance())
        moveToThread(app->thread());
    if (id.isEmpty()) {
        // Finished from the event loop: the engine connects to the response after it
        // gets it back.
        QTimer::singleShot(0, this, [this] { finishWith(QImage()); });
        return;
    }
    // The id comes exactly as it was written; one that was not written so, or changed on
    // its way, names nothing to fetch.
    if (!TBK::TrayImageSource::parse(id, &_imagePaths, &_svgRecolor)) {
        qCWarning(lcTrayImageProvider) << "Not an image id of the tray:" << id.left(200);
        QTimer::singleShot(0, this, [this] { finishWith(QImage()); });
        return;
    }
    _requestedImageSize = requestedSize;
    QTimer::singleShot(0, this, [this] { processNextImage(); });
}

AsyncImageResponse::~AsyncImageResponse()
{
    if (_reply) {
        // The aborted reply's answer must not reach a response that is going: it would try
        // the next source and report to a view that no longer waits.
        _reply->disconnect(this);
        _reply->abort();
        _reply->deleteLater();
    }
}

QQuickTextureFactory *AsyncImageResponse::textureFactory() const
{
    return QQuickTextureFactory::textureFactoryForImage(_image);
}

void AsyncImageResponse::finishWith(const QImage &image)
{
    if (_finished)
        return;
    _finished = true;
    _image = image;
    emit finished();
}

void AsyncImageResponse::processNextImage()
{
    // The sources are tried in order until one yields an image: a source that is refused
    // (not on an account's own server) or yields nothing makes way for the next, so a
    // search thumbnail hosted elsewhere leaves its fallback icon to show.
    const QSize size =
        _requestedImageSize.isValid() && !_requestedImageSize.isEmpty() ? _requestedImageSize : QSize(64, 64);
    while (_index >= 0 && _index < _imagePaths.size()) {
        QString source = _imagePaths.at(_index++);
        // Theme resources also come as URLs ("qrc:///client/..."): the same resources.
        if (source.startsWith(QLatin1String("qrc:///")))
            source = QLatin1Char(':') + source.mid(6);
        else if (source.startsWith(QLatin1String("qrc:/")))
            source = QLatin1Char(':') + source.mid(4);
        if (source.startsWith(QLatin1String(":/client"))) {
            const QImage image = QIcon(source).pixmap(size).toImage();
            if (!image.isNull()) {
                finishWith(image);
                return;
            }
            continue;
        }
        if (source.startsWith(QLatin1String(":/fileicon"))) {
            const QString path = source.mid(10);
            const QImage image = _fileIconProvider.icon(QFileInfo(path)).pixmap(size).toImage();
            if (!image.isNull()) {
                finishWith(image);
                return;
            }
            continue;
        }
        const QUrl url(source);
        const QString scheme = url.scheme();
        const bool web = scheme == QLatin1String("https") || scheme == QLatin1String("http");
        const TBK::AccountPtr account =
            url.isValid() && web && !hasDotSegment(url) ? accountForUrl(url) : TBK::AccountPtr();
        if (!account)
            continue;
        _reply = account->sendRawRequest("GET", url);
        if (!_reply)
            continue;
        QNetworkReply *reply = _reply;
        connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
            if (received > TBK::ServerImage::maxBodySize)
                reply->abort();
        });
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            reply->deleteLater();
            processNetworkReply(reply);
        });
        return;
    }
    finishWith(QImage());
}

void AsyncImageResponse::processNetworkReply(QNetworkReply *reply)
{
    if (!reply) {
        finishWith(QImage());
        return;
    }
    const QByteArray body =
        reply->error() == QNetworkReply::NoError ? reply->read(TBK::ServerImage::maxBodySize + 1) : QByteArray();
    if (body.isEmpty() || body == "[]") {
        processNextImage();
        return;
    }
    // Every server picture, drawing or not, goes through the one rule: its claimed size is
    // checked before it is decoded, and it is kept at the size QML asked for. It decodes
    // away from the GUI thread; a response that goes drops it.
    const QSize wanted =
        _requestedImageSize.isValid() && !_requestedImageSize.isEmpty() ? _requestedImageSize : QSize();
    // Only drawings take the colour: a photo keeps its own.
    const bool recolour = body.startsWith("<svg") && _svgRecolor.isValid();
    auto *decoder = new TBK::ServerImageDecoder(body, wanted, this);
    connect(decoder, &TBK::ServerImageDecoder::decoded, this, [this, recolour](const QImage &image) {
        // A body that is no picture, or one refused for its claimed size, yields nothing.
        if (image.isNull()) {
            processNextImage();
            return;
        }
        finishWith(recolour ? TBK::Ui::IconUtils::recolor(image, _svgRecolor) : image);
    });
    decoder->start();
}

namespace TBK {

QQuickImageResponse *TrayImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    return new AsyncImageResponse(id, requestedSize);
}

} // namespace TBK
