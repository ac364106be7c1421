import QtQuick 2.15
import com.pellaris.dravikraroz 1.0
import "../tray"

// The file's server activities in the tray's activity list, without action buttons.
ActivityList {
    id: root

    property alias localPath: fileActivityListModel.localPath
    property alias accountState: fileActivityListModel.accountState

    isFileActivityList: true
    model: FileActivityListModel {
        id: fileActivityListModel
    }
}
