/*
 * Lets Emoji values be kept in a QVariant and written to and read from a settings store.
 */
#include "userstatus/emoji.h"

namespace TBK {

void Emoji::registerMetaType()
{
    // The initialiser of the static runs once, however often this is called.
    static const bool registered = [] {
        qRegisterMetaType<Emoji>("TBK::Emoji");
        qRegisterMetaTypeStreamOperators<Emoji>("TBK::Emoji");
        return true;
    }();
    Q_UNUSED(registered)
}

QDataStream &operator<<(QDataStream &stream, const Emoji &emoji)
{
    return stream << emoji.unicode << emoji.shortname;
}

QDataStream &operator>>(QDataStream &stream, Emoji &emoji)
{
    // The order has to match operator<<, or stored histories read back with their fields swapped.
    stream >> emoji.unicode >> emoji.shortname;
    emoji.isCustom = emoji.unicode.startsWith(QLatin1String("image://"));
    return stream;
}

} // namespace TBK
