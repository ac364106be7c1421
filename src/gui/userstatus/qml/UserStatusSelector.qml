import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

import com.pellaris.dravikraroz 1.0 as PL
import Style 1.0
import "../tray"

ColumnLayout {
    id: rootLayout

    property PL.UserStatusSelectorModel userStatusSelectorModel

    spacing: Style.standardSpacing * 2

    ColumnLayout {
        id: statusButtonsLayout
        Layout.fillWidth: true
        spacing: Style.smallSpacing

        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            Layout.bottomMargin: Style.smallSpacing
            horizontalAlignment: Text.AlignHCenter
            font.bold: true
            text: qsTr("Online status")
        }

        GridLayout {
            id: topButtonsLayout
            columns: 2
            rows: 2
            columnSpacing: Style.smallSpacing
            rowSpacing: Style.smallSpacing
            Layout.fillWidth: true

            property int maxButtonHeight: 0
            function updateMaxButtonHeight(newHeight) {
                maxButtonHeight = Math.max(maxButtonHeight, newHeight);
            }

            UserStatusSelectorButton {
                objectName: "onlineButton"
                Layout.fillWidth: true
                implicitWidth: 200
                checked: rootLayout.userStatusSelectorModel.onlineStatus === PL.UserStatus.Online
                icon.source: rootLayout.userStatusSelectorModel.onlineIcon
                icon.color: "transparent"
                text: qsTr("Online")
                onClicked: rootLayout.userStatusSelectorModel.onlineStatus = PL.UserStatus.Online
            }
            UserStatusSelectorButton {
                objectName: "awayButton"
                Layout.fillWidth: true
                implicitWidth: 200
                checked: rootLayout.userStatusSelectorModel.onlineStatus === PL.UserStatus.Away
                icon.source: rootLayout.userStatusSelectorModel.awayIcon
                icon.color: "transparent"
                text: qsTr("Away")
                onClicked: rootLayout.userStatusSelectorModel.onlineStatus = PL.UserStatus.Away
            }
            UserStatusSelectorButton {
                objectName: "dndButton"
                Layout.fillWidth: true
                implicitWidth: 200
                checked: rootLayout.userStatusSelectorModel.onlineStatus === PL.UserStatus.DoNotDisturb
                icon.source: rootLayout.userStatusSelectorModel.dndIcon
                icon.color: "transparent"
                text: qsTr("Do not disturb")
                secondaryText: qsTr("Mute all notifications")
                onClicked: rootLayout.userStatusSelectorModel.onlineStatus = PL.UserStatus.DoNotDisturb

                Layout.preferredHeight: topButtonsLayout.maxButtonHeight
                onImplicitHeightChanged: topButtonsLayout.updateMaxButtonHeight(implicitHeight)
                Component.onCompleted: topButtonsLayout.updateMaxButtonHeight(implicitHeight)
            }
            UserStatusSelectorButton {
                objectName: "invisibleButton"
                Layout.fillWidth: true
                implicitWidth: 200
                checked: rootLayout.userStatusSelectorModel.onlineStatus === PL.UserStatus.Invisible
                         || rootLayout.userStatusSelectorModel.onlineStatus === PL.UserStatus.Offline
                icon.source: rootLayout.userStatusSelectorModel.invisibleIcon
                icon.color: "transparent"
                text: qsTr("Invisible")
                secondaryText: qsTr("Appear offline")
                onClicked: rootLayout.userStatusSelectorModel.onlineStatus = PL.UserStatus.Invisible

                Layout.preferredHeight: topButtonsLayout.maxButtonHeight
                onImplicitHeightChanged: topButtonsLayout.updateMaxButtonHeight(implicitHeight)
                Component.onCompleted: topButtonsLayout.updateMaxButtonHeight(implicitHeight)
            }
        }
    }

    ColumnLayout {
        id: userStatusMessageLayout
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: Style.smallSpacing

        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            Layout.bottomMargin: Style.smallSpacing
            horizontalAlignment: Text.AlignHCenter
            font.bold: true
            text: qsTr("Status message")
        }

        RowLayout {
            id: statusFieldLayout
            Layout.fillWidth: true
            spacing: 0

            UserStatusSelectorButton {
                id: fieldButton
                objectName: "emojiButton"
                Layout.preferredWidth: userStatusMessageTextField.height
                Layout.preferredHeight: userStatusMessageTextField.height
                padding: 0
                primary: true
                z: hovered ? 2 : 0
                text: rootLayout.userStatusSelectorModel.userStatusEmoji

                onHeightChanged: topButtonsLayout.updateMaxButtonHeight(height)
                onClicked: emojiDialog.open()

                background: Rectangle {
                    radius: Style.slightlyRoundedButtonRadius
                    color: fieldButton.palette.button
                    border.color: fieldButton.showBorder ? Style.plBlue : fieldButton.palette.dark
                    border.width: Style.normalBorderWidth

                    // Square off the right half, where the field joins the button.
                    Rectangle {
                        x: parent.width / 2
                        y: 0
                        width: parent.width / 2
                        height: parent.height
                        color: parent.border.color
                    }
                    Rectangle {
                        x: parent.width / 2
                        y: Style.normalBorderWidth
                        width: parent.width / 2
                        height: parent.height - 2 * Style.normalBorderWidth
                        color: parent.color
                    }
                }
            }

            Popup {
                id: emojiDialog
                objectName: "emojiPopup"
                padding: 0
                margins: 0
                clip: true
                anchors.centerIn: Overlay.overlay

                background: Rectangle {
                    color: fieldButton.palette.toolTipBase
                    border.width: Style.normalBorderWidth
                    border.color: emojiPickerPalette.dark
                    radius: Style.slightlyRoundedButtonRadius
                }

                contentItem: EmojiPicker {
                    id: emojiPicker
                    objectName: "emojiPicker"
                    onChosen: {
                        rootLayout.userStatusSelectorModel.userStatusEmoji = emoji;
                        emojiDialog.close();
                    }
                }
            }

            TextField {
                id: userStatusMessageTextField
                objectName: "statusMessageField"
                Layout.fillWidth: true
                Layout.preferredHeight: contentHeight + Style.smallSpacing * 2
                placeholderText: qsTr("What is your status?")
                placeholderTextColor: palette.midlight
                text: rootLayout.userStatusSelectorModel.userStatusMessage
                verticalAlignment: TextInput.AlignVCenter
                selectByMouse: true
                onEditingFinished: rootLayout.userStatusSelectorModel.userStatusMessage = text

                background: Rectangle {
                    radius: Style.slightlyRoundedButtonRadius
                    color: userStatusMessageTextField.palette.base
                    border.color: userStatusMessageTextField.activeFocus ? Style.plBlue
                                                                         : userStatusMessageTextField.palette.dark
                    border.width: Style.normalBorderWidth

                    // Square off the left half, where the field joins the button.
                    Rectangle {
                        x: 0
                        y: 0
                        width: parent.width / 2
                        height: parent.height
                        color: parent.border.color
                    }
                    Rectangle {
                        x: Style.normalBorderWidth
                        y: Style.normalBorderWidth
                        width: parent.width / 2
                        height: parent.height - 2 * Style.normalBorderWidth
                        color: parent.color
                    }
                }
            }
        }

        ScrollView {
            id: predefinedStatusesScrollView
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ListView {
                id: predefinedStatusesList
                objectName: "predefinedStatusesList"
                spacing: 0
                model: rootLayout.userStatusSelectorModel.predefinedStatuses

                delegate: PredefinedStatusButton {
                    width: predefinedStatusesList.width
                    leftPadding: 0
                    emojiWidth: fieldButton.width
                    internalSpacing: statusFieldLayout.spacing + userStatusMessageTextField.leftPadding
                    emoji: modelData.icon
                    statusText: modelData.message
                    clearAtText: rootLayout.userStatusSelectorModel.clearAtReadable(modelData)
                    onClicked: rootLayout.userStatusSelectorModel.setPredefinedStatus(modelData)
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.smallSpacing

            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                Layout.fillHeight: true
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                text: qsTr("Clear status message after")
            }

            BasicComboBox {
                id: clearComboBox
                objectName: "clearAtComboBox"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: implicitWidth
                model: rootLayout.userStatusSelectorModel.clearStageTypes
                textRole: "display"
                valueRole: "clearStageType"
                displayText: rootLayout.userStatusSelectorModel.clearAtDisplayString
                onActivated: rootLayout.userStatusSelectorModel.setClearAt(currentValue)
            }
        }
    }

    ErrorBox {
        objectName: "errorBox"
        Layout.fillWidth: true
        visible: rootLayout.userStatusSelectorModel.errorMessage !== ""
        text: "Error: " + rootLayout.userStatusSelectorModel.errorMessage
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignBottom

        UserStatusSelectorButton {
            objectName: "cancelButton"
            Layout.fillHeight: true
            Layout.minimumWidth: implicitWidth
            primary: true
            text: qsTr("Cancel")
            onClicked: rootLayout.cancelled()
        }
        UserStatusSelectorButton {
            objectName: "clearStatusButton"
            Layout.fillWidth: true
            Layout.fillHeight: true
            primary: true
            text: qsTr("Clear status message")
            onClicked: rootLayout.userStatusSelectorModel.clearUserStatus()
        }
        UserStatusSelectorButton {
            objectName: "setStatusButton"
            Layout.fillWidth: true
            Layout.fillHeight: true
            primary: true
            colored: true
            text: qsTr("Set status message")
            onClicked: rootLayout.userStatusSelectorModel.setUserStatus()
        }
    }

    signal cancelled()

    SystemPalette {
        id: emojiPickerPalette
        colorGroup: SystemPalette.Active
    }
}
