import QtQuick 2.15
import QtQuick.Controls 2.15

RadioButton {
    id: root
}
