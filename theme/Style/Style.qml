pragma Singleton

import QtQuick 2.15
import com.pellaris.dravikraroz 1.0

// Colours, font sizes and dimensions of every QML window of the program.
QtObject {
    // A font given in points has no pixel size of its own: 96 pixels make an inch.
    readonly property int pixelSize: fontMetrics.font.pixelSize > 0 ? fontMetrics.font.pixelSize : Math.round(fontMetrics.font.pointSize * 96 / 72)
    readonly property int defaultFontPtSize: fontMetrics.font.pointSize
    readonly property bool darkMode: Theme.darkMode

    // Dimensions given through variableSize grow with the font, at most to twice their size.
    function variableSize(size) {
        return size * (1 + Math.min(pixelSize / 100, 1));
    }

    // The contrast of two colours as text needs it: from 1 (none) to 21 (black on white).
    function contrastRatio(a, b) {
        function luminance(c) {
            function channel(v) {
                return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
            }
            return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
        }
        const la = luminance(a);
        const lb = luminance(b);
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
    }

    // A text colour that reads on the background: the first of the wished colours that
    // reaches 4.5:1 on it, else black or white, whichever stands out more.
    function readableTextColor(background, wished) {
        for (let i = 0; i < wished.length; ++i) {
            if (contrastRatio(background, wished[i]) >= 4.5)
                return wished[i];
        }
        const black = Qt.rgba(0, 0, 0, 1);
        const white = Qt.rgba(1, 1, 1, 1);
        return contrastRatio(background, black) >= contrastRatio(background, white) ? black : white;
    }

    readonly property int topLinePixelSize: pixelSize
    readonly property int subLinePixelSize: topLinePixelSize - 2
    readonly property int subheaderFontPtSize: defaultFontPtSize + 2
    readonly property int headerFontPtSize: defaultFontPtSize + 4
    readonly property int titleFontPtSize: defaultFontPtSize + 8

    // Colours
    readonly property color plBlue: Theme.wizardHeaderBackgroundColor
    readonly property color plHeaderTextColor: Theme.wizardHeaderTitleColor
    readonly property color plTextColor: Theme.systemPalette.windowText
    readonly property color plTextBrightColor: "white"
    readonly property color plSecondaryTextColor: "#808080"
    readonly property color backgroundColor: Theme.systemPalette.base
    readonly property color buttonBackgroundColor: Theme.systemPalette.button
    readonly property color lightHover: darkMode ? Qt.lighter(backgroundColor, 2) : Qt.darker(backgroundColor, 1.05)
    readonly property color darkerHover: darkMode ? Qt.lighter(backgroundColor, 2.35) : Qt.darker(backgroundColor, 1.25)
    readonly property color menuBorder: darkMode ? Qt.lighter(backgroundColor, 2.5) : Qt.darker(backgroundColor, 1.5)
    readonly property color positiveColor: Qt.rgba(0.38, 0.74, 0.38, 1)
    readonly property color currentUserHeaderColor: UserModel.currentUser ? UserModel.currentUser.headerColor : plBlue
    readonly property color currentUserHeaderTextColor: UserModel.currentUser ? UserModel.currentUser.headerTextColor : plHeaderTextColor
    readonly property color adjustedCurrentUserHeaderColor: darkMode ? Qt.lighter(currentUserHeaderColor, 2) : Qt.darker(currentUserHeaderColor, 1.5)
    readonly property color errorBoxBackgroundColor: Qt.rgba(0.89, 0.18, 0.18, 1)
    readonly property int errorBoxStripeWidth: 4
    readonly property color infoBoxBackgroundColor: Qt.rgba(0, 0.51, 0.79, 0.1)
    readonly property int infoBoxBorderWidth: 1
    readonly property color infoBoxBorderColor: Qt.rgba(0, 0.51, 0.79, 1)

    // Tray window dimensions
    readonly property int trayWindowWidth: variableSize(400)
    readonly property int trayWindowHeight: variableSize(510)
    readonly property int trayWindowRadius: 10
    readonly property int trayWindowBorderWidth: variableSize(1)
    readonly property int trayWindowHeaderHeight: variableSize(60)
    readonly property int trayHorizontalMargin: 10
    readonly property int trayModalWidth: 380
    readonly property int trayModalHeight: 490
    readonly property int trayListItemIconSize: accountAvatarSize
    readonly property int trayDrawerMargin: trayWindowHeaderHeight
    readonly property real thumbnailImageSizeReduction: 0.2

    // Spacing and buttons
    property int standardSpacing: trayHorizontalMargin
    property int smallSpacing: 5
    property int extraSmallSpacing: 2
    property int iconButtonWidth: 36
    property int standardPrimaryButtonHeight: 40
    readonly property int smallIconSize: 16
    property int minActivityHeight: variableSize(32)
    property int currentAccountButtonWidth: 220
    property int currentAccountButtonRadius: 2
    property int currentAccountLabelWidth: 128
    property int normalBorderWidth: 1
    property int thickBorderWidth: 2
    property int veryRoundedButtonRadius: 100
    property int mediumRoundedButtonRadius: 8
    property int slightlyRoundedButtonRadius: 5
    property real hoverOpacity: 0.7
    property url stateOnlineImageSource: Theme.stateOnlineImageSource
    property url stateOfflineImageSource: Theme.stateOfflineImageSource

    // Account header
    property int accountAvatarSize: trayWindowHeaderHeight - 16
    property int accountAvatarStateIndicatorSize: 16
    property int folderStateIndicatorSize: 16
    property int accountLabelWidth: 128
    property int accountDropDownCaretSize: 20
    property int accountDropDownCaretMargin: 8
    property int trayFoldersMenuButtonStateIndicatorBottomOffset: 5
    property real trayFoldersMenuButtonDropDownCaretIconSizeFraction: 0.3
    property real trayFoldersMenuButtonMainIconSizeFraction: 1.0 - trayFoldersMenuButtonDropDownCaretIconSizeFraction
    property int addAccountButtonHeight: 50
    property int headerButtonIconSize: 32
    property int dismissButtonSize: 26
    property int minimumActivityItemHeight: 24
    property int activityLabelBaseWidth: 240
    property int chirrowReplyTextFieldPreferredHeight: 34
    property int chirrowReplyTextFieldPreferredWidth: 250
    property int activityItemActionPrimaryButtonMinWidth: 100
    property int activityItemActionSecondaryButtonMinWidth: 80
    property int callNotificationPrimaryButtonMinWidth: 100
    property int callNotificationPrimaryButtonMinHeight: 40
    property int roundButtonBackgroundVerticalMargins: 10
    property int roundedButtonBackgroundVerticalMargins: 5
    property int userStatusEmojiSize: 8
    property int userStatusSpacing: trayHorizontalMargin
    property int userStatusAnchorsMargin: 2
    property int accountServerAnchorsMargin: 10
    property int accountLabelsSpacing: 4
    property int accountLabelsAnchorsMargin: 7
    property int accountLabelsLayoutMargin: 12
    property int accountLabelsLayoutTopMargin: 10
    property bool hoverEffectsEnabled: true

    // Unified search
    readonly property int unifiedSearchItemHeight: trayWindowHeaderHeight
    readonly property int unifiedSearchResultTextLeftMargin: 18
    readonly property int unifiedSearchResultTextRightMargin: 16
    readonly property int unifiedSearchResultIconWidth: trayListItemIconSize * (1 - 0.2)
    readonly property int unifiedSearchResultSmallIconWidth: trayListItemIconSize * (1 - 0.4)
    readonly property int unifiedSearchResultIconLeftMargin: 12
    readonly property int unifiedSearchResultTitleFontSize: topLinePixelSize
    readonly property int unifiedSearchResultSublineFontSize: subLinePixelSize
    readonly property int unifiedSearchResultSectionItemLeftPadding: 16
    readonly property int unifiedSearchResultSectionItemVerticalPadding: 8
    readonly property int unifiedSearchResultNothingFoundHorizontalMargin: 10

    // Others
    readonly property int radioButtonCustomMarginLeftInner: 4
    readonly property int radioButtonCustomMarginLeftOuter: 5
    readonly property int radioButtonCustomRadius: 9
    readonly property int radioButtonIndicatorSize: 16
    readonly property int bigFontPixelSizeResolveConflictsDialog: 20
    readonly property int fontPixelSizeResolveConflictsDialog: 15
    readonly property int minimumWidthResolveConflictsDialog: 600
    readonly property int minimumHeightResolveConflictsDialog: 800
    readonly property real smallIconScaleFactor: 0.6
    readonly property real trayFolderListButtonWidthScaleFactor: 1.75
    readonly property int trayFolderStatusIndicatorSizeOffset: 2
    readonly property real trayFolderStatusIndicatorRadiusFactor: 0.5
    readonly property real trayFolderStatusIndicatorMouseHoverOpacityFactor: 0.2
    readonly property real trayWindowMenuWidthFactor: 0.35
    readonly property int trayWindowMenuOffsetX: -2
    readonly property int trayWindowMenuOffsetY: 2
    readonly property int trayWindowMenuEntriesMargin: 6
    readonly property int shortAnimationDuration: 200
    readonly property int veryLongAnimationDuration: 3000

    // Sync status and activities
    property int progressBarPreferredHeight: 9
    property int progressBarWidth: 100
    property int progressBarBackgroundHeight: 8
    property int progressBarContentHeight: 8
    property int progressBarRadius: 4
    property int progressBarContentBorderWidth: 1
    property int progressBarBackgroundBorderWidth: 1
    property color progressBarContentColor: plBlue
    property color progressBarContentBorderColor: menuBorder
    property color progressBarBackgroundColor: backgroundColor
    property color progressBarBackgroundBorderColor: menuBorder
    property int newActivitiesButtonWidth: 150
    property int newActivitiesButtonHeight: 40
    property real newActivitiesBgNormalOpacity: 0.8
    property real newActivitiesBgHoverOpacity: 1.0
    property int newActivityButtonDisappearTimeout: 5000
    property int newActivityButtonDisappearFadeTimeout: 250
    property int activityListScrollToTopTimerInterval: 50
    property int activityListScrollToTopVelocity: 10000

    property FontMetrics fontMetrics: FontMetrics {}
}
