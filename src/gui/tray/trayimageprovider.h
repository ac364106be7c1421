#pragma once

#include <QColor>
#include <QFileIconProvider>
#include <QImage>
#include <QPointer>
#include <QQuickAsyncImageProvider>
#include <QQuickImageResponse>
#include <QStringList>

class QNetworkReply;

/**
 * One request of the tray image provider: the first of its ";"-separated sources that
 * yields an image (a theme resource, a file-type icon, or an icon on an account's own
 * server), recoloured when the id ends in a colour. Ends exactly once, with a null
 * image when no source yields one.
 */
class AsyncImageResponse : public QQuickImageResponse
{
    Q_OBJECT

public:
    AsyncImageResponse(const QString &id, const QSize &requestedSize);
    ~AsyncImageResponse() override;
    QQuickTextureFactory *textureFactory() const override;

private:
    void processNextImage();
    void processNetworkReply(QNetworkReply *reply);
    void finishWith(const QImage &image);

    QImage _image;
    QStringList _imagePaths;
    QSize _requestedImageSize;
    QColor _svgRecolor;
    QFileIconProvider _fileIconProvider;
    int _index = 0;
    bool _finished = false;
    QPointer<QNetworkReply> _reply;
};

namespace TBK {

/// "image://tray-image-provider/<source>[;<source>...][/<colour>]", as TrayImageSource writes it.
class TrayImageProvider : public QQuickAsyncImageProvider
{
public:
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;
};

} // namespace TBK
