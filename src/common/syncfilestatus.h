#pragma once

#include "dodadlib.h"

#include <QMetaType>
#include <QString>

namespace TBK {

/// Sync state of one local file as the file manager integration shows it.
class DODAD_EXPORT SyncFileStatus
{
public:
    // A fixed underlying type keeps a tag that arrives as a bare number outside the
    // known values well defined.
    enum SyncFileStatusTag : int {
        TagNone = 0,
        TagSyncing = 1,
        TagWarning = 2,
        TagUpToDate = 3,
        TagError = 4,
        TagExcluded = 5,
    };

    SyncFileStatus() = default;
    SyncFileStatus(SyncFileStatusTag tag)
        : _tag(tag)
    { }

    void set(SyncFileStatusTag tag) { _tag = tag; }
    SyncFileStatusTag tag() const { return _tag; }

    void setShared(bool isShared) { _shared = isShared; }
    bool shared() const { return _shared; }

    /// The word sent over the socket API, "+SWM" appended for shared files.
    QString toSocketAPIString() const;

private:
    SyncFileStatusTag _tag = TagNone;
    bool _shared = false;
};

inline bool operator==(const SyncFileStatus &a, const SyncFileStatus &b)
{
    return a.tag() == b.tag() && a.shared() == b.shared();
}

inline bool operator!=(const SyncFileStatus &a, const SyncFileStatus &b)
{
    return !(a == b);
}

} // namespace TBK

Q_DECLARE_METATYPE(TBK::SyncFileStatus)
