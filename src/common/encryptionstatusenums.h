#pragma once

#include "dodadlib.h"

#include <QObject>

namespace TBK {

/// End-to-end-encryption states. The in-memory and the stored numbering differ
/// from value 2 on, so a status moves between them by name, never by number.
namespace EncryptionStatusEnums {
Q_NAMESPACE_EXPORT(DODAD_EXPORT)

enum class ItemEncryptionStatus : int {
    NotEncrypted = 0,
    Encrypted = 1,
    EncryptedMigratedV1_2 = 2,
    EncryptedMigratedV2_0 = 3,
};
Q_ENUM_NS(ItemEncryptionStatus)

enum class JournalDbEncryptionStatus : int {
    NotEncrypted = 0,
    Encrypted = 1,
    EncryptedMigratedV1_2Invalid = 2,
    EncryptedMigratedV1_2 = 3,
    EncryptedMigratedV2_0 = 4,
};
Q_ENUM_NS(JournalDbEncryptionStatus)

} // namespace EncryptionStatusEnums
} // namespace TBK
