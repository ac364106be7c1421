import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// The search field of the tray window: a search icon (a busy indicator while searching)
// on the left and a clear icon on the right.
TextField {
    id: trayWindowUnifiedSearchTextField

    property bool isSearchInProgress: false
    // The colour of the frame while the field has focus: the current user's accent.
    property color accentColor: Style.adjustedCurrentUserHeaderColor

    readonly property color textFieldIconsColor: palette.dark

    readonly property int textFieldIconsOffset: Style.trayHorizontalMargin
    readonly property double textFieldIconsScaleFactor: 0.6
    readonly property int textFieldHorizontalPaddingOffset: Style.trayHorizontalMargin

    signal clearText()

    leftPadding: trayWindowUnifiedSearchTextFieldSearchIcon.width + trayWindowUnifiedSearchTextFieldSearchIcon.anchors.leftMargin + textFieldHorizontalPaddingOffset - 1
    rightPadding: trayWindowUnifiedSearchTextFieldClearTextButton.width + trayWindowUnifiedSearchTextFieldClearTextButton.anchors.rightMargin + textFieldHorizontalPaddingOffset

    placeholderText: qsTr("Search files, messages, events …")
    placeholderTextColor: palette.dark
    selectByMouse: true

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        border.width: Style.normalBorderWidth
        border.color: trayWindowUnifiedSearchTextField.activeFocus ? trayWindowUnifiedSearchTextField.accentColor : palette.dark
        color: palette.window
    }

    Image {
        id: trayWindowUnifiedSearchTextFieldSearchIcon
        width: Style.trayListItemIconSize - anchors.leftMargin
        fillMode: Image.PreserveAspectFit
        horizontalAlignment: Image.AlignLeft

        anchors {
            left: parent.left
            leftMargin: parent.textFieldIconsOffset
            verticalCenter: parent.verticalCenter
        }

        visible: !trayWindowUnifiedSearchTextField.isSearchInProgress

        smooth: true
        antialiasing: true
        mipmap: true
        source: "image://svgimage-custom-color/search.svg" + "/" + trayWindowUnifiedSearchTextField.textFieldIconsColor
        sourceSize: Qt.size(parent.height * parent.textFieldIconsScaleFactor, parent.height * parent.textFieldIconsScaleFactor)
    }

    PLBusyIndicator {
        id: busyIndicator

        anchors {
            top: parent.top
            topMargin: Style.smallSpacing
            bottom: parent.bottom
            bottomMargin: Style.smallSpacing
            left: trayWindowUnifiedSearchTextFieldSearchIcon.left
            leftMargin: trayWindowUnifiedSearchTextField.textFieldIconsOffset - 4 - trayWindowUnifiedSearchTextFieldSearchIcon.anchors.leftMargin
        }

        width: height
        color: trayWindowUnifiedSearchTextField.textFieldIconsColor
        visible: trayWindowUnifiedSearchTextField.isSearchInProgress
        running: visible
    }

    Image {
        id: trayWindowUnifiedSearchTextFieldClearTextButton

        anchors {
            right: parent.right
            rightMargin: parent.textFieldIconsOffset
            verticalCenter: parent.verticalCenter
        }

        smooth: true
        antialiasing: true
        mipmap: true

        visible: parent.text !== ""
        source: "image://svgimage-custom-color/clear.svg" + "/" + trayWindowUnifiedSearchTextField.textFieldIconsColor
        sourceSize: Qt.size(parent.height * parent.textFieldIconsScaleFactor, parent.height * parent.textFieldIconsScaleFactor)

        MouseArea {
            id: trayWindowUnifiedSearchTextFieldClearTextButtonMouseArea

            anchors.fill: parent

            onClicked: trayWindowUnifiedSearchTextField.clearText()
        }
    }
}
