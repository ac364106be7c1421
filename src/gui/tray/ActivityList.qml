import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

ScrollView {
    id: controlRoot

    property alias model: sortedActivityList.sourceModel
    property alias count: activityList.count
    property alias atYBeginning: activityList.atYBeginning
    property bool isFileActivityList: false
    property int iconSize: Style.trayListItemIconSize
    property int delegateHorizontalPadding: 0
    property bool scrollingToTop: false

    function scrollToTop() {
        scrollingToTop = true;
    }

    // At once, without a flick: where the window opens. Rows removed above the view
    // (an expired error, the "fetching" placeholder) would otherwise leave it scrolled
    // to an empty stretch above the first row.
    function positionAtTop() {
        scrollingToTop = false;
        activityList.currentIndex = -1;
        activityList.positionViewAtBeginning();
    }

    signal openFile(int activityIndex)
    signal activityItemClicked(int index)

    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    data: [
        Timer {
            id: scrollToTopTimer
            interval: Style.activityListScrollToTopTimerInterval
            repeat: true
            running: controlRoot.scrollingToTop
            onTriggered: {
                if (activityList.atYBeginning) {
                    controlRoot.scrollingToTop = false;
                } else {
                    activityList.flick(0, Style.activityListScrollToTopVelocity);
                }
            }
        }
    ]

    ListView {
        id: activityList
        objectName: "activityListView"

        Accessible.role: Accessible.List
        Accessible.name: qsTr("Activity list")

        keyNavigationEnabled: true
        clip: true
        spacing: 0
        currentIndex: -1
        interactive: true

        // The user's wheel takes over from a scroll to the top; the scroll's own flicks
        // must not end it, or a long list stops after the first.
        WheelHandler {
            target: activityList
            onWheel: controlRoot.scrollingToTop = false
        }

        highlight: Rectangle {
            id: activityHover
            anchors.fill: activityList.currentItem
            color: palette.highlight
            radius: Style.mediumRoundedButtonRadius
            visible: activityList.activeFocus
        }
        highlightFollowsCurrentItem: true
        highlightMoveDuration: 0
        highlightResizeDuration: 0
        highlightRangeMode: ListView.ApplyRange
        preferredHighlightBegin: 0
        preferredHighlightEnd: controlRoot.height

        model: SortedActivityListModel {
            id: sortedActivityList
        }

        delegate: ActivityItem {
            background: null
            width: activityList.width
            isFileActivityList: controlRoot.isFileActivityList
            listModel: controlRoot.model
            iconSize: controlRoot.iconSize
            flickable: activityList
            onHoveredChanged: {
                if (hovered) {
                    // Hovering an entry makes it current without scrolling the list.
                    activityList.preferredHighlightBegin = -activityList.height;
                    activityList.preferredHighlightEnd = activityList.height * 2;
                    activityList.currentIndex = index;
                    activityList.preferredHighlightBegin = 0;
                    activityList.preferredHighlightEnd = controlRoot.height;
                    forceActiveFocus();
                }
            }
            onClicked: {
                if (model.isCurrentUserFileActivity && model.openablePath) {
                    openFile(model.activityIndex);
                } else {
                    activityItemClicked(model.activityIndex);
                }
            }
        }

        Column {
            id: placeholderColumn
            width: parent.width * 0.8
            anchors.centerIn: parent
            visible: activityList.count === 0
            spacing: Style.standardSpacing

            Image {
                width: Style.trayListItemIconSize
                height: width
                anchors.horizontalCenter: parent.horizontalCenter
                source: "image://svgimage-custom-color/activity.svg/" + palette.midlight
                sourceSize.width: width
                sourceSize.height: height
            }

            EnforcedPlainTextLabel {
                width: parent.width
                text: qsTr("No activities yet")
                color: palette.midlight
                font.bold: true
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
