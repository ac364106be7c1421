import QtQml 2.15
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

ApplicationWindow {
    id: conflictsDialog

    required property var allConflicts

    flags: Qt.Window | Qt.Dialog
    visible: true
    width: Style.minimumWidthResolveConflictsDialog
    height: Style.minimumHeightResolveConflictsDialog
    minimumWidth: Style.minimumWidthResolveConflictsDialog
    minimumHeight: Style.minimumHeightResolveConflictsDialog
    title: qsTr("Solve sync conflicts")

    onClosing: Systray.destroyDialog(conflictsDialog)

    palette {
        text: Style.plTextColor
        windowText: Style.plTextColor
        buttonText: Style.plTextColor
        highlightedText: Style.plTextColor
        toolTipText: Style.plTextColor
        brightText: Style.plTextBrightColor
        highlight: Style.lightHover
        light: Style.lightHover
        midlight: Style.plSecondaryTextColor
        mid: Style.darkerHover
        dark: Style.menuBorder
        button: Style.buttonBackgroundColor
        window: Style.backgroundColor
        base: Style.backgroundColor
        toolTipBase: Style.backgroundColor
    }

    background: Rectangle {
        color: Style.backgroundColor
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 15

        Label {
            id: conflictsHeading
            objectName: "conflictsHeading"
            Layout.fillWidth: true
            text: qsTr("%n files in conflict", "indicate the number of conflicts to resolve", conflictListView.count)
            textFormat: Text.PlainText
            font.bold: true
            font.pixelSize: Style.bigFontPixelSizeResolveConflictsDialog
        }

        Label {
            Layout.fillWidth: true
            Layout.topMargin: -15
            text: qsTr("Choose if you want to keep the local version, server version, or both. If you choose both, the local file will have a number added to its name.")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 15

            CheckBox {
                id: selectAllConflictingCheckBox
                objectName: "allLocalVersions"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                leftPadding: 0
                text: qsTr("All local versions")
                font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
                checked: conflictsModel.allConflictingSelected
                onToggled: conflictsModel.selectAllConflicting(checked)
            }

            CheckBox {
                id: selectAllExistingCheckBox
                objectName: "allServerVersions"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                leftPadding: 0
                text: qsTr("All server versions")
                font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
                checked: conflictsModel.allExistingsSelected
                onToggled: conflictsModel.selectAllExisting(checked)
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 5
            Layout.rightMargin: 5
            Layout.preferredHeight: 1
            color: conflictsDialog.palette.dark
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ListView {
                id: conflictListView
                objectName: "conflictList"

                model: SyncConflictsModel {
                    id: conflictsModel
                    objectName: "conflictsModel"
                    conflictActivities: conflictsDialog.allConflicts
                }

                delegate: ConflictDelegate {
                    width: conflictListView.width
                    height: 100
                }
            }
        }

        DialogButtonBox {
            id: buttonBox
            objectName: "buttonBox"
            Layout.fillWidth: true

            Button {
                objectName: "resolveButton"
                text: qsTr("Resolve conflicts")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }

            Button {
                objectName: "cancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }

            onAccepted: {
                conflictsModel.applySolution();
                Systray.destroyDialog(conflictsDialog);
            }
            onRejected: Systray.destroyDialog(conflictsDialog)
        }
    }
}
