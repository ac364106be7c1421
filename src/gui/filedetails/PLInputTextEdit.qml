import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

TextArea {
    id: root

    property color accentColor: Style.plBlue
    property color secondaryColor: palette.dark

    wrapMode: TextEdit.Wrap
    textMargin: Style.smallSpacing
    selectByMouse: true
    rightPadding: submitButton.width + Style.smallSpacing

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        border.width: Style.normalBorderWidth
        border.color: root.activeFocus ? root.accentColor : root.secondaryColor
        color: palette.base
    }

    RoundButton {
        id: submitButton
        objectName: "submitButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Style.smallSpacing
        flat: true
        hoverEnabled: true
        display: AbstractButton.IconOnly
        icon.source: "image://svgimage-custom-color/confirm.svg/"
                     + (hovered && enabled ? Style.currentUserHeaderColor : root.secondaryColor)
        icon.color: "transparent"
        enabled: root.text !== ""
        onClicked: root.editingFinished()
    }
}
