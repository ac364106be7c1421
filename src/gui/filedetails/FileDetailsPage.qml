import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.pellaris.dravikraroz 1.0
import Style 1.0
import "../tray"

Page {
    id: root

    signal closeButtonClicked

    property var accountState: null
    property string localPath: ""
    property int intendedPadding: Style.standardSpacing * 2
    property int iconSize: 32
    property StackView rootStackView: StackView {}
    property bool showCloseButton: false
    property bool backgroundsVisible: true
    property color accentColor: Style.plBlue

    property FileDetails fileDetails: FileDetails {
        id: fileDetails
        localPath: root.localPath
    }
    readonly property var tagModel: fileDetails.fileTagModel
    readonly property int totalTags: tagModel ? tagModel.totalTags : 0
    readonly property int maxTags: tagModel ? tagModel.maxTags : 0

    // 0: activity, 1: sharing. Sharing is shown only while it is available.
    function showPage(page) {
        if (page === 1 && !fileDetails.sharingAvailable)
            return
        swipeView.currentIndex = page === 1 ? 1 : 0
    }

    // The tray asks for a page of the file it shows, by path (where the program has a
    // tray: a window of its own may show without one).
    Connections {
        target: typeof Systray !== "undefined" ? Systray : null
        function onShowFileDetailsPage(fileLocalPath, page) {
            if (fileLocalPath === root.localPath)
                root.showPage(page)
        }
    }

    topPadding: intendedPadding
    bottomPadding: intendedPadding

    background: Rectangle {
        color: palette.window
        visible: root.backgroundsVisible
    }

    header: ColumnLayout {
        spacing: root.intendedPadding

        GridLayout {
            id: headerGrid
            Layout.fillWidth: true
            Layout.topMargin: root.intendedPadding
            columns: root.showCloseButton ? 3 : 2
            rows: 2 + (fileDetails.lockExpireString !== "" ? 1 : 0) + (root.totalTags > 0 ? 1 : 0)
            rowSpacing: Style.standardSpacing / 2
            columnSpacing: Style.standardSpacing

            Image {
                id: fileIcon
                objectName: "fileDetailsFileIcon"
                Layout.rowSpan: headerGrid.rows
                Layout.preferredWidth: Style.trayListItemIconSize
                Layout.preferredHeight: Style.trayListItemIconSize
                Layout.leftMargin: root.intendedPadding
                Layout.alignment: Qt.AlignVCenter
                source: fileDetails.iconUrl
                sourceSize.width: Style.trayListItemIconSize
                sourceSize.height: Style.trayListItemIconSize
                fillMode: Image.PreserveAspectFit
                horizontalAlignment: Image.AlignHCenter
                verticalAlignment: Image.AlignVCenter
            }

            EnforcedPlainTextLabel {
                id: fileNameLabel
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? root.intendedPadding : 0
                text: fileDetails.name
                font.bold: true
                wrapMode: Text.Wrap
            }

            CustomButton {
                id: closeButton
                objectName: "fileDetailsCloseButton"
                Layout.rowSpan: headerGrid.rows
                Layout.preferredWidth: Style.iconButtonWidth
                Layout.preferredHeight: Style.iconButtonWidth
                visible: root.showCloseButton
                icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
                bgHoverColor: palette.highlight
                bgNormalOpacity: 0
                toolTipText: qsTr("Dismiss")
                onClicked: root.closeButtonClicked()
            }

            EnforcedPlainTextLabel {
                id: fileDetailsLabel
                objectName: "fileDetailsSizeAndAge"
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? root.intendedPadding : 0
                text: `${fileDetails.sizeString} · ${fileDetails.lastChangedString}`
                color: palette.midlight
                wrapMode: Text.Wrap
            }

            EnforcedPlainTextLabel {
                id: fileLockLabel
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? root.intendedPadding : 0
                text: fileDetails.lockExpireString
                color: palette.midlight
                wrapMode: Text.Wrap
                visible: text !== ""
            }

            Row {
                id: tagRow
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? root.intendedPadding : 0
                spacing: Style.smallSpacing
                visible: root.totalTags > 0

                Repeater {
                    id: tagRepeater
                    readonly property real maxTagWidth: Math.max(0, (tagRow.width - overflowTag.width - tagRow.spacing) / 3
                                                                   - tagRow.spacing)
                    model: root.tagModel
                    delegate: FileTag {
                        text: model.display
                        width: Math.min(implicitWidth, tagRepeater.maxTagWidth)
                    }
                    onModelChanged: if (model) model.maxTags = 3
                    Component.onCompleted: if (model) model.maxTags = 3
                }

                FileTag {
                    id: overflowTag
                    objectName: "overflowTag"
                    visible: root.totalTags > root.maxTags
                    text: "+" + (root.totalTags - root.maxTags)

                    MouseArea {
                        id: overflowMouseArea
                        anchors.fill: parent
                        hoverEnabled: true
                    }

                    // The tags are the server's: shown as written, never as markup.
                    PLToolTip {
                        objectName: "overflowTagToolTip"
                        text: root.tagModel ? root.tagModel.overflowTagsString : ""
                        visible: overflowMouseArea.containsMouse
                    }
                }
            }
        }

        TabBar {
            id: tabBar
            Layout.fillWidth: true
            Layout.leftMargin: root.intendedPadding
            Layout.rightMargin: root.intendedPadding
            padding: 0
            background: null
            currentIndex: swipeView.currentIndex

            PLTabButton {
                id: activityTab
                text: qsTr("Activity")
                svgCustomColorSource: "image://svgimage-custom-color/activity.svg"
                accentColor: root.accentColor
                checked: swipeView.currentIndex === 0
                onClicked: swipeView.currentIndex = 0
            }

            PLTabButton {
                id: sharingTab
                text: qsTr("Sharing")
                svgCustomColorSource: "image://svgimage-custom-color/share.svg"
                accentColor: root.accentColor
                checked: swipeView.currentIndex === 1
                visible: fileDetails.sharingAvailable
                width: visible ? implicitWidth : 0
                height: visible ? implicitHeight : 0
                onClicked: swipeView.currentIndex = 1
            }
        }
    }

    SwipeView {
        id: swipeView
        objectName: "fileDetailsSwipeView"
        anchors.fill: parent
        clip: true

        FileActivityView {
            id: activityView
            objectName: "fileActivityView"
            delegateHorizontalPadding: root.intendedPadding
            accountState: root.accountState
            localPath: root.localPath
            iconSize: root.iconSize
        }

        Loader {
            id: shareViewLoader
            width: swipeView.width
            height: swipeView.height
            active: fileDetails.sharingAvailable
            sourceComponent: ShareView {
                objectName: "shareView"
                accountState: root.accountState
                localPath: root.localPath
                fileDetails: root.fileDetails
                horizontalPadding: root.intendedPadding
                iconSize: root.iconSize
                rootStackView: root.rootStackView
                backgroundsVisible: root.backgroundsVisible
                accentColor: root.accentColor
            }
        }
    }
}
