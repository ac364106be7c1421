import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

import com.pellaris.dravikraroz 1.0 as PL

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

            contentItem: PlainTextLabel {
                text: emoji
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            background: Rectangle {
                color: systemPalette.highlight
                radius: StatusStyle.slightlyRoundedButtonRadius
                visible: headerDelegate.ListView.isCurrentItem || headerDelegate.highlighted || headerDelegate.checked
                         || headerDelegate.down || headerDelegate.hovered

                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: StatusStyle.thickBorderWidth
                    color: systemPalette.dark
                    visible: headerDelegate.ListView.isCurrentItem
                }
            }

            onClicked: emojiModel.setCategory(label)
        }
    }

    Rectangle {
        Layout.fillWidth: true
        height: StatusStyle.normalBorderWidth
        color: systemPalette.dark
    }

    GridView {
        id: emojiView
        objectName: "emojiGrid"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: metrics.height * 8
        Layout.margins: StatusStyle.normalBorderWidth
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
                radius: StatusStyle.slightlyRoundedButtonRadius
                visible: emojiDelegate.highlighted || emojiDelegate.checked || emojiDelegate.down
                         || emojiDelegate.hovered
            }

            contentItem: PlainTextLabel {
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

        PlainTextLabel {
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
