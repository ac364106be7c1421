import QtQuick 2.15
import Style 1.0
import QtQuick.Controls 2.15

Button {
    id: root

    property string imageSourceHover: icon.source
    property string toolTipText: ""
    property color textColor: palette.buttonText
    property color textColorHovered: textColor
    property alias contentsFont: contents.font
    property alias bgColor: bgRectangle.color
    property alias bgNormalColor: bgRectangle.normalColor
    property alias bgHoverColor: bgRectangle.hoverColor
    property alias bgNormalOpacity: bgRectangle.normalOpacity
    property alias bgHoverOpacity: bgRectangle.hoverOpacity

    hoverEnabled: true
    leftPadding: root.text === "" ? Style.smallSpacing : Style.standardSpacing
    rightPadding: leftPadding
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding

    background: PLButtonBackground {
        id: bgRectangle
        hovered: root.hovered
    }

    contentItem: PLButtonContents {
        id: contents
        hovered: root.hovered
        imageSource: root.icon.source
        imageSourceHover: root.imageSourceHover
        display: root.display
        text: root.text
        textColor: root.textColor
        textColorHovered: root.textColorHovered
    }

    PLToolTip {
        text: root.toolTipText
        visible: root.hovered && root.toolTipText !== ""
    }
}
