import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import "../tray"

ItemDelegate {
    id: root
    text: model.display

    contentItem: RowLayout {
        spacing: Style.smallSpacing
        Image {
            objectName: "shareeIcon"
            Layout.preferredWidth: shareeLabel.height
            Layout.preferredHeight: shareeLabel.height
            visible: model.icon !== undefined && model.icon !== ""
            source: visible ? model.icon : ""
            sourceSize.width: shareeLabel.height
            sourceSize.height: shareeLabel.height
            fillMode: Image.PreserveAspectFit
        }
        EnforcedPlainTextLabel {
            id: shareeLabel
            Layout.fillWidth: true
            text: root.text
            elide: Text.ElideRight
            color: root.enabled ? palette.text : palette.mid
        }
    }
}
