import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

TextField {
    id: replyMessageTextField

    signal sendReply(string reply)

    function sendReplyMessage() {
        if (text !== "")
            sendReply(text);
    }

    height: Style.chirrowReplyTextFieldPreferredHeight
    visible: model.messageSent === ""
    placeholderText: qsTr("Reply to …")
    onAccepted: sendReplyMessage()

    background: Rectangle {
        id: replyMessageTextFieldBorder
        radius: width / 2
        border.width: Style.normalBorderWidth
        border.color: replyMessageTextField.activeFocus ? Style.currentUserHeaderColor : palette.dark
        color: palette.window
    }

    Button {
        id: sendReplyMessageButton
        width: Style.chirrowReplyTextFieldPreferredWidth * 0.12
        height: parent.height
        opacity: 0.8
        flat: true
        enabled: replyMessageTextField.text !== ""
        display: AbstractButton.IconOnly
        icon.source: "image://svgimage-custom-color/send.svg/" + (hovered || !enabled ? palette.dark : Style.currentUserHeaderColor)
        icon.color: "transparent"
        anchors.right: replyMessageTextField.right
        anchors.top: replyMessageTextField.top

        PLToolTip {
            text: qsTr("Send reply to chat message")
            visible: sendReplyMessageButton.hovered
        }
        onClicked: replyMessageTextField.sendReplyMessage()
    }
}
