import QtQuick 2.15
import QtQuick.Controls 2.15
import com.pellaris.dravikraroz 1.0
import Style 1.0
import "../tray"

TextField {
    id: root

    signal shareeSelected(var sharee)

    property var accountState: null
    property bool shareItemIsFolder: false
    property var shareeBlocklist: []
    readonly property bool isShareeFetchOngoing: shareeModel.fetchOngoing
    readonly property ShareeModel shareeModel: ShareeModel {
        accountState: root.accountState
        shareItemIsFolder: root.shareItemIsFolder
        shareeBlocklist: root.shareeBlocklist
        searchString: root.text
    }

    // Checked on every change of the field's focus or text and of the list's rows: the
    // suggestions show whenever there are any (an emptied field empties the list).
    function updateShareeListVisibility() {
        if (suggestionList.count > 0)
            shareeListView.open()
        else
            shareeListView.close()
    }

    function chooseSharee(item) {
        if (!item)
            return
        if (item.shareeType === Sharee.LookupServerSearch) {
            suggestionList.currentIndex = -1
            shareeModel.searchGlobally()
            return
        }
        if (item.shareeType === Sharee.LookupServerSearchResults)
            return
        root.shareeSelected(item.shareeValue)
        shareeListView.close()
        root.text = ""
    }

    // Sharing refused (an encrypted item): the field says so.
    property bool sharingRefused: false

    // Not "while enabled": disabled while the shares load or a share is made, "not available" would be untrue.
    placeholderText: !sharingRefused ? qsTr("Search for users or groups…")
                                     : shareItemIsFolder ? qsTr("Sharing is not available for this folder")
                                                         // Of a file, "for this folder" names the wrong kind of item.
                                                         : qsTr("Sharing is not available for this file")
    placeholderTextColor: palette.dark
    leftPadding: searchIcon.width + searchIcon.anchors.leftMargin + Style.trayHorizontalMargin
    rightPadding: clearIcon.width + clearIcon.anchors.rightMargin + Style.trayHorizontalMargin

    background: Rectangle {
        radius: 5
        border.color: root.activeFocus ? Style.currentUserHeaderColor : palette.dark
        border.width: 1
        color: palette.base
    }

    onActiveFocusChanged: updateShareeListVisibility()
    onTextChanged: updateShareeListVisibility()
    Keys.onPressed: function (event) {
        if (shareeListView.visible) {
            if (event.key === Qt.Key_Escape) {
                suggestionList.currentIndex = -1
                shareeListView.close()
                event.accepted = true
            } else if (event.key === Qt.Key_Up) {
                suggestionList.decrementCurrentIndex()
                event.accepted = true
            } else if (event.key === Qt.Key_Down) {
                suggestionList.incrementCurrentIndex()
                event.accepted = true
            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                if (suggestionList.currentIndex >= 0)
                    chooseSharee(suggestionList.currentItem)
                event.accepted = true
            }
        } else if (event.key === Qt.Key_Down) {
            updateShareeListVisibility()
            event.accepted = true
        }
    }

    Image {
        id: searchIcon
        objectName: "searchIcon"
        anchors.left: parent.left
        anchors.leftMargin: Style.smallSpacing
        anchors.verticalCenter: parent.verticalCenter
        width: root.height * 0.6
        height: width
        visible: !root.isShareeFetchOngoing
        source: "image://svgimage-custom-color/search.svg/" + palette.dark
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.PreserveAspectFit
    }

    PLBusyIndicator {
        anchors.fill: searchIcon
        color: palette.dark
        running: root.isShareeFetchOngoing
        visible: running
    }

    Image {
        id: clearIcon
        objectName: "clearIcon"
        anchors.right: parent.right
        anchors.rightMargin: Style.smallSpacing
        anchors.verticalCenter: parent.verticalCenter
        width: root.height * 0.6
        height: width
        visible: root.text !== ""
        source: "image://svgimage-custom-color/clear.svg/" + palette.dark
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.PreserveAspectFit

        MouseArea {
            anchors.fill: parent
            onClicked: root.text = ""
        }
    }

    Popup {
        id: shareeListView
        objectName: "shareeListView"
        y: root.height
        width: root.width
        height: 100
        padding: 0

        contentItem: ListView {
            id: suggestionList
            clip: true
            model: root.shareeModel
            currentIndex: -1
            highlight: Rectangle {
                color: palette.highlight
            }
            highlightFollowsCurrentItem: true
            highlightMoveDuration: 0
            onCountChanged: root.updateShareeListVisibility()
            delegate: ShareeDelegate {
                id: shareeDelegate
                readonly property int shareeType: model.type
                readonly property var shareeValue: model.sharee
                width: suggestionList.width
                enabled: model.type !== Sharee.LookupServerSearchResults
                hoverEnabled: true
                onHoveredChanged: if (hovered) suggestionList.currentIndex = index
                onClicked: root.chooseSharee(shareeDelegate)
            }
        }
    }
}
