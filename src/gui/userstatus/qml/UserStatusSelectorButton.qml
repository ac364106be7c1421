import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

AbstractButton {
    id: root

    property string secondaryText: ""
    property bool colored: false
    property bool primary: false
    property bool highlighted: false
    readonly property bool showBorder: hovered || highlighted || checked

    hoverEnabled: true
    padding: StatusStyle.standardSpacing

    background: Rectangle {
        radius: root.primary ? StatusStyle.veryRoundedButtonRadius : StatusStyle.mediumRoundedButtonRadius
        color: root.colored ? StatusStyle.plBlue : root.palette.button
        opacity: root.colored && root.hovered ? StatusStyle.hoverOpacity : 1.0
        border.color: StatusStyle.plBlue
        border.width: root.showBorder ? (root.primary ? StatusStyle.normalBorderWidth : StatusStyle.thickBorderWidth) : 0
    }

    contentItem: GridLayout {
        columns: 2
        rows: 2
        columnSpacing: StatusStyle.standardSpacing
        rowSpacing: StatusStyle.standardSpacing / 2

        Image {
            Layout.row: 0
            Layout.column: 0
            Layout.rowSpan: 2
            Layout.columnSpan: root.text === "" && root.secondaryText === "" ? 2 : 1
            Layout.alignment: Qt.AlignCenter
            source: root.icon.source
            visible: root.icon.source.toString() !== ""
            sourceSize.width: root.icon.width > 0 ? root.icon.width : 16
            sourceSize.height: root.icon.height > 0 ? root.icon.height : 16
        }

        PlainTextLabel {
            Layout.row: 0
            Layout.column: root.icon.source.toString() === "" ? 0 : 1
            Layout.columnSpan: root.icon.source.toString() === "" ? 2 : 1
            Layout.rowSpan: root.secondaryText === "" ? 2 : 1
            Layout.fillWidth: true
            text: root.text
            wrapMode: Text.Wrap
            horizontalAlignment: root.primary ? Text.AlignHCenter : Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            font.bold: root.primary
            color: root.colored ? root.palette.brightText : root.palette.buttonText
        }

        PlainTextLabel {
            Layout.row: 1
            Layout.column: root.icon.source.toString() === "" ? 0 : 1
            Layout.columnSpan: root.icon.source.toString() === "" ? 2 : 1
            Layout.fillWidth: true
            text: root.secondaryText
            wrapMode: Text.Wrap
            color: root.palette.midlight
            visible: root.secondaryText !== ""
        }
    }
}
