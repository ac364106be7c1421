/*
 * Converts permission letters to a bit mask and back. Server text and journal text are both parsed
 * by fromArray(); server text may then have M replaced by m, depending on a property sent along
 * with it. What toDbValue() writes, fromDbValue() reads back as an equal value, null included.
 */
#include "remotepermissions.h"

#include <QLoggingCategory>

#include <cstring>

namespace TBK {

Q_LOGGING_CATEGORY(lcRemotePermissions, "pellaris.sync.remotepermissions", QtInfoMsg)

constexpr char RemotePermissions::letters[];

// Sets the known bit first, so even empty text gives a non-null value. Unknown letters are ignored
// and repeated ones have no further effect: "WD" gives 0x1 | 0x2 | 0x4 = 0x7.
void RemotePermissions::fromArray(const QChar *p, qsizetype size)
{
    _value = notNullMask;
    for (qsizetype i = 0; i < size; ++i) {
        // toLatin1() gives 0 for a character outside Latin-1. strchr() would match that 0 with the
        // terminator of letters and set bit 11, hence the check before the search.
        const char c = p[i].toLatin1();
        // Position 0 is the space: it marks "known" and adds nothing more.
        const char *found = c ? std::strchr(letters + 1, c) : nullptr;
        if (found) {
            _value |= (1u << (found - letters));
        }
    }
}

QByteArray RemotePermissions::toDbValue() const
{
    QByteArray result;
    if (isNull()) {
        return result;
    }
    result.reserve(PermissionsCount);
    // Writes letters in table order, not in the order received: "DW" comes back as "WD".
    for (int i = 1; i <= PermissionsCount; ++i) {
        if (_value & (1u << i)) {
            result.append(letters[i]);
        }
    }
    if (result.isEmpty()) {
        // Known but granting nothing: distinguishable from null in the journal.
        result.append(' ');
    }
    return result;
}

QString RemotePermissions::toString() const
{
    return QString::fromUtf8(toDbValue());
}

RemotePermissions RemotePermissions::fromDbValue(const QByteArray &value)
{
    // Empty text is how null was stored. A single space goes on to fromArray(), which sets just
    // the known bit.
    if (value.isEmpty()) {
        return {};
    }
    const QString text = QString::fromLatin1(value);
    RemotePermissions perm;
    perm.fromArray(text.constData(), text.size());
    return perm;
}

namespace {
QString propertyText(const QString &value)
{
    return value;
}
QString propertyText(const QVariant &value)
{
    return value.toString();
}
bool isStringFalse(const QString &value)
{
    return value == QLatin1String("false");
}
bool isStringFalse(const QVariant &value)
{
    return value.type() == QVariant::String && value.toString() == QLatin1String("false");
}
} // namespace

// Shared by both fromServerString() overloads; the propertyText() and isStringFalse() overloads
// hide whether the map holds strings or variants. Unlike fromDbValue(), empty text gives a known
// value without permissions.
template<typename Map>
RemotePermissions RemotePermissions::fromServerStringImpl(
    const QString &value, MountedPermissionAlgorithm algorithm, const Map &otherProperties)
{
    RemotePermissions perm;
    perm.fromArray(value.constData(), value.size());

    if (algorithm == MountedPermissionAlgorithm::AdjustByMountRoot && perm.hasPermission(PermMounted)) {
        const auto it = otherProperties.constFind(QStringLiteral("is-mount-root"));
        // A missing property counts the same as "false": the item is not the mount's root. "WDM"
        // then goes from 0x207 to 0x407, which reads "WDm".
        if (it == otherProperties.constEnd() || isStringFalse(it.value())) {
            // Only the root of a group folder keeps M; everything below it is "inside a mount".
            perm.unsetPermission(PermMounted);
            perm.setPermission(PermMountedSub);
            qCInfo(lcRemotePermissions) << propertyText(otherProperties.value(QStringLiteral("permissions")))
                                        << "replacing M permissions by m for subfolders inside a group folder";
        }
    }
    return perm;
}

RemotePermissions RemotePermissions::fromServerString(
    const QString &value, MountedPermissionAlgorithm algorithm, const QMap<QString, QString> &otherProperties)
{
    return fromServerStringImpl(value, algorithm, otherProperties);
}

RemotePermissions RemotePermissions::fromServerString(
    const QString &value, MountedPermissionAlgorithm algorithm, const QVariantMap &otherProperties)
{
    return fromServerStringImpl(value, algorithm, otherProperties);
}

} // namespace TBK
