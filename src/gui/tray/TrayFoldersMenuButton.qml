import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import Style 1.0

// The header's folder button: opens the local folder, or, when the account has group
// folders, a menu of the local folder and the group folders.
HeaderButton {
    id: root

    signal folderEntryTriggered(string fullFolderPath, bool isGroupFolder)

    required property var currentUser
    readonly property bool userHasGroupFolders: currentUser !== null && currentUser.groupFolders.length > 0
    // The state of the account's folders (syncing, paused, conflicts, offline …) for the
    // badge; without it the badge says only whether the account is connected.
    property url stateIconSource
    property string stateText

    function openMenu() {
        if (menuLoader.item)
            menuLoader.item.open();
    }
    function closeMenu() {
        if (menuLoader.item)
            menuLoader.item.close();
    }
    function toggleMenuOpen() {
        if (menuLoader.item && menuLoader.item.visible) {
            closeMenu();
        } else {
            openMenu();
        }
    }

    visible: currentUser !== null && currentUser.hasLocalFolder
    display: AbstractButton.IconOnly

    Accessible.role: root.userHasGroupFolders ? Accessible.ButtonMenu : Accessible.Button
    Accessible.name: toolTip.text
    Accessible.onPressAction: root.clicked()

    PLToolTip {
        id: toolTip
        visible: root.hovered && !(menuLoader.item && menuLoader.item.visible)
        text: root.userHasGroupFolders ? qsTr("Open local or group folders") : qsTr("Open local folder")
    }

    Item {
        anchors.fill: parent

        Image {
            id: folderIcon
            anchors.centerIn: parent
            width: root.width * Style.trayFoldersMenuButtonMainIconSizeFraction
            height: width
            source: "image://svgimage-custom-color/folder.svg/" + Style.currentUserHeaderTextColor
            sourceSize.width: width
            sourceSize.height: height
            fillMode: Image.PreserveAspectFit
        }

        Rectangle {
            id: indicatorBackground
            width: Style.folderStateIndicatorSize + 2
            height: width
            radius: width * 0.5
            anchors.right: folderIcon.right
            anchors.bottom: folderIcon.bottom
            anchors.bottomMargin: 5
            color: Style.currentUserHeaderColor

            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: Style.currentUserHeaderTextColor
                opacity: 0.2
                visible: root.hovered
            }

            Image {
                anchors.centerIn: parent
                objectName: "folderStateIndicator"
                source: root.stateIconSource.toString() !== "" ? root.stateIconSource
                      : (root.currentUser && root.currentUser.isConnected ? Style.stateOnlineImageSource : Style.stateOfflineImageSource)
                sourceSize.width: Style.folderStateIndicatorSize
                sourceSize.height: Style.folderStateIndicatorSize
                Accessible.role: Accessible.Indicator
                Accessible.name: root.stateText !== "" ? root.stateText
                               : (root.currentUser && root.currentUser.isConnected ? qsTr("Connected") : qsTr("Disconnected"))
            }
        }

        Image {
            visible: root.userHasGroupFolders
            anchors.left: folderIcon.right
            anchors.verticalCenter: folderIcon.verticalCenter
            width: root.width * (1 - Style.trayFoldersMenuButtonMainIconSizeFraction)
            height: width
            source: "image://svgimage-custom-color/caret-down.svg/" + Style.currentUserHeaderTextColor
            sourceSize.width: width
            sourceSize.height: height
        }
    }

    Loader {
        id: menuLoader
        active: root.userHasGroupFolders
        sourceComponent: AutoSizingMenu {
            id: foldersMenu
            x: Style.trayWindowMenuOffsetX
            y: root.height + Style.trayWindowMenuOffsetY
            width: root.Window.window ? root.Window.window.width * Style.trayWindowMenuWidthFactor : implicitWidth
            height: root.Window.window ? Math.min(implicitHeight, root.Window.window.height - y - root.height) : implicitHeight
            closePolicy: Menu.CloseOnPressOutsideParent | Menu.CloseOnEscape

            contentItem: ListView {
                id: foldersList
                implicitHeight: contentHeight
                clip: true
                model: root.currentUser ? root.currentUser.groupFolders : []
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.PopupMenu
                Accessible.name: qsTr("User group and local folders menu")

                delegate: TrayFolderListItem {
                    width: foldersList.width
                    height: Style.standardPrimaryButtonHeight
                    text: modelData.name
                    subline: modelData.parentPath
                    toolTipText: modelData.isGroupFolder ? qsTr("Open group folder \"%1\"").arg(modelData.fullPath) : qsTr("Open local folder \"%1\"").arg(modelData.fullPath)
                    backgroundIconSource: "image://svgimage-custom-color/folder.svg/" + palette.buttonText
                    iconSource: modelData.isGroupFolder ? "image://svgimage-custom-color/account-group.svg/" + palette.brightText : ""
                    Accessible.role: Accessible.MenuItem
                    Accessible.name: qsTr("Open %1 in file explorer").arg(text)
                    onTriggered: {
                        foldersMenu.close();
                        root.folderEntryTriggered(modelData.fullPath, modelData.isGroupFolder);
                    }
                }
            }
        }
    }
}
