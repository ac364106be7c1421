import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.impl 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import QtGraphicalEffects 1.15
import Style 1.0
import com.pellaris.dravikraroz 1.0
import "../filedetails"
import "../userstatus"

ApplicationWindow {
    id: trayWindow

    readonly property int maxMenuHeight: Style.trayWindowHeight - Style.trayWindowHeaderHeight - 2 * Style.trayWindowBorderWidth

    title: Systray.windowTitle
    // A normal window is square.
    width: Systray.useNormalWindow ? Style.trayWindowHeight : Style.trayWindowWidth
    height: Style.trayWindowHeight
    color: "transparent"
    flags: Systray.useNormalWindow ? Qt.Window : Qt.Dialog | Qt.FramelessWindowHint

    palette {
        text: Style.plTextColor
        windowText: Style.plTextColor
        buttonText: Style.plTextColor
        highlightedText: Style.plTextColor
        toolTipText: Style.plTextColor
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
    }

    background: Rectangle {
        radius: Systray.useNormalWindow ? 0 : Style.trayWindowRadius
        border.width: Style.trayWindowBorderWidth
        border.color: palette.dark
        color: palette.window
    }

    Component.onCompleted: Systray.forceWindowInit(trayWindow)

    onActiveChanged: {
        if (!Systray.useNormalWindow && !active) {
            trayWindow.hide();
            Systray.isOpen = false;
        }
    }

    onClosing: Systray.isOpen = false

    // Shown or hidden: the account rows and the status summary start afresh.
    onVisibleChanged: {
        trayWindow.rebuildAccountRows();
        syncStatus.model.load();
    }

    // The account rows exist only while the account menu shows: made for every account at
    // each showing of the window, they held a start with many accounts for seconds. They
    // are made afresh when the menu opens.
    function rebuildAccountRows() {
        userLineInstantiator.active = false;
        userLineInstantiator.active = accountMenu.visible;
    }

    // How many accounts the tray has, whether or not their rows exist.
    property int accountCount: UserModel.numUsers()

    Connections {
        target: UserModel
        function onRowsInserted() {
            trayWindow.accountCount = UserModel.numUsers();
        }
        function onRowsRemoved() {
            trayWindow.accountCount = UserModel.numUsers();
        }
        function onModelReset() {
            trayWindow.accountCount = UserModel.numUsers();
        }
    }

    Connections {
        target: Systray

        function onIsOpenChanged() {
            userStatusDrawer.close();
            fileDetailsDrawer.close();
            if (Systray.isOpen) {
                accountMenu.close();
                appsMenu.close();
                openLocalFolderButton.closeMenu();
                activityList.positionAtTop();
            }
        }

        function onShowFileDetails(accountState, localPath, fileDetailsPage) {
            fileDetailsDrawer.openFileDetails(accountState, localPath, fileDetailsPage);
        }

        function onShowErrorMessageDialog(error) {
            // The error comes while the window is usually closed (a file manager's menu).
            Systray.showWindow();
            errorDialog.text = error;
            errorDialog.open();
        }
    }

    Connections {
        target: UserModel
        function onCurrentUserChanged() {
            accountMenu.close();
        }
    }

    Dialog {
        id: errorDialog
        objectName: "errorDialog"
        property alias text: errorText.text
        title: Systray.windowTitle
        modal: true
        standardButtons: Dialog.Ok
        anchors.centerIn: parent
        width: parent.width - 2 * Style.trayHorizontalMargin
        EnforcedPlainTextLabel {
            id: errorText
            objectName: "errorDialogText"
            width: parent.width
            wrapMode: Text.Wrap
        }
    }

    // The status of one account, edited over the window; built only while it shows.
    Drawer {
        id: userStatusDrawer
        objectName: "userStatusDrawer"

        // The user model's row of the account whose status is edited.
        property int userIndex: 0

        function openUserStatusDrawer(index) {
            console.log("About to show dialog for user with index " + index);
            userIndex = index;
            open();
        }

        width: trayWindow.width
        height: trayWindow.height - Style.trayDrawerMargin
        edge: Qt.BottomEdge
        modal: true
        dragMargin: 0 // opened by the account menu only, never by a swipe
        padding: 0
        background: Rectangle {
            radius: Systray.useNormalWindow ? 0 : Style.trayWindowRadius
            border.width: Style.trayWindowBorderWidth
            border.color: palette.dark
            color: palette.window
        }

        Loader {
            id: userStatusContents
            anchors.fill: parent
            active: userStatusDrawer.visible
            sourceComponent: UserStatusSelectorPage {
                objectName: "userStatusSelectorPage"
                userIndex: userStatusDrawer.userIndex
                onFinished: userStatusDrawer.close()
            }
        }
    }

    // A file's activity and sharing, over the window; built only while it shows.
    Drawer {
        id: fileDetailsDrawer
        objectName: "fileDetailsDrawer"

        property var folderAccountState: null
        property string fileLocalPath: ""
        property int pageToShow: Systray.FileDetailsPage.Activity

        function openFileDetails(accountState, localPath, page) {
            console.log("About to show file details view in tray for " + localPath);
            // Already showing another file: its content goes before the values change, and
            // the new file's is built afresh rather than carrying the old one's state.
            const otherFile = visible && localPath !== fileLocalPath;
            if (otherFile)
                fileDetailsContents.sourceComponent = null;
            folderAccountState = accountState;
            fileLocalPath = localPath;
            pageToShow = page;
            if (!visible) {
                open();
            } else if (otherFile) {
                fileDetailsContents.sourceComponent = fileDetailsComponent;
            } else if (fileDetailsContents.status === Loader.Ready) {
                Systray.showFileDetailsPage(fileLocalPath, pageToShow);
            }
        }

        width: trayWindow.width - Style.trayDrawerMargin
        height: trayWindow.height
        edge: Qt.RightEdge
        modal: true
        dragMargin: 0 // opened for a file only, never by a swipe
        clip: true
        padding: 0
        background: Rectangle {
            radius: Systray.useNormalWindow ? 0 : Style.trayWindowRadius
            border.width: Style.trayWindowBorderWidth
            border.color: palette.dark
            color: palette.window
        }

        Loader {
            id: fileDetailsContents
            anchors.fill: parent
            active: fileDetailsDrawer.visible
            onLoaded: Systray.showFileDetailsPage(fileDetailsDrawer.fileLocalPath, fileDetailsDrawer.pageToShow)
            sourceComponent: fileDetailsComponent
        }

        Component {
            id: fileDetailsComponent
            FileDetailsView {
                backgroundsVisible: false
                accentColor: Style.currentUserHeaderColor
                accountState: fileDetailsDrawer.folderAccountState
                localPath: fileDetailsDrawer.fileLocalPath
                showCloseButton: true
                onCloseButtonClicked: fileDetailsDrawer.close()
            }
        }
    }

    Item {
        id: trayWindowMainItem
        objectName: "trayWindowMainItem"

        anchors.fill: parent
        anchors.margins: Style.trayWindowBorderWidth
        clip: true
        focus: true

        // The content is cut to the window's rounded corners, so that nothing in it (a
        // row's highlight, the search results) draws square over the border. The mask is a
        // shader effect, which the software scene graph (the program's default) does not
        // draw: masked there, the whole content would vanish. There the corners stay square.
        readonly property bool canMask: GraphicsInfo.api !== GraphicsInfo.Software && GraphicsInfo.api !== GraphicsInfo.Unknown
        layer.enabled: canMask
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: trayWindowMainItem.width
                height: trayWindowMainItem.height
                radius: Systray.useNormalWindow ? 0 : Style.trayWindowRadius
            }
        }

        // Escape closes the window, wherever the focus is in it; an open menu, drawer or
        // dialog takes it first and closes itself.
        Keys.onEscapePressed: Systray.hideWindow()

        Accessible.role: Accessible.Grouping
        Accessible.name: qsTr("Pellaris desktop main dialog")

        Rectangle {
            id: trayWindowHeaderBackground

            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: Style.trayWindowHeaderHeight
            color: Style.currentUserHeaderColor
            radius: Systray.useNormalWindow ? 0 : Style.trayWindowRadius

            // Square lower corners under the rounded upper ones.
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: parent.radius
                color: parent.color
            }

            RowLayout {
                id: trayWindowHeaderLayout
                spacing: 0
                anchors.fill: parent

                Button {
                    id: currentAccountButton
                    objectName: "currentAccountButton"

                    Layout.preferredWidth: Style.currentAccountButtonWidth
                    Layout.preferredHeight: Style.trayWindowHeaderHeight
                    display: AbstractButton.IconOnly
                    flat: true
                    hoverEnabled: Style.hoverEffectsEnabled

                    Accessible.role: Accessible.ButtonMenu
                    Accessible.name: qsTr("Current account")
                    Accessible.onPressAction: currentAccountButton.clicked()

                    onClicked: {
                        pauseSyncItem.text = Systray.syncIsPaused ? qsTr("Resume sync for all") : qsTr("Pause sync for all");
                        if (accountMenu.visible) {
                            accountMenu.close();
                        } else {
                            accountMenu.open();
                        }
                    }

                    background: HeaderButtonBackground {
                        control: currentAccountButton
                    }

                    Menu {
                        id: accountMenu
                        objectName: "accountMenu"

                        x: 2
                        y: Style.trayWindowHeaderHeight + 2
                        width: Style.currentAccountButtonWidth - 2
                        height: Math.min(implicitHeight, trayWindow.maxMenuHeight)
                        closePolicy: Menu.CloseOnPressOutsideParent | Menu.CloseOnEscape

                        onAboutToShow: userLineInstantiator.active = true
                        onClosed: trayWindow.rebuildAccountRows()
                        // The rows, made as the menu opens, take the mouse where they show
                        // only once the list has laid them out, which it otherwise does when
                        // the window next draws.
                        onOpened: accountMenuListView.forceLayout()

                        background: Rectangle {
                            border.color: palette.dark
                            color: palette.base
                            radius: Style.currentAccountButtonRadius
                        }

                        // Scrolls when the accounts do not fit, so that every entry stays
                        // reachable.
                        contentItem: ScrollView {
                            id: accountMenuScrollView
                            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                            ListView {
                                id: accountMenuListView
                                implicitHeight: contentHeight
                                model: accountMenu.contentModel
                                interactive: true
                                clip: true
                                currentIndex: accountMenu.currentIndex

                                WheelHandler {
                                    target: accountMenuListView
                                }
                            }
                        }

                        Instantiator {
                            id: userLineInstantiator
                            active: false
                            model: UserModel
                            delegate: UserLine {
                                objectName: "userLine"
                                width: accountMenu.width
                                onShowUserStatusSelector: function (id) {
                                    userStatusDrawer.openUserStatusDrawer(id);
                                    accountMenu.close();
                                }
                                onClicked: UserModel.currentUserId = model.id
                            }
                            onObjectAdded: accountMenu.insertItem(index, object)
                            onObjectRemoved: accountMenu.removeItem(object)
                        }

                        MenuItem {
                            id: addAccountItem
                            text: qsTr("Add account")
                            height: Systray.enableAddAccount ? Style.addAccountButtonHeight : 0
                            visible: Systray.enableAddAccount
                            hoverEnabled: true
                            icon.source: Style.darkMode ? "qrc:///client/theme/white/add.svg" : "qrc:///client/theme/black/add.svg"
                            icon.width: Style.headerButtonIconSize
                            icon.height: Style.headerButtonIconSize
                            icon.color: "transparent"
                            Accessible.role: Accessible.MenuItem
                            Accessible.name: qsTr("Add new account")
                            Accessible.onPressAction: addAccountItem.clicked()
                            onClicked: UserModel.addAccount()
                        }

                        MenuSeparator {
                            contentItem: Rectangle {
                                implicitHeight: 1
                                color: palette.dark
                            }
                        }

                        MenuItem {
                            id: pauseSyncItem
                            hoverEnabled: true
                            Accessible.role: Accessible.MenuItem
                            Accessible.name: text
                            Accessible.onPressAction: pauseSyncItem.clicked()
                            onClicked: Systray.syncIsPaused = !Systray.syncIsPaused
                        }

                        MenuItem {
                            id: settingsItem
                            text: qsTr("Settings")
                            hoverEnabled: true
                            Accessible.role: Accessible.MenuItem
                            Accessible.name: text
                            Accessible.onPressAction: settingsItem.clicked()
                            onClicked: Systray.openSettings()
                        }

                        MenuItem {
                            id: exitItem
                            text: qsTr("Exit")
                            hoverEnabled: true
                            Accessible.role: Accessible.MenuItem
                            Accessible.name: text
                            Accessible.onPressAction: exitItem.clicked()
                            onClicked: Systray.shutdown()
                        }
                    }

                    RowLayout {
                        id: accountControlRowLayout

                        anchors.fill: parent
                        spacing: 0

                        Image {
                            id: currentAccountAvatar
                            objectName: "currentAccountAvatar"
                            Layout.leftMargin: Style.trayHorizontalMargin
                            Layout.preferredWidth: Style.accountAvatarSize
                            Layout.preferredHeight: Style.accountAvatarSize
                            Layout.alignment: Qt.AlignVCenter
                            cache: false
                            source: UserModel.currentUser && UserModel.currentUser.avatar !== "" ? UserModel.currentUser.avatar : "image://avatars/fallbackWhite"
                            sourceSize.width: Style.accountAvatarSize
                            sourceSize.height: Style.accountAvatarSize
                            Accessible.role: Accessible.Graphic
                            Accessible.name: qsTr("Current account avatar")

                            readonly property bool showsStatus: UserModel.currentUser !== null && UserModel.currentUser.isConnected && UserModel.currentUser.serverHasUserStatus

                            Rectangle {
                                id: currentAccountStatusIndicatorBackground
                                objectName: "currentAccountStatusIndicator"
                                visible: currentAccountAvatar.showsStatus
                                width: Style.accountAvatarStateIndicatorSize + Style.trayFolderStatusIndicatorSizeOffset
                                height: width
                                anchors.bottom: currentAccountAvatar.bottom
                                anchors.right: currentAccountAvatar.right
                                color: Style.currentUserHeaderColor
                                radius: width * Style.trayFolderStatusIndicatorRadiusFactor
                            }

                            Rectangle {
                                id: currentAccountStatusIndicatorMouseHover
                                visible: currentAccountAvatar.showsStatus
                                width: currentAccountStatusIndicatorBackground.width
                                height: width
                                anchors.bottom: currentAccountAvatar.bottom
                                anchors.right: currentAccountAvatar.right
                                color: currentAccountButton.hovered ? Style.currentUserHeaderTextColor : "transparent"
                                opacity: Style.trayFolderStatusIndicatorMouseHoverOpacityFactor
                                radius: width * Style.trayFolderStatusIndicatorRadiusFactor
                            }

                            Image {
                                id: currentAccountStatusIndicator
                                visible: currentAccountAvatar.showsStatus
                                source: UserModel.currentUser ? UserModel.currentUser.statusIcon : ""
                                cache: false
                                x: currentAccountStatusIndicatorBackground.x + 1
                                y: currentAccountStatusIndicatorBackground.y + 1
                                sourceSize.width: Style.accountAvatarStateIndicatorSize
                                sourceSize.height: Style.accountAvatarStateIndicatorSize
                                Accessible.role: Accessible.Indicator
                                Accessible.name: UserModel.currentUser && UserModel.currentUser.desktopNotificationsAllowed ? qsTr("Current account status is online") : qsTr("Current account status is do not disturb")
                            }
                        }

                        Column {
                            id: accountLabels
                            Layout.leftMargin: Style.userStatusSpacing
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter

                            EnforcedPlainTextLabel {
                                id: currentAccountUser
                                width: Style.currentAccountLabelWidth
                                text: UserModel.currentUser ? UserModel.currentUser.name : qsTr("No account")
                                elide: Text.ElideRight
                                color: Style.currentUserHeaderTextColor
                                font.pixelSize: Style.topLinePixelSize
                                font.bold: true
                            }

                            EnforcedPlainTextLabel {
                                id: currentAccountServer
                                objectName: "currentAccountServer"
                                width: Style.currentAccountLabelWidth
                                text: UserModel.currentUser ? UserModel.currentUser.server : ""
                                elide: Text.ElideRight
                                color: Style.currentUserHeaderTextColor
                                visible: trayWindow.accountCount > 1
                            }

                            Row {
                                id: currentUserStatus
                                visible: currentAccountAvatar.showsStatus
                                spacing: Style.accountLabelsSpacing
                                width: Style.currentAccountLabelWidth

                                EnforcedPlainTextLabel {
                                    id: currentUserStatusEmoji
                                    visible: text !== ""
                                    text: UserModel.currentUser ? UserModel.currentUser.statusEmoji : ""
                                    color: Style.currentUserHeaderTextColor
                                }

                                EnforcedPlainTextLabel {
                                    id: currentUserStatusMessage
                                    objectName: "currentAccountStatusMessage"
                                    width: parent.width - (currentUserStatusEmoji.visible ? currentUserStatusEmoji.width + parent.spacing : 0)
                                    visible: text !== ""
                                    text: UserModel.currentUser && UserModel.currentUser.statusMessage !== "" ? UserModel.currentUser.statusMessage : ""
                                    elide: Text.ElideRight
                                    color: Style.currentUserHeaderTextColor
                                    font.pixelSize: Style.subLinePixelSize
                                }
                            }
                        }

                        Image {
                            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                            Layout.margins: Style.accountDropDownCaretMargin
                            Layout.preferredWidth: Style.accountDropDownCaretSize
                            Layout.preferredHeight: Style.accountDropDownCaretSize
                            source: "image://svgimage-custom-color/caret-down.svg/" + Style.currentUserHeaderTextColor
                            sourceSize.width: Style.accountDropDownCaretSize
                            sourceSize.height: Style.accountDropDownCaretSize
                            Accessible.role: Accessible.PopupMenu
                            Accessible.name: qsTr("Account switcher and settings menu")
                        }
                    }
                }

                Item {
                    Layout.fillWidth: true
                }

                TrayFoldersMenuButton {
                    id: openLocalFolderButton
                    objectName: "trayFoldersMenuButton"
                    currentUser: UserModel.currentUser
                    stateIconSource: syncStatus.model.syncIcon
                    stateText: syncStatus.model.syncStatusString
                    onClicked: {
                        if (userHasGroupFolders) {
                            toggleMenuOpen();
                        } else {
                            UserModel.openCurrentAccountLocalFolder();
                        }
                    }
                    onFolderEntryTriggered: function (fullFolderPath, isGroupFolder) {
                        if (isGroupFolder) {
                            UserModel.openCurrentAccountFolderFromTrayInfo(fullFolderPath);
                        } else {
                            UserModel.openCurrentAccountLocalFolder();
                        }
                    }
                }

                HeaderButton {
                    id: trayWindowChirrowButton
                    objectName: "chirrowButton"
                    visible: UserModel.currentUser !== null && UserModel.currentUser.serverHasChirrow
                    icon.source: "image://svgimage-custom-color/chirrow-app.svg/" + Style.currentUserHeaderTextColor
                    icon.color: "transparent"
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTr("Open Pellaris Chirrow in browser")
                    Accessible.onPressAction: trayWindowChirrowButton.clicked()
                    onClicked: UserModel.openCurrentAccountChirrow()
                }

                HeaderButton {
                    id: trayWindowAppsButton
                    objectName: "appsButton"
                    icon.source: "image://svgimage-custom-color/more-apps.svg/" + Style.currentUserHeaderTextColor
                    icon.color: "transparent"
                    Accessible.role: Accessible.ButtonMenu
                    Accessible.name: qsTr("More apps")
                    Accessible.onPressAction: trayWindowAppsButton.clicked()
                    // The server's web apps; without any, the button opens its web page.
                    onClicked: {
                        if (appsMenuListView.count <= 0) {
                            UserModel.openCurrentAccountServer();
                        } else if (appsMenu.visible) {
                            appsMenu.close();
                        } else {
                            appsMenu.open();
                        }
                    }

                    Menu {
                        id: appsMenu
                        objectName: "appsMenu"
                        x: Style.trayWindowMenuOffsetX
                        y: trayWindowAppsButton.height + Style.trayWindowMenuOffsetY
                        width: Style.trayWindowWidth * Style.trayWindowMenuWidthFactor
                        height: implicitHeight + y > Style.trayWindowHeight ? Style.trayWindowHeight - y : implicitHeight
                        closePolicy: Menu.CloseOnPressOutsideParent | Menu.CloseOnEscape

                        background: Rectangle {
                            border.color: palette.dark
                            color: palette.base
                            radius: 2
                        }

                        contentItem: ScrollView {
                            id: appsMenuScrollView
                            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                            ListView {
                                id: appsMenuListView
                                objectName: "appsMenuListView"
                                implicitHeight: contentHeight
                                model: UserAppsModel
                                interactive: true
                                clip: true
                                currentIndex: appsMenu.currentIndex

                                WheelHandler {
                                    target: appsMenuListView
                                }

                                delegate: MenuItem {
                                    id: appEntry
                                    objectName: "appEntry"
                                    width: appsMenuListView.width
                                    text: model.appName
                                    font.pixelSize: Style.topLinePixelSize
                                    hoverEnabled: true

                                    // The name comes from the server: shown as plain text, never
                                    // read as markup (which could fetch images from anywhere).
                                    contentItem: RowLayout {
                                        spacing: Style.trayHorizontalMargin

                                        // In the menu's text colour: a server draws its
                                        // icons for its own (dark) header. Recoloured on the
                                        // picture: the software scene graph draws no shader.
                                        IconImage {
                                            objectName: "appEntryIcon"
                                            Layout.preferredWidth: Style.headerButtonIconSize
                                            Layout.preferredHeight: Style.headerButtonIconSize
                                            source: model.appIconUrl
                                            sourceSize.width: Style.headerButtonIconSize
                                            sourceSize.height: Style.headerButtonIconSize
                                            fillMode: Image.PreserveAspectFit
                                            color: palette.buttonText
                                        }

                                        EnforcedPlainTextLabel {
                                            objectName: "appEntryName"
                                            Layout.fillWidth: true
                                            text: appEntry.text
                                            font: appEntry.font
                                            elide: Text.ElideRight
                                        }
                                    }
                                    Accessible.role: Accessible.MenuItem
                                    Accessible.name: qsTr("Open %1 in browser").arg(model.appName)
                                    Accessible.onPressAction: appEntry.triggered()

                                    background: Item {
                                        Rectangle {
                                            anchors.fill: parent
                                            anchors.margins: 1
                                            color: appEntry.hovered || appEntry.visualFocus ? palette.highlight : "transparent"
                                        }
                                    }

                                    onTriggered: {
                                        UserAppsModel.openAppUrl(model.appUrl);
                                        appsMenu.close();
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        UnifiedSearchArea {
            id: unifiedSearchArea
            objectName: "unifiedSearchArea"

            anchors.top: trayWindowHeaderBackground.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            // Only the search field, until a search shows something; then the space below
            // the header.
            height: isSearchActive ? parent.height - trayWindowHeaderBackground.height
                                   : searchField.height + searchField.anchors.topMargin
            searchModel: UserModel.currentUser ? UserModel.currentUser.unifiedSearchResultsListModel : null
            userConnected: UserModel.currentUser ? UserModel.currentUser.isConnected : false
        }

        SyncStatus {
            id: syncStatus
            objectName: "syncStatus"

            anchors.top: unifiedSearchArea.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            visible: !unifiedSearchArea.isSearchActive
        }

        ActivityList {
            id: activityList
            objectName: "activityList"

            anchors.top: syncStatus.bottom
            anchors.topMargin: Style.trayHorizontalMargin
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            activeFocusOnTab: true
            visible: !unifiedSearchArea.isSearchActive
            model: activityModel

            onOpenFile: activityModel.slotOpenActivityFile(activityIndex)
            onActivityItemClicked: activityModel.slotTriggerDefaultAction(index)
        }

        Connections {
            target: activityModel
            ignoreUnknownSignals: true
            function onInteractiveActivityReceived() {
                if (!activityList.atYBeginning)
                    newActivitiesButtonLoader.active = true;
            }
        }

        Loader {
            id: newActivitiesButtonLoader

            anchors.top: activityList.top
            anchors.topMargin: 5
            anchors.horizontalCenter: activityList.horizontalCenter
            width: Style.newActivitiesButtonWidth
            height: Style.newActivitiesButtonHeight
            z: 1
            active: false

            sourceComponent: CustomButton {
                id: newActivitiesButton
                objectName: "newActivitiesButton"

                hoverEnabled: true
                padding: Style.smallSpacing
                text: qsTr("New activities")
                contentsFont.bold: true
                textColor: Style.currentUserHeaderTextColor
                textColorHovered: Style.currentUserHeaderTextColor
                bgHoverColor: Style.currentUserHeaderColor
                bgNormalColor: Qt.lighter(Style.currentUserHeaderColor, 1.25)
                bgNormalOpacity: Style.newActivitiesBgNormalOpacity
                bgHoverOpacity: Style.newActivitiesBgHoverOpacity
                icon.source: "image://svgimage-custom-color/expand-less-black.svg/" + Style.currentUserHeaderTextColor
                icon.width: Style.activityLabelBaseWidth
                icon.height: Style.activityLabelBaseWidth

                onClicked: {
                    activityList.scrollToTop();
                    newActivitiesButtonLoader.active = false;
                }

                onHoveredChanged: {
                    if (hovered) {
                        disappearTimer.stop();
                        fadeOut.stop();
                        opacity = 1;
                    } else {
                        disappearTimer.restart();
                    }
                }

                Timer {
                    id: disappearTimer
                    interval: Style.newActivityButtonDisappearTimeout
                    running: !newActivitiesButton.hovered
                    repeat: false
                    onTriggered: fadeOut.start()
                }

                OpacityAnimator {
                    id: fadeOut
                    target: newActivitiesButton
                    from: 1
                    to: 0
                    duration: Style.newActivityButtonDisappearFadeTimeout
                    onFinished: newActivitiesButtonLoader.active = false
                }
            }
        }
    }
}
