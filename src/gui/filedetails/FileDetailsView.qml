import QtQuick 2.15
import QtQuick.Controls 2.15

StackView {
    id: root
    objectName: "fileDetailsView"

    signal closeButtonClicked

    property alias accountState: fileDetailsPage.accountState
    property alias localPath: fileDetailsPage.localPath
    property alias showCloseButton: fileDetailsPage.showCloseButton
    property alias accentColor: fileDetailsPage.accentColor
    property bool backgroundsVisible: true
    readonly property string fileName: fileDetailsPage.fileDetails.name

    function showPage(page) {
        fileDetailsPage.showPage(page)
    }

    function popToFirstPage() {
        pop(null)
    }

    background: Rectangle {
        color: palette.window
        visible: root.backgroundsVisible
    }

    initialItem: FileDetailsPage {
        id: fileDetailsPage
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        backgroundsVisible: root.backgroundsVisible
        rootStackView: root
        onCloseButtonClicked: root.closeButtonClicked()
    }
}
