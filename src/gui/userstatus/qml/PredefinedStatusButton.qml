import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import "../tray"

AbstractButton {
    id: root

    property int emojiWidth: -1
    property int internalSpacing: Style.standardSpacing
    property string emoji: ""
    property string statusText: ""
    property string clearAtText: ""

    hoverEnabled: true
    topPadding: Style.standardSpacing
    bottomPadding: Style.standardSpacing
    leftPadding: Style.standardSpacing / 2
    rightPadding: Style.standardSpacing / 2

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        color: root.hovered || root.checked ? root.palette.highlight : "transparent"
    }

    contentItem: Row {
        spacing: root.internalSpacing

        EnforcedPlainTextLabel {
            width: root.emojiWidth > 0 ? root.emojiWidth : implicitWidth
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignHCenter
            text: root.emoji
        }

        Row {
            spacing: Style.smallSpacing
            anchors.verticalCenter: parent.verticalCenter

            EnforcedPlainTextLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: root.statusText
                font.bold: true
            }
            EnforcedPlainTextLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: "-"
            }
            EnforcedPlainTextLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: root.clearAtText
            }
        }
    }
}
