import QtQuick 2.15
import QtQuick.Controls 2.15

ComboBox {
    id: clearComboBox

    padding: StatusStyle.smallSpacing + StatusStyle.normalBorderWidth

    background: Rectangle {
        radius: StatusStyle.slightlyRoundedButtonRadius
        color: clearComboBox.palette.button
        opacity: clearComboBox.hovered ? StatusStyle.hoverOpacity : 1.0
    }

    contentItem: PlainTextLabel {
        leftPadding: clearComboBox.leftPadding
        rightPadding: clearComboBox.indicator.width + clearComboBox.spacing
        text: clearComboBox.displayText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }

    indicator: PlainTextLabel {
        // A drawn caret: the program has no tinting image provider for it yet.
        x: clearComboBox.width - width - clearComboBox.rightPadding
        y: clearComboBox.topPadding + (clearComboBox.availableHeight - height) / 2
        width: StatusStyle.accountDropDownCaretSize
        height: StatusStyle.accountDropDownCaretSize
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: "\u25BE"
        color: clearComboBox.palette.windowText

        Accessible.role: Accessible.PopupMenu
        Accessible.name: qsTr("Clear status message menu")
    }

    popup: Popup {
        y: clearComboBox.height - StatusStyle.normalBorderWidth
        width: clearComboBox.width
        implicitHeight: contentItem.implicitHeight
        padding: StatusStyle.normalBorderWidth

        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: clearComboBox.popup.visible ? clearComboBox.delegateModel : null
            currentIndex: clearComboBox.highlightedIndex
            ScrollIndicator.vertical: ScrollIndicator {}
        }

        background: Rectangle {
            color: clearComboBox.palette.toolTipBase
            border.color: clearComboBox.palette.dark
            radius: StatusStyle.slightlyRoundedButtonRadius
        }
    }

    delegate: ItemDelegate {
        id: clearStageDelegate
        width: clearComboBox.width
        highlighted: clearComboBox.highlightedIndex === index

        contentItem: PlainTextLabel {
            text: modelData.display
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }
}
