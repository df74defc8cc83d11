import QtQuick
import Dictra

// An error line: the alert symbol and the message, in the error colour, leading-aligned.
Row {
    id: root
    required property string message
    spacing: 5
    SymbolIcon {
        name: "exclamationmark.circle.fill"
        size: 12
        color: Colors.error
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        objectName: "errorText"
        text: root.message
        // Backend text: shown as it is, never as markup.
        textFormat: Text.PlainText
        color: Colors.error
        font.pixelSize: 12
        wrapMode: Text.Wrap
        width: Math.min(implicitWidth, root.parent ? root.parent.width - 20 : implicitWidth)
        anchors.verticalCenter: parent.verticalCenter
    }
}
