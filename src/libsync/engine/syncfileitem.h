#pragma once

#include "vedurazerlib.h"

#include <QObject>

namespace TBK {

/// Discovery's record of one item. So far it carries the lock enumerations
/// that the account and the file lock jobs share; they print by name in logs.
class VEDURAZER_EXPORT SyncFileItem
{
    Q_GADGET
public:
    enum LockStatus {
        UnlockedItem = 0,
        LockedItem = 1,
    };
    Q_ENUM(LockStatus)

    enum LockOwnerType {
        UserLock = 0,
        AppLock = 1,
        TokenLock = 2,
    };
    Q_ENUM(LockOwnerType)
};

} // namespace TBK
