import QtQuick 2.15
import QtQuick.Controls 2.15

AbstractButton {
    id: root

    property int emojiWidth: -1
    property int internalSpacing: StatusStyle.standardSpacing
    property string emoji: ""
    property string statusText: ""
    property string clearAtText: ""

    hoverEnabled: true
    topPadding: StatusStyle.standardSpacing
    bottomPadding: StatusStyle.standardSpacing
    leftPadding: StatusStyle.standardSpacing / 2
    rightPadding: StatusStyle.standardSpacing / 2

    background: Rectangle {
        radius: StatusStyle.slightlyRoundedButtonRadius
        color: root.hovered || root.checked ? root.palette.highlight : "transparent"
    }

    contentItem: Row {
        spacing: root.internalSpacing

        PlainTextLabel {
            width: root.emojiWidth > 0 ? root.emojiWidth : implicitWidth
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignHCenter
            text: root.emoji
        }

        Row {
            spacing: StatusStyle.smallSpacing
            anchors.verticalCenter: parent.verticalCenter

            PlainTextLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: root.statusText
                font.bold: true
            }
            PlainTextLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: "-"
            }
            PlainTextLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: root.clearAtText
            }
        }
    }
}
