import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import "../tray"

EnforcedPlainTextLabel {
    id: root
    padding: Style.smallSpacing
    color: palette.midlight
    elide: Text.ElideRight

    background: Rectangle {
        border.color: palette.dark
        border.width: Style.normalBorderWidth
        radius: Style.veryRoundedButtonRadius
        color: "transparent"
    }
}
