#pragma once

#include "accounts/accountstate.h"

#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QString>

namespace TBK {

/**
 * Posts one reply into a chat conversation of the chat app. The text travels in the
 * request body, never in the URL, so that it stays out of server and proxy logs.
 * Deletes itself (deferred) after the reply; its parent is the object that asked.
 */
class ChirrowReply : public QObject
{
    Q_OBJECT
public:
    ChirrowReply(AccountState *accountState, QObject *parent);

    /// Starts the request; `replyTo` is the id of the message answered (may be empty).
    void sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo);

signals:
    /// The message as the server stored it; empty after a failure.
    void replyMessageSent(QString message);

private:
    void slotReplyReceived(const QJsonDocument &json, int statusCode);

    QPointer<AccountState> _accountState; // not owned
};

} // namespace TBK
