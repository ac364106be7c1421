/*
 * A job addressed by a path or by a complete URL, with optional extra request headers; its two
 * signals are alternatives, of which finished() emits one.
 */
#pragma once

#include "networkjobs/abstractnetworkjob.h"

#include <QMap>

namespace TBK {

/// Creates a folder on the server (MKCOL).
class VEDURAZER_EXPORT MkColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit MkColJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    explicit MkColJob(const AccountPtr &account, const QString &path, const QMap<QByteArray, QByteArray> &extraHeaders,
        QObject *parent = nullptr);
    explicit MkColJob(const AccountPtr &account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders,
        QObject *parent = nullptr);
    void start() override;

signals:
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private:
    bool finished() override;

    // Set only by the URL constructor; while it is invalid, start() builds the target from path().
    QUrl _url;
    QMap<QByteArray, QByteArray> _extraHeaders;
};

} // namespace TBK
