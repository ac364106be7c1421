import QtQml 2.15
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

Item {
    id: root

    property bool itemSelected: false
    property url itemPreviewUrl
    property string itemVersionLabel
    property string itemDateLabel
    property string itemFileSizeLabel

    // Only when the user toggles the tick, not when the model changes it.
    signal selectedChanged(bool selected)

    CheckBox {
        id: selectItem
        objectName: "versionCheckBox"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        padding: 0
        spacing: 0
        checked: root.itemSelected
        onToggled: root.selectedChanged(checked)
    }

    Image {
        id: itemPreview
        anchors.left: selectItem.right
        anchors.verticalCenter: parent.verticalCenter
        width: 48
        height: 48
        sourceSize.width: 48
        sourceSize.height: 48
        source: root.itemPreviewUrl
    }

    ColumnLayout {
        anchors.left: itemPreview.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        Label {
            Layout.fillWidth: true
            text: root.itemVersionLabel
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
        }

        Label {
            Layout.fillWidth: true
            text: root.itemDateLabel
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
        }

        Label {
            Layout.fillWidth: true
            text: root.itemFileSizeLabel
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
        }
    }
}
