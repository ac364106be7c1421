import QtQml 2.15
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

Item {
    id: root

    required property var model
    required property string existingFileName
    required property string existingFolder
    required property string existingSize
    required property string conflictSize
    required property string existingDate
    required property string conflictDate
    required property bool existingSelected
    required property bool conflictSelected
    required property url existingPreviewUrl
    required property url conflictPreviewUrl

    // The file's name, then the folder that holds it: the same name may be in conflict in
    // two folders.
    RowLayout {
        id: nameRow
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: Style.standardSpacing

        Label {
            objectName: "conflictFileName"
            Layout.maximumWidth: Math.min(implicitWidth, nameRow.width * 0.6)
            text: root.existingFileName
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            font.bold: true
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
        }

        Label {
            objectName: "conflictFolder"
            Layout.fillWidth: true
            text: root.existingFolder
            textFormat: Text.PlainText
            // The end of a long path tells the folders apart.
            elide: Text.ElideLeft
            color: palette.midlight
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
        }
    }

    RowLayout {
        anchors.top: nameRow.bottom
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 8
        anchors.left: parent.left
        anchors.right: parent.right

        ConflictItemFileInfo {
            objectName: "localVersion"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            itemSelected: root.conflictSelected
            itemPreviewUrl: root.conflictPreviewUrl
            itemVersionLabel: qsTr("Local version")
            itemDateLabel: root.conflictDate
            itemFileSizeLabel: root.conflictSize
            onSelectedChanged: function(selected) { root.model.conflictSelected = selected; }
        }

        ConflictItemFileInfo {
            objectName: "serverVersion"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            itemSelected: root.existingSelected
            itemPreviewUrl: root.existingPreviewUrl
            itemVersionLabel: qsTr("Server version")
            itemDateLabel: root.existingDate
            itemFileSizeLabel: root.existingSize
            onSelectedChanged: function(selected) { root.model.existingSelected = selected; }
        }
    }
}
