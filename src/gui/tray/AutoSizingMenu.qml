import QtQuick 2.15
import QtQuick.Controls 2.15

Menu {
    width: {
        let result = 0;
        let padding = 0;
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i);
            if (!item)
                continue;
            result = Math.max(item.contentItem.implicitWidth, result);
            padding = Math.max(item.padding, padding);
        }
        // The menu's own frame takes its padding from what its entries get.
        return result + padding * 2 + leftPadding + rightPadding;
    }
}
