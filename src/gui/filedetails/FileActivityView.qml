import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.pellaris.dravikraroz 1.0

ListView {
    id: root

    property alias localPath: activityModel.localPath
    property alias accountState: activityModel.accountState
    property int delegateHorizontalPadding: 0
    property int iconSize: 32

    clip: true
    model: FileActivityListModel {
        id: activityModel
    }

    delegate: ItemDelegate {
        width: ListView.view.width
        leftPadding: root.delegateHorizontalPadding
        rightPadding: root.delegateHorizontalPadding
        contentItem: ColumnLayout {
            Label {
                Layout.fillWidth: true
                text: model.subject
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: model.dateTime
                textFormat: Text.PlainText
                color: palette.mid
                visible: text !== ""
            }
        }
    }

    Label {
        anchors.centerIn: parent
        visible: root.count === 0
        text: activityModel.currentlyFetching ? qsTr("Fetching activities …") : qsTr("No activities yet")
        color: palette.mid
    }
}
