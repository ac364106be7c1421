import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import "../tray"

AbstractButton {
    id: root

    property string secondaryText: ""
    property bool colored: false
    property bool primary: false
    property bool highlighted: false
    readonly property bool showBorder: hovered || highlighted || checked

    hoverEnabled: true
    padding: Style.standardSpacing

    background: Rectangle {
        radius: root.primary ? Style.veryRoundedButtonRadius : Style.mediumRoundedButtonRadius
        color: root.colored ? Style.plBlue : root.palette.button
        opacity: root.colored && root.hovered ? Style.hoverOpacity : 1.0
        border.color: Style.plBlue
        border.width: root.showBorder ? (root.primary ? Style.normalBorderWidth : Style.thickBorderWidth) : 0
    }

    contentItem: GridLayout {
        columns: 2
        rows: 2
        columnSpacing: Style.standardSpacing
        rowSpacing: Style.standardSpacing / 2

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

        EnforcedPlainTextLabel {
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

        EnforcedPlainTextLabel {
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
