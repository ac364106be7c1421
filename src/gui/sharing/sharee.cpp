/*
 * Builds share recipients and turns them into the text and icon URL that the interface shows. The
 * constructor leaves the coloured icon URL empty; it is first built when colouring is switched on,
 * and must be requested again after the colour scheme changes.
 */
#include "sharing/sharee.h"

#include "config/theme.h"

namespace TBK {

Sharee::Sharee(const QString &shareWith, const QString &displayName, Type type, const QString &iconUrl)
    : _shareWith(shareWith)
    , _displayName(displayName)
    , _type(type)
    , _iconPath(iconUrl)
{
    if (!_iconPath.isEmpty()) {
        // The colour is appended at the end of the finished URL instead, so it is cut from the
        // path: "a/black/b.svg" becomes "a/b.svg".
        _iconPath.remove(QStringLiteral("/black"));
        _iconPath.remove(QStringLiteral("/white"));
        _iconColour = Theme::instance()->darkMode() ? QStringLiteral("white") : QStringLiteral("black");
    }
}

QString Sharee::format() const
{
    switch (_type) {
    case Group:
        return _displayName + QStringLiteral(" (group)");
    case Email:
        return _displayName + QStringLiteral(" (email)");
    case Federated:
        return _displayName + QStringLiteral(" (remote)");
    case Circle:
        return _displayName + QStringLiteral(" (circle)");
    case Room:
        return _displayName + QStringLiteral(" (conversation)");
    default:
        return _displayName;
    }
}

void Sharee::setDisplayName(const QString &displayName)
{
    _displayName = displayName;
}

void Sharee::setType(Type type)
{
    _type = type;
}

void Sharee::setIconColoured(bool coloured)
{
    if (_iconColoured == coloured)
        return;
    _iconColoured = coloured;
    updateColouredIconUrl();
}

bool Sharee::updateColouredIconUrl()
{
    // Without a path or with colouring off nothing is rebuilt, and false tells the caller that no
    // refresh is needed.
    if (_iconPath.isEmpty() || !_iconColoured)
        return false;
    const QString before = _iconUrlColoured;
    _iconColour = Theme::instance()->darkMode() ? QStringLiteral("white") : QStringLiteral("black");
    _iconUrlColoured = QStringLiteral("image://svgimage-custom-color/") + _iconPath + QLatin1Char('/') + _iconColour;
    return _iconUrlColoured != before;
}

} // namespace TBK
