import QtQuick 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// Placeholder rows that fill the search area while the first results are awaited.
ColumnLayout {
    id: unifiedSearchResultsListViewSkeletonColumn

    property int animationRectangleWidth: Style.trayWindowWidth

    Item {
        id: placeholderSectionHeader

        property rect textRect: fontMetrics.boundingRect("Dummy text")

        Layout.topMargin: Style.unifiedSearchResultSectionItemVerticalPadding / 2
        Layout.bottomMargin: Style.unifiedSearchResultSectionItemVerticalPadding / 2
        Layout.leftMargin: Style.unifiedSearchResultSectionItemLeftPadding

        width: textRect.width
        height: textRect.height
        implicitWidth: textRect.width
        implicitHeight: textRect.height

        FontMetrics {
            id: fontMetrics
            font.pixelSize: Style.unifiedSearchResultTitleFontSize
        }

        Rectangle {
            id: placeholderSectionHeaderRectangle
            anchors.fill: parent
            radius: Style.veryRoundedButtonRadius
            color: palette.light
            clip: true

            UnifiedSearchResultItemSkeletonGradientRectangle {
                readonly property point origin: placeholderSectionHeader.mapToItem(parent, 0, 0)
                width: unifiedSearchResultsListViewSkeletonColumn.animationRectangleWidth
                height: parent.height
                animationStartX: origin.x - width
                animationEndX: origin.x + width
            }
        }
    }

    Repeater {
        model: Math.max(0, Math.ceil(unifiedSearchResultsListViewSkeletonColumn.height / Style.trayWindowHeaderHeight))
        UnifiedSearchResultItemSkeleton {
            width: unifiedSearchResultsListViewSkeletonColumn.width
            height: Style.trayWindowHeaderHeight
            Layout.fillWidth: true
            Layout.preferredHeight: Style.trayWindowHeaderHeight
            animationRectangleWidth: unifiedSearchResultsListViewSkeletonColumn.animationRectangleWidth
        }
    }

    // Keeps the rows at the top when fewer fit than the column is high.
    Item {
        Layout.fillHeight: true
    }
}
