#pragma once

#include "vedurazerlib.h"

#include "items/syncfileitem.h"
#include "propagation/encrypted/updatee2eefoldermetadatajob.h"

#include <QStringList>

#include <memory>

namespace TBK {

class DeleteJob;
class EncryptedFolderMetadataHandler;
class SyncJournalDb;

/// Removes what an encrypted folder still holds of its files: copies its metadata does not
/// list (a plain copy from before another computer encrypted the folder, an encrypted one
/// whose metadata change was rolled back). Each goes under the folder's lock, on condition
/// of the ETag this client knows, and only while the folder lists the file it is a copy of,
/// or the user removed that file on both sides: with the file missing from the metadata (a
/// change rolled back), the copy may still be all the server has of it.
class VEDURAZER_EXPORT RemoveUnlistedCopiesJob : public E2eeMetadataPropagatorJob
{
    Q_OBJECT
public:
    /// `item`: the encrypted folder's; its `_unlistedCopiesToRemove` are the copies whose
    /// first removal failed.
    RemoveUnlistedCopiesJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    /// `item`: a file the user removed or renamed whose plain copy (`_unlistedCopyPath`, at
    /// `_unlistedCopyEtag`) the folder holds. Before anything is sent, the copy is recorded
    /// for removal and the file's record forgotten, in one commit, so that a removal that
    /// fails or is cut off is retried by a later run.
    static RemoveUnlistedCopiesJob *forRemovedFile(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    ~RemoveUnlistedCopiesJob() override;

    /// What the answer to the removal of `copy` means: the journal forgets the copy once the
    /// server removed it, or answered that it is gone (404) or not the version this client put
    /// there (412: changed since, theirs to keep, or removed). Returns the error to report,
    /// empty when the copy is known to be gone;
    /// `retry` tells whether the copy stays in the journal for a later run.
    static QString settleRemoval(SyncJournalDb *journal, const UnlistedCopyRecord &copy, DeleteJob *job, bool *retry);

public slots:
    void start() override;

private:
    RemoveUnlistedCopiesJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item, const QString &folder,
        const QString &folderServerPath, const QVector<UnlistedCopyRecord> &copies);
    /// The file's record gives way to the copy's; false when the file is back meanwhile.
    bool recordCopyOfRemovedFile();
    void metadataFetched(int statusCode, const QString &message);
    /// Ends without removing anything (more): every copy left stays for a later run.
    void keepAll(const QString &reason);
    void removeNext();
    void unlockThenEnd();
    void end();

    SyncFileItemPtr _item; // what the result is reported on
    QString _folder; // the folder's local path, relative to the sync root
    QString _folderServerPath; // relative to the sync root
    QVector<UnlistedCopyRecord> _copies;
    bool _ofRemovedFile = false;
    QVector<UnlistedCopyRecord> _toRemove; // those whose removal is due now
    QStringList _errors;
    bool _metadataSeen = false;
    bool _kept = false; // a copy stays in the journal for a later run
    std::unique_ptr<EncryptedFolderMetadataHandler> _handler;
};

} // namespace TBK
