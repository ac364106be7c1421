import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

TextField {
    id: root

    property color accentColor: Style.plBlue
    property color secondaryColor: palette.dark
    property bool validInput: true
    property alias submitButton: submitButton

    rightPadding: submitButton.width + Style.smallSpacing
    selectByMouse: true

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        border.width: Style.normalBorderWidth
        border.color: root.activeFocus ? (root.validInput ? root.accentColor : Style.errorBoxBackgroundColor)
                                       : root.secondaryColor
        color: palette.base
    }

    Button {
        id: submitButton
        objectName: "submitButton"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: height
        flat: true
        hoverEnabled: true
        display: AbstractButton.IconOnly
        icon.source: "image://svgimage-custom-color/confirm.svg/"
                     + (hovered && enabled ? Style.currentUserHeaderColor : root.secondaryColor)
        icon.color: "transparent"
        background: null
        enabled: root.text !== "" && root.validInput
        onClicked: root.accepted()
    }
}
