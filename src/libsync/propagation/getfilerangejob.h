#pragma once

#include "vedurazerlib.h"

#include "account/curlreply.h"
#include "networkjobs/abstractnetworkjob.h"

#include <QList>
#include <QPair>

namespace TBK {

/// One GET of a byte range of a server file, written straight into the local file at
/// the range's offset by the transfer (`CurlDownloadSink`). A part of a download in
/// parts (`RangedDownload`). Not a byte reaches the file unless the answer is exactly
/// the range asked for, of the version and size expected (`CurlDownloadSink::accepts`);
/// when the request went through Qt after all, the job writes the accepted body itself,
/// under the same rule. Emits finishedSignal exactly once.
class VEDURAZER_EXPORT GETFileRangeJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    GETFileRangeJob(
        const AccountPtr &account, const QString &path, const CurlDownloadSinkPtr &sink, QObject *parent = nullptr);
    ~GETFileRangeJob() override;

    void start() override;

    /// The answer's bytes go to the file (known once its headers are in).
    bool accepted() const { return _accepted; }
    /// Accepted, ended without an error, and every byte of the answer written.
    bool complete() const { return _complete; }
    /// The answer's status and fields (kept after the reply is gone).
    int httpStatus() const { return _httpStatus; }
    const QList<QPair<QByteArray, QByteArray>> &replyHeaders() const { return _replyHeaders; }
    QNetworkReply::NetworkError networkError() const { return _networkError; }
    QString errorString() const override;

    CurlDownloadSinkPtr sink() const { return _sink; }

signals:
    /// The headers are in and the answer is the range asked for (or, when allowed, the
    /// whole file).
    void acceptedSignal();
    void written(qint64 bytes);
    void finishedSignal();

protected:
    void newReplyHook(QNetworkReply *reply) override;
    bool finished() override;

private:
    void slotMetaDataChanged();
    void slotReadyRead();
    void slotDownloadProgress(qint64 received);

    CurlDownloadSinkPtr _sink;
    bool _accepted = false;
    bool _writesItself = false; // a reply of Qt's: the job writes the accepted body
    bool _complete = false;
    int _httpStatus = 0;
    QList<QPair<QByteArray, QByteArray>> _replyHeaders;
    QNetworkReply::NetworkError _networkError = QNetworkReply::NoError;
    QString _errorString;
};

} // namespace TBK
