/*
 * Stands in for a chat server: it records messages posted to a conversation and tells who takes
 * part in a call. matches() admits a path, handle() picks the endpoint from its version and kind,
 * and admin() sets up the calls and reads back what was posted. Conversations need no setting up
 * for posting, whereas callState() knows only tokens given to setCallParticipants(). A mutex
 * guards the replies, the calls and the message counter.
 */
#include "chathandler.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QUrlQuery>

namespace TBK {

namespace {
DevServerReply envelope(int status, const QString &message, const QJsonValue &data)
{
    // The same number serves as HTTP status and as statuscode, for v1.php and v2.php alike.
    const bool success = status >= 200 && status < 300;
    const QJsonObject meta {{QStringLiteral("status"), success ? QStringLiteral("ok") : QStringLiteral("failure")},
        {QStringLiteral("statuscode"), status}, {QStringLiteral("message"), message}};
    return DevServerReply::json(status,
        QJsonDocument(QJsonObject {{QStringLiteral("ocs"),
                          QJsonObject {{QStringLiteral("meta"), meta}, {QStringLiteral("data"), data}}}})
            .toJson(QJsonDocument::Compact));
}

// ocs/v2.php/apps/<chattock|chirrow>/api/<version>/<chat|call>/<token>
bool isChatPath(const QStringList &s)
{
    // Requiring eight segments makes the indexes up to s[7] in handle() valid. Version and kind
    // are not checked here, so an unknown one still matches and gets the 404 of handle().
    return s.size() == 8 && s[0] == QLatin1String("ocs") &&
        (s[1] == QLatin1String("v1.php") || s[1] == QLatin1String("v2.php")) && s[2] == QLatin1String("apps") &&
        (s[3] == QLatin1String("chattock") || s[3] == QLatin1String("chirrow")) && s[4] == QLatin1String("api");
}
} // namespace

bool ChatHandler::matches(const DevServerRequest &request)
{
    return isChatPath(request.segments);
}

DevServerReply ChatHandler::handle(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    const QString &token = s[7];
    // Posting exists only under v1, while the call endpoint exists under v1 and v4, whose answers
    // differ in shape.
    if (s[5] == QLatin1String("v1") && s[6] == QLatin1String("chat")) {
        if (request.method != "POST")
            return envelope(405, QStringLiteral("Post a message"), QJsonArray());
        return postReply(request, token);
    }
    if ((s[5] == QLatin1String("v1") || s[5] == QLatin1String("v4")) && s[6] == QLatin1String("call")) {
        if (request.method != "GET")
            return envelope(405, QStringLiteral("Only the participants can be read here"), QJsonArray());
        return callState(request, token, s[5] == QLatin1String("v4"));
    }
    return envelope(404, QStringLiteral("Unknown endpoint"), QJsonArray());
}

DevServerReply ChatHandler::postReply(const DevServerRequest &request, const QString &token)
{
    // The parameters as the chat app reads them: from a JSON or form body, else the query.
    QString message, replyTo;
    const QByteArray contentType = request.header("Content-Type");
    if (contentType.startsWith("application/json")) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        message = body.value(QStringLiteral("message")).toString();
        const QJsonValue to = body.value(QStringLiteral("replyTo"));
        // A JSON client may send the id as 42 or "42"; both become the text "42". An absent value
        // becomes empty, meaning no parent.
        replyTo = to.isDouble() ? QString::number(qint64(to.toDouble())) : to.toString();
    } else if (contentType.startsWith("application/x-www-form-urlencoded")) {
        // Forms write a space as "+", which QUrlQuery leaves as it is. Replacing it before
        // decoding keeps an encoded plus intact: "a+b%2Bc" becomes "a b+c".
        QUrlQuery form(QString::fromUtf8(request.body).replace(QLatin1Char('+'), QLatin1Char(' ')));
        message = form.queryItemValue(QStringLiteral("message"), QUrl::FullyDecoded);
        replyTo = form.queryItemValue(QStringLiteral("replyTo"), QUrl::FullyDecoded);
    } else {
        message = request.query.queryItemValue(QStringLiteral("message"), QUrl::FullyDecoded);
        replyTo = request.query.queryItemValue(QStringLiteral("replyTo"), QUrl::FullyDecoded);
    }
    // Trimming serves only this test; an accepted message is recorded with its outer spaces.
    if (message.trimmed().isEmpty())
        return envelope(400, QStringLiteral("A message is needed"), QJsonArray());
    // size() counts UTF-16 units, so a character outside the basic plane counts as two.
    if (message.size() > maxMessageLength)
        return envelope(413, QStringLiteral("The message is too long"), QJsonArray());

