#pragma once

#include "vedurazerlib.h"

#include "items/syncfileitem.h"
#include "propagation/encrypted/updatee2eefoldermetadatajob.h"

#include <QStringList>

#include <memory>

namespace TBK {

class EncryptedFolderMetadataHandler;

/// Removes what an encrypted folder still holds of files that are stored encrypted in it
/// now: copies its metadata does not list (a plain copy from before another computer
/// encrypted the folder, an encrypted one whose metadata change was rolled back), whose
/// first removal failed. Each goes under the folder's lock, on condition of the ETag this
/// client knows, and only while the folder lists the file it is a copy of: with the file
/// missing from the metadata (a change rolled back), the copy may still be all the server
/// has of it.
class VEDURAZER_EXPORT RemoveUnlistedCopiesJob : public E2eeMetadataPropagatorJob
{
    Q_OBJECT
public:
    /// `item`: the encrypted folder's; its `_unlistedCopiesToRemove` are the copies.
    RemoveUnlistedCopiesJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    ~RemoveUnlistedCopiesJob() override;

public slots:
    void start() override;

private:
    void metadataFetched(int statusCode, const QString &message);
    /// Ends without removing anything (more): every copy left stays for a later run.
    void keepAll(const QString &reason);
    void removeNext();
    void unlockThenEnd();
    void end();

    SyncFileItemPtr _item;
    QString _folderServerPath; // relative to the sync root
    QVector<UnlistedCopyRecord> _toRemove; // those whose removal is due now
    QStringList _errors;
    bool _metadataSeen = false;
    bool _kept = false; // a copy stays in the journal for a later run
    std::unique_ptr<EncryptedFolderMetadataHandler> _handler;
};

} // namespace TBK
