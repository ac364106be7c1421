import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

TabButton {
    id: root

    // An icon of the recolouring image provider without its colour: the tab adds the
    // colour of its state.
    property string svgCustomColorSource: ""
    property color accentColor: Style.plBlue
    readonly property color elementColor: checked || hovered ? palette.buttonText : palette.midlight

    padding: Style.smallSpacing

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        color: root.pressed ? palette.highlight : palette.window
    }

    contentItem: ColumnLayout {
        Item {
            Layout.fillWidth: true
            implicitHeight: 20

            Image {
                objectName: "tabIcon"
                anchors.fill: parent
                anchors.margins: root.checked ? 0 : 2
                source: root.svgCustomColorSource !== "" ? root.svgCustomColorSource + "/" + root.elementColor : ""
                sourceSize.width: 32
                sourceSize.height: 32
                fillMode: Image.PreserveAspectFit
                horizontalAlignment: Image.AlignHCenter
                verticalAlignment: Image.AlignVCenter
            }
        }
        Label {
            id: tabLabel
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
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