    // Taken only after the checks, so refused messages leave no record. It spans both the append
    // and the id, which keeps the replies in the order of their ids.
    QMutexLocker lock(&_mutex);
    _replies.append({request.user, token, message, replyTo, request.target, contentType});
    const qint64 id = _nextMessageId++;
    QJsonObject data {{QStringLiteral("id"), double(id)}, {QStringLiteral("token"), token},
        {QStringLiteral("actorType"), QStringLiteral("users")}, {QStringLiteral("actorId"), request.user},
        {QStringLiteral("message"), message},
        {QStringLiteral("timestamp"), double(QDateTime::currentSecsSinceEpoch())}};
    // The parent's id is echoed as text, without looking for such a message.
    if (!replyTo.isEmpty())
        data.insert(QStringLiteral("parent"), QJsonObject {{QStringLiteral("id"), replyTo}});
    return envelope(201, QStringLiteral("Created"), data);
}

DevServerReply ChatHandler::callState(const DevServerRequest &, const QString &token, bool v4) const
{
    QMutexLocker lock(&_mutex);
    const auto it = _calls.constFind(token);
    // An unknown token is a 404, but a call set with no participants is a 200 with an empty list.
    if (it == _calls.constEnd())
        return envelope(404, QStringLiteral("Conversation not found"), QJsonArray());
    QJsonArray participants;
    for (const auto &user : *it) {
        // v4 names a participant by actorType and actorId, v1 by userId alone; the user id doubles
        // as display name in both.
        if (v4) {
            participants.append(QJsonObject {{QStringLiteral("actorType"), QStringLiteral("users")},
                {QStringLiteral("actorId"), user}, {QStringLiteral("displayName"), user}});
        } else {
            participants.append(QJsonObject {{QStringLiteral("userId"), user}, {QStringLiteral("displayName"), user}});
        }
    }
    return envelope(200, QStringLiteral("OK"), participants);
}

void ChatHandler::setCallParticipants(const QString &token, const QStringList &users)
{
    QMutexLocker lock(&_mutex);
    // Replaces the whole earlier list of this token.
    _calls.insert(token, users);
}

void ChatHandler::removeCall(const QString &token)
{
    QMutexLocker lock(&_mutex);
    _calls.remove(token);
}

QVector<ChatHandler::PostedReply> ChatHandler::replies() const
{
    QMutexLocker lock(&_mutex);
    // Returns a copy, so admin() can walk it after the lock is released.
    return _replies;
}

DevServerReply ChatHandler::admin(const DevServerRequest &request, const QJsonObject &body)
{
    const QString token = body.value(QStringLiteral("token")).toString();
    // Comes before the token check because it lists the replies of all conversations and needs no
    // token.
    if (request.method == "GET") {
        QJsonArray list;
        for (const auto &r : replies()) {
            list.append(QJsonObject {{QStringLiteral("user"), r.user}, {QStringLiteral("token"), r.token},
                {QStringLiteral("message"), r.message}, {QStringLiteral("replyTo"), r.replyTo},
                {QStringLiteral("target"), QString::fromLatin1(r.target)}});
        }
        return DevServerReply::json(
            200, QJsonDocument(QJsonObject {{QStringLiteral("replies"), list}}).toJson(QJsonDocument::Compact));
    }
    if (token.isEmpty())
        return DevServerReply::json(400, R"({"error":"a conversation token is needed"})");
    if (request.method == "DELETE") {
        removeCall(token);
        return DevServerReply::json(200, "{}");
    }
    if (request.method != "POST")
        return DevServerReply::json(405, R"({"error":"GET, POST or DELETE"})");
    QStringList users;
    // Without "participants" the list is empty: the call then exists with nobody in it, whereas
    // DELETE makes the token unknown.
    for (const auto &v : body.value(QStringLiteral("participants")).toArray())
        users.append(v.toString());
    setCallParticipants(token, users);
    return DevServerReply::json(200, "{}");
}

} // namespace TBK
