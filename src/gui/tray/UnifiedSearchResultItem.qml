import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15
import Style 1.0

// One search result: its icon (a thumbnail, a theme icon or the provider's placeholder)
// and its title and subline.
RowLayout {
    id: unifiedSearchResultItemDetails

    property string title: ""
    property string subline: ""
    property string icons: ""
    property string iconPlaceholder: ""
    property bool iconsIsThumbnail: false
    property bool isRounded: false

    property int iconWidth: iconsIsThumbnail && icons !== "" ? Style.unifiedSearchResultIconWidth : Style.unifiedSearchResultSmallIconWidth
    property int iconLeftMargin: Style.trayHorizontalMargin

    property int textLeftMargin: Style.unifiedSearchResultTextLeftMargin
    property int textRightMargin: Style.unifiedSearchResultTextRightMargin
    property int titleFontSize: Style.unifiedSearchResultTitleFontSize
    property int sublineFontSize: Style.unifiedSearchResultSublineFontSize

    property color titleColor: palette.windowText
    property color sublineColor: palette.midlight

    // An assistive technology pressed the row; the list item acts as on a click.
    signal accessiblePressed()

    // Shaders draw the rounded mask; the software renderer of tests has none.
    readonly property bool canMask: GraphicsInfo.api !== GraphicsInfo.Software && GraphicsInfo.api !== GraphicsInfo.Unknown

    // The tray provider's id of ";"-separated sources: each escaped twice, as the provider
    // reads it, so that the engine's unescaping on the way leaves it as written.
    function trayImageSource(sources) {
        if (sources === "")
            return ""
        return "image://tray-image-provider/"
            + sources.split(";").map(source => encodeURIComponent(encodeURIComponent(source))).join(";")
    }

    spacing: Style.trayHorizontalMargin

    Accessible.role: Accessible.ListItem
    Accessible.name: title
    Accessible.onPressAction: accessiblePressed()

    function oneLine(text) {
        return text.replace(/[\r\n]+/g, " ");
    }

    Item {
        id: unifiedSearchResultImageContainer

        readonly property int whiteSpace: Style.trayListItemIconSize - unifiedSearchResultItemDetails.iconWidth

        Layout.preferredWidth: unifiedSearchResultItemDetails.iconWidth
        Layout.preferredHeight: unifiedSearchResultItemDetails.iconWidth
        Layout.alignment: Qt.AlignVCenter | Qt.AlignHCenter
        Layout.leftMargin: unifiedSearchResultItemDetails.iconLeftMargin + whiteSpace * (0.5 - Style.thumbnailImageSizeReduction)
        Layout.rightMargin: whiteSpace * (0.5 + Style.thumbnailImageSizeReduction)

        Image {
            id: unifiedSearchResultThumbnail
            visible: false
            asynchronous: true
            anchors.centerIn: parent
            width: parent.width
            height: parent.height
            cache: true
            source: trayImageSource(unifiedSearchResultItemDetails.icons)
            sourceSize.width: width
            sourceSize.height: height
        }

        Rectangle {
            id: mask
            visible: false
            anchors.fill: unifiedSearchResultThumbnail
            radius: unifiedSearchResultItemDetails.isRounded ? width / 2 : 3
        }

        OpacityMask {
            id: imageData
            anchors.fill: unifiedSearchResultThumbnail
            visible: unifiedSearchResultItemDetails.icons !== "" && unifiedSearchResultItemDetails.canMask
            source: unifiedSearchResultThumbnail
            maskSource: mask
        }

        // Without shaders the image shows unmasked.
        Image {
            anchors.fill: unifiedSearchResultThumbnail
            visible: unifiedSearchResultItemDetails.icons !== "" && !unifiedSearchResultItemDetails.canMask
            source: unifiedSearchResultThumbnail.source
            asynchronous: true
            cache: true
            sourceSize.width: width
            sourceSize.height: height
        }

        Image {
            id: unifiedSearchResultThumbnailPlaceholder
            visible: unifiedSearchResultItemDetails.iconPlaceholder !== "" && unifiedSearchResultItemDetails.icons === ""
            anchors.centerIn: parent
            width: parent.width
            height: parent.height
            cache: true
            source: trayImageSource(unifiedSearchResultItemDetails.iconPlaceholder)
            sourceSize.width: unifiedSearchResultItemDetails.iconWidth
            sourceSize.height: unifiedSearchResultItemDetails.iconWidth
        }
    }

    ListItemLineAndSubline {
        id: unifiedSearchResultTextContainer

        Layout.fillWidth: true
        Layout.rightMargin: Style.trayHorizontalMargin
        spacing: Style.standardSpacing

        lineText: unifiedSearchResultItemDetails.oneLine(unifiedSearchResultItemDetails.title)
        sublineText: unifiedSearchResultItemDetails.oneLine(unifiedSearchResultItemDetails.subline)
        titleFontSize: unifiedSearchResultItemDetails.titleFontSize
        sublineFontSize: unifiedSearchResultItemDetails.sublineFontSize
        titleColor: unifiedSearchResultItemDetails.titleColor
        sublineColor: unifiedSearchResultItemDetails.sublineColor
    }
}
