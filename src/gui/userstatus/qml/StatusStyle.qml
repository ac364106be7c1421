pragma Singleton
import QtQuick 2.15

// Sizes and colours of the user-status components, until the tray's style module
// serves them to every QML view of the program.
QtObject {
    readonly property int standardSpacing: 10
    readonly property int smallSpacing: 5
    readonly property int trayWindowRadius: 10
    readonly property color plBlue: "#0082c9"
    readonly property real hoverOpacity: 0.7
    readonly property int veryRoundedButtonRadius: 100
    readonly property int mediumRoundedButtonRadius: 8
    readonly property int slightlyRoundedButtonRadius: 5
    readonly property int normalBorderWidth: 1
    readonly property int thickBorderWidth: 2
    readonly property int accountDropDownCaretSize: 20
}
