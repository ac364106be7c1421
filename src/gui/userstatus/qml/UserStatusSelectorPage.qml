import QtQuick 2.15
import QtQuick.Controls 2.15

import com.pellaris.dravikraroz 1.0 as PL
import Style 1.0

// The user-status dialog: shown by the tray window in a drawer, created while the
// drawer is visible. `userIndex` names the user; `finished` asks the host to close.
Page {
    id: page

    signal finished()

    property int userIndex: -1
    property PL.UserStatusSelectorModel model: PL.UserStatusSelectorModel {
        userIndex: page.userIndex
        onFinished: page.finished()
    }

    padding: Style.standardSpacing * 2

    background: Rectangle {
        color: page.palette.window
        radius: Style.trayWindowRadius
    }

    contentItem: UserStatusSelector {
        id: userStatusSelector
        objectName: "userStatusSelector"
        userStatusSelectorModel: page.model
        spacing: Style.standardSpacing
        onCancelled: page.finished()
    }
}
