import QtQuick 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// A placeholder row while results are awaited: a circle and two bars, with a shimmer.
RowLayout {
    id: unifiedSearchResultSkeletonItemDetails

    property int iconWidth: Style.unifiedSearchResultIconWidth
    property int titleFontSize: Style.unifiedSearchResultTitleFontSize
    property int sublineFontSize: Style.unifiedSearchResultSublineFontSize
    property color baseGradientColor: palette.light
    property int animationRectangleWidth: Style.trayWindowWidth

    Accessible.role: Accessible.ListItem
    Accessible.name: qsTr("Search result skeleton.")

    height: implicitHeight

    Rectangle {
        id: unifiedSearchResultSkeletonThumbnail

        readonly property int whiteSpace: Style.trayListItemIconSize - unifiedSearchResultSkeletonItemDetails.iconWidth

        Layout.preferredWidth: unifiedSearchResultSkeletonItemDetails.iconWidth
        Layout.preferredHeight: unifiedSearchResultSkeletonItemDetails.iconWidth
        Layout.alignment: Qt.AlignVCenter | Qt.AlignLeft
        Layout.leftMargin: Style.trayHorizontalMargin + whiteSpace * (0.5 - Style.thumbnailImageSizeReduction)
        Layout.rightMargin: whiteSpace * (0.5 + Style.thumbnailImageSizeReduction)

        color: unifiedSearchResultSkeletonItemDetails.baseGradientColor
        radius: width / 2
        clip: true

        UnifiedSearchResultItemSkeletonGradientRectangle {
            readonly property point origin: unifiedSearchResultSkeletonItemDetails.mapToItem(parent, 0, 0)
            width: unifiedSearchResultSkeletonItemDetails.animationRectangleWidth
            height: parent.height
            animationStartX: origin.x - width
            animationEndX: origin.x + width
        }
    }

    ColumnLayout {
        id: unifiedSearchResultSkeletonTextContainer

        Layout.fillWidth: true
        Layout.rightMargin: Style.trayHorizontalMargin
        spacing: Style.standardSpacing

        Repeater {
            model: [unifiedSearchResultSkeletonItemDetails.titleFontSize, unifiedSearchResultSkeletonItemDetails.sublineFontSize]

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: modelData
                radius: Style.veryRoundedButtonRadius
                color: unifiedSearchResultSkeletonItemDetails.baseGradientColor
                clip: true

                UnifiedSearchResultItemSkeletonGradientRectangle {
                    readonly property point origin: unifiedSearchResultSkeletonItemDetails.mapToItem(parent, 0, 0)
                    width: unifiedSearchResultSkeletonItemDetails.animationRectangleWidth
                    height: parent.height
                    animationStartX: origin.x - width
                    animationEndX: origin.x + width
                }
            }
        }
    }
}
