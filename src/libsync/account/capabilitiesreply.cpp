/*
 * Walks the nested JSON of a capabilities reply down to the two values a client keeps.
 */
#include "account/capabilitiesreply.h"

#include <QJsonDocument>

namespace TBK {

CapabilitiesReply CapabilitiesReply::parse(const QJsonDocument &reply)
{
    // A missing or non-object level gives an empty object, so the chain needs no checks.
    const auto child = [](const QJsonObject &object, const char *key) {
        return object.value(QLatin1String(key)).toObject();
    };
    CapabilitiesReply result;
    result.capabilities = child(child(child(reply.object(), "ocs"), "data"), "capabilities");
    result.serverVersion =
        child(child(result.capabilities, "core"), "status").value(QStringLiteral("version")).toString();
    return result;
}

} // namespace TBK
