/*
 * Holds an item's permissions in one 16-bit mask, where bit 0 says the value is known and bits 1
 * to 10 stand for one permission each. The enum values and the letters table share these
 * positions, so parsing, testing and writing all work by index. The static functions build values
 * from text, and the inline ones test or change single bits.
 */
#pragma once

#include "dodadlib.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

namespace TBK {

/// What the server allows for one item, parsed from its permission letters.
/// A null value means "unknown", which differs from a known value granting nothing.
class DODAD_EXPORT RemotePermissions
{
public:
    // Each value is both a bit number and an index into letters; changing one without the other
    // alters the meaning of stored text.
    enum Permissions {
        PermWrite = 1,
        PermDelete = 2,
        PermRename = 3,
        PermMove = 4,
        PermAddFile = 5,
        PermAddSubdirs = 6,
        PermReshare = 7,
        PermShared = 8,
        PermMounted = 9,
        PermMountedSub = 10,
        PermissionsCount = PermMountedSub
    };

    enum class MountedPermissionAlgorithm {
        AdjustByMountRoot = 0,
        LettersOnly = 1,
    };

    RemotePermissions() = default;

    // False for every permission of a null value; isNull() tells unknown from denied.
    bool hasPermission(Permissions p) const { return _value & (1u << static_cast<int>(p)); }
    void setPermission(Permissions p) { _value |= (1u << static_cast<int>(p)) | notNullMask; }
    // Leaves the known bit alone, so removing the last permission does not make the value null.
    void unsetPermission(Permissions p) { _value &= ~(1u << static_cast<int>(p)); }
    bool isNull() const { return !(_value & notNullMask); }

    QByteArray toDbValue() const;
    QString toString() const;

    static RemotePermissions fromDbValue(const QByteArray &value);
    static RemotePermissions fromServerString(
        const QString &value, MountedPermissionAlgorithm algorithm, const QMap<QString, QString> &otherProperties);
    static RemotePermissions fromServerString(
        const QString &value, MountedPermissionAlgorithm algorithm, const QVariantMap &otherProperties);

    // Null (0) and known without permissions (1) compare as different.
    friend bool operator==(RemotePermissions a, RemotePermissions b) { return a._value == b._value; }
    friend bool operator!=(RemotePermissions a, RemotePermissions b) { return a._value != b._value; }

private:
    static constexpr quint16 notNullMask = 0x1;
    // The space at position 0 stands for the "known" bit.
    static constexpr char letters[] = " WDNVCKRSMm";

    template<typename Map>
    static RemotePermissions fromServerStringImpl(
        const QString &value, MountedPermissionAlgorithm algorithm, const Map &otherProperties);
    void fromArray(const QChar *p, qsizetype size);

    quint16 _value = 0;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::RemotePermissions)
