import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// One entry of the folder menu: the local folder or a group folder.
MenuItem {
    id: root

    property string subline: ""
    property string iconSource: "image://svgimage-custom-color/account-group.svg/" + palette.buttonText
    property string backgroundIconSource: ""
    property string toolTipText: root.text

    hoverEnabled: true

    PLToolTip {
        visible: root.hovered && root.toolTipText !== ""
        text: root.toolTipText
    }

    background: Rectangle {
        anchors.fill: parent
        anchors.margins: Style.normalBorderWidth
        color: root.hovered || root.visualFocus ? palette.highlight : "transparent"
    }

    contentItem: RowLayout {
        anchors.fill: parent
        anchors.margins: Style.trayWindowMenuEntriesMargin
        spacing: Style.trayHorizontalMargin

        PLIconWithBackgroundImage {
            Layout.preferredWidth: root.height * Style.smallIconScaleFactor
            Layout.preferredHeight: root.height * Style.smallIconScaleFactor
            Layout.alignment: Qt.AlignVCenter
            source: root.backgroundIconSource
            sourceSize.width: width
            sourceSize.height: height
            icon.source: root.iconSource
            icon.sourceSize.width: width * Style.smallIconScaleFactor
            icon.sourceSize.height: height * Style.smallIconScaleFactor
        }

        ListItemLineAndSubline {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: Style.extraSmallSpacing
            lineText: root.text
            sublineText: root.subline
        }
    }
}
