import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.pellaris.dravikraroz 1.0
import Style 1.0
import "../tray"

ColumnLayout {
    id: root

    property string localPath: ""
    property var accountState: null
    property FileDetails fileDetails: null
    property int horizontalPadding: 0
    property int iconSize: 32
    property bool backgroundsVisible: true
    property color accentColor: Style.plBlue
    property StackView rootStackView: null

    readonly property ShareModel shareModel: ShareModel {
        accountState: root.accountState
        localPath: root.localPath
    }
    readonly property bool sharingPossible: shareModel && shareModel.canShare && shareModel.sharingEnabled
    readonly property bool userGroupSharingPossible: sharingPossible && shareModel.userGroupSharingEnabled
    readonly property bool publicLinkSharingPossible: sharingPossible && shareModel.publicLinkSharesEnabled
    readonly property bool serverAllowsResharing: shareModel && shareModel.serverAllowsResharing

    property bool waitingForSharesToChange: true
    property bool stopWaitingForSharesToChangeOnPasswordError: false
    readonly property bool loading: sharingPossible && (!shareModel || shareModel.fetchOngoing
                                                        || !shareModel.hasInitialShareFetchCompleted
                                                        || waitingForSharesToChange)

    spacing: 0

    Connections {
        target: root.shareModel
        function onSharesChanged() {
            root.waitingForSharesToChange = false
        }
        function onServerError(code, message) {
            errorBox.text = errorBox.text === "" ? message : errorBox.text + "\n\n" + message
            errorBox.visible = true
            root.waitingForSharesToChange = false
        }
        function onPasswordSetError(shareId, code, message) {
            if (root.stopWaitingForSharesToChangeOnPasswordError) {
                root.waitingForSharesToChange = false
                root.stopWaitingForSharesToChangeOnPasswordError = false
            }
        }
        function onRequestPasswordForLinkShare() {
            shareRequiresPasswordDialog.sharee = null
            shareRequiresPasswordDialog.open()
        }
        function onRequestPasswordForEmailSharee(sharee) {
            shareRequiresPasswordDialog.sharee = sharee
            shareRequiresPasswordDialog.open()
        }
    }

    ErrorBox {
        id: errorBox
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: false
        showCloseButton: true
        onCloseButtonClicked: {
            errorBox.text = ""
            errorBox.visible = false
        }
    }

    ShareeSearchField {
        id: shareeSearchField
        objectName: "shareeSearchField"
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        Layout.topMargin: Style.smallSpacing
        visible: root.userGroupSharingPossible
        enabled: visible && !root.loading && !root.shareModel.isShareDisabledEncryptedFolder && !isShareeFetchOngoing
        accountState: root.accountState
        shareItemIsFolder: root.fileDetails && root.fileDetails.isFolder
        sharingRefused: root.shareModel.isShareDisabledEncryptedFolder
        shareeBlocklist: root.shareModel.sharees
        onShareeSelected: {
            root.waitingForSharesToChange = true
            root.shareModel.createNewUserGroupShareFromQml(sharee)
        }
    }

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: root.sharingPossible

        ScrollView {
            id: scrollView
            anchors.fill: parent
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            clip: true
            enabled: !root.loading

            ListView {
                id: shareLinksListView
                objectName: "shareList"
                model: SortedShareModel {
                    sourceModel: root.shareModel
                }
                delegate: ShareDelegate {
                    id: shareDelegate
                    width: shareLinksListView.width
                    leftPadding: root.horizontalPadding
                    rightPadding: root.horizontalPadding
                    iconSize: root.iconSize
                    fileDetails: root.fileDetails
                    rootStackView: root.rootStackView
                    backgroundsVisible: root.backgroundsVisible
                    accentColor: root.accentColor
                    canCreateLinkShares: root.publicLinkSharingPossible
                    serverAllowsResharing: root.serverAllowsResharing

                    Connections {
                        target: root.shareModel
                        function onServerError() {
                            shareDelegate.resetMenu()
                        }
                        function onPasswordSetError(shareId, code, message) {
                            if (shareId === model.shareId) {
                                shareDelegate.resetPasswordField()
                                shareDelegate.showPasswordSetError(message)
                            }
                        }
                    }

                    onCreateNewLinkShare: {
                        root.waitingForSharesToChange = true
                        root.shareModel.createNewLinkShare()
                    }
                    onDeleteShare: {
                        root.waitingForSharesToChange = true
                        root.shareModel.deleteShareFromQml(model.share)
                    }
                    onToggleAllowEditing: root.shareModel.toggleShareAllowEditingFromQml(model.share, enable)
                    onToggleAllowResharing: root.shareModel.toggleShareAllowResharingFromQml(model.share, enable)
                    onToggleHideDownload: root.shareModel.toggleHideDownloadFromQml(model.share, enable)
                    onTogglePasswordProtect: root.shareModel.toggleSharePasswordProtectFromQml(model.share, enable)
                    onToggleExpirationDate: root.shareModel.toggleShareExpirationDateFromQml(model.share, enable)
                    onToggleNoteToRecipient: root.shareModel.toggleShareNoteToRecipientFromQml(model.share, enable)
                    onPermissionModeChanged: root.shareModel.changePermissionModeFromQml(model.share, permissionMode)
                    onSetLinkShareLabel: root.shareModel.setLinkShareLabelFromQml(model.share, label)
                    onSetExpireDate: root.shareModel.setShareExpireDateFromQml(model.share, milliseconds)
                    onSetPassword: root.shareModel.setSharePasswordFromQml(model.share, password)
                    onSetNote: root.shareModel.setShareNoteFromQml(model.share, note)
                }
            }
        }

        Rectangle {
            id: loadingLayer
            anchors.fill: parent
            visible: root.loading
            color: palette.window
            opacity: 0.5
            PLBusyIndicator {
                anchors.centerIn: parent
                running: loadingLayer.visible
            }
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: !root.sharingPossible

        Item {
            Layout.fillHeight: true
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Sharing is disabled")
            color: palette.midlight
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("This item cannot be shared.")
            color: palette.midlight
            wrapMode: Text.Wrap
            visible: !root.shareModel.canShare
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Sharing is disabled.")
            color: palette.midlight
            wrapMode: Text.Wrap
            visible: !root.shareModel.sharingEnabled
        }
        Item {
            Layout.fillHeight: true
        }
    }

    Dialog {
        id: shareRequiresPasswordDialog

        property var sharee: null

        function discardDialog() {
            sharee = null
            root.waitingForSharesToChange = false
            close()
        }

        anchors.centerIn: parent
        width: parent.width * 0.8
        modal: true
        closePolicy: Popup.NoAutoClose
        title: qsTr("Password required for new share")
        standardButtons: Dialog.Ok | Dialog.Cancel

        onAboutToShow: dialogPasswordField.text = root.shareModel.generatePassword()
        onAccepted: {
            if (sharee) {
                root.shareModel.createNewUserGroupShareWithPasswordFromQml(sharee, dialogPasswordField.text)
                sharee = null
            } else {
                root.shareModel.createNewLinkShareWithPassword(dialogPasswordField.text)
            }
            root.stopWaitingForSharesToChangeOnPasswordError = true
            dialogPasswordField.text = ""
        }
        onRejected: discardDialog()
        onDiscarded: discardDialog()

        contentItem: PLInputTextField {
            id: dialogPasswordField
            placeholderText: qsTr("Share password")
            onAccepted: shareRequiresPasswordDialog.accept()
        }
    }
}
