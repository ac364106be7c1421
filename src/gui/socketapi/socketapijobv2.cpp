/*
 * Answers one JSON request: the constructor takes out id and arguments, and success and failure
 * both end in doFinish, which sends the reply before it emits finished().
 */
#include "socketapi/socketapijobv2.h"

#include <QJsonDocument>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcSocketApiJobV2, "pellaris.gui.socketapi.jobv2", QtInfoMsg)

SocketApiJobV2::SocketApiJobV2(
    const QSharedPointer<SocketListener> &listener, const QByteArray &command, const QJsonObject &request)
    : _listener(listener)
    , _command(command)
    , _jobId(request.value(QStringLiteral("id")).toString())
    , _arguments(request.value(QStringLiteral("arguments")).toObject())
{
    // Only logged: the reply then carries an empty id. A numeric id also ends up empty, as
    // toString() converts only strings.
    if (_jobId.isEmpty()) {
        qCWarning(lcSocketApiJobV2) << "V2 request without an id:" << command;
    }
}

void SocketApiJobV2::sendSuccess(const QJsonObject &result) const
{
    doFinish(result);
}

void SocketApiJobV2::sendFailure(const QString &error) const
{
    // Failures use the same reply form, with the text under "error" inside "arguments".
    doFinish(QJsonObject {{QStringLiteral("error"), error}});
}

void SocketApiJobV2::doFinish(const QJsonObject &result) const
{
    const QJsonObject reply {{QStringLiteral("id"), _jobId}, {QStringLiteral("arguments"), result}};
    _listener->sendMessage(QString::fromUtf8(_command) + QStringLiteral("_RESULT:") +
        QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    emit finished();
}

} // namespace TBK
