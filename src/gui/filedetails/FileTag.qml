import QtQuick 2.15
import QtQuick.Controls 2.15

Label {
    id: root
    padding: DetailsStyle.smallSpacing
    color: palette.mid
    elide: Text.ElideRight
    textFormat: Text.PlainText

    background: Rectangle {
        border.color: palette.dark
        border.width: DetailsStyle.normalBorderWidth
        radius: DetailsStyle.veryRoundedButtonRadius
        color: "transparent"
    }
}
