#pragma once

#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace TBK {

/// A possible recipient of a share, as the server's sharee search names it. Made on the
/// heap and passed around as a ShareePtr; a gadget, so that QML reads its properties.
class Sharee
{
    Q_GADGET
    Q_PROPERTY(QString format READ format)
    Q_PROPERTY(QString shareWith MEMBER _shareWith)
    Q_PROPERTY(QString displayName MEMBER _displayName)
    Q_PROPERTY(QString iconUrlColoured MEMBER _iconUrlColoured)
    Q_PROPERTY(Type type MEMBER _type)

public:
    // The server's share types, and the two rows of the sharee search.
    enum Type {
        Invalid = -1,
        User = 0,
        Group = 1,
        Email = 4,
        Federated = 6,
        Circle = 7,
        Room = 10,
        LookupServerSearch = 999,
        LookupServerSearchResults = 1000,
    };
    Q_ENUM(Type)

    explicit Sharee(const QString &shareWith = QString(), const QString &displayName = QString(), Type type = Invalid,
        const QString &iconUrl = QString());

    QString format() const;
    QString shareWith() const { return _shareWith; }
    QString displayName() const { return _displayName; }
    QString iconUrlColoured() const { return _iconUrlColoured; }
    Type type() const { return _type; }

    void setDisplayName(const QString &displayName);
    void setType(Type type);
    void setIconColoured(bool coloured);
    /// Draws the icon URL again for the current colour scheme; true when it changed.
    bool updateColouredIconUrl();

private:
    QString _shareWith;
    QString _displayName;
    QString _iconUrlColoured;
    QString _iconColour;
    Type _type = Invalid;
    QString _iconPath;
    bool _iconColoured = false;
};

using ShareePtr = QSharedPointer<Sharee>;

} // namespace TBK

Q_DECLARE_METATYPE(TBK::ShareePtr)
