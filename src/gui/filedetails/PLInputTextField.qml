import QtQuick 2.15
import QtQuick.Controls 2.15

TextField {
    id: root

    property color accentColor: DetailsStyle.plBlue
    property color secondaryColor: palette.dark
    property bool validInput: true
    property alias submitButton: submitButton

    rightPadding: submitButton.width + DetailsStyle.smallSpacing
    selectByMouse: true

    background: Rectangle {
        radius: DetailsStyle.slightlyRoundedButtonRadius
        border.width: DetailsStyle.normalBorderWidth
        border.color: root.activeFocus ? (root.validInput ? root.accentColor : DetailsStyle.errorBoxBackgroundColor)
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
        text: "✓"
        enabled: root.text !== "" && root.validInput
        onClicked: root.accepted()
    }
}
