import QtQuick 2.15
import Style 1.0

// The background of a button in the tray window's header: a light veil while it is
// hovered or focused, and a frame while it has the keyboard focus, so that tabbing
// through the header always shows where the focus is.
Item {
    id: root

    property Item control

    Rectangle {
        anchors.fill: parent
        color: Style.currentUserHeaderTextColor
        opacity: 0.2
        visible: root.control !== null && (root.control.hovered || root.control.visualFocus)
    }

    Rectangle {
        objectName: "headerFocusFrame"
        anchors.fill: parent
        anchors.margins: 2
        radius: 2
        color: "transparent"
        border.width: 2
        border.color: Style.currentUserHeaderTextColor
        visible: root.control !== null && root.control.visualFocus
    }
}
