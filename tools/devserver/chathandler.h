#pragma once

#include "devserverexchange.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <QVector>

namespace TBK {

/**
 * The chat app, as far as the tray uses it: replies posted into a conversation and the
 * participants of a running call. Its app id (and OCS path) is "chattock"; its name in
 * texts is "Chirrow", and the OCS path answers under that name too. Replies are kept
 * with the address they were sent to, so that tests can see where the text travelled.
 * Thread-safe; the server owns one.
 */
class ChatHandler
{
public:
    struct PostedReply
    {
        QString user;
        QString token;
        QString message;
        QString replyTo;
        QByteArray target; // the request target as sent
        QByteArray contentType;
    };

    static bool matches(const DevServerRequest &request);
    DevServerReply handle(const DevServerRequest &request);

    /// The users in the call of conversation `token`; an empty list is a call everyone left.
    void setCallParticipants(const QString &token, const QStringList &users);
    void removeCall(const QString &token);
    QVector<PostedReply> replies() const;

    /// The control interface: POST {"token", "participants": [...]} sets a call's
    /// participants, DELETE {"token"} ends it, GET lists the replies received.
    DevServerReply admin(const DevServerRequest &request, const QJsonObject &body);

    /// Characters of one chat message at most.
    static constexpr int maxMessageLength = 32000;

private:
    DevServerReply postReply(const DevServerRequest &request, const QString &token);
    DevServerReply callState(const DevServerRequest &request, const QString &token, bool v4) const;

    mutable QMutex _mutex;
    QHash<QString, QStringList> _calls; // participants by conversation token
    QVector<PostedReply> _replies;
    qint64 _nextMessageId = 1;
};

} // namespace TBK
