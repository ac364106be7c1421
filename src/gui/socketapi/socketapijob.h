#pragma once

#include "socketapi/socketlistener.h"

#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>

namespace TBK {

/// A request of the ASYNC form. No ASYNC command exists; every one is rejected.
class SocketApiJob : public QObject
{
    Q_OBJECT
public:
    SocketApiJob(const QString &jobId, const QSharedPointer<SocketListener> &listener, const QJsonObject &arguments)
        : jobId(jobId)
        , listener(listener)
        , arguments(arguments)
    { }

    QString jobId;
    QSharedPointer<SocketListener> listener;
    QJsonObject arguments;
};

} // namespace TBK
