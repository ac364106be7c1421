// Replaces the registry's light-theme values (Themes\Personalize) with what a Linux desktop
// tells: the settings portal's colour scheme, then the darkness of the platform palette.

#include "platform/colorscheme.h"

#include <QColor>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPalette>

namespace TBK {
namespace Platform {

Q_LOGGING_CATEGORY(lcColorScheme, "pellaris.platform.colorscheme", QtInfoMsg)

namespace {

constexpr int portalTimeoutMs = 200;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalInterface = QStringLiteral("org.freedesktop.portal.Settings");

QDBusMessage schemeQuestion(const QString &method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, method);
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Nothing is started to answer a question about colours: a desktop that has a
    // portal runs it already.
    call.setAutoStartService(false);
    return call;
}

/// The portal's "color-scheme": 1 dark, 2 light; no word for no preference (0) and for a
/// value the portal does not define. ReadOne answers with the value in a variant; older
/// portals have only Read, which wraps it in one more, as does the SettingChanged news.
std::optional<bool> schemeIsDark(QVariant value)
{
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

std::optional<bool> answerIsDark(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return std::nullopt;
    }
    return schemeIsDark(reply.arguments().constFirst());
}

bool isUnknownMethod(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ErrorMessage &&
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
}

bool isTimeout(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ErrorMessage &&
        (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"));
}

} // namespace

DesktopColorScheme::DesktopColorScheme(QObject *parent)
    : QObject(parent)
{
    // Only the portal itself is listened to: the news is taken from whoever owns the
    // portal's name, not from any program on the bus.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        bus.connect(portalService, portalPath, portalInterface, QStringLiteral("SettingChanged"), this,
            SLOT(settingChanged(QString, QString, QDBusVariant)));
    }
}

std::optional<bool> DesktopColorScheme::isDark()
{
    if (_portal == Portal::Known && _portalDark) {
        return _portalDark;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (_portal == Portal::Ask && bus.isConnected()) {
        for (const auto &method : {QStringLiteral("ReadOne"), QStringLiteral("Read")}) {
            // Blocks without an event loop: nothing else runs meanwhile.
            const QDBusMessage reply = bus.call(schemeQuestion(method), QDBus::Block, portalTimeoutMs);
            if (isUnknownMethod(reply) && method != QLatin1String("Read")) {
                continue;
            }
            if (isTimeout(reply)) {
                qCInfo(lcColorScheme) << "The settings portal did not answer in time; using the palette until it does";
                askWithoutWaiting(method);
            }
            if (const auto dark = answerIsDark(reply)) {
                return dark;
            }
            break;
        }
    }
    // Without a word from the portal, a dark desktop still hands its colours to Qt through
    // the platform theme. A light palette says nothing: it is also what Qt has without any.
    if (hasDarkPlatformPalette()) {
        return true;
    }
    return std::nullopt;
}

void DesktopColorScheme::askWithoutWaiting(const QString &method)
{
    _portal = Portal::Waiting;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(schemeQuestion(method)), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher *watcher) {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (_portal != Portal::Waiting) {
            return; // the portal's news came first, and is newer
        }
        if (isUnknownMethod(reply) && method != QLatin1String("Read")) {
            askWithoutWaiting(QStringLiteral("Read"));
        } else if (reply.type() == QDBusMessage::ReplyMessage) {
            takePortalWord(answerIsDark(reply));
        } else {
            // No answer at all: the next look asks again, as at the start.
            _portal = Portal::Ask;
        }
    });
}

void DesktopColorScheme::settingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
{
    if (ns == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme")) {
        takePortalWord(schemeIsDark(value.variant()));
    }
}

void DesktopColorScheme::takePortalWord(const std::optional<bool> &dark)
{
    _portal = Portal::Known;
    _portalDark = dark;
    emit changed();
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
