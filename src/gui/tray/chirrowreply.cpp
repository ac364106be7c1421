/*
 * Sends one chat reply per object: sendReplyMessage() checks the account and the token and posts a
 * JSON body, and slotReplyReceived() turns the answer into replyMessageSent(). Both ways out emit
 * that signal once and then call deleteLater(), so an object serves a single call and must not be
 * used after the signal.
 */
#include "tray/chirrowreply.h"

#include "accounts/accountstate.h"
#include "networkjobs/jsonapijob.h"
#include "tray/chirrowtoken.h"

#include <QJsonObject>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcChirrowReply, "pellaris.gui.chirrowreply", QtInfoMsg)

ChirrowReply::ChirrowReply(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{ }

void ChirrowReply::sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo)
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // The token becomes a path segment: one from a broken server could name another endpoint.
    if (!account || !isValidConversationToken(conversationToken)) {
        qCWarning(lcChirrowReply) << "Cannot send a reply without an account or a conversation";
        // Queued, so that the signal comes after this call has returned, just as a network answer
        // would; a caller may therefore connect after calling.
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit replyMessageSent(QString());
                deleteLater();
            },
            Qt::QueuedConnection);
        return;
    }
    const QString path = QStringLiteral("ocs/v2.php/apps/chattock/api/v1/chat/%1").arg(conversationToken);
    auto *job = new JsonApiJob(account, path, this);
    connect(job, &JsonApiJob::jsonReceived, this, &ChirrowReply::slotReplyReceived);

    // The text goes in the body: a URL ends up in server and proxy logs.
    QJsonObject body {{QStringLiteral("message"), message}};
    if (!replyTo.isEmpty()) {
        bool isNumber = false;
        // "42" goes out as the JSON number 42, while an id that does not parse, such as "a42",
        // stays a string. The number passes through a double, which is exact up to 2^53.
        const qint64 id = replyTo.toLongLong(&isNumber);
        body.insert(QStringLiteral("replyTo"), isNumber ? QJsonValue(double(id)) : QJsonValue(replyTo));
    }
    job->setBody(QJsonDocument(body));
    job->setVerb(SimpleApiJob::Verb::Post);
    job->start();
}

void ChirrowReply::slotReplyReceived(const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200)
        qCWarning(lcChirrowReply) << "Status code" << statusCode;

    // A missing or mistyped level yields an empty object, so an answer without ocs.data.message
    // ends as an empty string and needs no branch of its own.
    const QString message = json.object()
                                .value(QStringLiteral("ocs"))
                                .toObject()
                                .value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("message"))
                                .toString();
    emit replyMessageSent(message);
    deleteLater();
}

} // namespace TBK
