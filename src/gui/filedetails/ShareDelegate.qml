import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.pellaris.dravikraroz 1.0
import Style 1.0
import "../tray"

ItemDelegate {
    id: root

    signal deleteShare
    signal createNewLinkShare
    signal resetMenu
    signal resetPasswordField
    signal showPasswordSetError(string errorMessage)
    signal toggleHideDownload(bool enable)
    signal toggleAllowEditing(bool enable)
    signal toggleAllowResharing(bool enable)
    signal togglePasswordProtect(bool enable)
    signal toggleExpirationDate(bool enable)
    signal toggleNoteToRecipient(bool enable)
    signal permissionModeChanged(int permissionMode)
    signal setLinkShareLabel(string label)
    signal setExpireDate(var milliseconds)
    signal setPassword(string password)
    signal setNote(string note)

    property int iconSize: 32
    property FileDetails fileDetails: null
    property StackView rootStackView: null
    property bool backgroundsVisible: true
    property color accentColor: Style.plBlue
    property bool canCreateLinkShares: true
    property bool serverAllowsResharing: true

    readonly property bool isLinkShare: model.shareType === ShareModel.ShareTypeLink
    readonly property bool isPlaceholderLinkShare: model.shareType === ShareModel.ShareTypePlaceholderLink
    readonly property bool isSecureFileDropPlaceholderLinkShare: model.shareType === ShareModel.ShareTypeSecureFileDropPlaceholderLink
    readonly property bool isInternalLinkShare: model.shareType === ShareModel.ShareTypeInternalLink

    hoverEnabled: true

    contentItem: GridLayout {
        columns: 3
        rows: 1
        columnSpacing: Style.standardSpacing

        Rectangle {
            id: shareIcon
            Layout.preferredWidth: root.iconSize
            Layout.preferredHeight: root.iconSize
            radius: width / 2
            color: root.accentColor
            Label {
                anchors.centerIn: parent
                color: "white"
                font.bold: true
                text: root.isLinkShare || root.isPlaceholderLinkShare || root.isSecureFileDropPlaceholderLinkShare
                      ? "🔗" : root.isInternalLinkShare ? "↗" : (model.display || "?").charAt(0).toUpperCase()
            }
        }

        EnforcedPlainTextLabel {
            id: shareTypeLabel
            Layout.fillWidth: true
            text: model.display
            elide: Text.ElideRight
        }

        RowLayout {
            spacing: 0

            Button {
                id: createLinkButton
                objectName: "createLinkButton"
                flat: true
                text: "+"
                visible: (root.isPlaceholderLinkShare || root.isSecureFileDropPlaceholderLinkShare) && root.canCreateLinkShares
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Create a new share link")
                onClicked: root.createNewLinkShare()
            }

            Button {
                id: copyLinkButton
                objectName: "copyLinkButton"
                property bool shareLinkCopied: false
                flat: true
                text: shareLinkCopied ? qsTr("Copied!") : qsTr("Copy")
                font.bold: shareLinkCopied
                visible: root.isLinkShare || root.isInternalLinkShare
                ToolTip.visible: hovered && !shareLinkCopied
                ToolTip.text: qsTr("Copy share link location")
                background: Rectangle {
                    color: copyLinkButton.shareLinkCopied ? Style.positiveColor
                                                          : copyLinkButton.hovered ? palette.highlight : "transparent"
                    radius: Style.slightlyRoundedButtonRadius
                    Behavior on color {
                        ColorAnimation {
                            duration: Style.shortAnimationDuration
                        }
                    }
                }
                onClicked: {
                    clipboardHelper.text = String(model.link)
                    clipboardHelper.selectAll()
                    clipboardHelper.copy()
                    clipboardHelper.text = ""
                    shareLinkCopied = true
                    copiedTimer.restart()
                }
                Timer {
                    id: copiedTimer
                    interval: Style.veryLongAnimationDuration
                    onTriggered: copyLinkButton.shareLinkCopied = false
                }
                TextEdit {
                    id: clipboardHelper
                    visible: false
                }
            }

            Button {
                id: moreButton
                objectName: "moreButton"
                flat: true
                text: "⋯"
                visible: !root.isPlaceholderLinkShare && !root.isSecureFileDropPlaceholderLinkShare && !root.isInternalLinkShare
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Share options")
                onClicked: root.openDetails()
            }
        }
    }

    function openDetails() {
        if (!rootStackView)
            return
        const page = rootStackView.push(shareDetailsPageComponent, {}, StackView.PushTransition)
        root.resetMenu.connect(page.resetMenu)
        root.resetPasswordField.connect(page.resetPasswordField)
        root.showPasswordSetError.connect(page.showPasswordSetError)
    }

    Component {
        id: shareDetailsPageComponent
        ShareDetailsPage {
            backgroundsVisible: root.backgroundsVisible
            accentColor: root.accentColor
            fileDetails: root.fileDetails
            canCreateLinkShares: root.canCreateLinkShares
            serverAllowsResharing: root.serverAllowsResharing
            shareModelData: model

            onCloseShareDetails: root.rootStackView.pop(root.rootStackView.initialItem, StackView.PopTransition)
            onDeleteShare: {
                root.deleteShare()
                closeShareDetails()
            }
            onCreateNewLinkShare: {
                root.createNewLinkShare()
                closeShareDetails()
            }
            onToggleAllowEditing: root.toggleAllowEditing(enable)
            onToggleAllowResharing: root.toggleAllowResharing(enable)
            onToggleHideDownload: root.toggleHideDownload(enable)
            onTogglePasswordProtect: root.togglePasswordProtect(enable)
            onToggleExpirationDate: root.toggleExpirationDate(enable)
            onToggleNoteToRecipient: root.toggleNoteToRecipient(enable)
            onPermissionModeChanged: root.permissionModeChanged(permissionMode)
            onSetLinkShareLabel: root.setLinkShareLabel(label)
            onSetExpireDate: root.setExpireDate(milliseconds)
            onSetPassword: root.setPassword(password)
            onSetNote: root.setNote(note)
        }
    }
}
