import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// The title of one provider's block of results.
EnforcedPlainTextLabel {
    required property string section
    property color accentColor: Style.adjustedCurrentUserHeaderColor

    topPadding: Style.unifiedSearchResultSectionItemVerticalPadding
    bottomPadding: Style.unifiedSearchResultSectionItemVerticalPadding
    leftPadding: Style.unifiedSearchResultSectionItemLeftPadding

    text: section
    font.pixelSize: Style.unifiedSearchResultTitleFontSize
    color: accentColor

    Accessible.role: Accessible.Separator
    Accessible.name: qsTr("Search results section %1").arg(section)
}
