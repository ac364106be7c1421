/*
 * Decides whether notification bodies must be escaped and prepares their text. The first
 * currentFormat() call sends the capability question through refresh() and does not wait; the
 * answer settles the shared state that later calls read. A generation counter ties each answer to
 * its question, so an outdated one cannot overwrite newer state.
 */
#include "notificationbody.h"

#include "utility.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QStringList>

namespace TBK {

Q_LOGGING_CATEGORY(lcNotificationBody, "pellaris.gui.notificationbody", QtInfoMsg)

namespace {
const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
constexpr int answerTimeoutMs = 2000;

// Asking keeps currentFormat() from sending another question while one is under way; until the
// answer it reads as Markup.
enum class Known { Unknown, Asking, Plain, Markup };
Known &known()
{
    static Known value = Known::Unknown;
    return value;
}
quint64 &generation()
{
    static quint64 value = 0;
    return value;
}

// Runs onReply with the answer to call, unless a later question or a reset came first.
template<typename Reply, typename OnReply> void ask(QDBusConnection &bus, const QDBusMessage &call, OnReply onReply)
{
    // If a question is asked at generation 1 and refresh() raises it to 2, the first answer
    // compares 1 with 2 and is dropped.
    const quint64 asked = generation();
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, answerTimeoutMs));
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher, [asked, onReply](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            if (asked == generation())
                onReply(QDBusPendingReply<Reply>(*w));
        });
}

void askCapabilities(QDBusConnection bus)
{
    auto call = QDBusMessage::createMethodCall(notificationsService, QStringLiteral("/org/freedesktop/Notifications"),
        notificationsService, QStringLiteral("GetCapabilities"));
    ask<QStringList>(bus, call, [](const QDBusPendingReply<QStringList> &reply) {
        if (reply.isError()) {
            // No answer: stay on the escaped side.
            qCInfo(lcNotificationBody) << "The notification service did not say what it shows:"
                                       << reply.error().message();
            known() = Known::Markup;
            return;
        }
        known() = reply.value().contains(QStringLiteral("body-markup")) ? Known::Markup : Known::Plain;
    });
}
} // namespace

QString NotificationBody::text(const QString &body, Format format)
{
    // A file name's right-to-left override would turn "\u202Egnp.exe" into "exe.png".
    const QString shown = Utility::withoutBidiControls(body);
    // For markup, "<b>" becomes "&lt;b&gt;" and is shown as typed.
    return format == Format::Markup ? shown.toHtmlEscaped() : shown;
}

NotificationBody::Format NotificationBody::currentFormat()
{
    if (known() == Known::Unknown)
        refresh();
    return known() == Known::Plain ? Format::Plain : Format::Markup;
}

bool NotificationBody::formatKnown()
{
    // A failed question counts as known too, because its handler settles on Markup.
    return known() == Known::Plain || known() == Known::Markup;
}

void NotificationBody::refresh()
{
    // Raised before the bus is checked, so that an answer still on its way is void even if the bus
    // is gone.
    ++generation();
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // No bus, no service: only Qt's own balloon can show anything.
        known() = Known::Plain;
        return;
    }
    known() = Known::Asking;
    askCapabilities(bus);
}

void NotificationBody::resetForTesting()
{
    known() = Known::Unknown;
    // Without this a pending answer could fill in the state just cleared.
    ++generation();
}

} // namespace TBK
