import QtQuick 2.15
import QtQuick.Controls 2.15

// A label that never interprets markup: texts here come from the server and the user.
Label {
    textFormat: Text.PlainText
}
