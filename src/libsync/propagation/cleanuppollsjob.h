#pragma once

#include "vedurazerlib.h"

#include "engine/syncenginetypes.h"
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
};

} // namespace TBK
