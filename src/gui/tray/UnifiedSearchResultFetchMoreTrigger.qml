import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// The last row of a provider whose results come in pages.
ColumnLayout {
    id: unifiedSearchResultItemFetchMore

    property bool isFetchMoreInProgress: false
    property bool isWithinViewPort: false
    property int fontSize: Style.unifiedSearchResultTitleFontSize
    property color textColor: palette.midlight

    // An assistive technology pressed the row; the list item acts as on a click.
    signal accessiblePressed()

    Accessible.role: Accessible.ListItem
    Accessible.name: unifiedSearchResultItemFetchMoreText.text
    Accessible.onPressAction: accessiblePressed()

    EnforcedPlainTextLabel {
        id: unifiedSearchResultItemFetchMoreText
        text: qsTr("Load more results")
        visible: !unifiedSearchResultItemFetchMore.isFetchMoreInProgress
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        font.pixelSize: unifiedSearchResultItemFetchMore.fontSize
        color: unifiedSearchResultItemFetchMore.textColor
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: Style.trayHorizontalMargin
        Layout.rightMargin: Style.trayHorizontalMargin
    }

    PLBusyIndicator {
        id: unifiedSearchResultItemFetchMoreIconInProgress
        running: visible
        visible: unifiedSearchResultItemFetchMore.isFetchMoreInProgress && unifiedSearchResultItemFetchMore.isWithinViewPort
        Layout.alignment: Qt.AlignHCenter | Qt.AlignVCenter
        Layout.preferredWidth: unifiedSearchResultItemFetchMore.height * 0.70
        Layout.preferredHeight: unifiedSearchResultItemFetchMore.height * 0.70
    }
}
