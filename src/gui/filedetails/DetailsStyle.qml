pragma Singleton
import QtQuick 2.15

// Sizes and colours of the file-details window, until the tray's style module serves them.
QtObject {
    readonly property int standardSpacing: 10
    readonly property int smallSpacing: 5
    readonly property int trayListItemIconSize: 32
    readonly property int iconButtonWidth: 36
    readonly property int normalBorderWidth: 1
    readonly property int veryRoundedButtonRadius: 100
    readonly property int slightlyRoundedButtonRadius: 5
    readonly property int shortAnimationDuration: 200
    readonly property int veryLongAnimationDuration: 3000
    readonly property color plBlue: "#0082c9"
    readonly property color positiveColor: "#46ba61"
    readonly property color errorBoxBackgroundColor: "#e9322d"
}
