import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

TextArea {
    id: root

    property color accentColor: Style.plBlue
    property color secondaryColor: palette.dark

    wrapMode: TextEdit.Wrap
    selectByMouse: true
    rightPadding: submitButton.width + Style.smallSpacing

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        border.width: Style.normalBorderWidth
        border.color: root.activeFocus ? root.accentColor : root.secondaryColor
        color: palette.base
    }

    Button {
        id: submitButton
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        flat: true
        text: "✓"
        enabled: root.text !== ""
        onClicked: root.editingFinished()
    }
}
