#pragma once

#include "account/accountfwd.h"
#include "networkjobs/abstractnetworkjob.h"

#include <QHash>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QVector>

namespace TBK {

/**
 * One request to an OCS endpoint of the server: the verb, the parameters (in the query
 * for GET, as a form body for POST and PUT, none for DELETE) and "format=json" as the
 * last query item. The OCS status code of the JSON envelope decides success, not the
 * HTTP status; the HTTP status counts only when the body is not JSON.
 *
 * Ends exactly once, with `jobFinished` (after `etagResponseHeaderReceived` when the
 * reply carried an ETag) or `ocsError`, and then deletes itself through the base class.
 */
class OcsJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit OcsJob(const AccountPtr &account);
    ~OcsJob() override;

    void setVerb(const QByteArray &verb);
    void addParam(const QString &name, const QString &value);
    void addPassStatusCode(int code);
    /// Appends "/" and @p id to the path. An id that is not one plain path segment is
    /// refused: the job then ends with `ocsError` without sending anything.
    void appendPath(const QString &id);
    void addRawHeader(const QByteArray &name, const QByteArray &value);

    /// reply["ocs"]["meta"]["statuscode"] (0 when absent) and its "message".
    static int getJsonReturnCode(const QJsonDocument &reply, QString &message);

    /// The request's parameters, as sent (for tests and callers that log them).
    const QHash<QString, QString> &params() const { return _params; }
    QByteArray verb() const { return _verb; }

    /// The parameter names of a request, for log lines: values may be passwords.
    QString paramNamesForLog() const;

public slots:
    void start() override;

signals:
    void jobFinished(const QJsonDocument &reply, int statusCode);
    void ocsError(int statusCode, const QString &message);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

protected slots:
    bool finished() override;

private:
    QByteArray _verb;
    QHash<QString, QString> _params;
    QVector<int> _passStatusCodes;
    QNetworkRequest _request;
    bool _invalidPath = false;
};

} // namespace TBK
