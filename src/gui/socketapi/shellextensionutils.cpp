/*
 * Names the shell extensions' local socket, stamps the protocol version into outgoing JSON
 * messages and checks that same entry in received ones.
 */
#include "socketapi/shellextensionutils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

namespace VfsShellExtensions {

Q_LOGGING_CATEGORY(lcShellExtensionUtils, "pellaris.gui.shellextensionutils", QtInfoMsg)

QString localServerName()
{
    return QStringLiteral("Dravik Derod:VfsShellExtensionsServer");
}

QByteArray Protocol::buildMessage(const QVariantMap &message)
{
    QVariantMap copy = message;
    // insert() replaces, so a version the caller already set is overwritten.
    copy.insert(versionKey, version);
    return QJsonDocument(QJsonObject::fromVariantMap(copy)).toJson(QJsonDocument::Compact);
}

bool Protocol::validateProtocolVersion(const QVariantMap &message)
{
    const QVariant received = message.value(versionKey);
    // A missing key gives an invalid QVariant, which differs from the version string and is
    // refused too.
    if (received != QVariant(version)) {
        qCWarning(lcShellExtensionUtils) << "Invalid shell extensions IPC protocol: " << received << " vs " << version;
        return false;
    }
    return true;
}

} // namespace VfsShellExtensions
