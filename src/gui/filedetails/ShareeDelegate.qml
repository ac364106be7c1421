import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ItemDelegate {
    id: root
    text: model.display

    contentItem: RowLayout {
        spacing: DetailsStyle.smallSpacing
        Label {
            Layout.fillWidth: true
            text: root.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: root.enabled ? palette.text : palette.mid
        }
    }
}
