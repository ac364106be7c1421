import QtQuick 2.15
import QtQuick.Controls 2.15

Rectangle {
    id: errorBox

    property string text: ""

    implicitHeight: errorMessage.implicitHeight + 2 * StatusStyle.standardSpacing
    color: "#fce4e4"
    border.color: "#e9322d"
    border.width: StatusStyle.normalBorderWidth
    radius: StatusStyle.slightlyRoundedButtonRadius

    PlainTextLabel {
        id: errorMessage
        objectName: "errorMessage"
        anchors.fill: parent
        anchors.margins: StatusStyle.standardSpacing
        wrapMode: Text.WordWrap
        color: "#000000"
        text: errorBox.text
    }
}
