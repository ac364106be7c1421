#pragma once

#include "propagation/propagateitemjob.h"

namespace TBK {

class SyncJournalFileRecord;

/// A placeholder file of the suffix mode that holds more than the one space the client
/// wrote: the user typed into it. Its content is copied under the plain name, which the
/// next run uploads, and then the placeholder is written over the file in place. At every
/// moment the filled placeholder, or its copy and the placeholder, are on the disk: a run
/// that stops in between never leaves the name the journal knows missing, which the next
/// run would read as a removal by the user. Nothing of it is ever deleted.
class VEDURAZER_EXPORT PropagateFilledPlaceholderJob : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateFilledPlaceholderJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    { }
    void start() override;

    /// One state of a file on the disk: an edit, or another file saved in its place, differs.
    struct FileState
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = -1;
        qint64 mtimeNs = 0;
        qint64 ctimeNs = 0;
        bool operator==(const FileState &other) const;
        bool operator!=(const FileState &other) const { return !(*this == other); }
        /// The state of the entry itself (a link is not followed); invalid when it is no
        /// regular file.
        static FileState of(const QString &path);
        bool isValid() const { return size >= 0; }
    };

    /// How keepContent leaves the placeholder file.
    enum class KeepMode {
        /// Renamed to the copy's name: for a placeholder whose file is already on the disk.
        MoveAside,
        /// Left as it is beside its copy, for the caller to write the placeholder over it.
        CopyAside,
    };

    /// Keeps the content of the placeholder file (relative to the folder) under a plain
    /// name beside it; keptAs gets that name. A copy is complete on the disk before it
    /// takes its name, and a copy of the same content that an interrupted run left is used
    /// again rather than made twice. kept, when given, gets the state of the placeholder
    /// file whose content was copied.
    static bool keepContent(TamberlyPropagator *propagator, const QString &placeholderFile, KeepMode mode,
        QString *keptAs, QString *error, FileState *kept = nullptr);

private:
    /// Writes the placeholder over the file whose content was kept, in one rename, and
    /// only while that file is still in the state kept.
    bool rewritePlaceholder(const SyncJournalFileRecord &record, const FileState &kept, QString *error);
};

} // namespace TBK
