import QtQuick 2.15
import com.pellaris.dravikraroz 1.0

// The tray's state as the QML files see it through the program's module.
Rectangle {
    id: root
    property string appName: Theme.appNameGUI
    width: 420
    height: 96
    color: "white"

    Image {
        id: icon
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        width: 48
        height: 48
        sourceSize.width: 48
        sourceSize.height: 48
        source: Theme.stateOfflineImageSource
    }
    Text {
        objectName: "toolTip"
        anchors.left: icon.right
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: root.appName + ": " + Systray.toolTipText
        font.pixelSize: 16
    }
}
