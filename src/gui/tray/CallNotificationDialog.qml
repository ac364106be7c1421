import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import QtGraphicalEffects 1.15
import QtMultimedia 5.15
import Style 1.0
import com.pellaris.dravikraroz 1.0

// An incoming call of the chat app: caller, subject, ringtone, "Answer" and "Decline".
// It closes itself when the call was joined elsewhere, abandoned, or after a minute.
ApplicationWindow {
    id: root

    property var accountState: null
    property var chirrowNotificationData: ({})
    property var links: []
    property string subject: ""
    property string link: ""
    property string ringtonePath: "qrc:///client/theme/call-notification.wav"

    readonly property bool usingUserAvatar: root.chirrowNotificationData && root.chirrowNotificationData.userAvatar !== undefined
                                            && root.chirrowNotificationData.userAvatar !== ""
    readonly property int spacing: 10
    readonly property int buttonIconSize: 16

    function closeNotification() {
        callStateChecker.checking = false;
        ringSound.stop();
        root.close();
        Systray.destroyDialog(root);
    }

    color: "transparent"
    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 240
    height: rootBackground.height

    palette {
        text: Style.plTextColor
        windowText: Style.plTextColor
        buttonText: Style.plTextColor
        brightText: Style.plTextBrightColor
        highlight: Style.lightHover
        light: Style.lightHover
        midlight: Style.plSecondaryTextColor
        mid: Style.darkerHover
        dark: Style.menuBorder
        button: Style.buttonBackgroundColor
        window: Style.backgroundColor
        base: Style.backgroundColor
    }

    Component.onCompleted: {
        Systray.forceWindowInit(root);
        Systray.positionNotificationWindow(root);
        root.show();
        root.raise();
        root.requestActivate();
        ringSound.play();
        callStateChecker.checking = true;
    }

    CallStateChecker {
        id: callStateChecker
        token: root.chirrowNotificationData && root.chirrowNotificationData.conversationToken !== undefined
               ? root.chirrowNotificationData.conversationToken : ""
        accountState: root.accountState
        onStopNotifying: root.closeNotification()
    }

    // Silent where there is no audio output: the dialog works the same without it.
    Audio {
        id: ringSound
        source: root.ringtonePath
        loops: 9 // about 45 seconds
        audioRole: Audio.RingtoneRole
    }

    Rectangle {
        id: rootBackground
        width: parent.width
        height: rootLayout.height + root.spacing * 2
        radius: Systray.useNormalWindow ? 0.0 : Style.trayWindowRadius
        color: Style.backgroundColor
        border.width: Style.trayWindowBorderWidth
        border.color: palette.dark
        clip: true

        Loader {
            id: backgroundLoader
            anchors.fill: parent
            active: root.usingUserAvatar
            sourceComponent: Item {
                Image {
                    id: backgroundImage
                    anchors.fill: parent
                    cache: true
                    source: root.usingUserAvatar ? root.chirrowNotificationData.userAvatar : ""
                    fillMode: Image.PreserveAspectCrop
                    visible: false
                }

                FastBlur {
                    id: backgroundBlur
                    anchors.fill: parent
                    source: backgroundImage
                    radius: 50
                    visible: false
                }

                Rectangle {
                    id: backgroundMask
                    anchors.fill: parent
                    radius: rootBackground.radius
                    visible: false
                }

                OpacityMask {
                    anchors.fill: parent
                    source: backgroundBlur
                    maskSource: backgroundMask
                }

                Rectangle {
                    anchors.fill: parent
                    radius: rootBackground.radius
                    color: "black"
                    opacity: 0.4
                }
            }
        }

        ColumnLayout {
            id: rootLayout
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: root.spacing
            spacing: root.spacing

            Item {
                id: callerAvatar
                Layout.preferredWidth: Style.accountAvatarSize
                Layout.preferredHeight: Style.accountAvatarSize
                Layout.alignment: Qt.AlignCenter
                Accessible.role: Accessible.Graphic
                Accessible.name: qsTr("Chirrow notification caller avatar")

                readonly property bool canMask: GraphicsInfo.api !== GraphicsInfo.Software && GraphicsInfo.api !== GraphicsInfo.Unknown

                Image {
                    id: callerImage
                    anchors.fill: parent
                    visible: !root.usingUserAvatar
                    source: "image://svgimage-custom-color/wizard-chirrow.svg/" + (Style.darkMode ? palette.text : Style.plBlue)
                    sourceSize.width: Style.accountAvatarSize
                    sourceSize.height: Style.accountAvatarSize
                    fillMode: Image.PreserveAspectFit
                }

                Image {
                    id: callerUserImage
                    anchors.fill: parent
                    visible: false
                    cache: true
                    source: root.usingUserAvatar ? root.chirrowNotificationData.userAvatar : ""
                    sourceSize.width: Style.accountAvatarSize
                    sourceSize.height: Style.accountAvatarSize
                    fillMode: Image.PreserveAspectCrop
                }

                Rectangle {
                    id: callerUserMask
                    anchors.fill: parent
                    radius: width / 2
                    visible: false
                }

                OpacityMask {
                    anchors.fill: parent
                    visible: root.usingUserAvatar && callerAvatar.canMask
                    source: callerUserImage
                    maskSource: callerUserMask
                }

                // Without shaders the avatar shows unmasked.
                Image {
                    anchors.fill: parent
                    visible: root.usingUserAvatar && !callerAvatar.canMask
                    cache: true
                    source: callerUserImage.source
                    sourceSize.width: Style.accountAvatarSize
                    sourceSize.height: Style.accountAvatarSize
                    fillMode: Image.PreserveAspectCrop
                }
            }

            Label {
                id: message
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignHCenter
                text: root.subject
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                color: root.usingUserAvatar ? palette.brightText : palette.windowText
                font.pixelSize: Style.topLinePixelSize
            }

            RowLayout {
                id: buttonsLayout
                Layout.fillWidth: true
                spacing: root.spacing

                Repeater {
                    id: linksRepeater
                    model: root.links

                    CustomButton {
                        id: answerCall
                        readonly property bool isAnswerCallButton: modelData.verb === "WEB"

                        visible: isAnswerCallButton
                        text: modelData.label
                        contentsFont.bold: true
                        bgColor: Style.plBlue
                        bgNormalOpacity: 0.8
                        textColor: Style.plTextBrightColor
                        icon.source: "image://svgimage-custom-color/wizard-chirrow.svg/" + Style.plTextBrightColor
                        Layout.fillWidth: true
                        Layout.preferredHeight: Style.callNotificationPrimaryButtonMinHeight
                        Accessible.name: qsTr("Answer Chirrow call notification")

                        // The button's icon at a button's size, so that its text fits beside it.
                        Binding {
                            target: answerCall.contentItem
                            property: "imageSourceWidth"
                            value: root.buttonIconSize
                        }
                        Binding {
                            target: answerCall.contentItem
                            property: "imageSourceHeight"
                            value: root.buttonIconSize
                        }

                        onClicked: {
                            // A web address only, opened in the browser: our credentials never go with it.
                            callStateChecker.openCallLink(root.link);
                            root.closeNotification();
                        }
                    }
                }

                CustomButton {
                    id: declineCall
                    text: qsTr("Decline")
                    contentsFont.bold: true
                    bgColor: Style.errorBoxBackgroundColor
                    bgNormalOpacity: 0.8
                    textColor: Style.plTextBrightColor
                    icon.source: "qrc:///client/theme/white/delete.svg"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Style.callNotificationPrimaryButtonMinHeight
                    Accessible.name: qsTr("Decline Chirrow call notification")

                    // The button's icon at a button's size, so that its text fits beside it.
                    Binding {
                        target: declineCall.contentItem
                        property: "imageSourceWidth"
                        value: root.buttonIconSize
                    }
                    Binding {
                        target: declineCall.contentItem
                        property: "imageSourceHeight"
                        value: root.buttonIconSize
                    }

                    onClicked: root.closeNotification()
                }
            }
        }
    }
}
