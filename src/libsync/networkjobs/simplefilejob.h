/*
 * Declares a one-request job with two ways to start it, one given a URL and one without, and a
 * signal that carries the reply.
 */
#pragma once

#include "networkjobs/abstractnetworkjob.h"

namespace TBK {

/// Sends any verb to one file path and reports the reply.
class VEDURAZER_EXPORT SimpleFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SimpleFileJob(const AccountPtr &account, const QString &filePath, QObject *parent = nullptr);

    // The body defaults to null, for verbs that send none.
    QNetworkReply *startRequest(
        const QByteArray &verb, const QNetworkRequest &req = QNetworkRequest(), QIODevice *requestBody = nullptr);
    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, const QNetworkRequest &req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

signals:
    void finishedSignal(QNetworkReply *reply);

protected slots:
    bool finished() override;

private:
    QByteArray _verb;
};

} // namespace TBK
