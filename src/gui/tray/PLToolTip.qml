import QtQuick 2.15
import QtQuick.Controls 2.15

ToolTip {
    id: toolTip
    clip: true
    delay: Qt.styleHints.mousePressAndHoldInterval
    contentItem: Label {
        text: toolTip.text
        textFormat: Text.PlainText
        color: toolTip.palette.toolTipText
        wrapMode: Text.Wrap
    }
}
