import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

// Shown while a file asked for local editing is checked, synced and locked.
ApplicationWindow {
    id: root

    property string fileName: ""
    readonly property real fontPixelSize: Style.topLinePixelSize * 1.5
    readonly property int iconWidth: fontPixelSize * 2

    title: qsTr("Opening file for local editing")
    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"
    width: 320
    height: contentLayout.implicitHeight

    palette {
        text: Style.plTextColor
        windowText: Style.plTextColor
        buttonText: Style.plTextColor
        highlightedText: Style.plTextColor
        toolTipText: Style.plTextColor
        brightText: Style.plTextBrightColor
        highlight: Style.lightHover
        light: Style.lightHover
        midlight: Style.plSecondaryTextColor
        mid: Style.darkerHover
        dark: Style.menuBorder
        button: Style.buttonBackgroundColor
        window: Style.backgroundColor
        base: Style.backgroundColor
        toolTipBase: Style.backgroundColor
    }

    Component.onCompleted: {
        Systray.forceWindowInit(root);
        x = Screen.width / 2 - width / 2;
        y = Screen.height / 2 - height / 2;
        root.show();
        root.raise();
        root.requestActivate();
    }

    background: Rectangle {
        color: Style.backgroundColor
        radius: Style.trayWindowRadius
        border.color: palette.dark
    }

    ColumnLayout {
        id: contentLayout
        anchors.left: parent.left
        anchors.leftMargin: Style.standardSpacing
        anchors.right: parent.right
        anchors.rightMargin: Style.standardSpacing
        spacing: Style.standardSpacing

        PLBusyIndicator {
            id: busyIndicator
            Layout.topMargin: Style.standardSpacing
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: root.iconWidth
            Layout.preferredHeight: root.iconWidth
            imageSourceSizeWidth: root.iconWidth
            imageSourceSizeHeight: root.iconWidth
            padding: 0
            color: palette.windowText
            running: true
        }
        Label {
            id: labelFileName
            objectName: "editLocallyFileName"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: root.fileName
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            font.bold: true
            font.pixelSize: root.fontPixelSize
            color: palette.windowText
            visible: root.fileName !== ""
        }
        Label {
            id: labelMessage
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.bottomMargin: Style.standardSpacing
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Opening file for local editing")
            elide: Text.ElideRight
            font.pixelSize: root.fontPixelSize
            color: palette.windowText
        }
    }
}
