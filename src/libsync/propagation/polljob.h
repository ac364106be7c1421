#pragma once

#include "vedurazerlib.h"

#include "items/syncfileitem.h"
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
    /// How often the job waits and asks again (the server has not finished, is
    /// unavailable, or answers garbage) before it gives up and leaves the poll record
    /// for a later run. Negative (the default): as long as the server works on the
    /// upload, and maxRetries times after failed polls.
    void setWaitLimit(int limit) { _waitLimit = limit; }
    /// How often the job waited so far.
    int waits() const { return _waits; }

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
    bool mayWaitAgain() const { return _waitLimit < 0 || _waits < _waitLimit; }

    int _waitLimit = -1;
    int _waits = 0;
};

/// The exception class and message of a WebDAV error body (400 and 415 only).
VEDURAZER_EXPORT QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply);

} // namespace TBK
