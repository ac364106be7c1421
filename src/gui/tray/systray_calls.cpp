/*
 * Rings for an incoming call by opening a QML dialog in the tray's engine. `createCallDialog`
 * copies the activity into plain maps and a list, which QML can read by key, and hands them to
 * CallNotificationDialog.qml as initial properties. The ids kept in `_callsAlreadyNotified` stop a
 * notification from ringing twice, and the tray engine has to be set before a call can ring.
 */
#include "systray.h"

#include "utility.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QVariantList>
#include <QVariantMap>

Q_DECLARE_LOGGING_CATEGORY(lcSystray)

namespace TBK {

void Systray::createCallDialog(const Activity &callNotification, const AccountStatePtr accountState)
{
    qCDebug(lcSystray) << "Starting a new call dialog for notification with id: " << callNotification.id
                       << "with text: " << callNotification.subject;
    // Without an engine the id stays unrecorded, so the same notification can still ring once an
    // engine is set.
    if (!_trayEngine || _callsAlreadyNotified.contains(callNotification.id))
        return;

    const ChirrowNotificationData &chat = callNotification.chirrowNotificationData;
    const QVariantMap chatData {
        {QStringLiteral("conversationToken"), chat.conversationToken},
        {QStringLiteral("messageId"), chat.messageId},
        {QStringLiteral("messageSent"), chat.messageSent},
        {QStringLiteral("userAvatar"), chat.userAvatarImageSource()},
    };
    // An activity without links gives the dialog an empty list, not a missing property.
    QVariantList links;
    for (const auto &link : callNotification.links) {
        links.append(QVariantMap {
            {QStringLiteral("imageSource"), link.imageSource},
            {QStringLiteral("imageSourceHovered"), link.imageSourceHovered},
            {QStringLiteral("label"), Utility::withoutBidiControls(link.label)},
            {QStringLiteral("link"), link.link},
            {QStringLiteral("primary"), link.primary},
            {QStringLiteral("verb"), QString::fromUtf8(link.verb)},
        });
    }
    const QVariantMap properties {
        {QStringLiteral("accountState"), QVariant::fromValue<AccountState *>(accountState.data())},
        {QStringLiteral("chirrowNotificationData"), chatData},
        {QStringLiteral("links"), links},
        {QStringLiteral("subject"), Utility::withoutBidiControls(callNotification.subject)},
        {QStringLiteral("link"), callNotification.link.toString()},
    };

    QQmlComponent component(_trayEngine, QUrl(QStringLiteral("qrc:/qml/tray/CallNotificationDialog.qml")));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // The dialog removes itself through destroyDialog; the engine does not own it.
    QObject *dialog = component.createWithInitialProperties(properties);
    if (!dialog) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // Recorded last: when loading the component or creating the dialog fails, the returns above
    // leave the id free and a later call tries again.
    _callsAlreadyNotified.insert(callNotification.id);
}

} // namespace TBK
