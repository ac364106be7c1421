import QtQuick 2.15
import QtQuick.Controls 2.15

// A label for text that may come from a server: it never renders markup.
Label {
    textFormat: Text.PlainText

    function enforcePlainText() {
        if (textFormat !== Text.PlainText) {
            console.warn("WARNING: this label was set to a non-plain text format. Resetting to plain text.");
            textFormat = Text.PlainText;
        }
    }
    onTextFormatChanged: enforcePlainText()
    Component.onCompleted: enforcePlainText()
}
