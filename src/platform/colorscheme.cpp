// Replaces the registry's light-theme values (Themes\Personalize) with what a Linux desktop
// tells: the settings portal's colour scheme, then the darkness of the platform palette.

#include "platform/colorscheme.h"

#include <QColor>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPalette>

namespace TBK {
namespace Platform {

Q_LOGGING_CATEGORY(lcColorScheme, "pellaris.platform.colorscheme", QtInfoMsg)

namespace {

constexpr int portalTimeoutMs = 200;

/// The portal's "color-scheme": 1 dark, 2 light; no word for no preference (0), for a
/// value the portal does not define, and without a bus or a portal.
std::optional<bool> portalSaysDark(bool *timedOut)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return std::nullopt;
    }
    // ReadOne answers with the value in a variant; older portals have only Read, which
    // wraps it in one more.
    for (const auto &method : {QStringLiteral("ReadOne"), QStringLiteral("Read")}) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
            QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.portal.Settings"),
            method);
        call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
        // Nothing is started to answer a question about colours: a desktop that has a
        // portal runs it already.
        call.setAutoStartService(false);
        // Blocks without an event loop: nothing else runs meanwhile.
        const QDBusMessage reply = bus.call(call, QDBus::Block, portalTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const QString error = reply.errorName();
            if (error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") && method != QLatin1String("Read")) {
                continue;
            }
            if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                error == QLatin1String("org.freedesktop.DBus.Error.Timeout")) {
                qCInfo(lcColorScheme) << "The settings portal did not answer in time; using the palette";
                *timedOut = true;
            }
            return std::nullopt;
        }
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            return std::nullopt;
        }
        QVariant value = reply.arguments().constFirst();
        for (int depth = 0; depth < 2 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth) {
            value = qvariant_cast<QDBusVariant>(value).variant();
        }
        if (value.userType() != QMetaType::UInt) {
            return std::nullopt;
        }
        switch (value.toUInt()) {
        case 1:
            return true;
        case 2:
            return false;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<bool> desktopIsDark(bool *portalUnresponsive)
{
    if (!*portalUnresponsive) {
        if (const auto dark = portalSaysDark(portalUnresponsive)) {
            return dark;
        }
    }
    // Without a word from the portal, a dark desktop still hands its colours to Qt through
    // the platform theme. A light palette says nothing: it is also what Qt has without any.
    if (hasDarkPlatformPalette()) {
        return true;
    }
    return std::nullopt;
}

bool hasDarkPlatformPalette()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) &&
        colorDarkness(QGuiApplication::palette().color(QPalette::Window)) > 0.5;
}

double colorDarkness(const QColor &color)
{
    return 1.0 - (0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue()) / 255.0;
}

} // namespace Platform
} // namespace TBK
