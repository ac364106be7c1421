import QtQuick 2.15
import QtQuick.Controls 2.15
import com.pellaris.dravikraroz 1.0

PLInputTextField {
    id: root

    signal userAcceptedDate

    property alias date: dateFieldBackend.date
    property alias dateInMs: dateFieldBackend.dateMsecs
    property alias minimumDate: dateFieldBackend.minimumDate
    property alias minimumDateMs: dateFieldBackend.minimumDateMsecs
    property alias maximumDate: dateFieldBackend.maximumDate
    property alias maximumDateMs: dateFieldBackend.maximumDateMsecs
    property alias dateString: dateFieldBackend.dateString

    function acceptText() {
        dateFieldBackend.dateString = text
        userAcceptedDate()
    }

    inputMethodHints: Qt.ImhDate
    validInput: dateFieldBackend.validDate
    text: dateFieldBackend.dateString
    onTextChanged: if (activeFocus) dateFieldBackend.dateString = text
    onAccepted: acceptText()

    DateFieldBackend {
        id: dateFieldBackend
        onDateStringChanged: if (!root.activeFocus) root.text = dateString
    }
}
