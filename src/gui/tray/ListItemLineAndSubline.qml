import QtQuick 2.15
import QtQuick.Layouts 1.15
import Style 1.0

ColumnLayout {
    property string lineText: ""
    property string sublineText: ""
    property int titleFontSize: Style.unifiedSearchResultTitleFontSize
    property int sublineFontSize: Style.unifiedSearchResultSublineFontSize
    property color titleColor: palette.windowText
    property color sublineColor: palette.midlight

    spacing: Style.standardSpacing

    EnforcedPlainTextLabel {
        Layout.fillWidth: true
        text: lineText
        elide: Text.ElideRight
        font.pixelSize: titleFontSize
        color: titleColor
    }

    EnforcedPlainTextLabel {
        Layout.fillWidth: true
        text: sublineText
        elide: Text.ElideRight
        font.pixelSize: sublineFontSize
        color: sublineColor
        visible: text !== ""
    }
}
