import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.pellaris.dravikraroz 1.0
import Style 1.0
import "../tray"

Page {
    id: root

    signal closeShareDetails
    signal deleteShare
    signal createNewLinkShare
    signal toggleAllowEditing(bool enable)
    signal toggleAllowResharing(bool enable)
    signal toggleHideDownload(bool enable)
    signal togglePasswordProtect(bool enable)
    signal toggleExpirationDate(bool enable)
    signal toggleNoteToRecipient(bool enable)
    signal permissionModeChanged(int permissionMode)
    signal setLinkShareLabel(string label)
    signal setExpireDate(var milliseconds)
    signal setPassword(string password)
    signal setNote(string note)

    property bool backgroundsVisible: true
    property color accentColor: Style.plBlue
    property FileDetails fileDetails: null
    property bool canCreateLinkShares: true
    property bool serverAllowsResharing: true
    property var shareModelData: ({})

    readonly property var share: shareModelData.share
    readonly property string linkShareLabel: shareModelData.linkShareLabel || ""
    readonly property string note: shareModelData.note || ""
    readonly property string password: shareModelData.password || ""
    readonly property var expireDate: shareModelData.expireDate
    readonly property var maximumExpireDate: shareModelData.enforcedMaximumExpireDate
    readonly property bool resharingAllowed: shareModelData.resharingAllowed === true
    readonly property bool editingAllowed: shareModelData.editingAllowed === true
    readonly property bool hideDownload: shareModelData.hideDownload === true
    readonly property bool noteEnabled: shareModelData.noteEnabled === true
    readonly property bool expireDateEnabled: shareModelData.expireDateEnabled === true
    readonly property bool expireDateEnforced: shareModelData.expireDateEnforced === true
    readonly property bool passwordProtectEnabled: shareModelData.passwordProtectEnabled === true
    readonly property bool passwordEnforced: shareModelData.passwordEnforced === true
    readonly property bool isSharePermissionChangeInProgress: shareModelData.isSharePermissionChangeInProgress === true
    readonly property bool isHideDownloadInProgress: shareModelData.isHideDownloadInProgress === true
    readonly property int currentPermissionMode: shareModelData.currentPermissionMode !== undefined
                                                 ? shareModelData.currentPermissionMode : ShareModel.ModeViewOnly
    readonly property bool isLinkShare: shareModelData.shareType === ShareModel.ShareTypeLink
    readonly property bool isEmailShare: shareModelData.shareType === ShareModel.ShareTypeEmail
    readonly property bool shareSupportsPassword: isLinkShare || isEmailShare
    readonly property bool isFolderItem: shareModelData.sharedItemType === ShareModel.SharedItemTypeFolder
    readonly property bool isEncryptedItem: shareModelData.sharedItemType === ShareModel.SharedItemTypeEncryptedFile
                                            || shareModelData.sharedItemType === ShareModel.SharedItemTypeEncryptedFolder
                                            || shareModelData.sharedItemType === ShareModel.SharedItemTypeEncryptedTopLevelFolder
    readonly property string passwordPlaceholder: "●●●●●●●●●●"

    property bool waitingForNoteEnabledChange: false
    property bool waitingForExpireDateEnabledChange: false
    property bool waitingForPasswordProtectEnabledChange: false
    property bool waitingForExpireDateChange: false
    property bool waitingForLinkShareLabelChange: false
    property bool waitingForPasswordChange: false
    property bool waitingForNoteChange: false

    function resetNoteField() { noteTextEdit.text = note; waitingForNoteChange = false }
    function resetLinkShareLabelField() { linkShareLabelTextField.text = linkShareLabel; waitingForLinkShareLabelChange = false }
    function resetPasswordField() { passwordTextField.text = password !== "" ? password : passwordPlaceholder; waitingForPasswordChange = false }
    function resetExpireDateField() {
        // Written again even when the value did not change: the server may answer with the same date.
        expireDateField.dateInMs = expireDate || 0
        expireDateField.text = expireDateField.dateString
        waitingForExpireDateChange = false
    }
    function resetNoteEnabledField() { noteEnabledCheckBox.checked = noteEnabled; waitingForNoteEnabledChange = false }
    function resetExpireDateEnabledField() { expireDateEnabledCheckBox.checked = expireDateEnabled; waitingForExpireDateEnabledChange = false }
    function resetPasswordProtectEnabledField() { passwordProtectEnabledCheckBox.checked = passwordProtectEnabled; waitingForPasswordProtectEnabledChange = false }
    function resetEditingAllowedField() { editingAllowedCheckBox.checked = editingAllowed }
    function resetAllowResharingField() { allowResharingCheckBox.checked = resharingAllowed }
    function resetHideDownloadField() { hideDownloadCheckBox.checked = hideDownload }
    function showPasswordSetError(message) {
        passwordErrorBox.text = message !== "" ? message : qsTr("An error occurred setting the share password.")
    }
    function resetMenu() {
        resetNoteField()
        resetLinkShareLabelField()
        resetPasswordField()
        resetExpireDateField()
        resetNoteEnabledField()
        resetExpireDateEnabledField()
        resetPasswordProtectEnabledField()
        resetEditingAllowedField()
        resetAllowResharingField()
        resetHideDownloadField()
        passwordErrorBox.text = ""
    }

    onShareChanged: resetMenu()
    onNoteChanged: resetNoteField()
    onPasswordChanged: resetPasswordField()
    onLinkShareLabelChanged: resetLinkShareLabelField()
    onExpireDateChanged: resetExpireDateField()
    onNoteEnabledChanged: resetNoteEnabledField()
    onExpireDateEnabledChanged: resetExpireDateEnabledField()
    onPasswordProtectEnabledChanged: resetPasswordProtectEnabledField()
    onResharingAllowedChanged: resetAllowResharingField()
    onEditingAllowedChanged: resetEditingAllowedField()
    onHideDownloadChanged: resetHideDownloadField()
    Component.onCompleted: resetMenu()

    padding: Style.standardSpacing * 2

    background: Rectangle {
        color: palette.window
        visible: root.backgroundsVisible
    }

    header: GridLayout {
        columns: 3
        rows: 2
        columnSpacing: Style.standardSpacing

        Image {
            objectName: "shareDetailsFileIcon"
            Layout.rowSpan: 2
            Layout.leftMargin: Style.standardSpacing * 2
            Layout.topMargin: Style.standardSpacing * 2
            Layout.preferredWidth: Style.iconButtonWidth
            Layout.preferredHeight: Style.iconButtonWidth
            source: root.fileDetails ? root.fileDetails.iconUrl : ""
            sourceSize.width: Style.iconButtonWidth
            sourceSize.height: Style.iconButtonWidth
            fillMode: Image.PreserveAspectFit
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            Layout.topMargin: Style.standardSpacing * 2
            text: qsTr("Edit share")
            font.bold: true
            elide: Text.ElideRight
        }
        CustomButton {
            objectName: "closeShareDetailsButton"
            Layout.rowSpan: 2
            Layout.rightMargin: Style.standardSpacing * 2
            Layout.topMargin: Style.standardSpacing * 2
            Layout.preferredWidth: Style.iconButtonWidth
            Layout.preferredHeight: Style.iconButtonWidth
            icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
            toolTipText: qsTr("Dismiss")
            bgHoverColor: palette.highlight
            bgNormalOpacity: 0
            onClicked: root.closeShareDetails()
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: root.fileDetails ? root.fileDetails.name : ""
            color: palette.midlight
            wrapMode: Text.Wrap
        }
    }

    footer: CustomButton {
        id: copyShareLinkButton
        objectName: "copyShareLinkButton"
        visible: root.isLinkShare
        property bool copied: false
        height: Style.iconButtonWidth
        text: copied ? qsTr("Share link copied!") : qsTr("Copy share link")
        textColor: Style.plTextBrightColor
        bgNormalColor: copied ? Style.positiveColor : root.accentColor
        bgHoverColor: bgNormalColor
        bgNormalOpacity: 1
        icon.source: copied ? "" : "image://svgimage-custom-color/copy.svg/" + Style.plTextBrightColor
        onClicked: {
            clipboardHelper.text = String(root.shareModelData.link)
            clipboardHelper.selectAll()
            clipboardHelper.copy()
            clipboardHelper.text = ""
            copied = true
            copiedTimer.restart()
        }
        Timer {
            id: copiedTimer
            interval: Style.veryLongAnimationDuration
            onTriggered: copyShareLinkButton.copied = false
        }
        TextEdit {
            id: clipboardHelper
            visible: false
        }
    }

    // A change sent and not yet answered: drawn over the box of its check box or radio
    // button, so that the label beside it stays readable.
    component PendingIndicator: PLBusyIndicator {
        objectName: "pendingIndicator"
        anchors.centerIn: parent.indicator
        height: parent.indicator.height
        width: height
        visible: running
    }

    // The small icon in front of a row with an input field.
    component RowIcon: Image {
        property string iconName: ""
        Layout.preferredWidth: Style.iconButtonWidth / 2
        Layout.preferredHeight: Style.iconButtonWidth / 2
        Layout.alignment: Qt.AlignVCenter
        source: "image://svgimage-custom-color/" + iconName + "/" + palette.dark
        sourceSize.width: Style.iconButtonWidth / 2
        sourceSize.height: Style.iconButtonWidth / 2
        fillMode: Image.PreserveAspectFit
    }

    ScrollView {
        id: scrollView
        anchors.fill: parent
        clip: true
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            width: scrollView.availableWidth
            spacing: Style.smallSpacing

            RowLayout {
                Layout.fillWidth: true
                visible: root.isLinkShare
                RowIcon {
                    objectName: "linkShareLabelIcon"
                    iconName: "edit.svg"
                }
                PLInputTextField {
                    id: linkShareLabelTextField
                    Layout.fillWidth: true
                    enabled: !root.waitingForLinkShareLabelChange
                    placeholderText: qsTr("Share label")
                    onAccepted: if (text !== root.linkShareLabel) {
                        root.setLinkShareLabel(text)
                        root.waitingForLinkShareLabelChange = true
                    }
                }
            }

            CheckBox {
                id: editingAllowedCheckBox
                visible: !root.isFolderItem && !root.isEncryptedItem
                enabled: !root.isSharePermissionChangeInProgress
                text: qsTr("Allow upload and editing")
                onClicked: root.toggleAllowEditing(checked)
                PendingIndicator {
                    running: root.isSharePermissionChangeInProgress
                }
            }

            ButtonGroup {
                id: permissionModeGroup
            }

            Repeater {
                model: [
                    { mode: ShareModel.ModeViewOnly, text: qsTr("View only") },
                    { mode: ShareModel.ModeUploadAndEditing, text: qsTr("Allow upload and editing") },
                    { mode: ShareModel.ModeFileDropOnly, text: qsTr("File drop (upload only)") }
                ]
                delegate: PLRadioButton {
                    visible: root.isFolderItem && !root.isEncryptedItem
                    enabled: !root.isSharePermissionChangeInProgress
                    ButtonGroup.group: permissionModeGroup
                    text: modelData.text
                    checked: root.currentPermissionMode === modelData.mode
                    onClicked: root.permissionModeChanged(modelData.mode)
                    PendingIndicator {
                        running: root.isSharePermissionChangeInProgress
                    }
                }
            }

            CheckBox {
                id: allowResharingCheckBox
                visible: root.isFolderItem && !root.isEncryptedItem && root.serverAllowsResharing
                enabled: visible && !root.isSharePermissionChangeInProgress
                text: qsTr("Allow resharing")
                onClicked: root.toggleAllowResharing(checked)
                PendingIndicator {
                    running: root.isSharePermissionChangeInProgress
                }
            }

            CheckBox {
                id: hideDownloadCheckBox
                visible: root.isLinkShare
                enabled: !root.isHideDownloadInProgress
                text: qsTr("Hide download")
                onClicked: root.toggleHideDownload(checked)
                PendingIndicator {
                    running: root.isHideDownloadInProgress
                }
            }

            CheckBox {
                id: passwordProtectEnabledCheckBox
                visible: root.shareSupportsPassword
                enabled: !root.waitingForPasswordProtectEnabledChange && !root.passwordEnforced
                text: qsTr("Password protect")
                onClicked: {
                    root.togglePasswordProtect(checked)
                    root.waitingForPasswordProtectEnabledChange = true
                }
                PendingIndicator {
                    running: root.waitingForPasswordProtectEnabledChange
                }
            }

            RowLayout {
                Layout.fillWidth: true
                visible: root.shareSupportsPassword && root.passwordProtectEnabled
                RowIcon {
                    objectName: "passwordIcon"
                    iconName: "lock.svg"
                }
                PLInputTextField {
                    id: passwordTextField
                    Layout.fillWidth: true
                    enabled: root.passwordProtectEnabled && !root.waitingForPasswordChange
                             && !root.waitingForPasswordProtectEnabledChange
                    onAccepted: if (text !== root.password && text !== root.passwordPlaceholder) {
                        passwordErrorBox.text = ""
                        root.setPassword(text)
                        root.waitingForPasswordChange = true
                    }
                }
            }

            ErrorBox {
                id: passwordErrorBox
                Layout.fillWidth: true
                visible: text !== ""
            }

            CheckBox {
                id: expireDateEnabledCheckBox
                enabled: !root.waitingForExpireDateEnabledChange && !root.expireDateEnforced
                text: qsTr("Set expiration date")
                onClicked: {
                    root.toggleExpirationDate(checked)
                    root.waitingForExpireDateEnabledChange = true
                }
                PendingIndicator {
                    running: root.waitingForExpireDateEnabledChange
                }
            }

            RowLayout {
                Layout.fillWidth: true
                visible: root.expireDateEnabled
                RowIcon {
                    objectName: "expireDateIcon"
                    iconName: "calendar.svg"
                }
                PLInputDateField {
                    id: expireDateField
                    Layout.fillWidth: true
                    enabled: root.expireDateEnabled && !root.waitingForExpireDateChange
                             && !root.waitingForExpireDateEnabledChange
                    maximumDateMs: root.maximumExpireDate || 0
                    // The day after today in the user's calendar, as the start of that day in UTC.
                    minimumDateMs: {
                        const now = new Date()
                        return Date.UTC(now.getFullYear(), now.getMonth(), now.getDate() + 1)
                    }
                    onUserAcceptedDate: {
                        root.setExpireDate(dateInMs)
                        root.waitingForExpireDateChange = true
                    }
                }
            }

            CheckBox {
                id: noteEnabledCheckBox
                enabled: !root.waitingForNoteEnabledChange
                text: qsTr("Note to recipient")
                onClicked: {
                    root.toggleNoteToRecipient(checked)
                    root.waitingForNoteEnabledChange = true
                }
                PendingIndicator {
                    running: root.waitingForNoteEnabledChange
                }
            }

            RowLayout {
                Layout.fillWidth: true
                visible: root.noteEnabled
                RowIcon {
                    objectName: "noteIcon"
                    iconName: "edit.svg"
                    Layout.alignment: Qt.AlignTop
                }
                PLInputTextEdit {
                    id: noteTextEdit
                    Layout.fillWidth: true
                    Layout.minimumHeight: 60
                    enabled: root.noteEnabled && !root.waitingForNoteChange && !root.waitingForNoteEnabledChange
                    onEditingFinished: if (text !== root.note) {
                        root.setNote(text)
                        root.waitingForNoteChange = true
                    }
                }
            }

            CustomButton {
                id: unshareButton
                objectName: "unshareButton"
                Layout.fillWidth: true
                Layout.preferredHeight: Style.iconButtonWidth
                text: qsTr("Unshare")
                icon.source: "image://svgimage-custom-color/close.svg/"
                             + (hovered ? Style.plTextBrightColor : Style.errorBoxBackgroundColor)
                textColor: Style.errorBoxBackgroundColor
                textColorHovered: Style.plTextBrightColor
                bgHoverColor: Style.errorBoxBackgroundColor
                bgNormalOpacity: 0
                onClicked: root.deleteShare()
            }

            CustomButton {
                objectName: "addAnotherLinkButton"
                Layout.fillWidth: true
                Layout.preferredHeight: Style.iconButtonWidth
                visible: root.isLinkShare && root.canCreateLinkShares
                text: qsTr("Add another link")
                icon.source: "image://svgimage-custom-color/add.svg/" + root.accentColor
                textColor: root.accentColor
                bgHoverColor: palette.highlight
                bgNormalOpacity: 0
                onClicked: root.createNewLinkShare()
            }
        }
    }
}
