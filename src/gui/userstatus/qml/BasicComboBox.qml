import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import "../tray"

ComboBox {
    id: clearComboBox

    padding: Style.smallSpacing + Style.normalBorderWidth

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        color: clearComboBox.palette.button
        opacity: clearComboBox.hovered ? Style.hoverOpacity : 1.0
    }

    contentItem: EnforcedPlainTextLabel {
        leftPadding: clearComboBox.leftPadding
        rightPadding: clearComboBox.indicator.width + clearComboBox.spacing
        text: clearComboBox.displayText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }

    indicator: EnforcedPlainTextLabel {
        // A drawn caret: the program has no tinting image provider for it yet.
        x: clearComboBox.width - width - clearComboBox.rightPadding
        y: clearComboBox.topPadding + (clearComboBox.availableHeight - height) / 2
        width: Style.accountDropDownCaretSize
        height: Style.accountDropDownCaretSize
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: "\u25BE"
        color: clearComboBox.palette.windowText

        Accessible.role: Accessible.PopupMenu
        Accessible.name: qsTr("Clear status message menu")
    }

    popup: Popup {
        y: clearComboBox.height - Style.normalBorderWidth
        width: clearComboBox.width
        implicitHeight: contentItem.implicitHeight
        padding: Style.normalBorderWidth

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
            radius: Style.slightlyRoundedButtonRadius
        }
    }

    delegate: ItemDelegate {
        id: clearStageDelegate
        width: clearComboBox.width
        highlighted: clearComboBox.highlightedIndex === index

        contentItem: EnforcedPlainTextLabel {
            text: modelData.display
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }
}
