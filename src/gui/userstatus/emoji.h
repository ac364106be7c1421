#pragma once

#include <QDataStream>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace TBK {

/// One emoji of the picker: its text (or, for a custom emoji, an image URL) and shortcode.
struct Emoji
{
    Q_GADGET
    Q_PROPERTY(QString unicode MEMBER unicode)
    Q_PROPERTY(QString shortname MEMBER shortname)
    Q_PROPERTY(bool isCustom MEMBER isCustom)

public:
    Emoji() = default;
    Emoji(QString u, QString s, bool custom = false)
        : unicode(std::move(u))
        , shortname(std::move(s))
        , isCustom(custom)
    { }

    QString unicode;
    QString shortname;
    bool isCustom = false;

    /// Registers the meta-type and the stream operators the settings store uses for
    /// the emoji history; the type name "TBK::Emoji" is part of that stored format.
    static void registerMetaType();
};

/// The stored form: unicode, then shortname; isCustom is derived when read back.
QDataStream &operator<<(QDataStream &stream, const Emoji &emoji);
QDataStream &operator>>(QDataStream &stream, Emoji &emoji);

} // namespace TBK

Q_DECLARE_METATYPE(TBK::Emoji)
