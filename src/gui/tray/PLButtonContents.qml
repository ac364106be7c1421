import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

RowLayout {
    id: root

    property bool hovered: false
    property string imageSource: ""
    property string imageSourceHover: ""
    property int imageSourceWidth: 64
    property int imageSourceHeight: 64
    property int display: AbstractButton.TextBesideIcon
    property string text: ""
    property color textColor: palette.buttonText
    property color textColorHovered: palette.buttonText
    property alias font: buttonLabel.font

    Image {
        id: icon
        readonly property string currentSource: root.hovered ? root.imageSourceHover : root.imageSource
        Layout.maximumWidth: root.width
        Layout.maximumHeight: root.height
        source: currentSource
        sourceSize.width: root.imageSourceWidth
        sourceSize.height: root.imageSourceHeight
        fillMode: Image.PreserveAspectFit
        visible: root.display !== AbstractButton.TextOnly && currentSource !== ""
    }

    EnforcedPlainTextLabel {
        id: buttonLabel
        Layout.fillWidth: true
        text: root.text
        visible: root.text !== ""
        color: root.hovered ? root.textColorHovered : root.textColor
        horizontalAlignment: icon.visible ? Text.AlignLeft : Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
