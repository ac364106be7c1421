import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.pellaris.dravikraroz 1.0
import "../tray"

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
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: model.subject
                wrapMode: Text.Wrap
            }
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: model.dateTime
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
