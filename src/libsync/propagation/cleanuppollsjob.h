#pragma once

#include "vedurazerlib.h"

#include "items/syncenginetypes.h"
#include "syncjournaldb.h"

#include "account/accountfwd.h"

#include <QObject>
#include <QSharedPointer>
#include <QVector>

namespace TBK {

class Vfs;

/// Finishes, before a sync, the uploads whose server answered with a poll URL in
/// an earlier run: polls each once more and records the outcome in the journal.
class VEDURAZER_EXPORT CleanupPollsJob : public QObject
{
    Q_OBJECT
public:
    CleanupPollsJob(AccountPtr account, SyncJournalDb *journal, const QString &localPath,
        const QSharedPointer<Vfs> &vfs, QObject *parent = nullptr);
    ~CleanupPollsJob() override;

    /// Polls the next stored record; emits finished() when none is left.
    void start();

    /// How often one record is asked again (not finished yet, server unavailable)
    /// before it is left for a later run, and how often for all records together: a
    /// server that keeps an upload (or every upload) unfinished cannot hold back the
    /// sync for long; past the total, each record is asked once.
    static constexpr int waitLimitPerRecord = 6;
    static constexpr int waitLimitTotal = 12;

signals:
    void finished();
    void aborted(const QString &error, TBK::ErrorCategory errorCategory);

private slots:
    void slotPollFinished();

private:
    QVector<SyncJournalDb::PollInfo> _pollInfos;
    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _localPath;
    QSharedPointer<Vfs> _vfs;
    int _waitsLeft = waitLimitTotal;
};

} // namespace TBK
