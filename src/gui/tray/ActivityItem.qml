import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

ItemDelegate {
    id: root

    property Flickable flickable
    // The model whose rows this list shows: dismissing and actions act on that one, by
    // the row's index in it.
    property var listModel: null
    property int iconSize: Style.trayListItemIconSize
    property bool isFileActivityList: false
    readonly property bool isChatActivity: model.objectType === "chat" || model.objectType === "room" || model.objectType === "call"
    readonly property bool isChirrowReplyPossible: model.conversationToken !== ""
    property bool isChirrowReplyOptionVisible: model.messageSent !== ""

    padding: Style.standardSpacing

    Accessible.role: Accessible.ListItem
    Accessible.name: (model.path !== "" && model.displayPath !== "") ? qsTr("Open %1 locally").arg(model.displayPath) : model.message
    Accessible.onPressAction: root.clicked()

    PLToolTip {
        visible: root.hovered && !activityContent.childHovered && model.displayLocation !== ""
        text: qsTr("In %1").arg(model.displayLocation)
    }

    contentItem: ColumnLayout {
        id: contentLayout
        spacing: Style.smallSpacing

        ActivityItemContent {
            id: activityContent
            Layout.fillWidth: true
            Layout.minimumHeight: Style.minActivityHeight

            showDismissButton: model.isDismissable
            activityData: model
            activity: model.activity
            iconSize: root.iconSize
            onDismissButtonClicked: root.listModel.slotTriggerDismiss(model.activityIndex)
        }

        Loader {
            id: chirrowReplyLoader
            active: root.isChatActivity && root.isChirrowReplyPossible && model.messageSent === ""
            visible: root.isChirrowReplyOptionVisible
            Layout.leftMargin: Style.trayListItemIconSize + Style.trayHorizontalMargin
            Layout.preferredWidth: Style.chirrowReplyTextFieldPreferredWidth
            Layout.preferredHeight: Style.chirrowReplyTextFieldPreferredHeight

            sourceComponent: ChirrowReplyTextField {
                onSendReply: {
                    UserModel.currentUser.sendReplyMessage(model.activityIndex, model.conversationToken, reply, model.messageId);
                    chirrowReplyLoader.visible = false;
                }
            }
        }

        ActivityItemActions {
            id: activityActions

            visible: !root.isFileActivityList && model.linksForActionButtons.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: Style.trayListItemIconSize + Style.trayHorizontalMargin
            Layout.preferredHeight: Style.standardPrimaryButtonHeight

            displayActions: model.displayActions
            objectType: model.objectType
            linksForActionButtons: model.linksForActionButtons
            linksContextMenu: model.linksContextMenu
            maxActionButtons: root.listModel ? root.listModel.maxActionButtons : 0
            flickable: root.flickable
            chirrowReplyButtonVisible: model.messageSent === "" && !root.isChirrowReplyOptionVisible

            onTriggerAction: root.listModel.slotTriggerActionButton(model.activityIndex, actionIndex)
            onShowReplyField: root.isChirrowReplyOptionVisible = true
        }
    }
}
