/*
 * Works through the poll records the journal held at construction, one at a time. start() takes
 * the first record off the list and runs a PollJob on it; slotPollFinished() stores the outcome
 * and calls start() again. The records share one budget of waits, _waitsLeft. The object deletes
 * itself after emitting finished() or aborted(), so a caller must not keep using it after either
 * signal.
 */
#include "propagation/cleanuppollsjob.h"

#include "propagation/polljob.h"
#include "propagation/tamberlypropagator.h"

#include "account/account.h"
#include "vfs.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcCleanupPolls, "pellaris.sync.propagator.cleanuppolls", QtInfoMsg)

CleanupPollsJob::CleanupPollsJob(AccountPtr account, SyncJournalDb *journal, const QString &localPath,
    const QSharedPointer<Vfs> &vfs, QObject *parent)
    : QObject(parent)
    , _pollInfos(journal->getPollInfos())
    , _account(std::move(account))
    , _journal(journal)
    , _localPath(localPath)
    , _vfs(vfs)
{ }

CleanupPollsJob::~CleanupPollsJob() = default;

void CleanupPollsJob::start()
{
    if (_pollInfos.empty()) {
        emit finished();
        deleteLater();
        return;
    }
    const auto info = _pollInfos.first();
    _pollInfos.pop_front();
    auto item = SyncFileItemPtr::create();
    item->_file = info._file;
    item->_modtime = info._modtime;
    item->_size = info._fileSize;
    auto job = new PollJob(_account, info._url, item, _journal, _localPath, this);
    // If two records use up 6 waits each, the total drops from 12 to 0 and the third record gets a
    // limit of 0.
    job->setWaitLimit(qMin(waitLimitPerRecord, _waitsLeft));
    connect(job, &PollJob::finishedSignal, this, &CleanupPollsJob::slotPollFinished);
    job->start();
}

void CleanupPollsJob::slotPollFinished()
{
    auto *job = qobject_cast<PollJob *>(sender());
    ASSERT(job);
    if (!job) {
        return;
    }
    _waitsLeft = qMax(0, _waitsLeft - job->waits());
    const auto item = job->item();
    // A fatal error ends the whole run, and records still in the list are not polled. Other errors
    // are only logged and the next record follows.
    if (item->_status == SyncFileItem::FatalError) {
        emit aborted(item->_errorString, ErrorCategory::Generic);
        deleteLater();
        return;
    }
    if (item->_status != SyncFileItem::Success) {
        qCWarning(lcCleanupPolls) << "There was an error with file " << item->_file << item->_errorString;
    } else {
        const auto result =
            TamberlyPropagator::staticUpdateMetadata(*item, _localPath, _vfs.data(), _journal, Vfs::AllMetadata);
        if (!result) {
            qCWarning(lcCleanupPolls) << "database error";
            item->_status = SyncFileItem::FatalError;
            item->_errorString = tr("Error writing metadata to the database");
            emit aborted(item->_errorString, ErrorCategory::Generic);
            deleteLater();
            return;
        }
        // Reached only once the metadata is in the database; a failed write returns earlier and
        // leaves the stored upload info as it was.
        _journal->setUploadInfo(item->_file, SyncJournalDb::UploadInfo());
    }
    // Next one
    start();
}

} // namespace TBK
