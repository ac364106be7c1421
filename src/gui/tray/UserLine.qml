import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

// One account of the account menu: a click makes it the current account; its "more"
// button offers the status, logging in or out, and removing the account.
AbstractButton {
    id: userLine

    signal showUserStatusSelector(int id)

    height: Style.trayWindowHeaderHeight
    hoverEnabled: true

    Accessible.role: Accessible.MenuItem
    Accessible.name: qsTr("Switch to account") + " " + model.name

    background: Rectangle {
        anchors.fill: parent
        anchors.margins: 1
        color: (userLine.hovered || userLine.visualFocus) && !(userMoreButton.hovered || userMoreButton.visualFocus) ? palette.highlight : palette.base
    }

    contentItem: RowLayout {
        spacing: Style.userStatusSpacing

        Image {
            id: accountAvatar
            Layout.leftMargin: 7
            Layout.preferredWidth: Style.accountAvatarSize
            Layout.preferredHeight: Style.accountAvatarSize
            Layout.alignment: Qt.AlignVCenter
            cache: false
            source: model.avatar !== "" ? model.avatar : Style.darkMode ? "image://avatars/fallbackWhite" : "image://avatars/fallbackBlack"
            sourceSize.width: Style.accountAvatarSize
            sourceSize.height: Style.accountAvatarSize
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr("Account avatar")

            Rectangle {
                id: accountStatusIndicatorBackground
                visible: model.isConnected && model.serverHasUserStatus
                width: accountStatusIndicator.sourceSize.width + 2
                height: width
                anchors.bottom: accountAvatar.bottom
                anchors.right: accountAvatar.right
                color: userLine.hovered || userLine.visualFocus ? "#f6f6f6" : "white"
                radius: width * 0.5
            }

            Image {
                id: accountStatusIndicator
                visible: model.isConnected && model.serverHasUserStatus
                source: model.statusIcon
                cache: false
                x: accountStatusIndicatorBackground.x + 1
                y: accountStatusIndicatorBackground.y + 1
                sourceSize.width: Style.accountAvatarStateIndicatorSize
                sourceSize.height: Style.accountAvatarStateIndicatorSize
                Accessible.role: Accessible.Indicator
                Accessible.name: model.desktopNotificationsAllowed ? qsTr("Current account status is online") : qsTr("Current account status is do not disturb")
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 0

            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: model.name
                elide: Text.ElideRight
                font.pixelSize: Style.topLinePixelSize
                font.bold: true
            }

            RowLayout {
                Layout.fillWidth: true
                visible: model.isConnected && model.serverHasUserStatus && (model.statusEmoji !== "" || model.statusMessage !== "")

                EnforcedPlainTextLabel {
                    visible: model.statusEmoji !== ""
                    text: model.statusEmoji
                }

                EnforcedPlainTextLabel {
                    Layout.fillWidth: true
                    visible: model.statusMessage !== ""
                    text: model.statusMessage
                    elide: Text.ElideRight
                    font.pixelSize: Style.subLinePixelSize
                }
            }

            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: model.server
                elide: Text.ElideRight
                font.pixelSize: Style.subLinePixelSize
            }
        }

        Button {
            id: userMoreButton
            objectName: "userMoreButton"
            Layout.preferredWidth: Style.headerButtonIconSize * 2
            Layout.fillHeight: true
            flat: true
            display: AbstractButton.IconOnly
            icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
            icon.color: "transparent"
            Accessible.role: Accessible.ButtonMenu
            Accessible.name: qsTr("Account actions")
            Accessible.onPressAction: userMoreButton.clicked()

            // Below the button, never under the pointer: the second press of a double click
            // must not land on an entry (logging in or out acts on the press).
            onClicked: userMoreButtonMenu.visible ? userMoreButtonMenu.close() : userMoreButtonMenu.popup(0, userMoreButton.height)

            AutoSizingMenu {
                id: userMoreButtonMenu
                objectName: "userMoreButtonMenu"
                closePolicy: Menu.CloseOnPressOutsideParent | Menu.CloseOnEscape

                // The entries take the mouse only once the menu's list has laid them out,
                // which it otherwise does when the window next draws: a press before that
                // would find no entry and close the menus instead.
                onOpened: contentItem.forceLayout()

                MenuItem {
                    objectName: "setStatusItem"
                    visible: model.isConnected && model.serverHasUserStatus
                    height: visible ? implicitHeight : 0
                    text: qsTr("Set status")
                    onClicked: userLine.showUserStatusSelector(index)
                }

                MenuItem {
                    id: logInOutItem
                    objectName: "logInOutItem"
                    text: model.isConnected ? qsTr("Log out") : qsTr("Log in")

                    // Acts on the press, once; a screen reader's press acts the same.
                    function logInOrOut() {
                        if (model.isConnected) {
                            UserModel.logout(index);
                        } else {
                            UserModel.login(index);
                        }
                        accountMenu.close();
                    }

                    onPressed: logInOutItem.logInOrOut()
                    Accessible.onPressAction: logInOutItem.logInOrOut()
                }

                MenuItem {
                    objectName: "removeAccountItem"
                    text: qsTr("Remove account")
                    // The question runs its own event loop, and the removal takes this row
                    // and its context away: both happen after the handler, once the menus
                    // have closed.
                    onClicked: {
                        Qt.callLater(UserModel.removeAccount, index);
                        accountMenu.close();
                    }
                }
            }
        }
    }
}
