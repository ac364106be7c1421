import QtQuick 2.15
import QtQuick.Controls 2.15

TextArea {
    id: root

    property color accentColor: DetailsStyle.plBlue
    property color secondaryColor: palette.dark

    wrapMode: TextEdit.Wrap
    selectByMouse: true
    rightPadding: submitButton.width + DetailsStyle.smallSpacing

    background: Rectangle {
        radius: DetailsStyle.slightlyRoundedButtonRadius
        border.width: DetailsStyle.normalBorderWidth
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
