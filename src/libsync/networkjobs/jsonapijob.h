#pragma once

#include "networkjobs/simpleapijob.h"

#include <QJsonDocument>

namespace TBK {

/// An OCS API request answered in JSON; reports the document and the OCS status code.
class VEDURAZER_EXPORT JsonApiJob : public SimpleApiJob
{
    Q_OBJECT
public:
    explicit JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    using SimpleApiJob::setBody;
    void setBody(const QJsonDocument &body);

public slots:
    void start() override;

signals:
    /// @p statusCode is the OCS status of the body; the HTTP status after a
    /// network error; 304 for an empty "not modified" answer.
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

protected:
    bool finished() override;
};

} // namespace TBK
