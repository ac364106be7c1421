#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <QSize>

#include <atomic>
#include <memory>

namespace TBK {

/// One picture from a server decoded by the picture rule (ServerImage::decode) away from
/// the thread that asks for it. What a picture costs, up to the rule's bounds (most of a
/// second for the largest), never holds the GUI thread: the socket
/// API and the windows keep answering whatever the server sends.
///
/// The pictures have a thread pool of their own, beside the few threads the program
/// otherwise has: `maxDecodingAtOnce` pictures decode at a time, so that what decoders
/// hold stays bounded and the other cores stay free; the rest wait their turn. The pool
/// goes with the application object, after the pictures still waiting are dropped at
/// its quit. A decoding thread reads only the picture's bytes and makes its image, scaled
/// to what is shown; only that image comes back, by a queued call.
///
/// Emits `decoded` exactly once, on the application's thread, then deletes itself; at a
/// quit, a picture still waiting is dropped unreported. Deleted before that (with its
/// parent, for one), it emits nothing, and a picture whose turn has not come is never
/// decoded.
class VEDURAZER_EXPORT ServerImageDecoder : public QObject
{
    Q_OBJECT
public:
    /// The most pictures decoded at once, in the whole program.
    static constexpr int maxDecodingAtOnce = 2;

    /// @p body and @p fitInto as ServerImage::decode() takes them.
    ServerImageDecoder(const QByteArray &body, const QSize &fitInto, QObject *parent);
    ~ServerImageDecoder() override;

    /// Queues the picture. Called once, on the application object's thread.
    void start();

signals:
    /// The picture as ServerImage::decode() gives it: null when it was refused.
    void decoded(const QImage &image);

private:
    QByteArray _body;
    QSize _fitInto;
    QFutureWatcher<QImage> _watcher;
    // Set when this object goes: a picture still waiting is then not decoded.
    std::shared_ptr<std::atomic<bool>> _dropped = std::make_shared<std::atomic<bool>>(false);
};

} // namespace TBK
