/*
 * Acts on registered tray items as a desktop's tray host does: an index into the watcher's list
 * gives the item's bus name, and a blocking D-Bus call goes to that item. An index past the end or
 * a failed call gives false or a null image; a negative index is not checked for.
 */
#include "faketrayhost.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QtEndian>

namespace TBK::GuiTest {

namespace {
// How long a call to the program's tray item may take on a loaded machine.
constexpr int answerMs = 60000;
} // namespace

bool FakeStatusNotifierWatcher::activate(int index)
{
    const QStringList items = registeredStatusNotifierItems();
    if (index >= items.size())
        return false;
    auto call = QDBusMessage::createMethodCall(items.at(index), QStringLiteral("/StatusNotifierItem"),
        QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
    call.setArguments({0, 0});
    return _served.bus().call(call, QDBus::Block, answerMs).type() == QDBusMessage::ReplyMessage;
}

QImage FakeStatusNotifierWatcher::iconOf(int index)
{
    const QStringList items = registeredStatusNotifierItems();
    if (index >= items.size())
        return {};
    auto call = QDBusMessage::createMethodCall(items.at(index), QStringLiteral("/StatusNotifierItem"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call.setArguments({QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("IconPixmap")});
    const QDBusMessage reply = _served.bus().call(call, QDBus::Block, answerMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // The reply's variant holds the array of (width, height, bytes) structures still undecoded, so
    // it is read step by step.
    const auto pixmaps = reply.arguments().constFirst().value<QDBusVariant>().variant().value<QDBusArgument>();
    QImage largest;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray argb; // ARGB32 in network byte order
        pixmaps.beginStructure();
        pixmaps >> width >> height >> argb;
        pixmaps.endStructure();
        // A 22 by 22 picture must bring 22 * 22 * 4 = 1936 bytes. The structure is already closed
        // here, so skipping one leaves the array at its next entry.
        if (width <= largest.width() || height <= 0 || argb.size() != width * height * 4)
            continue;
        QImage image(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y) {
            // At width 22, pixel (1, 2) starts at byte 4 * (2 * 22 + 1) = 180.
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, qFromBigEndian<quint32>(argb.constData() + 4 * (y * width + x)));
        }
        largest = image;
    }
    pixmaps.endArray();
    return largest;
}

} // namespace TBK::GuiTest
