#pragma once

#include "networkjobs/abstractnetworkjob.h"

#include <QJsonObject>

namespace TBK {

/// Fetches the server's "status.php": follows permanent redirects to learn the
/// server's real base URL, retries once under the sub-folder, records the TLS
/// session in the account and reports the status object or the failure.
class VEDURAZER_EXPORT CheckServerJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckServerJob(const AccountPtr &account, QObject *parent = nullptr);
    void start() override;

    static QString version(const QJsonObject &info);
    static QString versionString(const QJsonObject &info);
    static bool installed(const QJsonObject &info);

signals:
    /// @p url is the server's base URL as found, after permanent redirects.
    void instanceFound(const QUrl &url, const QJsonObject &info);
    void instanceNotFound(QNetworkReply *reply);
    void timeout(const QUrl &url);

protected:
    bool finished() override;
    void onTimedOut() override;

private slots:
    virtual void metaDataChangedSlot();
    virtual void encryptedSlot();
    void slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

private:
    void recordTlsSession(const QSslConfiguration &config);

    bool _subdirFallback = false;
    QUrl _serverUrl;
    int _permanentRedirects = 0;
};

} // namespace TBK
