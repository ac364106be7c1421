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
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: root.text
            elide: Text.ElideRight
            color: root.enabled ? palette.text : palette.mid
        }
    }
}
