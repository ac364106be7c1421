import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// A bold text button of the tray's status row, in the current user's header colours. The
// adjusted header colour is a shade of the button's own colour and often too close to it to
// read, in dark mode above all: the text then takes the header's text colour, or black or
// white, whichever reads on the button.
Button {
    id: root

    readonly property color backgroundColor: down ? Qt.darker(Style.currentUserHeaderColor, 1.2)
                                                  : Style.currentUserHeaderColor

    hoverEnabled: true
    font.bold: true
    palette.button: backgroundColor
    palette.buttonText: Style.readableTextColor(backgroundColor, hovered
        ? [Style.currentUserHeaderTextColor, Style.adjustedCurrentUserHeaderColor]
        : [Style.adjustedCurrentUserHeaderColor, Style.currentUserHeaderTextColor])

    background: Rectangle {
        implicitWidth: 80
        implicitHeight: 24
        radius: 2
        color: root.backgroundColor
        // Hovered or focused: a frame in the text's colour.
        border.width: root.hovered || root.visualFocus ? 1 : 0
        border.color: root.palette.buttonText
    }
}
