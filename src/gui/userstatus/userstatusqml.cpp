/*
 * Registers the dialog's C++ types with QML and names the addresses of its two QML pages, which
 * lie in the compiled-in userstatus resource.
 */
#include "userstatus/userstatusqml.h"

#include "userstatus/emoji.h"
#include "userstatus/emojimodel.h"
#include "userstatus/userstatusselectormodel.h"

#include <QQmlEngine>
#include <QtQml>

// Q_INIT_RESOURCE must be used outside of a namespace.
static void initUserStatusResource()
{
    Q_INIT_RESOURCE(userstatus);
}

namespace TBK {
namespace UserStatusQml {

void registerTypes(const char *uri)
{
    // The static's initialiser runs once, even with concurrent callers, so the first `uri` wins
    // and a later call with another one registers nothing.
    static const bool done = [uri] {
        initUserStatusResource();
        Emoji::registerMetaType();
        qRegisterMetaType<UserStatus>("TBK::UserStatus");
        qRegisterMetaType<QVector<UserStatus>>("QVector<TBK::UserStatus>");
        qRegisterMetaType<UserStatusSelectorModel::ClearStageType>("TBK::UserStatusSelectorModel::ClearStageType");
        qmlRegisterType<UserStatusSelectorModel>(uri, 1, 0, "UserStatusSelectorModel");
        // QML can read the enum but not create the object; the text is the error shown if it
        // tries.
        qmlRegisterUncreatableMetaObject(
            UserStatus::staticMetaObject, uri, 1, 0, "UserStatus", QStringLiteral("Access to Status enum"));
        qmlRegisterType<EmojiModel>(uri, 1, 0, "EmojiModel");
        return true;
    }();
    Q_UNUSED(done)
}

QUrl selectorPageUrl()
{
    // Resolves only once registerTypes has initialised the resource.
    return QUrl(QStringLiteral("qrc:/qml/userstatus/UserStatusSelectorPage.qml"));
}

QUrl emojiPickerUrl()
{
    return QUrl(QStringLiteral("qrc:/qml/userstatus/EmojiPicker.qml"));
}

} // namespace UserStatusQml
} // namespace TBK
