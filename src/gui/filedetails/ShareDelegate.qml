import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15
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

        // The recipient's avatar, or the share type's icon on the accent colour.
        Item {
            id: shareIcon
            objectName: "shareIcon"
            Layout.preferredWidth: root.iconSize
            Layout.preferredHeight: root.iconSize

            readonly property bool hasAvatar: model.avatarUrl !== undefined && model.avatarUrl !== ""
            readonly property bool canMask: GraphicsInfo.api !== GraphicsInfo.Software && GraphicsInfo.api !== GraphicsInfo.Unknown

            Image {
                id: avatarImage
                objectName: "shareAvatar"
                anchors.fill: parent
                visible: false
                source: shareIcon.hasAvatar ? model.avatarUrl : ""
                sourceSize.width: root.iconSize
                sourceSize.height: root.iconSize
                fillMode: Image.PreserveAspectCrop
                cache: true
            }

            Rectangle {
                id: avatarMask
                anchors.fill: parent
                radius: width / 2
                visible: false
            }

            OpacityMask {
                anchors.fill: parent
                visible: shareIcon.hasAvatar && shareIcon.canMask
                source: avatarImage
                maskSource: avatarMask
            }

            // Without shaders the avatar shows unmasked.
            Image {
                anchors.fill: parent
                visible: shareIcon.hasAvatar && !shareIcon.canMask
                source: avatarImage.source
                sourceSize.width: root.iconSize
                sourceSize.height: root.iconSize
                fillMode: Image.PreserveAspectCrop
                cache: true
            }

            Rectangle {
                anchors.fill: parent
                visible: !shareIcon.hasAvatar
                radius: width / 2
                color: root.accentColor

                Image {
                    objectName: "shareTypeIcon"
                    anchors.centerIn: parent
                    width: parent.width / 2
                    height: parent.height / 2
                    source: shareIcon.hasAvatar || !model.iconUrl ? "" : model.iconUrl + "/white"
                    sourceSize.width: width
                    sourceSize.height: height
                    fillMode: Image.PreserveAspectFit
                }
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

            CustomButton {
                id: createLinkButton
                objectName: "createLinkButton"
                Layout.preferredWidth: Style.iconButtonWidth
                Layout.preferredHeight: Style.iconButtonWidth
                icon.source: "image://svgimage-custom-color/add.svg/" + palette.buttonText
                toolTipText: qsTr("Create a new share link")
                bgHoverColor: palette.highlight
                bgNormalOpacity: 0
                visible: (root.isPlaceholderLinkShare || root.isSecureFileDropPlaceholderLinkShare) && root.canCreateLinkShares
                onClicked: root.createNewLinkShare()
            }

            CustomButton {
                id: copyLinkButton
                objectName: "copyLinkButton"
                property bool shareLinkCopied: false
                Layout.preferredWidth: shareLinkCopied ? implicitWidth : Style.iconButtonWidth
                Layout.preferredHeight: Style.iconButtonWidth
                icon.source: shareLinkCopied ? "" : "image://svgimage-custom-color/copy.svg/" + palette.buttonText
                text: shareLinkCopied ? qsTr("Copied!") : ""
                textColor: Style.plTextBrightColor
                contentsFont.bold: true
                toolTipText: shareLinkCopied ? "" : qsTr("Copy share link location")
                bgHoverColor: shareLinkCopied ? Style.positiveColor : palette.highlight
                bgNormalColor: Style.positiveColor
                bgNormalOpacity: shareLinkCopied ? 1 : 0
                bgHoverOpacity: 1
                visible: root.isLinkShare || root.isInternalLinkShare

                Behavior on bgHoverColor {
                    ColorAnimation {
                        duration: Style.shortAnimationDuration
                    }
                }
                Behavior on bgNormalOpacity {
                    NumberAnimation {
                        duration: Style.shortAnimationDuration
                    }
                }
                Behavior on Layout.preferredWidth {
                    SmoothedAnimation {
                        duration: Style.shortAnimationDuration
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

            CustomButton {
                id: moreButton
                objectName: "moreButton"
                Layout.preferredWidth: Style.iconButtonWidth
                Layout.preferredHeight: Style.iconButtonWidth
                icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
                toolTipText: qsTr("Share options")
                bgHoverColor: palette.highlight
                bgNormalOpacity: 0
                visible: !root.isPlaceholderLinkShare && !root.isSecureFileDropPlaceholderLinkShare && !root.isInternalLinkShare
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
