import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import com.pellaris.dravikraroz 1.0
import Style 1.0

ApplicationWindow {
    id: root

    property var accountState: null
    property string localPath: ""

    width: 400
    height: 500
    minimumWidth: 300
    minimumHeight: 300

    // Both places filled in one pass: a second arg() would also fill a "%2" that the file's
    // own name holds.
    title: qsTr("File details of %1 · %2").replace(/%([12])/g, function (marker, number) {
        return number === "1" ? fileDetailsView.fileName : Qt.application.name
    })

    // The tray's colours, which its controls and activity list are drawn in.
    palette {
        text: Style.plTextColor
        windowText: Style.plTextColor
        buttonText: Style.plTextColor
        highlightedText: Style.plTextColor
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
        toolTipText: Style.plTextColor
    }

    // Called by the program: 0 shows the activity page, 1 the sharing page.
    function showPage(page) {
        fileDetailsView.showPage(page)
    }

    FileDetailsView {
        id: fileDetailsView
        anchors.fill: parent
        accountState: root.accountState
        localPath: root.localPath
    }
}
