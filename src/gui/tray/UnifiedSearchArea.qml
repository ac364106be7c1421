import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

// The tray window's search: the search field and, below it, the one display the
// current user's search model calls for (error box, nothing found, skeleton, results).
// The window hides its sync-status bar and activity list while `isSearchActive`.
Item {
    id: unifiedSearchArea

    // The current user's UnifiedSearchResultsListModel; null shows an idle field.
    property var searchModel: null
    property bool userConnected: true
    property color accentColor: Style.adjustedCurrentUserHeaderColor
    // The field's frame and the section headers: the current user's own accent colour.
    readonly property color currentUserAccentColor: UserModel.currentUser ? UserModel.currentUser.accentColor
                                                                          : accentColor
    // Where the displays go: the window gives the space below the header.
    property int displaysHeight: height - searchField.height - searchField.anchors.topMargin

    readonly property string searchTerm: searchModel ? searchModel.searchTerm : ""
    readonly property string errorString: searchModel ? searchModel.errorString : ""
    readonly property bool isSearchInProgress: searchModel ? searchModel.isSearchInProgress : false
    readonly property bool waitingForSearchTermEditEnd: searchModel ? searchModel.waitingForSearchTermEditEnd : false
    readonly property string fetchMoreProviderId: searchModel ? searchModel.currentFetchMoreInProgressProviderId : ""

    readonly property bool isSearchActive: errorBox.visible || nothingFound.visible || skeletonLoader.active || resultsView.visible

    readonly property alias searchField: trayWindowUnifiedSearchInputContainer
    readonly property alias resultsListView: unifiedSearchResultsListView

    UnifiedSearchInputContainer {
        id: trayWindowUnifiedSearchInputContainer

        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.topMargin: Style.trayHorizontalMargin + resultsView.padding
        anchors.leftMargin: Style.trayHorizontalMargin + resultsView.padding
        anchors.rightMargin: Style.trayHorizontalMargin + resultsView.padding
        height: Style.trayWindowHeaderHeight * 0.65

        text: unifiedSearchArea.searchTerm
        readOnly: !unifiedSearchArea.userConnected || unifiedSearchArea.fetchMoreProviderId !== ""
        isSearchInProgress: unifiedSearchArea.isSearchInProgress
        accentColor: unifiedSearchArea.currentUserAccentColor

        onTextEdited: {
            if (unifiedSearchArea.searchModel)
                unifiedSearchArea.searchModel.searchTerm = text;
        }
        onClearText: {
            if (unifiedSearchArea.searchModel)
                unifiedSearchArea.searchModel.searchTerm = "";
        }
    }

    ErrorBox {
        id: errorBox

        anchors.top: trayWindowUnifiedSearchInputContainer.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: Style.trayHorizontalMargin

        text: unifiedSearchArea.errorString
        visible: unifiedSearchArea.errorString !== "" && !resultsView.visible && !unifiedSearchArea.isSearchInProgress && unifiedSearchArea.fetchMoreProviderId === ""
    }

    UnifiedSearchResultNothingFound {
        id: nothingFound

        anchors.top: trayWindowUnifiedSearchInputContainer.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.topMargin: Style.trayHorizontalMargin

        text: unifiedSearchArea.searchTerm
        visible: !unifiedSearchArea.isSearchInProgress && !unifiedSearchArea.waitingForSearchTermEditEnd && unifiedSearchArea.searchTerm !== "" && unifiedSearchResultsListView.count === 0 && unifiedSearchArea.errorString === ""
    }

    Loader {
        id: skeletonLoader

        anchors.top: trayWindowUnifiedSearchInputContainer.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        active: !nothingFound.visible && !resultsView.visible && unifiedSearchArea.errorString === "" && unifiedSearchArea.searchTerm !== ""
        asynchronous: false
        sourceComponent: UnifiedSearchResultItemSkeletonContainer {
            anchors.fill: parent
            spacing: unifiedSearchResultsListView.spacing
            animationRectangleWidth: unifiedSearchArea.width
        }
    }

    ScrollView {
        id: resultsView

        anchors.top: trayWindowUnifiedSearchInputContainer.bottom
        anchors.topMargin: Style.trayHorizontalMargin / 2
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        visible: unifiedSearchResultsListView.count > 0
        contentWidth: availableWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ListView {
            id: unifiedSearchResultsListView

            spacing: 4
            clip: true
            keyNavigationEnabled: true
            reuseItems: true

            Accessible.role: Accessible.List
            Accessible.name: qsTr("Unified search results list")

            model: unifiedSearchArea.searchModel

            // Inside the list, not beside it in the scroll view: a scroll view with more
            // than one child makes a flickable of its own and leaves the list without a size.
            WheelHandler {
                target: unifiedSearchResultsListView
            }

            delegate: UnifiedSearchResultListItem {
                width: unifiedSearchResultsListView.width
                isSearchInProgress: unifiedSearchArea.isSearchInProgress
                currentFetchMoreInProgressProviderId: unifiedSearchArea.fetchMoreProviderId
                fetchMoreTriggerClicked: function(providerId) {
                    if (unifiedSearchArea.searchModel)
                        unifiedSearchArea.searchModel.fetchMoreTriggerClicked(providerId);
                }
                resultClicked: function(providerId, resourceUrl) {
                    if (unifiedSearchArea.searchModel)
                        unifiedSearchArea.searchModel.resultClicked(providerId, resourceUrl);
                }
                ListView.onPooled: isPooled = true
                ListView.onReused: isPooled = false
            }

            section.property: "providerName"
            section.criteria: ViewSection.FullString
            section.delegate: UnifiedSearchResultSectionItem {
                width: unifiedSearchResultsListView.width
                accentColor: unifiedSearchArea.currentUserAccentColor
            }
        }
    }
}
