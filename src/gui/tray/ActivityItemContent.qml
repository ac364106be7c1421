import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

RowLayout {
    id: root

    property variant activityData: ({})
    property variant activity: ({})
    property bool showDismissButton: false
    property bool childHovered: fileDetailsButton.hovered || dismissActionButton.hovered
    property int iconSize: Style.trayListItemIconSize

    signal dismissButtonClicked()

    spacing: Style.trayHorizontalMargin

    Item {
        id: thumbnailItem

        readonly property var thumbnail: root.activityData.thumbnail
        // A preview that did not load (the server has none, or is out of reach) leaves
        // the slot to the activity's own icon rather than an empty square.
        readonly property bool hasThumbnail: thumbnail !== undefined && thumbnail !== null
                                             && thumbnailImage.status === Image.Ready && thumbnailImage.implicitWidth > 0
        readonly property bool isMimeTypeIcon: hasThumbnail && thumbnail.isMimeTypeIcon
        readonly property int reducedSize: root.iconSize * (1 - Style.thumbnailImageSizeReduction)
        // The rounded mask is a shader effect, which the software scene graph (the program's
        // default) does not draw: masked there, the thumbnail would vanish. It shows square.
        readonly property bool canMask: GraphicsInfo.api !== GraphicsInfo.Software && GraphicsInfo.api !== GraphicsInfo.Unknown

        Layout.alignment: Qt.AlignLeft | Qt.AlignTop
        Layout.preferredWidth: root.iconSize
        Layout.preferredHeight: isMimeTypeIcon ? root.iconSize * 0.9 : root.iconSize

        Image {
            id: thumbnailImage
            objectName: "activityThumbnail"
            // Drawn through the mask where there is one.
            visible: thumbnailItem.hasThumbnail && !thumbnailItem.canMask
            width: thumbnailItem.isMimeTypeIcon ? thumbnailItem.reducedSize * 0.8 : thumbnailItem.reducedSize
            height: thumbnailItem.isMimeTypeIcon ? thumbnailItem.reducedSize * 0.55 : thumbnailItem.reducedSize
            anchors.centerIn: parent
            source: thumbnailItem.thumbnail !== undefined && thumbnailItem.thumbnail !== null ? thumbnailItem.thumbnail.source : ""
            sourceSize.width: 64
            sourceSize.height: 64
            cache: true
            fillMode: Image.PreserveAspectFit
        }

        // Round for a user's avatar, slightly rounded corners for any other picture.
        Rectangle {
            id: thumbnailMask
            anchors.fill: thumbnailImage
            radius: thumbnailItem.hasThumbnail && thumbnailItem.thumbnail.isUserAvatar ? width / 2 : 3
            visible: false
        }

        OpacityMask {
            objectName: "activityThumbnailMask"
            anchors.fill: thumbnailImage
            visible: thumbnailItem.hasThumbnail && thumbnailItem.canMask
            source: thumbnailImage
            maskSource: thumbnailMask
        }

        Image {
            id: activityIcon
            objectName: "activityIcon"
            width: thumbnailItem.hasThumbnail ? thumbnailItem.reducedSize * 0.4 : thumbnailItem.reducedSize
            height: width
            anchors.centerIn: thumbnailItem.hasThumbnail ? undefined : parent
            anchors.right: thumbnailItem.hasThumbnail ? parent.right : undefined
            anchors.bottom: thumbnailItem.hasThumbnail ? parent.bottom : undefined
            source: Theme.darkMode ? root.activityData.darkIcon : root.activityData.lightIcon
            sourceSize.width: 64
            sourceSize.height: 64
            mipmap: true
            fillMode: Image.PreserveAspectFit
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: Style.extraSmallSpacing

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.smallSpacing

            EnforcedPlainTextLabel {
                id: activityTextTitle
                objectName: "activityTextTitle"
                Layout.fillWidth: true
                text: (root.activityData.type === "Activity" || root.activityData.type === "Notification") ? root.activityData.subject : root.activityData.message
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: 2
                font.pixelSize: Style.topLinePixelSize
                visible: text !== ""
            }

            EnforcedPlainTextLabel {
                id: activityTextDateTime
                objectName: "activityTextDateTime"
                text: root.activityData.dateTime
                font.pixelSize: Style.subLinePixelSize
                color: palette.midlight
                visible: text !== ""
            }

            Button {
                id: fileDetailsButton
                Layout.preferredWidth: Style.dismissButtonSize
                Layout.preferredHeight: Style.dismissButtonSize
                display: AbstractButton.IconOnly
                flat: true
                hoverEnabled: true
                icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
                icon.color: "transparent"
                visible: root.activityData.showFileDetails === true
                PLToolTip {
                    text: qsTr("Open file details")
                    visible: fileDetailsButton.hovered
                }
                onClicked: Systray.presentShareViewInTray(root.activityData.openablePath)
            }

            Button {
                id: dismissActionButton
                Layout.preferredWidth: Style.dismissButtonSize
                Layout.preferredHeight: Style.dismissButtonSize
                display: AbstractButton.IconOnly
                flat: true
                hoverEnabled: true
                icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
                icon.color: "transparent"
                visible: root.showDismissButton && !fileDetailsButton.visible
                PLToolTip {
                    text: qsTr("Dismiss")
                    visible: dismissActionButton.hovered
                }
                onClicked: root.dismissButtonClicked()
            }
        }

        EnforcedPlainTextLabel {
            id: activityTextInfo
            Layout.fillWidth: true
            text: (root.activityData.type === "Sync" || root.activityData.type === "File") ? root.activityData.subject
                : (root.activityData.type === "Notification" ? root.activityData.message : "")
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            maximumLineCount: 2
            font.pixelSize: Style.subLinePixelSize
            visible: text !== ""
        }

        EnforcedPlainTextLabel {
            id: activityTextLocation
            objectName: "activityTextLocation"
            Layout.fillWidth: true
            // Files of the same name in different folders are told apart by their folder.
            text: root.activityData.displayLocation ? qsTr("In %1").arg(root.activityData.displayLocation) : ""
            font.pixelSize: Style.subLinePixelSize
            color: palette.midlight
            elide: Text.ElideMiddle
            visible: text !== ""
        }

        EnforcedPlainTextLabel {
            id: talkReplyMessageSent
            Layout.fillWidth: true
            text: root.activityData.messageSent
            font.pixelSize: Style.topLinePixelSize
            color: palette.midlight
            elide: Text.ElideRight
            visible: text !== ""
        }
    }
}
