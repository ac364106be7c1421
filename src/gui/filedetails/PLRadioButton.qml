import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

RadioButton {
    id: root

    indicator: Rectangle {
        implicitWidth: Style.radioButtonIndicatorSize
        implicitHeight: Style.radioButtonIndicatorSize
        x: Style.radioButtonCustomMarginLeftOuter
        y: root.topPadding + (root.availableHeight - height) / 2
        radius: Style.radioButtonCustomRadius
        color: palette.base
        border.color: palette.dark
        border.width: Style.normalBorderWidth

        Rectangle {
            anchors.fill: parent
            anchors.margins: Style.radioButtonCustomMarginLeftInner
            radius: Style.radioButtonCustomRadius
            color: palette.buttonText
            visible: root.checked
        }
    }
}
