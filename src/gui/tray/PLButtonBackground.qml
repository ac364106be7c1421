import QtQuick 2.15

Rectangle {
    property bool hovered: false
    property color normalColor: palette.button
    property color hoverColor: palette.button
    property real normalOpacity: 0.3
    property real hoverOpacity: 1.0

    color: hovered ? hoverColor : normalColor
    opacity: hovered ? hoverOpacity : normalOpacity
    radius: width / 2
}
