#pragma once

#include "vedurazerlib.h"

#include "engine/syncfileitem.h"
#include "networkjobs/abstractnetworkjob.h"

namespace TBK {

class SyncJournalDb;

/// Polls the status URL of an upload the server completes on its own, until the
/// server tells the outcome; writes the outcome into the item.
class VEDURAZER_EXPORT PollJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
        const QString &localPath, QObject *parent = nullptr);

    void start() override;

    SyncFileItemPtr item() const { return _item; }
    /// Polls answered 503 or with an unreadable reply before giving up (grows the delay).
    static constexpr int maxRetries = 8;
    /// The first delay before asking again, in milliseconds; it doubles up to 16 times
    /// this. Tests shorten it.
    static int retryBaseMsec;

signals:
    void finishedSignal();

protected:
    bool finished() override;

private:
    void retryLater(int msec);
    void removePollInfo();

    SyncJournalDb *_journal;
    QString _localPath;
    SyncFileItemPtr _item;
    int _retries = 0;
};

/// The exception class and message of a WebDAV error body (400 and 415 only).
VEDURAZER_EXPORT QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply);

} // namespace TBK
