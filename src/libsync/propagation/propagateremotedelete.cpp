/*
 * Carries a local deletion to the server and then drops the item from the journal. start() picks
 * one of three routes: a job for an unlisted plain copy, a helper for an encrypted item, or a
 * plain DELETE tied to the ETag. Each route enters the active job list before it starts and leaves
 * it in its completion handler, so the two calls must stay paired. The plain route ends in
 * slotDeleteJobFinished(), which sorts the reply and updates the journal; the other two pass on
 * the status or error their job reports.
 */
#include "propagation/propagateremotedelete.h"

#include "propagation/encrypted/basepropagateremotedeleteencrypted.h"
#include "propagation/encrypted/removeunlistedcopiesjob.h"
#include "propagation/getfilejob.h"
#include "propagation/tamberlypropagator.h"

#include "networkjobs/deletejob.h"
#include "syncjournaldb.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "pellaris.sync.propagator.remotedelete", QtInfoMsg)

PropagateRemoteDelete::PropagateRemoteDelete(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

void PropagateRemoteDelete::start()
{
    qCInfo(lcPropagateRemoteDelete) << "Start propagate remote delete job for" << _item->_file;
    // An abort already under way ends here without done(), so the item gets no result and no
    // request is sent.
    if (propagator()->_abortRequested) {
        return;
    }
    if (endOnceSyncRootFoundEncrypted())
        return;
    // Tested before encryption: an item with both an unlisted copy path and an encrypted name
    // takes this route.
    if (!_item->_unlistedCopyPath.isEmpty()) {
        // A file the user removed whose plain copy a folder encrypted elsewhere holds.
        auto *job = RemoveUnlistedCopiesJob::forRemovedFile(propagator(), _item);
        job->setParent(this);
        connect(job, &PropagatorJob::finished, this, [this](SyncFileItem::Status status) {
            removeFromActiveJobList();
            // The signal carries a status only, so the error text is taken from the shared item.
            done(status, status == SyncFileItem::Success ? QString() : _item->_errorString, ErrorCategory::Generic);
        });
        addToActiveJobList();
        job->scheduleSelfOrChild();
        return;
    }
    // An item with an encrypted name goes to the first helper; one that is encrypted but has no
    // such name goes to the root folder helper.
    if (!_item->_encryptedFileName.isEmpty() || _item->isEncrypted()) {
        if (!_item->_encryptedFileName.isEmpty())
            _deleteEncryptedHelper = new PropagateRemoteDeleteEncrypted(propagator(), _item, this);
        else
            _deleteEncryptedHelper = new PropagateRemoteDeleteEncryptedRootFolder(propagator(), _item, this);
        connect(
            _deleteEncryptedHelper.data(), &BasePropagateRemoteDeleteEncrypted::finished, this, [this](bool success) {
                removeFromActiveJobList();
                if (success) {
                    done(SyncFileItem::Success, QString(), ErrorCategory::None);
                    return;
                }
                // Stands when the helper failed without a network error or with a not-found one;
                // other network errors are classified below.
                auto status = SyncFileItem::NormalError;
                const auto err = static_cast<QNetworkReply::NetworkError>(_deleteEncryptedHelper->networkError());
                if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError)
                    status = statusFromNetworkError(err, _item->_httpErrorCode, &propagator()->_needsAnotherSync);
                done(status, _deleteEncryptedHelper->errorString(), ErrorCategory::Generic);
            });
        // Listed before start(), so that a helper finishing at once still finds its entry to
        // remove.
        addToActiveJobList();
        _deleteEncryptedHelper->start();
        return;
    }
    createDeleteJob(_item->_file);
}

// The given name sets the remote path and may differ from the item's own, but the ETag sent is
// still the item's.
void PropagateRemoteDelete::createDeleteJob(const QString &filename)
{
    qCInfo(lcPropagateRemoteDelete) << "Deleting file, local" << _item->_file << "remote" << filename;
    _job = new DeleteJob(propagator()->account(), propagator()->fullRemotePath(filename), this);
    // Remove only what discovery saw: a new version uploaded since (or, for a folder,
    // anything changed below it) moves the ETag and makes the server refuse.
    _job->setIfMatch(_item->_etag);
    connect(_job.data(), &DeleteJob::finishedSignal, this, &PropagateRemoteDelete::slotDeleteJobFinished);
    addToActiveJobList();
    _job->start();
}

void PropagateRemoteDelete::abort(PropagatorJob::AbortType abortType)
{
    // _job is null until createDeleteJob() has run, and again once the request object is
    // destroyed.
    if (_job && _job->reply()) {
        _job->reply()->abort();
    }
    if (abortType == AbortType::Asynchronous) {
        emit abortFinished();
    }
}

void PropagateRemoteDelete::slotDeleteJobFinished()
{
    removeFromActiveJobList();
    ASSERT(_job);
    if (!_job || !_job->reply()) {
        done(SyncFileItem::NormalError, tr("The delete request ended without a reply"), ErrorCategory::Generic);
        return;
    }

    const QNetworkReply::NetworkError err = _job->reply()->error();
    // Reads 0 when no HTTP response arrived; the network error check further down then ends the
    // job before the 204 test.
    const int httpStatus = _job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_httpErrorCode = httpStatus;
    _item->_responseTimeStamp = _job->reply()->rawHeader("Date");
    _item->_requestId = _job->requestId();

    // Must come before the general error check: Qt reports a 412 as a network error too, and that
    // branch would schedule no new discovery.
    if (httpStatus == 412) {
        // Changed on the server after discovery: nothing was removed. The journal keeps the
        // item, and the next run lists it again and brings the new version down.
        propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError,
            _item->isDirectory()
                ? tr("The folder was not removed from the server: something in it changed there during the sync")
                : tr("The file was not removed from the server: it changed there during the sync"),
            ErrorCategory::Generic);
        return;
    }

    // Qt reports a 404 as ContentNotFoundError, which is let through here to count as success
    // below.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const auto status = statusFromNetworkError(err, _item->_httpErrorCode, &propagator()->_needsAnotherSync);
        done(status, _job->errorString(), errorCategoryFromNetworkError(err));
        return;
    }

    // A 404 counts as success: the item is gone from the server either way.
    if (httpStatus != 204 && httpStatus != 404) {
        // A 200, for example, carries no network error and passes the check above, but ends here
        // with the journal record kept.
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                .arg(_item->_httpErrorCode)
                .arg(_job->reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()),
            ErrorCategory::Generic);
        return;
    }

    const QString dbPath = journalPath();
    // Reached only after a 204 or 404, so a refused or failed delete leaves the record in place.
    if (!propagator()->_journal->deleteFileRecord(dbPath, _item->isDirectory())) {
        qCWarning(lcPropagateRemoteDelete) << "could not delete file from local DB" << dbPath;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(dbPath),
            ErrorCategory::Generic);
        return;
    }
    // Committed before done(), so success is reported after the removal has been handed to the
    // database.
    propagator()->_journal->commit(QStringLiteral("Remote Remove"));
    done(SyncFileItem::Success, QString(), ErrorCategory::None);
}

} // namespace TBK
