import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

ProgressBar {
    id: control

    background: Rectangle {
        implicitWidth: Style.progressBarWidth
        implicitHeight: Style.progressBarBackgroundHeight
        radius: Style.progressBarRadius
        color: Style.progressBarBackgroundColor
        border.color: Style.progressBarBackgroundBorderColor
        border.width: Style.progressBarBackgroundBorderWidth
    }

    contentItem: Item {
        implicitWidth: Style.progressBarWidth
        implicitHeight: Style.progressBarContentHeight

        Rectangle {
            width: control.visualPosition * parent.width
            height: parent.height
            radius: Style.progressBarRadius
            color: Style.progressBarContentColor
            border.color: Style.progressBarContentBorderColor
            border.width: Style.progressBarContentBorderWidth
        }
    }
}
