import QtQuick 2.15

Image {
    id: root
    property alias icon: internalIcon

    cache: true
    mipmap: true
    fillMode: Image.PreserveAspectFit

    Image {
        id: internalIcon
        anchors.centerIn: parent
        cache: true
        mipmap: true
        fillMode: Image.PreserveAspectFit
        visible: source !== ""
    }
}
