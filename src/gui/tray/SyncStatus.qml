import QtQml 2.15
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

RowLayout {
    id: root

    property alias model: syncStatus
    readonly property var conflictsModel: typeof activityModel !== "undefined" ? activityModel : null

    spacing: Style.trayHorizontalMargin

    SyncStatusSummary {
        id: syncStatus
    }

    // The summary follows the current account: bound when the window opens and when the
    // account changes.
    Component.onCompleted: syncStatus.load()

    Connections {
        target: Systray
        function onIsOpenChanged() {
            if (Systray.isOpen) {
                syncStatus.load();
            }
        }
    }

    Connections {
        target: UserModel
        function onCurrentUserChanged() {
            syncStatus.load();
        }
    }

    PLBusyIndicator {
        id: syncIcon
        objectName: "syncStatusIcon"

        property int size: Style.trayListItemIconSize * 0.6
        property int whiteSpace: Style.trayListItemIconSize - size

        Layout.preferredWidth: size
        Layout.preferredHeight: size
        Layout.alignment: Qt.AlignVCenter
        Layout.topMargin: 16
        Layout.bottomMargin: 16
        Layout.rightMargin: whiteSpace * (0.5 + Style.thumbnailImageSizeReduction)
        Layout.leftMargin: Style.trayHorizontalMargin + whiteSpace * (0.5 - Style.thumbnailImageSizeReduction)

        padding: 0
        imageSource: syncStatus.syncIcon
        running: syncStatus.syncing
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        spacing: 4

        EnforcedPlainTextLabel {
            id: syncProgressText
            objectName: "syncStatusText"
            Layout.fillWidth: true
            text: syncStatus.syncStatusString
            font.pixelSize: Style.topLinePixelSize
            font.bold: true
            wrapMode: Text.Wrap
        }

        Loader {
            Layout.fillWidth: true
            Layout.preferredHeight: Style.progressBarPreferredHeight
            active: syncStatus.syncing && syncStatus.totalFiles > 0
            visible: active
            sourceComponent: PLProgressBar {
                objectName: "syncProgressBar"
                value: syncStatus.syncProgress
            }
        }

        EnforcedPlainTextLabel {
            objectName: "syncStatusDetailText"
            Layout.fillWidth: true
            text: syncStatus.syncStatusDetailString
            visible: text !== ""
            color: palette.midlight
            font.pixelSize: Style.subLinePixelSize
            wrapMode: Text.Wrap
        }
    }

    StatusRowButton {
        id: syncNowButton
        objectName: "syncNowButton"

        readonly property bool offered: (root.conflictsModel === null || !root.conflictsModel.hasSyncConflicts)
            && !syncStatus.syncing && UserModel.currentUser !== null && UserModel.currentUser.hasLocalFolder && UserModel.currentUser.isConnected

        Layout.rightMargin: Style.trayHorizontalMargin
        Layout.alignment: Qt.AlignVCenter
        visible: offered
        enabled: offered
        text: qsTr("Sync now")

        onClicked: {
            if (!syncStatus.syncing && UserModel.currentUser)
                UserModel.currentUser.forceSyncNow();
        }
    }

    StatusRowButton {
        id: addAccountButton
        objectName: "addAccountButton"

        readonly property bool offered: UserModel.currentUser === null && Systray.enableAddAccount

        Layout.rightMargin: Style.trayHorizontalMargin
        Layout.alignment: Qt.AlignVCenter
        visible: offered
        enabled: offered
        text: qsTr("Add account")

        onClicked: UserModel.addAccount()
    }

    StatusRowButton {
        id: resolveConflictsButton
        objectName: "resolveConflictsButton"

        readonly property bool offered: root.conflictsModel !== null && root.conflictsModel.hasSyncConflicts
            && !syncStatus.syncing && UserModel.currentUser !== null && UserModel.currentUser.hasLocalFolder && UserModel.currentUser.isConnected

        // Its text whole, whatever the summary beside it needs.
        Layout.preferredWidth: resolveConflictsTextMetrics.width + leftPadding + rightPadding
            + Style.standardSpacing * 2
        Layout.minimumWidth: Layout.preferredWidth
        Layout.rightMargin: Style.trayHorizontalMargin
        Layout.alignment: Qt.AlignVCenter
        visible: offered
        enabled: offered
        text: qsTr("Resolve conflicts")

        TextMetrics {
            id: resolveConflictsTextMetrics
            font: syncNowButton.font
            text: resolveConflictsButton.text
        }

        onClicked: Systray.createResolveConflictsDialog(root.conflictsModel.allConflicts)
    }
}
