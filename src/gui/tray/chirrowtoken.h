#pragma once

#include <QRegularExpression>
#include <QString>

namespace TBK {

/// Whether `token`, a chat conversation token from a server notification, may become one
/// segment of a request path: letters, digits, "-" and "_" only, so that it can never
/// name another endpoint ("..", "/", "?" ...).
inline bool isValidConversationToken(const QString &token)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    return pattern.match(token).hasMatch();
}

} // namespace TBK
