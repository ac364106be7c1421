import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

// A row of the search results list: a result or a provider's load-more row.
MouseArea {
    id: unifiedSearchResultMouseArea

    property string currentFetchMoreInProgressProviderId: ""
    property bool isSearchInProgress: false
    property bool isPooled: false

    property var fetchMoreTriggerClicked: function(){}
    property var resultClicked: function(){}

    readonly property bool isFetchMoreTrigger: model.typeAsString === "FetchMoreTrigger"
    readonly property bool isFetchMoreInProgress: currentFetchMoreInProgressProviderId === model.providerId

    function activate() {
        if (isFetchMoreTrigger) {
            fetchMoreTriggerClicked(model.providerId);
        } else {
            resultClicked(model.providerId, model.resourceUrlRole);
        }
    }

    height: Style.unifiedSearchItemHeight
    enabled: !isSearchInProgress
    hoverEnabled: enabled

    onClicked: activate()

    PLToolTip {
        id: unifiedSearchResultMouseAreaTooltip
        visible: unifiedSearchResultMouseArea.containsMouse
        text: unifiedSearchResultMouseArea.isFetchMoreTrigger ? qsTr("Load more results") : model.resultTitle + "\n\n" + model.subline
    }

    Rectangle {
        id: unifiedSearchResultHoverBackground
        anchors.fill: parent
        color: unifiedSearchResultMouseArea.containsMouse ? palette.highlight : "transparent"
    }

    Loader {
        anchors.fill: parent
        active: !unifiedSearchResultMouseArea.isFetchMoreTrigger
        sourceComponent: UnifiedSearchResultItem {
            anchors.fill: parent
            title: model.resultTitle
            subline: model.subline
            icons: Theme.darkMode ? model.darkIcons : model.lightIcons
            iconPlaceholder: Theme.darkMode ? model.darkImagePlaceholder : model.lightImagePlaceholder
            iconsIsThumbnail: Theme.darkMode ? model.darkIconsIsThumbnail : model.lightIconsIsThumbnail
            isRounded: model.isRounded && iconsIsThumbnail
            onAccessiblePressed: unifiedSearchResultMouseArea.activate()
        }
    }

    Loader {
        anchors.fill: parent
        active: unifiedSearchResultMouseArea.isFetchMoreTrigger
        sourceComponent: UnifiedSearchResultFetchMoreTrigger {
            anchors.fill: parent
            isFetchMoreInProgress: unifiedSearchResultMouseArea.isFetchMoreInProgress
            isWithinViewPort: !unifiedSearchResultMouseArea.isPooled
            onAccessiblePressed: unifiedSearchResultMouseArea.activate()
        }
    }
}
