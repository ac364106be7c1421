import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

RowLayout {
    id: root

    property string objectType: ""
    property variant linksForActionButtons: []
    property variant linksContextMenu: []
    property bool displayActions: false
    property int maxActionButtons: 0
    property color moreActionsButtonColor: "transparent"
    property Flickable flickable
    property bool chirrowReplyButtonVisible: true

    signal triggerAction(int actionIndex)
    signal showReplyField()

    spacing: Style.standardSpacing

    Repeater {
        id: actionsRepeater
        model: root.linksForActionButtons

        CustomButton {
            id: activityActionButton

            readonly property bool isReplyButton: modelData.verb === "REPLY"

            Layout.minimumWidth: Style.activityItemActionSecondaryButtonMinWidth
            Layout.preferredHeight: Style.standardPrimaryButtonHeight
            text: modelData.label
            display: AbstractButton.TextOnly
            contentsFont.bold: true
            padding: Style.smallSpacing
            textColor: Style.adjustedCurrentUserHeaderColor
            textColorHovered: Style.currentUserHeaderTextColor
            bgNormalColor: Style.currentUserHeaderColor
            bgHoverColor: Style.currentUserHeaderColor
            icon.source: modelData.imageSource ? modelData.imageSource + Style.adjustedCurrentUserHeaderColor : ""
            imageSourceHover: modelData.imageSourceHovered ? modelData.imageSourceHovered + Style.currentUserHeaderTextColor : ""
            visible: isReplyButton ? root.chirrowReplyButtonVisible : true

            onClicked: isReplyButton ? root.showReplyField() : root.triggerAction(model.index)
        }
    }
}
