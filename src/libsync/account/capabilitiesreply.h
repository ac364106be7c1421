#pragma once

#include "vedurazerlib.h"

#include <QJsonObject>
#include <QString>

class QJsonDocument;

namespace TBK {

/// What a client needs from the server's OCS capabilities reply.
struct VEDURAZER_EXPORT CapabilitiesReply
{
    /// The "capabilities" object of the reply; empty when the reply has none.
    QJsonObject capabilities;
    /// "core" → "status" → "version"; empty when the server does not say.
    QString serverVersion;

    static CapabilitiesReply parse(const QJsonDocument &reply);
};

} // namespace TBK
