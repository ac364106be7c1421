import QtQuick 2.15

EnforcedPlainTextLabel {
    property bool hovered: false
    property bool bold: false
    property color textColor: palette.windowText
    property color textColorHovered: palette.midlight

    font.underline: true
    font.bold: bold
    color: hovered ? textColorHovered : textColor
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignVCenter
    elide: Text.ElideRight
}
