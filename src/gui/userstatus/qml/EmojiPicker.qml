import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

import com.pellaris.dravikraroz 1.0 as PL
import Style 1.0
import "../tray"

ColumnLayout {
    id: picker

    signal chosen(string emoji)

    property alias emojiModel: emojiModel

    spacing: 0

    FontMetrics {
        id: metrics
    }

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }

    PL.EmojiModel {
        id: emojiModel
    }

    ListView {
        id: headerLayout
        objectName: "emojiCategoryBar"
        Layout.fillWidth: true
        Layout.margins: 1
        implicitWidth: contentItem.childrenRect.width
        implicitHeight: metrics.height * 2

        orientation: ListView.Horizontal
        model: emojiModel.emojiCategoriesModel

        delegate: ItemDelegate {
            id: headerDelegate
            width: metrics.height * 2
            height: headerLayout.height

            contentItem: EnforcedPlainTextLabel {
                text: emoji
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            background: Rectangle {
                color: systemPalette.highlight
                radius: Style.slightlyRoundedButtonRadius
                visible: headerDelegate.ListView.isCurrentItem || headerDelegate.highlighted || headerDelegate.checked
                         || headerDelegate.down || headerDelegate.hovered

                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: Style.thickBorderWidth
                    color: systemPalette.dark
                    visible: headerDelegate.ListView.isCurrentItem
                }
            }

            onClicked: emojiModel.setCategory(label)
        }
    }

    Rectangle {
        Layout.fillWidth: true
        height: Style.normalBorderWidth
        color: systemPalette.dark
    }

    GridView {
        id: emojiView
        objectName: "emojiGrid"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: metrics.height * 8
        Layout.margins: Style.normalBorderWidth
        cellWidth: metrics.height * 2
        cellHeight: metrics.height * 2
        boundsBehavior: Flickable.DragOverBounds
        clip: true

        model: emojiModel.model

        delegate: ItemDelegate {
            id: emojiDelegate
            width: metrics.height * 2
            height: metrics.height * 2

            background: Rectangle {
                color: systemPalette.highlight
                radius: Style.slightlyRoundedButtonRadius
                visible: emojiDelegate.highlighted || emojiDelegate.checked || emojiDelegate.down
                         || emojiDelegate.hovered
            }

            contentItem: EnforcedPlainTextLabel {
                text: modelData === undefined ? "" : modelData.unicode
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            onClicked: {
                picker.chosen(modelData.unicode);
                emojiModel.emojiUsed(modelData);
            }
        }

        ScrollBar.vertical: ScrollBar {}

        EnforcedPlainTextLabel {
            id: placeholderMessage
            objectName: "placeholderMessage"
            width: emojiView.width * 0.8
            anchors.centerIn: parent
            text: qsTr("No recent emojis")
            color: systemPalette.midlight
            wrapMode: Text.Wrap
            font.bold: true
            visible: emojiView.count === 0
        }
    }
}
