import QtQuick 2.15
import QtQuick.Controls 2.15

BusyIndicator {
    id: root

    property string imageSource: "image://svgimage-custom-color/change.svg/"
    property color color: palette.midlight
    property int imageSourceSizeWidth: 64
    property int imageSourceSizeHeight: 64

    contentItem: Image {
        id: contentImage
        source: root.imageSource.startsWith("image://svgimage-custom-color/") ? root.imageSource + root.color : root.imageSource
        sourceSize.width: root.imageSourceSizeWidth
        sourceSize.height: root.imageSourceSizeHeight
        horizontalAlignment: Image.AlignHCenter
        verticalAlignment: Image.AlignVCenter
        fillMode: Image.PreserveAspectFit
        mipmap: true

        RotationAnimator {
            target: contentImage
            running: root.running
            onRunningChanged: contentImage.rotation = 0
            from: 0
            to: 360
            loops: Animation.Infinite
            duration: 3000
        }
    }
}
