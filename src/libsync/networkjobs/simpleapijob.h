#pragma once

#include "networkjobs/abstractnetworkjob.h"

#include <QUrlQuery>

namespace TBK {

/// A request to the server's OCS REST API; reports the HTTP status.
class VEDURAZER_EXPORT SimpleApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum class Verb {
        Get,
        Post,
        Put,
        Delete,
    };

    explicit SimpleApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setVerb(Verb value);
    void setBody(const QByteArray &body);
    /// Replaces the query of the request URL.
    void addQueryParams(const QUrlQuery &params);
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);
    /// Sends to @p url (its query replaced as with the path) instead of the
    /// account URL joined with the path: for paths that carry an encoded name.
    void setUrl(const QUrl &url);

public slots:
    void start() override;

signals:
    void resultReceived(int statusCode);

protected:
    bool finished() override;

    QByteArray &body();
    QUrlQuery &additionalParams();
    QNetworkRequest &request();
    QByteArray verbToString() const;

private:
    QByteArray _body;
    QUrlQuery _additionalParams;
    QNetworkRequest _request;
    Verb _verb = Verb::Get;
    QUrl _url;
};

} // namespace TBK
