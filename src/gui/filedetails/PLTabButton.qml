import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

TabButton {
    id: root

    // A one-letter mark stands in for the tab's icon until the icon provider is there.
    property string iconText: ""
    property color accentColor: Style.plBlue
    readonly property color elementColor: checked || hovered ? palette.buttonText : palette.mid

    padding: Style.smallSpacing

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        color: root.pressed ? palette.highlight : palette.window
    }

    contentItem: ColumnLayout {
        spacing: 2
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: root.iconText
            color: root.elementColor
            font.bold: true
            font.pixelSize: 16
        }
        Label {
            id: tabLabel
            Layout.alignment: Qt.AlignHCenter
            text: root.text
            color: root.elementColor
            font.bold: root.checked
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: boldMetrics.advanceWidth + Style.standardSpacing * 2
            implicitHeight: 2
            color: root.checked ? root.accentColor : root.hovered ? palette.highlight : "transparent"
        }
        TextMetrics {
            id: boldMetrics
            font.bold: true
            font.pixelSize: tabLabel.font.pixelSize
            text: root.text
        }
    }
}
