/*
 * Carries one request between the client that sent it and the code that does the work, which reads
 * the arguments and answers with a success or failure call.
 */
#pragma once

#include "socketapi/socketlistener.h"

#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>

namespace TBK {

/// A request of the V2 form: replies are one "<command>_RESULT:<json>" line each.
class SocketApiJobV2 : public QObject
{
    Q_OBJECT
public:
    SocketApiJobV2(
        const QSharedPointer<SocketListener> &listener, const QByteArray &command, const QJsonObject &request);

    QJsonObject arguments() const { return _arguments; }
    QString jobId() const { return _jobId; }
    QByteArray command() const { return _command; }

    void sendSuccess(const QJsonObject &result) const;
    void sendFailure(const QString &error) const;

signals:
    void finished() const;

private:
    void doFinish(const QJsonObject &result) const;

    // Shared, so the listener object outlives its connection for as long as a job may still
    // answer.
    QSharedPointer<SocketListener> _listener;
    QByteArray _command;
    QString _jobId;
    QJsonObject _arguments;
};

} // namespace TBK
